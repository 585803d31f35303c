/*
 * Checks the sizing formulas against tables of fixed inputs, and the detected figures against what
 * the kernel itself reports through the affinity mask and /proc/meminfo. The tables hold on any
 * machine, while the Detect tests compare with the live one. The last test narrows the mask for a
 * moment and puts it back, since the tests share one process.
 */
#include "sysinfo/sysinfo.hpp"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tamberlode::sysinfo {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// 16 GiB / 8 is 2 GiB and stays as it is; 128 GiB / 8 would be 16 GiB and is cut to 8. The row
// with all bits set is the largest input the type can hold.
TEST(RecommendInnoDBBufferPool, EighthOfMemoryWithinBoundsInStepsOf128MiB) {
    struct Case {
        std::uint64_t memory;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 256 * kMiB},                 // unknown
        {2 * kGiB + 512 * kMiB, 256 * kMiB},  // 320 MiB → 256
        {3 * kGiB, 384 * kMiB},
        {3 * kGiB + 100 * kMiB, 384 * kMiB},  // 396.5 MiB rounds down
        {16 * kGiB, 2 * kGiB},
        {128 * kGiB, 8 * kGiB},
        {~std::uint64_t{0}, 8 * kGiB},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(RecommendInnoDBBufferPool(test.memory), test.expected) << test.memory;
    }
}

// First row: 8 × 3/4 = 6 CPUs against 4 GiB / 2 / 128 MiB = 16 by memory, so 6 wins.
TEST(RecommendPHPWorkers, CPUsLimitedByMemoryPerPool) {
    struct Case {
        int cpus;
        std::uint64_t memory;
        int pools;
        int expected;
    };
    const Case cases[] = {
        {8, 16 * kGiB, 2, 6},    // CPUs decide
        {8, 4 * kGiB, 4, 2},     // memory decides: 1 GiB / 4 / 128 MiB = 2
        {2, 0, 1, 2},            // 1 raised to the minimum
        {32, 256 * kGiB, 1, 16},  // 24 lowered to the maximum
        {16, 2 * kGiB, 0, 4},    // no pools counts as one
        {16, 2 * kGiB, -3, 4},
        {0, 0, 1, 2},
        {64, 0, 1, 16},          // unknown memory leaves the CPU figure
    };
    for (const auto& test : cases) {
        EXPECT_EQ(RecommendPHPWorkers(Info{test.cpus, test.memory}, test.pools), test.expected)
            << test.cpus << " CPUs, " << test.memory << " bytes, " << test.pools << " pools";
    }
}

TEST(Info, JSONRecordNames) {
    EXPECT_EQ(common::DumpJson(ToJson(Info{8, 17179869184})), R"({"cpus":8,"memoryBytes":17179869184})");
}

// The kernel gives the figure in units of 1024 bytes. A missing file or line yields 0, the same
// value Info uses for unknown memory.
std::uint64_t MemTotalFromProc() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("MemTotal:", 0) == 0) {
            std::istringstream fields(line.substr(9));
            std::uint64_t kilobytes = 0;
            fields >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

TEST(Detect, ReportsTheMachine) {
    Info info = Detect();
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(info.CPUs, CPU_COUNT(&set));
    EXPECT_EQ(info.MemoryBytes, MemTotalFromProc());
}

TEST(Detect, CPUCountIsTheOneSeenAtStart) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "needs two CPUs";
    int before = Detect().CPUs;

    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the lowest CPU of the current mask, because CPU 0 need not be in it: a process
    // confined to CPUs 4 to 7 gets 4.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    int after = Detect().CPUs;
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tamberlode::sysinfo
