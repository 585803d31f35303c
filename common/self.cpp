// The running program's own limits.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/self.hpp"

namespace common {
namespace {

// Written when the limit is raised (normally once, at start); read between
// fork and exec, where no lock may be taken.
struct rlimit found_limit{};
std::atomic<bool> limit_raised{false};
std::mutex raise_mutex;

}  // namespace

void RaiseDescriptorLimit() {
    std::lock_guard lock(raise_mutex);
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    found_limit = limit;
    limit_raised = true;
}

void RestoreDescriptorLimitInChild() {
    if (!limit_raised) return;
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = std::min(found_limit.rlim_cur, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace common
