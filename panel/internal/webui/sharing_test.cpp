// The plug-in and tunnel routes: WP-CLI is a stand-in run by the
// distribution's PHP 8.2, cloudflared a script of our own that prints a quick
// tunnel address, and Caddy a stand-in process behind its pid file.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using namespace std::chrono_literals;

constexpr std::string_view kCloudflared = R"(#!/bin/sh
echo started >> "$(dirname "$0")/starts"
echo "INF |  https://calm-river-12.trycloudflare.com  |" >&2
exec sleep 1000
)";

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(home / "cloudflared/cloudflared", kCloudflared, 0755);
        // This file is what makes shop count as a WordPress site; plain gets only an empty folder.
        WriteFile(home / "www/shop/wp-includes/version.php", "<?php\n$wp_version = '6.5.3';\n");
        WriteFile(manifest,
                  "projects:\n"
                  "  shop: {root: www/shop, host: shop.test, php: '8.2'}\n"
                  "  plain: {root: www/plain, host: plain.test, php: '8.2'}\n");
        common::testing::MakeFolder(home / "www/plain");
        server.ManifestPath = manifest;
        // The wait is shared by the whole process rather than held by the server, so TearDown has
        // to put the normal value back for other tests.
        tunnel::SetURLWait(20s);
    }
    // Runs before the members are destroyed, so the processes are ended while the folder with
    // their pid files still exists.
    void TearDown() override {
        (void)proc::KillAllTracked(paths::PIDDir(manifest));
        tunnel::SetURLWait(tunnel::kURLWait);
    }
    void StartCaddy() {
        // A live process behind Caddy's pid file is enough for the server to take Caddy as
        // running, so a plain sleep will do.
        auto started = proc::Start("/bin/sleep", {"1000"}, paths::PIDFile(manifest, "caddy"), "", false, {});
        ASSERT_TRUE(started) << started.error().Message();
    }
    // The reply's status and its JSON (or its text).
    std::pair<int, Json> Call(std::string_view method, std::string_view target, std::string body = {}) {
        Response response = router.Serve(Request::Make(method, target, std::move(body)));
        // The last argument turns parse exceptions off. A reply that is not JSON is kept as a
        // string, so a failed check can still print it.
        auto parsed = Json::parse(response.body, nullptr, false);
        return {response.status, parsed.is_discarded() ? Json(response.body) : parsed};
    }
    int Starts() {
        // No starts file yet means no launches, and the empty text gives zero lines.
        return static_cast<int>(common::SplitLines(common::ReadFile(home / "cloudflared/starts").value_or("")).size());
    }
    // The must-use plug-in that sharing puts into a WordPress project; the tests use its presence
    // to follow a tunnel's start and stop.
    std::string Plugin(std::string_view project) {
        return home / ("www/" + std::string(project) + "/wp-content/mu-plugins/tamberlode-tunnel.php");
    }

    // The order of these members matters. The folder must exist before the paths built from it,
    // the variables are set before the server is constructed, and the router is made from a
    // finished server. Destruction runs the other way, so the folder goes last.
    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    ScopedEnv root{"TAMBERLODE_CLOUDFLARED_ROOT", home / "cloudflared"};
    ScopedEnv home_env{"TAMBERLODE_HOME", home.path()};
    Server server;
    common::http::Router router = server.Handler();
};

