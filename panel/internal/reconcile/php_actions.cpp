// The actions on one PHP version or branch: Homebrew install and uninstall,
// the php.ini settings of each version, upgrades and safe folder removal.
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "brew/brew.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "phpconf/phpconf.hpp"
#include "phpconf/tables.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "reconcile/internal.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::Fail;
using common::Status;
namespace fs = std::filesystem;

// Carries out changes to PHP versions and keeps three things in step: the settings record in the
// manifest, the php.ini of each installed version, and the running PHP services. Record changes
// pass through one locked update that validates everything before writing, and the php.ini is
// written from the record afterwards. Overrides are keyed by installed folder name, so a version
// text is checked and resolved to its folder before it is used as a key. Installing and
// uninstalling note whether the stack was running before they change anything, since that decides
// what is started again. Folders are removed by renaming them aside first, and a sweep collects
// what could not be deleted.
const manifest::KeyPath kPHPSection{"php_ini"};

// One running service is enough. PHP is looked up only for the versions activeVersions names, so a
// process of some other version does not count.
bool stackRunning(const manifest::Manifest& manifest) {
    for (const char* service : {"caddy", "mariadb", "mailpit", "redis"}) {
        if (ServiceRunning(manifest, service)) return true;
    }
    for (const auto& version : activeVersions(manifest)) {
        if (ServiceRunning(manifest, "php-" + version)) return true;
    }
    return false;
}

// What the version's php.ini sets apart from both the defaults and the
// built-in values.
settings::PHPValues inferOverrides(const settings::PHP& php, std::string_view version) {
    settings::PHPValues overrides;
    auto ini = proc::PHPIniPath(proc::PHPRoot(), version);
    // A missing or unreadable php.ini gives no overrides and no error, so the version simply
    // follows the defaults.
    if (!ini) return overrides;
    auto managed = phpconf::ReadManaged(*ini);
    if (!managed) return overrides;
    for (const auto& [key, value] : *managed) {
        if (value.empty()) continue;
        auto fallback = php.Defaults.find(key);
        // With a default of 512M and a built-in value of 128M, a php.ini value of 512M or 128M is
        // skipped and 1G is kept as an override. A key without a default compares as an empty
        // string, which cannot match because empty values were skipped above.
        if (value == (fallback == php.Defaults.end() ? std::string() : fallback->second)) continue;
        auto builtIn = phpconf::IniDefaults.find(key);
        if (value == (builtIn == phpconf::IniDefaults.end() ? std::string() : builtIn->second)) continue;
        overrides[key] = value;
    }
    return overrides;
}

// One locked read-modify-write of the PHP settings section: change edits the
// loaded record and says whether it changed it; only then is it written.
common::Result<settings::PHP> updatePHP(const manifest::Manifest& manifest,
                                        const std::function<common::Result<bool>(settings::PHP&)>& change) {
    settings::PHP result;
    TRY(manifest::UpdateSection(manifest.Path(), kPHPSection, [&](common::Json& value) -> common::Result<bool> {
        // Read inside the lock, so change works on the latest record and not on one loaded earlier
        // by the caller. When change returns false nothing is written, but the record just loaded
        // is still what the caller gets.
        result = settings::LoadPHP(manifest.Path());
        if (!TRY(change(result))) return false;
        TRY(settings::ValidatePHPValues(result.Defaults));
        // The whole record is checked, not only the part that changed. One stored entry with a bad
        // version name or value therefore blocks every write until it is corrected.
        for (const auto& [version, values] : result.Overrides) {
            if (!proc::IsVersionName(version)) return Fail(common::Errorf("invalid PHP version \"{}\"", version));
            TRY(settings::ValidatePHPValues(values));
        }
        value = common::Json(result);
        return true;
    }));
    return result;
}

// The installed folder a version text names (a branch names its highest
// patch); the text itself when no folder is installed for it. Overrides are
// keyed by this name, so a branch and its folder share one set.
std::string folderOf(std::string_view version) {
    // With 8.4.1 installed, both "8.4" and "8.4.1" give "8.4.1". An uninstalled version gives its
    // own text back, so its settings can still be stored.
    auto folder = proc::ResolvePHPVersionDir(proc::PHPRoot(), version);
    return folder ? common::path::Base(*folder) : std::string(version);
}

