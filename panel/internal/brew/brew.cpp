/*
 * Manages PHP versions through Homebrew: it reads the tap's formula files and the kegs linked
 * under the PHP root, merges them into one row per PHP branch, and runs brew to change what is
 * installed. InstallPHP and UninstallPHP choose their brew command from the same rows that
 * Releases reports. The functions that start brew hold brewLock while it runs, and a second one is
 * turned away instead of waiting. After an install the links are refreshed before the kegs are
 * read again, because a keg is found only through its link under the PHP root.
 */
#include "panel/internal/brew/brew.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "panel/internal/proc/discovery.hpp"
#include "panel/internal/proc/locations.hpp"

namespace tamberlode::brew {
namespace {

namespace fs = std::filesystem;
using common::Fail;

constexpr std::chrono::milliseconds kDefaultUpdateLimit = std::chrono::seconds(120);
// One mebibyte, 1,048,576 bytes, is the most that LineReader holds of a single unfinished line.
constexpr size_t kLongestLine = 1 << 20;

// Held for a whole brew run and taken only with try_to_lock, so callers never queue up behind a
// long install. It covers this process only.
std::mutex brewLock;

// Guards updateLimit and linker. It is separate from brewLock so that both can be set while brew
// is running.
std::mutex seamMutex;
std::chrono::milliseconds updateLimit = kDefaultUpdateLimit;
// Empty means that linkKegs uses proc::DetectSystemPHP.
std::function<void()> linker;

std::chrono::milliseconds currentUpdateLimit() {
    std::lock_guard guard(seamMutex);
    return updateLimit;
}

// Copies the function under the lock and calls it after the lock is released, so a custom linker
// may take its time or call SetLinker itself without a deadlock.
void linkKegs() {
    std::function<void()> custom;
    {
        std::lock_guard guard(seamMutex);
        custom = linker;
    }
    if (custom) {
        custom();
    } else {
        proc::DetectSystemPHP();
    }
}

// Progress may be empty, as it is when Update runs brew.
void emit(const Progress& progress, std::string_view line) {
    if (progress) progress(line);
}

// Follows symbolic links, so a linked brew counts. One execute bit of the three is enough, which
// does not prove that this user may run the file.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Removes every "ESC [ digits/semicolons letter" sequence.
std::string stripColour(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            size_t j = i + 2;
            while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
            // Only a complete sequence is dropped: ESC[1;31mError: becomes Error:. One that is cut
            // off, or that ends in something other than a letter, stays in the text.
            if (j < line.size() && ((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) {
                i = j + 1;
                continue;
            }
        }
        out.push_back(line[i++]);
    }
    return out;
}

// Splits brew's output into cleaned lines for progress and remembers the
// first "Error:" line. After a line longer than kLongestLine it delivers
// nothing more but keeps accepting (and dropping) output, so brew is never
// held up and memory stays bounded.
class LineReader {
public:
    explicit LineReader(const Progress& progress) : progress_(progress) {}

    // Chunks may break anywhere in a line. "Warn" followed by "ing\nnext" delivers "Warning" and
    // leaves "next" pending until its newline or Finish arrives.
    void Feed(std::string_view chunk) {
        while (!chunk.empty() && !stopped_) {
            const size_t newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            // Checked before appending, so pending_ never grows past the limit. An error line
            // found earlier is kept.
            if (pending_.size() + piece.size() > kLongestLine) {
                stopped_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                return;
            }
            pending_.append(piece);
            if (newline == std::string_view::npos) return;
            deliver();
            chunk.remove_prefix(newline + 1);
        }
    }
    // Delivers a last line that had no newline. Call it once the output has ended, since whatever
    // is fed afterwards is dropped.
    void Finish() {
        if (!stopped_ && !pending_.empty()) deliver();
        stopped_ = true;
    }
    const std::optional<std::string>& ErrorText() const { return error_; }

private:
    // Colours go first, so that a coloured "Error:" is still recognised at the start of the line.
    // Trailing spaces and carriage returns are cut, indentation stays, and blank lines are not
    // reported.
    void deliver() {
        std::string line = stripColour(pending_);
        pending_.clear();
        const size_t end = line.find_last_not_of(" \r");
        line.resize(end == std::string::npos ? 0 : end + 1);
        if (common::TrimSpace(line).empty()) return;
        // Only the first error is kept. The six characters of "Error:" are cut off, so "Error: No
        // such keg" is remembered as "No such keg".
        if (!error_ && line.starts_with("Error:")) error_ = std::string(common::TrimSpace(std::string_view(line).substr(6)));
        emit(progress_, line);
    }

