/*
 * Lays out a home folder holding a complete local web stack, starts its services in one of two
 * ways, and asks them over real connections whether they answer. Prepare comes first: it changes
 * this process's environment, writes the manifest, page, certificates and configuration, and
 * returns the Stack of paths that the other functions read. StartThroughLaunchers leaves pid
 * files, which ServicePID and StopTracked use later; StartByHand hands back bare pids, so its
 * caller has to end those processes. Both derive their paths from the same manifest path, so
 * Caddy, PHP and MariaDB meet on the same sockets.
 */
#include "stack_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <curl/curl.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing_sockets.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/discovery.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "sysinfo/sysinfo.hpp"

namespace stacktest {

using common::Fail;
using common::testing::ConnectLoopback;
using common::testing::PortAccepts;
using common::testing::SocketAccepts;
using common::path::Join;
namespace proc = tamberlode::proc;
namespace paths = tamberlode::paths;
namespace generate = tamberlode::generate;

namespace {

// Connecting to 'localhost' makes mysqli use the default Unix socket instead of TCP, so this page
// works only with the socket that Prepare writes into php.ini; host_info then shows which way was
// taken. The 42 has to be computed by the server, so seeing it proves that a query ran.
constexpr std::string_view kIndexPHP = R"php(<?php
if (isset($_GET['warn'])) {
    echo $undefined_variable_for_the_log;
}
if (isset($_GET['mail'])) {
    echo mail('dev@example.test', 'Hello from shop', "Body line\n") ? "mail sent\n" : "mail failed\n";
}
echo "php ", phpversion(), "\n";
$db = new mysqli('localhost', 'root', '');
$row = $db->query('SELECT 6*7 AS answer')->fetch_assoc();
echo "db ", $row['answer'], " via ", $db->host_info, "\n";
)php";

// The root must match the folder where Prepare writes index.php, and the host is the one Ready and
// Describe request. The quotes keep 8.2 a YAML string, not a number.
constexpr std::string_view kManifest = R"yaml(projects:
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
php_workers: 2
)yaml";

// A raw RESP PING on the Redis port.
bool RedisAnswers(int port) {
    int descriptor = ConnectLoopback(port);
    if (descriptor < 0) return false;
    constexpr std::string_view ping = "PING\r\n";
    bool answered = false;
    if (::write(descriptor, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size())) {
        // One byte of the zeroed buffer is kept back from read, so the reply always ends in a null
        // and can be turned into a string_view. An error reply, such as the one Redis gives while
        // it still loads its data, begins with "-" and counts as not answering.
        char reply[16] = {};
        answered = ::read(descriptor, reply, sizeof reply - 1) > 0 && std::string_view(reply).starts_with("+PONG");
    }
    ::close(descriptor);
    return answered;
}

// MariaDB accepts a client when its handshake packet arrives on the port.
bool MariaDBAnswers(int port) {
    int descriptor = ConnectLoopback(port);
    if (descriptor < 0) return false;
    char greeting[8];
    // A packet starts with a 4-byte header (three bytes of length, one of sequence), so more than
    // 4 bytes means that the content has begun to arrive too.
    bool answered = ::read(descriptor, greeting, sizeof greeting) > 4;
    ::close(descriptor);
    return answered;
}

// libcurl may call this several times for one response, so each piece is appended. Returning a
// number other than size * count would make curl abort the transfer with a write error.
size_t CollectBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Mail goes to Mailpit's SMTP port when its executable is there, as the sync does.
int SMTPPort() { return proc::MailpitBinaryPath() ? kMailpitSMTPPort : 0; }

common::Status Link(const std::string& link, const std::string& target) {
    TRY(common::MkdirAll(common::path::Dir(link)));
    // An existing entry counts as success, so Prepare can run again on the same home, but it is
    // left as it is even if it points elsewhere. symlink does not check the target: a program that
    // is not installed shows up only when something uses the link.
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        return Fail(common::LastSystemError("symlink " + link));
    }
    return {};
}

}  // namespace

