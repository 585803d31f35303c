// Configuration generated from the manifest: the PHP-FPM port blocks, the
// MariaDB option file, the Caddyfile and the managed block of the hosts file.
//
// Everything here builds text from its inputs; only PortMap (the stored port
// table) and the hosts-file functions touch the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::generate {

// ---- PHP ports and the MariaDB option file --------------------------------

// Version text (as the manifest writes it) → base port of its block of 16.
using BasePortMap = std::map<std::string, int, std::less<>>;
// Version text → number of ports (workers) it is served on.
using WorkersFunction = std::function<int(std::string_view version)>;
// Version text → the FastCGI ports of that version (empty when unknown).
using PortFunction = std::function<std::vector<int>(std::string_view version)>;

inline constexpr int kFirstBasePort = 20000;
inline constexpr int kLastBasePort = 65520;  // its block ends at 65535
inline constexpr int kPortsPerVersion = 16;

// The base port of every version in use (each project's `php`, plus the
// non-empty extras), from the section state/php_ports of the manifest file.
// Versions without a stored base get the lowest free block from 20000 up; the
// table, old entries included, is then written back.
// The read-extend-write runs in the manifest's locked section update, so two
// callers, in one process or two, never hand two versions one block. A stored
// table with a value that is not a multiple of 16 is ignored whole;
// single bases outside 20000…65520, or already held by a version that sorts
// before, count as unassigned. Nothing is written when nothing new was
// assigned or the manifest has no path, and a failed write is ignored (the
// next call computes the same bases). Returns only the versions in use.
BasePortMap PortMap(const manifest::Manifest& manifest, const std::vector<std::string>& extra_versions);

// base, base+1, … for the count clamped into 1…16.
std::vector<int> WorkerPorts(int base, int workers);

// The ports of a version: WorkerPorts of its base for workers(version), or
// none for a version missing from the map. The function keeps its own copies.
PortFunction PortFunc(BasePortMap bases, WorkersFunction workers);

// The worker ports of the highest version in the map (compareDotted; of equal
// versions the first in map order), or nullopt for an empty map.
std::optional<std::vector<int>> PhpMyAdminPorts(const BasePortMap& bases, const WorkersFunction& workers);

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

// The localhost sites: the www folder and the PHP ports to serve it with
// (empty: no PHP).
struct LocalhostConfig {
    std::string Root;
    std::vector<int> Ports;
};

struct PhpMyAdminConfig {
    std::string Root;
    std::vector<int> Ports;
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
                      const PortFunction& ports,
                      const std::optional<TLSFiles>& tls,
                      const std::optional<LocalhostConfig>& localhost,
                      const std::optional<PhpMyAdminConfig>& phpmyadmin,
                      std::optional<int> mailpit_web_port,
                      bool ipv6_loopback = true);

// "127.0.0.1:<port>" for each port, joined by one space.
std::string PHPTargets(const std::vector<int>& ports);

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
