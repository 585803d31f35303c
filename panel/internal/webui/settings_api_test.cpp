// The settings and status bar routes through the router: a partial body
// takes the defaults, refused values store nothing, a save moves the MCP
// listener, and the layout's limits in their order.

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

// Sends requests through a real router and server to a manifest in a temporary folder, so each
// check covers routing, decoding, validation and the write to disk. Call reduces a response to its
// status and body, and Manifest returns the file's text, so a refusal is proven by comparing that
// text before and after the request. The tables of cases run in sequence against one manifest:
// every accepted case becomes the stored state that the next refused case must leave alone.
struct Served {
    int status = 0;
    std::string body;
};

class SettingsAPITest : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    Server server;
    common::http::Router router;
    std::string manifest;

    void SetUp() override {
        manifest = common::path::Join(home.path(), "config/tamberlode.yaml");
        // The path has to be set before the manifest is loaded or any request is served, since the
        // server finds its file through it.
        server.ManifestPath = manifest;
        router = server.Handler();
        // No manifest was written beforehand, so this also requires that loading works for a path
        // with no file yet.
        ASSERT_TRUE(server.loadManifest());
    }
    // Runs even when a failed ASSERT leaves the test body early, so a listener started by a test
    // does not outlive it.
    void TearDown() override { server.StopMCP(); }

    Served Call(std::string_view method, std::string_view target, std::string body = {}) {
        Response response = router.Serve(Request::Make(method, target, std::move(body)));
        return {response.status, response.body};
    }
    // A file that cannot be read counts as empty text, so the comparisons work before the first
    // write too.
    std::string Manifest() { return common::ReadFile(manifest).value_or(""); }
};

