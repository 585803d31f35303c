// The status document, shared by the control API's routes and the MCP
// tools. Nothing here starts a process or changes a file.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

using common::Json;

bool alive(const manifest::Manifest& manifest, std::string_view name) {
    return trackedAlive(paths::PIDFile(manifest.Path(), name));
}

// The document is built by appending each member to a list sized for them
// all. The ordered object's own insertion searches its list for the key and,
// when the list grows, copies every member already in it (the projects
// array among them) rather than moving it.
Json::object_t::Container& membersOf(Json& object) {
    return static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
}

Json objectFor(std::size_t members) {
    Json object = Json::object();
    membersOf(object).reserve(members);
    return object;
}

// Every key put here is new to the object.
void put(Json& object, std::string_view key, Json value) {
    membersOf(object).emplace_back(std::string(key), std::move(value));
}

// Each project's folder as projectRoot gives it, and its version file,
// worked out for the home and the projects' roots of one manifest and kept
// while both are the same.
struct ProjectFolders {
    struct Row {
        std::string root;  // as the manifest writes it
        std::string folder;
        std::string version_file;  // FolderFactsPass::VersionFile(folder)
    };
    std::string home;
    std::vector<Row> rows;
};

std::mutex folders_mutex;
std::shared_ptr<const ProjectFolders> kept_folders;

std::shared_ptr<const ProjectFolders> projectFolders(const manifest::Manifest& manifest) {
    std::string home = paths::Root(manifest.Path());
    std::shared_ptr<const ProjectFolders> kept;
    {
        std::lock_guard lock(folders_mutex);
        kept = kept_folders;
    }
    auto same = [&] {
        if (!kept || kept->home != home || kept->rows.size() != manifest.projects.size()) return false;
        auto row = kept->rows.begin();
        for (const auto& [name, project] : manifest.projects) {
            if ((row++)->root != project.root) return false;
        }
        return true;
    };
    if (same()) return kept;
    auto fresh = std::make_shared<ProjectFolders>();
    fresh->rows.reserve(manifest.projects.size());
    for (const auto& [name, project] : manifest.projects) {
        // As projects::ProjectFolder, with the home worked out once.
        std::string folder = common::path::IsAbs(project.root) ? common::path::Clean(project.root)
                                                                : common::path::Join(home, project.root);
        std::string version_file = FolderFactsPass::VersionFile(folder);
        fresh->rows.push_back({project.root, std::move(folder), std::move(version_file)});
    }
    fresh->home = std::move(home);
    std::lock_guard lock(folders_mutex);
    kept_folders = fresh;
    return fresh;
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
    std::map<std::string, bool> own_pool;  // by installed version: whether its own pool runs
    for (const auto& version : installed) own_pool[version] = alive(manifest, "php-" + version);
    std::map<std::string, bool> version_running = own_pool;
    std::map<std::string, bool> pin_running;  // by the project's php value
    for (const auto& [name, project] : manifest.projects) {
        if (pin_running.contains(project.php)) continue;
        // A pin naming an installed version is that version's own pool, checked above.
        auto checked = own_pool.find(project.php);
        bool running = checked != own_pool.end() ? checked->second : alive(manifest, "php-" + project.php);
        pin_running[project.php] = running;
        if (!running) continue;
        if (auto folder = proc::ResolvePHPVersionDir(php_root, project.php)) {
            version_running[common::path::Base(*folder)] = true;
        }
    }

    Json projects = nullptr;
    if (with_projects && !manifest.projects.empty()) {
        const auto folders = projectFolders(manifest);
        FolderFactsPass facts_pass;
        projects = Json::array();
        projects.get_ref<Json::array_t&>().reserve(manifest.projects.size());
        auto folder = folders->rows.begin();
        // The map's order is the order of the names.
        for (const auto& [name, project] : manifest.projects) {
            Json entry = objectFor(11);
            put(entry, "name", name);
            put(entry, "host", project.host);
            put(entry, "url", scheme + "://" + project.host);
            if (!project.aliases.empty()) {
                Json aliases = Json::array();
                aliases.get_ref<Json::array_t&>().reserve(project.aliases.size());
                for (const auto& alias : project.aliases) {
                    Json record = objectFor(2);
                    put(record, "host", alias);
                    put(record, "url", scheme + "://" + alias);
                    aliases.push_back(std::move(record));
                }
                put(entry, "aliases", std::move(aliases));
            }
            put(entry, "php", project.php);
            if (!project.node.empty()) put(entry, "node", project.node);
            put(entry, "preset", project.preset);
            put(entry, "running", caddy && pin_running[project.php]);
            FolderFacts facts = facts_pass.Of(folder->folder, folder->version_file);
            ++folder;
            put(entry, "wordpress", facts.wordpress);
            if (!facts.wordpress_version.empty()) put(entry, "wordpressVersion", std::move(facts.wordpress_version));
            put(entry, "empty", facts.empty);
            projects.push_back(std::move(entry));
        }
    }

    Json php = nullptr;
    if (!installed.empty()) {
        php = Json::array();
        for (const auto& version : installed) {
            Json row = objectFor(2);
            put(row, "version", version);
            put(row, "running", version_running[version]);
            php.push_back(std::move(row));
        }
    }

    Json status = objectFor(13);
    put(status, "projects", std::move(projects));
    put(status, "localhostUrl", scheme + "://localhost");
    put(status, "caddy", caddy);
    put(status, "mariadb", alive(manifest, "mariadb"));
    put(status, "mailpit", alive(manifest, "mailpit"));
    put(status, "redis", alive(manifest, "redis"));
    put(status, "php", std::move(php));
    put(status, "logs", LogNames(manifest));
    put(status, "version", version::String());
    auto www = common::path::Abs(paths::WWW(path));
    put(status, "wwwDir", www ? *www : paths::WWW(path));
    put(status, "mailpitURL", "http://localhost/mailpit/");
    if (auto problem = reconcile::CaddyConfigProblemFor(manifest); problem && !problem->Dismissed) {
        put(status, "caddyConfigError", reconcile::ToJson(*problem));
    }
    return status;
}

}  // namespace tamberlode::webui
