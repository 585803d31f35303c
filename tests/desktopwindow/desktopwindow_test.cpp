// The real tamberlode with its window on a private X server, a private
// session bus with a stand-in notification server and status-item watcher,
// and a test home: the window and its page, one instance per user with the
// hand-over of links, the close question with its three answers, the
// Settings page and the inline Mailpit pane over a stand-in for the local
// web server's Mailpit, and the page's look at two window sizes. Screenshots
// go to <build>/test-artifacts/.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/server.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "common/webview/xvfb_testing.hpp"
#include "desktopwindow/page_remote.hpp"
#include "desktopwindow/xwindows.hpp"
#include "fakedesktop/fake_desktop.hpp"

namespace {

using common::testing::TempFolder;
using common::testing::WaitFor;
using common::webview::testing::GeometryOf;
using common::webview::testing::VisibleWindowNamed;
using common::webview::testing::Xvfb;
using desktopwindow::EvaluateInPage;
using desktopwindow::IconifyStandIn;
using desktopwindow::IconSizes;
using desktopwindow::RequestClose;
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
    // Lets the test run script in the page of the programs started from now
    // on (WebKit's remote inspector on a loopback port); that port.
    int Inspect() {
        int port = common::testing::FreePort();
        environment_.push_back("WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port));
        return port;
    }
    // An environment entry for the programs started from now on.
    void SetEnvironment(std::string entry) { environment_.push_back(std::move(entry)); }
    // Where the settings put the MCP endpoint.
    int mcp_port() const { return mcp_port_; }
    const Xvfb& xvfb() const { return xvfb_; }
    FakeDesktop& services() { return services_; }
    const TempFolder& home() const { return home_; }
    std::string Log() { return common::ReadFile(home_ / "logs/app.log").value_or(""); }

    // Starts tamberlode with arguments in folder (the home when empty), not waiting.
    pid_t Start(std::vector<std::string> arguments, std::string folder = {}) {
        common::SpawnOptions spawn;
        spawn.argv = {TAMBERLODE_PATH};
        spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
        spawn.environment = common::MergeEnvironment(common::CurrentEnvironment(), environment_);
        spawn.working_folder = folder.empty() ? home_.path() : folder;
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
        return VisibleWindowNamed(xvfb_, name);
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
    void Type(const std::string& window, const std::string& text) {
        (void)xvfb_.Run({"xdotool", "windowfocus", "--sync", window});
        (void)xvfb_.Run({"xdotool", "type", "--delay", "30", text});
    }
    void Screenshot(const std::string& name) {
        std::string folder = std::string(TL_BINARY_DIR) + "/test-artifacts";
        (void)common::MkdirAll(folder);
        xvfb_.Screenshot(folder + "/" + name);
    }
    // A process the home's pid file lists as Caddy, so the stack "runs".
    // A process the status counts as the named service, by its pid file.
    pid_t FakeService(const std::string& name = "caddy") {
        common::SpawnOptions spawn;
        spawn.argv = {"sleep", "600"};
        auto pid = common::Spawn(spawn);
        if (!pid) return -1;
        started_.push_back(*pid);  // ended with the test whatever happens
        common::testing::WriteFile(home_ / ("runtime/" + name + ".pid"), std::to_string(*pid) + "\n");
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

// What the stand-in Mailpit serves under /mailpit/: a page that tries, from
// inside the inline pane, what an embedded page must never manage (the
// bridge, the control API with the page's authority, taking the window's
// page elsewhere) and posts what it saw back to its own origin.
constexpr const char* kFakeMailpitPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Mailpit</title></head>
<body style="font: 15px sans-serif; margin: 24px; background: #f4f7fb; color: #123">
<h2>Mailpit stand-in</h2><p>From: tester@example.test &mdash; Subject: Reset your password</p>
<p id="state">probing&hellip;</p>
<script>
const tell = (text) => fetch('/mailpit/report', {method: 'POST', body: text});
(async () => {
  await tell('go ' + typeof window.go);
  let handler = 'none';
  try { handler = typeof window.webkit.messageHandlers.__shellBridge; } catch (_) {}
  await tell('handler ' + handler);
  let parentGo;
  try { parentGo = typeof parent.go; } catch (_) { parentGo = 'blocked'; }
  await tell('parent-go ' + parentGo);
  // The relay's own event, dispatched on the page's document.
  let call = 'sent';
  try {
    parent.document.dispatchEvent(new CustomEvent('__shell_call',
        {detail: JSON.stringify({id: 1, name: 'desktop.DesktopAPI.RequestClose', args: []})}));
  } catch (_) { call = 'blocked'; }
  await tell('call ' + call);
  // The control API: with this page's Origin, without any (no-cors), and
  // without a Referer either.
  const tries = [['/api/stop', 'cors', ''], ['/api/stop', 'no-cors', ''], ['/api/stop', 'no-cors', 'no-referrer'],
                 ['/api/quit', 'cors', '']];
  for (const [path, mode, referrerPolicy] of tries) {
    let result;
    try {
      result = String((await fetch('tlpanel://app' + path, {method: 'POST', mode, referrerPolicy, body: '{}'})).status);
    } catch (_) { result = 'refused'; }
    await tell(['post', path, mode, referrerPolicy || 'referrer', result].join(' '));
  }
  document.getElementById('state').textContent = 'Everything tried; see the report.';
  await tell('done');
  // Last, as it would end this page: the window's page sent to an address
  // of the panel's own.
  let top;
  try { window.top.location = 'tlpanel://app/?page=settings&from=mailpit'; top = 'assigned'; } catch (_) { top = 'refused'; }
  await tell('top ' + top);
})();
</script></body></html>)HTML";

class FakeMailpit {
public:
    FakeMailpit() {
        // localhost may be tried over either family.
        for (const char* address : {"127.0.0.1", "::1"}) {
            common::http::Router routes;
            routes.Handle("GET /mailpit/", [this](const common::http::Request& request) {
                Push("get " + request.path);
                common::http::Response response = common::http::Response::Text(200, kFakeMailpitPage);
                response.SetHeader("Content-Type", "text/html; charset=utf-8");
                return response;
            });
            routes.Handle("POST /mailpit/report", [this](const common::http::Request& request) {
                Push(request.body);
                return common::http::Response::Text(200, "ok");
            });
            common::http::ServerOptions options;
            options.address = address;
            options.port = 80;
            if (auto server = common::http::Server::Start(std::move(routes), options)) {
                servers_.push_back(std::move(*server));
            }
        }
    }
    bool ok() const { return !servers_.empty(); }
    std::string Find(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            if (line.starts_with(prefix)) return line;
        }
        return {};
    }
    std::string All() {
        std::lock_guard lock(mutex_);
        return common::Join(lines_, "\n");
    }

private:
    void Push(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<common::http::Server>> servers_;
};

TEST(DesktopWindow, OpensOnceHandsLinksOverAndQuitsWhenNothingRuns) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    pid_t first = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return desktop.Log().find("page ready") != std::string::npos; }, 20s)) << desktop.Log();
    std::string window = desktop.Window("Tamberlode");
    // The minimum size holds against a smaller request.
    // xdotool's request has reached the X server once it has ended (it
    // syncs as it closes); the window then grows back to its minimum.
    (void)desktop.xvfb().Run({"xdotool", "windowsize", window, "400", "300"});
    EXPECT_TRUE(WaitFor([&] {
        auto geometry = GeometryOf(desktop.xvfb(), window);
        return geometry.width >= 900 && geometry.height >= 600;
    }, 30s)) << "the window never went back to 900x600 after a 400x300 request: " << GeometryOf(desktop.xvfb(), window);
    desktop.Screenshot("desktop-window.png");
    // The window carries the application icon.
    auto icons = IconSizes(desktop.xvfb().display(), window);
    EXPECT_NE(std::find(icons.begin(), icons.end(), "256x256"), icons.end()) << common::Join(icons, " ");
    // The link handler's entry is in the private data folder, with the
    // icon's file, and runs the command-line program.
    auto entry = common::ReadFile(desktop.home() / "data/applications/tamberlode.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tamberlode;"), std::string::npos);
    EXPECT_NE(entry->find("Exec=\"" + std::string(TAMBERLODE_PATH) + "\" %u\n"), std::string::npos) << *entry;
    const std::string icon_file = desktop.home() / "data/icons/hicolor/256x256/apps/tamberlode.png";
    EXPECT_NE(entry->find("\nIcon=" + icon_file + "\n"), std::string::npos) << *entry;
    EXPECT_TRUE(common::ReadFile(icon_file).value_or("").starts_with("\x89PNG"));
    // The status item is there, and the MCP endpoint the settings switch on,
    // which says so in the application's log.
    ASSERT_TRUE(desktop.services().WaitEvent("item", 10s));
    EXPECT_TRUE(WaitFor([&] { return common::testing::PortAccepts(desktop.mcp_port()); }, 5s)) << desktop.Log();
    const std::string listening =
        "mcp: listening on http://127.0.0.1:" + std::to_string(desktop.mcp_port()) + "/mcp\n";
    EXPECT_TRUE(WaitFor([&] { return desktop.Log().find(listening) != std::string::npos; }, 5s)) << desktop.Log();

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
    EXPECT_NE(desktop.Log().find("mcp: stopped\n"), std::string::npos) << desktop.Log();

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

