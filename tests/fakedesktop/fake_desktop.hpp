// Test support: a private session bus (dbus-run-session) with the stand-in
// notification server and status-item watcher of fake_desktop_services, for
// one test. Test code only.
//
//   FakeDesktop desktop({.capabilities = "actions,body-markup", .watcher = true});
//   ASSERT_TRUE(desktop.ok());
//   desktop.Apply();                          // this process talks to that bus
//   auto shown = desktop.WaitEvent("notify"); // what the server received
//   desktop.Command("invoke 1 default");      // the user clicks it
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakedesktop {

struct Options {
    std::string capabilities;   // comma-separated
    bool notifications = true;  // false: no notification server at all
    bool watcher = false;       // a status-item watcher with a host
};

class FakeDesktop {
public:
    explicit FakeDesktop(const Options& options) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {"dbus-run-session", "--", FAKE_DESKTOP_SERVICES_PATH, "--caps",
                                         options.capabilities};
        if (!options.notifications) argv.push_back("--no-notifications");
        if (options.watcher) argv.push_back("--watcher");
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::setsid();
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            std::vector<char*> raw;
            for (auto& argument : argv) raw.push_back(argument.data());
            raw.push_back(nullptr);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        reader_ = std::thread([this, fd = output[0]] { Read(fd); });
        if (auto ready = WaitEvent("ready", std::chrono::seconds(20))) address_ = (*ready)["address"];
    }
    ~FakeDesktop() {
        if (input_ >= 0) ::close(input_);  // the stand-in ends, and with it the bus
        if (pid_ > 0) {
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!ended) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // Points this process (and what it starts) at the private bus.
    void Apply() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

    void Command(const std::string& line) {
        std::string text = line + "\n";
        (void)!::write(input_, text.data(), text.size());
    }

    // Every event of that kind so far.
    std::vector<nlohmann::json> Events(const std::string& kind) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> found;
        for (const auto& event : events_) {
            if (event.value("event", "") == kind) found.push_back(event);
        }
        return found;
    }
    // The index-th event of that kind (0: the first), waiting for it.
    std::optional<nlohmann::json> WaitEvent(const std::string& kind,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10),
                                            size_t index = 0) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, limit, [&] {
            size_t seen = 0;
            for (const auto& event : events_) {
                if (event.value("event", "") == kind && seen++ == index) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void Read(int fd) {
        std::string pending;
        char buffer[4096];
        while (true) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                auto event = nlohmann::json::parse(line, nullptr, false);
                if (event.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

}  // namespace fakedesktop
