// The PHP routes against the real stack (Caddy, PHP-FPM 8.2, MariaDB, Redis)
// in a private network namespace: a change reaches the running pool (a new
// master, and the page served through Caddy shows it), a refused change
// leaves the php.ini and the pool alone, and the worker count restarts the
// pools with the new count. Also the settings save starting the MCP listener
// on its default port, which only a private namespace may take.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::path::Join;

class PHPStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = stacktest::Prepare(home_.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack_ = *prepared;
        common::testing::WriteFile(Join(home_.path(), "www/shop/limit.php"),
                                   "<?php echo 'memory ', ini_get('memory_limit'), ' upload ', "
                                   "ini_get('upload_max_filesize'), \"\\n\";\n");
        reconcile::Platform platform;
        platform.mysql_socket_link = stack_.mysql_socket_link;
        reconcile::SetPlatform(platform);
        server_.ManifestPath = stack_.manifest;
    }
    void TearDown() override {
        auto manifest = manifest::Load(stack_.manifest);
        if (manifest) (void)reconcile::Stop(*manifest);
    }

    common::Json Call(std::string_view method, std::string_view target, std::string body, int want = 200) {
        Response response = router_.Serve(Request::Make(method, target, std::move(body)));
        EXPECT_EQ(response.status, want) << method << " " << target << ": " << response.body;
        return common::Json::parse(response.body);
    }
    std::string Ini() { return common::ReadFile(Join(stack_.php_root, "8.2/php.ini")).value_or("<unreadable>"); }
    std::string Pool() { return common::ReadFile(Join(paths::PHPFPM(stack_.manifest), "php-fpm-8.2.conf")).value_or(""); }
    int Master() { return stacktest::ServicePID(stack_, "php-8.2"); }
    std::string Page() { return stacktest::Page(stack_, "shop.test", "/limit.php"); }
    bool Served(std::string_view wanted) {
        return common::testing::WaitFor([&] { return Page().find(wanted) != std::string::npos; }, std::chrono::seconds(30));
    }

    common::testing::TempFolder home_;
    stacktest::Stack stack_;
    Server server_;
    common::http::Router router_ = server_.Handler();
};

TEST_F(PHPStackTest, ChangesReachTheRunningPool) {
    {
        auto manifest = manifest::Load(stack_.manifest);
        ASSERT_TRUE(manifest);
        std::vector<std::string> lines;
        auto synced = reconcile::Run(*manifest, true, [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(synced) << synced.error().Message() << "\n" << common::Join(lines, "\n");
    }
    ASSERT_TRUE(Served("memory ")) << Page();
    const int first = Master();
    ASSERT_GT(first, 0);

    auto changed = Call("PUT", "/api/php/8.2/settings", R"({"values": {"memory_limit": "345M"}})");
    EXPECT_EQ(changed["restarted"], true) << changed.dump();
    const int second = Master();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first) << "a new master";
    EXPECT_FALSE(proc::IsAlive(first, 0));
    EXPECT_TRUE(Served("memory 345M")) << Page();

    // A value with a line break is refused before anything is written.
    const std::string ini = Ini();
    auto refused = Call("PUT", "/api/php/8.2/settings",
                        R"({"extensions": {"intl": true}, "values": {"memory_limit": "256M\nauto_prepend_file=/tmp/x"}})", 500);
    EXPECT_EQ(refused["error"], "memory_limit: value can't span lines");
    EXPECT_EQ(Ini(), ini);
    EXPECT_EQ(Master(), second) << "no restart";

    // The version's own value survives a defaults change; the others apply.
    auto defaults = Call("PUT", "/api/php/defaults", R"({"defaults": {"memory_limit": "999M", "upload_max_filesize": "55M"}})");
    EXPECT_EQ(defaults["changed"], common::Json::array({"8.2"})) << defaults.dump();
    EXPECT_EQ(defaults["restarted"], true) << defaults.dump();
    EXPECT_FALSE(defaults.contains("error")) << defaults.dump();
    EXPECT_TRUE(Served("memory 345M upload 55M")) << Page();
    const int third = Master();
    EXPECT_NE(third, second);

    // Workers: 17 is refused with nothing changed; 6 restarts the pool with 6.
    const std::string manifest = common::ReadFile(stack_.manifest).value_or("");
    auto too_many = Call("PUT", "/api/php/workers", R"({"workers": 17})", 500);
    EXPECT_EQ(too_many["error"], "php_workers must be between 1 and 16, got 17");
    EXPECT_EQ(common::ReadFile(stack_.manifest).value_or(""), manifest);
    EXPECT_EQ(Master(), third);

    auto workers = Call("PUT", "/api/php/workers", R"({"workers": 6})");
    EXPECT_FALSE(workers["sync"].contains("error")) << workers.dump();
    EXPECT_EQ(workers["workers"]["workers"], 6);
    EXPECT_EQ(workers["workers"]["activeVersions"], 1);
    EXPECT_EQ(workers["workers"]["overrides"], common::Json::array());
    EXPECT_NE(Master(), third);
    EXPECT_NE(Pool().find("pm.max_children = 6\n"), std::string::npos) << Pool();
    EXPECT_TRUE(Served("memory 345M")) << Page();

    // An empty change still restarts the running pool.
    const int fourth = Master();
    auto nothing = Call("PUT", "/api/php/8.2/settings", "{}");
    EXPECT_EQ(nothing["restarted"], true);
    EXPECT_NE(Master(), fourth);

    // The raw php.ini replaced while the pool runs: restarted, and served.
    std::string text = Ini();
    text += "\nmemory_limit = 123M\n";
    auto raw = Call("PUT", "/api/php/8.2/ini", common::Json{{"content", text}}.dump());
    EXPECT_EQ(raw, (common::Json{{"ok", true}, {"restarted", true}}));
    EXPECT_TRUE(Served("memory 123M")) << Page();
}

// Saving the settings with only MCP switched on stores every other key at
// its default and starts the listener on the default port.
TEST(SettingsStackTest, MCPSwitchedOnAloneListensOnTheDefaultPort) {
    common::testing::TempFolder home;
    Server server;
    server.ManifestPath = Join(home.path(), "config/tamberlode.yaml");
    auto router = server.Handler();
    Response saved = router.Serve(Request::Make("PUT", "/api/settings", R"({"mcpEnabled": true})"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    common::Json status = server.MCPStatusNow();
    EXPECT_EQ(status["running"], true) << status.dump();
    EXPECT_EQ(status["port"], 47800);
    settings::Settings expected = settings::Defaults();
    expected.MCPEnabled = true;
    EXPECT_EQ(settings::Load(server.ManifestPath), expected);
    server.StopMCP();
}

}  // namespace
}  // namespace tamberlode::webui
