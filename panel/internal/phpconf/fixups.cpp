// The fix-up blocks of a php.ini (CA bundle, MySQL socket, OPcache, Xdebug,
// extension list) and the carry-over of module choices to another version.
#include <algorithm>
#include <charconv>
#include <set>

#include "common/text.hpp"
#include "phpconf/ini_text.hpp"
#include "phpconf/phpconf.hpp"

namespace tamberlode::phpconf {

using common::Fail;
using common::Result;
using common::Status;
using namespace detail;

namespace {

// One line of the managed OPcache block. The revision is the block revision that first carried the
// directive, so an upgrade can tell new lines from ones the user may have removed.
struct OPcacheDirective {
    std::string_view key;
    std::string_view value;
    int revision;
};

// A new directive needs a revision above the current kOPcacheRevision, and that constant raised to
// match; otherwise blocks already stamped with the current revision would never receive it.
constexpr OPcacheDirective kOPcacheDirectives[] = {
    {"opcache.enable", "1", 1},
    {"opcache.memory_consumption", "256", 1},
    {"opcache.interned_strings_buffer", "32", 1},
    {"opcache.max_accelerated_files", "20000", 1},
    {"opcache.validate_timestamps", "1", 1},
    {"opcache.revalidate_freq", "0", 1},
    {"realpath_cache_size", "4096K", 1},
    {"realpath_cache_ttl", "600", 2},
};
constexpr int kOPcacheRevision = 2;
// The trailing blank counts: the prefix is 11 characters long, the length RevisionOf tests for. It
// begins with a semicolon, so PHP reads the stamp as a comment.
constexpr std::string_view kRevisionPrefix = "; revision ";

constexpr int kDefaultXdebugPort = 9003;

// Shared by the CA bundle and the MySQL socket blocks.
Result<bool> SetPathBlock(const std::string& ini, const std::string& path, const Markers& markers,
                          std::initializer_list<std::string_view> directives,
                          std::initializer_list<std::string_view> before, std::string_view what) {
    // A line break in the path would end the quoted value's line and let the rest be read as
    // further ini lines.
    if (HasLineBreak(path)) return Fail(common::Errorf("{} {} can't span lines", what, common::Quote(path)));
    // Held from the read to the write, so that another edit of the same file through this mutex
    // can't slip in between and be lost.
    std::lock_guard lock(IniMutex(ini));
    std::string text = TRY(ReadIni(ini));
    // The order matters. The old block goes first, or its own lines would be commented out and
    // left behind; stray directives are commented out next, and only then does the new block go
    // in, or its lines would be commented out too.
    std::string result = StripBlock(text, markers);
    for (std::string_view directive : directives) result = CommentOutDirective(result, directive);
    // An empty path removes the block and adds none; directives commented out above stay that way.
    if (!path.empty()) result = InsertBlock(result, QuotedBlock(markers, directives, path), before);
    // Setting the same path again normally rebuilds identical text, since commented lines no
    // longer match, and the file is then left untouched.
    if (result == text) return false;
    TRY(WriteIniOrExplain(ini, result));
    return true;
}

// The number of a "; revision N" line (trimmed), if it is one.
std::optional<int> RevisionOf(std::string_view line) {
    std::string_view trimmed = common::TrimSpace(line);
    if (trimmed.size() < 11 || !trimmed.starts_with(kRevisionPrefix)) return std::nullopt;
    std::string_view number = common::TrimSpace(trimmed.substr(kRevisionPrefix.size()));
    int revision = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), revision);
    // The whole rest of the line has to be a number: "; revision 2" gives 2, while "; revision 2b"
    // or a number too big for an int counts as no revision line.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return revision;
}

// Builds the lines for directives newer than the given revision. The text is the whole php.ini, so
// a directive the user has set anywhere in it is left out and keeps the user's value. Revision 0
// considers the full table, revision 1 only realpath_cache_ttl.
std::string MissingOPcacheLines(std::string_view text, int above_revision) {
    std::string lines;
    for (const auto& directive : kOPcacheDirectives) {
        if (directive.revision <= above_revision || HasActiveDirective(text, directive.key)) continue;
        lines += fmt::format("{} = {}\n", directive.key, directive.value);
    }
    return lines;
}

