// The desktop application's native dialogs (GTK's, on the window's main
// thread), the procedure that asks the user before an agent's change, and
// the native notifications with their clicks. No GTK type appears here.
//
//   UserDialogs dialogs(loop, log, std::chrono::minutes(10));
//   dialogs.SetWindow(view.get());
//   bool yes = dialogs.ConfirmMCP("Delete the project?", "…", withdrawn);   // any thread but the main one
#pragma once

#include <atomic>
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
#include "common/webview/webview.hpp"
#include "desktop/desktop.hpp"

namespace tamberlode::desktop {

class UserDialogs {
public:
    UserDialogs(common::webview::Loop& loop, common::webview::LogFunction log,
                std::chrono::milliseconds approval_timeout);

    // The window the dialogs belong to (null: none). Any thread.
    void SetWindow(common::webview::View* view);

    // Brings the window forward and releases every approval that waits for
    // the user's return. Any thread.
    void Focus();
    // Whether the window is shown and has the keyboard focus. Any thread.
    bool Focused();

    // A question with buttons in that order; the label chosen, cancel_button
    // for Escape or a closed dialog. Main thread.
    std::string Question(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                         const std::string& default_button, const std::string& cancel_button);
    // Yes/No, true only for Yes. Dialogs asked from other threads come one
    // after another; on the main thread it asks at once.
    bool Confirm(const std::string& title, const std::string& message);
    // GTK's save chooser titled "Export database" (overwrite confirmation
    // on); the chosen path, empty when cancelled.
    common::Result<std::string> SaveFile(const std::string& name, const std::string& filter_name,
                                         const std::string& pattern);

    // The approval asked for an agent's change: while the user looks at the
    // window the question comes at once; otherwise a native notification
    // first, then the question once the user comes back (declined when
    // nobody does within the approval time-out); without native
    // notifications the window comes forward with the question. When
    // withdrawn fires (the agent left, the endpoint stops) the answer is No:
    // a question on screen is taken down, one waiting for its turn or for
    // the user's return never shows. Its notification is taken off the
    // screen once the approval ends, however it ends.
    bool ConfirmMCP(const std::string& title, const std::string& message, std::stop_token withdrawn = {});

    // The window has gone: every dialog asked from another thread is taken
    // down and answered as cancelled, those waiting for their turn never
    // show, and later ones are declined at once; the approvals'
    // notifications are taken off the screen. Any thread.
    void CloseAll();

    approvalGate& gate() { return gate_; }
    // How many dialogs wait for their turn behind the one on screen (tests).
    size_t queued();

    struct Shown;

private:
    // Waits for the turn to show a dialog from a worker thread; false when
    // withdrawn or closed first.
    bool takeTurn(std::stop_token withdrawn);
    void giveTurn();
    bool confirm(const std::string& title, const std::string& message, std::stop_token withdrawn);
    // Runs ask on the main thread in the turn, with its dialog taken down
    // when withdrawn fires or CloseAll comes; on_gone when it never ran.
    template <typename T>
    T inTurn(std::function<T(Shown&)> ask, T on_gone, std::stop_token withdrawn);
    // The approvals' notifications on screen, for closing them.
    void holdNotification(const std::string& identifier);
    void closeNotification(const std::string& identifier);

    common::webview::Loop& loop_;
    common::webview::LogFunction log_;
    std::chrono::milliseconds approval_timeout_;
    std::atomic<common::webview::View*> view_{nullptr};
    approvalGate gate_;
    // One dialog at a time from the worker threads.
    std::mutex turn_mu_;
    std::condition_variable_any turn_changed_;
    bool turn_taken_ = false;
    size_t queued_ = 0;
    std::atomic<bool> closed_{false};
    // The dialogs on screen that CloseAll takes down. Main thread.
    std::set<std::shared_ptr<Shown>> shown_;
    // The identifiers of the approvals' notifications still shown.
    std::mutex notifications_mu_;
    std::set<std::string> notifications_;
};

// Installs the native notification sender when the session's notification
// server offers actions; a click hands the notification's link (a list of
// one, or empty) to on_click on the main thread. Without such a server the
// plain fallback stays and the reason is logged.
void SetupNativeNotifications(const common::webview::LogFunction& log,
                              std::function<void(const std::vector<std::string>& links)> on_click);

}  // namespace tamberlode::desktop
