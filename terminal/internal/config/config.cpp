/*
 * Converts the terminal's settings to and from JSON, repairs out-of-range values, and works out
 * the shell profiles and colours to use. Load reads the file and hands its text to Parse, which
 * decodes it and then runs Normalize, so code that starts from a parsed file sees values within
 * range. Profiles go from Builtin through MergeProfiles, which lays the user's entries over them,
 * to Find, which picks one. Colours start from a constant table that Schemes turns into one record
 * per scheme, and ResolveTheme puts the user's overrides on top.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace quilloven::config {

using common::Json;
using common::Member;
using common::Result;
using common::Status;

namespace {

// Whole numbers are written as integers (14, not 14.0).
Json NumberJson(double value) {
    // The bound lies just under 2^53, about 9.007e15, up to which a double holds every whole
    // number exactly; it also keeps the cast within int64_t. Infinity and NaN fail the first test,
    // so they do not reach the cast.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        return Json(static_cast<int64_t>(value));
    }
    return Json(value);
}

// The element type selects the ToJson overload, so nested panes, tabs, tasks and profiles share
// this one loop. An empty list gives [], so callers that want null or no key test for emptiness
// first.
template <typename T>
Json ListJson(const std::vector<T>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(ToJson(item));
    return list;
}

Json MapJson(const StringMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

// Shared by panes and tabs so that both write the same keys. Child panes come back here through
// ListJson and ToJson, which writes a split tree of whatever depth it has.
void SetPaneMembers(Json& record, const PaneSpec& pane) {
    common::SetOmitEmpty(record, "profile", pane.profile);
    common::SetOmitEmpty(record, "dir", pane.dir);
    common::SetOmitEmpty(record, "command", pane.command);
    common::SetOmitEmpty(record, "split", pane.split);
    common::SetOmitEmpty(record, "ratio", NumberJson(pane.ratio));
    if (!pane.panes.empty()) record["panes"] = ListJson(pane.panes);
    common::SetOmitEmpty(record, "focused", pane.focused);
}

// One row of the scheme table: a colour key and its value in each scheme,
// in the order of kSchemeNames.
struct ColorRow {
    std::string_view key;
    // The size must match kSchemeNames. A row with too few values would still compile and leave
    // empty colours at its end, while one with too many would not compile.
    std::string_view values[9];
};

// The position here is the column in each row below, so a scheme must be added or moved in both
// places. The first name is also the one ResolveTheme falls back to.
constexpr std::string_view kSchemeNames[9] = {
    "Quoll",          "Campbell", "One Half Dark", "One Half Light", "Solarized Dark",
    "Solarized Light", "Dracula",  "Gruvbox Dark",  "Tango Dark",
};

// For example, "red" for Campbell is the second value of its row, #c50f1f. Some selection colours
// have eight hex digits instead of six, so code that reads these values must accept both lengths.
constexpr ColorRow kColorRows[] = {
    {"background", {"#272822", "#0c0c0c", "#282c34", "#fafafa", "#002b36", "#fdf6e3", "#282a36", "#282828", "#000000"}},
    {"foreground", {"#f8f8f2", "#cccccc", "#dcdfe4", "#383a42", "#839496", "#657b83", "#f8f8f2", "#ebdbb2", "#d3d7cf"}},
    {"cursor", {"#f8f8f0", "#ffffff", "#a3b3cc", "#4f525d", "#93a1a1", "#586e75", "#f8f8f2", "#ebdbb2", "#ffffff"}},
    {"cursorAccent", {"#272822", "#0c0c0c", "#282c34", "#fafafa", "#002b36", "#fdf6e3", "#282a36", "#282828", "#000000"}},
    {"selectionBackground",
     {"#49483e", "#ffffff40", "#474e5d", "#bfceff", "#0a4c5c", "#e6dfc8", "#44475a", "#504945", "#ffffff40"}},
    {"black", {"#272822", "#0c0c0c", "#282c34", "#383a42", "#002b36", "#002b36", "#21222c", "#282828", "#000000"}},
    {"red", {"#f92672", "#c50f1f", "#e06c75", "#e45649", "#dc322f", "#dc322f", "#ff5555", "#cc241d", "#cc0000"}},
    {"green", {"#a6e22e", "#13a10e", "#98c379", "#50a14f", "#859900", "#859900", "#50fa7b", "#98971a", "#4e9a06"}},
    {"yellow", {"#f4bf75", "#c19c00", "#e5c07b", "#c18301", "#b58900", "#b58900", "#f1fa8c", "#d79921", "#c4a000"}},
    {"blue", {"#66d9ef", "#0037da", "#61afef", "#0184bc", "#268bd2", "#268bd2", "#bd93f9", "#458588", "#3465a4"}},
    {"magenta", {"#ae81ff", "#881798", "#c678dd", "#a626a4", "#d33682", "#d33682", "#ff79c6", "#b16286", "#75507b"}},
    {"cyan", {"#a1efe4", "#3a96dd", "#56b6c2", "#0997b3", "#2aa198", "#2aa198", "#8be9fd", "#689d6a", "#06989a"}},
    {"white", {"#f8f8f2", "#cccccc", "#dcdfe4", "#fafafa", "#eee8d5", "#eee8d5", "#f8f8f2", "#a89984", "#d3d7cf"}},
    {"brightBlack", {"#75715e", "#767676", "#5a6374", "#4f525d", "#073642", "#073642", "#6272a4", "#928374", "#555753"}},
    {"brightRed", {"#f92672", "#e74856", "#e06c75", "#df6c75", "#cb4b16", "#cb4b16", "#ff6e6e", "#fb4934", "#ef2929"}},
    {"brightGreen", {"#a6e22e", "#16c60c", "#98c379", "#98c379", "#586e75", "#586e75", "#69ff94", "#b8bb26", "#8ae234"}},
    {"brightYellow", {"#f4bf75", "#f9f1a5", "#e5c07b", "#e4c07a", "#657b83", "#657b83", "#ffffa5", "#fabd2f", "#fce94f"}},
    {"brightBlue", {"#66d9ef", "#3b78ff", "#61afef", "#61afef", "#839496", "#839496", "#d6acff", "#83a598", "#729fcf"}},
    {"brightMagenta",
     {"#ae81ff", "#b4009e", "#c678dd", "#c577dd", "#6c71c4", "#6c71c4", "#ff92df", "#d3869b", "#ad7fa8"}},
    {"brightCyan", {"#a1efe4", "#61d6d6", "#56b6c2", "#56b5c1", "#93a1a1", "#93a1a1", "#a4ffff", "#8ec07c", "#34e2e2"}},
    {"brightWhite", {"#f9f8f5", "#f2f2f2", "#dcdfe4", "#ffffff", "#fdf6e3", "#fdf6e3", "#ffffff", "#ebdbb2", "#eeeeec"}},
};

}  // namespace

// ---- JSON ----

Json ToJson(const Profile& profile) {
    Json record = Json::object();
    record["name"] = profile.name;
    record["command"] = profile.command;
    common::SetOmitEmpty(record, "dir", profile.dir);
    // has_env records that the key was present, so a profile read with an empty "env" is written
    // back with one. MergeProfiles treats that differently from a missing key.
    if (!profile.env.empty() || profile.has_env) record["env"] = MapJson(profile.env);
    common::SetOmitEmpty(record, "hidden", profile.hidden);
    common::SetOmitEmpty(record, "elevated", profile.elevated);
    return record;
}

Json ToJson(const PaneSpec& pane) {
    Json record = Json::object();
    SetPaneMembers(record, pane);
    return record;
}

Json ToJson(const TabSpec& tab) {
    Json record = Json::object();
    // The title is added before the shared pane members, so it comes first in the record.
    common::SetOmitEmpty(record, "title", tab.title);
    SetPaneMembers(record, tab);
    return record;
}

Json ToJson(const Task& task) {
    Json record = Json::object();
    record["name"] = task.name;
    // A task without tabs is written with null, not with [] or a missing key.
    record["tabs"] = task.tabs.empty() ? Json(nullptr) : ListJson(task.tabs);
    return record;
}

Json ToJson(const Settings& settings) {
    Json record = Json::object();
    // Most keys are written even at their default values, which makes a saved file show what can
    // be set. The exceptions are "theme" and "tasks", left out when empty, and "profiles", which
    // becomes null.
    record["defaultProfile"] = settings.default_profile;
    record["fontFamily"] = settings.font_family;
    record["fontSize"] = NumberJson(settings.font_size);
    record["copyOnSelect"] = settings.copy_on_select;
    record["trimPaste"] = settings.trim_paste;
    record["scrollback"] = settings.scrollback;
    record["utf8"] = settings.utf8;
    record["promptSymbol"] = settings.prompt_symbol;
    if (!settings.theme.empty()) record["theme"] = MapJson(settings.theme);
    record["profiles"] = settings.profiles.empty() ? Json(nullptr) : ListJson(settings.profiles);
    record["colorScheme"] = settings.color_scheme;
    record["warnMultilinePaste"] = settings.warn_multiline_paste;
    record["backgroundImage"] = settings.background_image;
    record["backgroundImageOpacity"] = NumberJson(settings.background_image_opacity);
    record["hotkey"] = settings.hotkey;
    record["quakeMode"] = settings.quake_mode;
    record["quakeHeight"] = settings.quake_height;
    record["minimizeToTray"] = settings.minimize_to_tray;
    record["backdrop"] = settings.backdrop;
    record["opacity"] = NumberJson(settings.opacity);
    record["macOptionIsMeta"] = settings.mac_option_is_meta;
    record["gitPromptDirty"] = settings.git_prompt_dirty;
    record["restoreSession"] = settings.restore_session;
    if (!settings.tasks.empty()) record["tasks"] = ListJson(settings.tasks);
    record["startupTask"] = settings.startup_task;
    record["clink"] = settings.clink;
    return record;
}

Status DecodeJson(const Json& value, Profile& profile, std::string_view field) {
    // Each Member ties a key to a field of the caller's object, which the decoder fills in place.
    // The "env" entry is spelled out because it has to note the key's presence as well as its
    // value.
    return common::DecodeRecord(value, field,
                                {Member("name", profile.name), Member("command", profile.command),
                                 Member("dir", profile.dir),
                                 {"env",
                                  [&profile](const Json& value, std::string_view member_field) {
                                      profile.has_env = true;
                                      return common::DecodeJson(value, profile.env, member_field);
                                  }},
                                 Member("hidden", profile.hidden), Member("elevated", profile.elevated)});
}

Status DecodeJson(const Json& value, PaneSpec& pane, std::string_view field) {
    return common::DecodeRecord(value, field,
                                {Member("profile", pane.profile), Member("dir", pane.dir),
                                 Member("command", pane.command), Member("split", pane.split),
                                 Member("ratio", pane.ratio), Member("panes", pane.panes),
                                 Member("focused", pane.focused)});
}

Status DecodeJson(const Json& value, TabSpec& tab, std::string_view field) {
    // The pane keys are repeated here, whereas writing shares SetPaneMembers. A new pane key
    // therefore has to be added to both decoders.
    return common::DecodeRecord(value, field,
                                {Member("title", tab.title), Member("profile", tab.profile), Member("dir", tab.dir),
                                 Member("command", tab.command), Member("split", tab.split),
                                 Member("ratio", tab.ratio), Member("panes", tab.panes),
                                 Member("focused", tab.focused)});
}

Status DecodeJson(const Json& value, Task& task, std::string_view field) {
    return common::DecodeRecord(value, field, {Member("name", task.name), Member("tabs", task.tabs)});
}

Status DecodeJson(const Json& value, Settings& settings, std::string_view field) {
    auto& s = settings;
    // This list mirrors the keys in ToJson for Settings. A key added on one side alone would be
    // either written and not read back, or read and lost on the next save.
    return common::DecodeRecord(
        value, field,
        {Member("defaultProfile", s.default_profile), Member("fontFamily", s.font_family),
         Member("fontSize", s.font_size), Member("copyOnSelect", s.copy_on_select),
         Member("trimPaste", s.trim_paste), Member("scrollback", s.scrollback), Member("utf8", s.utf8),
         Member("promptSymbol", s.prompt_symbol), Member("theme", s.theme), Member("profiles", s.profiles),
         Member("colorScheme", s.color_scheme), Member("warnMultilinePaste", s.warn_multiline_paste),
         Member("backgroundImage", s.background_image),
         Member("backgroundImageOpacity", s.background_image_opacity), Member("hotkey", s.hotkey),
         Member("quakeMode", s.quake_mode), Member("quakeHeight", s.quake_height),
         Member("minimizeToTray", s.minimize_to_tray), Member("backdrop", s.backdrop),
         Member("opacity", s.opacity), Member("macOptionIsMeta", s.mac_option_is_meta),
         Member("gitPromptDirty", s.git_prompt_dirty), Member("restoreSession", s.restore_session),
         Member("tasks", s.tasks), Member("startupTask", s.startup_task), Member("clink", s.clink)});
}

// ---- settings.json ----

void Normalize(Settings& settings) {
    // The backdrop is settled first because the opacity rule further down depends on it. Running
    // the whole function a second time changes nothing.
    settings.backdrop = common::ToLower(settings.backdrop);
    if (settings.backdrop != "mica" && settings.backdrop != "acrylic") settings.backdrop = "none";
    // Values outside the range count as unset and become opaque, while small positive ones are
    // raised to a visible minimum: 0 and 1.5 give 1, but 0.1 gives 0.2.
    if (settings.opacity <= 0 || settings.opacity > 1) {
        settings.opacity = 1;
    } else if (settings.opacity < 0.2) {
        settings.opacity = 0.2;
    }
    // A backdrop would not show through an opaque window, so the two together lower the opacity.
    // This has to follow the range check: "mica" with 1.5 first becomes 1 and then 0.75.
    if (settings.opacity == 1 && settings.backdrop != "none") settings.opacity = 0.75;
    // A height out of range goes to the middle value and not to the nearest bound, so both 5 and
    // 101 become 50.
    if (settings.quake_height < 10 || settings.quake_height > 100) settings.quake_height = 50;
}

Result<Settings> Parse(std::string_view data) {
    Settings settings;
    // A blank file counts as no settings, whereas the JSON parser would reject it. The defaults
    // are returned as they stand, without passing through Normalize.
    if (common::TrimSpace(data).empty()) return settings;
    Json document = TRY(common::ParseJsonMembers(data, common::kMaxJsonDepth));
    TRY(DecodeJson(document, settings, "Settings"));
    Normalize(settings);
    return settings;
}

Result<Settings> Load(const std::string& path) {
    auto content = common::ReadFile(path);
    if (!content) {
        // A missing file is normal, as on a first start, and gives the defaults. Other read errors
        // are reported, so that an unreadable file is not mistaken for an absent one.
        if (common::IsNotExist(content.error())) return Settings{};
        return common::Fail(content.error());
    }
    auto settings = Parse(*content);
    // The parser sees just the text, so the path is added here to tell the user which file is
    // wrong.
    if (!settings) return common::Fail(common::Wrap(path, settings.error()));
    return settings;
}

// After Normalize this holds whenever a backdrop is set, because that combination cannot keep an
// opacity of 1.
bool Translucent(const Settings& settings) { return settings.opacity < 1; }

bool IsSplit(const PaneSpec& pane) {
    // A split needs a known direction and exactly two children. With "right" and one child, or
    // with "Right", the pane is not a split, so callers should ask here before using the two
    // children.
    return (pane.split == "right" || pane.split == "down") && pane.panes.size() == 2;
}

// ---- profiles ----

std::vector<Profile> BuiltinForShell(std::string_view shell) {
    std::string program = shell.empty() ? "/bin/sh" : std::string(shell);
    // The command is shell text, so the path is quoted in case it contains spaces. The shell's
    // name is taken from the unquoted path: "/usr/bin/zsh" gives "zsh".
    std::string quoted = common::ShellQuote(program);
    std::string name = common::path::Base(program);
    Profile profile;
    profile.name = "shell";
    if (name == "zsh") {
        // zsh reads its startup files from ZDOTDIR, so pointing that at the init folder loads the
        // terminal's own. The user's folder is passed along in a second variable. Both expansions
        // happen before env starts, so the first still sees the old ZDOTDIR. The variables are
        // left for the shell that runs the command to expand.
        profile.command = R"(env QUILLOVEN_USER_ZDOTDIR="${ZDOTDIR:-$HOME}" ZDOTDIR="$QUILLOVEN_INIT/zsh" )" +
                          quoted + " -l";
    } else if (name == "bash") {
        // bash honours --rcfile for an interactive shell that is not a login shell, so this branch
        // uses -i where the others use -l.
        profile.command = quoted + R"( --rcfile "$QUILLOVEN_INIT/bash/bashrc" -i)";
    } else {
        profile.command = quoted + " -l";
    }
    return {profile};
}

std::vector<Profile> Builtin(std::string_view /*busybox_path*/) {
    const char* shell = std::getenv("SHELL");
    // getenv returns null when the variable is unset, and a string_view must not be built from
    // null. The empty string then selects /bin/sh.
    return BuiltinForShell(shell ? shell : "");
}

