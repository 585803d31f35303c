/*
 * Exercises routing, query parsing, content and file serving, and the running server, from
 * in-process calls up to raw sockets. The earlier tests build requests with Request::Make and pass
 * them to Router::Serve, ServeContent or a handler, so no network is involved. The server tests
 * give a Router to Server::Start and reach it over loopback: through Fetch for whole exchanges,
 * and through Boost sockets where the client must send half a request, hold a connection open or
 * drop it. Handlers there capture the test's counters, flags and locks by reference, so these are
 * declared before the server and outlive it.
 */
#include "common/http/server.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/testing.hpp"

namespace common::http {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Builds a handler whose body shows which pattern won and what it captured, so one string
// comparison checks both. The name is captured by copy because the handler outlives this call.
Handler Named(std::string name) {
    return [name](const Request& request) {
        std::string text = name;
        for (const auto& [key, value] : request.params) text += " " + key + "=" + value;
        return Response::Text(200, text);
    };
}

TEST(RouterTest, MostSpecificPatternWinsAndMethodsAreChecked) {
    Router router;
    router.Handle("/", Named("root"));
    router.Handle("GET /logos/", Named("logos"));
    router.Handle("GET /api/state", Named("state"));
    router.Handle("/api/sync", Named("sync"));
    router.Handle("DELETE /api/node/{version}", Named("node-delete"));
    router.Handle("GET /api/node/available", Named("node-available"));
    // The parameters come back in key order, not pattern order: this route yields "addon
    // action=install name=git hub".
    router.Handle("POST /api/addons/{name}/{action}", Named("addon"));
    router.Handle("GET /files/{rest...}", Named("files"));
    router.Handle("GET /exact/{$}", Named("exact"));

    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
        std::string allow;
    };
    // With "/" registered for any method, nothing here ends in 404 or 405. POST /api/state matches
    // the path of a GET pattern but not its method, so it falls through to "root". HEAD is served
    // by the GET pattern, "available" beats {version}, {rest...} takes several segments, and {$}
    // matches the bare trailing slash, which leaves /exact/more to "root".
    const Case cases[] = {
        {"GET", "/", 200, "root"},
        {"PUT", "/nothing", 200, "root"},
        {"GET", "/logos/a.png", 200, "logos"},
        {"HEAD", "/api/state", 200, "state"},
        {"POST", "/api/state", 200, "root"},
        {"POST", "/api/sync", 200, "sync"},
        {"GET", "/api/node/available", 200, "node-available"},
        {"DELETE", "/api/node/20.1.0", 200, "node-delete version=20.1.0"},
        {"POST", "/api/addons/git%20hub/install", 200, "addon action=install name=git hub"},
        {"GET", "/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
        {"GET", "/exact/", 200, "exact"},
        {"GET", "/exact/more", 200, "root"},
    };
    for (const auto& item : cases) {
        Response response = router.Serve(Request::Make(item.method, item.target));
        EXPECT_EQ(response.status, item.status) << item.method << " " << item.target;
        EXPECT_EQ(response.body, item.body) << item.method << " " << item.target;
    }

    // This router has no catch-all, so a path that matches with the wrong method now shows up as
    // 405 and an unknown path as 404.
    Router strict;
    strict.Handle("GET /api/state", Named("state"));
    strict.Handle("POST /api/state", Named("post"));
    strict.Handle("PUT /api/{name}", Named("put"));
    Response wrong = strict.Serve(Request::Make("DELETE", "/api/state"));
    EXPECT_EQ(wrong.status, 405);
    // Allow gathers the methods of the patterns that fit the path, including PUT from the wildcard
    // /api/{name}. GET brings HEAD with it, and the list is in alphabetical order.
    EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD, POST, PUT");
    Response missing = strict.Serve(Request::Make("GET", "/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");

    // Paths with dot segments are sent to their clean form first.
    Response dotted = strict.Serve(Request::Make("GET", "/api/../api/state?x=1"));
    EXPECT_EQ(dotted.status, 301);
    // The redirect keeps the query string, so /api/../api/state?x=1 loses just its dot segment.
    EXPECT_EQ(dotted.Header("Location"), "/api/state?x=1");
}

TEST(RequestTest, QueryValuesAreDecoded) {
    // One target covers the decoding rules: %20 and + both become a space, a repeated key gives
    // its first value, and a key without "=" still counts as present.
    Request request = Request::Make("GET", "/x?name=a%20b&flag&plus=1+2&name=second");
    EXPECT_EQ(request.QueryValue("name"), "a b");
    EXPECT_EQ(request.QueryValue("plus"), "1 2");
    EXPECT_TRUE(request.HasQuery("flag"));
    EXPECT_FALSE(request.HasQuery("other"));
    // A missing key reads as an empty string, so HasQuery is what tells it apart from a key given
    // without a value.
    EXPECT_EQ(request.QueryValue("other"), "");
}

TEST(ServeContentTest, RangesAndConditionalRequests) {
    auto modified = std::chrono::system_clock::from_time_t(1700000000);
    const std::string content = "0123456789";
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    // The content is ten bytes, at positions 0 to 9. An end past the last byte is clamped (5-100
    // becomes 5-9), and a suffix longer than the content gives all of it, still as 206. A start at
    // 10 or a reversed pair is 416, with the full size in Content-Range. Several ranges or a unit
    // other than bytes are ignored, and the whole content is sent with 200.
    const Case cases[] = {
        {"", 200, content, ""},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=-100", 206, content, "bytes 0-9/10"},
        {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=4-2", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=0-1,4-5", 200, content, ""},
        {"pages=1-2", 200, content, ""},
    };
    for (const auto& item : cases) {
        Request request = Request::Make("GET", "/a.txt");
        // An empty range stands for a request without the header, not for a header with an empty
        // value.
        if (!item.range.empty()) request.headers.emplace_back("Range", item.range);
        Response response = ServeContent(request, "a.txt", modified, content);
        EXPECT_EQ(response.status, item.status) << item.range;
        EXPECT_EQ(response.body, item.body) << item.range;
        EXPECT_EQ(response.Header("Content-Range"), item.content_range) << item.range;
    }

    Request fresh = Request::Make("GET", "/a.css");
    fresh.headers.emplace_back("If-Modified-Since", FormatHTTPDate(modified));
    // HTTP dates carry whole seconds, so a file 500 ms newer than the date the client holds still
    // counts as unchanged. Comparing at full clock precision would send the content again here.
    // Two seconds later is a real change.
    Response not_modified = ServeContent(fresh, "a.css", modified + 500ms, content);
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_TRUE(not_modified.body.empty());
    Response changed = ServeContent(fresh, "a.css", modified + 2s, content);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.Header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(changed.Header("Last-Modified"), FormatHTTPDate(modified + 2s));

    // The name has no extension to go by, so the type comes from the content itself.
    EXPECT_EQ(ServeContent(Request::Make("GET", "/x"), "x", modified, "<!DOCTYPE html><p>").Header("Content-Type"),
              "text/html; charset=utf-8");
    // The explicit length of 3 is needed: the data starts with a zero byte, and a string built
    // from the bare literal would be empty.
    EXPECT_EQ(ServeContent(Request::Make("GET", "/x"), "x", modified, std::string("\0\1\2", 3)).Header("Content-Type"),
              "application/octet-stream");
    // The round trip is exact because the time was built from whole seconds; a fraction would be
    // lost in the text form.
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(modified)), modified);
    EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

// The secret file lies beside the served folder, so a path that climbs one level would reach a
// file that does exist. A 404 therefore shows that the climb was refused, not that nothing was
// there.
TEST(FileServerTest, ServesFilesBelowItsFolderOnly) {
    common::testing::TempFolder folder;
    ASSERT_TRUE(MkdirAll(folder / "site/sub"));
    ASSERT_TRUE(WriteFileAtomic(folder / "site/index.html", "<html>home"));
    ASSERT_TRUE(WriteFileAtomic(folder / "site/sub/app.js", "let x;"));
    ASSERT_TRUE(WriteFileAtomic(folder / "secret.txt", "secret"));
    Handler files = FileServer(folder / "site", "/static");
    // Calls the handler without a router in front. No redirect to a clean path happens first, so
    // the dot segments reach the file server as written and it must deal with them itself.
    auto get = [&](std::string path) {
        Request request = Request::Make("GET", path);
        return files(request);
    };
    EXPECT_EQ(get("/static/").body, "<html>home");
    EXPECT_EQ(get("/static/sub/app.js").Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/static/../secret.txt").status, 404);
    EXPECT_EQ(get("/static/sub/../../secret.txt").status, 404);
    EXPECT_EQ(get("/static/nothing").status, 404);
    // The file exists under sub/, but the path lacks the /static prefix the handler was made with.
    EXPECT_EQ(get("/other/sub/app.js").status, 404);
}

TEST(ServerTest, ServesOverLoopbackWithHeadAndBodyCaps) {
    Router router;
    router.Handle("GET /hello", [](const Request& request) { return Response::Text(200, "hello " + request.remote_address); });
    // The cap of 16 bytes belongs to this route alone: the same server takes a megabyte on /big,
    // which sets no cap of its own.
    router.Handle("POST /echo", [](const Request& request) { return Response::Text(200, request.body); }, {.max_body = 16});
    router.Handle("POST /big", [](const Request& request) { return Response::Text(200, std::to_string(request.body.size())); });
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server) << server.error().Message();
    // No port was asked for, so the system picks a free one and the test must learn it from the
    // server.
    ASSERT_NE((*server)->Port(), 0);
    std::string base = (*server)->URL();
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string((*server)->Port()));

