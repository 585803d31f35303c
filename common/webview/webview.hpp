// The one web-view layer of both programs: GTK3 windows holding a
// WebKit2GTK-4.1 web view. No GTK type appears here, so a caller's header
// stays free of GTK; its own *_linux.cpp may take the native window.
//
//   auto loop = TRY(webview::Loop::Start());           // the calling thread becomes the main thread
//   webview::ViewOptions options;
//   options.title = "Tamberlode";
//   options.url = "tlpanel://app/";
//   options.scheme = webview::SchemeOptions{...};       // the asset server
//   options.bindings = {{"desktop.DesktopAPI.Confirm", confirm}};
//   auto view = TRY(webview::View::Create(*loop, std::move(options)));
//   loop->Run();                                        // until loop->Quit()
//
// The page reaches the bindings as promises under the global "go"
// (go.desktop.DesktopAPI.Confirm(title, message)), and events through
// go.shell.on(name, fn) (which returns a function that unsubscribes);
// go.shell.openURL(url) opens an address in the user's browser. The bridge
// lives in a script world of its own and only in the top frame, so an
// embedded frame can neither call it nor fake its answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http/server.hpp"
#include "common/json.hpp"

namespace common::webview {

struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

using LogFunction = std::function<void(std::string_view line)>;

// ---- the main loop ----

class Loop {
public:
    // Starts GTK on the calling thread, which becomes the main thread.
    static Result<std::unique_ptr<Loop>> Start();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs the loop until Quit (a quit asked before counts). Main thread; may
    // run again after it ended.
    void Run();
    // From any thread; the loop ends after the function in progress.
    void Quit();
    // From any thread: function runs later on the main thread. Functions
    // dispatched while the loop is not running (after it ended) are dropped.
    void Dispatch(std::function<void()> function);
    bool OnMainThread() const;
    bool Running() const;
    bool Ended() const;

    // Runs function on the main thread and waits for it (at once when called
    // there). When the loop ends before it ran, gives on_ended.
    template <typename T>
    T Call(std::function<T()> function, T on_ended) {
        if (OnMainThread()) return function();
        std::optional<T> result;
        callAndWait([&] { result = function(); });
        if (!result) return on_ended;
        return std::move(*result);
    }

    struct State;

private:
    explicit Loop(std::unique_ptr<State> state);
    void callAndWait(std::function<void()> function);
    std::unique_ptr<State> state_;
};

// ---- the asset server ----

struct SchemeOptions {
    std::string scheme;  // e.g. "tlpanel"; the page is scheme://host/
    // The page's own files by path ("/index.html"); a GET for a path that
    // gives bytes is answered from here. "/" asks for "/index.html".
    std::function<std::optional<std::string>(std::string_view path)> file;
    // Every other request, run on a worker thread of its own. Its Host header
    // is the address's authority (the web engine sends none).
    http::Handler handler;
    // The most body bytes a request may carry. Past them nothing more is
    // read: the request is answered 413, or, when the handler applies its
    // own rule to long bodies, handed on with max + 1 bytes. Unset: 64 MiB.
    struct BodyLimit {
        std::uint64_t max = std::uint64_t{64} << 20;
        bool handler_decides = false;
    };
    std::function<BodyLimit(const std::string& method, const std::string& path)> max_body;
};

// ---- the bridge ----

// A bound method: the call's arguments as a JSON array; its answer as JSON,
// or an error whose text rejects the page's promise. Runs on a worker thread
// of its own, so it may wait for the main thread (a dialog).
using Method = std::function<Result<Json>(const Json& arguments)>;
struct Binding {
    std::string name;  // dotted path below "go": "desktop.DesktopAPI.Confirm"
    Method method;
};

// ---- the window ----

struct ViewOptions {
    std::string title;
    int width = 0, height = 0;          // initial size
    int min_width = 0, min_height = 0;  // 0: none
    Color background{255, 255, 255, 255};
    bool debug = false;  // developer tools
    std::string url;     // the page
    std::optional<SchemeOptions> scheme;
    // Origins ("http://localhost:80") a sub-frame may show besides the page's
    // own; the top frame never leaves the page's origin.
    std::vector<std::string> frame_origins;
    // The plain message channel (window.chrome.webview.postMessage in the top
    // frame), main thread. Empty: none.
    std::function<void(const std::string& message)> on_message;
    std::vector<Binding> bindings;
    // Asked before the window closes (its close button, Close()); true keeps
    // it open. Main thread.
    std::function<bool()> on_close_request;
    // Each time the page has loaded. Main thread.
    std::function<void()> on_page_ready;
    // A link the user followed, or a new window, leading away from the page's
    // origin; xdg-open when empty. Main thread.
    std::function<void(const std::string& url)> on_external_link;
    // When the window is gone (closed or destroyed). Main thread.
    std::function<void()> on_destroyed;
    LogFunction log;
    // A folder that keeps the page's website data (its local storage) from
    // one run to the next, made or narrowed to mode 0700; the HTTP disk
    // cache stays off. Empty (the default): nothing of the page is kept on
    // disk.
    std::string data_folder;
    // The window's icon (_NET_WM_ICON), PNG bytes; empty: none.
    std::string icon_png;
};

class View {
public:
    // Creates the window and starts loading the page; shows nothing yet.
    // Main thread.
    static Result<std::unique_ptr<View>> Create(Loop& loop, ViewOptions options);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The GtkWindow (GtkWidget*), null once destroyed. Main thread.
    void* NativeWindow() const;
    // The WebKitWebView, null once destroyed. Main thread.
    void* NativeWebView() const;

    // From any thread.
    void Eval(std::string script);
    // Sends an event to the page's go.shell.on subscribers.
    void Emit(const std::string& event, Json arguments);
    // Shows the window, un-minimises it and brings it forward.
    void Present();
    void Hide();
    void Iconify();
    // Asks to close (on_close_request decides).
    void Close();
    // Closes without asking.
    void Destroy();

    // Main thread.
    bool Visible() const;
    bool Iconified() const;
    bool Focused() const;
    void SetTitle(const std::string& title);

    struct State;

private:
    explicit View(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// ---- services that need no window ----

// "scheme://host:port" of an address, lower-cased: http and https with their
// default ports filled in, any other scheme as scheme://host; empty when the
// address has no authority.
std::string OriginOf(std::string_view url);

// Starts xdg-open on url without waiting (reaped when it ends).
Status OpenWithSystem(const std::string& url);

// Writes "title: message" to standard error and, unless standard error is a
// character device (or cannot be examined), runs command with
// "--title=<title>" and "--text=<message>" and waits for it.
void Fatal(std::string_view title, std::string_view message, const std::vector<std::string>& command);

// The clipboard: GTK's on the main thread while loop runs (loop may be null),
// else xclip's. Any thread; both block until done.
Status SetClipboard(Loop* loop, const std::string& text);
Result<std::string> Clipboard(Loop* loop);

}  // namespace common::webview
