// Rounds of whole-process runs for the benchmarks that pair a command with
// its baseline: one run timed from spawn to reaping, and rounds in which the
// sides run interleaved, the side going first turning with every run.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "common/process.hpp"

namespace bench {

// Runs the program to its end; milliseconds from spawn to reaping, or -1
// when it did not start or did not exit with status 0.
inline double TimedRun(const common::SpawnOptions& options) {
    auto start = std::chrono::steady_clock::now();
    auto pid = common::Spawn(options);
    if (!pid) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each side's mean per run, one entry a round: means[side][round].
using RoundMeans = std::vector<std::vector<double>>;

// Runs `rounds` rounds; in each, every one of `sides` sides runs `runs`
// times through run_side(side), which gives the run's milliseconds or a
// negative figure when it failed. The sides take turns one run at a time,
// run r of round k starting with side (k + r) % sides, so no side always
// goes first. After each round, after_round(round, means) sees the means so
// far. nullopt as soon as a run fails.
inline std::optional<RoundMeans> AlternatingRounds(
    int rounds, int runs, std::size_t sides, const std::function<double(std::size_t side)>& run_side,
    const std::function<void(int round, const RoundMeans& means)>& after_round) {
    RoundMeans means(sides);
    std::vector<double> totals(sides);
    for (int round = 0; round < rounds; ++round) {
        std::fill(totals.begin(), totals.end(), 0.0);
        for (int run = 0; run < runs; ++run) {
            for (std::size_t step = 0; step < sides; ++step) {
                std::size_t side = (step + static_cast<std::size_t>(round + run)) % sides;
                double took = run_side(side);
                if (took < 0) return std::nullopt;
                totals[side] += took;
            }
        }
        for (std::size_t side = 0; side < sides; ++side) means[side].push_back(totals[side] / runs);
        after_round(round, means);
    }
    return means;
}

}  // namespace bench
