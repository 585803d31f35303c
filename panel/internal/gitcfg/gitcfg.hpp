// The user's git settings: the global configuration (changed through the git
// program, and only for the keys the control panel manages), the
// case-sensitivity setting of the repositories holding project folders (read
// here, written through git only where it differs), and finding the
// repository that encloses a folder.
//
// git runs in TMPDIR (or /tmp) with GIT_DIR and GIT_WORK_TREE removed and
// GIT_CEILING_DIRECTORIES set, so no repository's own configuration is read.
// A failed run reads "git: " followed by git's trimmed error output, or by how
// the run ended when git wrote none.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::gitcfg {

// One setting as git lists it.
struct Entry {
    std::string Scope;  // system, global, local, worktree, command
    std::string Key;    // lower case
    std::string Value;  // "true" for a key written without a value
    bool operator==(const Entry&) const = default;
};

// The outcome of the case setting in one repository.
struct RepoResult {
    std::string Worktree;              // the repository's top folder
    bool Changed = false;              // the value was written
    std::optional<common::Error> Err;  // why reading or writing failed
};

// The global keys SetGlobal and UnsetGlobal may change, in the panel's order.
inline constexpr std::array<std::string_view, 9> ManagedKeys{
    "user.name",     "user.email",     "init.defaultbranch",  "core.editor",    "core.autocrlf",
    "core.longpaths", "merge.conflictstyle", "rerere.enabled", "diff.algorithm",
};
// The one multi-valued key AddGlobal and RemoveGlobalValue may change.
inline constexpr std::string_view kSafeDirectory = "safe.directory";

// The first git on the search path, else "git isn't installed — install it
// with `apt install git`".
common::Result<std::string> Binary();
// git's version text without a leading "git version ".
common::Result<std::string> Version();
// Every entry of git's configuration, in git's listing order.
common::Result<std::vector<Entry>> List();
// Replaces every global entry of a managed key with one value.
common::Status SetGlobal(std::string_view key, std::string_view value);
// Removes every global entry of a managed key; a key that is not set is fine.
common::Status UnsetGlobal(std::string_view key);
// Adds a global safe.directory value unless it is among existing.
common::Status AddGlobal(std::string_view key, std::string_view value, const std::vector<std::string>& existing);
// Removes the global safe.directory entries equal to value; none is fine.
common::Status RemoveGlobalValue(std::string_view key, std::string_view value);

// The repository enclosing a folder: its top folder and the git folder whose
// configuration and info/ it uses (a linked worktree's is its main
// repository's).
struct Repo {
    std::string Top;
    std::string CommonGitDir;
};
// Walks up from folder to the first one holding a .git folder or a
// "gitdir: <path>" file. Nothing when there is none.
std::optional<Repo> FindRepo(std::string_view folder);

// Sets core.ignorecase to value ("true" or "false") in each distinct
// repository holding one of folders, where it does not already mean that.
// One result per repository, in the order found; folders outside any
// repository are skipped.
std::vector<RepoResult> EnsureIgnoreCase(const std::vector<std::string>& folders, std::string_view value);
struct CaseStatus {
    int repos = 0;           // distinct repositories holding the folders
    int case_sensitive = 0;  // those whose core.ignorecase means false
};
CaseStatus IgnoreCaseStatus(const std::vector<std::string>& folders);

// ---- Pieces with rules of their own ------------------------------------------

// Pairs of NUL-separated pieces: scope, then "key\nvalue" (or a bare key).
std::vector<Entry> parseList(std::string_view output);
// core.ignorecase as a repository's config file sets it (lower-cased, quotes
// removed; "true" for a bare key), and whether it is set at all.
struct IgnoreCase {
    std::string value;
    bool present = false;
};
common::Result<IgnoreCase> repoIgnoreCase(const std::string& config);
// Whether text means the wanted boolean ("true" or "false") as git reads it.
bool isBool(std::string_view text, std::string_view wanted);

}  // namespace tamberlode::gitcfg
