// The real tamberlode with its window on a private X server, a private
// session bus with a stand-in notification server and status-item watcher,
// and a test home: the window and its page, one instance per user with the
// hand-over of links, and the close question with its three answers.
// Screenshots go to <build>/test-artifacts/.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "common/webview/xvfb_testing.hpp"
#include "fakedesktop/fake_desktop.hpp"

namespace {

using common::testing::TempFolder;
using common::testing::WaitFor;
using common::webview::testing::GeometryOf;
using common::webview::testing::Xvfb;
using fakedesktop::FakeDesktop;
using namespace std::chrono_literals;

// A home, the runtime and data folders of a user, and the environment that
// points the program at them, the X server and the private bus.
class Desktop {
public:
    explicit Desktop(bool watcher = true) : services_({"actions,body-markup", true, watcher}) {
        common::testing::WriteFile(home_ / "config/tamberlode.yaml",
                                   "settings:\n  mailpitInline: true\n  mcpEnabled: true\n  mcpPort: " +
                                       std::to_string(mcp_port_) + "\n");
        ::mkdir((home_ / "run").c_str(), 0700);
        environment_ = xvfb_.Environment();
        for (std::string entry : {"TAMBERLODE_HOME=" + home_.path(), "XDG_RUNTIME_DIR=" + home_ / "run",
                                  "XDG_DATA_HOME=" + home_ / "data", "XDG_CONFIG_HOME=" + home_ / "xdg-config",
                                  "HOME=" + home_ / "user", "DBUS_SESSION_BUS_ADDRESS=" + services_.address()}) {
            environment_.push_back(entry);
        }
        environment_.push_back("TAMBERLODE_QUILLOVEN_ROOT=" + home_ / "bin/quilloven");
    }
    ~Desktop() {
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool ok() const { return xvfb_.ok() && services_.ok() && mcp_port_ > 0; }
    // Where the settings put the MCP endpoint.
    int mcp_port() const { return mcp_port_; }
    const Xvfb& xvfb() const { return xvfb_; }
    FakeDesktop& services() { return services_; }
    const TempFolder& home() const { return home_; }
    std::string Log() { return common::ReadFile(home_ / "logs/app.log").value_or(""); }

    // Starts tamberlode with arguments in the home, not waiting.
    pid_t Start(std::vector<std::string> arguments) {
        common::SpawnOptions spawn;
        spawn.argv = {TAMBERLODE_PATH};
        spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
        spawn.environment = common::MergeEnvironment(common::CurrentEnvironment(), environment_);
        spawn.working_folder = home_.path();
        int log = ::open((home_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        spawn.stdout_fd = log;
        spawn.stderr_fd = log;
        auto pid = common::Spawn(spawn);
        ::close(log);
        if (!pid) return -1;
        started_.push_back(*pid);
        return *pid;
    }
    // Waits for pid to end; its exit code, or -1 when it did not end in time.
    int Wait(pid_t pid, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(started_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // The X window id of the first visible window with that exact name.
    std::string Window(const std::string& name) {
        std::string pattern = "^";
        for (char c : name) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        auto found = xvfb_.Run({"xdotool", "search", "--onlyvisible", "--name", pattern + "$"});
        if (!found || !found->Success()) return {};
        auto lines = common::SplitLines(found->output);
        return lines.empty() ? "" : lines.front();
    }
    bool WaitWindow(const std::string& name, bool shown, std::chrono::milliseconds limit = 20s) {
        return WaitFor([&] { return Window(name).empty() != shown; }, limit);
    }
    void Key(const std::string& window, const std::string& key) {
        // No window manager here: the focus is given directly, and the key
        // goes to it as a real key press.
        (void)xvfb_.Run({"xdotool", "windowfocus", "--sync", window});
        (void)xvfb_.Run({"xdotool", "key", key});
    }
    void Screenshot(const std::string& name) {
        std::string folder = std::string(TL_BINARY_DIR) + "/test-artifacts";
        (void)common::MkdirAll(folder);
        xvfb_.Screenshot(folder + "/" + name);
    }
    // A process the home's pid file lists as Caddy, so the stack "runs".
    pid_t FakeService() {
        common::SpawnOptions spawn;
        spawn.argv = {"sleep", "600"};
        auto pid = common::Spawn(spawn);
        if (!pid) return -1;
        started_.push_back(*pid);  // ended with the test whatever happens
        common::testing::WriteFile(home_ / "runtime/caddy.pid", std::to_string(*pid) + "\n");
        return *pid;
    }

private:
    Xvfb xvfb_;
    FakeDesktop services_;
    TempFolder home_;
    common::Environment environment_;
    std::vector<pid_t> started_;
    int mcp_port_ = common::testing::FreePort();
};

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(DesktopWindow, OpensOnceHandsLinksOverAndQuitsWhenNothingRuns) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    pid_t first = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return desktop.Log().find("page ready") != std::string::npos; }, 20s)) << desktop.Log();
    std::string window = desktop.Window("Tamberlode");
    // The minimum size holds against a smaller request.
    (void)desktop.xvfb().Run({"xdotool", "windowsize", window, "400", "300"});
    std::this_thread::sleep_for(300ms);
    auto geometry = GeometryOf(desktop.xvfb(), window);
    EXPECT_GE(geometry.width, 900);
    EXPECT_GE(geometry.height, 600);
    desktop.Screenshot("desktop-window.png");
    // The link handler's entry is in the private data folder.
    auto entry = common::ReadFile(desktop.home() / "data/applications/tamberlode.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tamberlode;"), std::string::npos);
    // The status item is there, and the MCP endpoint the settings switch on.
    ASSERT_TRUE(desktop.services().WaitEvent("item", 10s));
    EXPECT_TRUE(WaitFor([&] { return common::testing::PortAccepts(desktop.mcp_port()); }, 5s)) << desktop.Log();

