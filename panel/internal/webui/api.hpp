// What every handler file of the control API uses: the route row, body caps,
// the reply helpers and the action result.
//
// Replies. Every answer the page reads is JSON: compact, one trailing
// newline, records in field order (common::Json keeps insertion order; build
// ad-hoc maps through std::map so their keys come out sorted), an unfilled
// list as null and an empty-but-made one as [].
//   writeJSON(value)           200 application/json
//   writeJSON(value, status)   the same with another status
//   writeError(error)          500 {"error": text}; writeError(text, 404) for another status
//   writeAction(result)        200 {"steps": [...]|null, "error": text (left out when empty)}
//   Response::Error(405, "POST only")   plain text with a newline (wrong method, refusals)
// A handler that throws is answered 500 {"error": "internal error: …"}, so a
// value that cannot be encoded never becomes an empty 200.
//
// Bodies. Every route has a cap (BodyCap): by default JSONBody, 64 KiB, a
// longer body answered 413 {"error": "request body too large"} without being
// read. Truncate(n) hands the handler only the first n bytes (the rest is
// never read), so a longer JSON body fails to decode ("decoding request: …").
// A route that must answer an oversized body itself registers Truncate(cap + 1)
// and tests request.body.size() > cap. decodeRequest parses a body with a
// nesting limit.
//
// Streamed replies (downloads). Set Response::stream to a function that
// writes the body piece by piece through BodyWriter::Write (false: the client
// is gone, stop) after the headers (Content-Type, Content-Disposition; no
// Content-Length when unknown). A failure midway throws from the function:
// the test listener then resets the connection and the window's scheme ends
// the reply as a stream error, so a cut download never looks whole. The
// function runs on the request's worker thread after the headers are sent;
// it may take long but must not touch the window.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "dbadmin/dbadmin.hpp"
#include "phpconf/phpconf.hpp"
#include "webui/webui.hpp"

namespace tamberlode::webui {

using Progress = std::function<void(std::string_view line)>;

// ---- routes ----

struct BodyCap {
    std::uint64_t bytes = 64 << 10;
    bool truncate = false;
};
inline constexpr BodyCap JSONBody{};
constexpr BodyCap Truncate(std::uint64_t bytes) { return {bytes, true}; }
constexpr BodyCap Refuse(std::uint64_t bytes) { return {bytes, false}; }

using RouteHandler = Response (*)(Server& server, const Request& request);

// One row of the route table: "[METHOD ]/path" as common::http::Router takes
// it ("any /path" or "/path" for every method; GET also answers HEAD).
struct Route {
    std::string_view pattern;
    RouteHandler handler;
    BodyCap cap = JSONBody;
};

// ---- replies ----

Response writeJSON(const common::Json& value, int status = 200);
Response writeError(const common::Error& error, int status = 500);
Response writeError(std::string_view text, int status = 500);

// The reply of the stack actions and several others.
struct actionResult {
    std::vector<std::string> steps;  // null in JSON when nothing was reported
    std::string error;               // left out when empty

