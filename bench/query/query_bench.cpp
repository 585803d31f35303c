// A 1,000,000-row result read through Query with the default limits, next to
// the plain MariaDB client reading the same rows: time per read and peak
// memory. Query streams the result and stops one row past its row limit; the
// client reads (and prints) every row.
//
// Usage: bench_query [rounds]   (root; runs itself in a private network
// namespace through tests/netns-run, so its server has port 3306 to itself)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/test_server.hpp"
#include "../netns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPort = 3306;
constexpr std::string_view kStatement = "SELECT id, label, amount FROM bench.items";

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long PeakKiB(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

// One run of the client, its output thrown away; the time and the child's peak memory.
// quick: the client's --quick, which streams the rows instead of holding them.
bool RunClient(const std::string& root, bool quick, double& milliseconds, long& peak_kib) {
    std::vector<std::string> argv{root + "/bin/mariadb", "-h", "127.0.0.1", "-P", std::to_string(kPort), "-u", "root",
                                  "-N", "-B"};
    if (quick) argv.push_back("--quick");
    argv.push_back("-e");
    argv.push_back(std::string(kStatement));
    auto start = Clock::now();
    auto pid = common::Spawn({.argv = argv});
    if (!pid) return false;
    int status = 0;
    rusage usage{};
    ::wait4(*pid, &status, 0, &usage);
    milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::EnterPrivateNamespace(argc, argv) != 0) return 1;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    char pattern[] = "/tmp/tl-bench-query-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    tamberlode::dbadmin::testing::TestServer server;
    auto stop = [&] {
        (void)server.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    };
    if (auto started = server.Start(home, kPort); !started) {
        fmt::print(stderr, "starting mariadb: {}\n", started.error().Message());
        stop();
        return 1;
    }
    auto filled = server.RootSQL(
        "CREATE DATABASE bench; USE bench; CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(40), amount DECIMAL(10,2)); "
        "INSERT INTO items SELECT seq, CONCAT('row number ', seq), seq / 7 FROM seq_1_to_1000000");
    if (!filled) {
        fmt::print(stderr, "filling the table: {}\n", filled.error().Message());
        stop();
        return 1;
    }

    // Warm the server's buffers and the account once, then alternate.
    double ignored_time = 0;
    long client_peak = 0, quick_peak = 0;
    (void)RunClient(server.Root(), false, ignored_time, client_peak);
    client_peak = 0;
    (void)tamberlode::dbadmin::Query({}, server.Root(), kPort, "SELECT 1", "", 0, 0s, 0);

    const long peak_before = PeakKiB(RUSAGE_SELF);
    std::vector<double> ours, client, quick;
    size_t rows = 0;
    bool truncated = false;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto result = tamberlode::dbadmin::Query({}, server.Root(), kPort, kStatement, "", 0, 0s, 0);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!result) {
            fmt::print(stderr, "query: {}\n", result.error().Message());
            stop();
            return 1;
        }
        rows = result->Rows.size();
        truncated = result->Truncated;

        double milliseconds = 0;
        for (bool streamed : {false, true}) {
            if (!RunClient(server.Root(), streamed, milliseconds, streamed ? quick_peak : client_peak)) {
                fmt::print(stderr, "the client failed\n");
                stop();
                return 1;
            }
            (streamed ? quick : client).push_back(milliseconds);
        }
    }
    const long our_growth = PeakKiB(RUSAGE_SELF) - peak_before;

    fmt::print("1,000,000-row SELECT, {} rounds (median)\n", rounds);
    fmt::print("  Query (default limits: {} rows, {} s, {} bytes a cell): {:.1f} ms, {} rows kept{}, "
               "peak memory growth {} KiB (process peak {} KiB)\n",
               tamberlode::dbadmin::kDefaultRowLimit, tamberlode::dbadmin::kDefaultTimeLimit.count(),
               tamberlode::dbadmin::kDefaultCellLimit, Median(ours), rows, truncated ? ", truncated" : "",
               our_growth, PeakKiB(RUSAGE_SELF));
    fmt::print("  mariadb -N -B -e (every row, output discarded): {:.1f} ms, peak memory {} KiB\n", Median(client),
               client_peak);
    fmt::print("  mariadb -N -B --quick -e (every row, streamed): {:.1f} ms, peak memory {} KiB\n", Median(quick),
               quick_peak);
    stop();
    return 0;
}
