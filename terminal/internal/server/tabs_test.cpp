/*
 * Checks how tab requests become queued tabs and how the records look as JSON. A queued launch or
 * task registers a launch under an id for each leaf pane and adds tabs to a pending list. Pending
 * drains that list as text, and Claim then takes a launch by its id, once. Ids count up from 1
 * within one server, so the expected ids depend on the order of earlier calls in the same test.
 */
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"
#include "server/merge.hpp"
#include "server/server.hpp"

namespace quilloven::server {
namespace {

using common::testing::TempFolder;

config::Profile MakeProfile(std::string name, std::string command = "sh") {
    config::Profile profile;
    profile.name = std::move(name);
    profile.command = std::move(command);
    return profile;
}

// An empty profile or directory is left for the server to fill in from the surrounding tab, which
// the inheritance test relies on.
config::PaneSpec Leaf(std::string profile, std::string dir = "", std::string command = "") {
    config::PaneSpec pane;
    pane.profile = std::move(profile);
    pane.dir = std::move(dir);
    pane.command = std::move(command);
    return pane;
}

// The configuration folder is a temporary one, so session files and images that a test writes
// there are what the server finds.
class TabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.layout.config = folder.path();
        config::Settings settings;
        settings.default_profile = "bash";
        Configure(settings);
    }
    // Replaces the settings as a whole. A test that starts from a fresh Settings must set
    // default_profile again if it needs "bash".
    void Configure(config::Settings settings) {
        server.SetConfig(std::move(settings), {MakeProfile("bash"), MakeProfile("zsh"), MakeProfile("fish")});
    }
    // Takes the tabs out of the queue, so a second call without new requests gives "[]". The
    // launches stay registered and can still be claimed.
    std::string Pending() {
        common::Json list = common::Json::array();
        for (const auto& tab : server.TakePending()) list.push_back(ToJson(tab));
        return common::DumpJson(list);
    }

    // Declared before the server so that it is destroyed after it.
    TempFolder folder;
    Server server;
};

TEST_F(TabsTest, QueueRegistersAndQueuesOnePaneTab) {
    Launch titled;
    titled.title = "logs";
    EXPECT_EQ(server.Queue(Launch{}), "1");
    EXPECT_EQ(server.Queue(titled), "2");
    // Without a title the profile's name is shown. A title from the request replaces it and marks
    // the tab as fixed.
    EXPECT_EQ(Pending(), R"([{"title":"bash","root":{"id":"1","title":"bash"}},)"
                         R"({"title":"logs","fixed":true,"root":{"id":"2","title":"logs"}}])");
    EXPECT_EQ(Pending(), "[]");  // handed out once
    EXPECT_TRUE(server.Claim("1"));
    EXPECT_FALSE(server.Claim("1"));
    EXPECT_FALSE(server.Claim("9"));
    Launch unknown;
    unknown.profile = "nope";
    // A profile name that is not configured gives the general title "shell".
    EXPECT_EQ(server.Title(unknown), "shell");
}

TEST_F(TabsTest, TaskTabsSplitsAndInheritance) {
    config::Settings settings;
    settings.default_profile = "bash";
    config::Task task;
    task.name = "Dev";
    config::TabSpec first;
    first.split = "right";
    // Not usable as a share of the space, so the queued tab gets 0.5 instead.
    first.ratio = 1.5;
    first.profile = "zsh";
    first.dir = "/tmp";
    first.command = "never-inherited";
    // The first pane names nothing and takes profile and directory from the tab, but not the
    // command. The second keeps its own three values.
    first.panes = {Leaf(""), Leaf("fish", "/", "top")};
    first.panes[1].focused = true;
    config::TabSpec second;
    second.title = "Server";
    second.split = "sideways";  // not a split: a leaf of its own profile
    second.profile = "fish";
    second.panes = {Leaf("bash"), Leaf("bash")};
    config::TabSpec third;
    third.split = "down";
    third.ratio = 0.3;
    third.panes = {Leaf("bash"), Leaf("bash"), Leaf("bash")};  // three panes: a leaf
    task.tabs = {first, second, third};
    settings.tasks = {task};
    Configure(settings);

    // Task names match without regard to case: "dev" finds "Dev".
    ASSERT_TRUE(server.QueueTask("dev", Launch{}));
    // Ids follow the tabs in order and, inside a split, the panes in order: 1 and 2 for the split,
    // 3 and 4 for the two tabs reduced to leaves. The title "Server" belongs to the tab alone,
    // while its pane is named after the profile.
    EXPECT_EQ(Pending(),
              R"([{"title":"zsh","active":true,"root":{"split":"right","ratio":0.5,"panes":[)"
              R"({"id":"1","title":"zsh"},{"id":"2","title":"fish","focused":true}]}},)"
              R"({"title":"Server","fixed":true,"root":{"id":"3","title":"fish"}},)"
              R"({"title":"bash","root":{"id":"4","title":"bash"}}])");
    auto child = server.Claim("1");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->profile, "zsh");
    EXPECT_EQ(child->dir, "/tmp");
    EXPECT_EQ(child->command, "");
    auto other = server.Claim("2");
    EXPECT_EQ(other->dir, "/");
    EXPECT_EQ(other->command, "top");

    auto missing = server.QueueTask("nope", Launch{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "no task named \"nope\"");
    // An empty name is looked up like any other and fails the same way.
    EXPECT_EQ(server.QueueTask("", Launch{}).error().Message(), "no task named \"\"");
    settings.tasks.push_back({"Empty", {}});
    Configure(settings);
    // The message uses the configured spelling "Empty", while an unknown name is quoted as it was
    // asked for.
    EXPECT_EQ(server.QueueTask("EMPTY", Launch{}).error().Message(), "task \"Empty\" has no tabs");
    // None of the failed requests left a tab in the queue.
    EXPECT_EQ(Pending(), "[]");
}

