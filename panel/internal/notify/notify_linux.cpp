// The notification server through libnotify. libnotify keeps process-wide
// state of its own, so every call into it holds one lock.
#include <libnotify/notify.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "notify/notify.hpp"

namespace tamberlode::notify {
namespace {

std::mutex library_mutex;
std::atomic<unsigned long long> counter{0};
// The native notifications on screen by identifier, for Close; each leaves
// when the server reports it closed or Close has closed it. Taken after
// library_mutex, never before.
std::mutex shown_mutex;
std::map<std::string, NotifyNotification*> shown;

// Holds library_mutex.
bool EnsureInitialised() {
    if (notify_is_initted()) return true;
    return notify_init("Tamberlode");
}

ServerCapabilities AskServer() {
    ServerCapabilities capabilities;
    if (!EnsureInitialised()) return capabilities;
    // A server that answers the information call is there even when it
    // offers nothing at all.
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) return capabilities;
    g_free(name);
    capabilities.answers = true;
    GList* list = notify_get_server_caps();
    for (GList* item = list; item; item = item->next) {
        std::string_view capability(static_cast<const char*>(item->data));
        if (capability == "actions") capabilities.actions = true;
        if (capability == "body-markup") capabilities.body_markup = true;
    }
    g_list_free_full(list, g_free);
    return capabilities;
}

struct Pending {
    std::string url;
    ResponseHandler on_response;
};

void OnAction(NotifyNotification*, char* action, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->on_response) pending->on_response({action ? action : "", pending->url});
}

void FreePending(gpointer data) { delete static_cast<Pending*>(data); }

// The server has closed it: the last reference goes.
void OnClosed(NotifyNotification* notification, gpointer data) {
    {
        std::lock_guard lock(shown_mutex);
        auto found = shown.find(*static_cast<std::string*>(data));
        if (found != shown.end() && found->second == notification) shown.erase(found);
    }
    g_object_unref(notification);
}

void FreeIdentifier(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

common::Status Show(NotifyNotification* notification) {
    GError* error = nullptr;
    if (notify_notification_show(notification, &error)) return {};
    std::string message = error ? error->message : "the notification server did not answer";
    if (error) g_error_free(error);
    return common::Fail(common::Error("showing notification: " + message));
}

}  // namespace

ServerCapabilities Capabilities() {
    std::lock_guard lock(library_mutex);
    return AskServer();
}

std::string NextIdentifier() {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("tamberlode-{}-{}", now.count(), ++counter);
}

std::string BodyFor(const std::string& message, bool body_markup) {
    if (!body_markup) return message;
    char* escaped = g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size()));
    std::string text(escaped);
    g_free(escaped);
    return text;
}

common::Status PostNative(const std::string& identifier, const std::string& title, const std::string& message,
                          const std::string& link, ResponseHandler on_response) {
    std::lock_guard lock(library_mutex);
    ServerCapabilities capabilities = AskServer();
    if (!capabilities.answers) return common::Fail(common::Error("showing notification: no notification server"));
    std::string body = BodyFor(message, capabilities.body_markup);
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_hint(notification, "x-tamberlode-id", g_variant_new_string(identifier.c_str()));
    notify_notification_add_action(notification, "default", "Open", OnAction, new Pending{link, std::move(on_response)},
                                   FreePending);
    g_signal_connect_data(notification, "closed", G_CALLBACK(OnClosed), new std::string(identifier), FreeIdentifier,
                          GConnectFlags(0));
    // Listed before it is shown: its closing may be reported at once.
    {
        std::lock_guard shown_lock(shown_mutex);
        shown[identifier] = notification;
    }
    auto posted = Show(notification);
    if (!posted) {
        {
            std::lock_guard shown_lock(shown_mutex);
            shown.erase(identifier);
        }
        g_object_unref(notification);  // never shown, never closed
    }
    return posted;
}

common::Status Close(const std::string& identifier) {
    std::lock_guard lock(library_mutex);
    NotifyNotification* notification = nullptr;
    {
        // A reference of our own while the server is asked: its closing may
        // be reported (and the shown reference dropped) on the way.
        std::lock_guard shown_lock(shown_mutex);
        auto found = shown.find(identifier);
        if (found == shown.end()) return {};
        notification = NOTIFY_NOTIFICATION(g_object_ref(found->second));
    }
    GError* error = nullptr;
    bool closed = notify_notification_close(notification, &error);
    if (closed) {
        // Done with, though the server's report of it may come later.
        std::lock_guard shown_lock(shown_mutex);
        auto found = shown.find(identifier);
        if (found != shown.end() && found->second == notification) shown.erase(found);
    }
    g_object_unref(notification);
    if (closed) return {};
    std::string message = error ? error->message : "the notification server did not answer";
    if (error) g_error_free(error);
    return common::Fail(common::Error("closing notification: " + message));
}

common::Status PostPlain(const std::string& title, const std::string& message) {
    std::lock_guard lock(library_mutex);
    ServerCapabilities capabilities = AskServer();
    if (!capabilities.answers) return common::Fail(common::Error("showing notification: no notification server"));
    std::string body = BodyFor(message, capabilities.body_markup);
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    auto shown = Show(notification);
    g_object_unref(notification);
    return shown;
}

}  // namespace tamberlode::notify
