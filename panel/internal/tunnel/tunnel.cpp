/*
 * Runs one cloudflared process per project and learns its public address by polling the process's
 * log. Start takes the project's lock file, launches the process and waits in awaitURL; if no
 * address comes, it kills the process again. The other calls work from the pid file and the log
 * each time, so they need no earlier Start in the same process. Project names are checked before
 * they become file names. The wait and the address pattern are shared by the whole process and
 * guarded by one mutex.
 */
#include "tunnel/tunnel.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"

namespace tamberlode::tunnel {

namespace {

constexpr std::chrono::milliseconds kPollInterval{250};

// Demands at least one character and allows no dot or slash, so a name such as "../x" cannot lead
// out of the folder.
const RE2& ProjectPattern() {
    static const RE2 pattern("^[a-zA-Z0-9_-]+$");
    return pattern;
}

// QuoteMeta makes the domain's dots literal; otherwise "trycloudflarexcom" would match too. The
// outer parentheses form the group FindURL reads.
std::unique_ptr<RE2> MakeAddressPattern(std::string_view domain) {
    return std::make_unique<RE2>("(https://[a-z0-9-]+\\." + RE2::QuoteMeta(std::string(domain)) + ")");
}

// The pattern is a shared pointer so that a search still using the old one keeps it alive while
// SetAddressDomain puts in another.
struct Settings {
    std::mutex mutex;
    std::chrono::milliseconds wait = kURLWait;
    std::shared_ptr<const RE2> address = MakeAddressPattern(kQuickTunnelDomain);
};

Settings& CurrentSettings() {
    static Settings settings;
    return settings;
}

std::shared_ptr<const RE2> AddressPattern() {
    std::lock_guard lock(CurrentSettings().mutex);
    return CurrentSettings().address;
}

std::chrono::milliseconds URLWait() {
    std::lock_guard lock(CurrentSettings().mutex);
    return CurrentSettings().wait;
}

std::string Name(std::string_view project) { return "tunnel-" + std::string(project); }

common::Error InvalidName(std::string_view project) {
    return common::Errorf("invalid project name {}", common::Quote(project));
}

// The first address in the log; empty when it holds none or cannot be read.
std::string readURL(const std::string& log) {
    auto text = common::ReadFile(log);
    return text ? FindURL(*text) : std::string();
}

// Both fields at their defaults mean the limit passed while the process was still alive.
struct Awaited {
    std::string url;
    bool exited = false;  // the process ended without an address
};

// Polls the log until it shows an address, the limit passes or the process
// (pid, start time) is gone: a cloudflared that exited will never print one.
Awaited awaitURL(const std::string& log, std::chrono::milliseconds limit, int pid, int64_t start_time) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Read before the log on purpose. A process that prints its address and exits between the
        // two steps is then still found by the log read; in the opposite order the address would
        // be missed.
        const bool alive = proc::IsAlive(pid, start_time);
        if (std::string url = readURL(log); !url.empty()) return {.url = url};
        if (!alive) return {.exited = true};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {};
        // Never sleeps past the deadline: with a limit of 600 ms the log is read at about 0, 250,
        // 500 and 600 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
}

}  // namespace

common::Json ToJSON(const Active& active) {
    return common::Json{{"project", active.project}, {"url", active.url}};
}

bool IsValidProjectName(std::string_view project) { return RE2::FullMatch(project, ProjectPattern()); }

std::string FindURL(std::string_view text) {
    std::string url;
    if (!RE2::PartialMatch(text, *AddressPattern(), &url)) return {};
    return url;
}

void SetURLWait(std::chrono::milliseconds limit) {
    std::lock_guard lock(CurrentSettings().mutex);
    CurrentSettings().wait = limit;
}

void SetAddressDomain(std::string_view domain) {
    auto pattern = MakeAddressPattern(domain);
    std::lock_guard lock(CurrentSettings().mutex);
    CurrentSettings().address = std::move(pattern);
}

