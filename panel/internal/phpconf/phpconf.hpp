// Editing a PHP version's php.ini as text.
//
// The file stays the user's: outside the managed blocks the program only
// comments out ("; ") a directive that a block overrides, or toggles an
// extension line. Each managed block sits between fixed marker lines (the
// settings block runs from its marker to the end of the file) at a fixed place
// relative to the other blocks.
//
// Every operation reads, changes and rewrites the whole file while holding a
// process-wide lock of that path, so two activities of this process never
// interleave their edits of one php.ini. Writes go through a temporary file and
// a rename (the file keeps its mode; a new one gets 0644, a missing folder is
// created 0755). A missing file reads as empty text everywhere.
//
// Outside text that becomes a php.ini line is checked first: extension names
// must match ^[a-z0-9_]+$, values and paths never hold a CR or LF, the Xdebug
// mode comes from XdebugModes and its port is 1-65535.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "phpconf/tables.hpp"

namespace tamberlode::phpconf {

// One PHP extension. JSON keys: "name", "enabled", "zend", "available".
struct Extension {
    std::string Name;        // lower case, no folder, prefix or suffix ("intl")
    bool Enabled = false;    // an active extension line names it
    bool Zend = false;       // loaded with zend_extension
    bool Available = false;  // a file for it lies in the extension folder
};

// The Xdebug settings of one php.ini.
// JSON keys: "enabled", "mode", "startWithRequest", "port".
struct XdebugConfig {
    bool Enabled = false;
    std::string Mode = "debug";  // one mode of XdebugModes, or several joined by ","
    std::string StartWithRequest = "yes";
    int Port = 9003;  // 0 stands for the default, 9003
};

inline const XdebugConfig DefaultXdebugConfig{};

void to_json(common::Json& json, const Setting& setting);
void to_json(common::Json& json, const Extension& extension);
void to_json(common::Json& json, const XdebugConfig& config);

// value as a double-quoted php.ini value: PHP reads \" \\ and \$ as the
// character itself, and would expand a bare ${...}.
std::string QuoteIniValue(std::string_view value);

// ---- Settings, extensions, raw text ------------------------------------------

// Creates a missing php.ini with the header and the default settings block.
// Anything already at the path (an empty file too) is left untouched.
common::Status EnsureFile(const std::string& ini);

// The Whitelist values set in the managed settings block; empty when the file
// or the block is missing.
common::Result<std::map<std::string, std::string>> ReadManaged(const std::string& ini);

// Comments out the given Whitelist keys wherever they are active and rewrites
// the settings block from the map (a key with an empty value gets no line, so
// PHP's default applies). Keys outside Whitelist are ignored. Always writes.
common::Status WriteWhitelist(const std::string& ini, const std::map<std::string, std::string>& values);

// Every extension with a file in the folder or a line in the php.ini, sorted
// by name. A missing folder adds nothing. Names that are not valid extension
// names (^[a-z0-9_]+$) are left out, since they could not be switched.
common::Result<std::vector<Extension>> ListExtensions(const std::string& ini, const std::string& extension_folder);

// Switches each named extension on (true) or off (false) by uncommenting or
// commenting its lines; a wanted extension without a line is added to the
// managed extensions block (with extension_dir when none is active). Names
// not in the map keep their lines, and stay on when that block switched them
// on. Always writes.
common::Status SetExtensions(const std::string& ini, const std::string& extension_folder,
                             const std::map<std::string, bool>& wanted);

// The whole file; empty when missing.
common::Result<std::string> ReadRaw(const std::string& ini);
// Replaces the whole file with text, unchecked (the raw editor).
common::Status WriteRaw(const std::string& ini, const std::string& text);

// ---- Fix-up blocks ---------------------------------------------------------------

// Points curl.cainfo and openssl.cafile at the bundle (an empty path removes
// the block). Writes, and reports true, only when the text changes.
common::Result<bool> SetCABundle(const std::string& ini, const std::string& bundle);

// The same for mysqli.default_socket and pdo_mysql.default_socket.
common::Result<bool> SetMySQLSocket(const std::string& ini, const std::string& socket);

// Adds the OPcache block (enabling opcache first when its file is in the
// extension folder, which may be empty), or upgrades an older block. True
// when a directive line was added.
common::Result<bool> EnsureOPcache(const std::string& ini, const std::string& extension_folder);

// Whether name may become an extension line (^[a-z0-9_]+$).
bool IsExtensionName(std::string_view name);
// The check WriteXdebug makes before it writes: for an enabled config, each
// mode (comma-separated) one of XdebugModes, no line break in
// StartWithRequest, a port of 0 (the default) to 65535. A disabled config
// passes: its block is removed.
common::Status CheckXdebugConfig(const XdebugConfig& config);

// DefaultXdebugConfig when the file is missing.
common::Result<XdebugConfig> ReadXdebug(const std::string& ini);

// Comments out every xdebug.* directive outside the block and writes the block
// when enabled, removes it when not. The zend_extension line is SetExtensions'
// business. Always writes.
common::Status WriteXdebug(const std::string& ini, const XdebugConfig& config);

// Load ranks of extensions: a lower rank loads earlier; a name without one
// ranks 0. Extensions that others link against (mysqlnd before mysqli) must
// load first when they are shared libraries of their own.
using LoadOrder = std::map<std::string, int, std::less<>>;

// Rewrites the extension list block from the folder's file names: one line per
// extension, commented unless it was enabled in the previous list, sorted by
// load rank, then name. Writes only on a change. File names whose extension
// name is not valid are skipped.
common::Status SyncExtensionList(const std::string& ini, const std::string& extension_folder,
                                 const std::vector<std::string>& file_names, const LoadOrder& load_order = {});

// Gives the new php.ini the old one's module choices (for modules the new
// folder has) and its Xdebug settings.
common::Status CarryOver(const std::string& old_ini, const std::string& old_extension_folder,
                         const std::string& new_ini, const std::string& new_extension_folder);

}  // namespace tamberlode::phpconf
