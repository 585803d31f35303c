// The one route table of the control API, read top to bottom. Each concern's
// handlers are declared under its heading and defined in its own file.
#include "webui/routes.hpp"

namespace tamberlode::webui {

// ---- static.cpp: the page, the application icon, the component logos ----
Response handleStatic(Server& server, const Request& request);
Response handleIcon(Server& server, const Request& request);
Response handleLogos(Server& server, const Request& request);

// ---- quit.cpp ----
Response handleQuit(Server& server, const Request& request);

// ---- jobs.cpp ----
Response handleJob(Server& server, const Request& request);

// ---- mcp_endpoint.cpp ----
Response handleMCPGet(Server& server, const Request& request);
Response handleMCPToken(Server& server, const Request& request);

// ---- updates_api.cpp, install_api.cpp, components_api.cpp ----
Response handleInstall(Server& server, const Request& request);
Response handleUpdates(Server& server, const Request& request);
Response handleSelfUpdate(Server& server, const Request& request);
Response handlePHPUpgrade(Server& server, const Request& request);
Response handlePHPUninstall(Server& server, const Request& request);
Response handleBrewTap(Server& server, const Request& request);
Response handleBrewUpdate(Server& server, const Request& request);
Response handleAppVersions(Server& server, const Request& request);
Response handleStartInstall(Server& server, const Request& request);
Response handleChangelog(Server& server, const Request& request);

namespace {

// A pattern without a method ("any /path") takes every method; the most
// specific matching pattern wins; a request no other pattern takes under its
// method reaches the page's file server ("any /") and gets its 404.
const Route kRoutes[] = {
    {"any /", handleStatic},
    {"GET /appicon.png", handleIcon},
    {"GET /logos/", handleLogos},
    {"any /api/quit", handleQuit},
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
};

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

}  // namespace tamberlode::webui
