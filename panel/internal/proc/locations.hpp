// Where the control panel finds what it runs: the program home, the install
// root of each outside component (each overridable by an environment
// variable), the executables in those roots with a fallback to PATH, the
// installed PHP, Node.js and Python versions (version-named folders), the
// record of installed component versions (bin/installed.json) and short
// version probes. Nothing here caches: every call reads the environment and
// the file system afresh.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::proc {

// ---- Program home and search path -----------------------------------------

// TAMBERLODE_HOME when set and non-empty; else the folder of the running
// executable (links resolved), or the folder holding X.AppDir when that folder
// is X.AppDir/usr/bin (the application folder); else "tamberlode" in TMPDIR (or /tmp), but only when
// that folder is ours and not writable by others (else ~/.tamberlode).
std::string Home();
// The program (common::ProgramPath, or as SetExecutablePathSource tells), made
// absolute and with its links resolved where they resolve.
common::Result<std::string> ExecutablePath();
// Changes the working folder to Home() when the executable lies inside an app
// folder (X.AppDir/usr/bin); otherwise does nothing. Failures are ignored.
void EnterAppBundleHome();
// <home>/bin/shims.
std::string ShimsDir();
// HOMEBREW_PREFIX, then the fixed prefixes ("/opt/homebrew", "/usr/local"),
// empty and repeated entries dropped, order kept.
std::vector<std::string> HomebrewPrefixes();
// Appends each prefix's bin and sbin, then /opt/local/bin and /opt/local/sbin,
// to PATH when they exist and are not on it yet (compared in cleaned form).
void AddSystemPackagePaths();

// The application folder (…/X.AppDir) when folder is X.AppDir/usr/bin.
std::optional<std::string> appBundleOf(std::string_view folder);

// ---- Component roots --------------------------------------------------------
// Each is its TAMBERLODE_<NAME>_ROOT variable when set and non-empty, else a
// folder of <home>/bin.

std::string CaddyRoot();        // TAMBERLODE_CADDY_ROOT, bin/caddy
std::string CloudflaredRoot();  // TAMBERLODE_CLOUDFLARED_ROOT, bin/cloudflared
std::string CmderRoot();        // TAMBERLODE_CMDER_ROOT, bin/cmder
std::string ComposerRoot();     // TAMBERLODE_COMPOSER_ROOT, bin/composer
std::string MailpitRoot();      // TAMBERLODE_MAILPIT_ROOT, bin/mailpit
std::string MariaDBRoot();      // TAMBERLODE_MARIADB_ROOT, bin/mariadb
std::string NodeRoot();         // TAMBERLODE_NODE_ROOT, bin/node
std::string PHPRoot();          // TAMBERLODE_PHP_ROOT, bin/php
std::string PhpMyAdminRoot();   // TAMBERLODE_PHPMYADMIN_ROOT, bin/phpmyadmin
std::string PythonRoot();       // TAMBERLODE_PYTHON_ROOT, bin/python
std::string RedisRoot();        // TAMBERLODE_REDIS_ROOT, bin/redis
std::string WPCLIRoot();        // TAMBERLODE_WPCLI_ROOT, bin/wp-cli
std::string QuillovenRoot();    // TAMBERLODE_QUILLOVEN_ROOT, bin/quilloven

// ---- Executables and installed tests ----------------------------------------
// A path in the root is taken when it exists, else the name on PATH, else the
// error names what was looked for.

common::Result<std::string> CaddyBinaryPath();
common::Result<std::string> CloudflaredBinaryPath();
common::Result<std::string> MailpitBinaryPath();
common::Result<std::string> CmderBinaryPath();  // no PATH fallback
bool CloudflaredInstalled();
bool MailpitInstalled();
bool CmderInstalled();
bool QuillovenInstalled();

// root/bin/mariadbd, else mariadbd on PATH.
common::Result<std::string> MariaDBBinaryPath(std::string_view root);
// root/bin/mariadb, root/bin/mysql, then mariadb, mysql on PATH.
common::Result<std::string> MariaDBClientBinaryPath(std::string_view root);
// root/bin/mariadb-dump, root/bin/mysqldump, then the two names on PATH.
common::Result<std::string> MariaDBDumpBinaryPath(std::string_view root);
// root/bin/mariadb-install-db, else on PATH.
common::Result<std::string> MariaDBInstallDBBinaryPath(std::string_view root);
bool MariaDBInstalled();
// root/bin/redis-server, else on PATH.
common::Result<std::string> redisServerBinary(std::string_view root);
bool RedisInstalled();

std::string ComposerPath();  // <ComposerRoot>/composer.phar
std::string WPCLIPath();     // <WPCLIRoot>/wp-cli.phar
bool ComposerInstalled();
bool WPCLIInstalled();
bool PhpMyAdminInstalled(std::string_view root);  // root/index.php exists

// <QuillovenRoot>/Quilloven.AppDir when its usr/bin/quilloven exists, else "".
std::string QuillovenAppPath();
// The executable in that bundle, else <QuillovenRoot>/quilloven when it exists.
common::Result<std::string> QuillovenBinaryPath();

// ---- Version folders -----------------------------------------------------------