common::Result<Stack> Prepare(const std::string& home) {
    Stack stack;
    stack.home = home;
    stack.manifest = Join(home, "config/tamberlode.yaml");
    ::setenv("TAMBERLODE_HOME", home.c_str(), 1);
    // These lookups are not given the home as an argument, so keep them after the setenv above.
    stack.php_root = proc::PHPRoot();
    stack.mariadb_root = proc::MariaDBRoot();
    stack.redis_root = proc::RedisRoot();
    stack.mysql_socket_link = Join(home, "mysql.sock");

    TRY(common::MkdirAll(Join(home, "config")));
    TRY(common::WriteFileAtomic(stack.manifest, kManifest));
    TRY(common::MkdirAll(Join(home, "www/shop")));
    TRY(common::WriteFileAtomic(Join(home, "www/shop/index.php"), kIndexPHP));

    // The distribution's programs stand in the component folders.
    TRY(Link(Join(stack.mariadb_root, "bin/mariadbd"), "/usr/sbin/mariadbd"));
    TRY(Link(Join(stack.mariadb_root, "bin/mariadb-install-db"), "/usr/bin/mariadb-install-db"));
    TRY(Link(Join(stack.redis_root, "bin/redis-server"), "/usr/bin/redis-server"));
    // Mailpit has no package here: a stand-in in a folder whose name the
    // shell would misread records what PHP's mail() hands to it.
    std::string mailpit_root = Join(home, "mail tools/$HOME;`x`");
    ::setenv("TAMBERLODE_MAILPIT_ROOT", mailpit_root.c_str(), 1);
    // Must stay the file the script below writes beside itself. The script truncates it each time,
    // so it holds the last mail only: the arguments one per line, starting with "sendmail", then
    // the message from standard input.
    stack.sent_mail = Join(mailpit_root, "sent.txt");
    TRY(common::MkdirAll(mailpit_root));
    TRY(common::WriteFileAtomic(Join(mailpit_root, "mailpit"), R"sh(#!/bin/sh
case "$1" in
  version) echo "mailpit v1.21.0"; exit 0 ;;
  sendmail) { printf '%s
' "$@"; cat; } > "$(dirname "$0")/sent.txt"; exit 0 ;;
esac
# Listens on the SMTP and web addresses it was given, as the real one does,
# and answers nothing.
exec /usr/bin/php8.2 -n -r '
$smtp = stream_socket_server("tcp://" . $argv[1]);
$web = stream_socket_server("tcp://" . $argv[2]);
if (!$smtp || !$web) exit(1);
for (;;) {
  $ready = [$smtp, $web]; $none = null;
  if (stream_select($ready, $none, $none, null) > 0)
    foreach ($ready as $server) if ($client = @stream_socket_accept($server, 0)) fclose($client);
}' -- "$2" "$4"
)sh", {.mode = 0755}));
    stack.caddy = TRY(proc::CaddyBinaryPath());
    proc::DetectSystemPHP(proc::DiscoveryOptions{
        .prefixes = {}, .php_root = stack.php_root, .python_root = proc::PythonRoot(),
        .distribution = proc::DistributionPHP{}});

    auto manifest = TRY(tamberlode::manifest::Load(stack.manifest));
    // php.ini: the default socket is the stack's, so PHP reaches MariaDB on it.
    std::string ini = TRY(proc::PHPIniPath(stack.php_root, "8.2"));
    // The socket path is derived from this folder, and the starting and stopping functions below
    // build it again from the same "mysql" name. All of them have to agree, or PHP looks for
    // MariaDB on the wrong socket.
    std::string data = paths::StoreDir(stack.manifest, "mysql");
    TRY(tamberlode::phpconf::SetMySQLSocket(ini, proc::MariaDBSocketPath(data)));

    stack.php_socket = paths::PHPSocket(stack.manifest, "8.2");
    stack.php_workers = manifest.WorkersFor("8.2");

    std::string ssl = paths::SSL(stack.manifest);
    // The CA comes before the leaf, which is made from it. Fetch trusts the CA of this same folder
    // and no other, so a leaf from a different CA would fail every HTTPS probe.
    auto ca = TRY(tamberlode::certs::EnsureCA(ssl));
    auto leaf = TRY(tamberlode::certs::EnsureLeaf(ssl, ca, manifest));

    // The callback gives Caddy the socket for a PHP version. For 8.2 it is the same path as
    // stack.php_socket, where the pool listens.
    std::string caddyfile = generate::Caddyfile(
        manifest, [&stack](std::string_view version) { return paths::PHPSocket(stack.manifest, version); },
        generate::TLSFiles{leaf.certificate, leaf.key},
        generate::LocalhostConfig{paths::WWW(stack.manifest), stack.php_socket}, std::nullopt,
        std::nullopt);
    TRY(common::WriteFileAtomic(paths::Caddyfile(stack.manifest), caddyfile));
    // The buffer pool size follows the memory of the machine, so this file can differ from one
    // machine to another.
    TRY(common::WriteFileAtomic(paths::MariaDBIni(stack.manifest),
                                generate::MariaDBIni(tamberlode::sysinfo::RecommendInnoDBBufferPool(
                                    tamberlode::sysinfo::Detect().MemoryBytes))));
    TRY(common::MkdirAll(paths::Runtime(stack.manifest)));
    TRY(proc::EnsureMariaDBDataDir(stack.mariadb_root, data));
    return stack;
}