    // A reference, so the Progress given to the constructor must outlive the reader.
    const Progress& progress_;
    std::string pending_;
    bool stopped_ = false;
    std::optional<std::string> error_;
};

std::string joinedFull(const std::string& tap, const std::string& formula) {
    if (tap.empty() || tap == "homebrew/core") return formula;
    return tap + "/" + formula;
}

// Reads from the keg's receipt which tap it was installed from. A missing, unreadable or
// differently shaped receipt gives an empty name, which joinedFull then treats like the core tap.
std::string receiptTap(const std::string& keg_folder) {
    auto text = common::ReadFile(common::path::Join(keg_folder, "INSTALL_RECEIPT.json"));
    if (!text) return {};
    auto json = common::ParseJson(*text);
    if (!json || !json->is_object()) return {};
    auto source = json->find("source");
    if (source == json->end() || !source->is_object()) return {};
    auto tap = source->find("tap");
    if (tap == source->end() || !tap->is_string()) return {};
    return tap->get<std::string>();
}

// Reads the releases afresh and matches the branch exactly. Callers go on only with a listed row,
// so the names passed to brew come from that row and not from the requested text.
common::Result<PHPRelease> findRelease(std::string_view branch) {
    auto releases = TRY(Releases());
    for (auto& release : releases) {
        if (release.Branch == branch) return release;
    }
    return Fail(common::Errorf("the {} tap doesn't offer PHP {}", PHPTap, branch));
}

}  // namespace

// The first prefix with an executable brew wins. An empty brew path in the result means that
// Homebrew was not found.
Homebrew findBrew() {
    for (const auto& prefix : proc::HomebrewPrefixes()) {
        const std::string candidate = common::path::Join(prefix, "bin", "brew");
        if (!isExecutableFile(candidate)) continue;
        Homebrew found{.brew = candidate, .repository = prefix};
        // Some installations keep Homebrew's own repository in a Homebrew folder below the prefix.
        // The taps are inside that repository, so tapDir needs the right one.
        if (common::IsDir(common::path::Join(prefix, "Homebrew", "Library"))) {
            found.repository = common::path::Join(prefix, "Homebrew");
        }
        return found;
    }
    return {};
}

// Homebrew stores the tap owner/name in the folder owner/homebrew-name.
std::string tapDir(const Homebrew& homebrew) {
    const size_t slash = PHPTap.find('/');
    const std::string_view owner = PHPTap.substr(0, slash);
    const std::string name = "homebrew-" + std::string(PHPTap.substr(slash + 1));
    return common::path::Join(homebrew.repository, "Library", "Taps", owner, name);
}

// Scans the formula's text line by line without running its Ruby code. The patterns demand exactly
// two spaces of indentation, which keeps them to the formula's top level: a url or revision nested
// deeper, as in a resource block, does not match.
common::Result<Formula> parseFormula(const std::string& path) {
    static const RE2 versionLine(R"re(^  version "([^"]+)")re");
    static const RE2 urlLine(R"re(^  url "[^"]*php-(\d+\.\d+\.\d+[A-Za-z0-9]*)\.tar)re");
    static const RE2 revisionLine(R"re(^  revision (\d+))re");
    static const RE2 deprecateLine(R"re(^  deprecate!)re");
    static const RE2 disableLine(R"re(^  disable!)re");

    Formula formula;
    formula.name = common::path::Base(path);
    if (formula.name.ends_with(".rb")) formula.name.resize(formula.name.size() - 3);
    const std::string text = TRY(common::ReadFile(path));
    std::string explicitVersion, archiveVersion;
    for (const auto& line : common::Split(text, '\n')) {
        std::string captured;
        if (explicitVersion.empty() && RE2::PartialMatch(line, versionLine, &captured)) {
            explicitVersion = captured;
        } else if (archiveVersion.empty() && RE2::PartialMatch(line, urlLine, &captured)) {
            archiveVersion = captured;
        } else if (RE2::PartialMatch(line, revisionLine, &captured)) {
            // strtoll stops at the largest long long and std::min then at INT_MAX, so an absurdly
            // long number cannot wrap into a negative revision.
            formula.revision = static_cast<int>(std::min<long long>(std::strtoll(captured.c_str(), nullptr, 10), INT_MAX));
        } else if (RE2::PartialMatch(line, deprecateLine)) {
            formula.deprecated = true;
        } else if (RE2::PartialMatch(line, disableLine)) {
            formula.disabled = true;
        }
    }
    // An explicit version line wins wherever it stands. Otherwise the archive's name supplies it:
    // php-8.3.12.tar.xz gives 8.3.12.
    formula.version = !explicitVersion.empty() ? explicitVersion : archiveVersion;
    if (formula.version.empty()) return Fail(common::Errorf("no version found in {}", path));
    return formula;
}

common::Result<TapContents> readTap(const std::string& tap_dir) {
    static const RE2 fileName(R"re(^php(?:@(\d+\.\d+))?\.rb$)re");
    const std::string folder = common::path::Join(tap_dir, "Formula");
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return Fail(common::SystemError("open " + folder, error.value()));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());

    std::map<std::string, Formula> versioned;
    std::optional<Formula> unversioned;
    for (const auto& name : names) {
        std::string branch;
        if (!RE2::FullMatch(name, fileName, &branch)) continue;
        auto formula = parseFormula(common::path::Join(folder, name));
        // A formula that cannot be read or has no version is left out, so that it does not hide
        // the others.
        if (!formula) continue;
        if (branch.empty()) {
            unversioned = std::move(*formula);
        } else {
            versioned[branch] = std::move(*formula);
        }
    }
    TapContents contents;
    if (unversioned) {
        contents.current = proc::PHPBranch(unversioned->version);
        if (!versioned.contains(contents.current)) versioned[contents.current] = *unversioned;
    }
    for (auto& [branch, formula] : versioned) contents.formulae.emplace_back(branch, std::move(formula));
    return contents;
}

std::pair<std::string, int> splitRevision(std::string_view keg_folder) {
    const size_t cut = keg_folder.find('_');
    if (cut == std::string_view::npos) return {std::string(keg_folder), 0};
    const std::string rest(keg_folder.substr(cut + 1));
    int revision = 0;
    bool digits = !rest.empty() && rest.size() <= 9 &&
                  std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) revision = std::atoi(rest.c_str());
    return {std::string(keg_folder.substr(0, cut)), revision};
}

std::vector<std::pair<std::string, Keg>> installedKegs(const std::string& php_root) {
    std::vector<std::pair<std::string, Keg>> kegs;
    for (const auto& version : proc::ListInstalledPHP(php_root)) {
        const std::string link = common::path::Join(php_root, version, "sbin", "php-fpm");
        char resolved[PATH_MAX];
        // A dangling link, such as one left after its keg was removed, fails here and is skipped.
        if (::realpath(link.c_str(), resolved) == nullptr) continue;
        const std::string kegFolder = common::path::Dir(common::path::Dir(resolved));
        const std::string formulaFolder = common::path::Dir(kegFolder);
        // A php-fpm that does not resolve into a Cellar was not put there by Homebrew and is not
        // reported.
        if (common::path::Base(common::path::Dir(formulaFolder)) != "Cellar") continue;
        if (common::path::Base(common::path::Dir(resolved)) != "sbin") continue;
        Keg keg;
        keg.formula = common::path::Base(formulaFolder);
        std::tie(keg.version, keg.revision) = splitRevision(common::path::Base(kegFolder));
        keg.tap = receiptTap(kegFolder);
        keg.full = joinedFull(keg.tap, keg.formula);
        const std::string branch = proc::PHPBranch(version);
        // The first keg found for a branch is kept, so each branch appears once.
        const bool taken = std::any_of(kegs.begin(), kegs.end(), [&](const auto& entry) { return entry.first == branch; });
        if (!taken) kegs.emplace_back(branch, std::move(keg));
    }
    return kegs;
}

// Merges by branch what the tap offers with what is installed; a branch known from one side alone
// still gets a row. The formulae map holds pointers into tap, which are used only during this
// call.
std::vector<PHPRelease> buildReleases(const TapContents& tap, const std::vector<std::pair<std::string, Keg>>& kegs) {
    std::map<std::string, PHPRelease> rows;
    std::map<std::string, const Formula*> formulae;
    for (const auto& [branch, formula] : tap.formulae) {
        formulae[branch] = &formula;
        PHPRelease& row = rows[branch];
        row.Branch = branch;
        row.Version = formula.version;
        row.Formula = std::string(PHPTap) + "/" + formula.name;
        row.Deprecated = formula.deprecated || formula.disabled;
        // A branch newer than the one php.rb provides counts as a development version: with php.rb
        // at 8.4, that is 8.5. When the tap has no php.rb, no row is marked.
        row.Dev = !tap.current.empty() && common::CompareVersions(branch, tap.current) > 0;
    }
    for (const auto& [branch, keg] : kegs) {
        PHPRelease& row = rows[branch];
        row.Branch = branch;
        row.Installed = keg.version;
        row.Provider = keg.full;
        auto formula = formulae.find(branch);
        if (formula == formulae.end()) {
            row.External = true;
        } else if (keg.full == row.Formula) {
            const int order = common::CompareVersions(formula->second->version, keg.version);
            // The revision matters only between equal versions. Formula 8.3.13 against keg 8.3.12
            // is outdated; 8.3.12 at revision 1 against a keg at revision 0 is outdated as well,
            // but as a rebuild of the same PHP.
            row.Outdated = order > 0 || (order == 0 && keg.revision < formula->second->revision);
            row.Rebuild = row.Outdated && order == 0;
        } else if (keg.tap == PHPTap && keg.formula == "php") {
            // The keg came from the tap's php formula, but this branch is now served by a formula
            // of its own. It is marked outdated whatever its version, because it has to be
            // replaced by that formula.
            row.Leftover = true;
            row.Outdated = true;
        } else {
            // The branch is offered here, but the keg came from another tap or from core. Its
            // version is not compared, so Outdated stays false.
            row.External = true;
        }
    }
    std::vector<PHPRelease> list;
    for (auto& [branch, row] : rows) {
        if (!row.Formula.empty() || !row.Installed.empty()) list.push_back(std::move(row));
    }
    // The map is ordered by text, which puts 8.10 before 8.9, so the rows are sorted again as
    // versions, newest first.
    std::stable_sort(list.begin(), list.end(), [](const PHPRelease& a, const PHPRelease& b) {
        return common::CompareVersions(a.Branch, b.Branch) > 0;
    });
    return list;
}

// The environment for a brew that nobody can answer: questions, hints and colours are turned off,
// and an inherited HOMEBREW_ASK is removed so that it cannot ask for confirmation after all.
common::Environment brewEnv() {
    common::Environment environment;
    for (auto& entry : common::CurrentEnvironment()) {
        if (!entry.starts_with("HOMEBREW_ASK=")) environment.push_back(std::move(entry));
    }
    for (const char* entry : {"HOMEBREW_NO_ASK=1", "NONINTERACTIVE=1", "HOMEBREW_NO_ENV_HINTS=1", "HOMEBREW_NO_COLOR=1"}) {
        environment.emplace_back(entry);
    }
    return environment;
}

// Runs one brew command to its end and reports its output line by line. The callers hold brewLock
// around it.
common::Status run(const std::string& brew_path, const std::vector<std::string>& args, const Progress& progress,
                   std::chrono::milliseconds limit, std::stop_token stop) {
    emit(progress, "$ brew " + common::Join(args, " "));
    LineReader reader(progress);
    common::RunOptions options;
    options.argv.push_back(brew_path);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Names repeated by the additions take their last value.
    options.environment = common::MergeEnvironment({}, brewEnv());
    // Error output joins the normal output, so that LineReader also sees the "Error:" line.
    options.merge_output = true;
    options.timeout = limit;
    options.stop = stop;
    // The sink reports success even after the reader has stopped listening, so an overlong line
    // does not end the brew run.
    options.output_sink = [&reader](std::string_view chunk) -> common::Status {
        reader.Feed(chunk);
        return {};
    };
    auto result = common::RunProcess(options);
    if (!result) return Fail(common::Wrap("running brew", result.error()));
    // Must come before ErrorText is read: the error may be in a last line without a newline.
    reader.Finish();
    if (result->Success()) return {};
    const std::string first = args.empty() ? std::string() : args.front();
    // Brew's own message is preferred. The exit outcome, with the time limit if that was reached,
    // is reported only when no "Error:" line was seen.
    if (reader.ErrorText()) return Fail(common::Errorf("brew {} failed: {}", first, *reader.ErrorText()));
    std::string outcome = result->Outcome();
    if (result->timed_out) outcome += fmt::format(" (stopped after {})", common::FormatDuration(limit));
    return Fail(common::Errorf("brew {} failed: {}", first, outcome));
}

std::string StatusJSON(const Status& status) {
    common::Json json = common::Json::object();
    json["supported"] = status.Supported;
    json["brew"] = status.Brew;
    json["tapped"] = status.Tapped;
    return common::DumpJson(json);
}

// Branch, version, formula, installed and outdated are written for each row, the texts possibly
// empty. Provider and the other flags appear only when set, so a reader must take an absent one as
// empty or false.
std::string ReleasesJSON(const std::vector<PHPRelease>& releases) {
    common::Json list = common::Json::array();
    for (const auto& row : releases) {
        common::Json json = common::Json::object();
        json["branch"] = row.Branch;
        json["version"] = row.Version;
        json["formula"] = row.Formula;
        json["installed"] = row.Installed;
        if (!row.Provider.empty()) json["provider"] = row.Provider;
        json["outdated"] = row.Outdated;
        if (row.Rebuild) json["rebuild"] = true;
        if (row.Leftover) json["leftover"] = true;
        if (row.External) json["external"] = true;
        if (row.Dev) json["dev"] = true;
        if (row.Deprecated) json["deprecated"] = true;
        list.push_back(std::move(json));
    }
    return common::DumpJson(list);
}

Status GetStatus() {
    Status status;
    const Homebrew homebrew = findBrew();
    status.Brew = !homebrew.brew.empty();
    // The test for brew comes first, because without it tapDir would start from an empty
    // repository and yield a relative path.
    status.Tapped = status.Brew && common::IsDir(common::path::Join(tapDir(homebrew), "Formula"));
    return status;
}

// Takes no lock, so the list can be read while brew runs. It must stay that way: findRelease calls
// it while InstallPHP or UninstallPHP already holds brewLock, and a std::mutex may not be locked
// twice by one thread.
common::Result<std::vector<PHPRelease>> Releases() {
    const Homebrew homebrew = findBrew();
    if (homebrew.brew.empty()) return Fail(ErrNoBrew);
    const std::string folder = tapDir(homebrew);
    if (!common::Exists(folder)) return Fail(ErrNotTapped);
    auto tap = readTap(folder);
    if (!tap) return Fail(common::Wrapf(tap.error(), "reading the {} tap", PHPTap));
    return buildReleases(*tap, installedKegs(proc::PHPRoot()));
}

// Having no brew, no tap or another brew command under way is not an error here: the update is
// skipped and reported as success. A brew that runs and fails does return its error.
common::Status Update(std::stop_token) {
    const Homebrew homebrew = findBrew();
    if (homebrew.brew.empty() || !common::Exists(tapDir(homebrew))) return {};
    std::unique_lock lock(brewLock, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    // The caller's stop request is deliberately not passed on: an update
    // half done is worse than one that finishes; the time limit still holds.
    return run(homebrew.brew, {"update", "--quiet"}, {}, currentUpdateLimit());
}

common::Status Tap(const Progress& progress) {
    const Homebrew homebrew = findBrew();
    if (homebrew.brew.empty()) return Fail(ErrNoBrew);
    std::unique_lock lock(brewLock, std::try_to_lock);
    if (!lock.owns_lock()) return Fail(ErrBusy);
    return run(homebrew.brew, {"tap", std::string(PHPTap)}, progress);
}

// Installs, replaces or upgrades the branch as its row demands and returns the version found
// afterwards. The lock is taken before the row is read, so no other call here can change the
// installation between the decision and the brew run.
common::Result<std::string> InstallPHP(std::string_view branch, const Progress& progress) {
    const Homebrew homebrew = findBrew();
    if (homebrew.brew.empty()) return Fail(ErrNoBrew);
    std::unique_lock lock(brewLock, std::try_to_lock);
    if (!lock.owns_lock()) return Fail(ErrBusy);
    const PHPRelease row = TRY(findRelease(branch));
    std::vector<std::string> args;
    if (row.Installed.empty()) {
        if (row.Formula.empty()) return Fail(common::Errorf("the {} tap doesn't offer PHP {}", PHPTap, branch));
        args = {"install", row.Formula};
    } else if (row.Leftover) {
        emit(progress, fmt::format("PHP {0} came from Homebrew's `php` formula, which has moved on to a newer PHP. "
                                   "Installing PHP {0} on its own.",
                                   branch));
        // Tested before Outdated, which is also set on a leftover. Upgrading its provider, the php
        // formula, would bring the newer PHP instead of this branch.
        args = {"install", row.Formula};
    } else if (row.Outdated || row.External) {
        // Upgrades by the keg's own full name, so an external PHP stays with the tap it came from.
        // For those, brew decides whether there is anything to upgrade.
        args = {"upgrade", row.Provider};
    } else {
        emit(progress, fmt::format("PHP {} is already up to date ({}).", branch, row.Installed));
        return row.Installed;
    }
    TRY(run(homebrew.brew, args, progress));
    // Has to come before installedKegs, which finds a new keg only through the PHP root.
    linkKegs();
    for (const auto& [kegBranch, keg] : installedKegs(proc::PHPRoot())) {
        if (kegBranch == branch) return keg.version;
    }
    // A successful brew run is not enough: the branch must also show up with a php-fpm that
    // resolves into a keg.
    return Fail(common::Errorf("Homebrew finished, but Tamberlode can't find PHP {}'s php-fpm", branch));
}

// Removes the formula that provides the branch, which for an external PHP is not the tap's own.
common::Status UninstallPHP(std::string_view branch, const Progress& progress) {
    const Homebrew homebrew = findBrew();
    if (homebrew.brew.empty()) return Fail(ErrNoBrew);
    std::unique_lock lock(brewLock, std::try_to_lock);
    if (!lock.owns_lock()) return Fail(ErrBusy);
    const PHPRelease row = TRY(findRelease(branch));
    if (row.Installed.empty()) return Fail(common::Errorf("PHP {} isn't installed with Homebrew", branch));
    // The provider of a leftover is the php formula, which by now stands for a newer PHP, so
    // uninstalling by that name would not mean this branch.
    if (row.Leftover) {
        return Fail(common::Errorf(
            "PHP {0} is an old copy that Homebrew's `php` formula left behind when it moved to a newer PHP, so it "
            "can't be uninstalled on its own: `brew cleanup` deletes it. Update it to install PHP {0} on its own instead",
            branch));
    }
    return run(homebrew.brew, {"uninstall", row.Provider}, progress);
}

// Looks at the linked kegs only, so it answers without brew or the tap. Empty means that no keg
// provides the branch.
std::string InstalledPHP(std::string_view branch) {
    for (const auto& [kegBranch, keg] : installedKegs(proc::PHPRoot())) {
        if (kegBranch == branch) return keg.version;
    }
    return {};
}

// Zero or a negative limit restores the default of 120 seconds. An update already running keeps
// the limit it started with.
void SetUpdateTimeout(std::chrono::milliseconds limit) {
    std::lock_guard guard(seamMutex);
    updateLimit = limit.count() > 0 ? limit : kDefaultUpdateLimit;
}

// An empty function brings back proc::DetectSystemPHP.
void SetLinker(std::function<void()> custom) {
    std::lock_guard guard(seamMutex);
    linker = std::move(custom);
}

}  // namespace tamberlode::brew
