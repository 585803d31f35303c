// The desktop window under Xvfb, for the real tamberlode and for a baseline:
// this program re-run as a bare window of the shared layer that serves a page
// through the same scheme and reports when it has loaded.
//
//   start      from exec to the page's ready signal
//   idle       after a second of idling at the page's usual poll: the resident
//              (RSS) and proportional (PSS) size of the whole process tree,
//              the UI process with WebKit's web and network processes, each
//              process's own figures apart
//   polls      the same program started again with a short status poll: the
//              tree's sizes after 100 warm-up polls and the growth of each
//              process and of the tree over the next 900
//
// The panel's polls are counted where they show outside the process: each
// status answer lists the installed PHP versions, one opening of the PHP
// folder, watched through inotify. The baseline's page polls a canned status
// answer as often and the baseline counts its answers on its output. Rounds
// alternate between the two; min, median and max are printed, with the
// machine's load before and after.
//
//   bench_desktop_window [rounds [poll-ms]]     (default 5 rounds, 20 ms)
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "common/webview/webview.hpp"
#include "common/webview/xvfb_testing.hpp"
#include "fakedesktop/fake_desktop.hpp"
#include "../stats.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kWarmUpPolls = 100;
constexpr long kMeasuredPolls = 900;

// A field of kibibytes ("VmRSS:", "Pss:") from a /proc file; -1 when missing.
long FieldKiB(const std::string& file, std::string_view field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// The processes of the tree rooted at root (itself included), by parent.
std::vector<pid_t> Tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::string stat = common::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
            size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 >= stat.size()) continue;
            // After ") ": the state, then the parent.
            pid_t parent = std::atoi(stat.c_str() + close + 4);
            children[parent].push_back(pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> tree = {root};
    for (size_t at = 0; at < tree.size(); ++at) {
        for (pid_t child : children[tree[at]]) tree.push_back(child);
    }
    return tree;
}

// The role of a process of the tree: the UI process (the root), WebKit's
// web or network process, or another helper.
std::string Role(pid_t pid, pid_t root) {
    if (pid == root) return "ui";
    std::string name(common::TrimSpace(common::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("")));
    if (name.starts_with("WebKitWebProces")) return "web";
    if (name.starts_with("WebKitNetworkPr")) return "network";
    return "other";
}

// RSS and PSS in MiB by role, and of the whole tree ("tree").
struct Usage {
    std::map<std::string, double> rss, pss;
};

std::optional<Usage> TreeUsage(pid_t root) {
    Usage usage;
    for (pid_t pid : Tree(root)) {
        std::string base = "/proc/" + std::to_string(pid);
        long rss = FieldKiB(base + "/status", "VmRSS:");
        long pss = FieldKiB(base + "/smaps_rollup", "Pss:");
        if (rss < 0 || pss < 0) {
            if (pid == root) return std::nullopt;
            continue;  // ended meanwhile
        }
        std::string role = Role(pid, root);
        for (const std::string& key : {role, std::string("tree")}) {
            usage.rss[key] += rss / 1024.0;
            usage.pss[key] += pss / 1024.0;
        }
    }
    return usage;
}

const std::vector<std::string> kRoles = {"tree", "ui", "web", "network"};

// What the baseline's status route answers: the shape of the panel's answer
// for an empty stack.
constexpr const char* kCannedStatus =
    R"({"caddy":false,"mariadb":false,"mailpit":false,"redis":false,"php":[{"version":"8.2","running":false,)"
    R"("port":0}],"projects":[],"caddyConfigError":"","tld":"test","trusted":false})";

// The baseline: a window of the layer on a one-page scheme; prints "ready"
// once the page has loaded and "polled" for each status answer, and idles
// until killed. With a poll interval the page asks for the status as the
// panel's page does: one request at a time, the next poll_ms after the answer.
int Baseline(const std::string& page, int poll_ms) {
    auto loop = common::webview::Loop::Start();
    if (!loop) return 1;
    common::webview::ViewOptions options;
    options.title = "Baseline";
    options.width = 1200;
    options.height = 800;
    options.url = poll_ms > 0 ? "tlpanel://app/?poll=" + std::to_string(poll_ms) : "tlpanel://app/";
    common::webview::SchemeOptions scheme;
    scheme.scheme = "tlpanel";
    scheme.file = [page](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return page;
        return std::nullopt;
    };
    scheme.handler = [](const common::http::Request& request) {
        if (request.path != "/api/status") return common::http::Response::Error(404, "none");
        auto response = common::http::Response::JSON(200, kCannedStatus);
        std::fputs("polled\n", stdout);
        std::fflush(stdout);
        return response;
    };
    options.scheme = scheme;
    options.on_page_ready = [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    };
    auto view = common::webview::View::Create(**loop, std::move(options));
    if (!view) return 1;
    (*view)->Present();
    (*loop)->Run();
    return 0;
}

