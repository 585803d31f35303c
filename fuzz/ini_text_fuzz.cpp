// Fuzzes the php.ini text editor's block edits, as the CA bundle, MySQL
// socket and extension list edits make them: strip the owned block, comment
// out the directives it takes over, insert the new block. The first byte
// chooses the edit, the rest is the php.ini. Properties:
//  - every line outside the owned block survives byte for byte, in order
//    (a directive the block takes over only gains "; " in front);
//  - the new block appears once where it is put, whole;
//  - editing twice gives what editing once gave (unless a begin marker lost
//    its end marker, or the block has copies: the next edit then cuts from
//    the stray marker, or the next copy, by design).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "phpconf/ini_text.hpp"

using namespace tamberlode::phpconf::detail;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

struct Edit {
    Markers markers;
    std::vector<std::string_view> directives;
    std::vector<std::string_view> before;
    std::string block;  // empty: the block is removed
};

Edit Choose(uint8_t choice) {
    switch (choice % 5) {
        case 0:
            return {kTLSBlock,
                    {"curl.cainfo", "openssl.cafile"},
                    {kXdebugBlock.begin, kExtensionsBlock.begin, kSettingsMarker},
                    QuotedBlock(kTLSBlock, {"curl.cainfo", "openssl.cafile"}, "/etc/ssl/ca.pem")};
        case 1:
            return {kTLSBlock, {"curl.cainfo", "openssl.cafile"}, {}, ""};
        case 2:
            return {kMySQLSocketBlock,
                    {"mysqli.default_socket", "pdo_mysql.default_socket"},
                    {kTLSBlock.begin, kOPcacheBlock.begin, kXdebugBlock.begin, kExtensionsBlock.begin, kSettingsMarker},
                    QuotedBlock(kMySQLSocketBlock, {"mysqli.default_socket", "pdo_mysql.default_socket"},
                                "/run/user/1000/mysqld.sock")};
        case 3:
            return {kMySQLSocketBlock, {"mysqli.default_socket", "pdo_mysql.default_socket"}, {}, ""};
        default:
            return {kExtensionListBlock,
                    {},
                    {kAnyManagedMarker},
                    std::string(kExtensionListBlock.begin) + "\n; intl\n; opcache\n" + std::string(kExtensionListBlock.end) +
                        "\n"};
    }
}

std::string Apply(std::string_view text, const Edit& edit) {
    std::string result = StripBlock(text, edit.markers);
    for (std::string_view directive : edit.directives) result = CommentOutDirective(result, directive);
    if (edit.block.empty()) return result;
    switch (edit.before.size()) {
        case 1: return InsertBlock(result, edit.block, {edit.before[0]});
        case 3: return InsertBlock(result, edit.block, {edit.before[0], edit.before[1], edit.before[2]});
        case 5:
            return InsertBlock(result, edit.block,
                               {edit.before[0], edit.before[1], edit.before[2], edit.before[3], edit.before[4]});
        default: return AppendBlock(result, edit.block);
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// An active directive of key: blanks, the key, blanks, "=".
bool IsDirective(std::string_view line, std::string_view key) {
    size_t at = 0;
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (line.substr(at, key.size()) != key) return false;
    at += key.size();
    while (at < line.size() && IsBlank(line[at])) ++at;
    return at < line.size() && line[at] == '=';
}

// The text outside the owned block: from the line of the first begin marker
// that is not an end marker through the first end marker after it and the
// line feed after that.
std::string Outside(std::string_view text, const Markers& markers) {
    size_t found = text.find(markers.begin);
    while (found != std::string_view::npos && text.substr(found).starts_with(markers.end))
        found = text.find(markers.begin, found + 1);
    if (found == std::string_view::npos) return std::string(text);
    const size_t end = text.find(markers.end, found);
    if (end == std::string_view::npos) return std::string(text);
    size_t cut_end = end + markers.end.size();
    if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
    const size_t line_feed = text.substr(0, found).rfind('\n');
    const size_t start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    return std::string(text.substr(0, start)) + std::string(text.substr(cut_end));
}

// What the lines outside the block become: taken-over directives commented out.
std::string Expected(std::string_view outside, const Edit& edit) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = outside.find('\n', start);
        const std::string_view line = outside.substr(start, end == std::string_view::npos ? end : end - start);
        bool taken = false;
        for (std::string_view directive : edit.directives) taken = taken || IsDirective(line, directive);
        if (taken) out += "; ";
        out += line;
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

// Whether result is expected with edit's block put in at one line start
// (after a line feed added to a last line without one when it goes last).
bool BlockPutInto(std::string_view result, std::string_view expected, const Edit& edit) {
    if (edit.block.empty()) return result == expected;
    for (size_t at = result.find(edit.block); at != std::string_view::npos; at = result.find(edit.block, at + 1)) {
        if (at > 0 && result[at - 1] != '\n') continue;
        const std::string rest = std::string(result.substr(0, at)) + std::string(result.substr(at + edit.block.size()));
        if (rest == expected) return true;
        if (at + edit.block.size() == result.size() && !expected.empty() && expected.back() != '\n' &&
            rest == std::string(expected) + "\n") {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Edit edit = Choose(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string once = Apply(text, edit);
    if (!BlockPutInto(once, Expected(Outside(text, edit.markers), edit), edit))
        Fail("a line outside the owned block did not survive, or the block is not whole");
    // A begin marker whose end marker was deleted by hand stays as it is, and
    // the next edit cuts from it to the end of the block put in below it (as
    // the editor means to): only then may a second edit change more.
    size_t begin = text.find(edit.markers.begin);
    while (begin != std::string_view::npos && text.substr(begin).starts_with(edit.markers.end))
        begin = text.find(edit.markers.begin, begin + 1);
    const bool orphan = begin != std::string_view::npos && text.find(edit.markers.end, begin) == std::string_view::npos;
    // Only the first block is the editor's; a copy further down goes at the
    // next edit.
    size_t second = begin == std::string_view::npos ? begin : text.find(edit.markers.begin, begin + 1);
    while (second != std::string_view::npos && text.substr(second).starts_with(edit.markers.end))
        second = text.find(edit.markers.begin, second + 1);
    const bool copies = second != std::string_view::npos;
    if (!orphan && !copies && Apply(once, edit) != once) Fail("editing twice differs from editing once");
    return 0;
}
