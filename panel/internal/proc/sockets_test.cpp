/*
 * Exercises the port and socket checks against real kernel sockets and a real child process. A
 * test binds a socket, usually on a free port or in a temporary folder, then compares what the
 * checks report as it starts listening, changes hands or closes. While the test itself holds the
 * socket, the expected holder is its own pid; Squatter moves a listener into another process
 * instead. Short release waits keep the expected failures quick.
 */
#include "proc/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/testing.hpp"

namespace tamberlode::proc {
namespace {

using namespace std::chrono_literals;
using common::testing::FreePort;
using common::testing::TempFolder;

// A TCP socket bound at address:port, listening unless told otherwise.
int BoundSocket(const std::string& address, int port, bool listening = true) {
    // Only IPv6 literals contain a colon, the same rule TryBind uses to choose the family.
    const bool six = address.find(':') != std::string::npos;
    int descriptor = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1, off = 0;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (six) {
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // dual stack, as "::" servers are
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length), 0) << address << ":" << port;
    if (listening) {
        EXPECT_EQ(::listen(descriptor, 4), 0);
    }
    // The caller owns the descriptor. It is close-on-exec, so a spawned program keeps the listener
    // only where it is handed over, as Squatter does with standard input.
    return descriptor;
}

// A process (a shell, and its sleep) holding a listening socket as its
// standard input; its last argument is a title full of terminal controls.
struct Squatter {
    explicit Squatter(int listener) {
        // The trailing ":" gives the shell something to do after sleep, so it stays alive as a
        // second holder instead of replacing itself with sleep. The argument after the script
        // becomes $0 and changes only the visible command line.
        auto spawned = common::Spawn({.argv = {"/bin/sh", "-c", "sleep 30; :", "\x1b]0;evil\x07 title\x1b[2J"},
                                      .stdin_fd = listener});
        EXPECT_TRUE(spawned) << spawned.error().Message();
        pid = spawned.value_or(0);
    }
    ~Squatter() {
        // A failed spawn leaves pid at 0, and kill would then signal the test's own process group;
        // with 1 it would signal every process it may. The negative pid below reaches sleep as
        // well as the shell, provided the shell leads its own group.
        if (pid <= 1) return;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
};

TEST(Sockets, APortIsTakenOnlyByAListenerItsServiceWouldClashWith) {
    struct Case {
        std::string squatter_address;  // empty: nobody listens
        bool listening = true;
        bool taken = false;
    } cases[] = {
        {"127.0.0.1", true, true},
        {"0.0.0.0", true, true},
        {"::", true, true},           // both families
        {"127.0.0.2", true, false},   // another loopback address: no clash with 127.0.0.1
        {"127.0.0.1", false, false},  // bound but not listening
        {"", true, false},
    };
    // The bound but silent socket is no clash because both sides set SO_REUSEADDR: Linux then
    // refuses the second bind only if the first socket listens.
    for (const Case& c : cases) {
        const int port = FreePort();
        int socket = c.squatter_address.empty() ? -1 : BoundSocket(c.squatter_address, port, c.listening);
        auto checked = CheckPortFree(port, {"127.0.0.1"}, 50ms);
        EXPECT_EQ(static_cast<bool>(checked), !c.taken) << c.squatter_address << " listening " << c.listening;
        if (!checked) {
            EXPECT_TRUE(common::Is(checked.error(), ErrPortTaken));
            // Only the start is compared, since the command line after the pid depends on how the
            // test program was launched.
            EXPECT_TRUE(checked.error().Message().starts_with(
                fmt::format("port {} is already taken by pid {} (", port, ::getpid())))
                << checked.error().Message();
        }
        if (socket >= 0) ::close(socket);
    }

    // Closed connections linger on the port for a while; a server may bind
    // over them, so they do not count.
    const int port = FreePort();
    int listener = BoundSocket("127.0.0.1", port);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One thread is enough: the kernel completes the handshake into the listener's backlog before
    // accept4 is called.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server closes first: its side waits out the connection
    ::close(client);
    ::close(listener);
    // With no release wait the first bind attempt has to succeed, so a retry cannot hide a
    // lingering connection that blocks it.
    EXPECT_TRUE(CheckPortFree(port, {"127.0.0.1"}, 0ms));
}

TEST(Sockets, TheHolderIsNamedWithItsPidAndPrintableCommand) {
    const int port = FreePort();
    int listener = BoundSocket("127.0.0.1", port);
    // The child must be spawned while the listener is still open here; closing it afterwards
    // leaves the shell and its sleep as the only holders.
    Squatter squatter(listener);
    ::close(listener);
    ASSERT_GT(squatter.pid, 1);
    // The shell shows up before it has started sleep, so the count passes through 1.
    ASSERT_TRUE(common::testing::WaitFor([&] { return PortHolders(port).size() == 2; }))
        << ::testing::PrintToString(PortHolders(port).size());

    auto holders = PortHolders(port);
    // CommandOf turns the NULs between arguments into blanks and the escape and bell bytes into
    // "?". The 42 characters stay below the clipping limit of 120.
    EXPECT_EQ(holders[0], (SocketHolder{squatter.pid, "/bin/sh -c sleep 30; : ?]0;evil? title?[2J"}));
    EXPECT_EQ(holders[1].command, "sleep 30");
    EXPECT_TRUE(ListensOnPort(squatter.pid, port));
    EXPECT_FALSE(ListensOnPort(squatter.pid, FreePort()));
    EXPECT_FALSE(ListensOnPort(::getpid(), port)) << "this process gave its descriptor away";

    // One taken address is enough to fail the check, even though nothing listens on ::1.
    auto checked = CheckPortFree(port, {"127.0.0.1", "::1"}, 30ms);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(common::Is(checked.error(), ErrPortTaken));
    EXPECT_EQ(checked.error().Message(),
              fmt::format("port {} is already taken by pid {} (/bin/sh -c sleep 30; : ?]0;evil? title?[2J), pid {} "
                          "(sleep 30)",
                          port, holders[0].pid, holders[1].pid));
}

TEST(Sockets, APortLetGoWhileTheCheckWaitsIsFree) {
    const int port = FreePort();
    int listener = BoundSocket("127.0.0.1", port);
    std::jthread closer([listener] {
        std::this_thread::sleep_for(200ms);
        ::close(listener);
    });
    const auto start = std::chrono::steady_clock::now();
    // The check polls on this thread while closer releases the port after about 200 ms. Ending
    // well before the 10 s limit shows that it returns on release rather than sitting out the
    // wait.
    EXPECT_TRUE(CheckPortFree(port, {"127.0.0.1"}, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Sockets, DescriptionsOfHolders) {
    EXPECT_EQ(DescribeHolders({}), "another program");
    EXPECT_EQ(DescribeHolders({{7, "a"}}), "pid 7 (a)");
    // Five holders give three named ones and 5 - 3 = 2 more.
    EXPECT_EQ(DescribeHolders({{7, "a"}, {8, "b"}, {9, "c"}, {10, "d"}, {11, "e"}}),
              "pid 7 (a), pid 8 (b), pid 9 (c), and 2 more");
}

TEST(Sockets, AUnixSocketListensOnlyOnceItAcceptsConnections) {
    TempFolder folder;
    // The blanks check that the path is read as the whole rest of its table row, not as one
    // blank-separated field.
    const std::string path = folder / "a socket with blanks.sock";
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so the zeroed structure still ends the copied path with a NUL.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(ListensOnSocket(::getpid(), path)) << "bound, not yet listening";
    ASSERT_EQ(::listen(descriptor, 4), 0);
    EXPECT_TRUE(ListensOnSocket(::getpid(), path));
    // Paths must match in full; a mere prefix does not count.
    EXPECT_FALSE(ListensOnSocket(::getpid(), path.substr(0, path.size() - 1)));
    // The socket was created after this process started, so its parent has no descriptor for it.
    EXPECT_FALSE(ListensOnSocket(::getppid(), path));
    ::close(descriptor);
    EXPECT_FALSE(ListensOnSocket(::getpid(), path));
}

// A socket file is taken only while a server accepts on it: a leftover whose
// server is gone (bound, never listening, closed) counts as free.
TEST(Sockets, ASocketIsTakenOnlyWhileAServerAcceptsOnIt) {
    TempFolder folder;
    const std::string path = folder / "php-8.4.sock";
    EXPECT_TRUE(CheckSocketFree(path, 0ms)) << "no file at all";
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(CheckSocketFree(path, 0ms)) << "bound, not listening";
    ASSERT_EQ(::listen(descriptor, 4), 0);
    // Nobody accepts here, so the polling connections pile up in the small backlog. Once it is
    // full, connect fails with EAGAIN, which SocketAccepts also counts as a live server.
    auto taken = CheckSocketFree(path, 50ms);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(common::Is(taken.error(), ErrPortTaken));
    EXPECT_TRUE(taken.error().Message().starts_with(
        fmt::format("socket {} is already taken by pid {} (", path, ::getpid())))
        << taken.error().Message();
    EXPECT_EQ(SocketHolders(path).size(), 1u);
    ::close(descriptor);
    // Closing a Unix socket does not unlink its file. Without this assertion the next check could
    // pass merely because the file was missing.
    ASSERT_TRUE(common::Exists(path)) << "the file stays behind";
    EXPECT_TRUE(CheckSocketFree(path, 0ms));
    EXPECT_TRUE(SocketHolders(path).empty());
}

}  // namespace
}  // namespace tamberlode::proc
