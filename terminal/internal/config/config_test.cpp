/*
 * Checks the settings code by example: JSON text becomes a Settings record, its profiles are
 * merged with the built-in ones and searched, and its scheme and theme become one colour map. Most
 * tests are tables whose rows pair an input with the expected result, and a loop puts the row's
 * text, name or shell into the failure message. Whole records and profile lists are compared as
 * dumped JSON. Load works on files in a temporary folder, and the SHELL test changes the process
 * environment.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"

namespace quilloven::config {
namespace {

// Compares two records through their JSON form, so every member counts.
void ExpectSameSettings(const Settings& actual, const Settings& expected, const std::string& context) {
    // A mismatch is reported at this line, not at the caller's, so the context is what tells which
    // table row failed. EXPECT lets the caller go on to its next row.
    EXPECT_EQ(common::DumpJson(ToJson(actual)), common::DumpJson(ToJson(expected))) << context;
}

using common::testing::TempFolder;

TEST(SettingsTest, DefaultsAreWrittenInMemberOrder) {
    // Comparing the whole text pins member names, order and defaults together, so adding, renaming
    // or moving a member of Settings means updating this string. It has no "theme" or "tasks"
    // because both are empty by default, while the empty profile list does appear, as null.
    EXPECT_EQ(common::DumpJson(ToJson(Settings{})),
              R"({"defaultProfile":"cmd","fontFamily":"Cascadia Mono, Consolas, monospace","fontSize":14,)"
              R"("copyOnSelect":true,"trimPaste":true,"scrollback":10000,"utf8":true,"promptSymbol":"»",)"
              R"("profiles":null,"colorScheme":"Quoll","warnMultilinePaste":true,"backgroundImage":"",)"
              R"("backgroundImageOpacity":0.15,"hotkey":"","quakeMode":false,"quakeHeight":50,)"
              R"("minimizeToTray":false,"backdrop":"none","opacity":1,"macOptionIsMeta":false,)"
              R"("gitPromptDirty":false,"restoreSession":true,"startupTask":"","clink":true})");
    EXPECT_FALSE(Translucent(Settings{}));
}

TEST(SettingsTest, ParseEdgeCases) {
    struct Case {
        const char* text;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each one
        // edits just the record it is given.
        void (*change)(Settings&);  // applied to the defaults to give the expected record
    };
    // Of two spellings of one name, the later in the text wins. An opacity of 0, -3 or 1.5 falls
    // back to 1, but 0.1 is raised to 0.2. A quakeHeight outside 10 to 100 returns to 50 and is
    // not moved to the nearer limit. A mica backdrop without an opacity brings 0.75, while an
    // explicit 0.5 stays. The unknown backdrop "blur" becomes "none". A lone surrogate is read as
    // U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"", [](Settings&) {}},
        {" \n\t ", [](Settings&) {}},
        {"null", [](Settings&) {}},
        {R"({})", [](Settings&) {}},
        {R"({"fontsize":16})", [](Settings& s) { s.font_size = 16; }},
        {R"({"fontSize":12,"FONTSIZE":16})", [](Settings& s) { s.font_size = 16; }},
        {R"({"FONTSIZE":16,"fontSize":12})", [](Settings& s) { s.font_size = 12; }},
        {R"({"fontSize":null,"unknown":{"x":[1]},"scrollback":5})", [](Settings& s) { s.scrollback = 5; }},
        {R"({"backdrop":"Mica"})", [](Settings& s) { s.backdrop = "mica", s.opacity = 0.75; }},
        {R"({"backdrop":"ACRYLIC","opacity":0.5})", [](Settings& s) { s.backdrop = "acrylic", s.opacity = 0.5; }},
        {R"({"backdrop":"blur","opacity":0.1})", [](Settings& s) { s.opacity = 0.2; }},
        {R"({"opacity":0})", [](Settings&) {}},
        {R"({"opacity":-3})", [](Settings&) {}},
        {R"({"opacity":1.5})", [](Settings&) {}},
        {R"({"opacity":0.2})", [](Settings& s) { s.opacity = 0.2; }},
        {R"({"quakeHeight":9})", [](Settings&) {}},
        {R"({"quakeHeight":101})", [](Settings&) {}},
        {R"({"quakeHeight":10})", [](Settings& s) { s.quake_height = 10; }},
        {R"({"quakeHeight":100})", [](Settings& s) { s.quake_height = 100; }},
        {R"({"promptSymbol":"\ud800>"})", [](Settings& s) { s.prompt_symbol = "\xEF\xBF\xBD>"; }},
        {R"({"theme":{"background":"#000000"},"profiles":[{"NAME":"x","command":"y","env":{"A":"1"}}]})",
         [](Settings& s) {
             s.theme = {{"background", "#000000"}};
             // Parsing an "env" object sets has_env, which stays false in this expected profile;
             // the two still match because the comparison sees just what ToJson writes.
             s.profiles = {Profile{.name = "x", .command = "y", .env = {{"A", "1"}}}};
         }},
    };
    for (const auto& c : cases) {
        Settings expected;
        c.change(expected);
        auto parsed = Parse(c.text);
        // ASSERT ends the test at a row that fails to parse, because the next line dereferences
        // the result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
        ExpectSameSettings(*parsed, expected, c.text);
    }
}

TEST(SettingsTest, WrongTypesAndBadSyntaxFailTheWholeParse) {
    // The rows cover a wrong type at the top level, a fraction for an integer member, an array for
    // a map, errors nested inside profiles and panes, text cut off after a comma, a top-level
    // array, and a second value after a complete one.
    const char* texts[] = {
        R"({"fontSize":"16"})",
        R"({"scrollback":1.5})",
        R"({"utf8":"yes"})",
        R"({"theme":["#000000"]})",
        R"({"profiles":[{"name":1}]})",
        R"({"tasks":[{"name":"t","tabs":[{"panes":[{"ratio":"half"}]}]}]})",
        R"({"fontSize":16,)",
        R"([1,2])",
        R"({"fontSize":16} {})",
    };
    for (const char* text : texts) EXPECT_FALSE(Parse(text)) << text;
    // The valid scrollback ahead of the bad member does not rescue the parse. The message names
    // the place as record and JSON member, and gives the expected type as JSON's "number", not as
    // the C++ type.
    EXPECT_EQ(Parse(R"({"scrollback":5,"fontSize":"16"})").error().Message(),
              "json: cannot unmarshal string into Settings.fontSize of type number");
}

TEST(SettingsTest, Load) {
    TempFolder folder;
    std::string path = folder.path() + "/settings.json";

    auto missing = Load(path);
    ASSERT_TRUE(missing);
    ExpectSameSettings(*missing, Settings{}, "missing");

    ASSERT_TRUE(common::WriteFileAtomic(path, R"({"fontSize":"16"})"));
    auto invalid = Load(path);
    ASSERT_FALSE(invalid);
    // The parse error gains the path as a prefix; the text after it is the same as Parse gives for
    // this content.
    EXPECT_EQ(invalid.error().Message(),
              path + ": json: cannot unmarshal string into Settings.fontSize of type number");

    ASSERT_TRUE(common::WriteFileAtomic(path, "{\"colorScheme\":\"Dracula\"}\n"));
    auto valid = Load(path);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->color_scheme, "Dracula");

    // A folder where the file should be cannot be read: that read error, not the defaults.
    std::string folder_path = folder.path() + "/folder.json";
    ASSERT_EQ(::mkdir(folder_path.c_str(), 0755), 0);
    auto unreadable = Load(folder_path);
    ASSERT_FALSE(unreadable);
    // The system error code must come through Load unchanged, so a caller can tell a failed read
    // from bad JSON.
    EXPECT_EQ(unreadable.error().SystemError(), EISDIR);
}

TEST(SettingsTest, TabsRoundTripAndSplits) {
    // The first tab is a split whose second pane is again a split, so decoding has to recurse. The
    // inner split has no ratio and its last pane is empty; the second tab is a leaf with an oddly
    // cased name and an unknown member.
    auto parsed = Parse(R"({"tasks":[{"name":"dev","tabs":[
        {"title":"Work","split":"right","ratio":0.25,"panes":[
            {"profile":"shell","dir":"/w","focused":true},
            {"split":"down","panes":[{"command":"top"},{}]}]},
        {"Profile":"shell","unknown":1}]}]})");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ASSERT_EQ(parsed->tasks.size(), 1u);
    const Task& task = parsed->tasks[0];
    ASSERT_EQ(task.tabs.size(), 2u);
    EXPECT_TRUE(IsSplit(task.tabs[0]));
    EXPECT_TRUE(IsSplit(task.tabs[0].panes[1]));
    EXPECT_FALSE(IsSplit(task.tabs[0].panes[0]));
    EXPECT_FALSE(IsSplit(task.tabs[1]));
    EXPECT_EQ(task.tabs[1].profile, "shell");
    // Writing leaves out what was not set: the inner split gets no "ratio", unfocused panes no
    // "focused", and the empty pane stays {}. "Profile" comes back as "profile", and the unknown
    // member is gone.
    EXPECT_EQ(common::DumpJson(ToJson(task)),
              R"({"name":"dev","tabs":[{"title":"Work","split":"right","ratio":0.25,"panes":[)"
              R"({"profile":"shell","dir":"/w","focused":true},{"split":"down","panes":[{"command":"top"},{}]}]},)"
              R"({"profile":"shell"}]})");

    // Two panes are not enough without a known direction, and below, a known direction is not
    // enough with one pane.
    PaneSpec not_split{.split = "left", .panes = {PaneSpec{}, PaneSpec{}}};
    EXPECT_FALSE(IsSplit(not_split));
    PaneSpec one_child{.split = "down", .panes = {PaneSpec{}}};
    EXPECT_FALSE(IsSplit(one_child));
}

TEST(ProfilesTest, BuiltinCommandByShell) {
    struct Case {
        const char* shell;
        const char* command;
    };
    // The program name at the end of the path picks the form: zsh and bash get start-up files
    // under $QUILLOVEN_INIT, and the other shells here get plain -l. The path is single-quoted, so
    // the quote in it's is written as '\'': close the quotes, add an escaped quote, open them
    // again. An empty path means /bin/sh.
    const Case cases[] = {
        {"/bin/zsh", R"(env QUILLOVEN_USER_ZDOTDIR="${ZDOTDIR:-$HOME}" ZDOTDIR="$QUILLOVEN_INIT/zsh" '/bin/zsh' -l)"},
        {"/usr/local/bin/bash", R"('/usr/local/bin/bash' --rcfile "$QUILLOVEN_INIT/bash/bashrc" -i)"},
        {"/opt/it's/fish", R"('/opt/it'\''s/fish' -l)"},
        {"", "'/bin/sh' -l"},
    };
    for (const auto& c : cases) {
        auto profiles = BuiltinForShell(c.shell);
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].name, "shell");
        EXPECT_EQ(profiles[0].command, c.command) << c.shell;
        EXPECT_TRUE(profiles[0].dir.empty() && profiles[0].env.empty());
        EXPECT_FALSE(profiles[0].hidden || profiles[0].elevated);
    }
}

TEST(ProfilesTest, BuiltinFollowsSHELL) {
    struct Case {
        // Separates a SHELL that is unset (nullopt) from one set to an empty string; both must
        // lead to /bin/sh.
        std::optional<std::string> shell;
        const char* command;
    };
    const Case cases[] = {
        {"/bin/zsh", R"(env QUILLOVEN_USER_ZDOTDIR="${ZDOTDIR:-$HOME}" ZDOTDIR="$QUILLOVEN_INIT/zsh" '/bin/zsh' -l)"},
        {"/bin/bash", R"('/bin/bash' --rcfile "$QUILLOVEN_INIT/bash/bashrc" -i)"},
        {"", "'/bin/sh' -l"},
        {std::nullopt, "'/bin/sh' -l"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each row's value is in force while Builtin reads SHELL.
        common::testing::ScopedEnv shell("SHELL", c.shell);
        auto profiles = Builtin("/unused/busybox");
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].command, c.command) << c.shell.value_or("<unset>");
    }
}

TEST(ProfilesTest, Merge) {
    const std::vector<Profile> builtin{Profile{.name = "shell", .command = "'/bin/zsh' -l"}};
    using Profiles = std::vector<Profile>;
    struct Case {
        const char* name;
        Profiles user;
        Profiles expected;
    };
    // Names match across case, and the merged profile takes the user's spelling, so "SHELL"
    // replaces "shell". In the last row "A" takes over the place of "a", giving shell, A, b and
    // not shell, b, A.
    const Case cases[] = {
        {"no user profiles", {}, builtin},
        {"folder only takes the built-in command",
         {Profile{.name = "SHELL", .dir = "/tmp"}},
         {Profile{.name = "SHELL", .command = "'/bin/zsh' -l", .dir = "/tmp"}}},
        {"hidden removes it", {Profile{.name = "SHELL", .dir = "/tmp", .hidden = true}}, {}},
        {"new name without a command is dropped", {Profile{.name = "extra"}}, builtin},
        {"unnamed is skipped", {Profile{.command = "x"}}, builtin},
        {"later one of a new name wins in the earlier place",
         {Profile{.name = "a", .command = "1"}, Profile{.name = "b", .command = "2"},
          Profile{.name = "A", .command = "3"}},
         {builtin[0], Profile{.name = "A", .command = "3"}, Profile{.name = "b", .command = "2"}}},
    };
    for (const auto& c : cases) {
        Profiles merged = MergeProfiles(builtin, c.user);
        // The lists are wrapped in Settings records to reuse their JSON form; in the hidden row
        // both lists are empty and both give null.
        Settings actual, expected;
        actual.profiles = merged;
        expected.profiles = c.expected;
        EXPECT_EQ(common::DumpJson(ToJson(actual)["profiles"]), common::DumpJson(ToJson(expected)["profiles"]))
            << c.name;
    }

    // A user profile without a command keeps the built-in's variables only when it has none of its own.
    Profiles with_env{Profile{.name = "e", .command = "c", .env = {{"A", "1"}}}};
    EXPECT_EQ(MergeProfiles(with_env, {Profile{.name = "E"}})[0].env, (StringMap{{"A", "1"}}));
    // has_env is false in this profile, so a non-empty env is enough by itself to count as the
    // profile's own.
    EXPECT_EQ(MergeProfiles(with_env, {Profile{.name = "E", .env = {{"B", "2"}}}})[0].env, (StringMap{{"B", "2"}}));

    // "env": {} in the file is variables of its own (none); a missing or null "env" is none given.
    struct EnvCase {
        // Pasted right after the name member in the JSON below, which is why a non-empty value
        // starts with a comma.
        std::string member;
        StringMap merged;
    } env_cases[] = {{R"(,"env":{})", {}}, {"", {{"A", "1"}}}, {R"(,"env":null)", {{"A", "1"}}}};
    for (const auto& c : env_cases) {
        auto settings = Parse(R"({"profiles":[{"name":"E")" + c.member + "}]}");
        ASSERT_TRUE(settings) << c.member;
        auto merged = MergeProfiles(with_env, settings->profiles);
        EXPECT_EQ(merged[0].env, c.merged) << c.member;
        EXPECT_EQ(merged[0].command, "c") << c.member;
    }
}

TEST(ProfilesTest, Find) {
    auto shell = BuiltinForShell("/bin/sh");
    // An empty name asks for the default, "cmd"; this list has no such profile, so the first one
    // is returned.
    auto found = Find(shell, "", "cmd");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "shell");

    // A name that was asked for must exist: the lookup fails although the default "shell" is in
    // the list.
    auto missing = Find(shell, "cmd", "shell");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), R"(no profile named "cmd")");

    std::vector<Profile> two{Profile{.name = "One", .command = "1"}, Profile{.name = "Two", .command = "2"}};
    EXPECT_EQ(Find(two, "two", "one")->command, "2");
    EXPECT_EQ(Find(two, "", "TWO")->command, "2");
    EXPECT_EQ(Find(two, "", "")->command, "1");
    // With an empty list the message depends on the request: no name reports that there are no
    // profiles, a name reports that name.
    EXPECT_EQ(Find({}, "", "x").error().Message(), "no shell profiles available");
    EXPECT_EQ(Find({}, "x", "").error().Message(), R"(no profile named "x")");
}

TEST(SchemesTest, TableShape) {
    ASSERT_EQ(Schemes().size(), 9u);
    EXPECT_EQ(Schemes().front().name, "Quoll");
    EXPECT_EQ(ColorKeys().size(), 21u);
    EXPECT_EQ(ColorKeys().front(), "background");
    // Accepts # and six lower-case hex digits; the search starts at 1 to skip the #. Upper-case
    // digits in the table would fail.
    auto is_colour = [](std::string_view value) {
        return value.size() == 7 && value[0] == '#' &&
               value.find_first_not_of("0123456789abcdef", 1) == std::string_view::npos;
    };
    for (const auto& scheme : Schemes()) {
        ASSERT_EQ(scheme.colors.size(), 21u) << scheme.name;
        for (const auto& [key, value] : scheme.colors) {
            // The one value allowed to carry an alpha part; with nine characters it would fail the
            // length check in is_colour.
            bool alpha = key == "selectionBackground" && value == "#ffffff40";
            EXPECT_TRUE(alpha || is_colour(value)) << scheme.name << " " << key;
        }
    }
    // Sorted by name, so Quoll stands sixth here although it comes first in Schemes().
    EXPECT_EQ(SchemeNames(), (std::vector<std::string>{"Campbell", "Dracula", "Gruvbox Dark", "One Half Dark",
                                                       "One Half Light", "Quoll", "Solarized Dark",
                                                       "Solarized Light", "Tango Dark"}));
}

TEST(SchemesTest, ResolveTheme) {
    Settings settings;
    settings.color_scheme = "  dracula \t";
    StringMap dracula = ResolveTheme(settings);
    // The size is checked before the lookups because operator[] on a map inserts a missing key.
    EXPECT_EQ(dracula.size(), 21u);
    EXPECT_EQ(dracula["background"], "#282a36");
    EXPECT_EQ(dracula["brightBlue"], "#d6acff");

    settings.color_scheme = "No Such Scheme";
    StringMap fallback = ResolveTheme(settings);
    EXPECT_EQ(fallback["background"], "#272822");
    settings.color_scheme = "";
    EXPECT_EQ(ResolveTheme(settings), fallback);

    settings.theme = {{"background", "#000000"}, {"extra", "red"}};
    StringMap themed = ResolveTheme(settings);
    // 21 scheme colours plus "extra" make 22: "background" replaces an existing key, while a key
    // unknown to the scheme is added as it is.
    EXPECT_EQ(themed.size(), 22u);
    for (const auto& [key, value] : fallback) {
        if (key == "background") continue;
        EXPECT_EQ(themed[key], value) << key;
    }
    EXPECT_EQ(themed["background"], "#000000");
    EXPECT_EQ(themed["extra"], "red");
}

}  // namespace
}  // namespace quilloven::config