bool IsActive(const std::string& manifest, const std::string& project) {
    // Only checked names ever become file names.
    if (!IsValidProjectName(project)) return false;
    // The start time goes along with the pid because the system reuses pids.
    auto first = proc::ReadPID(paths::PIDFile(manifest, Name(project)));
    return first && first->found && proc::IsAlive(first->pid, first->start_time);
}

common::Result<std::string> Start(const std::string& manifest, const std::string& project, const std::string& host,
                                  const std::string& scheme) {
    if (!IsValidProjectName(project)) return common::Fail(InvalidName(project));
    const std::string pid_file = paths::PIDFile(manifest, Name(project));
    const std::string log_file = paths::LogFile(manifest, Name(project));

    // Held until the address is known or the tunnel is stopped again, so a
    // second start waits and then finds this tunnel running.
    auto lock = common::FileLock::Acquire(common::path::Join(paths::Runtime(manifest), Name(project) + ".lock"));
    if (!lock) return common::Fail(common::Wrap("locking the tunnel", lock.error()));

    // Checked under the lock; before it, two starts could both see no tunnel and both launch one.
    if (IsActive(manifest, project)) {
        return common::Fail(common::Errorf("a tunnel for {} is already running", common::Quote(project)));
    }
    const std::string cloudflared = TRY(proc::CloudflaredBinaryPath());

    std::vector<std::string> arguments = {"tunnel", "--url"};
    // The target is a bare loopback address, so the site's host name has to be passed separately,
    // for HTTPS also as the TLS server name. Each value is an argument of its own, so a host
    // containing spaces is not split.
    if (scheme == "https") {
        arguments.insert(arguments.end(), {"https://127.0.0.1:443", "--http-host-header", host,
                                           "--origin-server-name", host, "--no-tls-verify"});
    } else {
        arguments.insert(arguments.end(), {"http://127.0.0.1:80", "--http-host-header", host});
    }
    // Without append the log starts empty, so an address left by an earlier tunnel cannot be taken
    // for the new one.
    const pid_t pid = TRY(proc::Start(cloudflared, arguments, pid_file, log_file, /*append=*/false, {}));
    const auto first = proc::ReadPID(pid_file);
    // 0 when the pid file cannot be read or names another process.
    const int64_t start_time = first && first->found && first->pid == pid ? first->start_time : 0;

    const auto limit = URLWait();
    const Awaited awaited = awaitURL(log_file, limit, pid, start_time);
    if (!awaited.url.empty()) return awaited.url;
    // Nothing of a tunnel whose address never came may keep running; its
    // log stays for the user.
    (void)proc::KillTracked(pid_file);
    if (awaited.exited) {
        return common::Fail(common::Error("cloudflared exited before reporting a tunnel URL — check the tunnel log"));
    }
    return common::Fail(common::Errorf("cloudflared did not report a tunnel URL within {} — check the tunnel log",
                                       common::FormatDuration(limit)));
}

// Takes no lock, so it need not wait for a Start in progress. A Start still without an address
// then finds its process gone and reports an early exit.
common::Status Stop(const std::string& manifest, const std::string& project) {
    if (!IsValidProjectName(project)) return common::Fail(InvalidName(project));
    return proc::KillTracked(paths::PIDFile(manifest, Name(project)));
}

std::string URL(const std::string& manifest, const std::string& project) {
    if (!IsActive(manifest, project)) return {};
    return readURL(paths::LogFile(manifest, Name(project)));
}

std::vector<Active> List(const std::string& manifest, const std::vector<std::string>& projects) {
    std::vector<Active> active;
    for (const auto& project : projects) {
        // URL checks again whether the tunnel is active, so one that ends between the two calls is
        // listed with an empty address.
        if (IsActive(manifest, project)) active.push_back({.project = project, .url = URL(manifest, project)});
    }
    return active;
}

}  // namespace tamberlode::tunnel
