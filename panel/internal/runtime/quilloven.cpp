// The terminal program's installer: its newest release, or the copy this
// program carries in its application folder, staged beside the terminal's
// root, proven to run, and moved into the root with every replaced entry kept
// aside until the last move has succeeded.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_internal.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using internal::Report;
namespace path = common::path;

namespace {

constexpr std::string_view kAppDir = "Quilloven.AppDir";
constexpr std::string_view kProgram = "quilloven";
// The terminal's own settings and saved tabs: never replaced by an install.
constexpr std::string_view kConfig = "config";
// What a bare-form install leaves at the root's top.
constexpr std::string_view kBareEntries[] = {"quilloven", "licenses"};

std::string AssetSuffix() { return fmt::format("-{}.zip", common::build::kAssetPlatform); }

Status RemoveAll(const std::string& target) {
    std::error_code error;
    std::filesystem::remove_all(target, error);
    if (error) return Fail(common::SystemError("remove " + target, error.value()));
    return {};
}

std::optional<struct stat> Lstat(const std::string& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return std::nullopt;
    return info;
}

Status SystemRename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(common::LastSystemError(fmt::format("rename {} {}", from, to)));
    return {};
}

// The renames of one unpacking, so that they can be undone newest first.
class Moves {
public:
    explicit Moves(const QuillovenUnpackOptions& options) : rename_(options.rename ? options.rename : SystemRename) {}

    Status Move(const std::string& from, const std::string& to) {
        TRY(rename_(from, to));
        done_.emplace_back(from, to);
        return {};
    }

    // Stops at the first rename that fails: whatever has not moved back yet
    // stays where the error says.
    Status Undo() {
        while (!done_.empty()) {
            const auto& [from, to] = done_.back();
            TRY(rename_(to, from));
            done_.pop_back();
        }
        return {};
    }

private:
    std::function<Status(const std::string&, const std::string&)> rename_;
    std::vector<std::pair<std::string, std::string>> done_;
};

// Removes the folder when the unpacking ends, whichever way it ends.
struct RemovedAtExit {
    std::string folder;
    ~RemovedAtExit() { internal::RemoveTree(folder); }
};

}  // namespace

// ---- The release and the resource copy -----------------------------------------------

Result<QuillovenRelease> FetchQuillovenRelease(Context context, const Progress& progress) {
    Report(progress, "Fetching latest Quilloven release info...");
    auto release = TRY(latestGitHubRelease(context, CurrentEndpoints().quilloven_repository));
    const std::string suffix = AssetSuffix();
    auto asset = release.findAsset(suffix);
    if (!asset) {
        return Fail(Errorf("Quilloven {} has no {} build (no *{} asset)", release.tag_name, common::build::kAssetPlatform,
                           suffix));
    }
    auto sums = release.findAsset("checksums.txt");
    if (!sums) return Fail(Errorf("Quilloven {} has no checksums.txt", release.tag_name));
    Report(progress, fmt::format("Downloading {}...", asset->name));
    auto zip = TRY(downloadBytes(asset->browser_download_url));
    Report(progress, "Verifying checksum...");
    auto sums_text = TRY(downloadBytes(sums->browser_download_url));
    auto expected = TRY(findChecksum(sums_text, asset->name));
    TRY(verifySHA256(zip, expected));
    return QuillovenRelease{std::move(zip), internal::TagVersion(release.tag_name)};
}

Result<std::string> InstallQuilloven(const Progress& progress) {
    auto release = TRY(FetchQuillovenRelease({}, progress));
    Report(progress, "Installing...");
    return installQuillovenZip(release.zip, proc::QuillovenRoot());
}

BundleResources bundleResources() {
    auto executable = proc::ExecutablePath();
    if (!executable) return {};
    auto bundle = proc::appBundleOf(path::Dir(*executable));
    if (!bundle) return {};
    return {path::Join(*bundle, "usr/share/tamberlode"), true};
}

bool shouldInstallBundled(std::string_view resource, std::string_view installed) {
    if (!selfupdate::ValidVersion(resource)) return false;
    if (installed.empty()) return true;
    return selfupdate::ValidVersion(installed) && selfupdate::CompareVersions(resource, installed) > 0;
}

Result<std::string> SyncBundledQuilloven() {
    const BundleResources resources = bundleResources();
    if (!resources.in_bundle) return std::string();
    auto version_text = common::ReadFile(path::Join(resources.path, "quilloven.version"));
    if (!version_text) return std::string();
    const std::string resource(common::TrimSpace(*version_text));
    const std::string installed = proc::QuillovenVersion();
    if (!shouldInstallBundled(resource, installed)) return std::string();
    auto zip = common::ReadFile(path::Join(resources.path, "quilloven.zip"));
    if (!zip) return Fail(common::Wrap("reading the bundled Quilloven", zip.error()));
    auto version = installQuillovenZip(*zip, proc::QuillovenRoot());
    if (!version) return Fail(common::Wrapf(version.error(), "installing the bundled Quilloven {}", resource));
    if (!installed.empty()) return fmt::format("updated Quilloven {} to the bundled {}", installed, *version);
    return fmt::format("installed the bundled Quilloven {}", *version);
}