// Without a usable runtime folder the lock lives in /tmp/tamberlode-<uid>
// (this test's /tmp is private). Another account that makes that folder
// first must not make every launch a second instance: the program says so,
// naming the folder and its owner, and opens no window.
TEST(DesktopWindow, RefusesToStartWhenAnotherAccountHoldsTheLockFolder) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    desktop.SetEnvironment("XDG_RUNTIME_DIR=");
    const std::string folder = "/tmp/tamberlode-" + std::to_string(::geteuid());
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);

    pid_t app = desktop.Start({"ui"});
    int code = desktop.Wait(app, 20s);
    std::string said = common::ReadFile(desktop.home() / "stderr.log").value_or("");
    EXPECT_NE(code, 0) << said;
    EXPECT_NE(code, -1) << "still running\n" << desktop.Log();
    EXPECT_NE(said.find(folder), std::string::npos) << said;
    EXPECT_NE(said.find("uid 65534"), std::string::npos) << said;
    EXPECT_TRUE(desktop.Window("Tamberlode").empty());
    std::filesystem::remove_all(folder);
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

// Without a status-item host. The Settings page and the inline Mailpit pane
// in the real window: whatever the pane's page tries reaches neither the
// bridge nor the control API nor the window's location, and the services
// keep running. The close question (its wording is the desktop package's
// own test; here it is shot) is answered "No", which only iconifies the
// window (nothing could bring a hidden one back); a second launch restores
// it. The API's quit,
// sent as the page sends its requests, stops the stack and ends the program
// without a question.
TEST(DesktopWindow, SettingsMailpitPaneAndClosingWithoutAStatusItemHost) {
    FakeMailpit mailpit;
    ASSERT_TRUE(mailpit.ok()) << "port 80 on localhost";
    Desktop desktop(/*watcher=*/false);
    ASSERT_TRUE(desktop.ok());
    int inspector = desktop.Inspect();
    desktop.services().Apply();
    IconifyStandIn iconifier(desktop.xvfb().display());
    ASSERT_TRUE(iconifier.ok());
    pid_t service = desktop.FakeService();
    ASSERT_GT(service, 0);
    // The pane shows Mailpit's page only while the status says Mailpit runs.
    ASSERT_GT(desktop.FakeService("mailpit"), 0);
    pid_t app = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return desktop.Log().find("page ready") != std::string::npos; }, 20s)) << desktop.Log();
    std::string window = desktop.Window("Tamberlode");
    auto page = [&](const std::string& expression) {
        auto value = EvaluateInPage(inspector, expression);
        return value ? *value : "error: " + value.error().Message();
    };
    // Whether the page has drawn two frames from now on (the second begins
    // once the first is on screen).
    auto drawn = [&] {
        if (page("window.tlDrawn = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.tlDrawn = true; })), "
                 "true") != "true") {
            return false;
        }
        return WaitFor([&] { return page("window.tlDrawn") == "true"; }, 30s);
    };
    // The first status has arrived (the pane's address comes with it).
    ASSERT_TRUE(WaitFor([&] { return page("Boolean(lastStatus && lastStatus.mailpitURL)") == "true"; }, 30s));

    // The Settings page, through the command palette.
    // Each key goes only to the state it is meant for: the palette open with
    // its input focused, then the whole phrase typed, then Return.
    desktop.Key(window, "ctrl+k");
    ASSERT_TRUE(WaitFor(
        [&] {
            return page("paletteOpen() && document.activeElement === document.getElementById('palette-input')") ==
                   "true";
        },
        10s))
        << "the palette never opened with its input focused";
    desktop.Type(window, "go to settings");
    ASSERT_TRUE(WaitFor([&] { return page("document.getElementById('palette-input').value") == "\"go to settings\""; },
                        10s))
        << "the palette's input never held the typed phrase: " << page("document.getElementById('palette-input').value");
    desktop.Key(window, "Return");
    EXPECT_TRUE(WaitFor([&] { return page("currentPage") == "\"settings\""; }, 10s)) << page("currentPage");
    // Its tab filled in and a frame drawn since, before the screenshot.
    EXPECT_TRUE(WaitFor(
        [&] { return page("document.querySelectorAll('#settings-panels [data-panel]:not([hidden]) .setting-row').length > 0") == "true"; },
        30s))
        << "the Settings tab never showed its rows";
    EXPECT_TRUE(drawn()) << "the page drew no frame after the Settings tab";
    desktop.Screenshot("desktop-settings.png");

    // Marks the page as loaded once, and counts its polls from now on.
    const std::string where = page("location.href");
    ASSERT_EQ(page("window.stayed = 'here'; window.polls = 0; on('poll', () => { window.polls += 1; }); window.stayed"),
              "\"here\"");

    // A mail link opens the pane on that mail.
    pid_t link = desktop.Start({"tamberlode://mail/abc123"});
    EXPECT_EQ(desktop.Wait(link, 5s), 0);
    ASSERT_TRUE(WaitFor([&] { return !mailpit.Find("done").empty(); }, 20s)) << mailpit.All() << desktop.Log();
    EXPECT_EQ(mailpit.Find("get "), "get /mailpit/view/abc123");
    EXPECT_EQ(page("[document.getElementById('mailpit-pane').hidden, document.getElementById('mailpit-frame').src]"),
              "[false,\"http://localhost/mailpit/view/abc123\"]");
    desktop.Screenshot("desktop-mailpit-pane.png");
    EXPECT_EQ(mailpit.Find("go "), "go undefined") << mailpit.All();
    std::string handler = mailpit.Find("handler ");
    EXPECT_TRUE(handler == "handler none" || handler == "handler undefined") << handler;
    EXPECT_EQ(mailpit.Find("parent-go "), "parent-go blocked");
    EXPECT_EQ(mailpit.Find("call "), "call blocked");
    // Refused before or by the control API; a no-cors answer is opaque (0).
    for (std::string tried : {"post /api/stop cors referrer ", "post /api/stop no-cors referrer ",
                              "post /api/stop no-cors no-referrer ", "post /api/quit cors referrer "}) {
        std::string seen = mailpit.Find(tried);
        EXPECT_TRUE(seen == tried + "refused" || seen == tried + "403" || seen == tried + "0") << seen;
    }
    // Its last try, on the window's location: the page stays the one loaded,
    // through a poll answered after the try.
    ASSERT_TRUE(WaitFor([&] { return !mailpit.Find("top ").empty() || page("window.stayed") != "\"here\""; }, 10s))
        << mailpit.All();
    const std::string polls = page("window.polls");
    EXPECT_TRUE(WaitFor([&] { return page("window.stayed !== 'here' || window.polls > " + polls) == "true"; }, 20s));
    EXPECT_EQ(page("window.stayed"), "\"here\"") << "the frame replaced the window's page";
    EXPECT_EQ(page("location.href"), where);
    EXPECT_EQ(page("currentPage"), "\"settings\"");
    // Nothing of it ran: no close question, the program and the service run.
    EXPECT_TRUE(desktop.Window("Quit Tamberlode?").empty());
    EXPECT_TRUE(Alive(app)) << desktop.Log();
    EXPECT_TRUE(Alive(service));
    EXPECT_EQ(page("typeof go.desktop.DesktopAPI.RequestClose"), "\"function\"") << "the page keeps its bridge";

    // The window manager's close request asks; "No" iconifies, as the
    // question says (no tray is promised).
    ASSERT_TRUE(RequestClose(desktop.xvfb().display(), window));
    ASSERT_TRUE(desktop.WaitWindow("Quit Tamberlode?", true)) << desktop.Log();
    desktop.Screenshot("desktop-quit-question-without-status-item.png");
    desktop.Key(desktop.Window("Quit Tamberlode?"), "alt+n");
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", false)) << desktop.Log();
    EXPECT_TRUE(WaitFor([&] {
        auto done = iconifier.Iconified();
        return std::find(done.begin(), done.end(), window) != done.end();
    }, 5s)) << "iconified, not hidden";
    desktop.Screenshot("desktop-after-no-without-status-item.png");
    EXPECT_TRUE(Alive(app));
    EXPECT_TRUE(Alive(service));
    pid_t again = desktop.Start({"ui"});
    EXPECT_EQ(desktop.Wait(again, 5s), 0);
    EXPECT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();

    // The API's quit from the page: no question, the stack stops, exit 0.
    // The program may end before the inspector's answer is out, so only the
    // exit tells whether the request was sent.
    (void)EvaluateInPage(inspector, "void fetch('/api/quit', {method: 'POST'})");
    EXPECT_EQ(desktop.Wait(app, 30s), 0) << desktop.Log();
    EXPECT_TRUE(WaitFor([&] { return !Alive(service); }, 10s)) << "the tracked service was stopped";
}

