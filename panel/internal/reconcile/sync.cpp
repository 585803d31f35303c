// The full and the light sync, and the start routines they share with the
// single-service actions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>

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
#include "proc/sockets.hpp"
#include "projects/projects.hpp"
#include "reconcile/internal.hpp"
#include "settings/settings.hpp"
#include "sysinfo/sysinfo.hpp"

namespace tamberlode::reconcile {
namespace {

using common::Fail;
using common::Status;

// The port check, the server start and the phpMyAdmin configuration share this value, so they
// cannot drift apart.
constexpr int kMariaDBPort = 3306;
constexpr int kMailpitSMTPPort = 1025;
constexpr int kMailpitWebPort = 8025;
constexpr std::string_view kMailpitWebRoot = "/mailpit/";
constexpr int kRedisPort = 6379;
// 10 MiB, or 10,485,760 bytes. A log of exactly this size is kept; one byte more and it is
// rotated.
constexpr std::uintmax_t kSiteLogRotateBytes = 10 * 1024 * 1024;

std::string PIDFile(const manifest::Manifest& manifest, std::string_view service) {
    return paths::PIDFile(manifest.Path(), service);
}
std::string LogFile(const manifest::Manifest& manifest, std::string_view service) {
    return paths::LogFile(manifest.Path(), service);
}

// The socket each version's pool listens on.
generate::SocketFunction SocketsOf(const manifest::Manifest& manifest) {
    // Captures the home's path rather than the manifest, so the function does not depend on the
    // manifest's lifetime.
    return [path = manifest.Path()](std::string_view version) { return paths::PHPSocket(path, version); };
}

// Yields 0 when Mailpit is not installed. The port is handed to each PHP pool at its start, so a
// pool keeps the value from that moment until it is started again.
int SMTPPort() { return proc::MailpitBinaryPath() ? kMailpitSMTPPort : 0; }

// Creates folder and its missing parents: 0700 inside the home's own folders
// (which the sync lock's holder has made), or 0755 for one others may enter
// (www).
Status MakeFolder(const std::string& folder, bool shared = false) {
    if (auto made = common::MkdirAll(folder, shared ? 0755 : 0700); !made) {
        return Fail(common::Wrapf(made.error(), "creating {}", folder));
    }
    return {};
}

// Waits up to port_release_wait for the socket to come free, which matters when the previous pool
// was stopped a moment ago. The pool joins the started list after a successful launch; whether it
// really answers is left to waitUntilUp.
Status startPHPPool(const manifest::Manifest& manifest, const std::string& version, Started& started) {
    std::string service = "php-" + version;
    std::string socket = paths::PHPSocket(manifest.Path(), version);
    if (auto free = proc::CheckSocketFree(socket, CurrentPlatform().port_release_wait); !free) {
        return Fail(common::Wrapf(free.error(), "starting {}", serviceTitle(service)));
    }
    TRY(proc::StartPHP(proc::PHPRoot(), version, socket, manifest.WorkersFor(version), PIDFile(manifest, service),
                       LogFile(manifest, service), paths::PHPFPM(manifest.Path()), SMTPPort()));
    started.push_back({.service = service, .socket = socket, .limit = CurrentPlatform().service_ready_limit});
    return {};
}

// Starts each pool without asking whether one is running, so it relies on Run having stopped the
// tracked processes before.
Status startPHP(const manifest::Manifest& manifest, const generate::PoolVersions& versions, Started& started) {
    for (const auto& version : versions) TRY(startPHPPool(manifest, version, started));
    return {};
}

// Despite the name this stops the pools and starts none. In the light sync ensurePHPRunning
// follows, finds no living master and starts them again.
Status restartPHPPools(const manifest::Manifest& manifest, const generate::PoolVersions& versions) {
    for (const auto& version : versions) TRY(proc::KillTracked(PIDFile(manifest, "php-" + version)));
    return {};
}

// Whether the version's pool runs as one living master that listens on the
// version's socket (a pool of an older configuration, on a TCP port or
// another folder, does not).
bool poolServing(const manifest::Manifest& manifest, const std::string& version) {
    auto read = proc::ReadPIDs(PIDFile(manifest, "php-" + version));
    // A missing, empty or unreadable pid file and one with several entries all count as not
    // serving, so the caller replaces the pool.
    if (!read || read->entries.size() != 1) return false;
    const auto& master = read->entries.front();
    // The start time is compared along with the pid because the system reuses pids: an unrelated
    // process that got the old number must not pass for the pool.
    return proc::IsAlive(master.pid, master.start_time) &&
           proc::ListensOnSocket(master.pid, paths::PHPSocket(manifest.Path(), version));
}

Status ensurePHPRunning(const manifest::Manifest& manifest, const generate::PoolVersions& versions,
                        Started& started) {
    for (const auto& version : versions) {
        if (poolServing(manifest, version)) continue;
        // The old pool may be alive but listening elsewhere, so it is stopped before its
        // replacement starts and takes over the pid file.
        TRY(proc::KillTracked(PIDFile(manifest, "php-" + version)));
        TRY(startPHPPool(manifest, version, started));
    }
    return {};
}

bool MariaDBWanted(const manifest::Manifest& manifest) {
    // Once there are projects the start is attempted even where MariaDB is not installed. Without
    // projects, an absent MariaDB is skipped quietly.
    return !manifest.projects.empty() || proc::MariaDBInstalled();
}

Status ensureMariaDBRunning(const manifest::Manifest& manifest, Started& started) {
    // A server that is already running is not added to the started list, so the light sync does
    // not wait for it.
    if (!MariaDBWanted(manifest) || trackedAlive(PIDFile(manifest, "mariadb"))) return {};
    return startMariaDB(manifest, started);
}

Status ensureMailpitRunning(const manifest::Manifest& manifest, Started& started) {
    if (!proc::MailpitBinaryPath() || trackedAlive(PIDFile(manifest, "mailpit"))) return {};
    return startMailpit(manifest, started);
}

Status ensureRedisRunning(const manifest::Manifest& manifest, Started& started) {
    if (!proc::RedisInstalled() || trackedAlive(PIDFile(manifest, "redis"))) return {};
    return startRedis(manifest, started);
}

// An empty optional is not an error: it means phpMyAdmin is not installed or no version in use
// suits it, and the Caddyfile is then generated without it. A failure to write its configuration
// does end the sync.
common::Result<std::optional<generate::PhpMyAdminConfig>> phpMyAdminConfig(const manifest::Manifest& manifest,
                                                                           const generate::PoolVersions& versions) {
    std::string root = proc::PhpMyAdminRoot();
    if (!proc::PhpMyAdminInstalled(root)) return std::nullopt;
    auto served = generate::PhpMyAdminVersion(versions);
    if (!served) return std::nullopt;
    if (auto configured = proc::EnsurePhpMyAdminConfig(root, kMariaDBPort); !configured) {
        return Fail(common::Wrap("configuring phpMyAdmin", configured.error()));
    }
    return generate::PhpMyAdminConfig{root, paths::PHPSocket(manifest.Path(), *served)};
}

std::optional<generate::LocalhostConfig> localhostConfig(const manifest::Manifest& manifest,
                                                         const generate::PoolVersions& versions) {
    // A manifest without a path has no www folder to serve.
    if (manifest.Path().empty()) return std::nullopt;
    auto served = generate::PhpMyAdminVersion(versions);
    // An empty socket string stands for having no PHP version to run the localhost pages with.
    return generate::LocalhostConfig{paths::WWW(manifest.Path()),
                                     served ? paths::PHPSocket(manifest.Path(), *served) : std::string()};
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

// A pid file that is missing, unreadable or without an entry means not alive. The recorded start
// time guards against a pid that now belongs to another process.
bool trackedAlive(const std::string& pid_file) {
    auto first = proc::ReadPID(pid_file);
    return first && first->found && proc::IsAlive(first->pid, first->start_time);
}

generate::PoolVersions activeVersions(const manifest::Manifest& manifest) {
    std::vector<std::string> extra;
    // With no projects, no project names a PHP version, so the newest installed branch is added to
    // keep a pool for localhost and phpMyAdmin. Without any installed PHP nothing is added.
    if (manifest.projects.empty()) {
        std::string branch = proc::LatestInstalledPHPBranch(proc::PHPRoot());
        if (!branch.empty()) extra.push_back(branch);
    }
    return generate::PHPVersionsInUse(manifest, extra);
}

// Takes the manifest by mutable reference, so it must run before the steps that read the project
// list, such as the certificates and the Caddyfile. Problems with single folders become warnings;
// a failure of the detection itself ends the sync.
common::Status detectNewProjects(manifest::Manifest& manifest, const Progress& progress) {
    Report(progress, "Checking for new projects...");
    auto detected = projects::DetectNewProjects(manifest);
    if (!detected) return Fail(common::Wrap("detecting new projects", detected.error()));
    for (const auto& problem : detected->problems) Report(progress, "Warning: " + problem);
    if (!detected->added.empty()) Report(progress, "Added: " + common::Join(detected->added, ", "));
    return {};
}

// Keeps one old log per site, because rename replaces an earlier ".1" file. A process that has the
// log open goes on writing to the renamed file. When the size cannot be read nothing happens, and
// a failed rename is ignored.
void rotateSiteLog(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) <= kSiteLogRotateBytes) return;
    (void)std::rename(file.c_str(), (file + ".1").c_str());
}

namespace {

// O_APPEND without O_TRUNC leaves existing lines in place. O_NOFOLLOW refuses a symbolic link at
// the log's own name, and O_NONBLOCK makes the open fail instead of hanging when the name is a
// FIFO that nobody reads.
constexpr int kPrivateLogFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Makes the log file when it is missing, 0600: PHP-FPM writes a site's PHP
// error log with the user's own mask.
void makePrivateLog(const std::string& file) {
    // The mode applies when the file is created; an existing log keeps its permissions. A failure
    // is ignored, so a log that cannot be made does not end the sync.
    int descriptor = ::open(file.c_str(), kPrivateLogFlags, 0600);
    if (descriptor >= 0) ::close(descriptor);
}

// One site's log folder and PHP error log. The log is opened first: when that
// works its folder is there, and the open's own descriptor tells its size, so
// a site whose log is in place costs one open. Any other outcome takes the
// long way: the folder made (its failure ends the sync), the log rotated and
// made.
Status ensureSiteLog(const std::string& folder, const std::string& file) {
    int descriptor = ::open(file.c_str(), kPrivateLogFlags, 0600);
    if (descriptor >= 0) {
        struct stat info {};
        const bool measured = ::fstat(descriptor, &info) == 0;
        ::close(descriptor);
        // A log of 10,485,760 bytes returns here. At 10,485,761 it falls through, is renamed to
        // php-errors.log.1 and an empty log takes its place.
        if (measured && static_cast<std::uintmax_t>(info.st_size) <= kSiteLogRotateBytes) return {};
    }
    TRY(MakeFolder(folder));
    rotateSiteLog(file);
    makePrivateLog(file);
    return {};
}

}  // namespace

// Covers each project in the manifest, including those whose roots are refused later in
// writeCaddyfile. A folder that cannot be made stops the loop with an error.
Status ensureSiteLogs(const manifest::Manifest& manifest) {
    const std::string sites = common::path::Join(paths::Logs(manifest.Path()), "sites");
    for (const auto& name : manifest.SortedNames()) {
        // paths::SiteLogDir and paths::SitePHPErrorLog, without working out
        // the home again for every site.
        const std::string folder = common::path::Join(sites, name);
        TRY(ensureSiteLog(folder, common::path::Join(folder, "php-errors.log")));
    }
    return {};
}

// The CA comes first because the leaf certificate is issued from it. The leaf's hosts come from
// the manifest's projects, so newly detected projects must be in the manifest by now. The returned
// paths are those of the leaf.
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
        // The kernel writes the address as 32 hexadecimal digits without colons, so ::1 appears as
        // 31 zeros and a one. An unreadable table counts as having no IPv6 loopback.
        if (!fields.empty() && fields[0] == "00000000000000000000000000000001") return true;
    }
    return false;
}

