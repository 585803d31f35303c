// A 1,000,000-row result read whole through Query (limits that let every row
// through) next to the MariaDB client in its fastest mode (--quick -B, rows
// streamed and printed to /dev/null) on the same rows, alternating, with the
// peak memory growth of both; then Query with the default row limit on a
// statement whose own LIMIT lets the server send every row, to show that
// what comes past the limit is never held.
//
// Usage: bench_query [rounds, at least 5]   (root; runs itself in a private
// network namespace through tests/netns-run, so its server has port 3306 to
// itself)
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/test_server.hpp"
#include "../memory.hpp"
#include "../netns.hpp"
#include "../stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPort = 3306;
constexpr int kRows = 1'000'000;
constexpr std::string_view kStatement = "SELECT id, label, amount FROM bench.items";

std::string Spread(std::vector<double> values, std::string_view unit) {
    return bench::FormatSpread(std::move(values), 1, unit);
}

double CPUMilliseconds(const rusage& usage) {
    auto milliseconds = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
    return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

// CPU time of the server process so far (all its threads).
double ServerCPUMilliseconds(int pid) {
    std::FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!file) return 0;
    char text[1024] = "";
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The fields after the command name (which may hold blanks): utime is
    // the 14th field of the line and stime the 15th.
    const char* rest = std::strrchr(text, ')');
    if (!rest) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return (utime + stime) * 1000.0 / ::sysconf(_SC_CLK_TCK);
}

struct ClientRun {
    double milliseconds = 0;
    double cpu_milliseconds = 0;
    long peak_kib = 0;  // of the client program itself
};

// One run of the client, its output thrown away. Its peak memory is sampled
// from /proc while it runs: the rusage of a child also counts the copy of
// this process it was forked from.
std::optional<ClientRun> RunClient(const std::string& root, std::string_view statement) {
    std::vector<std::string> argv{root + "/bin/mariadb", "-h", "127.0.0.1", "-P", std::to_string(kPort), "-u", "root",
                                  "-N", "-B", "--quick", "--default-character-set=utf8mb4", "-e", std::string(statement)};
    ClientRun run;
    auto start = Clock::now();
    auto pid = common::Spawn({.argv = argv});
    if (!pid) return std::nullopt;
    const std::string proc = fmt::format("/proc/{}/", *pid);
    int status = 0;
    rusage usage{};
    while (::wait4(*pid, &status, WNOHANG, &usage) == 0) {
        std::FILE* comm = std::fopen((proc + "comm").c_str(), "r");
        char name[64] = "";
        if (comm) {
            if (!std::fgets(name, sizeof name, comm)) name[0] = 0;
            std::fclose(comm);
        }
        if (std::string_view(name).starts_with("mariadb")) run.peak_kib = std::max(run.peak_kib, bench::StatusKiB(proc + "status", "VmHWM:"));
        std::this_thread::sleep_for(1ms);
    }
    run.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.cpu_milliseconds = CPUMilliseconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return run;
}

// One Query; its time and the growth of this process's peak memory over
// what it held before.
struct Measured {
    double milliseconds = 0;
    double cpu_milliseconds = 0;  // of the calling thread, where the rows are read
    long growth_kib = 0;
    size_t rows = 0;
    bool truncated = false;
};
std::optional<Measured> RunQuery(const std::string& root, std::string_view statement, int row_limit) {
    ::malloc_trim(0);  // memory freed by the round before counts neither way
    bench::ResetPeak();
    const long before = bench::StatusKiB("/proc/self/status", "VmRSS:");
    Measured measured;
    rusage cpu_before{}, cpu_after{};
    ::getrusage(RUSAGE_THREAD, &cpu_before);
    auto start = Clock::now();
    {
        auto result = tamberlode::dbadmin::Query({}, root, kPort, statement, "", row_limit, 60s, 0);
        measured.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::getrusage(RUSAGE_THREAD, &cpu_after);
        measured.cpu_milliseconds = CPUMilliseconds(cpu_after) - CPUMilliseconds(cpu_before);
        if (!result) {
            fmt::print(stderr, "query: {}\n", result.error().Message());
            return std::nullopt;
        }
        measured.rows = result->Rows.size();
        measured.truncated = result->Truncated;
    }
    measured.growth_kib = bench::StatusKiB("/proc/self/status", "VmHWM:") - before;
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::EnterPrivateNamespace(argc, argv) != 0) return 1;
    const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);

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

    // Warm the server's buffers, the account and both programs once; the
    // client's own size without rows is the base of its growth.
    (void)RunClient(server.Root(), kStatement);
    auto small = RunClient(server.Root(), "SELECT 1");
    const long client_base = small ? small->peak_kib : 0;
    (void)tamberlode::dbadmin::Query({}, server.Root(), kPort, "SELECT 1", "", 0, 0s, 0);

    std::vector<double> ours, ours_cpu, ours_growth, client, client_cpu, client_growth, cut, cut_growth;
    std::vector<double> server_for_ours, server_for_client;
    const int server_pid = server.Pid();
    size_t rows = 0;
    bool truncated = false;
    const std::string beyond = fmt::format("{} LIMIT {}", kStatement, kRows);
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const double server_before = ServerCPUMilliseconds(server_pid);
            if ((round + turn) % 2 == 0) {
                auto measured = RunQuery(server.Root(), kStatement, kRows);
                if (!measured) return stop(), 1;
                ours.push_back(measured->milliseconds);
                ours_cpu.push_back(measured->cpu_milliseconds);
                ours_growth.push_back(measured->growth_kib / 1024.0);
                rows = measured->rows;
                truncated = measured->truncated;
                server_for_ours.push_back(ServerCPUMilliseconds(server_pid) - server_before);
            } else {
                auto run = RunClient(server.Root(), kStatement);
                if (!run) {
                    fmt::print(stderr, "the client failed\n");
                    return stop(), 1;
                }
                client.push_back(run->milliseconds);
                client_cpu.push_back(run->cpu_milliseconds);
                client_growth.push_back((run->peak_kib - client_base) / 1024.0);
                server_for_client.push_back(ServerCPUMilliseconds(server_pid) - server_before);
            }
        }
        auto limited = RunQuery(server.Root(), beyond, 0);
        if (!limited) return stop(), 1;
        cut.push_back(limited->milliseconds);
        cut_growth.push_back(limited->growth_kib / 1024.0);
    }

    fmt::print("{}-row SELECT, {} alternating rounds, min / median / max\n", kRows, rounds);
    fmt::print("  Query, row limit {} ({} rows kept{}):\n    time {}, its own CPU {}, the server's CPU {}, peak memory growth {}\n",
               kRows, rows, truncated ? ", truncated" : "", Spread(ours, "ms"), Spread(ours_cpu, "ms"),
               Spread(server_for_ours, "ms"), Spread(ours_growth, "MiB"));
    fmt::print("  mariadb -N -B --quick, utf8mb4 as Query (every row, printed to /dev/null):\n    time {}, its own CPU {}, the server's CPU {}, "
               "peak memory growth {} (over its {} KiB for SELECT 1)\n",
               Spread(client, "ms"), Spread(client_cpu, "ms"), Spread(server_for_client, "ms"),
               Spread(client_growth, "MiB"), client_base);
    fmt::print("  Query, default row limit ({}), the statement's own LIMIT {} letting every row through:\n"
               "    time {}, peak memory growth {}\n",
               tamberlode::dbadmin::kDefaultRowLimit, kRows, Spread(cut, "ms"), Spread(cut_growth, "MiB"));
    stop();
    return 0;
}
