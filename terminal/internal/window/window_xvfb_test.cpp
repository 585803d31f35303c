// Real windows under a private X server: the page's message channel, Eval,
// the navigation guard, the title, the clipboard, the saved frame, the hot
// key, the dropdown window, and the fatal-message box and clipboard commands
// without a window.
//
// A process holds one window, so each window scenario runs in a child
// process of its own (its failures make it exit non-zero) against an Xvfb
// started for the test. Screenshots go to <build>/test-artifacts/.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "window/native.hpp"
#include "window/window.hpp"
#include "window/xvfb_testing.hpp"

namespace quilloven::window {
namespace testing {
bool HoldKeyElsewhere(const char* key_name);
}
namespace {

using common::testing::TempFolder;
using common::testing::WaitFor;
using testing::Geometry;
using testing::GeometryOf;
using testing::Xvfb;

constexpr auto kLimit = std::chrono::seconds(30);

// Texts arriving from other threads, waited for by prefix.
class Inbox {
public:
    void Push(std::string text) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(text));
        changed_.notify_all();
    }
    std::optional<std::string> Wait(std::string_view prefix, std::chrono::milliseconds limit = kLimit) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& item : items_) {
                if (item.starts_with(prefix)) {
                    found = item;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::string All() {
        std::lock_guard lock(mutex_);
        return common::Join(items_, "\n");
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

// Whether the folder holds anything at any depth below it.
bool HoldsFiles(const std::string& folder) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory(error)) return true;
    }
    return false;
}

// Runs body in a child process with the display's environment; the test
// fails when the child reports a failure, crashes or hangs. The child's home
// and its data, cache and configuration folders lie in a temporary folder,
// so what the web view and GTK keep for themselves never reaches the real
// home (the child must have kept something there). With ends_by_signal the
// child must end by that signal instead of exiting.
void InChild(const Xvfb& xvfb, const std::function<void()>& body, int ends_by_signal = 0) {
    TempFolder home;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(100);  // a hung window ends the child, not the whole run
        xvfb.Apply();
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (ends_by_signal) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ends_by_signal)
            << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                    : "child exited with " + std::to_string(WEXITSTATUS(status)));
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status)) : "child failed");
    }
    EXPECT_TRUE(HoldsFiles(home.path())) << "the window kept nothing in the private home";
}

std::string Artefact(const std::string& name) {
    std::string folder = std::string(TL_BINARY_DIR) + "/test-artifacts";
    (void)common::MkdirAll(folder);
    return folder + "/" + name;
}

std::string Quoted(std::string_view text) { return common::DumpJson(common::Json(std::string(text))); }

// The visible window with this exact title, if any.
std::string VisibleWindow(const Xvfb& xvfb, const std::string& title) {
    auto found = xvfb.Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!found || !found->Success()) return {};
    return std::string(common::TrimSpace(found->output));
}


std::string Page(const std::string& elsewhere) {
    return "<!doctype html><html><body style='background:#1e1e1e;color:#ddd;font:20px sans-serif'>"
           "<h1>window test page</h1><a id='out' href='" + elsewhere + "'>elsewhere</a>"
           "<script>window.chrome.webview.postMessage('hello ' + location.pathname);</script>"
           "</body></html>";
}

// A window on a page of its own loopback server; messages, log lines and
// opened links land in the inboxes.
struct Scene {
    common::http::testing::FixtureServer page;
    common::http::testing::FixtureServer other;
    Inbox messages, logs, opened;
    Options options;

    Scene(std::string title) {
        page.Text("/page", Page(other.URL("/elsewhere")), "text/html; charset=utf-8");
        other.Text("/elsewhere", "<p>elsewhere</p>", "text/html");
        SetLog([this](std::string_view line) { logs.Push(std::string(line)); });
        SetLinkOpener([this](const std::string& url) { opened.Push(url); });
        options.title = std::move(title);
        options.width = 640;
        options.height = 480;
        options.url = page.URL("/page");
        options.background = {30, 30, 30};
        options.on_message = [this](const std::string& message) { messages.Push(message); };
    }
};