    auto hello = Fetch(base + "/hello");
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->body, "hello 127.0.0.1");
    EXPECT_FALSE(hello->Header("Date").empty());

    FetchOptions head;
    head.method = "HEAD";
    auto headed = Fetch(base + "/hello", head);
    ASSERT_TRUE(headed) << headed.error().Message();
    EXPECT_EQ(headed->status, 200);
    EXPECT_EQ(headed->Header("Content-Length"), "15");
    EXPECT_TRUE(headed->body.empty());

    FetchOptions post;
    post.method = "POST";
    post.body = "short";
    auto echoed = Fetch(base + "/echo", post);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "short");
    // One byte over the cap of 16, the smallest body that must be refused.
    post.body = std::string(17, 'x');
    auto refused = Fetch(base + "/echo", post);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    post.body = std::string(1 << 20, 'x');
    auto big = Fetch(base + "/big", post);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, std::to_string(1 << 20));

    // The options still hold POST and the megabyte body, so this also checks that a method
    // mismatch is answered when a large body comes with it.
    auto wrong = Fetch(base + "/hello", post);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405);
    EXPECT_EQ(wrong->Header("Allow"), "GET, HEAD");
}

TEST(ServerTest, RefusesAnOversizedBodyWithoutReadingIt) {
    std::atomic<int> calls{0};
    Router router;
    router.Handle("POST /upload", [&](const Request&) {
        ++calls;
        return Response::Text(200, "ok");
    }, {.max_body = 1024});
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);
    // Claims a gigabyte and sends only the head: the answer must come anyway.
    boost::asio::io_context context;
    // A raw socket is used because the test must announce a length it never sends, and then read
    // the answer on the same connection.
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    // This read blocks until a full response arrives. If the server waited for the announced body,
    // both sides would wait for each other.
    beast::http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 413);
    // The refusal comes from the server itself; the handler never ran.
    EXPECT_EQ(calls, 0);
}