// The manifest without the projects whose roots may not be served (each
// named in a warning line), or nothing when every root may be.
std::optional<manifest::Manifest> withoutRefusedRoots(const manifest::Manifest& manifest, const Progress& progress) {
    if (manifest.Path().empty()) return std::nullopt;
    const std::string home = paths::Root(manifest.Path());
    // Stays empty until the first refusal, so the usual case does not copy the manifest.
    std::optional<manifest::Manifest> served;
    projects::RootChecker checker(home);
    for (const auto& [name, project] : manifest.projects) {
        // The project's root is checked first, and its document root follows if that passed.
        // Either refusal is enough to leave the project out.
        auto checked = checker.Check(project.root);
        // A Laravel project is served from its public folder, which may be a link.
        if (checked) checked = checker.Check(manifest::DocumentRoot(home, project));
        if (checked) continue;
        Report(progress, fmt::format("Warning: project {} is not served: {}", common::Quote(name),
                                     checked.error().Message()));
        // The loop walks the original while projects are erased from the copy, so its iterators
        // stay valid and the caller's manifest keeps the project.
        if (!served) served = manifest;
        served->projects.erase(name);
    }
    return served;
}

}  // namespace

// Gathers what the Caddyfile refers to before generating its text: folders, site logs,
// certificates and the phpMyAdmin configuration. It does not touch a running Caddy, which reads
// the result when startCaddy launches it next.
common::Status writeCaddyfile(const manifest::Manifest& manifest, const Progress& progress) {
    const std::string& path = manifest.Path();
    TRY(MakeFolder(paths::Config(path)));
    // The www folder and the site logs belong to a home, so they are skipped for a manifest
    // without a path.
    if (!path.empty()) {
        TRY(MakeFolder(paths::WWW(path), /*shared=*/true));
        TRY(ensureSiteLogs(manifest));
    }
    auto tls = TRY(EnsureCerts(manifest));
    // Computed from the full manifest, not from the reduced copy below, so the versions match the
    // pools that the syncs start.
    auto versions = activeVersions(manifest);
    auto phpmyadmin = TRY(phpMyAdminConfig(manifest, versions));
    auto localhost = localhostConfig(manifest, versions);
    std::optional<int> mailpit_port;
    if (proc::MailpitBinaryPath()) mailpit_port = kMailpitWebPort;
    auto served = withoutRefusedRoots(manifest, progress);
    // The reduced manifest shapes the text alone; the certificates above and the install below use
    // the full one.
    std::string text = generate::Caddyfile(served ? *served : manifest, SocketsOf(manifest), tls, localhost, phpmyadmin,
                                           mailpit_port, HasIPv6Loopback());
    return installCaddyfile(manifest, text, progress);
}

