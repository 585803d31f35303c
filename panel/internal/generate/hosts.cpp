#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"

namespace tamberlode::generate {
namespace {

// The longest line accepted, without its line feed (64 KiB with it).
constexpr size_t kMaximumHostsLine = 64 * 1024 - 1;

// Rewrites the file through its own descriptor: for a file that cannot be
// replaced by a rename (a bind mount, a folder the caller may not write).
// The new text is written over the old before the length is cut, so a write
// that fails at once leaves the old text in place.
common::Status WriteInPlace(const std::string& path, std::string_view text) {
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return common::Fail(common::LastSystemError("open " + path));
    auto fail = [&](common::Error error) {
        close(descriptor);
        return common::Fail(std::move(error));
    };
    if (auto written = common::WriteAll(descriptor, text, "write " + path); !written) return fail(written.error());
    if (ftruncate(descriptor, static_cast<off_t>(text.size())) != 0) {
        return fail(common::LastSystemError("truncate " + path));
    }
    if (fsync(descriptor) != 0) return fail(common::LastSystemError("sync " + path));
    if (close(descriptor) != 0) return common::Fail(common::LastSystemError("close " + path));
    return {};
}

// The failures of a replacement by rename after which writing in place may
// still succeed.
bool CannotReplace(const common::Error& error) {
    switch (error.SystemError()) {
        case EBUSY:   // the file is a mount point (a bind-mounted hosts file)
        case EXDEV:
        case EACCES:  // the folder is not writable, the file may be
        case EPERM:
            return true;
        default:
            return false;
    }
}

common::Status WriteHostsFile(const std::string& link_or_path, std::string_view text) {
    // A hosts file that is a symbolic link is written where it points, so the
    // replacement does not turn the link into a file of its own.
    std::string path = link_or_path;
    if (char* resolved = realpath(link_or_path.c_str(), nullptr)) {
        path = resolved;
        free(resolved);
    }
    mode_t mode = 0644;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) mode = status.st_mode & 07777;
    auto replaced = common::WriteFileAtomic(path, text, {.mode = mode});
    if (replaced || !CannotReplace(replaced.error())) return replaced;
    return WriteInPlace(path, text);
}

}  // namespace

std::string HostsBlock(const manifest::Manifest& manifest) {
    std::string block;
    block.append(kHostsBeginMarker).push_back('\n');
    for (const std::string& name : manifest.SortedNames()) {
        for (const std::string& host : manifest.projects.at(name).Hosts()) {
            block.append("127.0.0.1 ").append(host).push_back('\n');
        }
    }
    block.append(kHostsEndMarker).push_back('\n');
    return block;
}

common::Result<std::string> replaceManagedBlock(std::string_view old_text, std::string_view block) {
    std::string kept;
    kept.reserve(old_text.size() + block.size());
    bool inside = false;
    size_t line_number = 0;
    size_t start = 0;
    while (start < old_text.size()) {
        size_t end = old_text.find('\n', start);
        if (end == std::string_view::npos) end = old_text.size();
        std::string_view line = old_text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (line.size() > kMaximumHostsLine) {
            return common::Fail(common::Errorf("line {} is longer than 64 KiB", line_number));
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view trimmed = common::TrimSpace(line);
        if (trimmed == kHostsBeginMarker) {
            inside = true;
        } else if (trimmed == kHostsEndMarker) {
            inside = false;
        } else if (!inside) {
            kept.append(line).push_back('\n');
        }
    }
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    if (!kept.empty()) kept.push_back('\n');
    kept.append(block);
    return kept;
}

common::Status syncHostsAt(const std::string& hosts_path, const manifest::Manifest& manifest) {
    std::string old_text;
    if (auto read = common::ReadFile(hosts_path)) {
        old_text = std::move(*read);
    } else if (!common::IsNotExist(read.error())) {
        return common::Fail(common::Wrapf(read.error(), "reading hosts file {}", hosts_path));
    }
    auto new_text = replaceManagedBlock(old_text, HostsBlock(manifest));
    if (!new_text) return common::Fail(common::Wrapf(new_text.error(), "reading hosts file {}", hosts_path));
    if (*new_text == old_text) return {};
    if (auto written = WriteHostsFile(hosts_path, *new_text); !written) {
        return common::Fail(common::Wrapf(written.error(),
                                          "writing hosts file {} (are you running as admin/root?)", hosts_path));
    }
    return {};
}

common::Status SyncHosts(const manifest::Manifest& manifest) {
    return syncHostsAt(std::string(kSystemHostsFile), manifest);
}

}  // namespace tamberlode::generate