TEST(ServerTest, TheGateRefusesBeforeTheBodyOrAnUpgrade) {
    std::atomic<int> calls{0};
    Router router;
    router.Handle("POST /upload", [&](const Request&) {
        ++calls;
        return Response::Text(200, "ok");
    });
    router.Upgrade("GET /ws", [&](UpgradeRequest) { ++calls; });
    // The gate returns nullopt to let a request through, or a response that is sent in place of
    // the handler's.
    router.Admit([](const Request& request) -> std::optional<Response> {
        if (request.Header("X-Pass") == "yes") return std::nullopt;
        return Response::Error(403, "gated " + request.path);
    });
    // In process, the same gate comes first.
    EXPECT_EQ(router.Serve(Request::Make("POST", "/upload", "x")).body, "gated /upload\n");
    // An unknown path is still 404 and not 403, although this request lacks the pass header: the
    // missing route decides the answer, not the gate.
    EXPECT_EQ(router.Serve(Request::Make("GET", "/nowhere")).status, 404);
    Request passing = Request::Make("POST", "/upload", "x");
    passing.headers.push_back({"X-Pass", "yes"});
    EXPECT_EQ(router.Serve(passing).body, "ok");
    // The passing request has just run the handler once. The count starts again from zero so that
    // the final check covers the network requests alone.
    calls = 0;

    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);
    // The two heads take different ways through the server, one to a handler with a body and one
    // to an upgrade route. Both must meet the gate first.
    for (const std::string head : {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
                                   "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"}) {
        // The head alone is enough for the answer: the claimed body is never waited for.
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});
        boost::asio::write(socket, boost::asio::buffer(head));
        beast::flat_buffer buffer;
        beast::http::response<beast::http::string_body> response;
        beast::http::read(socket, buffer, response);
        EXPECT_EQ(response.result_int(), 403) << head;
        EXPECT_TRUE(response.body().starts_with("gated /")) << head;
        // The connection is not reused after a refusal. With the announced body unread, later
        // bytes could not be told apart from a new request.
        EXPECT_FALSE(response.keep_alive()) << head;
    }
    EXPECT_EQ(calls, 0);
}

