/*
 * Replaces or adds members of a JSON object held as text while keeping the untouched values byte
 * for byte, and writes files through symbolic links. A scanner splits the object into decoded keys
 * and raw values; the merge swaps in the changed values, lays those out anew and puts one member
 * on each line. The write and the cleanup of leftover temporaries resolve the path in the same
 * way, so both work on the file that the links lead to. Errors are returned as values, except in
 * the cleanup, which gives up silently.
 */
#include "server/merge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <map>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace quilloven::server {
namespace {

using common::Error;
using common::Fail;
using common::Result;

// A validating scanner over JSON text that reports where each value lies, so
// values can be copied out byte for byte. Nesting is bounded so a hostile
// file cannot exhaust the stack.
class Scanner {
public:
    // Keeps a view, and the raw texts it returns are views into the same bytes, so the caller's
    // text must outlive them.
    explicit Scanner(std::string_view text) : text_(text) {}

    size_t Position() const { return position_; }
    void SkipSpace() {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' ||
                text_[position_] == '\r')) {
            ++position_;
        }
    }
    bool AtEnd() {
        SkipSpace();
        return position_ >= text_.size();
    }
    // The next non-space byte, or 0 at the end.
    char Peek() {
        // Moves past the spaces even though it takes no byte; Value depends on this to find where
        // a value starts.
        SkipSpace();
        return position_ < text_.size() ? text_[position_] : '\0';
    }
    // On a mismatch just spaces have been skipped, so callers can try "," and then the closing
    // bracket in turn.
    bool Consume(char expected) {
        if (Peek() != expected) return false;
        ++position_;
        return true;
    }

    // Scans one value and returns its raw text.
    Result<std::string_view> Value(int depth = 0) {
        // The count starts at 0 for a value standing alone and at 1 for a member read by
        // ReadRawMembers, whose enclosing object is level 0. Depth 1000 still passes, 1001 fails.
        if (depth > kMaxDepth) return Fail(Error("exceeded max depth"));
        char first = Peek();
        // Must follow Peek, otherwise the raw text would begin with the spaces before the value.
        size_t start = position_;
        if (first == '\0') return Fail(Error("unexpected end of JSON input"));
        if (first == '{' || first == '[') {
            const char close = first == '{' ? '}' : ']';
            ++position_;
            // Empty containers are settled here, before the loop, so the loop can demand an
            // element after each comma.
            if (Consume(close)) return text_.substr(start, position_ - start);
            while (true) {
                if (first == '{') {
                    if (Peek() != '"') return Unexpected("looking for beginning of object key string");
                    if (auto key = String(); !key) return Fail(key.error());
                    if (!Consume(':')) return Unexpected("after object key");
                }
                if (auto value = Value(depth + 1); !value) return value;
                // Another element has to follow: in "[1,]" the next round meets "]" where a value
                // should begin and fails.
                if (Consume(',')) continue;
                if (Consume(close)) return text_.substr(start, position_ - start);
                return Unexpected(first == '{' ? "after object key:value pair" : "after array element");
            }
        }
        if (first == '"') {
            auto value = String();
            if (!value) return Fail(value.error());
            return text_.substr(start, position_ - start);
        }
        if (first == '-' || (first >= '0' && first <= '9')) return Number();
        // Matches just the start of the text: "truex" yields "true" and leaves "x", which the
        // caller rejects as neither a comma nor a closing bracket.
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(position_, literal.size()) == literal) {
                position_ += literal.size();
                return text_.substr(start, literal.size());
            }
        }
        return Unexpected("looking for beginning of value");
    }

    // Scans a string token and returns its raw text (quotes included).
    Result<std::string_view> String() {
        size_t start = position_;
        // Does not skip spaces, so callers Peek first to bring the position to the quote.
        if (position_ >= text_.size() || text_[position_] != '"') return Unexpected("looking for string");
        ++position_;
        while (position_ < text_.size()) {
            unsigned char byte = static_cast<unsigned char>(text_[position_]);
            if (byte == '"') {
                ++position_;
                return text_.substr(start, position_ - start);
            }
            // JSON allows control characters in a string just in escaped form.
            if (byte < 0x20) return Unexpected("in string literal");
            if (byte == '\\') {
                ++position_;
                // A backslash as the last byte leaves the loop and is reported as the end of
                // input.
                if (position_ >= text_.size()) break;
                char escape = text_[position_];
                if (escape == 'u') {
                    // The position is on the "u" here, so the digits lie at offsets 1 to 4. Adding
                    // 4 lands on the last digit, and the shared increment below steps past it.
                    for (int i = 1; i <= 4; ++i) {
                        if (position_ + i >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[position_ + i]))) {
                            return Unexpected("in \\u hexadecimal character escape");
                        }
                    }
                    position_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                    return Unexpected("in string escape code");
                }
            }
            ++position_;
        }
        return Fail(Error("unexpected end of JSON input"));
    }

