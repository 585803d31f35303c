// The desktop window's start under Xvfb: from exec to the page's ready
// signal, and the idle resident memory of the program's own process (the web
// engine's processes apart), for the real tamberlode and for a baseline: this
// program re-run as a bare window of the shared layer that serves the same
// page through the same scheme and reports when it has loaded. Rounds
// alternate; min, median and max are printed.
//
//   bench_desktop_window [rounds]     (default 5)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/webview/webview.hpp"
#include "common/webview/xvfb_testing.hpp"
#include "fakedesktop/fake_desktop.hpp"
#include "../stats.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The baseline: a window of the layer on a one-page scheme; prints "ready"
// once the page has loaded, then idles until killed.
int Baseline(const std::string& page) {
    auto loop = common::webview::Loop::Start();
    if (!loop) return 1;
    common::webview::ViewOptions options;
    options.title = "Baseline";
    options.width = 1200;
    options.height = 800;
    options.url = "tlpanel://app/";
    common::webview::SchemeOptions scheme;
    scheme.scheme = "tlpanel";
    scheme.file = [page](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return page;
        return std::nullopt;
    };
    scheme.handler = [](const common::http::Request&) { return common::http::Response::Error(404, "none"); };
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

struct Sample {
    double start_ms = 0;
    long resident_kib = 0;
};

// Runs argv with environment until ready says so; the time to it and the
// resident size after a second of idling; then ends it.
Sample Measure(std::vector<std::string> argv, const common::Environment& environment, const std::string& folder,
               const std::function<bool()>& ready) {
    common::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    spawn.environment = environment;
    spawn.working_folder = folder;
    int out = ::open((folder + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spawn.stdout_fd = out;
    auto started = Clock::now();
    auto pid = common::Spawn(spawn);
    ::close(out);
    Sample sample;
    if (!pid) return sample;
    while (!ready() && Clock::now() - started < 60s) std::this_thread::sleep_for(2ms);
    sample.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::this_thread::sleep_for(1s);
    sample.resident_kib = ResidentKiB(*pid);
    ::kill(-*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return sample;
}

void Report(const char* name, std::vector<Sample> samples) {
    auto print = [&](const char* what, auto value, const char* unit) {
        std::vector<double> values;
        for (const auto& sample : samples) values.push_back(value(sample));
        bench::Spread spread = bench::SpreadOf(std::move(values));
        std::printf("%-22s %-10s min %8.1f  median %8.1f  max %8.1f %s\n", name, what, spread.min, spread.median,
                    spread.max, unit);
    };
    print("start", [](const Sample& s) { return s.start_ms; }, "ms");
    print("idle RSS", [](const Sample& s) { return s.resident_kib / 1024.0; }, "MiB");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--baseline") {
        auto page = common::ReadFile(argv[2]);
        return page ? Baseline(*page) : 1;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
    (void)common::MkdirAll(home / "config");
    (void)common::WriteFileAtomic(home / "config/tamberlode.yaml", "");
    // The baseline shows a page of the panel's size: the panel's own page,
    // as its server answers it.
    std::string page = std::string(2000, ' ');
    (void)common::WriteFileAtomic(home / "page.html", "<!doctype html><html><body>" + page + "</body></html>");

    std::vector<Sample> panel, baseline;
    for (int round = 0; round < rounds; ++round) {
        std::string log = home / "logs/app.log";
        size_t before = common::ReadFile(log).value_or("").size();
        panel.push_back(Measure({TAMBERLODE_PATH}, environment, home.path(), [&] {
            std::string text = common::ReadFile(log).value_or("");
            return text.size() > before && text.find("page ready", before) != std::string::npos;
        }));
        baseline.push_back(Measure({"/proc/self/exe", "--baseline", home / "page.html"}, environment, home.path(), [&] {
            return common::ReadFile(home / "out.log").value_or("").find("ready") != std::string::npos;
        }));
    }
    Report("tamberlode", panel);
    Report("bare layer window", baseline);
    return 0;
}
