// The MCP tools that install an application into a project, follow its
// background job, and share a project on a public quick tunnel.
#include <fmt/format.h>
#include <re2/re2.h>

#include "appinstall/appinstall.hpp"
#include "common/text.hpp"
#include "jobs/jobs.hpp"
#include "proc/locations.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"
#include "webui/install_api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Kind;
using mcp::Record;

namespace {

// Lets an MCP client look up installable app versions, install an app as a background job, follow
// that job, and put a project on a public tunnel or take it off again. The records are the input
// and output schemas that the registration function at the end pairs with the tool functions. A
// tool function reads its arguments from Json, passes the work to the installer, job or tunnel
// code, and answers with Json or with an error that often names the next call to make. An install
// normally runs from list_app_versions to install_app, then get_job with the returned jobId until
// done is true. Projects are looked up by name in the manifest, which is read anew on a call
// rather than kept here.
const Record kAppVersionsInput{{{"app", Kind::String, "wordpress or laravel"}}};
const Record kAppVersionsOut{{
    {"app", Kind::String},
    {"versions", Kind::StringList, "installable versions, newest first"},
}};
// This and the next string must stay above kInstallInput: globals of one source file are
// initialised in the order they are defined, and the record reads both strings while it is being
// built.
const std::string kAdminUserText = fmt::format("WordPress only: administrator user name (default {})",
                                               appinstall::kDefaultAdminUser);
const std::string kAdminEmailText = fmt::format("WordPress only: administrator e-mail address (default {})",
                                                appinstall::kDefaultAdminEmail);
// adminPassword is optional in the schema because Laravel installs do without it; toolInstallApp
// enforces it for WordPress.
const Record kInstallInput{{
    {"name", Kind::String, "project to install into; its folder must be empty"},
    {"app", Kind::String, "wordpress or laravel; defaults to the project's preset", true},
    {"version", Kind::String, "app version from list_app_versions; empty installs the newest", true},
    {"db", Kind::String,
     "MariaDB database to create (letters, digits, underscore); defaults to one derived from the project name", true},
    {"siteTitle", Kind::String, "WordPress only: site title (defaults to the hostname)", true},
    {"adminUser", Kind::String, kAdminUserText, true},
    {"adminPassword", Kind::String,
     "WordPress only, and required for it: the administrator's password (there is no built-in one)", true, true},
    {"adminEmail", Kind::String, kAdminEmailText, true},
}};
const Record kInstallOut{{
    {"jobId", Kind::String, "pass to get_job to follow the install"},
    {"app", Kind::String},
    {"db", Kind::String},
    {"url", Kind::String, "where the site will be served once installed"},
}};
const Record kGetJobInput{{
    {"id", Kind::String, "job id returned by install_app"},
    {"since", Kind::Int64, "return output lines from this cursor on (the previous call's next); 0 for all", true},
}};
const Record kJobOut{{
    {"id", Kind::String},
    {"done", Kind::Boolean},
    {"ok", Kind::Boolean, "finished without an error"},
    {"error", Kind::String, "why the job failed", true},
    {"lines", Kind::StringList, "progress output since the cursor"},
    {"next", Kind::Int64, "cursor to pass as since on the next call"},
}};
const Record kNameInput{{{"name", Kind::String, "project name, as list_projects returns it"}}};
// Shared by start_tunnel and stop_tunnel. Only project is in every answer: a stop has no url, and
// alreadyRunning is set only when an existing tunnel is returned.
const Record kTunnelOut{{
    {"project", Kind::String},
    {"url", Kind::String, "the public https address on Cloudflare's quick-tunnel domain (trycloudflare.com)", true},
    {"alreadyRunning", Kind::Boolean, "the project was already shared; this is its existing URL", true},
    {"warning", Kind::String, "", true},
}};

// Quoting keeps an empty or odd name visible in the message, for example "../x".
common::Error noProject(std::string_view name) {
    return common::Errorf("no project named {} \u2014 list_projects shows them all", common::Quote(name));
}

}  // namespace

// The match is case-sensitive, so "WordPress" is refused. Callers rely on this, because
// toolListAppVersions treats whatever isn't "wordpress" as Laravel once the check has passed.
common::Status mcpCheckApp(std::string_view app) {
    if (app == "wordpress" || app == "laravel") return {};
    return common::Fail(common::Errorf("unknown app {} \u2014 expected wordpress or laravel", common::Quote(app)));
}

