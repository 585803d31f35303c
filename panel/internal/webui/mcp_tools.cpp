// The core MCP tools: status, projects, logs, diagnostics, databases, sync
// and services. Each reloads the manifest and calls the same services as the
// control API.
#include <dirent.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "diagnose/diagnose.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "reconcile/reconcile.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Field;
using mcp::Kind;
using mcp::Record;

// ---- shared helpers ---------------------------------------------------------

bool validServiceName(std::string_view name) {
    // The length cap comes before the pattern, so an overlong name is refused without running the
    // regular expression. toolSetService relies on this check before it hands the name to
    // reconcile.
    if (name.size() > 64) return false;
    if (name == "caddy" || name == "mariadb" || name == "mailpit" || name == "redis") return true;
    static const RE2 php("php-[0-9]+(\\.[0-9]+)*");
    // FullMatch anchors both ends, so nothing may come before or after the version. php-8 and
    // php-8.3 pass, while php-, php-8. and php-8.3/x are refused.
    return RE2::FullMatch(name, php);
}

// Turns a service name into the wording used in notices to the user: php-8.3 becomes PHP 8.3,
// since substr(4) drops the prefix. A name it doesn't know comes back unchanged.
std::string serviceDisplayName(std::string_view name) {
    if (name == "caddy") return "Caddy";
    if (name == "mariadb") return "MariaDB";
    if (name == "mailpit") return "Mailpit";
    if (name == "redis") return "Redis";
    if (name.starts_with("php-")) return "PHP " + std::string(name.substr(4));
    return std::string(name);
}

std::pair<std::vector<std::string>, std::vector<std::string>> serviceChange(const std::set<std::string>& before,
                                                                            const std::set<std::string>& after) {
    std::vector<std::string> started, stopped;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(stopped));
    return {started, stopped};
}

// Builds the tail of a notice, such as " (started caddy, mariadb; stopped php-8.2)". The leading
// space lets callers append it straight to their text, and with no change the result is empty, so
// the notice ends cleanly.
std::string serviceChangeNote(const std::vector<std::string>& started, const std::vector<std::string>& stopped) {
    std::vector<std::string> parts;
    if (!started.empty()) parts.push_back("started " + common::Join(started, ", "));
    if (!stopped.empty()) parts.push_back("stopped " + common::Join(stopped, ", "));
    if (parts.empty()) return {};
    return " (" + common::Join(parts, "; ") + ")";
}

// Works out what is running from the PID folder rather than from a fixed list, so any live tracked
// process is included, whether or not validServiceName would accept its name. Without a manifest
// path or a readable folder the set is empty, which callers can't tell apart from nothing running.
std::set<std::string> Server::runningServices() {
    std::set<std::string> names;
    auto path = manifestPath();
    if (!path) return names;
    std::string folder = paths::PIDDir(*path);
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return names;
    while (const dirent* entry = ::readdir(directory)) {
        // This view points into the entry readdir returned, which a later call may overwrite. That
        // is why the name is copied into a std::string before the loop moves on.
        std::string_view name = entry->d_name;
        // The size test drops a file called just .pid, which would otherwise give a service with
        // an empty name.
        if (!name.ends_with(".pid") || name.size() <= 4) continue;
        std::string file = common::path::Join(folder, name);
        if (common::IsDir(file)) continue;
        // A PID file alone doesn't count, because it can outlive its process; trackedAlive has the
        // last word. The last four characters are cut off, so php-8.3.pid is reported as php-8.3.
        if (trackedAlive(file)) names.insert(std::string(name.substr(0, name.size() - 4)));
    }
    ::closedir(directory);
    return names;
}

// The activity callback is optional. When none is set the line is dropped and the tool carries on.
void Server::notifyMCP(const std::string& line) {
    if (OnMCPActivity) OnMCPActivity(line);
}

bool Server::confirmMCP(const std::string& title, const std::string& message, std::stop_token stop) {
    // A question the user can read: a long one keeps its start and its end.
    // The answer still stands for everything the caller asked about.
    std::string shown = mcp::clipMiddle(message, kQuestionHead, kQuestionTail);
    // The withdrawable callback is preferred when one is set, and ConfirmMCP is the fallback. Both
    // get the same shortened message and the stop token, so a caller needn't know which one is in
    // place.
    if (WithdrawableConfirmMCP) return mcp::Endpoint::Confirm(WithdrawableConfirmMCP, title, shown, std::move(stop));
    return mcp::Endpoint::Confirm(ConfirmMCP, title, shown, std::move(stop));
}

