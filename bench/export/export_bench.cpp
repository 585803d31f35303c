// A database export as a download through the control API
// (GET /api/databases/<name>/export, served over loopback HTTP by the API's
// own server and read by libcurl into a discarding sink) next to MariaDB's
// own dump tool, the same binary the route runs, writing to /dev/null: the
// same database of over 200 MB, alternating which goes first, at least five
// rounds. Reported: time and throughput of both, their ratio, and the peak
// resident memory growth of this process (the server side of the download)
// over what it held before the export. Then the gz download the same way.
//
// Then the logs route on a 100 MiB log: GET /api/logs?name=mariadb (200 lines,
// the page's default) against tail -n 200 of the same file.
//
// Usage: bench_export [rounds, at least 5]   (root; runs itself in a private
// network namespace through tests/netns-run, so MariaDB has port 3306)
#include <curl/curl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../memory.hpp"
#include "../netns.hpp"
#include "../stats.hpp"
#include "common/build_settings.hpp"
#include "common/http/server.hpp"
#include "common/process.hpp"
#include "paths/paths.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace webui = tamberlode::webui;
namespace proc = tamberlode::proc;
namespace paths = tamberlode::paths;

// About 210 bytes of dump per row: 1,100,000 rows make a dump of about 230 MB.
constexpr int kRows = 1'100'000;
// 100 shifted left by 20 bits is 104,857,600 bytes; the report shifts it back to print 100.
constexpr long kLogBytes = 100L << 20;

std::string spread(std::vector<double> values, std::string_view unit, int digits = 1) {
    return bench::FormatSpread(std::move(values), digits, unit);
}

struct Sink {
    long long bytes = 0;
};
// The write callback libcurl calls for each piece of the body. It only counts, so a dump of over
// 200 MB adds nothing to the memory of this process, which is also the one being measured. It must
// return the full piece size: libcurl takes a different count as a write error and ends the
// transfer.
size_t discard(char*, size_t size, size_t count, void* sink) {
    static_cast<Sink*>(sink)->bytes += static_cast<long long>(size * count);
    return size * count;
}

// One finished transfer: its wall time, the body bytes received and how far resident memory rose
// above its level before the request, in MiB.
struct Download {
    double milliseconds = 0;
    long long bytes = 0;
    double growth_mib = 0;
};

// Fetches the url once on a fresh handle and measures it. A failed transfer ends the whole
// program, so callers can use the result without a check.
Download download(const std::string& url) {
    ::malloc_trim(0);
    bench::ResetPeak();
    // The level the growth is counted from. It is read after the heap is trimmed and the peak
    // reset, so memory left over from an earlier download is not charged to this one.
    const long before = bench::StatusKiB("/proc/self/status", "VmRSS:");
    Sink sink;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    auto start = Clock::now();
    CURLcode code = curl_easy_perform(curl);
    Download result;
    result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Both checks are needed: without CURLOPT_FAILONERROR libcurl returns CURLE_OK for a 404 or
    // 500 too, and a short error body would then pass for a very fast export.
    if (code != CURLE_OK || status != 200) {
        fmt::print(stderr, "{}: curl {} status {}\n", url, static_cast<int>(code), status);
        std::exit(1);
    }
    result.bytes = sink.bytes;
    // Both figures are in KiB. With 51,200 before and a peak of 56,320 the growth is 5,120 / 1024
    // = 5.0 MiB.
    result.growth_mib = (bench::StatusKiB("/proc/self/status", "VmHWM:") - before) / 1024.0;
    return result;
}

