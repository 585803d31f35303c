#include "common/caddytoken.hpp"

#include <array>

#include "common/text.hpp"

namespace common {
namespace {

// White space as Caddy's lexer sees it (Go's unicode.IsSpace).
bool IsCaddySpace(char32_t rune) {
    switch (rune) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

// Whether valid UTF-8 text holds white space.
bool HasSpace(std::string_view text) {
    for (size_t index = 0; index < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[index]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t rune = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t next = 1; next < length && index + next < text.size(); ++next) {
            rune = (rune << 6) | (static_cast<unsigned char>(text[index + next]) & 0x3F);
        }
        if (IsCaddySpace(rune)) return true;
        index += length;
    }
    return false;
}

// Whether an odd run of backslashes stands before a double quote or at the
// end: inside double quotes its last backslash would pair with the quote.
bool OddBackslashesBeforeQuoteOrEnd(std::string_view text) {
    size_t run = 0;
    for (char character : text) {
        if (character == '\\') {
            ++run;
            continue;
        }
        if (character == '"' && run % 2 == 1) return true;
        run = 0;
    }
    return run % 2 == 1;
}

enum class Form { DoubleQuoted, Backquoted, Bare };

}  // namespace

bool AppendCaddyToken(std::string& out, std::string_view value, CaddyUse use, CaddyQuotes preferred) {
    // Bytes that need a closer look: the quotes, backslash, braces, and every
    // byte of a multi-byte or invalid sequence.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (char character : std::string_view("\"`\\{}")) special[static_cast<unsigned char>(character)] = true;
        for (size_t byte = 0x80; byte < 256; ++byte) special[byte] = true;
        return special;
    }();
    auto is_special = [](char character) { return kSpecial[static_cast<unsigned char>(character)]; };

    bool open_brace = false;
    bool backquote = false;
    bool quote = false;
    bool high = false;
    for (char character : value) {
        if (!is_special(character)) continue;
        open_brace |= character == '{';
        backquote |= character == '`';
        quote |= character == '"';
        high |= static_cast<unsigned char>(character) >= 0x80;
    }
    std::string valid;
    if (high && !IsValidUTF8(value)) {
        valid = ToValidUTF8(value);
        value = valid;
    }
    // The replacer leaves text without "{" as it stands, \} included; in text
    // with one, it reads \{ and \} as braces.
    const bool escape_braces = open_brace && use == CaddyUse::Replaced;
    // A token reading exactly "{", "}" or "{}" opens or closes a block even in
    // quotes; escaped braces never read so.
    if (!escape_braces && (value == "{" || value == "}" || value == "{}")) return false;

    // The lexer's view: escaping adds backslashes before braces only, so the
    // runs before quotes and at the end stay those of the value.
    const bool double_quotes_fit = value.find('\\') == std::string_view::npos || !OddBackslashesBeforeQuoteOrEnd(value);
    Form form = Form::DoubleQuoted;
    if (!backquote && (preferred == CaddyQuotes::Back || !double_quotes_fit)) {
        form = Form::Backquoted;
    } else if (!double_quotes_fit) {
        if (value.starts_with('/') && !value.ends_with('\\') && !HasSpace(value)) {
            form = Form::Bare;
        } else {
            return false;
        }
    }

    const char quote_mark = form == Form::DoubleQuoted ? '"' : '`';
    if (form != Form::Bare) out.push_back(quote_mark);
    if (!open_brace && (!quote || form != Form::DoubleQuoted)) {
        out.append(value);
    } else {
        size_t copied = 0;
        for (size_t index = 0; index < value.size(); ++index) {
            char character = value[index];
            bool escape = (character == '"' && form == Form::DoubleQuoted) ||
                          ((character == '{' || character == '}') && escape_braces);
            bool env = character == '{' && index + 1 < value.size() && value[index + 1] == '$';
            if (!escape && !env) continue;
            out.append(value.substr(copied, index - copied));
            if (escape) out.push_back('\\');
            out.push_back(character);
            copied = index + 1;
            if (env) {
                out.append("$:{$}");
                copied = ++index + 1;
            }
        }
        out.append(value.substr(copied));
    }
    if (form != Form::Bare) out.push_back(quote_mark);
    return true;
}

std::optional<std::string> CaddyToken(std::string_view value, CaddyUse use, CaddyQuotes preferred) {
    std::string token;
    if (!AppendCaddyToken(token, value, use, preferred)) return std::nullopt;
    return token;
}

}  // namespace common