// Keys other than the folder's own that name the same installed folder:
// overrides stored under a branch before they were keyed by folder.
std::vector<std::string> aliasKeys(const settings::PHP& php, const std::string& folder) {
    std::vector<std::string> keys;
    for (const auto& [key, values] : php.Overrides) {
        // For the folder 8.4.1 an entry under "8.4" qualifies. The folder's own key is left out,
        // so callers may erase all returned keys without losing it.
        if (key != folder && folderOf(key) == folder) keys.push_back(key);
    }
    return keys;
}

// Gives the version its own entry when it has none yet (inside an update):
// the overrides stored under a key that names the same folder move to the
// folder's key; without any, they are inferred from its php.ini.
bool ensureEntry(settings::PHP& php, const std::string& version) {
    // An existing entry wins even when it is empty, because an empty entry means that the version
    // has no overrides. This also makes repeated calls harmless.
    if (php.Overrides.contains(version)) return false;
    auto aliases = aliasKeys(php, version);
    if (!aliases.empty()) {
        // Copied out before the loop erases its key. If several keys name the folder, the first in
        // the map's order supplies the values and the others are dropped.
        settings::PHPValues moved = php.Overrides[aliases.front()];
        for (const auto& key : aliases) php.Overrides.erase(key);
        php.Overrides[version] = std::move(moved);
        return true;
    }
    php.Overrides[version] = inferOverrides(php, version);
    return true;
}

// Runs before the version text is resolved to a folder, so text that is not a version name is not
// looked up under the PHP root.
Status checkVersion(std::string_view version) {
    if (!proc::IsVersionName(version)) return Fail(common::Errorf("invalid PHP version \"{}\"", version));
    return {};
}

common::Result<bool> applyPHPSettings(const manifest::Manifest& manifest, const std::string& version) {
    // Goes through PHPVersionSettings so that a version without an entry first gets one inferred
    // from its php.ini. Writing the file before that would overwrite the very values to be
    // inferred.
    const settings::PHP php = TRY(PHPVersionSettings(manifest, version));
    const std::string ini = TRY(proc::PHPIniPath(proc::PHPRoot(), version));
    TRY(phpconf::EnsureFile(ini));
    // Read after EnsureFile, so creating the file does not count as a change; only what the
    // settings write alters does.
    const std::string before = common::ReadFile(ini).value_or("");
    settings::PHPValues effective = php.Effective(version);
    std::map<std::string, std::string> values;
    // Every whitelisted key is passed on, with an empty string where neither an override nor a
    // default gives a value. A setting that was cleared thus reaches the writer instead of being
    // silently left out.
    for (const auto& setting : phpconf::Whitelist) {
        const std::string key(setting.Key);
        values[key] = effective.contains(key) ? effective[key] : std::string();
    }
    TRY(phpconf::WriteWhitelist(ini, values));
    return common::ReadFile(ini).value_or("") != before;
}

void restartPHPBranch(manifest::Manifest& manifest, std::string_view branch, bool running, const Progress& progress) {
    // A stack that was down before the action stays down.
    if (!running) return;
    // With projects, only the versions of this branch that are in use are restarted, and a failure
    // becomes a warning so that the others still get their turn. Without projects, the active
    // version is the newest installed branch, which the action may have changed, so a light sync
    // works it out again.
    if (!manifest.projects.empty()) {
        for (const auto& version : activeVersions(manifest)) {
            if (proc::PHPBranch(version) != branch) continue;
            const std::string service = "php-" + version;
            if (auto started = RestartService(manifest, service, progress); !started) {
                Report(progress, fmt::format("Warning: could not restart PHP {} ({}). Sync to try again.", version,
                                             started.error().Message()));
            } else {
                Report(progress, fmt::format("Restarted PHP {} processes.", version));
            }
        }
        return;
    }
    if (auto synced = RunLight(manifest, true, progress); !synced) {
        Report(progress, fmt::format("Warning: could not restart PHP ({}). Sync to try again.", synced.error().Message()));
    }
}

std::string systemName() {
    struct utsname name {};
    if (::uname(&name) != 0) return "linux";
    std::string system = name.sysname;
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(system.begin(), system.end(), system.begin(), [](unsigned char c) { return std::tolower(c); });
    return system;
}

}  // namespace

