// Locations of the control panel's home that follow the manifest in use.
//
// Every function takes the manifest path as the caller holds it (relative or
// absolute) and returns a path. The home of a manifest is the folder two
// levels above the manifest file, made absolute against the working folder.
// Nothing here creates a folder or tests whether one exists: whoever writes a
// file creates its folder.
#pragma once

#include <string>
#include <string_view>

namespace tamberlode::paths {

// The home: the folder of the folder that holds the manifest, cleaned and made
// absolute. When the working folder cannot be determined, the cleaned
// two-levels-up path is returned as it is (still relative).
std::string Root(std::string_view manifest);

// <home>/config: the manifest, the Caddyfile, my.ini, php-fpm pools, archive.
std::string Config(std::string_view manifest);
// <home>/runtime: pid files, the manifest lock, caddy-config-error.json.
std::string Runtime(std::string_view manifest);
// The folder of the pid files (the runtime folder).
std::string PIDDir(std::string_view manifest);
// <home>/ssl for a given home folder.
std::string SSLIn(std::string_view home);
// <home>/ssl: the local certificate authority, site certificate, CA bundle.
std::string SSL(std::string_view manifest);
// <home>/www: the default parent of project folders.
std::string WWW(std::string_view manifest);
// <home>/logs.
std::string Logs(std::string_view manifest);
// <home>/data: one data folder per service.
std::string Store(std::string_view manifest);
// <home>/data/<service> ("mysql", "mailpit", "redis").
std::string StoreDir(std::string_view manifest, std::string_view service);
// <home>/logs/emails: the spool of the WordPress mail plug-in.
std::string EmailSpool(std::string_view manifest);
// <home>/logs/<process>.log. The name is joined as given, unescaped.
std::string LogFile(std::string_view manifest, std::string_view process);
// <home>/logs/sites/<site>.
std::string SiteLogDir(std::string_view manifest, std::string_view site);
// <home>/logs/sites/<site>/access.log.
std::string SiteAccessLog(std::string_view manifest, std::string_view site);
// <home>/logs/sites/<site>/php-errors.log.
std::string SitePHPErrorLog(std::string_view manifest, std::string_view site);
// <home>/config/Caddyfile.
std::string Caddyfile(std::string_view manifest);
// <home>/config/my.ini: the generated MariaDB option file.
std::string MariaDBIni(std::string_view manifest);
// <home>/config/php-fpm: the generated pool files.
std::string PHPFPM(std::string_view manifest);
// <home>/runtime/<process>.pid. The name is joined as given, unescaped.
std::string PIDFile(std::string_view manifest, std::string_view process);

// The folder of the PHP-FPM pools' sockets, one "php-<version>.sock" each; the
// pools' starter makes it 0700 and checks that it is this user's own.
// <home>/runtime/php-fpm, unless a socket path there could pass the 107 bytes
// a Unix socket address holds (a deep home; versions are at most 32 bytes) or
// the home's path holds a character other than letters, digits and "/._-"
// (the path is written bare into the Caddyfile and the pool file). Then a
// short folder named after the home: "tamberlode-php-<16 hex digits>" in
// $XDG_RUNTIME_DIR when that is set, absolute and such a path itself, else
// "/tmp/tamberlode-php-<uid>-<16 hex digits>".
std::string PHPSockets(std::string_view manifest);
// The same with the runtime folder and the user's XDG_RUNTIME_DIR and uid given.
std::string PHPSocketsFor(std::string_view runtime, std::string_view xdg_runtime_dir, unsigned uid);
// <PHPSockets>/php-<version>.sock.
std::string PHPSocket(std::string_view manifest, std::string_view version);
// The longest socket path any pool may have.
inline constexpr size_t kMaxSocketPath = 107;

}  // namespace tamberlode::paths