TEST_F(TabsTest, TaskDirectoriesExpandAgainstTheBaseEnvironment) {
    config::Settings settings;
    config::TabSpec tab;
    tab.dir = "%WORK%/src";
    settings.tasks = {{"t", {tab}}};
    Configure(settings);
    Launch base;
    // %WORK% is looked up in the environment sent with the request, so "%WORK%/src" becomes
    // "/srv/src".
    base.base_env = {"WORK=/srv"};
    base.title = "dropped for panes";
    ASSERT_TRUE(server.QueueTask("t", base));
    server.TakePending();
    auto launch = server.Claim("1");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->dir, "/srv/src");  // kept even though it does not exist
    EXPECT_EQ(launch->title, "");
}

// Walks through the choices in order: a named task, then for a plain start the saved session, then
// the startup task, and one tab if nothing else applies. The same server is used throughout, so
// the ids run on from 1 to 8.
TEST_F(TabsTest, StartupChoosesTaskSessionStartupTaskOrOneTab) {
    config::Settings settings;
    settings.default_profile = "bash";
    settings.tasks = {{"dev", {config::TabSpec{}}}};
    Configure(settings);

    Session session;
    // The index counts from 0, so 2 marks the third tab.
    session.active = 2;
    config::TabSpec kept;
    kept.dir = folder.path();
    config::TabSpec gone;
    gone.dir = folder / "gone";
    // One tab with an existing folder, one whose folder is missing and one that names none.
    session.tabs = {kept, gone, config::TabSpec{}};
    ASSERT_TRUE(WriteFileAtomic(folder / "session.json", EncodeSession(session)));

    Launch base;
    base.dir = "/";
    server.QueueStartup(true, base);  // restores: third tab active, a gone dir falls back to the base's
    EXPECT_EQ(Pending(), R"([{"title":"bash","root":{"id":"1","title":"bash"}},)"
                         R"({"title":"bash","root":{"id":"2","title":"bash"}},)"
                         R"({"title":"bash","active":true,"root":{"id":"3","title":"bash"}}])");
    EXPECT_EQ(server.Claim("1")->dir, folder.path());
    EXPECT_EQ(server.Claim("2")->dir, "/");

    Launch with_task;
    with_task.task = "DEV";
    server.QueueStartup(true, with_task);  // the named task wins over the session
    EXPECT_EQ(Pending(), R"([{"title":"bash","active":true,"root":{"id":"4","title":"bash"}}])");

    server.QueueStartup(false, Launch{});  // not plain: one tab
    EXPECT_EQ(Pending(), R"([{"title":"bash","root":{"id":"5","title":"bash"}}])");

    // The session file still holds three tabs here, so a named task that fails leads to one tab
    // and not to the session.
    with_task.task = "missing";
    server.QueueStartup(true, with_task);  // a failing task falls back to one tab
    EXPECT_EQ(Pending(), R"([{"title":"bash","root":{"id":"6","title":"bash"}}])");

    // Empties the session file so that the startup task gets its turn.
    common::testing::WriteFile(folder / "session.json", "");
    settings.startup_task = "nothing";
    Configure(settings);
    server.QueueStartup(true, Launch{});  // empty session, unknown startup task: one tab
    EXPECT_EQ(Pending(), R"([{"title":"bash","root":{"id":"7","title":"bash"}}])");

    settings.startup_task = "Dev";
    Configure(settings);
    server.QueueStartup(true, Launch{});
    EXPECT_EQ(Pending(), R"([{"title":"bash","active":true,"root":{"id":"8","title":"bash"}}])");

    session.active = 7;  // beyond the list: no tab is active
    ASSERT_TRUE(WriteFileAtomic(folder / "session.json", EncodeSession(session)));
    server.QueueStartup(true, Launch{});
    // This also shows that the session goes before the startup task, which is still "Dev" and
    // would have queued a tab marked active.
    EXPECT_EQ(Pending().find("active"), std::string::npos);
}

