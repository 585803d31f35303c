// The full and the light sync, and the start routines they share with the
// single-service actions.

#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "paths/paths.hpp"
#include "proc/discovery.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "projects/projects.hpp"
#include "reconcile/internal.hpp"
#include "settings/settings.hpp"
#include "sysinfo/sysinfo.hpp"

namespace tamberlode::reconcile {
namespace {

using common::Fail;
using common::Status;

constexpr int kMariaDBPort = 3306;
constexpr int kMailpitSMTPPort = 1025;
constexpr int kMailpitWebPort = 8025;
constexpr std::string_view kMailpitWebRoot = "/mailpit/";
constexpr int kRedisPort = 6379;
constexpr std::uintmax_t kSiteLogRotateBytes = 10 * 1024 * 1024;

std::string PIDFile(const manifest::Manifest& manifest, std::string_view service) {
    return paths::PIDFile(manifest.Path(), service);
}
std::string LogFile(const manifest::Manifest& manifest, std::string_view service) {
    return paths::LogFile(manifest.Path(), service);
}

// FPM masters per pool of a version.
generate::WorkersFunction UpstreamsOf(const manifest::Manifest& manifest) {
    return [&manifest](std::string_view version) { return proc::PHPProcessesPerPool(manifest.WorkersFor(version)); };
}

int SMTPPort() { return proc::MailpitBinaryPath() ? kMailpitSMTPPort : 0; }

Status MakeFolder(const std::string& folder) {
    if (auto made = common::MkdirAll(folder, 0755); !made) {
        return Fail(common::Wrapf(made.error(), "creating {}", folder));
    }
    return {};
}

Status startPHPPool(const manifest::Manifest& manifest, const std::string& version, int port) {
    std::string service = "php-" + version;
    return proc::StartPHP(proc::PHPRoot(), version, port, manifest.WorkersFor(version), PIDFile(manifest, service),
                          LogFile(manifest, service), paths::PHPFPM(manifest.Path()), SMTPPort());
}

Status startPHP(const manifest::Manifest& manifest, const generate::BasePortMap& ports) {
    for (const auto& [version, port] : ports) TRY(startPHPPool(manifest, version, port));
    return {};
}

Status restartPHPPools(const manifest::Manifest& manifest, const generate::BasePortMap& ports) {
    for (const auto& [version, port] : ports) TRY(proc::KillTracked(PIDFile(manifest, "php-" + version)));
    return {};
}

// The ports of the pid file's living entries.
std::vector<int> alivePorts(const std::string& pid_file) {
    std::vector<int> ports;
    auto read = proc::ReadPIDs(pid_file);
    if (!read) return ports;
    for (const auto& entry : read->entries) {
        if (proc::IsAlive(entry.pid, entry.start_time)) ports.push_back(entry.port);
    }
    return ports;
}

Status ensurePHPRunning(const manifest::Manifest& manifest, const generate::BasePortMap& ports) {
    for (const auto& [version, port] : ports) {
        std::string pid_file = PIDFile(manifest, "php-" + version);
        auto alive = alivePorts(pid_file);
        bool serving = !alive.empty() && std::ranges::all_of(alive, [port](int p) { return p == port; });
        if (serving) continue;
        TRY(proc::KillTracked(pid_file));
        TRY(startPHPPool(manifest, version, port));
    }
    return {};
}

bool MariaDBWanted(const manifest::Manifest& manifest) {
    return !manifest.projects.empty() || proc::MariaDBInstalled();
}

Status ensureMariaDBRunning(const manifest::Manifest& manifest) {
    if (!MariaDBWanted(manifest) || trackedAlive(PIDFile(manifest, "mariadb"))) return {};
    return startMariaDB(manifest);
}

Status ensureMailpitRunning(const manifest::Manifest& manifest) {
    if (!proc::MailpitBinaryPath() || trackedAlive(PIDFile(manifest, "mailpit"))) return {};
    return startMailpit(manifest);
}

Status ensureRedisRunning(const manifest::Manifest& manifest) {
    if (!proc::RedisInstalled() || trackedAlive(PIDFile(manifest, "redis"))) return {};
    return startRedis(manifest);
}

common::Result<std::optional<generate::PhpMyAdminConfig>> phpMyAdminConfig(const manifest::Manifest& manifest,
                                                                           const generate::BasePortMap& ports) {
    std::string root = proc::PhpMyAdminRoot();
    if (!proc::PhpMyAdminInstalled(root)) return std::nullopt;
    auto served = generate::PhpMyAdminPorts(ports, UpstreamsOf(manifest));
    if (!served) return std::nullopt;
    if (auto configured = proc::EnsurePhpMyAdminConfig(root, kMariaDBPort); !configured) {
        return Fail(common::Wrap("configuring phpMyAdmin", configured.error()));
    }
    return generate::PhpMyAdminConfig{root, *served};
}

std::optional<generate::LocalhostConfig> localhostConfig(const manifest::Manifest& manifest,
                                                         const generate::BasePortMap& ports) {
    if (manifest.Path().empty()) return std::nullopt;
    auto served = generate::PhpMyAdminPorts(ports, UpstreamsOf(manifest));
    return generate::LocalhostConfig{paths::WWW(manifest.Path()), served.value_or(std::vector<int>{})};
}

}  // namespace

// ---- Shared routines ---------------------------------------------------------------

bool IsServiceName(std::string_view name) {
    if (name == "caddy" || name == "mariadb" || name == "mailpit" || name == "redis") return true;
    if (!name.starts_with("php-")) return false;
    std::string_view version = name.substr(4);
    auto parts = common::Split(version, '.');
    if (parts.empty() || parts.size() > 3) return false;
    return std::ranges::all_of(parts, [](const std::string& part) {
        return !part.empty() && part.size() <= 9 &&
               std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    });
}

bool trackedAlive(const std::string& pid_file) {
    auto first = proc::ReadPID(pid_file);
    return first && first->found && proc::IsAlive(first->pid, first->start_time);
}

generate::BasePortMap activePorts(const manifest::Manifest& manifest) {
    std::vector<std::string> extra;
    if (manifest.projects.empty()) {
        std::string branch = proc::LatestInstalledPHPBranch(proc::PHPRoot());
        if (!branch.empty()) extra.push_back(branch);
    }
    return generate::PortMap(manifest, extra);
}

common::Status detectNewProjects(manifest::Manifest& manifest, const Progress& progress) {
    Report(progress, "Checking for new projects...");
    auto detected = projects::DetectNewProjects(manifest);
    if (!detected) return Fail(common::Wrap("detecting new projects", detected.error()));
    for (const auto& problem : detected->problems) Report(progress, "Warning: " + problem);
    if (!detected->added.empty()) Report(progress, "Added: " + common::Join(detected->added, ", "));
    return {};
}

void rotateSiteLog(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) <= kSiteLogRotateBytes) return;
    (void)std::rename(file.c_str(), (file + ".1").c_str());
}

