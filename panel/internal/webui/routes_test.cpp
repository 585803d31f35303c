// The handler as the window and the test listener see it: the guard, the
// route table's method and path rules, body caps and the static routes.
#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/testing.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

struct Served {
    int status = 0;
    std::string type;
    std::string body;
};

// The given headers replace whatever Request::Make set, so a test sees just the ones it passes.
// Only the in-memory body is returned: a reply that streams, as handleQuit's does, would come back
// with an empty body.
Served Call(const common::http::Router& router, std::string_view method, std::string_view target,
            common::http::Headers headers = {}, std::string body = {}) {
    Request request = Request::Make(method, target, std::move(body));
    request.headers = std::move(headers);
    Response response = router.Serve(std::move(request));
    return {response.status, response.Header("Content-Type"), response.body};
}

// The router's handlers hold a pointer to the server, so the server is declared first; members are
// destroyed in reverse order and the router goes before it.
class RoutesTest : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    Server server;
    common::http::Router router;

    void SetUp() override {
        // The manifest lies inside the temporary folder, so handlers that load or create it leave
        // the user's own configuration alone.
        server.ManifestPath = common::path::Join(home.path(), "config/tamberlode.yaml");
        router = server.Handler();
    }
};

TEST_F(RoutesTest, GuardMethodsAndCaps) {
    // Compared as text with the host and port of each Origin. No socket is opened; requests go
    // straight into the router.
    const std::string host = "127.0.0.1:47000";
    const std::string page = "<title>Tamberlode</title>";
    const std::string too_large = "{\"error\":\"http: request body too large\"}\n";
    struct Case {
        std::string method, target, origin, host;
        std::string body;
        int status;
        std::string contains;
    };
    const Case cases[] = {
        // The cross-origin guard: only changing requests of another origin are refused.
        {"POST", "/", "http://evil.test", host, "", 403, "cross-origin request rejected\n"},
        {"GET", "/", "http://evil.test", host, "", 200, page},
        {"HEAD", "/", "http://evil.test", host, "", 200, ""},
        {"POST", "/", "null", host, "", 403, "cross-origin request rejected"},
        {"POST", "/", "http://127.0.0.1:47001", host, "", 403, "cross-origin request rejected"},
        {"POST", "/", "http://[::1", host, "", 403, "cross-origin request rejected"},
        {"POST", "/", "http://127.0.0.1:47000/", host, "", 200, page},
        {"PUT", "/", "http://user@127.0.0.1:47000", host, "", 200, page},
        {"POST", "/", "", host, "", 200, page},
        {"DELETE", "/", "", "", "", 200, page},
        // Methods: a route that checks its own answers with its text; a
        // pattern taken under another method falls to the file server.
        {"GET", "/api/quit", "", host, "", 405, "POST only\n"},
        {"GET", "/api/sync", "", host, "", 405, "POST only\n"},
        {"PUT", "/api/doctor", "", host, "", 405, "POST only\n"},
        {"GET", "/api/stop", "", host, "", 405, "POST only\n"},
        {"GET", "/api/install", "", host, "", 405, "POST only\n"},
        {"GET", "/api/trust", "", host, "", 405, "POST or DELETE only\n"},
        // Only those: the other POST routes leave a GET to the file server.
        {"GET", "/api/detect", "", host, "", 404, "404 page not found"},
        {"GET", "/api/service", "", host, "", 404, "404 page not found"},
        {"GET", "/api/self-update", "", host, "", 404, "404 page not found"},
        {"GET", "/api/caddy-config-error/dismiss", "", host, "", 404, "404 page not found"},
        {"DELETE", "/api/projects", "", host, "", 404, "404 page not found"},
        {"GET", "/api/no-such-route", "", host, "", 404, "404 page not found"},
        {"GET", "/../../etc/passwd", "", host, "", 301, ""},
        // Bodies over the cap are answered in JSON without reaching a handler.
        {"POST", "/", "", host, std::string(64 << 10, 'x'), 200, page},
        {"POST", "/", "", host, std::string((64 << 10) + 1, 'x'), 413, too_large},
        {"POST", "/api/quit", "http://evil.test", host, std::string((64 << 10) + 1, 'x'), 413, too_large},
        // Static routes.
        {"GET", "/index.html", "", host, "", 200, page},
        {"GET", "/logos/redis.png", "", host, "", 200, "\x89PNG"},
        {"GET", "/logos/unknown.png", "", host, "", 404, "404 page not found"},
        {"GET", "/logos/", "", host, "", 200, "<a href=\"wp-cli.png\">wp-cli.png</a>"},
        {"GET", "/appicon.png", "", host, "", 200, "\x89PNG"},
        {"GET", "/nothing/", "", host, "", 404, "404 page not found"},
    };
    // All rows run against one server and router, so a row must not leave behind state that
    // changes a later answer.
    for (const auto& item : cases) {
        common::http::Headers headers;
        if (!item.host.empty()) headers.emplace_back("Host", item.host);
        // A blank origin in a row means that no Origin header is sent at all, which the guard lets
        // through.
        if (!item.origin.empty()) headers.emplace_back("Origin", item.origin);
        Served served = Call(router, item.method, item.target, headers, item.body);
        SCOPED_TRACE(item.method + " " + item.target + " Origin: " + item.origin);
        EXPECT_EQ(served.status, item.status);
        // A row names only a part of the body, since whole pages and images would be unwieldy
        // here; a failure prints the first 200 bytes.
        EXPECT_NE(served.body.find(item.contains), std::string::npos) << served.body.substr(0, 200);
        // The 413 is built by writeError and is therefore JSON, unlike the plain texts of the 403
        // and 405 answers.
        if (item.status == 413) {
            EXPECT_EQ(served.type, "application/json");
        }
    }
}