TEST(ServerTest, ARouteChoosesHowAnOversizedBodyIsAnswered) {
    Router router;
    auto size = [](const Request& request) { return Response::Text(200, std::to_string(request.body.size())); };
    // too_large replaces the standard 413 answer, so a client that expects JSON gets JSON for this
    // error too.
    router.Handle("POST /refused", size, {.max_body = 16, .too_large = Response::JSON(413, R"({"error":"too big"})")});
    // With truncate_body the excess is dropped and the handler still runs, seeing at most 8192
    // bytes.
    router.Handle("PUT /cut", size, {.max_body = 8192, .truncate_body = true});

    // In-process, the router applies the same caps to the body it is given.
    Response refused = router.Serve(Request::Make("POST", "/refused", std::string(17, 'x')));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"error":"too big"})");
    EXPECT_EQ(router.Serve(Request::Make("PUT", "/cut", std::string(9000, 'x'))).body, "8192");
    EXPECT_EQ(router.Serve(Request::Make("PUT", "/cut", "short")).body, "5");

    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);
    std::string base = (*server)->URL();
    FetchOptions post{.method = "POST", .body = std::string(17, 'x')};
    auto answered = Fetch(base + "/refused", post);
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_EQ(answered->status, 413);
    EXPECT_EQ(answered->body, R"({"error":"too big"})");
    // The cap must hold here without a Content-Length to compare it with: the server has to count
    // the 17 bytes as they arrive.
    post.headers = {{"Transfer-Encoding", "chunked"}};  // no length given: refused while reading
    answered = Fetch(base + "/refused", post);
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_EQ(answered->body, R"({"error":"too big"})");

    // A cut body is read up to the cap only: the answer comes although the
    // client has not sent what its Content-Length announced.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});
    // Announces 100000 bytes and sends 9000, which is enough to fill the cap of 8192 but far from
    // the full body.
    std::string head = "PUT /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(9000, 'x');
    boost::asio::write(socket, boost::asio::buffer(head));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "8192");
    // The rest of the announced body is never read, so the connection cannot carry another
    // request.
    EXPECT_FALSE(response.keep_alive());
}

TEST(ServerTest, AStreamThatFailsMidwayIsAnErrorForTheClient) {
    Router router;
    // Makes a handler that streams its body. The flag is copied at both levels, because the
    // handler and the stream function run after the calls that made them have returned.
    auto streamed = [](bool fail) {
        return [fail](const Request&) {
            Response response;
            response.SetHeader("Content-Type", "application/octet-stream");
            response.stream = [fail](BodyWriter& writer) {
                writer.Write(std::string(100000, 'x'));
                // Throws after 100000 bytes were written, so the failure falls in the middle of
                // the body and not before it.
                if (fail) throw std::runtime_error("the dump failed");
                writer.Write("end");
            };
            return response;
        };
    };
    router.Handle("GET /whole", streamed(false));
    router.Handle("GET /broken", streamed(true));
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);
    auto whole = Fetch((*server)->URL() + "/whole");
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(whole->body.size(), 100003u);
    // The client must get an error here, not a body of 100000 bytes that looks complete.
    EXPECT_FALSE(Fetch((*server)->URL() + "/broken"));
}

TEST(ServerTest, OnlyLoopbackAddressesAreAccepted) {
    // Covers the wildcard address of both IP families, an address outside loopback, and a host
    // name, which is refused even though it is no address at all.
    for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "example.com"}) {
        auto server = Server::Start(Router{}, {.address = address});
        EXPECT_FALSE(server) << address;
    }
    auto local = Server::Start(Router{}, {.address = "127.0.0.2"});
    ASSERT_TRUE(local) << local.error().Message();
    EXPECT_EQ((*local)->Address(), "127.0.0.2");
    // A taken port is an error that names it.
    auto taken = Server::Start(Router{}, {.address = "127.0.0.2", .port = (*local)->Port()});
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().Message().find(std::to_string((*local)->Port())), std::string::npos);
}

