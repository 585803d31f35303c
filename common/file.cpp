#include "common/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/path.hpp"

namespace common {

Status WriteAll(int descriptor, std::string_view content, std::string_view what) {
    while (!content.empty()) {
        ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail(LastSystemError(what));
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options) {
    std::string folder = path::Dir(path);
    std::string name = options.temporary_pattern.empty() ? "." + path::Base(path) + ".tmp-*"
                                                         : std::string(options.temporary_pattern);
    size_t star = name.find('*');
    if (star == std::string::npos) star = name.size(), name.push_back('*');
    const int suffix_length = static_cast<int>(name.size() - star - 1);
    name.replace(star, 1, "XXXXXX");
    std::string pattern = path::Join(folder, name);
    int descriptor = ::mkostemps(pattern.data(), suffix_length, O_CLOEXEC);
    if (descriptor < 0) return Fail(LastSystemError(fmt::format("creating temporary file in {}", folder)));
    auto abandon = [&](Error error) {
        ::close(descriptor);
        ::unlink(pattern.c_str());
        return Fail(std::move(error));
    };
    if (auto written = WriteAll(descriptor, content); !written) return abandon(written.error());
    if (::fchmod(descriptor, options.mode) != 0) return abandon(LastSystemError("chmod"));
    if (::fsync(descriptor) != 0) return abandon(LastSystemError("fsync"));
    if (::close(descriptor) != 0) {
        int number = errno;
        ::unlink(pattern.c_str());
        return Fail(SystemError("close", number));
    }
    for (int attempt = 0;; ++attempt) {
        if (::rename(pattern.c_str(), path.c_str()) == 0) break;
        int number = errno;
        if (attempt >= options.rename_retries) {
            ::unlink(pattern.c_str());
            return Fail(SystemError(fmt::format("rename {} {}", pattern, path), number));
        }
        std::this_thread::sleep_for(options.retry_delay);
    }
    // Make the rename itself durable.
    int folder_descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_descriptor >= 0) {
        ::fsync(folder_descriptor);
        ::close(folder_descriptor);
    }
    return {};
}

Result<std::string> ReadFile(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return Fail(LastSystemError(fmt::format("open {}", path)));
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            int number = errno;
            ::close(descriptor);
            return Fail(SystemError(fmt::format("read {}", path), number));
        }
        if (count == 0) break;
        content.append(buffer, static_cast<size_t>(count));
    }
    ::close(descriptor);
    return content;
}

void CloseToOthers(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
        (void)::fchmod(descriptor, info.st_mode & 0700);
    }
}

Status MkdirPrivate(const std::string& path) {
    if (IsDir(path)) return {};
    std::string parent = path::Dir(path);
    if (parent != path && parent != "." && parent != "/") TRY(MkdirAll(parent, 0755));
    return MkdirAll(path, 0700);
}

Status MkdirAll(const std::string& path, mode_t mode) {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return Fail(SystemError(fmt::format("mkdir {}", path), ENOTDIR));
    }
    std::string parent = path::Dir(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto made = MkdirAll(parent, mode); !made) return made;
    }
    if (::mkdir(path.c_str(), mode) == 0) return {};
    if (errno != EEXIST) return Fail(LastSystemError(fmt::format("mkdir {}", path)));
    // Made meanwhile by someone else: fine when it is a folder.
    if (!IsDir(path)) return Fail(SystemError(fmt::format("mkdir {}", path), ENOTDIR));
    return {};
}

bool Exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

bool IsDir(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void Descriptor::Reset(int descriptor) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
}

Status Descriptor::Close(std::string_view what) {
    int descriptor = Release();
    if (descriptor >= 0 && ::close(descriptor) != 0) return Fail(LastSystemError(what));
    return {};
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

// Opens (creating when missing) and locks the file; the locked descriptor.
static Result<int> LockedDescriptor(const std::string& path, int operation) {
    if (auto made = MkdirAll(path::Dir(path)); !made) return Fail(made.error());
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return Fail(LastSystemError(fmt::format("open {}", path)));
    while (::flock(descriptor, operation) != 0) {
        if (errno == EINTR) continue;
        int number = errno;
        ::close(descriptor);
        return Fail(SystemError(fmt::format("lock {}", path), number));
    }
    return descriptor;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
    return FileLock(TRY(LockedDescriptor(path, LOCK_EX)));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
    return FileLock(TRY(LockedDescriptor(path, LOCK_EX | LOCK_NB)));
}

}  // namespace common
