/*
 * Looks up and changes git settings. The setting calls check the key, then the value, and only
 * then reach Run, which starts git with a filtered environment and reports output, error and exit
 * status together. Repository lookups use no git process: FindRepo walks up the file system, and
 * DistinctRepos reduces a list of folders to one entry per shared git folder. EnsureIgnoreCase and
 * IgnoreCaseStatus both build on that list and read each config file through repoIgnoreCase; the
 * former starts git just to write a value that differs.
 */
#include "gitcfg/gitcfg.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace tamberlode::gitcfg {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;
namespace path = common::path;

// Counted in bytes, without the newline and before trimming. A line of exactly 65536 bytes is
// still accepted; one more makes repoIgnoreCase fail.
constexpr size_t kMaxConfigLine = 64 * 1024;
// git config's status for "nothing to unset".
constexpr int kNothingToUnset = 5;

// One git run: its standard output, and its failure with the exit status
// (-1 when git did not start or did not exit normally).
struct Outcome {
    std::string output;
    // Empty exactly when git succeeded. Output can be filled even when this is set.
    std::optional<Error> error;
    int exit_code = -1;
};

// An empty TMPDIR counts as unset, so the result is never empty.
std::string WorkingFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// The folder part of the working folder: "/" for "/tmp"; a folder ending in
// "/" is itself, without the slash.
std::string Ceiling(const std::string& folder) {
    // "/srv/tmp" gives "/srv", and a name without a slash gives an empty ceiling.
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return folder.substr(0, slash);
}

// Copies the current environment without the three variables that steer git's repository search,
// then adds one ceiling. Git won't climb into a ceiling folder, so with "/srv/repo/tmp" as working
// folder the ceiling "/srv/repo" keeps it from finding "/srv/repo/.git". An inherited ceiling is
// dropped first so that the name appears once.
common::Environment FilteredEnvironment(const std::string& folder) {
    common::Environment environment;
    for (const std::string& entry : common::CurrentEnvironment()) {
        if (entry.starts_with("GIT_DIR=") || entry.starts_with("GIT_WORK_TREE=") ||
            entry.starts_with("GIT_CEILING_DIRECTORIES=")) {
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("GIT_CEILING_DIRECTORIES=" + Ceiling(folder));
    return environment;
}

// Each argument is its own argv entry, so quotes, spaces and "$(...)" in a value need no escaping.
Outcome Run(const std::vector<std::string>& arguments) {
    auto git = Binary();
    if (!git) return {.output = {}, .error = git.error(), .exit_code = -1};
    const std::string folder = WorkingFolder();
    std::vector<std::string> argv{*git};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = common::RunProcess(
        {.argv = argv, .environment = FilteredEnvironment(folder), .working_folder = folder});
    if (!run) return {.output = {}, .error = Error("git: " + run.error().Message()), .exit_code = -1};
    if (run->Success()) return {.output = run->output, .error = std::nullopt, .exit_code = 0};
    std::string_view stderr_text = common::TrimSpace(run->error_output);
    std::string message = "git: " + (stderr_text.empty() ? run->Outcome() : std::string(stderr_text));
    // A git ended by a signal reports -1, so it can't be mistaken for the "nothing to unset"
    // status.
    return {.output = run->output, .error = Error(message), .exit_code = run->signal == 0 ? run->exit_code : -1};
}

// With nothing_is_fine, status 5 counts as success, which makes the unset calls repeatable; other
// failures still come through.
Status RunStatus(const std::vector<std::string>& arguments, bool nothing_is_fine = false) {
    Outcome outcome = Run(arguments);
    if (!outcome.error) return {};
    if (nothing_is_fine && outcome.exit_code == kNothingToUnset) return {};
    return Fail(*outcome.error);
}

// Compares whole names without regard to case: "Core.AutoCRLF" passes, while "--file=/tmp/x" is
// refused before git could take it for an option.
bool IsManagedKey(std::string_view key) {
    return std::ranges::any_of(ManagedKeys, [&](std::string_view managed) { return common::EqualFold(managed, key); });
}

Status CheckManagedKey(std::string_view key) {
    if (IsManagedKey(key)) return {};
    return Fail(Errorf("git setting {} isn't one Tamberlode manages", Quote(key)));
}

// Kept apart from ManagedKeys because this key holds a list: were it managed there, SetGlobal's
// --replace-all would collapse the list to one value.
Status CheckSafeDirectory(std::string_view key) {
    if (common::EqualFold(key, kSafeDirectory)) return {};
    return Fail(Errorf("git setting {} isn't one Tamberlode manages", Quote(key)));
}

// A NUL would cut the value short on git's command line.
Status CheckValue(std::string_view key, std::string_view value) {
    if (value.find('\0') == std::string_view::npos) return {};
    return Fail(Errorf("{}: value can't hold a NUL byte", key));
}

// The git folder a "gitdir: <path>" file names.
std::optional<std::string> gitDirFromFile(const std::string& file) {
    auto text = common::ReadFile(file);
    if (!text) return std::nullopt;
    std::string_view content = common::TrimSpace(*text);
    if (content.size() <= 6 || !content.starts_with("gitdir:")) return std::nullopt;
    // "gitdir:" is seven characters long. A file holding just that word ends up with an empty
    // target and names nothing.
    std::string_view target = common::TrimSpace(content.substr(7));
    if (target.empty()) return std::nullopt;
    if (target.starts_with('/')) return std::string(target);
    // A relative target counts from the folder holding the file, not from the process's own:
    // "/a/sub/.git" naming "../store/sub.git" leads to "/a/store/sub.git".
    return path::Join(path::Dir(file), target);
}

// A linked worktree's git folder holds a "commondir" file, usually "../..", leading from
// "main/.git/worktrees/x" to "main/.git". Without such a file, or with an empty one, the git
// folder is its own common folder.
std::string commonGitDir(const std::string& git_dir) {
    auto text = common::ReadFile(path::Join(git_dir, "commondir"));
    std::string_view content = text ? common::TrimSpace(*text) : std::string_view();
    if (content.empty()) return git_dir;
    std::string joined = content.starts_with('/') ? std::string(content) : path::Join(git_dir, content);
    // Made absolute because DistinctRepos compares these paths as plain strings; two spellings of
    // one folder would count as two repositories.
    return path::Abs(joined).value_or(path::Clean(joined));
}

// Each distinct repository of folders, in the order found, with the top folder
// of its first folder.
std::vector<Repo> DistinctRepos(const std::vector<std::string>& folders) {
    std::vector<Repo> repos;
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        auto repo = FindRepo(folder);
        // The insert reports false for a git folder already seen. A main checkout and its linked
        // worktree share one, so whichever comes first supplies Top.
        if (!repo || !seen.insert(repo->CommonGitDir).second) continue;
        repos.push_back(*repo);
    }
    return repos;
}

}  // namespace

