/*
 * Exercises Fetch against fixture servers on the loopback interface. Each test sets up paths on
 * its own FixtureServer, runs one or more fetches and then checks the result or the server's
 * record of what it received (LastRequest, Hits). The callbacks put into FetchOptions capture
 * local variables by reference, and those are read after Fetch has returned. ASSERT guards the use
 * of a result's value, since it leaves the test at once when the fetch did not go as needed.
 */
#include "common/http/client.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/testing.hpp"

namespace common::http {
namespace {

using testing::FixtureServer;
using namespace std::chrono_literals;

TEST(FetchTest, ReturnsStatusHeadersAndBodyAndSendsCallerHeaders) {
    FixtureServer server;
    server.Text("/feed", R"({"tag_name":"v1"})", "application/json");
    server.Status("/missing", 404, "gone");

    FetchOptions options;
    options.headers = {{"User-Agent", "tamberlode"}, {"Accept", "application/vnd.test+json"}};
    auto response = Fetch(server.URL("/feed"), options);
    // gtest evaluates the streamed message only when the assertion fails, so error() is not asked
    // of a successful result.
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Status(), "200 OK");
    EXPECT_EQ(response->body, R"({"tag_name":"v1"})");
    EXPECT_EQ(response->Header("content-type"), "application/json");
    Request seen = server.LastRequest("/feed");
    EXPECT_EQ(seen.Header("User-Agent"), "tamberlode");
    EXPECT_EQ(seen.Header("Accept"), "application/vnd.test+json");

    auto missing = Fetch(server.URL("/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Status(), "404 Not Found");
}

TEST(FetchTest, FollowsRedirectsAndStopsAtTheLimit) {
    FixtureServer server;
    server.Text("/final", "done");
    // A chain of two hops with different codes, 307 and then 301. The url of the response must
    // name the last address, not the one asked for.
    server.Redirect("/hop2", "/final", 301);
    server.Redirect("/hop1", "/hop2", 307);
    server.Redirect("/loop", "/loop");

    auto followed = Fetch(server.URL("/hop1"));
    ASSERT_TRUE(followed) << followed.error().Message();
    EXPECT_EQ(followed->body, "done");
    EXPECT_EQ(followed->url, server.URL("/final"));

    FetchOptions options;
    options.max_redirects = 3;
    auto looped = Fetch(server.URL("/loop"), options);
    ASSERT_FALSE(looped);
    EXPECT_TRUE(Is(looped.error(), ErrTooManyRedirects));
    // The first request and three followed redirects make four hits; the fourth redirect answer
    // goes beyond the limit of 3 and is not followed.
    EXPECT_EQ(server.Hits("/loop"), 4);
}

TEST(FetchTest, RedirectCheckSeesEachTargetAndCanRefuseIt) {
    FixtureServer server;
    server.Text("/final", "done");
    server.Redirect("/hop", "/final");
    std::vector<std::string> seen;
    FetchOptions options;
    options.check_redirect = [&](std::string_view next) -> Status {
        seen.emplace_back(next);
        return {};
    };
    ASSERT_TRUE(Fetch(server.URL("/hop"), options));
    // The fixture was given the bare path "/final", while the check has to receive the absolute
    // address.
    EXPECT_EQ(seen, std::vector<std::string>{server.URL("/final")});
    options.check_redirect = [](std::string_view next) -> Status { return Fail(Error("refusing " + std::string(next))); };
    auto refused = Fetch(server.URL("/hop"), options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "refusing " + server.URL("/final"));
    // The single hit comes from the first fetch; the refused one must stop before it contacts the
    // target.
    EXPECT_EQ(server.Hits("/final"), 1);
}

TEST(FetchTest, CredentialsStayWithTheOriginTheCallerNamed) {
    FixtureServer first;
    FixtureServer other;  // another port: another origin
    first.Text("/final", "same origin");
    first.Redirect("/local", "/final");
    first.Redirect("/away", other.URL("/landing"));
    // The chain ends at the first server again, so the checks below can tell credentials dropped
    // for good from credentials withheld only while talking to the other origin.
    other.Redirect("/landing", first.URL("/final"));

    FetchOptions options;
    options.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"User-Agent", "tamberlode"}};

    ASSERT_TRUE(Fetch(first.URL("/local"), options));
    EXPECT_EQ(first.LastRequest("/final").Header("Authorization"), "Bearer secret");
    EXPECT_EQ(first.LastRequest("/final").Header("Cookie"), "session=1");

    // Away and back again: once the credentials have been held back they stay so.
    auto response = Fetch(first.URL("/away"), options);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, "same origin");
    // LastRequest("/final") now gives the request of this second chain, not the one checked above.
    // User-Agent must still arrive, which shows that only the credential headers are dropped.
    for (const Request& seen : {other.LastRequest("/landing"), first.LastRequest("/final")}) {
        EXPECT_EQ(seen.Header("Authorization"), "");
        EXPECT_EQ(seen.Header("Cookie"), "");
        EXPECT_EQ(seen.Header("User-Agent"), "tamberlode");
    }
}