std::vector<Profile> MergeProfiles(const std::vector<Profile>& builtin, const std::vector<Profile>& user) {
    std::vector<Profile> merged = builtin;
    for (const auto& profile : user) {
        if (profile.name.empty()) continue;
        // The search covers the merged list and not just the built-in profiles, so a later user
        // entry also replaces an earlier one of the same name. A replacement keeps the position of
        // the entry it replaces.
        auto existing = std::find_if(merged.begin(), merged.end(), [&](const Profile& candidate) {
            return common::EqualFold(candidate.name, profile.name);
        });
        if (existing != merged.end()) {
            // The user's entry replaces the old one whole, apart from the command and environment
            // below. With {"name": "Shell", "dir": "/srv"} the built-in command stays, but the
            // name's spelling, the folder and the flags come from the user.
            Profile replacement = profile;
            if (replacement.command.empty()) {
                replacement.command = existing->command;
                // The environment is inherited only together with the command, as it belongs to
                // that command. An explicit empty "env" stops the inheritance.
                if (replacement.env.empty() && !replacement.has_env) {
                    replacement.env = existing->env;
                    replacement.has_env = existing->has_env;
                }
            }
            *existing = std::move(replacement);
        } else if (!profile.command.empty()) {
            // A new name needs a command, because there is no earlier entry to take one from;
            // without it the entry is dropped.
            merged.push_back(profile);
        }
    }
    // Hidden entries go last, so that a user entry with just a name and "hidden" can first replace
    // a built-in profile and then take it out of the list.
    std::erase_if(merged, [](const Profile& profile) { return profile.hidden; });
    return merged;
}

