// The MCP tools that change the projects: create_project, update_project,
// remove_project and set_project_db. The first three go through the same
// project changes as the control API (each under mutateMu with its light
// sync); these tools add checks written for an agent, a field-by-field merge
// for updates, the user's approval for a removal and for host names outside
// the local domains, the services started or stopped, and one activity line
// per change.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Field;
using mcp::Kind;
using mcp::Record;

// Applies a saved manifest by running the light sync and collecting its steps and error in an
// actionResult. hosts says whether the hosts file is part of the run; RunLight takes the negated
// flag, so true goes in as false. As a std::function that isn't const it can be replaced at run
// time, and the appliers from mcpApplier read it when they are called, not when they are made.
std::function<actionResult(Server& server, manifest::Manifest& manifest, bool hosts)> mcpApply =
    [](Server&, manifest::Manifest& manifest, bool hosts) {
        return runAction([&](const Progress& progress) { return reconcile::RunLight(manifest, !hosts, progress); });
    };

// Binds server and the hosts choice for createProject and removeProject. It holds server by
// reference, so the result must not outlive it. Updates don't use it, because whether the host
// names changed is known only once the new project is saved.
ApplyChange mcpApplier(Server& server, bool hosts) {
    return [&server, hosts](manifest::Manifest& manifest) { return mcpApply(server, manifest, hosts); };
}

common::Status mcpCheckPin(std::string_view label, std::string_view value) {
    static const RE2 pattern("(\\d+(\\.\\d+){0,2})?");
    if (RE2::FullMatch(value, pattern)) return {};
    return common::Fail(common::Errorf(
        "invalid {} version {} \u2014 expected a version number like \"22\" or \"3.13\", or omit it for the newest "
        "installed",
        label, common::Quote(value)));
}

// Needs at least one character, so an empty name is refused here; callers for which empty means no
// database test for it before calling.
common::Status mcpCheckDBName(std::string_view name) {
    static const RE2 pattern("[A-Za-z0-9_]+");
    if (RE2::FullMatch(name, pattern)) return {};
    return common::Fail(common::Errorf("invalid database name {} \u2014 use only letters, digits and underscore",
                                       common::Quote(name)));
}

// Plain is stored as the empty string: "plain", "none" and blanks all end up so, and " WordPress "
// becomes wordpress. The error quotes the value as given, before trimming and lower-casing.
common::Result<std::string> mcpPreset(std::string_view value) {
    std::string preset = common::ToLower(common::TrimSpace(value));
    if (preset.empty() || preset == "none" || preset == "plain") return std::string();
    if (preset == "laravel" || preset == "wordpress") return preset;
    return common::Fail(common::Errorf("unknown preset {} \u2014 use wordpress, laravel or plain", common::Quote(value)));
}

// Returns the reduced path, and the caller has to store that rather than its own text.
// toolCreateProject doesn't pass an empty root here; it leaves it empty so that the default folder
// is used.
common::Result<std::string> mcpCheckRoot(std::string_view root) {
    if (root.starts_with("/") || root.starts_with("\\")) {
        return common::Fail(common::Errorf("root {} must be relative to the Tamberlode folder, like www/mysite",
                                           common::Quote(root)));
    }
    // Judged after reduction, since the text as given can hide where it leads: www/../../other
    // doesn't begin with ../ but reduces to ../other and is refused. www/a/../b becomes www/b and
    // is accepted.
    std::string clean = common::path::Clean(root);
    if (clean == "." || clean == ".." || clean.starts_with("../")) {
        return common::Fail(common::Errorf("root {} must be a folder inside the Tamberlode folder, like www/mysite",
                                           common::Quote(root)));
    }
    return clean;
}

// Adds advice for the agent while keeping the root and system error, so the cause can still be
// told apart. The text promises that nothing was changed, so it must not be used once something
// was saved; toolCreateProject looks for that case first.
common::Error mcpChangeError(std::string_view tool, const common::Error& error) {
    return common::Error(
        fmt::format("{} \u2014 nothing was changed; fix that value and call {} again", error.Message(), tool),
        error.Root(), error.SystemError());
}

// Decides which names need the user's approval. Trailing dots and case don't matter, so
// "Shop.TEST." is local. The suffixes include their dot, so contest isn't local, and neither is
// test.com.
bool localHostName(std::string_view host) {
    std::string name = common::ToLower(host);
    while (name.ends_with(".")) name.pop_back();
    return name == "test" || name == "localhost" || name.ends_with(".test") || name.ends_with(".localhost");
}

