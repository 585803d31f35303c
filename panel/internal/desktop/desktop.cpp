#include "desktop/desktop.hpp"

#include <charconv>
#include <cstdlib>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "mailhook/mailhook.hpp"
#include "settings/settings.hpp"

namespace tamberlode::desktop {

bool IsDeepLink(std::string_view argument) {
    std::string_view trimmed = common::TrimSpace(argument);
    return trimmed.size() >= kSchemePrefix.size() && trimmed.starts_with(kSchemePrefix);
}

std::string mailIDFromArgs(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        std::string_view trimmed = common::TrimSpace(argument);
        if (!trimmed.starts_with(kMailPrefix)) continue;
        std::string_view rest = trimmed.substr(kMailPrefix.size());
        std::string_view id = rest.substr(0, rest.find_first_of("/?#"));
        if (!mailhook::IsPlainIdentifier(id)) return {};
        return std::string(id);
    }
    return {};
}

bool hostsDeepLinkPresent(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        std::string_view link = common::TrimSpace(argument);
        link = link.substr(0, link.find_first_of("?#"));
        while (link.ends_with('/')) link.remove_suffix(1);
        if (link == kHostsLink) return true;
    }
    return false;
}

std::string mailDeepLink(std::string_view id) {
    if (id.empty()) return {};
    return std::string(kMailPrefix) + std::string(id);
}

std::string pageURL(std::string_view poll) {
    std::string url = "tlpanel://app/";
    // Digits only: no sign, no spaces, no hex, nothing after the number.
    if (poll.empty() || poll.size() > 7 || poll.find_first_not_of("0123456789") != std::string_view::npos) return url;
    // Seven digits are just enough for kMaxPollMs, 3600000, and the largest value they can spell,
    // 9999999, still fits an int.
    int ms = 0;
    auto [end, problem] = std::from_chars(poll.data(), poll.data() + poll.size(), ms);
    if (problem != std::errc() || end != poll.data() + poll.size() || ms < kMinPollMs || ms > kMaxPollMs) return url;
    // The parsed number is printed, not the text that came in, so leading zeros vanish: "0010"
    // gives "?poll=10".
    return url + "?poll=" + std::to_string(ms);
}

std::string mailWindowURL(std::string_view id) { return "http://localhost/mailpit/view/" + std::string(id); }

// ---- approvalGate ----

bool approvalGate::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
    // Each call has its own signal, shared with the set, so open() can drop the set's reference
    // while this call still reads its flag. It is inserted under the lock that the wait releases,
    // which leaves no gap where an open() could be missed.
    auto signal = std::make_shared<Signal>();
    std::unique_lock lock(mu_);
    waiting_.insert(signal);
    if (changed_.wait_for(lock, stop, timeout, [&] { return signal->fired; })) return true;
    if (stop.stop_requested()) {
        // A stopped caller takes its own signal out; otherwise waiting() would go on counting a
        // call that has returned.
        waiting_.erase(signal);
        return false;
    }
    // The timer ran out; an open() that took the signal meanwhile still counts.
    bool still_waiting = waiting_.erase(signal) > 0;
    return !still_waiting;
}

void approvalGate::open() {
    std::lock_guard lock(mu_);
    // The flags are what release the waiters, since their predicate reads them; a wake-up without
    // a set flag goes back to sleep. Emptying the set limits this open() to the calls waiting now.
    for (const auto& signal : waiting_) signal->fired = true;
    waiting_.clear();
    changed_.notify_all();
}

size_t approvalGate::waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

// ---- mailOpener ----

mailOpener::mailOpener(std::string manifest_path, Browser browser)
    : manifest_path_(std::move(manifest_path)), browser_(std::move(browser)) {}

void mailOpener::open(const std::string& id) {
    if (id.empty()) return;
    // The manifest is read on every call, so a changed setting applies to the next mail without a
    // new mailOpener. The browser path never takes the lock or touches the waiting id.
    if (!settings::Load(manifest_path_).MailpitInline) {
        if (browser_) browser_(id);
        return;
    }
    // The lock stays held while emit_ runs, so an Emit must not call back into domReady() or an
    // inline open(): the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (ready_ && emit_) {
        emit_("mailpit:open", id);
        return;
    }
    pending_ = id;
}

void mailOpener::domReady(Emit emit) {
    std::lock_guard lock(mu_);
    emit_ = std::move(emit);
    ready_ = true;
    if (!pending_.empty() && emit_) {
        emit_("mailpit:open", pending_);
        // domReady() runs again on each page load; without this the same mail would be opened
        // again after a reload.
        pending_.clear();
    }
}

// ---- the link handler ----

