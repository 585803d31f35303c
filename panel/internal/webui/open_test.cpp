/*
 * Drives POST /api/open through the server's own router in a temporary home folder and compares
 * status and body exactly. A recording starter stands in for the desktop launch, so the test also
 * sees which targets reached a start.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/testing.hpp"
#include "opener/opener.hpp"
#include "webui/webui.hpp"

namespace tamberlode::webui {
namespace {

TEST(Open, AnswersTheActionResultWithTheOpenersError) {
    common::testing::TempFolder home;
    common::testing::ScopedEnv variable("TAMBERLODE_HOME", home.path());
    common::testing::WriteFile(home / "config/tamberlode.yaml", "");
    common::testing::MakeFolder(home / "www");
    std::vector<std::vector<std::string>> started;
    opener::SetStarter([&](const opener::Launch& launch) -> common::Status {
        started.push_back(launch.argv);
        return {};
    });
    Server server;
    server.ManifestPath = home / "config/tamberlode.yaml";
    // The handler asks about trust for every target, so the answer is fixed here.
    server.isTrusted = [](const std::string&) { return false; };
    auto router = server.Handler();
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // An opener's refusal is still a 200, with its text in the body's error member.
    const Case cases[] = {
        {"/api/open?target=root", 200, "{\"steps\":null}\n"},
        {"/api/open?target=files", 200, "{\"steps\":null,\"error\":\"unknown open target \\\"files\\\"\"}\n"},
        {"/api/open?target=project&name=missing", 200,
         "{\"steps\":null,\"error\":\"unknown project \\\"missing\\\"\"}\n"},
    };
    for (const auto& test : cases) {
        auto response = router.Serve(common::http::Request::Make("POST", test.target));
        EXPECT_EQ(response.status, test.status) << test.target;
        EXPECT_EQ(response.body, test.body) << test.target;
    }
    // The two refused targets must not have started anything.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", home / "www"}));
    // The lambda holds a reference to the local vector, so it is unset before the vector goes.
    opener::SetStarter(nullptr);
}

}  // namespace
}  // namespace tamberlode::webui
