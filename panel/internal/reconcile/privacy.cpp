// The home's own folders kept to this user: the stack's configuration, keys,
// data, logs and run-time files are nobody else's to open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "reconcile/internal.hpp"

namespace tamberlode::reconcile {

namespace {

// Sets mode on path itself, never on what a link there names (a link put in
// its place meanwhile makes this fail rather than be followed).
common::Status SetModeOf(const std::string& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
        return common::Fail(common::Wrapf(common::LastSystemError("chmod " + path), "making {} private", path));
    }
    return {};
}

}  // namespace

std::vector<std::string> PrivateFolders(const std::string& manifest_path) {
    return {paths::Config(manifest_path), paths::Runtime(manifest_path), paths::Store(manifest_path),
            paths::Logs(manifest_path), paths::SSL(manifest_path)};
}

common::Status SecureHome(const std::string& manifest_path, const Progress& progress) {
    if (manifest_path.empty()) return {};
    std::vector<std::string> closed;
    for (const std::string& folder : PrivateFolders(manifest_path)) {
        // A missing folder is private from the start (its parent, the home,
        // is made as any folder).
        const std::string parent = common::path::Dir(folder);
        if (auto made = common::MkdirAll(parent, 0755); !made) {
            return common::Fail(common::Wrapf(made.error(), "creating {}", parent));
        }
        if (::mkdir(folder.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return common::Fail(common::LastSystemError("creating " + folder));
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) return common::Fail(common::LastSystemError("stat " + folder));
        // A link the user put there (a folder kept on another disk) is left
        // as it is: its target's rights are the user's choice, and a mode is
        // never changed outside the home.
        if (S_ISLNK(info.st_mode)) continue;
        if (!S_ISDIR(info.st_mode)) return common::Fail(common::Errorf("{} is not a folder", folder));
        if ((info.st_mode & 077) == 0) continue;
        TRY(SetModeOf(folder, info.st_mode & 0700));
        closed.push_back(fmt::format("{} (was {:04o})", folder, info.st_mode & 07777));
    }
    // A manifest an editor saved open to everyone: only its mode changes,
    // never its content. A link is left, as a linked folder is.
    struct stat info {};
    if (::lstat(manifest_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
        TRY(SetModeOf(manifest_path, 0600));
        closed.push_back(fmt::format("{} (was {:04o})", manifest_path, info.st_mode & 07777));
    }
    if (closed.empty()) return {};
    const std::string line = "Closed to other accounts: " + common::Join(closed, ", ");
    if (progress) {
        progress(line);
    } else {
        common::Log(line);
    }
    return {};
}

}  // namespace tamberlode::reconcile
