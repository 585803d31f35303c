// Fixtures for the tests of every package: a temporary folder, a scoped
// environment variable, small file builders, a poller, loopback ports (and
// the socket probes of testing_sockets.hpp), a run as an unprivileged user, a
// server run for one test and a process search.
// Test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing_sockets.hpp"

namespace common::testing {

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tl-test-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) path_ = made;
        EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
    }
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return common::path::Join(path_, name); }

private:
    std::string path_;
};

// Sets (or unsets, with nullopt) a variable for the scope, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

// Writes a file, creating its folders; mode 0755 makes it an executable script.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(path))) << path;
    ASSERT_TRUE(common::WriteFileAtomic(path, content, {.mode = mode})) << path;
}

inline void MakeFolder(const std::string& path) { ASSERT_TRUE(common::MkdirAll(path)) << path; }

// A symbolic link at link pointing to target, creating the link's folders.
inline void MakeLink(const std::string& link, const std::string& target) {
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(link))) << link;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Polls condition every 10 ms until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(descriptor);
    return port;
}

// Runs body in a child process as the unprivileged user and group 65534 (when
// this process is root; otherwise as this user) and returns the child's exit
// code: body's result, kCouldNotDropRights, or -1 when the child did not exit.
inline constexpr int kCouldNotDropRights = 125;
inline int RunAsNobody(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(kCouldNotDropRights);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A server run for one test in its own process group, its output appended to
// a log; asked to stop with SIGTERM, killed when it is still there after the
// grace, and stopped with the test at the latest.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }

    // environment: the child's whole environment; empty means this process's.
    Status Start(const std::vector<std::string>& argv, const std::string& log,
                 std::optional<Environment> environment = std::nullopt) {
        int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (descriptor < 0) return Fail(LastSystemError("open " + log));
        auto pid = Spawn({.argv = argv, .environment = std::move(environment), .stdout_fd = descriptor,
                          .stderr_fd = descriptor});
        ::close(descriptor);
        if (!pid) return Fail(pid.error());
        pid_ = *pid;
        return {};
    }

    // True when the server exited within the grace after SIGTERM.
    bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
        if (pid_ <= 1) return true;
        ::kill(-pid_, SIGTERM);
        bool exited = WaitFor([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, grace);
        if (!exited) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
        return exited;
    }

private:
    pid_t pid_ = 0;
};

// The processes whose command line mentions marker (say, a temporary
// folder), one "pid command line" per line; empty when there are none.
inline std::string ProcessesMentioning(const std::string& marker) {
    auto listed = RunProcess({.argv = {"pgrep", "-a", "-f", marker}});
    return listed ? listed->output : "";
}

}  // namespace common::testing
