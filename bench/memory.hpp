// Memory figures of processes, read from /proc, for the benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

// Starts a new peak: the high-water mark of this process drops to what it
// holds now.
inline void ResetPeak() {
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return;
    std::fputs("5", file);
    std::fclose(file);
}

// KiB after a label in a status file of /proc ("VmRSS:", "VmHWM:"); -1 when
// unreadable.
inline long StatusKiB(const std::string& path, std::string_view label) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (std::string_view(line).starts_with(label)) value = std::atol(line + label.size());
    }
    std::fclose(file);
    return value;
}

}  // namespace bench