// Compares in order and without regard to case. Swapping two aliases counts as a change, which
// costs a hosts file update with the same names but doesn't skip one that is needed.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!common::EqualFold(a[i], b[i])) return false;
    }
    return true;
}

namespace {

// ---- records ------------------------------------------------------------------------

const Record kCreateInput{{
    {"name", Kind::String,
     "project name: lowercase letters, digits, - and _; also the default folder (www/<name>) and host (<name>.test)"},
    {"host", Kind::String, "primary hostname; default <name>.test", true},
    {"aliases", Kind::StringList, "extra local-only hostnames the site also answers to", true},
    {"php", Kind::String, "PHP version, e.g. 8.4 or 8.4.2; default is the one chosen in Settings, else the newest installed",
     true},
    {"node", Kind::String, "Node.js pin: a major like 22 or an exact version; default is the newest installed", true},
    {"python", Kind::String, "Python version, e.g. 3.13; default is the newest installed", true},
    {"preset", Kind::String, "wordpress, laravel, or plain (the default). laravel serves from <root>/public", true},
    {"root", Kind::String, "folder relative to the Tamberlode folder; default www/<name>. Created if missing", true},
    {"db", Kind::String,
     "name of the MariaDB database the app uses, recorded for display only (letters, digits, underscore). Does not "
     "create it \u2014 see create_database",
     true},
}};

// Omitted and empty are different requests: an omitted field keeps its value, while "" is a change
// for node, python, db and uploadsProxy and an error for host and php. mcpUpdateMerge carries this
// out.
const Record kUpdateInput{{
    {"name", Kind::String, "the project to change, as list_projects returns it. Projects can't be renamed"},
    {"host", Kind::String, "new primary hostname; omit to keep it", true, false, nullptr, true},
    {"aliases", Kind::StringList, "replaces the whole list of extra hostnames; [] removes them all; omit to keep them",
     true},
    {"php", Kind::String, "PHP version, e.g. 8.4; omit to keep it", true, false, nullptr, true},
    {"node", Kind::String, "Node.js pin (major or exact version); \"\" means the newest installed; omit to keep it",
     true, false, nullptr, true},
    {"python", Kind::String, "Python version; \"\" means the newest installed; omit to keep it", true, false, nullptr,
     true},
    {"preset", Kind::String,
     "wordpress, laravel or plain; omit to keep it. Leaving wordpress requires the WordPress rules to be off", true,
     false, nullptr, true},
    {"db", Kind::String, "database name recorded for the project; \"\" unlinks it; omit to keep it", true, false,
     nullptr, true},
    {"wpRocket", Kind::Boolean, "WordPress only: serve WP Rocket's cached pages directly; omit to keep it", true, false,
     nullptr, true},
    {"imagifyWebP", Kind::Boolean,
     "WordPress only: serve Imagify's WebP copies to browsers that accept them; omit to keep it", true, false, nullptr,
     true},
    {"uploadsProxy", Kind::String,
     "WordPress only: the https site missing wp-content/uploads files are fetched from; \"\" turns the proxy off; omit "
     "to keep it. A login for the proxy can only be set or changed in the Tamberlode panel",
     true, false, nullptr, true},
}};

const Record kNameInput{{{"name", Kind::String, "project name, as list_projects returns it"}}};
const Record kSetProjectDBInput{{
    {"name", Kind::String, "project name"},
    {"db", Kind::String, "database name (letters, digits, underscore), or \"\" to unlink"},
}};

const Field kChangeHead[] = {
    {"project", Kind::Record, "", false, false, &mcpProjectDetailRecord()},
    {"steps", Kind::StringList, "what applying the change did (Caddy config, hosts file, PHP pools)", true},
    {"syncError", Kind::String, "the change was saved, but applying it failed; run sync or read the caddy log", true},
};
const Field kNotes[] = {{"notes", Kind::StringList, "", true}};
// Built from the arrays above at start-up. Objects in one file are initialised in the order they
// are written, so the parts must stay above the records that join them.
const Record kProjectChange{mcp::Fields({kChangeHead, mcpServiceChangeFields(), kNotes})};

const Field kRemoveHead[] = {
    {"removed", Kind::String},
    {"steps", Kind::StringList, "", true},
    {"syncError", Kind::String, "", true},
};
const Field kPlainChange[] = {
    {"started", Kind::StringList, "", true},
    {"stopped", Kind::StringList, "", true},
};
const Record kRemoveOut{mcp::Fields({kRemoveHead, kPlainChange, kNotes})};
const Record kSetProjectDBOut{{
    {"name", Kind::String},
    {"db", Kind::String},
    {"notes", Kind::StringList, "", true},
}};

common::Error noProject(std::string_view name) {
    return common::Errorf("no project named {} \u2014 list_projects shows them all", common::Quote(name));
}

common::Error declined() { return common::Error(std::string(kUserDeclined)); }

// get_project's record after a change; a record of empty values but the name
// when it cannot be read.
Json detailFor(Server& server, const std::string& name) {
    // By now the change is saved, so failing here would tell the agent the opposite. The fallback
    // keeps the record's shape, with empty set to false so that toolCreateProject adds no note
    // about a folder it knows nothing of.
    if (auto detail = mcpGetProject(server, name)) return *detail;
    return Json{{"name", name},       {"host", ""},         {"url", ""},   {"root", ""},      {"documentRoot", ""},
                {"preset", ""},       {"php", ""},          {"phpRunning", false},             {"phpLog", ""},
                {"wordpress", false}, {"empty", false}};
}

// The host names outside .test and .localhost among names that the project
// does not answer to yet, in order, each once.
std::vector<std::string> newOutsideNames(const std::vector<std::string>& names, const std::vector<std::string>& current) {
    // With names shop.test, Example.com and example.com and nothing current, the result is
    // Example.com alone: the first is local, and the last repeats the second when case is ignored.
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (name.empty() || localHostName(name)) continue;
        bool known = std::any_of(current.begin(), current.end(), [&](const std::string& c) { return common::EqualFold(c, name); });
        bool listed = std::any_of(out.begin(), out.end(), [&](const std::string& c) { return common::EqualFold(c, name); });
        if (!known && !listed) out.push_back(name);
    }
    return out;
}

