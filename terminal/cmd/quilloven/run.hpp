// The run sequence of the instance: the local server, the first tabs, the
// single-instance record and the one window, wired together (the page's
// messages to the window, newly queued tabs to the page, the tray's new tab).
// It returns when the window has closed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "home/home.hpp"
#include "server/server.hpp"
#include "server/tabs.hpp"
#include "window/window.hpp"

namespace quilloven::app {

// "#RRGGBB" or "RRGGBB" (either case) into its bytes; anything else gives the
// fallback.
window::RGB hexColor(std::string_view text, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// What the run sequence uses of the window.
class Surface {
public:
    virtual ~Surface() = default;
    virtual void Run() = 0;
    virtual void Eval(std::string script) = 0;
    virtual void Activate() = 0;
    virtual void Close() = 0;
    virtual void SetTitle(const std::string& title) = 0;
};

// What the run sequence needs from outside, so tests can give their own.
struct RunHooks {
    // Creates the window (main thread).
    std::function<common::Result<std::unique_ptr<Surface>>(window::Options options)> new_window;
    std::function<common::Status(const std::string& text)> set_clipboard;
    std::function<common::Result<std::string>()> clipboard;
    // Starts a program without waiting for it; something else collects it.
    std::function<common::Result<pid_t>(const std::vector<std::string>& argv)> start;
    // This program's own executable.
    std::function<common::Result<std::string>()> executable;
    common::EmbeddedFiles assets;
    // Tests: the server once it listens, before the window is made.
    std::function<void(server::Server& server)> listening;
};

// The production hooks but the window: xdg-open and a reaping thread for
// started programs, the executable from /proc.
RunHooks SystemRunHooks();

// The page's messages and the server's wishes, turned into window actions.
class Bridge {
public:
    Bridge(server::Server& server, const RunHooks& hooks) : server_(server), hooks_(hooks) {}

    // From here on the window receives the actions (none before).
    void Attach(Surface* surface) { surface_.store(surface); }

    // A message the page posted (main thread): a JSON object whose "t" says
    // what to do; anything else is ignored.
    void OnMessage(const std::string& text);
    // Tabs were queued from outside: the page collects them and the window
    // comes forward.
    void Notify();
    // The status item's "New tab": one tab with the defaults, window left as it is.
    void NewTab();
    // Administrator tabs cannot be started on this platform.
    common::Result<pid_t> Elevate(const std::string& ticket);

    // Starts another instance of this program with --new-window.
    common::Status openNewWindow();
    // Opens a web link with the desktop's opener.
    common::Status openURL(const std::string& url);

private:
    server::Server& server_;
    const RunHooks& hooks_;
    std::atomic<Surface*> surface_{nullptr};
};

// The run sequence.
common::Status run(const home::Layout& layout, bool plain, const config::Settings& settings,
                   const server::Launch& launch, bool new_window, bool debug, const RunHooks& hooks);

}  // namespace quilloven::app
