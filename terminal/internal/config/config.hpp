// The terminal's user settings (settings.json): the record and its defaults,
// reading and repairing it, the shell profiles and the colour schemes.
// Nothing here writes settings.json.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quilloven::config {

using StringMap = std::map<std::string, std::string>;

// One shell profile.
struct Profile {
    std::string name;     // compared without regard to case
    std::string command;  // command line run on the tab's terminal, after %NAME% expansion
    std::string dir;      // starting folder, after %NAME% expansion
    StringMap env;        // extra variables; values %NAME%-expanded
    // True when the settings gave "env" as an object, even an empty one: the
    // profile then has its variables (maybe none) and inherits none.
    bool has_env = false;
    bool hidden = false;  // dropped from the merged list
    bool elevated = false;
};

// A pane or a split of two panes; every member is optional.
struct PaneSpec {
    std::string profile;  // of a leaf
    std::string dir;      // of a leaf
    std::string command;  // of a leaf
    std::string split;    // "right" or "down" for a split
    double ratio = 0;     // share of the first child, meaningful in (0, 1)
    std::vector<PaneSpec> panes;
    bool focused = false;
};

// One tab of a task or of the saved session: a title and the root pane, whose
// members sit in the tab object itself.
struct TabSpec : PaneSpec {
    std::string title;
};

// A named set of tabs.
struct Task {
    std::string name;
    std::vector<TabSpec> tabs;
};

// settings.json. The member initialisers are the built-in defaults; members
// are listed (and written) in this order.
struct Settings {
    std::string default_profile = "cmd";
    std::string font_family = "Cascadia Mono, Consolas, monospace";
    double font_size = 14;
    bool copy_on_select = true;
    bool trim_paste = true;
    int scrollback = 10000;
    bool utf8 = true;
    std::string prompt_symbol = "»";
    StringMap theme;  // colour overrides over the scheme
    std::vector<Profile> profiles;
    std::string color_scheme = "Quoll";
    bool warn_multiline_paste = true;
    std::string background_image;
    double background_image_opacity = 0.15;
    std::string hotkey;
    bool quake_mode = false;
    int quake_height = 50;  // percent of the screen, 10 to 100
    bool minimize_to_tray = false;
    std::string backdrop = "none";  // "none", "mica" or "acrylic"
    double opacity = 1;             // 0.2 to 1
    bool mac_option_is_meta = false;
    bool git_prompt_dirty = false;
    bool restore_session = true;
    std::vector<Task> tasks;
    std::string startup_task;
    bool clink = true;
};

// The record as JSON in member order: theme and tasks are left out when empty,
// an empty profile list is null; integral numbers are written without ".0".
common::Json ToJson(const Settings& settings);
common::Json ToJson(const Profile& profile);
common::Json ToJson(const PaneSpec& pane);
common::Json ToJson(const TabSpec& tab);
common::Json ToJson(const Task& task);

// Decoding with the rules of settings.json (names matched without regard to
// case, unknown members ignored, null keeps a field, a wrong type fails);
// `field` names the place for error messages.
common::Status DecodeJson(const common::Json& value, Settings& settings, std::string_view field);
common::Status DecodeJson(const common::Json& value, Profile& profile, std::string_view field);
common::Status DecodeJson(const common::Json& value, PaneSpec& pane, std::string_view field);
common::Status DecodeJson(const common::Json& value, TabSpec& tab, std::string_view field);
common::Status DecodeJson(const common::Json& value, Task& task, std::string_view field);

// Parses settings.json's content over the defaults and normalises it. Empty
// or blank content gives the defaults; on an error the caller keeps Settings{}.
common::Result<Settings> Parse(std::string_view data);
// Reads and parses the file: a missing file gives the defaults; a read error
// is returned as it is, a parse error as "<path>: <error>".
common::Result<Settings> Load(const std::string& path);
// Repairs out-of-range values in place (backdrop, opacity, quakeHeight).
void Normalize(Settings& settings);

// True when the window is not fully opaque.
bool Translucent(const Settings& settings);
// True when the pane is a split of exactly two panes ("right" or "down").
bool IsSplit(const PaneSpec& pane);

// The built-in profiles of this platform: one named "shell" running the login
// shell of SHELL (else /bin/sh). busybox_path is the layout's busybox program,
// which this platform does not use.
std::vector<Profile> Builtin(std::string_view busybox_path);
// The same for a given shell path instead of SHELL.
std::vector<Profile> BuiltinForShell(std::string_view shell);
// The built-in profiles with the user's laid over them by name; hidden
// profiles are removed at the end.
std::vector<Profile> MergeProfiles(const std::vector<Profile>& builtin, const std::vector<Profile>& user);
// The profile of that name (no fallback), else the default one when it
// exists, else the first.
common::Result<Profile> Find(const std::vector<Profile>& profiles, std::string_view name,
                             std::string_view default_name);

// A colour scheme: colour key to CSS colour, in the order of ColorKeys().
struct ColorScheme {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> colors;
};
// The 21 colour keys, background first.
std::vector<std::string_view> ColorKeys();
// The nine built-in schemes; the first, "Quoll", is the default.
const std::vector<ColorScheme>& Schemes();
// Scheme names in ascending order.
std::vector<std::string> SchemeNames();
// The scheme named by colorScheme (trimmed, without regard to case; else
// "Quoll") with the theme's keys laid over it.
StringMap ResolveTheme(const Settings& settings);

}  // namespace quilloven::config