// A name asked for explicitly must exist, or the call fails. A default name that no longer matches
// is passed over in favour of the first profile, so an outdated setting does not keep a shell from
// opening. Names are compared without regard to case.
Result<Profile> Find(const std::vector<Profile>& profiles, std::string_view name, std::string_view default_name) {
    auto named = [&](std::string_view wanted) {
        return std::find_if(profiles.begin(), profiles.end(),
                            [&](const Profile& profile) { return common::EqualFold(profile.name, wanted); });
    };
    if (!name.empty()) {
        auto found = named(name);
        if (found == profiles.end()) return common::Fail(common::Errorf("no profile named {}", common::Quote(name)));
        return *found;
    }
    if (!default_name.empty()) {
        auto found = named(default_name);
        if (found != profiles.end()) return *found;
    }
    // The list can be empty when the user has hidden everything, and front() on an empty vector is
    // undefined.
    if (profiles.empty()) return common::Fail(common::Error("no shell profiles available"));
    return profiles.front();
}

// ---- colour schemes ----

std::vector<std::string_view> ColorKeys() {
    std::vector<std::string_view> keys;
    for (const auto& row : kColorRows) keys.push_back(row.key);
    return keys;
}

const std::vector<ColorScheme>& Schemes() {
    // Built on the first call and kept until the program ends, so the returned reference and
    // pointers into it stay valid. The language makes this initialisation happen once even when
    // threads race to it.
    static const std::vector<ColorScheme> schemes = [] {
        std::vector<ColorScheme> built;
        // The table has one row per colour, so each scheme is gathered by walking down one column.
        // Its colours end up in the same order as ColorKeys.
        for (size_t column = 0; column < std::size(kSchemeNames); ++column) {
            ColorScheme scheme{kSchemeNames[column], {}};
            for (const auto& row : kColorRows) scheme.colors.emplace_back(row.key, row.values[column]);
            built.push_back(std::move(scheme));
        }
        return built;
    }();
    return schemes;
}

std::vector<std::string> SchemeNames() {
    std::vector<std::string> names;
    for (const auto& scheme : Schemes()) names.emplace_back(scheme.name);
    // Sorted for display, so the order differs from Schemes: "Campbell" comes first here, while
    // the fallback scheme "Quoll" is further down.
    std::sort(names.begin(), names.end());
    return names;
}

StringMap ResolveTheme(const Settings& settings) {
    std::string_view wanted = common::TrimSpace(settings.color_scheme);
    // An empty or unknown name leaves this first scheme in place. Spaces around the name and its
    // case do not matter, so " dracula " finds "Dracula".
    const ColorScheme* base = &Schemes().front();
    for (const auto& scheme : Schemes()) {
        if (common::EqualFold(scheme.name, wanted)) {
            base = &scheme;
            break;
        }
    }
    StringMap colors;
    for (const auto& [key, value] : base->colors) colors.emplace(key, value);
    // Assignment overwrites what the scheme supplied, so this must come second. With Campbell and
    // a theme of {"red": "#ff0000"}, "red" changes from #c50f1f and the other colours stay. A key
    // the scheme lacks is added.
    for (const auto& [key, value] : settings.theme) colors[key] = value;
    return colors;
}

}  // namespace quilloven::config
