// Homebrew PHP and Python discovery, extension linking and the PHP
// command-line environment.
#include "proc/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "proc/discovery_internal.hpp"
#include "proc/internal.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"

namespace tamberlode::proc {

namespace path = common::path;
using internal::ReadFolder;
using internal::StatExists;

namespace {

// Enabled when a branch is linked for the first time.
constexpr std::string_view kDefaultExtensions[] = {"intl", "opcache"};

// Finds installed PHP and Python branches and gives each a folder of symbolic links under the
// program's own roots, with a php.ini and an ext folder for PHP. DetectSystemPHP runs the Homebrew
// scans first and hands the branches they linked to the distribution scans. For PHP, one Found per
// branch is settled over all prefixes before a link is made; then the extension files are gathered
// into a name-to-path map, and LinkExtensionFiles brings the ext folder and the php.ini in line
// with it.
struct Found {
    std::string folder;  // keg whose sbin/php-fpm and bin/php are linked
    bool versioned = false;
};

// Uses lstat, so a link whose target is gone still counts as a link.
bool IsLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The keg's configured extension folder from the extension_dir line of its
// php-config script; empty when unreadable or absent.
std::string phpConfigExtensionDir(const std::string& php_config) {
    // (?m) lets ^ match at the start of any line of the script, and either kind of quote is
    // accepted.
    static const RE2 pattern(R"re((?m)^extension_dir=['"]([^'"]*)['"])re");
    auto text = common::ReadFile(php_config);
    if (!text) return {};
    std::string folder;
    if (!RE2::PartialMatch(*text, pattern, &folder)) return {};
    return folder;
}

// Gathers candidates in order of preference, since the first path stored for a file name wins: the
// keg's own folder, the configured folder, then for each prefix its pecl folder and its
// single-extension formulas.
void linkHomebrewExtensions(const std::vector<std::string>& prefixes, const std::string& keg, const std::string& branch,
                            const std::string& version_folder) {
    discovery::ExtensionFiles files;
    std::string configured = phpConfigExtensionDir(path::Join(keg, "bin", "php-config"));
    std::string api;
    if (!configured.empty()) {
        // The last part of the configured path names the subfolder for this PHP build:
        // .../pecl/20220829 gives 20220829, which is then looked up under the keg and under each
        // prefix.
        api = path::Base(configured);
        discovery::AddExtensionFolder(files, path::Join(keg, "lib", "php", api));
        discovery::AddExtensionFolder(files, configured);
    }
    const std::string suffix = "@" + branch;
    for (const std::string& prefix : prefixes) {
        if (!api.empty()) discovery::AddExtensionFolder(files, path::Join(prefix, "lib", "php", "pecl", api));
        auto entries = ReadFolder(path::Join(prefix, "opt"));
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (!entry.name.ends_with(suffix)) continue;
            std::string stem = entry.name.substr(0, entry.name.size() - suffix.size());
            if (stem.empty() || stem == "php") continue;
            std::string file = path::Join(prefix, "opt", entry.name, stem + ".so");
            if (StatExists(file)) files.try_emplace(stem + ".so", file);
        }
    }
    // Runs even when no file was found, so that links left from an earlier run are still removed.
    discovery::LinkExtensionFiles(version_folder, files);
}

std::set<std::string> detectHomebrewPHP(const std::vector<std::string>& prefixes, const std::string& php_root) {
    static const RE2 keg_pattern(R"(^php(?:@(\d+\.\d+))?$)");
    std::map<std::string, Found> found;
    for (const std::string& prefix : prefixes) {
        auto entries = ReadFolder(path::Join(prefix, "opt"));
        if (!entries) continue;
        for (const auto& entry : *entries) {
            std::string named_branch;
            if (!RE2::FullMatch(entry.name, keg_pattern, &named_branch)) continue;
            std::string opt_link = path::Join(prefix, "opt", entry.name);
            auto resolved = internal::RealPath(opt_link);
            if (!resolved) continue;
            Found candidate;
            std::string branch;
            // A php@X.Y that resolves into Cellar/php is a second name of the
            // unversioned formula, which moves on to newer branches.
            candidate.versioned = !named_branch.empty() && !isUnversionedPHPKeg(*resolved);
            if (candidate.versioned) {
                candidate.folder = opt_link;  // survives patch upgrades of the formula
                branch = named_branch;
            } else {
                // The resolved folder is used because opt/php later points to a newer branch,
                // which would make this branch's links run another PHP. The branch is read from
                // that folder's name, as "php" names none.
                candidate.folder = *resolved;
                auto cellar = cellarBranch(path::Base(*resolved));
                if (!cellar) continue;
                branch = *cellar;
            }
            if (!StatExists(path::Join(candidate.folder, "sbin", "php-fpm")) ||
                !StatExists(path::Join(candidate.folder, "bin", "php"))) {
                continue;
            }
            auto [slot, inserted] = found.try_emplace(branch, candidate);
            // A versioned formula replaces an unversioned keg of the same branch; otherwise the
            // first one found stays, so earlier prefixes win.
            if (!inserted && !slot->second.versioned && candidate.versioned) slot->second = candidate;
        }
    }
    std::set<std::string> branches;
    for (const auto& [branch, keg] : found) {
        std::string version_folder = path::Join(php_root, branch);
        ensureSymlink(path::Join(version_folder, "sbin", "php-fpm"), path::Join(keg.folder, "sbin", "php-fpm"));
        ensureSymlink(path::Join(version_folder, "bin", "php"), path::Join(keg.folder, "bin", "php"));
        linkHomebrewExtensions(prefixes, keg.folder, branch, version_folder);
        branches.insert(branch);
    }
    return branches;
}

// Gives the branches it linked.
std::set<std::string> detectHomebrewPython(const std::vector<std::string>& prefixes, const std::string& python_root) {
    static const RE2 keg_pattern(R"(^python@(\d+\.\d+)$)");
    std::set<std::string> linked;
    for (const std::string& prefix : prefixes) {
        auto entries = ReadFolder(path::Join(prefix, "opt"));
        if (!entries) continue;
        for (const auto& entry : *entries) {
            std::string branch;
            // The first prefix with a usable interpreter wins. A branch enters linked only once an
            // interpreter was found, so a keg without one does not block a later prefix.
            if (!RE2::FullMatch(entry.name, keg_pattern, &branch) || linked.contains(branch)) continue;
            std::string keg = path::Join(prefix, "opt", entry.name);
            std::string interpreter = path::Join(keg, "bin", "python3");
            if (!StatExists(interpreter)) {
                interpreter = path::Join(keg, "bin", "python" + branch);
                if (!StatExists(interpreter)) continue;
            }
            linked.insert(branch);
            ensureSymlink(path::Join(python_root, branch, "bin", "python3"), interpreter);
        }
    }
    return linked;
}

// The distribution's interpreters (python3.X in its bin folder) for the
// branches Homebrew does not offer.
void detectDistributionPython(const DistributionPHP& distribution, const std::string& python_root,
                              const std::set<std::string>& taken) {
    // The full match leaves out plain "python3" and helpers such as "python3.11-config".
    static const RE2 interpreter_pattern(R"(^python(3\.\d+)$)");
    auto entries = ReadFolder(distribution.bin_folder, "python");
    if (!entries) return;
    for (const auto& entry : *entries) {
        std::string branch;
        if (!RE2::FullMatch(entry.name, interpreter_pattern, &branch) || taken.contains(branch)) continue;
        std::string interpreter = path::Join(distribution.bin_folder, entry.name);
        if (::access(interpreter.c_str(), X_OK) != 0) continue;
        ensureSymlink(path::Join(python_root, branch, "bin", "python3"), interpreter);
    }
}

}  // namespace

namespace discovery {

// Keeps a path already stored under the same file name, so callers must add the preferred folder
// first. A folder that cannot be read adds nothing.
void AddExtensionFolder(ExtensionFiles& files, const std::string& folder) {
    auto entries = ReadFolder(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.name.ends_with(".so")) files.try_emplace(entry.name, path::Join(folder, entry.name));
    }
}

void LinkExtensionFiles(const std::string& version_folder, const ExtensionFiles& files,
                        const ExtensionDefaults& defaults) {
    const std::string extension_folder = path::Join(version_folder, "ext");
    // Has to be read before MkdirAll creates the folder, or no link would ever count as the first.
    const bool first_link = !common::Exists(extension_folder);
    if (!common::MkdirAll(extension_folder, 0755)) return;
    for (const auto& [name, target] : files) ensureSymlink(path::Join(extension_folder, name), target);

    auto entries = ReadFolder(extension_folder);
    if (!entries) return;
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
        std::string link = path::Join(extension_folder, entry.name);
        // Only links are removed when files no longer has their name; a regular file put into the
        // folder stays and is listed. A link that cannot be removed stays listed too.
        if (!files.contains(entry.name) && IsLink(link)) {
            if (::unlink(link.c_str()) == 0) continue;
        }
        names.push_back(entry.name);
    }

