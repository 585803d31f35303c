// Version shims: small scripts in the shims folder (bin/shims under the
// program home) standing in for php, node, python and the tools run by them.
// Each runs this program in its hidden shim mode, which finds the project
// whose folder holds the working folder, picks that project's PHP, Node.js or
// Python version (the newest installed outside any project) and replaces
// itself with the real tool, passing the caller's arguments and exit status
// through unchanged.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::shim {

// The shims, in the order they are written.
inline constexpr std::array<std::string_view, 9> kShimNames{"php",    "php-cgi", "node", "npm",     "npx",
                                                            "python", "pip",     "wp",   "composer"};

// The version shims' program, beside the command line: the shim mode alone,
// without the libraries of the other commands.
inline constexpr std::string_view kShimProgram = "tamberlode-shim";

// Brings the nine scripts in the shims folder up to date (mode 0755), writing
// only those whose text differs. The scripts run kShimProgram when it stands
// (executable) beside this program, else this program itself. Stops at the first failure: "creating shims
// dir: %w", "locating tamberlode: %w", "writing <file>: %w" or "making <file>
// executable: %w".
common::Status Ensure();

// The shim mode: resolves the tool and replaces this process with it. Returns
// only on failure, after one line "tamberlode shim: <error>" on standard
// error, with status 1.
int Run(std::string_view name, const std::vector<std::string>& arguments);

// ---- What Run decides, for tests and diagnostics ------------------------------

// What the shim would execute: the tool's path, its whole argument list (the
// path first) and its whole environment.
struct Command {
    std::string executable;
    std::vector<std::string> argv;
    common::Environment environment;
};
// Resolves the tool for name against the working folder and the manifest of
// manifestPath(), as Run does. A PHP tool gets PHPRC naming the version's
// php.ini (replacing an inherited one) and an empty PHP_INI_SCAN_DIR when that
// file exists.
common::Result<Command> Prepare(std::string_view name, const std::vector<std::string>& arguments);

// TAMBERLODE_MANIFEST when set and not empty, else config/tamberlode.yaml
// under the program home.
std::string manifestPath();

// The working folder as the user sees it: PWD when it names the same folder
// as ".", else the real working folder.
common::Result<std::string> workingFolder();

struct FoundProject {
    std::string name;
    manifest::Project project;
};
// The project whose folder is the working folder or holds it; among several,
// the one with the longest folder. Folders are compared both as written and
// with their links resolved, so a link anywhere in either path still matches.
std::optional<FoundProject> findProject(const manifest::Manifest& manifest, std::string_view working_folder);

// The script of one shim: runs executable (quoted for the shell) with
// "__shim", the name and the caller's arguments.
std::string shimScript(std::string_view executable, std::string_view name);

}  // namespace tamberlode::shim
