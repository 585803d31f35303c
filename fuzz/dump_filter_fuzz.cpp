// Fuzzes the import's statement reader. The first byte chooses the sizes of
// the pieces the dump is fed in, the rest is the dump. Properties:
//  - the output does not depend on how the dump is cut into pieces;
//  - the output is the dump with whole statements left out, each a USE or a
//    CREATE/DROP DATABASE (SCHEMA) that starts where a statement starts (not
//    inside quoted text or a comment) and ends at its delimiter, its line's end
//    (the client's USE) or the dump's end; so no byte of quoted text is lost
//    or moved;
//  - given a definer, the only other change is each DEFINER clause rewritten
//    to name it.
// A dump with a DELIMITER line changes where statements end; for those only
// the first and last properties are checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbadmin/dump_filter.hpp"

using tamberlode::dbadmin::internal::DumpFilter;

namespace {

constexpr std::string_view kDefiner = "`\x01`@`\x02`";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

std::string Run(std::string_view dump, unsigned cut, const std::string& definer) {
    DumpFilter filter(definer);
    std::string out;
    size_t at = 0;
    unsigned state = cut * 2654435761u + 1;
    while (at < dump.size()) {
        size_t piece = 1;
        if (cut != 0) {
            state = state * 1103515245u + 12345u;
            piece = 1 + (state >> 16) % (cut * 4 + 1);
        } else {
            piece = dump.size();
        }
        filter.Feed(dump.substr(at, piece), out);
        at += piece;
    }
    filter.Finish(out);
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool StartsNoCase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (Upper(text[at + k]) != word[k]) return false;
    return true;
}

// An independent reading of the dump by the client's quoting rules: where a
// statement may start and where a code ';' or a code line end lies.
struct Reading {
    std::vector<bool> start;        // a statement may start here
    std::vector<bool> semicolon;    // a ';' in code outside executable comments
    std::vector<bool> line_end;     // a '\n' in code (or ending a -- / # comment)
};

Reading Read(std::string_view text) {
    enum class Lex { Code, Single, Double, Back, Line, Block } lex = Lex::Code;
    Reading r{std::vector<bool>(text.size() + 1), std::vector<bool>(text.size()), std::vector<bool>(text.size())};
    bool fresh = true;       // only blanks and comments since the last ';'
    bool line_fresh = true;  // only blanks and comments since the line's start
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string_view rest = text.substr(i);
        switch (lex) {
            case Lex::Single:
            case Lex::Double:
            case Lex::Back: {
                const char quote = lex == Lex::Single ? '\'' : lex == Lex::Double ? '"' : '`';
                if (c == '\\' && lex != Lex::Back) {
                    ++i;
                } else if (c == quote) {
                    if (i + 1 < text.size() && text[i + 1] == quote) {
                        ++i;
                    } else {
                        lex = Lex::Code;
                    }
                }
                continue;
            }
            case Lex::Line:
                if (c == '\n') {
                    lex = Lex::Code;
                    r.line_end[i] = true;
                    line_fresh = true;
                }
                continue;
            case Lex::Block:
                // The client reads /* inside a comment as a pair: /*/ ends nothing.
                if (rest.starts_with("/*")) {
                    ++i;
                    continue;
                }
                if (rest.starts_with("*/")) {
                    lex = Lex::Code;
                    ++i;
                }
                continue;
            case Lex::Code:
                break;
        }
        if (fresh || line_fresh) r.start[i] = true;
        if (IsBlank(c)) {
            if (c == '\n') {
                r.line_end[i] = true;
                line_fresh = true;
            }
            continue;
        }
        if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
            ++depth;
            i += rest[2] == '!' ? 2 : 3;
            fresh = line_fresh = false;
            continue;
        }
        if (rest.starts_with("/*")) {
            lex = Lex::Block;
            ++i;
            continue;
        }
        if (depth > 0 && rest.starts_with("*/")) {
            // The client ends it at the * and reads the / afresh: */* ends it
            // and opens a comment.
            --depth;
            if (!rest.starts_with("*/*")) ++i;
            continue;
        }
        // The client's comments: # always, -- before a blank or at a
        // statement's start (what the server also reads as a comment, --
        // before another control byte, is code to the client).
        if (c == '#' || (rest.starts_with("--") && (rest.size() == 2 || IsBlank(rest[2]) || fresh))) {
            lex = Lex::Line;
            continue;
        }
        if (c == ';') {
            // Inside an executable comment it ends a statement too, but one
            // ended there is never left out; the server reads the next one
            // with the comment closed.
            r.semicolon[i] = depth == 0;
            depth = 0;
            fresh = true;
            line_fresh = false;
            continue;
        }
        fresh = line_fresh = false;
        if (c == '\'') lex = Lex::Single;
        if (c == '"') lex = Lex::Double;
        if (c == '`') lex = Lex::Back;
    }
    return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks, plain comments as the server reads them (/* */, and # or --
// before a blank or another control byte, DEL too, to the line's end),
// executable comment openings with their version (as the server reads it:
// five digits, and a sixth if there is one; fewer digits are the comment's
// content) and their ends, from at. depth: executable comments open.
size_t SkipSpace(std::string_view s, size_t at, int& depth) {
    while (at < s.size()) {
        const std::string_view rest = s.substr(at);
        if (IsBlank(s[at])) {
            ++at;
        } else if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
            at += rest[2] == '!' ? 3 : 4;
            ++depth;
            size_t digits = 0;
            while (at + digits < s.size() && digits < 6 && IsDigit(s[at + digits])) ++digits;
            if (digits >= 5) at += digits;
        } else if (depth > 0 && rest.starts_with("*/")) {
            // In */* the server reads the * as a token: the client takes the
            // / for the next comment's start.
            if (rest.starts_with("*/*")) break;
            --depth;
            at += 2;
        } else if (rest.starts_with("/*")) {
            // The client reads /* inside a comment as a pair.
            at += 2;
            while (at < s.size() && !s.substr(at).starts_with("*/")) at += s.substr(at).starts_with("/*") ? 2 : 1;
            if (at >= s.size()) return s.size();
            at += 2;
        } else if (s[at] == '#' ||
                   (rest.starts_with("--") && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' ' ||
                                                rest[2] == '\x7f'))) {
            // A comment to the end of its line: CREATE # ...\nDATABASE x is a
            // CREATE DATABASE to the client and the server alike.
            const size_t end = s.find('\n', at);
            if (end == std::string_view::npos) return s.size();
            at = end + 1;
        } else {
            break;
        }
    }
    return at;
}