common::Result<generate::TLSFiles> EnsureCerts(const manifest::Manifest& manifest) {
    std::string ssl = paths::SSL(manifest.Path());
    auto ca = certs::EnsureCA(ssl);
    if (!ca) return Fail(common::Wrap("generating local CA", ca.error()));
    auto leaf = certs::EnsureLeaf(ssl, *ca, certs::ProjectHosts(manifest));
    if (!leaf) return Fail(common::Wrap("generating leaf cert", leaf.error()));
    return generate::TLSFiles{leaf->certificate, leaf->key};
}

namespace {

// Whether the loopback interface has its IPv6 address (the line of ::1 in
// the kernel's address table).
bool HasIPv6Loopback() {
    auto table = common::ReadFile(CurrentPlatform().ipv6_addresses);
    if (!table) return false;
    for (const auto& line : common::Split(*table, '\n')) {
        auto fields = common::Fields(line);
        if (!fields.empty() && fields[0] == "00000000000000000000000000000001") return true;
    }
    return false;
}

// The manifest without the projects whose roots may not be served (each
// named in a warning line), or nothing when every root may be.
std::optional<manifest::Manifest> withoutRefusedRoots(const manifest::Manifest& manifest, const Progress& progress) {
    if (manifest.Path().empty()) return std::nullopt;
    const std::string home = paths::Root(manifest.Path());
    std::optional<manifest::Manifest> served;
    for (const auto& [name, project] : manifest.projects) {
        auto checked = projects::CheckRoot(home, project.root);
        // A Laravel project is served from its public folder, which may be a link.
        if (checked) checked = projects::CheckRoot(home, manifest::DocumentRoot(home, project));
        if (checked) continue;
        Report(progress, fmt::format("Warning: project {} is not served: {}", common::Quote(name),
                                     checked.error().Message()));
        if (!served) served = manifest;
        served->projects.erase(name);
    }
    return served;
}

}  // namespace

