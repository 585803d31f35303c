// When a started service counts as up: it listens on each of its ports (and
// MariaDB on its socket too). The syncs check a service's ports before they
// start it and wait, with a limit, until what they started is up, so that
// "Sync complete." is never said over a dead service or a port another
// program answers on.

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "proc/sockets.hpp"
#include "reconcile/internal.hpp"

namespace tamberlode::reconcile {
namespace {

constexpr std::string_view kLogHeader = "--- Tamberlode: started ";
constexpr auto kReadyPollInterval = std::chrono::milliseconds(10);

// The log's lines since the last start header.
std::vector<std::string_view> LinesOfLastStart(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = common::TrimSpace(text.substr(start, end - start));
        if (line.starts_with(kLogHeader)) {
            lines.clear();
        } else if (!line.empty()) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// "msg: error" of a JSON log line at level error or worse; "" for any other line.
std::string JSONErrorLine(std::string_view line) {
    if (!line.starts_with('{')) return "";
    auto parsed = common::ParseJson(line);
    if (!parsed || !parsed->is_object()) return "";
    auto text_of = [&](const char* key) -> std::string {
        auto found = parsed->find(key);
        return found != parsed->end() && found->is_string() ? found->get<std::string>() : "";
    };
    std::string level = text_of("level");
    if (level != "error" && level != "fatal" && level != "panic") return "";
    std::string message = text_of("msg"), error = text_of("error");
    if (message.empty()) return error;
    return error.empty() ? message : message + ": " + error;
}

}  // namespace

std::string causeLine(std::string_view log_text) {
    auto lines = LinesOfLastStart(log_text);
    if (lines.empty()) return "";
    // Caddy's last word before it exits ("Error: loading initial config: ...")
    // may be followed by lines its other tasks write while it stops.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->starts_with("Error: ")) return std::string(*line);
    }
    for (auto line : lines) {
        if (auto error = JSONErrorLine(line); !error.empty()) return error;
    }
    // MariaDB ("[ERROR] Can't start server: ...", then "[ERROR] Aborting") and
    // php-fpm ("ERROR: unable to bind ...", then "ERROR: FPM initialization
    // failed") say the cause first.
    for (auto line : lines) {
        if (line.find("[ERROR]") != std::string_view::npos || line.find("ERROR: ") != std::string_view::npos) {
            return std::string(line);
        }
    }
    return std::string(lines.back());
}

std::string serviceTitle(std::string_view service) {
    if (service.starts_with("php-")) return "PHP " + std::string(service.substr(4));
    return std::string(service);
}

common::Status checkPortsFree(std::string_view service, const std::vector<int>& ports,
                              const std::vector<std::string>& addresses) {
    for (int port : ports) {
        if (auto free = proc::CheckPortFree(port, addresses, CurrentPlatform().port_release_wait); !free) {
            return common::Fail(common::Wrapf(free.error(), "starting {}", serviceTitle(service)));
        }
    }
    return {};
}

common::Status waitUntilUp(const manifest::Manifest& manifest, const std::vector<Awaited>& started) {
    struct Pending {
        const Awaited* awaited;
        proc::FirstPID first;
        std::chrono::steady_clock::time_point deadline;
        bool up = false;
    };
    const auto now = std::chrono::steady_clock::now();
    std::vector<Pending> pending;
    for (const auto& awaited : started) {
        auto first = proc::ReadPID(paths::PIDFile(manifest.Path(), awaited.service));
        if (!first || !first->found) continue;
        pending.push_back(Pending{&awaited, *first, now + awaited.limit});
    }
    auto listens = [](const Pending& entry) {
        for (int port : entry.awaited->ports) {
            if (!proc::ListensOnPort(entry.first.pid, port)) return false;
        }
        return entry.awaited->socket.empty() || proc::ListensOnSocket(entry.first.pid, entry.awaited->socket);
    };
    for (;;) {
        bool all_up = true;
        for (auto& entry : pending) {
            if (entry.up) continue;
            const Awaited& awaited = *entry.awaited;
            const std::string title = serviceTitle(awaited.service);
            const std::string log = paths::LogFile(manifest.Path(), awaited.service);
            if (!proc::IsAlive(entry.first.pid, entry.first.start_time)) {
                std::string cause = causeLine(common::ReadFile(log).value_or(""));
                return common::Fail(common::Errorf("starting {0}: {0} stopped right after it started{1}{2} (log: {3})",
                                                   title, cause.empty() ? "" : ": ", cause, log));
            }
            if (listens(entry)) {
                entry.up = true;
                continue;
            }
            if (std::chrono::steady_clock::now() >= entry.deadline) {
                std::vector<std::string> where;
                for (int port : awaited.ports) where.push_back(fmt::format("port {}", port));
                if (!awaited.socket.empty()) where.push_back("socket " + awaited.socket);
                return common::Fail(common::Errorf(
                    "starting {}: {} is running but did not accept connections on {} within {} (log: {})", title,
                    title, common::Join(where, " and "), common::FormatDuration(awaited.limit), log));
            }
            all_up = false;
        }
        if (all_up) return {};
        std::this_thread::sleep_for(kReadyPollInterval);
    }
}

}  // namespace tamberlode::reconcile
