// The status document the page polls, at 100 projects on the running stack
// (Caddy, PHP-FPM 8.2, MariaDB, Redis): GET /api/status through the control
// API's route table (Server::Handler, Router::Serve) against a baseline that
// reads the same facts directly (the manifest loaded, each service's pid file
// read and its process checked, each project folder opened and its WordPress
// version file read, the same JSON shape written), with no route table and
// none of the document's other fields. Rounds alternate which goes first;
// each is 100 warm-up and 1,000 measured polls; p50 and p99 per round, then
// min/median/max over the rounds.
//
// Then the same while full syncs (POST /api/sync) run back to back in another
// thread, and the number of programs the polls ran: the search path holds
// only stand-ins for every tool the stack uses, each leaving a mark when run.
//
// Up to 100 projects the stack is synced with every project in the manifest.
// Beyond that a full sync takes minutes (about half an hour at 1,000), so the
// stack is synced with the fixture's project alone and the other projects
// are added to the manifest after it, their folders laid out the same way:
// the status reads only the manifest, the services' pid files and processes,
// the leaf certificate's presence and the project folders, which are then as
// a full sync would leave them; the syncs during the polls are left out.
//
// Usage: bench_api [rounds, at least 5] [projects, default 100]   (root; runs
// itself in a private network namespace through tests/netns-run, for the
// real ports)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../netns.hpp"
#include "../projects.hpp"
#include "../stats.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using common::path::Join;
namespace webui = tamberlode::webui;
namespace manifest = tamberlode::manifest;

constexpr int kWarmUp = 100;
constexpr int kMostSynced = 100;
constexpr int kPolls = 1000;

void writeFile(const std::string& path, std::string_view text, std::filesystem::perms mode = std::filesystem::perms(0644)) {
    (void)common::MkdirAll(common::path::Dir(path));
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
}

std::string spread(std::vector<double> values) { return bench::FormatSpread(std::move(values), 3, "ms"); }

bool serviceAlive(const std::string& manifest_path, const std::string& service) {
    auto first = tamberlode::proc::ReadPID(tamberlode::paths::PIDFile(manifest_path, service));
    return first && first->found && tamberlode::proc::IsAlive(first->pid, first->start_time);
}

// At most 64 KiB of a regular file, not following a final link.
std::string boundedRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.resize(64 * 1024);
        ssize_t got = ::read(fd, text.data(), text.size());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(fd);
    return text;
}

// The baseline: the facts of the document read directly.
std::string directStatus(const std::string& manifest_path) {
    auto loaded = manifest::Load(manifest_path);
    if (!loaded) std::exit(1);
    common::Json status = common::Json::object();
    for (const char* service : {"caddy", "mariadb", "mailpit", "redis"}) status[service] = serviceAlive(manifest_path, service);
    std::map<std::string, bool> php;
    common::Json projects = common::Json::array();
    for (const auto& [name, project] : loaded->projects) {
        if (!php.contains(project.php)) php[project.php] = serviceAlive(manifest_path, "php-" + project.php);
        const std::string root = tamberlode::projects::ProjectFolder(manifest_path, project.root);
        bool empty = true;
        if (DIR* folder = ::opendir(root.c_str())) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] != '.') {
                    empty = false;
                    break;
                }
            }
            ::closedir(folder);
        }
        std::string version = boundedRead(Join(root, "wp-includes/version.php"));
        common::Json entry = {{"name", name}, {"host", project.host}, {"url", "https://" + project.host},
                              {"php", project.php}, {"running", status["caddy"].get<bool>() && php[project.php]},
                              {"wordpress", !version.empty()}, {"empty", empty}};
        if (auto at = version.find("$wp_version = '"); at != std::string::npos) {
            entry["wordpressVersion"] = version.substr(at + 15, version.find('\'', at + 15) - at - 15);
        }
        projects.push_back(std::move(entry));
    }
    status["projects"] = std::move(projects);
    return status.dump();
}

}  // namespace

