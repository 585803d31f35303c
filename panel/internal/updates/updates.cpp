/*
 * Routes a row name one of four ways: names with a php- or node- prefix and something after it go
 * to the Homebrew and Node.js checks, self goes to the self-update check, and the rest are looked
 * up in a fixed table of callbacks. CheckOne and Current take the same routes, so that a kept row
 * can be compared with what is installed now. Names expands a fixed order into rows, one per
 * installed PHP branch and Node.js major. The table is built on first use and then only read; the
 * self-update settings override can change and is guarded by a mutex.
 */
#include "updates/updates.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "brew/brew.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::updates {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;

// One entry of the checker table.
struct Checker {
    std::string label;
    std::string target;
    // Copied into the row as it stands, also for a component that is not installed.
    bool updatable = false;
    std::function<std::string()> note;     // optional
    std::function<std::string()> installed;
    std::function<bool()> present;         // optional: present = installed is not empty
    // Called only once the component was found present; a missing one costs no request.
    std::function<Result<std::string>(std::stop_token)> latest;
};

// The series the MariaDB row stays in.
constexpr std::string_view kMariaDBSeries = "11.4";

// The static is built on the first call, which C++ makes thread-safe, so checks on several threads
// need no lock. The initialisers are positional, in the order of Checker's members, and {} leaves
// an optional callback empty. std::less<> lets find take a string_view.
const std::map<std::string, Checker, std::less<>>& Table() {
    static const std::map<std::string, Checker, std::less<>> table = [] {
        std::map<std::string, Checker, std::less<>> entries;
        entries["caddy"] = {"Caddy", "caddy", true, {}, proc::CaddyVersion, {}, runtime::LatestCaddy};
        entries["mariadb"] = {"MariaDB", "mariadb", true,
                              [] {
                                  // The constant only words this note. LatestMariaDB is called
                                  // without it, so a change of series has to be made there as
                                  // well.
                                  return fmt::format("Stays within the {} series; a newer major series is not offered here.",
                                                     kMariaDBSeries);
                              },
                              [] { return proc::MariaDBVersion(proc::MariaDBRoot()); }, {}, runtime::LatestMariaDB};
        entries["phpmyadmin"] = {"phpMyAdmin", "phpmyadmin", true, {},
                                 [] { return proc::PhpMyAdminVersion(proc::PhpMyAdminRoot()); }, {},
                                 runtime::LatestPhpMyAdmin};
        entries["mailpit"] = {"Mailpit", "mailpit", true, {}, proc::MailpitVersion, {}, runtime::LatestMailpit};
        entries["redis"] = {"Redis", "redis", true, {}, proc::RedisVersion, {}, runtime::LatestRedis};
        entries["cloudflared"] = {"Cloudflared", "cloudflared", true, {}, proc::CloudflaredVersion, {},
                                  runtime::LatestCloudflared};
        // Cmder, Quilloven and Composer bring their own presence test: an install whose version
        // cannot be read then shows as present with an unknown version, not as missing.
        entries["cmder"] = {"Cmder", "cmder", true, {}, proc::CmderVersion, proc::CmderInstalled, runtime::LatestCmder};
        entries["quilloven"] = {"Quilloven", "quilloven", true, {}, proc::QuillovenVersion, proc::QuillovenInstalled,
                                runtime::LatestQuilloven};
        entries["composer"] = {"Composer", "composer", true, {}, proc::ComposerVersion, proc::ComposerInstalled,
                               runtime::LatestComposer};
        return entries;
    }();
    return table;
}

// "php" and "node" are placeholders that Names expands. The other entries must be "self" or a key
// of Table, or CheckOne would refuse the row.
constexpr std::string_view kRowOrder[] = {"self",  "caddy",       "mariadb", "php",      "phpmyadmin", "mailpit",
                                          "redis", "cloudflared", "node",    "composer", "cmder",      "quilloven"};

std::mutex seam_mutex;
std::optional<selfupdate::Settings> self_settings;

// Returns a copy taken under the lock, so a running check keeps one consistent set of settings and
// the lock is not held during its request.
selfupdate::Settings SelfSettings() {
    std::lock_guard guard(seam_mutex);
    return self_settings ? *self_settings : selfupdate::Settings::FromBuild();
}

// The rest of name after prefix, when name is longer than prefix.
std::optional<std::string_view> After(std::string_view name, std::string_view prefix) {
    // A bare "php-" gives nothing, so callers fall through to the table and treat it as unknown;
    // "php-8.4" gives "8.4". The view points into name's storage.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
    return name.substr(prefix.size());
}