common::Status writeCaddyfile(const manifest::Manifest& manifest, const Progress& progress) {
    const std::string& path = manifest.Path();
    TRY(MakeFolder(paths::Config(path)));
    if (!path.empty()) {
        TRY(MakeFolder(paths::WWW(path)));
        for (const auto& name : manifest.SortedNames()) {
            TRY(MakeFolder(paths::SiteLogDir(path, name)));
            rotateSiteLog(paths::SitePHPErrorLog(path, name));
        }
    }
    auto tls = TRY(EnsureCerts(manifest));
    auto ports = activePorts(manifest);
    auto phpmyadmin = TRY(phpMyAdminConfig(manifest, ports));
    auto port_function = generate::PortFunc(ports, UpstreamsOf(manifest));
    auto localhost = localhostConfig(manifest, ports);
    std::optional<int> mailpit_port;
    if (proc::MailpitBinaryPath()) mailpit_port = kMailpitWebPort;
    auto served = withoutRefusedRoots(manifest, progress);
    std::string text = generate::Caddyfile(served ? *served : manifest, port_function, tls, localhost, phpmyadmin,
                                           mailpit_port, HasIPv6Loopback());
    return installCaddyfile(manifest, text, progress);
}

namespace {

constexpr int kCaddyHTTPSPort = 443;

// True when process pid holds a listening TCP socket on port (IPv4 or IPv6),
// read from the socket tables of its own network namespace and its descriptors.
bool holdsListener(int pid, int port) {
    std::set<std::string, std::less<>> listening;
    std::string port_hex = fmt::format("{:04X}", port);
    for (const char* table : {"tcp", "tcp6"}) {
        auto text = common::ReadFile(fmt::format("/proc/{}/net/{}", pid, table));
        if (!text) continue;
        for (const auto& line : common::Split(*text, '\n')) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            auto fields = common::Fields(line);
            if (fields.size() < 10 || fields[3] != "0A") continue;
            std::string_view local = fields[1];
            auto colon = local.rfind(':');
            if (colon == std::string_view::npos || local.substr(colon + 1) != port_hex) continue;
            listening.emplace(fields[9]);
        }
    }
    if (listening.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        std::error_code link_error;
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
        if (listening.contains(std::string_view(target).substr(8, target.size() - 9))) return true;
    }
    return false;
}

