// The native layer over GTK: accelerators for the application's commands,
// appearance, translucency, the dropdown window, the tray's status item, the
// frame bookkeeping, and quitting through closing the window. Main thread.
#include "window/internal.hpp"
#include "window/native.hpp"
#include "window/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <csignal>

namespace quilloven::window {
namespace {

// Process-wide: one window per process.
GtkWidget* the_window = nullptr;  // weak: cleared when the window is destroyed
qv_config the_config;
GdkWindowState window_state = static_cast<GdkWindowState>(0);
bool frame_recorded = false;
qv_rect recorded_frame;  // root-window coordinates
AppIndicator* status_item = nullptr;
bool status_item_shown = false;
bool focus_when_mapped = false;  // a show asked for the focus before the window was on screen
bool hiding_application = false;  // the next iconify is "Hide Quilloven", not the minimise button

WebKitWebView* WebViewOf(GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

guint32 ServerTime(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
    (void)window;
    return GDK_CURRENT_TIME;
}

// Whether the window holds the keyboard focus. On X11 this asks the server:
// the grab that delivers the hot key moves GTK's idea of the focus to the
// root window for the length of the key press, but not the focus itself.
bool HasFocus(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
        Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
        ::Window own = GDK_WINDOW_XID(gdk_window);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // The focus may sit on a child of the window (GDK's focus window).
        for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
            if (focus == own) return true;
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == root) break;
            focus = parent;
        }
        return false;
    }
#endif
    return gtk_window_is_active(GTK_WINDOW(window));
}

bool WindowManagerRuns(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GDK_IS_X11_SCREEN(screen)) {
        return std::string_view(gdk_x11_screen_get_window_manager_name(screen)) != "unknown";
    }
#endif
    (void)window;
    return true;
}

void AddCss(GtkWidget* widget, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// ---- hiding: the application's "hide" (the window leaves the screen but
// stays in the task bar, like a Dock icon) ----

void HideApplication() {
    if (!the_window) return;
    // Without a window manager nothing would iconify the window: take it off
    // the screen instead.
    if (WindowManagerRuns(the_window)) {
        hiding_application = true;
        gtk_window_iconify(GTK_WINDOW(the_window));
    } else {
        gtk_widget_hide(the_window);
    }
}

void Minimize() {
    if (!the_window) return;
    if (the_config.tray) qv_hide();
    else gtk_window_iconify(GTK_WINDOW(the_window));
}

// ---- the status item ----

void MenuShow(GtkMenuItem*, gpointer) { qv_show(); }
void MenuNewTab(GtkMenuItem*, gpointer) {
    qv_show();
    qvNewTab();
}
void MenuQuit(GtkMenuItem*, gpointer) {
    if (the_window) qv_close(the_window);
}

GtkWidget* MenuItem(GtkWidget* menu, const char* label, GCallback action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", action, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void ShowStatusItem() {
    if (!status_item) {
        status_item = app_indicator_new("quilloven", "utilities-terminal", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(status_item, "Quilloven");
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* show = MenuItem(menu, "Show", G_CALLBACK(MenuShow));
        MenuItem(menu, "New tab", G_CALLBACK(MenuNewTab));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        MenuItem(menu, "Quit Quilloven", G_CALLBACK(MenuQuit));
        gtk_widget_show_all(menu);
        app_indicator_set_menu(status_item, GTK_MENU(menu));
        // The indicator opens its menu on a click; the middle click shows.
        app_indicator_set_secondary_activate_target(status_item, show);
    }
    app_indicator_set_status(status_item, APP_INDICATOR_STATUS_ACTIVE);
    status_item_shown = true;
}

void RemoveStatusItem() {
    if (status_item && status_item_shown) app_indicator_set_status(status_item, APP_INDICATOR_STATUS_PASSIVE);
    status_item_shown = false;
}

// ---- accelerators: the application menu's commands ----

using Command = void (*)();

gboolean RunCommand(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    reinterpret_cast<Command>(data)();
    return TRUE;
}

void Editing(const char* command) {
    if (!the_window) return;
    if (WebKitWebView* view = WebViewOf(the_window)) webkit_web_view_execute_editing_command(view, command);
}

void ToggleFullScreen() {
    if (!the_window) return;
    if (window_state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(the_window));
    else gtk_window_fullscreen(GTK_WINDOW(the_window));
}

void Connect(GtkAccelGroup* group, guint key, GdkModifierType modifiers, Command command) {
    GClosure* closure = g_cclosure_new(G_CALLBACK(RunCommand), reinterpret_cast<gpointer>(command), nullptr);
    gtk_accel_group_connect(group, key, modifiers, GTK_ACCEL_VISIBLE, closure);
}

// Command is the Super key here (the key in its place on these keyboards),
// Option is Alt; Control stays Control.
void InstallAccelerators(GtkWidget* window) {
    GtkAccelGroup* group = gtk_accel_group_new();
    const auto super = GDK_SUPER_MASK;
    Connect(group, GDK_KEY_h, super, HideApplication);
    Connect(group, GDK_KEY_q, super, [] { MenuQuit(nullptr, nullptr); });
    Connect(group, GDK_KEY_z, super, [] { Editing(WEBKIT_EDITING_COMMAND_UNDO); });
    Connect(group, GDK_KEY_z, static_cast<GdkModifierType>(super | GDK_SHIFT_MASK),
            [] { Editing(WEBKIT_EDITING_COMMAND_REDO); });
    Connect(group, GDK_KEY_x, super, [] { Editing(WEBKIT_EDITING_COMMAND_CUT); });
    Connect(group, GDK_KEY_c, super, [] { Editing(WEBKIT_EDITING_COMMAND_COPY); });
    Connect(group, GDK_KEY_v, super, [] { Editing(WEBKIT_EDITING_COMMAND_PASTE); });
    Connect(group, GDK_KEY_a, super, [] { Editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); });
    Connect(group, GDK_KEY_m, super, Minimize);
    if (!the_config.quake) {
        Connect(group, GDK_KEY_f, static_cast<GdkModifierType>(super | GDK_CONTROL_MASK), ToggleFullScreen);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window), group);
    g_object_unref(group);
}

