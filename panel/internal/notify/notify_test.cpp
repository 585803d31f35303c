/*
 * Drives the notification code against a fake desktop and checks both ends: what the caller gets
 * back, and what the server was asked to show or close. Calls that need a server run in a forked
 * child, which joins the fake desktop with Apply() and answers with an exit code, while the parent
 * reads the recorded events and plays the user by sending commands. In the two native tests the
 * child blocks until the user has clicked, so a second thread waits for it. The last two tests
 * need no server and stay in the test process.
 */
#include "notify/notify.hpp"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakedesktop/fake_desktop.hpp"

namespace tamberlode::notify {
namespace {

using fakedesktop::FakeDesktop;

// libnotify binds itself to the first bus it talks to, so every server
// configuration is tried in a child process of its own; the child's exit
// code is its verdict (0 good, else the number of the failed check).
int InChild(const std::function<int()>& body) {
    // Empties the stdio buffers before the fork; otherwise the child would hold a second copy of
    // pending output that both processes could print.
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 100 plus the signal's number, so an abort (6) becomes 106
    // and stays apart from the small check numbers.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Notify, CapabilitiesDecideWhatTheServerOffers) {
    struct Case {
        const char* name;
        fakedesktop::Options server;
        bool answers, actions, markup;
    };
    const Case cases[] = {
        {"actions and markup", {"actions,body-markup", true, false}, true, true, true},
        {"nothing offered", {"", true, false}, true, false, false},
        {"no server", {"", false, false}, false, false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeDesktop desktop(test.server);
        ASSERT_TRUE(desktop.ok());
        int verdict = InChild([&] {
            desktop.Apply();
            ServerCapabilities found = Capabilities();
            if (found.answers != test.answers) return 1;
            if (found.actions != test.actions) return 2;
            if (found.body_markup != test.markup) return 3;
            // Without a native sender everything goes to the fallback.
            if (HasNative()) return 4;
            auto sent = Send("New email", "from: a, subject: b", "tamberlode://mail/x");
            if (static_cast<bool>(sent) != test.answers) return 5;
            // A failed Send is good here, because the check before has already matched it against
            // the row.
            return !sent || sent->empty() ? 0 : 6;  // the fallback's cannot be closed
        });
        EXPECT_EQ(verdict, 0);
        if (!test.answers) continue;
        auto shown = desktop.WaitEvent("notify");
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["summary"], "New email");
        EXPECT_EQ((*shown)["actions"], nlohmann::json::array()) << "the fallback offers no click";
    }
}

TEST(Notify, NativeNotificationsCarryTheirLinkToTheClick) {
    FakeDesktop desktop({"actions,body-markup", true, false});
    ASSERT_TRUE(desktop.ok());
    // InChild blocks until the child ends, and the child waits for both clicks, so it needs a
    // thread of its own while this one plays the user. The future is declared after desktop: on an
    // early return it is destroyed first and waits for the child, which still uses desktop.
    auto verdict = std::async(std::launch::async, [&] {
        return InChild([&] {
            desktop.Apply();
            // The window's loop: where responses arrive.
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            // The loop needs its own thread because this one blocks on the futures below; without
            // it no response would be delivered.
            std::thread runner([loop] { g_main_loop_run(loop); });
            std::promise<Response> clicked, second;
            if (!PostNative(NextIdentifier(), "New email", "from: <b>Eve</b> & co, subject: <a href=\"x\">hi</a>",
                            "tamberlode://mail/abc", [&](const Response& response) { clicked.set_value(response); })) {
                return 1;
            }
            // A notification without a link: its click carries none.
            if (!PostNative(NextIdentifier(), "Hosts file updated", "Your sites should resolve now.", "",
                            [&](const Response& response) { second.set_value(response); })) {
                return 2;
            }
            // The parent clicks the other notification first. A promise keeps its value until
            // asked, so waiting in this order loses nothing.
            auto got = clicked.get_future();
            if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 3;
            Response response = got.get();
            if (response.action != "default" || response.url != "tamberlode://mail/abc") return 4;
            auto other = second.get_future();
            if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 5;
            if (!other.get().url.empty()) return 6;
            // The loop has to quit before the join, which would otherwise never return.
            g_main_loop_quit(loop);
            runner.join();
            return 0;
        });
    });
    // The last argument picks the event by position from 0, in the order the child posted them.
    auto mail = desktop.WaitEvent("notify", std::chrono::seconds(10), 0);
    auto hosts = desktop.WaitEvent("notify", std::chrono::seconds(10), 1);
    ASSERT_TRUE(mail && hosts);
    // Outside text is escaped for a server that reads markup.
    EXPECT_EQ((*mail)["body"], "from: &lt;b&gt;Eve&lt;/b&gt; &amp; co, subject: &lt;a href=&quot;x&quot;&gt;hi&lt;/a&gt;");
    EXPECT_EQ((*mail)["actions"], (nlohmann::json{"default", "Open"}));
    std::string first = (*mail)["hints"]["x-tamberlode-id"], next = (*hosts)["hints"]["x-tamberlode-id"];
    // The child inherits the identifier count at the fork, so -1 and -2 hold as long as this
    // process has drawn no identifier before.
    EXPECT_TRUE(first.starts_with("tamberlode-") && first.ends_with("-1")) << first;
    EXPECT_TRUE(next.ends_with("-2")) << next;
    // The user clicks the second, later the first: both still arrive.
    desktop.Command("invoke " + std::to_string(int((*hosts)["id"])) + " default");
    ASSERT_TRUE(desktop.WaitEvent("invoked", std::chrono::seconds(30), 0)) << "the first click never went out";
    desktop.Command("invoke " + std::to_string(int((*mail)["id"])) + " default");
    EXPECT_EQ(verdict.get(), 0);
}

TEST(Notify, CloseTakesDownOnlyTheNotificationStillShown) {
    FakeDesktop desktop({"actions,body-markup", true, false});
    ASSERT_TRUE(desktop.ok());
    auto verdict = std::async(std::launch::async, [&] {
        return InChild([&] {
            desktop.Apply();
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            std::thread runner([loop] { g_main_loop_run(loop); });
            std::promise<void> clicked;
            std::string mail = NextIdentifier(), approval = NextIdentifier(), hosts = NextIdentifier();
            if (!PostNative(mail, "New email", "from: a", "tamberlode://mail/m1", nullptr)) return 1;
            if (!PostNative(approval, "Approval needed: Drop", "…", "tamberlode://focus", nullptr)) return 2;
            if (!PostNative(hosts, "Hosts file updated", "…", "", [&](const Response&) { clicked.set_value(); })) {
                return 3;
            }
            if (!Close(approval)) return 4;
            // Nothing to do for these.
            if (!Close("") || !Close("tamberlode-1-999") || !Close(approval)) return 5;
            // The user dismisses the mail, then clicks the third: by then the
            // mail's closing has arrived, and closing it again asks nothing.
            if (clicked.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 6;
            if (!Close(mail)) return 7;
            g_main_loop_quit(loop);
            runner.join();
            return 0;
        });
    });
    auto mail = desktop.WaitEvent("notify", std::chrono::seconds(10), 0);
    auto approval = desktop.WaitEvent("notify", std::chrono::seconds(10), 1);
    auto hosts = desktop.WaitEvent("notify", std::chrono::seconds(10), 2);
    ASSERT_TRUE(mail && approval && hosts);
    auto closed = desktop.WaitEvent("close-notification");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["id"], (*approval)["id"]);
    // The click on hosts releases the child to close the mail, so the mail's dismissal has to be
    // sent first.
    desktop.Command("close " + std::to_string(int((*mail)["id"])));
    desktop.Command("invoke " + std::to_string(int((*hosts)["id"])) + " default");
    EXPECT_EQ(verdict.get(), 0);
    // Read after the child has ended, when it can make no more calls. Its five calls of Close
    // (approval twice, the mail, an empty and an unknown identifier) must have led to one request.
    auto calls = desktop.Events("close-notification");
    ASSERT_EQ(calls.size(), 1u) << "only the approval was taken down, once";
}

TEST(Notify, IdentifiersDifferEvenWhenMadeAtOnce) {
    std::set<std::string> made;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto identifier = NextIdentifier();
                // Only the set is guarded; NextIdentifier runs before the lock, so the threads can
                // really call it at the same time.
                std::lock_guard lock(mutex);
                // Keeps the part from the last dash on, such as "-17". The set drops duplicates,
                // so 8 threads times 100 calls leave 800 entries only when no number came twice.
                made.insert(identifier.substr(identifier.rfind('-')));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.size(), 800u) << "the counter parts differ";
}

TEST(Notify, ANativeSenderTakesOverUntilRemoved) {
    std::vector<std::string> seen;
    // A sender that refuses shows that Send hands back the sender's failure instead of turning to
    // the fallback.
    SetNative([&](const std::string& title, const std::string&,
                  const std::string& link) -> common::Result<std::string> {
        seen.push_back(title + " " + link);
        return common::Fail(common::Error("refused"));
    });
    EXPECT_TRUE(HasNative());
    auto sent = Send("Approval needed: Drop", "body", "tamberlode://focus");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "refused") << "the sender's own result";
    EXPECT_EQ(seen, (std::vector<std::string>{"Approval needed: Drop tamberlode://focus"}));
    SetNative(nullptr);
    EXPECT_FALSE(HasNative());
}

}  // namespace
}  // namespace tamberlode::notify