namespace {

// ---- records ------------------------------------------------------------------

const Record kNoInput{};
const Record kNameInput{{{"name", Kind::String, "project name, as list_projects returns it"}}};
// name and project are alternatives, so neither can be mandatory here; toolReadLog refuses a call
// that gives neither. When both are given, project wins and name is ignored.
const Record kReadLogInput{{
    {"name", Kind::String,
     "a service's log: caddy, mariadb, mailpit, redis, or php-<version> (see list_logs); leave empty when reading a "
     "project's log",
     true},
    {"project", Kind::String, "read this project's own log instead of a service's (see source)", true},
    {"source", Kind::String,
     "with project: php (its PHP errors, the default), requests (Caddy's access log for the site) or debug "
     "(WordPress's wp-content/debug.log)",
     true},
    {"lines", Kind::Integer, "how many lines from the end (default 200, max 2000)", true},
    {"contains", Kind::String, "only lines containing this text, case-insensitive; lines counts matches", true},
}};
const Record kSyncInput{{
    {"light", Kind::Boolean, "regenerate config and restart only what changed, instead of a full restart", true},
}};
const Record kServiceInput{{{"name", Kind::String, "caddy, mariadb, mailpit, redis, or php-<version>"}}};

// Shared by stop_all, sync and whoever calls mcpServiceChangeFields, so a change here alters the
// declared output of all of them. The handlers fill these two keys from serviceChange.
const Field kServiceChangeFields[] = {
    {"started", Kind::StringList,
     "services this call started (caddy, mariadb, mailpit, redis, php-<version>, tunnel processes)", true},
    {"stopped", Kind::StringList, "services this call stopped", true},
};
const Record kServiceChange{mcp::Fields({kServiceChangeFields})};

const Record kServices{{
    {"caddy", Kind::Boolean, "Caddy, the web server, is running"},
    {"mariadb", Kind::Boolean, "MariaDB is running"},
    {"mailpit", Kind::Boolean, "Mailpit, the mail catcher, is running"},
    {"redis", Kind::Boolean, "Redis is running"},
}};
// Installed is separate from running: a service can be true here and false in kServices.
const Record kInstalled{{
    {"mailpit", Kind::Boolean},
    {"redis", Kind::Boolean},
    {"phpmyadmin", Kind::Boolean},
}};
const Record kPool{{{"version", Kind::String}, {"running", Kind::Boolean}}};
const Record kTunnel{{{"project", Kind::String}, {"url", Kind::String}}};
// Nested records are linked by address. They are constants at namespace scope, so the pointers
// stay valid for as long as the tools are in use. The keys must match those toolStatus writes.
const Record kStatusOut{{
    {"version", Kind::String},
    {"services", Kind::Record, "", false, false, &kServices},
    {"installed", Kind::Record, "", false, false, &kInstalled},
    {"php", Kind::RecordList, "PHP pools, one per version a project uses", false, false, &kPool},
    {"projects", Kind::Integer},
    {"localhostUrl", Kind::String, "default vhost: www/ index, /phpmyadmin and /mailpit"},
    {"tunnels", Kind::RecordList, "projects shared on a public Cloudflare tunnel", true, false, &kTunnel},
    {"caddyConfigError", Kind::Object, "set while Caddy is rejecting the generated config", true},
}};

// Describes the keys projectRecord writes, so the two change together. The array is separate from
// the records because both the list entry and the detail record are built from it.
const Field kProjectFields[] = {
    {"name", Kind::String},
    {"host", Kind::String},
    {"url", Kind::String},
    {"aliases", Kind::StringList, "", true},
    {"root", Kind::String, "absolute path of the project folder"},
    {"documentRoot", Kind::String, "absolute path Caddy serves from (root/public for Laravel)"},
    {"preset", Kind::String, "wordpress, laravel or plain"},
    {"php", Kind::String},
    {"phpRunning", Kind::Boolean, "the PHP pool serving this project is up"},
    {"phpLog", Kind::String,
     "the PHP pool's own log for read_log's name (startup problems, slow or crashed workers); this project's PHP "
     "errors are read_log with project and source php"},
    {"node", Kind::String, "", true},
    {"python", Kind::String, "", true},
    {"db", Kind::String, "MariaDB database the app uses (root user, no password, 127.0.0.1:3306)", true},
    {"wordpress", Kind::Boolean},
    {"wordpressVersion", Kind::String, "", true},
    {"empty", Kind::Boolean, "the folder has no files yet"},
    {"tunnelUrl", Kind::String, "", true},
};
// Kept apart from the shared fields because toolGetProject adds rules and toolListProjects does
// not.
const Field kRulesField[] = {
    {"rules", Kind::Object, "WordPress serving rules (wp-rocket, imagify-webp, uploads-proxy)", true},
};
const Record kProject{mcp::Fields({kProjectFields})};
const Record kProjectDetail{mcp::Fields({kProjectFields, kRulesField})};
const Record kProjectList{{{"projects", Kind::RecordList, "", false, false, &kProject}}};
const Record kLogList{{{"logs", Kind::StringList, "names accepted by read_log"}}};
const Record kLogOut{{{"name", Kind::String}, {"content", Kind::String}}};
const Record kCheck{{{"name", Kind::String}, {"ok", Kind::Boolean}, {"detail", Kind::String}}};
const Record kChecks{{{"checks", Kind::RecordList, "", false, false, &kCheck}}};
const Record kDatabase{{
    {"name", Kind::String},
    {"tables", Kind::Integer},
    {"bytes", Kind::Int64},
    {"projects", Kind::StringList, "", true},
}};
const Record kDatabases{{
    {"host", Kind::String},
    {"port", Kind::Integer},
    {"user", Kind::String},
    {"databases", Kind::RecordList, "", false, false, &kDatabase},
}};
const Field kStepsField[] = {{"steps", Kind::StringList}};
const Record kSteps{mcp::Fields({kStepsField, kServiceChangeFields})};
// steps may be missing: toolSetService returns without it when the service is already in the state
// asked for.
const Record kServiceOut{{
    {"name", Kind::String},
    {"running", Kind::Boolean},
    {"steps", Kind::StringList, "", true},
}};

Json strings(const std::vector<std::string>& list) { return Json(list); }

common::Result<manifest::Manifest> load(Server& server) { return server.loadManifest(); }

// ---- the project records --------------------------------------------------------

Json projectRecord(const manifest::Manifest& manifest, const std::string& name, const Json& status_entry,
                   const std::map<std::string, std::string>& tunnels) {
    // at() throws for an unknown name, so callers must pass one that exists in this manifest.
    // toolListProjects takes names from SortedNames, and toolGetProject looks the name up first.
    const auto& project = manifest.projects.at(name);
    std::string root = projectRoot(manifest, project);
    Json out = Json::object();
    out["name"] = name;
    out["host"] = project.host;
    // The live values are read with defaults, so a project without a status entry still gets a
    // full record, with an empty url and phpRunning false.
    out["url"] = status_entry.value("url", "");
    out["aliases"] = strings(project.aliases);
    out["root"] = root;
    // A laravel project with root /srv/shop reports /srv/shop/public; other presets report the
    // root itself.
    out["documentRoot"] = project.preset == "laravel" ? common::path::Join(root, "public") : root;
    out["preset"] = project.preset;
    out["php"] = project.php;
    out["phpRunning"] = status_entry.value("running", false);
    // This is the pool's service name, so php 8.3 gives php-8.3, which can be passed to read_log
    // as name. It is also the form start_service and stop_service expect.
    out["phpLog"] = "php-" + project.php;
    out["node"] = project.node;
    out["python"] = project.python;
    out["db"] = project.db;
    out["wordpress"] = status_entry.value("wordpress", false);
    out["wordpressVersion"] = status_entry.value("wordpressVersion", "");
    out["empty"] = status_entry.value("empty", false);
    // The key is left out altogether when the project has no tunnel in the map.
    if (auto it = tunnels.find(name); it != tunnels.end()) out["tunnelUrl"] = it->second;
    return out;
}

// Keyed by project so that projectRecord can look up one URL. If the list held two tunnels for a
// project, the later one would replace the earlier.
std::map<std::string, std::string> activeTunnels(const manifest::Manifest& manifest) {
    std::map<std::string, std::string> out;
    for (const auto& active : tunnel::List(manifest.Path(), manifest.SortedNames())) out[active.project] = active.url;
    return out;
}

// Finds a project's entry by a linear search and returns a copy. When there is no match it returns
// an empty object rather than null, because projectRecord calls value() on the result and that
// call needs an object.
Json statusEntry(const Json& status, std::string_view name) {
    if (status["projects"].is_array()) {
        for (const auto& entry : status["projects"]) {
            if (entry.value("name", "") == name) return entry;
        }
    }
    return Json::object();
}

// ---- handlers -----------------------------------------------------------------------

common::Result<Json> toolStatus(Server& server) {
    // The reference below is taken through kept, so kept has to stay in scope until the result is
    // built.
    auto kept = TRY(server.keptManifest());
    const manifest::Manifest& manifest = *kept;
    // Only the number of projects is shown: their entries are not built.
    Json status = BuildStatus(manifest, false);
    Json out = Json::object();
    out["version"] = status["version"];
    out["services"] = Json{{"caddy", status["caddy"]},
                           {"mariadb", status["mariadb"]},
                           {"mailpit", status["mailpit"]},
                           {"redis", status["redis"]}};
    out["installed"] = Json{{"mailpit", proc::MailpitBinaryPath().has_value()},
                            {"redis", proc::RedisInstalled()},
                            {"phpmyadmin", proc::PhpMyAdminInstalled(proc::PhpMyAdminRoot())}};
    out["php"] = status["php"];
    // A count here, whereas list_projects uses the same key for the records themselves.
    out["projects"] = manifest.projects.size();
    out["localhostUrl"] = status["localhostUrl"];
    Json tunnels = Json::array();
    for (const auto& active : tunnel::List(manifest.Path(), manifest.SortedNames())) {
        tunnels.push_back(Json{{"project", active.project}, {"url", active.url}});
    }
    out["tunnels"] = std::move(tunnels);
    // Checked first because indexing a missing key on a non-const Json would insert a null, and
    // the result would then carry an error field while Caddy is fine.
    if (status.contains("caddyConfigError")) out["caddyConfigError"] = status["caddyConfigError"];
    return out;
}

common::Result<Json> toolListProjects(Server& server) {
    auto kept = TRY(server.keptManifest());
    const manifest::Manifest& manifest = *kept;
    Json status = BuildStatus(manifest);
    // Status and tunnels are gathered once for the whole list, then shared by all records, so the
    // cost of collecting them doesn't grow with a call per project.
    auto tunnels = activeTunnels(manifest);
    Json list = Json::array();
    for (const auto& name : manifest.SortedNames()) list.push_back(projectRecord(manifest, name, statusEntry(status, name), tunnels));
    return Json{{"projects", std::move(list)}};
}

common::Result<Json> toolGetProject(Server& server, const Json& args) {
    auto kept = TRY(server.keptManifest());
    const manifest::Manifest& manifest = *kept;
    std::string name = mcp::ArgString(args, "name");
    auto it = manifest.projects.find(name);
    // Must come before projectRecord, whose at() would throw on an unknown name instead of giving
    // the caller a readable error.
    if (it == manifest.projects.end()) {
        return common::Fail(
            common::Errorf("no project named {} \u2014 list_projects shows them all", common::Quote(name)));
    }
    Json status = BuildStatus(manifest);
    Json out = projectRecord(manifest, name, statusEntry(status, name), activeTunnels(manifest));
    const auto& rules = it->second.rules;
    // Only rules that are switched on are listed, and with none on the rules key is left out. An
    // absent key therefore means off.
    Json shown = Json::object();
    if (rules.wp_rocket) shown["wp-rocket"] = true;
    if (rules.imagify_webp) shown["imagify-webp"] = true;
    if (!rules.uploads_proxy.empty()) {
        shown["uploads-proxy"] = rules.uploads_proxy;
        // Reports that a login is set without giving the user name. It sits inside the proxy
        // check, so a login without a proxy address isn't mentioned.
        if (!rules.uploads_proxy_user.empty()) shown["uploads-proxy-auth"] = "basic (credentials hidden)";
    }
    if (!shown.empty()) out["rules"] = std::move(shown);
    return out;
}

common::Result<Json> toolListLogs(Server& server) {
    auto manifest = TRY(load(server));
    return Json{{"logs", strings(LogNames(manifest))}};
}

common::Result<Json> toolReadLog(Server& server, const Json& args) {
    auto manifest = TRY(load(server));
    std::int64_t lines = mcp::ArgInt(args, "lines");
    // Zero and negative counts become 200 and anything above 2000 becomes 2000, so -5 gives 200
    // and 5000 gives 2000. The clamp also makes the later casts to int lossless.
    if (lines <= 0) lines = 200;
    if (lines > 2000) lines = 2000;
    std::string project = mcp::ArgString(args, "project");
    std::string name = mcp::ArgString(args, "name");
    std::string contains = mcp::ArgString(args, "contains");
    std::string content;
    std::string shown;
    // A project is tested first and so takes precedence over name. source is read only in this
    // branch and falls back to php.
    if (!project.empty()) {
        std::string source = mcp::ArgString(args, "source");
        if (source.empty()) source = "php";
        content = TRY(tailProjectLogMatching(manifest, project, source, static_cast<int>(lines), contains));
        // The returned name says what was read, for example "shop requests" for project shop with
        // source requests.
        shown = project + " " + source;
    } else if (!name.empty()) {
        content = TRY(TailLogMatching(manifest, name, static_cast<int>(lines), contains));
        shown = name;
    } else {
        return common::Fail(common::Errorf("pass name (a service's log, see list_logs) or project"));
    }
    // Also covers a filter that matched nothing, so the caller sees a visible answer instead of a
    // blank one.
    if (content.empty()) content = "(empty)";
    // A second limit on top of the line count, since a few very long lines could still exceed the
    // size allowed for a tool's text.
    return Json{{"name", shown}, {"content", mcp::clip(content, kMaxToolText)}};
}

common::Result<Json> toolDiagnose(Server& server) {
    auto manifest = TRY(load(server));
    // A check that doesn't pass is still a successful call: it comes back in the list with its
    // detail. The call itself fails when the manifest can't be loaded.
    return Json{{"checks", diagnose::ToJson(diagnose::Run(manifest))}};
}

common::Result<Json> toolListDatabases(Server& server, std::stop_token stop) {
    auto manifest = TRY(load(server));
    std::string root = proc::MariaDBRoot();
    auto names = dbadmin::ListDatabases(root, 3306, stop);
    if (!names) {
        // This one error is turned into advice the caller can act on; other errors are passed on
        // as they are.
        if (common::Is(names.error(), dbadmin::ErrNotAccepting)) {
            return common::Fail(common::Errorf("MariaDB isn't running \u2014 start_service mariadb first"));
        }
        return common::Fail(names.error());
    }
    // Sizes that could not be read show as zero, but a listing cut short by
    // the listener stopping is no answer at all.
    auto stats = dbadmin::DatabaseStats(root, 3306, stop);
    if (!stats && common::Is(stats.error(), dbadmin::ErrStopped)) return common::Fail(stats.error());
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (const auto& name : sorted) {
        // Starts from zeros, which stay in place when the statistics failed or have no row for
        // this database.
        Json entry{{"name", name}, {"tables", 0}, {"bytes", 0}};
        if (stats) {
            if (auto it = stats->find(name); it != stats->end()) {
                entry["tables"] = it->second.Tables;
                entry["bytes"] = it->second.Bytes;
            }
        }
        std::vector<std::string> users;
        // Several projects can share one database, so all matching names are collected. The list
        // is empty for a database no project names.
        for (const auto& project : manifest.SortedNames()) {
            if (manifest.projects.at(project).db == name) users.push_back(project);
        }
        entry["projects"] = strings(users);
        list.push_back(std::move(entry));
    }
    return Json{{"host", "127.0.0.1"}, {"port", 3306}, {"user", "root"}, {"databases", std::move(list)}};
}

common::Result<Json> toolSync(Server& server, const Json& args) {
    auto manifest = TRY(load(server));
    bool light = mcp::ArgBool(args, "light");
    // Has to be taken before the sync begins, otherwise services it starts would already be in the
    // snapshot and go unreported.
    auto before = server.runningServices();
    std::vector<std::string> steps;
    std::mutex steps_mu;
    auto progress = [&](std::string_view line) {
        // The lock lets progress lines arrive from different threads without corrupting steps. The
        // line is copied, since a string_view may not outlive the call.
        std::lock_guard lock(steps_mu);
        steps.emplace_back(line);
    };
    auto done = light ? reconcile::RunLight(manifest, false, progress) : reconcile::Run(manifest, false, progress);
    // Compared before the outcome is checked, so a sync that fails halfway still tells the user
    // what it started or stopped.
    auto [started, stopped] = serviceChange(before, server.runningServices());
    std::string label = light ? "Light sync" : "Sync";
    std::string note = serviceChangeNote(started, stopped);
    if (!done) {
        server.notifyMCP(label + " failed: " + done.error().Message() + note);
        // An error result has no steps field, so the steps go into the message text. The clip
        // applies to the steps and leaves the error itself whole.
        return common::Fail(common::Errorf("{}\n\nsteps:\n{}", done.error().Message(),
                                           mcp::clip(common::Join(steps, "\n"), kMaxToolText)));
    }
    server.notifyMCP(label + " done" + note);
    return Json{{"steps", strings(steps)}, {"started", strings(started)}, {"stopped", strings(stopped)}};
}

common::Result<Json> toolSetService(Server& server, const Json& args, bool start) {
    std::string name = mcp::ArgString(args, "name");
    if (!validServiceName(name)) {
        return common::Fail(common::Errorf(
            "unknown service {} \u2014 expected caddy, mariadb, mailpit, redis, or php-<version>", common::Quote(name)));
    }
    auto manifest = TRY(load(server));
    // Makes the call idempotent. Stopping redis when it is already down compares false with false
    // and returns running false, with no steps and no notice to the user.
    if (reconcile::ServiceRunning(manifest, name) == start) return Json{{"name", name}, {"running", start}};
    std::vector<std::string> steps;
    std::mutex steps_mu;
    // StopService takes no progress callback, so a stop returns an empty steps list.
    auto done = start ? reconcile::StartService(manifest, name,
                                                [&](std::string_view line) {
                                                    std::lock_guard lock(steps_mu);
                                                    steps.emplace_back(line);
                                                })
                      : reconcile::StopService(manifest, name);
    if (!done) {
        server.notifyMCP(fmt::format("Couldn't {} {}: {}", start ? "start" : "stop", serviceDisplayName(name),
                                     done.error().Message()));
        return common::Fail(done.error());
    }
    server.notifyMCP((start ? "Started " : "Stopped ") + serviceDisplayName(name));
    // The state is asked for again rather than copied from start, so the answer reflects what is
    // running after the change.
    return Json{{"name", name}, {"running", reconcile::ServiceRunning(manifest, name)}, {"steps", strings(steps)}};
}

common::Result<Json> toolStopAll(Server& server) {
    auto manifest = TRY(load(server));
    // Taken before the stop so that the result can name exactly what went down. The failure notice
    // uses the same comparison and so covers a partial stop.
    auto before = server.runningServices();
    auto done = reconcile::Stop(manifest);
    auto [started, stopped] = serviceChange(before, server.runningServices());
    std::string note = serviceChangeNote(started, stopped);
    if (!done) {
        server.notifyMCP("Stopping everything failed: " + done.error().Message() + note);
        return common::Fail(done.error());
    }
    // With nothing running there is nothing to announce, so the user gets no notice and the caller
    // gets empty lists.
    if (!stopped.empty()) server.notifyMCP("Stopped the stack" + note);
    return Json{{"started", strings(started)}, {"stopped", strings(stopped)}};
}

}  // namespace