TEST(ServerTest, UpgradeRouteTakesOverTheConnection) {
    Router router;
    router.Handle("GET /plain", [](const Request&) { return Response::Text(200, "plain"); });
    // The handler owns the socket from here on and uses blocking calls. It stays in its loop until
    // the client leaves or the server asks it to stop.
    router.Upgrade("GET /ws/{name}", [](UpgradeRequest upgrade) {
        websocket::stream<boost::asio::ip::tcp::socket> stream(std::move(upgrade.socket));
        // A blocking read does not notice a stop token, so the callback shuts the socket down,
        // which makes the read fail and the loop return. It is declared after the stream and so
        // destroyed first; its destructor waits for a callback running on another thread, which
        // keeps the stream alive while it is used. The error code form is needed because an
        // exception leaving a stop callback ends the program.
        std::stop_callback closer(upgrade.stop, [&] {
            beast::error_code ignored;
            beast::get_lowest_layer(stream).shutdown(boost::asio::socket_base::shutdown_both, ignored);
        });
        beast::error_code error;
        // The server has already read the upgrade request off the socket, so it is passed in. A
        // plain accept() would wait for a second one.
        stream.accept(upgrade.request, error);
        if (error) return;
        std::string greeting = "hi " + upgrade.value.Param("name");
        stream.write(boost::asio::buffer(greeting), error);
        for (;;) {
            beast::flat_buffer buffer;
            stream.read(buffer, error);
            if (error) return;
            stream.text(true);
            stream.write(buffer.data(), error);
            if (error) return;
        }
    });
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);

    boost::asio::io_context context;
    websocket::stream<boost::asio::ip::tcp::socket> client(context);
    client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});
    client.handshake("127.0.0.1", "/ws/pane1");
    beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hi pane1");
    // Reading appends to the buffer, so without this the next message would come out as "hi
    // pane1echo me".
    buffer.clear();
    client.write(boost::asio::buffer(std::string("echo me")));
    client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo me");

    // Plain routes keep working beside the open socket, and shutdown ends it.
    auto plain = Fetch((*server)->URL() + "/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");
    (*server)->Shutdown();
    beast::error_code error;
    buffer.clear();
    // The client never closed its side, so an error here shows that Shutdown reached the upgraded
    // connection through the stop token.
    client.read(buffer, error);
    EXPECT_TRUE(error);
}

TEST(ServerTest, ShutdownLetsARequestInProgressFinish) {
    std::promise<void> entered;
    std::atomic<bool> release{false};
    Router router;
    router.Handle("GET /work", [&](const Request&) {
        // A promise can be set once, so this handler must run for a single request. The last Fetch
        // keeps to that because the server is down by then.
        entered.set_value();
        // The deadline keeps a failed test from hanging should release never be set.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return Response::Text(200, "finished");
    });
    // The grace period is far longer than the 200 ms the handler is held back, so the request can
    // finish before it runs out.
    auto server = Server::Start(std::move(router), {.shutdown_grace = 10s});
    ASSERT_TRUE(server);
    std::string url = (*server)->URL() + "/work";
    auto pending = std::async(std::launch::async, [&] { return Fetch(url); });
    // Shutdown must not begin before the handler is running, or there would be no request in
    // progress to wait for.
    entered.get_future().wait();

    // An idle keep-alive connection must not hold the shutdown up.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket idle(context);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});

    auto stopping = std::async(std::launch::async, [&] { (*server)->Shutdown(); });
    // Shutdown is still waiting after 200 ms, which shows that it holds for the handler. Once
    // release is set, it can return.
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
    release = true;
    stopping.get();
    auto response = pending.get();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, "finished");
    // The URL was copied earlier, and connecting to it now fails because the server no longer
    // listens.
    EXPECT_FALSE(Fetch(url));
}

