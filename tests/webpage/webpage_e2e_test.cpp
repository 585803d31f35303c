// The control panel's page on a real stack: the stack of the fixture is
// started through the launchers, then the browser test (node) starts the test
// server on its manifest and drives the page in headless chromium.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "stack_fixture.hpp"

namespace {

using namespace std::chrono_literals;

std::string Logs(const stacktest::Stack& stack) {
    std::string text;
    for (std::string name : {"caddy", "php-8.2", "mariadb", "redis"}) {
        text += "== " + name + "\n" +
                common::ReadFile(tamberlode::paths::LogFile(stack.manifest, name)).value_or("(no log)") + "\n";
    }
    return text;
}

// Runs one browser test file of this folder on a fresh stack.
void RunBrowserTest(const std::string& file) {
    if (!common::Exists(std::string(PAGE_WEB_DIR) + "/node_modules/playwright-core") || !common::Exists("/usr/bin/chromium")) {
        GTEST_SKIP() << "playwright-core (npm ci in panel/internal/webui/web, run by scripts/setup) or chromium is missing";
    }
    common::testing::TempFolder home;
    auto prepared = stacktest::Prepare(home.path());
    ASSERT_TRUE(prepared) << prepared.error().Message();
    auto started = stacktest::StartThroughLaunchers(*prepared);
    ASSERT_TRUE(started) << started.error().Message() << Logs(*prepared);
    ASSERT_TRUE(stacktest::WaitReady(*prepared, 60s)) << Logs(*prepared);

    common::RunOptions options;
    options.argv = {"node", "--test", "--test-reporter=spec", "--test-concurrency=1", file};
    options.working_folder = WEBPAGE_TEST_DIR;
    options.environment_overrides = {
        std::string("PANELSERVER=") + PANELSERVER_PATH,
        "MANIFEST=" + prepared->manifest,
        "STACK_HOME=" + prepared->home,
        std::string("WEB_DIR=") + PAGE_WEB_DIR,
        std::string("ARTIFACTS=") + ARTIFACTS_DIR,
    };
    options.merge_output = true;
    options.timeout = 260s;
    auto ran = common::RunProcess(options);
    (void)stacktest::StopTracked(*prepared);
    ASSERT_TRUE(ran) << ran.error().Message();
    std::printf("%s\n", ran->output.c_str());  // the browser test's own report, skips included
    EXPECT_TRUE(ran->Success()) << ran->Outcome() << "\n" << ran->output << "\n" << Logs(*prepared);
}

TEST(WebPage, InChromium) { RunBrowserTest("webpage_test.mjs"); }

// The Settings page, the PHP version pages and the MCP tab.
TEST(WebPage, SettingsInChromium) { RunBrowserTest("settings_test.mjs"); }

// A day's usual tasks: polls, menus, the dock editor, Updates, the smaller
// messages and the look at 1200×800 and 900×600.
TEST(WebPage, DailyUseInChromium) { RunBrowserTest("daily_test.mjs"); }

}  // namespace