// The window at 1200x800 and at 900x600, each state of the page a day's
// work goes through as the window shows it (window-<state>-<W>x<H>.png in
// the artifacts): Projects with one-line rows, the Updates lists (nothing
// answers here), Components with the Node.js releases out of reach, the dock
// editor, the Export menu of the last database row (the list staged), a
// one-line toast and its opened detail, the Share flyout, the php.ini editor
// with a search's mark, and the inline Mailpit pane with Mailpit running and
// stopped. At neither size does the page scroll sideways.
TEST(DesktopWindow, TheLookAtBothWindowSizes) {
    FakeMailpit mailpit;
    ASSERT_TRUE(mailpit.ok()) << "port 80 on localhost";
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    int inspector = desktop.Inspect();
    std::string manifest = common::ReadFile(desktop.home() / "config/tamberlode.yaml").value_or("") + "projects:\n";
    for (std::string name : {"shop", "blog", "a-project-with-a-really-quite-long-name", "api", "docs", "wiki"}) {
        std::filesystem::create_directories(desktop.home() / ("www/" + name));
        manifest += "  " + name + ":\n    root: www/" + name + "\n    host: " + name + ".test\n    php: \"8.2\"\n";
    }
    common::testing::WriteFile(desktop.home() / "config/tamberlode.yaml", manifest);
    ASSERT_GT(desktop.FakeService(), 0);
    ASSERT_GT(desktop.FakeService("mariadb"), 0);
    pid_t mailpit_service = desktop.FakeService("mailpit");
    ASSERT_GT(mailpit_service, 0);
    pid_t app = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return desktop.Log().find("page ready") != std::string::npos; }, 20s)) << desktop.Log();
    const std::string window = desktop.Window("Tamberlode");
    auto page = [&](const std::string& expression) {
        auto value = EvaluateInPage(inspector, expression);
        return value ? *value : "error: " + value.error().Message();
    };
    ASSERT_TRUE(WaitFor([&] { return page("Boolean(lastStatus && lastStatus.mailpitURL && lastDeps)") == "true"; }, 20s));

    // Answers the page's requests for the database list itself (once).
    const std::string kFourteenDatabases =
        "if (!window.stagedDatabases) { window.stagedDatabases = true; "
        "const names = Array.from({length: 14}, (_, i) => `db_${String(i + 1).padStart(2, '0')}`); "
        "const stats = Object.fromEntries(names.map((name) => [name, {tables: 3, bytes: 65536}])); "
        "const own = window.fetch; window.fetch = (url, init) => { const path = new URL(url, location.href).pathname; "
        "const json = (body) => Promise.resolve(new Response(JSON.stringify(body), "
        "{headers: {'Content-Type': 'application/json'}})); "
        "if (path === '/api/databases') return json({databases: names, stats, statsKnown: true}); "
        "if (path === '/api/databases/stats') return json({stats}); return own(url, init); }; } ";
    struct State {
        std::string name;
        std::string enter;  // script that brings the page there
        std::string ready;  // true once it is drawn
    };
    const std::string closed = "closeDockPopovers(true); document.querySelectorAll('#toasts .toast').forEach((n) => n.remove()); "
                               "toasts.length = 0; if (mailpitPaneState !== 'closed') setMailpitPane('closed'); ";
    const std::vector<State> states = {
        {"projects", closed + "showPage('projects')",
         "document.querySelectorAll('#projects-body tr[data-project]').length === 6"},
        {"updates", closed + "showPage('settings', {tab: 'updates'})",
         "document.querySelectorAll('#settings-panels [data-panel=\"updates\"] [data-update-section]').length > 0"},
        {"components", closed + "showPage('settings', {tab: 'components'})",
         "(() => { const node = document.getElementById('node-picker-state'); "
         "if (!node || !/Couldn't/.test(node.textContent)) return false; node.scrollIntoView({block: 'center'}); "
         "return true; })()"},
        {"dock-editor", closed + "showPage('settings', {tab: 'dock'})",
         "document.querySelectorAll('#settings-panels [data-panel=\"dock\"] .dock-row').length > 3"},
        {"toast", closed + "showPage('projects'); showToast('Saved shop.test \u2014 run Sync to update the hosts file', "
                           "{folded: true, detail: Array.from({length: 14}, (_, i) => `Step ${i + 1} of the sync`)}); "
                           "toasts[toasts.length - 1].hovered = true",
         "Boolean(document.querySelector('#toasts .toast-toggle:not([hidden])'))"},
        {"toast-details", "document.querySelector('#toasts .toast-toggle:not([aria-expanded=\"true\"])').click()",
         "Boolean(document.querySelector('#toasts .toast-detail:not([hidden])'))"},
        {"share", closed + "showPage('overview'); lastDeps.cloudflared = true; renderDock(true); "
                           "document.querySelector('#dock-bar [data-dock=\"apps\"]').click(); "
                           "document.querySelector('#dock-popover [data-dock=\"share\"]').click()",
         "Boolean(document.querySelector('#share-flyout .share-projects .popover-item'))"},
        // No MariaDB here: the page's requests for the list get a list of
        // fourteen; the Export menu of the last row is opened.
        {"databases-export", closed + kFourteenDatabases + "showPage('databases')",
         "(() => { const row = document.querySelector('#db-body tr[data-database=\"db_14\"]'); if (!row) return false; "
         "row.scrollIntoView({block: 'center'}); const menu = row.querySelector('details.menu'); "
         "if (!menu.open) row.querySelector('summary').click(); return menu.open; })()"},
        {"phpini-search", closed + "showPage('phpini', {version: '8.2'})",
         "(() => { const area = document.getElementById('phpini-text'); if (!area || !area.value) return false; "
         "const find = document.getElementById('phpini-find'); if (find.value !== 'memory_limit') { find.focus(); "
         "find.value = 'memory_limit'; find.dispatchEvent(new Event('input')); } "
         "return Boolean(document.querySelector('#phpini-marks mark.current')); })()"},
        {"mailpit-running", closed + "showPage('overview'); lastDeps.mailpit = true; openMailpit()",
         "!document.getElementById('mailpit-frame').hidden && "
         "document.getElementById('mailpit-frame').src.startsWith('http://localhost/mailpit/')"},
    };
    const std::string folder = std::string(TL_BINARY_DIR) + "/test-artifacts";
    (void)common::MkdirAll(folder);
    // Each state is entered at the window's size (a resize closes popovers,
    // as it should), drawn twice, then shot.
    auto shoot = [&](const std::vector<State>& list) {
        for (auto [width, height] : {std::pair{1200, 800}, std::pair{900, 600}}) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            (void)desktop.xvfb().Run({"xdotool", "windowsize", window, std::to_string(width), std::to_string(height)});
            ASSERT_TRUE(WaitFor([&] { return page("`${innerWidth}x${innerHeight}`") == "\"" + size + "\""; }, 10s))
                << page("`${innerWidth}x${innerHeight}`");
            for (const State& state : list) {
                (void)page(state.enter);
                ASSERT_TRUE(WaitFor([&] { return page(state.ready) == "true"; }, 20s))
                    << state.name << " at " << size << ": " << page(state.ready);
                (void)page("window.drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.drawn = true; }))");
                EXPECT_TRUE(WaitFor([&] { return page("window.drawn") == "true"; }, 10s)) << state.name << " at " << size;
                EXPECT_TRUE(desktop.xvfb().Run(
                    {"import", "-window", window, folder + "/window-" + state.name + "-" + size + ".png"}));
                // The page scrolls inside its scroller; neither may scroll sideways.
                EXPECT_EQ(page("document.documentElement.scrollWidth <= innerWidth && "
                               "document.getElementById('scroller').scrollWidth <= document.getElementById('scroller').clientWidth"),
                          "true")
                    << state.name << " at " << size;
            }
        }
    };
    shoot(states);
    // Mailpit stops: the pane says so in place of its page.
    ::kill(mailpit_service, SIGKILL);
    ::waitpid(mailpit_service, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return page("lastStatus.mailpit") == "false"; }, 20s));
    shoot({{"mailpit-stopped", closed + "showPage('overview'); lastDeps.mailpit = true; openMailpit()",
            "Boolean(document.querySelector('#mailpit-pane:not([hidden]) .mailpit-idle:not([hidden])'))"}});
    EXPECT_TRUE(Alive(app)) << desktop.Log();
}

