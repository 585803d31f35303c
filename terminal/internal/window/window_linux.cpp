// The window over the shared web-view layer: the web view on the server's
// page with its message channel and navigation guard, the native layer on
// its GTK window, the saved frame and the hot key's registration.
#include <gtk/gtk.h>

#include "common/text.hpp"
#include "common/webview/webview.hpp"
#include "window/internal.hpp"
#include "window/native.hpp"
#include "window/window.hpp"

namespace quilloven::window {

struct Window::Native {
    std::unique_ptr<common::webview::Loop> loop;
    std::unique_ptr<common::webview::View> view;

    GtkWidget* window() const { return view ? static_cast<GtkWidget*>(view->NativeWindow()) : nullptr; }
};

namespace {

Window* current_window = nullptr;  // set by New, never cleared

}  // namespace

Window::Window(Options options) : options_(std::move(options)), native_(std::make_unique<Native>()) {}
Window::~Window() = default;

common::Result<Window*> New(Options options) {
    if (current_window) return common::Fail(common::Error("window: already created"));
    auto loop = common::webview::Loop::Start();
    if (!loop) return common::Fail(common::Error("window: could not create the web view"));

    auto* window = new Window(std::move(options));
    window->native_->loop = std::move(*loop);
    common::webview::Loop* loop_pointer = window->native_->loop.get();
    const Options& given = window->options_;
    common::webview::ViewOptions view;
    view.title = given.title;
    view.width = given.width;
    view.height = given.height;
    view.url = given.url;
    view.debug = given.debug;
    view.background = {given.background.red, given.background.green, given.background.blue, 255};
    if (given.on_message) view.on_message = [window](const std::string& message) { window->options().on_message(message); };
    // Navigation stays on the server's own origin; a link the user follows
    // elsewhere (or a new window) opens in the desktop's browser instead.
    view.on_external_link = [](const std::string& url) { OpenLink(url); };
    view.log = [](std::string_view line) { Log(line); };
    view.on_destroyed = [loop_pointer] { loop_pointer->Quit(); };
    auto created = common::webview::View::Create(*loop_pointer, std::move(view));
    if (!created) {
        delete window;
        return common::Fail(common::Wrap("window", created.error()));
    }
    window->native_->view = std::move(*created);
    current_window = window;

    GtkWidget* gtk_window = window->native_->window();
    qv_setup(gtk_window, MakeConfig(window->options_));
    if (!window->options_.state_path.empty() && !window->options_.quake_mode) window->restoreState();
    window->registerHotkey();
    return window;
}

void Window::Run() {
    if (!native_->window()) native_->loop->Quit();  // closed before it ran
    native_->loop->Run();
    qv_release_signals();
    saveState();
    // Closing already destroyed the window; one still standing goes now.
    native_->view.reset();
}

common::webview::Loop* Window::loop() const { return native_->loop.get(); }

void Window::Dispatch(std::function<void()> function) { native_->loop->Dispatch(std::move(function)); }

void Window::Eval(std::string script) {
    if (native_->view) native_->view->Eval(std::move(script));
}

void Window::Activate() {
    Dispatch([] { qv_show(); });
}

void Window::Close() {
    Dispatch([this] {
        if (GtkWidget* window = native_->window()) qv_close(window);
    });
}

void Window::SetTitle(const std::string& title) {
    if (native_->view) native_->view->SetTitle(title);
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
    qv_set_frame(native_->window(), r.left, r.top, r.Width(), r.Height());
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

common::webview::Loop* CurrentLoop() { return current_window ? current_window->loop() : nullptr; }

}  // namespace

common::Status SetClipboard(const std::string& text) { return common::webview::SetClipboard(CurrentLoop(), text); }

common::Result<std::string> Clipboard() { return common::webview::Clipboard(CurrentLoop()); }

}  // namespace quilloven::window

extern "C" void qvNewTab() {
    using namespace quilloven::window;
    if (current_window && current_window->options().on_new_tab) current_window->options().on_new_tab();
}
