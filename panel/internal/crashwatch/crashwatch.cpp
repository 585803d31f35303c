/*
 * Each pass compares the pid files of one folder with the processes they list and moves a dead
 * file's content from suspect_ to known_, reporting it on that move. Run repeats the passes on its
 * caller's thread and points deliver_ at a queue that a second thread empties into the report
 * function; outside Run, deliver_ is the report function itself. No lock guards the maps, started_
 * or deliver_, so Tick and Run must not overlap on one Watcher.
 */
#include "crashwatch/crashwatch.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/file.hpp"

namespace tamberlode::crashwatch {

namespace {

constexpr std::string_view kPIDSuffix = ".pid";
constexpr std::string_view kTunnelPrefix = "tunnel-";
constexpr std::string_view kPHPPrefix = "php-";

// Hands crashes from the watching thread to a thread that reports them, so a
// report that takes its time (a desktop notification, say) never holds up a
// pass.
class Deliverer {
public:
    explicit Deliverer(ReportFunction report)
        : report_(std::move(report)), thread_([this](std::stop_token stop) { Loop(stop); }) {}
    // Joining waits for Loop to return, so the report function and whatever it refers to must stay
    // valid until then.
    ~Deliverer() {
        thread_.request_stop();
        thread_.join();
    }

    void Push(const Crash& crash) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(crash);
        }
        ready_.notify_one();
    }

private:
    void Loop(std::stop_token stop) {
        while (true) {
            Crash crash;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
                crash = std::move(queue_.front());
                queue_.pop_front();
            }
            if (report_) report_(crash);
        }
    }

    ReportFunction report_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Crash> queue_;
    std::jthread thread_;  // last: started once the rest exists
};

}  // namespace

// deliver_ copies the member report_, since the parameter has been moved from by then; this relies
// on report_ being declared first.
Watcher::Watcher(std::string folder, ReportFunction report, AliveFunction alive)
    : dir_(std::move(folder)), report_(std::move(report)), alive_(std::move(alive)), deliver_(report_) {}

Watcher New(std::string folder, ReportFunction report) {
    return Watcher(std::move(folder), std::move(report),
                   [](const proc::Tracked& entry) { return proc::IsAlive(entry.pid, entry.start_time); });
}

// Content "101,11,443" alive in pass 1 and dead in pass 2 enters suspect_; dead again in pass 3,
// it moves to known_ and is reported as 1 of 1; pass 4 skips it.
void Watcher::Tick() {
    std::set<std::string> present;
    std::error_code error;
    std::filesystem::directory_iterator it(dir_, error);
    std::vector<std::filesystem::directory_entry> entries;
    if (!error) {
        for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
            if (error) break;
            entries.push_back(*it);
        }
    }
    for (const auto& entry : entries) {
        std::error_code kind_error;
        if (entry.is_directory(kind_error)) continue;
        const std::string name = entry.path().filename().string();
        if (name.size() <= kPIDSuffix.size() || !name.ends_with(kPIDSuffix)) continue;
        const std::string service = name.substr(0, name.size() - kPIDSuffix.size());
        // Noted before the file is read, so one that can't be read or has no entries keeps what
        // the maps hold for it.
        present.insert(service);

        const std::string path = entry.path().string();
        auto content = common::ReadFile(path);
        if (!content) continue;
        auto pids = proc::ReadPIDs(path);
        if (!pids || !pids->found || pids->entries.empty()) continue;

        int dead = 0;
        for (const auto& tracked : pids->entries) {
            if (!alive_ || !alive_(tracked)) ++dead;
        }
        const int total = static_cast<int>(pids->entries.size());

        if (dead == 0) {
            // known_ is left alone, so content once reported stays silent even if its processes
            // look alive in between.
            suspect_.erase(service);
            continue;
        }
        if (auto known = known_.find(service); known != known_.end() && known->second == *content) continue;
        if (!started_) {
            known_[service] = *content;
            continue;
        }
        if (auto suspect = suspect_.find(service); suspect != suspect_.end() && suspect->second == *content) {
            suspect_.erase(suspect);
            // Stored before the delivery, so a report function that throws on this thread doesn't
            // get the same crash again.
            known_[service] = *content;
            if (deliver_) deliver_(Crash{.service = service, .dead = dead, .total = total});
        } else {
            // Also reached when the suspected text differs: a rewritten file starts its count
            // again.
            suspect_[service] = *content;
        }
    }
    std::erase_if(known_, [&](const auto& item) { return !present.contains(item.first); });
    std::erase_if(suspect_, [&](const auto& item) { return !present.contains(item.first); });
    started_ = true;
}

void Watcher::Run(std::stop_token stop, std::chrono::milliseconds period) {
    Deliverer deliverer(report_);
    deliver_ = [&deliverer](const Crash& crash) { deliverer.Push(crash); };
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        Tick();
        // Adding to the deadline, not to the current time, keeps the pace: with a period of 5000
        // ms and a pass of 300 ms, the wait is 4700 ms.
        next += period;
        // A pass that overran its period starts the next one from now.
        if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
        std::unique_lock lock(mutex);
        if (wake.wait_until(lock, stop, next, [] { return false; })) break;
    }
    // The queue ends with this scope, so deliver_ must let go of it first.
    deliver_ = report_;
}

std::string Label(std::string_view service) {
    if (service == "caddy") return "Caddy";
    if (service == "redis") return "Redis";
    if (service == "mailpit") return "Mailpit";
    if (service == "mariadb") return "MariaDB";
    if (service.starts_with(kPHPPrefix)) return "PHP " + std::string(service.substr(kPHPPrefix.size()));
    if (service.starts_with(kTunnelPrefix)) {
        return "The public link for " + std::string(service.substr(kTunnelPrefix.size()));
    }
    return std::string(service);
}

// Tunnels are tested before the counts, so one with 1 of 3 entries dead still gets the tunnel
// text; "php-8.4" with 1 of 2 gets the workers text.
Notification Message(const Crash& crash) {
    const std::string label = Label(crash.service);
    if (crash.service.starts_with(kTunnelPrefix)) {
        return {label + " stopped unexpectedly", "The site is no longer shared. Share it again to get a new link."};
    }
    if (crash.dead < crash.total) {
        return {fmt::format("{}: {} of {} workers stopped unexpectedly", label, crash.dead, crash.total),
                "The rest are still serving sites. The log on the Logs page may show why; Sync starts the missing "
                "ones again."};
    }
    return {label + " stopped unexpectedly",
            "It was running and has exited. Its log on the Logs page may show why; Sync starts it again."};
}

}  // namespace tamberlode::crashwatch
