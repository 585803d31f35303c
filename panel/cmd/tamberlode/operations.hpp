// What the commands call beyond the manifest and the projects: the sync, the
// single-service actions, the installers and the desktop window. One seam, so
// a command reads the same whichever package carries the operation.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::cli {

using Progress = std::function<void(std::string_view line)>;

// The full sync; skip_hosts leaves the hosts file alone.
common::Status FullSync(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress);
// Stops every tracked process.
common::Status StopAll(const manifest::Manifest& manifest);
// Installs the local CA into the system trust store.
common::Status TrustCA(const manifest::Manifest& manifest);

// The installers; each returns the installed version.
common::Result<std::string> InstallCaddy(const Progress& progress);
common::Result<std::string> InstallPHP(const std::string& branch, const Progress& progress);
common::Result<std::string> InstallMariaDB(const Progress& progress);
common::Result<std::string> InstallPhpMyAdmin(const Progress& progress);
common::Result<std::string> InstallMailpit(const Progress& progress);

// Replaces this process with the desktop window's program on the manifest
// (an absolute path); arguments are the program's own (a link, "ui"), handed
// to a window that already runs. Returns only when that program cannot start.
common::Status RunDesktop(const std::string& manifest_path, const std::vector<std::string>& arguments);

}  // namespace tamberlode::cli