// ---- window signals ----

gboolean OnConfigure(GtkWidget* window, GdkEvent*, gpointer) {
    qv_remember_frame(window);
    return FALSE;
}

gboolean OnWindowState(GtkWidget* window, GdkEventWindowState* event, gpointer) {
    bool was_iconified = window_state & GDK_WINDOW_STATE_ICONIFIED;
    window_state = event->new_window_state;
    bool iconified = window_state & GDK_WINDOW_STATE_ICONIFIED;
    bool hiding = hiding_application && iconified;
    if (iconified) hiding_application = false;
    if (iconified && !was_iconified && the_config.tray && !hiding) {
        // The minimise button in tray mode hides to the status item.
        gtk_window_deiconify(GTK_WINDOW(window));
        qv_hide();
        return FALSE;
    }
    qv_remember_frame(window);
    return FALSE;
}

gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer) {
    qv_remember_frame(window);
    return FALSE;  // go on closing
}

// A termination request (logging out, a signal) closes the window, so the
// loop ends and the frame is saved as after "Quit Quilloven".
gboolean OnTerminate(gpointer) {
    if (the_window) qv_close(the_window);
    return G_SOURCE_CONTINUE;
}

// The sources that turn the termination signals into closing the window.
std::vector<guint> signal_sources;

// Without a window manager the focus can only be given to a window already
// on screen: a show that came first asks again once the window is mapped.
gboolean OnMap(GtkWidget* window, GdkEvent*, gpointer) {
    if (focus_when_mapped) {
        focus_when_mapped = false;
        gtk_window_present_with_time(GTK_WINDOW(window), ServerTime(window));
    }
    return FALSE;
}

void OnDestroy(GtkWidget*, gpointer) { RemoveStatusItem(); }

}  // namespace

std::vector<Monitor> CurrentMonitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return monitors;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry, workarea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workarea);
        Monitor entry{{double(geometry.x), double(geometry.y), double(geometry.width), double(geometry.height)},
                      {double(workarea.x), double(workarea.y), double(workarea.width), double(workarea.height)},
                      bool(gdk_monitor_is_primary(monitor))};
        // The primary monitor leads the list, as the screen with the menu bar does.
        if (entry.primary) monitors.insert(monitors.begin(), entry);
        else monitors.push_back(entry);
    }
    return monitors;
}

