// The syncs end to end: real Caddy, PHP-FPM 8.2, MariaDB and Redis in a
// private network namespace (their real ports), the local CA, and the
// manifest turned into a running stack by one call.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "proc/sockets.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"

namespace {

namespace reconcile = tamberlode::reconcile;
namespace paths = tamberlode::paths;
namespace proc = tamberlode::proc;
using common::path::Join;
using common::testing::TempFolder;
using common::testing::WaitFor;

// The second project reads MariaDB (through the default socket of php.ini)
// and counts in Redis over a plain socket.
constexpr std::string_view kBlogPHP = R"php(<?php
$db = new mysqli('localhost', 'root', '');
$row = $db->query('SELECT 6*7 AS answer')->fetch_assoc();
echo "db ", $row['answer'], "\n";
$redis = fsockopen('127.0.0.1', 6379);
fwrite($redis, "INCR visits\r\n");
echo "redis ", trim(fgets($redis), ":\r\n"), "\n";
)php";

constexpr std::string_view kManifest = R"yaml(projects:
  blog:
    root: www/blog
    host: blog.test
    php: "8.2"
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
php_workers: 2
)yaml";

// A connected client socket on the Unix socket at path, or -1.
int UnixClient(const std::string& path) {
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return descriptor;
    ::close(descriptor);
    return -1;
}

// Sends one FastCGI request for script on the connected descriptor (closed
// here) and tells whether a FastCGI record of the response (stdout or end of
// request) comes back within two seconds.
bool AnswersFastCGI(int descriptor, const std::string& script) {
    if (descriptor < 0) return false;
    auto record = [](unsigned char type, std::string_view content) {
        std::string out{1, static_cast<char>(type), 0, 1, static_cast<char>(content.size() >> 8),
                        static_cast<char>(content.size() & 0xff), 0, 0};
        return out + std::string(content);
    };
    auto pair = [](std::string_view name, std::string_view value) {
        return std::string(1, static_cast<char>(name.size())) + std::string(1, static_cast<char>(value.size())) +
               std::string(name) + std::string(value);
    };
    std::string request = record(1, std::string("\0\1\0\0\0\0\0\0", 8));  // begin: responder
    request += record(4, pair("SCRIPT_FILENAME", script) + pair("REQUEST_METHOD", "GET") + pair("SERVER_PROTOCOL", "HTTP/1.1"));
    request += record(4, "") + record(5, "");
    (void)::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char header[8] = {};
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t read = ::recv(descriptor, header + got, sizeof header - got, 0);
        if (read <= 0) break;
        got += static_cast<size_t>(read);
    }
    ::close(descriptor);
    return got == sizeof header && header[0] == 1 && (header[1] == 6 || header[1] == 3) && header[2] == 0 &&
           header[3] == 1;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = stacktest::Prepare(home_.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack_ = *prepared;
        common::testing::WriteFile(stack_.manifest, kManifest);
        common::testing::WriteFile(Join(home_.path(), "www/blog/index.php"), kBlogPHP);
        // A previous sync's files would hide what this one writes.
        std::remove(paths::Caddyfile(stack_.manifest).c_str());
        reconcile::Platform platform;
        platform.mysql_socket_link = stack_.mysql_socket_link;
        reconcile::SetPlatform(platform);
    }
    void TearDown() override {
        auto manifest = tamberlode::manifest::Load(stack_.manifest);
        if (manifest) (void)reconcile::Stop(*manifest);
    }

    tamberlode::manifest::Manifest Load() {
        auto manifest = tamberlode::manifest::Load(stack_.manifest);
        EXPECT_TRUE(manifest) << manifest.error().Message();
        return manifest ? *manifest : tamberlode::manifest::Manifest{};
    }

    // Runs a sync and returns its lines, failing the test on an error.
    std::vector<std::string> Sync(bool light) {
        auto manifest = Load();
        std::vector<std::string> lines;
        auto progress = [&lines](std::string_view line) { lines.emplace_back(line); };
        auto synced = light ? reconcile::RunLight(manifest, false, progress) : reconcile::Run(manifest, false, progress);
        EXPECT_TRUE(synced) << synced.error().Message() << "\n" << common::Join(lines, "\n");
        return lines;
    }

    // Service name → first pid of its pid file.
    std::map<std::string, int> Pids() {
        std::map<std::string, int> pids;
        for (std::string service : {"caddy", "mariadb", "redis", "php-8.2"}) {
            pids[service] = stacktest::ServicePID(stack_, service);
        }
        return pids;
    }

    std::string Page(const std::string& host) { return stacktest::Page(stack_, host); }

    bool WaitServed(const std::string& host, std::string_view wanted) {
        return stacktest::WaitServed(stack_, host, wanted);
    }

    // Runs one statement through the MariaDB client on the stack's socket.
    std::string SQL(const std::string& statement) {
        auto ran = common::RunProcess(
            {.argv = {"/usr/bin/mariadb", "-uroot", "-N", "-B",
                      "--socket=" + proc::MariaDBSocketPath(paths::StoreDir(stack_.manifest, "mysql")), "-e",
                      statement},
             .merge_output = true,
             .timeout = std::chrono::seconds(20)});
        if (!ran) return "error: " + ran.error().Message();
        return std::string(common::TrimSpace(ran->output));
    }

    std::string Redis(const std::vector<std::string>& command) {
        std::vector<std::string> argv{"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", "6379"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto ran = common::RunProcess({.argv = argv, .merge_output = true, .timeout = std::chrono::seconds(10)});
        if (!ran) return "error: " + ran.error().Message();
        return std::string(common::TrimSpace(ran->output));
    }

    // Lines "pid command" of the stack's processes (they all name the home).
    std::vector<std::string> StackProcesses() {
        std::vector<std::string> found;
        for (const auto& line : common::SplitLines(common::testing::ProcessesMentioning(home_.path()))) {
            if (line.find("pgrep") == std::string::npos) found.push_back(line);
        }
        return found;
    }

    TempFolder home_;
    stacktest::Stack stack_;
};

