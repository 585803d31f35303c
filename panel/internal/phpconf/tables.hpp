// The fixed tables of the php.ini editor: the tunable settings shown in the
// control panel's form and kept in the managed settings block, the control
// panel's default values for them, the extensions that load as Zend
// extensions, and the Xdebug modes the control panel offers.
//
// This header stands alone (no other part of the program, no library) so that
// the settings code can read the tables without the editor itself.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

namespace tamberlode::phpconf {

// One row of a settings list shown by the control panel.
// JSON keys: "key", "label", "hint".
struct Setting {
    std::string_view Key;
    std::string_view Label;
    std::string_view Hint;
};

// The tunable settings, in the order of the managed block and of the form.
inline constexpr std::array<Setting, 6> Whitelist{{
    {"memory_limit", "Memory limit", "e.g. 256M"},
    {"upload_max_filesize", "Upload max filesize", "e.g. 64M"},
    {"post_max_size", "Post max size", "e.g. 64M"},
    {"max_execution_time", "Max execution time (seconds)", "e.g. 300"},
    {"max_input_vars", "Max input vars", "e.g. 3000"},
    {"display_errors", "Display errors", "On or Off"},
}};

// The control panel's default values of the tunable settings. display_errors
// has none: PHP's own default applies.
inline const std::map<std::string, std::string> IniDefaults{
    {"memory_limit", "2048M"},
    {"upload_max_filesize", "100M"},
    {"post_max_size", "100M"},
    {"max_execution_time", "300"},
    {"max_input_vars", "10000"},
};

// Extensions loaded with zend_extension rather than extension.
inline constexpr std::array<std::string_view, 2> zendExtensions{"opcache", "xdebug"};

// The Xdebug modes the control panel offers, in the form's order.
inline constexpr std::array<Setting, 5> XdebugModes{{
    {"debug", "Step debugging", "Break on breakpoints in your IDE"},
    {"develop", "Development aids", "Better var_dump, stack traces on errors"},
    {"profile", "Profiler", "Writes cachegrind profiles to the output dir"},
    {"trace", "Function trace", "Logs every function call to the output dir"},
    {"coverage", "Code coverage", "Required by PHPUnit coverage reports"},
}};

inline bool IsWhitelistKey(std::string_view key) {
    return std::ranges::any_of(Whitelist, [&](const Setting& row) { return row.Key == key; });
}

inline bool IsZendExtension(std::string_view name) {
    return std::ranges::find(zendExtensions, name) != zendExtensions.end();
}

}  // namespace tamberlode::phpconf
