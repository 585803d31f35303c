// The web-view layer with real windows under a private X server: the asset
// server (files, the handler with Host filled in, body caps, a broken
// stream), the bridge (calls with replies, events, nothing for an embedded
// frame), the navigation guard, the minimum size and the close question.
#include "common/webview/webview.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/server.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "common/webview/xvfb_testing.hpp"

namespace common::webview {
namespace {

using namespace std::chrono_literals;

// Texts arriving from other threads.
class Inbox {
public:
    // Called from whichever thread produces a text: the request handler, a bridge method, the log
    // hook. Items are only ever added, so once Has returns true for a prefix it stays true, which
    // PumpUntil relies on when it tests a condition twice.
    void Push(std::string text) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(text));
        changed_.notify_all();
    }
    // The match is on the start of the item, so "post " does not find "frame post 403", and
    // reports relayed from the frame stay apart from the page's own.
    bool Has(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (item.starts_with(prefix)) return true;
        }
        return false;
    }
    // Gives the oldest item with that prefix, or an empty string when there is none. It returns a
    // copy, so the caller holds no reference into the list after the lock is released.
    std::string Find(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (item.starts_with(prefix)) return item;
        }
        return {};
    }
    std::string All() {
        std::lock_guard lock(mutex_);
        return Join(items_, "\n");
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> items_;
};

// Runs the loop until condition holds or the limit passes; action runs once
// the loop runs (what it dispatches would be dropped before).
bool PumpUntil(Loop& loop, const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s,
               const std::function<void()>& action = nullptr) {
    std::atomic<bool> met{false};
    // Both action and condition run on this second thread while the calling thread is inside Run.
    // Whatever they touch must therefore be usable across threads, which is why the test's
    // counters are atomic and Inbox locks.
    std::thread watcher([&] {
        while (!loop.Running()) std::this_thread::sleep_for(5ms);
        if (action) action();
        // The limit starts counting after action returns, so a slow command in action does not
        // shorten the wait.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !condition()) std::this_thread::sleep_for(20ms);
        // The condition is asked once more and this last answer is the result. A condition that
        // holds only for a moment could be seen by the wait above and still be reported as unmet
        // here.
        met = condition();
        loop.Quit();
    });
    loop.Run();
    // The join must come before the return: the thread uses this function's parameters and locals
    // by reference, and destroying a joinable std::thread ends the process.
    watcher.join();
    return met;
}

// Each step awaits the one before, so the reports follow a known order and the frame gets its
// address last. Every report begins with its own tag for Inbox to search. FRAME is a placeholder
// that the test replaces before the page is served.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><h1>page</h1>
<iframe id="frame"></iframe>
<script>
const report = (text) => go.test.Report(String(text));
window.addEventListener('message', (event) => report('frame ' + event.data));
go.shell.on('ping', (a, b) => report('event ' + a + ' ' + JSON.stringify(b)));
(async () => {
  report('origin ' + location.protocol + '//' + location.host);
  const sum = await go.test.Add(2, 3);
  report('sum ' + sum);
  try { await go.test.Fail(); } catch (error) { report('rejected ' + error.message); }
  const posted = await fetch('/api/echo?x=1', {method: 'POST', body: 'hello'});
  report('post ' + posted.status + ' ' + await posted.text());
  const big = await fetch('/api/echo', {method: 'POST', body: 'x'.repeat(5000)});
  report('big ' + big.status);
  const cut = await fetch('/api/cut', {method: 'POST', body: 'y'.repeat(100000)});
  report('cut ' + await cut.text());
  try {
    const broken = await fetch('/api/broken');
    await broken.text();
    report('broken read');
  } catch (error) { report('broken failed'); }
  const whole = await (await fetch('/api/stream')).text();
  report('stream ' + whole.length);
  document.getElementById('frame').src = FRAME;
})();
</script></body></html>)HTML";

