// Test support for real windows: a private X server (Xvfb) on a free display
// number, started for one test and stopped with it, plus the environment a
// window under it needs. Test code only.
//
//   window::testing::Xvfb xvfb;                 // waits until the server answers
//   ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
//   xvfb.Environment()  ->  {"DISPLAY=:N", "GDK_BACKEND=x11", ...}
//   xvfb.Apply();       // sets those variables in this process
//   xvfb.Screenshot(path);                      // the whole screen as PNG (ImageMagick's import)
//   GeometryOf(xvfb, id)                        // where xdotool sees a window
//   VisibleWindowNamed(xvfb, name)              // the id of a shown window titled exactly so
//
// The server is stopped when the object goes, and also when the thread that
// made it ends (a killed test leaves no server behind).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"

namespace common::webview::testing {

class Xvfb {
public:
    // The screen is width x height at 24 bits; the server picks a free
    // display number itself and reports it once it accepts connections.
    explicit Xvfb(int width = 1280, int height = 800) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
            problem_ = "pipe failed";
            return;
        }
        // Started by hand rather than through the process runner so that the
        // server dies with the test even when the test is killed.
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::setsid();
            int null_device = ::open("/dev/null", O_RDWR);
            ::dup2(null_device, STDIN_FILENO);
            ::dup2(pipe_ends[1], STDOUT_FILENO);
            ::dup2(null_device, STDERR_FILENO);
            const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                                  "-noreset", nullptr};
            ::execvp("Xvfb", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        if (pid < 0) {
            ::close(pipe_ends[0]);
            problem_ = "starting Xvfb: fork failed";
            return;
        }
        pid_ = pid;
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{pipe_ends[0], POLLIN, 0};
            if (::poll(&wait, 1, 200) <= 0) continue;
            char buffer[32];
            ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<size_t>(got));
        }
        ::close(pipe_ends[0]);
        if (number.find('\n') == std::string::npos) {
            problem_ = "Xvfb did not report a display";
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        if (pid_ <= 1) return;
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::string& display() const { return display_; }

    // What a program needs to open its window here and nowhere else: this
    // display over X11, no accessibility bus, WebKit without GPU compositing.
    std::vector<std::string> Environment() const {
        return {"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    }
    void Apply() const {
        for (const auto& entry : Environment()) {
            auto equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        ::unsetenv("WAYLAND_DISPLAY");
    }

    // Runs a command against this display (xdotool, import ...).
    common::Result<common::RunResult> Run(std::vector<std::string> argv) const {
        common::RunOptions run;
        run.argv = std::move(argv);
        run.environment_overrides = Environment();
        run.timeout = std::chrono::seconds(30);
        return common::RunProcess(run);
    }
    bool Screenshot(const std::string& png_path) const {
        auto result = Run({"import", "-window", "root", png_path});
        return result && result->Success();
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string problem_;
};

// A window's place and size as xdotool reports them (-1 where it could not).
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const Geometry&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Geometry& geometry) {
    return out << geometry.x << "," << geometry.y << " " << geometry.width << "x" << geometry.height;
}
inline Geometry GeometryOf(const Xvfb& xvfb, const std::string& id) {
    Geometry geometry;
    auto shown = xvfb.Run({"xdotool", "getwindowgeometry", "--shell", id});
    if (!shown || !shown->Success()) return geometry;
    for (const auto& line : common::SplitLines(shown->output)) {
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        int value = std::atoi(line.c_str() + equals + 1);
        if (key == "X") geometry.x = value;
        if (key == "Y") geometry.y = value;
        if (key == "WIDTH") geometry.width = value;
        if (key == "HEIGHT") geometry.height = value;
    }
    return geometry;
}

// The X window id of the first visible window whose title is exactly name
// ("" when there is none); the name is matched literally, not as a pattern.
inline std::string VisibleWindowNamed(const Xvfb& xvfb, const std::string& name) {
    std::string pattern = "^";
    for (char c : name) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    auto found = xvfb.Run({"xdotool", "search", "--onlyvisible", "--name", pattern + "$"});
    if (!found || !found->Success()) return {};
    auto lines = common::SplitLines(found->output);
    return lines.empty() ? "" : lines.front();
}

}  // namespace common::webview::testing