void sweepRemoved(const std::string& php_root) {
    std::error_code error;
    fs::directory_iterator entries(php_root, error);
    // A root that is missing or cannot be read means there is nothing to sweep.
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // The link check has to come along with the folder check, since is_directory follows links
        // and would accept a link that points at a folder. Links are left where they are.
        if (!name.ends_with(".removing") || entry.is_symlink(error) || !entry.is_directory(error)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

Status removePHPInstall(const std::string& php_root, const std::string& name, std::chrono::milliseconds rename_wait,
                        std::chrono::milliseconds delete_wait) {
    const std::string from = common::path::Join(php_root, name);
    const std::string aside = from + ".removing";
    // A folder left aside by an earlier removal is garbage; while it stands
    // there (not empty) the rename below could never succeed.
    auto clearLeftover = [&aside] {
        // symlink_status does not follow links, so only a real folder is cleared. Whatever could
        // not be deleted shows up as a failed rename, which is then tried again.
        std::error_code error;
        auto status = fs::symlink_status(aside, error);
        if (!error && fs::is_directory(status)) fs::remove_all(aside, error);
    };
    Status moved;
    // Ten attempts with a wait before all but the first: at 300 ms that is up to 2.7 seconds of
    // waiting. Only the last error is returned, and until a rename works the install keeps its
    // name.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(rename_wait);
        clearLeftover();
        if (::rename(from.c_str(), aside.c_str()) == 0) {
            moved = {};
            break;
        }
        moved = Fail(common::LastSystemError("rename " + from));
    }
    if (!moved) return moved;
    // The version is already gone from the list under its own name, so a failure here is not
    // reported. At 500 ms the waits add up to at most 4.5 seconds, and the next sweep retries what
    // is left.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(delete_wait);
        std::error_code error;
        fs::remove_all(aside, error);
        if (!error) break;
    }
    return {};
}

common::Result<std::string> BrewInstallPHP(manifest::Manifest& manifest, std::string_view branch,
                                           const Progress& progress) {
    // Taken before the install, so the answer describes the stack as the user had it and not as
    // the installation left it.
    const bool running = stackRunning(manifest);
    const std::string version = TRY(brew::InstallPHP(branch, progress));
    restartPHPBranch(manifest, branch, running, progress);
    return version;
}