std::string ApplicationsFolder() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored like an unset one, and the folder under HOME is used.
    if (data_home && common::path::IsAbs(data_home)) return common::path::Join(data_home, "applications");
    const char* home = std::getenv("HOME");
    return common::path::Join(home ? home : "/", ".local/share/applications");
}

namespace {

// A desktop entry's string value: backslash and control characters escaped.
std::string EntryString(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// One argument of Exec: quoted, with the characters that are special inside
// quotes escaped, "%" doubled; then escaped again as a string value.
std::string ExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The two layers add up: "$" becomes "\$" here and "\\$" after EntryString, and a single
        // backslash ends as four. "%" is doubled because Exec uses it for field codes such as %u.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EntryString(quoted);
}

bool HasControl(std::string_view text) {
    // The unsigned type matters: with a signed char the bytes of non-ASCII UTF-8 text would be
    // negative and count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

common::Result<std::string> urlHandlerEntry(const std::string& executable, const std::string& working_folder,
                                            const std::string& icon) {
    // A line break in any of these paths would start a new line, and so a new key, in the entry.
    // Comparing addresses singles out the icon, the one path that may be empty.
    for (const std::string* path : {&executable, &working_folder, &icon}) {
        if (path == &icon && icon.empty()) continue;
        if (!common::path::IsAbs(*path) || HasControl(*path) || !common::IsValidUTF8(*path)) {
            return common::Fail(common::Errorf("link handler: unusable path {}", common::Quote(*path)));
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tamberlode\n"
           "Comment=Opens tamberlode:// links in the Tamberlode window\n"
           "Exec=" +
           ExecArgument(executable) +
           " %u\n"
           "Path=" +
           EntryString(working_folder) +
           "\n" +
           (icon.empty() ? std::string() : "Icon=" + EntryString(icon) + "\n") +
           "MimeType=x-scheme-handler/tamberlode;\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

common::Result<bool> EnsureURLHandler(const std::string& folder, const std::string& executable,
                                      const std::string& working_folder, const CommandRunner& runner,
                                      const std::string& icon_png) {
    std::string icon;
    if (!icon_png.empty()) {
        icon = common::path::Join(common::path::Dir(folder), "icons/hicolor/256x256/apps/tamberlode.png");
        // The icon is compared by itself and does not affect the result: a replaced icon under an
        // unchanged entry still returns false. It is written first, so the entry does not name an
        // icon that could not be stored.
        if (auto current = common::ReadFile(icon); !current || *current != icon_png) {
            TRY_WRAP("link handler icon", common::MkdirAll(common::path::Dir(icon)));
            TRY_WRAP("link handler icon", common::WriteFileAtomic(icon, icon_png));
        }
    }
    std::string entry = TRY(urlHandlerEntry(executable, working_folder, icon));
    std::string path = common::path::Join(folder, "tamberlode.desktop");
    // The whole text is compared, so a change in any path leads to a rewrite and a new
    // registration. A file that cannot be read counts as different.
    if (auto current = common::ReadFile(path); current && *current == entry) return false;
    TRY_WRAP("link handler", common::MkdirAll(folder));
    TRY_WRAP("link handler", common::WriteFileAtomic(path, entry));
    if (runner) {
        TRY_WRAP("link handler", runner({"xdg-mime", "default", "tamberlode.desktop", "x-scheme-handler/tamberlode"}));
    }
    return true;
}

// ---- dialogs ----

std::string saveDialogPattern(std::string_view goos, std::string_view pattern) {
    if (goos != "darwin") return std::string(pattern);
    std::vector<std::string> parts;
    for (const auto& raw : common::Split(pattern, ';')) {
        std::string part(common::TrimSpace(raw));
        size_t dot = part.rfind('.');
        // In "*.sql.gz" the last dot is at 5, which gives "*.gz". In "*.sql" it is at 1, the dot
        // of "*." itself, so the part stays as it is.
        if (part.size() >= 2 && part.starts_with("*.") && dot != std::string::npos && dot > 1) {
            part = "*" + part.substr(dot);
        }
        parts.push_back(part);
    }
    return common::Join(parts, ";");
}

std::string quitQuestionMessage(bool status_item_host) {
    return std::string("Yes \u2014 quit and stop Caddy, PHP, and MariaDB.\n") +
           (status_item_host ? "No \u2014 hide the window and keep everything running in the tray.\n"
                             : "No \u2014 minimise the window and keep everything running.\n") +
           "Cancel \u2014 go back to Tamberlode.";
}

int quitAnswer(const common::Result<std::string>& label) {
    // A dialog that failed counts as Cancel, so an error can never quit the application.
    if (!label) return 2;
    if (*label == "Yes") return 0;
    if (*label == "No") return 1;
    return 2;
}

}  // namespace tamberlode::desktop