// Looked up again on each call, so a changed search path takes effect at once.
Result<std::string> Binary() {
    std::string git = common::LookPath("git");
    if (git.empty()) return Fail(Error("git isn't installed — install it with `apt install git`"));
    return git;
}

Result<std::string> Version() {
    Outcome outcome = Run({"--version"});
    if (outcome.error) return Fail(*outcome.error);
    std::string_view text = common::TrimSpace(outcome.output);
    // The prefix is 12 characters long; text without it is returned whole, merely trimmed.
    if (text.starts_with("git version ")) text.remove_prefix(12);
    return std::string(text);
}

std::vector<Entry> parseList(std::string_view output) {
    std::vector<std::string> pieces = common::Split(output, '\0');
    std::vector<Entry> entries;
    // Needs both halves of a pair, so the empty piece after the final NUL, or a scope with no
    // item, is dropped.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string& item = pieces[i + 1];
        size_t newline = item.find('\n');
        // Without a newline the whole item is the key and "true" stays as its value. The
        // subsection is lower-cased as well.
        Entry entry{.Scope = pieces[i], .Key = common::ToLower(item.substr(0, newline)), .Value = "true"};
        // Splits at the first newline only; later ones belong to the value.
        if (newline != std::string::npos) entry.Value = item.substr(newline + 1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<Entry>> List() {
    // NUL separators are needed because a value may itself contain newlines.
    Outcome outcome = Run({"config", "--list", "--show-scope", "--includes", "-z"});
    if (outcome.error) return Fail(*outcome.error);
    return parseList(outcome.output);
}

Status SetGlobal(std::string_view key, std::string_view value) {
    TRY(CheckManagedKey(key));
    TRY(CheckValue(key, value));
    // Without --replace-all git refuses to overwrite a key that has several values.
    return RunStatus({"config", "--global", "--replace-all", std::string(key), std::string(value)});
}

Status UnsetGlobal(std::string_view key) {
    TRY(CheckManagedKey(key));
    return RunStatus({"config", "--global", "--unset-all", std::string(key)}, true);
}

// The list passed as existing alone decides whether the value is already there; the configuration
// isn't read here, and git's --add would store a duplicate.
Status AddGlobal(std::string_view key, std::string_view value, const std::vector<std::string>& existing) {
    TRY(CheckSafeDirectory(key));
    TRY(CheckValue(key, value));
    if (std::ranges::find(existing, value) != existing.end()) return {};
    return RunStatus({"config", "--global", "--add", std::string(key), std::string(value)});
}

Status RemoveGlobalValue(std::string_view key, std::string_view value) {
    TRY(CheckSafeDirectory(key));
    TRY(CheckValue(key, value));
    // Without --fixed-value git takes the value as a regular expression, and "/srv/a.b" would also
    // remove "/srv/a-b".
    return RunStatus({"config", "--global", "--fixed-value", "--unset-all", std::string(key), std::string(value)}, true);
}

std::optional<Repo> FindRepo(std::string_view folder) {
    auto absolute = path::Abs(folder);
    if (!absolute) return std::nullopt;
    std::string current = *absolute;
    while (true) {
        const std::string dot_git = path::Join(current, ".git");
        if (common::IsDir(dot_git)) return Repo{.Top = current, .CommonGitDir = commonGitDir(dot_git)};
        if (common::IsRegularFile(dot_git)) {
            // A .git file that names no folder doesn't end the search; the walk goes on with the
            // parent.
            if (auto git_dir = gitDirFromFile(dot_git)) return Repo{.Top = current, .CommonGitDir = commonGitDir(*git_dir)};
        }
        std::string parent = path::Dir(current);
        // The root is its own parent, which ends the loop.
        if (parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

// A small line reader rather than a git run. Later settings overwrite earlier ones, so "true"
// followed by "false" in a second core section gives "false". Include sections are passed over
// like any other section outside core.
Result<IgnoreCase> repoIgnoreCase(const std::string& config) {
    std::string text = TRY(common::ReadFile(config));
    IgnoreCase result;
    bool in_core = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > kMaxConfigLine) return Fail(Errorf("reading {}: line too long", config));
        std::string_view line = common::TrimSpace(std::string_view(text).substr(start, end - start));
        // For a last line without a newline this lands one past the end and stops the loop.
        start = end + 1;
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.starts_with('[')) {
            std::string_view name = common::TrimRight(common::TrimLeft(line, "[]"), "[]");
            // Stays in force until the next header. `[core "x"]` trims to `core "x"`, a different
            // section, so its keys are ignored.
            in_core = common::ToLower(common::TrimSpace(name)) == "core";
            continue;
        }
        if (!in_core) continue;
        size_t equals = line.find('=');
        // A bare key has no equals sign; the substring is then the whole line.
        if (!common::EqualFold(common::TrimSpace(line.substr(0, equals)), "ignorecase")) continue;
        result.present = true;
        if (equals == std::string_view::npos) {
            result.value = "true";
            continue;
        }
        std::string_view value = common::TrimSpace(line.substr(equals + 1));
        // The size check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        result.value = common::ToLower(value);
    }
    return result;
}

// Text that is neither boolean, such as "maybe", matches neither wanted value, so EnsureIgnoreCase
// rewrites it. Empty text means false, as in "ignorecase =".
bool isBool(std::string_view text, std::string_view wanted) {
    const std::string lower = common::ToLower(text);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return wanted == "true";
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0" || lower.empty()) return wanted == "false";
    return false;
}

std::vector<RepoResult> EnsureIgnoreCase(const std::vector<std::string>& folders, std::string_view value) {
    std::vector<RepoResult> results;
    for (const Repo& repo : DistinctRepos(folders)) {
        RepoResult result{.Worktree = repo.Top, .Changed = false, .Err = std::nullopt};
        const std::string config = path::Join(repo.CommonGitDir, "config");
        auto current = repoIgnoreCase(config);
        if (!current) {
            // Recorded for this repository alone; the loop carries on with the others.
            result.Err = current.error();
        } else if (!current->present || !isBool(current->value, value)) {
            // The file is named outright because git runs in the temporary folder, where it
            // wouldn't find this repository.
            if (auto written = RunStatus({"config", "--file", config, "core.ignorecase", std::string(value)})) {
                result.Changed = true;
            } else {
                result.Err = written.error();
            }
        }
        results.push_back(std::move(result));
    }
    return results;
}

CaseStatus IgnoreCaseStatus(const std::vector<std::string>& folders) {
    CaseStatus status;
    for (const Repo& repo : DistinctRepos(folders)) {
        ++status.repos;
        auto current = repoIgnoreCase(path::Join(repo.CommonGitDir, "config"));
        // A repository whose config can't be read, or doesn't set the key, still counts in repos
        // but not here.
        if (current && current->present && isBool(current->value, "false")) ++status.case_sensitive;
    }
    return status;
}

}  // namespace tamberlode::gitcfg
