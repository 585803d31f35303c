/*
 * Works out a Layout of folders from the process's surroundings and then fills them. Resolve comes
 * first; its Layout goes to Prepare, which installs files under config, and to LinkApplets, which
 * works in bin, and neither of these needs the other to have run. Nothing is kept in memory
 * between calls: what is on disk is compared with what is wanted, so a repeated call skips what is
 * already in place. Resolve touches the disk too, since probing root/config may create it.
 */
#include "home/home.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "home/home_platform.hpp"

namespace quilloven::home {

using common::Fail;
using common::Status;
namespace path = common::path;

std::string Layout::Settings() const { return path::Join(config, "settings.json"); }
std::string Layout::InitDir() const { return path::Join(config, ".init"); }
std::string Layout::InitBin() const { return path::Join(config, ".init", "bin"); }
std::string Layout::UserBin() const { return path::Join(config, "bin"); }
std::string Layout::ProfileD() const { return path::Join(config, "profile.d"); }
std::string Layout::HistoryDir() const { return path::Join(config, "history"); }
std::string Layout::FontsDir() const { return path::Join(config, "fonts"); }
std::string Layout::WebViewDir() const { return path::Join(config, ".webview"); }
std::string Layout::Busybox() const { return path::Join(bin, platform::ExecutableName("busybox")); }

namespace {

// Creates the folder (and its parents) and a probe file in it, then removes
// the probe. The folder stays created.
bool Writable(const std::string& folder) {
    if (!common::MkdirAll(folder, 0755)) return false;
    std::string probe = path::Join(folder, ".probe-XXXXXX");
    // mkostemp replaces the X's inside probe itself, so the unlink below gets the real name.
    // Creating a file also catches a read-only file system, which permission bits do not show.
    int descriptor = ::mkostemp(probe.data(), O_CLOEXEC);
    if (descriptor < 0) return false;
    // Both results are taken before they are combined, so the probe is removed even when close
    // fails.
    bool closed = ::close(descriptor) == 0;
    bool removed = ::unlink(probe.c_str()) == 0;
    return closed && removed;
}

// Whether the folder is this user's alone: owned by this user and writable by
// nobody else, the link too when it is one. In a folder that others can
// write, another user could leave a settings.json whose profiles run their
// command as this user, or a forged instance record.
bool Private(const std::string& folder) {
    const uid_t user = ::geteuid();
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // lstat described the link itself. Once its owner is accepted, stat overwrites info with the
    // target, so the last line judges the target; a dangling link fails here.
    if (S_ISLNK(info.st_mode)) {
        if (info.st_uid != user || ::stat(folder.c_str(), &info) != 0) return false;
    }
    // 0700 and 0755 pass; 0775 and 01777 do not, as the sticky bit makes no difference.
    return S_ISDIR(info.st_mode) && info.st_uid == user && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ResolveLinks(const std::string& file) {
    char resolved[PATH_MAX];
    // realpath fails for a path that does not exist; the name is then used unresolved, so Resolve
    // still gets a folder.
    if (::realpath(file.c_str(), resolved)) return resolved;
    return file;
}

// Writes content over target, keeping an existing file's permission bits
// (new files get 0644).
Status WriteKeepingMode(const std::string& target, std::string_view content) {
    mode_t mode = 0644;
    struct stat info{};
    // The mask drops the file type and keeps the permissions: 0100600 becomes 0600.
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 07777;
    if (auto folder = common::MkdirAll(path::Dir(target), 0755); !folder) return folder;
    if (auto written = common::WriteFileAtomic(target, content, {.mode = mode}); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", target));
    }
    return {};
}

// An applet name that stays inside the bin folder.
bool SafeAppletName(std::string_view name) {
    // A NUL would cut the name short in the system calls. Two dots are refused anywhere, so "a..b"
    // is dropped too.
    return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string AppletPath(const Layout& layout, std::string_view name) {
    return path::Join(layout.bin, platform::ExecutableName(name));
}

}  // namespace

Layout Resolve() { return Resolve(CurrentInputs()); }

Layout Resolve(const ResolveInputs& inputs) {
    std::string root;
    bool in_applications = false;
    if (!inputs.quilloven_home.empty()) {
        root = inputs.quilloven_home;
    } else if (inputs.executable && !inputs.executable->empty()) {
        std::string executable = *inputs.executable;
        // Joined before links are resolved, because realpath would take a relative name from the
        // process's working folder, not from the inputs.
        if (!path::IsAbs(executable)) executable = path::Join(inputs.working_folder, executable);
        std::string folder = path::Dir(ResolveLinks(executable));
        // For /opt/X.AppDir/usr/bin/quilloven, folder is /opt/X.AppDir/usr/bin, usr is
        // /opt/X.AppDir/usr, bundle is /opt/X.AppDir and root becomes /opt.
        std::string usr = path::Dir(folder);
        std::string bundle = path::Dir(usr);
        if (path::Base(folder) == "bin" && path::Base(usr) == "usr" && path::Base(bundle).ends_with(".AppDir")) {
            root = path::Dir(bundle);
            // Only a bundle directly inside counts: /Applications/Tools/X.AppDir gives the root
            // /Applications/Tools and leaves this false.
            in_applications = root == "/Applications" ||
                              (!inputs.user_home.empty() && root == path::Join(inputs.user_home, "Applications"));
        } else {
            root = folder;
        }
    } else {
        root = inputs.working_folder;
    }
    if (!path::IsAbs(root)) root = path::Join(inputs.working_folder, root);
    root = path::Clean(root);

    Layout layout{.root = root,
                  .bin = path::Join(root, "bin"),
                  .config = path::Join(root, "config"),
                  .addons = path::Join(root, "addons")};
    std::string data = UserDataFolder(inputs);
    // The order matters. Without a data folder nothing is probed and config stays under root; for
    // a bundle in Applications the probe is skipped, so nothing is created there; and Writable
    // creates the folder that Private then inspects.
    if (!data.empty() && (in_applications || !Writable(layout.config) || !Private(layout.config))) {
        layout.config = path::Join(data, "config");
        layout.addons = path::Join(data, "addons");
    }
    return layout;
}

Status Prepare(const Layout& layout) {
    for (const auto& folder :
         {layout.InitDir(), layout.UserBin(), layout.ProfileD(), layout.HistoryDir(), layout.FontsDir()}) {
        TRY(common::MkdirAll(folder, 0755));
    }
    // The built-in start-up files: rewritten whenever they differ.
    for (const auto& file : InitFiles()) {
        std::string target = path::Join(layout.InitDir(), file.name);
        auto current = common::ReadFile(target);
        // A missing or unreadable file falls through to the write; an equal one is left untouched.
        if (current && *current == file.data) continue;
        TRY(WriteKeepingMode(target, file.data));
    }
    // The starter files: written only when nothing of that name exists.
    for (const auto& file : UserFiles()) {
        std::string target = path::Join(layout.config, file.name);
        struct stat info{};
        // lstat makes a dangling link count as existing, so a user's link is not replaced.
        if (::lstat(target.c_str(), &info) == 0) continue;
        TRY(WriteKeepingMode(target, file.data));
    }
    return {};
}

Status LinkApplets(const Layout& layout) {
    const std::string busybox = layout.Busybox();
    struct stat info{};
    if (::stat(busybox.c_str(), &info) != 0) return {};
    // Widened before multiplying so that nanoseconds fit: 2 s and 5 ns give 2000000005.
    const long long modified = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
    const std::string stamp = fmt::format("{} {}", static_cast<long long>(info.st_size), modified);

    const std::string record = path::Join(layout.bin, ".applets");
    auto old_text = common::ReadFile(record);
    std::vector<std::string> old_lines = common::SplitLines(common::TrimSpace(old_text.value_or("")));
    // The record's first line is the stamp. On a match busybox is not run, so a link deleted by
    // hand stays away until busybox changes.
    if (!old_lines.empty() && old_lines.front() == stamp) return {};

    auto listed = common::RunProcess({.argv = {busybox, "--list"}});
    if (!listed) return Fail(common::Wrap("listing busybox applets", listed.error()));
    if (!listed->Success()) {
        return Fail(common::Wrap("listing busybox applets", common::Error(listed->Outcome())));
    }
    std::set<std::string> applets;
    for (auto& word : common::Fields(listed->output)) {
        // "busybox" must not get through: the link loop below unlinks each name first and would
        // delete the program it links to.
        if (word == "[" || word == "[[" || word == "busybox") continue;
        // A name that would leave the bin folder is refused.
        if (!SafeAppletName(word)) continue;
        applets.insert(std::move(word));
    }

    // Index 0 is the stamp. The names come from a file on disk, so they are checked again before
    // anything is deleted.
    for (size_t index = 1; index < old_lines.size(); ++index) {
        const std::string& name = old_lines[index];
        if (!SafeAppletName(name) || applets.contains(name)) continue;
        ::unlink(AppletPath(layout, name).c_str());
    }
    for (const auto& name : applets) {
        // link fails when the name exists, so the old entry goes first. A failed unlink is ignored
        // here because link then reports the problem.
        std::string link = AppletPath(layout, name);
        ::unlink(link.c_str());
        int result;
        do {
            result = ::link(busybox.c_str(), link.c_str());
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            return Fail(common::Wrapf(common::LastSystemError(fmt::format("link {} {}", busybox, link)), "linking {}",
                                      name));
        }
    }

    // Written last, so the stamp stands only for a finished set of links. After an earlier failure
    // the old stamp still differs and the next call starts over.
    std::string content = stamp + "\n";
    for (const auto& name : applets) content += name + "\n";
    if (auto written = common::WriteFileAtomic(record, content, {.mode = 0644}); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", record));
    }
    return {};
}

}  // namespace quilloven::home
