// What a window manager would do to the program's windows, for a private X
// server that has none: the close request of a title bar's close button, and
// a stand-in that carries out a client's own request to iconify its window.
// Test code only; no X type appears here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace desktopwindow {

// Sends window (an id as xdotool prints it) the WM_DELETE_WINDOW message of
// WM_PROTOCOLS, as a window manager does when the user closes it.
bool RequestClose(const std::string& display, const std::string& window);

// The sizes of the icons a window offers in its _NET_WM_ICON, as
// "<width>x<height>" each; empty when it sets none.
std::vector<std::string> IconSizes(const std::string& display, const std::string& window);

// Watches the root window for the WM_CHANGE_STATE requests a client sends to
// iconify its window (ICCCM 4.1.4) and carries them out: the window is
// unmapped and its WM_STATE says IconicState. Mapping it again is left to the
// client, as there is no window manager to intercept that.
class IconifyStandIn {
public:
    explicit IconifyStandIn(const std::string& display);
    ~IconifyStandIn();
    IconifyStandIn(const IconifyStandIn&) = delete;
    IconifyStandIn& operator=(const IconifyStandIn&) = delete;

    bool ok() const;
    // The windows iconified so far, as decimal ids.
    std::vector<std::string> Iconified() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace desktopwindow
