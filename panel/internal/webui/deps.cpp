// The dependencies document (what is installed, with versions, the CA's trust
// state, the language versions, the diagnostics and the Homebrew state), the
// PHP and Node.js release lists and the removal of a Node.js version.
//
// The document runs tools to read versions, so it is read at start and after
// changes, never polled. Its probes run side by side, and requests that
// arrive while one run is under way wait for that run instead of starting
// another.
#include <future>
#include <map>

#include <fmt/format.h>

#include "brew/brew.hpp"
#include "common/path.hpp"
#include "diagnose/diagnose.hpp"
#include "paths/paths.hpp"
#include "proc/discovery.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "runtime/xdebug.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

using common::Json;

// An empty list becomes null in the document, not an empty array, so readers of these fields must
// expect both forms.
Json listOrNull(const std::vector<std::string>& texts) { return texts.empty() ? Json(nullptr) : Json(texts); }

// A version text read on a thread of its own, only when installed.
std::future<std::string> versionOf(bool installed, std::function<std::string()> read) {
    // A missing tool gets a future that is ready at once and holds an empty text. The caller can
    // then treat installed and missing tools alike, without starting a thread for nothing.
    if (!installed) {
        std::promise<std::string> none;
        none.set_value("");
        return none.get_future();
    }
    // The launch policy is needed: without it the library may put the work off until get() is
    // called, and the probes would run one after another.
    return std::async(std::launch::async, std::move(read));
}

// Waits for the probe and leaves the key out when no version was read, so a tool can be listed as
// installed without a version. A future gives its value once, so each may be passed here only one
// time. An exception from the probe comes out here.
void putVersion(Json& document, const char* key, std::future<std::string>& version) {
    if (std::string text = version.get(); !text.empty()) document[key] = text;
}

// Looks up what is installed first, starts the slow probes next to each other, and then collects
// their results field by field. The waiting takes about as long as the slowest probe, not the sum
// of them all.
Json buildDependencies(Server& server, const manifest::Manifest& manifest) {
    // Links the system's PHP and Python versions into our folders once; the
    // diagnostics below do not do it again.
    proc::DetectSystemPHP();

    const bool caddy = static_cast<bool>(proc::CaddyBinaryPath());
    const std::string mariadb_root = proc::MariaDBRoot();
    const bool mariadb = static_cast<bool>(proc::MariaDBBinaryPath(mariadb_root));
    const std::string phpmyadmin_root = proc::PhpMyAdminRoot();
    const bool phpmyadmin = proc::PhpMyAdminInstalled(phpmyadmin_root);
    const bool mailpit = static_cast<bool>(proc::MailpitBinaryPath());
    const bool redis = proc::RedisInstalled();
    const bool cloudflared = static_cast<bool>(proc::CloudflaredBinaryPath());
    const bool cmder = static_cast<bool>(proc::CmderBinaryPath());
    const bool quilloven = static_cast<bool>(proc::QuillovenBinaryPath());

    // Everything that runs a program or reads much goes to its own thread.
    auto caddy_version = versionOf(caddy, [] { return proc::CaddyVersion(); });
    // Some probes refer to locals of this function and to its parameters. That holds even when an
    // exception leaves the function early: a future from std::async waits for its thread when
    // destroyed, and these are declared after the roots, so they go first.
    auto mariadb_version = versionOf(mariadb, [&] { return proc::MariaDBVersion(mariadb_root); });
    auto phpmyadmin_version = versionOf(phpmyadmin, [&] { return proc::PhpMyAdminVersion(phpmyadmin_root); });
    auto quilloven_version = versionOf(quilloven, [] { return proc::QuillovenVersion(); });
    auto mailpit_version = versionOf(mailpit, [] { return proc::MailpitVersion(); });
    auto redis_version = versionOf(redis, [] { return proc::RedisVersion(); });
    auto cloudflared_version = versionOf(cloudflared, [] { return proc::CloudflaredVersion(); });
    auto trusted = std::async(std::launch::async, [&] { return server.computeCATrusted(); });
    auto checks = std::async(std::launch::async, [&] {
        diagnose::Options options;
        options.detect_system_php = false;
        // The checks only need the versions in use: a copy without a path
        // keeps the port table they compute from being stored.
        manifest::Manifest unsaved;
        unsaved.projects = manifest.projects;
        unsaved.php_workers = manifest.php_workers;
        unsaved.php = manifest.php;
        return diagnose::Run(unsaved, options);
    });
    auto brew_status = std::async(std::launch::async, [] { return brew::GetStatus(); });

    // These lookups stay on the calling thread and use the time in which the probes are running.
    const bool wpcli = proc::WPCLIInstalled();
    const bool composer = proc::ComposerInstalled();
    const auto php_installed = proc::ListInstalledPHP(proc::PHPRoot());
    const auto node_installed = proc::ListInstalledNode(proc::NodeRoot());
    const auto python_installed = proc::ListInstalledPython(proc::PythonRoot());

    Json document = Json::object();
    document["goos"] = "linux";
    document["caddy"] = caddy;
    putVersion(document, "caddyVersion", caddy_version);
    document["mariadb"] = mariadb;
    putVersion(document, "mariadbVersion", mariadb_version);
    document["phpMyAdmin"] = phpmyadmin;
    putVersion(document, "phpMyAdminVersion", phpmyadmin_version);
    document["mailpit"] = mailpit;
    putVersion(document, "mailpitVersion", mailpit_version);
    document["redis"] = redis;
    putVersion(document, "redisVersion", redis_version);
    document["cloudflared"] = cloudflared;
    putVersion(document, "cloudflaredVersion", cloudflared_version);
    document["cmder"] = cmder;
    document["quilloven"] = quilloven;
    putVersion(document, "quillovenVersion", quilloven_version);
    document["wpCli"] = wpcli;
    document["composer"] = composer;
    // The fresh answer is also stored in the server, so that its own record agrees with the
    // document being sent.
    const bool ca_trusted = trusted.get();
    server.setCATrusted(ca_trusted);
    document["caTrusted"] = ca_trusted;
    document["phpInstalled"] = listOrNull(php_installed);
    document["phpXdebug"] = xdebugStates(php_installed);
    document["nodeInstalled"] = listOrNull(node_installed);
    document["pythonInstalled"] = listOrNull(python_installed);
    document["checks"] = diagnose::ToJson(checks.get());
    // The state arrives as JSON text and is parsed so that it becomes an object in the document,
    // not a quoted string. A parse error is thrown and turned into a failure by the caller.
    document["brew"] = Json::parse(brew::StatusJSON(brew_status.get()));
    return document;
}

}  // namespace