// For another name the result is a view of the argument itself, so the caller's string must
// outlive it.
std::string_view appLabel(std::string_view app) { return app == "wordpress" ? "WordPress" : app == "laravel" ? "Laravel" : app; }

namespace {

common::Result<Json> toolListAppVersions(const Json& args, const mcp::Call& call) {
    std::string app = mcp::ArgString(args, "app");
    TRY(mcpCheckApp(app));
    auto versions = app == "wordpress" ? appinstall::AvailableWordPress(call.stop) : appinstall::AvailableLaravel(call.stop);
    // A failed feed is no dead end: toolInstallApp accepts an empty version, and the error points
    // there.
    if (!versions) {
        return common::Fail(common::Errorf(
            "couldn't read the {} release feed ({}) \u2014 install_app without a version installs the newest", app,
            versions.error().Message()));
    }
    return Json{{"app", app}, {"versions", *versions}};
}

// The argument checks come before startAppInstall, so a call refused by them starts no job and
// sends no notification. The answer returns while the install is still running; its outcome
// arrives later through the callback and through get_job.
common::Result<Json> toolInstallApp(Server& server, const Json& args) {
    auto manifest = TRY(server.loadManifest());
    std::string name = mcp::ArgString(args, "name");
    auto found = manifest.projects.find(name);
    if (found == manifest.projects.end()) return common::Fail(noProject(name));
    std::string app = mcp::ArgString(args, "app");
    if (!app.empty()) {
        TRY(mcpCheckApp(app));
    } else {
        // The preset gets its own check instead of mcpCheckApp so that the error can name the
        // project. A project without a preset gives app == "" and is told that preset "" has no
        // installer.
        app = found->second.preset;
        if (app != "wordpress" && app != "laravel") {
            return common::Fail(common::Errorf(
                "project {} has preset {}, which has no installer \u2014 pass app: wordpress or laravel",
                common::Quote(name), common::Quote(app)));
        }
    }
    std::string version = mcp::ArgString(args, "version");
    static const RE2 dotted("[0-9]+(\\.[0-9]+)*");
    // FullMatch needs the whole text to fit: "6.7" passes, while "latest" and "6." are refused. An
    // empty version skips the check and is passed on as it is.
    if (!version.empty() && !RE2::FullMatch(version, dotted)) {
        return common::Fail(common::Errorf(
            "invalid {} version {} \u2014 use one from list_app_versions, or leave it empty for the newest", app,
            common::Quote(version)));
    }
    std::string db = mcp::ArgString(args, "db");
    static const RE2 database("[A-Za-z0-9_]+");
    // The name derived from the project has to pass the same pattern as one that was given;
    // "my-db" fails on its hyphen. The request below still carries db as given, so an omitted name
    // stays empty there, and the answer takes its name from started->db.
    std::string checked = db.empty() ? appinstall::DeriveDBName(name) : db;
    if (!RE2::FullMatch(checked, database)) {
        return common::Fail(
            common::Errorf("invalid database name {} \u2014 letters, digits and underscore only", common::Quote(checked)));
    }
    AppInstallRequest request{.app = app,
                              .version = version,
                              .db = db,
                              .siteTitle = mcp::ArgString(args, "siteTitle"),
                              .adminUser = mcp::ArgString(args, "adminUser"),
                              .adminPassword = mcp::ArgString(args, "adminPassword"),
                              .adminEmail = mcp::ArgString(args, "adminEmail")};
    for (const auto* field : {&request.siteTitle, &request.adminUser, &request.adminPassword, &request.adminEmail}) {
        if (field->find_first_of("\r\n") != std::string::npos) {
            return common::Fail(common::Errorf("site title and admin fields must be single-line"));
        }
    }
    if (app == "wordpress" && request.adminPassword.empty()) {
        return common::Fail(common::Errorf(
            "adminPassword is required for WordPress \u2014 pass the administrator's password (there is no built-in "
            "one), or ask the user for it"));
    }
    std::string label(appLabel(app));
    // The callback can run after this function has returned, so it holds its own copies of label
    // and name. It keeps only a reference to server, which must outlive the job.
    auto started = startAppInstall(server, name, request, [&server, label, name](const common::Status& outcome) {
        if (outcome) {
            server.notifyMCP(fmt::format("Installed {} into {}", label, name));
        } else {
            server.notifyMCP(fmt::format("{} install into {} failed: {}", label, name, outcome.error().Message()));
        }
    });
    if (!started) {
        const std::string& text = started.error().Message();
        // These two errors are recognised by their wording. If startAppInstall's text changes, the
        // match fails and the raw error is returned below without the advice, so the phrases must
        // be kept in step.
        if (text.find("MariaDB is not running") != std::string::npos) {
            return common::Fail(common::Errorf("MariaDB isn't running \u2014 start_service mariadb, then try again"));
        }
        if (text.find("is not empty") != std::string::npos) {
            return common::Fail(common::Errorf(
                "{}. The installer never writes over existing files; pick an empty project or ask the user to clear "
                "this folder",
                text));
        }
        return common::Fail(started.error());
    }
    server.notifyMCP(fmt::format("Started installing {} into {}", label, name));
    // App, database and address come from the started job, not from the arguments, so a caller who
    // left them out still learns what is being used.
    return Json{{"jobId", started->jobId}, {"app", started->app}, {"db", started->db}, {"url", started->url}};
}

// The cursor counts output lines. After a job has printed two lines, since 0 returns both with
// next 2, and since 2 returns an empty list with next still 2.
common::Result<Json> toolGetJob(const Json& args) {
    std::string id = mcp::ArgString(args, "id");
    auto status = jobs::Get(id, mcp::ArgInt(args, "since"));
    if (!status) {
        return common::Fail(common::Errorf(
            "no job with id {} \u2014 jobs are kept for 30 minutes after they finish and are lost when Tamberlode "
            "restarts",
            common::Quote(id)));
    }
    Json out = Json::object();
    out["id"] = id;
    out["done"] = status->Done;
    // A running job also reports ok as false, so ok means something only once done is true: done
    // with ok false is a failure.
    out["ok"] = status->Done && status->Error.empty();
    // Set on success too, as an empty text; the schema marks the field optional, and an empty one
    // doesn't appear in the tool's answer.
    out["error"] = status->Error;
    out["lines"] = status->Lines;
    out["next"] = status->Next;
    return out;
}

// The steps run from cheap to visible: precheck, existing tunnel, cloudflared binary, the user's
// consent, then the start. Consent comes last before the start so that nobody is asked to approve
// something that would be refused anyway, and nothing becomes public without it.
common::Result<Json> toolStartTunnel(Server& server, const Json& args, const mcp::Call& call) {
    std::string name = mcp::ArgString(args, "name");
    auto target = startTunnelPrecheck(server, name);
    if (!target) {
        // The precheck's errors are told apart by their wording, so these phrases must match
        // startTunnelPrecheck's; other errors pass through unchanged.
        const std::string& text = target.error().Message();
        if (text.find("not found") != std::string::npos) return common::Fail(noProject(name));
        if (text.find("Caddy is not running") != std::string::npos) {
            return common::Fail(common::Errorf(
                "Caddy isn't running, so there is nothing to share \u2014 start_service caddy (or sync) first"));
        }
        return common::Fail(target.error());
    }
    // A project that is already shared returns here, before the question, so repeating the call
    // neither asks again nor starts a second tunnel. Tunnels are looked up by manifest path and
    // project name together.
    if (tunnel::IsActive(target->manifest.Path(), name)) {
        return Json{{"project", name}, {"url", tunnel::URL(target->manifest.Path(), name)}, {"alreadyRunning", true}};
    }
    if (!proc::CloudflaredBinaryPath()) {
        return common::Fail(common::Errorf(
            "Cloudflare Tunnel (cloudflared) isn't installed \u2014 the user can add it from Tamberlode \u203a Settings "
            "\u203a Components"));
    }
    // The host comes from the manifest, so control and direction characters are shown as escapes;
    // otherwise they could change how the question reads.
    std::string message = fmt::format(
        "An AI agent wants to publish {} on a public Cloudflare URL. Anyone with the link can reach this local site "
        "until sharing is stopped.",
        visibleText(target->project.host));
    // A refusal, a missing confirmation hook and a cancelled call give the same declined error,
    // and nothing has been started by then.
    if (!server.confirmMCP("Share " + visibleText(name) + " publicly?", message, call.stop)) {
        return common::Fail(common::Error(std::string(kUserDeclined)));
    }
    auto started = startTunnel(server, name);
    // Unlike the refusals above, a failure after the user's approval is also sent as a
    // notification.
    if (!started) {
        server.notifyMCP(fmt::format("Couldn't share {}: {}", name, started.error().Message()));
        return common::Fail(started.error());
    }
    server.notifyMCP(fmt::format("Shared {} at {}", name, started->url));
    return Json{{"project", name}, {"url", started->url}, {"warning", started->warning}};
}

common::Result<Json> toolStopTunnel(Server& server, const Json& args) {
    std::string name = mcp::ArgString(args, "name");
    auto manifest = TRY(server.loadManifest());
    // The name must be a key of the manifest before the tunnel code sees it, so "../x" ends here
    // as an unknown project.
    if (!manifest.projects.contains(name)) return common::Fail(noProject(name));
    // Must be read before stopTunnel, after which the tunnel is no longer active. It limits the
    // notification to calls that really ended a share; stopping an unshared project still
    // succeeds, silently.
    bool was_shared = tunnel::IsActive(manifest.Path(), name);
    // The result has two layers: an error means the stop failed, while a value is a warning text,
    // possibly empty, that goes with success.
    auto warning = stopTunnel(server, name);
    if (!warning) {
        server.notifyMCP(fmt::format("Couldn't stop sharing {}: {}", name, warning.error().Message()));
        return common::Fail(warning.error());
    }
    if (was_shared) server.notifyMCP("Stopped sharing " + name);
    return Json{{"project", name}, {"warning", *warning}};
}

}  // namespace

