/*
 * Turns a machine's processor count and memory into a JSON record and into suggested sizes for the
 * InnoDB buffer pool and the PHP worker pools, by plain arithmetic without shared state.
 */
#include "sysinfo/sysinfo.hpp"

#include <algorithm>

namespace tamberlode::sysinfo {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinimumBufferPool = 256 * kMiB;
constexpr std::uint64_t kMaximumBufferPool = 8192 * kMiB;
constexpr std::uint64_t kBufferPoolStep = 128 * kMiB;
constexpr std::uint64_t kMemoryPerWorker = 128 * kMiB;
constexpr int kMinimumWorkers = 2;
constexpr int kMaximumWorkers = 16;

}  // namespace

common::Json ToJson(const Info& info) {
    common::Json record = common::Json::object();
    record["cpus"] = info.CPUs;
    record["memoryBytes"] = info.MemoryBytes;
    return record;
}

// Takes an eighth of the memory, so 6.5 GiB gives 832 MiB, rounded down to 768 MiB. Both bounds
// are whole multiples of the step, so rounding after the clamp cannot leave the range.
std::uint64_t RecommendInnoDBBufferPool(std::uint64_t memory_bytes) {
    std::uint64_t size = std::clamp(memory_bytes / 8, kMinimumBufferPool, kMaximumBufferPool);
    return size / kBufferPoolStep * kBufferPoolStep;
}

// Takes the lower of three quarters of the processors and what a quarter of the memory, split
// among the pools, can hold. With 8 processors, 8 GiB and 4 pools that is min(6, 4) = 4.
int RecommendPHPWorkers(const Info& info, int pools) {
    std::int64_t workers = static_cast<std::int64_t>(info.CPUs) * 3 / 4;
    // Zero memory sets no limit, and a pool count below one counts as one, which keeps the
    // division valid.
    if (info.MemoryBytes != 0) {
        std::uint64_t pool_count = static_cast<std::uint64_t>(std::max(pools, 1));
        // At most 2^64 / 2^29, so it always fits the signed count.
        auto by_memory = static_cast<std::int64_t>(info.MemoryBytes / 4 / pool_count / kMemoryPerWorker);
        workers = std::min(workers, by_memory);
    }
    return static_cast<int>(std::clamp<std::int64_t>(workers, kMinimumWorkers, kMaximumWorkers));
}

}  // namespace tamberlode::sysinfo