private:
    static constexpr int kMaxDepth = 1000;

    Result<std::string_view> Number() {
        size_t start = position_;
        // Takes a run of digits and tells whether there was at least one, which JSON demands after
        // a point and in an exponent.
        auto digits = [&] {
            size_t from = position_;
            while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') ++position_;
            return position_ > from;
        };
        if (text_[position_] == '-') ++position_;
        // A leading zero stands alone: "012" scans as "0" and leaves "12" for the caller to
        // refuse.
        if (position_ < text_.size() && text_[position_] == '0') {
            ++position_;
        } else if (!digits()) {
            return Unexpected("in numeric literal");
        }
        if (position_ < text_.size() && text_[position_] == '.') {
            ++position_;
            if (!digits()) return Unexpected("after decimal point in numeric literal");
        }
        if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
            ++position_;
            if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) ++position_;
            if (!digits()) return Unexpected("in exponent of numeric literal");
        }
        // The program's JSON reader refuses a number beyond the range of a
        // double ("1e999"); a file holding one would not read afterwards.
        std::string_view number = text_.substr(start, position_ - start);
        if (!common::Json::accept(number.begin(), number.end())) {
            return Fail(common::Errorf("number {} is out of range", number));
        }
        return number;
    }

    // Names the byte at the current position, so the position must not move past the offending
    // byte before the call; with no byte left it reports the end of input.
    std::unexpected<Error> Unexpected(std::string_view context) {
        if (position_ >= text_.size()) return Fail(Error("unexpected end of JSON input"));
        return Fail(common::Errorf("invalid character {} {}", QuoteCharacter(text_[position_]), context));
    }
    static std::string QuoteCharacter(char character) {
        if (character == '\'') return "'\\''";
        if (character == '"') return "'\"'";
        // A single byte of a multi-byte UTF-8 character is not valid text by itself, so it is not
        // put into the message as it is.
        if (static_cast<unsigned char>(character) < 0x20 || static_cast<unsigned char>(character) >= 0x7f) {
            return common::Quote(std::string(1, character));
        }
        return fmt::format("'{}'", character);
    }

    std::string_view text_;
    size_t position_ = 0;
};

Result<std::string> DecodeKey(std::string_view raw) {
    auto parsed = common::ParseJson(raw);
    if (!parsed) return Fail(parsed.error());
    return parsed->get<std::string>();
}

}  // namespace

// Members come back in file order with duplicates kept; keys are decoded, values stay raw.
Result<std::vector<RawMember>> ReadRawMembers(std::string_view text) {
    Scanner scanner(text);
    if (!scanner.Consume('{')) return Fail(Error("not a JSON object"));
    std::vector<RawMember> members;
    if (scanner.Consume('}')) return members;
    while (true) {
        if (scanner.Peek() != '"') {
            if (scanner.AtEnd()) return Fail(Error("unexpected end of JSON input"));
            return Fail(common::Errorf("invalid character {} looking for beginning of object key string",
                                       common::Quote(std::string(1, scanner.Peek()))));
        }
        auto raw_key = TRY(scanner.String());
        std::string key = TRY(DecodeKey(raw_key));
        if (!scanner.Consume(':')) return Fail(Error("invalid JSON: expected ':' after object key"));
        // Starts at depth 1 because the enclosing object already counts as one level.
        auto value = TRY(scanner.Value(1));
        members.push_back({std::move(key), std::string(value)});
        if (scanner.Consume(',')) continue;
        if (scanner.Consume('}')) return members;
        if (scanner.AtEnd()) return Fail(Error("unexpected end of JSON input"));
        return Fail(Error("invalid JSON: expected ',' or '}' after object member"));
    }
}

// Checks the value in full, then walks it byte by byte and relies on that check for balanced
// brackets and closed strings. The first line gets no prefix, since the caller puts it after a
// key. With prefix and indent of two spaces each, [1,{}] gives "[", then "1," and "{}" on lines
// indented by four spaces, then "]" indented by two.
Result<std::string> IndentJSON(std::string_view value, std::string_view prefix, std::string_view indent) {
    {
        Scanner check(value);
        TRY(check.Value());
        if (!check.AtEnd()) return Fail(Error("invalid character after top-level value"));
    }
    std::string out;
    out.reserve(value.size() * 2);
    int depth = 0;
    bool need_newline = false;  // an opening bracket was written; its first element goes on a new line
    auto newline = [&] {
        out.push_back('\n');
        out.append(prefix);
        for (int i = 0; i < depth; ++i) out.append(indent);
    };
    for (size_t i = 0; i < value.size(); ++i) {
        char character = value[i];
        if (character == ' ' || character == '\t' || character == '\n' || character == '\r') continue;
        // The line break after an opening bracket waits for the first element, because just then
        // is it known that the container is not empty. The depth goes up at the same moment, so an
        // empty container does not change it.
        if (need_newline && character != '}' && character != ']') {
            need_newline = false;
            ++depth;
            newline();
        }
        switch (character) {
            case '{':
            case '[':
                out.push_back(character);
                need_newline = true;
                break;
            case '}':
            case ']':
                if (need_newline) {
                    need_newline = false;  // empty: stays "{}" or "[]"
                } else {
                    // Lowered before the break so that the bracket lines up with the line that
                    // opened it.
                    --depth;
                    newline();
                }
                out.push_back(character);
                break;
            case ',':
                out.push_back(',');
                newline();
                break;
            case ':':
                out.append(": ");
                break;
            case '"': {
                // Strings are copied whole, so spaces, commas and brackets inside them are left
                // alone. A backslash skips two bytes, so an escaped quote does not end the string.
                size_t end = i + 1;
                while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
                out.append(value.substr(i, end + 1 - i));
                // Stops on the closing quote; the loop's own increment moves past it.
                i = end;
                break;
            }
            default: out.push_back(character);
        }
    }
    return out;
}