// Counts the openings of a folder (the folder itself, not what it holds).
class OpenCounter {
public:
    explicit OpenCounter(const std::string& folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    long Count() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) && event->len == 0) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    long count_ = 0;
};

struct Sample {
    std::optional<double> start_ms;
    std::optional<Usage> idle;
};

struct PollSample {
    std::optional<Usage> before;  // after the warm-up polls
    std::optional<Usage> growth;  // over the measured polls
    std::optional<double> poll_ms;  // the measured polls' mean period
};

// A program started for one measurement; killed with its process group at
// the end.
class Run {
public:
    Run(std::vector<std::string> argv, const common::Environment& environment, const std::string& folder) {
        common::SpawnOptions spawn;
        spawn.argv = std::move(argv);
        spawn.environment = environment;
        spawn.working_folder = folder;
        int out = ::open((folder + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        spawn.stdout_fd = out;
        started_ = Clock::now();
        auto pid = common::Spawn(spawn);
        ::close(out);
        if (pid) pid_ = *pid;
    }
    ~Run() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Milliseconds from the start until ready says so; none within 60 s.
    std::optional<double> WaitReady(const std::function<bool()>& ready) {
        while (!ready()) {
            if (Clock::now() - started_ > 60s) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    }
    std::optional<Usage> TreeUsage() const { return ::TreeUsage(pid_); }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// Waits until count() reaches at least target; false after limit.
bool WaitCount(const std::function<long()>& count, long target, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (count() < target) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Sample MeasureStart(Run& run, const std::function<bool()>& ready) {
    Sample sample;
    if (!run.ok()) return sample;
    sample.start_ms = run.WaitReady(ready);
    if (!sample.start_ms) return sample;
    std::this_thread::sleep_for(1s);
    sample.idle = run.TreeUsage();
    return sample;
}

PollSample MeasurePolls(Run& run, const std::function<bool()>& ready, const std::function<long()>& polls) {
    PollSample sample;
    if (!run.ok() || !run.WaitReady(ready)) return sample;
    long first = polls();
    if (!WaitCount(polls, first + kWarmUpPolls, 120s)) return sample;
    sample.before = run.TreeUsage();
    long from = polls();
    auto started = Clock::now();
    if (!WaitCount(polls, from + kMeasuredPolls, 300s)) return sample;
    auto after = run.TreeUsage();
    double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (sample.before && after) {
        Usage growth;
        for (const auto& role : kRoles) {
            growth.rss[role] = after->rss[role] - sample.before->rss[role];
            growth.pss[role] = after->pss[role] - sample.before->pss[role];
        }
        sample.growth = growth;
    }
    sample.poll_ms = took / static_cast<double>(polls() - from);
    return sample;
}

void Print(const char* name, const char* what, std::vector<std::optional<double>> values, const char* unit) {
    std::vector<double> got;
    for (const auto& value : values) {
        if (value) got.push_back(*value);
    }
    if (got.empty()) {
        std::printf("%-18s %-20s no measurement\n", name, what);
        return;
    }
    size_t measured = got.size();
    bench::Spread spread = bench::SpreadOf(std::move(got));
    std::printf("%-18s %-20s min %8.2f  median %8.2f  max %8.2f %s", name, what, spread.min, spread.median, spread.max,
                unit);
    if (measured != values.size()) std::printf("  (%zu of %zu rounds failed)", values.size() - measured, values.size());
    std::printf("\n");
}

void Report(const char* name, const std::vector<Sample>& starts, const std::vector<PollSample>& polls) {
    std::vector<std::optional<double>> start_ms;
    for (const auto& sample : starts) start_ms.push_back(sample.start_ms);
    Print(name, "start", start_ms, "ms");
    // One figure of a usage, per round.
    auto figures = [](const auto& samples, auto member, bool pss, const std::string& role) {
        std::vector<std::optional<double>> values;
        for (const auto& sample : samples) {
            const std::optional<Usage>& usage = sample.*member;
            if (!usage) {
                values.push_back(std::nullopt);
                continue;
            }
            const auto& table = pss ? usage->pss : usage->rss;
            auto found = table.find(role);
            values.push_back(found == table.end() ? 0.0 : found->second);
        }
        return values;
    };
    for (bool pss : {false, true}) {
        for (const auto& role : kRoles) {
            std::string what = std::string("idle ") + (pss ? "PSS " : "RSS ") + role;
            Print(name, what.c_str(), figures(starts, &Sample::idle, pss, role), "MiB");
        }
    }
    for (bool pss : {false, true}) {
        std::string what = std::string(pss ? "PSS" : "RSS") + " tree, warm";
        Print(name, what.c_str(), figures(polls, &PollSample::before, pss, "tree"), "MiB");
    }
    for (bool pss : {false, true}) {
        for (const auto& role : kRoles) {
            std::string what = std::string("growth ") + (pss ? "PSS " : "RSS ") + role;
            Print(name, what.c_str(), figures(polls, &PollSample::growth, pss, role), "MiB");
        }
    }
    std::vector<std::optional<double>> periods;
    for (const auto& sample : polls) periods.push_back(sample.poll_ms);
    Print(name, "poll period", periods, "ms");
}

long CountLines(const std::string& file, std::string_view word) {
    std::string text = common::ReadFile(file).value_or("");
    long count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--baseline") {
        auto page = common::ReadFile(argv[2]);
        return page ? Baseline(*page, argc > 3 ? std::atoi(argv[3]) : 0) : 1;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int poll_ms = argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 1000) : 20;
    common::webview::testing::Xvfb xvfb;
    fakedesktop::FakeDesktop services({"actions,body-markup", true, true});
    if (!xvfb.ok() || !services.ok()) {
        std::fprintf(stderr, "no Xvfb or session bus\n");
        return 1;
    }
    common::testing::TempFolder home;
    ::mkdir((home / "run").c_str(), 0700);
    common::Environment environment = common::MergeEnvironment(
        common::CurrentEnvironment(),
        {"DISPLAY=" + xvfb.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
         "TAMBERLODE_HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home / "run", "XDG_DATA_HOME=" + home / "data",
         "HOME=" + home / "user", "DBUS_SESSION_BUS_ADDRESS=" + services.address()});
    common::Environment polling =
        common::MergeEnvironment(environment, {"TAMBERLODE_STATUS_POLL_MS=" + std::to_string(poll_ms)});
    (void)common::MkdirAll(home / "config");
    (void)common::MkdirAll(home / "bin/php");
    (void)common::WriteFileAtomic(home / "config/tamberlode.yaml", "");
    // The baseline's page: of the panel page's size, polling as it does.
    std::string script = R"(<script>
const every = Number(new URLSearchParams(location.search).get('poll'));
async function poll() {
  try { await (await fetch('/api/status')).json(); } catch (_) {}
  setTimeout(poll, every);
}
if (every >= 10) setTimeout(poll, every);
</script>)";
    (void)common::WriteFileAtomic(home / "page.html",
                                  "<!doctype html><html><body>" + std::string(2000, ' ') + script + "</body></html>");

    std::string log = home / "logs/app.log";
    auto panel_ready = [&](size_t before) {
        return [&log, before] {
            std::string text = common::ReadFile(log).value_or("");
            return text.size() > before && text.find("page ready", before) != std::string::npos;
        };
    };
    auto baseline_ready = [&] { return CountLines(home / "out.log", "ready") > 0; };
    auto baseline_polls = [&] { return CountLines(home / "out.log", "polled"); };

    std::string load_before = common::ReadFile("/proc/loadavg").value_or("?\n");
    std::vector<Sample> panel, baseline;
    std::vector<PollSample> panel_polls, baseline_polls_samples;
    for (int round = 0; round < rounds; ++round) {
        {
            size_t before = common::ReadFile(log).value_or("").size();
            Run run({TAMBERLODE_PATH}, environment, home.path());
            panel.push_back(MeasureStart(run, panel_ready(before)));
        }
        {
            Run run({"/proc/self/exe", "--baseline", home / "page.html"}, environment, home.path());
            baseline.push_back(MeasureStart(run, baseline_ready));
        }
        {
            size_t before = common::ReadFile(log).value_or("").size();
            OpenCounter php_folder(home / "bin/php");
            if (!php_folder.ok()) {
                std::fprintf(stderr, "cannot watch %s\n", (home / "bin/php").c_str());
                return 1;
            }
            Run run({TAMBERLODE_PATH}, polling, home.path());
            panel_polls.push_back(MeasurePolls(run, panel_ready(before), [&] { return php_folder.Count(); }));
        }
        {
            Run run({"/proc/self/exe", "--baseline", home / "page.html", std::to_string(poll_ms)}, environment,
                    home.path());
            baseline_polls_samples.push_back(MeasurePolls(run, baseline_ready, baseline_polls));
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
    }
    std::printf("%d rounds; status poll every %d ms for the growth (%ld warm-up, %ld measured polls)\n", rounds,
                poll_ms, kWarmUpPolls, kMeasuredPolls);
    Report("tamberlode", panel, panel_polls);
    Report("bare layer window", baseline, baseline_polls_samples);
    std::printf("target: growth of the tree <= 2 MiB over %ld polls\n", kMeasuredPolls);
    std::printf("load before: %sload after:  %s", load_before.c_str(),
                common::ReadFile("/proc/loadavg").value_or("?\n").c_str());
    return 0;
}
