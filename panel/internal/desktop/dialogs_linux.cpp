// The native dialogs through GTK, the approval procedure and the native
// notifications' set-up.
#include "desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "notify/notify.hpp"

namespace tamberlode::desktop {

namespace webview = common::webview;

UserDialogs::UserDialogs(webview::Loop& loop, webview::LogFunction log, std::chrono::milliseconds approval_timeout)
    : loop_(loop), log_(std::move(log)), approval_timeout_(approval_timeout) {}

void UserDialogs::SetWindow(webview::View* view) { view_ = view; }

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

std::string UserDialogs::Question(const std::string& title, const std::string& message,
                                  const std::vector<std::string>& buttons, const std::string& default_button,
                                  const std::string& cancel_button) {
    GtkWindow* parent = nullptr;
    if (webview::View* view = view_.load(); view && view->NativeWindow() && view->Visible()) {
        parent = GTK_WINDOW(view->NativeWindow());
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
        // With a mnemonic: Alt and the first letter answer from the keyboard.
        gtk_dialog_add_button(GTK_DIALOG(dialog), ("_" + buttons[i]).c_str(), static_cast<int>(i));
        if (buttons[i] == default_button) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response >= 0 && static_cast<size_t>(response) < buttons.size()) return buttons[response];
    return cancel_button;  // closed, Escape
}

bool UserDialogs::Confirm(const std::string& title, const std::string& message) {
    auto ask = [&] { return Question(title, message, {"Yes", "No"}, "No", "No"); };
    // On the main thread a worker may hold the turn while it waits for this
    // very thread: ask at once (nested) instead of waiting on it.
    if (loop_.OnMainThread()) return ask() == "Yes";
    std::lock_guard turn(turn_);
    return loop_.Call<std::string>(ask, "No") == "Yes";
}

common::Result<std::string> UserDialogs::SaveFile(const std::string& name, const std::string& filter_name,
                                                  const std::string& pattern) {
    auto ask = [&]() -> common::Result<std::string> {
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
            for (const auto& part : common::Split(saveDialogPattern("linux", pattern), ';')) {
                std::string trimmed(common::TrimSpace(part));
                if (!trimmed.empty()) gtk_file_filter_add_pattern(filter, trimmed.c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::string chosen;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* path = gtk_file_chooser_get_filename(chooser)) {
                chosen = path;
                g_free(path);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    };
    if (loop_.OnMainThread()) return ask();
    std::lock_guard turn(turn_);
    return loop_.Call<common::Result<std::string>>(ask, common::Fail(common::Error("the window has closed")));
}

bool UserDialogs::ConfirmMCP(const std::string& title, const std::string& message) {
    // A window the user is looking at needs no notification: the question
    // comes at once (a focused application may never see the click).
    bool focused = Focused();
    if (!focused && notify::HasNative()) {
        auto sent = notify::Send("Approval needed: " + title,
                                 "An AI agent is waiting for your answer. Click to review it in Tamberlode.",
                                 std::string(kFocusLink));
        if (!sent) {
            if (log_) log_(fmt::format("mcp approval notification: {}", sent.error().Message()));
            Focus();
        } else if (!gate_.wait(approval_timeout_)) {
            if (log_) {
                log_(fmt::format("mcp approval {}: no answer within {}, declining", common::Quote(title),
                                 common::FormatDuration(approval_timeout_)));
            }
            return false;
        }
    } else if (!focused) {
        Focus();
    }
    return Confirm(title, message);
}

void SetupNativeNotifications(const webview::LogFunction& log,
                              std::function<void(const std::vector<std::string>& links)> on_click) {
    notify::ServerCapabilities capabilities = notify::Capabilities();
    if (!capabilities.actions) {
        if (log) {
            log(fmt::format("native notifications unavailable, using the plain fallback: {}",
                            capabilities.answers ? "the notification server offers no actions"
                                                 : "no notification server"));
        }
        return;
    }
    notify::SetNative([log, on_click](const std::string& title, const std::string& message, const std::string& link) {
        return notify::PostNative(notify::NextIdentifier(), title, message, link,
                                  [log, on_click](const notify::Response& response) {
                                      if (log) {
                                          log(fmt::format("notification clicked: action={} url={}",
                                                          common::Quote(response.action),
                                                          common::Quote(response.url)));
                                      }
                                      std::vector<std::string> links;
                                      if (!response.url.empty()) links.push_back(response.url);
                                      on_click(links);
                                  });
    });
}

}  // namespace tamberlode::desktop
