// The window over GTK and WebKit: the web view on the server's page, its
// message channel (a script message handler), the main-thread queue, the
// navigation guard, the saved frame and the hot key's registration.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "window/internal.hpp"
#include "window/native.hpp"
#include "window/window.hpp"

namespace quilloven::window {

struct Window::Native {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string url;     // the page as the caller named it
    std::string origin;  // the page's own origin; empty when the page is not http(s)
};

namespace {

Window* current_window = nullptr;  // set by New, never cleared
std::atomic<bool> loop_running{false};
std::atomic<bool> loop_ended{false};
std::thread::id main_thread;

constexpr const char* kMessageHandler = "__quillovenPost";

struct Queued {
    std::function<void()> function;
};

gboolean RunQueued(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    if (!loop_ended.load()) queued->function();
    return G_SOURCE_REMOVE;
}

void FreeQueued(gpointer data) { delete static_cast<Queued*>(data); }

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // As bytes: a message may hold NUL characters.
    std::string message;
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (data) message.assign(data, size);
        g_bytes_unref(bytes);
    }
    if (window->options().on_message) window->options().on_message(message);
}

bool SameOrigin(const Window::Native& native, const char* uri) {
    if (!uri) return false;
    if (native.url == uri) return true;
    return !native.origin.empty() && OriginOf(uri) == native.origin;
}

bool IsWebLink(std::string_view uri) {
    std::string lower = common::ToLower(uri.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Navigation stays on the server's own origin; a link the user follows
// elsewhere (or a new window) opens in the desktop's browser instead.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // the default (responses)
    }
    auto* native = static_cast<Window::Native*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && SameOrigin(*native, uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    bool user_link = new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (uri && user_link && IsWebLink(uri)) OpenLink(uri);
    else Logf("refused navigation to {}", common::Quote(uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void OnDestroy(GtkWidget*, gpointer) {
    if (loop_running.load()) gtk_main_quit();
}

}  // namespace

Window::Window(Options options) : options_(std::move(options)), native_(std::make_unique<Native>()) {}
Window::~Window() = default;

common::Result<Window*> New(Options options) {
    if (current_window) return common::Fail(common::Error("window: already created"));
    if (!gtk_init_check(nullptr, nullptr)) return common::Fail(common::Error("window: could not create the web view"));
    main_thread = std::this_thread::get_id();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page's address carries the session token, so the web view keeps
    // nothing on disk (no cache, history or storage): an ephemeral context,
    // kept for the life of the process like the window itself.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    auto* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(content);  // the view holds it
    if (!view) return common::Fail(common::Error("window: could not create the web view"));
    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(gtk_window), view);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, options.debug);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto* window = new Window(std::move(options));
    window->native_->window = gtk_window;
    window->native_->view = WEBKIT_WEB_VIEW(view);
    // Both pointers clear themselves when closing destroys the widgets.
    g_object_add_weak_pointer(G_OBJECT(gtk_window), reinterpret_cast<gpointer*>(&window->native_->window));
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&window->native_->view));
    window->native_->url = window->options_.url;
    window->native_->origin = OriginOf(window->options_.url);
    current_window = window;
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(OnDestroy), nullptr);

    gtk_window_set_title(GTK_WINDOW(gtk_window), window->options_.title.c_str());
    if (window->options_.width > 0 && window->options_.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(gtk_window), window->options_.width, window->options_.height);
    }

    qv_setup(gtk_window, MakeConfig(window->options_));
    if (!window->options_.state_path.empty() && !window->options_.quake_mode) window->restoreState();
    window->registerHotkey();

    if (window->options_.on_message) {
        g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                         G_CALLBACK(OnScriptMessage), window);
        if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
            qv_release_signals();
            gtk_widget_destroy(gtk_window);
            return common::Fail(common::Error("window: binding the page's message channel failed"));
        }
        WebKitUserScript* bind = webkit_user_script_new(
            "window.__quillovenPost = (m) => window.webkit.messageHandlers.__quillovenPost.postMessage(String(m));",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bind);
        webkit_user_script_unref(bind);
    }
    WebKitUserScript* start = webkit_user_script_new(
        "window.chrome = window.chrome || {};"
        "window.chrome.webview = { postMessage: (m) => window.__quillovenPost(String(m)) };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, start);
    webkit_user_script_unref(start);

    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), window->native_.get());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window->options_.url.c_str());
    return window;
}