// The first failure returns at once and nothing is rolled back: if MariaDB fails, PHP is already
// running, and StopTracked is the way to end it.
common::Status StartThroughLaunchers(const Stack& stack, bool with_mailpit) {
    const std::string& m = stack.manifest;
    if (with_mailpit && proc::MailpitBinaryPath()) {
        TRY(proc::StartMailpit(paths::StoreDir(m, "mailpit"), kMailpitSMTPPort, kMailpitWebPort, "/mailpit/",
                               paths::PIDFile(m, "mailpit"), paths::LogFile(m, "mailpit")));
    }
    TRY(proc::StartPHP(stack.php_root, "8.2", stack.php_socket, stack.php_workers, paths::PIDFile(m, "php-8.2"),
                       paths::LogFile(m, "php-8.2"), paths::PHPFPM(m), SMTPPort()));
    std::string data = paths::StoreDir(m, "mysql");
    TRY(proc::EnsureMariaDBDataDir(stack.mariadb_root, data));
    TRY(proc::StartMariaDB(stack.mariadb_root, data, paths::MariaDBIni(m), kMariaDBPort, paths::PIDFile(m, "mariadb"),
                           paths::LogFile(m, "mariadb")));
    TRY(proc::StartRedis(stack.redis_root, paths::StoreDir(m, "redis"), kRedisPort, paths::PIDFile(m, "redis"),
                         paths::LogFile(m, "redis")));
    TRY(proc::BeginLog(paths::LogFile(m, "caddy")));
    std::string runtime = paths::Runtime(m);
    // The two XDG variables make Caddy keep its own data and saved configuration in the stack's
    // runtime folder instead of the user's home.
    auto caddy = proc::Start(stack.caddy, {"run", "--config", paths::Caddyfile(m), "--adapter", "caddyfile"},
                             paths::PIDFile(m, "caddy"), paths::LogFile(m, "caddy"), true,
                             {"XDG_DATA_HOME=" + runtime, "XDG_CONFIG_HOME=" + runtime});
    if (!caddy) return Fail(common::Wrap("starting caddy", caddy.error()));
    auto linked = TRY(proc::LinkDefaultMySQLSocket(proc::MariaDBSocketPath(data), stack.mysql_socket_link));
    // Linking can succeed and still carry a note; here a note counts as a failure, with its text
    // as the error.
    if (!linked.note.empty()) return Fail(common::Error(linked.note));
    return {};
}