// Takes Homebrew's own verdict in place of a version comparison, because a rebuild is an update
// although its version number stays the same.
Component checkPHP(std::string_view branch) {
    Component row;
    row.Name = row.Target = "php-" + std::string(branch);
    row.Label = "PHP " + std::string(branch);
    row.Updatable = true;
    auto releases = brew::Releases();
    // Without a release list the installed version is still read, so the row shows PHP as present
    // along with the reason for the failure.
    if (!releases) {
        row.Installed = brew::InstalledPHP(branch);
        row.Present = !row.Installed.empty();
        row.Error = releases.error().Message();
        return row;
    }
    auto match = std::find_if(releases->begin(), releases->end(),
                              [&](const brew::PHPRelease& release) { return release.Branch == branch; });
    if (match == releases->end()) return row;
    row.Installed = match->Installed;
    row.Present = !row.Installed.empty();
    row.Latest = match->Version;
    row.Outdated = match->Outdated;
    const std::string tap(brew::PHPTap);
    // The first flag that holds decides the note, so a leftover keg is described as such even if
    // other flags are set too.
    if (match->Leftover) {
        row.Note = "Came from Homebrew's php formula, which has moved to a newer PHP. Updating installs PHP " +
                   std::string(branch) + " on its own.";
    } else if (match->Rebuild) {
        row.Note = "A rebuild of the same PHP version from the " + tap + " tap.";
    } else if (match->External) {
        // The tap's number says nothing about a keg from elsewhere: 8.2.31 from another tap may
        // stand beside 8.2.30 in this one.
        row.Latest.clear();
        row.Note = "Installed from " + match->Provider + ", outside the " + tap +
                   " tap, so Tamberlode can't tell whether it's up to date. Update runs brew upgrade " +
                   match->Provider + ".";
    }
    return row;
}

// Compares within one major only: a newer major never makes this row outdated.
Component checkNode(std::stop_token context, std::string_view major) {
    Component row;
    row.Name = row.Target = "node-" + std::string(major);
    row.Label = "Node.js " + std::string(major);
    row.Updatable = true;
    row.Installed = newestNodeOfMajor(major);
    // Returns before the lookup, so a major that is not installed causes no request.
    if (row.Installed.empty()) return row;
    row.Present = true;
    auto latest = runtime::LatestNodeOfMajor(context, major);
    if (!latest) {
        row.Error = latest.error().Message();
    } else if (latest->empty()) {
        // A lookup that succeeds with an empty answer means that no release of this major was
        // found, unlike a failed one, which leaves Updatable true.
        row.Updatable = false;
        row.Note = "No longer published upstream — no newer release will come.";
    } else {
        row.Latest = *latest;
        row.Outdated = runtime::CompareVersions(row.Latest, row.Installed) > 0;
        if (row.Outdated) {
            row.Note = "Installs next to " + row.Installed + ", which stays until you remove it in Settings › Components.";
        }
    }
    return row;
}

// Updatable starts out false and is set only in the last branch, after a successful check of a
// configured release build.
Component checkSelf(std::stop_token context, std::string_view channel) {
    Component row;
    row.Name = row.Target = "self";
    row.Label = "Tamberlode";
    row.Present = true;
    const selfupdate::Settings settings = SelfSettings();
    // The running version, also when the check fails, so that the row
    // agrees with Current.
    row.Installed = settings.version;
    auto result = selfupdate::Check(context, channel, settings);
    // Dev is tested before Configured, so a development build gets its own note whether or not
    // updates are configured.
    if (result && result->Dev) {
        row.Note = "Development build — not updated from here.";
    } else if (result && !result->Configured) {
        row.Note = "Updates aren't configured in this build.";
    } else if (!result) {
        row.Error = result.error().Message();
    } else {
        row.Latest = result->LatestVersion;
        row.Outdated = result->UpdateAvailable;
        row.Updatable = true;
        row.Changelogs = result->Changelogs;
        // A withdrawal concerns the running version, so it is noted whether or not an update is
        // offered.
        if (!result->WithdrawnReason.empty()) row.Note = "This version was withdrawn: " + result->WithdrawnReason;
    }
    return row;
}

// Shared by CheckOne and Current, so the two cannot disagree on a table row. Composer without a
// recorded version gives an empty version with present true.
Installed TableInstalled(const Checker& checker) {
    Installed installed{checker.installed(), false};
    installed.present = checker.present ? checker.present() : !installed.version.empty();
    return installed;
}

