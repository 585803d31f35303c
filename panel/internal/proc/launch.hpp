// Starters of the managed services: the PHP-FPM master of a PHP version (with
// its generated pool file), MariaDB (with the one-time initialisation of its
// data folder), Mailpit and Redis; the link of the conventional MySQL socket
// path; phpMyAdmin's one-time configuration; and the Xdebug tests. Each starter
// finds its executable, prepares what the service needs on disk, begins the
// service log and starts the process detached and tracked by its pid file.
// Nothing here keeps state or takes locks: callers start services one after
// another.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tamberlode::proc {

// Where LinkDefaultMySQLSocket puts the link unless told otherwise.
inline constexpr std::string_view kDefaultMySQLSocketLink = "/tmp/mysql.sock";

// What PHP's mail runs when Mailpit is wanted but its path cannot be written
// into the pool file: a command that fails, so mail() answers false and no
// message ever reaches the system's mailer.
inline constexpr std::string_view kMailTurnedOff = "/bin/false";

// The pool text of a PHP version: W workers (raised to 1), listening on the
// Unix socket at socket with mode 0600 (only this user, and root, may
// connect); the sendmail line only when smtp_port > 0 and mailpit is not
// empty (the Mailpit executable). A Mailpit path that cannot stand in the
// pool file (not absolute, or holding a quote, a backslash, a line break or
// "${") gives the line with kMailTurnedOff instead.
std::string FPMPoolText(std::string_view socket, int workers, int smtp_port, std::string_view mailpit);
// The service-log line written when that happens.
std::string MailTurnedOffNote(std::string_view mailpit);

// Starts the version's php-fpm master on the Unix socket at socket and
// records it as the only entry of pid_file. The socket's folder is created
// 0700 (tightened when it is open to others) and must be a folder of this
// user's own, not a link; the socket path must be absolute, at most 107
// bytes and free of blanks, quotes and control characters. The pool file
// "php-fpm-<version>.conf" in fpm_folder is rewritten first; a missing
// php.ini is created with defaults.
common::Status StartPHP(const std::string& php_root, const std::string& version, const std::string& socket,
                        int workers, const std::string& pid_file, const std::string& log_file,
                        const std::string& fpm_folder, int smtp_port);
// Starts another master of the version on socket and appends it to pid_file.
common::Status StartPHPWorker(const std::string& php_root, const std::string& version, const std::string& socket,
                              int workers, const std::string& pid_file, const std::string& log_file,
                              const std::string& fpm_folder, int smtp_port);
// Creates folder with mode 0700 (its parent must exist) or, when it is there,
// checks that it is a folder (not a link) owned by this user and takes away
// any access of others. A folder of another user is an error that names it
// and its owner.
common::Status EnsurePrivateFolder(const std::string& folder);
// FPM masters per pool: one; the pool's workers are its children.
int PHPProcessesPerPool(int workers);

// True when the version's php.ini loads Xdebug (an active zend_extension line).
bool XdebugEnabled(const std::string& php_root, const std::string& version);
// True when xdebug.so lies in the version's extension folder.
bool XdebugInstalled(const std::string& php_root, const std::string& version);

// Initialises data_folder with mariadb-install-db unless it holds "mysql".
// The initialisation runs into a temporary folder beside it that is renamed
// into place only after it succeeded, under a time limit.
common::Status EnsureMariaDBDataDir(const std::string& mariadb_root, const std::string& data_folder);
// Starts mariadbd on 127.0.0.1:port with its socket in data_folder; the option
// file, when given, comes first. As root, "--user=root" follows it. The
// server may read and write files only in MariaDBFilesFolder (made mode 0700),
// and runs MariaDBInitFile (rewritten first) at its start: it takes away the
// anonymous accounts and the grants on the "test" databases that folders
// initialised before carry.
common::Status StartMariaDB(const std::string& mariadb_root, const std::string& data_folder,
                            const std::string& option_file, int port, const std::string& pid_file,
                            const std::string& log_file);
// <data folder>/mysql.sock.
std::string MariaDBSocketPath(std::string_view data_folder);
// Beside the data folder: "<data folder>-files" (not inside it, where every
// folder is taken for a database) and "<data folder>-init.sql".
std::string MariaDBFilesFolder(std::string_view data_folder);
std::string MariaDBInitFile(std::string_view data_folder);

struct SocketLinkResult {
    std::string note;  // for the user; empty when there is nothing to say
};
// Points link (default /tmp/mysql.sock) at our socket, leaving a live foreign
// socket or anything that is not a socket alone (with a note).
common::Result<SocketLinkResult> LinkDefaultMySQLSocket(const std::string& socket_path,
                                                        const std::string& link = std::string(kDefaultMySQLSocketLink));
// Removes link only when it is a symbolic link to our socket.
common::Status UnlinkDefaultMySQLSocket(const std::string& socket_path,
                                        const std::string& link = std::string(kDefaultMySQLSocketLink));

// Starts Mailpit with SMTP and web interface on 127.0.0.1, its store in
// data_folder; when TAMBERLODE_MAILPIT_WEBHOOK is set, its value reaches
// Mailpit as MP_WEBHOOK_URL in its environment (never as an argument).
common::Status StartMailpit(const std::string& data_folder, int smtp_port, int web_port, const std::string& web_root,
                            const std::string& pid_file, const std::string& log_file);
// The message-store flag for a Mailpit version: "--db-file" before 1.16,
// else (and when unknown) "--database".
std::string mailpitDBFlag(std::string_view version);

// Starts redis-server on 127.0.0.1:port with data_folder as its folder.
common::Status StartRedis(const std::string& redis_root, const std::string& data_folder, int port,
                          const std::string& pid_file, const std::string& log_file);

// Writes config.inc.php into the phpMyAdmin root once, with a fresh secret.
common::Status EnsurePhpMyAdminConfig(const std::string& phpmyadmin_root, int mariadb_port);

}  // namespace tamberlode::proc
