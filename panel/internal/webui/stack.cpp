// The status document, shared by the control API's routes and the MCP
// tools. Nothing here starts a process or changes a file.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "certs/certs.hpp"
#include "common/json.hpp"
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

// What the document shows of the services, read once per build.
struct ServiceFacts {
    bool caddy = false;
    std::string scheme;
    std::vector<std::string> installed;  // PHP versions
    std::map<std::string, bool> version_running;  // by installed version
    std::map<std::string, bool> pin_running;  // by the project's php value
};

ServiceFacts readServices(const manifest::Manifest& manifest) {
    ServiceFacts facts;
    const std::string& path = manifest.Path();
    facts.caddy = alive(manifest, "caddy");
    struct stat info {};
    facts.scheme = ::stat(certs::LeafPaths(paths::SSL(path)).certificate.c_str(), &info) == 0 ? "https" : "http";

    // Each installed version with the pins that resolve to it: its row runs
    // when any of those pools runs.
    const std::string php_root = proc::PHPRoot();
    facts.installed = proc::ListInstalledPHP(php_root);
    std::map<std::string, bool> own_pool;  // by installed version: whether its own pool runs
    for (const auto& version : facts.installed) own_pool[version] = alive(manifest, "php-" + version);
    facts.version_running = own_pool;
    for (const auto& [name, project] : manifest.projects) {
        if (facts.pin_running.contains(project.php)) continue;
        // A pin naming an installed version is that version's own pool, checked above.
        auto checked = own_pool.find(project.php);
        bool running = checked != own_pool.end() ? checked->second : alive(manifest, "php-" + project.php);
        facts.pin_running[project.php] = running;
        if (!running) continue;
        if (auto folder = proc::ResolvePHPVersionDir(php_root, project.php)) {
            facts.version_running[common::path::Base(*folder)] = true;
        }
    }
    return facts;
}

bool pinRunning(const ServiceFacts& services, const std::string& pin) {
    auto found = services.pin_running.find(pin);
    return services.caddy && found != services.pin_running.end() && found->second;
}

Json projectsJson(const manifest::Manifest& manifest, const ServiceFacts& services) {
    const std::string& scheme = services.scheme;
    const auto folders = projectFolders(manifest);
    FolderFactsPass facts_pass;
    Json projects = Json::array();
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
        put(entry, "running", pinRunning(services, project.php));
        FolderFacts facts = facts_pass.Of(folder->folder, folder->version_file);
        ++folder;
        put(entry, "wordpress", facts.wordpress);
        if (!facts.wordpress_version.empty()) put(entry, "wordpressVersion", std::move(facts.wordpress_version));
        put(entry, "empty", facts.empty);
        projects.push_back(std::move(entry));
    }
    return projects;
}

// The same array as compact text, as DumpJson writes projectsJson, without
// building the document first.
void writeProjects(std::string& out, const manifest::Manifest& manifest, const ServiceFacts& services) {
    const std::string& scheme = services.scheme;
    const auto folders = projectFolders(manifest);
    FolderFactsPass facts_pass;
    auto folder = folders->rows.begin();
    std::string url;
    auto member = [&](std::string_view key) {  // ,"key":
        out += ",\"";
        out += key;
        out += "\":";
    };
    auto urlOf = [&](const std::string& host) {
        url.assign(scheme);
        url += "://";
        url += host;
        common::AppendJsonString(out, url);
    };
    auto flag = [&](bool value) { out += value ? "true" : "false"; };
    out += '[';
    bool first = true;
    for (const auto& [name, project] : manifest.projects) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        common::AppendJsonString(out, name);
        member("host");
        common::AppendJsonString(out, project.host);
        member("url");
        urlOf(project.host);
        if (!project.aliases.empty()) {
            member("aliases");
            out += '[';
            bool first_alias = true;
            for (const auto& alias : project.aliases) {
                if (!first_alias) out += ',';
                first_alias = false;
                out += "{\"host\":";
                common::AppendJsonString(out, alias);
                member("url");
                urlOf(alias);
                out += '}';
            }
            out += ']';
        }
        member("php");
        common::AppendJsonString(out, project.php);
        if (!project.node.empty()) {
            member("node");
            common::AppendJsonString(out, project.node);
        }
        member("preset");
        common::AppendJsonString(out, project.preset);
        member("running");
        flag(pinRunning(services, project.php));
        const FolderFacts facts = facts_pass.Of(folder->folder, folder->version_file);
        ++folder;
        member("wordpress");
        flag(facts.wordpress);
        if (!facts.wordpress_version.empty()) {
            member("wordpressVersion");
            common::AppendJsonString(out, facts.wordpress_version);
        }
        member("empty");
        flag(facts.empty);
        out += '}';
    }
    out += ']';
}

// The document with projects as given (its first member).
Json statusWith(const manifest::Manifest& manifest, const ServiceFacts& services, Json projects) {
    const std::string& path = manifest.Path();
    Json php = nullptr;
    if (!services.installed.empty()) {
        php = Json::array();
        for (const auto& version : services.installed) {
            Json row = objectFor(2);
            put(row, "version", version);
            auto running = services.version_running.find(version);
            put(row, "running", running != services.version_running.end() && running->second);
            php.push_back(std::move(row));
        }
    }

    Json status = objectFor(13);
    put(status, "projects", std::move(projects));
    put(status, "localhostUrl", services.scheme + "://localhost");
    put(status, "caddy", services.caddy);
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

}  // namespace

common::Json BuildStatus(const manifest::Manifest& manifest, bool with_projects) {
    const ServiceFacts services = readServices(manifest);
    Json projects = nullptr;
    if (with_projects && !manifest.projects.empty()) projects = projectsJson(manifest, services);
    return statusWith(manifest, services, std::move(projects));
}

std::string BuildStatusText(const manifest::Manifest& manifest) {
    const ServiceFacts services = readServices(manifest);
    std::string rest = common::DumpJson(statusWith(manifest, services, nullptr));
    if (manifest.projects.empty()) return rest;
    // rest opens with the projects member, written as null.
    constexpr std::string_view opening = "{\"projects\":null";
    std::string out;
    out.reserve(rest.size() + 256 * manifest.projects.size());
    out += "{\"projects\":";
    writeProjects(out, manifest, services);
    out.append(rest, opening.size());
    return out;
}

}  // namespace tamberlode::webui
