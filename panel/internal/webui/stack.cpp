// The status document, shared by the control API's routes and the MCP
// tools. Nothing here starts a process or changes a file.
#include <sys/stat.h>

#include <map>

#include "certs/certs.hpp"
#include "common/path.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "reconcile/reconcile.hpp"
#include "version/version.hpp"
#include "webui/api.hpp"
#include "webui/folder_facts.hpp"

namespace tamberlode::webui {

namespace {

bool alive(const manifest::Manifest& manifest, std::string_view name) {
    return trackedAlive(paths::PIDFile(manifest.Path(), name));
}

}  // namespace

common::Json BuildStatus(const manifest::Manifest& manifest, bool with_projects) {
    const std::string& path = manifest.Path();
    const bool caddy = alive(manifest, "caddy");
    struct stat info {};
    const std::string scheme =
        ::stat(certs::LeafPaths(paths::SSL(path)).certificate.c_str(), &info) == 0 ? "https" : "http";

    // Each installed version with the pins that resolve to it: its row runs
    // when any of those pools runs.
    const std::string php_root = proc::PHPRoot();
    const auto installed = proc::ListInstalledPHP(php_root);
    std::map<std::string, bool> version_running;
    for (const auto& version : installed) version_running[version] = alive(manifest, "php-" + version);
    std::map<std::string, bool> pin_running;  // by the project's php value
    for (const auto& [name, project] : manifest.projects) {
        if (pin_running.contains(project.php)) continue;
        bool running = alive(manifest, "php-" + project.php);
        pin_running[project.php] = running;
        if (!running) continue;
        if (auto folder = proc::ResolvePHPVersionDir(php_root, project.php)) {
            version_running[common::path::Base(*folder)] = true;
        }
    }

    common::Json projects = nullptr;
    FolderFactsPass folders;
    for (const auto& name : with_projects ? manifest.SortedNames() : std::vector<std::string>{}) {
        const auto& project = manifest.projects.at(name);
        const std::string root = projectRoot(manifest, project);
        common::Json entry = common::Json::object();
        entry["name"] = name;
        entry["host"] = project.host;
        entry["url"] = scheme + "://" + project.host;
        if (!project.aliases.empty()) {
            common::Json aliases = common::Json::array();
            for (const auto& alias : project.aliases) {
                common::Json record = common::Json::object();
                record["host"] = alias;
                record["url"] = scheme + "://" + alias;
                aliases.push_back(std::move(record));
            }
            entry["aliases"] = std::move(aliases);
        }
        entry["php"] = project.php;
        if (!project.node.empty()) entry["node"] = project.node;
        entry["preset"] = project.preset;
        entry["running"] = caddy && pin_running[project.php];
        FolderFacts facts = folders.Of(root);
        entry["wordpress"] = facts.wordpress;
        if (!facts.wordpress_version.empty()) entry["wordpressVersion"] = std::move(facts.wordpress_version);
        entry["empty"] = facts.empty;
        if (projects.is_null()) projects = common::Json::array();
        projects.push_back(std::move(entry));
    }

    common::Json php = nullptr;
    for (const auto& version : installed) {
        common::Json row = common::Json::object();
        row["version"] = version;
        row["running"] = version_running[version];
        if (php.is_null()) php = common::Json::array();
        php.push_back(std::move(row));
    }

    common::Json status = common::Json::object();
    status["projects"] = std::move(projects);
    status["localhostUrl"] = scheme + "://localhost";
    status["caddy"] = caddy;
    status["mariadb"] = alive(manifest, "mariadb");
    status["mailpit"] = alive(manifest, "mailpit");
    status["redis"] = alive(manifest, "redis");
    status["php"] = std::move(php);
    status["logs"] = LogNames(manifest);
    status["version"] = version::String();
    auto www = common::path::Abs(paths::WWW(path));
    status["wwwDir"] = www ? *www : paths::WWW(path);
    status["mailpitURL"] = "http://localhost/mailpit/";
    if (auto problem = reconcile::CaddyConfigProblemFor(manifest); problem && !problem->Dismissed) {
        status["caddyConfigError"] = reconcile::ToJson(*problem);
    }
    return status;
}

}  // namespace tamberlode::webui