TEST_F(SharingTest, PluginsListedAndSwitchedUnderTheProjectsPHP) {
    if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
    // The project asks for '8.2' and the installed folder is 8.2.9, so the request works only if
    // the short version finds the full one.
    MakeLink(home / "bin/php/8.2.9/bin/php", "/usr/bin/php8.2");
    WriteFile(home / "bin/php/8.2.9/php.ini", "\n");
    auto standin = common::ReadFile(TL_SOURCE_DIR "/panel/internal/wp/testdata/wp-cli-standin.php");
    ASSERT_TRUE(standin);
    WriteFile(home / "bin/wp-cli/wp-cli.phar", *standin);
    ScopedEnv log{"WP_STANDIN_LOG", home / "runs.jsonl"};

    auto [status, listed] = Call("GET", "/api/projects/shop/plugins");
    ASSERT_EQ(status, 200) << listed.dump();
    ASSERT_EQ(listed["plugins"].size(), 4u) << listed.dump();
    EXPECT_EQ(listed["plugins"][0].dump(),
              R"({"name":"akismet","title":"Akismet","status":"active","version":"5.3","active":true,"toggleable":true})");
    EXPECT_EQ(listed["plugins"][2]["status"], "must-use");
    EXPECT_EQ(listed["plugins"][2]["active"], true);
    // A must-use plug-in is always on: it reports active, yet cannot be toggled.
    EXPECT_EQ(listed["plugins"][2]["toggleable"], false);

    auto [set_status, set] = Call("PUT", "/api/projects/shop/plugins/akismet", R"({"active":false})");
    EXPECT_EQ(set_status, 200) << set.dump();
    EXPECT_EQ(set["ok"], true);
    EXPECT_EQ(set["plugins"].size(), 4u);
    // The log shows that the switch really reached WP-CLI, which the reply alone would not prove.
    EXPECT_NE(common::ReadFile(home / "runs.jsonl").value_or("").find("deactivate"), std::string::npos);

    struct Refusal {
        std::string method, target, body, error;
    };
    // The %3D arrives decoded, so the name checked is "--require=x", which a command line would
    // read as an option. The last case leaves its error empty, so only its status is checked.
    const std::vector<Refusal> refusals = {
        {"GET", "/api/projects/plain/plugins", "", "project \"plain\" is not a WordPress site"},
        {"GET", "/api/projects/nope/plugins", "", "project \"nope\" not found"},
        {"PUT", "/api/projects/shop/plugins/a..b", R"({"active":true})", "invalid plugin name \"a..b\""},
        {"PUT", "/api/projects/shop/plugins/--require%3Dx", R"({"active":true})", "invalid plugin name \"--require=x\""},
        {"PUT", "/api/projects/shop/plugins/akismet", R"({"active":"yes"})", ""},
    };
    const std::string runs_before = common::ReadFile(home / "runs.jsonl").value_or("");
    for (const auto& refusal : refusals) {
        auto [code, answer] = Call(refusal.method, refusal.target, refusal.body);
        EXPECT_EQ(code, 500) << refusal.target;
        if (!refusal.error.empty() && answer.is_object()) {
            EXPECT_EQ(answer["error"], refusal.error) << refusal.target;
        }
    }
    // Covers all five refusals at once: none of them may have run WP-CLI, not even to list
    // plug-ins.
    EXPECT_EQ(common::ReadFile(home / "runs.jsonl").value_or(""), runs_before) << "a refused switch runs nothing";
}

TEST_F(SharingTest, TunnelStartListAndStop) {
    auto [none_status, none] = Call("GET", "/api/tunnels");
    EXPECT_EQ(none.dump(), R"({"tunnels":null})");

    auto [refused_status, refused] = Call("POST", "/api/projects/shop/tunnel");
    EXPECT_EQ(refused_status, 500);
    EXPECT_EQ(refused["error"], "Caddy is not running \u2014 start the stack before sharing a project");
    // The refusal has to come before the launch, not after cloudflared was started and stopped
    // again.
    EXPECT_EQ(Starts(), 0);

    StartCaddy();
    auto [plain_status, plain] = Call("POST", "/api/projects/plain/tunnel");
    ASSERT_EQ(plain_status, 200) << plain.dump();
    EXPECT_EQ(plain.dump(), R"({"url":"https://calm-river-12.trycloudflare.com"})");
    // A project without WordPress is shared without writing anything into its folder.
    EXPECT_FALSE(common::Exists(Plugin("plain")));

    auto [shop_status, shop] = Call("POST", "/api/projects/shop/tunnel");
    ASSERT_EQ(shop_status, 200) << shop.dump();
    EXPECT_TRUE(common::Exists(Plugin("shop")));
    auto [again_status, again] = Call("POST", "/api/projects/shop/tunnel");
    EXPECT_EQ(again_status, 500);
    EXPECT_EQ(again["error"], "a tunnel for \"shop\" is already running");
    // One launch for plain and one for shop; the repeated request was turned down before a third.
    EXPECT_EQ(Starts(), 2);

    auto [list_status, list] = Call("GET", "/api/tunnels");
    // Sorted by project name: plain comes first although the manifest lists shop before it.
    EXPECT_EQ(list.dump(), R"({"tunnels":[{"project":"plain","url":"https://calm-river-12.trycloudflare.com"},)"
                           R"({"project":"shop","url":"https://calm-river-12.trycloudflare.com"}]})");

    auto [stop_status, stopped] = Call("DELETE", "/api/projects/shop/tunnel");
    EXPECT_EQ(stopped.dump(), R"({"ok":true})");
    EXPECT_FALSE(common::Exists(Plugin("shop")));
    auto [idle_status, idle] = Call("DELETE", "/api/projects/shop/tunnel");
    EXPECT_EQ(idle.dump(), R"({"ok":true})") << "a project without a tunnel stops fine";

    // A project dropped from the manifest: its tunnel is still stopped.
    WriteFile(manifest, "projects:\n  shop: {root: www/shop, host: shop.test, php: '8.2'}\n");
    // The tunnel for plain is still running, but its name is no longer in the manifest. Stopping
    // must work from the name alone.
    auto [gone_status, gone] = Call("DELETE", "/api/projects/plain/tunnel");
    EXPECT_EQ(gone.dump(), R"({"ok":true})");
    // Shop was stopped earlier and plain just now, so the list is back to null.
    EXPECT_EQ(Call("GET", "/api/tunnels").second.dump(), R"({"tunnels":null})");
}

}  // namespace
}  // namespace tamberlode::webui
