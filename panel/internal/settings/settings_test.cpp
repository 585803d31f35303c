/*
 * Runs the loading, saving and lookup of preferences and PHP values against real manifest text,
 * written and read through a TempHome. Most tests are tables whose rows are named by SCOPED_TRACE,
 * so a failure says which row broke. Loading tests write YAML and compare the resulting record.
 * Refusal tests take the file's text beforehand and compare it after each attempt, which shows
 * that nothing was written. Both refusal tests also draw on one shared list of hostile strings,
 * read from a data file.
 */
#include "settings/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::settings {
namespace {

using manifest::testing::TempHome;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Put in front of the section under test, so the section sits beside other content that must
// survive a save. It ends in a line feed, so a section can be appended directly.
constexpr std::string_view kProjects = "projects:\n  shop: {root: www/shop, host: shop.test, php: \"8.4\"}\n";

// The hostile values shared by every package's tests, by name.
std::vector<std::pair<std::string, std::string>> HostileValues() {
    std::vector<std::pair<std::string, std::string>> values;
    auto text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/settings/testdata/hostile-values.jsonl");
    // ASSERT_TRUE can't be used in a function that returns a value. A failed read is recorded
    // here, and the loop then runs over empty text.
    EXPECT_TRUE(text);
    for (const std::string& line : common::SplitLines(text.value_or(""))) {
        auto row = common::ParseJson(line);
        // A line that isn't JSON is skipped without a failure of its own; only the count below
        // notices when too many are lost.
        if (row) values.emplace_back((*row)["name"], (*row)["value"]);
    }
    // At least 11 rows must remain. Without this floor, an empty or damaged file would let the
    // loops over the hostile values pass while checking nothing.
    EXPECT_GT(values.size(), 10u);
    return values;
}

TEST(SettingsLoad, ReadsForgivingly) {
    // mcp_on is expected by the rows where one bad value stands beside mcpEnabled: true. With
    // mcpPort: 80 the port must become 47800 while mcpEnabled stays true, which tells a single
    // repair from a reset of the whole record.
    Settings mcp_on = Defaults();
    mcp_on.MCPEnabled = true;
    // Its four values all differ from the defaults (stable, empty, 47800, true), so losing any one
    // of them breaks the comparison.
    Settings kept = Defaults();
    kept.UpdateChannel = "beta";
    kept.DefaultPHP = "8.3";
    kept.MCPPort = 50000;
    kept.AutostartRedis = false;
    Settings empty_php = Defaults();
    empty_php.MailpitInline = true;
    struct Case {
        std::string name;
        std::string text;  // the whole manifest; "<none>" for no file at all
        Settings want;
    };
    // The ports 80 and 65536 lie on either side of the range 1024 to 65535. Rows that set
    // mcpEnabled: true and still expect Defaults() are the whole-record resets: there a value has
    // the wrong type, such as 8.4 without quotes, which YAML reads as a number. In the row
    // "unparsable manifest" the key settings stands twice.
    const std::vector<Case> cases = {
        {"no file", "<none>", Defaults()},
        {"no section", std::string(kProjects), Defaults()},
        {"empty section", std::string(kProjects) + "settings: {}\n", Defaults()},
        {"some keys", std::string(kProjects) + "settings: {mcpEnabled: true}\n", mcp_on},
        {"valid values kept",
         "settings:\n  updateChannel: beta\n  defaultPHP: '8.3'\n  mcpPort: 50000\n  autostartRedis: false\n  x: 1\n", kept},
        {"port 80 repaired alone", "settings: {mcpPort: 80, mcpEnabled: true}\n", mcp_on},
        {"port above range repaired alone", "settings: {mcpPort: 65536, mcpEnabled: true}\n", mcp_on},
        {"channel nightly", "settings: {updateChannel: nightly, mcpEnabled: true}\n", mcp_on},
        {"channel Stable", "settings: {updateChannel: Stable, mcpEnabled: true}\n", mcp_on},
        {"defaultPHP 8", "settings: {defaultPHP: '8', mcpEnabled: true}\n", mcp_on},
        {"defaultPHP hostile", "settings: {defaultPHP: \"8.4\\n[x]\", mailpitInline: true}\n", empty_php},
        // Wrong types reset the whole record, the other values included.
        {"unquoted version", "settings:\n  defaultPHP: 8.4\n  mcpEnabled: true\n", Defaults()},
        {"port as text", "settings: {mcpPort: '50000', mcpEnabled: true}\n", Defaults()},
        {"port as fraction", "settings: {mcpPort: 50000.5, mcpEnabled: true}\n", Defaults()},
        {"flag as text", "settings: {mcpEnabled: 'true', mailpitInline: true}\n", Defaults()},
        {"section a list", "settings: [a, b]\n", Defaults()},
        {"section a text", "settings: hello\n", Defaults()},
        {"unparsable manifest", "settings: {mcpEnabled: true}\nsettings: {}\n", Defaults()},
        {"broken yaml", "settings: {mcpEnabled: true\n", Defaults()},
        {"block form with comments",
         "# mine\nsettings:\n  # which version\n  defaultPHP: \"8.3\"  # quoted\n  updateChannel: 'beta'\n"
         "  mcpPort: 50000\n  autostartRedis: false\n  x: 1\n",
         kept},
        {"a version kept as text through the section", "settings:\n  defaultPHP: \"8.30\"\n  mcpEnabled: true\n",
         [&] {
             // Read as a number, 8.30 would come back as 8.3, so expecting the text with its zero
             // shows that no conversion took place on the way.
             Settings text = mcp_on;
             text.DefaultPHP = "8.30";
             return text;
         }()},
        {"an anchor outside the section", "base: &b {mcpEnabled: true}\nsettings: *b\n", mcp_on},
        {"an anchor inside the section", "settings: {updateChannel: &c beta, defaultPHP: '8.3', mcpPort: 50000, "
                                         "autostartRedis: false, other: *c}\n",
         kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        if (c.text != "<none>") home.Write(c.text);
        // Compared as JSON text, so a failure prints both records by their key names.
        EXPECT_EQ(common::DumpJson(common::Json(Load(home.Manifest()))), common::DumpJson(common::Json(c.want)));
        // Read from a manifest already loaded, the same values.
        if (auto loaded = manifest::Load(home.Manifest())) {
            // Rows whose manifest can't be loaded have no loaded form to compare, so they pass
            // over this check.
            EXPECT_EQ(common::DumpJson(common::Json(Load(*loaded))), common::DumpJson(common::Json(c.want)));
        }
    }
    // A loaded manifest's settings are those it was loaded with: the file is not read again.
    TempHome home;
    home.Write("settings: {mcpEnabled: true}\n");
    auto loaded = manifest::Load(home.Manifest());
    ASSERT_TRUE(loaded);
    // File and loaded manifest now disagree. A second read would give false, which is also the
    // default, so the true expected below can only come from the first text.
    home.Write("settings: {mcpEnabled: false}\n");
    EXPECT_TRUE(Load(*loaded).MCPEnabled);
}

// Each row spoils a default record and names the beginning of the message Save must return. The
// rows share one manifest, which must stay byte for byte the same through all of them.
TEST(SettingsSave, RefusesInvalidValuesAndWritesNothing) {
    struct Case {
        std::string name;
        std::function<void(Settings&)> change;
        std::string message;
    };
    // The last row of this list breaks both version and port and expects the version message,
    // because Validate checks defaultPHP before mcpPort.
    std::vector<Case> cases = {
        {"port 80", [](Settings& s) { s.MCPPort = 80; }, "mcpPort: 80 is not a usable port (expected 1024–65535)"},
        {"port 65536", [](Settings& s) { s.MCPPort = 65536; }, "mcpPort: 65536 is not a usable port (expected 1024–65535)"},
        {"port negative", [](Settings& s) { s.MCPPort = -1; }, "mcpPort: -1 is not a usable port (expected 1024–65535)"},
        {"channel", [](Settings& s) { s.UpdateChannel = "nightly"; },
         R"(updateChannel: "nightly" is not a channel (expected "stable" or "beta"))"},
        {"channel with a line", [](Settings& s) { s.UpdateChannel = "beta\nx: 1"; },
         R"(updateChannel: "beta\nx: 1" is not a channel (expected "stable" or "beta"))"},
        {"version 8", [](Settings& s) { s.DefaultPHP = "8"; },
         R"(defaultPHP: invalid version "8" (expected a branch like "8.4" or exact version like "8.4.23"))"},
        {"version and port both bad", [](Settings& s) { s.DefaultPHP = "8.4.x"; s.MCPPort = 1; },
         R"(defaultPHP: invalid version "8.4.x" (expected a branch like "8.4" or exact version like "8.4.23"))"},
    };
    // Hostile texts (the empty text and version-shaped ones are valid), with
    // the beginning of the message each must get.
    for (const auto& [name, value] : HostileValues()) {
        // Save would accept these: an empty defaultPHP is valid, an empty updateChannel becomes
        // "stable", and 8.40 has the shape of a version. The skip covers both fields, so 8.40
        // isn't tried as a channel either.
        if (value.empty() || value == "8.40") continue;
        // The lambda must copy value. The list it comes from is a temporary that ends with this
        // loop, while the cases run later.
        cases.push_back({"defaultPHP " + name, [value](Settings& s) { s.DefaultPHP = value; },
                         "defaultPHP: invalid version " + common::Quote(value) + " "});
        cases.push_back({"updateChannel " + name, [value](Settings& s) { s.UpdateChannel = value; },
                         "updateChannel: " + common::Quote(value) + " is not a channel "});
    }
    TempHome home;
    // The trailing comment is part of the compared text, so even a rewrite that kept the values
    // but dropped the comment would show.
    home.Write(std::string(kProjects) + "settings: {mcpEnabled: true}   # mine\n");
    const std::string before = home.Read();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = Defaults();
        c.change(settings);
        auto saved = Save(home.Manifest(), settings);
        ASSERT_FALSE(saved);
        // Only the beginning is compared, since the hostile rows give the message just up to the
        // quoted value and a few words after it.
        EXPECT_THAT(saved.error().Message(), ::testing::StartsWith(c.message));
        EXPECT_EQ(home.Read(), before);
    }
}

// Starts from a section holding a key that no field has, next to two other sections. The save must
// drop the first and leave the others.
TEST(SettingsSave, FillsBlanksReplacesTheSectionAndKeepsTheRest) {
    TempHome home;
    home.Write(std::string(kProjects) + "settings: {stale: 1, mcpEnabled: true}\nphp_ini: {defaults: {memory_limit: 1G}}\n");
    Settings settings = Defaults();
    settings.UpdateChannel = "";
    settings.MCPPort = 0;
    settings.GitCaseSensitive = true;
    ASSERT_TRUE(Save(home.Manifest(), settings));

    // mcpEnabled stays at its default of false here although the old section said true: the saved
    // record replaces the section and isn't merged into it.
    Settings want = Defaults();
    want.GitCaseSensitive = true;
    EXPECT_EQ(Load(home.Manifest()), want);
    const std::string text = home.Read();
    EXPECT_THAT(text, HasSubstr("mcpPort: 47800"));
    // The quotes are optional in the pattern, as stable reads back as text with or without them.
    EXPECT_THAT(text, ContainsRegex("updateChannel: [\"']?stable"));
    EXPECT_THAT(text, Not(HasSubstr("stale")));
    // Checks the order of the keys in the file, with other lines allowed in between.
    EXPECT_THAT(text, ContainsRegex("checkComponentUpdates: true\n(.|\n)*checkSelfUpdates(.|\n)*updateChannel"));
    EXPECT_THAT(text, HasSubstr("memory_limit: 1G"));
    EXPECT_THAT(text, HasSubstr("shop:"));
}

// A branch written as text must never come back as a number: 8.10 would read
// back as 8.1 and 8.40 as 8.4.
TEST(SettingsSave, VersionStaysTextThroughTheFile) {
    // 8.4 would keep its digits as a number, but it needs the quotes too: Load answers an unquoted
    // version with all defaults. 8.4.0 has two dots and is no number in any case.
    for (std::string version : {"8.4", "8.10", "8.40", "8.4.0"}) {
        SCOPED_TRACE(version);
        TempHome home;
        home.Write(kProjects);
        Settings settings = Defaults();
        settings.DefaultPHP = version;
        ASSERT_TRUE(Save(home.Manifest(), settings));
        EXPECT_THAT(home.Read(), ContainsRegex("defaultPHP: [\"']" + version + "[\"']\n"));
        EXPECT_EQ(Load(home.Manifest()).DefaultPHP, version);

        // A typed write of the manifest and a write of another section keep it.
        auto loaded = manifest::Load(home.Manifest());
        ASSERT_TRUE(loaded) << loaded.error().Message();
        // Changes a field outside the settings section, then saves the manifest as a whole; the
        // version must pass through that write as text.
        loaded->php_workers = 3;
        ASSERT_TRUE(loaded->Save());
        ASSERT_TRUE(SavePHP(home.Manifest(), PHP{.Defaults = DefaultPHP(), .Overrides = {}}));
        // Checked once after both writes, so a loss in either one shows here.
        EXPECT_THAT(home.Read(), ContainsRegex("defaultPHP: [\"']" + version + "[\"']\n"));
        EXPECT_EQ(Load(home.Manifest()).DefaultPHP, version);
    }
}

TEST(SettingsEffectivePHP, PicksTheSettingOnlyWhenInstalled) {
    struct Case {
        std::string default_php;
        std::vector<std::string> installed;
        std::string want;
    };
    // Only an exact match counts. With 8.2 set and 8.4 and 8.3 installed, the first entry, 8.4, is
    // taken. A branch doesn't match a full version either: 8.3 against 8.3.1 alone gets 8.3.1
    // because it is first in the list.
    const std::vector<Case> cases = {
        {"8.3", {"8.4", "8.3"}, "8.3"},
        {"8.2", {"8.4", "8.3"}, "8.4"},
        {"", {"8.4", "8.3"}, "8.4"},
        {"8.3", {"8.3.1"}, "8.3.1"},
        {"8.3", {}, "fallback"},
    };
    for (const Case& c : cases) {
        Settings settings = Defaults();
        settings.DefaultPHP = c.default_php;
        EXPECT_EQ(settings.EffectivePHP(c.installed, "fallback"), c.want) << c.default_php;
    }
}

TEST(PHPSettingsLoad, KeepsWhatIsValidAndDropsTheRest) {
    struct Case {
        std::string name;
        std::string section;  // php_ini value
        PHP want;
    };
    const PHP start{.Defaults = DefaultPHP(), .Overrides = {}};
    // Defaults stand or fall together: one unknown key also discards the valid memory_limit beside
    // it. Overrides are judged one version at a time, so only 8.4 survives: 8.4.x is no version,
    // 8.3 holds an unknown key and 8.2 a line feed. The 300 without quotes is a number, not text.
    const std::vector<Case> cases = {
        {"none", "", start},
        {"defaults replaced whole", "{defaults: {memory_limit: 1G}}", {.Defaults = {{"memory_limit", "1G"}}, .Overrides = {}}},
        {"unknown default key keeps the start", "{defaults: {memory_limit: 1G, auto_prepend_file: /x}}", start},
        {"overrides filtered",
         "{overrides: {'8.4': {memory_limit: 512M}, 8.4.x: {memory_limit: 1G}, '8.3': {include_path: /x},"
         " '8.2': {display_errors: \"On\\n[x]\"}}}",
         {.Defaults = DefaultPHP(), .Overrides = {{"8.4", {{"memory_limit", "512M"}}}}}},
        {"wrong type gives the start", "{defaults: {max_execution_time: 300}}", start},
        {"a list gives the start", "[memory_limit]", start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // The row with no section leaves the key php_ini out altogether instead of writing it
        // without a value.
        home.Write(std::string(kProjects) + (c.section.empty() ? "" : "php_ini: " + c.section + "\n"));
        EXPECT_EQ(LoadPHP(home.Manifest()), c.want);
    }
}

TEST(PHPSettingsEffective, OverridesOnlyNonEmptyValuesOfThatVersion) {
    // The empty memory_limit under 8.4 must not hide the default of 1G, while display_errors has
    // an override but no default.
    PHP php{.Defaults = {{"memory_limit", "1G"}},
            .Overrides = {{"8.4", {{"memory_limit", ""}, {"display_errors", "On"}}}, {"8.4.2", {{"memory_limit", "2G"}}}}};
    // The result has all six whitelisted keys, with empty text where neither a default nor an
    // override gives a value.
    PHPValues want84{{"memory_limit", "1G"},     {"upload_max_filesize", ""}, {"post_max_size", ""},
                     {"max_execution_time", ""}, {"max_input_vars", ""},      {"display_errors", "On"}};
    EXPECT_EQ(php.Effective("8.4"), want84);
    EXPECT_EQ(php.Effective("8.4.2").at("memory_limit"), "2G");
    // 8.4.2 inherits nothing from the overrides of 8.4, so the On set there doesn't appear.
    EXPECT_EQ(php.Effective("8.4.2").at("display_errors"), "");
    EXPECT_EQ(php.Effective("8.3").at("memory_limit"), "1G");
    EXPECT_EQ(php.Effective("8.3").size(), 6u);
}

TEST(PHPSettingsSave, RefusesBadRecordsAndRoundTripsGoodOnes) {
    TempHome home;
    home.Write(std::string(kProjects) + "php_ini: {defaults: {memory_limit: 1G}}   # mine\n");
    const std::string before = home.Read();
    struct Case {
        std::string name;
        PHP php;
        std::string message;
    };
    // The bad versions carry no values at all, so the version itself must be checked even when
    // there is nothing under it to validate.
    const std::vector<Case> cases = {
        {"bad version", {.Defaults = {}, .Overrides = {{"8.4.x", {}}}}, R"(invalid PHP version "8.4.x")"},
        {"version with a line", {.Defaults = {}, .Overrides = {{"8.4\nx", {}}}}, R"(invalid PHP version "8.4\nx")"},
        {"unknown default", {.Defaults = {{"auto_prepend_file", "/x"}}, .Overrides = {}},
         R"(unknown PHP setting "auto_prepend_file")"},
        {"unknown override", {.Defaults = {}, .Overrides = {{"8.4", {{"extension", "x"}}}}},
         R"(unknown PHP setting "extension")"},
        {"line feed", {.Defaults = {{"memory_limit", "1G\nauto_prepend_file=/x"}}, .Overrides = {}},
         "memory_limit: value can't span lines"},
        {"carriage return", {.Defaults = {}, .Overrides = {{"8.4", {{"display_errors", "On\r"}}}}},
         "display_errors: value can't span lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = SavePHP(home.Manifest(), c.php);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().Message(), c.message);
        EXPECT_EQ(home.Read(), before);
    }

    // Every other hostile value is stored as it is and reads back the same.
    for (const auto& [name, value] : HostileValues()) {
        SCOPED_TRACE(name);
        // The same value goes in as a default and as an override, so both paths through the file
        // are covered.
        PHP php{.Defaults = {{"memory_limit", value}}, .Overrides = {{"8.4", {{"post_max_size", value}}}}};
        // Taken anew in each round, because the accepted values before this one have changed the
        // file.
        const std::string stored = home.Read();
        auto saved = SavePHP(home.Manifest(), php);
        // Line breaks are the one thing ValidatePHPValues refuses in a value, so these rows must
        // fail and the others go on.
        if (value.find_first_of("\r\n") != std::string::npos) {
            EXPECT_FALSE(saved);
            continue;
        }
        if (value.find('\0') != std::string::npos && !saved) {
            // The manifest's writer may refuse a NUL; it must then write nothing.
            EXPECT_EQ(home.Read(), stored);
            continue;
        }
        ASSERT_TRUE(saved) << saved.error().Message();
        EXPECT_EQ(LoadPHP(home.Manifest()), php);
        // Loads the manifest directly because LoadPHP hides an unreadable file behind the starting
        // defaults.
        EXPECT_TRUE(manifest::Load(home.Manifest())) << "manifest still loads";
    }
}

}  // namespace
}  // namespace tamberlode::settings
