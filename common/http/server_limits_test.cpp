// What a crowd of slow or silent clients can and cannot do to the server:
// time limits, the connection cap, thread shortage and descriptors.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/http/client.hpp"
#include "common/http/server.hpp"
#include "common/self.hpp"
#include "common/testing.hpp"

namespace common::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A plain client socket to 127.0.0.1:port; -1 when the connection failed.
int Connect(std::uint16_t port) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool SendText(int descriptor, std::string_view text) {
    return ::send(descriptor, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct Received {
    std::string data;
    bool closed = false;  // the server ended the connection
};

// What arrives until the server closes the connection or the wait ends.
Received ReadUntilClosed(int descriptor, std::chrono::milliseconds wait) {
    Received received;
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        pollfd ready{descriptor, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char buffer[4096];
        ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count <= 0) {
            received.closed = true;
            break;
        }
        received.data.append(buffer, static_cast<size_t>(count));
    }
    return received;
}

// The first line of a response that arrived within the wait.
std::string StatusLine(int descriptor, std::chrono::milliseconds wait) {
    std::string data;
    auto deadline = Clock::now() + wait;
    while (data.find("\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd ready{descriptor, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        char buffer[4096];
        ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        data.append(buffer, static_cast<size_t>(count));
    }
    return data.substr(0, data.find("\r\n"));
}

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

Router PingRouter() {
    Router router;
    router.Handle("GET /ping", [](const Request&) { return Response::Text(200, "pong"); });
    return router;
}

TEST(ServerLimitsTest, AcceptedConnectionsHaveNagleOff) {
    std::promise<int> seen;
    Router router;
    router.Upgrade("GET /probe", [&](UpgradeRequest upgrade) {
        int value = 0;
        socklen_t length = sizeof value;
        ::getsockopt(upgrade.socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
        seen.set_value(value);
    });
    auto server = Server::Start(std::move(router));
    ASSERT_TRUE(server) << server.error().Message();
    int client = Connect((*server)->Port());
    ASSERT_GE(client, 0);
    SendText(client, "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
    auto value = seen.get_future();
    ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
    EXPECT_NE(value.get(), 0);
    ::close(client);
}

// Silent and slow clients are cut off at the head limit, idle kept-alive
// connections at the idle limit; an upgraded connection is its handler's and
// outlives both.
TEST(ServerLimitsTest, SlowHeadsAndIdleConnectionsAreCutOffButUpgradesStay) {
    constexpr auto kHead = 150ms;
    constexpr auto kIdle = 300ms;
    Router router = PingRouter();
    router.Upgrade("GET /ws", [](UpgradeRequest upgrade) {
        websocket::stream<boost::asio::ip::tcp::socket> stream(std::move(upgrade.socket));
        std::stop_callback closer(upgrade.stop, [&] {
            beast::error_code ignored;
            beast::get_lowest_layer(stream).shutdown(boost::asio::socket_base::shutdown_both, ignored);
        });
        beast::error_code error;
        stream.accept(upgrade.request, error);
        while (!error) {
            beast::flat_buffer buffer;
            stream.read(buffer, error);
            if (!error) stream.write(buffer.data(), error);
        }
    });
    auto server = Server::Start(std::move(router), {.header_timeout = kHead, .idle_timeout = kIdle});
    ASSERT_TRUE(server) << server.error().Message();
    const std::uint16_t port = (*server)->Port();

    struct Case {
        const char* name;
        std::function<void(int)> client;  // what the client sends before waiting
        bool answered;                    // a response arrives before the close
        std::chrono::milliseconds earliest, latest;  // when the server closes, from the start
    };
    auto dribble = [](int descriptor) {
        // A head that never ends, one byte every 40 ms: faster than any
        // single gap limit, slower than the head limit.
        SendText(descriptor, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        for (int i = 0; i < 50 && SendText(descriptor, "a"); ++i) std::this_thread::sleep_for(40ms);
    };
    const Case cases[] = {
        {"silent", [](int) {}, false, kHead - 20ms, kHead + 700ms},
        {"half a head", [](int descriptor) { SendText(descriptor, "GET /ping HTTP/1.1\r\nHo"); }, false, kHead - 20ms,
         kHead + 700ms},
        {"dribbled head", dribble, false, kHead - 20ms, kHead + 700ms},
        {"idle after a request", [](int descriptor) { SendText(descriptor, kPing); }, true, kIdle - 20ms,
         kIdle + 700ms},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        int client = Connect(port);
        ASSERT_GE(client, 0);
        auto start = Clock::now();
        item.client(client);
        Received received = ReadUntilClosed(client, 3s);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(received.closed);
        EXPECT_GE(elapsed, item.earliest);
        EXPECT_LE(elapsed, item.latest);
        EXPECT_EQ(received.data.starts_with("HTTP/1.1 200"), item.answered) << received.data;
        ::close(client);
    }

    // A second request within the idle limit keeps the connection.
    int kept = Connect(port);
    ASSERT_GE(kept, 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(SendText(kept, kPing));
        EXPECT_EQ(StatusLine(kept, 2s), "HTTP/1.1 200 OK") << round;
        std::this_thread::sleep_for(kIdle / 2);
    }
    ::close(kept);

    // A WebSocket left silent for longer than both limits still answers.
    boost::asio::io_context context;
    websocket::stream<boost::asio::ip::tcp::socket> socket(context);
    socket.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.handshake("127.0.0.1", "/ws");
    std::this_thread::sleep_for(kIdle + kHead + 200ms);
    socket.write(boost::asio::buffer(std::string("still here")));
    beast::flat_buffer buffer;
    socket.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "still here");
}

// A crowd of connections that never finish their request costs neither
// threads nor the service: the newest request is answered.
TEST(ServerLimitsTest, HalfOpenCrowdLeavesThreadsBoundedAndRequestsAnswered) {
    RaiseDescriptorLimit();  // this process holds both ends
    auto server = Server::Start(PingRouter());
    ASSERT_TRUE(server) << server.error().Message();
    const size_t threads_before = ThreadCount();
    std::vector<int> crowd;
    for (int i = 0; i < 2000; ++i) {
        int client = Connect((*server)->Port());
        ASSERT_GE(client, 0) << i;
        SendText(client, "GET /ping HTTP/1.1\r\nHost:");
        crowd.push_back(client);
    }
    int normal = Connect((*server)->Port());
    ASSERT_GE(normal, 0);
    auto start = Clock::now();
    ASSERT_TRUE(SendText(normal, kPing));
    EXPECT_EQ(StatusLine(normal, 5s), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_LE(ThreadCount(), threads_before + 2);
    ::close(normal);
    for (int client : crowd) ::close(client);
}

// When every connection is serving a request, newcomers wait in the listen
// queue instead of pushing one out, and are served once a slot frees.
TEST(ServerLimitsTest, NewcomersWaitWhileEveryConnectionServes) {
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    Router router = PingRouter();
    router.Handle("GET /hold", [&](const Request&) {
        ++entered;
        while (!release) std::this_thread::sleep_for(5ms);
        return Response::Text(200, "held");
    });
    auto server = Server::Start(std::move(router), {.max_connections = 2});
    ASSERT_TRUE(server) << server.error().Message();
    std::vector<int> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(Connect((*server)->Port()));
        SendText(holders.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(common::testing::WaitFor([&] { return entered == 2; }, 5s));
    int newcomer = Connect((*server)->Port());  // completes in the listen queue
    ASSERT_GE(newcomer, 0);
    SendText(newcomer, kPing);
    EXPECT_EQ(StatusLine(newcomer, 300ms), "");
    release = true;
    for (int holder : holders) {
        EXPECT_EQ(StatusLine(holder, 5s), "HTTP/1.1 200 OK");
        ::close(holder);
    }
    // The holders' connections now wait idle and give way to the newcomer.
    EXPECT_EQ(StatusLine(newcomer, 5s), "HTTP/1.1 200 OK");
    ::close(newcomer);
}

// A head check answers from the head alone: before the path is cleaned,
// without reading the body, and without the connection taking a serving
// slot, so a crowd of refused clients stalling their bodies keeps nobody out.
TEST(ServerLimitsTest, AHeadCheckRefusesBeforeTheBodyAndHoldsNoSlot) {
    std::atomic<int> handled{0};
    Router router = PingRouter();
    router.Handle("POST /upload", [&](const Request& request) {
        ++handled;
        return Response::Text(200, std::to_string(request.body.size()));
    });
    ServerOptions options;
    options.max_connections = 8;
    options.head_check = [](const Request& head) -> std::optional<Response> {
        if (head.Header("X-Key") == "k") return std::nullopt;
        Response refused = Response::Error(401, "no key");
        refused.SetHeader("WWW-Authenticate", "Key");
        return refused;
    };
    auto server = Server::Start(std::move(router), options);
    ASSERT_TRUE(server) << server.error().Message();
    const std::uint16_t port = (*server)->Port();

    // Refused with the check's own answer, the body never asked for.
    int refused = Connect(port);
    SendText(refused, "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n");
    Received answer = ReadUntilClosed(refused, 5s);
    EXPECT_TRUE(answer.data.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.data;
    EXPECT_NE(answer.data.find("WWW-Authenticate: Key\r\n"), std::string::npos);
    EXPECT_NE(answer.data.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.data.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(answer.data.ends_with("\r\n\r\nno key\n"));
    EXPECT_TRUE(answer.closed);
    ::close(refused);

    // Before the path is cleaned: no redirect for a refused request.
    int unclean = Connect(port);
    SendText(unclean, "GET //ping/../ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusLine(unclean, 5s), "HTTP/1.1 401 Unauthorized");
    ::close(unclean);

    std::vector<int> crowd;
    for (int i = 0; i < 40; ++i) {
        int client = Connect(port);
        ASSERT_GE(client, 0) << i;
        SendText(client, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx");
        crowd.push_back(client);
    }
    int normal = Connect(port);
    auto start = Clock::now();
    SendText(normal, "POST /upload HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(StatusLine(normal, 5s), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(handled, 1);
    ::close(normal);
    for (int client : crowd) ::close(client);
}

// A body that stops arriving is cut off at its time limit, and its
// connection's slot is free again.
TEST(ServerLimitsTest, ABodyThatStallsIsCutOffAtItsLimit) {
    std::atomic<int> handled{0};
    Router router = PingRouter();
    router.Handle("POST /upload", [&](const Request&) {
        ++handled;
        return Response::Text(200, "stored");
    });
    auto server = Server::Start(std::move(router), {.max_connections = 2, .body_timeout = 500ms});
    ASSERT_TRUE(server) << server.error().Message();
    const std::uint16_t port = (*server)->Port();
    // Timed from before the stalled bodies start, so from before their time
    // limit does: a pause of this thread after they are sent cannot make the
    // newcomer's wait look short.
    auto start = Clock::now();
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(Connect(port));
        SendText(stalled.back(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx");
    }
    int newcomer = Connect(port);
    SendText(newcomer, kPing);
    EXPECT_EQ(StatusLine(newcomer, 5s), "HTTP/1.1 200 OK");
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    for (int client : stalled) {
        Received cut = ReadUntilClosed(client, 2s);
        EXPECT_TRUE(cut.closed);
        EXPECT_EQ(cut.data, "");
        ::close(client);
    }
    // A body that arrives in time, slowly, is served.
    int slow = Connect(port);
    SendText(slow, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
    std::this_thread::sleep_for(200ms);
    SendText(slow, "b");
    EXPECT_EQ(StatusLine(slow, 5s), "HTTP/1.1 200 OK");
    EXPECT_EQ(handled, 1);
    ::close(slow);
    ::close(newcomer);
}

// Run as an unprivileged user under a task limit (which does not bind root):
// requests beyond the threads to be had are refused with 503, the server
// lives on and answers again once its threads are back.
TEST(ServerLimitsTest, ThreadShortageRefusesRequestsInsteadOfCrashing) {
    enum : int { kOk = 0, kNoLimit = 10, kNoServer, kNoConnection, kUnresolved, kWrongAnswer, kNotRefused, kDeadAfter };
    int code = common::testing::RunAsNobody([] {
        rlimit tasks{64, 64};
        if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) return int{kNoLimit};
        std::atomic<int> entered{0};
        std::atomic<bool> release{false};
        Router router = PingRouter();
        router.Handle("GET /hold", [&](const Request&) {
            ++entered;
            while (!release) std::this_thread::sleep_for(5ms);
            return Response::Text(200, "held");
        });
        auto server = Server::Start(std::move(router));
        if (!server) return int{kNoServer};
        std::vector<int> half_open, holders;
        for (int i = 0; i < 100; ++i) {
            half_open.push_back(Connect((*server)->Port()));
            holders.push_back(Connect((*server)->Port()));
            if (half_open.back() < 0 || holders.back() < 0) return int{kNoConnection};
            SendText(half_open.back(), "GET /ping HTTP/1.1\r\n");
            SendText(holders.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        // Every holder is either in the handler or refused.
        std::vector<bool> refused(holders.size(), false);
        int refusals = 0;
        auto deadline = Clock::now() + 10s;
        while (entered + refusals < static_cast<int>(holders.size())) {
            if (Clock::now() > deadline) return int{kUnresolved};
            for (size_t i = 0; i < holders.size(); ++i) {
                pollfd ready{holders[i], POLLIN, 0};
                if (refused[i] || ::poll(&ready, 1, 0) <= 0) continue;
                if (StatusLine(holders[i], 1s) != "HTTP/1.1 503 Service Unavailable") return int{kWrongAnswer};
                refused[i] = true;
                ++refusals;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (refusals == 0) return int{kNotRefused};
        release = true;
        for (size_t i = 0; i < holders.size(); ++i) {
            if (!refused[i] && StatusLine(holders[i], 5s) != "HTTP/1.1 200 OK") return int{kWrongAnswer};
            ::close(holders[i]);
        }
        int normal = Connect((*server)->Port());
        if (normal < 0 || !SendText(normal, kPing) || StatusLine(normal, 5s) != "HTTP/1.1 200 OK") return int{kDeadAfter};
        return int{kOk};
    });
    EXPECT_EQ(code, kOk);
}

TEST(ServerLimitsTest, DescriptorLimitIsRaisedAndGivenBackToChildren) {
    int code = common::testing::RunAsNobody([] {
        rlimit low{256, 4096};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
        auto server = Server::Start(PingRouter());
        if (!server) return 11;
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_cur != 4096) return 12;
        RestoreDescriptorLimitInChild();
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur == 256 && now.rlim_max == 4096 ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
}

// The listening socket of this process on 127.0.0.1:port; -1 when none.
int ListenerOf(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int descriptor = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t address_size = sizeof address;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) continue;
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) return descriptor;
    }
    return -1;
}

TEST(ServerLimitsTest, AListenerThatFailsForGoodIsReportedOnceAndShutdownStillWorks) {
    std::promise<std::string> reported;
    std::atomic<int> reports{0};
    std::promise<void> entered;
    std::atomic<bool> release{false};
    Router router;
    router.Handle("GET /slow", [&](const Request&) {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(5ms);
        return Response::Text(200, "finished");
    });
    auto server = Server::Start(std::move(router), {.on_failure = [&](const Error& failure) {
                                                        if (reports++ == 0) reported.set_value(failure.Message());
                                                    }});
    ASSERT_TRUE(server);
    std::string url = (*server)->URL() + "/slow";
    auto pending = std::async(std::launch::async, [&] { return Fetch(url); });
    entered.get_future().wait();

    int listener = ListenerOf((*server)->Port());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    auto failure = reported.get_future();
    ASSERT_EQ(failure.wait_for(5s), std::future_status::ready);
    EXPECT_NE(failure.get().find("accepting connections: "), std::string::npos);

    // The request in progress still gets its answer; nobody new gets in.
    release = true;
    auto response = pending.get();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->body, "finished");
    EXPECT_FALSE(Fetch(url, {.timeout = 2s}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports, 1);
    auto started = Clock::now();
    (*server)->Shutdown();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace common::http
