// Two figures of the sync engine, measured side by side on this machine:
//   1. a cold `tamberlode sync` of 1 and of 100 projects, the built command
//      run as a process, until every service accepts connections, next to the
//      same programs with the same arguments and environment started all at
//      once by hand (checked against the processes the sync left running);
//   2. a light sync with nothing changed at 10 and 100 projects: the sync's
//      own time, without Caddy's restart (the span from "Restarting Caddy..."
//      to "Sync complete." is left out), with each step's share.
//
// Usage: bench_sync [rounds] [light|cold] [projects]   (root; runs itself in a
// private network namespace through tests/netns-run, so the services use their
// real ports; "light" measures the light syncs only, "cold" the cold syncs
// only; "light 1000" the light sync at that many projects only, in rounds
// rounds, so two builds can be measured turn about)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"
#include "reconcile/reconcile.hpp"
#include "stack_fixture.hpp"
#include "../netns.hpp"
#include "../stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace reconcile = tamberlode::reconcile;

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void StopByHand(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 1) ::kill(-pid, SIGTERM);
    }
    for (int pid : pids) {
        if (pid > 1) ::waitpid(pid, nullptr, 0);
    }
}

std::string TempHome() {
    char pattern[] = "/tmp/tl-bench-sync-XXXXXX";
    return ::mkdtemp(pattern);
}

// A home that synced before holds a fresh copy of the public roots; the
// system's bundle stands in for it (the namespace has no network).
void SeedRoots(const std::string& manifest) {
    auto roots = common::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    std::string ssl = common::path::Join(common::path::Dir(common::path::Dir(manifest)), "ssl");
    if (roots) (void)common::WriteFileAtomic(common::path::Join(ssl, "mozilla-roots.pem"), *roots);
}

// The processor time the calling thread has used so far: unlike the time
// on the clock, it does not grow while a loaded machine keeps the sync waiting
// for a processor.
double ThreadMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The lines of one sync with the time each arrived, on the clock and in the
// sync thread's processor time.
struct Timed {
    std::vector<std::pair<std::string, Clock::time_point>> lines;
    std::vector<double> line_cpu;
    Clock::time_point start, end;
    double start_cpu = 0;
    bool ok = false;
    std::string error;
};

Timed TimedSync(const std::string& manifest_path, bool light) {
    Timed timed;
    auto manifest = tamberlode::manifest::Load(manifest_path);
    if (!manifest) {
        timed.error = manifest.error().Message();
        return timed;
    }
    auto progress = [&timed](std::string_view line) {
        timed.lines.emplace_back(std::string(line), Clock::now());
        timed.line_cpu.push_back(ThreadMilliseconds());
    };
    timed.start_cpu = ThreadMilliseconds();
    timed.start = Clock::now();
    auto synced = light ? reconcile::RunLight(*manifest, false, progress) : reconcile::Run(*manifest, false, progress);
    timed.end = Clock::now();
    timed.ok = static_cast<bool>(synced);
    if (!synced) timed.error = synced.error().Message();
    return timed;
}

std::string Load() { return common::ReadFile("/proc/loadavg").value_or("?\n"); }

// The manifest of a stack with `projects` projects: the fixture's shop, then
// p001, p002, ... on the same PHP, each with its folder and index.php.
void WriteProjects(const stacktest::Stack& stack, int projects) {
    if (projects <= 1) return;
    std::string yaml = "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.2\"\n";
    for (int index = 1; index < projects; ++index) {
        std::string name = fmt::format("p{:03d}", index);
        yaml += fmt::format("  {0}:\n    root: www/{0}\n    host: {0}.test\n    php: \"8.2\"\n", name);
        (void)common::MkdirAll(common::path::Join(stack.home, "www", name));
        (void)common::WriteFileAtomic(common::path::Join(stack.home, "www", name, "index.php"), "<?php echo 1;");
    }
    yaml += "php_workers: 2\n";
    (void)common::WriteFileAtomic(stack.manifest, yaml);
}

