// The native layer under the window: menus and accelerators, appearance,
// translucency, the dropdown window, the tray, the frame bookkeeping and the
// hot-key grab, over GTK on the main thread. Internal to the package.
//
// The pure rules (coordinate conversions, screen lists, dropdown placement,
// appearance) take the monitor layout as data so that tests can give it.
#pragma once

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quilloven::window {

// Handed to qv_setup.
struct qv_config {
    double r = 0, g = 0, b = 0;  // background, 0..1
    bool translucent = false;
    int backdrop = 0;  // 0 none, 1 mica, 2 acrylic
    bool quake = false;
    int quake_height = 50;  // 10..100
    bool tray = false;
};

// A rectangle in top-left-origin coordinates: the origin is the primary
// monitor's top-left corner, y grows downwards.
struct qv_rect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const qv_rect&) const = default;
};

// One monitor as GDK reports it, in GDK's root-window coordinates (also
// top-left origin, but with the origin at the top-left of the whole screen
// area, which need not be the primary monitor's corner).
struct Monitor {
    qv_rect geometry;
    qv_rect workarea;  // without panels and docks
    bool primary = false;
};

// ---- pure rules ----

// The primary monitor's full frame: the one marked primary, else the first,
// else an empty rectangle at the origin.
qv_rect PrimaryFrame(const std::vector<Monitor>& monitors);
// Root-window coordinates to top-left-origin ones and back.
qv_rect ToTopLeft(const qv_rect& system, const std::vector<Monitor>& monitors);
qv_rect FromTopLeft(const qv_rect& top_left, const std::vector<Monitor>& monitors);
// The monitors' work areas, converted, at most max of them.
int ScreensOf(const std::vector<Monitor>& monitors, qv_rect* out, int max);
// The dropdown frame (root-window coordinates): the monitor containing the
// pointer (the last listed when several do), else the primary; its work
// area's full width, hanging from its top, quake_height percent of its height
// rounded half away from zero.
qv_rect DropdownFrame(const std::vector<Monitor>& monitors, double pointer_x, double pointer_y, int quake_height);
// Luminance below 0.5 is the dark appearance.
bool IsDark(double r, double g, double b);

// ---- the layer (main thread) ----

void qv_setup(GtkWidget* window, qv_config config);
void qv_show();
void qv_toggle();
void qv_hide();
void qv_place_dropdown(GtkWidget* window);

void qv_set_frame(GtkWidget* window, double x, double y, double w, double h);
bool qv_last_frame(qv_rect* out);
int qv_screens(qv_rect* out, int max);
void qv_close(GtkWidget* window);
// Termination signals end the process again instead of closing the window
// (once the window's loop is over, nothing would close it).
void qv_release_signals();
void qv_remember_frame(GtkWidget* window);

// Grabs the key on the X server's root window (with the Lock and NumLock
// variants); pressing it runs qv_toggle. 0 on success, the X error code when
// the grab failed (BadAccess: another client holds it), kNoKeycode when the
// keyboard has no key for the keysym, kNotX11 when the display is not X11.
inline constexpr int kNoKeycode = -2;
inline constexpr int kNotX11 = -1;
int qv_register_hotkey(unsigned long keysym, unsigned modifiers);

// The live monitor layout (main thread).
std::vector<Monitor> CurrentMonitors();
// Whether the window is hidden right now in tray mode (for tests).
bool qv_status_item_shown();

}  // namespace quilloven::window
