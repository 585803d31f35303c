// The steps of the syncs that repair the stack's surroundings and never end a
// sync: the hosts block, PHP healing, the php.ini fix-up blocks and the MySQL
// socket link. Each reports through progress lines only.

#include <algorithm>
#include <map>
#include <set>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/path.hpp"
#include "elevate/elevate.hpp"
#include "generate/generate.hpp"
#include "wp/wp.hpp"
#include "gitcfg/gitcfg.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "reconcile/internal.hpp"
#include "settings/settings.hpp"

namespace tamberlode::reconcile {

// Repairs run one after another and turn their failures into progress lines, so a caller can go on
// to the next step. The php.ini steps share one walk over the installed PHP versions, and their
// bool says whether a file changed, which is what a caller needs to decide on a restart.
// Per-project steps go through the manifest in sorted name order, and the mail step relies on that
// order to pair names with folders. Paths and replaceable actions come from one process-wide
// Platform, read at the time of the call, so it has to be set before a step runs. This hook, when
// set, gets the first chance to obtain approval for the hosts file.
std::function<bool(const std::string& manifest_path)> HostsApprovalHook;

namespace {
// Given to the WordPress mail plugin when a Mailpit binary is found; otherwise the plugin gets 0.
constexpr int kMailpitSMTPPort = 1025;
}  // namespace

namespace {

// A local static is built on first use, so it is ready even when another file's static initializer
// asks for it.
Platform& MutablePlatform() {
    static Platform platform;
    return platform;
}

}  // namespace

// Replaces the settings as a whole: fields left out of the argument go back to their defaults. To
// change one field, copy CurrentPlatform() first.
void SetPlatform(Platform platform) { MutablePlatform() = std::move(platform); }
// Returns a reference to the shared object, so a later SetPlatform shows through it.
const Platform& CurrentPlatform() { return MutablePlatform(); }

// Calling an empty std::function throws, so this check is what lets callers pass {} when nobody
// listens.
void Report(const Progress& progress, std::string_view line) {
    if (progress) progress(line);
}

// ---- Hosts file ---------------------------------------------------------------------

void syncHosts(const manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    if (skip_hosts) {
        Report(progress, "Skipping hosts file (skip-hosts)");
        return;
    }
    Report(progress, "Syncing hosts file...");
    SyncHosts(manifest, progress);
}

// Tries the plain write first and goes further only for a permission error. Then it asks, in this
// order, whether elevation is possible, whether the approval hook takes over, and at last the user
// through elevate::SyncHosts. Each way out returns normally, since a sync can finish without the
// hosts entries.
void SyncHosts(const manifest::Manifest& manifest, const Progress& progress) {
    const Platform& platform = CurrentPlatform();
    // A write_hosts function in the platform takes the place of the normal write altogether, and
    // hosts_file is then not used.
    auto written = platform.write_hosts ? platform.write_hosts(manifest)
                                        : generate::syncHostsAt(platform.hosts_file, manifest);
    if (written) return;
    const std::string& cause = written.error().Message();
    // More rights can't cure other failures, such as a missing folder, so those end here with a
    // warning and no prompt.
    if (!common::IsPermission(written.error())) {
        Report(progress, fmt::format("Warning: could not update hosts file ({}) — continuing without it.", cause));
        return;
    }
    // Asked before the hook, so no approval is requested where elevation could not follow it.
    bool supported = platform.elevation_supported ? platform.elevation_supported() : elevate::Supported();
    if (!supported) {
        Report(progress, fmt::format("Warning: could not update hosts file ({}) — continuing without it. Sites will "
                                     "only resolve once you add the entries yourself or re-run with elevated/admin "
                                     "privileges.",
                                     cause));
        return;
    }
    // True means the request was passed on and will be answered later, so this sync must not
    // prompt as well. With no hook, or when it returns false, the direct prompt below is used.
    if (HostsApprovalHook && HostsApprovalHook(manifest.Path())) {
        Report(progress, "Hosts file needs administrator rights — sent a notification; click it to approve. Sites "
                         "won't resolve until then.");
        return;
    }
    // Reported before the call, because the call may wait on the user and the line explains the
    // wait.
    Report(progress, "Hosts file needs administrator rights — asking for permission...");
    auto elevated = elevate::SyncHosts(manifest.Path(), platform.elevation);
    if (elevated) {
        Report(progress, "Hosts file updated.");
    } else if (common::Is(elevated.error(), elevate::ErrDeclined)) {
        // A refusal is the user's choice, so it is told apart from a failed elevation and not
        // worded as a warning.
        Report(progress, "Permission declined — continuing without updating the hosts file. Sites won't resolve "
                         "until their entries are added.");
    } else {
        Report(progress, fmt::format("Warning: could not update hosts file even with elevation ({}) — continuing "
                                     "without it.",
                                     elevated.error().Message()));
    }
}

// ---- PHP healing ----------------------------------------------------------------------

namespace {

// Worker counts follow the projects to the replacement version, never
// overwriting a count already set for it.
void moveWorkerOverrides(manifest::Manifest& manifest, const std::map<std::string, std::string>& replacements) {
    if (manifest.php.empty()) return;
    // The order decides who wins when two old versions share a replacement. With 8.0 and 8.1 both
    // going to 8.3 and no entry for 8.3, the count of 8.0 moves and that of 8.1 is dropped.
    for (const auto& [old_version, replacement] : replacements) {  // ascending text order
        auto entry = manifest.php.find(old_version);
        if (entry == manifest.php.end() || replacement == old_version) continue;
        // Copied before the erase, which destroys the entry the iterator points to.
        auto config = entry->second;
        manifest.php.erase(entry);
        // Leaves an existing entry for the replacement as it is; the old version's entry is gone
        // either way.
        manifest.php.try_emplace(replacement, config);
    }
}

}  // namespace

// Works in two passes: the first finds a replacement for each distinct version, the second
// rewrites the projects. The outcome is a success even when saving fails, so callers can't learn
// of that from the status, only from the progress line.
common::Status healPHPVersions(manifest::Manifest& manifest, const Progress& progress) {
    const std::string root = proc::PHPRoot();
    std::map<std::string, std::string> replacements;
    // Versions that need no change. Together with replacements it remembers the answers, so
    // projects on 8.1, 8.1 and 8.3 cost two lookups and not three.
    std::set<std::string> resolved;
    for (const auto& name : manifest.SortedNames()) {
        const std::string& version = manifest.projects.at(name).php;
        if (replacements.contains(version) || resolved.contains(version)) continue;
        auto healed = proc::HealPHPVersion(root, version);
        if (healed.changed) {
            replacements[version] = healed.replacement;
        } else {
            resolved.insert(version);
        }
    }
    // Leaves before the save, so a manifest with nothing to heal is not rewritten.
    if (replacements.empty()) return {};
    for (const auto& name : manifest.SortedNames()) {
        auto& project = manifest.projects.at(name);
        auto replacement = replacements.find(project.php);
        if (replacement == replacements.end()) continue;
        // Has to come before the assignment below, because the line names the version being left.
        Report(progress, fmt::format("PHP {} is no longer installed — switching {} to PHP {}.", project.php, name,
                                     replacement->second));
        project.php = replacement->second;
    }
    // Done before the save so that projects and worker counts reach the file together.
    moveWorkerOverrides(manifest, replacements);
    // On failure the changes stay in memory and this run uses the replacements, while the file
    // still names the old versions.
    if (auto saved = manifest.Save(); !saved) {
        Report(progress, fmt::format("Warning: switched PHP version(s) for this session, but could not save the "
                                     "manifest ({}).",
                                     saved.error().Message()));
    }
    return {};
}

// ---- php.ini fix-up blocks ------------------------------------------------------------------

namespace {

// The wording of one block's progress lines. The version goes after failure, and between
// change_before and change_after. The fields only view their text, so they must be given literals
// or strings that outlive the walk.
struct IniBlock {
    std::string_view failure;  // "Could not ... for PHP "
    std::string_view change_before;
    std::string_view change_after;
};

// Applies one block to the php.ini of every installed PHP version, newest
// first; true when any file changed.
bool ForEachPHPIni(const Progress& progress, const IniBlock& lines,
                   const std::function<common::Result<bool>(const std::string& version, const std::string& ini)>& apply) {
    const std::string root = proc::PHPRoot();
    bool changed = false;
    for (const auto& version : proc::ListInstalledPHP(root)) {
        auto ini = proc::PHPIniPath(root, version);
        // A version with no known php.ini is passed over without a line.
        if (!ini) continue;
        // Makes sure there is a php.ini for apply to edit. A failure costs only this version, and
        // the walk goes on to the next.
        if (auto created = phpconf::EnsureFile(*ini); !created) {
            Report(progress, "Could not write php.ini for PHP " + version + ": " + created.error().Message());
            continue;
        }
        // Three outcomes: an error is reported, true means the file was changed, and false means
        // the block was already right and stays silent.
        auto applied = apply(version, *ini);
        if (!applied) {
            Report(progress, std::string(lines.failure) + version + ": " + applied.error().Message());
        } else if (*applied) {
            Report(progress, std::string(lines.change_before) + version + std::string(lines.change_after));
            changed = true;
        }
    }
    // One changed file is enough for true, even if other versions failed.
    return changed;
}

}  // namespace

namespace {

// The public roots' download: one HTTPS exchange with a time limit (a sync
// without network must not hang on it) and a size cap (the bundle is about
// 200 KiB).
common::Result<std::string> DownloadRoots(const std::string& url) {
    common::http::FetchOptions options;
    options.timeout = std::chrono::seconds(20);
    // 16 << 20 is 16,777,216 bytes, or 16 MiB, far above the expected size yet still a bound on
    // memory.
    options.max_body = 16 << 20;
    auto response = TRY(common::http::Fetch(url, options));
    // A completed exchange can still carry an error page, which must not be taken for
    // certificates.
    if (response.status != 200) return common::Fail(common::Errorf("GET {}: {}", url, response.Status()));
    // A member of a local object is not moved on return by itself; without std::move the whole
    // body would be copied.
    return std::move(response.body);
}

}  // namespace

bool ensureCABundle(const manifest::Manifest& manifest, const Progress& progress) {
    const auto& download = CurrentPlatform().download;
    // An empty download function in the platform selects the real download, while a set one
    // replaces it, as the tests do to stay off the network.
    auto bundle = certs::EnsureBundle(paths::SSL(manifest.Path()), download ? download : DownloadRoots);
    if (!bundle) {
        // No php.ini is touched in this case, so PHP is not pointed at a bundle that could not be
        // made.
        Report(progress, "Skipping PHP CA bundle: " + bundle.error().Message());
        return false;
    }
    return ForEachPHPIni(progress,
                         {"Could not set the CA bundle for PHP ", "Configured the CA bundle for PHP ", "."},
                         [&](const std::string&, const std::string& ini) { return phpconf::SetCABundle(ini, *bundle); });
}

bool ensureOPcache(const Progress& progress) {
    const std::string root = proc::PHPRoot();
    return ForEachPHPIni(progress, {"Could not enable OPcache for PHP ", "Applied OPcache defaults for PHP ", "."},
                         [&](const std::string& version, const std::string& ini) {
                             // The one block that depends on the version, since the extension
                             // folder differs between them. Failing to find that folder does not
                             // end the step.
                             return phpconf::EnsureOPcache(ini, proc::PHPExtDir(root, version).value_or(""));
                         });
}

// The php.ini block and the socket link both take the path from here, so they can't come to
// disagree about where MariaDB listens.
std::string phpMySQLSocket(const manifest::Manifest& manifest) {
    return proc::MariaDBSocketPath(paths::StoreDir(manifest.Path(), "mysql"));
}

bool ensureMySQLSocket(const manifest::Manifest& manifest, const Progress& progress) {
    const std::string socket = phpMySQLSocket(manifest);
    return ForEachPHPIni(progress,
                         {"Could not set the MariaDB socket for PHP ", "Pointed PHP ", " at MariaDB's socket."},
                         [&](const std::string&, const std::string& ini) { return phpconf::SetMySQLSocket(ini, socket); });
}

// ---- Git case setting -----------------------------------------------------------------------

namespace {

// Each project's folder: the root as given when absolute, else under the home.
std::vector<std::string> projectRoots(const manifest::Manifest& manifest) {
    // Holds one entry per project in SortedNames order. applyMailPlugins finds a name's folder by
    // index, so no project may be left out here.
    std::vector<std::string> roots;
    const std::string home = paths::Root(manifest.Path());
    for (const auto& name : manifest.SortedNames()) {
        const std::string& root = manifest.projects.at(name).root;
        // With the home at /h, the root www/shop becomes /h/www/shop, while an absolute root is
        // only cleaned.
        std::string joined = common::path::IsAbs(root) ? common::path::Clean(root) : common::path::Join(home, root);
        // If no absolute form can be had, the joined path is kept, which also keeps the entry
        // count right.
        roots.push_back(common::path::Abs(joined).value_or(joined));
    }
    return roots;
}

}  // namespace

common::Json ToJson(const GitCaseResult& result) {
    common::Json json = common::Json::object();
    json["repos"] = result.Repos;
    json["changed"] = result.Changed;
    // The key is left out when nothing failed, so readers must treat its absence as an empty list.
    if (!result.Failed.empty()) json["failed"] = result.Failed;
    return json;
}

// For callers that don't hold the settings; the overload-like function below takes settings
// already loaded and so avoids a second read.
void ApplyMailPlugins(const manifest::Manifest& manifest, const Progress& progress) {
    applyMailPlugins(manifest, settings::Load(manifest.Path()), progress);
}

void applyMailPlugins(const manifest::Manifest& manifest, const settings::Settings& settings,
                      const Progress& progress) {
    const std::string spool = paths::EmailSpool(manifest.Path());
    const int port = proc::MailpitBinaryPath() ? kMailpitSMTPPort : 0;
    auto roots = projectRoots(manifest);
    auto names = manifest.SortedNames();
    // names and roots were both built in sorted order from the same manifest, so one index fits
    // both.
    for (size_t index = 0; index < names.size(); ++index) {
        const std::string& root = roots[index];
        // Folders that are not WordPress sites get neither the plugin nor its removal.
        if (!wp::IsSite(root)) continue;
        if (settings.CatchWordPressMail) {
            if (auto written = wp::WriteMailPlugin(root, port, spool); !written) {
                Report(progress, "Warning: could not route " + names[index] + "'s email to Mailpit (" +
                                     written.error().Message() + ").");
                // Skips hiding the file from Git when it was not written.
                continue;
            }
            (void)wp::HideGeneratedFromGit(root);
        } else if (auto removed = wp::RemoveMailPlugin(root); !removed) {
            // Reached only with the setting off: switching it off takes out the plugin that an
            // earlier sync put in.
            Report(progress, "Warning: could not remove the mail plugin from " + names[index] + " (" +
                                 removed.error().Message() + ").");
        }
    }
}

GitCaseCounts GitCaseStatus(const manifest::Manifest& manifest) {
    auto status = gitcfg::IgnoreCaseStatus(projectRoots(manifest));
    return {status.repos, status.case_sensitive};
}

// Repos counts failed repositories too. Of three, with one changed, one already right and one
// failing, the result is Repos 3, Changed 1 and a single entry in Failed.
GitCaseResult SetGitIgnoreCase(const manifest::Manifest& manifest, bool ignore_case) {
    GitCaseResult result;
    for (const auto& repo : gitcfg::EnsureIgnoreCase(projectRoots(manifest), ignore_case ? "true" : "false")) {
        ++result.Repos;
        if (repo.Err) {
            result.Failed.push_back(fmt::format("{} ({})", repo.Worktree, repo.Err->Message()));
        } else if (repo.Changed) {
            ++result.Changed;
        }
    }
    return result;
}

void ApplyGitCaseSetting(const manifest::Manifest& manifest, const Progress& progress) {
    applyGitCaseSetting(manifest, settings::Load(manifest.Path()), progress);
}

void applyGitCaseSetting(const manifest::Manifest& manifest, const settings::Settings& settings,
                         const Progress& progress) {
    // With the setting off nothing is written, so a value set by an earlier sync is not turned
    // back here.
    if (!settings.GitCaseSensitive) return;
    auto result = SetGitIgnoreCase(manifest, false);
    // Repositories that already have the value produce no line, which keeps repeated syncs quiet.
    if (result.Changed > 0) {
        Report(progress, fmt::format("Made {} git {} case-sensitive (core.ignorecase=false).", result.Changed,
                                     result.Changed == 1 ? "repository" : "repositories"));
    }
    for (const auto& failed : result.Failed) Report(progress, "Warning: could not set core.ignorecase in " + failed + ".");
}

// ---- The MySQL socket link -----------------------------------------------------------------------

void linkMySQLSocket(const manifest::Manifest& manifest, const Progress& progress) {
    auto linked = proc::LinkDefaultMySQLSocket(phpMySQLSocket(manifest), CurrentPlatform().mysql_socket_link);
    if (!linked) {
        Report(progress, "Could not link " + CurrentPlatform().mysql_socket_link + ": " + linked.error().Message());
    } else if (!linked->note.empty()) {
        // A link made without anything to remark on has an empty note and is not reported.
        Report(progress, linked->note);
    }
}

// Passes our own socket path along with the link, the same pair that was used for linking. The
// result is dropped, as there is no progress function to report it to.
void unlinkMySQLSocket(const manifest::Manifest& manifest) {
    (void)proc::UnlinkDefaultMySQLSocket(phpMySQLSocket(manifest), CurrentPlatform().mysql_socket_link);
}

}  // namespace tamberlode::reconcile
