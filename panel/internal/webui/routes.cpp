// The one route table of the control API, read top to bottom. Each concern's
// handlers are declared under its heading and defined in its own file.
#include "webui/routes.hpp"

namespace tamberlode::webui {

// ---- static.cpp: the page, the application icon, the component logos ----
Response handleStatic(Server& server, const Request& request);
// More specific than "any /", so a GET of the icon lands here, while a POST to the same path still
// goes to handleStatic.
Response handleIcon(Server& server, const Request& request);
// The pattern ends in a slash and so covers the paths beneath it: GET /logos/redis.png and the
// listing at GET /logos/ both arrive here.
Response handleLogos(Server& server, const Request& request);

// ---- quit.cpp ----
Response handleQuit(Server& server, const Request& request);

// ---- open.cpp ----
Response handleOpen(Server& server, const Request& request);

// ---- jobs.cpp ----
Response handleJob(Server& server, const Request& request);

// ---- mcp_endpoint.cpp ----
Response handleMCPGet(Server& server, const Request& request);
Response handleMCPToken(Server& server, const Request& request);
// ---- status.cpp ----
Response handleStatus(Server& server, const Request& request);

// ---- deps.cpp ----
Response handleDependencies(Server& server, const Request& request);
// Registered for every method under a fixed path. The {version} patterns do not compete with it,
// as they all have one more segment.
Response handlePHPAvailable(Server& server, const Request& request);
// Takes GET only. A DELETE of the same path matches the {version} pattern instead and reaches
// handleNodeRemove with "available" as the version.
Response handleNodeAvailable(Server& server, const Request& request);
Response handleNodeRemove(Server& server, const Request& request);

// ---- actions.cpp ----
Response handleSync(Server& server, const Request& request);
// The method is part of the pattern, so a GET falls through to the file server and gets 404, not
// the 405 that handleSync gives.
Response handleDetect(Server& server, const Request& request);
// Takes every method, so the handler itself has to refuse the wrong ones; a PUT is expected to get
// 405.
Response handleDoctor(Server& server, const Request& request);
Response handleStop(Server& server, const Request& request);
Response handleDismissCaddyConfigError(Server& server, const Request& request);
// One path serves two methods, POST and DELETE, and the handler tells them apart; a GET is
// expected to get 405 with a text naming both.
Response handleTrust(Server& server, const Request& request);
Response handleService(Server& server, const Request& request);

// ---- sharing.cpp ----
Response handleListPlugins(Server& server, const Request& request);
// The one route with two path parameters, the project name and the plugin.
Response handleSetPlugin(Server& server, const Request& request);
// Lists under /api/tunnels without a project, while starting and stopping a tunnel go through the
// project's own path.
Response handleListTunnels(Server& server, const Request& request);
Response handleStartTunnel(Server& server, const Request& request);
// Shares its path with handleStartTunnel; DELETE stops what POST starts.
Response handleStopTunnel(Server& server, const Request& request);

// ---- projects.cpp ----
Response handleListProjects(Server& server, const Request& request);
// Shares /api/projects with the listing and is chosen by POST alone. The path carries no name
// here, unlike in the update and delete routes.
Response handleCreateProject(Server& server, const Request& request);
Response handleUpdateProject(Server& server, const Request& request);
Response handleDeleteProject(Server& server, const Request& request);

// ---- updates_api.cpp, install_api.cpp, components_api.cpp ----
Response handleInstall(Server& server, const Request& request);
Response handleUpdates(Server& server, const Request& request);
Response handleSelfUpdate(Server& server, const Request& request);
// The path has no version, whereas the uninstall route takes it as a path segment.
Response handlePHPUpgrade(Server& server, const Request& request);
Response handlePHPUninstall(Server& server, const Request& request);
Response handleBrewTap(Server& server, const Request& request);
Response handleBrewUpdate(Server& server, const Request& request);
Response handleAppVersions(Server& server, const Request& request);
// Installs for the project named in the path; /api/install is a separate route with its own
// handler.
Response handleStartInstall(Server& server, const Request& request);
Response handleChangelog(Server& server, const Request& request);
// ---- logs.cpp ----
Response handleLogs(Server& server, const Request& request);
// The project is not part of this path, so the {name} parameter of the project routes is not
// available here.
Response handleProjectLogs(Server& server, const Request& request);

// ---- php_api.cpp, settings_api.cpp, git_api.cpp ----
Response handlePHPSettingsGet(Server& server, const Request& request);
// The table gives no cap for this route, so the default applies: up to 64 KiB passes and a longer
// body gets 413.
Response handlePHPSettingsPut(Server& server, const Request& request);
Response handlePHPIniGet(Server& server, const Request& request);
// Raises the cap to 1 << 20 bytes (1,048,576), sixteen times the default of 65,536, so larger ini
// files fit.
Response handlePHPIniPut(Server& server, const Request& request);
Response handleWorkersGet(Server& server, const Request& request);
// Truncate cuts the body at 1024 bytes instead of refusing it. A longer JSON text therefore
// arrives incomplete and shows up as a decoding error, not as a 413.
Response handleWorkersPut(Server& server, const Request& request);
Response handlePHPDefaultsGet(Server& server, const Request& request);
Response handlePHPDefaultsPut(Server& server, const Request& request);
Response handleXdebugPut(Server& server, const Request& request);
Response handleSettingsGet(Server& server, const Request& request);
// Cut at 8192 bytes. A 9000-character value loses its closing quote and brace on the way and fails
// to parse.
Response handleSettingsPut(Server& server, const Request& request);
Response handleStatusBarGet(Server& server, const Request& request);
// The cap of 65536 equals the default in size but differs in effect: the excess is cut off and the
// handler still runs.
Response handleStatusBarPut(Server& server, const Request& request);
Response handleGitGet(Server& server, const Request& request);
// Cut at 4096 bytes; the two narrower git routes below it in the table get 1024 each.
Response handleGitPut(Server& server, const Request& request);
Response handleGitTrust(Server& server, const Request& request);
Response handleGitCase(Server& server, const Request& request);
// ---- databases.cpp ----
Response handleListDatabases(Server& server, const Request& request);
// The literal "stats" hides no database of that name, because no GET route ends in a bare {name};
// DELETE /api/databases/stats still goes to handleDropDatabase.
Response handleDatabaseStats(Server& server, const Request& request);
Response handleCreateDatabase(Server& server, const Request& request);
Response handleDropDatabase(Server& server, const Request& request);
// The cap is kChunkLimit + 1, so the handler can tell a full chunk from an oversized one: exactly
// kChunkLimit bytes arrive whole, anything longer arrives one byte over the limit. A cap of
// kChunkLimit would make the two look alike.
Response handleImportChunk(Server& server, const Request& request);
Response handleImportFinish(Server& server, const Request& request);
Response handleExportDatabase(Server& server, const Request& request);
// A POST with a path of its own, next to the plain GET export of the same database.
Response handleExportDatabaseToFile(Server& server, const Request& request);

namespace {

// A pattern without a method ("any /path") takes every method; the most
// specific matching pattern wins; a request no other pattern takes under its
// method reaches the page's file server ("any /") and gets its 404.
const Route kRoutes[] = {
    {"any /", handleStatic},
    {"GET /appicon.png", handleIcon},
    {"GET /logos/", handleLogos},
    {"any /api/quit", handleQuit},
    {"POST /api/open", handleOpen},
    {"GET /api/jobs/{id}", handleJob},
    {"any /api/install", handleInstall},
    {"GET /api/updates", handleUpdates},
    {"POST /api/self-update", handleSelfUpdate},
    {"POST /api/php/upgrade", handlePHPUpgrade},
    {"POST /api/php/{version}/uninstall", handlePHPUninstall},
    {"POST /api/brew/tap", handleBrewTap},
    {"POST /api/brew/update", handleBrewUpdate},
    {"GET /api/apps/{app}/versions", handleAppVersions},
    {"POST /api/projects/{name}/install", handleStartInstall},
    {"GET /api/changelog", handleChangelog},
    {"GET /api/mcp", handleMCPGet},
    {"POST /api/mcp/token", handleMCPToken},
    {"any /api/status", handleStatus},
    {"any /api/sync", handleSync},
    {"POST /api/detect", handleDetect},
    {"any /api/doctor", handleDoctor},
    {"any /api/stop", handleStop},
    {"POST /api/caddy-config-error/dismiss", handleDismissCaddyConfigError},
    {"any /api/trust", handleTrust},
    {"POST /api/service", handleService},
    {"any /api/dependencies", handleDependencies},
    {"any /api/php/available", handlePHPAvailable},
    {"GET /api/node/available", handleNodeAvailable},
    {"DELETE /api/node/{version}", handleNodeRemove},
    {"GET /api/projects", handleListProjects},
    {"POST /api/projects", handleCreateProject},
    {"PUT /api/projects/{name}", handleUpdateProject},
    {"DELETE /api/projects/{name}", handleDeleteProject},
    {"GET /api/php/{version}/settings", handlePHPSettingsGet},
    {"PUT /api/php/{version}/settings", handlePHPSettingsPut},
    {"GET /api/php/{version}/ini", handlePHPIniGet},
    {"PUT /api/php/{version}/ini", handlePHPIniPut, Refuse(1 << 20)},
    {"GET /api/php/workers", handleWorkersGet},
    {"PUT /api/php/workers", handleWorkersPut, Truncate(1024)},
    {"GET /api/php/defaults", handlePHPDefaultsGet},
    {"PUT /api/php/defaults", handlePHPDefaultsPut, Truncate(8192)},
    {"PUT /api/php/{version}/xdebug", handleXdebugPut},
    {"GET /api/settings", handleSettingsGet},
    {"PUT /api/settings", handleSettingsPut, Truncate(8192)},
    {"GET /api/statusbar", handleStatusBarGet},
    {"PUT /api/statusbar", handleStatusBarPut, Truncate(65536)},
    {"GET /api/git", handleGitGet},
    {"PUT /api/git", handleGitPut, Truncate(4096)},
    {"PUT /api/git/trust", handleGitTrust, Truncate(1024)},
    {"PUT /api/git/case", handleGitCase, Truncate(1024)},
    {"any /api/logs", handleLogs},
    {"GET /api/project-logs", handleProjectLogs},
    {"GET /api/databases", handleListDatabases},
    {"GET /api/databases/stats", handleDatabaseStats},
    {"POST /api/databases", handleCreateDatabase},
    {"DELETE /api/databases/{name}", handleDropDatabase},
    {"POST /api/databases/{name}/import/chunk", handleImportChunk, Truncate(kChunkLimit + 1)},
    {"POST /api/databases/{name}/import/finish", handleImportFinish},
    {"GET /api/databases/{name}/export", handleExportDatabase},
    {"POST /api/databases/{name}/export-to-file", handleExportDatabaseToFile},
    {"GET /api/projects/{name}/plugins", handleListPlugins},
    {"PUT /api/projects/{name}/plugins/{plugin}", handleSetPlugin},
    {"GET /api/tunnels", handleListTunnels},
    {"POST /api/projects/{name}/tunnel", handleStartTunnel},
    {"DELETE /api/projects/{name}/tunnel", handleStopTunnel},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and the caller owns nothing. The order of entries carries no meaning for matching, as the most
// specific pattern wins; a new route can go wherever it reads best.
std::span<const Route> routeTable() { return kRoutes; }

}  // namespace tamberlode::webui