// The command line of a running process, its arguments separated by NULs.
std::vector<std::string> CommandLine(int pid) {
    std::vector<std::string> argv;
    auto text = common::ReadFile(fmt::format("/proc/{}/cmdline", pid));
    if (!text) return argv;
    for (size_t at = 0; at < text->size();) {
        size_t end = text->find('\0', at);
        if (end == std::string::npos) end = text->size();
        argv.push_back(text->substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

// Whether the services the sync left running were started with exactly the
// arguments and environment additions the by-hand side uses; says which not.
// PHP-FPM and Redis write their titles over their arguments (and PHP-FPM its
// environment), and the Mailpit stand-in replaces itself with PHP: of those
// only the recorded pid is checked.
bool SameAsTheSync(const stacktest::Stack& stack, const std::vector<stacktest::Program>& programs) {
    bool same = true;
    for (const auto& program : programs) {
        int pid = stacktest::ServicePID(stack, program.service);
        if (pid <= 0) {
            fmt::print(stderr, "{}: the sync recorded no process\n", program.service);
            same = false;
            continue;
        }
        if (program.service != "mariadb" && program.service != "caddy") continue;
        auto running = CommandLine(pid);
        if (running != program.argv) {
            fmt::print(stderr, "{}: the sync ran\n  {}\nby hand:\n  {}\n", program.service, fmt::join(running, " "),
                       fmt::join(program.argv, " "));
            same = false;
        }
        auto environment = common::ReadFile(fmt::format("/proc/{}/environ", pid)).value_or("");
        for (const std::string& entry : program.environment) {
            if (environment.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
                !environment.starts_with(entry + '\0')) {
                fmt::print(stderr, "{}: the sync did not give it {}\n", program.service, entry);
                same = false;
            }
        }
    }
    return same;
}

// Figure 1: `tamberlode sync` run as a process, from its start to every
// service accepting connections (the command's own start, its exit and the
// readiness check after it all counted), against the same services started
// all at once by hand with the same arguments and waited for the same way.
bool ColdFullSync(int projects, int rounds) {
    std::vector<double> synced, by_hand, ratios;
    const std::string load_before = Load();
    for (int round = 0; round < rounds; ++round) {
        std::string home = TempHome();
        auto stack = stacktest::Prepare(home);
        if (!stack) {
            fmt::print(stderr, "preparing: {}\n", stack.error().Message());
            return false;
        }
        WriteProjects(*stack, projects);
        SeedRoots(stack->manifest);
        std::vector<stacktest::Program> programs;
        auto stop_sync = [&] {
            auto manifest = tamberlode::manifest::Load(stack->manifest);
            if (manifest) (void)reconcile::Stop(*manifest);
        };
        auto through_sync = [&](bool measured) -> bool {
            auto start = Clock::now();
            auto pid = common::Spawn({.argv = {TAMBERLODE_PATH, "--manifest", stack->manifest, "sync"}});
            int status = -1;
            if (pid) ::waitpid(*pid, &status, 0);
            bool ready = pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                         stacktest::WaitEveryServiceReady(*stack, 60s);
            double took = Milliseconds(Clock::now() - start);
            if (measured) synced.push_back(took);
            if (!ready) fmt::print(stderr, "sync: status {}, {}\n", status, stacktest::Describe(*stack));
            if (ready && !measured) {
                // The by-hand side's programs, checked against what the sync runs.
                auto made = stacktest::ByHandPrograms(*stack);
                if (!made) {
                    fmt::print(stderr, "by hand: {}\n", made.error().Message());
                    ready = false;
                } else {
                    programs = std::move(*made);
                    ready = SameAsTheSync(*stack, programs);
                }
            }
            stop_sync();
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
            by_hand.push_back(Milliseconds(Clock::now() - start));
            StopByHand(*pids);
            if (!ready) fmt::print(stderr, "by hand: not ready in 60 s: {}\n", stacktest::Describe(*stack));
            return ready;
        };
        // The first sync initialises MariaDB's folder and writes the
        // configuration both sides then use; afterwards the side going first
        // alternates, so warm caches favour neither.
        if (!through_sync(false)) return false;
        std::this_thread::sleep_for(200ms);
        bool sync_first = round % 2 == 1;
        if (!(sync_first ? through_sync(true) : started_by_hand())) return false;
        std::this_thread::sleep_for(200ms);
        if (!(sync_first ? started_by_hand() : through_sync(true))) return false;
        ratios.push_back(synced.back() / by_hand.back());
        fmt::print("  round {}: sync {:.1f} ms, by hand {:.1f} ms, ratio {:.3f}; load {}", round + 1, synced.back(),
                   by_hand.back(), ratios.back(), Load());
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    double sync_median = bench::Median(synced), hand_median = bench::Median(by_hand);
    auto spread = [](const std::vector<double>& times) { return bench::FormatSpread(times, 1, "ms", 8); };
    fmt::print("cold `tamberlode sync` of {} project(s) as a process to every service accepting connections, {} rounds "
               "(min / median / max)\n",
               projects, rounds);
    fmt::print("  the sync command:                    {}\n", spread(synced));
    fmt::print("  same services by hand, in parallel:  {}\n", spread(by_hand));
    fmt::print("  ratio per round:                     {}\n", bench::FormatSpread(ratios, 3, "", 8));
    fmt::print("  ratio of the medians:                {:8.3f} (target <= 1.10)\n", sync_median / hand_median);
    fmt::print("  load before: {}  load after:  {}", load_before, Load());
    return true;
}

// Figure 2 at one project count, each step's median and the sync's own time
// over the rounds.
bool LightSync(int projects, int rounds) {
    std::string home = TempHome();
    auto stack = stacktest::Prepare(home);
    if (!stack) {
        fmt::print(stderr, "preparing: {}\n", stack.error().Message());
        return false;
    }
    reconcile::Platform platform;
    platform.mysql_socket_link = stack->mysql_socket_link;
    reconcile::SetPlatform(platform);
    SeedRoots(stack->manifest);
    std::string yaml = "projects:\n";
    for (int index = 0; index < projects; ++index) {
        std::string name = fmt::format("p{:03d}", index);
        yaml += fmt::format("  {0}:\n    root: www/{0}\n    host: {0}.test\n    php: \"8.2\"\n", name);
        (void)common::MkdirAll(common::path::Join(home, "www", name));
        (void)common::WriteFileAtomic(common::path::Join(home, "www", name, "index.php"), "<?php echo 1;");
    }
    yaml += "php_workers: 2\n";
    (void)common::WriteFileAtomic(stack->manifest, yaml);
    std::error_code ignored;
    std::filesystem::remove_all(common::path::Join(home, "www/shop"), ignored);

    auto full = TimedSync(stack->manifest, false);
    if (!full.ok) {
        fmt::print(stderr, "full sync: {}\n", full.error);
        return false;
    }
    std::vector<double> own, whole, own_cpu;
    std::map<std::string, std::vector<double>> steps, steps_cpu;
    // Caddy boots for a while after each sync: let it finish first, so its
    // start does not share the processors with the sync being measured.
    auto settle = [&] {
        auto served = [&] {
            auto response = stacktest::Fetch(*stack, "https://p000.test/", "p000.test");
            return response && response->status == 200;
        };
        auto deadline = Clock::now() + 30s;
        while (!served() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
    };
    for (int round = 0; round < rounds; ++round) {
        settle();
        auto timed = TimedSync(stack->manifest, true);
        if (!timed.ok) {
            fmt::print(stderr, "light sync: {}\n", timed.error);
            return false;
        }
        auto caddy = std::ranges::find_if(timed.lines, [](const auto& l) { return l.first == "Restarting Caddy..."; });
        if (caddy == timed.lines.end() || timed.lines.back().first != "Sync complete.") {
            fmt::print(stderr, "light sync: unexpected lines\n");
            return false;
        }
        double caddy_restart = Milliseconds(timed.lines.back().second - caddy->second);
        whole.push_back(Milliseconds(timed.end - timed.start));
        own.push_back(whole.back() - caddy_restart);
        own_cpu.push_back(timed.line_cpu[static_cast<size_t>(caddy - timed.lines.begin())] - timed.start_cpu);
        // Each step's time runs from its line to the next.
        auto previous = timed.start;
        double previous_cpu = timed.start_cpu;
        std::string name = "(before the first line)";
        for (size_t index = 0; index < timed.lines.size(); ++index) {
            const auto& [line, at] = timed.lines[index];
            steps[name].push_back(Milliseconds(at - previous));
            steps_cpu[name].push_back(timed.line_cpu[index] - previous_cpu);
            name = line;
            previous = at;
            previous_cpu = timed.line_cpu[index];
        }
    }
    fmt::print("light sync with nothing changed, {} projects, median of {} rounds\n", projects, rounds);
    fmt::print("  without Caddy's restart: {} (min / median / max; target < 10 ms at 100 projects, < 60 ms at 1,000)\n",
               bench::FormatSpread(own, 2, "ms"));
    fmt::print("  its processor time:      {} (the sync thread's own, which waiting for a processor does not "
               "grow)\n",
               bench::FormatSpread(own_cpu, 2, "ms"));
    fmt::print("  whole, with the restart: {:8.2f} ms\n", bench::Median(whole));
    fmt::print("  each step's median, on the clock and in processor time (a step runs from its line to the next):\n");
    for (const auto& [name, times] : steps) {
        fmt::print("    {:>8.2f} ms {:>8.2f} ms cpu  after \"{}\"\n", bench::Median(times), bench::Median(steps_cpu[name]),
                   name);
    }
    fmt::print("  load: {}", Load());
    auto manifest = tamberlode::manifest::Load(stack->manifest);
    if (manifest) (void)reconcile::Stop(*manifest);
    std::filesystem::remove_all(home, ignored);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::EnterPrivateNamespace(argc, argv) != 0) return 1;
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string_view part = argc > 2 ? argv[2] : "";
    const bool light_only = part == "light";
    if (!light_only && !ColdFullSync(1, rounds)) return 1;
    if (!light_only && !ColdFullSync(100, rounds)) return 1;
    if (part == "cold") return 0;
    if (light_only && argc > 3) return LightSync(std::max(1, std::atoi(argv[3])), rounds) ? 0 : 1;
    if (!LightSync(10, rounds * 4)) return 1;
    if (!LightSync(100, rounds * 4)) return 1;
    if (!LightSync(1000, rounds)) return 1;
    return 0;
}