// Brings an existing block up to the current revision. The caller holds the file's mutex and
// passes the text it has just read.
Result<bool> UpgradeOPcacheBlock(const std::string& ini, const std::string& text) {
    size_t marker = text.find(kOPcacheBlock.begin);
    size_t end = text.find(kOPcacheBlock.end);
    // The end marker begins with the begin marker's text, so if only the end marker is present
    // both searches land on the same position; the file is then left as it is.
    if (marker == std::string::npos || end == std::string::npos || marker >= end) return false;
    size_t block_start = LocateMarker(text, kOPcacheBlock.begin);
    std::string_view block = std::string_view(text).substr(block_start, end - block_start);

    // A block with no revision line counts as revision 1.
    int revision = 1;
    std::optional<size_t> revision_line_start;
    size_t revision_line_length = 0;
    for (size_t start = 0; start < block.size();) {
        size_t line_end = block.find('\n', start);
        if (line_end == std::string_view::npos) line_end = block.size();
        std::string_view line = block.substr(start, line_end - start);
        if (auto number = RevisionOf(line)) {
            revision = *number;
            revision_line_start = start;
            revision_line_length = line.size();
            break;
        }
        start = line_end + 1;
    }
    // A current or newer block is not touched, so a directive the user deleted from it doesn't
    // come back.
    if (revision >= kOPcacheRevision) return false;

    std::string added = MissingOPcacheLines(text, revision);
    std::string revision_line = fmt::format("{}{}", kRevisionPrefix, kOPcacheRevision);
    std::string stamped(block);
    if (revision_line_start) {
        // An old stamp is replaced where it stands; without one, the new stamp goes directly under
        // the begin marker.
        stamped.replace(*revision_line_start, revision_line_length, revision_line);
    } else {
        size_t after_marker = stamped.find('\n');
        if (after_marker == std::string::npos) {
            // No line feed means both markers share a line, so the stamp has to bring its own line
            // breaks.
            stamped += '\n' + revision_line + '\n';
        } else {
            stamped.insert(after_marker + 1, revision_line + '\n');
        }
    }
    // New directives land just before the end marker, which keeps them inside the block.
    std::string result = text.substr(0, block_start) + stamped + added + text.substr(end);
    TRY(WriteIniOrExplain(ini, result));
    // True means directives were added. When the user had already set them, only the stamp is
    // written and the result is false.
    return !added.empty();
}

// Writes the Xdebug block without checking the values against the offered
// modes: the carry-over copies what a php.ini already held.
Status WriteXdebugUnchecked(const std::string& ini, const XdebugConfig& config) {
    std::lock_guard lock(IniMutex(ini));
    std::string text = TRY(ReadIni(ini));
    // Every xdebug.* setting outside the block is commented out as well, even when Xdebug is being
    // switched off, so no earlier value competes with the block.
    std::string result = CommentOutXdebugDirectives(StripBlock(text, kXdebugBlock));
    if (config.Enabled) {
        std::string_view mode = common::TrimSpace(config.Mode);
        std::string_view start = common::TrimSpace(config.StartWithRequest);
        if (HasLineBreak(mode) || HasLineBreak(start)) return Fail(common::Errorf("Xdebug settings can't span lines"));
        // The block carries settings only, not the zend_extension line that loads Xdebug. Empty
        // fields fall back to debug and yes, and a port of 0 or below to 9003.
        std::string block = fmt::format(
            "{}\n"
            "xdebug.mode = {}\n"
            "xdebug.start_with_request = {}\n"
            "xdebug.client_host = 127.0.0.1\n"
            "xdebug.client_port = {}\n"
            "xdebug.idekey = tamberlode\n"
            "{}\n",
            kXdebugBlock.begin, mode.empty() ? "debug" : mode, start.empty() ? "yes" : start,
            config.Port > 0 ? config.Port : kDefaultXdebugPort, kXdebugBlock.end);
        result = InsertBlock(result, block, {kExtensionsBlock.begin, kSettingsMarker});
    }
    return WriteIni(ini, result);
}

}  // namespace

