// The dependencies document and the Node.js removal route, on a private home.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::path::Join;

// A private home serves each test, and requests go straight to the router in process, with no port
// opened. The order of the members matters: they are initialised as declared, so the folder must
// exist before the environment variable takes its path, and the server before the router is built
// from it.
class DepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The router was built from the server when the fixture was constructed, so these tests
        // rely on the routes reading the path from the server at each request.
        server_.ManifestPath = Join(home_.path(), "config/tamberlode.yaml");
        // The Node pin is the bare major 22, so the removal test can check how it is matched
        // against full versions such as 22.3.0.
        common::testing::WriteFile(server_.ManifestPath,
                                   "projects:\n  shop: {root: www/shop, host: shop.test, php: '8.2', node: '22'}\n");
    }

    Response Call(std::string_view method, std::string_view target) {
        return router_.Serve(Request::Make(method, target));
    }

    common::testing::TempFolder home_;
    common::testing::ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    Server server_;
    common::http::Router router_ = server_.Handler();
};

TEST_F(DepsTest, OneRunServesConcurrentRequestsAndChangesNoManifest) {
    std::atomic<int> trust_checks{0};
    // The stub is set before a thread starts and sleeps 300 ms, which keeps the first run going
    // while the other callers arrive. Were it instant, a late caller could find that run finished
    // and start a second one.
    server_.isTrusted = [&](const std::string&) {
        ++trust_checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    };
    const std::string before = common::ReadFile(server_.ManifestPath).value_or("?");
    // Sized once, before the threads start: each thread writes to its own element without a lock,
    // and growing the vector would leave their references dangling.
    std::vector<std::string> bodies(6);
    std::vector<std::thread> callers;
    for (auto& body : bodies) {
        callers.emplace_back([&] {
            Response response = Call("GET", "/api/dependencies");
            EXPECT_EQ(response.status, 200) << response.body;
            body = response.body;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(trust_checks, 1) << "requests that arrive during a run share it";
    for (const auto& body : bodies) EXPECT_EQ(body, bodies[0]);
    EXPECT_EQ(common::ReadFile(server_.ManifestPath).value_or("?"), before) << "the document stores nothing";
    EXPECT_TRUE(server_.caIsTrusted()) << "the trust state it computed is kept";
    // The count is still 1 after caIsTrusted() was asked, so that answer came from the kept state
    // and not from another check.
    EXPECT_EQ(trust_checks, 1);

    auto document = common::Json::parse(bodies[0]);
    std::vector<std::string> keys;
    // The list is compared in order, so this also fails when a key moves and not only when one is
    // missing.
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    // Keys in their fixed order; the version keys only beside an installed tool.
    std::vector<std::string> want;
    for (std::string key : {"goos", "caddy", "caddyVersion", "mariadb", "mariadbVersion", "phpMyAdmin",
                            "phpMyAdminVersion", "mailpit", "mailpitVersion", "redis", "redisVersion", "cloudflared",
                            "cloudflaredVersion", "cmder", "quilloven", "quillovenVersion", "wpCli", "composer",
                            "caTrusted", "phpInstalled", "phpXdebug", "nodeInstalled", "pythonInstalled", "checks",
                            "brew"}) {
        if (key.ends_with("Version")) {
            // "Version" has 7 characters, so "caddyVersion" (12) leaves "caddy". The version key
            // is expected only where that tool's own key is true; a tool without a key counts as
            // not installed.
            std::string tool = key.substr(0, key.size() - 7);
            if (!document.value(tool, false)) continue;
        }
        want.push_back(key);
    }
    EXPECT_EQ(keys, want);
    EXPECT_EQ(document["goos"], "linux");
    EXPECT_FALSE(document["mailpit"].get<bool>());
    // With no Node.js in the private home the value is null, not an empty array.
    EXPECT_TRUE(document["nodeInstalled"].is_null());
    EXPECT_TRUE(document["caTrusted"].get<bool>());
    // The system's PHP is linked in once and described.
    ASSERT_TRUE(document["phpInstalled"].is_array()) << document.dump();
    // The first installed version is also the key under which its Xdebug facts stand.
    const std::string php = document["phpInstalled"][0];
    EXPECT_TRUE(document["phpXdebug"][php].contains("enabled")) << document.dump();
    EXPECT_TRUE(document["phpXdebug"][php]["supported"].get<bool>());
    ASSERT_TRUE(document["checks"].is_array());
    EXPECT_EQ(document["checks"][0]["name"], "caddy");
    EXPECT_TRUE(document["brew"].contains("tapped"));
}

// While 22.3.0 is the one version that meets the pin 22, removing it is refused with 409. Once
// 22.4.0 is there too, the pin can still be met and the same request succeeds.
TEST_F(DepsTest, NodeRemovalIsRefusedWhilePinnedAndChecksTheVersion) {
    const std::string root = Join(home_.path(), "bin/node");
    auto install = [&](const std::string& version) {
        common::testing::WriteFile(Join(root, version + "/bin/node"), "#!/bin/sh\n", 0755);
    };
    install("22.3.0");

    Response refused = Call("DELETE", "/api/node/22.3.0");
    EXPECT_EQ(refused.status, 409);
    // Both sides are parsed first, so the spacing of the reply does not matter.
    EXPECT_EQ(common::Json::parse(refused.body),
              common::Json::parse(R"({"error":"shop pins Node 22. Pick another version for it first.",)"
                                  R"("projects":["shop"]})"));
    EXPECT_TRUE(common::Exists(Join(root, "22.3.0/bin/node")));

    // Each name would lead elsewhere if it were decoded and joined unchecked: "22.3.0%2F..%2F.."
    // climbs from the version's folder to bin, and a zero byte ends a C path early. Only "not 200"
    // is asked, as the router or the handler may be the one to refuse.
    for (std::string hostile : {"..", "22.3.0%2F..%2F..", "%2E%2E", "22.3.0%00"}) {
        Response response = Call("DELETE", "/api/node/" + hostile);
        EXPECT_NE(response.status, 200) << hostile << ": " << response.body;
    }
    EXPECT_TRUE(common::Exists(Join(root, "22.3.0/bin/node")));
    EXPECT_TRUE(common::Exists(server_.ManifestPath));

    install("22.4.0");
    Response removed = Call("DELETE", "/api/node/22.3.0");
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(common::Json::parse(removed.body), common::Json::parse(R"({"ok":true})"));
    // Waited for, so the test also holds when the folder disappears only after the reply.
    EXPECT_TRUE(common::testing::WaitFor([&] { return !common::Exists(Join(root, "22.3.0")); }));
    EXPECT_TRUE(common::Exists(Join(root, "22.4.0/bin/node")));
}

}  // namespace
}  // namespace tamberlode::webui
