// The MCP endpoint on a real stack: the panel's listener started from its
// settings, then the protocol's own client and conformance runner (node)
// against it. The token reaches them through the environment only.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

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

class MCPEndToEnd : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    std::optional<stacktest::Stack> stack;
    tamberlode::webui::Server server;
    std::string token;

    void SetUp() override {
        if (!common::Exists(std::string(MCP_TESTS_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
            GTEST_SKIP() << "the MCP test client is not installed: run scripts/setup (npm ci in tests/mcp)";
        }
        auto prepared = stacktest::Prepare(home.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack = *prepared;
        auto started = stacktest::StartThroughLaunchers(*stack);
        ASSERT_TRUE(started) << started.error().Message() << Logs(*stack);
        ASSERT_TRUE(stacktest::WaitReady(*stack, 60s)) << Logs(*stack);
        auto config = tamberlode::settings::Load(stack->manifest);
        config.MCPEnabled = true;
        ASSERT_TRUE(tamberlode::settings::Save(stack->manifest, config));
        server.ManifestPath = stack->manifest;
        server.ApplyMCP();
        auto status = server.MCPStatusNow();
        ASSERT_TRUE(status["running"].get<bool>()) << status.dump();
        token = status["token"].get<std::string>();
    }

    void TearDown() override {
        if (IsSkipped()) return;
        server.StopMCP();
        if (stack) (void)stacktest::StopTracked(*stack);
    }

    void RunNode(const std::string& file) {
        common::RunOptions options;
        options.argv = {"node", "--test", "--test-reporter=spec", file};
        options.working_folder = MCP_TESTS_DIR;
        options.environment_overrides = {
            "MCP_URL=http://127.0.0.1:47800/mcp",
            "MCP_TOKEN=" + token,
            "MCP_GOLDEN=" + std::string(MCP_TESTS_DIR) + "/tools.golden.json",
        };
        if (const char* update = std::getenv("MCP_UPDATE_GOLDEN")) {
            options.environment_overrides.push_back(std::string("MCP_UPDATE_GOLDEN=") + update);
        }
        options.merge_output = true;
        options.timeout = 240s;
        auto ran = common::RunProcess(options);
        ASSERT_TRUE(ran) << ran.error().Message();
        EXPECT_TRUE(ran->Success()) << ran->Outcome() << "\n" << ran->output << "\n" << Logs(*stack);
    }
};

TEST_F(MCPEndToEnd, SDKClient) { RunNode("sdk.test.mjs"); }

TEST_F(MCPEndToEnd, Conformance) { RunNode("conformance.test.mjs"); }

}  // namespace