TEST_F(SettingsAPITest, PartialBodyTakesDefaultsAndTheReplyShowsWhatWasSent) {
    settings::Settings stored = settings::Defaults();
    // Both values differ from the defaults on purpose. If the body were decoded over the stored
    // record, autostartRedis would come back false instead of true.
    stored.AutostartRedis = false;
    stored.UpdateChannel = "beta";
    ASSERT_TRUE(settings::Save(manifest, stored));

    Served saved = Call("PUT", "/api/settings", R"({"updateChannel": "", "mailpitInline": true})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto reply = common::Json::parse(saved.body);
    EXPECT_EQ(reply["updateChannel"], "");
    EXPECT_EQ(reply["autostartRedis"], true);
    settings::Settings expected = settings::Defaults();
    expected.MailpitInline = true;
    // The stored "beta" is gone and the "" that was sent reads as the default channel, so the
    // loaded record equals the defaults with only MailpitInline changed.
    EXPECT_EQ(settings::Load(manifest), expected);

    Served read = Call("GET", "/api/settings");
    ASSERT_EQ(read.status, 200);
    // Compared as text, which also fixes the key order and the newline that ends every JSON reply.
    EXPECT_EQ(read.body, common::DumpJson(common::Json(expected)) + "\n");
}

TEST_F(SettingsAPITest, PortsOutsideTheRangeStoreNothing) {
    struct Case {
        // Pasted unquoted into the request body, so a case can send a number, a negative number
        // or, with its own quotes, a JSON string.
        std::string port;
        int status;
        std::string error;
    };
    // Used as a format string at run time, hence fmt::runtime: fmt can check only constant format
    // strings while compiling.
    const std::string refused = "mcpPort: {} is not a usable port (expected 1024\u201365535)";
    // 1023 with 1024 and 65535 with 65536 sit on either side of the two bounds. The quoted port
    // fails earlier, in decoding, and so has a different message.
    const Case cases[] = {
        {"80", 500, fmt::format(fmt::runtime(refused), 80)},
        {"1023", 500, fmt::format(fmt::runtime(refused), 1023)},
        {"1024", 200, ""},
        {"65535", 200, ""},
        {"65536", 500, fmt::format(fmt::runtime(refused), 65536)},
        {"-1", 500, fmt::format(fmt::runtime(refused), -1)},
        {"\"47801\"", 500, "decoding request: json: cannot unmarshal string into"},
    };
    for (const auto& c : cases) {
        const std::string before = Manifest();
        // With mcpEnabled false the accepted ports are stored without a listener being opened on
        // them.
        Served served = Call("PUT", "/api/settings", R"({"mcpEnabled": false, "mcpPort": )" + c.port + "}");
        EXPECT_EQ(served.status, c.status) << c.port << " " << served.body;
        if (c.status == 200) {
            EXPECT_EQ(settings::Load(manifest).MCPPort, std::stoi(c.port));
            continue;
        }
        // Searches for the text instead of comparing it, because the decoding error goes on after
        // the part given in the table.
        EXPECT_NE(common::Json::parse(served.body)["error"].get<std::string>().find(c.error), std::string::npos)
            << c.port << " " << served.body;
        // For 65536 the text before the request already holds 65535 from the previous case, so
        // this shows that a refusal keeps earlier settings, not just an empty file.
        EXPECT_EQ(Manifest(), before) << c.port;
    }
}

TEST_F(SettingsAPITest, SavingMovesTheMCPListener) {
    const int port = common::testing::FreePort();
    // The doubled braces are fmt's escape for literal ones; only the single pair takes the port.
    Served saved = Call("PUT", "/api/settings", fmt::format(R"({{"mcpEnabled": true, "mcpPort": {}}})", port));
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Asked straight after the reply with no waiting, so the listener has to be up by the time the
    // PUT returns.
    common::Json status = server.MCPStatusNow();
    EXPECT_EQ(status["running"], true) << status.dump();
    EXPECT_EQ(status["port"], port);

    // A refused save leaves the listener as it was.
    EXPECT_EQ(Call("PUT", "/api/settings", R"({"mcpEnabled": false, "mcpPort": 80})").status, 500);
    EXPECT_EQ(server.MCPStatusNow()["running"], true);

    ASSERT_EQ(Call("PUT", "/api/settings", R"({"mcpEnabled": false})").status, 200);
    EXPECT_EQ(server.MCPStatusNow()["running"], false);
}

TEST_F(SettingsAPITest, LayoutLimitsInTheirOrder) {
    EXPECT_EQ(Call("GET", "/api/statusbar").body, "{\"layout\":null}\n");

    // Numbered ids keep the entries distinct, so a list of 65 can fail on its count alone and not
    // on a duplicate.
    auto items = [](int count) {
        common::Json list = common::Json::array();
        for (int index = 0; index < count; ++index) list.push_back({{"type", "item"}, {"id", fmt::format("i{}", index)}});
        return list;
    };
    auto ids = [](std::string_view prefix, int count) {
        common::Json list = common::Json::array();
        for (int index = 0; index < count; ++index) list.push_back(fmt::format("{}{}", prefix, index));
        return list;
    };
    auto group = [](std::string id, std::string label = "", std::string icon = "",
                    common::Json children = common::Json::array()) {
        return common::Json{{"type", "group"}, {"id", id}, {"label", label}, {"icon", icon}, {"children", children}};
    };
    // 40 characters but 80 bytes in UTF-8, so a limit counted in bytes would refuse this label.
    const std::string accented40 = [] {
        std::string text;
        for (int index = 0; index < 40; ++index) text += "\u00e9";
        return text;
    }();
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 7 code points, 25 bytes
    // Appends one element at a time because a braced list of key and value pairs turns into a JSON
    // object, while items has to be an array.
    auto A = [](std::initializer_list<common::Json> elements) {
        common::Json list = common::Json::array();
        for (const auto& element : elements) list.push_back(element);
        return list;
    };
    struct Case {
        std::string name;
        common::Json layout;
        std::string error;  // "" passes
    };
    // Where a limit is tested on both sides, the passing case comes first. The icon limit is 8:
    // the family emoji counts 7 and passes, and adding a thumb and its skin tone makes 9.
    const Case cases[] = {
        {"64 entries", {{"items", items(64)}}, ""},
        {"65 entries", {{"items", items(65)}}, "too many entries (65, max 64)"},
        {"65 hidden", {{"items", items(1)}, {"hidden", ids("h", 65)}}, "too many hidden entries (65, max 64)"},
        {"unknown type", {{"items", A({{{"type", "folder"}, {"id", "x"}}})}}, "entry \"x\": unknown type \"folder\""},
        {"leading dash", {{"items", A({{{"type", "item"}, {"id", "-x"}}})}}, "invalid entry id \"-x\""},
        {"41 characters", {{"items", A({{{"type", "item"}, {"id", std::string(41, 'a')}}})}},
         "invalid entry id \"" + std::string(41, 'a') + "\""},
        {"upper case", {{"items", A({{{"type", "item"}, {"id", "Apps"}}})}}, "invalid entry id \"Apps\""},
        {"duplicate", {{"items", A({{{"type", "item"}, {"id", "x"}}, {{"type", "item"}, {"id", "x"}}})}},
         "duplicate entry id \"x\""},
        {"group hidden too", {{"items", A({group("apps")})}, {"hidden", common::Json::array({"apps"})}}, "duplicate entry id \"apps\""},
        {"child twice", {{"items", A({group("g", "", "", common::Json::array({"a"})), group("h", "", "", common::Json::array({"a"}))})}}, "duplicate entry id \"a\""},
        {"label of 40 accented letters", {{"items", A({group("g", accented40)})}}, ""},
        {"label of 41 accented letters", {{"items", A({group("g", accented40 + "\u00e9")})}}, "entry \"g\": label too long"},
        {"emoji of seven code points", {{"items", A({group("g", "", family)})}}, ""},
        {"icon of nine code points", {{"items", A({group("g", "", family + "\U0001F44D\U0001F3FD")})}},
         "entry \"g\": icon too long"},
        {"item with children", {{"items", A({{{"type", "item"}, {"id", "x"}, {"children", common::Json::array({"y"})}}})}},
         "entry \"x\": only groups can have children"},
        {"32 children", {{"items", A({group("g", "", "", ids("c", 32))})}}, ""},
        {"33 children", {{"items", A({group("g", "", "", ids("c", 33))})}}, "group \"g\": too many entries (33, max 32)"},
        {"bad child", {{"items", A({group("g", "", "", common::Json::array({"a/b"}))})}}, "group \"g\": invalid entry id \"a/b\""},
        {"bad hidden", {{"items", items(1)}, {"hidden", common::Json::array({"../x"})}}, "invalid hidden entry id \"../x\""},
    };
    for (const auto& c : cases) {
        const std::string before = Manifest();
        Served served = Call("PUT", "/api/statusbar", common::Json{{"layout", c.layout}}.dump());
        if (c.error.empty()) {
            EXPECT_EQ(served.status, 200) << c.name << " " << served.body;
            continue;
        }
        EXPECT_EQ(served.status, 500) << c.name;
        // The whole body is compared, so checks running in another order would show up as a
        // different message.
        EXPECT_EQ(served.body, common::DumpJson(common::Json{{"error", c.error}}) + "\n") << c.name;
        EXPECT_EQ(Manifest(), before) << c.name;
    }

    // What was stored reads back; null deletes the section.
    common::Json layout = {{"items", A({group("tools", "Outils \u00e9", "\U0001F527", common::Json::array({"mail", "db"})), {{"type", "item"}, {"id", "logs"}}})},
                           {"hidden", common::Json::array({"php"})}};
    ASSERT_EQ(Call("PUT", "/api/statusbar", common::Json{{"layout", layout}}.dump()).status, 200);
    auto read = common::Json::parse(Call("GET", "/api/statusbar").body);
    EXPECT_EQ(read["layout"]["items"][0]["label"], "Outils \u00e9");
    // The entry comes back with type and id alone, since empty label, icon and children are not
    // written.
    EXPECT_EQ(read["layout"]["items"][1], (common::Json{{"type", "item"}, {"id", "logs"}}));
    EXPECT_EQ(read["layout"]["hidden"], common::Json({"php"}));
    EXPECT_EQ(Call("PUT", "/api/statusbar", R"({"layout": null})").body, "{\"ok\":true}\n");
    EXPECT_EQ(Call("GET", "/api/statusbar").body, "{\"layout\":null}\n");
    // The key itself must be gone from the file; a section left behind with a null value would
    // fail here.
    EXPECT_EQ(Manifest().find("dock"), std::string::npos) << Manifest();

    // An emptied dock reads back empty, not as "no layout" (which brings the
    // defaults back), with or without hidden entries.
    for (std::string_view body : {R"({"layout": {"items": []}})", R"({"layout": {}})",
                                  R"({"layout": {"items": null, "hidden": ["php"]}})"}) {
        ASSERT_EQ(Call("PUT", "/api/statusbar", std::string(body)).status, 200) << body;
        const std::string hidden = body.find("php") != std::string_view::npos ? ",\"hidden\":[\"php\"]" : "";
        // Items come before hidden in the expected text, so this relies on JSON objects keeping
        // the order in which keys were added.
        EXPECT_EQ(Call("GET", "/api/statusbar").body, "{\"layout\":{\"items\":[]" + hidden + "}}\n") << body;
    }
}

}  // namespace
}  // namespace tamberlode::webui
