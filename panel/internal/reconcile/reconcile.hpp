// The sync engine: brings the running stack in line with the manifest.
//
// Run (the full sync) stops every tracked process, regenerates every generated
// file and starts the services afresh; RunLight regenerates the same files and
// starts or restarts only what needs it. Both report one line per step through
// the progress callback and end with "Sync complete." only once every service
// they started listens on its ports (a PHP pool on its Unix socket). Each port
// and pool socket is checked before its service starts: one held by another
// program fails the start, naming that program. Only a step that leaves the
// stack unusable ends a sync with an error, every other problem becomes a line
// ("Warning: ...", "Could not ...", "Skipping ...") and the sync goes on.
// Nothing is rolled back: services started before a failure keep running,
// except that a light sync that finds a PHP pool's socket or a port of
// MariaDB, Redis or Mailpit held by another program stops Caddy, which would
// otherwise keep serving pages whose requests reach that program.
//
// One sync at a time: the two syncs, Stop and the single-service start and
// stop hold an exclusive lock on runtime/sync.lock, so a second caller (in this
// process or another) waits for the first instead of stopping and starting
// its processes under it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certs/certs.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "elevate/elevate.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "settings/settings.hpp"

namespace tamberlode::reconcile {

// One human-readable line per call, without a line end; empty: discarded.
using Progress = std::function<void(std::string_view line)>;

// ---- The home's privacy ------------------------------------------------------

// The home's own folders: config, runtime, data, logs and ssl.
std::vector<std::string> PrivateFolders(const std::string& manifest_path);
// Creates each of the home's own folders 0700, and takes group and other
// access from one that has it; a manifest others may open becomes 0600 (its
// content untouched). A link in the place of one of them (or of the manifest)
// is left as it is, never followed. What it closed is one line of progress,
// "Closed to other accounts: <path> (was <mode>), ..." (the log without
// progress). The www folder and the projects' folders are left as they are.
// Every holder of the sync lock runs it first.
common::Status SecureHome(const std::string& manifest_path, const Progress& progress);

// ---- Syncs -------------------------------------------------------------------

// The full sync. skip_hosts leaves the hosts file alone.
common::Status Run(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress);
// The light sync.
common::Status RunLight(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress);
// The local CA and the site certificate for every project host name.
common::Result<generate::TLSFiles> EnsureCerts(const manifest::Manifest& manifest);

// ---- Single services and the whole stack ---------------------------------------

// Stops every tracked process (quick tunnels included) and removes the MySQL
// socket link; returns the first kill failure after trying every pid file.
common::Status Stop(const manifest::Manifest& manifest);
// True when the pid file's first entry names a live process with the recorded
// start time (so a reused pid does not count); a missing or unreadable file
// is false.
bool trackedAlive(const std::string& pid_file);
// True when the first entry of the service's pid file is alive. A name that is
// not a service name is never running.
bool ServiceRunning(const manifest::Manifest& manifest, std::string_view service);
// Service names: caddy, mariadb, mailpit, redis, php-<version>. Anything else
// is refused with "unknown service %q" before it becomes a path.
common::Status StopService(const manifest::Manifest& manifest, std::string_view service);
// Starting a service that runs changes nothing; the check is made under the
// sync lock, so concurrent starts leave exactly one process, the one its pid
// file names.
common::Status StartService(manifest::Manifest& manifest, std::string_view service, const Progress& progress);
// Stops the service and starts it again as one step under the sync lock.
common::Status RestartService(manifest::Manifest& manifest, std::string_view service, const Progress& progress);
// Adds or removes the local CA in the system trust store, asking for
// administrator rights when the store refuses for lack of them.
common::Status Trust(const manifest::Manifest& manifest);
common::Status Untrust(const manifest::Manifest& manifest);

// ---- PHP version actions --------------------------------------------------------
// None takes a lock of its own beyond the manifest section's: the brew driver
// admits one Homebrew command at a time, and changes of the PHP settings
// section are each one locked read-modify-write of the manifest.

// Installs or upgrades the branch with Homebrew, then restarts its pools when
// the stack runs (problems there are only lines). Returns the version.
common::Result<std::string> BrewInstallPHP(manifest::Manifest& manifest, std::string_view branch,
                                           const Progress& progress);
// Names of the projects on the branch, in byte order.
std::vector<std::string> PHPBranchUsers(const manifest::Manifest& manifest, std::string_view branch);
// Refuses a branch in use; stops its pools, uninstalls it with Homebrew,
// deletes the control panel's folders of the branch and re-links.
common::Status BrewUninstallPHP(manifest::Manifest& manifest, std::string_view branch, const Progress& progress);
// The PHP settings record. A version's overrides are keyed by the installed
// folder its text names (a branch names its highest patch, so "8.4" and
// "8.4.2" share one set; the text itself when nothing is installed for it).
// The first question about a version stores its overrides: those kept under
// another key naming the same folder (moved to the folder's key), else what
// its php.ini sets apart from the defaults.
common::Result<settings::PHP> PHPVersionSettings(const manifest::Manifest& manifest, std::string_view version);
// Replaces the version's overrides (empty values dropped; keyed as above,
// other keys naming the same folder removed) and rewrites its php.ini.
common::Status SetPHPVersionOverrides(const manifest::Manifest& manifest, std::string_view version,
                                      const settings::PHPValues& values);
// Replaces the defaults and rewrites every installed version's php.ini; the
// versions whose php.ini changed, also those changed before a failure.
struct ChangedVersions {
    std::vector<std::string> versions;
    common::Status status;
};
ChangedVersions SetPHPDefaults(const manifest::Manifest& manifest, const settings::PHPValues& values);
// Restarts every running pool of the active versions.
struct Restarted {
    bool restarted = false;
    common::Status status;
};
Restarted RestartRunningPHP(manifest::Manifest& manifest);
struct PHPUpgrade {
    std::string Branch;
    std::string Version;               // empty on failure
    std::optional<common::Error> Err;  // unset on success
};
common::Result<std::string> UpgradePHPBranch(manifest::Manifest& manifest, std::string_view branch,
                                             const Progress& progress);
common::Result<std::vector<PHPUpgrade>> UpgradePHPBranches(manifest::Manifest& manifest,
                                                           const std::vector<std::string>& branches,
                                                           const Progress& progress);

// ---- Fix-ups callable on their own ------------------------------------------------

// Rewrites the managed block of the hosts file; every outcome is a line.
void SyncHosts(const manifest::Manifest& manifest, const Progress& progress);

// Writes (catchWordPressMail on) or removes (off) the mail must-use plug-in
// of every WordPress project; problems are warning lines.
void ApplyMailPlugins(const manifest::Manifest& manifest, const Progress& progress);

// The answer of the git case action. JSON keys: repos, changed, failed
// (left out when empty).
struct GitCaseResult {
    int Repos = 0;                    // repositories among the project roots, each once
    int Changed = 0;                  // those whose core.ignorecase was written
    std::vector<std::string> Failed;  // "<top folder> (<error>)" per failed repository
};
common::Json ToJson(const GitCaseResult& result);
// Repositories among the project roots, and how many of them are case-sensitive.
struct GitCaseCounts {
    int repos = 0;
    int case_sensitive = 0;
};
GitCaseCounts GitCaseStatus(const manifest::Manifest& manifest);
// Sets core.ignorecase in every repository holding a project root.
GitCaseResult SetGitIgnoreCase(const manifest::Manifest& manifest, bool ignore_case);
// With the setting gitCaseSensitive on, makes the repositories case-sensitive
// (never back); reports what changed and what failed.
void ApplyGitCaseSetting(const manifest::Manifest& manifest, const Progress& progress);

// Set once by the desktop application: called with the manifest path when the
// hosts file needs administrator rights and elevation is possible; true when
// it has taken the matter over (a notification the user clicks later). Unset
// (the command line): the sync asks for administrator rights itself.
extern std::function<bool(const std::string& manifest_path)> HostsApprovalHook;

// ---- The Caddyfile problem record --------------------------------------------------

// The last rejection of a generated Caddyfile, kept in
// runtime/caddy-config-error.json for the control panel's banner.
struct CaddyConfigProblem {
    std::string Error;          // error: Caddy's message (the pending file named "Caddyfile")
    std::string Site;           // site: the site block of the rejected line; "" unknown
    bool KeptPrevious = false;  // keptPrevious: the previous Caddyfile stays in use
    std::string At;             // at: local RFC 3339 time with fractional seconds
    bool Dismissed = false;     // dismissed

