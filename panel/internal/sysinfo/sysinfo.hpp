// Facts about the machine (logical CPUs, physical memory) and the figures the
// stack derives from them: the InnoDB buffer pool size written into the
// MariaDB option file and the recommended PHP worker count.
#pragma once

#include <cstdint>

#include "common/json.hpp"

namespace tamberlode::sysinfo {

struct Info {
    int CPUs = 0;                  // logical CPUs this process may run on
    std::uint64_t MemoryBytes = 0;  // physical memory, 0 when unknown
};

// {"cpus": ..., "memoryBytes": ...}, the record the control panel's page reads.
common::Json ToJson(const Info& info);

// The CPU count as read once at process start, and the physical memory.
// Never fails: memory that cannot be read is reported as 0.
Info Detect();

// One eighth of memory, kept within 256 MiB … 8 GiB and rounded down to a
// multiple of 128 MiB. Unknown memory (0) gives 256 MiB.
std::uint64_t RecommendInnoDBBufferPool(std::uint64_t memory_bytes);

// CPUs × 3/4, lowered to (memory/4)/pools/128 MiB when memory is known, kept
// within 2 … 16.
int RecommendPHPWorkers(const Info& info, int pools);

}  // namespace tamberlode::sysinfo
