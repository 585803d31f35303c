// The PHP tools on version folders of their own (nothing running): reading
// the form-managed values with their sources, changing some of them, and the
// refusals before anything is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using testing::ErrorText;
using testing::ToolBench;

// Gives each test its own PHP root and manifest in a temporary folder. The member order matters:
// manifest and php_root are initialised from home, and bench, which works on server, is destroyed
// before it.
class MCPPHPTools : public ::testing::Test {
protected:
    // Two 8.4 patches make the branch 8.4 a real choice, and 7.1.33 lies below the oldest branch
    // Xdebug is accepted on. ManifestPath is set before the bench is built on the server.
    void SetUp() override {
        WriteFile(home / "php/8.4.20/php.ini", "memory_limit = 256M\n");
        WriteFile(home / "php/8.4.23/php.ini", "");
        WriteFile(home / "php/7.1.33/php.ini", "");
        WriteFile(manifest, "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.4\"\n");
        server.ManifestPath = manifest;
        bench.emplace(server);
    }
    Json Row(const Json& view, std::string_view key) {
        for (const auto& row : view["settings"]) {
            if (row["key"] == key) return row;
        }
        // JSON null for a key that isn't there, so a comparison with the expected text fails
        // instead of the test stopping.
        return nullptr;
    }

    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    ScopedEnv php_root{"TAMBERLODE_PHP_ROOT", home / "php"};
    Server server;
    std::optional<ToolBench> bench;
};

TEST_F(MCPPHPTools, ReadsValuesWithTheirSources) {
    auto view = bench->Call("get_php_settings", Json{{"version", "8.4"}});
    ASSERT_TRUE(view) << ErrorText(view);
    EXPECT_EQ((*view)["version"], "8.4.23");
    EXPECT_EQ((*view)["iniPath"], home / "php/8.4.23/php.ini");
    EXPECT_EQ((*view)["running"], false);
    // Compared as a whole row, so this also checks that an empty override and an empty default are
    // left out of the answer.
    EXPECT_EQ(Row(*view, "display_errors"),
              Json::parse(R"({"key":"display_errors","label":"Display errors","hint":"On or Off","value":"","source":"builtin"})"));
    // Neither the manifest nor this version's php.ini sets memory_limit in SetUp, so the default
    // comes from the settings code itself.
    EXPECT_EQ(Row(*view, "memory_limit")["source"], "default");
    EXPECT_EQ((*view)["xdebug"], Json::parse(R"({"supported":true,"installed":false,"enabled":false})"));

    EXPECT_EQ(ErrorText(bench->Call("get_php_settings", Json{{"version", "8.3"}})),
              "PHP 8.3 isn't installed \u2014 installed versions: 8.4.23, 8.4.20, 7.1.33");
    EXPECT_THAT(ErrorText(bench->Call("get_php_settings", Json{{"version", "v8.4"}})),
                HasSubstr("invalid PHP version \"v8.4\""));
    // Hostile version texts never name a folder; a value can't add a line.
    for (const auto& value : testing::HostileValues()) {
        EXPECT_FALSE(bench->Call("get_php_settings", Json{{"version", value}})) << value;
        EXPECT_FALSE(bench->Call("set_xdebug", Json{{"version", value}, {"enabled", true}})) << value;
        // The tool trims values first, so the test does too: a hostile text whose trimmed rest
        // holds nothing but the permitted characters may be a valid value, and just the others are
        // expected to fail.
        std::string_view trimmed = common::TrimSpace(value);
        if (trimmed.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.+-") !=
            std::string_view::npos) {
            EXPECT_FALSE(bench->Call("set_php_settings", Json{{"version", "8.4"}, {"values", {{"memory_limit", value}}}}))
                << value;
        }
    }
    EXPECT_TRUE(bench->lines.empty());
}