Status CheckXdebugConfig(const XdebugConfig& config) {
    // The values of a disabled configuration are never written, so they are not checked.
    if (!config.Enabled) return {};
    std::string_view mode = common::TrimSpace(config.Mode);
    if (!mode.empty()) {
        // The mode may be a comma-separated list such as "debug, develop"; each part is trimmed
        // and has to be a known key by itself.
        for (const std::string& part : common::Split(mode, ',')) {
            std::string_view name = common::TrimSpace(part);
            bool known = std::ranges::any_of(XdebugModes, [&](const Setting& row) { return row.Key == name; });
            if (!known) {
                return Fail(common::Errorf("unknown Xdebug mode {} (choose from debug, develop, profile, trace, coverage)",
                                           common::Quote(name)));
            }
        }
    }
    if (HasLineBreak(config.StartWithRequest)) return Fail(common::Errorf("Xdebug start_with_request can't span lines"));
    // Port 0 passes on purpose: the writer turns it into the default port.
    if (config.Port < 0 || config.Port > 65535) {
        return Fail(common::Errorf("Xdebug port {} is out of range (1-65535)", config.Port));
    }
    return {};
}

bool IsExtensionName(std::string_view name) { return IsValidExtensionName(name); }

Result<bool> SetCABundle(const std::string& ini, const std::string& bundle) {
    // The marker list is in order of preference: the block goes ahead of the first marker in the
    // list that the file contains, and to the end of the file if it has none of them.
    return SetPathBlock(ini, bundle, kTLSBlock, {"curl.cainfo", "openssl.cafile"},
                        {kXdebugBlock.begin, kExtensionsBlock.begin, kSettingsMarker}, "CA bundle path");
}

Result<bool> SetMySQLSocket(const std::string& ini, const std::string& socket) {
    return SetPathBlock(ini, socket, kMySQLSocketBlock, {"mysqli.default_socket", "pdo_mysql.default_socket"},
                        {kTLSBlock.begin, kOPcacheBlock.begin, kXdebugBlock.begin, kExtensionsBlock.begin, kSettingsMarker},
                        "MySQL socket path");
}

Result<bool> EnsureOPcache(const std::string& ini, const std::string& extension_folder) {
    std::lock_guard lock(IniMutex(ini));
    std::string text = TRY(ReadIni(ini));
    // A block that is already there is only upgraded; the extension itself is not switched on
    // again, so a user who turned it off keeps that choice.
    if (text.find(kOPcacheBlock.begin) != std::string::npos) return UpgradeOPcacheBlock(ini, text);

    std::vector<std::string> files = ExtensionFilesIn(extension_folder);
    if (std::ranges::find(files, "opcache") != files.end()) {
        TRY(SetExtensions(ini, extension_folder, {{"opcache", true}}));
        // SetExtensions works on the file, so the text has to be read again; going on with the
        // older copy would undo its edit.
        text = TRY(ReadIni(ini));
    }

    // Directives already active elsewhere are left out of the new block, but the stamp is written
    // in any case so that later upgrades know where to start.
    std::string block = fmt::format("{}\n{}{}\n{}{}\n", kOPcacheBlock.begin, kRevisionPrefix, kOPcacheRevision,
                                    MissingOPcacheLines(text, 0), kOPcacheBlock.end);
    std::string result =
        InsertBlock(text, block, {kTLSBlock.begin, kXdebugBlock.begin, kExtensionsBlock.begin, kSettingsMarker});
    TRY(WriteIniOrExplain(ini, result));
    return true;
}

Result<XdebugConfig> ReadXdebug(const std::string& ini) {
    std::lock_guard lock(IniMutex(ini));
    std::string text = TRY(ReadIni(ini));
    XdebugConfig config = DefaultXdebugConfig;
    ForEachLine(text, [&](std::string_view line) {
        auto parsed = ParseExtensionLine(line);
        // Xdebug counts as enabled only if an active zend_extension line names it. The visitor
        // stops at the first such line; without one the last visit leaves false, whatever the
        // default was.
        config.Enabled = parsed && parsed->zend && !parsed->commented && parsed->name == "xdebug";
        return config.Enabled;
    });
    if (auto mode = FirstDirectiveValue(text, "xdebug.mode")) config.Mode = *mode;
    if (auto start = FirstDirectiveValue(text, "xdebug.start_with_request")) config.StartWithRequest = *start;
    if (auto port = FirstDirectiveValue(text, "xdebug.client_port")) {
        int number = 0;
        auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        // A value that is not entirely a number leaves the default port in place. The range is not
        // checked here.
        if (error == std::errc() && end == port->data() + port->size()) config.Port = number;
    }
    return config;
}

