// The terminal's output path and keystroke latency, in one run:
//   1. raw pseudo-terminal read throughput of `cat` of a large file;
//   2. the same bytes through the pane socket to a loopback WebSocket client;
//   3. keystroke echo round trip over the socket (p50, p99);
//   4. the server's resident memory with 1 and with 20 idle panes.
//
//   bench_terminal [megabytes of output, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "pty/pty.hpp"
#include "server/server_testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quilloven::server::Launch;
using quilloven::server::testing::ServedServer;
using quilloven::server::testing::SocketClient;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

long ResidentKiB() {
    auto status = common::ReadFile("/proc/self/status");
    if (!status) return 0;
    size_t at = status->find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status->substr(at + 6));
}

Launch Command(std::string command) {
    Launch launch;
    launch.dir = "/";
    launch.command = std::move(command);
    return launch;
}

std::string Open(ServedServer& served, SocketClient& client, const Launch& launch) {
    std::string id = served.server.Register(launch);
    return client.Connect(served.server.Port(), fmt::format("/ws?id={}&token={}&cols=120&rows=40", id, served.server.Token()));
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    common::testing::TempFolder folder;
    std::string file = folder / "data.txt";
    {
        // Base64 text: printable, with line breaks, as a build log or a dump would be.
        common::RunOptions options;
        options.argv = {"sh", "-c", fmt::format("head -c {} /dev/urandom | base64 > {}", megabytes * 3 / 4 * 1000000, file)};
        auto made = common::RunProcess(options);
        if (!made || !made->Success()) {
            std::fprintf(stderr, "bench_terminal: could not make the data file\n");
            return 1;
        }
    }
    const std::string cat = "sh -c 'stty -opost; exec cat " + file + "'";

    // 1 and 2, alternated three times (the best of each counts), so a
    // machine busy with other work weighs on both alike.
    ServedServer served;
    size_t raw_bytes = 0, socket_bytes = 0;
    double raw_seconds = 1e9, socket_seconds = 1e9;
    for (int round = 0; round < 3; ++round) {
        {
            auto pty = quilloven::pty::Start(cat, "/", std::nullopt, 120, 40);
            if (!pty) return 1;
            std::vector<char> buffer(32 * 1024);
            size_t bytes = 0;
            auto start = Clock::now();
            while (true) {
                auto count = (*pty)->Read(buffer);
                if (!count || *count == 0) break;
                bytes += *count;
            }
            raw_seconds = std::min(raw_seconds, Seconds(Clock::now() - start));
            raw_bytes = bytes;
            (void)(*pty)->Wait();
            (*pty)->Close();
        }
        {
            SocketClient client;
            if (!Open(served, client, Command(cat)).empty()) return 1;
            client.ReadControl();  // started
            size_t bytes = 0;
            auto start = Clock::now();
            while (true) {
                auto message = client.Read();
                if (message.closed || !message.binary) break;
                bytes += message.data.size();
            }
            socket_seconds = std::min(socket_seconds, Seconds(Clock::now() - start));
            socket_bytes = bytes;
        }
    }

    // 3. Keystroke echo: the terminal's own echo of one byte.
    std::vector<double> latencies;
    {
        SocketClient client;
        if (!Open(served, client, Command("cat")).empty()) return 1;
        client.ReadControl();
        for (int i = 0; i < 2000; ++i) {
            char key = static_cast<char>('a' + i % 26);
            auto start = Clock::now();
            client.Send(std::string(1, key));
            while (true) {
                auto message = client.Read();
                if (message.closed) return 1;
                if (message.binary && message.data.find(key) != std::string::npos) break;
            }
            latencies.push_back(Seconds(Clock::now() - start) * 1000);
            if (i % 64 == 63) {
                client.Send("\r");  // keep the line short
                client.ReadUntil("\n");
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());

    // 4. Memory of idle panes.
    long base = ResidentKiB();
    std::vector<std::unique_ptr<SocketClient>> panes;
    auto open_panes = [&](size_t count) {
        while (panes.size() < count) {
            panes.push_back(std::make_unique<SocketClient>());
            if (!Open(served, *panes.back(), Command("sh")).empty()) return false;
            panes.back()->ReadControl();
        }
        return true;
    };
    if (!open_panes(1)) return 1;
    long one = ResidentKiB();
    if (!open_panes(20)) return 1;
    long twenty = ResidentKiB();

    double raw_rate = raw_bytes / raw_seconds / 1e6;
    double socket_rate = socket_bytes / socket_seconds / 1e6;
    std::printf("raw pty read:        %zu bytes in %.3f s = %.1f MB/s\n", raw_bytes, raw_seconds, raw_rate);
    std::printf("through the socket:  %zu bytes in %.3f s = %.1f MB/s (%.1f%% of raw)\n", socket_bytes, socket_seconds,
                socket_rate, 100 * socket_rate / raw_rate);
    std::printf("keystroke echo:      p50 %.3f ms, p99 %.3f ms (%zu keys)\n", latencies[latencies.size() / 2],
                latencies[latencies.size() * 99 / 100], latencies.size());
    std::printf("server memory:       %ld KiB before panes, +%ld KiB with 1 pane, +%ld KiB with 20 panes\n", base,
                one - base, twenty - base);
    return 0;
}