    const std::string ini = path::Join(version_folder, "php.ini");
    if (!phpconf::EnsureFile(ini)) return;
    // Must be collected before SyncExtensionList, which writes a line for each extension and would
    // make every one look old. The empty folder argument limits the result to names with a line in
    // the php.ini, commented or not. Returning on failure leaves new modules without a line, so
    // the next call still sees them as new.
    std::set<std::string> had_line;
    if (!defaults.enable_when_new.empty()) {
        auto listed = phpconf::ListExtensions(ini, "");
        if (!listed) return;
        for (const auto& extension : *listed) had_line.insert(extension.Name);
    }
    if (!phpconf::SyncExtensionList(ini, extension_folder, names, defaults.load_order)) return;

    std::map<std::string, bool> wanted;
    for (const std::string& name : defaults.enable_when_new) {
        if (files.contains(name + ".so") && !had_line.contains(name)) wanted[name] = true;
    }
    // The default extensions only on the first link, so that a user who later
    // switches one off keeps that choice.
    if (first_link) {
        for (std::string_view name : kDefaultExtensions) {
            if (files.contains(std::string(name) + ".so")) wanted[std::string(name)] = true;
        }
    }
    // Skipped when nothing is wanted, because SetExtensions rewrites the file on every call. Its
    // failure is dropped: the links and the list are already in place.
    if (!wanted.empty()) (void)phpconf::SetExtensions(ini, extension_folder, wanted);
}

}  // namespace discovery