// ---- Unpacking ------------------------------------------------------------------------

Result<std::string> quillovenVersion(const std::string& executable, std::chrono::milliseconds limit) {
    common::RunOptions options;
    options.argv = {executable, "--version"};
    options.timeout = limit;
    auto ran = TRY(common::RunProcess(options));
    if (ran.timed_out) return Fail(Errorf("no answer to --version within {}", common::FormatDuration(limit)));
    if (!ran.Success()) return Fail(Error(ran.Outcome()));
    std::string_view version = common::TrimSpace(ran.output);
    if (version.starts_with('v')) version.remove_prefix(1);
    if (version.empty()) return Fail(Error("no version printed"));
    return std::string(version);
}

Result<std::string> installQuillovenZip(std::string_view zip, const std::string& root_path,
                                        const QuillovenUnpackOptions& options) {
    const std::string root = path::Clean(root_path);
    const std::string staging = root + ".new";
    // Entries of the root that the new ones replace wait here until the last
    // move has succeeded, and go back when one fails.
    const std::string aside = root + ".old";
    // Two unpackings into one root would share both folders.
    auto lock = common::FileLock::Acquire(path::Join(path::Dir(root), "." + path::Base(root) + ".lock"));
    if (!lock) return Fail(common::Wrap("locking the Quilloven install", lock.error()));

    TRY(RemoveAll(staging));
    RemovedAtExit staging_removed{staging};
    // A run that stopped before moving anything leaves an empty folder; one
    // whose roll-back failed leaves the earlier files there, and said so: they
    // are the only copy and stay until the user has dealt with them.
    if (Lstat(aside)) {
        std::error_code error;
        const bool empty = common::IsDir(aside) && std::filesystem::is_empty(aside, error) && !error;
        if (!empty) {
            return Fail(Errorf("{} holds files an earlier install of the terminal set aside; move them back into {} or "
                               "move that folder away, then install again",
                               aside, root));
        }
        TRY(RemoveAll(aside));
    }
    TRY(extractZip(zip, staging, false));

    std::string executable = path::Join(staging, kAppDir, "usr/bin", kProgram);
    const bool bundle = Lstat(executable).has_value();
    if (!bundle) executable = path::Join(staging, kProgram);
    if (::chmod(executable.c_str(), 0755) != 0) {
        return Fail(common::Wrap("the zip has neither Quilloven.AppDir nor a quilloven binary",
                                 common::LastSystemError("chmod " + executable)));
    }
    auto version = quillovenVersion(executable, options.version_limit);
    if (!version) return Fail(common::Wrap("the downloaded Quilloven doesn't run", version.error()));

    TRY(common::MkdirAll(root, 0755));
    const auto names = TRY(internal::SortedNames(staging));
    TRY(common::MkdirAll(aside, 0755));
    Moves moves(options);
    auto undone = [&](const Error& cause) {
        auto restored = moves.Undo();
        if (restored) {
            internal::RemoveTree(aside);
            return Fail(cause);
        }
        return Fail(Error(fmt::format("{}; putting the earlier files back failed: {}; they are in {}", cause.Message(),
                                      restored.error().Message(), aside),
                          cause.Root(), cause.SystemError()));
    };

    std::set<std::string> brought;
    for (const std::string& name : names) {
        if (name == kConfig) continue;
        const std::string staged = path::Join(staging, name);
        const std::string target = path::Join(root, name);
        const auto staged_info = Lstat(staged);
        if (!staged_info) return undone(common::LastSystemError("lstat " + staged));
        const bool folder = S_ISDIR(staged_info->st_mode);
        // A staged folder replaces whatever the root holds under its name, a
        // staged file replaces a file or link; a file never replaces a folder.
        if (const auto target_info = Lstat(target); target_info && (folder || !S_ISDIR(target_info->st_mode))) {
            if (auto moved = moves.Move(target, path::Join(aside, name)); !moved) {
                return undone(folder ? moved.error() : common::Wrapf(moved.error(), "installing {}", name));
            }
        }
        if (auto moved = moves.Move(staged, target); !moved) {
            return undone(common::Wrapf(moved.error(), "installing {}", name));
        }
        brought.insert(name);
    }
    if (bundle) {
        for (std::string_view name : kBareEntries) {
            const std::string target = path::Join(root, name);
            if (!Lstat(target)) continue;
            // One the zip brought along goes back with the staging folder.
            const std::string place = path::Join(brought.contains(std::string(name)) ? staging : aside, name);
            if (auto moved = moves.Move(target, place); !moved) return undone(moved.error());
        }
    }
    internal::RemoveTree(aside);
    return *version;
}

}  // namespace tamberlode::runtime
