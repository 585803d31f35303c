// A stand-in for a desktop session's notification server and status-item
// watcher, for tests: run under dbus-run-session, it owns the two names on
// that private bus, reports what it receives as JSON lines on standard output
// and takes commands on standard input:
//   invoke <id> <action>   the user clicks the notification (ActionInvoked)
//   close <id>             the notification goes away (NotificationClosed)
//   menu-click <label>     the user picks that entry of the status item's menu
//   menu-labels            reports the labels of the status item's menu
// Options: --caps a,b (the capabilities; empty for none), --no-notifications,
// --watcher (a watcher with a host, so status items are shown).
// Its first line is {"event":"ready","address":...}; it ends when standard
// input closes. A notification the application takes down itself is
// reported as {"event":"close-notification","id":...}.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Plays the desktop's side of two D-Bus interfaces so that a test can watch and steer an
// application from a separate process. One GLib main loop drives everything: bus calls arrive in
// OnNotificationsCall and OnWatcherCall, text commands arrive in OnCommand, and both write their
// outcome through Report. The globals carry state between them without a lock, since the handlers
// run in turn on that loop. An item must have registered with the watcher before the menu commands
// can find a menu. main puts the objects and names on the bus before it prints the ready line, so
// a test should wait for that line first.
GDBusConnection* bus = nullptr;
GMainLoop* loop = nullptr;
std::vector<std::string> capabilities;
guint32 next_id = 1;
// item_owner and item_path hold the latest registration only and are what the menu commands talk
// to; items keeps one entry per registration, in order, for the watcher's property.
std::string item_owner, item_path;
std::vector<std::string> items;

// The indent of -1 keeps each event on one line, which is what lets a reader split the output by
// lines. Text from the bus or from standard input may hold bytes that are not UTF-8; the replace
// handler substitutes them where the default would throw. std::endl flushes, so a test reading
// through a pipe sees the event at once.
void Report(const Json& event) {
    std::cout << event.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// GDBus checks incoming calls against this description before it calls the handler, so the
// argument types here and the format strings in OnNotificationsCall must be changed together.
const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// Both methods take exactly one string, and OnWatcherCall relies on that by unpacking the argument
// before it looks at the method name. The three properties are answered by OnWatcherProperty.
const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// The null destination broadcasts the signal to whoever subscribed. The floating parameters are
// taken over by the call, so callers pass a fresh g_variant_new and free nothing.
void Emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, parameters, nullptr);
}

// Each branch must answer the invocation exactly once, as the caller waits for the reply and the
// answer also releases the invocation. Methods that are not in the XML are turned away by GDBus
// and do not get here.
void OnNotificationsCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    if (name == "GetCapabilities") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& capability : capabilities) g_variant_builder_add(&list, "s", capability.c_str());
        // Building the reply ends and clears the builder, so it needs no cleanup of its own.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (name == "Notify") {
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 timeout = 0;
        // The strings marked with & point into parameters and must not be freed; the two iterators
        // are allocated here and are freed below, once the loops are done with them.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        Json event = {{"event", "notify"}, {"app", app}, {"summary", summary}, {"body", body}};
        Json action_list = Json::array();
        const char* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) action_list.push_back(action);
        Json hint_map = Json::object();
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            // Only string hints are reported. With hints {"category": "im", "urgency": byte 1} the
            // event carries just category, so a test cannot see the urgency.
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) hint_map[key] = g_variant_get_string(value, nullptr);
            // Each step of the iteration hands out a new reference to the value, whatever its
            // type, so it is released outside the condition.
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        // A non-zero replaces is given back as the id and does not advance the counter. Three
        // calls with replaces 0, 0 and 1 get the ids 1, 2 and 1. Counting starts at 1 because 0
        // means that nothing is replaced.
        guint32 id = replaces ? replaces : next_id++;
        event["id"] = id;
        event["actions"] = action_list;
        event["hints"] = hint_map;
        // Reported before the reply is sent, so the id is already on standard output when the
        // application learns it.
        Report(event);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        Report({{"event", "close-notification"}, {"id", id}});
        // Reason 3 is the notification specification's code for a notification closed by a
        // CloseNotification call; the close command sends 2, dismissed by the user. The signal
        // goes out for any id, as no list of open notifications is kept.
        Emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void OnWatcherCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    const char* argument = nullptr;
    g_variant_get(parameters, "(&s)", &argument);
    if (name == "RegisterStatusNotifierItem") {
        // An item names either its bus name or its object path.
        std::string text = argument;
        // An item that sends a path is reached through the unique name of the connection that
        // called. From sender ":1.7", "/Tray" gives owner ":1.7" and path "/Tray"; the text
        // "org.example.Item" gives that name as owner and the default path "/StatusNotifierItem".
        item_owner = text.starts_with("/") ? sender : text;
        item_path = text.starts_with("/") ? text : "/StatusNotifierItem";
        items.push_back(item_owner + item_path);
        Report({{"event", "item"}, {"owner", item_owner}, {"path", item_path}});
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item_owner + item_path).c_str()), nullptr);
    }
    // A null result is an empty reply, right for both methods as neither returns a value.
    // RegisterStatusNotifierHost comes straight here and leaves no trace.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnWatcherProperty(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                            gpointer) {
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining readable property in the XML is RegisteredStatusNotifierItems, so no name
    // check is needed. GDBus takes over the returned floating value.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
}

