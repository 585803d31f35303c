// Homebrew: finding brew and its PHP tap, reading the tap's formulae and the
// kegs behind the PHP root's version folders, and running brew commands one at
// a time with their output streamed as progress lines.
//
// Nothing is cached: every call looks at the disk again.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tamberlode::brew {

// The outside tap that supplies the PHP formulae (owner "/" name).
inline constexpr std::string_view PHPTap = "tamberlode/php";

inline const common::Sentinel ErrNoBrew{
    "Homebrew isn't installed — install it from https://brew.sh, then try again"};
inline const common::Sentinel ErrNotTapped{"the tamberlode/php tap isn't added yet"};
inline const common::Sentinel ErrBusy{
    "another Homebrew command started by Tamberlode is still running — try again when it finishes"};

// Receives brew's output one cleaned line at a time. While a brew command
// runs it is called from the thread that reads brew's output, not
// necessarily the caller's, one line at a time and in output order; it must
// not call back into this package's locking operations. An empty function
// discards the lines.
using Progress = std::function<void(std::string_view line)>;

struct Status {
    bool Supported = true;
    bool Brew = false;    // a brew program was found
    bool Tapped = false;  // the tap's Formula folder exists
};

struct PHPRelease {
    std::string Branch;
    std::string Version;
    std::string Formula;
    std::string Installed;
    std::string Provider;
    bool Outdated = false;
    bool Rebuild = false;
    bool Leftover = false;
    bool External = false;
    bool Dev = false;
    bool Deprecated = false;
};

// JSON for the control panel (keys in the documented order, optional ones
// left out when empty or false).
std::string StatusJSON(const Status& status);
std::string ReleasesJSON(const std::vector<PHPRelease>& releases);

Status GetStatus();
// Newest branch first.
common::Result<std::vector<PHPRelease>> Releases();
// brew update --quiet when brew and the tap are there and no other brew
// command runs; otherwise nothing and no error. The caller's stop request does
// not end it; the time limit does.
common::Status Update(std::stop_token caller = {});
common::Status Tap(const Progress& progress);
// Installs or upgrades the branch ("X.Y") and links it into the PHP root;
// returns the version installed.
common::Result<std::string> InstallPHP(std::string_view branch, const Progress& progress);
common::Status UninstallPHP(std::string_view branch, const Progress& progress);
// Version of the keg behind the branch's version folder, empty when none.
std::string InstalledPHP(std::string_view branch);

// ---- Seams for tests ----------------------------------------------------------
// The time limit of Update (120 s); zero restores it.
void SetUpdateTimeout(std::chrono::milliseconds limit);
// What InstallPHP runs to link a new keg (DetectSystemPHP); empty restores it.
void SetLinker(std::function<void()> linker);

// ---- Internals, exposed for tests -------------------------------------------------
struct Formula {
    std::string name;
    std::string version;
    int revision = 0;
    bool deprecated = false;
    bool disabled = false;
};
struct Keg {
    std::string formula;
    std::string full;
    std::string tap;
    std::string version;
    int revision = 0;
};
struct Homebrew {
    std::string brew;        // empty: not found
    std::string repository;
};
Homebrew findBrew();
std::string tapDir(const Homebrew& homebrew);
common::Result<Formula> parseFormula(const std::string& path);
struct TapContents {
    std::vector<std::pair<std::string, Formula>> formulae;  // branch → formula
    std::string current;                                    // branch of "php"
};
common::Result<TapContents> readTap(const std::string& tap_dir);
std::vector<std::pair<std::string, Keg>> installedKegs(const std::string& php_root);
std::pair<std::string, int> splitRevision(std::string_view keg_folder);
std::vector<PHPRelease> buildReleases(const TapContents& tap, const std::vector<std::pair<std::string, Keg>>& kegs);
common::Environment brewEnv();
// Runs brew with args; limit zero means no time limit. stop ends it like the
// limit does.
common::Status run(const std::string& brew_path, const std::vector<std::string>& args, const Progress& progress,
                   std::chrono::milliseconds limit = {}, std::stop_token stop = {});

}  // namespace tamberlode::brew