// True for names like 8.4, 8.4.2 or 22.11.0: decimal numbers joined by dots.
bool IsVersionName(std::string_view name);
// Compares dotted versions part by part; a missing or non-numeric part counts
// as 0. Negative when left is older, 0 when equal, positive when newer.
int compareVersions(std::string_view left, std::string_view right);
// Names of the version folders directly in root, newest first; empty when the
// root cannot be read. Links to folders are not version folders.
std::vector<std::string> listVersionDirs(std::string_view root);

// PHP (root = PHPRoot()).
std::vector<std::string> ListInstalledPHP(std::string_view root);
// Branch of the newest installed version, "" when none.
std::string LatestInstalledPHPBranch(std::string_view root);
// "8.4.2" → "8.4"; fewer than two parts unchanged.
std::string PHPBranch(std::string_view version);
// root/version when that is a folder; for a branch X.Y the X.Y.Z folder with
// the largest plain-number Z.
common::Result<std::string> ResolvePHPVersionDir(std::string_view root, std::string_view version);
// The version to use instead of one that no longer resolves: the highest patch
// of its branch, else the newest installed version. changed is false when the
// version resolves or nothing is installed.
struct HealedVersion {
    std::string replacement;
    bool changed = false;
};
HealedVersion HealPHPVersion(std::string_view root, std::string_view version);
common::Result<std::string> PHPIniPath(std::string_view root, std::string_view version);        // <dir>/php.ini
common::Result<std::string> PHPExtDir(std::string_view root, std::string_view version);         // <dir>/ext
common::Result<std::string> PHPBinaryPath(std::string_view root, std::string_view version);     // <dir>/sbin/php-fpm
common::Result<std::string> PHPCLIBinaryPath(std::string_view root, std::string_view version);  // <dir>/bin/php
// For a version linked from the distribution's packages (its php-fpm or php
// link names php-fpmX.Y or phpX.Y), the distribution package that brings it
// back. Where Homebrew is or was (the version links into a cellar, or a
// prefix has one): empty when a php@X.Y keg of the version's branch is
// present, else a sentence saying where the version came from and the brew
// command that installs it. Otherwise the distribution package of the branch.
std::string MissingPHPHint(std::string_view root, std::string_view version);
// The Homebrew part of that hint over a given prefix list.
std::string brewMissingPHPHint(std::string_view root, std::string_view version,
                               const std::vector<std::string>& prefixes);
// True for <prefix>/Cellar/php/<version>: parent named "php", grandparent "Cellar".
bool isUnversionedPHPKeg(std::string_view path);
// The branch X.Y at the start of a Homebrew cellar folder name such as 8.4.2.
std::optional<std::string> cellarBranch(std::string_view name);

// Node.js and Python (root = NodeRoot() / PythonRoot()).
std::vector<std::string> ListInstalledNode(std::string_view root);
std::vector<std::string> ListInstalledPython(std::string_view root);
std::string LatestInstalledNode(std::string_view root);
std::string LatestInstalledPython(std::string_view root);
// <root>/<version>/bin/node; an empty version means the newest installed.
common::Result<std::string> NodeBinaryPath(std::string_view root, std::string_view version);
// The text before the first dot.
std::string NodeMajor(std::string_view version);
// The folder a pin selects: exact folder, else the newest of the same major;
// an empty pin selects the newest installed.
common::Result<std::string> ResolveNodeVersionDir(std::string_view root, std::string_view pin);
// Projects (sorted) whose pin would stop resolving if version were removed.
std::vector<std::string> NodeRemovalBlockers(std::string_view root, std::string_view version,
                                             const std::map<std::string, std::string>& pins);
// Moves <root>/<version> aside to .removing-<version>-<nanoseconds>, then cleans.
common::Status RemoveNodeVersion(std::string_view root, std::string_view version);
// Deletes every folder ".removing-*" directly in root; never follows links;
// failures are ignored and retried at the next call.
void CleanNodeTrash(std::string_view root);

// ---- Installed versions and probes ----------------------------------------------

// bin/installed.json under the home: component → version; empty on any failure.
std::map<std::string, std::string> InstalledVersions();
// Sets one entry of bin/installed.json (atomically, under a lock shared with
// other processes). An empty component or version does nothing.
common::Status RecordInstalled(std::string_view component, std::string_view version);

std::string ComposerVersion();  // recorded "composer" when installed
std::string CmderVersion();     // recorded "cmder" when installed
// Each runs the component with its version flag (at most 3 seconds) and
// returns the version, "" on any failure.
std::string CaddyVersion();
std::string MailpitVersion();
std::string CloudflaredVersion();
std::string RedisVersion();
std::string QuillovenVersion();
std::string MariaDBVersion(std::string_view root);
// From RELEASE-DATE-<version> or composer.json's "version" in root.
std::string PhpMyAdminVersion(std::string_view root);

// ---- Seams for tests --------------------------------------------------------------

// Replaces how the running executable's path is found; an empty function
// restores the system's answer.
void SetExecutablePathSource(std::function<common::Result<std::string>()> source);
// Replaces the fixed prefixes that HomebrewPrefixes() appends after
// HOMEBREW_PREFIX; std::nullopt restores "/opt/homebrew", "/usr/local".
void SetFixedHomebrewPrefixes(std::optional<std::vector<std::string>> prefixes);

}  // namespace tamberlode::proc
