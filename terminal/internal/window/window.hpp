// The terminal program's one window: a GTK window holding a WebKit web view on
// the page the program's own server serves, with the page's message channel,
// the saved frame, the global hot key, the dropdown and tray behaviour, and
// three services that need no window (the fatal-message box and the
// clipboard).
//
//   window::Options options;
//   options.title = "Quilloven";
//   options.url = server.URL();
//   options.on_message = [](const std::string& text) { ... };   // main thread
//   auto created = window::New(std::move(options));              // main thread, once
//   if (!created) return created.error();
//   (*created)->Run();                                           // blocks until closed
//
// Everything but Fatal, SetClipboard and Clipboard runs on the main thread;
// other threads reach the window through Dispatch and what is built on it
// (Eval, Activate, Close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common::webview {
class Loop;
}

namespace quilloven::window {

struct RGB {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// What the caller asks for; New keeps its own copy.
struct Options {
    std::string title;
    int width = 0;  // initial size of the page area
    int height = 0;
    std::string url;        // the page to load
    std::string data_path;  // not used: the web view keeps nothing on disk
    bool debug = false;     // the web view's developer tools
    // The window's background; also chooses the light or dark appearance.
    RGB background;
    // Every message the page posts (window.chrome.webview.postMessage), on
    // the main thread. Empty: no channel is bound.
    std::function<void(const std::string& message)> on_message;
    // The saved-frame file; empty: the frame is neither restored nor saved.
    std::string state_path;
    std::string hotkey;       // global hot-key text (ParseHotkey); empty: none
    bool quake_mode = false;  // dropdown window along the top of the screen
    int quake_height = 0;     // dropdown height, percent of the visible height
    bool minimize_to_tray = false;
    // The "New tab" entry of the status item's menu, on the main thread.
    std::function<void()> on_new_tab;
    std::string backdrop;  // "mica" or "acrylic" (any case); else none
    bool translucent = false;
};

// The one window of the process.
class Window {
public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs the window loop until the window closes, then saves the frame and
    // destroys the web view. Main thread.
    void Run();
    // From any thread: function runs later on the main thread. Functions
    // dispatched after the loop has ended are dropped.
    void Dispatch(std::function<void()> function);
    // From any thread: the script runs in the page, later.
    void Eval(std::string script);
    // From any thread: shows the window and brings it forward.
    void Activate();
    // From any thread: closes the window, which ends Run.
    void Close();
    // Main thread (the message callback runs there).
    void SetTitle(const std::string& title);

    const Options& options() const { return options_; }
    // The shared layer's loop this window runs on.
    common::webview::Loop* loop() const;

    struct Native;  // the platform's part, kept out of this header

private:
    friend common::Result<Window*> New(Options options);
    explicit Window(Options options);

    void restoreState();
    void saveState();
    void registerHotkey();

    Options options_;
    std::unique_ptr<Native> native_;
};

// Creates the window, shows it and starts loading the page. Main thread, once
// per process: a second call fails with "window: already created". The
// window lives as long as the process. From here on SIGTERM, SIGINT and
// SIGHUP close the window (so Run returns and the frame is saved) instead of
// ending the process at once; once Run has returned they end it again.
common::Result<Window*> New(Options options);

// ---- the saved frame ----

// A rectangle in top-left-origin coordinates (origin at the primary
// monitor's top-left corner, y downwards).
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
// The overlap: largest left and top, smallest right and bottom.
Rect intersect(const Rect& a, const Rect& b);

// The frame kept in the state file (Config/.window.json).
struct State {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int dpi = 0;             // written as 0, ignored when read
    bool maximized = false;  // written as false, ignored when read

    // Writes the state as two-space indented JSON without a trailing
    // newline, mode 0644, replacing the file atomically.
    common::Status Save(const std::string& path) const;

    // The screen a rectangle lies on most: its visible area, and whether any.
    struct Screen {
        Rect area;
        int dpi = 0;
        bool found = false;
    };
    using ScreenFinder = std::function<Screen(const Rect&)>;
    // The frame to restore, when the saved one is usable on the screens.
    struct Fitted {
        Rect rect;
        bool usable = false;
    };
    Fitted Fit(const ScreenFinder& screen_for) const;
};

// The saved frame and whether one was read (a missing, unreadable or
// undecodable file is none).
struct Loaded {
    State state;
    bool found = false;
};
Loaded LoadState(const std::string& path);

// The screen-finding rule over a list of visible areas (in the order the
// system lists its monitors): the one overlapping rect most, the first on a tie.
State::Screen screenFor(const Rect& rect, const std::vector<Rect>& screens);

// ---- the global hot key ----

// Modifier flags of a parsed hot key (the Windows hot-key modifier bits).
inline constexpr unsigned kModAlt = 0x1;
inline constexpr unsigned kModControl = 0x2;
inline constexpr unsigned kModShift = 0x4;
inline constexpr unsigned kModWin = 0x8;
inline constexpr unsigned kModNoRepeat = 0x4000;

struct Hotkey {
    unsigned modifiers = 0;  // the flags above, kModNoRepeat always set
    unsigned key = 0;        // a Windows virtual-key code
};
// "Ctrl+Shift+T", "F12", "Ctrl++" ... into modifier flags and a key code.
common::Result<Hotkey> ParseHotkey(std::string_view text);
// A trimmed, upper-cased key name into its Windows virtual-key code.
common::Result<unsigned> keyCode(std::string_view name);

// The hot key as the X server grabs it: a keysym and the X modifier mask
// (ShiftMask, ControlMask, Mod1Mask for Alt, Mod4Mask for Win/Cmd/Super).
struct X11Hotkey {
    unsigned long keysym = 0;
    unsigned modifiers = 0;
};
common::Result<X11Hotkey> x11Hotkey(std::string_view text);

// ---- services that need no window ----

// Writes "title: message" to standard error and, unless standard error is a
// character device (or cannot be examined), shows an error box and waits for
// it to be dismissed. Does not end the process. Any thread.
void Fatal(std::string_view title, std::string_view message);
// The error box's program and leading arguments ("zenity", "--error",
// "--no-markup" by default); "--title=<title>" and "--text=<message>" follow.
void SetFatalCommand(std::vector<std::string> argv);

// The system clipboard: GTK's while the window's loop runs, else xclip's.
// Any thread; both block until done.
common::Status SetClipboard(const std::string& text);
common::Result<std::string> Clipboard();

// Where the package's log lines go (one line each, without the newline);
// standard error by default.
void SetLog(std::function<void(std::string_view line)> log);

// Opens a link the page wanted to leave its own origin for (a click or a new
// window); xdg-open by default, without waiting.
void SetLinkOpener(std::function<void(const std::string& url)> opener);

}  // namespace quilloven::window

// The "New tab" action of the native layer: runs on_new_tab of the current
// window, when there is one, on the calling (main) thread.
extern "C" void qvNewTab();