namespace {

constexpr int kCaddyHTTPPort = 80;
constexpr int kCaddyHTTPSPort = 443;

}  // namespace

common::Status startCaddy(const manifest::Manifest& manifest, Started& started) {
    auto caddy = proc::CaddyBinaryPath();
    if (!caddy) {
        // A missing Caddy is tolerated while there is nothing to serve. Once a project exists, the
        // lookup's own error is returned.
        if (manifest.projects.empty()) return {};
        return Fail(caddy.error());
    }
    // The sites listen on loopback; the admin endpoint is off.
    TRY(checkPortsFree("caddy", {kCaddyHTTPPort, kCaddyHTTPSPort}, {"127.0.0.1", "::1"}));
    std::string runtime = paths::Runtime(manifest.Path());
    TRY(MakeFolder(runtime));
    std::string log = LogFile(manifest, "caddy");
    TRY(proc::BeginLog(log));
    // "caddy run" stays in the foreground, so the tracked process is the server itself. The two
    // XDG variables make Caddy keep its data and saved configuration in the runtime folder instead
    // of the user's own folders.
    auto launched = proc::Start(*caddy, {"run", "--config", paths::Caddyfile(manifest.Path()), "--adapter", "caddyfile"},
                               PIDFile(manifest, "caddy"), log, true,
                               {"XDG_DATA_HOME=" + runtime, "XDG_CONFIG_HOME=" + runtime});
    if (!launched) return Fail(common::Wrap("starting caddy", launched.error()));
    // Recorded after the launch has worked; waitUntilUp later uses these ports and the limit to
    // decide whether Caddy came up.
    started.push_back({.service = "caddy",
                       .ports = {kCaddyHTTPSPort, kCaddyHTTPPort},
                       .limit = CurrentPlatform().service_ready_limit});
    return {};
}

