// A whole stack in a temporary home: one project "shop" on PHP 8.2 whose
// index.php prints the PHP version and queries MariaDB through its socket,
// the distribution's PHP linked as a version folder, a Mailpit stand-in, the generated Caddyfile,
// my.ini and pool, the local CA and site certificate. Used by the full-stack
// test and the stack benchmark; both run in a private network namespace, so
// the services use their real ports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace stacktest {

inline constexpr int kMariaDBPort = 3306;
inline constexpr int kRedisPort = 6379;
inline constexpr int kMailpitSMTPPort = 1025;
inline constexpr int kMailpitWebPort = 8025;

struct Stack {
    std::string home;
    std::string manifest;  // <home>/config/tamberlode.yaml
    std::string php_root;
    std::string mariadb_root;
    std::string redis_root;
    std::string caddy;     // the Caddy executable
    std::string php_socket;  // the 8.2 pool's Unix socket
    int php_workers = 0;
    std::string mysql_socket_link;  // where LinkDefaultMySQLSocket puts its link
    std::string sent_mail;          // what the Mailpit stand-in's sendmail received
};

// Lays out the home and writes every configuration file. Sets
// TAMBERLODE_HOME for the process.
common::Result<Stack> Prepare(const std::string& home);

// Starts PHP, MariaDB (initialising its data folder first), Redis and Caddy
// through the launchers, then links the MySQL socket; with_mailpit starts the
// Mailpit stand-in first, as the sync does.
common::Status StartThroughLaunchers(const Stack& stack, bool with_mailpit = false);

// The services as the sync starts them, each with the arguments and the
// environment the sync gives it: PHP-FPM on the stack's pool socket, MariaDB
// with its option file, files folder and init file, Redis, the Mailpit
// stand-in (when its executable is there) and Caddy on the generated
// Caddyfile. Writes the pool file as the sync does; MariaDB's init file must
// be there already (a start through the sync or the launchers writes it).
struct Program {
    std::string service;  // as in the pid files: php-8.2, mariadb, redis, mailpit, caddy
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // added to the process's own
};
common::Result<std::vector<Program>> ByHandPrograms(const Stack& stack);

// Starts the programs all at once, directly (no logs, no pid files): the
// baseline of the benchmarks. Returns the pids.
common::Result<std::vector<int>> StartByHand(const Stack& stack, const std::vector<Program>& programs);
// ByHandPrograms and StartByHand in one.
common::Result<std::vector<int>> StartByHand(const Stack& stack);

// True once the PHP pool and MariaDB accept connections, Redis answers PING
// and Caddy serves the project over HTTPS.
bool Ready(const Stack& stack);
// Ready, and the Mailpit stand-in (when its executable is there) accepts on
// its SMTP and web ports: every service the sync starts.
bool EveryServiceReady(const Stack& stack);
// Which services answer, e.g. "php yes, mariadb no, redis yes, caddy no".
std::string Describe(const Stack& stack);
// Polls Ready every 5 ms up to limit.
bool WaitReady(const Stack& stack, std::chrono::milliseconds limit);
// Polls EveryServiceReady every 5 ms up to limit.
bool WaitEveryServiceReady(const Stack& stack, std::chrono::milliseconds limit);

// Stops everything the launchers recorded.
common::Status StopTracked(const Stack& stack);

// An HTTPS request to host (shop.test unless told) through 127.0.0.1, checked
// with the local CA.
struct Response {
    long status = 0;
    std::string body;
    std::string location;
};
common::Result<Response> Fetch(const Stack& stack, const std::string& url, const std::string& host = "shop.test");

// "<status> <body>" of https://<host><path>, or "error: <why>".
std::string Page(const Stack& stack, const std::string& host, const std::string& path = "/");
// Polls Page until it holds wanted, up to limit.
bool WaitServed(const Stack& stack, const std::string& host, std::string_view wanted,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
// The first pid of the service's pid file (caddy, mariadb, redis, php-<version>), 0 when none.
int ServicePID(const Stack& stack, const std::string& service);

}  // namespace stacktest
