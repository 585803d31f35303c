/*
 * Runs publishing, forwarding and the launch lock against real processes, sockets and files. The
 * test process itself plays the running window: its pid passes the same-executable check and the
 * fixture server's socket is among its own descriptors, so a hand-written record can spoil one
 * item and single out one refusal. Forked children stand in for dead, unrelated and foreign
 * processes. A refused Forward leaves the launch lock held in process-wide state, so further calls
 * on the same folder reuse it and a call on another folder releases it first.
 */
#include "instance/instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"

namespace quilloven::instance {
namespace {

using common::http::Response;
using common::http::testing::FixtureServer;
using common::testing::TempFolder;

// Printable throughout, so it passes Forward's header check and needs no escaping in a JSON
// string.
const std::string kToken(48, 'a');

TEST(RegisterTest, WritesTheRecordAndCleansUpOnlyItsOwn) {
    EXPECT_EQ(EncodeRecord(7, 80, "t"), R"({"pid":7,"port":80,"token":"t"})");
    TempFolder folder;
    auto first = Register(folder.path(), 1234, kToken);
    ASSERT_TRUE(first.status);
    std::string path = folder / ".instance.json";
    EXPECT_EQ(*common::ReadFile(path), EncodeRecord(::getpid(), 1234, kToken));
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second window publishes its own record; the first one's clean-up leaves it.
    auto second = Register(folder.path(), 5678, kToken);
    // The action compares bytes before unlinking: the file now says port 5678, not 1234, so it
    // stays.
    first.cleanup();
    EXPECT_TRUE(common::Exists(path));
    second.cleanup();
    EXPECT_FALSE(common::Exists(path));

    auto failed = Register(folder / "missing/folder", 1, kToken);
    EXPECT_FALSE(failed.status);
    failed.cleanup();  // usable, does nothing
}

class ForwardTest : public ::testing::Test {
protected:
    // Formats the text by hand instead of calling EncodeRecord, so a pid may exceed pid_t and JSON
    // escapes in the token reach the parser untouched.
    void Record(int64_t pid, int port, const std::string& token = kToken) {
        common::testing::WriteFile(folder / ".instance.json",
                                   fmt::format(R"({{"pid":{},"port":{},"token":"{}"}})", pid, port, token));
    }
    void Answer(int status) {
        fixture.Handle("/api/open", [status](const common::http::Request&) {
            Response response;
            response.status = status;
            return response;
        });
    }
    TempFolder folder;
    FixtureServer fixture;
};

TEST_F(ForwardTest, HandsTheLaunchToALiveInstanceOfThisProgram) {
    Answer(204);
    Record(::getpid(), fixture.Port());
    server::Launch launch;
    launch.dir = "/srv";
    launch.base_env = {"A=1"};
    auto taken = Forward(folder.path(), launch);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    auto request = fixture.LastRequest("/api/open");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("X-Quilloven-Token"), kToken);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"dir":"/srv","baseEnv":["A=1"]})");

    // Only 200 to 299 counts as taken over. 302 belongs here because Forward allows no redirects.
    for (int status : {403, 500, 302}) {
        Answer(status);
        EXPECT_FALSE(*Forward(folder.path(), launch)) << status;
    }
}

TEST_F(ForwardTest, StaleOrBrokenRecordsAreNotForwardedTo) {
    Answer(204);
    server::Launch launch;
    EXPECT_FALSE(*Forward(folder.path(), launch));  // no record

    // The child is reaped before its pid is recorded, so the pid names no process. _exit keeps the
    // child from running the test program's exit handlers.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    Record(dead, fixture.Port());
    EXPECT_FALSE(*Forward(folder.path(), launch));

    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    // Until execl succeeds the child still runs this test binary and would pass IsThisProgram, so
    // wait for its exe link to change.
    ASSERT_TRUE(common::testing::WaitFor([&] {
        auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", other));
        return exe.filename() == "sleep";
    }));
    Record(other, fixture.Port());
    EXPECT_FALSE(IsThisProgram(other));
    EXPECT_FALSE(*Forward(folder.path(), launch));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    // The first three fail the lower bound. 1 << 40 is above INT32_MAX and must be refused before
    // the cast to pid_t, which would cut it down to 0.
    for (int64_t pid : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{1} << 40}) {
        Record(pid, fixture.Port());
        EXPECT_FALSE(*Forward(folder.path(), launch)) << pid;
    }
    Record(::getpid(), 0);
    EXPECT_FALSE(*Forward(folder.path(), launch));
    // The doubled backslashes leave JSON escapes in the file, which parsing turns into a real CR
    // and LF. Pid and port are good here, so the refusal comes from the token's character check.
    Record(::getpid(), fixture.Port(), "evil\\r\\nX-Other: 1");
    EXPECT_FALSE(*Forward(folder.path(), launch));
    common::testing::WriteFile(folder / ".instance.json", "not json");
    EXPECT_FALSE(*Forward(folder.path(), launch));
    // The handler would have answered 204; zero hits show that the refusals above came before any
    // request was sent.
    EXPECT_EQ(fixture.Hits("/api/open"), 0);

    // A live instance that no longer listens: not taken over, at once.
    Record(::getpid(), common::testing::FreePort());
    EXPECT_FALSE(*Forward(folder.path(), launch));
}