TEST_F(MCPPHPTools, ChangesOnlyThePassedKeys) {
    const std::string keys = "memory_limit, upload_max_filesize, post_max_size, max_execution_time, max_input_vars, display_errors";
    // Compared again after the refusals, so a refusal that had written even one value to the
    // manifest would show.
    const std::string before = common::ReadFile(manifest).value_or("");
    EXPECT_EQ(ErrorText(bench->Call("set_php_settings", Json{{"version", "8.4.23"}, {"values", Json::object()}})),
              "nothing to change \u2014 pass values, e.g. {\"memory_limit\": \"512M\"}; settings: " + keys);
    EXPECT_THAT(ErrorText(bench->Call("set_php_settings", Json{{"version", "8.4.23"}, {"values", {{"allow_url_include", "On"}}}})),
                HasSubstr(" \u2014 settings that can be changed: " + keys));
    // Trimming leaves a line break in the middle of a value alone; the first validator refuses it,
    // as the key list in the message shows.
    EXPECT_THAT(ErrorText(bench->Call("set_php_settings", Json{{"version", "8.4.23"}, {"values", {{"memory_limit", "1G\nauto_prepend_file=/x"}}}})),
                HasSubstr(" \u2014 settings that can be changed: " + keys));
    // Values are read unquoted by php.ini: a quote would end the value and
    // start a directive of the caller's, ${…} would read the environment.
    const std::string kAllowed =
        " can't be used in a php.ini value \u2014 only letters, digits, \".\", \"+\" and \"-\" (such as 512M, 300 or "
        "On)";
    // These messages have no key list, so they come from ValidatePHPValuesFromOutside: the values
    // got past the first check. The last one shows that a character of two bytes is quoted whole,
    // not byte by byte.
    struct Refused {
        std::string value, error;
    } refused[] = {
        {"On\" auto_prepend_file=\"/x.php", "display_errors: the character \"\\\"\"" + kAllowed},
        {"${HOME}", "display_errors: the character \"$\"" + kAllowed},
        {"1 G", "display_errors: the character \" \"" + kAllowed},
        {"512M;", "display_errors: the character \";\"" + kAllowed},
        {"1\u00e9", "display_errors: the character \"\u00e9\"" + kAllowed},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(ErrorText(bench->Call("set_php_settings",
                                        Json{{"version", "8.4.23"}, {"values", {{"display_errors", r.value}}}})),
                  r.error);
    }
    EXPECT_EQ(common::ReadFile(manifest).value_or(""), before);

    auto changed = bench->Call("set_php_settings", Json{{"version", "8.4.23"}, {"values", {{"memory_limit", " 512M "}, {"display_errors", "On"}}}});
    ASSERT_TRUE(changed) << ErrorText(changed);
    EXPECT_EQ(Row(*changed, "memory_limit")["value"], "512M");
    EXPECT_EQ(Row(*changed, "memory_limit")["source"], "override");
    EXPECT_EQ((*changed)["restarted"], false);
    EXPECT_FALSE(changed->contains("warning"));
    EXPECT_THAT(common::ReadFile(home / "php/8.4.23/php.ini").value_or(""), HasSubstr("memory_limit = 512M"));

    // Clears one of the two overrides just set; display_errors must keep its On, which is what the
    // merge in toolSetPHPSettings is for.
    auto cleared = bench->Call("set_php_settings", Json{{"version", "8.4.23"}, {"values", {{"memory_limit", ""}}}});
    ASSERT_TRUE(cleared) << ErrorText(cleared);
    EXPECT_EQ(Row(*cleared, "memory_limit")["source"], "default");
    EXPECT_EQ(Row(*cleared, "display_errors")["value"], "On");
    // Two lines for the two saves and none for the refusals; the keys come out sorted, although
    // memory_limit was passed first.
    EXPECT_EQ(bench->lines, (std::vector<std::string>{"Changed PHP 8.4.23 settings (display_errors, memory_limit)",
                                                      "Changed PHP 8.4.23 settings (memory_limit)"}));
}

TEST_F(MCPPHPTools, XdebugRefusedBelowItsOldestBranch) {
    // The branch resolves to 7.1.33, so the refusal comes from applyXdebug and does send a line,
    // with the same error text the caller gets.
    auto refused = bench->Call("set_xdebug", Json{{"version", "7.1"}, {"enabled", true}});
    ASSERT_FALSE(refused);
    ASSERT_EQ(bench->lines.size(), 1u);
    EXPECT_EQ(bench->lines[0], "Couldn't enable Xdebug for PHP 7.1.33: " + ErrorText(refused));
    // A text that is no version fails in mcpResolvePHP, even when turning Xdebug off.
    EXPECT_EQ(ErrorText(bench->Call("set_xdebug", Json{{"version", "8.x"}, {"enabled", false}})),
              "invalid PHP version \"8.x\" \u2014 pass an installed version such as 8.4.23 or a branch such as 8.4");
}

}  // namespace
}  // namespace tamberlode::webui
