// The git routes against the real git program with private global and
// system configuration files: the managed keys and their checks, scopes,
// the trust list and the case switch.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;

// The reply with its body already parsed, so a test can look at single fields.
struct Served {
    int status = 0;
    common::Json body;
};

// Real git runs here, but the environment points its global and system files into a temporary
// folder, so the user's own configuration is neither read nor changed. The folder is declared
// first because the paths and variables after it are built from it.
class GitAPITest : public ::testing::Test {
protected:
    TempFolder home;
    std::string global = home / "gitconfig-global";
    std::string system = home / "gitconfig-system";
    ScopedEnv global_env{"GIT_CONFIG_GLOBAL", global};
    ScopedEnv system_env{"GIT_CONFIG_SYSTEM", system};
    // Unset for the test: if the surrounding environment had it on, git would skip the system file
    // and the system scope could not be tested.
    ScopedEnv nosystem_env{"GIT_CONFIG_NOSYSTEM", std::nullopt};
    ScopedEnv home_env{"HOME", home.path()};
    Server server;
    common::http::Router router;

    void SetUp() override {
        // Both files start empty, so only what a test writes shows up in the listing.
        common::testing::WriteFile(global, "");
        common::testing::WriteFile(system, "");
        server.ManifestPath = common::path::Join(home.path(), "config/tamberlode.yaml");
        router = server.Handler();
    }

    // A null body is sent as no body at all, not as the text "null". The reply must be JSON, or
    // the parse throws and the test fails.
    Served Call(std::string_view method, std::string_view target, const common::Json& body = nullptr) {
        Response response = router.Serve(Request::Make(method, target, body.is_null() ? "" : body.dump()));
        return {response.status, common::Json::parse(response.body)};
    }
    Served Set(std::string_view key, std::string_view value) {
        return Call("PUT", "/api/git", {{"key", key}, {"value", value}});
    }
    std::string Global() { return common::ReadFile(global).value_or(""); }
    // Changes the configuration behind the server's back, as a user at a shell would. ASSERT_TRUE
    // needs a function that returns void, and it leaves only this helper: the test itself goes on
    // after a failure.
    void Git(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto run = common::RunProcess({.argv = argv, .merge_output = true});
        ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().Message());
    }
};

// The rows run in order on one configuration, so each expected value is what the earlier rows left
// behind. A refused row therefore repeats the last accepted value: after "-main" is turned down,
// the branch is still "feature/x".
TEST_F(GitAPITest, ManagedKeysAndTheirChecks) {
    struct Case {
        std::string key, value;
        std::string error;     // "" accepted
        std::string expected;  // the global value afterwards ("" none)
    };
    // One byte over the limit of 100 for user.name.
    const std::string user101(101, 'u');
    const Case cases[] = {
        {"User.Name", "  Ada Lovelace  ", "", "Ada Lovelace"},
        {"user.name", user101, "\"" + user101 + "\" isn't a valid value for user.name", "Ada Lovelace"},
        {"user.name", "Ada\nLovelace", "\"Ada\\nLovelace\" isn't a valid value for user.name", "Ada Lovelace"},
        {"user.name", "", "", ""},
        {"user.name", "", "", ""},  // removing what is not there is fine
        {"core.autocrlf", "True", "\"True\" isn't a valid value for core.autocrlf", ""},
        {"core.autocrlf", "input", "", "input"},
        {"init.defaultBranch", "feature/x", "", "feature/x"},
        {"init.defaultbranch", "-main", "\"-main\" isn't a valid value for init.defaultbranch", "feature/x"},
        {"user.email", "ada@example.test", "", "ada@example.test"},
        {"user.email", "ada @example.test", "\"ada @example.test\" isn't a valid value for user.email", "ada@example.test"},
        {"user.email", "ada.example.test", "\"ada.example.test\" isn't a valid value for user.email", "ada@example.test"},
        {"user.email", "a@b@c", "\"a@b@c\" isn't a valid value for user.email", "ada@example.test"},
        {"color.ui", "auto", "\"color.ui\" isn't a setting Tamberlode manages", ""},
        {"diff.algorithm", "histogram", "", "histogram"},
    };
    for (const auto& c : cases) {
        Served served = Set(c.key, c.value);
        if (c.error.empty()) {
            ASSERT_EQ(served.status, 200) << c.key << " " << served.body.dump();
            EXPECT_EQ(served.body["available"], true);
        } else {
            // A refused value is answered with 500, as writeError does for the other errors here,
            // so the message is what tells the cases apart.
            EXPECT_EQ(served.status, 500) << c.key;
            EXPECT_EQ(served.body["error"], c.error) << c.key;
        }
        // A key outside the table has no entry among the values; the check of the file after the
        // loop covers it.
        if (c.key == "color.ui") continue;
        // The state names its keys in lower case, whatever spelling the request used.
        std::string key = common::ToLower(c.key);
        // Asked for in a request of its own, so the check rests on what git stored and not on the
        // reply to the change.
        common::Json value = Call("GET", "/api/git").body["values"][key];
        EXPECT_EQ(value["global"], c.expected.empty() ? common::Json(nullptr) : common::Json(c.expected)) << c.key;
    }
    EXPECT_EQ(Global().find("color"), std::string::npos);
}

