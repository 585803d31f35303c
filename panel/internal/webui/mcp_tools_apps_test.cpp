// The job and tunnel tools: get_job's cursor, and start_tunnel/stop_tunnel
// with a cloudflared of our own and a stand-in Caddy process, answered yes,
// no and without a hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using testing::ErrorText;
using testing::ToolBench;
using namespace std::chrono_literals;

// Calls the job, install and tunnel tools through ToolBench and compares their answers and error
// texts with the exact expected ones. The job test holds a real job open with a flag, so the
// cursor can be checked while the job is running and again after it fails. The install test stays
// with calls that are refused. The tunnel fixture puts a shell script in cloudflared's place and a
// sleeping process in Caddy's, so real processes are started and stopped. The bench records
// questions to the user and notification lines, and empty lists show that a refused call stayed
// quiet.
TEST(MCPJobTool, CursorAndUnknownJobs) {
    Server server;
    TempFolder home;
    server.ManifestPath = home / "config/tamberlode.yaml";
    ToolBench bench(server);
    std::atomic<bool> release = false;
    std::string id = jobs::Start([&](const jobs::Progress& progress) -> common::Status {
        progress("one");
        progress("two");
        while (!release) std::this_thread::sleep_for(5ms);
        return common::Fail(common::Errorf("it broke"));
    });
    Json first = Json::object();
    for (int i = 0; i < 6000 && first.value("next", 0) < 2; ++i) {
        first = *bench.Call("get_job", Json{{"id", id}});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(first, Json::parse(fmt::format(R"({{"id":"{}","done":false,"ok":false,"lines":["one","two"],"next":2}})", id)));
    EXPECT_EQ(*bench.Call("get_job", Json{{"id", id}, {"since", 2}}), Json::parse(fmt::format(R"({{"id":"{}","done":false,"ok":false,"lines":[],"next":2}})", id)));
    EXPECT_EQ((*bench.Call("get_job", Json{{"id", id}, {"since", -5}}))["lines"], Json::array());
    EXPECT_EQ((*bench.Call("get_job", Json{{"id", id}, {"since", 99}}))["lines"], Json::array());
    release = true;
    Json last = Json::object();
    for (int i = 0; i < 6000 && !last.value("done", false); ++i) {
        last = *bench.Call("get_job", Json{{"id", id}, {"since", 2}});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["error"], "it broke");
    EXPECT_EQ(ErrorText(bench.Call("get_job", Json{{"id", "nope"}})),
              "no job with id \"nope\" \u2014 jobs are kept for 30 minutes after they finish and are lost when "
              "Tamberlode restarts");
    EXPECT_EQ(ErrorText(bench.Call("list_app_versions", Json{{"app", "WordPress"}})),
              "unknown app \"WordPress\" \u2014 expected wordpress or laravel");
    EXPECT_TRUE(bench.lines.empty());
}

// Walks through toolInstallApp's refusals, from an unknown project to MariaDB not running.
TEST(MCPInstallTool, ChecksBeforeAnythingStarts) {
    Server server;
    TempFolder home;
    server.ManifestPath = home / "config/tamberlode.yaml";
    WriteFile(server.ManifestPath, R"(projects:
  plain:
    root: www/plain
    host: plain.test
    php: "8.2"
  wp:
    root: www/wp
    host: wp.test
    php: "8.2"
    preset: wordpress
)");
    ToolBench bench(server);
    struct Case {
        Json args;
        std::string error;
    };
    // The cases depend on the order of the checks. The version and database cases pass no
    // adminPassword, so they would report that instead if the password were checked earlier. The
    // last two have valid arguments and get as far as startAppInstall; the Laravel one also shows
    // that no password is needed there.
    const Case cases[] = {
        {{{"name", "nope"}}, "no project named \"nope\" \u2014 list_projects shows them all"},
        {{{"name", "plain"}}, "project \"plain\" has preset \"\", which has no installer \u2014 pass app: wordpress or laravel"},
        {{{"name", "plain"}, {"app", "Laravel"}}, "unknown app \"Laravel\" \u2014 expected wordpress or laravel"},
        {{{"name", "wp"}, {"version", "latest"}},
         "invalid wordpress version \"latest\" \u2014 use one from list_app_versions, or leave it empty for the newest"},
        {{{"name", "wp"}, {"db", "my-db"}}, "invalid database name \"my-db\" \u2014 letters, digits and underscore only"},
        {{{"name", "wp"}, {"siteTitle", "a\nb"}, {"adminPassword", "pw"}}, "site title and admin fields must be single-line"},
        {{{"name", "wp"}, {"adminEmail", "a@b.test\r"}, {"adminPassword", "pw"}}, "site title and admin fields must be single-line"},
        {{{"name", "wp"}},
         "adminPassword is required for WordPress \u2014 pass the administrator's password (there is no built-in one), "
         "or ask the user for it"},
        {{{"name", "wp"}, {"version", "6.7"}, {"adminPassword", "pw"}}, "MariaDB isn't running \u2014 start_service mariadb, then try again"},
        {{{"name", "plain"}, {"app", "laravel"}}, "MariaDB isn't running \u2014 start_service mariadb, then try again"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorText(bench.Call("install_app", c.args)), c.error) << c.args.dump();
    EXPECT_TRUE(bench.lines.empty());
    // The refused installs must not have created even the project folder.
    EXPECT_FALSE(common::Exists(home / "www/wp"));
}

// Prints a quick-tunnel address and stays, recording each start.
constexpr std::string_view kCloudflared = R"(#!/bin/sh
echo started >> "$(dirname "$0")/starts"
echo "INF |  https://calm-river-12.trycloudflare.com  |" >&2
exec sleep 1000
)";

// Gives a test one project, a fake cloudflared and a bench. The order of the fields matters: home
// comes first because manifest and root are built from its path, and it is destroyed last.
class MCPTunnelTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Mode 0755 makes the script executable, which starting it as a process requires.
        WriteFile(home / "cloudflared/cloudflared", kCloudflared, 0755);
        // This file is the fixture's only sign of WordPress, since the manifest sets no preset;
        // the checks for the tunnel plugin depend on it.
        WriteFile(home / "www/shop/wp-includes/version.php", "<?php\n$wp_version = '6.5.3';\n");
        WriteFile(manifest, "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.2\"\n");
        server.ManifestPath = manifest;
        bench.emplace(server);
        // The wait is a process-wide setting, so TearDown puts the default back for later tests.
        tunnel::SetURLWait(20s);
    }
    void TearDown() override {
        (void)proc::KillAllTracked(paths::PIDDir(manifest));
        tunnel::SetURLWait(tunnel::kURLWait);
    }
    // A sleeping process recorded in Caddy's PID file is enough for the precheck to count Caddy as
    // running. ASSERT_TRUE leaves only this helper on failure, not the test that called it.
    void StartCaddy() {
        auto started = proc::Start("/bin/sleep", {"1000"}, paths::PIDFile(manifest, "caddy"), "", false, {});
        ASSERT_TRUE(started) << started.error().Message();
    }
    // The script appends one line for a start, so the line count is the number of starts. Before
    // the first one the file is missing, reads as empty and counts as 0.
    int Starts() { return static_cast<int>(common::SplitLines(common::ReadFile(home / "cloudflared/starts").value_or("")).size()); }
    std::string Plugin() { return home / "www/shop/wp-content/mu-plugins/tamberlode-tunnel.php"; }

    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    ScopedEnv root{"TAMBERLODE_CLOUDFLARED_ROOT", home / "cloudflared"};
    Server server;
    // Optional so that it can be built after ManifestPath is set, and replaced in mid-test by a
    // bench with empty records.
    std::optional<ToolBench> bench;
};

