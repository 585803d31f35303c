/*
 * Builds Xdebug from source for one installed PHP version and puts the resulting library into that
 * version's extension folder. InstallXdebug drives the whole path: it finds the PHP binary and its
 * build tools, asks resolveStableXdebug for a version, downloads and unpacks the source, then runs
 * phpize, configure and make in that order through RunStep. Tools are checked before any network
 * request, so a machine that cannot build learns it early. RunStep passes output on as it arrives
 * and uses lastLines to put its tail into the error. A BuildFolder holds the source tree and takes
 * it away on success and on failure alike.
 */
#include "runtime/xdebug.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime_internal.hpp"
#include "sysinfo/sysinfo.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using internal::Report;
namespace path = common::path;

namespace {

// The Xdebug version is fixed for these branches, so resolveStableXdebug answers for them without
// listing releases.
struct legacyXdebugBuild {
    std::string_view version;
    std::string_view toolset;
};

// Keys are branches, not exact versions: "7.4" is found, "7.4.33" is not. Callers reduce the
// version first, as InstallXdebug does with PHPBranch.
const std::map<std::string_view, legacyXdebugBuild>& LegacyBuilds() {
    static const std::map<std::string_view, legacyXdebugBuild> table = {
        {"7.2", {"3.1.6", "vc15"}}, {"7.3", {"3.1.6", "vc15"}}, {"7.4", {"3.1.6", "vc15"}}};
    return table;
}

// The version becomes part of a file name, a URL and a folder path, so it must start with a digit
// and hold only ASCII letters, digits and dots, 32 characters at most. A slash, a dash or an empty
// string is refused.
bool IsXdebugVersion(std::string_view version) {
    static const RE2 pattern(R"(^[0-9][0-9a-zA-Z.]*$)");
    return version.size() <= 32 && RE2::FullMatch(version, pattern);
}

// A folder removed with everything in it when this goes out of scope.
class BuildFolder {
public:
    static Result<BuildFolder> Make() {
        const char* temporary = ::getenv("TMPDIR");
        std::string pattern = path::Join(temporary && *temporary ? temporary : "/tmp", "tamberlode-xdebug-XXXXXX");
        // mkdtemp replaces the XXXXXX inside pattern itself, so afterwards the string is the real
        // folder name.
        if (!::mkdtemp(pattern.data())) return Fail(common::LastSystemError("mkdtemp " + pattern));
        return BuildFolder(pattern);
    }
    // The source is left with an empty path, which its destructor skips. Without this, moving the
    // object out of Make would delete the folder that was just created.
    BuildFolder(BuildFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
    ~BuildFolder() {
        if (!path_.empty()) internal::RemoveTree(path_);
    }
    const std::string& path() const { return path_; }

private:
    explicit BuildFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Runs one build step in folder; its output goes to progress line by line as
// it comes and is kept for the error.
Status RunStep(std::string_view label, std::vector<std::string> argv, const std::string& folder, const Progress& progress) {
    std::string output;
    common::LineSplitter lines([&](std::string_view line) { Report(progress, line); });
    common::RunOptions options;
    options.argv = std::move(argv);
    options.working_folder = folder;
    // Compilers write their errors to the error stream; merging keeps them in order with the rest
    // and gets them into the failure text.
    options.merge_output = true;
    options.timeout = std::chrono::minutes(20);
    // Each chunk goes two ways: whole into output for a later error, and through the splitter,
    // since a chunk may end in the middle of a line.
    options.output_sink = [&](std::string_view chunk) -> Status {
        output.append(chunk);
        lines.Add(chunk);
        return {};
    };
    auto ran = common::RunProcess(options);
    lines.Finish();
    // This is a step that could not be run to an end; the next check is one that ran but did not
    // succeed, such as "make failed: exit status 2". Both append at most 15 lines of output.
    if (!ran) return Fail(Error(fmt::format("{} failed: {}\n{}", label, ran.error().Message(), lastLines(output, 15))));
    if (!ran->Success()) return Fail(Error(fmt::format("{} failed: {}\n{}", label, ran->Outcome(), lastLines(output, 15))));
    return {};
}

}  // namespace

// resolveStableXdebug repeats this lower bound, so the two must change together.
bool XdebugSupported(std::string_view php_version) { return CompareVersions(php_version, "7.2") >= 0; }

// Trailing line feeds go first, or they would count as empty lines: "a\nb\nc\n\n" with n = 2
// becomes three lines, loses the first and gives "b\nc". Text with n lines or fewer comes back
// otherwise unchanged.
std::string lastLines(std::string_view text, int n) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    auto lines = common::Split(text, '\n');
    if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
    return common::Join(lines, "\n");
}

Result<std::string> resolveStableXdebug(Context context, std::string_view branch) {
    if (CompareVersions(branch, "7.2") < 0) {
        return Fail(Errorf("Xdebug 3 does not support PHP {} (PHP {} or newer required)", branch, "7.2"));
    }
    if (auto legacy = LegacyBuilds().find(branch); legacy != LegacyBuilds().end()) return std::string(legacy->second.version);
    auto releases = TRY(listGitHubReleases(context, "xdebug/xdebug"));
    // The asset name only proves that a release supports the branch; the zip is not downloaded
    // here. QuoteMeta keeps the dot of "8.3" literal, and the "-nts-" right after it keeps "8.3x"
    // from matching.
    const RE2 asset_pattern("^php_xdebug-([0-9][0-9a-zA-Z.]*)-" + RE2::QuoteMeta(branch) + R"(-nts-[a-z0-9]+-x86_64\.zip$)");
    for (const auto& release : releases) {
        for (const auto& asset : release.assets) {
            std::string version;
            if (!RE2::FullMatch(asset.name, asset_pattern, &version)) continue;
            std::string lower = common::ToLower(version);
            // A letter marks a pre-release, so "3.4.0RC1" is passed over. The first match left is
            // returned without comparing versions, so the result depends on the order of the
            // release list.
            if (std::any_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
            return version;
        }
    }
    return Fail(Errorf("no stable Xdebug release found for PHP {}", branch));
}

Result<std::string> InstallXdebug(std::string_view php_version, const Progress& progress) {
    const std::string branch = proc::PHPBranch(php_version);
    const std::string root = proc::PHPRoot();
    const std::string php = TRY(proc::PHPCLIBinaryPath(root, php_version));
    const std::string extension_folder = TRY(proc::PHPExtDir(root, php_version));

    // The build tools: first beside bin/php in the version folder, where
    // discovery links the distribution's phpizeX.Y and php-configX.Y; then in
    // the folder of the binary bin/php links to (a keg's bin), under the names
    // that binary's own suffix gives them ("php8.2" → "phpize8.2"), so the
    // tools of another PHP version are never picked up.
    struct Place {
        std::string folder;
        std::string suffix;
    };
    std::vector<Place> places = {{path::Dir(php), ""}};
    std::error_code not_a_link;
    // read_symlink sets the error code when bin/php is a plain file, and then the version folder
    // is the only place searched. One link is followed, not a chain.
    if (std::string stored = std::filesystem::read_symlink(php, not_a_link).string(); !not_a_link) {
        // A relative link target counts from the folder that holds the link, not from the working
        // folder.
        std::string target = path::IsAbs(stored) ? stored : path::Join(path::Dir(php), stored);
        std::string name = path::Base(target);
        places.push_back({path::Dir(target), name.starts_with("php") ? name.substr(3) : std::string()});
    }
    std::map<std::string, std::string> tools;
    // Each tool is looked up on its own and the first place that has it wins, so the two may come
    // from different folders.
    for (const char* tool : {"phpize", "php-config"}) {
        for (const auto& place : places) {
            std::string candidate = path::Join(place.folder, std::string(tool) + place.suffix);
            if (common::Exists(candidate)) {
                tools[tool] = candidate;
                break;
            }
        }
        if (!tools.contains(tool)) {
            return Fail(Errorf("{} not found — Xdebug is built against the PHP install, which needs it",
                               path::Join(places.front().folder, tool)));
        }
    }
    // A C compiler and autoconf, from the distribution's packages.
    auto compiler = common::RunProcess({.argv = {"cc", "--version"}, .merge_output = true, .timeout = std::chrono::seconds(10)});
    // The compiler is really run, so one that is present but broken is refused as well.
    if (!compiler || !compiler->Success()) {
        return Fail(Error("building Xdebug needs a C compiler — run `apt install build-essential`, then try again"));
    }
    if (common::LookPath("autoconf").empty()) {
        return Fail(Error("building Xdebug needs autoconf — run `apt install autoconf`, then try again"));
    }

    Report(progress, fmt::format("Finding the Xdebug release for PHP {}...", branch));
    const std::string version = TRY(resolveStableXdebug({}, branch));
    if (!IsXdebugVersion(version)) return Fail(Errorf("invalid Xdebug version {}", common::Quote(version)));
    const std::string tarball = fmt::format("xdebug-{}.tgz", version);
    Report(progress, fmt::format("Downloading {}...", tarball));
    auto source = downloadBytes(CurrentEndpoints().xdebug + "/files/" + tarball);
    if (!source) return Fail(common::Wrapf(source.error(), "downloading Xdebug {} source", version));

    auto build = TRY(BuildFolder::Make());
    if (auto unpacked = extractTarGz(*source, build.path(), true); !unpacked) {
        return Fail(common::Wrap("unpacking Xdebug source", unpacked.error()));
    }
    std::string source_folder;
    // Accepts config.m4 at the top of the unpacked tree or in the versioned folder, for example
    // "xdebug-3.3.2".
    for (const auto& candidate : {build.path(), path::Join(build.path(), "xdebug-" + version)}) {
        if (common::IsRegularFile(path::Join(candidate, "config.m4"))) {
            source_folder = candidate;
            break;
        }
    }
    if (source_folder.empty()) return Fail(Error("unexpected Xdebug source layout: no config.m4"));

    Report(progress, fmt::format("Building Xdebug {} for PHP {} (takes a minute)...", version, branch));
    // Make rejects "-j0", so an unknown CPU count still gives one job.
    const int jobs = std::max(1, sysinfo::Detect().CPUs);
    TRY(RunStep("phpize", {tools["phpize"]}, source_folder, progress));
    // phpize has just generated this configure script, and configure writes the Makefile for the
    // next step. Passing the language standard keeps the compiler's own default from deciding it.
    TRY(RunStep("configure",
                {"./configure", "--with-php-config=" + tools["php-config"], "--enable-xdebug", "CFLAGS=-g -O2 -std=gnu17"},
                source_folder, progress));
    TRY(RunStep("make", {"make", fmt::format("-j{}", jobs)}, source_folder, progress));

    auto library = common::ReadFile(path::Join(source_folder, "modules/xdebug.so"));
    if (!library) return Fail(common::Wrap("build produced no xdebug.so", library.error()));
    TRY(common::MkdirAll(extension_folder, 0755));
    // The temporary file sits in the destination folder because a rename works only within one
    // filesystem, and the build folder may be on another.
    const std::string temporary = path::Join(extension_folder, "xdebug.so.tmp");
    const std::string installed = path::Join(extension_folder, "xdebug.so");
    {
        ::unlink(temporary.c_str());
        // O_EXCL insists on creating the file, which is why a leftover of an earlier run is
        // unlinked first.
        common::Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
        if (file.Get() < 0) return Fail(common::LastSystemError("open " + temporary));
        auto written = common::WriteAll(file.Get(), *library, "write " + temporary);
        // The data is flushed before the rename, so that a crash does not leave the final name on
        // a half-written library. Each step runs only if the one before succeeded, and the first
        // error is kept.
        if (written && ::fsync(file.Get()) != 0) written = Fail(common::LastSystemError("fsync " + temporary));
        if (written) written = file.Close("close " + temporary);
        if (!written) {
            ::unlink(temporary.c_str());
            return Fail(written.error());
        }
    }
    // The rename swaps the library in one step; a PHP process that has the old one loaded keeps
    // using the old file.
    if (::rename(temporary.c_str(), installed.c_str()) != 0) {
        // The error is taken before unlink, which could overwrite errno.
        Error failure = common::LastSystemError("rename " + temporary);
        ::unlink(temporary.c_str());
        return Fail(failure);
    }
    proc::DetectSystemPHP();
    Report(progress, fmt::format("Xdebug {} installed for PHP {}.", version, branch));
    return version;
}

}  // namespace tamberlode::runtime
