// A version shim's own overhead: `php -r '1;'` run in a project's folder
// through the home's php shim (a shell script that runs tamberlode's shim
// mode, which finds the project, picks its PHP and replaces itself with it)
// against the same PHP binary run directly with what the shim gives it (its
// php.ini through PHPRC, an empty PHP_INI_SCAN_DIR): the baseline does the
// same work minus the shim.
//
// The home is a temporary folder holding a copy of the built tamberlode and
// the distribution's PHP 8.2 linked in as discovery links it. Each round runs
// both sides `runs` times, interleaved one by one (the side going first
// alternates between rounds), and takes each side's mean; the overhead is the
// shim's mean minus the direct mean of the same round (paired). Printed: min /
// median / max over the rounds of both sides and of the overhead, with the
// machine's load before and after.
//
//   bench_shim [rounds [runs]]     (default 7 rounds of 20 runs)
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "shim/shim.hpp"
#include "../stats.hpp"

namespace {

namespace path = common::path;
using Clock = std::chrono::steady_clock;

std::string Load() { return common::ReadFile("/proc/loadavg").value_or("?\n"); }

// Runs argv to its end; milliseconds from spawn to reaping, or -1.
double TimedRun(const std::vector<std::string>& argv, const common::Environment& environment,
                const std::string& folder) {
    auto start = Clock::now();
    auto pid = common::Spawn({.argv = argv, .environment = environment, .working_folder = folder});
    if (!pid) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamberlode;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    if (rounds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_shim [rounds [runs]]\n");
        return 2;
    }
    if (!common::Exists("/usr/bin/php8.2")) {
        std::fprintf(stderr, "bench_shim: php8.2 is not installed\n");
        return 1;
    }

    common::testing::TempFolder base;
    const std::string home = base / "home";
    const std::string program = path::Join(home, "tamberlode");
    std::filesystem::create_directories(home);
    std::filesystem::copy_file(TAMBERLODE_PATH, program);
    ::chmod(program.c_str(), 0755);
    proc::DetectSystemPHP({.prefixes = {},
                           .php_root = path::Join(home, "bin/php"),
                           .python_root = path::Join(home, "bin/python"),
                           .distribution = proc::DistributionPHP{}});
    const std::string php = path::Join(home, "bin/php/8.2/bin/php");
    const std::string ini = path::Join(home, "bin/php/8.2/php.ini");
    if (!common::IsRegularFile(ini)) {
        std::fprintf(stderr, "bench_shim: PHP 8.2 was not linked into %s\n", home.c_str());
        return 1;
    }
    common::testing::WriteFile(path::Join(home, "config/tamberlode.yaml"),
                               "projects:\n  site: {root: www/site, host: site.test, php: '8.2'}\n");
    const std::string folder = path::Join(home, "www/site");
    std::filesystem::create_directories(folder);
    proc::SetExecutablePathSource([&] { return common::Result<std::string>(program); });
    auto ensured = shim::Ensure();
    proc::SetExecutablePathSource({});
    if (!ensured) {
        std::fprintf(stderr, "bench_shim: %s\n", ensured.error().Message().c_str());
        return 1;
    }
    const std::string shim = path::Join(home, "bin/shims/php");

    // Both sides get the caller's environment without variables of ours; the
    // direct side adds what the shim would add.
    common::Environment caller;
    for (const std::string& entry : common::CurrentEnvironment()) {
        if (!entry.starts_with("TAMBERLODE_") && !entry.starts_with("PHPRC=") && !entry.starts_with("PHP_INI_SCAN_DIR=") &&
            !entry.starts_with("PWD=")) {
            caller.push_back(entry);
        }
    }
    caller.push_back("PWD=" + folder);
    common::Environment direct_environment = caller;
    direct_environment.push_back("PHPRC=" + ini);
    direct_environment.push_back("PHP_INI_SCAN_DIR=");
    const std::vector<std::string> direct_argv = {php, "-r", "1;"};
    const std::vector<std::string> shim_argv = {shim, "-r", "1;"};

    // The shim must run the same PHP with the same php.ini.
    auto check = common::RunProcess({.argv = {shim, "-r", "echo PHP_BINARY, '|', php_ini_loaded_file();"},
                                     .environment = caller,
                                     .working_folder = folder});
    if (!check || check->exit_code != 0) {
        std::fprintf(stderr, "bench_shim: the shim did not run PHP: %s\n",
                     check ? check->error_output.c_str() : check.error().Message().c_str());
        return 1;
    }
    fmt::print("shim runs: {}\n", check->output);

    std::string load_before = Load();
    for (int warm = 0; warm < 5; ++warm) {
        TimedRun(direct_argv, direct_environment, folder);
        TimedRun(shim_argv, caller, folder);
    }
    std::vector<double> direct_means, shim_means, overheads;
    for (int round = 0; round < rounds; ++round) {
        double direct_total = 0, shim_total = 0;
        for (int run = 0; run < runs; ++run) {
            bool shim_first = (round + run) % 2 == 1;
            double first = TimedRun(shim_first ? shim_argv : direct_argv, shim_first ? caller : direct_environment, folder);
            double second = TimedRun(shim_first ? direct_argv : shim_argv, shim_first ? direct_environment : caller, folder);
            if (first < 0 || second < 0) {
                std::fprintf(stderr, "bench_shim: a run failed\n");
                return 1;
            }
            shim_total += shim_first ? first : second;
            direct_total += shim_first ? second : first;
        }
        direct_means.push_back(direct_total / runs);
        shim_means.push_back(shim_total / runs);
        overheads.push_back(shim_means.back() - direct_means.back());
        fmt::print("round {}: direct {:.2f} ms, shim {:.2f} ms, overhead {:.2f} ms\n", round + 1, direct_means.back(),
                   shim_means.back(), overheads.back());
    }
    fmt::print("\nphp -r '1;' ({} rounds of {} runs each, mean per run; min / median / max)\n", rounds, runs);
    fmt::print("  PHP directly       {}\n", bench::FormatSpread(direct_means, 2, "ms", 7));
    fmt::print("  through the shim   {}\n", bench::FormatSpread(shim_means, 2, "ms", 7));
    fmt::print("  shim overhead      {}   (target <= 10 ms)\n", bench::FormatSpread(overheads, 2, "ms", 7));
    fmt::print("load before: {}load after:  {}", load_before, Load());
    return 0;
}