    // A second launch hands its link over and ends at once.
    auto started = std::chrono::steady_clock::now();
    pid_t second = desktop.Start({"tamberlode://mail/abc123"});
    EXPECT_EQ(desktop.Wait(second, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s + 500ms);
    EXPECT_TRUE(WaitFor([&] {
        return desktop.Log().find("second instance: args=[tamberlode://mail/abc123] mailID=\"abc123\"") != std::string::npos;
    }, 5s)) << desktop.Log();
    pid_t hostile = desktop.Start({"tamberlode://mail/..%2F..%2Fetc"});
    EXPECT_EQ(desktop.Wait(hostile, 5s), 0);
    EXPECT_TRUE(WaitFor([&] { return desktop.Log().find("mailID=\"\"") != std::string::npos; }, 5s)) << desktop.Log();

    // Nothing runs: the status item's Quit ends the program without a question.
    desktop.services().Command("menu-click Quit");
    EXPECT_EQ(desktop.Wait(first, 20s), 0) << desktop.Log();
    EXPECT_TRUE(Alive(first) == false);
    EXPECT_FALSE(common::testing::PortAccepts(desktop.mcp_port())) << "the endpoint ends with the window";

    // After a kill -9 of an instance the next launch becomes the instance.
    pid_t killed = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true));
    ::kill(killed, SIGKILL);
    desktop.Wait(killed, 5s);
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", false));
    pid_t next = desktop.Start({"ui"});
    EXPECT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    EXPECT_EQ(desktop.Wait(next, 500ms), -1) << "it became the instance";
}

TEST(DesktopWindow, TheQuitQuestionWhileServicesRun) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    pid_t service = desktop.FakeService();
    ASSERT_GT(service, 0);
    pid_t app = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(desktop.services().WaitEvent("item", 10s));

    auto ask = [&] {
        desktop.services().Command("menu-click Quit");
        return desktop.WaitWindow("Quit Tamberlode?", true);
    };
    // Cancel (Escape): the window stays.
    ASSERT_TRUE(ask()) << desktop.Log();
    desktop.Screenshot("desktop-quit-question.png");
    desktop.Key(desktop.Window("Quit Tamberlode?"), "Escape");
    ASSERT_TRUE(desktop.WaitWindow("Quit Tamberlode?", false));
    EXPECT_FALSE(desktop.Window("Tamberlode").empty());
    EXPECT_EQ(desktop.Wait(app, 300ms), -1);

    // No: the window hides, everything keeps running; a second launch brings it back.
    ASSERT_TRUE(ask());
    desktop.Key(desktop.Window("Quit Tamberlode?"), "alt+n");
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", false)) << desktop.Log();
    EXPECT_TRUE(Alive(service));
    pid_t again = desktop.Start({"ui"});
    EXPECT_EQ(desktop.Wait(again, 5s), 0);
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true));
    // And the status item's Open, after hiding once more.
    ASSERT_TRUE(ask());
    desktop.Key(desktop.Window("Quit Tamberlode?"), "alt+n");
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", false));
    desktop.services().Command("menu-click Open");
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true));

    // Yes: the stack stops and the program ends with success.
    ASSERT_TRUE(ask());
    desktop.Key(desktop.Window("Quit Tamberlode?"), "alt+y");
    EXPECT_EQ(desktop.Wait(app, 30s), 0) << desktop.Log();
    EXPECT_TRUE(WaitFor([&] { return !Alive(service); }, 10s)) << "the tracked service was stopped";
    ::waitpid(service, nullptr, WNOHANG);
}

}  // namespace
