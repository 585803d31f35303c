/*
 * Holds the text-level tools for editing a php.ini: finding, cutting and inserting marked blocks,
 * commenting out directives, reading extension lines, and loading and storing the file. The block
 * and line functions are pure: they take the text and return new text or a view into it, so
 * several edits can be chained before one write. Callers take the mutex for the file, read it,
 * apply the edits and write the result while still holding the lock. Lines the edits don't concern
 * come through unchanged, so the user's own settings and comments survive.
 */
#include "phpconf/ini_text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "phpconf/phpconf.hpp"

namespace tamberlode::phpconf::detail {
namespace {

// A carriage return is not a blank here, unlike in the wider test used for Xdebug directives.
bool IsBlank(char character) { return character == ' ' || character == '\t'; }

size_t SkipBlanks(std::string_view line, size_t position) {
    while (position < line.size() && IsBlank(line[position])) ++position;
    return position;
}

std::string WithCommentPrefix(std::string_view line) { return "; " + std::string(line); }

// The first begin marker of a block that is not the start of its end marker
// (every end marker begins with its begin marker's text).
size_t FindBegin(std::string_view text, const Markers& markers) {
    size_t found = text.find(markers.begin);
    while (found != std::string_view::npos && text.substr(found).starts_with(markers.end)) {
        // Moves on by one character and not by the marker's length; the hit just skipped was the
        // start of an end marker.
        found = text.find(markers.begin, found + 1);
    }
    return found;
}

size_t LineStart(std::string_view text, size_t position) {
    // The search starts one before the position, and position 0 has to be handled apart: 0 - 1
    // would wrap around and search the whole text.
    size_t line_feed = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
    return line_feed == std::string_view::npos ? 0 : line_feed + 1;
}

}  // namespace

// ---- Blocks -------------------------------------------------------------------

size_t LocateMarker(std::string_view text, std::string_view marker) {
    // Unlike FindBegin this accepts any hit, so a begin marker's text is also found inside a lone
    // end marker.
    size_t found = text.find(marker);
    if (found == std::string_view::npos) return found;
    size_t line_feed = text.rfind('\n', found);
    return line_feed == std::string_view::npos ? 0 : line_feed + 1;
}

std::string StripBlock(std::string_view text, const Markers& markers) {
    size_t found = FindBegin(text, markers);
    if (found == std::string_view::npos) return std::string(text);
    size_t end = text.find(markers.end, found);
    // Without an end marker nothing is cut, as there is no telling where the block stops and the
    // user's lines begin.
    if (end == std::string_view::npos) return std::string(text);
    size_t cut_end = end + markers.end.size();
    // Takes the line feed after the end marker along, so that stripping a block and inserting the
    // same one at the same place gives back the same text.
    if (cut_end < text.size() && text[cut_end] == '\n') ++cut_end;
    size_t start = LineStart(text, found);
    std::string result(text.substr(0, start));
    result += text.substr(cut_end);
    return result;
}

// Returns a view from the start of the begin marker's line up to, but not including, the end
// marker. It points into the caller's text and is valid only as long as that text is.
std::optional<std::string_view> FindBlock(std::string_view text, const Markers& markers) {
    size_t found = FindBegin(text, markers);
    if (found == std::string_view::npos) return std::nullopt;
    size_t end = text.find(markers.end, found);
    if (end == std::string_view::npos) return std::nullopt;
    size_t start = LineStart(text, found);
    return text.substr(start, end - start);
}

std::string AppendBlock(std::string_view text, std::string_view block) {
    std::string result(text);
    // Closes an unfinished last line first, or the begin marker would be glued to the user's last
    // setting.
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += block;
    return result;
}

std::string InsertBlock(std::string_view text, std::string_view block, std::initializer_list<std::string_view> before) {
    // The order of the list decides, not the order in the file: with markers A and B listed, A at
    // 50 and B at 10, the block goes in at 50. It always goes in at a line start, so an indented
    // marker line is not split.
    for (std::string_view marker : before) {
        size_t position = LocateMarker(text, marker);
        if (position == std::string_view::npos) continue;
        std::string result(text.substr(0, position));
        result += block;
        result += text.substr(position);
        return result;
    }
    return AppendBlock(text, block);
}

// ---- Lines and directives -------------------------------------------------------

std::string EditLines(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& edit) {
    // Hands each line to the callback without its line feed and puts the line feed back
    // afterwards. No value from the callback keeps the line as it is; an empty string blanks it. A
    // missing line feed at the end of the text stays missing.
    std::string result;
    result.reserve(text.size() + 64);
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto replacement = edit(line)) {
            result += *replacement;
        } else {
            result += line;
        }
        if (end == std::string_view::npos) return result;
        result += '\n';
        start = end + 1;
    }
}