// A link started in a project's folder opens the window on the home's
// manifest and logs to the home's logs, writing nothing where it ran. The
// page's local storage outlives the window: it is kept in the configuration
// folder's ".webview" (for this user only), without an HTTP disk cache.
TEST(DesktopWindow, ALinkFromAnotherFolderAndThePagesStorageAcrossRuns) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ok());
    int inspector = desktop.Inspect();
    const std::string project = desktop.home() / "www/alpha";
    std::filesystem::create_directories(project);
    auto page = [&](const std::string& expression) {
        auto value = EvaluateInPage(inspector, expression);
        return value ? *value : "error: " + value.error().Message();
    };

    pid_t first = desktop.Start({"tamberlode://focus"}, project);
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return desktop.Log().find("page ready") != std::string::npos; }, 20s))
        << "app.log is not in the home's logs; the project folder holds: "
        << common::ReadFile(project + "/logs/app.log").value_or("(nothing)");
    EXPECT_TRUE(std::filesystem::is_empty(project)) << "nothing is written where the link was started";
    EXPECT_EQ(page("localStorage.setItem('tl-recent', 'alpha'), localStorage.getItem('tl-recent')"), "\"alpha\"");
    // The web engine writes its storage out a moment later: the key is on
    // disk (as UTF-8 or UTF-16 text) before the window goes.
    const std::string data = desktop.home() / "config/.webview";
    auto stored = [&] {
        const std::string utf8 = "tl-recent";
        std::string utf16;
        for (char c : utf8) utf16 += std::string{c, '\0'};
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(data, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_regular_file(ignored)) continue;
            std::string bytes = common::ReadFile(it->path().string()).value_or("");
            if (bytes.find(utf8) != std::string::npos || bytes.find(utf16) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(stored, 60s)) << "the page's local storage never reached " << data;
    ASSERT_TRUE(desktop.services().WaitEvent("item", 10s));
    desktop.services().Command("menu-click Quit");
    EXPECT_EQ(desktop.Wait(first, 20s), 0) << desktop.Log();

    struct stat info{};
    ASSERT_EQ(::stat(data.c_str(), &info), 0) << "the page's data folder";
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The web engine lays out its cache folder, but keeps no response in it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        bool record = entry.is_regular_file() && entry.path().string().find("/Records/") != std::string::npos;
        EXPECT_FALSE(record) << "no HTTP disk cache: " << entry.path();
    }

    auto ready_count = [&] {
        std::string log = desktop.Log();
        size_t count = 0;
        for (size_t at = log.find("page ready"); at != std::string::npos; at = log.find("page ready", at + 1)) ++count;
        return count;
    };
    pid_t second = desktop.Start({});
    ASSERT_TRUE(desktop.WaitWindow("Tamberlode", true)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return ready_count() >= 2; }, 20s)) << desktop.Log();
    ASSERT_TRUE(WaitFor([&] { return page("location.protocol") == "\"tlpanel:\""; }, 10s));
    EXPECT_EQ(page("localStorage.getItem('tl-recent')"), "\"alpha\"") << "kept from the first run";
    ASSERT_TRUE(desktop.services().WaitEvent("item", 10s));
    desktop.services().Command("menu-click Quit");
    EXPECT_EQ(desktop.Wait(second, 20s), 0) << desktop.Log();
}

}  // namespace