    // Appends each line to steps (call it from one thread at a time).
    Progress progress();
};
common::Json ToJson(const actionResult& result);
Response writeAction(const actionResult& result);
// Runs action with a progress that collects its lines; its error goes into
// the result's error.
actionResult runAction(const std::function<common::Status(const Progress&)>& action);

// The body as JSON; "decoding request: …" when it does not parse or nests
// deeper than 64 levels.
common::Result<common::Json> decodeRequest(const Request& request);

// ---- project and PHP version helpers (helpers.cpp) ----
// Each loads the manifest afresh when it needs it; none keeps state.

// The project's folder: an absolute root as given, a relative one under the home.
std::string projectRoot(const manifest::Manifest& manifest, const manifest::Project& project);
// Whether the pid file's first entry is a live process (reconcile::trackedAlive).
bool trackedAlive(const std::string& pid_file);
// True when the folder holds only names beginning with "." or does not
// exist; false when it cannot be opened for another reason.
bool rootIsEmpty(const std::string& folder);
// The php.ini of an installed version or branch, created when missing;
// "invalid PHP version %q" for a malformed text.
common::Result<std::string> phpIniPathFor(std::string_view version);
// The installed version folder a version or branch text means (a folder
// named exactly like the text wins), or an error an agent can act on.
common::Result<std::string> mcpResolvePHP(std::string_view version);
// "php-<version>", then "php-<pin>" for each distinct project pin (in
// project name order) that resolves to exactly that installed version.
std::vector<std::string> phpPoolNames(const Server& server, std::string_view version);
// Restarts (one locked step each) every running pool of phpPoolNames; whether any was
// restarted, and the first error.
struct PoolRestart {
    bool restarted = false;
    common::Status status;
};
PoolRestart restartPHPPools(const Server& server, std::string_view version);
// restartPHPPools of the installed version the text resolves to (the text
// itself when it resolves to none).
PoolRestart restartPHPIfRunning(const Server& server, std::string_view version);
// Whether any pool of phpPoolNames runs.
bool mcpPHPRunning(const Server& server, std::string_view version);

// ---- status document (stack.cpp) ----
// Shared by the control API's routes and the MCP tools; it reads files and
// checks processes only.

// The status document: projects, localhostUrl, caddy, mariadb, mailpit,
// redis, php, logs, version, wwwDir, mailpitURL, caddyConfigError. Without
// with_projects, projects is null and no project's folder is looked at.
common::Json BuildStatus(const manifest::Manifest& manifest, bool with_projects = true);
// DumpJson(BuildStatus(manifest)), written without building the project list
// as a document.
std::string BuildStatusText(const manifest::Manifest& manifest);

// ---- logs (logs.cpp), shared with the MCP tools ----

// Every log is read backwards from its end, at most this many bytes of it.
inline constexpr std::uint64_t kLogBudget = 32 << 20;
// A longer line keeps its first kLongestLogLine bytes followed by the marker.
inline constexpr std::size_t kLongestLogLine = 1 << 20;
inline constexpr std::string_view kLineCutMarker = " \u2026 [line cut: longer than 1 MiB]";

// Whether the "mcp" log is offered: MCP is on, or its file exists.
bool mcpLogVisible(const manifest::Manifest& manifest);
// caddy, mariadb, mailpit, redis, php-<pin> per distinct pin (in project
// name order), then mcp when visible.
std::vector<std::string> LogNames(const manifest::Manifest& manifest);
// The last lines of a service log that contain contains (any case); a
// missing file is empty; "unknown log %q" for a name not in LogNames.
common::Result<std::string> TailLogMatching(const manifest::Manifest& manifest, std::string_view name,
                                            std::int64_t lines, std::string_view contains);
// [{id, label, path, available}] of php, requests and (for WordPress) debug.
common::Result<common::Json> ProjectLogSources(const manifest::Manifest& manifest, std::string_view project);
common::Result<std::string> tailProjectLogMatching(const manifest::Manifest& manifest, std::string_view project,
                                                   std::string_view source, std::int64_t lines,
                                                   std::string_view contains);
// The last lines of a file (keep, when set, chooses the lines counted),
// joined with line feeds; a missing file is empty. A carriage return before
// a line feed is dropped. Only the last budget bytes are read; a line whose
// start lies before them is left out. bytes_read, when given, gets how many
// bytes were read. Only a regular file is read, never through a link at
// its last step and never waiting for a writer (a named pipe is an error);
// within, when set, is a folder the file must really lie in.
common::Result<std::string> tailFileCounted(const std::string& path, std::int64_t lines,
                                            const std::function<bool(std::string_view)>& keep = {},
                                            std::uint64_t* bytes_read = nullptr,
                                            std::uint64_t budget = kLogBudget, std::string_view within = {});
// The log file opened for reading as tailFileCounted reads it; an empty
// descriptor (-1) when it does not exist.
common::Result<common::Descriptor> openLogFile(const std::string& path, std::string_view within = {});
common::Result<std::string> tailFile(const std::string& path, int lines,
                                     const std::function<bool(std::string_view)>& keep = {});

// ---- WordPress plug-ins (sharing.cpp) ----

struct WPProject {
    std::string root;  // the project's folder
    std::string php;   // its PHP version, or the default one when it has none
};
// "project %q not found", "project %q is not a WordPress site".
common::Result<WPProject> wpProject(const Server& server, const std::string& name);

// ---- quick tunnels (tunnels.cpp), shared with the MCP tunnel tools ----

// "https" when the stack's site certificate exists, else "http".
std::string siteScheme(const manifest::Manifest& manifest);
struct TunnelTarget {
    manifest::Manifest manifest;
    manifest::Project project;
};
// The project ("project %q not found") with Caddy running ("Caddy is not
// running — start the stack before sharing a project").
common::Result<TunnelTarget> startTunnelPrecheck(Server& server, const std::string& name);
struct TunnelStart {
    std::string url;
    std::string warning;  // the WordPress address plug-in could not be written
};
// Starts the project's quick tunnel and, for a WordPress site, writes the
// plug-in that makes it answer under the public address.
common::Result<TunnelStart> startTunnel(Server& server, const std::string& name);
// Stops the project's tunnel (none is success) and removes the WordPress
// plug-in; gives the removal's failure as a warning text.
common::Result<std::string> stopTunnel(Server& server, const std::string& name);
// ---- dependencies document (deps.cpp) ----

// {version: {supported, installed, enabled}} of Xdebug for each version.
common::Json xdebugStates(const std::vector<std::string>& versions);

// ---- stack actions (actions.cpp): validServiceName is in mcp_tools.hpp ----

// ---- project changes (projects.cpp), shared with the MCP project tools ----
// Each holds server.mutateMu from loading the manifest to the end of apply;
// apply, edit and precheck must not take it. On failure nothing is applied.

using ApplyChange = std::function<actionResult(manifest::Manifest& manifest)>;
using EditProject = std::function<common::Result<manifest::Project>(const manifest::Project& current)>;
using PrecheckRemoval = std::function<common::Status(const manifest::Manifest& manifest)>;
struct ProjectChange {
    manifest::Project project;  // as saved, read back after apply
    actionResult sync;
};
// A folder that cannot be made leaves the project saved and answers
// "project %q was saved, but creating its folder failed: …".
common::Result<ProjectChange> createProject(Server& server, const std::string& name, const ApplyChange& apply,
                                            const manifest::Project& project);
common::Result<ProjectChange> updateProject(Server& server, const std::string& name, const EditProject& edit,
                                            const ApplyChange& apply);
common::Result<actionResult> removeProject(Server& server, const std::string& name, const PrecheckRemoval& precheck,
                                           const ApplyChange& apply);
// The light sync with the hosts file left alone; never fails on its own.
actionResult syncLight(manifest::Manifest& manifest);
// The project record with its field names as keys (Root, Host, Aliases, ...).
common::Json ProjectRecordJson(const manifest::Project& project);
// ---- databases (databases.cpp), shared with the MCP database tools ----

// The answer of the database list and the content of its saved copy.
struct dbListing {
    std::vector<std::string> databases;
    std::map<std::string, dbadmin::Stats> stats;
    bool statsKnown = false;
    bool cached = false;
    bool unreachable = false;
    std::string error;
};

// The most one import chunk may carry.
inline constexpr std::uint64_t kChunkLimit = 32 << 20;

// Uploads are staged in "uploads" of the home's runtime folder (mode 0700).
std::string uploadStagingFolder(const Server& server);
// The staging file of an upload id ("invalid uploadId" unless it is 1 to 128
// letters, digits, "_" or "-"); creates the folder and checks it is ours.
common::Result<std::string> uploadPathFor(const Server& server, std::string_view upload_id);

std::string databasesCachePath(const Server& server);
// The saved copy with cached set; an unreadable one is an empty listing.
dbListing readDatabasesCache(const Server& server);
// Replaces the saved copy (by rename); failures are silent.
void writeDatabasesCache(const Server& server, const dbListing& listing);
// Live names with the saved stats of those names; saves the result.
common::Result<dbListing> listDatabasesLive(Server& server);
// Live counts and sizes; saves them with statsKnown.
common::Result<std::map<std::string, dbadmin::Stats>> databaseStatsLive(Server& server);
common::Status refreshDatabasesLive(Server& server);
// Asks for a background refresh and returns at once; requests made while
// one runs cause exactly one more after it.
void refreshDatabasesCache(Server& server);
// Refreshes the saved copy after every MariaDB start (a new pid file) until
// done is requested; runs once per server.
void StartDatabaseCacheWarmer(Server& server, std::stop_token done);

// Creates the database when missing and imports the dump at path; filename
// picks the format. A stop request ends either step with an error wrapping
// dbadmin::ErrStopped.
common::Status importDumpFile(std::string_view name, std::string_view filename, const std::string& path,
                              std::stop_token stop = {});
// Posts "Import finished" or "Import failed" through the server's Notify.
void notifyImportDone(const Server& server, std::string_view name, std::string_view filename, bool by_agent,
                      const common::Status& result);
// Dumps into a temporary file beside path, then renames it onto path; a
// failure, or a stop request before the rename, leaves path as it was and
// no temporary file. Gives the size.
common::Result<std::int64_t> exportDatabaseToFile(std::string_view name, std::string_view format,
                                                  const std::string& path, std::stop_token stop = {});

// ---- PHP settings, workers, defaults and Xdebug (php_api.cpp) ----
// Shared with the MCP PHP tools. A version text is resolved to its installed
// folder once (resolvePHPTarget) and the folder is what is passed on.

// An installed PHP version: its folder's name and its php.ini (created when
// missing).
struct PHPTarget {
    std::string version;
    std::string ini;
};
// "invalid PHP version %q" for a malformed text, the not-installed error of
// the version folders for one that names no installed folder.
common::Result<PHPTarget> resolvePHPTarget(std::string_view version);
// {workers, default, max, recommended, activeVersions, machine, overrides}.
common::Json workersFor(const manifest::Manifest& manifest);
// Switches Xdebug's extension line and its settings block in one version's
// php.ini; the caller holds server.phpIniMu.
common::Status setXdebug(const PHPTarget& target, const phpconf::XdebugConfig& config);
// Switches Xdebug off on every other installed version whose php.ini loads
// it, restarting their running pools; the versions turned off, also those
// before a failure. The caller holds server.phpIniMu.
struct TurnedOff {
    std::vector<std::string> versions;
    common::Status status;
};
TurnedOff enforceXdebugExclusive(Server& server, std::string_view keep);
// Checks the settings, builds Xdebug when it is switched on and missing
// (outside the lock), then under server.phpIniMu turns it off elsewhere and
// switches this version. Restarts none of this version's pools.
struct XdebugChange {
    std::string installedVersion;         // the Xdebug version built, or ""
    std::vector<std::string> disabledOn;  // versions turned off
    std::vector<std::string> steps;       // the build's progress lines
    std::optional<common::Error> error;
};
XdebugChange applyXdebug(Server& server, const PHPTarget& target, const phpconf::XdebugConfig& config);
XdebugChange applyXdebug(Server& server, std::string_view version, const phpconf::XdebugConfig& config);

// ---- settings and status bar layout (settings_api.cpp) ----

// One entry of the status bar layout (the manifest section "dock").
struct statusBarNode {
    std::string type;  // "item" or "group"
    std::string id;
    std::string label;                  // left out when empty
    std::string icon;                   // left out when empty
    std::vector<std::string> children;  // left out when empty
};
struct statusBarLayout {
    std::vector<statusBarNode> items;
    std::vector<std::string> hidden;  // left out when empty

    // The first violation of the limits, or success.
    common::Status validate() const;
};
common::Json ToJson(const statusBarLayout& layout);
common::Status DecodeJson(const common::Json& json, statusBarNode& node, std::string_view field);
common::Status DecodeJson(const common::Json& json, statusBarLayout& layout, std::string_view field);

// ---- git settings (git_api.cpp) ----

// The git state of the page: availability, the managed keys' values, the
// global trust list and the case-sensitivity counts.
common::Json gitState(const Server& server);

}  // namespace tamberlode::webui