// A listener of another process on 127.0.0.1, optionally run by another
// user; it reports what any connection sent it.
class ForeignListener {
public:
    explicit ForeignListener(std::optional<uid_t> user = std::nullopt) {
        int port_pipe[2], report_pipe[2];
        EXPECT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Changing user needs privilege. Without it the child exits, the parent reads end of
            // file instead of a port, and port_ stays 0.
            if (user && ::setuid(*user) != 0) ::_exit(1);
            int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            // The address has port 0, so bind lets the kernel choose a free one and getsockname
            // reads it back.
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 4) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                ::_exit(1);
            }
            int port = ntohs(address.sin_port);
            (void)!::write(port_pipe[1], &port, sizeof port);
            int connection = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            // The marker below is written even when no bytes arrive, so a bare connection also
            // shows up in Received.
            ssize_t count = connection >= 0 ? ::read(connection, buffer, sizeof buffer) : 0;
            (void)!::write(report_pipe[1], "connected:", 10);
            if (count > 0) (void)!::write(report_pipe[1], buffer, static_cast<size_t>(count));
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(report_pipe[1]);
        // Blocks until the child is listening and has sent its port. The parent's write end is
        // closed above, so a child that exits early ends the read instead of hanging it.
        EXPECT_EQ(::read(port_pipe[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
        ::close(port_pipe[0]);
        report_ = report_pipe[0];
    }
    ~ForeignListener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_);
    }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // What reached the listener; stops it first.
    std::string Received() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::string received;
        char buffer[4096];
        // The child's death closes the last write end, so the loop ends at end of file; bytes
        // already in the pipe remain readable.
        ssize_t count;
        while ((count = ::read(report_, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(count));
        return received;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int report_ = -1;
};

// A forged record: a live process of this program, and a port that some other
// listener holds. The launch, with this process's environment, goes nowhere.
TEST_F(ForwardTest, AForgedRecordSendsNoEnvironmentToAForeignListener) {
    server::Launch launch;
    launch.base_env = {"SECRET=kept-here"};
    struct Case {
        std::string name;
        std::optional<uid_t> listener_user;
        // True records the listener's pid, false the test process's own.
        bool record_names_the_listener;
    };
    const std::vector<Case> cases = {
        {"this program's pid, another process's port", std::nullopt, false},
        {"a copy of this program run by another user, holding the port", 65534, true},
    };
    for (const auto& test : cases) {
        ForeignListener listener(test.listener_user);
        ASSERT_GT(listener.port(), 0) << test.name;
        if (test.record_names_the_listener) {
            // The forked child shares this executable and owns the socket, so with both checks
            // passing, only the comparison of user ids is left to refuse the launch.
            ASSERT_TRUE(IsThisProgram(listener.pid())) << test.name;
            ASSERT_TRUE(HoldsListener(listener.pid(), listener.port())) << test.name;
        }
        Record(test.record_names_the_listener ? listener.pid() : ::getpid(), listener.port());
        auto taken = Forward(folder.path(), launch);
        ASSERT_TRUE(taken) << test.name;
        EXPECT_FALSE(*taken) << test.name;
        EXPECT_EQ(listener.Received(), "") << test.name;
    }
    // The real instance's own listener is recognised.
    EXPECT_TRUE(HoldsListener(::getpid(), fixture.Port()));
    EXPECT_FALSE(HoldsListener(::getpid(), common::testing::FreePort()));
}

// A launch that found no instance keeps the folder's launch lock until it has
// published its record, so a launch in the same instant waits and then
// forwards to it instead of opening a second window.
TEST(LaunchLockTest, HeldFromForwardUntilRegister) {
    TempFolder folder;
    const std::string lock = folder / ".instance.lock";
    auto taken = Forward(folder.path(), server::Launch{});
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    // An flock belongs to the open file, not the process, so a second open here conflicts just as
    // another launch would.
    auto other = common::FileLock::TryAcquire(lock);
    ASSERT_FALSE(other);
    // This is the error on which a waiting launch keeps retrying; with a different one it goes on
    // without the lock.
    EXPECT_EQ(other.error().SystemError(), EWOULDBLOCK);

    auto registration = Register(folder.path(), 1234, kToken);
    ASSERT_TRUE(registration.status);
    EXPECT_TRUE(common::FileLock::TryAcquire(lock));
    registration.cleanup();
}

}  // namespace
}  // namespace quilloven::instance
