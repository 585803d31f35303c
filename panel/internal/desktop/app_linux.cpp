// The desktop application over the shared web-view layer and GTK's dialogs.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/self.hpp"
#include "common/text.hpp"
#include "common/webview/webview.hpp"
#include "crashwatch/crashwatch.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop.hpp"
#include "desktop/dialogs.hpp"
#include "elevate/elevate.hpp"
#include "instance/instance.hpp"
#include "mailhook/mailhook.hpp"
#include "notify/notify.hpp"
#include "opener/opener.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"
#include "shim/shim.hpp"
#include "tray/tray.hpp"
#include "webui/api.hpp"
#include "webui/webui.hpp"

namespace tamberlode::desktop {
namespace {

namespace webview = common::webview;
using common::Json;

constexpr const char* kInstanceID = "com.tamberlode.desktop-9F1B9C1E-6E4B-4C3E-9F0E-9E6A0D2B7B41";
constexpr const char* kScheme = "tlpanel";

// ---- the application log ("app.log" in the logs folder) ----

class AppLog {
public:
    // The process's standard log goes to the file from now on, so the lines
    // every other part logs land there too.
    void Open(const std::string& folder) {
        if (folder.empty() || !common::MkdirPrivate(folder)) return;
        (void)common::SetLogFile(common::path::Join(folder, "app.log"), 0600);
    }
    void Line(std::string_view message) { common::Log(message); }
    template <typename... Args>
    void operator()(fmt::format_string<Args...> format, Args&&... args) {
        Line(fmt::format(format, std::forward<Args>(args)...));
    }
};

// Go's %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items) { return "[" + common::Join(items, " ") + "]"; }

// Whether any service of the stack runs (true when the manifest cannot be
// loaded, so a broken manifest always leads to the quit question).
bool AnyRunning(const std::string& manifest_path) {
    auto loaded = manifest::LoadOrInit(manifest_path);
    if (!loaded) return true;
    std::string runtime = paths::Runtime(manifest_path);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ignored)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".pid")) continue;
        std::string service = name.substr(0, name.size() - 4);
        bool stack = service == "caddy" || service == "mariadb" || service == "mailpit" || service == "redis" ||
                     service.starts_with("php-");
        if (!stack) continue;
        auto first = proc::ReadPID(entry.path().string());
        if (first && first->found && proc::IsAlive(first->pid, first->start_time)) return true;
    }
    return false;
}

// One run of the application.
class App {
public:
    App(std::string manifest_path, std::vector<std::string> arguments, RunOptions options)
        : manifest_path_(std::move(manifest_path)),
          arguments_(std::move(arguments)),
          options_(options),
          opener_(manifest_path_, [this](const std::string& id) { openMailWindow(id); }) {}

    common::Status Run();

private:
    void focusApp();
    void dispatchDeepLinks(const std::vector<std::string>& arguments);
    void openMailWindow(const std::string& id);
    void syncHostsElevated();
    bool onCloseRequest();
    void onNotificationClick(const std::vector<std::string>& arguments);

    std::string manifest_path_;
    std::vector<std::string> arguments_;
    RunOptions options_;
    AppLog log_;
    webui::Server server_;
    mailOpener opener_;
    std::unique_ptr<webview::Loop> loop_;
    std::unique_ptr<webview::View> view_;
    std::unique_ptr<UserDialogs> dialogs_;
    std::atomic<bool> quitting_{false};
    std::atomic<bool> quit_question_open_{false};
    bool tray_host_ = false;
};

void App::focusApp() {
    if (dialogs_) dialogs_->Focus();
}

void App::openMailWindow(const std::string& id) {
    if (id.empty()) return;
    std::string address = mailWindowURL(id);
    log_("open mail window: {}", address);
    if (auto opened = opener::OpenAppWindow(address); !opened) log_("open mail window failed: {}", opened.error().Message());
}

void App::syncHostsElevated() {
    log_("hosts deep link: elevating for {}", manifest_path_);
    auto synced = elevate::SyncHosts(manifest_path_);
    if (!synced) {
        if (common::Is(synced.error(), elevate::ErrDeclined)) log_("hosts elevation declined by user");
        else log_("hosts elevation failed: {}", synced.error().Message());
        return;
    }
    if (auto sent = notify::Send("Hosts file updated", "Your sites should resolve now.", ""); !sent) {
        log_("hosts updated notification: {}", sent.error().Message());
    }
}