TEST_F(RoutesTest, StaticAnswersCarryTheirTypes) {
    Request request = Request::Make("GET", "/appicon.png");
    Response icon = router.Serve(request);
    EXPECT_EQ(icon.Header("Content-Type"), "image/png");
    // 86400 seconds is one day.
    EXPECT_EQ(icon.Header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(router.Serve(Request::Make("GET", "/")).Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(router.Serve(Request::Make("GET", "/logos/php.png")).Header("Content-Type"), "image/png");
    // The page's files forbid inline script.
    std::string policy = router.Serve(Request::Make("GET", "/")).Header("Content-Security-Policy");
    // The semicolon belongs to the check: with it, 'self' has to be the last source of the
    // directive, so a further source added after it fails the test.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    // Searches the whole policy, so inline styles may not be allowed either.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(router.Serve(Request::Make("GET", "/app.js")).Header("Content-Type"), "text/javascript; charset=utf-8");
}

// A handler that throws, or whose reply cannot be built, answers a JSON
// error rather than an empty success.
TEST(RepliesTest, ActionResultsAndErrorsAreJSON) {
    // A result without steps gives null, not an empty array, and has no "error" key.
    EXPECT_EQ(writeAction({}).body, "{\"steps\":null}\n");
    // The step reported before the failure has to survive beside the error.
    actionResult done = runAction([](const Progress& progress) -> common::Status {
        progress("Stopping tracked processes...");
        return common::Fail(common::Error("stopping processes: no"));
    });
    EXPECT_EQ(writeAction(done).body, "{\"steps\":[\"Stopping tracked processes...\"],\"error\":\"stopping processes: no\"}\n");
    Response failed = writeError(common::Error("no \"manifest\""));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"no \\\"manifest\\\"\"}\n");
    // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, written as EF BF BD, so the
    // reply can still be built.
    EXPECT_EQ(writeJSON(common::Json("caf\xff")).body, "\"caf\xef\xbf\xbd\"\n");
}

TEST(RepliesTest, RequestBodiesDecodeWithANestingLimit) {
    // The brackets inside the string do not count; the real depth is three.
    EXPECT_TRUE(decodeRequest(Request::Make("PUT", "/", R"({"a":[1,{"b":"[[[["}]})")));
    // Exactly 64 levels are the deepest that pass; the extra pair around the same text below makes
    // 65.
    std::string deep = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(decodeRequest(Request::Make("PUT", "/", deep)));
    auto too_deep = decodeRequest(Request::Make("PUT", "/", "[" + deep + "]"));
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().Message().starts_with("decoding request: ")) << too_deep.error().Message();
    // The nesting is fine here, so this error comes from the parser, which meets the end of the
    // body inside a string.
    auto cut = decodeRequest(Request::Make("PUT", "/", R"({"defaultPHP":"8.)"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Message().starts_with("decoding request: ")) << cut.error().Message();
}

// A body that fails to parse is quoted in the error by a short prefix only,
// cut on a character boundary; a short token stays whole.
TEST_F(RoutesTest, DecodeErrorsQuoteAShortPrefixOfTheBody) {
    const std::string secret = "SECRET-TAIL";
    struct Case {
        std::string method, target, body;
        std::string quoted;  // what the error quotes of the body
    };
    // The settings row is cut at 8192 bytes, before its tail, so the status bar row with 2000
    // characters is the one that carries the tail to the parser. In the third row the quote and
    // thirty letters fill 31 bytes and the two-byte é straddles the limit of 32, so it is dropped
    // whole.
    const Case cases[] = {
        {"PUT", "/api/settings", R"({"defaultPHP":")" + std::string(9000, 'x') + secret,
         "\"" + std::string(31, 'x') + "\u2026"},
        {"PUT", "/api/statusbar", R"({"layout":")" + std::string(2000, 'y') + secret, "\"" + std::string(31, 'y') + "\u2026"},
        {"PUT", "/api/statusbar", R"({"layout":")" + std::string(30, 'a') + "\u00e9" + std::string(40, 'b'),
         "\"" + std::string(30, 'a') + "\u2026"},
        {"PUT", "/api/settings", R"({"defaultPHP":"8.)", "\"8."},
    };
    for (const Case& item : cases) {
        Served served = Call(router, item.method, item.target, {}, item.body);
        SCOPED_TRACE(item.target + " " + item.body.substr(0, 40));
        EXPECT_EQ(served.status, 500);
        std::string error = common::Json::parse(served.body)["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("decoding request: ")) << error;
        // Bounds the entire message, the parser's own wording included, not just the quoted part.
        EXPECT_LT(error.size(), 300u) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
        if (!item.quoted.empty()) {
            // The closing quote after the ellipsis shows that clipping removes only the middle of
            // the message.
            EXPECT_TRUE(error.ends_with("last read: '" + item.quoted + "'")) << error;
        }
    }
}

}  // namespace
}  // namespace tamberlode::webui
