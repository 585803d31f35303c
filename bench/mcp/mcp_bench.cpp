// The MCP endpoint's cost per call: the status tool, tools/list and a refused
// request, each over a keep-alive loopback connection (libcurl) against the
// same request handled in-process without the socket (the baseline), on the
// stack fixture grown to 100 projects. Five alternating rounds of 200 warm-up
// and 2,000 measured calls; p50 and p99 per round, then min/median/max of the
// rounds' p50. Then the resident memory before and after 10,000 status calls,
// and how many processes the status calls started (counted by the SIGCHLD
// each child sends when it ends; the tool must start none).
//
// Usage: bench_mcp [rounds]   (runs itself in a private namespace)
#include <curl/curl.h>
#include <csignal>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "../netns.hpp"
#include "../projects.hpp"
#include "../stats.hpp"
#include "common/path.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returning the full size tells libcurl that the body was consumed; a smaller number would abort
// the transfer. Without this callback the bodies would be printed to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Children of this process that ended since the count began.
std::atomic<long> ended_children{0};
// Runs as a signal handler and may interrupt any code, so it does no more than one atomic
// addition.
void countChild(int) { ended_children.fetch_add(1, std::memory_order_relaxed); }

// The second field of statm is the resident size in pages. With 4,096-byte pages, 5,000 pages are
// 20,000 KiB. If the file cannot be read, the result is 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The flag selects both the token that is sent and the status that is expected: 200 when set, 401
// when not.
struct Kind {
    const char* name;
    std::string body;
    bool authorised;
};

}  // namespace