TEST_F(SyncTest, FullSyncServesBothProjectsOverHTTPSWithTheLocalCA) {
    auto lines = Sync(false);
    // The home's folders made private come first, when there were any.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("Closed to other accounts: "); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Stopping tracked processes...");
    EXPECT_EQ(lines.back(), "Sync complete.");
    for (std::string step : {"Regenerating Caddyfile...", "Syncing hosts file...", "Starting PHP...",
                             "Starting MariaDB...", "Starting Mailpit...", "Starting Redis...", "Starting Caddy..."}) {
        EXPECT_NE(std::ranges::find(lines, step), lines.end()) << step << "\n" << common::Join(lines, "\n");
    }
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    EXPECT_TRUE(WaitServed("blog.test", "db 42\nredis ")) << Page("blog.test");
    // Each visit counts once more in Redis.
    auto visits = [this] {
        std::smatch match;
        std::string page = Page("blog.test");
        return std::regex_search(page, match, std::regex("redis (\\d+)")) ? std::stoi(match[1]) : -1;
    };
    int first = visits();
    EXPECT_GT(first, 0);
    EXPECT_EQ(visits(), first + 1);
    // The hosts file got the managed block, the socket link points at MariaDB.
    auto hosts = common::ReadFile("/etc/hosts");
    ASSERT_TRUE(hosts);
    EXPECT_NE(hosts->find("127.0.0.1 blog.test"), std::string::npos);
    char target[4096] = {};
    ASSERT_GT(::readlink(stack_.mysql_socket_link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), proc::MariaDBSocketPath(paths::StoreDir(stack_.manifest, "mysql")));
}

