// The control panel's control API: one Server record per process, whose
// Handler() is the route table behind the cross-origin guard.
//
// How it is reached. The desktop window hands every request of its page to
// this handler in-process, through its custom URI scheme (a worker thread
// calls Router::Find for the body cap, reads the body, then Router::Serve).
// The product never opens the API on a TCP port; the test program
// tests/panelserver serves the same router on 127.0.0.1 behind a per-run
// token.
//
// Adding handlers. Handlers live in files by concern (status.cpp,
// actions.cpp, projects.cpp, php.cpp, settings.cpp, logs.cpp, databases.cpp,
// updates.cpp, mcp_*.cpp), each a set of plain functions
//
//     Response handleStatus(Server& server, const Request& request);
//
// using the reply helpers of api.hpp. Each concern declares its handlers in
// routes.cpp under its own heading and puts one row per route into the one
// route table there, at its place (the table reads top to bottom):
//
//     {"any /api/status", handleStatus},
//     {"PUT /api/settings", handleSettingsPut, Truncate(8192)},
//
// Every .cpp of this folder is built into the package; *_test.cpp files are
// its unit tests and *_netns_test.cpp files its full-stack tests (run in a
// private network namespace). State a concern keeps between requests (a cache,
// a listener) is a field of Server below, under the concern's heading.
//
// Threads. Requests are served concurrently; every handler loads the manifest
// afresh (loadManifest) and keeps nothing of it, except the polled reads (the
// status document and the MCP tools built on it), which share the copy the
// manifest package keeps while the file stays unchanged (keptManifest). Each lock below guards only
// what its comment says; none is held while another request's lock is taken.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/http/server.hpp"
#include "manifest/manifest.hpp"
#include "mcp/mcp.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tamberlode::webui {

using common::http::Request;
using common::http::Response;

class Server {
public:
    // ---- set by the desktop start-up before the window opens ----
    // Path of the manifest "tamberlode.yaml"; every handler loads it afresh.
    std::string ManifestPath;
    // Ends the desktop application. Called at most once, on a worker thread
    // (never the window's): the desktop posts it to its main loop. May be empty.
    std::function<void()> Quit;
    // One line for each change an AI agent makes through MCP. May be empty.
    std::function<void(const std::string& line)> OnMCPActivity;
    // Asks the user to approve an agent's action; empty or false is declined.
    std::function<bool(const std::string& title, const std::string& message)> ConfirmMCP;
    // The same question with a token signalled when it is withdrawn (the
    // agent's connection closed, or the listener stops): the hook then takes
    // the question down and answers false. Used instead of ConfirmMCP when set.
    std::function<bool(const std::string& title, const std::string& message, std::stop_token withdrawn)>
        WithdrawableConfirmMCP;
    // Shows a desktop notification (title, message); may be empty. Called on
    // a thread of its own.
    std::function<void(const std::string& title, const std::string& message)> Notify;

    // The route table wrapped in the cross-origin guard. outer (the test
    // listener's token check) runs around every route, before the guard.
    using Outer = std::function<Response(const Request& request, const common::http::Handler& next)>;
    common::http::Router Handler(Outer outer = {});

    // Stops every tracked service (when the manifest loads), then runs Quit
    // once per process even when the stop failed. Gives the stop's error text
    // ("" for none). The desktop's close handler calls it too.
    std::string RequestQuit();
    // True when the manifest cannot be loaded or any service of the status
    // document runs; the desktop asks it before closing.
    bool AnyRunning();
    // Runs its (empty) body at most once; there is no service watchdog here.
    void StartWatchdog();

    // ---- for the handler files ----
    // The manifest loaded afresh (created empty when missing).
    common::Result<manifest::Manifest> loadManifest() const;
    // The manifest as last read or written by this process, read again only
    // when the file changed (manifest::LoadKept); shared, never changed.
    common::Result<std::shared_ptr<const manifest::Manifest>> keptManifest() const;
    // The manifest's path as loaded, or the load error.
    common::Result<std::string> manifestPath() const;

    // Trusted-CA cache: the first question computes (under caTrustedMu, so
    // concurrent first callers wait for one computation); the trust action
    // and the dependencies document store what they learn.
    bool caIsTrusted();
    void setCATrusted(bool trusted);
    bool computeCATrusted() const;
    // Seam for tests: whether the CA certificate at a path is trusted; empty:
    // the system trust store as the sync engine sees it.
    std::function<bool(const std::string& ca_certificate)> isTrusted;

    // Stops the stack for a quit request; "" or the error text.
    std::string stopStack() const;
    // Runs Quit through quitOnce.
    void runQuitOnce();

