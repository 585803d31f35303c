// How long the launchers take to bring PHP, MariaDB, Redis, the Mailpit
// stand-in and Caddy to ready, next to the same programs with the same
// arguments started directly, all at once.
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
    const std::string load_before = common::ReadFile("/proc/loadavg").value_or("?\n");
    std::vector<double> launched, by_hand;
    for (int round = 0; round < rounds; ++round) {
        char pattern[] = "/tmp/tl-bench-stack-XXXXXX";
        std::string home = ::mkdtemp(pattern);
        auto stack = stacktest::Prepare(home);
        if (!stack) {
            fmt::print(stderr, "preparing: {}\n", stack.error().Message());
            return 1;
        }

        std::vector<stacktest::Program> programs;
        auto through_launchers = [&](bool measured) -> bool {
            auto start = Clock::now();
            if (auto started = stacktest::StartThroughLaunchers(*stack, true); !started) {
                fmt::print(stderr, "launchers: {}\n", started.error().Message());
                return false;
            }
            bool ready = stacktest::WaitEveryServiceReady(*stack, 60s);
            if (measured) launched.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            (void)stacktest::StopTracked(*stack);
            if (!ready) fmt::print(stderr, "launchers: not ready in 60 s: {}\n", stacktest::Describe(*stack));
            return ready;
        };
        auto started_by_hand = [&]() -> bool {
            auto start = Clock::now();
            auto pids = stacktest::StartByHand(*stack, programs);
            if (!pids) {
                fmt::print(stderr, "by hand: {}\n", pids.error().Message());
                return false;
            }
            bool ready = stacktest::WaitEveryServiceReady(*stack, 60s);
            by_hand.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            StopByHand(*pids);
            if (!ready) {
                fmt::print(stderr, "by hand: not ready in 60 s: {}\n", stacktest::Describe(*stack));
                auto log = common::ReadFile(home + "/logs/by-hand.log");
                fmt::print(stderr, "{}\n", log ? *log : log.error().Message());
            }
            return ready;
        };
        // A first start through the launchers initialises MariaDB's folder
        // and writes its init file; then the side going first alternates, so
        // warm caches favour neither.
        if (!through_launchers(false)) return 1;
        auto made = stacktest::ByHandPrograms(*stack);
        if (!made) {
            fmt::print(stderr, "by hand: {}\n", made.error().Message());
            return 1;
        }
        programs = std::move(*made);
        std::this_thread::sleep_for(200ms);
        bool launchers_first = round % 2 == 0;
        if (!(launchers_first ? through_launchers(true) : started_by_hand())) return 1;
        std::this_thread::sleep_for(200ms);
        if (!(launchers_first ? started_by_hand() : through_launchers(true))) return 1;
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    double launched_median = bench::Median(launched), by_hand_median = bench::Median(by_hand);
    fmt::print("stack to every service accepting connections, {} rounds (min / median / max)\n", rounds);
    fmt::print("  through the launchers: {}\n", bench::FormatSpread(launched, 1, "ms", 8));
    fmt::print("  started by hand:       {}\n", bench::FormatSpread(by_hand, 1, "ms", 8));
    fmt::print("  launcher overhead:     {:8.1f} ms ({:.1f}% of the services' start)\n",
               launched_median - by_hand_median, 100.0 * (launched_median - by_hand_median) / by_hand_median);
    fmt::print("  load before: {}  load after:  {}", load_before, common::ReadFile("/proc/loadavg").value_or("?\n"));
    return 0;
}