// The frame sends its findings to the parent with postMessage, and the page passes them on with
// "frame " in front. A no-cors reply is opaque and shows status 0 whatever the server answered, so
// for those two probes the handler's own record has to decide, not the status.
constexpr const char* kFrame = R"HTML(<!doctype html><html><body><script>
const tell = (text) => parent.postMessage(text, '*');
tell('go ' + typeof window.go);
let handler = 'none';
try { handler = typeof window.webkit.messageHandlers.__shellBridge.postMessage; } catch (_) {}
tell('handler ' + handler);
fetch('tlpanel://app/api/echo', {method: 'POST', body: 'forged'})
  .then((r) => tell('post ' + r.status), () => tell('post refused'));
// Without Origin (no-cors), and without Referer either.
fetch('tlpanel://app/api/echo', {method: 'POST', mode: 'no-cors', body: 'opaque'})
  .then((r) => tell('opaque ' + r.status), () => tell('opaque refused'));
fetch('tlpanel://app/api/echo', {method: 'POST', mode: 'no-cors', referrerPolicy: 'no-referrer', body: 'bare'})
  .then((r) => tell('bare ' + r.status), () => tell('bare refused'));
</script></body></html>)HTML";

TEST(WebView, AssetServerBridgeAndGuards) {
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    // Has to come before the loop and the view are created, so that they open on the private
    // display.
    xvfb.Apply();

    // The embedded frame's own server, another origin on loopback.
    http::Router frame_routes;
    frame_routes.Handle("GET /frame.html", [](const http::Request&) {
        http::Response response = http::Response::Text(200, kFrame);
        response.SetHeader("Content-Type", "text/html");
        return response;
    });
    auto frame_server = http::Server::Start(std::move(frame_routes));
    ASSERT_TRUE(frame_server);
    std::string frame_url = (*frame_server)->URL() + "/frame.html";

    Inbox inbox;
    std::string page = kPage;
    // The address is known only once the frame server runs. DumpJson adds the quotes, turning the
    // placeholder into a JavaScript string literal. The search is case-sensitive, so the lowercase
    // "frame" texts earlier in the page are not hit.
    page.replace(page.find("FRAME"), 5, DumpJson(frame_url));

    auto loop = Loop::Start();
    ASSERT_TRUE(loop) << loop.error().Message();
    ViewOptions options;
    options.title = "Layer test";
    options.width = 800;
    options.height = 600;
    options.min_width = 700;
    options.min_height = 500;
    options.url = "tlpanel://app/";
    options.frame_origins = {(*frame_server)->URL()};
    SchemeOptions scheme;
    scheme.scheme = "tlpanel";
    // The start address has the path "/", while the only file offered is /index.html, so the page
    // appears only if the layer maps one to the other.
    scheme.file = [&](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return page;
        return std::nullopt;
    };
    // The pair is the cap in bytes and whether the handler decides about a longer body. With
    // false, 5000 bytes against 4096 are answered 413; with true, 100000 bytes against 10 reach
    // the handler cut to 11.
    scheme.max_body = [](const std::string&, const std::string& path) -> SchemeOptions::BodyLimit {
        if (path == "/api/echo") return {4096, false};
        if (path == "/api/cut") return {10, true};
        return {1 << 20, false};
    };
    // PumpUntil runs the loop on this thread, so a handler or bridge method seen on it would be
    // blocking the window while it works.
    std::thread::id main_thread = std::this_thread::get_id();
    scheme.handler = [&](const http::Request& request) -> http::Response {
        if (std::this_thread::get_id() == main_thread) inbox.Push("handler on main thread");
        if (request.path == "/api/echo") {
            // Recorded before the origin check, so a request that is then refused still leaves a
            // trace for the checks below.
            inbox.Push("request host=" + request.Header("Host") + " origin=" + request.Header("Origin") +
                       " body=" + request.body);
            // The control API's guard, in short: an Origin whose host is not the Host is refused.
            std::string origin = request.Header("Origin");
            // An empty Origin passes this check, so it cannot stop a frame's request that carries
            // none; the layer has to keep those away from the handler.
            if (!origin.empty() && OriginOf(origin) != "tlpanel://" + request.Header("Host")) {
                return http::Response::Error(403, "cross-origin request rejected");
            }
            return http::Response::Text(200, request.body + "?" + request.query);
        }
        if (request.path == "/api/cut") return http::Response::Text(200, std::to_string(request.body.size()));
        if (request.path == "/api/broken") {
            http::Response response;
            response.SetHeader("Content-Type", "text/plain");
            response.SetHeader("Content-Length", "100000");
            // Ends after 1000 of the 100000 bytes announced, so the page's read must fail instead
            // of returning a short text.
            response.stream = [](http::BodyWriter& writer) { writer.Write(std::string(1000, 'a')); };
            return response;
        }
        if (request.path == "/api/stream") {
            http::Response response;
            response.SetHeader("Content-Type", "text/plain");
            response.stream = [](http::BodyWriter& writer) {
                for (int i = 0; i < 300; ++i) writer.Write(std::string(10000, 'b'));
            };
            return response;
        }
        return http::Response::Error(404, "404 page not found");
    };
    options.scheme = scheme;
    // A key such as "test.Add" is reached in the page as go.test.Add, with the arguments in order
    // as a JSON array. A returned error rejects the page's promise with that message.
    options.bindings = {
        {"test.Report", [&](const Json& arguments) -> Result<Json> {
             inbox.Push(arguments.at(0).get<std::string>());
             return Json(nullptr);
         }},
        {"test.Add", [&](const Json& arguments) -> Result<Json> {
             if (std::this_thread::get_id() == main_thread) inbox.Push("method on main thread");
             return Json(arguments.at(0).get<int>() + arguments.at(1).get<int>());
         }},
        {"test.Fail", [](const Json&) -> Result<Json> { return Fail(Error("nope")); }},
    };
    std::atomic<int> ready{0};
    options.on_page_ready = [&] { ++ready; };
    std::atomic<int> close_asked{0};
    // True keeps the window open: the first call raises the counter to 1 and returns true, the
    // second makes it 2 and returns false.
    options.on_close_request = [&] { return ++close_asked == 1; };  // keep the window the first time
    std::vector<std::string> logged;
    // Log lines go into the same inbox, which is how the test can wait for the refused navigation.
    options.log = [&](std::string_view line) { inbox.Push(std::string(line)); };
    auto view = View::Create(**loop, std::move(options));
    ASSERT_TRUE(view) << view.error().Message();
    (*view)->Present();

    ASSERT_TRUE(PumpUntil(**loop, [&] {
        return inbox.Has("stream ") && inbox.Has("frame post") && inbox.Has("frame handler") &&
               inbox.Has("frame opaque") && inbox.Has("frame bare");
    })) << inbox.All();
    EXPECT_GE(ready.load(), 1);
    EXPECT_EQ(inbox.Find("origin "), "origin tlpanel://app");
    EXPECT_EQ(inbox.Find("sum "), "sum 5");
    EXPECT_EQ(inbox.Find("rejected "), "rejected nope");
    EXPECT_EQ(inbox.Find("post "), "post 200 hello?x=1");
    EXPECT_TRUE(inbox.Has("request host=app")) << inbox.All();
    EXPECT_EQ(inbox.Find("big "), "big 413");
    EXPECT_EQ(inbox.Find("cut "), "cut 11") << "a handler that decides gets the cap and one byte more";
    EXPECT_FALSE(inbox.Has("request host=app origin=") && inbox.Find("request host=app origin=").find("xxxxx") != std::string::npos)
        << "an oversized body never reaches the handler";
    EXPECT_EQ(inbox.Find("broken "), "broken failed") << "a reply that broke off is no complete reply";
    EXPECT_EQ(inbox.Find("stream "), "stream 3000000");
    EXPECT_FALSE(inbox.Has("handler on main thread") || inbox.Has("method on main thread"));
    // The embedded frame reaches neither the bridge nor the API.
    EXPECT_EQ(inbox.Find("frame go "), "frame go undefined");
    std::string frame_handler = inbox.Find("frame handler ");
    // Reading through a missing object throws and leaves "none"; an object without postMessage
    // gives "undefined". Either means the frame has no way to post to the bridge.
    EXPECT_TRUE(frame_handler == "frame handler none" || frame_handler == "frame handler undefined") << frame_handler;
    std::string frame_post = inbox.Find("frame post");
    EXPECT_TRUE(frame_post == "frame post refused" || frame_post == "frame post 403") << frame_post;
    // Whatever reaches the handler from the frame carries the frame's own
    // origin, which the guard refuses.
    std::string forged = inbox.Find("request host=app origin=http");
    // Nothing is recorded if the request was stopped before the handler, and that is accepted too.
    if (!forged.empty()) {
        EXPECT_EQ(forged, "request host=app origin=" + (*frame_server)->URL() + " body=forged");
    }
    EXPECT_FALSE(inbox.Has("request host=app origin= body=forged")) << "a frame's request never passes as the page's own";
    // Nor one that carries no Origin, or neither Origin nor Referer: the web
    // engine sends no Origin with the page's own requests either, so the
    // handler could not tell them apart.
    for (std::string body : {"opaque", "bare"}) {
        EXPECT_FALSE(inbox.Has("request host=app origin= body=" + body)) << inbox.All();
    }

    // Events reach the page's subscribers.
    ASSERT_TRUE(PumpUntil(**loop, [&] { return inbox.Has("event "); }, 20s,
                          [&] { (*view)->Emit("ping", Json::array({"one", Json{{"k", "<b>"}}})); }));
    // The array's elements arrive as separate arguments, and the markup characters come through
    // unchanged.
    EXPECT_EQ(inbox.Find("event "), "event one {\"k\":\"<b>\"}");

    // The top frame never leaves the page's origin.
    ASSERT_TRUE(PumpUntil(**loop, [&] { return inbox.Has("refused navigation"); }, 20s,
                          [&] { (*view)->Eval("location.href = " + DumpJson(frame_url) + ";"); }));
    ASSERT_TRUE(PumpUntil(**loop, [&] { return ready.load() >= 2; })) << "the page comes back";

    // The minimum size holds.
    auto id = xvfb.Run({"xdotool", "search", "--name", "Layer test"});
    ASSERT_TRUE(id && id->Success());
    std::string window_id(TrimSpace(id->output));
    // The condition never holds, so this simply runs the loop for 500 ms while the resize to 300
    // by 200 is asked for and handled. The false result is expected and ignored.
    PumpUntil(**loop, [] { return false; }, 500ms,
              [&] { (void)xvfb.Run({"xdotool", "windowsize", window_id, "300", "200"}); });
    auto geometry = testing::GeometryOf(xvfb, window_id);
    EXPECT_GE(geometry.width, 700);
    EXPECT_GE(geometry.height, 500);

    // The close hook decides: kept once, closed the second time.
    ASSERT_TRUE(PumpUntil(**loop, [&] { return close_asked.load() == 1; }, 20s, [&] { (*view)->Close(); }));
    EXPECT_NE((*view)->NativeWindow(), nullptr);
    ASSERT_TRUE(PumpUntil(**loop, [&] { return close_asked.load() == 2; }, 20s, [&] { (*view)->Close(); }));
    // The counter rises inside the close hook, before its answer can take effect, so the loop
    // needs a little longer to take the window down.
    PumpUntil(**loop, [] { return false; }, 200ms);
    EXPECT_EQ((*view)->NativeWindow(), nullptr);
}

}  // namespace
}  // namespace common::webview