int main(int argc, char** argv) {
    // On success exec replaces this process and main starts over inside the namespace, where the
    // call gives 0. A nonzero value means the runner could not be started.
    if (int entered = bench::EnterPrivateNamespace(argc, argv)) return entered;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    char pattern[] = "/tmp/tl-bench-mcp-XXXXXX";
    std::string home = ::mkdtemp(pattern);
    auto stack = stacktest::Prepare(home);
    if (!stack) {
        fmt::print(stderr, "prepare: {}\n", stack.error().Message());
        return 1;
    }
    // The count includes the fixture's own project, so 99 copies are added to reach 100.
    if (!bench::AddProjectCopies(stack->manifest, home, 100, "sites")) return 1;
    auto config = tamberlode::settings::Load(stack->manifest);
    // The endpoint is switched on in the saved settings before the server is given the manifest
    // and applies them.
    config.MCPEnabled = true;
    (void)tamberlode::settings::Save(stack->manifest, config);
    tamberlode::webui::Server server;
    server.ManifestPath = stack->manifest;
    server.ApplyMCP();
    auto status = server.MCPStatusNow();
    if (!status["running"].get<bool>()) {
        fmt::print(stderr, "listener: {}\n", status.dump());
        return 1;
    }
    const std::string token = status["token"];
    const std::string url = status["url"];
    auto endpoint = server.mcp.endpoint;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    // One handle serves all calls, which lets libcurl keep the connection open between them.
    // Options set here stay in force; only the headers and the body change per call.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_slist* good = nullptr;
    good = curl_slist_append(good, "Content-Type: application/json");
    good = curl_slist_append(good, ("Authorization: Bearer " + token).c_str());
    curl_slist* bad = nullptr;
    bad = curl_slist_append(bad, "Content-Type: application/json");
    bad = curl_slist_append(bad, "Authorization: Bearer wrong");

    // The status tool must stay first: the child count below and the memory run both pick it by
    // index 0.
    const Kind kinds[] = {
        {"status tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}})", true},
        {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
        {"refused request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false},
    };
    auto overHTTP = [&](const Kind& kind) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, kind.authorised ? good : bad);
        // libcurl keeps the pointer without copying the body, so the string has to live until the
        // transfer ends. Setting it also makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kind.body.c_str());
        auto start = Clock::now();
        CURLcode code = curl_easy_perform(curl);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        long answer = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer);
        // An HTTP refusal still counts as CURLE_OK, so the status is compared as well. A wrong
        // answer ends the program, since its time would not belong to the case being measured.
        if (code != CURLE_OK || answer != (kind.authorised ? 200 : 401)) {
            fmt::print(stderr, "{}: curl {} status {}\n", kind.name, static_cast<int>(code), answer);
            std::exit(1);
        }
        return ms;
    };
    auto inProcess = [&](const Kind& kind) {
        auto request = common::http::Request::Make("POST", "/mcp", kind.body);
        request.headers = {{"Host", "127.0.0.1"},
                           {"Content-Type", "application/json"},
                           {"Authorization", kind.authorised ? "Bearer " + token : "Bearer wrong"}};
        // The clock starts once the request is built, so the baseline covers Serve alone.
        auto start = Clock::now();
        auto response = endpoint->Serve(request);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (response.status != (kind.authorised ? 200 : 401)) std::exit(1);
        return ms;
    };

    fmt::print("MCP endpoint, 100 projects, {} rounds of 200 warm-up + 2,000 calls (ms)\n", rounds);
    // Installed after the setup, so children that ended before this point are not counted.
    // SA_RESTART lets restartable system calls resume after the handler instead of failing with
    // EINTR.
    struct sigaction counting {};
    counting.sa_handler = countChild;
    counting.sa_flags = SA_RESTART;
    ::sigemptyset(&counting.sa_mask);
    ::sigaction(SIGCHLD, &counting, nullptr);
    long status_calls = 0, status_children = 0;
    for (const auto& kind : kinds) {
        // Compares addresses, which works only because the loop variable is a reference into the
        // array.
        bool status_kind = &kind == &kinds[0];
        long children_before = ended_children.load();
        std::vector<double> http_p50, http_p99, base_p50;
        for (int round = 0; round < rounds; ++round) {
            for (int pass = 0; pass < 2; ++pass) {
                // Round 0 measures loopback first and round 1 the in-process call first, so
                // neither side always gains from running second.
                bool http = (round + pass) % 2 == 0;  // alternate which goes first
                std::vector<double> times;
                for (int i = 0; i < 2200; ++i) {
                    double ms = http ? overHTTP(kind) : inProcess(kind);
                    // The first 200 times are dropped, which leaves 2,000 samples per pass.
                    if (i >= 200) times.push_back(ms);
                }
                if (http) {
                    http_p50.push_back(bench::Percentile(times, 0.5));
                    http_p99.push_back(bench::Percentile(times, 0.99));
                } else {
                    base_p50.push_back(bench::Percentile(times, 0.5));
                }
            }
        }
        if (status_kind) {
            // Counts both passes with their warm-up, because children started then are counted
            // too: 5 rounds give 5 * 2 * 2,200 = 22,000 calls.
            status_calls += static_cast<long>(rounds) * 2 * 2200;
            status_children += ended_children.load() - children_before;
        }
        auto triple = [](std::vector<double> v) { return bench::FormatSpread(std::move(v), 3); };
        fmt::print("  {:16} loopback p50 {}  p99 {}  in-process p50 {}  (min/median/max)\n", kind.name,
                   triple(http_p50), triple(http_p99), triple(base_p50));
    }
    // Read after all the measured rounds, so memory taken during warm-up is already in the
    // starting figure. The server runs in this process, so the figure covers it together with the
    // libcurl client.
    long before = residentKiB();
    long children_before = ended_children.load();
    for (int i = 0; i < 10000; ++i) overHTTP(kinds[0]);
    long after = residentKiB();
    // With 5 rounds the total printed becomes 22,000 + 10,000 = 32,000.
    status_calls += 10000;
    status_children += ended_children.load() - children_before;
    fmt::print("  processes started by {} status calls: {}\n", status_calls, status_children);
    fmt::print("  resident memory over 10,000 status calls: {} KiB -> {} KiB ({:+} KiB)\n", before, after,
               after - before);
    // The handle refers to these lists without owning them, so they are freed here, after the last
    // transfer.
    curl_slist_free_all(good);
    curl_slist_free_all(bad);
    curl_easy_cleanup(curl);
    // The listener is stopped before the home that holds its manifest is deleted.
    server.StopMCP();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
