// The command line's start: `tamberlode --version` against a bare C++
// program that links the same shared libraries and only prints a version
// line (bench_bare_version, the baseline). Each round runs both `runs`
// times, interleaved one by one (the side going first alternates), and takes
// each side's mean; the ratio is the command's mean over the baseline's of the
// same round. The shared objects each program loads (ldd) are listed first,
// with any difference between the two sets, so the baseline is seen to load
// what the command loads. Printed: min / median / max over the rounds and the
// machine's load before and after.
//
//   bench_version [rounds [runs]]     (default 7 rounds of 50 runs)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "../stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string Load() { return common::ReadFile("/proc/loadavg").value_or("?\n"); }

double TimedRun(const std::vector<std::string>& argv) {
    auto start = Clock::now();
    auto pid = common::Spawn({.argv = argv});
    if (!pid) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The names of the shared objects ldd lists for program.
std::set<std::string> SharedObjects(const std::string& program) {
    std::set<std::string> names;
    auto listed = common::RunProcess({.argv = {"ldd", program}});
    if (!listed) return names;
    for (const auto& line : common::Split(listed->output, '\n')) {
        std::string trimmed(common::TrimSpace(line));
        if (trimmed.empty()) continue;
        names.insert(trimmed.substr(0, trimmed.find(' ')));
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    int runs = argc > 2 ? std::atoi(argv[2]) : 50;
    if (rounds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_version [rounds [runs]]\n");
        return 2;
    }
    const std::vector<std::string> command = {TAMBERLODE_PATH, "--version"};
    const std::vector<std::string> bare = {BARE_PATH};

    auto command_objects = SharedObjects(TAMBERLODE_PATH);
    auto bare_objects = SharedObjects(BARE_PATH);
    std::vector<std::string> only_command, only_bare;
    std::set_difference(command_objects.begin(), command_objects.end(), bare_objects.begin(), bare_objects.end(),
                        std::back_inserter(only_command));
    std::set_difference(bare_objects.begin(), bare_objects.end(), command_objects.begin(), command_objects.end(),
                        std::back_inserter(only_bare));
    fmt::print("shared objects: tamberlode {}, baseline {}\n", command_objects.size(), bare_objects.size());
    fmt::print("  only tamberlode: {}\n", only_command.empty() ? "none" : common::Join(only_command, " "));
    fmt::print("  only baseline:   {}\n", only_bare.empty() ? "none" : common::Join(only_bare, " "));

    std::string load_before = Load();
    for (int warm = 0; warm < 10; ++warm) {
        TimedRun(command);
        TimedRun(bare);
    }
    std::vector<double> command_means, bare_means, ratios;
    for (int round = 0; round < rounds; ++round) {
        double command_total = 0, bare_total = 0;
        for (int run = 0; run < runs; ++run) {
            bool command_first = (round + run) % 2 == 0;
            double first = TimedRun(command_first ? command : bare);
            double second = TimedRun(command_first ? bare : command);
            if (first < 0 || second < 0) {
                std::fprintf(stderr, "bench_version: a run failed\n");
                return 1;
            }
            command_total += command_first ? first : second;
            bare_total += command_first ? second : first;
        }
        command_means.push_back(command_total / runs);
        bare_means.push_back(bare_total / runs);
        ratios.push_back(command_means.back() / bare_means.back());
        fmt::print("round {}: tamberlode --version {:.2f} ms, baseline {:.2f} ms, ratio {:.2f}\n", round + 1,
                   command_means.back(), bare_means.back(), ratios.back());
    }
    fmt::print("\n{} rounds of {} runs each, mean per run; min / median / max\n", rounds, runs);
    fmt::print("  tamberlode --version   {}\n", bench::FormatSpread(command_means, 2, "ms", 7));
    fmt::print("  baseline               {}\n", bench::FormatSpread(bare_means, 2, "ms", 7));
    fmt::print("  ratio                  {}   (target <= 1.5)\n", bench::FormatSpread(ratios, 2, "", 7));
    fmt::print("load before: {}load after:  {}", load_before, Load());
    return 0;
}
