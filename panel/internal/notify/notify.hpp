// The one way every part of the control panel reaches the user with a desktop
// notification. Two back ends: the native sender, which the desktop window
// installs once a notification server that offers actions answers (a click
// brings the application forward and follows the notification's link), and
// the fallback that always exists (title and message only; a click does
// nothing). Without any notification server the fallback's error is
// returned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::notify {

// A sender gives back the identifier of the notification it posted, for
// Close; empty when it posted one that cannot be closed.
using Sender = std::function<common::Result<std::string>(const std::string& title, const std::string& message,
                                                          const std::string& link)>;

// Installs the native sender (an empty one removes it).
void SetNative(Sender sender);
// Whether a native sender is installed.
bool HasNative();
// Through the native sender when one is installed, else the fallback (the
// link is dropped). The sender runs outside the lock. The identifier of the
// notification, for Close (empty from the fallback).
common::Result<std::string> Send(const std::string& title, const std::string& message, const std::string& link);

// ---- the notification server (libnotify) ----

struct ServerCapabilities {
    bool answers = false;      // a notification server is there
    bool actions = false;      // it offers actions (clicks)
    bool body_markup = false;  // it reads markup in bodies
};
// Asks the session's notification server; each call asks afresh.
ServerCapabilities Capabilities();

// "tamberlode-<Unix time in ns>-<counter>", the counter starting at 1 per
// process and raised atomically.
std::string NextIdentifier();

// The default action of a notification (the click) or another action.
struct Response {
    std::string action;  // "default" for the click
    std::string url;     // the notification's link, empty when it had none
};
using ResponseHandler = std::function<void(const Response&)>;

// Shows a notification whose default action reports to on_response; the
// notification stays referenced until the server closes it, so a late click
// still arrives. Responses arrive on the thread that runs the GLib default
// main context (the window's loop). The body is escaped when the server
// reads markup. Any thread.
common::Status PostNative(const std::string& identifier, const std::string& title, const std::string& message,
                          const std::string& link, ResponseHandler on_response);

// Takes the native notification posted under identifier off the screen
// when it is still shown; nothing for an empty identifier, one that was
// never posted and one already closed. Any thread.
common::Status Close(const std::string& identifier);

// The fallback: title and message, no actions. Any thread.
common::Status PostPlain(const std::string& title, const std::string& message);

// The text as the server should get it: escaped when it reads markup.
std::string BodyFor(const std::string& message, bool body_markup);

}  // namespace tamberlode::notify