int main(int argc, char** argv) {
    if (int entered = bench::EnterPrivateNamespace(argc, argv)) return entered;
    const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    const int project_count = std::max(1, argc > 2 ? std::atoi(argv[2]) : 100);
    char pattern[] = "/tmp/tl-bench-api-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    auto prepared = stacktest::Prepare(home);
    if (!prepared) {
        fmt::print(stderr, "prepare: {}\n", prepared.error().Message());
        return 1;
    }
    const auto stack = *prepared;
    tamberlode::reconcile::Platform platform;
    platform.mysql_socket_link = stack.mysql_socket_link;
    tamberlode::reconcile::SetPlatform(platform);

    // More projects beside "shop": a third WordPress sites, a third with a
    // plain index.php, a third with no folder yet.
    auto grow = [&] {
        return bench::AddProjectCopies(stack.manifest, home, project_count, "www", [](int i, const std::string& folder) {
            if (i % 3 == 0) return;
            (void)common::MkdirAll(Join(folder, "wp-includes"));
            if (i % 3 == 1) {
                writeFile(Join(folder, "wp-includes/version.php"), "<?php\n$wp_version = '6.5.2';\n");
                writeFile(Join(folder, "wp-config.php"), "<?php\n");
            } else {
                writeFile(Join(folder, "index.php"), "<?php echo 1;\n");
            }
        });
    };
    const bool sync_all = project_count <= kMostSynced;
    if (sync_all && !grow()) return 1;

    webui::Server server;
    server.ManifestPath = stack.manifest;
    auto router = server.Handler();
    auto call = [&](std::string_view method, std::string_view target) {
        return router.Serve(common::http::Request::Make(method, target, ""));
    };
    auto cleanup = [&] {
        if (auto loaded = manifest::Load(stack.manifest)) (void)tamberlode::reconcile::Stop(*loaded);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    };
    auto synced = call("POST", "/api/sync");
    if (synced.status != 200 || synced.body.find("Sync complete.") == std::string::npos) {
        fmt::print(stderr, "sync: {}\n", synced.body);
        cleanup();
        return 1;
    }
    if (!sync_all && !grow()) {
        cleanup();
        return 1;
    }
    auto first = common::Json::parse(call("GET", "/api/status").body);
    int running = 0;
    for (const auto& project : first["projects"]) running += project["running"].get<bool>();
    for (const char* key : {"caddy", "mariadb", "redis"}) {
        if (!first[key].get<bool>()) {
            fmt::print(stderr, "{} is not running: {}\n", key, first.dump());
            cleanup();
            return 1;
        }
    }

    // Every tool the stack or a diagnosis could run, as a stand-in that marks.
    const std::string bin = Join(home, "marking-bin");
    const std::string mark = Join(home, "ran");
    for (std::string tool : {"caddy", "php", "php-fpm", "php-fpm8.2", "php8.2", "mariadb", "mariadbd", "mysqld",
                             "mariadb-admin", "redis-server", "redis-cli", "mailpit", "git", "sh", "bash", "ps", "pgrep",
                             "ss", "lsof", "id", "node", "wp", "composer", "curl", "openssl", "certutil", "security"}) {
        writeFile(Join(bin, tool), "#!/bin/sh\necho \"$0\" >> " + mark + "\n", std::filesystem::perms(0755));
    }

    auto poll = [&](bool through_api) {
        auto start = Clock::now();
        if (through_api) {
            auto response = call("GET", "/api/status");
            if (response.status != 200) std::exit(1);
        } else {
            (void)directStatus(stack.manifest);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    struct Figures {
        std::vector<double> p50, p99;
    };
    auto measure = [&](Figures& api, Figures& direct) {
        for (int round = 0; round < rounds; ++round) {
            for (int pass = 0; pass < 2; ++pass) {
                const bool through_api = (round + pass) % 2 == 0;
                std::vector<double> times;
                for (int i = 0; i < kWarmUp + kPolls; ++i) {
                    double ms = poll(through_api);
                    if (i >= kWarmUp) times.push_back(ms);
                }
                auto& figures = through_api ? api : direct;
                figures.p50.push_back(bench::Percentile(times, 0.5));
                figures.p99.push_back(bench::Percentile(times, 0.99));
            }
        }
    };

    const char* old_path = ::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", bin.c_str(), 1);
    Figures rest_api, rest_direct;
    measure(rest_api, rest_direct);
    ::setenv("PATH", saved_path.c_str(), 1);
    const std::string marks = common::ReadFile(mark).value_or("");
    const long programs = std::count(marks.begin(), marks.end(), '\n');

    // Full syncs back to back in another thread while the polls run.
    std::atomic<bool> done = false;
    std::atomic<int> syncs = 0, failed = 0;
    std::vector<double> sync_ms;
    std::thread syncing([&] {
        while (sync_all && !done) {
            auto start = Clock::now();
            auto response = call("POST", "/api/sync");
            sync_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (response.status != 200 || response.body.find("Sync complete.") == std::string::npos) {
                ++failed;
                fmt::print(stderr, "sync during the polls: {}\n", response.body);
            }
            ++syncs;
        }
    });
    Figures sync_api, sync_direct;
    if (sync_all) measure(sync_api, sync_direct);
    done = true;
    syncing.join();

    fmt::print("GET /api/status, {} projects ({} running) on the running stack, {} rounds of {} warm-up + {} polls,\n"
               "min / median / max over the rounds\n",
               project_count, running, rounds, kWarmUp, kPolls);
    fmt::print("  at rest:\n");
    fmt::print("    Router::Serve         p50 {}   p99 {}\n", spread(rest_api.p50), spread(rest_api.p99));
    fmt::print("    direct reads          p50 {}   p99 {}\n", spread(rest_direct.p50), spread(rest_direct.p99));
    fmt::print("    programs run during the {} polls: {}\n", rounds * 2 * (kWarmUp + kPolls), programs);
    if (programs) fmt::print("{}", marks);
    if (sync_all) {
        fmt::print("  while full syncs run back to back ({} syncs, {} failed, each {}):\n", syncs.load(),
                   failed.load(), sync_ms.empty() ? std::string("-") : spread(sync_ms));
        fmt::print("    Router::Serve         p50 {}   p99 {}\n", spread(sync_api.p50), spread(sync_api.p99));
        fmt::print("    direct reads          p50 {}   p99 {}\n", spread(sync_direct.p50), spread(sync_direct.p99));
    } else {
        fmt::print("  synced with one project, the other {} added after it; no syncs during the polls\n",
                   project_count - 1);
    }
    cleanup();
    return programs == 0 && failed == 0 ? 0 : 1;
}
