// The terminal's output path and keystroke latency, in one run:
//   1. raw pseudo-terminal read throughput of `cat` of a large file;
//   2. the same bytes through the pane socket to a loopback WebSocket client;
//   3. the same bytes read from the pseudo-terminal and written to a plain
//      loopback TCP socket: the least any relay to another process must do,
//      shown beside 1, which stays the baseline
//      (1, 2 and 3 alternate over several rounds, each checked byte for byte;
//      the readers of 2 and 3 are programs of their own, started afresh);
//   4. keystrokes: the echo of one key (p50, p99 and max over 1,000 keys) and
//      the return of the prompt after Ctrl-C under `yes` (median of 20), each
//      through the pane socket and on a plain pseudo-terminal, in alternating
//      rounds (min / median / max over the rounds);
//   5. the server's resident memory with 1 and with 20 idle panes.
//
//   bench_terminal [megabytes of output, default 200] [rounds, default 7]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/self.hpp"
#include "pty/pty.hpp"
#include "server/server_testing.hpp"
#include "../stats.hpp"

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

// Bytes received in order, compared with what the command was to print.
class Check {
public:
    explicit Check(const std::string& want) : want_(want) {}
    void Add(const char* data, size_t size) {
        if (got_ + size > want_.size() || std::memcmp(want_.data() + got_, data, size) != 0) identical_ = false;
        got_ += size;
    }
    bool Identical() const { return identical_ && got_ == want_.size(); }

private:
    const std::string& want_;
    size_t got_ = 0;
    bool identical_ = true;
};

// CPU time of this whole process (its threads, not its children) so far.
double ProcessCPUMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto milliseconds = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
    return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

std::string Spread(std::vector<double> values) { return bench::FormatSpread(std::move(values), 0); }

struct Rates {
    std::vector<double> cpu;     // ms of this process's CPU, one per round
    std::vector<double> values;  // MB/s, one per round
    bool identical = true;
    void Add(size_t bytes, Clock::duration took, bool same) {
        values.push_back(bytes / Seconds(took) / 1e6);
        identical = identical && same;
    }
    // min / median / max
    std::string Summary() const { return bench::FormatSpread(values, 1, "MB/s", 7); }
    double Median() const { return bench::Median(values); }
};

// ---- the reading side of 2 and 3: a program of its own ----

// What a reader reports, one line on its standard output:
// "<bytes> <messages> <seconds> <identical 0/1> <CPU ms of the timed part>".
struct PageReport {
    size_t bytes = 0, messages = 0;
    double seconds = 0, cpu = 0;
    bool identical = false;
};

int PrintReport(const PageReport& report) {
    std::printf("%zu %zu %.6f %d %.3f\n", report.bytes, report.messages, report.seconds, report.identical ? 1 : 0,
                report.cpu);
    return 0;
}

std::optional<PageReport> ParseReport(const std::string& text) {
    PageReport report;
    int identical = 0;
    if (std::sscanf(text.c_str(), "%zu %zu %lf %d %lf", &report.bytes, &report.messages, &report.seconds, &identical,
                    &report.cpu) != 5) {
        return std::nullopt;
    }
    report.identical = identical == 1;
    return report;
}

// Runs this program as a reader (its arguments after the mode); its report,
// and its exit status unless that is 0, on failure.
std::optional<PageReport> RunReader(const std::vector<std::string>& arguments) {
    auto self = common::StartupExecutablePath();
    if (!self) return std::nullopt;
    common::RunOptions options;
    options.argv = {*self};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    auto ran = common::RunProcess(options);
    if (!ran || !ran->Success()) return std::nullopt;
    return ParseReport(ran->output);
}