// The visitor returns true to stop early. Text that ends in a line feed yields one last empty
// line, and so does empty text.
void ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (visit(line) || end == std::string_view::npos) return;
        start = end + 1;
    }
}

std::optional<std::string_view> DirectiveValue(std::string_view line, std::string_view key) {
    size_t position = SkipBlanks(line, 0);
    // The key has to be the first thing on the line, in the same case, so a commented line never
    // matches.
    if (key.empty() || line.substr(position, key.size()) != key) return std::nullopt;
    position = SkipBlanks(line, position + key.size());
    // Requiring the equals sign right after the key keeps longer names apart: for opcache.enable,
    // the line "opcache.enable_cli = 1" stops at the underscore and is no match. The value comes
    // back raw, with any quotes and trailing comment.
    if (position >= line.size() || line[position] != '=') return std::nullopt;
    return common::TrimSpace(line.substr(position + 1));
}

bool HasActiveDirective(std::string_view text, std::string_view key) {
    return FirstDirectiveValue(text, key).has_value();
}

std::optional<std::string> FirstDirectiveValue(std::string_view text, std::string_view key) {
    std::optional<std::string> value;
    ForEachLine(text, [&](std::string_view line) {
        // A directive with nothing after the equals sign still counts as found, with an empty
        // value, and ends the search.
        if (auto found = DirectiveValue(line, key)) value = std::string(*found);
        return value.has_value();
    });
    return value;
}

std::string CommentOutDirective(std::string_view text, std::string_view key) {
    // Lines that are already commented out don't match, so repeated runs don't pile up semicolons.
    return EditLines(text, [&](std::string_view line) -> std::optional<std::string> {
        if (!DirectiveValue(line, key)) return std::nullopt;
        return WithCommentPrefix(line);
    });
}

std::string CommentOutXdebugDirectives(std::string_view text) {
    // ^\s*xdebug\.[A-Za-z_]+\s*=.*$ on one line.
    auto is_space = [](char character) {
        return character == ' ' || character == '\t' || character == '\r' || character == '\f';
    };
    auto is_key_character = [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') || character == '_';
    };
    return EditLines(text, [&](std::string_view line) -> std::optional<std::string> {
        size_t position = 0;
        while (position < line.size() && is_space(line[position])) ++position;
        constexpr std::string_view kPrefix = "xdebug.";
        if (line.substr(position, kPrefix.size()) != kPrefix) return std::nullopt;
        position += kPrefix.size();
        size_t key_start = position;
        while (position < line.size() && is_key_character(line[position])) ++position;
        // At least one letter or underscore has to follow the prefix. A digit ends the name, so
        // "xdebug.mode2 = x" is left alone, while "xdebug.mode=debug" is commented out.
        if (position == key_start) return std::nullopt;
        while (position < line.size() && is_space(line[position])) ++position;
        if (position >= line.size() || line[position] != '=') return std::nullopt;
        return WithCommentPrefix(line);
    });
}


std::string QuotedBlock(const Markers& markers, std::initializer_list<std::string_view> keys, std::string_view value) {
    std::string block(markers.begin);
    block += '\n';
    // Every key gets the same value, as with curl.cainfo and openssl.cafile sharing one bundle.
    // The block ends in a line feed, so whatever follows it starts on its own line.
    for (std::string_view key : keys) block += fmt::format("{} = {}\n", key, QuoteIniValue(value));
    block += markers.end;
    block += '\n';
    return block;
}

// ---- Extension lines -------------------------------------------------------------

std::string ExtensionFileName(std::string_view file_name) {
    // Compiled once, on the first call. php_curl.dll and curl.so both give curl, and a name
    // without either ending gives an empty string.
    static const RE2 pattern(R"(^(?:php_)?(.+?)\.(?:dll|so)$)");
    std::string lowered = common::ToLower(file_name);
    std::string name;
    if (!RE2::FullMatch(lowered, pattern, &name)) return {};
    return name;
}