// Deletes my.ini from the data folder if it holds nothing beyond the few known sections and keys.
// Blank lines are ignored, and any other line, a comment included, keeps the file.
void removeUnusedMariaDBIni(const std::string& data_folder) {
    std::string file = common::path::Join(data_folder, "my.ini");
    auto text = common::ReadFile(file);
    if (!text) return;
    for (const auto& raw : common::Split(*text, '\n')) {
        std::string_view line = common::TrimSpace(raw);
        if (line.empty()) continue;
        // The key is the text before the first "=": "datadir = /x" gives "datadir", which is
        // known, while "port=3307" gives "port" and keeps the file. A section header has no "=",
        // so find returns npos and the whole line is compared.
        std::string_view key = common::TrimSpace(line.substr(0, line.find('=')));
        if (key != "[client]" && key != "[mysqld]" && key != "datadir" && key != "plugin-dir" &&
            key != "max_allowed_packet") {
            return;
        }
    }
    (void)std::remove(file.c_str());
}

common::Status startMariaDB(const manifest::Manifest& manifest, Started& started) {
    // Returns success with nothing started, so callers that wait afterwards have no MariaDB entry
    // to wait for.
    if (!MariaDBWanted(manifest)) return {};
    std::string root = proc::MariaDBRoot();
    std::string data = paths::StoreDir(manifest.Path(), "mysql");
    // Must be read before EnsureMariaDBDataDir, which may create the folder. The answer picks the
    // ready limit below: a first start has a limit of its own.
    const bool initialised = common::IsDir(common::path::Join(data, "mysql"));
    TRY(proc::EnsureMariaDBDataDir(root, data));
    removeUnusedMariaDBIni(data);
    // The option file is rewritten at each start with a buffer pool worked out from the machine's
    // memory, so edits made to it by hand do not last.
    auto pool = sysinfo::RecommendInnoDBBufferPool(sysinfo::Detect().MemoryBytes);
    std::string option_file = paths::MariaDBIni(manifest.Path());
    TRY(common::MkdirPrivate(common::path::Dir(option_file)));
    if (auto written = common::WriteFileAtomic(option_file, generate::MariaDBIni(pool), {.mode = 0600}); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", option_file));
    }
    // Checked just before the launch, so another program on the port gives an error naming the
    // conflict instead of a server that fails to bind.
    TRY(checkPortsFree("mariadb", {kMariaDBPort}));
    TRY(proc::StartMariaDB(root, data, option_file, kMariaDBPort, PIDFile(manifest, "mariadb"),
                           LogFile(manifest, "mariadb")));
    const auto& platform = CurrentPlatform();
    // Lists both the port and the socket, since clients may use either way in.
    started.push_back({.service = "mariadb",
                       .ports = {kMariaDBPort},
                       .socket = proc::MariaDBSocketPath(data),
                       .limit = initialised ? platform.mariadb_ready_limit : platform.new_mariadb_ready_limit});
    return {};
}