void App::dispatchDeepLinks(const std::vector<std::string>& arguments) {
    if (std::string id = mailIDFromArgs(arguments); !id.empty()) opener_.open(id);
    if (hostsDeepLinkPresent(arguments)) std::thread([this] { syncHostsElevated(); }).detach();
}

void App::onNotificationClick(const std::vector<std::string>& arguments) {
    if (std::string id = mailIDFromArgs(arguments); !id.empty()) log_("deep link: mailID={}", common::Quote(id));
    dispatchDeepLinks(arguments);
    focusApp();
}

bool App::onCloseRequest() {
    if (quitting_.load()) return false;
    if (!AnyRunning(manifest_path_)) return false;
    if (quit_question_open_.exchange(true)) return true;  // one question at a time
    std::string chosen = dialogs_->Question("Quit Tamberlode?", quitQuestionMessage(tray_host_),
                                            {"Yes", "No", "Cancel"}, "No", "Cancel");
    quit_question_open_ = false;
    switch (quitAnswer(chosen)) {
        case 0:
            log_("quit: stopping the stack");
            // Stopping can take seconds: off the main thread, so the window
            // keeps drawing; the server's Quit ends the loop afterwards.
            std::thread([this] { server_.RequestQuit(); }).detach();
            return true;
        case 1:
            // Without a status item to bring it back, the window only goes
            // down to an icon.
            if (tray_host_) view_->Hide();
            else view_->Iconify();
            return true;
        default:
            return true;
    }
}