TEST(WindowOnXvfb, ChannelEvalTitleClipboardAndTheOriginGuard) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    TempFolder folder;
    InChild(xvfb, [&] {
        Scene scene("Window test");
        scene.options.state_path = folder / ".window.json";
        auto window = New(scene.options);
        ASSERT_TRUE(window) << window.error().Message();
        auto again = New(scene.options);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().Message(), "window: already created");
        Window* w = *window;

        std::thread driver([&] {
            EXPECT_TRUE(scene.messages.Wait("hello /page")) << scene.logs.All();

            // Eval runs in the page; the page answers through the channel,
            // byte for byte (quotes, newlines, NUL, non-ASCII).
            const std::string hostile = "sum \"42\" \\ \n\t\u00fc\u4e2d\U0001F600 <b>&amp;";
            w->Eval("window.chrome.webview.postMessage(" + Quoted(hostile) + " + '\\u0000end')");
            auto echoed = scene.messages.Wait("sum ");
            ASSERT_TRUE(echoed);
            EXPECT_EQ(*echoed, hostile + std::string("\0end", 4));

            w->Dispatch([w] { w->SetTitle("Renamed window"); });
            EXPECT_TRUE(WaitFor([&] { return !VisibleWindow(xvfb, "Renamed window").empty(); }, kLimit));

            // Leaving the origin from a script is refused and the page stays.
            w->Eval("location.href = " + Quoted(scene.other.URL("/elsewhere")));
            EXPECT_TRUE(scene.logs.Wait("refused navigation to")) << scene.logs.All();
            w->Eval("window.chrome.webview.postMessage('still ' + location.pathname)");
            EXPECT_TRUE(scene.messages.Wait("still /page"));
            // A link the user follows goes to the desktop's browser instead.
            w->Eval("document.getElementById('out').click()");
            auto opened = scene.opened.Wait("http");
            ASSERT_TRUE(opened) << scene.logs.All();
            EXPECT_EQ(*opened, scene.other.URL("/elsewhere"));
            w->Eval("window.chrome.webview.postMessage('after link ' + location.pathname)");
            EXPECT_TRUE(scene.messages.Wait("after link /page"));
            EXPECT_EQ(scene.other.Hits("/elsewhere"), 0);

            // The clipboard from another thread goes through the window's loop.
            const std::string copied = "line one\n\"two\" \\ \u00e9\n";
            EXPECT_TRUE(SetClipboard(copied));
            auto pasted = Clipboard();
            ASSERT_TRUE(pasted) << pasted.error().Message();
            EXPECT_EQ(*pasted, copied);

            EXPECT_TRUE(xvfb.Screenshot(Artefact("window-page.png")));
            w->Close();
        });
        w->Run();
        driver.join();
        // Closing saved the frame: the size asked for, where the window stood.
        auto saved = LoadState(scene.options.state_path);
        ASSERT_TRUE(saved.found);
        EXPECT_EQ(saved.state.width, 640);
        EXPECT_EQ(saved.state.height, 480);
        // Work queued after the loop ended is dropped, not run.
        bool ran = false;
        w->Dispatch([&] { ran = true; });
        EXPECT_FALSE(ran);
    });
}

TEST(WindowOnXvfb, RestoresASavedFrameOnlyWhenItFitsAScreen) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    TempFolder folder;
    struct Case {
        std::string name;
        std::string saved;
        Geometry expected;
    };
    const Case cases[] = {
        {"fits", R"({"x": 100, "y": 60, "width": 500, "height": 300, "dpi": 144, "maximized": true})", {100, 60, 500, 300}},
        {"wider than the screen", R"({"x": -50, "y": 40, "width": 3000, "height": 300})", {0, 40, 1280, 300}},
        {"off every screen", R"({"x": 5000, "y": 5000, "width": 500, "height": 300})", {-1, -1, 640, 480}},
        {"no height", R"({"x": 10, "y": 10, "width": 500, "height": 0})", {-1, -1, 640, 480}},
        {"not JSON", "{\"x\": 1,", {-1, -1, 640, 480}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::string state_path = folder / (".window-" + std::to_string(&test - cases) + ".json");
        common::testing::WriteFile(state_path, test.saved);
        InChild(xvfb, [&] {
            Scene scene("Frame test");
            scene.options.state_path = state_path;
            auto window = New(scene.options);
            ASSERT_TRUE(window) << window.error().Message();
            std::thread driver([&] {
                EXPECT_TRUE(scene.messages.Wait("hello /page"));
                std::string id;
                EXPECT_TRUE(WaitFor([&] { return !(id = VisibleWindow(xvfb, "Frame test")).empty(); }, kLimit));
                Geometry shown;
                EXPECT_TRUE(WaitFor(
                    [&] {
                        shown = GeometryOf(xvfb, id);
                        return shown.width == test.expected.width && shown.height == test.expected.height &&
                               (test.expected.x < 0 || (shown.x == test.expected.x && shown.y == test.expected.y));
                    },
                    kLimit))
                    << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
                (*window)->Close();
            });
            (*window)->Run();
            driver.join();
        });
        // The frame the window closed with is what the file holds now.
        auto saved = LoadState(state_path);
        ASSERT_TRUE(saved.found);
        EXPECT_EQ(saved.state.width, test.expected.width);
        EXPECT_EQ(saved.state.height, test.expected.height);
        if (test.expected.x >= 0) {
            EXPECT_EQ(saved.state.x, test.expected.x);
            EXPECT_EQ(saved.state.y, test.expected.y);
        }
        EXPECT_EQ(saved.state.dpi, 0);
        EXPECT_FALSE(saved.state.maximized);
    }
}