TEST(ServerTest, AHandlerLearnsThatItsClientLeft) {
    // Each request's handler waits for its client to leave, up to wait_ms.
    struct Outcome {
        // Guards both ends and started, which handlers change on server threads while the test
        // reads them. The one condition variable signals either change.
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::string> ends;  // "left" or "stayed", one per request
        std::size_t started = 0;        // handlers that began
    } outcome;
    Router router;
    router.Handle("GET /wait", [&](const Request& request) {
        {
            std::lock_guard record(outcome.mu);
            ++outcome.started;
            outcome.changed.notify_all();
        }
        // This mutex is private to the handler and exists for the wait alone. Waiting under
        // outcome.mu would mix up the handler's timer with the signals for the test.
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        auto wait = std::chrono::milliseconds(std::stoi(request.QueryValue("ms")));
        // The predicate is always false, so the wait ends on the stop token or on the timeout.
        // wait_for returns the predicate's value, false in both cases, so stop_requested() is what
        // tells them apart.
        bool left = wake.wait_for(lock, request.closed, wait, [] { return false; }) || request.closed.stop_requested();
        std::lock_guard record(outcome.mu);
        outcome.ends.push_back(left ? "left" : "stayed");
        outcome.changed.notify_all();
        return Response::Text(200, left ? "left" : "stayed");
    });
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server);
    // Returns a copy taken under the lock. After 30 seconds it returns whatever is there, so
    // callers check the size before they use the last entry. A count of 0 returns at once and
    // gives the present total.
    auto ends_after = [&](std::size_t count) {
        std::unique_lock lock(outcome.mu);
        outcome.changed.wait_for(lock, 30s, [&] { return outcome.ends.size() >= count; });
        return outcome.ends;
    };
    // The client leaves only once its handler runs.
    auto wait_started = [&](std::size_t count) {
        std::unique_lock lock(outcome.mu);
        return outcome.changed.wait_for(lock, 30s, [&] { return outcome.started >= count; });
    };
    boost::asio::io_context context;
    auto connect = [&] {
        auto socket = std::make_unique<boost::asio::ip::tcp::socket>(context);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->Port()});
        return socket;
    };
    // Eight seconds is well above the 2 second limit checked below, so a handler that merely timed
    // out cannot pass for one that noticed the client leaving.
    const std::string long_wait = "GET /wait?ms=8000 HTTP/1.1\r\nHost: x\r\n\r\n";

    // A client that closes, and one that resets, each while its handler runs.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        // Handlers of earlier rounds have finished by now, so this count fits started as well as
        // ends, and before + 1 means the new request in both.
        std::size_t before = ends_after(0).size();
        auto socket = connect();
        boost::asio::write(*socket, boost::asio::buffer(long_wait));
        ASSERT_TRUE(wait_started(before + 1)) << "the handler never began";
        auto started = std::chrono::steady_clock::now();
        // A linger time of zero makes close() send a reset instead of the usual orderly end, so
        // the server sees a connection error and not an end of stream.
        if (reset) socket->set_option(boost::asio::socket_base::linger(true, 0));
        socket->close();
        auto ends = ends_after(before + 1);
        ASSERT_EQ(ends.size(), before + 1);
        EXPECT_EQ(ends.back(), "left");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }

    // A client that waits, with two requests sent at once on one connection:
    // neither handler is told anything, and a later request on the same
    // connection is watched afresh.
    std::size_t before = ends_after(0).size();
    auto socket = connect();
    const std::string short_wait = "GET /wait?ms=150 HTTP/1.1\r\nHost: x\r\n\r\n";
    // The second request reaches the server while the first handler is still waiting. Such early
    // bytes must not be taken for a client that left, nor be lost.
    boost::asio::write(*socket, boost::asio::buffer(short_wait + short_wait));
    beast::flat_buffer buffer;
    for (int answer = 0; answer < 2; ++answer) {
        beast::http::response<beast::http::string_body> response;
        // The buffer is shared by both reads because the first may already pull in bytes of the
        // second answer.
        beast::http::read(*socket, buffer, response);
        EXPECT_EQ(response.body(), "stayed");
    }
    boost::asio::write(*socket, boost::asio::buffer(long_wait));
    // Two handlers have finished on this connection, so the third is number before + 3. Closing
    // before it starts would not test the watch on a running handler.
    ASSERT_TRUE(wait_started(before + 3)) << "the third handler never began";
    socket->close();
    auto ends = ends_after(before + 3);
    ASSERT_EQ(ends.size(), before + 3);
    EXPECT_EQ(ends.back(), "left");

    // Handlers run in-process know no connection: the token never fires.
    EXPECT_FALSE(Request::Make("GET", "/").closed.stop_possible());
}

}  // namespace
}  // namespace common::http
