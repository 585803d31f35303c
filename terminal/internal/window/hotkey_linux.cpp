// The global hot key on X11: a passive grab of the key on the root window,
// once for each combination of the Lock and NumLock modifiers (which the user
// does not think of as part of the key), and a GDK event filter that turns
// the grabbed key's press into qv_toggle.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include "window/native.hpp"

namespace quilloven::window {

#ifdef GDK_WINDOWING_X11
namespace {

bool filter_installed = false;
KeyCode grabbed_code = 0;
unsigned grabbed_modifiers = 0;
unsigned numlock_mask = Mod2Mask;
bool key_down = false;  // auto-repeat sends presses without releases: only the first counts

unsigned NumLockMask(Display* display) {
    unsigned mask = 0;
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return Mod2Mask;
    for (int modifier = 0; modifier < 8 && numlock; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numlock) mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

GdkFilterReturn FilterKeys(GdkXEvent* native_event, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(native_event);
    if (grabbed_code == 0 || (event->type != KeyPress && event->type != KeyRelease)) return GDK_FILTER_CONTINUE;
    if (event->xkey.keycode != grabbed_code) return GDK_FILTER_CONTINUE;
    unsigned state = event->xkey.state & ~(LockMask | numlock_mask) & (ShiftMask | ControlMask | Mod1Mask | Mod2Mask |
                                                                         Mod3Mask | Mod4Mask | Mod5Mask);
    if (event->type == KeyRelease) {
        key_down = false;
        return GDK_FILTER_CONTINUE;
    }
    if (state != grabbed_modifiers) return GDK_FILTER_CONTINUE;
    if (!key_down) {
        key_down = true;
        qv_toggle();
    }
    return GDK_FILTER_REMOVE;
}

}  // namespace
#endif

int qv_register_hotkey(unsigned long keysym, unsigned modifiers) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return kNotX11;
    Display* x_display = GDK_DISPLAY_XDISPLAY(display);
    KeyCode code = XKeysymToKeycode(x_display, keysym);
    if (code == 0) return kNoKeycode;
    Window root = DefaultRootWindow(x_display);
    numlock_mask = NumLockMask(x_display);
    // Repeats arrive as presses alone, so the first press can be told apart.
    XkbSetDetectableAutoRepeat(x_display, True, nullptr);
    const unsigned variants[] = {0, LockMask, numlock_mask, LockMask | numlock_mask};
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : variants) XGrabKey(x_display, code, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
        gdk_x11_display_error_trap_push(display);
        for (unsigned variant : variants) XUngrabKey(x_display, code, modifiers | variant, root);
        gdk_x11_display_error_trap_pop_ignored(display);
        return error;
    }
    grabbed_code = code;
    grabbed_modifiers = modifiers;
    if (!filter_installed) {
        gdk_window_add_filter(nullptr, FilterKeys, nullptr);
        filter_installed = true;
    }
    return 0;
#else
    (void)keysym;
    (void)modifiers;
    return kNotX11;
#endif
}

}  // namespace quilloven::window
