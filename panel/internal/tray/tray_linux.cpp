/*
 * Shows a status item with a two-entry menu and passes its clicks to callbacks. Run stores the
 * callbacks, prepares the icon file on the caller's thread and hands a heap-allocated Request to
 * Create, which builds the item; Stop hands over to Remove in the same way. A click copies its
 * callback under the mutex and runs it on a detached thread. The mutex guards the callbacks and
 * the log function, but not the item pointer, which belongs to the loop thread.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "icon/icon.hpp"
#include "tray/tray.hpp"

namespace tamberlode::tray {
namespace {

std::mutex mutex;  // the callback slots and the log
std::function<void()> open_callback, quit_callback;
std::function<void(std::string_view)> log_function;

// Loop thread only.
AppIndicator* item = nullptr;

// Copies the function under the lock and calls it after the lock is released, so a log function
// that itself calls SetLog does not deadlock.
void Log(std::string_view line) {
    std::function<void(std::string_view)> log;
    {
        std::lock_guard lock(mutex);
        log = log_function;
    }
    if (log) return log(line);
    // The precision argument bounds the output, as a string_view need not end in a zero byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}


// The new thread owns its copy, so a Run that replaces the slot meanwhile does not disturb a
// callback already under way. An empty slot starts no thread.
void StartCallback(bool open) {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex);
        callback = open ? open_callback : quit_callback;
    }
    if (callback) std::thread(std::move(callback)).detach();
}

void OnOpen(GtkMenuItem*, gpointer) { StartCallback(true); }
void OnQuit(GtkMenuItem*, gpointer) { StartCallback(false); }

struct Request {
    std::string title;
    std::string icon_path;  // empty: no image
};

// Takes ownership of the Request, so it is freed on the early return too. After a second Run only
// the callbacks have changed: the new title is dropped here.
gboolean Create(gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    if (item) return G_SOURCE_REMOVE;  // one item per process
    item = app_indicator_new("tamberlode", request->icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(item, request->title.c_str());
    if (request->icon_path.empty()) app_indicator_set_label(item, "TL", "TL");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open");
    g_signal_connect(open, "activate", G_CALLBACK(OnOpen), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(OnQuit), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(item, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(item, open);
    // A new indicator starts out passive, that is hidden, until this call.
    app_indicator_set_status(item, APP_INDICATOR_STATUS_ACTIVE);
    return G_SOURCE_REMOVE;
}

gboolean Remove(gpointer) {
    if (item) {
        app_indicator_set_status(item, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(item);
        // Clearing the pointer lets a later Run build a new item and makes a repeated Stop do
        // nothing.
        item = nullptr;
    }
    return G_SOURCE_REMOVE;
}

// The scaled icon written to the folder; empty on any failure (logged).
std::string IconFile(const Options& options) {
    if (options.icon_png.empty()) return {};
    // A lambda, so that TRY can leave at the first failing step and all failures end in the one
    // log line below.
    auto write = [&]() -> common::Result<std::string> {
        std::string scaled = TRY(icon::Scaled(options.icon_png, 64));
        TRY(common::MkdirAll(options.icon_folder));
        std::string path = common::path::Join(options.icon_folder, "tamberlode-tray.png");
        TRY(common::WriteFileAtomic(path, scaled));
        return path;
    };
    auto written = write();
    if (!written) {
        Log(fmt::format("tray: could not prepare icon: {}", written.error().Message()));
        return {};
    }
    // The icon is loaded by the host, another process with a working directory of its own, so a
    // relative path would not do.
    auto absolute = common::path::Abs(*written);
    return absolute ? *absolute : *written;
}

}  // namespace

void Run(Options options) {
    {
        std::lock_guard lock(mutex);
        open_callback = options.on_open;
        quit_callback = options.on_quit;
    }
    // Evaluated on each Run, even when the item exists, so the icon file is written again.
    auto* request = new Request{options.title, IconFile(options)};
    g_main_context_invoke(nullptr, Create, request);
}

void Stop() { g_main_context_invoke(nullptr, Remove, nullptr); }

bool Shown() { return item != nullptr; }

void SetLog(std::function<void(std::string_view line)> log) {
    std::lock_guard lock(mutex);
    log_function = std::move(log);
}

bool HostAvailable() {
    // A connection of its own: the answer is about the session bus as the
    // environment names it now.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus) return false;
    // The no-auto-start flag keeps the question from launching a watcher, and the wait for an
    // answer ends after 1000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is tested first because g_variant_get_boolean accepts only a boolean.
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

}  // namespace tamberlode::tray
