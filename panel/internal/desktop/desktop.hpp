// The desktop application: its window, control API, status item and
// notifications. This header holds the parts that need no window: the deep
// links, the approval gate, the mail opener, the link handler's desktop
// entry and the save dialog's pattern rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::desktop {

// ---- deep links ----

inline constexpr std::string_view kSchemePrefix = "tamberlode://";
inline constexpr std::string_view kMailPrefix = "tamberlode://mail/";
inline constexpr std::string_view kHostsLink = "tamberlode://hosts";
inline constexpr std::string_view kFocusLink = "tamberlode://focus";

// True when argument, without surrounding white space, is at least 13
// characters long and begins with "tamberlode://". Nothing else is checked.
bool IsDeepLink(std::string_view argument);

// The id of the first argument that is a mail link (trimmed, cut before the
// first "/", "?" or "#" after the prefix); empty when there is none, when it
// is empty, and when it is not a plain message identifier (it becomes part of
// an address and an event).
std::string mailIDFromArgs(const std::vector<std::string>& arguments);
// Whether any argument is the hosts link (trimmed, cut before "?" or "#",
// trailing "/" removed).
bool hostsDeepLinkPresent(const std::vector<std::string>& arguments);
// "tamberlode://mail/<id>"; empty for an empty id.
std::string mailDeepLink(std::string_view id);

// ---- the approval gate ----

// Waiters for the user's return to the application: every open() releases
// all that wait at that moment; an open() with nobody waiting is not kept.
class approvalGate {
public:
    // Blocks until open() (true), the timeout or stop (false; true when an
    // open() took the waiter while the timer ran out).
    bool wait(std::chrono::milliseconds timeout, std::stop_token stop = {});
    void open();
    // How many wait right now (tests).
    size_t waiting();

private:
    struct Signal {
        bool fired = false;
    };
    std::mutex mu_;
    std::condition_variable_any changed_;
    std::set<std::shared_ptr<Signal>> waiting_;
};

// ---- the mail opener ----

// Opens a caught mail: in the page's inline Mailpit pane (event
// "mailpit:open") when the settings say so, else in the browser. Before the
// page has loaded for the first time one id waits (a newer one replaces it).
class mailOpener {
public:
    using Emit = std::function<void(const std::string& event, const std::string& argument)>;
    using Browser = std::function<void(const std::string& id)>;
    mailOpener(std::string manifest_path, Browser browser);

    void open(const std::string& id);
    // The page has loaded (every time): emit reaches it from now on.
    void domReady(Emit emit);

private:
    std::string manifest_path_;
    Browser browser_;
    std::mutex mu_;
    Emit emit_;
    bool ready_ = false;
    std::string pending_;
};

// The address of a caught mail in the local web server's Mailpit:
// "http://localhost/mailpit/view/<id>".
std::string mailWindowURL(std::string_view id);

// ---- the link handler ----

// Runs a command and reports whether it succeeded.
using CommandRunner = std::function<common::Status(const std::vector<std::string>& argv)>;

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::string ApplicationsFolder();
// The desktop entry that makes executable (started in working_folder) the
// handler of "tamberlode://" links, with the icon file when one is given.
common::Result<std::string> urlHandlerEntry(const std::string& executable, const std::string& working_folder,
                                            const std::string& icon = {});
// Writes "tamberlode.desktop" into folder when it is missing or differs
// (say, after the application folder moved) and then registers it with
// "xdg-mime default"; true when it wrote. Paths must be absolute. With
// icon_png, the application icon is kept beside the folder, in
// icons/hicolor/256x256/apps/tamberlode.png, and the entry names it.
common::Result<bool> EnsureURLHandler(const std::string& folder, const std::string& executable,
                                      const std::string& working_folder, const CommandRunner& runner,
                                      const std::string& icon_png = {});

// ---- the page ----

// The environment variable that shortens the page's status poll (whole
// milliseconds, kMinPollMs to kMaxPollMs), read once as the window starts:
// for tests and benchmarks.
inline constexpr const char* kPollVariable = "TAMBERLODE_STATUS_POLL_MS";
inline constexpr int kMinPollMs = 10;
inline constexpr int kMaxPollMs = 3600000;

// The window's address: "tlpanel://app/", with "?poll=<ms>" when poll is a
// plain decimal number in bounds; anything else is ignored.
std::string pageURL(std::string_view poll);

// ---- dialogs ----

// For "darwin" each ";"-separated part "*.a.b" becomes "*.b"; else unchanged.
std::string saveDialogPattern(std::string_view goos, std::string_view pattern);

// The quit question's message. "No" hides the window where a status item
// can bring it back; without a status-item host it only minimises it, and
// the question says so.
std::string quitQuestionMessage(bool status_item_host);

// The quit question's answer: 0 "Yes", 1 "No", 2 "Cancel" and anything else.
int quitAnswer(const common::Result<std::string>& label);

}  // namespace tamberlode::desktop
