// The control panel's status item (an Ayatana application indicator): its
// menu has "Open" and "Quit". The window's "No" in the quit question leaves
// the application running behind it, so it is one of the ways back.
//
// The item is made, changed and removed on the thread of the GLib default
// main context (the window's loop); Run and Stop only queue work there and
// may be called from any thread. The callbacks run on new threads of their
// own, never on the loop, so one that shows a dialog cannot block the menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamberlode::tray {

struct Options {
    std::string title;                 // the item's title and tooltip
    std::string icon_png;              // the application icon (PNG); empty: no image
    std::string icon_folder;           // where the scaled icon file is written
    std::function<void()> on_open;     // "Open"
    std::function<void()> on_quit;     // "Quit"
};

// Stores the callbacks (replacing earlier ones) and requests the item; a
// second Run while the item exists makes no second item. The icon is scaled
// to 64 x 64 and written as "tamberlode-tray.png" in icon_folder; when that
// fails the failure is logged and the item shows the title "TL".
void Run(Options options);
// Requests the removal of the item.
void Stop();

// Whether a status-item host is there to show the item (asks the session
// bus's status-notifier watcher; false without one).
bool HostAvailable();

// Whether the item exists right now (loop thread; for tests).
bool Shown();

// Where the package's log lines go; standard error by default.
void SetLog(std::function<void(std::string_view line)> log);

}  // namespace tamberlode::tray
