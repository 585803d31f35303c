/*
 * Wraps a few file system and environment calls so callers get owned strings, and raw handles or
 * buffers don't leave a function. Failures surface as a Result carrying the system error, or more
 * quietly as false, nothing or "".
 */
#include "proc/internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tamberlode::proc::internal {

common::Result<std::vector<FolderEntry>> ReadFolder(std::string_view folder, std::string_view prefix) {
    // A string_view need not end in NUL, which opendir requires.
    std::string path(folder);
    DIR* directory = ::opendir(path.c_str());
    if (!directory) return common::Fail(common::LastSystemError(fmt::format("open {}", path)));
    std::vector<FolderEntry> entries;
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
        bool is_directory = entry->d_type == DT_DIR;
        // Some file systems don't report a type; not following links here keeps a link to a folder
        // a non-folder, as DT_LNK does above.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info{};
            is_directory = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(info.st_mode);
        }
        entries.push_back({std::string(name), is_directory});
    }
    // Saved first, since closedir may overwrite errno.
    int read_error = errno;
    ::closedir(directory);
    if (read_error != 0) return common::Fail(common::SystemError(fmt::format("readdir {}", path), read_error));
    // Byte order, not version order: "php10" sorts before "php8".
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& left, const FolderEntry& right) { return left.name < right.name; });
    return entries;
}

bool StatExists(const std::string& path) {
    struct stat info{};
    // Any failure counts as absent, including a parent folder that may not be searched.
    return ::stat(path.c_str(), &info) == 0;
}

common::Result<std::string> ReadLink(const std::string& link) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    if (error) return common::Fail(common::SystemError(fmt::format("readlink {}", link), error.value()));
    return target.string();
}

std::optional<std::string> RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

std::string Getenv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace tamberlode::proc::internal
