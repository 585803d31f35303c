// The approval asked for an agent's change, through the real GTK dialog on a
// private X server, with the stand-in notification server on a private
// session bus: the test clicks the notification and answers the dialog with
// xdotool as a user would; questions withdrawn on screen, in the queue and
// while waiting for the user's return, and all of them when the window goes.
// An approval's notification leaves the screen when the approval ends;
// other notifications stay.
#include "desktop/dialogs.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.hpp"
#include "common/text.hpp"
#include "common/webview/xvfb_testing.hpp"
#include "fakedesktop/fake_desktop.hpp"
#include "notify/notify.hpp"

namespace tamberlode::desktop {
namespace {

namespace webview = common::webview;
using common::testing::WaitFor;
using namespace std::chrono_literals;

class Lines {
public:
    void Add(std::string_view line) {
        std::lock_guard lock(mutex_);
        text_ += std::string(line) + "\n";
    }
    std::string Text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// What the user does, from a thread of its own while the window's loop runs.
class User {
public:
    User(const webview::testing::Xvfb& xvfb, fakedesktop::FakeDesktop& desktop) : xvfb_(xvfb), desktop_(desktop) {}

    // The X window id of the visible window with exactly that name.
    std::string Window(const std::string& name) {
        return webview::testing::VisibleWindowNamed(xvfb_, name);
    }
    bool WaitWindow(const std::string& name, std::chrono::milliseconds limit = 10s) {
        return WaitFor([&] { return !Window(name).empty(); }, limit);
    }
    // No window manager here: the focus is given directly, then a real key.
    void Answer(const std::string& name, const std::string& key) {
        std::string window = Window(name);
        (void)xvfb_.Run({"xdotool", "windowfocus", "--sync", window});
        (void)xvfb_.Run({"xdotool", "key", key});
    }
    // The index-th notification the server got, and a click on it.
    std::optional<nlohmann::json> Notification(size_t index) { return desktop_.WaitEvent("notify", 10s, index); }
    void Click(const nlohmann::json& notification) {
        desktop_.Command("invoke " + std::to_string(int(notification["id"])) + " default");
    }
    size_t Notifications() { return desktop_.Events("notify").size(); }
    // How often the application took that notification off the screen.
    size_t Closings(const std::optional<nlohmann::json>& notification) {
        if (!notification) return 0;
        size_t count = 0;
        for (const auto& event : desktop_.Events("close-notification")) count += event["id"] == (*notification)["id"];
        return count;
    }
    bool WaitClosed(const std::optional<nlohmann::json>& notification, std::chrono::milliseconds limit = 5s) {
        return WaitFor([&] { return Closings(notification) > 0; }, limit);
    }

private:
    const webview::testing::Xvfb& xvfb_;
    fakedesktop::FakeDesktop& desktop_;
};

TEST(Approvals, AskTheUserThroughTheNotificationAndTheRealDialog) {
    webview::testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    fakedesktop::FakeDesktop services({"actions,body-markup", true, false});
    ASSERT_TRUE(services.ok());
    xvfb.Apply();
    services.Apply();

    auto started = webview::Loop::Start();
    ASSERT_TRUE(started) << started.error().Message();
    webview::Loop& loop = **started;
    webview::ViewOptions options;
    options.title = "Approvals";
    options.width = 600;
    options.height = 400;
    options.url = "tltest://app/";
    webview::SchemeOptions scheme;
    scheme.scheme = "tltest";
    scheme.file = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return "<!doctype html><title>Approvals</title><p>waiting</p>";
        return std::nullopt;
    };
    scheme.handler = [](const common::http::Request&) { return common::http::Response::Error(404, "none"); };
    options.scheme = scheme;
    auto view = webview::View::Create(loop, std::move(options));
    ASSERT_TRUE(view) << view.error().Message();

    Lines log;
    UserDialogs dialogs(loop, [&](std::string_view line) { log.Add(line); }, 10min);
    dialogs.SetWindow(view->get());
    SetupNativeNotifications([&](std::string_view line) { log.Add(line); },
                             [&](const std::vector<std::string>&) { dialogs.Focus(); });
    ASSERT_TRUE(notify::HasNative()) << log.Text();
    UserDialogs impatient(loop, [&](std::string_view line) { log.Add(line); }, 300ms);
    impatient.SetWindow(view->get());

    User user(xvfb, services);
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        failures += what + "\n";
        std::fprintf(stderr, "failed: %s\n", what.c_str());  // seen even when a later step hangs
    };
    auto hide = [&] { loop.Call<bool>([&] { (*view)->Hide(); return true; }, false); };

