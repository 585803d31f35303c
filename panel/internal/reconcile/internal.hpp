// The steps the syncs and the single-service actions share, open to this
// package's tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"

namespace tamberlode::reconcile {

// Makes the home's own folders private (SecureHome), then waits for the
// exclusive lock on runtime/sync.lock.
common::Result<common::FileLock> LockSync(const manifest::Manifest& manifest, const Progress& progress = {});

// Deletes every folder of root whose name ends in ".removing" (files with that
// ending are left alone).
void sweepRemoved(const std::string& php_root);
// Moves root/name aside to name.removing, then deletes it; a folder that
// cannot be deleted stays for the next sweep (no error). The waits between
// attempts are parameters for tests.
common::Status removePHPInstall(const std::string& php_root, const std::string& name,
                                std::chrono::milliseconds rename_wait = std::chrono::milliseconds(300),
                                std::chrono::milliseconds delete_wait = std::chrono::milliseconds(500));

// Calls progress when it is set.
void Report(const Progress& progress, std::string_view line);

// ---- Caddyfile validation --------------------------------------------------------

// Validates text with Caddy and puts it into place (or keeps the previous file).
common::Status installCaddyfile(const manifest::Manifest& manifest, const std::string& text,
                                const Progress& progress);

struct Validation {
    std::string message;
    bool rejected = false;
};
// Runs `caddy validate` on the file; see the rules in caddy.cpp.
Validation validateCaddyfile(const manifest::Manifest& manifest, const std::string& file);
// The message of Caddy's combined output.
std::string caddyErrorMessage(std::string_view output);
// The line a message points at in file (0 = none).
int errorLine(std::string_view message, std::string_view file = {});
// The site address whose block holds the line; "" when none.
std::string siteAtLine(std::string_view text, int line);
// The message with every uploads-proxy credential of the manifest masked.
std::string maskCredentials(const manifest::Manifest& manifest, std::string message);

std::string caddyProblemFile(std::string_view manifest_path);
void recordCaddyProblem(std::string_view manifest_path, CaddyConfigProblem problem);
common::Status saveCaddyProblem(std::string_view manifest_path, const CaddyConfigProblem& problem);
std::optional<CaddyConfigProblem> readCaddyProblem(std::string_view manifest_path);
void clearCaddyProblem(std::string_view manifest_path);

// ---- Fix-ups ------------------------------------------------------------------------

void syncHosts(const manifest::Manifest& manifest, bool skip_hosts, const Progress& progress);
common::Status healPHPVersions(manifest::Manifest& manifest, const Progress& progress);
bool ensureCABundle(const manifest::Manifest& manifest, const Progress& progress);
bool ensureOPcache(const Progress& progress);
bool ensureMySQLSocket(const manifest::Manifest& manifest, const Progress& progress);
std::string phpMySQLSocket(const manifest::Manifest& manifest);
void linkMySQLSocket(const manifest::Manifest& manifest, const Progress& progress);
void unlinkMySQLSocket(const manifest::Manifest& manifest);

// ---- Starting and waiting -------------------------------------------------------------

// A service that was started, and what it must do before it counts as up.
struct Awaited {
    std::string service;          // caddy, mariadb, mailpit, redis, php-<version>
    std::vector<int> ports;       // TCP ports its process must listen on
    std::string socket;           // a Unix socket it must listen on too; "" none
    std::chrono::milliseconds limit{};
};
// What one sync or action started, in start order.
using Started = std::vector<Awaited>;

// "PHP 8.4" for php-8.4, else the service name.
std::string serviceTitle(std::string_view service);
// Fails with "starting <title>: port %d is already taken by <holders>"
// (proc::ErrPortTaken) when another program holds one of the ports.
common::Status checkPortsFree(std::string_view service, const std::vector<int>& ports,
                              const std::vector<std::string>& addresses = {"127.0.0.1"});
// Waits until every started service is up. The first (in start order) that
// stops is the error "starting <title>: <title> stopped right after it
// started: <cause> (log: <file>)"; one still not up when its limit passes,
// "... is running but did not accept connections on ... within ...".
common::Status waitUntilUp(const manifest::Manifest& manifest, const Started& started);
// The line of a service log that says why the last start failed: Caddy's
// closing "Error: ..." line, else the first JSON line at level error or
// worse, else the first "[ERROR]"/"ERROR: " line, else the last line; only
// lines after the last start header count.
std::string causeLine(std::string_view log_text);

// ---- Sync steps ---------------------------------------------------------------------

// Every PHP version in use (plus the newest installed branch when there is no
// project): each gets a pool.
generate::PoolVersions activeVersions(const manifest::Manifest& manifest);
common::Status detectNewProjects(manifest::Manifest& manifest, const Progress& progress);
// Writes and installs the Caddyfile. A project whose root may not be served
// (projects::CheckRoot; a hand-edited manifest) keeps its entry but gets no
// site, with a warning line.
common::Status writeCaddyfile(const manifest::Manifest& manifest, const Progress& progress);
// The starters check the service's ports first, start it and add it to
// started; waitUntilUp then tells whether it came up.
common::Status startCaddy(const manifest::Manifest& manifest, Started& started);
common::Status startMariaDB(const manifest::Manifest& manifest, Started& started);
common::Status startMailpit(const manifest::Manifest& manifest, Started& started);
common::Status startRedis(const manifest::Manifest& manifest, Started& started);
common::Status startOnePHP(const manifest::Manifest& manifest, std::string_view version, Started& started);
void rotateSiteLog(const std::string& file);
// Each project's log folder and PHP error log (0600, made when missing; a log
// over 10 MiB first moves to <log>.1).
common::Status ensureSiteLogs(const manifest::Manifest& manifest);
// ApplyMailPlugins and ApplyGitCaseSetting over settings the sync has read.
void applyMailPlugins(const manifest::Manifest& manifest, const settings::Settings& settings,
                      const Progress& progress);
void applyGitCaseSetting(const manifest::Manifest& manifest, const settings::Settings& settings,
                         const Progress& progress);
void removeUnusedMariaDBIni(const std::string& data_folder);
// True for caddy, mariadb, mailpit, redis and php-<version>.
bool IsServiceName(std::string_view name);

}  // namespace tamberlode::reconcile
