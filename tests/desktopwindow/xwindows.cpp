// Kept apart from the tests: Xlib's macros (Status, Bool) would clash with
// the project's own names.
#include "xwindows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace desktopwindow {

// True means that the event was sent, not that the window has closed: the client decides how to
// answer it.
bool RequestClose(const std::string& display, const std::string& window) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

std::vector<std::string> IconSizes(const std::string& display, const std::string& window) {
    std::vector<std::string> sizes;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return sizes;
    Atom icon = XInternAtom(x, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A window without the property still gives Success, but with format 0, so the format check is
    // what tells the two apart.
    if (XGetWindowProperty(x, std::stoul(window), icon, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit items over as longs: width, height, then the pixels.
        const long* items = reinterpret_cast<const long*>(data);
        // Icons lie one after another: a 16x16 icon at 0 takes 2 + 256 items, so the next one
        // starts at 258. The condition keeps both size fields within count, and a size of zero or
        // less ends the walk.
        for (unsigned long at = 0; at + 2 <= count;) {
            long width = items[at], height = items[at + 1];
            if (width <= 0 || height <= 0) break;
            sizes.push_back(std::to_string(width) + "x" + std::to_string(height));
            at += 2 + static_cast<unsigned long>(width * height);
        }
    }
    if (data) XFree(data);
    XCloseDisplay(x);
    return sizes;
}

// Once the thread runs, only Serve uses the display connection until the destructor has joined it.
// The mutex guards the list of ids, which callers read meanwhile.
struct IconifyStandIn::State {
    Display* x = nullptr;
    int stop[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> iconified;

    void Serve() {
        Atom change_state = XInternAtom(x, "WM_CHANGE_STATE", False);
        Atom wm_state = XInternAtom(x, "WM_STATE", False);
        while (true) {
            // Events that Xlib has already read into its queue no longer show on the socket, so
            // the queue is emptied before poll waits.
            while (XPending(x) > 0) {
                XEvent event;
                XNextEvent(x, &event);
                if (event.type != ClientMessage || event.xclient.message_type != change_state) continue;
                if (event.xclient.data.l[0] != IconicState) continue;
                Window window = event.xclient.window;
                // Format 32 data is passed to Xlib as longs, whatever their width. The second item
                // is the icon window, here none.
                long state[2] = {IconicState, None};
                XChangeProperty(x, window, wm_state, wm_state, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(state), 2);
                XUnmapWindow(x, window);
                // The server has handled both changes before the id is recorded, so a caller that
                // sees the id can rely on them.
                XSync(x, False);
                std::lock_guard lock(mutex);
                iconified.push_back(std::to_string(window));
            }
            pollfd waits[2] = {{ConnectionNumber(x), POLLIN, 0}, {stop[0], POLLIN, 0}};
            // An interrupted poll leaves nothing to inspect in revents, so the loop starts over.
            if (::poll(waits, 2, 200) < 0) continue;
            if (waits[1].revents != 0) return;
        }
    }
};

// If the display or the pipe can't be opened, no thread is started, and ok() reports that.
IconifyStandIn::IconifyStandIn(const std::string& display) : state_(std::make_unique<State>()) {
    state_->x = XOpenDisplay(display.c_str());
    if (!state_->x || ::pipe2(state_->stop, O_CLOEXEC) != 0) return;
    // Substructure notification on the root is what a client's iconify
    // request is sent with; redirection (taking over mapping) is not asked for.
    XSelectInput(state_->x, DefaultRootWindow(state_->x), SubstructureNotifyMask);
    // Waits until the server has the selection in force, so a request made after construction
    // isn't missed.
    XSync(state_->x, False);
    state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

IconifyStandIn::~IconifyStandIn() {
    if (state_->thread.joinable()) {
        (void)!::write(state_->stop[1], "x", 1);
        // The thread uses both the pipe and the connection, so they are closed only after it has
        // ended.
        state_->thread.join();
    }
    for (int fd : state_->stop) {
        if (fd >= 0) ::close(fd);
    }
    if (state_->x) XCloseDisplay(state_->x);
}

bool IconifyStandIn::ok() const { return state_->thread.joinable(); }

// Returns a copy in the order handled; a window iconified twice appears twice.
std::vector<std::string> IconifyStandIn::Iconified() const {
    std::lock_guard lock(state_->mutex);
    return state_->iconified;
}

}  // namespace desktopwindow