// The last non-empty line of a log file, for an error that points at it.
std::string lastLogLine(const std::string& log) {
    auto text = common::ReadFile(log);
    if (!text) return "";
    auto lines = common::Split(*text, '\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto trimmed = common::TrimSpace(*line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "";
}

// A Caddy that cannot bind its ports (another web server on 443, say) stops
// right after its start. Waiting until the new Caddy listens makes that an
// error of the sync instead of a "Sync complete." over a dead web server; a
// Caddy still running but not listening when the limit passes is reported as a
// line and left running.
Status waitForCaddy(const manifest::Manifest& manifest, const std::string& log, const Progress& progress) {
    auto first = proc::ReadPID(PIDFile(manifest, "caddy"));
    if (!first || !first->found) return {};
    auto deadline = std::chrono::steady_clock::now() + CurrentPlatform().caddy_ready_limit;
    for (;;) {
        if (!proc::IsAlive(first->pid, first->start_time)) {
            std::string last = lastLogLine(log);
            return Fail(common::Error(fmt::format("starting caddy: caddy stopped right after it started{}{} (log: {})",
                                                  last.empty() ? "" : ": ", last, log)));
        }
        if (holdsListener(first->pid, kCaddyHTTPSPort)) return {};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Report(progress, fmt::format("Caddy is running but not listening on port {} yet; see {}", kCaddyHTTPSPort, log));
    return {};
}

}  // namespace

common::Status startCaddy(const manifest::Manifest& manifest, const Progress& progress) {
    auto caddy = proc::CaddyBinaryPath();
    if (!caddy) {
        if (manifest.projects.empty()) return {};
        return Fail(caddy.error());
    }
    std::string runtime = paths::Runtime(manifest.Path());
    TRY(MakeFolder(runtime));
    std::string log = LogFile(manifest, "caddy");
    TRY(proc::BeginLog(log));
    auto started = proc::Start(*caddy, {"run", "--config", paths::Caddyfile(manifest.Path()), "--adapter", "caddyfile"},
                               PIDFile(manifest, "caddy"), log, true,
                               {"XDG_DATA_HOME=" + runtime, "XDG_CONFIG_HOME=" + runtime});
    if (!started) return Fail(common::Wrap("starting caddy", started.error()));
    return waitForCaddy(manifest, log, progress);
}

void removeUnusedMariaDBIni(const std::string& data_folder) {
    std::string file = common::path::Join(data_folder, "my.ini");
    auto text = common::ReadFile(file);
    if (!text) return;
    for (const auto& raw : common::Split(*text, '\n')) {
        std::string_view line = common::TrimSpace(raw);
        if (line.empty()) continue;
        std::string_view key = common::TrimSpace(line.substr(0, line.find('=')));
        if (key != "[client]" && key != "[mysqld]" && key != "datadir" && key != "plugin-dir" &&
            key != "max_allowed_packet") {
            return;
        }
    }
    (void)std::remove(file.c_str());
}

common::Status startMariaDB(const manifest::Manifest& manifest) {
    if (!MariaDBWanted(manifest)) return {};
    std::string root = proc::MariaDBRoot();
    std::string data = paths::StoreDir(manifest.Path(), "mysql");
    TRY(proc::EnsureMariaDBDataDir(root, data));
    removeUnusedMariaDBIni(data);
    auto pool = sysinfo::RecommendInnoDBBufferPool(sysinfo::Detect().MemoryBytes);
    std::string option_file = paths::MariaDBIni(manifest.Path());
    TRY(common::MkdirAll(common::path::Dir(option_file), 0755));
    if (auto written = common::WriteFileAtomic(option_file, generate::MariaDBIni(pool), {.mode = 0644}); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", option_file));
    }
    return proc::StartMariaDB(root, data, option_file, kMariaDBPort, PIDFile(manifest, "mariadb"),
                              LogFile(manifest, "mariadb"));
}

common::Status startMailpit(const manifest::Manifest& manifest) {
    if (!proc::MailpitBinaryPath()) return {};
    return proc::StartMailpit(paths::StoreDir(manifest.Path(), "mailpit"), kMailpitSMTPPort, kMailpitWebPort,
                              std::string(kMailpitWebRoot), PIDFile(manifest, "mailpit"),
                              LogFile(manifest, "mailpit"));
}

common::Status startRedis(const manifest::Manifest& manifest) {
    if (!proc::RedisInstalled()) return {};
    return proc::StartRedis(proc::RedisRoot(), paths::StoreDir(manifest.Path(), "redis"), kRedisPort,
                            PIDFile(manifest, "redis"), LogFile(manifest, "redis"));
}

common::Status startOnePHP(const manifest::Manifest& manifest, std::string_view version) {
    auto ports = activePorts(manifest);
    auto found = ports.find(version);
    if (found == ports.end()) {
        return Fail(common::Errorf("PHP {} isn't used by any project, so there's nothing to start", version));
    }
    return startPHPPool(manifest, found->first, found->second);
}

// ---- The syncs -------------------------------------------------------------------------

namespace {

// Fix-up steps both syncs run after the hosts file.
void MailAndGitSteps(const manifest::Manifest& manifest, const Progress& progress) {
    ApplyMailPlugins(manifest, progress);
    ApplyGitCaseSetting(manifest, progress);
}

Status StartOptionalServices(const manifest::Manifest& manifest, const Progress& progress) {
    auto settings = settings::Load(manifest.Path());
    if (settings.AutostartMailpit) {
        Report(progress, "Starting Mailpit...");
        TRY(startMailpit(manifest));
    } else {
        Report(progress, "Skipping Mailpit (autostart is off in Settings).");
    }
    if (settings.AutostartRedis) {
        Report(progress, "Starting Redis...");
        TRY(startRedis(manifest));
    } else {
        Report(progress, "Skipping Redis (autostart is off in Settings).");
    }
    return {};
}

}  // namespace

common::Status Run(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    auto lock = TRY(LockSync(manifest));
    proc::DetectSystemPHP();
    Report(progress, "Stopping tracked processes...");
    if (auto stopped = proc::KillAllTracked(paths::Runtime(manifest.Path())); !stopped) {
        return Fail(common::Wrap("stopping processes", stopped.error()));
    }
    sweepRemoved(proc::PHPRoot());
    TRY(detectNewProjects(manifest, progress));
    (void)healPHPVersions(manifest, progress);
    Report(progress, "Regenerating Caddyfile...");
    TRY(writeCaddyfile(manifest, progress));
    syncHosts(manifest, skip_hosts, progress);
    MailAndGitSteps(manifest, progress);
    (void)ensureCABundle(manifest, progress);
    (void)ensureOPcache(progress);
    (void)ensureMySQLSocket(manifest, progress);
    Report(progress, "Starting PHP...");
    TRY(startPHP(manifest, activePorts(manifest)));
    Report(progress, "Starting MariaDB...");
    TRY(startMariaDB(manifest));
    linkMySQLSocket(manifest, progress);
    TRY(StartOptionalServices(manifest, progress));
    Report(progress, "Starting Caddy...");
    TRY(startCaddy(manifest, progress));
    Report(progress, "Sync complete.");
    return {};
}

common::Status RunLight(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    auto lock = TRY(LockSync(manifest));
    proc::DetectSystemPHP();
    TRY(detectNewProjects(manifest, progress));
    (void)healPHPVersions(manifest, progress);
    Report(progress, "Regenerating Caddyfile...");
    TRY(writeCaddyfile(manifest, progress));
    syncHosts(manifest, skip_hosts, progress);
    MailAndGitSteps(manifest, progress);
    bool changed = ensureCABundle(manifest, progress);
    changed = ensureOPcache(progress) || changed;
    changed = ensureMySQLSocket(manifest, progress) || changed;
    auto ports = activePorts(manifest);
    if (changed) {
        Report(progress, "Restarting PHP to apply php.ini changes...");
        TRY(restartPHPPools(manifest, ports));
    }
    Report(progress, "Ensuring PHP versions are running...");
    TRY(ensurePHPRunning(manifest, ports));
    Report(progress, "Ensuring MariaDB is running...");
    TRY(ensureMariaDBRunning(manifest));
    linkMySQLSocket(manifest, progress);
    auto settings = settings::Load(manifest.Path());
    if (settings.AutostartMailpit) {
        Report(progress, "Ensuring Mailpit is running...");
        TRY(ensureMailpitRunning(manifest));
    }
    if (settings.AutostartRedis) {
        Report(progress, "Ensuring Redis is running...");
        TRY(ensureRedisRunning(manifest));
    }
    Report(progress, "Restarting Caddy...");
    TRY(proc::KillTracked(PIDFile(manifest, "caddy")));
    TRY(startCaddy(manifest, progress));
    Report(progress, "Sync complete.");
    return {};
}

}  // namespace tamberlode::reconcile
