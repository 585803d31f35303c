// The MCP endpoint's life: listener start, stop and port change, the access
// token file, the status record and the token renewal route.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "settings/settings.hpp"
#include "version/version.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

namespace {

constexpr std::string_view kInstructions =
    "Tamberlode is a local web development environment: Caddy, PHP and MariaDB, with optional Redis and "
    "Mailpit, for WordPress, Laravel and plain-PHP sites. Each project is served at https://<name>.test from its "
    "own folder with its own PHP version, all declared in tamberlode.yaml.\n\n"
    "Start with list_projects or get_project: they give a site's folder, URL, PHP version and database. For a "
    "failing site, call read_log with the project and source php (its PHP errors), requests (its access log with "
    "status codes) or debug (WordPress's debug.log); the caddy and php-<version> logs cover the servers "
    "themselves. status shows what runs; start_service, stop_service, stop_all and sync change it. Creating or "
    "editing a project starts the stack when it is not running, and the reply's started field lists exactly what "
    "came up.\n\n"
    "create_project and update_project manage sites (update changes only the fields you pass). Databases use the "
    "root account with no password on 127.0.0.1:3306. get_php_settings, set_php_settings and set_xdebug tune PHP "
    "per version. install_app sets up WordPress or Laravel in an empty project as a background job; poll it with "
    "get_job.\n\n"
    "Inside a site: db_query runs one read-only SQL statement (pass the project's db as database); wp runs WP-CLI "
    "in a WordPress project, reading commands at once and others only after the user agrees; list_mail and "
    "get_mail read what Mailpit caught, which is how to check a site's e-mails such as a password-reset link.\n\n"
    "Dropping a database, removing a project, importing over existing tables, exporting over an existing file, "
    "giving a project host names outside .test and .localhost, wp commands that change the site, and start_tunnel "
    "(publishing a site on a public URL) each ask the user in Tamberlode first. When the user "
    "declines, do not retry unless they ask you to. The user sees every change in the Tamberlode window.";

std::string tokenPath(const std::string& manifest) { return common::path::Join(paths::Config(manifest), "mcp-token"); }

std::string mcpURL(int port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

// Reads or replaces the token file; the caller holds mcpTokenMu.
common::Result<std::string> writeNewToken(const std::string& path) {
    std::string token = TRY(common::RandomHex(32));
    TRY(common::MkdirPrivate(std::string(common::path::Dir(path))));
    TRY(common::WriteFileAtomic(path, token + "\n", {.mode = 0600}));
    ::chmod(path.c_str(), 0600);
    return token;
}

// The manifest's path for the token file and the activity log, which sit
// beside it: also when the manifest cannot be read, so that a token renewal
// still replaces the token (and says so) while the endpoint is off.
common::Result<std::string> endpointManifest(const Server& server) {
    auto path = server.manifestPath();
    if (path || server.ManifestPath.empty()) return path;
    return server.ManifestPath;
}

}  // namespace

bool isAddrInUse(const common::Error& error) {
    return common::ToLower(error.Message()).find("address already in use") != std::string::npos;
}

void Server::mcpLog(std::string_view level, std::string_view logger, std::string_view msg,
                    const common::Json& extras) {
    auto path = endpointManifest(*this);
    if (!path) return;
    mcp::ActivityLog(paths::LogFile(*path, "mcp")).Write(level, logger, msg, extras);
}

common::Result<std::string> Server::mcpToken() {
    std::string manifest = TRY(manifestPath());
    std::string path = tokenPath(manifest);
    std::lock_guard lock(mcpTokenMu);
    auto content = common::ReadFile(path);
    if (!content && !common::IsNotExist(content.error())) return common::Fail(content.error());
    if (content) {
        std::string token(common::TrimSpace(*content));
        if (token.size() >= 32) return token;
    }
    return writeNewToken(path);
}

common::Result<std::string> Server::regenerateMCPToken() {
    std::string manifest = TRY(endpointManifest(*this));
    std::lock_guard lock(mcpTokenMu);
    return writeNewToken(tokenPath(manifest));
}

void Server::stopMCPLocked() {
    if (!mcp.srv) return;
    // Tool calls waiting for the user give up first, so the shutdown's grace
    // is spent only on work that ends by itself.
    if (mcp.endpoint) mcp.endpoint->Stop();
    mcp.srv->Shutdown();
    mcp.srv.reset();
    mcp.endpoint.reset();
    common::Log("mcp: stopped");
    mcpLog("info", "server", "Stopped");
}

void Server::StopMCP() {
    std::lock_guard lock(mcpMu);
    stopMCPLocked();
    mcp.ended.reset();
}

void Server::mcpServeEnded(const std::shared_ptr<mcp::Endpoint>& endpoint, const common::Error& failure) {
    std::string text = failure.Message();
    common::Logf("mcp: serve: {}", text);
    mcpLog("error", "server", "Stopped unexpectedly: " + text);
    // This runs on the listener's own thread, which a stop under mcpMu waits
    // for: while the lock is taken, give up as soon as this listener is
    // being stopped anyway.
    std::unique_lock lock(mcpMu, std::defer_lock);
    while (!lock.try_lock()) {
        if (endpoint->StopToken().stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mcp.endpoint != endpoint || !mcp.srv) return;  // a newer listener is left alone
    endpoint->Stop();
    mcp.ended = std::move(mcp.srv);
    mcp.endpoint.reset();
    mcp.err = text;
}

void Server::ApplyMCP() {
    auto path = manifestPath();
    settings::Settings config = path ? settings::Load(*path) : settings::Defaults();
    std::lock_guard lock(mcpMu);
    mcp.ended.reset();
    if (!config.MCPEnabled) {
        stopMCPLocked();
        mcp.err.clear();
        return;
    }
    if (mcp.srv && mcp.port == config.MCPPort) return;
    stopMCPLocked();
    mcp.err.clear();
    if (path) mcp::ActivityLog(paths::LogFile(*path, "mcp")).Rotate();
    auto token = mcpToken();
    if (!token) {
        mcp.err = "couldn't read or create the access token: " + token.error().Message();
        common::Logf("mcp: {}", mcp.err);
        mcpLog("error", "server", "Couldn't start: " + mcp.err);
        return;
    }
    auto endpoint = std::make_shared<mcp::Endpoint>(
        *token, mcp::Identity{"tamberlode", "Tamberlode", std::string(version::Version), std::string(kInstructions)},
        mcpTools(*this), path ? std::optional(mcp::ActivityLog(paths::LogFile(*path, "mcp"))) : std::nullopt);
    common::http::Router router;
    router.Handle(
        "/",
        [endpoint](const Request& request) { return endpoint->Serve(request); },
        // Bodies a little above the endpoint's cap still reach it, so an
        // oversized request without the token is refused for the token.
        {.max_body = mcp::kMaxBody + 1, .truncate_body = true});
    std::string address = fmt::format("127.0.0.1:{}", config.MCPPort);
    auto server = common::http::Server::Start(
        std::move(router), {.address = "127.0.0.1",
                            .port = static_cast<std::uint16_t>(config.MCPPort),
                            .max_body = mcp::kMaxBody + 1,
                            .shutdown_grace = std::chrono::seconds(2),
                            .body_timeout = mcp::kBodyTimeout,
                            // Origin, token, path and Host are settled from
                            // the head: a client without the token never gets
                            // as far as sending a body.
                            .head_check = [endpoint](const Request& head) { return endpoint->CheckHead(head); },
                            .on_failure = [this, endpoint](const common::Error& failure) {
                                mcpServeEnded(endpoint, failure);
                            }});
    if (!server) {
        mcp.err = isAddrInUse(server.error())
                      ? fmt::format("port {} is already in use by another program \u2014 pick another port",
                                    config.MCPPort)
                      : server.error().Message();
        common::Logf("mcp: listen {}: {}", address, server.error().Message());
        mcpLog("error", "server", "Couldn't start: " + mcp.err, common::Json{{"address", address}});
        return;
    }
    mcp.srv = std::move(*server);
    mcp.endpoint = std::move(endpoint);
    mcp.port = config.MCPPort;
    common::Logf("mcp: listening on http://{}/mcp", address);
    mcpLog("info", "server", "Listening on " + mcpURL(mcp.port));
}

common::Json Server::MCPStatusNow() {
    auto path = manifestPath();
    settings::Settings config = path ? settings::Load(*path) : settings::Defaults();
    bool running;
    int port;
    std::string err;
    {
        std::lock_guard lock(mcpMu);
        running = mcp.srv != nullptr;
        port = running ? mcp.port : config.MCPPort;
        err = mcp.err;
    }
    std::string token;
    if (config.MCPEnabled) {
        if (auto made = mcpToken()) token = *made;
    }
    common::Json status = common::Json::object();
    status["enabled"] = config.MCPEnabled;
    status["running"] = running;
    status["port"] = port;
    status["url"] = mcpURL(port);
    if (!token.empty()) status["token"] = token;
    if (!err.empty()) status["error"] = err;
    return status;
}

Response handleMCPGet(Server& server, const Request&) { return writeJSON(server.MCPStatusNow()); }

Response handleMCPToken(Server& server, const Request&) {
    auto token = server.regenerateMCPToken();
    if (!token) return writeError(token.error());
    server.mcpLog("info", "auth", "Access token regenerated; clients using the old one are refused");
    server.StopMCP();
    server.ApplyMCP();
    return writeJSON(server.MCPStatusNow());
}

}  // namespace tamberlode::webui