Status WriteXdebug(const std::string& ini, const XdebugConfig& config) {
    TRY(CheckXdebugConfig(config));
    return WriteXdebugUnchecked(ini, config);
}

Status SyncExtensionList(const std::string& ini, const std::string& extension_folder,
                         const std::vector<std::string>& file_names, const LoadOrder& load_order) {
    if (HasLineBreak(extension_folder)) {
        return Fail(common::Errorf("extension folder {} can't span lines", common::Quote(extension_folder)));
    }
    std::lock_guard lock(IniMutex(ini));
    std::string text = TRY(ReadIni(ini));

    std::set<std::string> enabled_before;
    // Only active lines inside the managed list count as enabled, and they have to be collected
    // before the old block is stripped below.
    if (auto block = FindBlock(text, kExtensionListBlock)) {
        ForEachLine(*block, [&](std::string_view line) {
            auto parsed = ParseExtensionLine(line);
            if (parsed && !parsed->commented) enabled_before.insert(parsed->name);
            return false;
        });
    }

    std::vector<std::string> names;
    for (const std::string& file_name : file_names) {
        std::string name = ExtensionFileName(file_name);
        // Names with other characters than a-z, 0-9 and the underscore are dropped, as are files
        // that are neither .so nor .dll, for which the name comes back empty.
        if (IsValidExtensionName(name)) names.push_back(std::move(name));
    }
    auto rank = [&](const std::string& name) {
        auto found = load_order.find(name);
        return found == load_order.end() ? 0 : found->second;
    };
    std::ranges::sort(names, [&](const std::string& left, const std::string& right) {
        // Extensions without a rank count as 0, so a negative rank loads before them and a
        // positive one after; ties go by name.
        return std::pair(rank(left), std::string_view(left)) < std::pair(rank(right), std::string_view(right));
    });
    // Equal names have equal ranks and so stand side by side after the sort, which unique relies
    // on. php_curl.dll and curl.so, for example, both become curl and give one line.
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::string block = fmt::format(
        "{}\n"
        "; Written by Tamberlode: the extensions this PHP can load. Toggle them\n"
        "; from the control panel, or by adding/removing the leading \";\".\n"
        "extension_dir = {}\n",
        kExtensionListBlock.begin, QuoteIniValue(extension_folder));
    for (const std::string& name : names) {
        // An extension not seen as active before starts out commented out; one whose file is gone
        // drops out of the list along with its state.
        block += fmt::format("{}{} = {}\n", enabled_before.contains(name) ? "" : ";",
                             IsZendExtension(name) ? "zend_extension" : "extension", name);
    }
    block += kExtensionListBlock.end;
    block += '\n';

    std::string result = InsertBlock(StripBlock(text, kExtensionListBlock), block, {kAnyManagedMarker});
    if (result == text) return {};
    return WriteIni(ini, result);
}

Status CarryOver(const std::string& old_ini, const std::string& old_extension_folder, const std::string& new_ini,
                 const std::string& new_extension_folder) {
    std::recursive_mutex& old_mutex = IniMutex(old_ini);
    std::recursive_mutex& new_mutex = IniMutex(new_ini);
    // Takes both mutexes at once, so that two carry-overs in opposite directions can't deadlock.
    // They are recursive because ReadXdebug and WriteXdebugUnchecked lock them again on this
    // thread.
    std::scoped_lock lock(old_mutex, new_mutex);

    auto old_list = TRY(ListExtensions(old_ini, old_extension_folder));
    std::vector<std::string> new_files = ExtensionFilesIn(new_extension_folder);
    std::map<std::string, bool> wanted;
    for (const Extension& extension : old_list) {
        // Only extensions the new version has a file for are carried over, whether on or off; the
        // rest are left out of the request.
        if (std::ranges::find(new_files, extension.Name) != new_files.end()) wanted[extension.Name] = extension.Enabled;
    }
    TRY(SetExtensions(new_ini, new_extension_folder, wanted));

    XdebugConfig xdebug = TRY(ReadXdebug(old_ini));
    if (xdebug.Enabled) {
        auto entry = wanted.find("xdebug");
        // Xdebug stays on only if the new version has it and it was enabled in the old list.
        // Otherwise the write below removes the Xdebug block from the new file.
        xdebug.Enabled = entry != wanted.end() && entry->second;
    }
    return WriteXdebugUnchecked(new_ini, xdebug);
}

}  // namespace tamberlode::phpconf