// The records are private to this file's unnamed namespace; these functions let other code use
// them. The reference and the span point at constants, so they don't expire.
const mcp::Record& mcpProjectDetailRecord() { return kProjectDetail; }
std::span<const mcp::Field> mcpServiceChangeFields() { return kServiceChangeFields; }
// Wraps the name as tool arguments and takes the same path as get_project, including its error for
// an unknown name.
common::Result<Json> mcpGetProject(Server& server, const std::string& name) {
    return toolGetProject(server, Json{{"name", name}});
}

std::vector<mcp::Tool> mcpTools(Server& server) {
    // The handlers outlive this function, so they copy this pointer instead of capturing locals by
    // reference. The server must outlive the tools returned here.
    Server* s = &server;
    // Two adapters give the handlers the signature a tool needs: this one drops the arguments,
    // with_args passes them on. Handlers that need the stop token or a fixed flag use their own
    // lambda below.
    auto plain = [s](common::Result<Json> (*run)(Server&)) {
        return [s, run](const Json&, const mcp::Call&) { return run(*s); };
    };
    auto with_args = [s](common::Result<Json> (*run)(Server&, const Json&)) {
        return [s, run](const Json& args, const mcp::Call&) { return run(*s, args); };
    };
    // Stopping something already stopped changes nothing, hence idempotent as well as destructive.
    // Shared by stop_service and stop_all.
    const mcp::Annotations destructive{.destructive = true, .idempotent = true, .openWorld = false};
    // Each row pairs a handler with its input and output records. When a handler gains or loses a
    // key, its record has to follow.
    std::vector<mcp::Tool> tools{
        {"status", "What is running: Caddy, MariaDB, Mailpit, Redis, each PHP pool, public tunnels, and any Caddy config error.",
         mcp::ReadOnly(), &kNoInput, &kStatusOut, plain(toolStatus)},
        {"list_projects",
         "Every site Tamberlode serves: URL, folder, preset, PHP/Node version, database, and whether its PHP pool is running.",
         mcp::ReadOnly(), &kNoInput, &kProjectList, plain(toolListProjects)},
        {"get_project", "One site's full details, including its serving rules and which log holds its PHP errors.",
         mcp::ReadOnly(), &kNameInput, &kProjectDetail, with_args(toolGetProject)},
        {"list_logs", "Names of the log files read_log can read.", mcp::ReadOnly(), &kNoInput, &kLogList,
         plain(toolListLogs)},
        {"read_log",
         "The end of a log. For a site, pass project: source php is its PHP errors and warnings, requests its access "
         "log (status codes, timings), debug WordPress's debug.log. name reads a service's own log instead: caddy, "
         "mariadb, mailpit, redis, or php-<version> (the PHP pool itself).",
         mcp::ReadOnly(), &kReadLogInput, &kLogOut, with_args(toolReadLog)},
        {"diagnose",
         "Environment checks: are Caddy, each PHP version the projects need, and MariaDB installed, and is the hosts "
         "file writable. Changes nothing.",
         mcp::ReadOnly(), &kNoInput, &kChecks, plain(toolDiagnose)},
        {"list_databases", "MariaDB databases with table counts, sizes and which project uses each, plus how to connect.",
         mcp::ReadOnly(), &kNoInput, &kDatabases,
         [s](const Json&, const mcp::Call& call) { return toolListDatabases(*s, call.stop); }},
        {"sync",
         "Regenerate every config file from tamberlode.yaml and (re)start the stack \u2014 the same as the Sync "
         "button. It starts Caddy, MariaDB and every PHP version a project uses; started lists exactly what it "
         "brought up. Safe to run any time; it is the fix for most stale-state problems. May ask the user to approve "
         "a hosts-file update.",
         mcp::Idempotent(), &kSyncInput, &kSteps, with_args(toolSync)},
        {"start_service",
         "Start one service: caddy, mariadb, mailpit, redis, or php-<version>. Does nothing if it is already running.",
         mcp::Idempotent(), &kServiceInput, &kServiceOut,
         [s](const Json& args, const mcp::Call&) { return toolSetService(*s, args, true); }},
        {"stop_service",
         "Stop one service: caddy, mariadb, mailpit, redis, or php-<version>. Sites that need it stop working until "
         "it is started again.",
         destructive, &kServiceInput, &kServiceOut,
         [s](const Json& args, const mcp::Call&) { return toolSetService(*s, args, false); }},
        {"stop_all",
         "Stop everything Tamberlode runs \u2014 Caddy, every PHP pool, MariaDB, Mailpit, Redis and any public "
         "tunnels \u2014 the same as the panel's Stop. Reports exactly what it stopped. sync or start_service bring "
         "things back.",
         destructive, &kNoInput, &kServiceChange, plain(toolStopAll)},
    };
    // These receive the vector by reference with the core tools already in it, so the returned
    // list holds both groups.
    registerMCPProjectTools(server, tools);
    registerMCPPHPTools(server, tools);
    registerMCPDevTools(server, tools);
    return tools;
}

}  // namespace tamberlode::webui