void DetectSystemPHP() {
    DetectSystemPHP({.prefixes = HomebrewPrefixes(),
                     .php_root = PHPRoot(),
                     .python_root = PythonRoot(),
                     .distribution = DistributionPHP{}});
}

// The Homebrew scans must come first, since their results tell the distribution scans which
// branches are taken. Without a distribution in the options only the prefixes are searched.
void DetectSystemPHP(const DiscoveryOptions& options) {
    std::set<std::string> linked = detectHomebrewPHP(options.prefixes, options.php_root);
    if (options.distribution) discovery::detectDistributionPHP(*options.distribution, options.php_root, linked);
    std::set<std::string> pythons = detectHomebrewPython(options.prefixes, options.python_root);
    if (options.distribution) detectDistributionPython(*options.distribution, options.python_root, pythons);
}

// Gives NAME=value entries that tie a command-line PHP to the version's php.ini, with no scan
// folder. Without such a file the list is empty, so nothing is overridden.
std::vector<std::string> PHPCLIEnv(std::string_view version) {
    auto ini = PHPIniPath(PHPRoot(), version);
    if (!ini || !StatExists(*ini)) return {};
    return {"PHPRC=" + *ini, "PHP_INI_SCAN_DIR="};
}

}  // namespace tamberlode::proc
