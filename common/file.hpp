// File helpers: whole-file reads, atomic replacement, folders and locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace common {

struct AtomicWriteOptions {
    mode_t mode = 0644;
    // Extra attempts of the final rename after the first fails, and the pause
    // between attempts (a rename can fail briefly while another program holds
    // the target).
    int rename_retries = 0;
    std::chrono::milliseconds retry_delay{25};
    // Name of the temporary file in the target's folder, where "*" becomes
    // random characters (appended when there is no "*"). Empty: "." plus the
    // target's name plus ".tmp-*".
    std::string_view temporary_pattern;
};

// Writes content to a temporary file in the target's folder (created 0600),
// fsyncs it, sets the mode, and renames it over the target. The temporary file
// is removed on every failure; the old target is left as it was.
Status WriteFileAtomic(const std::string& path, std::string_view content, const AtomicWriteOptions& options = {});

// Writes all of content to the descriptor, retrying short and interrupted
// writes; a failure reads "<what>: <system error>".
Status WriteAll(int descriptor, std::string_view content, std::string_view what = "write");

// Errors keep errno, so IsNotExist/IsPermission work on them.
Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its missing parents with mode (umask applies).
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// Takes group and other access from the open regular file (one an older
// version made 0644); the owner's bits stay.
void CloseToOthers(int descriptor);
// Creates the folder 0700 when it is missing, its missing parents 0755; an
// existing folder is left as it is.
Status MkdirPrivate(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);

// Owns an open descriptor and closes it when destroyed.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    int Get() const { return descriptor_; }
    // Gives up ownership without closing.
    int Release() { return std::exchange(descriptor_, -1); }
    // Closes the held descriptor (if any) and holds the new one.
    void Reset(int descriptor = -1);
    // Closes now and reports the close's failure as "<what>: <system error>".
    Status Close(std::string_view what);

private:
    int descriptor_ = -1;
};

// An exclusive advisory lock on a whole file (flock), held until destroyed.
// The descriptor is close-on-exec, so children never inherit the lock.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Creates the file (0644, and its folder 0755) when missing and waits for the lock.
    static Result<FileLock> Acquire(const std::string& path);
    // As Acquire, but fails at once with EWOULDBLOCK when another holder has it.
    static Result<FileLock> TryAcquire(const std::string& path);

    bool Held() const { return descriptor_ >= 0; }
    void Release();

private:
    explicit FileLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace common