common::Status startMailpit(const manifest::Manifest& manifest, Started& started) {
    // A missing Mailpit is not an error here, because the full sync calls this without checking.
    // StartLocked checks first and reports it.
    if (!proc::MailpitBinaryPath()) return {};
    // Both ports are checked before the launch, so a conflict on one of them leaves nothing half
    // started.
    TRY(checkPortsFree("mailpit", {kMailpitSMTPPort, kMailpitWebPort}));
    TRY(proc::StartMailpit(paths::StoreDir(manifest.Path(), "mailpit"), kMailpitSMTPPort, kMailpitWebPort,
                           std::string(kMailpitWebRoot), PIDFile(manifest, "mailpit"), LogFile(manifest, "mailpit")));
    started.push_back({.service = "mailpit",
                       .ports = {kMailpitSMTPPort, kMailpitWebPort},
                       .limit = CurrentPlatform().service_ready_limit});
    return {};
}

common::Status startRedis(const manifest::Manifest& manifest, Started& started) {
    // As with Mailpit, a missing Redis is skipped quietly so that a sync can go on.
    if (!proc::RedisInstalled()) return {};
    TRY(checkPortsFree("redis", {kRedisPort}));
    TRY(proc::StartRedis(proc::RedisRoot(), paths::StoreDir(manifest.Path(), "redis"), kRedisPort,
                         PIDFile(manifest, "redis"), LogFile(manifest, "redis")));
    started.push_back({.service = "redis", .ports = {kRedisPort}, .limit = CurrentPlatform().service_ready_limit});
    return {};
}

