// A second X client that holds a key combination, for the hot-key tests.
// Kept apart: Xlib's macro names clash with the test framework's.
#include <X11/Xlib.h>

namespace quilloven::window::testing {

// Opens its own connection to $DISPLAY, grabs Ctrl+Alt with the named key on
// the root window and keeps the connection (and the grab) open for the
// process's life. False when it could not.
bool HoldKeyElsewhere(const char* key_name) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key_name));
    if (code == 0) return false;
    XGrabKey(display, code, ControlMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    return true;
}

}  // namespace quilloven::window::testing
