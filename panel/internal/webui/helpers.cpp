// Project and PHP version helpers shared by the handlers and the MCP tools.
#include <dirent.h>

#include <cerrno>
#include <set>

#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

std::string projectRoot(const manifest::Manifest& manifest, const manifest::Project& project) {
    return projects::ProjectFolder(manifest.Path(), project.root);
}

bool trackedAlive(const std::string& pid_file) { return reconcile::trackedAlive(pid_file); }

// A missing folder counts as empty, but one that exists and cannot be listed counts as not empty,
// so it is not mistaken for a free place.
bool rootIsEmpty(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return errno == ENOENT;
    bool empty = true;
    while (const dirent* entry = ::readdir(directory)) {
        // Names with a leading dot are passed over: "." and ".." are in every listing, and a
        // folder that holds only ".git" still counts as empty.
        if (entry->d_name[0] != '.') {
            empty = false;
            break;
        }
    }
    ::closedir(directory);
    return empty;
}

// The name is checked before it becomes part of a path, and the file is ensured before its path is
// returned.
common::Result<std::string> phpIniPathFor(std::string_view version) {
    if (!proc::IsVersionName(version)) return common::Fail(common::Errorf("invalid PHP version {}", common::Quote(version)));
    std::string ini = TRY(proc::PHPIniPath(proc::PHPRoot(), version));
    TRY(phpconf::EnsureFile(ini));
    return ini;
}

// Turns a version or a branch into the name of the installed folder, taken from the path of its
// php.ini: a file in ".../8.4.23/" gives "8.4.23". The two errors differ so that the caller learns
// whether another version could be used instead.
common::Result<std::string> mcpResolvePHP(std::string_view version) {
    if (!proc::IsVersionName(version)) {
        return common::Fail(common::Errorf(
            "invalid PHP version {} — pass an installed version such as 8.4.23 or a branch such as 8.4", common::Quote(version)));
    }
    const std::string root = proc::PHPRoot();
    if (auto ini = proc::PHPIniPath(root, version)) return common::path::Base(common::path::Dir(*ini));
    auto installed = proc::ListInstalledPHP(root);
    if (installed.empty()) {
        return common::Fail(common::Errorf(
            "PHP {} isn't installed, and no PHP version is — the user can install one from Tamberlode › Settings › Components",
            version));
    }
    return common::Fail(common::Errorf("PHP {} isn't installed — installed versions: {}", version, common::Join(installed, ", ")));
}

// A pool is named after the pin as the project writes it, so one version may run under several
// names: for 8.4.23 with a project pinned to 8.4, the result is php-8.4.23 and php-8.4. Without a
// readable manifest only the first is returned.
std::vector<std::string> phpPoolNames(const Server& server, std::string_view version) {
    std::vector<std::string> names = {"php-" + std::string(version)};
    auto loaded = server.loadManifest();
    if (!loaded) return names;
    // Starts with the version itself, so a pin spelled the same adds no second entry, and a pin
    // shared by several projects is resolved once.
    std::set<std::string> seen = {std::string(version)};
    for (const auto& [name, project] : loaded->projects) {  // a std::map: name order
        const std::string& pin = project.php;
        if (pin.empty() || !seen.insert(pin).second) continue;
        auto resolved = mcpResolvePHP(pin);
        // A pin that does not resolve to an installed version is left out without an error.
        if (resolved && *resolved == version) names.push_back("php-" + pin);
    }
    return names;
}

PoolRestart restartPHPPools(const Server& server, std::string_view version) {
    PoolRestart result;
    auto loaded = server.loadManifest();
    if (!loaded) {
        result.status = common::Fail(loaded.error());
        return result;
    }
    for (const auto& pool : phpPoolNames(server, version)) {
        // A stopped pool is left stopped; it is not started here.
        if (!reconcile::ServiceRunning(*loaded, pool)) continue;
        // The first failure ends the loop, so restarted may be true beside a failed status when an
        // earlier pool had already been restarted.
        if (auto restarted = reconcile::RestartService(*loaded, pool, {}); !restarted) {
            result.status = restarted;
            return result;
        }
        result.restarted = true;
    }
    return result;
}

PoolRestart restartPHPIfRunning(const Server& server, std::string_view version) {
    auto resolved = mcpResolvePHP(version);
    // A version that cannot be resolved is used as given. The view into resolved is valid because
    // that variable outlives the call.
    return restartPHPPools(server, resolved ? std::string_view(*resolved) : version);
}

bool mcpPHPRunning(const Server& server, std::string_view version) {
    auto loaded = server.loadManifest();
    if (!loaded) return false;
    for (const auto& pool : phpPoolNames(server, version)) {
        if (reconcile::ServiceRunning(*loaded, pool)) return true;
    }
    return false;
}

}  // namespace tamberlode::webui