// Members already in the file keep their place and new ones follow at the end: {"a":1,"b":2} with
// changes c=4 and b=3 gives a=1, b=3, c=4. Blank text counts as an empty object, while text that
// cannot be read as an object is an error, so its contents are not replaced.
Result<std::string> MergeJSON(std::string_view file, const std::vector<RawMember>& changes) {
    std::vector<RawMember> members;
    if (!common::TrimSpace(file).empty()) members = TRY(ReadRawMembers(file));
    std::map<std::string, std::string> wanted;  // later duplicates win
    for (const auto& change : changes) wanted[change.key] = change.value;

    std::vector<bool> changed(members.size(), false);
    // Keys are marked here rather than erased from wanted, because a key that occurs twice in the
    // file must be found twice; both occurrences then get the new value, whichever one a reader
    // picks.
    std::map<std::string, bool> done;
    for (size_t i = 0; i < members.size(); ++i) {
        auto found = wanted.find(members[i].key);
        if (found == wanted.end()) continue;
        members[i].value = found->second;
        changed[i] = true;
        done[found->first] = true;
    }
    for (const auto& [key, value] : wanted) {  // std::map: ascending byte order
        if (done.contains(key)) continue;
        members.push_back({key, value});
        changed.push_back(true);
    }

    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        std::string value = members[i].value;
        // Untouched values skip the new layout and keep their own spacing and number spelling.
        if (changed[i]) {
            auto indented = IndentJSON(value, "  ", "  ");
            // A change that is not valid JSON fails the whole merge, so no partial text is
            // returned.
            if (!indented) return Fail(common::Wrapf(indented.error(), "value of {}", members[i].key));
            value = std::move(*indented);
        }
        // Keys are written from their decoded form, so the spelling of an escape may differ from
        // the file while the name stays the same.
        out += "  " + QuoteJSON(members[i].key) + ": " + value;
        if (i + 1 < members.size()) out += ",";
        out += "\n";
    }
    out += "}\n";
    return out;
}

// Can run over a whole JSON text because these three characters occur there just inside strings,
// where the escape decodes to the same character.
std::string EscapeHTMLInJSON(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char character : text) {
        switch (character) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out.push_back(character);
        }
    }
    return out;
}

std::string QuoteJSON(std::string_view text) { return EscapeHTMLInJSON(common::DumpJson(common::Json(std::string(text)))); }

// Follows links by hand so that the file behind a link is replaced and the link itself stays. A
// target that does not exist yet is a valid answer, which allows a first write.
Result<std::string> WriteTarget(const std::string& path) {
    std::string target = path;
    // The bound ends cycles: two links that point at each other use up the 40 rounds and give
    // ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        char buffer[PATH_MAX];
        ssize_t length = ::readlink(target.c_str(), buffer, sizeof buffer);
        if (length < 0) return target;  // not a link (or not there yet): written here
        // readlink writes no terminating zero, so the returned length sets the end of the string.
        std::string next(buffer, static_cast<size_t>(length));
        // A relative link counts from the folder of the link, not from the working directory:
        // "/x/a" pointing to "b" leads to "/x/b".
        target = next.starts_with('/') ? common::path::Clean(next) : common::path::Join(common::path::Dir(target), next);
    }
    return Fail(common::SystemError(fmt::format("following the links of {}", path), ELOOP));
}

common::Status WriteFileAtomic(const std::string& path, std::string_view bytes) {
    std::string target = TRY(WriteTarget(path));
    // Mode 0600 gives read and write access to the owner alone.
    return common::WriteFileAtomic(target, bytes, {.mode = 0600});
}

// Best effort: failures are passed over. The names of a write still in progress match too, so run
// it while no other writer is at work on this path.
void RemoveLeftoverTemporaries(const std::string& path) {
    auto target = WriteTarget(path);
    if (!target) return;
    // The folder searched is that of the link target. For "config.json" the prefix is
    // ".config.json.tmp-".
    const std::string prefix = "." + common::path::Base(*target) + ".tmp-";
    DIR* listing = ::opendir(common::path::Dir(*target).c_str());
    if (listing == nullptr) return;
    while (dirent* entry = ::readdir(listing)) {
        // The atomic writer's names: the prefix and six letters or digits.
        std::string_view name = entry->d_name;
        // The exact length keeps longer names with the same prefix out and leaves six characters
        // for the check below.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        std::string_view random = name.substr(prefix.size());
        if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            continue;
        }
        struct stat info{};
        // Looks at the entry itself, not at what a link points to, so links and folders with a
        // matching name stay. Going through the open folder's descriptor keeps the check and the
        // removal in the folder being listed.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace quilloven::server