// Starts nothing itself, but does create folders and the pool file. The order is PHP, MariaDB,
// Mailpit if present, Redis, Caddy, so the list has four or five entries, and positions after
// MariaDB shift with Mailpit.
common::Result<std::vector<Program>> ByHandPrograms(const Stack& stack) {
    const std::string& m = stack.manifest;
    std::string data = paths::StoreDir(m, "mysql");
    std::string ini = TRY(proc::PHPIniPath(stack.php_root, "8.2"));
    std::string fpm = TRY(proc::PHPBinaryPath(stack.php_root, "8.2"));
    std::string runtime = paths::Runtime(m);
    // PHP-FPM and mariadbd both refuse to run as root unless told to, hence -R and --user=root
    // below.
    bool root = ::geteuid() == 0;
    std::vector<Program> programs;

    std::string pool = Join(paths::PHPFPM(m), "php-fpm-8.2.conf");
    TRY(common::MkdirAll(paths::PHPFPM(m)));
    // PHP-FPM creates the socket but not the folder around it.
    TRY(proc::EnsurePrivateFolder(common::path::Dir(stack.php_socket)));
    std::string mailpit = proc::MailpitBinaryPath().value_or("");
    TRY(common::WriteFileAtomic(pool, proc::FPMPoolText(stack.php_socket, stack.php_workers, SMTPPort(), mailpit)));
    // Without --nodaemonize the master would move to a new process, and the pid from StartByHand
    // would belong to one that has exited. Redis gets "--daemonize no" below for the same reason.
    std::vector<std::string> php{fpm, "--nodaemonize", "-y", pool, "-c", ini};
    if (root) php.push_back("-R");
    programs.push_back({.service = "php-8.2", .argv = php, .environment = {"PHP_INI_SCAN_DIR="}});

    std::string init_file = proc::MariaDBInitFile(data);
    // Checked here so that the caller gets a message saying what to do, not a MariaDB that quits
    // while starting.
    if (!common::IsRegularFile(init_file)) {
        return Fail(common::Error(init_file + " is missing: start the stack once through the sync or the launchers"));
    }
    // MariaDB accepts --defaults-file only as the first argument, so everything else, --user
    // included, is added after it.
    std::vector<std::string> mariadb{TRY(proc::MariaDBBinaryPath(stack.mariadb_root)),
                                     "--defaults-file=" + paths::MariaDBIni(m)};
    if (root) mariadb.push_back("--user=root");
    // Options on the command line win over the same ones in the option file, so these values hold
    // whatever my.ini says.
    for (std::string argument : {"--datadir=" + data, fmt::format("--port={}", kMariaDBPort),
                                 std::string("--bind-address=127.0.0.1"), "--socket=" + proc::MariaDBSocketPath(data),
                                 "--secure-file-priv=" + proc::MariaDBFilesFolder(data), "--init-file=" + init_file}) {
        mariadb.push_back(argument);
    }
    programs.push_back({.service = "mariadb", .argv = mariadb});

    if (!mailpit.empty()) {
        std::string folder = paths::StoreDir(m, "mailpit");
        TRY(common::MkdirAll(folder, 0755));
        programs.push_back({.service = "mailpit",
                            .argv = {mailpit, "--smtp", fmt::format("127.0.0.1:{}", kMailpitSMTPPort), "--listen",
                                     fmt::format("127.0.0.1:{}", kMailpitWebPort), "--webroot", "/mailpit/",
                                     proc::mailpitDBFlag(proc::MailpitVersion()), Join(folder, "mailpit.db")}});
    }
    std::string redis = paths::StoreDir(m, "redis");
    TRY(common::MkdirAll(redis, 0755));
    programs.push_back({.service = "redis",
                        .argv = {TRY(proc::redisServerBinary(stack.redis_root)), "--port", std::to_string(kRedisPort),
                                 "--dir", redis, "--daemonize", "no", "--bind", "127.0.0.1"}});
    programs.push_back({.service = "caddy",
                        .argv = {stack.caddy, "run", "--config", paths::Caddyfile(m), "--adapter", "caddyfile"},
                        .environment = {"XDG_DATA_HOME=" + runtime, "XDG_CONFIG_HOME=" + runtime}});
    return programs;
}

// Spawns without waiting for any service to answer, so follow it with WaitReady or
// WaitEveryServiceReady. The pids come back in the order of programs.
common::Result<std::vector<int>> StartByHand(const Stack& stack, const std::vector<Program>& programs) {
    // Their output goes to one log, for when something does not come up.
    std::string log = Join(paths::Logs(stack.manifest), "by-hand.log");
    TRY(common::MkdirAll(paths::Logs(stack.manifest)));
    // The programs share this file, and O_APPEND puts each write at its current end so they do not
    // overwrite one another. A later run adds to the same log.
    int descriptor = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0) return Fail(common::LastSystemError("open " + log));
    std::vector<int> pids;
    for (const Program& program : programs) {
        common::SpawnOptions options{.argv = program.argv};
        if (!program.environment.empty()) {
            options.environment = common::MergeEnvironment(common::CurrentEnvironment(), program.environment);
        }
        options.stdout_fd = options.stderr_fd = descriptor;
        auto pid = common::Spawn(options);
        if (!pid) {
            ::close(descriptor);
            return Fail(pid.error());
        }
        pids.push_back(*pid);
    }
    ::close(descriptor);
    return pids;
}

common::Result<std::vector<int>> StartByHand(const Stack& stack) {
    auto programs = TRY(ByHandPrograms(stack));
    return StartByHand(stack, programs);
}

