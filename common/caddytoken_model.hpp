// How Caddy 2.6 reads a Caddyfile, step by step, for the tests and the fuzz
// target of the token writer (common/caddytoken.hpp): the environment pass
// over the whole text, the lexer, and the placeholder replacer. Every
// environment variable counts as unset, and every placeholder as unknown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace common::caddymodel {

// "{$NAME}" and "{$NAME:default}" anywhere in text, each up to the next "}",
// replaced by the default (or nothing); an empty name is left alone.
inline std::string ExpandEnvironment(std::string text) {
    size_t offset = 0;
    for (;;) {
        size_t begin = text.find("{$", offset);
        if (begin == std::string::npos) break;
        size_t end = text.find('}', begin + 2);
        if (end == std::string::npos) break;
        std::string name = text.substr(begin + 2, end - begin - 2);
        if (name.empty()) {
            offset = end + 1;
            continue;
        }
        size_t colon = name.find(':');
        std::string value = colon == std::string::npos ? "" : name.substr(colon + 1);
        text.replace(begin, end + 1 - begin, value);
        offset = begin + value.size();
    }
    return text;
}

struct Token {
    std::string text;
    int line = 0;
};

// Go's unicode.IsSpace.
inline bool IsSpace(char32_t rune) {
    switch (rune) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

// The runes of text as Go reads them: an invalid sequence gives U+FFFD and
// moves on by one byte.
inline std::vector<char32_t> Runes(std::string_view text) {
    std::vector<char32_t> runes;
    for (size_t index = 0; index < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[index]);
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        char32_t rune = 0xFFFD;
        bool valid = length > 0 && index + length <= text.size();
        if (valid) {
            rune = length == 1 ? lead : lead & (0x7F >> length);
            for (size_t next = 1; next < length; ++next) {
                unsigned char byte = static_cast<unsigned char>(text[index + next]);
                valid = valid && (byte & 0xC0) == 0x80;
                rune = (rune << 6) | (byte & 0x3F);
            }
            const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = valid && rune >= minimum[length] && rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF);
        }
        if (!valid) {
            runes.push_back(0xFFFD);
            ++index;
            continue;
        }
        runes.push_back(rune);
        index += length;
    }
    return runes;
}

// The tokens of text, as the lexer of Caddy 2.6 reads them (a leading byte
// order mark is dropped).
inline std::vector<Token> Tokenize(std::string_view text) {
    std::vector<char32_t> runes = Runes(text);
    size_t index = !runes.empty() && runes[0] == 0xFEFF ? 1 : 0;
    std::vector<Token> tokens;
    int line = 1;
    int skipped = 0;
    for (;;) {
        std::vector<char32_t> value;
        bool comment = false, quoted = false, backquoted = false, escaped = false;
        Token token;
        bool made = false;
        for (;;) {
            if (index >= runes.size()) {
                made = !value.empty();
                break;
            }
            char32_t rune = runes[index++];
            if (!escaped && !backquoted && rune == '\\') {
                escaped = true;
                continue;
            }
            if (quoted || backquoted) {
                if (quoted && escaped) {
                    if (rune != '"') value.push_back('\\');
                    escaped = false;
                } else if ((quoted && rune == '"') || (backquoted && rune == '`')) {
                    made = true;
                    break;
                }
                if (rune == '\n') {
                    line += 1 + skipped;
                    skipped = 0;
                }
                value.push_back(rune);
                continue;
            }
            if (IsSpace(rune)) {
                if (rune == '\r') continue;
                if (rune == '\n') {
                    if (escaped) {
                        ++skipped;
                        escaped = false;
                    } else {
                        line += 1 + skipped;
                        skipped = 0;
                    }
                    comment = false;
                }
                if (!value.empty()) {
                    made = true;
                    break;
                }
                continue;
            }
            if (rune == '#' && value.empty()) comment = true;
            if (comment) continue;
            if (value.empty()) {
                token.line = line;
                if (rune == '"') {
                    quoted = true;
                    continue;
                }
                if (rune == '`') {
                    backquoted = true;
                    continue;
                }
            }
            if (escaped) {
                value.push_back('\\');
                escaped = false;
            }
            value.push_back(rune);
        }
        if (!made) break;
        for (char32_t rune : value) common::AppendUTF8(token.text, rune);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The text after the placeholder replacer (Caddy's ReplaceAll): \{ and \} as
// braces, every placeholder "{…}" as nothing; text without "{" unchanged.
inline std::string Replace(std::string_view input) {
    if (input.find('{') == std::string_view::npos) return std::string(input);
    std::string out;
    size_t cursor = 0;
    for (size_t index = 0; index < input.size(); ++index) {
        if (index > 0 && input[index - 1] == '\\' && (input[index] == '}' || input[index] == '{')) {
            out.append(input.substr(cursor, index - 1 - cursor));
            cursor = index;
            continue;
        }
        if (input[index] != '{') continue;
        size_t close = input.find('}', index);
        if (close == std::string_view::npos) continue;
        bool unclosed = false;
        while (close > 0 && close < input.size() - 1 && input[close - 1] == '\\') {
            size_t next = input.find('}', close + 1);
            if (next == std::string_view::npos) {
                unclosed = true;
                break;
            }
            close = next;
        }
        if (unclosed) continue;
        out.append(input.substr(cursor, index - cursor));
        index = close;
        cursor = index + 1;
    }
    out.append(input.substr(cursor));
    return out;
}

// The value Caddy reads from a text made of token alone.
inline std::vector<std::string> ReadTokens(std::string_view text) {
    std::vector<std::string> texts;
    for (Token& token : Tokenize(ExpandEnvironment(std::string(text)))) texts.push_back(std::move(token.text));
    return texts;
}

}  // namespace common::caddymodel
