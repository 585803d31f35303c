// How long the launchers take to bring PHP, MariaDB, Redis and Caddy to ready,
// next to the same programs with the same configuration started directly.
// The difference is the launchers' own overhead (logs, pool file, pid files,
// start-time reads, the socket link).
//
// Usage: bench_stack [rounds]   (root; runs itself in a private network
// namespace through tests/netns-run, so the services use their real ports)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "stack_fixture.hpp"
#include "../netns.hpp"
#include "../stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void StopByHand(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 1) ::kill(-pid, SIGTERM);
    }
    for (int pid : pids) {
        if (pid > 1) ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::EnterPrivateNamespace(argc, argv) != 0) return 1;
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> launched, by_hand;
    for (int round = 0; round < rounds; ++round) {
        char pattern[] = "/tmp/tl-bench-stack-XXXXXX";
        std::string home = ::mkdtemp(pattern);
        auto stack = stacktest::Prepare(home);
        if (!stack) {
            fmt::print(stderr, "preparing: {}\n", stack.error().Message());
            return 1;
        }

        // Alternate which goes first, so warm caches favour neither.
        auto through_launchers = [&]() -> bool {
            auto start = Clock::now();
            if (auto started = stacktest::StartThroughLaunchers(*stack); !started) {
                fmt::print(stderr, "launchers: {}\n", started.error().Message());
                return false;
            }
            bool ready = stacktest::WaitReady(*stack, 60s);
            launched.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            (void)stacktest::StopTracked(*stack);
            if (!ready) fmt::print(stderr, "launchers: not ready in 60 s: {}\n", stacktest::Describe(*stack));
            return ready;
        };
        auto started_by_hand = [&]() -> bool {
            auto start = Clock::now();
            auto pids = stacktest::StartByHand(*stack);
            if (!pids) {
                fmt::print(stderr, "by hand: {}\n", pids.error().Message());
                return false;
            }
            bool ready = stacktest::WaitReady(*stack, 60s);
            by_hand.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            StopByHand(*pids);
            if (!ready) {
                fmt::print(stderr, "by hand: not ready in 60 s: {}\n", stacktest::Describe(*stack));
                auto log = common::ReadFile(home + "/logs/by-hand.log");
                fmt::print(stderr, "{}\n", log ? *log : log.error().Message());
            }
            return ready;
        };
        bool launchers_first = round % 2 == 0;
        if (!(launchers_first ? through_launchers() : started_by_hand())) return 1;
        std::this_thread::sleep_for(200ms);
        if (!(launchers_first ? started_by_hand() : through_launchers())) return 1;
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    double launched_median = bench::Median(launched), by_hand_median = bench::Median(by_hand);
    fmt::print("stack to ready, median of {} rounds\n", rounds);
    fmt::print("  through the launchers: {:8.1f} ms\n", launched_median);
    fmt::print("  started by hand:       {:8.1f} ms\n", by_hand_median);
    fmt::print("  launcher overhead:     {:8.1f} ms ({:.1f}% of the services' start)\n",
               launched_median - by_hand_median, 100.0 * (launched_median - by_hand_median) / by_hand_median);
    return 0;
}