// IsServiceName checks the form of a version, not whether it is in use; that is settled here
// against activeVersions. A well-formed version outside that set gets an error rather than a pool
// that no site would reach.
common::Status startOnePHP(const manifest::Manifest& manifest, std::string_view version, Started& started) {
    auto versions = activeVersions(manifest);
    auto found = versions.find(version);
    if (found == versions.end()) {
        return Fail(common::Errorf("PHP {} isn't used by any project, so there's nothing to start", version));
    }
    return startPHPPool(manifest, *found, started);
}

// ---- The syncs -------------------------------------------------------------------------

namespace {

// Fix-up steps both syncs run after the hosts file.
void MailAndGitSteps(const manifest::Manifest& manifest, const settings::Settings& settings,
                     const Progress& progress) {
    // Neither step hands back a status here, so trouble with mail or git settings does not stop a
    // sync.
    applyMailPlugins(manifest, settings, progress);
    applyGitCaseSetting(manifest, settings, progress);
}

// Runs in the full sync, after everything tracked has been stopped, so a service whose autostart
// is off stays down afterwards. The light sync differs: it leaves such a service as it finds it.
Status StartOptionalServices(const manifest::Manifest& manifest, const settings::Settings& settings,
                             const Progress& progress, Started& started) {
    if (settings.AutostartMailpit) {
        Report(progress, "Starting Mailpit...");
        TRY(startMailpit(manifest, started));
    } else {
        Report(progress, "Skipping Mailpit (autostart is off in Settings).");
    }
    if (settings.AutostartRedis) {
        Report(progress, "Starting Redis...");
        TRY(startRedis(manifest, started));
    } else {
        Report(progress, "Skipping Redis (autostart is off in Settings).");
    }
    return {};
}

// What both syncs regenerate, in order: new projects from the www folder,
// PHP pins healed, the Caddyfile, the hosts file, mail and git settings.
// Returns the settings, read once for the whole sync from the manifest as
// loaded (and saved by the steps before): parsing the file again for each
// step that asks costs more than the rest of a light sync at 1,000 projects.
common::Result<settings::Settings> regenerateConfiguration(manifest::Manifest& manifest, bool skip_hosts,
                                                           const Progress& progress) {
    // Comes first because the steps below work from the project list it may extend. The PHP pins
    // are healed before the Caddyfile, whose sockets depend on each project's version.
    TRY(detectNewProjects(manifest, progress));
    (void)healPHPVersions(manifest, progress);
    Report(progress, "Regenerating Caddyfile...");
    TRY(writeCaddyfile(manifest, progress));
    // No status is taken from the hosts step, so the sync carries on to the mail and git settings
    // whatever its outcome.
    syncHosts(manifest, skip_hosts, progress);
    auto settings = settings::Load(manifest);
    MailAndGitSteps(manifest, settings, progress);
    return settings;
}

}  // namespace

// Stops everything tracked, regenerates the configuration and starts the services again. When a
// start fails the sync returns at once and does not stop the services already launched; their pid
// files let the next full sync find them.
common::Status Run(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    auto lock = TRY(LockSync(manifest, progress));
    proc::DetectSystemPHP();
    Report(progress, "Stopping tracked processes...");
    // Ends the sync on failure, because a process that survived would still hold its port or
    // socket when its successor starts.
    if (auto stopped = proc::KillAllTracked(paths::Runtime(manifest.Path())); !stopped) {
        return Fail(common::Wrap("stopping processes", stopped.error()));
    }
    // Runs while the tracked PHP pools are stopped; the light sync, which leaves pools running,
    // has no such step.
    sweepRemoved(proc::PHPRoot());
    auto settings = TRY(regenerateConfiguration(manifest, skip_hosts, progress));
    (void)ensureCABundle(manifest, progress);
    (void)ensureOPcache(progress);
    (void)ensureMySQLSocket(manifest, progress);
    // Every service starts before the first is waited for, so their start-ups
    // overlap; each checks its ports before it starts.
    Started started;
    Report(progress, "Starting PHP...");
    // The versions are worked out here, after detection and healing, so the pools match the
    // sockets written into the Caddyfile.
    TRY(startPHP(manifest, activeVersions(manifest), started));
    Report(progress, "Starting MariaDB...");
    TRY(startMariaDB(manifest, started));
    linkMySQLSocket(manifest, progress);
    TRY(StartOptionalServices(manifest, settings, progress, started));
    Report(progress, "Starting Caddy...");
    // Caddy starts last, when the services its sites depend on have been launched. They may not be
    // ready yet; the wait below covers them all together.
    TRY(startCaddy(manifest, started));
    TRY(waitUntilUp(manifest, started));
    Report(progress, "Sync complete.");
    return {};
}