// The order of the push_back calls is the order in the catalogue. The lambdas copy the pointer s
// and the tools point at the records above, so the Server must outlive the tools.
void registerMCPAppTools(Server& server, std::vector<mcp::Tool>& tools) {
    Server* s = &server;
    tools.push_back({"list_app_versions",
                     "Versions install_app can install for wordpress or laravel, newest first. Reads the upstream "
                     "release feed.",
                     {.readOnly = true, .openWorld = true}, &kAppVersionsInput, &kAppVersionsOut, toolListAppVersions});
    // Not idempotent, because a repeated call is a new install attempt and not a lookup of the
    // earlier one.
    tools.push_back(
        {"install_app",
         "Install WordPress or Laravel into a project whose folder is empty, and create its MariaDB database \u2014 the "
         "same installer as the panel. MariaDB must be running. Runs in the background and returns a job id at once: "
         "poll get_job until done (Composer installs can take minutes). For WordPress, the job's last lines give the "
         "wp-admin login.",
         {.destructive = false, .idempotent = false, .openWorld = true}, &kInstallInput, &kInstallOut,
         [s](const Json& args, const mcp::Call&) { return toolInstallApp(*s, args); }});
    // The lambda captures nothing: jobs are found by id alone, without the Server.
    tools.push_back({"get_job",
                     "Progress and result of a background job started by install_app. Pass since=next from the "
                     "previous call to get only new output.",
                     mcp::ReadOnly(), &kGetJobInput, &kJobOut,
                     [](const Json& args, const mcp::Call&) { return toolGetJob(args); }});
    // The idempotent mark depends on toolStartTunnel returning an existing tunnel before it asks
    // or starts anything.
    tools.push_back(
        {"start_tunnel",
         "Share a project on a public Cloudflare quick tunnel and return its https URL. Anyone with the URL can reach "
         "the local site, so the user is asked to approve it in Tamberlode. Caddy must be running. For WordPress, a "
         "must-use plugin is added so the site's links use the public URL until the tunnel is stopped. If the project "
         "is already shared, returns its existing URL.",
         {.destructive = false, .idempotent = true, .openWorld = true}, &kNameInput, &kTunnelOut,
         [s](const Json& args, const mcp::Call& call) { return toolStartTunnel(*s, args, call); }});
    tools.push_back({"stop_tunnel",
                     "Stop sharing a project on its public tunnel (and remove the WordPress tunnel plugin). Does "
                     "nothing if it isn't shared.",
                     {.destructive = false, .idempotent = true, .openWorld = false}, &kNameInput, &kTunnelOut,
                     [s](const Json& args, const mcp::Call&) { return toolStopTunnel(*s, args); }});
}

}  // namespace tamberlode::webui
