// The test listener: only the run's token and a loopback Host get through.
#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/testing.hpp"
#include "launch.hpp"

namespace {

// Runs the real panelserver once and sends it a table of requests that differ in token, Host,
// Origin and method, comparing each status with the one the guard should give.
TEST(PanelserverTest, OnlyTheTokenAndALoopbackHostAreServed) {
    common::testing::TempFolder home;
    // The folder is declared before the panel, so it is destroyed after it: the server has been
    // stopped and waited for by then.
    auto panel = panelserver::Launch(PANELSERVER_PATH, common::path::Join(home.path(), "config/tamberlode.yaml"));
    ASSERT_TRUE(panel) << panel.error().Message();
    EXPECT_EQ(panel->url, "http://127.0.0.1:" + std::to_string(panel->port));
    ASSERT_EQ(panel->token.size(), 48u);

    const std::string port = std::to_string(panel->port);
    std::string off_by_one = panel->token;
    // Swapping the last character for a different digit keeps the length at 48, so this token is
    // wrong by its content alone.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    struct Case {
        std::string method, token, host, origin;
        int status;
    };
    // The long token has 49 characters and the short one 47. In "127.0.0.1.evil.test" the loopback
    // address is only a prefix, which must not be enough.
    const Case cases[] = {
        {"GET", "", "127.0.0.1:" + port, "", 401},
        {"GET", off_by_one, "127.0.0.1:" + port, "", 401},
        {"GET", panel->token + "0", "127.0.0.1:" + port, "", 401},
        {"GET", panel->token.substr(1), "127.0.0.1:" + port, "", 401},
        // A name of another site rebound to 127.0.0.1: its page's Origin
        // matches its Host, so only the Host check stands in its way.
        {"GET", panel->token, "evil.test:" + port, "http://evil.test:" + port, 403},
        {"POST", panel->token, "evil.test:" + port, "http://evil.test:" + port, 403},
        {"GET", panel->token, "127.0.0.1.evil.test:" + port, "", 403},
        {"GET", panel->token, "127.0.0.1:" + port, "", 200},
        {"GET", panel->token, "localhost:" + port, "", 200},
        {"POST", panel->token, "localhost:" + port, "http://localhost:" + port, 200},
    };
    for (const auto& item : cases) {
        common::http::FetchOptions options;
        options.method = item.method;
        // An empty token or origin leaves the header out instead of sending it empty.
        if (!item.token.empty()) options.headers.emplace_back("X-Tamberlode-Token", item.token);
        // The connection still goes to the panel's own URL, so the foreign names are never looked
        // up.
        options.headers.emplace_back("Host", item.host);
        if (!item.origin.empty()) options.headers.emplace_back("Origin", item.origin);
        auto answer = common::http::Fetch(panel->url + "/", options);
        ASSERT_TRUE(answer) << answer.error().Message();
        EXPECT_EQ(answer->status, item.status) << item.method << " token " << item.token << " Host " << item.host;
        if (item.status == 200) {
            EXPECT_NE(answer->body.find("Tamberlode"), std::string::npos);
        }
    }
}

}  // namespace
