// The MCP tools of the control panel, registered in catalogue order, and the
// helpers every tool shares.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp.hpp"
#include "webui/api.hpp"
#include "webui/webui.hpp"

namespace tamberlode::webui {

// Every tool of the endpoint, bound to server.
std::vector<mcp::Tool> mcpTools(Server& server);

// caddy, mariadb, mailpit, redis, or php-<digits>(.<digits>)*.
bool validServiceName(std::string_view name);
// "Caddy", "MariaDB", "Mailpit", "Redis", "PHP 8.4"; other names unchanged.
std::string serviceDisplayName(std::string_view name);
// (started, stopped): names only in after, names only in before; sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> serviceChange(const std::set<std::string>& before,
                                                                            const std::set<std::string>& after);
// " (started a, b; stopped c)", or "" when nothing changed.
std::string serviceChangeNote(const std::vector<std::string>& started, const std::vector<std::string>& stopped);

inline constexpr std::string_view kUserDeclined =
    "the user declined this in Tamberlode \u2014 don't retry unless they ask you to";

// The record of get_project, the started/stopped fields, and get_project's
// answer for one project.
const mcp::Record& mcpProjectDetailRecord();
std::span<const mcp::Field> mcpServiceChangeFields();
common::Result<common::Json> mcpGetProject(Server& server, const std::string& name);

// ---- the tool groups after the core tools, each in a file of its own ----

// create_project, update_project, remove_project, set_project_db, then the
// database tools (mcp_tools_projects.cpp).
void registerMCPProjectTools(Server& server, std::vector<mcp::Tool>& tools);
// Applies a saved project change: the light sync, with the hosts file only
// when hosts is true. Tests replace it.
extern std::function<actionResult(Server& server, manifest::Manifest& manifest, bool hosts)> mcpApply;
ApplyChange mcpApplier(Server& server, bool hosts);
// Empty, or one to three dot-separated digit groups.
common::Status mcpCheckPin(std::string_view label, std::string_view value);
// Letters, digits and underscore.
common::Status mcpCheckDBName(std::string_view name);
// "" (plain, none, empty), "wordpress" or "laravel", any case, trimmed.
common::Result<std::string> mcpPreset(std::string_view value);
// A relative root inside the home, cleaned.
common::Result<std::string> mcpCheckRoot(std::string_view root);
// "<error> — nothing was changed; fix that value and call <tool> again".
common::Error mcpChangeError(std::string_view tool, const common::Error& error);
// Under .test or .localhost (or one of those names).
bool localHostName(std::string_view host);
// Same length and equal pairs, ignoring case.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);
// update_project's arguments over the current project.
common::Result<manifest::Project> mcpUpdateMerge(const common::Json& args, const manifest::Project& current);

// create_database, drop_database, import_database, export_database
// (mcp_tools_db.cpp).
void registerMCPDatabaseTools(Server& server, std::vector<mcp::Tool>& tools);
// mcpCheckDBName, and none of MariaDB's own schemas.
common::Status mcpCheckUserDB(std::string_view name);
// "gz", "zip" or "sql" by the path's ending (any case).
std::optional<std::string> mcpDumpExt(std::string_view path);

// get_php_settings, set_php_settings, set_xdebug, then the app, job and
// tunnel tools (mcp_tools_php.cpp).
void registerMCPPHPTools(Server& server, std::vector<mcp::Tool>& tools);
// The tunable settings' keys joined with ", ".
std::string mcpPHPSettingKeys();
// get_php_settings' answer for an installed version.
common::Result<common::Json> mcpPHPSettingsView(Server& server, const std::string& version);

// list_app_versions, install_app, get_job, start_tunnel, stop_tunnel
// (mcp_tools_apps.cpp).
void registerMCPAppTools(Server& server, std::vector<mcp::Tool>& tools);
// "wordpress" or "laravel" exactly, else "unknown app %q — …".
common::Status mcpCheckApp(std::string_view app);
// "WordPress", "Laravel".
std::string_view appLabel(std::string_view app);

// db_query, wp, list_mail, get_mail (mcp_tools_dev.cpp).
void registerMCPDevTools(Server& server, std::vector<mcp::Tool>& tools);
// Whether a WP-CLI command changes the site (true: the user is asked first),
// or why it is refused.
common::Result<bool> classifyWP(const std::vector<std::string>& args);
// "wp" and the arguments, each quoted for a shell when it needs it.
std::string wpCommandLine(const std::vector<std::string>& args);
// text with control, format and direction characters (and invalid bytes)
// written as escapes, so a question to the user shows what will run.
std::string visibleText(std::string_view text);
// Where Mailpit's HTTP API is reached ("http://127.0.0.1:8025/mailpit/api/v1/").
extern std::string mailpitAPIBase;

// A question to the user keeps this many bytes of its start and of its end;
// an activity line about a command, these.
inline constexpr std::size_t kQuestionHead = 2000;
inline constexpr std::size_t kQuestionTail = 1000;
inline constexpr std::size_t kActivityHead = 300;
inline constexpr std::size_t kActivityTail = 200;

// Texts from outside of unbounded size are cut to this many bytes.
inline constexpr std::size_t kMaxToolText = 1 << 20;

}  // namespace tamberlode::webui