// A failed connection or certificate check is an error, while an HTTP failure such as 502 is a
// normal Response with that status. Redirects are not followed, so a 301 comes back as itself with
// its target in location. host must be the one in url, or the address override below does not
// apply.
common::Result<Response> Fetch(const Stack& stack, const std::string& url, const std::string& host) {
    CURL* curl = curl_easy_init();
    if (!curl) return Fail(common::Error("curl_easy_init failed"));
    Response response;
    std::string ca = tamberlode::certs::CAPaths(paths::SSL(stack.manifest)).certificate;
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":443:127.0.0.1").c_str());
    resolve = curl_slist_append(resolve, (host + ":80:127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // the local CA only
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        // curl writes a long through this pointer, so Response::status has to stay a long.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        char* location = nullptr;
        // Gives the full URL a redirect would lead to, or null without one. The text belongs to
        // the curl handle, so it is copied before the cleanup.
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location) response.location = location;
    }
    // curl uses the list without copying it, so it may be freed only after the transfer.
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return Fail(common::Error(curl_easy_strerror(code)));
    return response;
}

// Status and body share one string, so a search for "200 php 8.2" checks both at once. Failures
// come back as text too, which lets WaitServed keep polling while Caddy is still starting.
std::string Page(const Stack& stack, const std::string& host, const std::string& path) {
    auto response = Fetch(stack, "https://" + host + path, host);
    if (!response) return "error: " + response.error().Message();
    return fmt::format("{} {}", response->status, response->body);
}

// The page is fetched before the deadline is looked at, so even a limit of zero makes one attempt.
// A request under way is not cut short by limit: it can overrun by up to Fetch's 5 seconds. An
// empty wanted matches at once, even on an error.
bool WaitServed(const Stack& stack, const std::string& host, std::string_view wanted, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Page(stack, host).find(wanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An unreadable pid file gives 0 just as an empty one does. Check for 0 before signalling, since
// kill with pid 0 reaches the caller's own process group.
int ServicePID(const Stack& stack, const std::string& service) {
    auto first = proc::ReadPID(paths::PIDFile(stack.manifest, service));
    return first && first->found ? first->pid : 0;
}

// Whether the Mailpit stand-in accepts on both of its ports; true when the
// stack has no Mailpit.
static bool MailpitAccepts() {
    if (SMTPPort() == 0) return true;
    for (int port : {kMailpitSMTPPort, kMailpitWebPort}) {
        if (!PortAccepts(port)) return false;
    }
    return true;
}

// The direct probes come first and stop at the first failure, so the HTTPS request is made only
// once the services behind it answer. Its 200 then covers Caddy, the certificate and the PHP pool
// together. Mailpit is left out.
bool Ready(const Stack& stack) {
    if (!SocketAccepts(stack.php_socket) || !MariaDBAnswers(kMariaDBPort) || !RedisAnswers(kRedisPort)) return false;
    auto response = Fetch(stack, "https://shop.test/");
    return response && response->status == 200;
}

// Probes everything afresh and does not stop at the first failure, so it can differ from the Ready
// result that led to the call. The caddy part shows the HTTP status or curl's error text, not yes
// or no, and mailpit reads "yes" when the stack has none.
std::string Describe(const Stack& stack) {
    auto word = [](bool yes) { return yes ? "yes" : "no"; };
    auto response = Fetch(stack, "https://shop.test/");
    return fmt::format("php {}, mariadb {}, redis {}, mailpit {}, caddy {}", word(SocketAccepts(stack.php_socket)),
                       word(MariaDBAnswers(kMariaDBPort)), word(RedisAnswers(kRedisPort)), word(MailpitAccepts()),
                       response ? fmt::format("{}", response->status) : response.error().Message());
}

bool EveryServiceReady(const Stack& stack) { return MailpitAccepts() && Ready(stack); }

bool WaitEveryServiceReady(const Stack& stack, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!EveryServiceReady(stack)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitReady(const Stack& stack, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Ready(stack)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The link is removed even if stopping a process failed, and only the result of the stopping is
// returned. Programs from StartByHand have no pid file, so this does not end them.
common::Status StopTracked(const Stack& stack) {
    auto stopped = proc::KillAllTracked(paths::Runtime(stack.manifest));
    (void)proc::UnlinkDefaultMySQLSocket(proc::MariaDBSocketPath(paths::StoreDir(stack.manifest, "mysql")),
                                         stack.mysql_socket_link);
    return stopped;
}

}  // namespace stacktest