    // ---- locks and state, by owner ----
    // Serialises a project change (create, update, remove) with its light
    // sync, the PHP workers change and the MCP PHP-settings tools.
    std::mutex mutateMu;

    // One writer of php.ini files at a time: held while deciding and writing
    // (the Xdebug switch and its exclusivity, the defaults, one version's
    // settings, the raw file), never across an Xdebug build.
    std::mutex phpIniMu;

    std::mutex caTrustedMu;  // guards caTrusted and caTrustedInit
    bool caTrusted = false;
    bool caTrustedInit = false;

    std::once_flag quitOnce;
    std::once_flag wdOnce;

    // The database list cache and its warmer.
    struct {
        std::mutex mu;  // guards running and again
        bool running = false;
        bool again = false;
        std::once_flag once;
        std::mutex file;  // serialises writes of databases.json
    } dbCache;

    // The dependencies document: one run at a time, shared by the requests
    // that arrive while it is under way (deps.cpp).
    common::Result<common::Json> dependencies();
    struct {
        std::mutex mu;  // guards active and running
        bool active = false;
        std::shared_future<common::Result<common::Json>> running;
    } deps;

    // ---- updates, installs and components (updates_api.cpp, install_api.cpp,
    // components_api.cpp) ----
    // The saved update checks: component name → entry (updates_api.cpp),
    // read from the manifest at first use. updateMu guards both.
    std::mutex updateMu;
    std::map<std::string, common::Json> updateCache;
    bool updateCacheLoaded = false;
    // Seams for tests: the clock of the update checks (empty: the system
    // clock) and the self-update's settings (empty: the build's).
    std::function<std::chrono::system_clock::time_point()> updateClock;
    std::function<selfupdate::Settings()> selfUpdateSettings;

    // Guards installingProjects and installingDBs: the projects an app
    // install runs in, and the databases those installs use, from the
    // install's start until its job ends.
    std::mutex installMu;
    std::set<std::string> installingProjects;
    std::set<std::string> installingDBs;
    // One install per component at a time: a second waits for the first.
    // componentMu guards the map; each entry is held for a whole install.
    std::mutex componentMu;
    std::map<std::string, std::shared_ptr<std::mutex>> componentLocks;

    // ---- the MCP endpoint (mcp_endpoint.cpp, mcp_tools.cpp) ----
    // Brings the listener in line with the settings mcpEnabled and mcpPort:
    // at desktop start, after a settings save and after a token renewal.
    void ApplyMCP();
    // Stops the listener (window shutdown). Returns within about 2 s even
    // while a tool waits for the user's approval (it counts as declined).
    void StopMCP();
    void stopMCPLocked();
    // {enabled, running, port, url, token (only while enabled), error}.
    common::Json MCPStatusNow();
    // The token, made when the file is missing or shorter than 32 bytes.
    common::Result<std::string> mcpToken();
    // A new token, stored in place of the old one.
    common::Result<std::string> regenerateMCPToken();
    // One activity line into the "mcp" log.
    void mcpLog(std::string_view level, std::string_view logger, std::string_view msg,
                const common::Json& extras = common::Json::object());
    // The end of a listener that stopped serving by itself: logged, and
    // when it is still the current one, gone with its failure as the error.
    void mcpServeEnded(const std::shared_ptr<mcp::Endpoint>& endpoint, const common::Error& failure);
    // Tells the desktop about a change an agent made (OnMCPActivity).
    void notifyMCP(const std::string& line);
    // The user's answer through WithdrawableConfirmMCP or ConfirmMCP; false
    // without a hook, and false once stop is signalled (the listener is
    // stopping or the caller left), which also withdraws the question.
    bool confirmMCP(const std::string& title, const std::string& message, std::stop_token stop = {});
    // Names of the services whose pid file in the runtime folder names a live
    // process (caddy, mariadb, php-8.2, tunnel-shop, ...).
    std::set<std::string> runningServices();

    // Guards mcp.
    std::mutex mcpMu;
    struct MCPState {
        std::unique_ptr<common::http::Server> srv;
        std::shared_ptr<mcp::Endpoint> endpoint;
        int port = 0;
        std::string err;
        // A listener that ended by itself, shut down by the next start or stop
        // (its own thread cannot).
        std::unique_ptr<common::http::Server> ended;
    } mcp;
    // Serialises the token file's read-or-create and its renewal, so a status
    // read and a listener start never see two different new tokens.
    std::mutex mcpTokenMu;
};

}  // namespace tamberlode::webui