std::vector<std::string> PHPBranchUsers(const manifest::Manifest& manifest, std::string_view branch) {
    std::vector<std::string> names;
    for (const auto& [name, project] : manifest.projects) {
        // Projects that name no PHP version are not counted as users. A project on a full version
        // such as 8.4.1 does count for the branch 8.4.
        if (!project.php.empty() && proc::PHPBranch(project.php) == branch) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

common::Status BrewUninstallPHP(manifest::Manifest& manifest, std::string_view branch, const Progress& progress) {
    // Checked before anything is stopped or removed, so a refused uninstall leaves the system as
    // it was.
    if (auto users = PHPBranchUsers(manifest, branch); !users.empty()) {
        return Fail(common::Errorf("PHP {} is used by [{}] — move them to another PHP version first", branch,
                                   fmt::join(users, " ")));
    }
    const bool running = stackRunning(manifest);
    for (const auto& version : activeVersions(manifest)) {
        const std::string service = "php-" + version;
        if (proc::PHPBranch(version) != branch || !ServiceRunning(manifest, service)) continue;
        // Processes are stopped before their files go. If one cannot be stopped, the uninstall
        // ends here with the installation still in place.
        if (auto stopped = StopService(manifest, service); !stopped) {
            return Fail(common::Wrapf(stopped.error(), "stopping PHP {}", version));
        }
        Report(progress, fmt::format("Stopped PHP {} processes.", version));
    }
    // A failure here returns before the version folders below are touched, so their settings
    // survive an uninstall that did not happen.
    TRY(brew::UninstallPHP(branch, progress));
    const std::string root = proc::PHPRoot();
    for (const auto& version : proc::ListInstalledPHP(root)) {
        if (proc::PHPBranch(version) != branch) continue;
        if (auto removed = removePHPInstall(root, version); !removed) {
            Report(progress, fmt::format("Warning: could not delete Tamberlode's PHP {} folder ({}).", version,
                                         removed.error().Message()));
        } else {
            Report(progress, fmt::format("Deleted Tamberlode's PHP {} settings.", version));
        }
    }
    proc::DetectSystemPHP();
    // Without projects the pool belongs to the newest installed branch, and that may be the one
    // just removed; a light sync picks again. With projects nothing is needed, as none of them
    // uses this branch.
    if (running && manifest.projects.empty()) return RunLight(manifest, true, progress);
    return {};
}

common::Result<settings::PHP> PHPVersionSettings(const manifest::Manifest& manifest, std::string_view version) {
    TRY(checkVersion(version));
    const std::string folder = folderOf(version);
    settings::PHP php = settings::LoadPHP(manifest.Path());
    // The common case needs no lock. Otherwise updatePHP loads the record again under the lock and
    // ensureEntry checks once more, so an entry added in the meantime is kept.
    if (php.Overrides.contains(folder)) return php;
    return updatePHP(manifest, [&](settings::PHP& record) -> common::Result<bool> {
        return ensureEntry(record, folder);
    });
}

common::Status SetPHPVersionOverrides(const manifest::Manifest& manifest, std::string_view version,
                                      const settings::PHPValues& values) {
    TRY(settings::ValidatePHPValues(values));
    TRY(checkVersion(version));
    const std::string folder = folderOf(version);
    settings::PHPValues kept;
    for (const auto& [key, value] : values) {
        // An empty value means "no override", so the key is left out and the default applies
        // again.
        if (!value.empty()) kept[key] = value;
    }
    TRY(updatePHP(manifest, [&](settings::PHP& record) -> common::Result<bool> {
        for (const auto& key : aliasKeys(record, folder)) record.Overrides.erase(key);
        // Stored even when kept is empty. Without the entry, the next read would infer overrides
        // from the old php.ini and bring back what was just cleared.
        record.Overrides[folder] = kept;
        return true;
    }));
    TRY(applyPHPSettings(manifest, folder));
    return {};
}

ChangedVersions SetPHPDefaults(const manifest::Manifest& manifest, const settings::PHPValues& values) {
    ChangedVersions result;
    if (auto valid = settings::ValidatePHPValues(values); !valid) {
        result.status = valid;
        return result;
    }
    const std::vector<std::string> installed = proc::ListInstalledPHP(proc::PHPRoot());
    // Every installed version keeps what it had apart from the old defaults,
    // and the defaults change, in one locked write.
    auto updated = updatePHP(manifest, [&](settings::PHP& record) -> common::Result<bool> {
        // Must come before the new defaults are stored, because inference compares against
        // record.Defaults. Say the default goes from 256M to 512M and a php.ini holds 256M:
        // compared with the old default this is no override and the version follows to 512M, but
        // compared with the new one it would be pinned to 256M unless that is the built-in value.
        for (const auto& version : installed) ensureEntry(record, version);
        record.Defaults = values;
        return true;
    });
    if (!updated) {
        result.status = Fail(updated.error());
        return result;
    }
    // The record is already saved at this point. A failure stops the loop, and versions then lists
    // those whose php.ini had changed up to there, so a caller can still restart them.
    for (const auto& version : installed) {
        auto changed = applyPHPSettings(manifest, version);
        if (!changed) {
            result.status = Fail(changed.error());
            return result;
        }
        if (*changed) result.versions.push_back(version);
    }
    return result;
}

Restarted RestartRunningPHP(manifest::Manifest& manifest) {
    Restarted result;
    for (const auto& version : activeVersions(manifest)) {
        const std::string service = "php-" + version;
        if (!ServiceRunning(manifest, service)) continue;
        if (auto restarted = RestartService(manifest, service, {}); !restarted) {
            // restarted keeps its value from earlier versions, so a result can carry both an error
            // and the fact that some PHP was restarted.
            result.status = restarted;
            return result;
        }
        result.restarted = true;
    }
    return result;
}

common::Result<std::vector<PHPUpgrade>> UpgradePHPBranches(manifest::Manifest&, const std::vector<std::string>& branches,
                                                           const Progress&) {
    sweepRemoved(proc::PHPRoot());
    // The PHP component installer installs no PHP on this system: every
    // branch reports so and nothing else changes.
    const common::Error unsupported = common::Errorf(
        "automatic install not yet supported on {}; install the binary manually and set the matching "
        "TAMBERLODE_*_ROOT env var",
        systemName());
    std::vector<PHPUpgrade> results;
    for (const auto& branch : branches) results.push_back({.Branch = branch, .Version = {}, .Err = unsupported});
    return results;
}

common::Result<std::string> UpgradePHPBranch(manifest::Manifest& manifest, std::string_view branch,
                                             const Progress& progress) {
    auto results = TRY(UpgradePHPBranches(manifest, {std::string(branch)}, progress));
    // One branch goes in and one result comes out for each branch, so front() exists here.
    if (results.front().Err) return Fail(*results.front().Err);
    return results.front().Version;
}

}  // namespace tamberlode::reconcile