// Asks before a project answers to names of the real internet: they get a
// hosts entry and a certificate this machine trusts.
common::Status confirmOutsideNames(Server& server, std::string_view project, const std::vector<std::string>& names,
                                   std::stop_token stop) {
    if (names.empty()) return {};
    std::vector<std::string> shown;
    // The names come from the agent and end up in a dialog the user decides by, so they pass
    // through visibleText first.
    for (const auto& name : names) shown.push_back("  " + visibleText(name));
    std::string message = fmt::format(
        "An AI agent wants the project {} to answer to host names outside .test and .localhost:\n\n{}\n\nThey get an "
        "entry in the hosts file and a certificate from Tamberlode's local authority, which this machine trusts, so "
        "the real sites of these names can't be reached from this machine while the project uses them.",
        visibleText(project), common::Join(shown, "\n"));
    if (!server.confirmMCP("Serve " + visibleText(project) + " under other domains?", message, stop)) {
        return common::Fail(declined());
    }
    return {};
}

// A failed sync is part of the answer, not an error, because the project itself is saved;
// syncError then carries the reason. The project is read here, after the change, so the record
// shows what was stored.
Json changeAnswer(Server& server, const std::string& name, const actionResult& sync,
                  const std::vector<std::string>& started, const std::vector<std::string>& stopped,
                  const std::vector<std::string>& notes) {
    Json out = Json::object();
    out["project"] = detailFor(server, name);
    out["steps"] = sync.steps;
    out["syncError"] = sync.error;
    out["started"] = started;
    out["stopped"] = stopped;
    out["notes"] = notes;
    return out;
}

// note is appended as it is, after the name or after the error, so it has to bring its own
// separator.
std::string changeLine(std::string_view verb, const std::string& name, const actionResult& sync, const std::string& note) {
    if (sync.error.empty()) return fmt::format("{} project {}{}", verb, name, note);
    return fmt::format("{} project {}, but applying it failed: {}{}", verb, name, sync.error, note);
}

// ---- create_project ---------------------------------------------------------------------