void qv_setup(GtkWidget* window, qv_config config) {
    the_window = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&the_window));
    the_config = config;

    InstallAccelerators(window);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources.push_back(g_unix_signal_add(signal_number, OnTerminate, nullptr));
    }

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 IsDark(config.r, config.g, config.b) ? TRUE : FALSE, nullptr);
    int red = int(config.r * 255 + 0.5), green = int(config.g * 255 + 0.5), blue = int(config.b * 255 + 0.5);
    AddCss(window, fmt::format("window {{ background-color: rgb({},{},{}); }}", red, green, blue));
    GdkRGBA page_background{config.r, config.g, config.b, 1.0};

    GdkGeometry hints{};
    hints.min_width = 320;
    hints.min_height = 200;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    // A visual with alpha lets a compositor blend the desktop through; with
    // no compositor running there is nothing to blend with, and the window
    // stays opaque.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (config.translucent && rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        AddCss(window, "window { background-color: rgba(0,0,0,0); }");
        page_background = GdkRGBA{0, 0, 0, 0};
    }
    if (WebKitWebView* view = WebViewOf(window)) webkit_web_view_set_background_color(view, &page_background);

    if (config.quake) {
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_stick(GTK_WINDOW(window));
        qv_place_dropdown(window);
    }

    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMap), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);
    qv_remember_frame(window);
    qv_show();
}

void qv_show() {
    if (!the_window) return;
    RemoveStatusItem();
    if (the_config.quake) qv_place_dropdown(the_window);
    gtk_window_deiconify(GTK_WINDOW(the_window));
    focus_when_mapped = !gtk_widget_get_mapped(the_window);
    gtk_widget_show_all(the_window);
    gtk_window_present_with_time(GTK_WINDOW(the_window), ServerTime(the_window));
}

void qv_toggle() {
    if (the_window && gtk_widget_get_visible(the_window) && !(window_state & GDK_WINDOW_STATE_ICONIFIED) &&
        HasFocus(the_window)) {
        qv_hide();
    } else {
        qv_show();
    }
}

void qv_hide() {
    if (!the_window) return;
    if (the_config.tray) {
        gtk_widget_hide(the_window);
        ShowStatusItem();
        return;
    }
    HideApplication();
}

bool qv_status_item_shown() { return status_item_shown; }

void qv_place_dropdown(GtkWidget* window) {
    double pointer_x = -1e9, pointer_y = -1e9;
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            pointer_x = x;
            pointer_y = y;
        }
    }
    qv_rect frame = DropdownFrame(CurrentMonitors(), pointer_x, pointer_y, the_config.quake_height);
    if (frame.w <= 0 || frame.h <= 0) return;
    gtk_window_move(GTK_WINDOW(window), int(frame.x), int(frame.y));
    gtk_window_resize(GTK_WINDOW(window), int(frame.w), int(frame.h));
}

void qv_remember_frame(GtkWidget* window) {
    if (the_config.quake) return;
    if (window_state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    recorded_frame = {double(x), double(y), double(w), double(h)};
    frame_recorded = true;
}

void qv_set_frame(GtkWidget* window, double x, double y, double w, double h) {
    qv_rect frame = FromTopLeft({x, y, w, h}, CurrentMonitors());
    gtk_window_move(GTK_WINDOW(window), int(frame.x), int(frame.y));
    gtk_window_resize(GTK_WINDOW(window), int(frame.w), int(frame.h));
    // The server applies the change later; what was asked is the frame now.
    if (!the_config.quake && !(window_state & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED))) {
        recorded_frame = frame;
        frame_recorded = true;
    }
}

bool qv_last_frame(qv_rect* out) {
    if (!frame_recorded) return false;
    *out = ToTopLeft(recorded_frame, CurrentMonitors());
    return true;
}

int qv_screens(qv_rect* out, int max) { return ScreensOf(CurrentMonitors(), out, max); }

void qv_close(GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); }

void qv_release_signals() {
    // Removing the last source of a signal gives it back its default action.
    for (guint source : signal_sources) g_source_remove(source);
    signal_sources.clear();
}

}  // namespace quilloven::window
