// The MCP endpoint on a real stack: the panel's listener started from its
// settings, then the protocol's own client and conformance runner (node)
// against it. The token reaches them through the environment only.
#include <gtest/gtest.h>

#include <mutex>

#include "common/file.hpp"
#include "common/http/server.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace {

using namespace std::chrono_literals;

std::string Logs(const stacktest::Stack& stack) {
    std::string text;
    for (std::string name : {"mcp", "php-8.2", "mariadb", "redis", "caddy"}) {
        text += "== " + name + "\n" +
                common::ReadFile(tamberlode::paths::LogFile(stack.manifest, name)).value_or("(no log)") + "\n";
    }
    return text;
}

// Prints a quick-tunnel address and stays.
constexpr std::string_view kCloudflared = R"(#!/bin/sh
echo "INF |  https://calm-river-12.trycloudflare.com  |" >&2
exec sleep 1000
)";

class MCPEndToEnd : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    common::testing::TempFolder standins;
    std::optional<stacktest::Stack> stack;
    tamberlode::webui::Server server;
    std::string token;
    // Guards questions, which the approval hook fills while the node script runs and the test body
    // reads afterwards.
    std::mutex mu;
    std::vector<std::string> questions;
    std::unique_ptr<common::http::Server> mailpit;
    // Both variables point into standins, so they must be declared after it: members are built in
    // this order and destroyed in reverse, which ends the overrides before the folder goes.
    common::testing::ScopedEnv wpcli{"TAMBERLODE_WPCLI_ROOT", standins / "wp-cli"};
    common::testing::ScopedEnv cloudflared{"TAMBERLODE_CLOUDFLARED_ROOT", standins / "cloudflared"};

    // Stand-ins for WP-CLI, cloudflared and Mailpit's API; the approval hook
    // says yes and keeps each question's title.
    void StandIns() {
        auto wp = common::ReadFile(TL_SOURCE_DIR "/panel/internal/wp/testdata/wp-cli-standin.php");
        ASSERT_TRUE(wp);
        common::testing::WriteFile(standins / "wp-cli/wp-cli.phar", *wp);
        // Needs the executable mode because it is a shell script meant to be run as a program.
        common::testing::WriteFile(standins / "cloudflared/cloudflared", kCloudflared, 0755);
        common::http::Router router;
        router.Handle("GET /mailpit/api/v1/messages", [](const common::http::Request&) {
            return common::http::Response::JSON(
                200, R"({"total":1,"unread":1,"messages":[{"ID":"m1","Read":false,"From":{"Name":"","Address":"wp@blog.test"},)"
                     R"("To":[{"Name":"Ann","Address":"ann@example.com"}],"Subject":"Reset","Created":"2026-12-17T10:00:00Z","Attachments":0}]})");
        });
        router.Handle("GET /mailpit/api/v1/message/{id}", [](const common::http::Request& request) {
            return common::http::Response::JSON(
                200, common::Json{{"ID", request.Param("id")}, {"From", {{"Address", "wp@blog.test"}}}, {"To", nullptr},
                                  {"Subject", "Reset"}, {"Date", "2026-12-17T10:00:00Z"}, {"Text", "link"}}.dump());
        });
        auto started = common::http::Server::Start(std::move(router));
        ASSERT_TRUE(started) << started.error().Message();
        mailpit = std::move(*started);
        tamberlode::webui::mailpitAPIBase = fmt::format("http://127.0.0.1:{}/mailpit/api/v1/", mailpit->Port());
        server.ConfirmMCP = [this](const std::string& title, const std::string&) {
            std::lock_guard lock(mu);
            questions.push_back(title);
            return true;
        };
    }

    void SetUp() override {
        // Without the installed client the test is skipped before anything is started. GTEST_SKIP
        // returns from SetUp only, and gtest still calls TearDown, hence the check there.
        if (!common::Exists(std::string(MCP_TESTS_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
            GTEST_SKIP() << "the MCP test client is not installed: run scripts/setup (npm ci in tests/mcp)";
        }
        auto prepared = stacktest::Prepare(home.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack = *prepared;
        auto started = stacktest::StartThroughLaunchers(*stack);
        ASSERT_TRUE(started) << started.error().Message() << Logs(*stack);
        ASSERT_TRUE(stacktest::WaitReady(*stack, 60s)) << Logs(*stack);
        // The setting is loaded, changed and saved back so that the other settings keep their
        // values. It has to be on disk before ApplyMCP, as the server is given only the manifest's
        // path.
        auto config = tamberlode::settings::Load(stack->manifest);
        config.MCPEnabled = true;
        ASSERT_TRUE(tamberlode::settings::Save(stack->manifest, config));
        server.ManifestPath = stack->manifest;
        // Comes before ApplyMCP so that the hook and Mailpit's address are set before the listener
        // can take a request.
        StandIns();
        server.ApplyMCP();
        auto status = server.MCPStatusNow();
        // Stops here with the full status if the listener did not start; the token is read only
        // from a running one.
        ASSERT_TRUE(status["running"].get<bool>()) << status.dump();
        token = status["token"].get<std::string>();
    }

    void TearDown() override {
        if (IsSkipped()) return;
        server.StopMCP();
        if (mailpit) mailpit->Shutdown();
        tamberlode::webui::mailpitAPIBase = "http://127.0.0.1:8025/mailpit/api/v1/";
        if (stack) (void)stacktest::StopTracked(*stack);
    }

    void RunNode(const std::string& file) {
        common::RunOptions options;
        options.argv = {"node", "--test", "--test-reporter=spec", file};
        options.working_folder = MCP_TESTS_DIR;
        // The address is fixed, so the listener must be on port 47800 for the script to reach it.
        options.environment_overrides = {
            "MCP_URL=http://127.0.0.1:47800/mcp",
            "MCP_TOKEN=" + token,
            "MCP_GOLDEN=" + std::string(MCP_TESTS_DIR) + "/tools.golden.json",
        };
        // Passed on only when set, so that a developer can ask the script for new golden output
        // from outside.
        if (const char* update = std::getenv("MCP_UPDATE_GOLDEN")) {
            options.environment_overrides.push_back(std::string("MCP_UPDATE_GOLDEN=") + update);
        }
        options.merge_output = true;
        options.timeout = 240s;
        auto ran = common::RunProcess(options);
        ASSERT_TRUE(ran) << ran.error().Message();
        // An expectation, not an assertion, so SDKClient still compares its questions after a
        // failed script and both results show.
        EXPECT_TRUE(ran->Success()) << ran->Outcome() << "\n" << ran->output << "\n" << Logs(*stack);
    }
};

TEST_F(MCPEndToEnd, SDKClient) {
    RunNode("sdk.test.mjs");
    // The comparison is exact, so the order of the script's calls matters, and a new call that
    // asks for approval needs its title added here.
    std::lock_guard lock(mu);
    EXPECT_EQ(questions, (std::vector<std::string>{"Serve blog under other domains?", "Replace blog.sql?",
                                                   "Drop database copy_db?", "Run a WP-CLI command?",
                                                   "Share blog publicly?", "Remove project blog?"}));
}

TEST_F(MCPEndToEnd, Conformance) { RunNode("conformance.test.mjs"); }

}  // namespace