std::vector<std::string> ExtensionFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    DIR* directory = ::opendir(folder.c_str());
    // A folder that can't be opened counts as having no extensions, not as an error.
    if (directory == nullptr) return names;
    while (const dirent* entry = ::readdir(directory)) {
        std::string file_name = entry->d_name;
        if (file_name == "." || file_name == "..") continue;
        std::string name = ExtensionFileName(file_name);
        if (name.empty()) continue;
        // Checked last, so the file system is asked only about names that look like extensions.
        // The result is in readdir order and may hold duplicates.
        if (common::IsDir(common::path::Join(folder, file_name))) continue;
        names.push_back(std::move(name));
    }
    ::closedir(directory);
    return names;
}

std::optional<ExtensionLine> ParseExtensionLine(std::string_view line) {
    ExtensionLine result;
    std::string_view text = common::TrimSpace(line);
    // Strips any number of semicolons, so ";; extension=curl" still parses, marked as commented.
    // Ordinary prose comments drop out below for want of an equals sign or a known key.
    while (!text.empty() && text.front() == ';') {
        text = common::TrimSpace(text.substr(1));
        result.commented = true;
    }
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string key = common::ToLower(common::TrimSpace(text.substr(0, equals)));
    if (key == "zend_extension") {
        result.zend = true;
    } else if (key != "extension") {
        return std::nullopt;
    }
    std::string_view value = common::TrimSpace(text.substr(equals + 1));
    if (size_t comment = value.find(';'); comment != std::string_view::npos) {
        // The trailing comment has to go before the quotes, or the closing quote would not be at
        // the end of the value.
        value = common::TrimSpace(value.substr(0, comment));
    }
    value = common::TrimRight(common::TrimLeft(value, "\"'"), "\"'");
    // A value with a folder in it is not reported, as the panel handles extensions by bare name.
    if (value.empty() || value.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    std::string lowered = common::ToLower(value);
    std::string from_file = ExtensionFileName(lowered);
    // Reduces both spellings to one name: "php_curl.dll" and plain "curl" each become curl.
    result.name = from_file.empty() ? lowered : from_file;
    return result;
}

bool IsValidExtensionName(std::string_view name) {
    if (name.empty()) return false;
    for (char character : name) {
        // Capitals are refused, so names have to be lower-cased first, as ExtensionFileName and
        // ParseExtensionLine do.
        bool valid = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '_';
        if (!valid) return false;
    }
    return true;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// ---- The file ---------------------------------------------------------------------

std::recursive_mutex& IniMutex(const std::string& ini) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> mutexes;
    auto absolute = common::path::Abs(ini);
    // The absolute path is the key, so that a relative and an absolute spelling meet at one mutex;
    // the cleaned path stands in when it can't be had.
    std::string key = absolute ? *absolute : common::path::Clean(ini);
    // The guard covers only the map and is released on return; the caller still has to lock the
    // mutex it gets.
    std::lock_guard lock(guard);
    auto& slot = mutexes[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

common::Result<std::string> ReadIni(const std::string& ini) {
    auto text = common::ReadFile(ini);
    if (text) return std::move(*text);
    // A missing file reads as empty, so a first edit creates it. Other errors are passed on, or
    // the next write would replace a file whose content was never seen.
    if (common::IsNotExist(text.error())) return std::string();
    return common::Fail(common::Wrapf(text.error(), "reading {}", ini));
}

common::Status WriteIni(const std::string& ini, std::string_view text) {
    // Write through a link to its target, so that a linked php.ini stays linked.
    std::string target = ini;
    struct stat status {};
    // lstat looks at the link itself; stat would follow it and never report one.
    if (::lstat(ini.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        // With a null buffer realpath allocates the result, which has to be freed here.
        if (char* resolved = ::realpath(ini.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    mode_t mode = 0644;
    // An existing file keeps its permission bits, which the atomic write is told to apply; a new
    // one gets 0644.
    if (::stat(target.c_str(), &status) == 0) mode = status.st_mode & 07777;
    TRY(common::MkdirAll(common::path::Dir(target), 0755));
    return common::WriteFileAtomic(target, text, {.mode = mode});
}

common::Status WriteIniOrExplain(const std::string& ini, std::string_view text) {
    if (auto written = WriteIni(ini, text); !written) return common::Fail(common::Wrapf(written.error(), "writing {}", ini));
    return {};
}

}  // namespace tamberlode::phpconf::detail
