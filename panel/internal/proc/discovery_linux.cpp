// The distribution's PHP packages as a source of PHP branches: /usr/bin/phpX.Y
// with /usr/sbin/php-fpmX.Y, linked into the PHP root exactly like a keg, with
// php-configX.Y and phpizeX.Y beside bin/php and the branch's API extension
// folder linked into ext.
//
// The distribution builds mysqlnd, pdo and most modules as shared libraries
// and enables them through its own scan folder, which the stack empties. So
// the extension list follows the distribution's load priorities (mysqlnd
// before mysqli), and a module the distribution enables for FPM is enabled in
// the php.ini the first time its line appears; the user's later choice stays.
#include <chrono>

#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc/discovery_internal.hpp"
#include "proc/internal.hpp"
#include "proc/proc.hpp"

namespace tamberlode::proc::discovery {

namespace path = common::path;
using internal::ReadFolder;
using internal::StatExists;

namespace {

// The distribution's rank for a module without a priority line.
constexpr int kDefaultPriority = 20;
constexpr std::chrono::seconds kProbeLimit{10};

// The trimmed output of a successful run that names an existing folder.
std::string FolderFrom(const std::vector<std::string>& argv) {
    auto run = common::RunProcess({.argv = argv, .timeout = kProbeLimit});
    if (!run || !run->Success()) return {};
    std::string folder(common::TrimSpace(run->output));
    return !folder.empty() && common::IsDir(folder) ? folder : std::string();
}

// The extension_dir line of a php-config script with its ${prefix} taken
// from the prefix line; empty when the lines are not that plain or the
// folder does not exist. Reading costs far less than running the script.
std::string ScriptExtensionFolder(const std::string& php_config) {
    static const RE2 prefix_line(R"re((?m)^prefix=["']([^"'$`\\]*)["']$)re");
    static const RE2 folder_line(R"re((?m)^extension_dir=["']([^"'`\\]*)["']$)re");
    auto text = common::ReadFile(php_config);
    if (!text) return {};
    std::string prefix, folder;
    if (!RE2::PartialMatch(*text, folder_line, &folder)) return {};
    if (folder.starts_with("${prefix}") && RE2::PartialMatch(*text, prefix_line, &prefix)) {
        folder = prefix + folder.substr(9);
    }
    if (folder.find('$') != std::string::npos || !path::IsAbs(folder)) return {};
    return common::IsDir(folder) ? folder : std::string();
}

// php-configX.Y's extension folder (php-configX.Y comes with the -dev
// package: read, else run with --extension-dir), else the folder compiled
// into phpX.Y.
std::string ExtensionFolder(const DistributionPHP& distribution, const std::string& branch, const std::string& php) {
    std::string php_config = path::Join(distribution.bin_folder, "php-config" + branch);
    if (StatExists(php_config)) {
        if (std::string folder = ScriptExtensionFolder(php_config); !folder.empty()) return folder;
        if (std::string folder = FolderFrom({php_config, "--extension-dir"}); !folder.empty()) return folder;
    }
    return FolderFrom({php, "-n", "-r", "echo PHP_EXTENSION_DIR;"});
}

// The "; priority=NN" of each module's ini in mods-available.
phpconf::LoadOrder LoadPriorities(const std::string& mods_available, const ExtensionFiles& files) {
    static const RE2 priority_pattern(R"((?m)^;\s*priority\s*=\s*(\d+))");
    phpconf::LoadOrder order;
    for (const auto& [file_name, target] : files) {
        std::string name = file_name.substr(0, file_name.size() - 3);  // without ".so"
        int priority = kDefaultPriority;
        if (auto text = common::ReadFile(path::Join(mods_available, name + ".ini"))) {
            RE2::PartialMatch(*text, priority_pattern, &priority);
        }
        order[name] = priority;
    }
    return order;
}

// The modules enabled for FPM: conf.d entries named "<priority>-<module>.ini".
std::set<std::string> EnabledModules(const std::string& conf_folder) {
    static const RE2 entry_pattern(R"(^\d+-(.+)\.ini$)");
    std::set<std::string> names;
    auto entries = ReadFolder(conf_folder);
    if (!entries) return names;
    for (const auto& entry : *entries) {
        std::string name;
        if (RE2::FullMatch(entry.name, entry_pattern, &name)) names.insert(name);
    }
    return names;
}

}  // namespace

void detectDistributionPHP(const DistributionPHP& distribution, const std::string& php_root,
                           const std::set<std::string>& taken) {
    static const RE2 php_pattern(R"(^php(\d+\.\d+)$)");
    auto entries = ReadFolder(distribution.bin_folder, "php");
    if (!entries) return;
    for (const auto& entry : *entries) {
        std::string branch;
        if (!RE2::FullMatch(entry.name, php_pattern, &branch) || taken.contains(branch)) continue;
        const std::string php = path::Join(distribution.bin_folder, entry.name);
        const std::string fpm = path::Join(distribution.sbin_folder, "php-fpm" + branch);
        if (!StatExists(php) || !StatExists(fpm)) continue;

        const std::string version_folder = path::Join(php_root, branch);
        ensureSymlink(path::Join(version_folder, "sbin", "php-fpm"), fpm);
        ensureSymlink(path::Join(version_folder, "bin", "php"), php);
        // The build tools of this branch, where a keg has them.
        for (const char* tool : {"php-config", "phpize"}) {
            std::string source = path::Join(distribution.bin_folder, tool + branch);
            if (StatExists(source)) ensureSymlink(path::Join(version_folder, "bin", tool), source);
        }

        std::string api_folder = ExtensionFolder(distribution, branch, php);
        if (api_folder.empty()) continue;
        ExtensionFiles files;
        AddExtensionFolder(files, api_folder);
        const std::string config = path::Join(distribution.config_root, branch);
        LinkExtensionFiles(version_folder, files,
                           {.enable_when_new = EnabledModules(path::Join(config, "fpm", "conf.d")),
                            .load_order = LoadPriorities(path::Join(config, "mods-available"), files)});
    }
}

}  // namespace tamberlode::proc::discovery