TEST(WindowOnXvfb, TheHotKeyHidesAndShowsTheWindow) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "tray mode" : "plain");
        InChild(xvfb, [&] {
            Scene scene("Hotkey test");
            scene.options.hotkey = "ctrl + alt + k";
            scene.options.minimize_to_tray = tray;
            std::atomic<int> new_tabs{0};
            scene.options.on_new_tab = [&] { ++new_tabs; };
            std::atomic<int> item_shown{-1};  // outlives every dispatched check
            auto window = New(scene.options);
            ASSERT_TRUE(window) << window.error().Message();
            std::thread driver([&] {
                EXPECT_TRUE(scene.messages.Wait("hello /page"));
                EXPECT_TRUE(scene.logs.Wait("hotkey \"ctrl + alt + k\" registered")) << scene.logs.All();
                auto visible = [&] { return !VisibleWindow(xvfb, "Hotkey test").empty(); };
                // The status item is there exactly while the window hides in tray mode.
                auto shown_state = [&](bool window_shown) {
                    int expected = !window_shown && tray;
                    return WaitFor(
                        [&] {
                            (*window)->Dispatch([&] { item_shown = qv_status_item_shown(); });
                            return item_shown == expected;
                        },
                        kLimit);
                };
                EXPECT_TRUE(WaitFor(visible, kLimit));
                // NumLock on must not matter: the grab covers its variants.
                for (const char* keys : {"ctrl+alt+k", "Num_Lock ctrl+alt+k Num_Lock"}) {
                    auto pressed = xvfb.Run(common::Split(std::string("xdotool key ") + keys, ' '));
                    ASSERT_TRUE(pressed && pressed->Success());
                    EXPECT_TRUE(WaitFor([&] { return !visible(); }, kLimit)) << keys;
                    EXPECT_TRUE(shown_state(false));
                    pressed = xvfb.Run(common::Split(std::string("xdotool key ") + keys, ' '));
                    EXPECT_TRUE(WaitFor(visible, kLimit)) << keys;
                    EXPECT_TRUE(shown_state(true));
                }
                // The native "New tab" action reaches the window's callback.
                (*window)->Dispatch([] { qvNewTab(); });
                EXPECT_TRUE(WaitFor([&] { return new_tabs == 1; }, kLimit));
                EXPECT_TRUE(xvfb.Screenshot(Artefact(tray ? "window-hotkey-tray.png" : "window-hotkey.png")));
                // Quitting is closing the window: Super+Q (Command+Q) ends the loop.
                auto quit = xvfb.Run({"xdotool", "key", "super+q"});
                EXPECT_TRUE(quit && quit->Success());
            });
            (*window)->Run();
            driver.join();
        });
    }
}