// Each text once, in first-seen order.
void AddOnce(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// The object keeps insertion order, so the order of these assignments is the order of the keys in
// the text.
common::Json ToJson(const Component& component) {
    common::Json json = common::Json::object();
    json["name"] = component.Name;
    json["label"] = component.Label;
    json["present"] = component.Present;
    json["installed"] = component.Installed;
    json["latest"] = component.Latest;
    json["versionUnknown"] = component.VersionUnknown;
    json["outdated"] = component.Outdated;
    json["updatable"] = component.Updatable;
    json["target"] = component.Target;
    if (!component.Note.empty()) json["note"] = component.Note;
    if (!component.Error.empty()) json["error"] = component.Error;
    return json;
}

std::vector<std::string> installedPHPBranches() {
    std::vector<std::string> branches;
    for (const std::string& version : proc::ListInstalledPHP(proc::PHPRoot())) {
        // Cuts at the second dot: "8.4.2" gives "8.4". With fewer dots second is npos and the
        // whole text stays, so "8" gives "8".
        const size_t first = version.find('.');
        const size_t second = first == std::string::npos ? first : version.find('.', first + 1);
        AddOnce(branches, version.substr(0, second));
    }
    return branches;
}

std::vector<std::string> installedNodeMajors() {
    std::vector<std::string> majors;
    for (const std::string& version : proc::ListInstalledNode(proc::NodeRoot())) AddOnce(majors, proc::NodeMajor(version));
    return majors;
}

std::string newestNodeOfMajor(std::string_view major) {
    // The list runs from newest to oldest, so the first match is the newest: 22.3.0 before 22.1.0.
    for (const std::string& version : proc::ListInstalledNode(proc::NodeRoot())) {
        if (proc::NodeMajor(version) == major) return version;
    }
    return {};
}

std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (std::string_view name : kRowOrder) {
        if (name == "php") {
            for (const std::string& branch : installedPHPBranches()) {
                std::string row = "php-" + branch;
                if (!skipOnPlatform(row)) names.push_back(std::move(row));
            }
        } else if (name == "node") {
            // Node.js rows are not put to skipOnPlatform.
            for (const std::string& major : installedNodeMajors()) names.push_back("node-" + major);
        } else if (!skipOnPlatform(name)) {
            names.emplace_back(name);
        }
    }
    return names;
}

// Does not ask skipOnPlatform: a row that this platform leaves out of Names is still answered. The
// prefixes are tried first, so a table key starting with php- or node- would never be reached.
Result<Component> CheckOne(std::stop_token context, std::string_view name, std::string_view channel) {
    if (auto branch = After(name, "php-")) return checkPHP(*branch);
    if (auto major = After(name, "node-")) return checkNode(context, *major);
    if (name == "self") return checkSelf(context, channel);
    auto entry = Table().find(name);
    if (entry == Table().end()) return Fail(Errorf("unknown component {}", common::Quote(name)));
    const Checker& checker = entry->second;
    Component row;
    row.Name = std::string(name);
    row.Label = checker.label;
    row.Target = checker.target;
    row.Updatable = checker.updatable;
    if (checker.note) row.Note = checker.note();
    const Installed installed = TableInstalled(checker);
    row.Installed = installed.version;
    row.Present = installed.present;
    // Name, label, note and Updatable are already filled in; only the lookup is spared.
    if (!row.Present) return row;
    row.VersionUnknown = row.Installed.empty();
    auto latest = checker.latest(context);
    if (!latest) {
        row.Error = latest.error().Message();
        return row;
    }
    row.Latest = *latest;
    // An empty version on either side counts as not outdated. Composer 2.10.0 against a published
    // 2.9.1 compares below zero and is not outdated either.
    row.Outdated = !row.Installed.empty() && !row.Latest.empty() && runtime::CompareVersions(row.Latest, row.Installed) > 0;
    return row;
}

// Must branch as CheckOne does, or kept rows would look stale. An unknown name gives an empty,
// absent result, not an error.
Installed Current(std::string_view name) {
    if (name == "self") return {SelfSettings().version, true};
    if (auto branch = After(name, "php-")) {
        std::string version = brew::InstalledPHP(*branch);
        return {version, !version.empty()};
    }
    if (auto major = After(name, "node-")) {
        std::string version = newestNodeOfMajor(*major);
        return {version, !version.empty()};
    }
    auto entry = Table().find(name);
    if (entry == Table().end()) return {};
    return TableInstalled(entry->second);
}

void SetSelfUpdateSettings(std::optional<selfupdate::Settings> settings) {
    std::lock_guard guard(seam_mutex);
    self_settings = std::move(settings);
}

}  // namespace tamberlode::updates