// Goes through start_tunnel's steps in order, removing one obstacle at a time, then shares the
// project twice and stops it twice.
TEST_F(MCPTunnelTools, AskedBeforeGoingPublic) {
    Json shop{{"name", "shop"}};
    EXPECT_EQ(ErrorText(bench->Call("start_tunnel", Json{{"name", "nope"}})),
              "no project named \"nope\" \u2014 list_projects shows them all");
    EXPECT_EQ(ErrorText(bench->Call("start_tunnel", shop)),
              "Caddy isn't running, so there is nothing to share \u2014 start_service caddy (or sync) first");
    StartCaddy();
    {
        // Both places are redirected, because a cloudflared installed on the machine could
        // otherwise be found through PATH. The old values return at the closing brace, before the
        // consent checks.
        ScopedEnv missing{"TAMBERLODE_CLOUDFLARED_ROOT", home / "none"};
        ScopedEnv path{"PATH", home / "none"};
        EXPECT_EQ(ErrorText(bench->Call("start_tunnel", shop)),
                  "Cloudflare Tunnel (cloudflared) isn't installed \u2014 the user can add it from Tamberlode \u203a "
                  "Settings \u203a Components");
    }
    // None of the three refusals so far may have reached the user.
    EXPECT_TRUE(bench->questions.empty());

    bench->Answer(false);
    EXPECT_EQ(ErrorText(bench->Call("start_tunnel", shop)), kUserDeclined);
    // Without a hook the call is declined as well, but no question is recorded. That is why two
    // declined calls leave exactly one question below.
    bench->NoHook();
    EXPECT_EQ(ErrorText(bench->Call("start_tunnel", shop)), kUserDeclined);
    EXPECT_EQ(Starts(), 0);
    ASSERT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(bench->questions[0].title, "Share shop publicly?");
    EXPECT_EQ(bench->questions[0].message,
              "An AI agent wants to publish shop.test on a public Cloudflare URL. Anyone with the link can reach this "
              "local site until sharing is stopped.");
    EXPECT_TRUE(bench->lines.empty());

    // A fresh bench, so the count starts at zero. The cancelled call does record its question, yet
    // it ends as declined and starts no process.
    bench.emplace(server);
    bench->Cancel(true);
    EXPECT_EQ(ErrorText(bench->Call("start_tunnel", shop)), kUserDeclined);
    EXPECT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(Starts(), 0);

    // Another fresh bench, left at its default answer, which is yes.
    bench.emplace(server);
    auto shared = bench->Call("start_tunnel", shop);
    ASSERT_TRUE(shared) << ErrorText(shared);
    EXPECT_EQ(*shared, Json::parse(R"({"project":"shop","url":"https://calm-river-12.trycloudflare.com"})"));
    EXPECT_TRUE(common::Exists(Plugin()));
    auto again = bench->Call("start_tunnel", shop);
    ASSERT_TRUE(again) << ErrorText(again);
    // The second call finds the running tunnel, so the counts of starts and questions below both
    // stay at 1.
    EXPECT_EQ((*again)["alreadyRunning"], true);
    EXPECT_EQ(Starts(), 1);
    EXPECT_EQ(bench->questions.size(), 1u);

    auto stopped = bench->Call("stop_tunnel", shop);
    ASSERT_TRUE(stopped) << ErrorText(stopped);
    EXPECT_EQ(*stopped, Json::parse(R"({"project":"shop"})"));
    EXPECT_FALSE(common::Exists(Plugin()));
    // The second stop succeeds although nothing is shared any more, and it adds no line: the list
    // below holds "Stopped sharing shop" once.
    ASSERT_TRUE(bench->Call("stop_tunnel", shop));
    EXPECT_EQ(bench->lines, (std::vector<std::string>{"Shared shop at https://calm-river-12.trycloudflare.com",
                                                      "Stopped sharing shop"}));
    EXPECT_EQ(ErrorText(bench->Call("stop_tunnel", Json{{"name", "../x"}})),
              "no project named \"../x\" \u2014 list_projects shows them all");
}

}  // namespace
}  // namespace tamberlode::webui