// The status item's menu: its path, its layout, and the entries' ids by label.
std::string MenuPath() {
    // No item has registered yet; the empty path tells OnCommand to skip the layout call.
    if (item_owner.empty()) return {};
    // Blocks the main loop for up to five seconds. Calls the application makes to this process in
    // that time wait until the handler returns to the loop.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item_owner.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
}

// Walks the layout depth first and adds a parent before its children. A node without a label, such
// as a separator or often the root, is left out, but its children are still visited. A root 0
// holding 1 "Open" and 2 "More", with 3 "Quit" under "More", gives (1, Open), (2, More), (3,
// Quit).
void CollectLabels(GVariant* node, std::vector<std::pair<int, std::string>>& out) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    const char* label = nullptr;
    // The label borrows memory from properties; emplace_back copies it into a string before
    // properties is released.
    if (g_variant_lookup(properties, "label", "&s", &label)) out.emplace_back(id, label);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Children arrive boxed in variants; the "v" format unboxes each into a new reference, which
    // is dropped after the recursive call.
    while (g_variant_iter_next(&iter, "v", &child)) {
        CollectLabels(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

std::vector<std::pair<int, std::string>> MenuEntries(const std::string& path) {
    std::vector<std::pair<int, std::string>> entries;
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty list of names
    // asks for every property, label included.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item_owner.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (!reply) return entries;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    CollectLabels(layout, entries);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

// Handles one line per wake-up. Returning G_SOURCE_REMOVE at the end of input drops the watch,
// which would otherwise keep firing on the closed channel.
gboolean OnCommand(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }
    // A read can succeed in nothing when no full line is available yet; the watch stays for the
    // next try.
    if (!line) return G_SOURCE_CONTINUE;
    std::istringstream words(line);
    g_free(line);
    std::string command;
    words >> command;
    if (command == "invoke") {
        guint32 id = 0;
        std::string action;
        words >> id >> action;
        // A missing or unreadable number leaves id at 0, and the signal is sent all the same. The
        // invoked event follows the signal, whereas close reports nothing, so a test must not wait
        // for a line after it.
        Emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
        Report({{"event", "invoked"}, {"id", id}});
    } else if (command == "close") {
        guint32 id = 0;
        words >> id;
        Emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    } else if (command == "menu-click" || command == "menu-labels") {
        std::string wanted;
        // The rest of the line is the label, so labels with spaces work: "menu-click Quit Now"
        // looks for "Quit Now". getline also drops the line ending that the channel leaves in
        // place. For menu-labels the text stays unused.
        std::getline(words >> std::ws, wanted);
        std::string path = MenuPath();
        // The decltype only names the type of an empty list; nothing is called when there is no
        // path.
        auto entries = path.empty() ? decltype(MenuEntries(path)){} : MenuEntries(path);
        Json labels = Json::array();
        bool clicked = false;
        for (const auto& [id, label] : entries) {
            labels.push_back(label);
            // Only the first entry with the label is clicked when several share it. The loop goes
            // on afterwards so that the event lists all labels, taken from the layout as it was
            // before the click.
            if (command == "menu-click" && label == wanted && !clicked) {
                g_dbus_connection_call_sync(bus, item_owner.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                clicked = true;
            }
        }
        Report({{"event", command == "menu-click" ? "menu-clicked" : "menu"}, {"labels", labels}, {"clicked", clicked}});
    }
    return G_SOURCE_CONTINUE;
}

// The object is registered before the name is requested, so a client that waits for the name finds
// the object behind it. Returns the bus's RequestName code, or 0 when the call failed, which is no
// valid code.
guint Own(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, nullptr, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed tree
    // can go.
    g_dbus_node_info_unref(info);
    // Flag 4 means do not queue: if another process owns the name, the bus answers at once and
    // does not put this one in line for it.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    bool notifications = true, watcher = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // --caps as the last argument has no value and is ignored. Empty parts are dropped, so
        // "a,,b" gives a and b, and an empty string gives none, the same as leaving the option
        // out.
        if (argument == "--caps" && i + 1 < argc) {
            std::string list = argv[++i];
            std::istringstream parts(list);
            std::string part;
            while (std::getline(parts, part, ',')) {
                if (!part.empty()) capabilities.push_back(part);
            }
        } else if (argument == "--no-notifications") {
            notifications = false;
        } else if (argument == "--watcher") {
            watcher = true;
        }
    }
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        std::cerr << "fake_desktop_services: no session bus\n";
        return 1;
    }
    static const GDBusInterfaceVTable notifications_table = {OnNotificationsCall, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable watcher_table = {OnWatcherCall, OnWatcherProperty, nullptr, {}};
    if (notifications) Own("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml, &notifications_table);
    if (watcher) Own("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &watcher_table);

    loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new(0);
    // Hang-up and error are watched besides input, so a closed standard input also wakes
    // OnCommand, which then ends the loop.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnCommand, nullptr);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Printed after the names are requested and the input watch is set. Commands and bus calls
    // that arrive before the loop runs wait in their queues.
    Report({{"event", "ready"}, {"address", address ? address : ""}});
    g_main_loop_run(loop);
    return 0;
}
