// What tells whether a file is as it was when something was read from it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>

namespace common {

// A file's identity, type, size and times as stat gives them: a copy of what
// was read from the file is good while the key is the same. The change time
// moves with every write (one in place of the same size too) and cannot be
// set back by hand; a file put in the place of another is another inode.
struct FileKey {
    // Longer than the coarsest stamp of the file systems the files live on.
    static constexpr long long kSettleNanoseconds = 2'000'000'000;

    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;  // type and permissions
    off_t size = 0;
    long long modified = 0;  // ns
    long long changed = 0;   // ns

    bool operator==(const FileKey&) const = default;

    // A file's times are only as fine as the clock the file system stamps
    // them with, so a change right after a read may leave the same times.
    // True when the key was taken (looked_at, ns) more than kSettleNanoseconds
    // after the file's last stamp: no later change can have left it as it is.
    bool SettledAt(long long looked_at) const {
        return std::max(modified, changed) + kSettleNanoseconds < looked_at;
    }
};

// How file keys and the time they are taken at are read. Each user keeps its
// own, so that its tests can make it coarser or later without touching the
// others.
class FileClock {
public:
    FileKey KeyOf(const struct stat& info) const;
    // The wall clock in ns, on the same scale as the file times.
    long long Now() const;

    // File times taken only to step nanoseconds (as a file system with a
    // coarse clock stamps them; at least 1), and the clock read ahead by ahead
    // nanoseconds, as if every key had been taken that long after the file's
    // last change.
    void SetForTesting(long long step, long long ahead);

private:
    long long Stamp(const timespec& time) const;

    std::atomic<long long> step_{1};
    std::atomic<long long> ahead_{0};
};

}  // namespace common