    bool operator==(const CaddyConfigProblem&) const = default;
};

// The record as the control panel sends it (keys in the order above, site
// left out when empty).
common::Json ToJson(const CaddyConfigProblem& problem);
// The record of the manifest's home, when one exists and is valid.
std::optional<CaddyConfigProblem> CaddyConfigProblemFor(const manifest::Manifest& manifest);
// Marks the record dismissed; nothing to do (absent, already dismissed) is success.
common::Status DismissCaddyConfigProblem(const manifest::Manifest& manifest);

// ---- Seams for tests -----------------------------------------------------------

// What the syncs reach outside the home. The defaults are the real machine.
struct Platform {
    std::string hosts_file = std::string(generate::kSystemHostsFile);
    std::string mysql_socket_link = "/tmp/mysql.sock";
    // Writes the managed hosts block; empty: generate::syncHostsAt on hosts_file.
    std::function<common::Status(const manifest::Manifest&)> write_hosts;
    // Whether administrator rights can be asked for; empty: elevate::Supported.
    std::function<bool()> elevation_supported;
    // How the elevated copy of this program is run (elevate's runner seam).
    elevate::Options elevation;
    certs::TrustStore trust_store;
    // Fetches the public roots of PHP's CA bundle; empty: over HTTPS.
    certs::Downloader download;
    // How long `caddy validate` may run.
    std::chrono::milliseconds caddy_validate_limit = std::chrono::seconds(30);
    // How long a started service may take to listen on its ports; MariaDB
    // (its buffer pool, its recovery) gets longer, and longer still on the
    // first start of a new data folder.
    std::chrono::milliseconds service_ready_limit = std::chrono::seconds(10);
    std::chrono::milliseconds mariadb_ready_limit = std::chrono::seconds(30);
    std::chrono::milliseconds new_mariadb_ready_limit = std::chrono::seconds(120);
    // How long a port in use may take to be let go (a program stopped a
    // moment ago) before the start names its holder.
    std::chrono::milliseconds port_release_wait = std::chrono::seconds(2);
    // The kernel's table of IPv6 addresses: Caddy binds ::1 only when it is there.
    std::string ipv6_addresses = "/proc/net/if_inet6";
};
// Replaces the platform for the process (tests only; not thread-safe).
void SetPlatform(Platform platform);
const Platform& CurrentPlatform();

}  // namespace tamberlode::reconcile