common::Result<Json> toolCreateProject(Server& server, const Json& args, const mcp::Call& call) {
    // Checks the input first, then that the name is free, then asks the user where needed, and
    // creates last. given keeps the text as it came, for the error message; name is the trimmed
    // one used from here on.
    std::string given = mcp::ArgString(args, "name");
    std::string name(common::TrimSpace(given));
    // The name also becomes the default folder and host, hence lowercase and a letter or digit in
    // front: shop-2 passes, Shop and -shop don't.
    static const RE2 pattern("[a-z0-9][a-z0-9_-]*");
    if (!RE2::FullMatch(name, pattern)) {
        return common::Fail(common::Errorf(
            "invalid project name {} \u2014 use lowercase letters, digits, - and _, starting with a letter or digit",
            common::Quote(given)));
    }
    std::string preset = TRY(mcpPreset(mcp::ArgString(args, "preset")));
    std::string node = mcp::ArgString(args, "node");
    std::string python = mcp::ArgString(args, "python");
    TRY(mcpCheckPin("Node.js", node));
    TRY(mcpCheckPin("Python", python));
    std::string db = mcp::ArgString(args, "db");
    if (!db.empty()) TRY(mcpCheckDBName(db));
    std::string root = mcp::ArgString(args, "root");
    if (!root.empty()) root = TRY(mcpCheckRoot(root));

    auto manifest = TRY(server.loadManifest());
    // Tested before the dialog, so the user isn't asked about a project whose name is already
    // taken.
    if (manifest.projects.contains(name)) {
        return common::Fail(common::Errorf(
            "a project named {} already exists \u2014 use update_project to change it, or get_project to see it",
            common::Quote(name)));
    }
    manifest::Project project;
    project.root = root;
    project.host = common::ToLower(common::TrimSpace(mcp::ArgString(args, "host")));
    if (args.contains("aliases") && args["aliases"].is_array()) {
        project.aliases = args["aliases"].get<std::vector<std::string>>();
    }
    project.php = std::string(common::TrimSpace(mcp::ArgString(args, "php")));
    project.node = node;
    project.python = python;
    project.preset = preset;
    project.db = db;

    // These names serve for the question alone; the project keeps its aliases as given. An empty
    // host is filled in as name.test, the default the project will get, and the list of current
    // names is empty because a new project serves none yet.
    std::vector<std::string> names = projects::normalizeHosts(project.aliases);
    names.insert(names.begin(), project.host.empty() ? name + ".test" : project.host);
    TRY(confirmOutsideNames(server, name, newOutsideNames(names, {}), call.stop));

    // Taken before the change, because started and stopped are worked out by comparing it with the
    // services running afterwards.
    auto before = server.runningServices();
    auto change = createProject(server, name, mcpApplier(server, true), project);
    if (!change) {
        // The project may be saved although its folder could not be made:
        // then something did change, and the answer must not say otherwise.
        auto now = server.loadManifest();
        if (now && now->projects.contains(name)) {
            server.notifyMCP(fmt::format("Created project {}, but its folder could not be made", name));
            return common::Fail(common::Errorf(
                "{} \u2014 the project is saved; make the folder (or set another root with update_project), then call "
                "sync",
                change.error().Message()));
        }
        return common::Fail(mcpChangeError("create_project", change.error()));
    }
    auto [started, stopped] = serviceChange(before, server.runningServices());
    Json out = changeAnswer(server, name, change->sync, started, stopped, {});
    // The root in the note comes from the record rather than the argument, which is empty when the
    // default folder is used.
    if (out["project"].value("empty", false)) {
        out["notes"] = Json::array({"The folder is empty: put the site's files in " +
                                    out["project"].value("root", std::string()) + "."});
    }
    server.notifyMCP(changeLine("Created", name, change->sync, serviceChangeNote(started, stopped)));
    return out;
}

// ---- update_project ------------------------------------------------------------------------

bool present(const Json& args, const char* key) { return args.contains(key) && !args[key].is_null(); }