void Window::Run() {
    if (native_->window) {
        loop_running = true;
        gtk_main();
        loop_running = false;
    }
    loop_ended = true;
    qv_release_signals();
    saveState();
    if (native_->window) {
        // Closing already destroyed the window; one still standing goes now.
        gtk_widget_destroy(native_->window);
    }
    native_->window = nullptr;
    native_->view = nullptr;
}

void Window::Dispatch(std::function<void()> function) {
    if (loop_ended.load()) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new Queued{std::move(function)}, FreeQueued);
}

void Window::Eval(std::string script) {
    Dispatch([this, script = std::move(script)] {
        if (!native_->view) return;
        webkit_web_view_evaluate_javascript(native_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void Window::Activate() {
    Dispatch([] { qv_show(); });
}

void Window::Close() {
    Dispatch([this] {
        if (native_->window) qv_close(native_->window);
    });
}

void Window::SetTitle(const std::string& title) {
    if (native_->window) gtk_window_set_title(GTK_WINDOW(native_->window), title.c_str());
}

void Window::restoreState() {
    Loaded loaded = LoadState(options_.state_path);
    if (!loaded.found) return;
    loaded.state.dpi = 0;
    qv_rect screens[16];
    int count = qv_screens(screens, 16);
    std::vector<Rect> areas;
    for (int i = 0; i < count; ++i) {
        const qv_rect& s = screens[i];
        areas.push_back({int(s.x), int(s.y), int(s.x + s.w), int(s.y + s.h)});
    }
    auto fitted = loaded.state.Fit([&](const Rect& rect) { return screenFor(rect, areas); });
    if (!fitted.usable) return;
    const Rect& r = fitted.rect;
    qv_set_frame(native_->window, r.left, r.top, r.Width(), r.Height());
}

void Window::saveState() {
    if (options_.state_path.empty()) return;
    qv_rect frame;
    if (!qv_last_frame(&frame)) return;
    State state;
    state.x = static_cast<int>(frame.x);
    state.y = static_cast<int>(frame.y);
    state.width = static_cast<int>(frame.w);
    state.height = static_cast<int>(frame.h);
    if (auto saved = state.Save(options_.state_path); !saved) Logf("window state: {}", saved.error().Message());
}

void Window::registerHotkey() {
    const std::string& text = options_.hotkey;
    if (text.empty()) return;
    auto hotkey = x11Hotkey(text);
    if (!hotkey) {
        Logf("hotkey: {}", hotkey.error().Message());
        return;
    }
    int status = qv_register_hotkey(hotkey->keysym, hotkey->modifiers);
    if (status == kNotX11) {
        Logf("hotkey {}: global hot keys cannot be used on this display (X11 only)", common::Quote(text));
    } else if (status == kNoKeycode) {
        Logf("hotkey {}: that key isn't available on this keyboard", common::Quote(text));
    } else if (status != 0) {
        Logf("hotkey {}: could not register (taken by another app?): X error {}", common::Quote(text), status);
    } else {
        Logf("hotkey {} registered", common::Quote(text));
    }
}

// ---- the clipboard: GTK's on the main thread while the loop runs ----

namespace {

template <typename T>
T OnMainThread(std::function<T()> function) {
    if (std::this_thread::get_id() == main_thread || !current_window) return function();
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
    current_window->Dispatch([&] {
        T value = function();
        std::lock_guard lock(mutex);
        result = std::move(value);
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    // The loop can end with the request still queued: then ask the command.
    while (!result) {
        if (done.wait_for(lock, std::chrono::milliseconds(200), [&] { return result.has_value(); })) break;
        if (loop_ended.load()) return T(common::Fail(common::Error("the window has closed")));
    }
    return std::move(*result);
}

bool WindowLoopRuns() { return current_window && loop_running.load() && !loop_ended.load(); }

}  // namespace

common::Status SetClipboard(const std::string& text) {
    if (!WindowLoopRuns()) return SetClipboardCommand(text);
    return OnMainThread<common::Status>([text]() -> common::Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    });
}

common::Result<std::string> Clipboard() {
    if (!WindowLoopRuns()) return ClipboardCommand();
    return OnMainThread<common::Result<std::string>>([]() -> common::Result<std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (!text) return std::string();
        std::string copy(text);
        g_free(text);
        return copy;
    });
}

}  // namespace quilloven::window

extern "C" void qvNewTab() {
    using namespace quilloven::window;
    if (current_window && current_window->options().on_new_tab) current_window->options().on_new_tab();
}
