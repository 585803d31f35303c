// Configuration generated from the manifest: the PHP versions that get a
// pool, the MariaDB option file, the Caddyfile and the managed block of the
// hosts file.
//
// Everything here builds text from its inputs; only the hosts-file functions
// touch the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::generate {

// ---- PHP pools and the MariaDB option file --------------------------------

// The PHP versions of a pool, in byte order: each project's `php`, plus the
// non-empty extras.
using PoolVersions = std::set<std::string, std::less<>>;
// Version text → the Unix socket its pool listens on (empty when unknown).
using SocketFunction = std::function<std::string(std::string_view version)>;

PoolVersions PHPVersionsInUse(const manifest::Manifest& manifest, const std::vector<std::string>& extra_versions);

// The highest of the versions (compareDotted; of equal versions the first in
// byte order), which serves the localhost site and phpMyAdmin; nullopt for
// none.
std::optional<std::string> PhpMyAdminVersion(const PoolVersions& versions);

// Compares dotted versions part by part; a missing or non-numeric part counts
// as 0, so "8.4" equals "8.4.0" and "8.10" is above "8.9". Negative, zero or
// positive.
int compareDotted(std::string_view left, std::string_view right);

// The text of my.ini for the given InnoDB buffer pool size.
std::string MariaDBIni(std::uint64_t buffer_pool_bytes);

// ---- Caddyfile --------------------------------------------------------------

struct TLSFiles {
    std::string CertFile;
    std::string KeyFile;
};

// The localhost sites: the www folder and the PHP pool's socket to serve it
// with (empty: no PHP).
struct LocalhostConfig {
    std::string Root;
    std::string Socket;
};

struct PhpMyAdminConfig {
    std::string Root;
    std::string Socket;
};

// On: every project site logs PHP errors to its own file (PHP_VALUE) and the
// tool sites switch PHP error logging off. Off: no PHP_VALUE anywhere. The
// control panel reads it to pick which PHP error log to show for a project.
extern bool PerSitePHPErrorLogs;

// The whole Caddyfile. Deterministic; cannot fail. Every site listens on the
// loopback interface only: 127.0.0.1, and ::1 unless ipv6_loopback is false
// (a machine with IPv6 switched off has no ::1, and Caddy would not start
// binding it). Absent TLS files give
// plain-HTTP sites without redirect blocks; an absent localhost config gives
// no localhost blocks; an absent phpMyAdmin config or Mailpit port leaves
// those tools out. The localhost blocks answer loopback clients only.
// Every value reaches Caddy as exactly one token holding exactly that text
// (common/caddytoken.hpp): none adds or changes a directive, and none is
// filled in as a placeholder. A line whose value no token can carry is
// replaced by a comment and the line "unwritable_value", which Caddy refuses;
// a project with a host name that validation would refuse gets no site.
std::string Caddyfile(const manifest::Manifest& manifest,
                      const SocketFunction& sockets,
                      const std::optional<TLSFiles>& tls,
                      const std::optional<LocalhostConfig>& localhost,
                      const std::optional<PhpMyAdminConfig>& phpmyadmin,
                      std::optional<int> mailpit_web_port,
                      bool ipv6_loopback = true);

// The FastCGI upstream of a pool: "unix/" followed by its socket path; the
// empty text for no socket.
std::string PHPTarget(std::string_view socket);

// The text as one Caddyfile token that Caddy reads back unchanged and uses as
// it stands (no placeholders): common::CaddyToken for CaddyUse::Literal, or
// the empty text when no token can carry it.
std::string quoteCaddyArg(std::string_view text);

// ---- Hosts file -------------------------------------------------------------

inline constexpr std::string_view kSystemHostsFile = "/etc/hosts";
inline constexpr std::string_view kHostsBeginMarker = "# >>> tamberlode managed block — do not edit by hand >>>";
inline constexpr std::string_view kHostsEndMarker = "# <<< tamberlode managed block <<<";

// The managed block: the markers around one "127.0.0.1 <host>" line per host
// name of every project (projects by name, host before aliases).
std::string HostsBlock(const manifest::Manifest& manifest);

// The old hosts text with any managed block removed, carriage returns at line
// ends and trailing line feeds of the user's part dropped, and the block
// appended. Fails, naming the line, when a line is longer than 64 KiB.
common::Result<std::string> replaceManagedBlock(std::string_view old_text, std::string_view block);

// Rewrites the managed block of the hosts file at hosts_path, writing only
// when the text changes. A missing file is created (0644); an existing one
// keeps its mode and is replaced atomically, or rewritten in place when it
// cannot be replaced (a bind mount, a folder without write access). Write
// failures read "writing hosts file <path> (are you running as admin/root?):
// <cause>" and stay recognisable by common::IsPermission.
common::Status syncHostsAt(const std::string& hosts_path, const manifest::Manifest& manifest);

// syncHostsAt on /etc/hosts.
common::Status SyncHosts(const manifest::Manifest& manifest);

}  // namespace tamberlode::generate