    std::thread script([&] {
        while (!loop.Running()) std::this_thread::sleep_for(5ms);
        size_t sent = 0;
        // A notification of another kind: no approval's end takes it down.
        check(static_cast<bool>(notify::Send("New email", "from: a", "tamberlode://mail/m1")), "mail: sent");
        auto mail = user.Notification(sent++);
        // The user is elsewhere (the window hidden): a notification first,
        // the question only after its click; the answer decides.
        struct Case {
            std::string title, key;
            bool approved;
        };
        for (const Case& test : std::vector<Case>{{"Delete shop?", "alt+y", true},
                                                  {"Drop the database?", "alt+n", false},
                                                  {"Stop MariaDB?", "Escape", false}}) {
            hide();
            auto answer = std::async(std::launch::async, [&] { return dialogs.ConfirmMCP(test.title, "An agent asks."); });
            auto shown = user.Notification(sent++);
            check(shown && (*shown)["summary"] == "Approval needed: " + test.title, test.title + ": notification");
            check(answer.wait_for(500ms) == std::future_status::timeout && user.Window(test.title).empty(),
                  test.title + ": no question before the user is back");
            if (shown) user.Click(*shown);
            check(user.WaitWindow(test.title), test.title + ": question after the click");
            check(!user.Window("Approvals").empty(), test.title + ": the window came forward");
            user.Answer(test.title, test.key);
            check(answer.wait_for(10s) == std::future_status::ready && answer.get() == test.approved,
                  test.title + ": answer");
            check(user.WaitClosed(shown), test.title + ": notification taken down");
        }

        // Nobody comes back in time: declined, and no question afterwards.
        hide();
        auto late = std::async(std::launch::async, [&] { return impatient.ConfirmMCP("Remove PHP 8.1?", "…"); });
        auto shown = user.Notification(sent++);
        check(shown.has_value(), "time-out: notification");
        check(late.wait_for(5s) == std::future_status::ready && !late.get(), "time-out: declined");
        check(user.WaitClosed(shown), "time-out: notification taken down");
        check(log.Text().find("mcp approval \"Remove PHP 8.1?\": no answer within 300ms, declining") !=
                  std::string::npos,
              "time-out: logged");
        std::this_thread::sleep_for(300ms);
        check(user.Window("Remove PHP 8.1?").empty(), "time-out: no question");

        // Two wait at once: one return releases both, the questions come
        // one after another.
        hide();
        auto first = std::async(std::launch::async, [&] { return dialogs.ConfirmMCP("First?", "…"); });
        auto second = std::async(std::launch::async, [&] { return dialogs.ConfirmMCP("Second?", "…"); });
        auto one = user.Notification(sent++);
        auto two = user.Notification(sent++);
        check(one && two, "two: both notified");
        check(WaitFor([&] { return dialogs.gate().waiting() == 2; }, 5s), "two: both wait");
        if (two) user.Click(*two);
        check(WaitFor([&] { return !user.Window("First?").empty() || !user.Window("Second?").empty(); }, 10s),
              "two: a question");
        bool first_up = !user.Window("First?").empty();
        std::string now = first_up ? "First?" : "Second?", next = first_up ? "Second?" : "First?";
        check(user.Window(next).empty(), "two: one question at a time");
        user.Answer(now, "alt+y");
        check(user.WaitWindow(next), "two: the other question follows");
        user.Answer(next, "alt+n");
        bool both = first.wait_for(10s) == std::future_status::ready && second.wait_for(10s) == std::future_status::ready;
        check(both, "two: both answered");
        if (both) check(first.get() == first_up && second.get() == !first_up, "two: each its own answer");
        check(user.WaitClosed(one) && user.WaitClosed(two), "two: both notifications taken down");

        // The user looks at the window: the question comes at once, without
        // a notification.
        loop.Call<bool>([&] { (*view)->Present(); return true; }, false);
        check(user.WaitWindow("Approvals"), "focused: window shown");
        (void)xvfb.Run({"xdotool", "windowfocus", "--sync", user.Window("Approvals")});
        check(WaitFor([&] { return dialogs.Focused(); }, 5s), "focused: has the focus");
        size_t before = user.Notifications();
        auto direct = std::async(std::launch::async, [&] { return dialogs.ConfirmMCP("Focused?", "…"); });
        check(user.WaitWindow("Focused?", 5s), "focused: question at once");
        user.Answer("Focused?", "alt+y");
        check(direct.wait_for(10s) == std::future_status::ready && direct.get(), "focused: approved");
        check(user.Notifications() == before, "focused: no notification");

        // The agent leaves while the approval waits for the user's return:
        // declined at once, and the notification's click brings no question.
        hide();
        std::stop_source left;
        auto gone = std::async(std::launch::async,
                               [&] { return dialogs.ConfirmMCP("Left early?", "…", left.get_token()); });
        auto waiting = user.Notification(sent++);
        check(waiting.has_value() && WaitFor([&] { return dialogs.gate().waiting() == 1; }, 5s),
              "left early: waits for the user");
        left.request_stop();
        check(gone.wait_for(2s) == std::future_status::ready && !gone.get(), "left early: declined at once");
        check(dialogs.gate().waiting() == 0, "left early: no longer waits");
        check(user.WaitClosed(waiting), "left early: notification taken down");
        if (waiting) user.Click(*waiting);
        std::this_thread::sleep_for(500ms);
        check(user.Window("Left early?").empty(), "left early: no question after the click");

        // Without native notifications the window comes forward with the question.
        notify::SetNative(nullptr);
        hide();
        auto plain = std::async(std::launch::async, [&] { return dialogs.ConfirmMCP("Plain?", "…"); });
        check(user.WaitWindow("Plain?", 5s), "plain: question at once");
        check(!user.Window("Approvals").empty(), "plain: window shown");
        user.Answer("Plain?", "alt+y");
        check(plain.wait_for(10s) == std::future_status::ready && plain.get(), "plain: approved");

        // Withdrawn on screen and in the queue: the one shown goes away
        // within 2 s, the one behind it never shows; both are declined.
        std::stop_source shown_stop, queued_stop;
        auto on_screen = std::async(std::launch::async,
                                    [&] { return dialogs.ConfirmMCP("On screen?", "…", shown_stop.get_token()); });
        check(user.WaitWindow("On screen?", 5s), "withdrawn: question shown");
        auto behind = std::async(std::launch::async,
                                 [&] { return dialogs.ConfirmMCP("Behind?", "…", queued_stop.get_token()); });
        check(WaitFor([&] { return dialogs.queued() == 1; }, 5s), "withdrawn: the second waits for its turn");
        queued_stop.request_stop();
        check(behind.wait_for(2s) == std::future_status::ready && !behind.get(), "withdrawn: queued one declined");
        check(dialogs.queued() == 0 && !user.Window("On screen?").empty(), "withdrawn: the first still asks");
        shown_stop.request_stop();
        check(WaitFor([&] { return user.Window("On screen?").empty(); }, 2s), "withdrawn: taken down within 2 s");
        check(on_screen.wait_for(2s) == std::future_status::ready && !on_screen.get(), "withdrawn: declined");
        std::this_thread::sleep_for(500ms);
        check(user.Window("Behind?").empty(), "withdrawn: the queued one never shows");

        // A question that could be withdrawn but is not answers as before.
        std::stop_source kept;
        for (auto [key, approved] : {std::pair{"alt+y", true}, std::pair{"alt+n", false}}) {
            auto answer = std::async(std::launch::async,
                                     [&] { return dialogs.ConfirmMCP("Kept?", "…", kept.get_token()); });
            check(user.WaitWindow("Kept?", 5s), std::string("kept: question for ") + key);
            user.Answer("Kept?", key);
            check(answer.wait_for(10s) == std::future_status::ready && answer.get() == approved,
                  std::string("kept: answer ") + key);
        }

        // The window goes: the question on screen and the one behind it are
        // declined and gone, later ones are declined at once.
        UserDialogs closing(loop, [&](std::string_view line) { log.Add(line); }, 10min);
        closing.SetWindow(view->get());
        auto up = std::async(std::launch::async, [&] { return closing.ConfirmMCP("Up?", "…"); });
        check(user.WaitWindow("Up?", 5s), "closing: question shown");
        auto next_one = std::async(std::launch::async, [&] { return closing.ConfirmMCP("Next?", "…"); });
        check(WaitFor([&] { return closing.queued() == 1; }, 5s), "closing: the second waits");
        closing.CloseAll();
        check(up.wait_for(2s) == std::future_status::ready && !up.get(), "closing: shown one declined");
        check(next_one.wait_for(2s) == std::future_status::ready && !next_one.get(), "closing: queued one declined");
        check(WaitFor([&] { return user.Window("Up?").empty(); }, 2s), "closing: taken down");
        check(!closing.ConfirmMCP("Later?", "…"), "closing: later ones declined");
        std::this_thread::sleep_for(300ms);
        check(user.Window("Next?").empty() && user.Window("Later?").empty(), "closing: nothing else shows");

        // The window goes while an approval waits for the user's return: its
        // notification goes with it, once, though the approval ends later.
        UserDialogs leaving(loop, [&](std::string_view line) { log.Add(line); }, 10min);
        leaving.SetWindow(view->get());
        SetupNativeNotifications([&](std::string_view line) { log.Add(line); },
                                 [&](const std::vector<std::string>&) { leaving.Focus(); });
        hide();
        std::stop_source stopping;
        auto away = std::async(std::launch::async,
                               [&] { return leaving.ConfirmMCP("Away?", "…", stopping.get_token()); });
        auto away_shown = user.Notification(sent++);
        check(away_shown && WaitFor([&] { return leaving.gate().waiting() == 1; }, 5s), "leaving: waits for the user");
        leaving.CloseAll();
        check(user.WaitClosed(away_shown), "leaving: notification taken down with the window");
        stopping.request_stop();
        check(away.wait_for(2s) == std::future_status::ready && !away.get(), "leaving: declined");
        check(user.Closings(away_shown) == 1, "leaving: taken down once");
        notify::SetNative(nullptr);

        check(user.Closings(mail) == 0, "mail: still shown");
        loop.Quit();
    });
    loop.Run();
    script.join();
    EXPECT_EQ(failures, "") << log.Text();
}

}  // namespace
}  // namespace tamberlode::desktop
