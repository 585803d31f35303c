// The terminal program's local server: the shared state of the process (the
// settings in force, the tab registry and the queue the page collects), the
// token-guarded HTTP API and the WebSocket of every pane.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.hpp"
#include "common/error.hpp"
#include "common/http/server.hpp"
#include "config/config.hpp"
#include "home/home.hpp"
#include "server/tabs.hpp"

namespace quilloven::addons {
class Manager;
}
namespace quilloven::elevate {
class TicketBook;
}

namespace quilloven::server {

// What a pane runs: the outcome of Command.
struct TabCommand {
    std::string command_line;
    std::string dir;  // absolute, cleaned
    std::vector<std::string> environment;
    int cols = 0;
    int rows = 0;
};

// One consistent view of the settings in force and the merged profiles.
struct Snapshot {
    config::Settings settings;
    std::shared_ptr<const std::vector<config::Profile>> profiles;
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Set by the run sequence before Listen.
    std::string version = "0.1.0";
    home::Layout layout;
    bool save_session = true;
    // Tells the window that tabs were queued from outside; may be empty.
    std::function<void()> notify;
    // The add-on installer of the add-on routes; may be null.
    std::shared_ptr<addons::Manager> addons;
    // Starts an administrator helper for a ticket; returns its process id.
    std::function<common::Result<pid_t>(const std::string& ticket)> elevate;

    // Replaces the settings in force and the profiles together.
    void SetConfig(config::Settings settings, std::vector<config::Profile> profiles);
    Snapshot TakeSnapshot() const;

    // ---- tabs ----
    // Registers a copy of the launch under a fresh id ("1", "2", ...).
    std::string Register(const Launch& launch);
    // Registers the launch and queues it as a tab of one pane.
    std::string Queue(const Launch& launch);
    // Appends a batch to the queue in one step.
    void Enqueue(std::vector<PendingTab> tabs);
    // Queues a task's or a session's tabs.
    void QueueTabs(const std::vector<config::TabSpec>& tabs, int active, bool restoring, const Launch& base);
    // Queues the tabs of the task of that name (case-insensitive).
    common::Status QueueTask(std::string_view name, const Launch& base);
    // The first tabs at start-up.
    void QueueStartup(bool plain, const Launch& launch);
    // Takes the whole queue, leaving it empty.
    std::vector<PendingTab> TakePending();
    // Takes a registered launch out of the registry (an id serves once).
    std::optional<Launch> Claim(const std::string& id);
    // The tab title rule: the launch's title, else its profile's name, else "shell".
    std::string Title(const Launch& launch) const;
    // Whether the launch is an administrator tab.
    bool Elevated(const Launch& launch) const;

    // ---- the pane's command ----
    common::Result<TabCommand> Command(const Launch& launch, int cols, int rows) const;

    // ---- the listener ----
    // Makes the token (24 random bytes as 48 lower-case hexadecimal digits)
    // and listens on 127.0.0.1 at a port the system picks. Requests, the
    // page's own included, are answered from here on: whoever learns the
    // address may load the page at once.
    common::Status Listen(common::EmbeddedFiles assets);
    int Port() const;
    const std::string& Token() const { return token_; }
    // "http://127.0.0.1:<port>/?token=<token>".
    std::string URL() const;
    // Blocks until Shutdown; returns the serving error.
    common::Status Serve();
    // Stops serving and closes every socket (tests and the benchmark).
    void Shutdown();
    // The route table, for in-process tests.
    common::http::Router Routes();

    // The background image in force, or "" when there is none.
    std::string BackgroundPath(const config::Settings& settings) const;
    // The state document.
    common::Json State() const;

    elevate::TicketBook& Tickets() { return *tickets_; }

    // Guards writing settings.json and session.json.
    std::mutex save_mu;

private:
    common::http::Response HandleState(const common::http::Request& request);
    common::http::Response HandleBackground(const common::http::Request& request);
    common::http::Response HandlePending(const common::http::Request& request);
    common::http::Response HandleNewTab(const common::http::Request& request);
    common::http::Response HandleOpen(const common::http::Request& request);
    common::http::Response HandleTask(const common::http::Request& request);
    common::http::Response HandleSession(const common::http::Request& request);
    common::http::Response HandleGetSettings(const common::http::Request& request);
    common::http::Response HandlePutSettings(const common::http::Request& request);
    common::http::Response HandleTheme(const common::http::Request& request);
    common::http::Response HandleAddons(const common::http::Request& request);
    common::http::Response HandleAddonAction(const common::http::Request& request);
    common::http::Response HandleFonts(const common::http::Request& request);
    common::http::Response HandleFontFile(const common::http::Request& request);
    common::http::Response HandleAsset(const common::http::Request& request);
    void HandleSocket(common::http::UpgradeRequest upgrade);
    void HandleElevated(common::http::UpgradeRequest upgrade);
    std::vector<std::string> FontFolders() const;

    std::unique_ptr<elevate::TicketBook> tickets_;
    std::string token_;
    std::unique_ptr<common::http::Server> http_;
    // The listener's port, once known (read by the requests' threads).
    std::atomic<int> port_{0};
    std::mutex serve_mu_;
    std::condition_variable serve_done_;
    bool shut_down_ = false;
    common::EmbeddedFiles assets_;
    std::mutex addon_mu_;

    mutable std::mutex mu_;  // next_id_, specs_, pending_
    uint64_t next_id_ = 0;
    std::map<std::string, Launch> specs_;
    std::vector<PendingTab> pending_;

    mutable std::shared_mutex cfg_mu_;
    config::Settings settings_;
    std::shared_ptr<const std::vector<config::Profile>> profiles_;
};

// The locale rule: trimmed, cut at "@"; empty gives the fallback; else the
// text plus ".UTF-8" when exists says it is there, else the fallback.
std::string UTF8Locale(std::string_view text, const std::function<bool(const std::string&)>& exists,
                       std::string_view fallback);
// The system locale, worked out once per process.
const std::string& SystemLocale();

}  // namespace quilloven::server