// Takes off one slash at most, enough to treat a URL with and without its final slash as the same.
std::string trimSlash(std::string_view text) {
    if (text.ends_with("/")) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Works on copies and touches no server state, so toolUpdateProject can run it twice: once to
// learn which host names are wanted, once on the project as it stands at the save. On a refusal
// the copy is dropped and current is unchanged.
common::Result<manifest::Project> mcpUpdateMerge(const Json& args, const manifest::Project& current) {
    manifest::Project next = current;
    if (present(args, "host")) {
        std::string host = common::ToLower(common::TrimSpace(args["host"].get<std::string>()));
        // An empty host is refused instead of being read as a wish to keep the old one; omitting
        // the field does that. php follows the same rule, while node and python accept empty as
        // the newest installed.
        if (host.empty()) return common::Fail(common::Errorf("host can't be empty \u2014 omit it to keep the current one"));
        next.host = host;
    }
    if (present(args, "aliases")) next.aliases = args["aliases"].get<std::vector<std::string>>();
    if (present(args, "php")) {
        std::string php(common::TrimSpace(args["php"].get<std::string>()));
        if (php.empty()) return common::Fail(common::Errorf("php can't be empty \u2014 omit it to keep the current version"));
        next.php = php;
    }
    if (present(args, "node")) {
        std::string node = args["node"].get<std::string>();
        TRY(mcpCheckPin("Node.js", node));
        next.node = node;
    }
    if (present(args, "python")) {
        std::string python = args["python"].get<std::string>();
        TRY(mcpCheckPin("Python", python));
        next.python = python;
    }
    if (present(args, "preset")) next.preset = TRY(mcpPreset(args["preset"].get<std::string>()));
    if (present(args, "db")) {
        std::string db = args["db"].get<std::string>();
        if (!db.empty()) TRY(mcpCheckDBName(db));
        next.db = db;
    }
    if (present(args, "wpRocket")) next.rules.wp_rocket = args["wpRocket"].get<bool>();
    if (present(args, "imagifyWebP")) next.rules.imagify_webp = args["imagifyWebP"].get<bool>();
    if (present(args, "uploadsProxy")) {
        std::string proxy(common::TrimSpace(args["uploadsProxy"].get<std::string>()));
        // Either half counts as a login. The copy in next carries the stored login along, so a new
        // URL would be paired with credentials meant for the old one.
        bool login = !current.rules.uploads_proxy_user.empty() || !current.rules.uploads_proxy_password.empty();
        // A final slash makes no difference, so repeating the stored URL with or without it
        // passes, while an empty string counts as a change and is refused.
        if (trimSlash(proxy) != trimSlash(current.rules.uploads_proxy) && login) {
            return common::Fail(common::Errorf(
                "this project's uploads proxy has a login stored, so its URL can only be changed or turned off in the "
                "Tamberlode panel (Projects \u203a Edit), where the login goes with it \u2014 ask the user to do it "
                "there"));
        }
        next.rules.uploads_proxy = proxy;
    }
    // Tested on the finished copy, so the order of the fields doesn't matter. A call with preset
    // laravel and wpRocket false passes if that was the last rule in force; preset laravel alone
    // is refused while the rule is on.
    if (next.preset != "wordpress" && next.rules.IsSet()) {
        return common::Fail(common::Errorf(
            "the WordPress rules (wpRocket, imagifyWebP, uploadsProxy) only work with preset wordpress \u2014 turn them "
            "off in the same call (false / \"\") to change the preset"));
    }
    return next;
}

namespace {

// Asks about new outside names before updateProject runs, so the dialog doesn't wait under its
// lock. The project may change in that time, which is why the merge is done again inside and its
// names are compared with those approved.
common::Result<Json> toolUpdateProject(Server& server, const Json& args, const mcp::Call& call) {
    auto manifest = TRY(server.loadManifest());
    std::string name = mcp::ArgString(args, "name");
    auto found = manifest.projects.find(name);
    if (found == manifest.projects.end()) return common::Fail(noProject(name));

    // Names outside the local domains are approved before the change; under
    // the lock nothing beyond those (or the names already served) may appear.
    std::vector<std::string> approved = found->second.Hosts();
    if (present(args, "host") || present(args, "aliases")) {
        auto wanted = mcpUpdateMerge(args, found->second);
        // A refusal from this first merge is passed over: the merge inside updateProject meets the
        // same problem and reports it through mcpChangeError.
        if (wanted) {
            std::vector<std::string> names = projects::normalizeHosts(wanted->aliases);
            names.insert(names.begin(), wanted->host);
            auto outside = newOutsideNames(names, approved);
            TRY(confirmOutsideNames(server, name, outside, call.stop));
            approved.insert(approved.end(), outside.begin(), outside.end());
        }
    }

    auto before = server.runningServices();
    manifest::Project old;
    auto change = updateProject(
        server, name,
        [&](const manifest::Project& current) -> common::Result<manifest::Project> {
            // Kept for the apply step below, which compares host names; this works because the
            // merge runs before the saved manifest is applied.
            old = current;
            auto next = TRY(mcpUpdateMerge(args, current));
            std::vector<std::string> names = projects::normalizeHosts(next.aliases);
            names.insert(names.begin(), next.host);
            // Say example.com was added to the project while the dialog was open: it is neither
            // among the names served at the start nor among those approved, so the update stops
            // here instead of applying it unasked.
            auto unapproved = newOutsideNames(names, approved);
            if (!unapproved.empty()) {
                return common::Fail(common::Errorf(
                    "the project's host names changed while the user was asked \u2014 get_project shows them now"));
            }
            return next;
        },
        [&](manifest::Manifest& saved) {
            // True unless the project is found with the same names as before, so in doubt the
            // hosts file is updated. A change of the PHP version alone gives false and leaves it
            // out of the run.
            bool hosts = true;
            if (auto it = saved.projects.find(name); it != saved.projects.end()) {
                hosts = !sameStrings(old.Hosts(), it->second.Hosts());
            }
            return mcpApply(server, saved, hosts);
        });
    if (!change) return common::Fail(mcpChangeError("update_project", change.error()));
    auto [started, stopped] = serviceChange(before, server.runningServices());
    server.notifyMCP(changeLine("Updated", name, change->sync, serviceChangeNote(started, stopped)));
    return changeAnswer(server, name, change->sync, started, stopped, {});
}

// ---- remove_project -------------------------------------------------------------------------

common::Error reAddedError(std::string_view name, std::string_view folder) {
    return common::Errorf(
        "can't remove {} while its folder {} is still in www/: Tamberlode adds every folder in www/ as a project on "
        "each sync, so it would come straight back with default settings. This tool never deletes files. To remove the "
        "site for good, the user (or you, if they agree) must delete or move that folder out of www/ first, then call "
        "remove_project again. To change its settings instead, use update_project",
        common::Quote(name), folder);
}

// Refuses a removal that wouldn't last before asking the user, then has the same test repeated
// inside removeProject. It takes away the manifest entry and leaves files and database where they
// are.
common::Result<Json> toolRemoveProject(Server& server, const Json& args, const mcp::Call& call) {
    auto manifest = TRY(server.loadManifest());
    std::string name = mcp::ArgString(args, "name");
    auto found = manifest.projects.find(name);
    if (found == manifest.projects.end()) return common::Fail(noProject(name));
    if (auto folder = projects::ReAddedFolder(manifest, name)) return common::Fail(reAddedError(name, *folder));
    std::string db = found->second.db;
    std::string message = fmt::format(
        "An AI agent wants to remove the project {} ({}) from Tamberlode, so it is no longer served.\n\nIts files in {} "
        "and its database are not deleted.",
        visibleText(common::Quote(name)), visibleText(found->second.host),
        visibleText(projectRoot(manifest, found->second)));
    if (!server.confirmMCP("Remove project " + visibleText(name) + "?", message, call.stop)) {
        return common::Fail(declined());
    }
    auto before = server.runningServices();
    auto removed = removeProject(
        server, name,
        [&](const manifest::Manifest& loaded) -> common::Status {
            // The folder may have been put into www/ while the dialog was open, so the test runs
            // again on the manifest loaded for the removal.
            if (auto folder = projects::ReAddedFolder(loaded, name)) return common::Fail(reAddedError(name, *folder));
            return {};
        },
        mcpApplier(server, true));
    if (!removed) return common::Fail(removed.error());
    auto [started, stopped] = serviceChange(before, server.runningServices());
    std::vector<std::string> notes{"Its files and database were left in place."};
    if (!db.empty()) {
        notes.push_back(fmt::format("Database {} still exists; drop_database removes it if it's no longer needed.", db));
    }
    server.notifyMCP(changeLine("Removed", name, *removed, serviceChangeNote(started, stopped)));
    // Put together here and not by changeAnswer, which would look up a project that no longer
    // exists.
    Json out = Json::object();
    out["removed"] = name;
    out["steps"] = removed->steps;
    out["syncError"] = removed->error;
    out["started"] = started;
    out["stopped"] = stopped;
    out["notes"] = notes;
    return out;
}

// ---- set_project_db -----------------------------------------------------------------------------

common::Result<Json> toolSetProjectDB(Server& server, const Json& args, std::stop_token stop) {
    // Blanks around the name are dropped first, so a name of blanks alone means unlink, as an
    // empty one does.
    std::string db(common::TrimSpace(mcp::ArgString(args, "db")));
    if (!db.empty()) TRY(mcpCheckDBName(db));
    std::string name = mcp::ArgString(args, "name");
    // Whether the database exists is asked before the change is saved, so a
    // check cut short by the listener stopping leaves the manifest as it was.
    // A server that can't answer only leaves the note out.
    std::vector<std::string> notes;
    if (!db.empty()) {
        auto names = dbadmin::ListDatabases(proc::MariaDBRoot(), 3306, stop);
        // A stop is the one failure that ends the tool. Others leave names without a value, and
        // the test below then skips the note.
        if (!names && common::Is(names.error(), dbadmin::ErrStopped)) return common::Fail(names.error());
        if (names && std::find(names->begin(), names->end(), db) == names->end()) {
            notes.push_back(
                fmt::format("No database named {} exists yet; create_database or import_database creates it.", db));
        }
    }
    {
        // Load, test and save stay under one lock, so a change made under it meanwhile isn't
        // overwritten with an older manifest. The test for the project belongs inside, since the
        // project may have been removed during the database lookup. No sync is run afterwards: the
        // name is recorded for display.
        std::lock_guard lock(server.mutateMu);
        auto manifest = TRY(server.loadManifest());
        if (!manifest.projects.contains(name)) return common::Fail(noProject(name));
        TRY(projects::SetProjectDB(manifest, name, db));
    }
    if (!db.empty()) {
        server.notifyMCP(fmt::format("Linked database {} to {}", db, name));
    } else {
        server.notifyMCP("Unlinked the database from " + name);
    }
    return Json{{"name", name}, {"db", db}, {"notes", notes}};
}

}  // namespace

void registerMCPProjectTools(Server& server, std::vector<mcp::Tool>& tools) {
    // The handlers keep this pointer, so the server must outlive the tools. The input and output
    // records are handed over by address, which works because they are namespace-scope objects
    // that last as long as the program.
    Server* s = &server;
    tools.push_back(
        {"create_project",
         "Add a site, as the panel's New project form does: creates its folder (www/<name> by default) if missing, "
         "serves it at https://<name>.test, and applies the change at once (Caddy reloads; the hosts file is updated, "
         "which may ask the user to approve). Applying it also starts the stack if it isn't running \u2014 Caddy, "
         "MariaDB and every PHP version a project uses, as the panel does; started lists exactly what came up, and "
         "stop_all stops it again. Installs nothing into the folder. Host names outside .test and .localhost are "
         "asked about first.",
         {.destructive = false, .idempotent = false, .openWorld = false}, &kCreateInput, &kProjectChange,
         [s](const Json& args, const mcp::Call& call) { return toolCreateProject(*s, args, call); }});
    tools.push_back(
        {"update_project",
         "Change some of a site's settings. Only the fields you pass change; omitted ones keep their current value. "
         "Applied at once, like saving the panel's Edit form, which also starts any part of the stack that isn't "
         "running; started lists exactly what came up. New host names outside .test and .localhost are asked about "
         "first.",
         mcp::Idempotent(), &kUpdateInput, &kProjectChange,
         [s](const Json& args, const mcp::Call& call) { return toolUpdateProject(*s, args, call); }});
    // Marked destructive, which create_project isn't; the handler still asks the user itself and
    // doesn't rely on the client to act on the mark.
    tools.push_back(
        {"remove_project",
         "Remove a site from tamberlode.yaml so Tamberlode stops serving it. Never deletes its files or database. "
         "Refused while its folder is still in www/, since Tamberlode would add it straight back. Asks the user to "
         "approve.",
         {.destructive = true, .idempotent = true, .openWorld = false}, &kNameInput, &kRemoveOut,
         [s](const Json& args, const mcp::Call& call) { return toolRemoveProject(*s, args, call); }});
    tools.push_back(
        {"set_project_db",
         "Record which MariaDB database a site uses (shown in the panel and by list_projects), or unlink it with \"\". "
         "Doesn't create, change or check the database itself, nor the app's own config.",
         mcp::Idempotent(), &kSetProjectDBInput, &kSetProjectDBOut,
         [s](const Json& args, const mcp::Call& call) { return toolSetProjectDB(*s, args, call.stop); }});
    registerMCPDatabaseTools(server, tools);
}

}  // namespace tamberlode::webui
