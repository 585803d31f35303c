// Building Xdebug from source against one PHP version's own phpize and
// php-config, and installing xdebug.so into that version's extension folder.
// Nothing is written there until the build has succeeded.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {

// True for 7.2 and newer.
bool XdebugSupported(std::string_view php_version);
// Builds and installs Xdebug for a PHP version (branch or exact); returns the
// Xdebug version. Build output reaches progress line by line.
common::Result<std::string> InstallXdebug(std::string_view php_version, const Progress& progress);

// The Xdebug release for a PHP branch: the legacy table, else the newest
// stable release with a build for the branch.
common::Result<std::string> resolveStableXdebug(Context context, std::string_view php_branch);
// The last n lines of text (trailing line feeds removed first).
std::string lastLines(std::string_view text, int n);

}  // namespace tamberlode::runtime