// Maps each given version to its three Xdebug flags. With no versions the result is an empty
// object, unlike the version lists beside it in the document, which become null.
Json xdebugStates(const std::vector<std::string>& versions) {
    const std::string root = proc::PHPRoot();
    Json states = Json::object();
    for (const auto& version : versions) {
        Json state = Json::object();
        state["supported"] = runtime::XdebugSupported(version);
        state["installed"] = proc::XdebugInstalled(root, version);
        state["enabled"] = proc::XdebugEnabled(root, version);
        states[version] = std::move(state);
    }
    return states;
}

// The first caller builds the document, and those that arrive meanwhile get the same result,
// including a failure. Nothing is kept after the run: the next call builds again and so sees later
// changes.
common::Result<Json> Server::dependencies() {
    std::shared_future<common::Result<Json>> run;
    // Used only by the caller that does the building; for one that waits it stays untouched.
    std::promise<common::Result<Json>> mine;
    {
        // Checking and setting active under one lock keeps two callers from both becoming the
        // builder.
        std::lock_guard lock(deps.mu);
        if (deps.active) {
            run = deps.running;
        } else {
            deps.running = mine.get_future().share();
            deps.active = true;
        }
    }
    // Only a waiting caller has a valid future here. The wait must happen outside the lock,
    // because the builder needs the same lock to clear active before it hands out the result.
    if (run.valid()) return run.get();

    // Exceptions are turned into a failure here. If one got out, active would stay true and the
    // promise would die unfulfilled, so later calls would find a broken run instead of starting a
    // new one.
    common::Result<Json> result = [&]() -> common::Result<Json> {
        try {
            auto loaded = loadManifest();
            if (!loaded) return common::Fail(loaded.error());
            return buildDependencies(*this, *loaded);
        } catch (const std::exception& error) {
            return common::Fail(common::Errorf("dependencies: {}", error.what()));
        }
    }();
    {
        std::lock_guard lock(deps.mu);
        // Cleared before the result is handed out, so a request arriving from now on starts a run
        // of its own. Those already waiting hold their own copy of the shared future and aren't
        // disturbed if deps.running is replaced.
        deps.active = false;
    }
    mine.set_value(result);
    return result;
}

Response handleDependencies(Server& server, const Request&) {
    auto document = server.dependencies();
    if (!document) return writeError(document.error());
    return writeJSON(*document);
}

Response handlePHPAvailable(Server&, const Request&) {
    auto releases = brew::Releases();
    if (!releases) return writeError(releases.error());
    return writeJSON(Json::parse(brew::ReleasesJSON(*releases)));
}

Response handleNodeAvailable(Server&, const Request&) {
    auto releases = runtime::AvailableNodeReleases({});
    if (!releases) return writeError(releases.error());
    return writeJSON(Json(*releases));
}

// Refuses to remove a version that projects still depend on, and names those projects, so the user
// knows which ones to change first. The manifest is read before anything is deleted; if it can't
// be loaded, nothing is removed.
Response handleNodeRemove(Server& server, const Request& request) {
    const std::string version = request.Param("version");
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    std::map<std::string, std::string> pins;
    // Every project goes in with its pin as it stands; which of them block the removal is decided
    // by NodeRemovalBlockers.
    for (const auto& [name, project] : loaded->projects) pins[name] = project.node;
    const std::string root = proc::NodeRoot();
    if (auto blockers = proc::NodeRemovalBlockers(root, version, pins); !blockers.empty()) {
        std::string names;
        for (const auto& name : blockers) names += (names.empty() ? "" : ", ") + name;
        Json refusal = Json::object();
        refusal["error"] = fmt::format("{} pins Node {}. Pick another version for it first.", names,
                                       proc::NodeMajor(version));
        refusal["projects"] = blockers;
        // The refusal is a 409 with the names twice: joined in the message for people, and as a
        // list for the client.
        return writeJSON(refusal, 409);
    }
    if (auto removed = proc::RemoveNodeVersion(root, version); !removed) return writeError(removed.error());
    return writeJSON(Json{{"ok", true}});
}

}  // namespace tamberlode::webui
