// Linux: CPUs from the affinity mask, memory from the page counts.
#include <sched.h>
#include <unistd.h>

#include "sysinfo/sysinfo.hpp"

namespace tamberlode::sysinfo {
namespace {

int CountCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::uint64_t TotalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Read at start-up, like the runtime's own CPU count, so later changes of the
// affinity mask do not change what the control panel reports.
const int kStartupCPUs = CountCPUs();

}  // namespace

Info Detect() { return Info{.CPUs = kStartupCPUs, .MemoryBytes = TotalMemory()}; }

}  // namespace tamberlode::sysinfo
