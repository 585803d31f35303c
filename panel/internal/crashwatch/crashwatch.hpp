// Notices a managed service or a quick tunnel that dies without being
// stopped. An orderly stop deletes the pid file; a crash leaves it behind with
// dead entries. A pass over the runtime folder reports a pid file only when it
// has seen the same dead content twice in a row, never for what was already
// dead at the first pass, and once per content.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "proc/proc.hpp"

namespace tamberlode::crashwatch {

// One confirmed crash.
struct Crash {
    std::string service;  // the pid file's name without ".pid"
    int dead = 0;         // entries found dead
    int total = 0;        // entries in the file

    bool operator==(const Crash&) const = default;
};

using ReportFunction = std::function<void(const Crash&)>;
using AliveFunction = std::function<bool(const proc::Tracked&)>;

inline constexpr std::chrono::milliseconds kPeriod{5000};

class Watcher {
public:
    // alive answers whether an entry's process still runs.
    Watcher(std::string folder, ReportFunction report, AliveFunction alive);

    // One pass at once, then one every period until stop is requested. Reports
    // are handed to a thread of their own, so a slow report never delays a
    // pass; Run returns once the report in progress (if any) has returned,
    // dropping reports not yet delivered.
    void Run(std::stop_token stop, std::chrono::milliseconds period = kPeriod);

    // One pass; reports are made on the calling thread (outside Run).
    void Tick();

private:
    std::string dir_;
    ReportFunction report_;
    AliveFunction alive_;
    ReportFunction deliver_;  // report_, or the queue of Run
    bool started_ = false;
    std::map<std::string, std::string> known_;    // service → content dealt with
    std::map<std::string, std::string> suspect_;  // service → content seen dead once
};

// A watcher of folder whose aliveness test is proc::IsAlive.
Watcher New(std::string folder, ReportFunction report);

// The display name of a service: "caddy" → "Caddy", "php-8.4" → "PHP 8.4",
// "tunnel-shop" → "The public link for shop", other names unchanged.
std::string Label(std::string_view service);

struct Notification {
    std::string title;
    std::string body;
};
// The notification texts of a crash.
Notification Message(const Crash& crash);

}  // namespace tamberlode::crashwatch