TEST(SessionTest, EncodesTheLayoutInFileFormAndDropsUnknownKeys) {
    auto document = common::ParseJsonMembers(
        R"({"active":0,"extra":1,"tabs":[{"title":"T","split":"right","ratio":0.4,"unknown":true,)"
        R"("panes":[{"profile":"bash","dir":"/a"},{"command":"top","focused":true}]}]})");
    ASSERT_TRUE(document);
    Session session;
    ASSERT_TRUE(DecodeJson(*document, session, "Session"));
    // The unknown keys "extra" and "unknown" are gone, and the active index is written although it
    // is 0.
    EXPECT_EQ(EncodeSession(session),
              "{\n  \"active\": 0,\n  \"tabs\": [\n    {\n      \"title\": \"T\",\n      \"split\": \"right\",\n"
              "      \"ratio\": 0.4,\n      \"panes\": [\n        {\n          \"profile\": \"bash\",\n"
              "          \"dir\": \"/a\"\n        },\n        {\n          \"command\": \"top\",\n"
              "          \"focused\": true\n        }\n      ]\n    }\n  ]\n}\n");
    Session bad;
    EXPECT_FALSE(DecodeJson(*common::ParseJsonMembers(R"({"tabs":"x"})"), bad, "Session"));
    TempFolder folder;
    EXPECT_FALSE(LoadSession(folder / "missing.json"));
}

TEST(LaunchTest, JSONFormLeavesEmptyKeysOutAndDecodesCaseInsensitively) {
    Launch launch;
    launch.dir = "/x";
    launch.base_env = {"A=1"};
    launch.elevated = true;
    EXPECT_EQ(common::DumpJson(ToJson(launch)), R"({"dir":"/x","baseEnv":["A=1"],"elevated":true})");
    Launch decoded;
    // "DIR", "pathprepend" and "Task" differ from the written keys only in case and are accepted,
    // while the unknown "x" is ignored.
    ASSERT_TRUE(DecodeJson(*common::ParseJsonMembers(R"({"DIR":"/y","pathprepend":["/p"],"Task":"t","x":1})"),
                           decoded, "Launch"));
    EXPECT_EQ(decoded.dir, "/y");
    EXPECT_EQ(decoded.path_prepend, std::vector<std::string>{"/p"});
    EXPECT_EQ(decoded.task, "t");
    // A number is not converted to a string; decoding fails.
    EXPECT_FALSE(DecodeJson(*common::ParseJsonMembers(R"({"dir":5})"), decoded, "Launch"));
}

TEST_F(TabsTest, StateDocument) {
    config::Settings settings;
    settings.background_image = "wall.png";
    // The names are out of alphabetical order on purpose: tasks keep the order of the settings,
    // while the schemes below come sorted.
    settings.tasks = {{"b", {}}, {"a", {}}};
    Configure(settings);
    common::Json state = server.State();
    EXPECT_EQ(state["version"], "0.1.0");
    EXPECT_EQ(common::DumpJson(state["profiles"]), R"(["bash","zsh","fish"])");
    EXPECT_EQ(common::DumpJson(state["tasks"]), R"(["b","a"])");
    // The setting names an image, but no such file exists yet, so the page is told there is none.
    EXPECT_FALSE(state["backgroundImage"].get<bool>());
    std::vector<std::string> schemes = state["schemes"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(schemes.begin(), schemes.end()));
    EXPECT_EQ(schemes.front(), "Campbell");
    EXPECT_EQ(state["theme"].size(), 21u);
    EXPECT_TRUE(state["saveSession"].get<bool>());

    common::testing::WriteFile(folder / "wall.png", "png");
    // The name is resolved in the configuration folder and the file is looked up on each call, so
    // it shows up without a new Configure.
    EXPECT_TRUE(server.State()["backgroundImage"].get<bool>());
    settings.background_image = folder.path();  // a folder is no image
    Configure(settings);
    EXPECT_FALSE(server.State()["backgroundImage"].get<bool>());
    server.save_session = false;
    EXPECT_FALSE(server.State()["saveSession"].get<bool>());
}

TEST(ReplyTest, EscapesHTMLCharacters) {
    EXPECT_EQ(EncodeReply(common::Json{{"a", "<&>"}}), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
}

}  // namespace
}  // namespace quilloven::server
