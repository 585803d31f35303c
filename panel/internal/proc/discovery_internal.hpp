// Pieces of the PHP discovery shared by its sources (Homebrew, and the
// distribution's packages in discovery_linux.cpp); not part of the contract.
#pragma once

#include <map>
#include <set>
#include <string>

#include "phpconf/phpconf.hpp"
#include "proc/discovery.hpp"

namespace tamberlode::proc::discovery {

// Extension file name → the file it links to; the first entry for a name wins.
using ExtensionFiles = std::map<std::string, std::string>;

// Adds every "*.so" entry of folder, in name order; a missing folder adds nothing.
void AddExtensionFolder(ExtensionFiles& files, const std::string& folder);

// What a source decides about its extensions beyond the common rules.
struct ExtensionDefaults {
    // Enabled the first time a line for them appears in the php.ini (the
    // modules the source itself enables on installation).
    std::set<std::string> enable_when_new;
    phpconf::LoadOrder load_order;
};

// Brings <version folder>/ext in line with files (links made, stale links
// deleted, regular files kept), makes the php.ini, rewrites its extension
// list, and on the first link enables the default extensions. Errors only
// stop what depends on the failed step.
void LinkExtensionFiles(const std::string& version_folder, const ExtensionFiles& files,
                        const ExtensionDefaults& defaults = {});

// Links the distribution's PHP branches that are not in taken into php_root.
void detectDistributionPHP(const DistributionPHP& distribution, const std::string& php_root,
                           const std::set<std::string>& taken);

}  // namespace tamberlode::proc::discovery