// bench_terminal --page <port> <target> <file>: reads a pane's output through
// the WebSocket, as the page does, and checks it against the file. It reads
// the file before it connects, so its check touches only memory it already
// holds, as the raw reader's does.
int RunPage(int port, const std::string& target, const std::string& file) {
    auto want = common::ReadFile(file);
    if (!want) return 1;
    SocketClient client;
    if (!client.Connect(port, target).empty()) return 1;
    client.ReadControl();  // started
    PageReport report;
    Check check(*want);
    double cpu = ProcessCPUMilliseconds();
    auto start = Clock::now();
    while (true) {
        auto message = client.Read();
        if (message.closed || !message.binary) break;
        check.Add(message.data.data(), message.data.size());
        report.bytes += message.data.size();
        ++report.messages;
    }
    report.seconds = Seconds(Clock::now() - start);
    report.cpu = ProcessCPUMilliseconds() - cpu;
    report.identical = check.Identical();
    return PrintReport(report);
}

// bench_terminal --plain <port> <file>: reads what a plain socket relay
// writes after its one start byte, until the relay closes.
int RunPlainReader(int port, const std::string& file) {
    auto want = common::ReadFile(file);
    if (!want) return 1;
    int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection < 0 || ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    char started = 0;
    if (::recv(connection, &started, 1, MSG_WAITALL) != 1) return 1;
    PageReport report;
    Check check(*want);
    std::vector<char> buffer(64 * 1024);
    double cpu = ProcessCPUMilliseconds();
    auto start = Clock::now();
    while (true) {
        ssize_t count = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        check.Add(buffer.data(), static_cast<size_t>(count));
        report.bytes += static_cast<size_t>(count);
        ++report.messages;
    }
    report.seconds = Seconds(Clock::now() - start);
    report.cpu = ProcessCPUMilliseconds() - cpu;
    report.identical = check.Identical();
    ::close(connection);
    return PrintReport(report);
}

// ---- keystrokes ----

constexpr int kKeyRounds = 5;
constexpr int kKeys = 1000;
constexpr int kInterrupts = 20;
constexpr std::string_view kPrompt = "@@ready@@";

// A terminal to type into: a pane through the server's socket, or a plain
// pseudo-terminal read and written directly.
class Typist {
public:
    virtual ~Typist() = default;
    virtual bool Send(std::string_view keys) = 0;
    // The next output; empty once the terminal is gone.
    virtual std::string Receive() = 0;

    // Output until text appears (false when the terminal went away first).
    bool ReceiveUntil(std::string_view text) {
        std::string tail;
        while (true) {
            std::string output = Receive();
            if (output.empty()) return false;
            tail += output;
            if (tail.find(text) != std::string::npos) return true;
            if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
        }
    }
};

class PaneTypist : public Typist {
public:
    PaneTypist(ServedServer& served, const std::string& command, const std::vector<std::string>& environment) {
        Launch launch = Command(command);
        launch.base_env = environment;
        ok_ = Open(served, client_, launch).empty();
        if (ok_) client_.ReadControl();  // started
    }
    bool Ok() const { return ok_; }
    bool Send(std::string_view keys) override { return client_.Send(keys); }
    std::string Receive() override {
        while (true) {
            auto message = client_.Read();
            if (message.closed) return {};
            if (message.binary && !message.data.empty()) return message.data;
        }
    }

private:
    SocketClient client_;
    bool ok_ = false;
};

class PlainTypist : public Typist {
public:
    PlainTypist(const std::string& command, const std::vector<std::string>& environment) {
        auto started = quilloven::pty::Start(command, "/", environment, 120, 40);
        if (started) pty_ = std::move(*started);
    }
    ~PlainTypist() override {
        if (pty_) pty_->Close();
    }
    bool Ok() const { return pty_ != nullptr; }
    bool Send(std::string_view keys) override { return pty_->Write(keys).has_value(); }
    std::string Receive() override {
        auto count = pty_->Read(buffer_);
        if (!count || *count == 0) return {};
        return std::string(buffer_.data(), *count);
    }

private:
    std::unique_ptr<quilloven::pty::PTY> pty_;
    std::vector<char> buffer_ = std::vector<char>(32 * 1024);
};