TEST(WindowOnXvfb, DropdownSpansTheTopAndLeavesTheStateFileAlone) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    TempFolder folder;
    std::string state_path = folder / ".window.json";
    common::testing::WriteFile(state_path, R"({"x": 100, "y": 100, "width": 500, "height": 300})");
    InChild(xvfb, [&] {
        // Another client already holds the hot key: logged, and the window goes on.
        ASSERT_TRUE(testing::HoldKeyElsewhere("F10"));

        Scene scene("Dropdown test");
        scene.options.quake_mode = true;
        scene.options.quake_height = 40;
        scene.options.state_path = state_path;
        scene.options.hotkey = "Ctrl+Alt+F10";
        scene.options.translucent = true;
        scene.options.backdrop = "Acrylic";
        auto window = New(scene.options);
        ASSERT_TRUE(window) << window.error().Message();
        std::thread driver([&] {
            EXPECT_TRUE(scene.messages.Wait("hello /page"));
            EXPECT_TRUE(scene.logs.Wait(
                "hotkey \"Ctrl+Alt+F10\": could not register (taken by another app?): X error 10"))
                << scene.logs.All();
            std::string id;
            EXPECT_TRUE(WaitFor([&] { return !(id = VisibleWindow(xvfb, "Dropdown test")).empty(); }, kLimit));
            Geometry shown;
            EXPECT_TRUE(WaitFor(
                [&] {
                    shown = GeometryOf(xvfb, id);
                    return shown.x == 0 && shown.y == 0 && shown.width == 1280 && shown.height == 320;
                },
                kLimit))
                << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
            EXPECT_TRUE(xvfb.Screenshot(Artefact("window-dropdown.png")));
            // A termination request closes the window like quitting does.
            ::kill(::getpid(), SIGTERM);
        });
        (*window)->Run();
        driver.join();
        // With the window gone, nothing would act on a termination request
        // any more: it ends the process again.
        std::fflush(stdout);
        std::fflush(stderr);
        if (::testing::Test::HasFailure()) ::_exit(1);
        ::raise(SIGTERM);
        ADD_FAILURE() << "a termination request after the window closed was ignored";
    }, SIGTERM);
    EXPECT_EQ(*common::ReadFile(state_path), R"({"x": 100, "y": 100, "width": 500, "height": 300})");
}

// ---- without a window ----

// Points standard error at a file (or the null device) for the scope.
class StandardErrorTo {
public:
    explicit StandardErrorTo(const std::string& path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StandardErrorTo() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(WindowFatal, WritesTheLineAndShowsTheBoxOnlyOffATerminal) {
    TempFolder folder;
    std::string received = folder / "received";
    std::string fake = folder / "fake-zenity";
    common::testing::WriteFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done >> '" + received + "'\n",
                               0755);
    SetFatalCommand({fake, "--error", "--no-markup"});
    {
        StandardErrorTo file(folder / "stderr");
        Fatal("Quilloven", "Ignoring settings.json, using defaults: bad \"x\" C:\\new\n$(touch pwned)");
    }
    EXPECT_EQ(*common::ReadFile(folder / "stderr"),
              "Quilloven: Ignoring settings.json, using defaults: bad \"x\" C:\\new\n$(touch pwned)\n");
    EXPECT_EQ(*common::ReadFile(received),
              "--error\n--\n--no-markup\n--\n--title=Quilloven\n--\n"
              "--text=Ignoring settings.json, using defaults: bad \"x\" C:\\\\new\n$(touch pwned)\n--\n");
    EXPECT_FALSE(common::Exists(folder / "pwned"));

    // Standard error on a character device (here the null device): no box.
    ASSERT_TRUE(common::WriteFileAtomic(received, ""));
    {
        StandardErrorTo null_device("/dev/null");
        Fatal("Quilloven", "quiet");
    }
    EXPECT_EQ(*common::ReadFile(received), "");

    // A command that cannot start changes nothing.
    SetFatalCommand({folder / "missing"});
    {
        StandardErrorTo file(folder / "stderr");
        Fatal("Quilloven", "no box");
    }
    EXPECT_EQ(*common::ReadFile(folder / "stderr"), "Quilloven: no box\n");
    SetFatalCommand({"zenity", "--error", "--no-markup"});
}

TEST(WindowClipboard, UsesTheCommandWhereNoWindowRuns) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    common::testing::ScopedEnv display("DISPLAY", xvfb.display());
    std::string large(1 << 20, 'x');
    for (size_t i = 0; i < large.size(); i += 97) large[i] = '\n';
    for (const std::string& text : {std::string("plain"), std::string("trailing newline\n"),
                                    std::string("\"quotes\" 'single' \\ $(x) `y` \u00e9\u4e2d"), large}) {
        ASSERT_TRUE(SetClipboard(text));
        auto pasted = Clipboard();
        ASSERT_TRUE(pasted) << pasted.error().Message();
        EXPECT_EQ(pasted->size(), text.size());
        EXPECT_TRUE(*pasted == text);
    }
}

TEST(WindowClipboard, ReportsAFailingCommand) {
    common::testing::ScopedEnv display("DISPLAY", ":9999");  // no server there
    EXPECT_FALSE(SetClipboard("x"));
    auto pasted = Clipboard();
    ASSERT_FALSE(pasted);
    EXPECT_TRUE(pasted.error().Message().starts_with("xclip: exit status")) << pasted.error().Message();
}

}  // namespace
}  // namespace quilloven::window