namespace {

// Steps 8 to 11 of the light sync: what is not running is started.
Status ensureServicesRunning(const manifest::Manifest& manifest, const generate::PoolVersions& versions,
                             const settings::Settings& settings, const Progress& progress, Started& started) {
    Report(progress, "Ensuring PHP versions are running...");
    TRY(ensurePHPRunning(manifest, versions, started));
    Report(progress, "Ensuring MariaDB is running...");
    TRY(ensureMariaDBRunning(manifest, started));
    linkMySQLSocket(manifest, progress);
    // With autostart off the service is neither started nor stopped, so one started by hand
    // survives a light sync.
    if (settings.AutostartMailpit) {
        Report(progress, "Ensuring Mailpit is running...");
        TRY(ensureMailpitRunning(manifest, started));
    }
    if (settings.AutostartRedis) {
        Report(progress, "Ensuring Redis is running...");
        TRY(ensureRedisRunning(manifest, started));
    }
    return {};
}

}  // namespace

// Leaves healthy services running and starts the missing ones. Caddy is the exception: it is
// restarted each time to load the new Caddyfile. PHP is restarted when one of the php.ini steps
// reports a change.
common::Status RunLight(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    auto lock = TRY(LockSync(manifest, progress));
    proc::DetectSystemPHP();
    auto settings = TRY(regenerateConfiguration(manifest, skip_hosts, progress));
    bool changed = ensureCABundle(manifest, progress);
    // The call stands left of the "or" on purpose. Written as "changed || ensureOPcache(...)", it
    // would be skipped whenever the CA step had already reported a change. The next line follows
    // the same pattern.
    changed = ensureOPcache(progress) || changed;
    changed = ensureMySQLSocket(manifest, progress) || changed;
    // One set serves both the restart and the check below, so each pool stopped for a php.ini
    // change is also started again.
    auto versions = activeVersions(manifest);
    if (changed) {
        Report(progress, "Restarting PHP to apply php.ini changes...");
        TRY(restartPHPPools(manifest, versions));
    }
    // Only what this sync starts is waited for.
    Started started;
    // The status is kept in a variable instead of going through TRY, because a taken port needs
    // Caddy stopped before the error is returned.
    auto ensured = ensureServicesRunning(manifest, versions, settings, progress, started);
    if (!ensured) {
        // The running Caddy still sends requests to PHP, and PHP to the
        // databases, on sockets and ports where another program now answers:
        // nothing (cookies, form passwords, queries) may reach it.
        if (common::Is(ensured.error(), proc::ErrPortTaken)) (void)proc::KillTracked(PIDFile(manifest, "caddy"));
        // After an error other than a taken port, the old Caddy stays up with the configuration it
        // loaded at its own start.
        return ensured;
    }
    Report(progress, "Restarting Caddy...");
    // The admin endpoint is off, so a running Caddy cannot be told to reload; a new process is how
    // the Caddyfile takes effect. The old one must be gone first, because startCaddy requires
    // ports 80 and 443 to be free.
    TRY(proc::KillTracked(PIDFile(manifest, "caddy")));
    TRY(startCaddy(manifest, started));
    // Caddy is in the list along with whatever else this sync launched, so success means that
    // these came up in time.
    TRY(waitUntilUp(manifest, started));
    Report(progress, "Sync complete.");
    return {};
}

}  // namespace tamberlode::reconcile