struct EchoFigures {
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

// The terminal's own echo of single keys typed into `cat`.
std::optional<EchoFigures> MeasureEcho(Typist& typist) {
    std::vector<double> latencies;
    for (int i = 0; i < kKeys; ++i) {
        char key = static_cast<char>('a' + i % 26);
        auto start = Clock::now();
        if (!typist.Send(std::string(1, key)) || !typist.ReceiveUntil(std::string(1, key))) return std::nullopt;
        latencies.push_back(Seconds(Clock::now() - start) * 1000);
        if (i % 64 == 63) {
            // Keeps the line short.
            if (!typist.Send("\r") || !typist.ReceiveUntil("\n")) return std::nullopt;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    return EchoFigures{latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back()};
}

// Ctrl-C while `yes` floods an interactive shell: the time until its prompt
// is back, the median of kInterrupts tries, in milliseconds.
std::optional<double> MeasureInterrupt(Typist& typist) {
    if (!typist.ReceiveUntil(kPrompt)) return std::nullopt;
    std::vector<double> times;
    for (int i = 0; i < kInterrupts; ++i) {
        if (!typist.Send("yes\r") || !typist.ReceiveUntil("y\r\ny\r\ny\r\n")) return std::nullopt;
        // Reads the flood a while, as a page would, so every buffer on the
        // way is full when the key comes.
        auto flowing = Clock::now() + std::chrono::milliseconds(50);
        while (Clock::now() < flowing) {
            if (typist.Receive().empty()) return std::nullopt;
        }
        auto start = Clock::now();
        if (!typist.Send("\x03") || !typist.ReceiveUntil(kPrompt)) return std::nullopt;
        times.push_back(Seconds(Clock::now() - start) * 1000);
    }
    return bench::Median(std::move(times));
}

// "min / median / max" of one latency figure over the rounds, in milliseconds to the microsecond.
std::string LatencySpread(std::vector<double> values) { return bench::FormatSpread(std::move(values), 3, {}, 7); }

bool ReportKeystrokes(ServedServer& served, const std::vector<std::string>& environment) {
    const std::string shell = fmt::format("env PS1='{} ' sh -i", kPrompt);
    struct Side {
        std::vector<double> p50, p99, max, interrupt;
    } pane, plain;
    auto record = [](Side& side, Typist& echo, Typist& interrupt) {
        auto figures = MeasureEcho(echo);
        auto interrupted = MeasureInterrupt(interrupt);
        if (!figures || !interrupted) return false;
        side.p50.push_back(figures->p50);
        side.p99.push_back(figures->p99);
        side.max.push_back(figures->max);
        side.interrupt.push_back(*interrupted);
        return true;
    };
    for (int round = 0; round < kKeyRounds; ++round) {
        {
            PaneTypist echo(served, "cat", environment), interrupt(served, shell, environment);
            if (!echo.Ok() || !interrupt.Ok() || !record(pane, echo, interrupt)) {
                std::fprintf(stderr, "bench_terminal: keystrokes through the socket failed\n");
                return false;
            }
        }
        {
            PlainTypist echo("cat", environment), interrupt(shell, environment);
            if (!echo.Ok() || !interrupt.Ok() || !record(plain, echo, interrupt)) {
                std::fprintf(stderr, "bench_terminal: keystrokes on the plain terminal failed\n");
                return false;
            }
        }
    }
    std::printf("keystrokes, ms, min / median / max over %d rounds:\n", kKeyRounds);
    auto line = [](std::string label, const std::vector<double>& socket, const std::vector<double>& pty) {
        std::printf("  %-22s %-29s   %s\n", label.c_str(), socket.empty() ? "through the socket" : LatencySpread(socket).c_str(),
                    pty.empty() ? "plain pty" : LatencySpread(pty).c_str());
    };
    line("", {}, {});
    line(fmt::format("echo p50 ({} keys)", kKeys), pane.p50, plain.p50);
    line("echo p99", pane.p99, plain.p99);
    line("echo max", pane.max, plain.max);
    line(fmt::format("Ctrl-C, median of {}", kInterrupts), pane.interrupt, plain.interrupt);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--page") return RunPage(std::stoi(argv[2]), argv[3], argv[4]);
    if (argc == 4 && std::string_view(argv[1]) == "--plain") return RunPlainReader(std::stoi(argv[2]), argv[3]);
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    int rounds = std::max(5, argc > 2 ? std::stoi(argv[2]) : 7);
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
    auto data = common::ReadFile(file);
    if (!data) return 1;
    const std::string cat = "sh -c 'stty -opost; exec cat " + file + "'";

    // Both sides run from an empty home, so no start-up file of the user's
    // weighs on either.
    std::string home = folder / "home";
    common::testing::MakeFolder(home);
    std::vector<std::string> environment;
    for (const auto& entry : common::CurrentEnvironment()) {
        if (!entry.starts_with("HOME=") && !entry.starts_with("ENV=") && !entry.starts_with("BASH_ENV=")) {
            environment.push_back(entry);
        }
    }
    environment.push_back("HOME=" + home);
    Launch relayed = Command(cat);
    relayed.base_env = environment;

    // 1, 2 and 3 alternate, the first of them turning every round, so a
    // machine busy with other work weighs on all alike.
    ServedServer served;
    Rates raw, socket;
    std::vector<double> ratios;
    std::vector<size_t> frames;  // mean frame size per round
    auto run_raw = [&] {
        auto pty = quilloven::pty::Start(cat, "/", environment, 120, 40);
        if (!pty) return false;
        std::vector<char> buffer(32 * 1024);
        Check check(*data);
        size_t bytes = 0;
        double cpu = ProcessCPUMilliseconds();
        auto start = Clock::now();
        while (true) {
            auto count = (*pty)->Read(buffer);
            if (!count || *count == 0) break;
            check.Add(buffer.data(), *count);
            bytes += *count;
        }
        raw.Add(bytes, Clock::now() - start, check.Identical());
        raw.cpu.push_back(ProcessCPUMilliseconds() - cpu);
        (void)(*pty)->Wait();
        (*pty)->Close();
        return true;
    };
    // The page's side is a program of its own, started afresh each round in
    // a session of its own, as the browser is: it competes with the server
    // for the machine as a separate program, not as threads of the server's
    // process, and it holds no memory shared with this one.
    std::vector<double> client_cpu;
    auto run_socket = [&] {
        std::string id = served.server.Register(relayed);
        double cpu = ProcessCPUMilliseconds();
        auto report = RunReader({"--page", std::to_string(served.server.Port()),
                                 fmt::format("/ws?id={}&token={}&cols=120&rows=40", id, served.server.Token()), file});
        if (!report) return false;
        socket.Add(report->bytes,
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report->seconds)),
                   report->identical);
        socket.cpu.push_back(ProcessCPUMilliseconds() - cpu);
        client_cpu.push_back(report->cpu);
        frames.push_back(report->bytes / std::max<size_t>(1, report->messages));
        return true;
    };
    // The least a relay to another process does: one thread reads the
    // terminal and writes what it gathered to a loopback TCP socket (without
    // delay, as the server's sockets), and a reader program checks what
    // arrives.
    Rates plain;
    std::vector<double> plain_client_cpu;
    auto run_plain = [&] {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0) ::close(listener);
            return false;
        }
        double cpu = ProcessCPUMilliseconds();
        std::thread relay([&] {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto pty = quilloven::pty::Start(cat, "/", environment, 120, 40);
            char started = 0;
            if (pty && ::send(connection, &started, 1, MSG_NOSIGNAL) == 1) {
                // Gathers what the terminal has at once (up to 32 KiB, as
                // the server's frames) into one send.
                std::vector<char> buffer(32 * 1024);
                auto send_all = [&](size_t size) {
                    for (size_t sent = 0; sent < size;) {
                        ssize_t wrote = ::send(connection, buffer.data() + sent, size - sent, MSG_NOSIGNAL);
                        if (wrote < 0 && errno == EINTR) continue;
                        if (wrote <= 0) return false;
                        sent += static_cast<size_t>(wrote);
                    }
                    return true;
                };
                size_t held = 0;
                while (true) {
                    std::span<char> free(buffer.data() + held, buffer.size() - held);
                    auto now = (*pty)->ReadNow(free);
                    if (!now) break;
                    if (!*now) {
                        // Nothing more at once: send what is held, then wait.
                        if (held > 0 && !send_all(std::exchange(held, 0))) break;
                        auto count = (*pty)->Read(buffer);
                        if (!count || *count == 0) break;
                        held = *count;
                    } else if (**now == 0) {
                        break;
                    } else {
                        held += **now;
                    }
                    if (held == buffer.size() && !send_all(std::exchange(held, 0))) break;
                }
                if (held > 0) (void)send_all(held);
            }
            if (pty) {
                (void)(*pty)->Wait();
                (*pty)->Close();
            }
            ::close(connection);
        });
        auto report = RunReader({"--plain", std::to_string(ntohs(address.sin_port)), file});
        ::shutdown(listener, SHUT_RDWR);  // ends an accept the reader never answered
        relay.join();
        ::close(listener);
        if (!report) return false;
        plain.Add(report->bytes,
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report->seconds)),
                  report->identical);
        plain.cpu.push_back(ProcessCPUMilliseconds() - cpu);
        plain_client_cpu.push_back(report->cpu);
        return true;
    };
    std::vector<double> plain_ratios;
    for (int round = 0; round < rounds; ++round) {
        // The order turns every round: raw, socket, plain; socket, plain,
        // raw; plain, raw, socket; ...
        std::function<bool()> sides[] = {run_raw, run_socket, run_plain};
        for (int side = 0; side < 3; ++side) {
            if (!sides[(round + side) % 3]()) {
                std::fprintf(stderr, "bench_terminal: output round %d failed\n", round + 1);
                return 1;
            }
        }
        ratios.push_back(socket.values.back() / raw.values.back() * 100);
        plain_ratios.push_back(plain.values.back() / raw.values.back() * 100);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(plain_ratios.begin(), plain_ratios.end());

    size_t size = data->size();
    data->clear();
    data->shrink_to_fit();

    // 4. Keystrokes, beside the same on a plain pseudo-terminal.
    if (!ReportKeystrokes(served, environment)) return 1;

    // 5. Memory of idle panes.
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

    std::printf("output of %zu bytes, %d alternating rounds, min / median / max:\n", size, rounds);
    std::printf("raw pty read:        %s%s\n", raw.Summary().c_str(), raw.identical ? "" : " (NOT byte-identical)");
    std::printf("through the socket:  %s%s\n", socket.Summary().c_str(),
                socket.identical ? ", byte-identical" : " (NOT byte-identical)");
    std::printf("plain socket relay:  %s%s\n", plain.Summary().c_str(),
                plain.identical ? ", byte-identical" : " (NOT byte-identical)");
    std::printf("CPU per round:       raw reader %s ms; server %s ms + page's side %s ms;\n", Spread(raw.cpu).c_str(),
                Spread(socket.cpu).c_str(), Spread(client_cpu).c_str());
    std::printf("                     plain relay %s ms + its reader %s ms\n", Spread(plain.cpu).c_str(),
                Spread(plain_client_cpu).c_str());
    std::sort(frames.begin(), frames.end());
    std::printf("mean output frame:   %zu / %zu / %zu bytes\n", frames.front(), frames[frames.size() / 2], frames.back());
    std::printf("socket / raw:        %.1f%% / %.1f%% / %.1f%% per round; medians %.1f%%\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back(), 100 * socket.Median() / raw.Median());
    std::printf("plain relay / raw:   %.1f%% / %.1f%% / %.1f%% per round; medians %.1f%%\n", plain_ratios.front(),
                plain_ratios[plain_ratios.size() / 2], plain_ratios.back(), 100 * plain.Median() / raw.Median());
    std::printf("server memory:       %ld KiB before panes, +%ld KiB with 1 pane, +%ld KiB with 20 panes\n", base,
                one - base, twenty - base);
    return 0;
}
