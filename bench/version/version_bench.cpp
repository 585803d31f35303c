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
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "../rounds.hpp"
#include "../stats.hpp"

namespace {

std::string Load() { return common::ReadFile("/proc/loadavg").value_or("?\n"); }

double TimedRun(const std::vector<std::string>& argv) { return bench::TimedRun({.argv = argv}); }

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
    // Side 0 is the command, side 1 the baseline.
    std::vector<double> ratios;
    auto means = bench::AlternatingRounds(
        rounds, runs, 2, [&](size_t side) { return TimedRun(side == 0 ? command : bare); },
        [&](int round, const bench::RoundMeans& so_far) {
            ratios.push_back(so_far[0].back() / so_far[1].back());
            fmt::print("round {}: tamberlode --version {:.2f} ms, baseline {:.2f} ms, ratio {:.2f}\n", round + 1,
                       so_far[0].back(), so_far[1].back(), ratios.back());
        });
    if (!means) {
        std::fprintf(stderr, "bench_version: a run failed\n");
        return 1;
    }
    fmt::print("\n{} rounds of {} runs each, mean per run; min / median / max\n", rounds, runs);
    fmt::print("  tamberlode --version   {}\n", bench::FormatSpread((*means)[0], 2, "ms", 7));
    fmt::print("  baseline               {}\n", bench::FormatSpread((*means)[1], 2, "ms", 7));
    fmt::print("  ratio                  {}   (target <= 1.5)\n", bench::FormatSpread(ratios, 2, "", 7));
    fmt::print("load before: {}load after:  {}", load_before, Load());
    return 0;
}