// The dump tool with the route's arguments, its output to /dev/null.
double dumpTool(const std::string& dump, const std::string& database) {
    // The clock starts before the spawn and is read after the wait, so the tool's process start,
    // connection and exit all count towards its time.
    auto start = Clock::now();
    // No password is in the arguments; main sets MYSQL_PWD before the first call. The numeric host
    // makes the tool connect over TCP, where "localhost" would mean the Unix socket.
    auto pid = common::Spawn({.argv = {dump, "-h", "127.0.0.1", "-P", "3306", "-u", "root", database}});
    int status = 0;
    if (!pid || ::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "the dump tool failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times a program from its start to its end; one that cannot start or does not succeed ends the
// benchmark.
double runMilliseconds(const std::vector<std::string>& argv) {
    auto start = Clock::now();
    auto ran = common::RunProcess({.argv = argv});
    if (!ran || !ran->Success()) std::exit(1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // This stands before all other work, so the temporary folder and the database server are made
    // only in the process that goes on. A nonzero result is this process's exit code.
    if (int entered = bench::EnterPrivateNamespace(argc, argv)) return entered;
    // Five is the floor: no argument, "3" or a word (atoi gives 0) all mean 5 rounds, while "8"
    // means 8.
    const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    char pattern[] = "/tmp/tl-bench-export-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    auto prepared = stacktest::Prepare(home);
    if (!prepared) {
        fmt::print(stderr, "prepare: {}\n", prepared.error().Message());
        return 1;
    }
    const auto stack = *prepared;
    const std::string& m = stack.manifest;
    // The server is killed before its data folder is removed from under it. The kill's result is
    // ignored because the server may not have started, or was already stopped for the logs part.
    auto cleanup = [&] {
        (void)proc::KillTracked(paths::PIDFile(m, "mariadb"));
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    };
    const std::string data = paths::StoreDir(m, "mysql");
    // The data folder must be ready before the server starts on it. The one variable carries the
    // first failure of the two steps to the check below.
    auto started = proc::EnsureMariaDBDataDir(stack.mariadb_root, data);
    if (started) {
        started = proc::StartMariaDB(stack.mariadb_root, data, paths::MariaDBIni(m), stacktest::kMariaDBPort,
                                     paths::PIDFile(m, "mariadb"), paths::LogFile(m, "mariadb"));
    }
    if (!started) {
        fmt::print(stderr, "starting mariadb: {}\n", started.error().Message());
        cleanup();
        return 1;
    }
    ::setenv("MYSQL_PWD", common::build::kMariaDBRootPassword, 1);
    const std::string client = proc::MariaDBClientBinaryPath(stack.mariadb_root).value_or("/usr/bin/mariadb");
    // The statements go in on standard input. The long limit is for the fill, which inserts over a
    // million rows in one call.
    auto sql = [&](const std::string& statements) {
        return common::RunProcess({.argv = {client, "-h", "127.0.0.1", "-P", "3306", "-u", "root", "-N", "-B"},
                                   .stdin_data = statements,
                                   .timeout = 10min});
    };
    // Waits for the server to accept queries: 3,000 tries with 20 ms between them, at least a
    // minute. Running out is not reported here; the fill then fails and prints the error.
    for (int i = 0; i < 3000; ++i) {
        auto ran = sql("SELECT 1");
        if (ran && ran->Success()) break;
        std::this_thread::sleep_for(20ms);
    }
    auto fill_start = Clock::now();
    // The seq_1_to_N table is made up by MariaDB's sequence engine, one row per number. Row 10000
    // gets customer 27 (10000 % 9973), amount 1428.57 and a date 10,000 minutes into 2024, 7
    // January 22:40. The hashes make 104 characters of the note that compress poorly, and its
    // quotes need escaping in the dump.
    auto filled = sql(fmt::format(
        "CREATE DATABASE bench; USE bench; "
        "CREATE TABLE orders (id INT PRIMARY KEY, customer VARCHAR(64), note VARCHAR(200), amount DECIMAL(12,2), "
        "placed DATETIME); "
        "INSERT INTO orders SELECT seq, CONCAT('customer ', seq % 9973, ' <c', seq % 9973, '@example.test>'), "
        "CONCAT(MD5(seq), SHA1(seq), MD5(seq * 7), ' it''s \"quoted\"'), seq / 7, "
        "'2024-01-01' + INTERVAL seq MINUTE FROM seq_1_to_{}",
        kRows));
    if (!filled || !filled->Success()) {
        fmt::print(stderr, "filling: {}\n", filled ? filled->error_output : filled.error().Message());
        cleanup();
        return 1;
    }
    const double fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();

    webui::Server panel;
    panel.ManifestPath = m;
    // The API is served from inside this process, which is why the memory read in download covers
    // the server's side.
    auto http = common::http::Server::Start(panel.Handler());
    if (!http) {
        fmt::print(stderr, "serving: {}\n", http.error().Message());
        cleanup();
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string base = (*http)->URL();
    const std::string dump = proc::MariaDBDumpBinaryPath(stack.mariadb_root).value_or("/usr/bin/mariadb-dump");

    // Warm the server's buffers with one read of every row.
    (void)dumpTool(dump, "bench");
    // The first download's growth includes what the server's first streamed
    // answer sets up (its thread, the pipe reader's buffers).
    const Download first = download(base + "/api/databases/bench/export?format=sql");
    // The size of the plain SQL, used below as the amount of work for the tool and the gz download
    // too, since the tool's own output is not counted.
    const long long sql_bytes = first.bytes;

    std::vector<double> route_ms, route_growth, tool_ms, ratio, gz_ms, gz_growth;
    long long gz_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        double ours = 0, theirs = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // Even rounds run the download first, odd rounds the tool, so neither gains from
            // always following the other. Each round runs both, so both times are set when the
            // ratio is taken.
            if ((round + turn) % 2 == 0) {
                auto got = download(base + "/api/databases/bench/export?format=sql");
                ours = got.milliseconds;
                route_ms.push_back(got.milliseconds);
                route_growth.push_back(got.growth_mib);
            } else {
                theirs = dumpTool(dump, "bench");
                tool_ms.push_back(theirs);
            }
        }
        // Time over time gives relative speed: 2,000 ms for the tool and 2,500 ms for the download
        // is 0.80x, and below 1 the download is slower.
        ratio.push_back(theirs / ours);
        auto gz = download(base + "/api/databases/bench/export?format=gz");
        gz_ms.push_back(gz.milliseconds);
        gz_growth.push_back(gz.growth_mib);
        gz_bytes = gz.bytes;
    }
    auto throughput = [&](std::vector<double> ms) {
        // Turns each time into MiB of SQL per second: 209,715,200 bytes in 2,000 ms is 100 MiB/s.
        // The slowest round thus gives the lowest value.
        for (double& value : ms) value = sql_bytes / (1024.0 * 1024.0) / (value / 1000.0);
        return ms;
    };

    // The logs route on a 100 MiB log of mariadb, lines of about 120 bytes.
    const std::string log = paths::LogFile(m, "mariadb");
    (void)proc::KillTracked(paths::PIDFile(m, "mariadb"));  // it writes no more
    {
        // Truncating drops what the server logged, so the file holds only the lines written here.
        // The enclosing block closes the stream, which flushes the last lines before they are
        // read.
        std::ofstream out(log, std::ios::trunc);
        std::string line;
        for (long written = 0, n = 0; written < kLogBytes; ++n) {
            line = fmt::format("2024-06-01 12:{:02}:{:02} 0 [Note] InnoDB: buffer pool dump line {:>12} of the bench log, "
                               "padded to a plain length\n",
                               n / 60 % 60, n % 60, n);
            out << line;
            written += static_cast<long>(line.size());
        }
    }
    // The logs route is called directly, without HTTP or a socket, so its times hold the route's
    // work alone.
    auto router = panel.Handler();
    std::vector<double> logs_ms, tail_ms;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                std::vector<double> times;
                for (int i = 0; i < 20; ++i) {
                    auto start = Clock::now();
                    auto response = router.Serve(common::http::Request::Make("GET", "/api/logs?name=mariadb"));
                    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    if (response.status != 200) {
                        fmt::print(stderr, "logs: {}\n", response.body.substr(0, 300));
                        cleanup();
                        return 1;
                    }
                }
                std::sort(times.begin(), times.end());
                // After the sort the last entry is the slowest of the 20 calls, and only that one
                // stands for the round.
                logs_ms.push_back(times.back());
            } else {
                std::vector<double> times;
                for (int i = 0; i < 20; ++i) times.push_back(runMilliseconds({"/usr/bin/tail", "-n", "200", log}));
                std::sort(times.begin(), times.end());
                tail_ms.push_back(times.back());
            }
        }
    }

    fmt::print("Database export, {} rows ({:.1f} MB of SQL, filled in {:.1f} s), {} alternating rounds, min / median / max\n",
               kRows, sql_bytes / 1e6, fill_seconds, rounds);
    fmt::print("  sql download through the API:  {} ({}), peak memory growth {}\n", spread(route_ms, "ms", 0),
               spread(throughput(route_ms), "MiB/s"), spread(route_growth, "MiB"));
    fmt::print("  the first (cold) sql download's peak memory growth: {:.1f} MiB\n", first.growth_mib);
    fmt::print("  {} to /dev/null:  {} ({})\n", dump, spread(tool_ms, "ms", 0), spread(throughput(tool_ms), "MiB/s"));
    fmt::print("  the download's speed over the tool's, per round: {}\n", spread(ratio, "x", 2));
    fmt::print("  gz download through the API:   {} ({:.1f} MB compressed; {} of SQL read), peak memory growth {}\n",
               spread(gz_ms, "ms", 0), gz_bytes / 1e6, spread(throughput(gz_ms), "MiB/s"), spread(gz_growth, "MiB"));
    fmt::print("GET /api/logs?name=mariadb on a {} MiB log (200 lines), slowest of 20 calls per round:\n", kLogBytes >> 20);
    fmt::print("  the route: {}\n", spread(logs_ms, "ms", 2));
    fmt::print("  tail -n 200 (a process started each time): {}\n", spread(tail_ms, "ms", 2));
    (*http)->Shutdown();
    curl_global_cleanup();
    cleanup();
    // Slow figures do not fail the run; only a step that could not be carried out ends it with 1.
    return 0;
}