TEST_F(SyncTest, LightSyncRestartsOnlyCaddyThenThePoolsAfterAPhpIniChange) {
    Sync(false);
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    auto before = Pids();

    auto lines = Sync(true);
    EXPECT_EQ(std::ranges::find(lines, "Restarting PHP to apply php.ini changes..."), lines.end())
        << common::Join(lines, "\n");
    auto after = Pids();
    EXPECT_NE(after["caddy"], before["caddy"]);
    for (std::string service : {"mariadb", "redis", "php-8.2"}) {
        EXPECT_EQ(after[service], before[service]) << service;
    }
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");

    // A php.ini that lost its socket block is mended and the pool restarted.
    auto ini = proc::PHPIniPath(stack_.php_root, "8.2");
    ASSERT_TRUE(ini);
    ASSERT_TRUE(tamberlode::phpconf::SetMySQLSocket(*ini, ""));
    lines = Sync(true);
    EXPECT_NE(std::ranges::find(lines, "Restarting PHP to apply php.ini changes..."), lines.end())
        << common::Join(lines, "\n");
    auto restarted = Pids();
    EXPECT_NE(restarted["php-8.2"], after["php-8.2"]);
    EXPECT_EQ(restarted["mariadb"], after["mariadb"]);
    EXPECT_TRUE(WaitServed("blog.test", "db 42")) << Page("blog.test");

    // A new folder in www becomes a project and is served at once.
    common::testing::WriteFile(Join(home_.path(), "www/news/index.php"), "<?php echo 'news on ', PHP_VERSION;");
    lines = Sync(true);
    EXPECT_NE(std::ranges::find(lines, "Added: news"), lines.end()) << common::Join(lines, "\n");
    EXPECT_TRUE(WaitServed("news.test", "200 news on 8.2")) << Page("news.test");

    // A pool of an older configuration, on a TCP port: the light sync replaces
    // it with one on the version's socket.
    ASSERT_TRUE(proc::KillTracked(paths::PIDFile(stack_.manifest, "php-8.2")));
    const std::string old_pool = Join(home_.path(), "old-pool.conf");
    common::testing::WriteFile(old_pool, "[global]\ndaemonize = no\nerror_log = /dev/stderr\n\n[www]\n"
                                         "listen = 127.0.0.1:20000\npm = static\npm.max_children = 1\n");
    std::vector<std::string> old_arguments{"--nodaemonize", "-y", old_pool, "-n"};
    if (::geteuid() == 0) old_arguments.push_back("-R");
    auto old = proc::Start("/usr/sbin/php-fpm8.2", old_arguments, paths::PIDFile(stack_.manifest, "php-8.2"),
                           Join(home_.path(), "old-pool.log"), false, {});
    ASSERT_TRUE(old) << old.error().Message();
    ASSERT_TRUE(WaitFor([] { return common::testing::PortAccepts(20000); }, std::chrono::seconds(20)));
    Sync(true);
    auto entries = proc::ReadPIDs(paths::PIDFile(stack_.manifest, "php-8.2"));
    ASSERT_TRUE(entries && entries->entries.size() == 1);
    EXPECT_NE(entries->entries[0].pid, *old);
    EXPECT_TRUE(proc::ListensOnSocket(entries->entries[0].pid, stack_.php_socket));
    EXPECT_TRUE(WaitFor([] { return !common::testing::PortAccepts(20000); }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");

    // Redis's autostart off: the light sync says nothing of it.
    auto settings = tamberlode::settings::Load(stack_.manifest);
    settings.AutostartRedis = false;
    ASSERT_TRUE(tamberlode::settings::Save(stack_.manifest, settings));
    lines = Sync(true);
    EXPECT_EQ(std::ranges::find(lines, "Ensuring Redis is running..."), lines.end()) << common::Join(lines, "\n");
}

TEST_F(SyncTest, RejectedCaddyfileKeepsThePreviousSiteServed) {
    Sync(false);
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    std::string good = *common::ReadFile(paths::Caddyfile(stack_.manifest));

    // Caddy in the component folder refuses every new config while the real
    // one serves the old.
    std::string caddy_root = Join(home_.path(), "caddy stand-in");
    common::testing::WriteFile(Join(caddy_root, "caddy"), fmt::format(R"sh(#!/bin/sh
if [ "$1" = validate ]; then
  line=$(grep -n '^https://blog.test' "$3" | head -n 1 | cut -d: -f1)
  echo 'Error: adapting config using caddyfile: '"$3"':'$((line + 1))': unrecognized directive: broken'
  exit 1
fi
exec {} "$@"
)sh", stack_.caddy), 0755);
    common::testing::ScopedEnv caddy("TAMBERLODE_CADDY_ROOT", caddy_root);
    // A new alias, so the sync has a new text to check.
    std::string manifest_text = std::string(kManifest);
    manifest_text.replace(manifest_text.find("    host: blog.test\n"), 20, "    host: blog.test\n    aliases: [www.blog.test]\n");
    common::testing::WriteFile(stack_.manifest, manifest_text);

    auto lines = Sync(false);
    EXPECT_EQ(lines.back(), "Sync complete.");
    auto warning = std::ranges::find_if(lines, [](const std::string& line) {
        return line.starts_with("Caddy rejected the new config (https://blog.test") &&
               line.find(") — keeping the last working one: Error: adapting config") != std::string::npos;
    });
    EXPECT_NE(warning, lines.end()) << common::Join(lines, "\n");
    EXPECT_EQ(*common::ReadFile(paths::Caddyfile(stack_.manifest)), good);
    auto problem = reconcile::CaddyConfigProblemFor(Load());
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->Error.starts_with("Error: adapting config using caddyfile: Caddyfile:")) << problem->Error;
    EXPECT_TRUE(problem->Site.starts_with("https://blog.test")) << problem->Site;
    EXPECT_TRUE(problem->KeptPrevious);
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
}

// A service that stops at once is named with the line of its log that says
// why; one that runs without ever listening, when its time is up.
TEST_F(SyncTest, AServiceThatDoesNotComeUpFailsItsStartWithTheCause) {
    Sync(false);
    auto manifest = Load();
    const std::string caddy_error =
        "Error: loading initial config: loading new config: http app module: start: listening on :443: listen tcp "
        ":443: bind: address already in use";
    struct Case {
        std::string service, root_variable, program, script, message;
    } cases[] = {
        // Caddy's other tasks may still write while it exits.
        {"caddy", "TAMBERLODE_CADDY_ROOT", "caddy",
         fmt::format(R"sh(#!/bin/sh
if [ "$1" = run ]; then
  echo '{{"level":"info","ts":1,"msg":"using provided configuration"}}'
  echo '{}'
  echo '{{"level":"info","ts":2,"logger":"tls.cache.maintenance","msg":"stopped background certificate maintenance"}}'
  exit 1
fi
exec {} "$@"
)sh", caddy_error, stack_.caddy),
         fmt::format("starting caddy: caddy stopped right after it started: {} (log: {})", caddy_error,
                     paths::LogFile(stack_.manifest, "caddy"))},
        {"redis", "TAMBERLODE_REDIS_ROOT", "bin/redis-server", "#!/bin/sh\nexec sleep 30\n",
         fmt::format("starting redis: redis is running but did not accept connections on port 6379 within 1s (log: {})",
                     paths::LogFile(stack_.manifest, "redis"))},
    };
    reconcile::Platform platform;
    platform.mysql_socket_link = stack_.mysql_socket_link;
    platform.service_ready_limit = std::chrono::seconds(1);
    reconcile::SetPlatform(platform);
    for (const Case& c : cases) {
        std::string root = Join(home_.path(), c.service + " stand-in");
        common::testing::WriteFile(Join(root, c.program), c.script, 0755);
        common::testing::ScopedEnv stand_in(c.root_variable, root);
        ASSERT_TRUE(reconcile::StopService(manifest, c.service)) << c.service;
        auto started = reconcile::StartService(manifest, c.service, {});
        ASSERT_FALSE(started) << c.service;
        EXPECT_EQ(started.error().Message(), c.message);
    }
}

// Another program took a pool's socket after the pool died: the light sync
// names it, and the running Caddy, which would forward requests there, stops.
// A socket file nobody listens on is only a leftover: the pool replaces it.
TEST_F(SyncTest, LightSyncNeverForwardsToAProgramOnAPoolsSocket) {
    Sync(false);
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    ASSERT_TRUE(proc::KillTracked(paths::PIDFile(stack_.manifest, "php-8.2")));
    ASSERT_TRUE(WaitFor([&] { return !common::testing::SocketAccepts(stack_.php_socket); }, std::chrono::seconds(20)));

    // A leftover socket file.
    std::remove(stack_.php_socket.c_str());
    int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stack_.php_socket.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(leftover);
    ASSERT_TRUE(common::Exists(stack_.php_socket));
    Sync(true);
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    ASSERT_TRUE(proc::KillTracked(paths::PIDFile(stack_.manifest, "php-8.2")));
    ASSERT_TRUE(WaitFor([&] { return !common::testing::SocketAccepts(stack_.php_socket); }, std::chrono::seconds(20)));

    const std::string reached = Join(home_.path(), "squatter reached");
    auto squatter = common::Spawn({.argv = {"/usr/bin/php8.2", "-n", "-r", R"php(
@unlink($argv[1]);
$server = stream_socket_server("unix://" . $argv[1]);
touch($argv[2] . " listening");
// Connections alone are the held check's probes; what matters is a request.
while ($client = @stream_socket_accept($server, -1)) {
  stream_set_timeout($client, 1);
  $data = fread($client, 1);
  if ($data !== false && $data !== '') file_put_contents($argv[2], $data, FILE_APPEND);
  fclose($client);
}
)php", "--", stack_.php_socket, reached}});
    ASSERT_TRUE(squatter) << squatter.error().Message();
    ASSERT_TRUE(WaitFor([&] { return common::Exists(reached + " listening"); }, std::chrono::seconds(20)));

    auto manifest = Load();
    std::vector<std::string> lines;
    auto synced = reconcile::RunLight(manifest, false, [&lines](std::string_view line) { lines.emplace_back(line); });
    ASSERT_FALSE(synced) << common::Join(lines, "\n");
    EXPECT_TRUE(common::Is(synced.error(), proc::ErrPortTaken));
    EXPECT_TRUE(synced.error().Message().starts_with(fmt::format(
        "starting PHP 8.2: socket {} is already taken by pid {} (/usr/bin/php8.2 -n -r ", stack_.php_socket,
        *squatter)))
        << synced.error().Message();
    EXPECT_EQ(std::ranges::find(lines, "Sync complete."), lines.end()) << common::Join(lines, "\n");
    EXPECT_FALSE(reconcile::ServiceRunning(manifest, "caddy"));
    EXPECT_TRUE(Page("shop.test").starts_with("error: ")) << Page("shop.test");
    ::kill(*squatter, SIGKILL);
    ::waitpid(*squatter, nullptr, 0);
    EXPECT_FALSE(common::Exists(reached)) << "a request reached the other program";
}

// FastCGI reaches PHP only through the pools' sockets, which no other user
// may open; Caddy's admin endpoint is off, so nothing listens on 2019 and a
// program there is none of the stack's business.
TEST_F(SyncTest, OnlyThisUserReachesPHPAndCaddyHasNoAdminEndpoint) {
    Sync(false);
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");

    // Every listening TCP port of the namespace, asked as a FastCGI client:
    // none answers as a FastCGI server. The pool's socket does.
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const auto& line : common::SplitLines(common::ReadFile(table).value_or(""))) {
            auto fields = common::Fields(line);
            if (fields.size() < 4 || fields[3] != "0A") continue;
            ports.insert(std::stoi(fields[1].substr(fields[1].rfind(':') + 1), nullptr, 16));
        }
    }
    ASSERT_TRUE(ports.contains(443) && ports.contains(3306)) << ::testing::PrintToString(ports);
    const std::string script = Join(home_.path(), "www/shop/index.php");
    for (int port : ports) {
        EXPECT_FALSE(AnswersFastCGI(common::testing::ConnectLoopback(port), script)) << "port " << port;
    }
    EXPECT_TRUE(AnswersFastCGI(UnixClient(stack_.php_socket), script)) << "the probe works";
    EXPECT_TRUE(proc::PortHolders(2019).empty()) << proc::DescribeHolders(proc::PortHolders(2019));
    EXPECT_FALSE(common::testing::PortAccepts(2019));

    // Another user cannot connect to any pool socket, even with the home
    // open to everyone.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    const std::string sockets = paths::PHPSockets(stack_.manifest);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(sockets)) found.push_back(entry.path().string());
    EXPECT_EQ(found, std::vector<std::string>{stack_.php_socket});
    for (const auto& socket : found) {
        auto tried = common::RunProcess(
            {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/php8.2", "-n", "-r",
                      "$c = @stream_socket_client('unix://' . $argv[1], $no, $why, 5); "
                      "echo $c ? 'connected' : 'refused: ' . $why;",
                      "--", socket},
             .merge_output = true,
             .timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(tried) << tried.error().Message();
        EXPECT_EQ(tried->output, "refused: Permission denied") << socket;
    }

    // A program on 2019 does not stop Caddy's restart.
    auto squatter = common::Spawn({.argv = {"/usr/bin/php8.2", "-n", "-r",
                                            "$s = stream_socket_server('tcp://127.0.0.1:2019'); touch($argv[1]); "
                                            "while ($c = @stream_socket_accept($s, -1)) fclose($c);",
                                            "--", Join(home_.path(), "admin port taken")}});
    ASSERT_TRUE(squatter) << squatter.error().Message();
    ASSERT_TRUE(WaitFor([&] { return common::Exists(Join(home_.path(), "admin port taken")); },
                        std::chrono::seconds(20)));
    auto lines = Sync(true);
    EXPECT_EQ(lines.back(), "Sync complete.");
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    ::kill(*squatter, SIGKILL);
    ::waitpid(*squatter, nullptr, 0);
}

// The mode bits of path (links followed), or -1.
int ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The file-creation mask of a process ("0077"), from its status.
std::string UmaskOf(int pid) {
    std::string status = common::ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
    for (const auto& line : common::SplitLines(status)) {
        if (line.starts_with("Umask:")) return std::string(common::TrimSpace(line.substr(6)));
    }
    return "?";
}

// Each path of the list that the account opens (a file read, a folder
// listed), one a line; the account is "nobody" when as_nobody.
std::string OpenedBy(bool as_nobody, const std::vector<std::string>& candidates) {
    std::vector<std::string> argv;
    if (as_nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), {"/bin/sh", "-c",
                             "while IFS= read -r p; do\n"
                             "  if [ -d \"$p\" ]; then ls -a -- \"$p\" >/dev/null 2>&1 && echo \"listed $p\";\n"
                             "  else head -c 1 -- \"$p\" >/dev/null 2>&1 && echo \"read $p\"; fi\n"
                             "done"});
    auto ran = common::RunProcess({.argv = argv,
                                   .stdin_data = common::Join(candidates, "\n") + "\n",
                                   .merge_output = true,
                                   .timeout = std::chrono::seconds(60)});
    if (!ran) return "error: " + ran.error().Message();
    return ran->output;
}

// A home as users keep one (others may enter it and its www), left open by
// an older version and with a manifest an editor saved 0644: after a sync,
// another account opens nothing under config, runtime, data, logs or ssl,
// the services' own files there are private too, while the sites are
// served and www stays as it was.
TEST_F(SyncTest, AnotherAccountOpensNothingOfTheHomesOwnFolders) {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    const std::string edited = "# kept by hand\n" + std::string(kManifest);
    common::testing::WriteFile(stack_.manifest, edited);
    ASSERT_EQ(::chmod(stack_.manifest.c_str(), 0644), 0);
    const auto folders = reconcile::PrivateFolders(stack_.manifest);
    for (const auto& folder : folders) {
        ASSERT_TRUE(common::MkdirAll(folder));
        ASSERT_EQ(::chmod(folder.c_str(), folder.ends_with("/logs") ? 0775 : 0755), 0) << folder;
    }
    // The fixture's earlier file, as an older version left it.
    ASSERT_EQ(::chmod(paths::MariaDBIni(stack_.manifest).c_str(), 0644), 0);
    const std::string www = paths::WWW(stack_.manifest);
    ASSERT_EQ(::chmod(www.c_str(), 0751), 0);
    ASSERT_EQ(::chmod(Join(www, "blog").c_str(), 0755), 0);

    auto lines = Sync(false);
    std::vector<std::string> closed;
    for (const auto& line : lines) {
        if (line.starts_with("Closed to other accounts: ")) closed.push_back(line);
    }
    ASSERT_EQ(closed.size(), 1u) << common::Join(lines, "\n");
    for (const auto& folder : folders) {
        const std::string was = folder.ends_with("/logs") ? " (was 0775)" : " (was 0755)";
        EXPECT_NE(closed[0].find(folder + was), std::string::npos) << folder << "\n" << closed[0];
        EXPECT_EQ(ModeOf(folder), 0700) << folder;
    }
    EXPECT_NE(closed[0].find(stack_.manifest + " (was 0644)"), std::string::npos) << closed[0];
    EXPECT_EQ(ModeOf(stack_.manifest), 0600);
    // Its text stays (the sync adds only its own state below it).
    EXPECT_TRUE(common::ReadFile(stack_.manifest).value_or("").starts_with(edited))
        << common::ReadFile(stack_.manifest).value_or("");
    EXPECT_EQ(ModeOf(www), 0751);
    EXPECT_EQ(ModeOf(Join(www, "blog")), 0755);

    // The stack works and has written what it keeps: pages (and their
    // access log lines), Redis's dump, MariaDB's files.
    ASSERT_TRUE(WaitServed("blog.test", "db 42\nredis ")) << Page("blog.test");
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    ASSERT_EQ(Redis({"SAVE"}), "OK");
    ASSERT_EQ(SQL("CREATE DATABASE IF NOT EXISTS kept; CREATE TABLE IF NOT EXISTS kept.t (n INT); SELECT 1"), "1");

    // The services run with a mask of 077, set for them alone (MariaDB sets
    // its own from the file mode it is given, 0600); PHP-FPM keeps this
    // process's own, since it writes in the projects' folders.
    const mode_t mine = ::umask(022);
    ::umask(mine);
    for (auto [service, mask] : {std::pair{"caddy", "0077"}, {"redis", "0077"}, {"mailpit", "0077"}, {"mariadb", "0066"}}) {
        const int pid = stacktest::ServicePID(stack_, service);
        ASSERT_GT(pid, 0) << service;
        EXPECT_EQ(UmaskOf(pid), mask) << service;
    }
    EXPECT_EQ(UmaskOf(stacktest::ServicePID(stack_, "php-8.2")), fmt::format("{:04o}", mine));
    EXPECT_EQ(UmaskOf(::getpid()), fmt::format("{:04o}", mine)) << "this process's mask is its own";

    // What the product and the services write there is the user's alone:
    // every file and folder under the five (sockets and links aside).
    const std::string dump = Join(paths::StoreDir(stack_.manifest, "redis"), "dump.rdb");
    const std::string tables = Join(paths::StoreDir(stack_.manifest, "mysql"), "kept/t.ibd");
    std::vector<std::string> candidates;
    std::vector<std::string> open_to_others;
    for (const auto& folder : folders) {
        candidates.push_back(folder);
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string path = it->path().string();
            candidates.push_back(path);
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || S_ISSOCK(info.st_mode)) continue;
            if ((info.st_mode & 077) != 0) open_to_others.push_back(fmt::format("{} {:04o}", path, info.st_mode & 07777));
        }
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
    for (const auto& file : {stack_.manifest, paths::Caddyfile(stack_.manifest), paths::MariaDBIni(stack_.manifest),
                             paths::PIDFile(stack_.manifest, "caddy"), paths::LogFile(stack_.manifest, "caddy"),
                             paths::LogFile(stack_.manifest, "php-8.2"), Join(paths::SSL(stack_.manifest), "ca.key"),
                             Join(paths::SSL(stack_.manifest), "ca.crt"), paths::SiteAccessLog(stack_.manifest, "blog"),
                             paths::SitePHPErrorLog(stack_.manifest, "blog"), dump, tables}) {
        EXPECT_NE(std::ranges::find(candidates, file), candidates.end()) << file << " is written";
    }

    // The list is worth asking about: this account opens all of it.
    std::string by_owner = OpenedBy(false, candidates);
    for (const auto& wanted : {"read " + Join(paths::SSL(stack_.manifest), "ca.key"), "read " + stack_.manifest,
                               "read " + dump, "read " + paths::SiteAccessLog(stack_.manifest, "blog"),
                               "listed " + paths::Logs(stack_.manifest)}) {
        EXPECT_NE(by_owner.find(wanted + "\n"), std::string::npos) << wanted;
    }
    std::string by_other = OpenedBy(true, candidates);
    EXPECT_EQ(by_other, "") << "of " << candidates.size() << " paths";
}

TEST_F(SyncTest, DataSurvivesAFullSync) {
    Sync(false);
    ASSERT_TRUE(WaitFor([&] { return Redis({"PING"}) == "PONG"; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitFor([&] { return SQL("SELECT 1") == "1"; }, std::chrono::seconds(30))) << SQL("SELECT 1");
    ASSERT_EQ(Redis({"SET", "kept", "yes"}), "OK");
    ASSERT_EQ(SQL("CREATE DATABASE keep; CREATE TABLE keep.t (v INT) ENGINE=InnoDB; INSERT INTO keep.t VALUES (7);"),
              "");

    Sync(false);
    ASSERT_TRUE(WaitFor([&] { return Redis({"PING"}) == "PONG"; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WaitFor([&] { return SQL("SELECT 1") == "1"; }, std::chrono::seconds(30))) << SQL("SELECT 1");
    EXPECT_EQ(Redis({"GET", "kept"}), "yes");
    EXPECT_EQ(SQL("SELECT v FROM keep.t"), "7");
}

TEST_F(SyncTest, TwoSyncsAtOnceFromTwoProcessesLeaveOneProcessPerService) {
    auto sync_in_child = [this]() -> pid_t {
        pid_t child = ::fork();
        if (child == 0) {
            auto manifest = tamberlode::manifest::Load(stack_.manifest);
            ::_exit(manifest && reconcile::Run(*manifest, true, {}) ? 0 : 1);
        }
        return child;
    };
    pid_t first = sync_in_child();
    pid_t second = sync_in_child();
    for (pid_t child : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    for (std::string service : {"caddy", "mariadb", "redis", "php-8.2"}) {
        auto read = proc::ReadPIDs(paths::PIDFile(stack_.manifest, service));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->entries.size(), 1u) << service;
    }
    // One master per program in the process table.
    std::map<std::string, int> masters;
    for (const auto& line : StackProcesses()) {
        for (std::string program : {"caddy run", "php-fpm: master", "mariadbd", "redis-server"}) {
            if (line.find(program) != std::string::npos) ++masters[program];
        }
    }
    EXPECT_EQ(masters["caddy run"], 1) << common::Join(StackProcesses(), "\n");
    EXPECT_EQ(masters["mariadbd"], 1) << common::Join(StackProcesses(), "\n");
}

TEST_F(SyncTest, SingleServicesStopAndStartAlone) {
    Sync(false);
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    auto manifest = Load();
    auto before = Pids();

    ASSERT_TRUE(reconcile::StopService(manifest, "redis"));
    EXPECT_FALSE(reconcile::ServiceRunning(manifest, "redis"));
    EXPECT_TRUE(common::Exists(stack_.mysql_socket_link));  // only mariadb's stop removes the link
    ASSERT_TRUE(reconcile::StopService(manifest, "mariadb"));
    EXPECT_FALSE(reconcile::ServiceRunning(manifest, "mariadb"));
    struct stat info {};
    EXPECT_NE(::lstat(stack_.mysql_socket_link.c_str(), &info), 0);

    ASSERT_TRUE(reconcile::StartService(manifest, "mariadb", {}));
    ASSERT_TRUE(reconcile::StartService(manifest, "redis", {}));
    EXPECT_TRUE(reconcile::ServiceRunning(manifest, "mariadb"));
    EXPECT_TRUE(reconcile::ServiceRunning(manifest, "redis"));
    EXPECT_EQ(::lstat(stack_.mysql_socket_link.c_str(), &info), 0);
    EXPECT_TRUE(WaitServed("blog.test", "db 42")) << Page("blog.test");

    // Caddy started alone picks up a folder added meanwhile.
    common::testing::WriteFile(Join(home_.path(), "www/late/index.php"), "<?php echo 'late';");
    ASSERT_TRUE(reconcile::StopService(manifest, "caddy"));
    std::vector<std::string> lines;
    ASSERT_TRUE(reconcile::StartService(manifest, "caddy", [&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"Checking for new projects...", "Added: late"}));
    EXPECT_TRUE(WaitServed("late.test", "200 late")) << Page("late.test");
    EXPECT_EQ(Pids()["php-8.2"], before["php-8.2"]);
}

TEST_F(SyncTest, StopLeavesNoProcessOfTheStack) {
    auto settings = tamberlode::settings::Load(stack_.manifest);
    settings.AutostartRedis = false;
    ASSERT_TRUE(tamberlode::settings::Save(stack_.manifest, settings));
    auto lines = Sync(false);
    EXPECT_NE(std::ranges::find(lines, "Skipping Redis (autostart is off in Settings)."), lines.end())
        << common::Join(lines, "\n");
    EXPECT_FALSE(reconcile::ServiceRunning(Load(), "redis"));
    auto manifest = Load();
    ASSERT_TRUE(reconcile::StartService(manifest, "redis", {}));
    ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    ASSERT_FALSE(StackProcesses().empty());
    ASSERT_TRUE(reconcile::Stop(Load()));
    EXPECT_TRUE(WaitFor([&] { return StackProcesses().empty(); }, std::chrono::seconds(20)))
        << common::Join(StackProcesses(), "\n");
    EXPECT_FALSE(common::Exists(stack_.mysql_socket_link));
    // Redis renames its process, so its port tells (the namespace is ours). An
    // exiting process loses its command line before its sockets close (MariaDB
    // can take a while to hand back its buffer pool), so the ports get a moment.
    for (int port : {443, 3306, 6379}) {
        EXPECT_TRUE(WaitFor([&] { return !common::testing::PortAccepts(port); }, std::chrono::seconds(20))) << port;
    }
    EXPECT_TRUE(WaitFor([&] { return !common::testing::SocketAccepts(stack_.php_socket); }, std::chrono::seconds(20)));
    for (std::string service : {"caddy", "mariadb", "redis", "php-8.2"}) {
        EXPECT_FALSE(reconcile::ServiceRunning(Load(), service)) << service;
    }
}

}  // namespace