TEST_F(GitAPITest, ScopesAndTheTrustList) {
    // Set in the system file alone, the key has an effective value but no global one.
    Git({"config", "--system", "core.autocrlf", "false"});
    common::Json state = Call("GET", "/api/git").body;
    EXPECT_EQ(state["values"]["core.autocrlf"], (common::Json{{"global", nullptr}, {"effective", "false"}, {"scope", "system"}}));
    // A key that is set nowhere has no scope member at all, instead of an empty one.
    EXPECT_EQ(state["values"]["user.name"], (common::Json{{"global", nullptr}, {"effective", nullptr}}));
    // All nine managed keys are listed, set or not.
    EXPECT_EQ(state["values"].size(), 9u);
    EXPECT_EQ(state["trusted"], common::Json::array());
    // The version is given without the words that git prints before it.
    EXPECT_FALSE(state["version"].get<std::string>().starts_with("git version"));

    ASSERT_EQ(Set("core.autocrlf", "input").status, 200);
    state = Call("GET", "/api/git").body;
    EXPECT_EQ(state["values"]["core.autocrlf"], (common::Json{{"global", "input"}, {"effective", "input"}, {"scope", "global"}}));

    // Added by git itself, to show that switching the trust on and off leaves a folder's own entry
    // alone.
    Git({"config", "--global", "--add", "safe.directory", "/srv/one"});
    // The second round finds "*" already there and must not add another.
    for (int round = 0; round < 2; ++round) {
        Served trusted = Call("PUT", "/api/git/trust", {{"all", true}});
        ASSERT_EQ(trusted.status, 200) << trusted.body.dump();
        EXPECT_EQ(trusted.body["trustAll"], true);
        EXPECT_EQ(trusted.body["trusted"], common::Json::array({"/srv/one"}));
    }
    std::string text = Global();
    // The first and the last match are at the same place only when there is no second one. That
    // there is one at all follows from trustAll being true above.
    EXPECT_EQ(text.find("= *"), text.rfind("= *")) << "one \"*\" entry, not two: " << text;
    Served untrusted = Call("PUT", "/api/git/trust", {{"all", false}});
    ASSERT_EQ(untrusted.status, 200);
    EXPECT_EQ(untrusted.body["trustAll"], false);
    EXPECT_EQ(untrusted.body["trusted"], common::Json::array({"/srv/one"}));

    // Without git: the state says why, the trust switch refuses with it.
    ScopedEnv path_env("PATH", home / "nowhere");
    // PATH now names a folder that does not exist, so no git program can be found.
    state = Call("GET", "/api/git").body;
    EXPECT_EQ(state["available"], false);
    EXPECT_EQ(state["values"], common::Json::object());
    Served refused = Call("PUT", "/api/git/trust", {{"all", true}});
    EXPECT_EQ(refused.status, 500);
    // The route passes on the state's own message, so the page shows one reason in both places.
    EXPECT_EQ(refused.body["error"], state["error"]);
}

// The fixture writes no manifest, so there are no projects and no repositories to count.
TEST_F(GitAPITest, CaseSwitchOffTouchesNoRepository) {
    Served off = Call("PUT", "/api/git/case", {{"enabled", false}});
    ASSERT_EQ(off.status, 200) << off.body.dump();
    // Switching off skips the repositories, so both counts are the initial zeros.
    EXPECT_EQ(off.body["result"], (common::Json{{"repos", 0}, {"changed", 0}}));
    EXPECT_EQ(off.body["settings"]["gitCaseSensitive"], false);
    EXPECT_EQ(off.body["state"]["caseSensitive"], false);

    Served on = Call("PUT", "/api/git/case", {{"enabled", true}});
    ASSERT_EQ(on.status, 200) << on.body.dump();
    EXPECT_EQ(on.body["settings"]["gitCaseSensitive"], true);
    EXPECT_EQ(on.body["state"]["caseSensitive"], true);
    // Loaded from disk, apart from the reply, to show that the switch was saved.
    EXPECT_TRUE(settings::Load(server.ManifestPath).GitCaseSensitive);
    // The text "yes" is not taken for a boolean; the request fails while decoding, before the
    // settings are loaded.
    EXPECT_EQ(Call("PUT", "/api/git/case", common::Json{{"enabled", "yes"}}).status, 500);
}

}  // namespace
}  // namespace tamberlode::webui
