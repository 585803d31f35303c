// The native dialogs through GTK, the approval procedure and the native
// notifications' set-up.
#include "desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "notify/notify.hpp"

namespace tamberlode::desktop {

namespace webview = common::webview;

// The loop is kept by reference and must outlive this object. The log function is called from
// whichever thread runs an approval or CloseAll, so it must cope with calls from several threads.
UserDialogs::UserDialogs(webview::Loop& loop, webview::LogFunction log, std::chrono::milliseconds approval_timeout)
    : loop_(loop), log_(std::move(log)), approval_timeout_(approval_timeout) {}

// Only the pointer is stored, with no ownership. Dialogs load it when they are built, so a
// question that waited for its turn uses the window set at that moment, not the one set when it
// was asked.
void UserDialogs::SetWindow(webview::View* view) { view_ = view; }

// The window is asked forward before the gate opens, because a released approval goes straight on
// to its question. With no window set, the gate still opens.
void UserDialogs::Focus() {
    if (webview::View* view = view_.load()) view->Present();
    gate_.open();
}

bool UserDialogs::Focused() {
    return loop_.Call<bool>(
        [this] {
            webview::View* view = view_.load();
            return view && view->Visible() && view->Focused();
        },
        false);
}

// A dialog asked from a worker thread, for taking it down. Main thread.
struct UserDialogs::Shown {
    // Null before and after the run, so a take-down outside it only sets the flag below.
    GtkWidget* dialog = nullptr;  // while it runs
    // Never reset: once set, inTurn refuses to show the dialog.
    bool withdrawn = false;
};

namespace {

// Runs dialog to its answer (a withdrawal while it runs answers
// GTK_RESPONSE_DELETE_EVENT); read sees it before it goes.
int RunDialog(GtkWidget* dialog, UserDialogs::Shown* shown, const std::function<void(int response)>& read = {}) {
    // gtk_dialog_run spins a nested main loop, which is what lets a dispatched take-down reach
    // this dialog while the call is still on the stack.
    if (shown) shown->dialog = dialog;
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Cleared before the widget is destroyed, so a take-down that arrives late cannot respond to a
    // dead dialog.
    if (shown) shown->dialog = nullptr;
    if (read) read(response);
    gtk_widget_destroy(dialog);
    return response;
}

// Works in both states: the flag stops a dialog that has not been built yet, the response ends one
// that is running. The widget is not destroyed here; RunDialog does that once its loop returns.
void TakeDown(UserDialogs::Shown& shown) {
    shown.withdrawn = true;
    if (shown.dialog) gtk_dialog_response(GTK_DIALOG(shown.dialog), GTK_RESPONSE_DELETE_EVENT);
}

std::string AskQuestion(webview::View* view, const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttons, const std::string& default_button,
                        const std::string& cancel_button, UserDialogs::Shown* shown) {
    GtkWindow* parent = nullptr;
    // A hidden window is not used as the parent; the dialog then stands on its own.
    if (view && view->NativeWindow() && view->Visible()) parent = GTK_WINDOW(view->NativeWindow());
    // The title and message go through "%s" because these GTK functions take printf formats; a
    // percent sign in a project's name would otherwise be read as a conversion.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Each button's response is its index, so with {"Yes", "No"} Yes answers 0 and No answers 1.
    for (size_t i = 0; i < buttons.size(); ++i) {
        // With a mnemonic: Alt and the first letter answer from the keyboard.
        gtk_dialog_add_button(GTK_DIALOG(dialog), ("_" + buttons[i]).c_str(), static_cast<int>(i));
        if (buttons[i] == default_button) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    int response = RunDialog(dialog, shown);
    // GTK's own responses are negative, so they can't collide with an index: a take-down gives
    // GTK_RESPONSE_DELETE_EVENT (-4), fails the range check and yields cancel_button.
    if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
    return cancel_button;  // closed, Escape, withdrawn
}

}  // namespace

std::string UserDialogs::Question(const std::string& title, const std::string& message,
                                  const std::vector<std::string>& buttons, const std::string& default_button,
                                  const std::string& cancel_button) {
    // Passes no Shown and takes no turn, so CloseAll does not reach this dialog and it may appear
    // beside a worker's.
    return AskQuestion(view_.load(), title, message, buttons, default_button, cancel_button, nullptr);
}

// Each true result must be paired with giveTurn, or every later worker waits until it is withdrawn
// or the window closes. A caller that gets the turn at once raises and lowers queued_ under a
// single hold of the lock, so queued() sees only those really waiting.
bool UserDialogs::takeTurn(std::stop_token withdrawn) {
    std::unique_lock lock(turn_mu_);
    ++queued_;
    bool mine = turn_changed_.wait(lock, withdrawn, [&] { return !turn_taken_ || closed_.load(); });
    --queued_;
    // Closing also satisfies the predicate, even while another thread holds the turn, so it has to
    // be ruled out before the turn is claimed.
    if (!mine || closed_.load()) return false;
    turn_taken_ = true;
    return true;
}

void UserDialogs::giveTurn() {
    {
        std::lock_guard lock(turn_mu_);
        turn_taken_ = false;
    }
    // All are woken and recheck; whichever gets the lock first takes the turn, so arrival order is
    // not guaranteed.
    turn_changed_.notify_all();
}

size_t UserDialogs::queued() {
    std::lock_guard lock(turn_mu_);
    return queued_;
}

template <typename T>
T UserDialogs::inTurn(std::function<T(Shown&)> ask, T on_gone, std::stop_token withdrawn) {
    // Shared with the queued take-downs, which may run after this call has returned; they then
    // find a live Shown with a null dialog.
    auto shown = std::make_shared<Shown>();
    auto run = [&]() -> std::optional<T> {
        // Checked again on the main thread just before showing, since a withdrawal or CloseAll may
        // have come after the turn was taken.
        if (shown->withdrawn || closed_.load()) return std::nullopt;
        shown_.insert(shown);
        T answer = ask(*shown);
        shown_.erase(shown);
        return answer;
    };
    // Taking the dialog down happens on the main thread, where it runs; a
    // withdrawal that comes before it was made keeps it from showing.
    auto take_down = [shown] { TakeDown(*shown); };
    if (withdrawn.stop_requested()) return on_gone;
    if (loop_.OnMainThread()) {
        // Nested, at once: a worker may hold the turn while it waits for
        // this very thread.
        std::stop_callback on_withdrawn(withdrawn, [this, take_down] { loop_.Dispatch(take_down); });
        return run().value_or(on_gone);
    }
    if (!takeTurn(withdrawn)) return on_gone;
    std::optional<T> answer;
    {
        // If the token was stopped meanwhile, the callback runs right here in its constructor, so
        // the take-down is dispatched before the dialog is requested. The scope removes the
        // callback before the turn passes on.
        std::stop_callback on_withdrawn(withdrawn, [this, take_down] { loop_.Dispatch(take_down); });
        answer = loop_.Call<std::optional<T>>(run, std::nullopt);
    }
    giveTurn();
    return answer ? std::move(*answer) : on_gone;
}

void UserDialogs::CloseAll() {
    {
        // Under the lock, so a dialog about to wait for its turn sees it.
        std::lock_guard lock(turn_mu_);
        closed_ = true;
    }
    turn_changed_.notify_all();
    // Safe to iterate: TakeDown only emits a response, and each dialog leaves shown_ later, when
    // its own nested loop has unwound.
    auto take_down = [this] {
        for (const auto& shown : shown_) TakeDown(*shown);
    };
    if (loop_.OnMainThread()) take_down();
    else loop_.Dispatch(take_down);
    // The approvals' notifications go with the window.
    std::set<std::string> notifications;
    {
        std::lock_guard lock(notifications_mu_);
        // Emptying the set under the lock hands these identifiers to this call alone; an approval
        // that ends later finds its own missing and does not close it twice.
        notifications.swap(notifications_);
    }
    for (const auto& identifier : notifications) {
        if (auto closed = notify::Close(identifier); !closed && log_) {
            log_(fmt::format("mcp approval notification: {}", closed.error().Message()));
        }
    }
}

bool UserDialogs::Confirm(const std::string& title, const std::string& message) {
    return confirm(title, message, {});
}

// Enter on the default button declines, and so does every outcome other than Yes: Escape, a
// take-down, or a dialog that never ran.
bool UserDialogs::confirm(const std::string& title, const std::string& message, std::stop_token withdrawn) {
    std::function<std::string(Shown&)> ask = [&](Shown& shown) {
        return AskQuestion(view_.load(), title, message, {"Yes", "No"}, "No", "No", &shown);
    };
    return inTurn<std::string>(ask, "No", withdrawn) == "Yes";
}

// A cancelled or taken-down chooser is a success with an empty path; the error is returned only
// when the chooser never ran.
common::Result<std::string> UserDialogs::SaveFile(const std::string& name, const std::string& filter_name,
                                                  const std::string& pattern) {
    std::function<common::Result<std::string>(Shown&)> ask = [&](Shown& shown) -> common::Result<std::string> {
        webview::View* view = view_.load();
        GtkWindow* parent = view && view->NativeWindow() ? GTK_WINDOW(view->NativeWindow()) : nullptr;
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Export database", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                        nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, name.c_str());
        if (!pattern.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, filter_name.c_str());
            // Blank pieces are dropped: a converted pattern of "*.sql; *.gz;" adds "*.sql" and
            // "*.gz".
            for (const auto& part : common::Split(saveDialogPattern("linux", pattern), ';')) {
                std::string trimmed(common::TrimSpace(part));
                if (!trimmed.empty()) gtk_file_filter_add_pattern(filter, trimmed.c_str());
            }
            // The chooser takes ownership of the filter, so it is not released here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::string chosen;
        // The path is read in the callback because the chooser is destroyed before RunDialog
        // returns.
        RunDialog(dialog, &shown, [&](int response) {
            if (response != GTK_RESPONSE_ACCEPT) return;
            if (char* path = gtk_file_chooser_get_filename(chooser)) {
                chosen = path;
                g_free(path);
            }
        });
        return chosen;
    };
    return inTurn<common::Result<std::string>>(ask, common::Fail(common::Error("the window has closed")), {});
}

void UserDialogs::holdNotification(const std::string& identifier) {
    std::lock_guard lock(notifications_mu_);
    notifications_.insert(identifier);
}

void UserDialogs::closeNotification(const std::string& identifier) {
    {
        std::lock_guard lock(notifications_mu_);
        // Whoever erases the identifier, this call or CloseAll, is the one that closes the
        // notification.
        if (!notifications_.erase(identifier)) return;  // already gone with the window
    }
    if (auto closed = notify::Close(identifier); !closed && log_) {
        log_(fmt::format("mcp approval notification: {}", closed.error().Message()));
    }
}

// Blocks the calling worker until there is an answer. The time-out limits only the wait for the
// user's return; a question on screen or in the queue has no limit of its own.
bool UserDialogs::ConfirmMCP(const std::string& title, const std::string& message, std::stop_token withdrawn) {
    if (closed_.load() || withdrawn.stop_requested()) return false;
    // The approval's notification leaves the screen when the approval ends,
    // however it ends: answered, declined by time-out, withdrawn.
    struct Posted {
        UserDialogs& dialogs;
        std::string identifier;
        ~Posted() {
            if (!identifier.empty()) dialogs.closeNotification(identifier);
        }
    } posted{*this, {}};
    // A window the user is looking at needs no notification: the question
    // comes at once (a focused application may never see the click).
    bool focused = Focused();
    if (!focused && notify::HasNative()) {
        auto sent = notify::Send("Approval needed: " + title,
                                 "An AI agent is waiting for your answer. Click to review it in Tamberlode.",
                                 std::string(kFocusLink));
        if (sent && !sent->empty()) {
            posted.identifier = *sent;
            // Held before closed_ is read below, while CloseAll sets closed_ before it empties the
            // set. Either CloseAll finds this identifier, or the check below sees the closing and
            // posted takes the notification down.
            holdNotification(*sent);
        }
        // The window went meanwhile (the notification goes with posted).
        if (closed_.load()) return false;
        // A failed notification gives the user nothing to click, so waiting at the gate would be
        // pointless; the window comes forward instead. Focus also releases other approvals waiting
        // there.
        if (!sent) {
            if (log_) log_(fmt::format("mcp approval notification: {}", sent.error().Message()));
            Focus();
        } else if (!gate_.wait(approval_timeout_, withdrawn)) {
            // The gate answers false for both a withdrawal and a time-out; the token tells them
            // apart for the log.
            if (withdrawn.stop_requested()) {
                if (log_) log_(fmt::format("mcp approval {}: withdrawn, declining", common::Quote(title)));
                return false;
            }
            if (log_) {
                log_(fmt::format("mcp approval {}: no answer within {}, declining", common::Quote(title),
                                 common::FormatDuration(approval_timeout_)));
            }
            return false;
        }
    } else if (!focused) {
        Focus();
    }
    bool approved = confirm(title, message, withdrawn);
    // A Yes pressed just before the take-down arrives still counts as No, since the agent has
    // already gone.
    if (withdrawn.stop_requested()) {
        if (log_) log_(fmt::format("mcp approval {}: withdrawn, declining", common::Quote(title)));
        return false;
    }
    return approved;
}

void SetupNativeNotifications(const webview::LogFunction& log,
                              std::function<void(const std::vector<std::string>& links)> on_click) {
    notify::ServerCapabilities capabilities = notify::Capabilities();
    // A click reaches the application as a notification action, so without actions an approval
    // could never be released by one. No sender is installed then, and HasNative stays as it was.
    if (!capabilities.actions) {
        if (log) {
            log(fmt::format("native notifications unavailable, using the plain fallback: {}",
                            capabilities.answers ? "the notification server offers no actions"
                                                 : "no notification server"));
        }
        return;
    }
    // Both functions are captured by copy because the sender and its click handlers outlive this
    // call.
    notify::SetNative([log, on_click](const std::string& title, const std::string& message,
                                      const std::string& link) -> common::Result<std::string> {
        std::string identifier = notify::NextIdentifier();
        TRY(notify::PostNative(identifier, title, message, link, [log, on_click](const notify::Response& response) {
            if (log) {
                log(fmt::format("notification clicked: action={} url={}", common::Quote(response.action),
                                common::Quote(response.url)));
            }
            // A notification without a link still calls on_click, with an empty list, so its click
            // is not lost.
            std::vector<std::string> links;
            if (!response.url.empty()) links.push_back(response.url);
            on_click(links);
        }));
        return identifier;
    });
}

}  // namespace tamberlode::desktop