common::Status App::Run() {
    log_.Open(paths::Logs(manifest_path_));
    std::vector<std::string> full = {common::ProgramPath().value_or("tamberlode")};
    full.insert(full.end(), arguments_.begin(), arguments_.end());
    log_("desktop start: args={}", ListText(full));

    // The display first: without one there is no window to hand anything to.
    auto started = webview::Loop::Start();
    if (!started) return common::Fail(common::Wrap("running desktop window", started.error()));
    loop_ = std::move(*started);
    dialogs_ = std::make_unique<UserDialogs>(*loop_, [this](std::string_view line) { log_.Line(line); },
                                             options_.approval_timeout);

    // One instance per user: a later launch hands its arguments over and ends.
    instance::Options lock_options;
    lock_options.id = kInstanceID;
    lock_options.mine.arguments = arguments_;
    if (auto here = common::path::Abs("."); here) lock_options.mine.working_folder = *here;
    lock_options.on_second = [this](const instance::Handover& handover) {
        log_("second instance: args={} mailID={}", ListText(handover.arguments),
             common::Quote(mailIDFromArgs(handover.arguments)));
        dispatchDeepLinks(handover.arguments);
        focusApp();
    };
    auto acquired = instance::Acquire(std::move(lock_options));
    if (!acquired && common::Is(acquired.error(), instance::ErrFolderNotPrivate)) {
        // Without the lock this launch would run as a second instance.
        log_("single instance: {}", acquired.error().Message());
        return common::Fail(acquired.error());
    }
    if (!acquired) log_("single instance: {}", acquired.error().Message());
    else if (acquired->forwarded()) return {};
    std::unique_ptr<instance::Lock> instance_lock = acquired ? std::move(acquired->lock) : nullptr;

    if (auto refreshed = shim::Ensure(); !refreshed) log_("shim refresh failed: {}", refreshed.error().Message());
    std::thread([] { proc::CleanNodeTrash(proc::NodeRoot()); }).detach();
    std::thread([this] {
        auto synced = runtime::SyncBundledQuilloven();
        if (!synced) log_("bundled Quilloven: {}", synced.error().Message());
        else if (!synced->empty()) log_.Line(*synced);
    }).detach();

    server_.ManifestPath = manifest_path_;
    std::stop_source done;
    auto router = std::make_shared<common::http::Router>(server_.Handler());
    // The application's icon: the window's, the status item's and the desktop entry's.
    const std::string icon = router->Serve(common::http::Request::Make("GET", "/appicon.png")).body;

    // The tamberlode:// links reach this program through its desktop entry.
    auto executable = common::ProgramPath();
    if (executable) {
        auto registered = EnsureURLHandler(ApplicationsFolder(), *executable, proc::Home(),
                                           [](const std::vector<std::string>& argv) -> common::Status {
                                               common::RunOptions run;
                                               run.argv = argv;
                                               run.timeout = std::chrono::seconds(10);
                                               auto result = TRY(common::RunProcess(run));
                                               if (!result.Success()) {
                                                   return common::Fail(common::Errorf("{}: {}", argv[0], result.Outcome()));
                                               }
                                               return {};
                                           },
                                           icon);
        if (!registered) log_("deep-link registration failed: {}", registered.error().Message());
    }
    log_("deep-link registered");

    reconcile::HostsApprovalHook = [this](const std::string&) {
        if (!notify::HasNative()) return false;
        auto sent = notify::Send("Hosts file update needed",
                                 "Tamberlode needs administrator rights to update your hosts file so your sites "
                                 "resolve. Click to approve.",
                                 std::string(kHostsLink));
        if (!sent) {
            log_("hosts elevation notification: {}", sent.error().Message());
            return false;
        }
        return true;
    };

    std::function<void()> close_webhook;
    auto receiver = mailhook::Serve([this](const std::string& sender, const std::string& subject, const std::string& id) {
        std::string body = fmt::format("from: {}, subject: {}", sender.empty() ? "(unknown)" : sender,
                                       subject.empty() ? "(no subject)" : subject);
        std::string link = mailDeepLink(id);
        log_("mail webhook: id={} openURL={}", common::Quote(id), common::Quote(link));
        if (auto sent = notify::Send("New email", body, link); !sent) log_("mail notification: {}", sent.error().Message());
    });
    if (!receiver) {
        log_("mail webhook listener: {}", receiver.error().Message());
    } else {
        ::setenv("TAMBERLODE_MAILPIT_WEBHOOK", receiver->address.c_str(), 1);
        close_webhook = receiver->close;
    }


    webview::ViewOptions window;
    window.title = "Tamberlode";
    window.width = 1200;
    window.height = 800;
    window.min_width = 900;
    window.min_height = 600;
    window.background = {250, 250, 250, 255};
    // A test or benchmark may shorten the page's status poll.
    const char* poll = std::getenv(kPollVariable);
    window.url = pageURL(poll ? poll : "");
    if (poll && window.url.find("?poll=") == std::string::npos) {
        log_("{}={} ignored: not a whole number of milliseconds from {} to {}", kPollVariable,
             common::Quote(poll), kMinPollMs, kMaxPollMs);
    }
    // The inline Mailpit pane shows the local web server's /mailpit/.
    window.frame_origins = {"http://localhost", "https://localhost"};
    webview::SchemeOptions scheme;
    scheme.scheme = kScheme;
    scheme.handler = [router](const common::http::Request& request) { return router->Serve(request); };
    // The routes' own caps, and their own rule for a longer body.
    scheme.max_body = [router](const std::string& method, const std::string& path) {
        auto match = router->Find(method, path);
        webview::SchemeOptions::BodyLimit limit;
        if (match.max_body) limit.max = *match.max_body;
        limit.handler_decides = true;
        return limit;
    };
    window.scheme = scheme;
    window.bindings = {
        {"desktop.DesktopAPI.Confirm",
         [this](const Json& arguments) -> common::Result<Json> {
             std::string title = arguments.size() > 0 && arguments[0].is_string() ? std::string(arguments[0]) : "";
             std::string message = arguments.size() > 1 && arguments[1].is_string() ? std::string(arguments[1]) : "";
             return Json(dialogs_->Confirm(title, message));
         }},
        {"desktop.DesktopAPI.SaveFile",
         [this](const Json& arguments) -> common::Result<Json> {
             auto text = [&](size_t index) {
                 return arguments.size() > index && arguments[index].is_string() ? std::string(arguments[index]) : "";
             };
             return Json(TRY(dialogs_->SaveFile(text(0), text(1), text(2))));
         }},
        {"desktop.DesktopAPI.RequestClose",
         [this](const Json&) -> common::Result<Json> {
             if (view_) view_->Close();
             return Json(nullptr);
         }},
    };
    window.on_close_request = [this] { return onCloseRequest(); };
    window.on_page_ready = [this] {
        log_("page ready");
        opener_.domReady([this](const std::string& event, const std::string& argument) {
            if (view_) view_->Emit(event, Json::array({argument}));
        });
    };
    window.on_destroyed = [this] {
        // No dialog outlives the window: one still on screen would keep the
        // loop from ending, and its late Yes would still act.
        dialogs_->CloseAll();
        loop_->Quit();
    };
    window.log = [this](std::string_view line) { log_.Line(line); };
    // The page's local storage (recent projects, the palette's recency, the
    // cards' states) is kept in the configuration folder, for this user only.
    window.data_folder = common::path::Join(paths::Config(manifest_path_), ".webview");
    window.icon_png = icon;
    auto view = webview::View::Create(*loop_, std::move(window));
    if (!view) {
        if (close_webhook) close_webhook();
        return common::Fail(common::Wrap("running desktop window", view.error()));
    }
    view_ = std::move(*view);
    dialogs_->SetWindow(view_.get());

    tray_host_ = tray::HostAvailable();
    tray::SetLog([this](std::string_view line) { log_.Line(line); });
    tray::Run({"Tamberlode", icon, paths::Runtime(manifest_path_), [this] { focusApp(); },
               [this] {
                   if (view_) view_->Close();
               }});

    // What the window's start sets up.
    server_.Quit = [this] {
        quitting_ = true;
        if (view_) view_->Close();
    };
    server_.StartWatchdog();
    // The database list's saved copy is refreshed after every MariaDB start.
    webui::StartDatabaseCacheWarmer(server_, done.get_token());
    std::jthread crash_watcher([this, runtime = paths::Runtime(manifest_path_)](std::stop_token stop) {
        auto watcher = crashwatch::New(runtime, [this](const crashwatch::Crash& crash) {
            auto text = crashwatch::Message(crash);
            log_("crashwatch: {} ({} of {} processes gone)", text.title, crash.dead, crash.total);
            if (auto sent = notify::Send(text.title, text.body, std::string(kFocusLink)); !sent) {
                log_("crash notification: {}", sent.error().Message());
            }
        });
        watcher.Run(stop);
    });
    server_.OnMCPActivity = [this](const std::string& line) {
        if (view_) view_->Emit("mcp:activity", Json::array({line}));
    };
    // The question goes away when the agent leaves or the endpoint stops.
    server_.WithdrawableConfirmMCP = [this](const std::string& title, const std::string& message,
                                            std::stop_token withdrawn) {
        return dialogs_->ConfirmMCP(title, message, std::move(withdrawn));
    };
    // The MCP endpoint, when the settings switch it on.
    server_.ApplyMCP();
    SetupNativeNotifications([this](std::string_view line) { log_.Line(line); },
                             [this](const std::vector<std::string>& links) { onNotificationClick(links); });
    dispatchDeepLinks(arguments_);

    view_->Present();
    loop_->Run();

    // Agents' calls still waiting for an answer count as declined.
    server_.StopMCP();
    tray::Stop();
    crash_watcher.request_stop();
    if (close_webhook) close_webhook();
    done.request_stop();
    server_.Quit = nullptr;
    server_.WithdrawableConfirmMCP = nullptr;
    server_.OnMCPActivity = nullptr;
    notify::SetNative(nullptr);
    reconcile::HostsApprovalHook = nullptr;
    log_("desktop end");
    return {};
}

}  // namespace

common::Status Run(const std::string& manifest_path, const std::vector<std::string>& arguments,
                   const RunOptions& options) {
    // The run lives as long as the process: threads it started may still
    // hold it when the loop has ended.
    // Nothing written depends on the working folder: the manifest, and the
    // logs folder beside it, are absolute from here on.
    auto absolute = common::path::Abs(manifest_path);
    auto* app = new App(absolute ? *absolute : manifest_path, arguments, options);
    return app->Run();
}

}  // namespace tamberlode::desktop