TEST(FetchTest, RefusesARedirectFromHttpsToHttp) {
    FixtureServer plain;
    plain.Text("/payload", "unprotected");
    FixtureServer secure({.tls = true});
    secure.Text("/ok", "protected");
    secure.Redirect("/downgrade", plain.URL("/payload"));

    FetchOptions options;
    options.extra_ca_file = secure.CAFile();
    // This success proves that the certificate is accepted with the extra CA, so the failure of
    // the next fetch comes from the redirect and not from the handshake.
    auto fine = Fetch(secure.URL("/ok"), options);
    ASSERT_TRUE(fine) << fine.error().Message();
    EXPECT_EQ(fine->body, "protected");

    auto downgraded = Fetch(secure.URL("/downgrade"), options);
    ASSERT_FALSE(downgraded);
    EXPECT_TRUE(Is(downgraded.error(), ErrInsecureRedirect)) << downgraded.error().Message();
    EXPECT_EQ(plain.Hits("/payload"), 0);

    // Without the extra CA the loopback certificate is not trusted.
    auto untrusted = Fetch(secure.URL("/ok"));
    EXPECT_FALSE(untrusted);
}

TEST(FetchTest, CapsTheBody) {
    FixtureServer server;
    // 102400 bytes, against a cap of 65536 further down; the streamed answer offers even more, 20
    // * 8192 = 163840.
    std::string big(100 * 1024, 'x');
    server.Bytes("/declared", big);
    // No Content-Length up front: the cap must hold while reading.
    server.Slow("/undeclared", big, 0ms, 8 * 1024);
    server.Handle("/chunks", [&](const Request&) {
        Response response;
        response.stream = [&](BodyWriter& writer) {
            for (int index = 0; index < 20; ++index) {
                // A false result means the client has gone, as it does at the cap, and the
                // remaining pieces are pointless.
                if (!writer.Write(std::string(8 * 1024, 'y'))) return;
            }
        };
        return response;
    });

    FetchOptions options;
    options.max_body = 64 * 1024;
    for (const char* path : {"/declared", "/chunks"}) {
        auto response = Fetch(server.URL(path), options);
        ASSERT_FALSE(response) << path;
        EXPECT_TRUE(Is(response.error(), ErrBodyTooLarge)) << path << ": " << response.error().Message();
    }
    // The cap is inclusive: a body of exactly max_body bytes is accepted.
    options.max_body = big.size();
    auto exact = Fetch(server.URL("/declared"), options);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), big.size());
}

TEST(FetchTest, TimeLimitCoversTheWholeExchange) {
    FixtureServer server;
    // Headers come at once; the body trickles in for longer than the limit.
    server.Slow("/slow", std::string(50, 'z'), 100ms, 1);
    FetchOptions options;
    // Fifty one-byte pieces 100 ms apart take about 5 s, so the bound of 4 s below can only be met
    // if the limit also ends the reading of the body.
    options.timeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    auto response = Fetch(server.URL("/slow"), options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_TRUE(Is(response.error(), ErrTimeout)) << response.error().Message();
    EXPECT_LT(took, 4s);
}

TEST(FetchTest, TruncatedBodyIsAnErrorAfterTheHead) {
    FixtureServer server;
    // Nine bytes are sent where 1000 are announced, so the connection ends in the middle of the
    // body.
    server.Truncated("/cut", "only part", 1000);
    server.Redirect("/to-cut", "/cut");
    int heads = 0;
    int status = 0;
    FetchOptions options;
    options.on_head = [&](int code, const Headers&) {
        ++heads;
        status = code;
    };
    auto response = Fetch(server.URL("/to-cut"), options);
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().Message().empty());
    // One call although two heads arrived: that of the followed redirect is not reported.
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(status, 200);
}

TEST(FetchTest, CancelHookAbortsTheExchange) {
    FixtureServer server;
    server.Slow("/slow", std::string(100, 'z'), 100ms, 1);
    // Written by the canceller thread while the fetch polls it, hence atomic.
    std::atomic<bool> cancel{false};
    FetchOptions options;
    // Far longer than the test runs, so that the time limit cannot be what ends the exchange.
    options.timeout = 60s;
    options.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto started = std::chrono::steady_clock::now();
    auto response = Fetch(server.URL("/slow"), options);
    // Joined before the first ASSERT, because an early return with a joinable std::thread would
    // end the whole test program.
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_TRUE(Is(response.error(), ErrCancelled)) << response.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(FetchTest, StreamsASuccessfulBodyToTheSink) {
    FixtureServer server;
    std::string payload(300 * 1024, 'p');
    server.Bytes("/big", payload);
    server.Status("/bad", 500, "broken");

    std::string sunk;
    FetchOptions options;
    // Appends, since the body may come in many pieces; the comparison below then also covers their
    // order and completeness.
    options.on_data = [&](std::string_view data) -> Status {
        sunk.append(data);
        return {};
    };
    auto response = Fetch(server.URL("/big"), options);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(sunk, payload);

    // An error answer's body stays in the response, not in the sink.
    sunk.clear();
    auto failed = Fetch(server.URL("/bad"), options);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "broken");
    EXPECT_TRUE(sunk.empty());

    // The sink's own error stops the transfer and is returned.
    options.on_data = [](std::string_view) -> Status { return Fail(Error("disk full")); };
    // The payload is the same 300 KiB as before, so only the sink's error can account for the
    // failure.
    auto stopped = Fetch(server.URL("/big"), options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "disk full");
}

TEST(FetchTest, ConnectionRefusedAndBadHeadersAreErrors) {
    std::uint16_t port;
    {
        // The inner scope destroys the server again, which leaves a port number where nothing
        // listens any more.
        FixtureServer server;
        port = server.Port();
    }
    auto refused = Fetch("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_FALSE(refused);
    FetchOptions options;
    // The line break inside the value would start a second header line if it were sent as it
    // stands.
    options.headers = {{"X-Test", "a\r\nInjected: yes"}};
    EXPECT_FALSE(Fetch("http://127.0.0.1:1/", options));
    EXPECT_FALSE(Fetch("file:///etc/passwd"));
}

}  // namespace
}  // namespace common::http
