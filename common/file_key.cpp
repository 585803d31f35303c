#include "common/file_key.hpp"

#include <time.h>

#include <algorithm>

namespace common {
namespace {

long long Nanoseconds(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

}  // namespace

long long FileClock::Stamp(const timespec& time) const {
    const long long step = step_.load();
    return Nanoseconds(time) / step * step;
}

FileKey FileClock::KeyOf(const struct stat& info) const {
    return {.device = info.st_dev,
            .inode = info.st_ino,
            .mode = info.st_mode,
            .size = info.st_size,
            .modified = Stamp(info.st_mtim),
            .changed = Stamp(info.st_ctim)};
}

long long FileClock::Now() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now) + ahead_.load();
}

void FileClock::SetForTesting(long long step, long long ahead) {
    step_ = std::max(1LL, step);
    ahead_ = ahead;
}

}  // namespace common
