// The desktop application's native dialogs (GTK's, on the window's main
// thread), the procedure that asks the user before an agent's change, and
// the native notifications with their clicks. No GTK type appears here.
//
//   UserDialogs dialogs(loop, log, std::chrono::minutes(10));
//   dialogs.SetWindow(view.get());
//   bool yes = dialogs.ConfirmMCP("Delete the project?", "…");   // any thread but the main one
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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
    // notifications the window comes forward with the question.
    bool ConfirmMCP(const std::string& title, const std::string& message);

    approvalGate& gate() { return gate_; }

private:
    common::webview::Loop& loop_;
    common::webview::LogFunction log_;
    std::chrono::milliseconds approval_timeout_;
    std::atomic<common::webview::View*> view_{nullptr};
    approvalGate gate_;
    std::mutex turn_;  // one dialog at a time from the worker threads
};

// Installs the native notification sender when the session's notification
// server offers actions; a click hands the notification's link (a list of
// one, or empty) to on_click on the main thread. Without such a server the
// plain fallback stays and the reason is logged.
void SetupNativeNotifications(const common::webview::LogFunction& log,
                              std::function<void(const std::vector<std::string>& links)> on_click);

}  // namespace tamberlode::desktop
