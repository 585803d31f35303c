// The user's preferences, kept in the manifest as two free-form sections:
// `settings` (the control panel's preferences) and `php_ini` (the php.ini
// values the user manages for every PHP version or for one).
//
// Reading is forgiving and never fails: a manifest or section that cannot be
// read gives the defaults, a bad single value falls back to its own default
// (settings) or is dropped (PHP values). Writing is strict: the first invalid
// value is refused with a message and nothing is stored. Every call reads or
// writes the manifest afresh; nothing is cached. Writes go through the
// manifest's locked update, so they never lose another section's write.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::manifest {
class Manifest;
}

namespace tamberlode::settings {

inline constexpr int kDefaultMCPPort = 47800;
inline constexpr std::string_view kDefaultUpdateChannel = "stable";

// The control panel's preferences. The stored keys are the JSON names.
struct Settings {
    bool CheckComponentUpdates = true;  // checkComponentUpdates
    bool CheckSelfUpdates = true;       // checkSelfUpdates
    std::string UpdateChannel{kDefaultUpdateChannel};  // updateChannel: "stable" or "beta"
    std::string DefaultPHP;             // defaultPHP: empty, or "8.4" / "8.4.2"
    bool AutostartMailpit = true;       // autostartMailpit
    bool AutostartRedis = true;         // autostartRedis
    bool CatchWordPressMail = true;     // catchWordPressMail
    bool GitCaseSensitive = false;      // gitCaseSensitive
    bool MailpitInline = false;         // mailpitInline
    bool MCPEnabled = false;            // mcpEnabled
    int MCPPort = kDefaultMCPPort;      // mcpPort: 1024 to 65535

    // The first failure of: defaultPHP, then mcpPort, then updateChannel.
    common::Status Validate() const;
    // defaultPHP when it is one of installed exactly; else the first of
    // installed (callers pass them newest first); else fallback.
    std::string EffectivePHP(const std::vector<std::string>& installed, std::string_view fallback) const;

    bool operator==(const Settings&) const = default;
};

// The record under its JSON names, in the order of the fields.
void to_json(common::Json& json, const Settings& settings);
// Decodes the JSON form over settings (absent keys keep their values); a value
// of the wrong type fails. Checks nothing else.
common::Status DecodeJson(const common::Json& json, Settings& settings, std::string_view field = "Settings");

Settings Defaults();

// The stored settings over the defaults. A missing or unreadable manifest or
// section, or any stored value of the wrong type (an unquoted 8.4 for
// defaultPHP), gives all defaults; an invalid defaultPHP, updateChannel or
// mcpPort alone falls back to its own default.
Settings Load(const std::string& manifest);
// Load over a manifest already loaded: its section as read then, so the file
// is not read and parsed a second time. A section that cannot be read on its
// own is read from the file as Load does.
Settings Load(const manifest::Manifest& manifest);
// Stores the whole record as the section `settings` (replacing it), after
// turning an empty updateChannel into "stable" and an mcpPort of 0 into 47800.
// An invalid value is refused with the Validate message and nothing is written.
common::Status Save(const std::string& manifest, Settings settings);

// ---- PHP values (section php_ini) -------------------------------------------

// php.ini setting key (one of phpconf::Whitelist) → value text.
using PHPValues = std::map<std::string, std::string>;

struct PHP {
    PHPValues Defaults;                          // defaults: for every PHP version
    std::map<std::string, PHPValues> Overrides;  // overrides: version ("8.4", "8.4.2") → values

    // Every key of the whitelist, in its order of the map: the default (empty
    // when there is none), replaced by the override of exactly this version
    // when that is not empty.
    PHPValues Effective(std::string_view version) const;

    bool operator==(const PHP&) const = default;
};

void to_json(common::Json& json, const PHP& php);

// A fresh copy of the control panel's php.ini defaults.
PHPValues DefaultPHP();

// The stored values: stored defaults that pass ValidatePHPValues replace the
// starting defaults whole; overrides survive only with a version-shaped key and
// valid values. Anything unreadable gives DefaultPHP() and no overrides.
PHP LoadPHP(const std::string& manifest);
// Stores the record as the section `php_ini` after checking the defaults and
// every override ("invalid PHP version %q", or the ValidatePHPValues error);
// a refused record writes nothing.
common::Status SavePHP(const std::string& manifest, const PHP& php);
// Each key must be a whitelisted setting ("unknown PHP setting %q") and no
// value may hold a carriage return or line feed ("<key>: value can't span
// lines"). Keys are checked in ascending order.
common::Status ValidatePHPValues(const PHPValues& values);
// ValidatePHPValues, and then, for values set from outside (the control API,
// agents): only letters, digits, ".", "+" and "-", the characters of the
// sizes, numbers and On/Off the settings take. php.ini reads its values
// unquoted, where a quote ends the value and ${…} names an environment
// variable; the error names the first other character, e.g.
// "memory_limit: the character \"$\" can't be used in a php.ini value — only
// letters, digits, \".\", \"+\" and \"-\" (such as 512M, 300 or On)".
common::Status ValidatePHPValuesFromOutside(const PHPValues& values);

}  // namespace tamberlode::settings
