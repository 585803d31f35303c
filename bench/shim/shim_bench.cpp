// A version shim's own overhead: `php -r '1;'` run in a project's folder
// through the home's php shim (a shell script that runs the shims' program
// beside tamberlode, which finds the project, picks its PHP and replaces
// itself with it; beside it the same script running tamberlode's own shim
// mode, as the shims did before they had a program of their own)
// against the same PHP binary run directly with what the shim gives it (its
// php.ini through PHPRC, an empty PHP_INI_SCAN_DIR): the baseline does the
// same work minus the shim.
//
// The home is a temporary folder holding copies of the built programs and
// the distribution's PHP 8.2 linked in as discovery links it. Each round runs
// every side `runs` times, interleaved one by one (the side going first
// turns with every run), and takes each side's mean; an overhead is a shim's
// mean minus the direct mean of the same round (paired). Printed: min /
// median / max over the rounds of both sides and of the overhead, with the
// machine's load before and after.
//
//   bench_shim [rounds [runs]]     (default 7 rounds of 20 runs)
#include <sys/stat.h>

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
#include "../rounds.hpp"
#include "../stats.hpp"

namespace {

namespace path = common::path;

std::string Load() { return common::ReadFile("/proc/loadavg").value_or("?\n"); }

// Runs argv to its end in folder; milliseconds from spawn to reaping, or -1.
double TimedRun(const std::vector<std::string>& argv, const common::Environment& environment,
                const std::string& folder) {
    return bench::TimedRun({.argv = argv, .environment = environment, .working_folder = folder});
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
    const std::string shim_program = path::Join(home, std::string(shim::kShimProgram));
    std::filesystem::copy_file(TAMBERLODE_SHIM_PATH, shim_program);
    ::chmod(shim_program.c_str(), 0755);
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

    // The shims ran the command line's own shim mode before they ran the
    // shims' program: the same script pointing at it is measured beside.
    const std::string command_shim = path::Join(home, "bin/shims-command-line/php");
    common::testing::WriteFile(command_shim, shim::shimScript(program, "php"), 0755);
    const std::vector<std::string> command_argv = {command_shim, "-r", "1;"};

    std::string load_before = Load();
    for (int warm = 0; warm < 5; ++warm) {
        TimedRun(direct_argv, direct_environment, folder);
        TimedRun(shim_argv, caller, folder);
        TimedRun(command_argv, caller, folder);
    }
    struct Side {
        const std::vector<std::string>* argv;
        const common::Environment* environment;
    };
    const std::vector<Side> sides{{&direct_argv, &direct_environment}, {&shim_argv, &caller}, {&command_argv, &caller}};
    std::vector<double> overheads, command_overheads;
    auto means = bench::AlternatingRounds(
        rounds, runs, sides.size(),
        [&](size_t side) { return TimedRun(*sides[side].argv, *sides[side].environment, folder); },
        [&](int round, const bench::RoundMeans& so_far) {
            overheads.push_back(so_far[1].back() - so_far[0].back());
            command_overheads.push_back(so_far[2].back() - so_far[0].back());
            fmt::print(
                "round {}: direct {:.2f} ms, shim {:.2f} ms (overhead {:.2f}), command line's shim mode {:.2f} ms "
                "(overhead {:.2f}); load {}",
                round + 1, so_far[0].back(), so_far[1].back(), overheads.back(), so_far[2].back(),
                command_overheads.back(), Load());
        });
    if (!means) {
        std::fprintf(stderr, "bench_shim: a run failed\n");
        return 1;
    }
    fmt::print("\nphp -r '1;' ({} rounds of {} runs each, mean per run; min / median / max)\n", rounds, runs);
    fmt::print("  PHP directly                          {}\n", bench::FormatSpread((*means)[0], 2, "ms", 7));
    fmt::print("  through the shim ({})    {}\n", shim::kShimProgram, bench::FormatSpread((*means)[1], 2, "ms", 7));
    fmt::print("  through tamberlode __shim             {}\n", bench::FormatSpread((*means)[2], 2, "ms", 7));
    fmt::print("  shim overhead                         {}   (target <= 10 ms)\n",
               bench::FormatSpread(overheads, 2, "ms", 7));
    fmt::print("  overhead of tamberlode __shim         {}\n", bench::FormatSpread(command_overheads, 2, "ms", 7));
    fmt::print("load before: {}load after:  {}", load_before, Load());
    return 0;
}