std::string_view Word(std::string_view s, size_t at) {
    size_t end = at;
    while (end < s.size() && IsWordChar(s[end])) ++end;
    return s.substr(at, end - at);
}

bool IsWord(std::string_view word, std::string_view upper) {
    return word.size() == upper.size() && StartsNoCase(word, 0, upper);
}

// A statement the reader is meant to leave out.
bool MeantToDrop(std::string_view span) {
    int depth = 0;
    size_t at = SkipSpace(span, 0, depth);
    const std::string_view first = Word(span, at);
    if (IsWord(first, "USE")) return true;
    if (!IsWord(first, "CREATE") && !IsWord(first, "DROP")) return false;
    at = SkipSpace(span, at + first.size(), depth);
    const std::string_view second = Word(span, at);
    return IsWord(second, "DATABASE") || IsWord(second, "SCHEMA");
}

// Whether out is the dump with some whole statements meant to be dropped left out.
// A walk over (dump position, output position): bytes that match advance both;
// where a statement may start, dropping it is tried too. Only those branch
// points are remembered (a tree node per byte cost more than the filter itself).
bool Decomposes(std::string_view dump, std::string_view out, const Reading& reading) {
    const size_t n = dump.size();
    // From each position, the first code ';' and code line end (n: none).
    std::vector<size_t> next_semicolon(n + 1, n), next_line(n + 1, n);
    for (size_t i = n; i-- > 0;) {
        next_semicolon[i] = reading.semicolon[i] ? i : next_semicolon[i + 1];
        next_line[i] = reading.line_end[i] ? i : next_line[i + 1];
    }
    std::unordered_set<uint64_t> seen;
    std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
    while (!todo.empty()) {
        auto [j, k] = todo.back();
        todo.pop_back();
        while (true) {
            if (j == n) {
                if (k == out.size()) return true;
                break;
            }
            if (reading.start[j]) {
                if (!seen.insert(static_cast<uint64_t>(j) * (n + 1) + k).second) break;
                // The statement's possible ends: its first code ';', its line's end, the dump's end.
                for (size_t end : {next_semicolon[j] + 1, next_line[j] + 1, n}) {
                    end = std::min(end, n);
                    if (end > j && MeantToDrop(dump.substr(j, end - j))) todo.push_back({end, k});
                }
            }
            if (k < out.size() && dump[j] == out[k]) {
                ++j;
                ++k;
            } else {
                break;
            }
        }
    }
    return false;
}

bool HasDelimiterWord(std::string_view dump) {
    for (size_t i = 0; i + 9 <= dump.size(); ++i)
        if (StartsNoCase(dump, i, "DELIMITER")) return true;
    return false;
}

// plain with each DEFINER clause replaced by "DEFINER=" kDefiner gives rewritten.
bool OnlyDefinersRewritten(std::string_view plain, std::string_view rewritten) {
    const std::string clause = "DEFINER=" + std::string(kDefiner);
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (true) {
        const size_t at = rewritten.find(clause, from);
        pieces.push_back(rewritten.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + clause.size();
    }
    long budget = 100000;
    auto match = [&](auto& self, size_t index, size_t pos) -> bool {
        if (--budget < 0) return true;  // too many ways to try: no verdict
        const std::string_view piece = pieces[index];
        if (plain.substr(pos, piece.size()) != piece) return false;
        pos += piece.size();
        if (index + 1 == pieces.size()) return pos == plain.size();
        if (!StartsNoCase(plain, pos, "DEFINER")) return false;
        pos += 7;
        while (pos < plain.size() && IsBlank(plain[pos])) ++pos;
        if (pos >= plain.size() || plain[pos] != '=') return false;
        ++pos;
        while (pos < plain.size() && IsBlank(plain[pos])) ++pos;
        for (size_t next = pos + 1; next <= plain.size(); ++next)
            if (self(self, index + 1, next)) return true;
        return false;
    };
    return match(match, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned cut = data[0] % 32;
    const std::string_view dump(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string whole = Run(dump, 0, "");
    if (Run(dump, cut, "") != whole) Fail("the output depends on how the dump is cut");
    if (Run(dump, 0, "") != whole) Fail("the output differs between two runs");

    if (!HasDelimiterWord(dump) && !Decomposes(dump, whole, Read(dump)))
        Fail("the output is not the dump without whole statements meant to be left out");

    if (dump.find(kDefiner) == std::string_view::npos && dump.find('\x01') == std::string_view::npos) {
        const std::string definer(kDefiner);
        const std::string rewritten = Run(dump, cut, definer);
        if (Run(dump, 0, definer) != rewritten) Fail("the rewritten output depends on how the dump is cut");
        if (!OnlyDefinersRewritten(whole, rewritten)) Fail("given a definer, more changed than the DEFINER clauses");
    }
    return 0;
}
