// The starters against the real services of this machine, each test in a
// private network namespace so the services may use their real ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "proc/launch.hpp"
#include "proc/proc.hpp"
#include "proc/sockets.hpp"

namespace tamberlode::proc {
namespace {

using namespace std::chrono_literals;
using namespace common::testing;

// Living processes whose environment holds the entry (NAME=value).
std::vector<int> ProcessesWithEnvironment(const std::string& entry) {
    std::vector<int> found;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        // Only entries of /proc whose names start with a digit are processes; others, such as
        // "self" or "net", are passed over.
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        auto stat = common::ReadFile(process.path() / "stat");
        // The state letter follows the program name, which stands in parentheses and may itself
        // hold blanks or parentheses, so the last ')' is the one to trust. In "812 (a) b) S 1" it
        // is the one after b, and two characters on stands S. Z is a zombie: it has ended and only
        // waits to be reaped, so it does not count as living.
        if (!stat || stat->rfind(')') == std::string::npos || stat->substr(stat->rfind(')') + 2, 1) == "Z") continue;
        // A process may end between the listing and this read, or belong to a user whose
        // environment we may not see; both are skipped.
        auto environment = common::ReadFile(process.path() / "environ");
        if (!environment) continue;
        // The entries are separated by NUL bytes and compared whole, so NAME=a does not match
        // NAME=ab. The kernel shows the environment a program was started with, so a variable the
        // test sets in itself with setenv does not make the test find its own process.
        for (const std::string& variable : common::Split(*environment, '\0')) {
            if (variable == entry) found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Gives each test its own home folder and points TAMBERLODE_HOME at it, so pid files, logs,
// sockets and data of one test never meet those of another. Tests start services through the links
// made here and may leave them running, because TearDown stops whatever is tracked.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        // The Debian packages stand in the component folders as a keg would.
        MakeLink(home / "bin/php/8.2/sbin/php-fpm", "/usr/sbin/php-fpm8.2");
        MakeLink(home / "bin/php/8.2/bin/php", "/usr/bin/php8.2");
        MakeLink(home / "bin/mariadb/bin/mariadbd", "/usr/sbin/mariadbd");
        MakeLink(home / "bin/mariadb/bin/mariadb-install-db", "/usr/bin/mariadb-install-db");
        MakeLink(home / "bin/redis/bin/redis-server", "/usr/bin/redis-server");
    }
    // Runs before the members are destroyed, so the services go while their home still exists. The
    // result of the kill is dropped because a test may have put a file where the run folder
    // belongs; the wait below is what decides whether anything was left behind.
    void TearDown() override {
        (void)KillAllTracked(home / "run");
        EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 15s))
            << ProcessesMentioning(home.path());
    }

    // Where the tests' pools listen.
    std::string Socket() const { return home / "sockets/php-8.2.sock"; }

    // Must stay above tamberlode_home: members are built in the order they are declared, and the
    // variable takes its value from this folder's path.
    TempFolder home;
    ScopedEnv tamberlode_home{"TAMBERLODE_HOME", home.path()};
};

// Follows one pid file through its life: one entry after the first start, two after a second
// master joins, gone after the stop.
TEST_F(Services, PHPPoolStartsAddsAMasterAndStopsWithoutLeftovers) {
    const std::string php_root = home / "bin/php";
    ASSERT_TRUE(StartPHP(php_root, "8.2", Socket(), 3, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                         home / "fpm", 0))
        << "start";
    // A successful start does not yet mean the pool accepts connections, so every test polls the
    // socket before it relies on it. The log is shown on failure because php-fpm explains itself
    // there.
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(Socket()); }))
        << common::ReadFile(home / "logs/php-8.2.log").value_or("");
    EXPECT_TRUE(common::IsRegularFile(home / "bin/php/8.2/php.ini")) << "a missing php.ini is created";
    auto pids = ReadPIDs(home / "run/php-8.2.pid").value();
    // An ASSERT, since the next lines index the first entry.
    ASSERT_EQ(pids.entries.size(), 1u);
    EXPECT_EQ(pids.entries[0].port, 0) << "a pool holds no port";
    EXPECT_GT(pids.entries[0].start_time, 0) << "start time filled in";
    EXPECT_TRUE(common::ReadFile(home / "logs/php-8.2.log").value().starts_with("--- Tamberlode: started "));

    const std::string second = home / "sockets/php-8.2-second.sock";
    // The same pid file is passed as for the first master, so the new one has to be added to it
    // rather than replace it.
    ASSERT_TRUE(StartPHPWorker(php_root, "8.2", second, 3, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                               home / "fpm", 0));
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(second); }));
    pids = ReadPIDs(home / "run/php-8.2.pid").value();
    ASSERT_EQ(pids.entries.size(), 2u);
    // The pool file is named after the version, not the socket, so it now describes the second
    // pool. The newline in the searched text makes the whole path match, not just its beginning.
    EXPECT_NE(common::ReadFile(home / "fpm/php-fpm-8.2.conf").value().find("listen = " + second + "\n"),
              std::string::npos);

    // One call has to end both recorded masters along with their workers.
    ASSERT_TRUE(KillTracked(home / "run/php-8.2.pid"));
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }));
    EXPECT_FALSE(common::Exists(home / "run/php-8.2.pid"));
}

// The pool answers FastCGI on its socket only: the folder is 0700, the
// socket 0600 (also for a pool run as root with -R), no TCP port is held, and
// a process of another user cannot connect.
TEST_F(Services, PHPPoolListensOnlyOnAPrivateSocket) {
    // A folder others could enter is tightened before the pool binds.
    ASSERT_TRUE(common::MkdirAll(home / "sockets", 0777));
    // The mode given at creation is cut by the umask, 0777 becoming 0755 under 022 for example, so
    // it is set again here to make the folder really open.
    ASSERT_EQ(::chmod((home / "sockets").c_str(), 0777), 0);
    ASSERT_TRUE(StartPHP(home / "bin/php", "8.2", Socket(), 2, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                         home / "fpm", 0));
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(Socket()); }))
        << common::ReadFile(home / "logs/php-8.2.log").value_or("");
    struct stat info {};
    ASSERT_EQ(::stat((home / "sockets").c_str(), &info), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(Socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    const int master = ReadPIDs(home / "run/php-8.2.pid").value().entries.at(0).pid;
    // These tables show the network namespace of the process they are read through, here the
    // master's. A missing table, such as tcp6 where IPv6 is off, counts as empty.
    auto tcp = common::ReadFile(fmt::format("/proc/{}/net/tcp", master)).value_or("") +
               common::ReadFile(fmt::format("/proc/{}/net/tcp6", master)).value_or("");
    // The namespace is this test's own: no socket listens on TCP at all.
    for (const auto& line : common::Split(tcp, '\n')) {
        // The fourth column is the socket state in hexadecimal, and 0A means listening. The
        // heading line has "st" there and an empty last line has too few fields, so neither trips
        // the check.
        auto fields = common::Fields(line);
        EXPECT_FALSE(fields.size() > 3 && fields[3] == "0A") << line;
    }
    EXPECT_TRUE(ListensOnSocket(master, Socket()));

    // Skipping returns from the test here; the checks above have already counted for ordinary
    // users.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // The home is open to others, as homes often are; the folder and the
    // socket each keep them out on their own.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    // Connecting needs search permission on the folder and write permission on the socket. The
    // first case closes both, the second only the socket, the third only the folder, so each
    // barrier is also proved alone.
    struct Case {
        mode_t folder, socket;
    } cases[] = {{0700, 0600}, {0755, 0600}, {0700, 0666}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("folder {:o}, socket {:o}", c.folder, c.socket));
        ASSERT_EQ(::chmod((home / "sockets").c_str(), c.folder), 0);
        ASSERT_EQ(::chmod(Socket().c_str(), c.socket), 0);
        // Clearing the groups matters: root's supplementary groups would otherwise stay with the
        // new user. With -n PHP reads no php.ini, and "--" ends its own options so that the socket
        // path arrives as $argv[1].
        auto tried = common::RunProcess(
            {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/php8.2", "-n", "-r",
                      "$c = @stream_socket_client('unix://' . $argv[1], $no, $why, 5); "
                      "echo $c ? 'connected' : 'refused: ' . $why;",
                      "--", Socket()},
             .merge_output = true,
             .timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(tried) << tried.error().Message();
        // The exact reason is compared because a dead pool or a missing socket would also refuse,
        // but with another message.
        EXPECT_EQ(tried->output, "refused: Permission denied");
    }
    // What the test itself opened lets another user in, so the refusals above
    // are the modes' doing.
    ASSERT_EQ(::chmod((home / "sockets").c_str(), 0755), 0);
    // Now neither mode stands in the way: others may search the 0755 folder and write to the 0666
    // socket.
    ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
    auto opened = common::RunProcess(
        {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/php8.2", "-n", "-r",
                  "echo @stream_socket_client('unix://' . $argv[1], $no, $why, 5) ? 'connected' : $why;", "--",
                  Socket()},
         .merge_output = true,
         .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->output, "connected");
}

// A master that is in no pid file could never be stopped later, so a start that cannot record it
// must fail and take the master and its workers down again.
TEST_F(Services, PHPMasterThatCannotBeRecordedIsKilledWithItsWorkers) {
    WriteFile(home / "run", "a file where the runtime folder should be");
    auto started = StartPHP(home / "bin/php", "8.2", Socket(), 4, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                            home / "fpm", 0);
    ASSERT_FALSE(started);
    // This has to come true without TearDown's help, as no pid file exists from which the
    // processes could be found.
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 5s))
        << ProcessesMentioning(home.path());
    EXPECT_FALSE(SocketAccepts(Socket()));
}

// The same rule for a master added to a running version, with one more condition: cleaning up the
// new master must not touch the first one or its record.
TEST_F(Services, PHPWorkerThatCannotBeRecordedIsKilledWithItsWorkers) {
    const std::string php_root = home / "bin/php";
    ASSERT_TRUE(StartPHP(php_root, "8.2", Socket(), 2, home / "run/php-8.2.pid", home / "logs/php-8.2.log", home / "fpm", 0));
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(Socket()); }));
    // Kept to compare byte for byte at the end, after both failed starts.
    const std::string recorded = common::ReadFile(home / "run/php-8.2.pid").value();
    const std::string second = home / "sockets/php-8.2-second.sock";

    // A pid file that cannot be read (a folder stands at its path) or written
    // (a file stands where its folder should be).
    struct Case {
        std::string name, pid_file;
    } cases[] = {{"unreadable", home / "run/unreadable.pid"}, {"unwritable", home / "blocked/php-8.2.pid"}};
    // Reading a folder as a file fails, which gives the first case; the empty file on the next
    // line gives the second, as no folder can be made in its place.
    MakeFolder(cases[0].pid_file);
    WriteFile(home / "blocked", "");
    for (const Case& c : cases) {
        // The new master and its workers inherit this mark; the first master does not.
        const std::string mark = "TL_LAUNCH_TEST_MARK=" + c.name + home.path();
        // Lasts for one round of the loop. The case name is part of the value, so a process left
        // by the first case could not be mistaken for one of the second.
        ScopedEnv marked("TL_LAUNCH_TEST_MARK", c.name + home.path());
        auto started =
            StartPHPWorker(php_root, "8.2", second, 2, c.pid_file, home / "logs/php-8.2.log", home / "fpm", 0);
        ASSERT_FALSE(started) << c.name;
        // Searching by the mark is needed because the first master runs from the same home and
        // would turn up in a search by path.
        EXPECT_TRUE(WaitFor([&] { return ProcessesWithEnvironment(mark).empty(); }, 5s))
            << c.name << ": left behind " << ::testing::PrintToString(ProcessesWithEnvironment(mark));
        EXPECT_FALSE(SocketAccepts(second)) << c.name;
    }
    EXPECT_TRUE(SocketAccepts(Socket())) << "the first master is untouched";
    EXPECT_EQ(common::ReadFile(home / "run/php-8.2.pid").value(), recorded);
}

TEST_F(Services, PHPPoolSendsMailThroughMailpit) {
    // Nothing is mailed in this test, so a program that merely exists and can be run is enough for
    // the pool to name it.
    WriteFile(home / "bin/mailpit/mailpit", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_TRUE(StartPHP(home / "bin/php", "8.2", Socket(), 1, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                         home / "fpm", 1025));
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(Socket()); }));
    EXPECT_NE(common::ReadFile(home / "fpm/php-fpm-8.2.conf").value().find(
                  "php_admin_value[sendmail_path] = \"" + (home / "bin/mailpit/mailpit") +
                  " sendmail --smtp-addr=127.0.0.1:1025 -f tamberlode@localhost\"\n"),
              std::string::npos);
    // The pool is up, but php-fpm could still have complained about the mail line, so its log is
    // searched too.
    auto log = common::ReadFile(home / "logs/php-8.2.log").value();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(Services, PHPMailFailsClosedWhenTheMailpitPathCannotStandInThePool) {
    // A Mailpit whose folder name holds a quote: the pool cannot name it.
    const std::string mailpit_root = home / "it's \"mail\"";
    WriteFile(mailpit_root + "/mailpit", "#!/bin/sh\nexit 0\n", 0755);
    ScopedEnv mailpit_env{"TAMBERLODE_MAILPIT_ROOT", mailpit_root};
    // The start itself succeeds: a path that cannot be written into the pool turns mail off and
    // leaves a note in the log, but does not keep the site's PHP from running.
    ASSERT_TRUE(StartPHP(home / "bin/php", "8.2", Socket(), 1, home / "run/php-8.2.pid", home / "logs/php-8.2.log",
                         home / "fpm", 1025));
    ASSERT_TRUE(WaitFor([&] { return SocketAccepts(Socket()); })) << common::ReadFile(home / "logs/php-8.2.log").value_or("");
    const std::string log = common::ReadFile(home / "logs/php-8.2.log").value();
    EXPECT_NE(log.find(MailTurnedOffNote(mailpit_root + "/mailpit")), std::string::npos) << log;

    // php-fpm reads the pool's mail command as the failing one...
    const std::string pool = home / "fpm/php-fpm-8.2.conf";
    // With -tt php-fpm checks its configuration, prints the values it understood and exits without
    // serving.
    std::vector<std::string> check{home / "bin/php/8.2/sbin/php-fpm", "-tt", "-y", pool, "-c",
                                   home / "bin/php/8.2/php.ini"};
    // php-fpm refuses a pool that runs as root unless -R is given.
    if (::geteuid() == 0) check.push_back("-R");
    auto parsed = common::RunProcess({.argv = check, .merge_output = true});
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->output.find("php_admin_value[sendmail_path] = /bin/false\n"), std::string::npos)
        << parsed->output;
    // ...and PHP's mail() with that setting fails instead of sending.
    const std::string pool_text = common::ReadFile(pool).value();
    // Runs from the setting to the end of the file. The mail line is the last of the pool, so
    // nothing else comes along.
    const std::string line = pool_text.substr(pool_text.find("php_admin_value[sendmail_path]"));
    // Carries the value over with its quotes, giving sendmail_path = "/bin/false", so PHP's
    // command line is tested with the very text the pool holds.
    WriteFile(home / "mail.ini", "sendmail_path" + line.substr(line.find(" = ")));
    auto mailed = common::RunProcess(
        {.argv = {home / "bin/php/8.2/bin/php", "-n", "-c", home / "mail.ini", "-r",
                  "echo ini_get('sendmail_path'), ' ', var_export(mail('someone@example.com', 's', 'm'), true);"}});
    ASSERT_TRUE(mailed);
    // mail() reports false because the command exits with a failure status; the path without
    // quotes shows that PHP read the setting as meant.
    EXPECT_EQ(mailed->output, "/bin/false false");
}

TEST_F(Services, MariaDBInitialisesOnceStartsAndStopsGently) {
    const std::string data = home / "data/mysql";
    ASSERT_TRUE(EnsureMariaDBDataDir(home / "bin/mariadb", data));
    // The system folder inside the data folder is what marks it as initialised; as the data folder
    // is itself called mysql, the path ends in mysql/mysql.
    EXPECT_TRUE(common::IsDir(data + "/mysql"));
    EXPECT_FALSE(common::Exists(data + ".initializing"));

    ASSERT_TRUE(StartMariaDB(home / "bin/mariadb", data, "", 3306, home / "run/mariadb.pid", home / "logs/mariadb.log"));
    const std::string socket = MariaDBSocketPath(data);
    ASSERT_TRUE(WaitFor(
        [&] {
            // A real query through the socket, since a server can hold its socket before it is
            // ready to answer. An error from running the client counts as not ready yet.
            auto ping = common::RunProcess({.argv = {"mariadb", "--socket=" + socket, "-uroot", "-e", "SELECT 1"}});
            return ping && ping->Success();
        },
        30s))
        << common::ReadFile(home / "logs/mariadb.log").value_or("");
    EXPECT_TRUE(PortAccepts(3306));
    // The numeric address makes the client use TCP, where "localhost" would take it to a socket.
    // With -N the column heading is left out, so the output is just the number.
    auto tcp = common::RunProcess({.argv = {"mariadb", "-h127.0.0.1", "-P3306", "-uroot", "-N", "-e", "SELECT 40+2"}});
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->output, "42\n") << tcp->error_output << " root logs in over TCP without a password";

    ASSERT_TRUE(KillTracked(home / "run/mariadb.pid"));
    // Read without waiting, so the server must have finished its shutdown by the time KillTracked
    // returns. A server killed outright would not have written this line.
    EXPECT_NE(common::ReadFile(home / "logs/mariadb.log").value().find("Shutdown complete"), std::string::npos)
        << "stopped gently, not killed";
}

TEST_F(Services, MariaDBDataFolderWithMysqlIsNeverInitialisedAgain) {
    const std::string data = home / "data/mysql";
    // An empty folder of that name is enough to count as initialised.
    MakeFolder(data + "/mysql");
    // An installer that would fail proves it is not run.
    WriteFile(home / "broken/bin/mariadb-install-db", "#!/bin/sh\nexit 1\n", 0755);
    ASSERT_TRUE(EnsureMariaDBDataDir(home / "broken", data));
    // The counterpart: this folder has no mark, so the same installer is run and its exit status 1
    // comes back in the message. It shows that the success above was not the installer's.
    auto failed = EnsureMariaDBDataDir(home / "broken", home / "data/other");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("initializing mariadb data dir: exit status 1\n"))
        << failed.error().Message();
    EXPECT_FALSE(common::Exists(home / "data/other/mysql")) << "a failed initialisation leaves nothing to trust";
    EXPECT_FALSE(common::Exists(home / "data/other.initializing"));
}

// Every file below folder with its bytes, by path relative to it.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders and sockets are left out, so tests check for those separately.
        if (!entry.is_regular_file()) continue;
        files[std::filesystem::relative(entry.path(), folder).string()] = common::ReadFile(entry.path()).value();
    }
    return files;
}

// Without its system folder the data looks uninitialised, yet it still holds the user's tables.
// Initialising it again could destroy them, so the call must fail and change nothing.
TEST_F(Services, MariaDBDataFolderThatLostItsSystemFolderIsLeftAsItIs) {
    const std::string data = home / "data/mysql";
    ASSERT_TRUE(EnsureMariaDBDataDir(home / "bin/mariadb", data));
    WriteFile(data + "/shop/orders.ibd", std::string(16384, '\x5a'));
    WriteFile(data + "/shop/orders.frm", "the user's table");
    std::filesystem::remove_all(data + "/mysql");
    const auto before = FilesBelow(data);
    // Makes sure the snapshot holds the real server's files, so that comparing it later means
    // something.
    ASSERT_TRUE(before.contains("ibdata1")) << "the real initialiser writes the system tablespace";
    ASSERT_TRUE(before.contains("ib_logfile0"));

    auto refused = EnsureMariaDBDataDir(home / "bin/mariadb", data);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("initializing mariadb data dir: " + data +
                                                      " has no \"mysql\" system folder but holds other files ("))
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("nothing was changed. Restore its \"mysql\" folder from a backup"),
              std::string::npos);
    EXPECT_EQ(FilesBelow(data), before) << "every file byte for byte";
    // Checked on its own because the snapshot lists files only and would not show a new empty
    // folder.
    EXPECT_FALSE(common::Exists(data + "/mysql"));
    EXPECT_FALSE(common::Exists(data + ".initializing"));
}

// A leftover socket is not user data, so unlike the files in the test before it must not stop the
// initialisation.
TEST_F(Services, MariaDBDataFolderHoldingOnlyAStaleSocketIsInitialisedAroundIt) {
    const std::string data = home / "data/mysql";
    MakeFolder(data);
    // A socket left by a server that died.
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX};
    const std::string socket_path = MariaDBSocketPath(data);
    // Strictly less, to leave room for the closing zero byte, which the initialiser above has
    // already put there.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding creates the socket file, and closing the descriptor does not remove it. That leaves
    // the same trace as a server that ended without tidying up.
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(descriptor);

    ASSERT_TRUE(EnsureMariaDBDataDir(home / "bin/mariadb", data));
    EXPECT_TRUE(common::IsDir(data + "/mysql"));
    EXPECT_TRUE(common::IsRegularFile(data + "/ibdata1"));
    EXPECT_TRUE(std::filesystem::is_socket(socket_path)) << "left where it was";
    EXPECT_FALSE(common::Exists(data + ".initializing"));
}

TEST_F(Services, RedisAnswersAndStops) {
    ASSERT_TRUE(StartRedis(home / "bin/redis", home / "data/redis", 6379, home / "run/redis.pid", home / "logs/redis.log"));
    // The client is asked until the reply is exactly PONG; while the server is still loading it
    // answers with an error instead.
    ASSERT_TRUE(WaitFor([] {
        auto ping = common::RunProcess({.argv = {"redis-cli", "-p", "6379", "ping"}});
        return ping && ping->output == "PONG\n";
    }));
    EXPECT_TRUE(common::IsDir(home / "data/redis"));
    ASSERT_TRUE(KillTracked(home / "run/redis.pid"));
    // Asked once, without waiting: the port has to be free as soon as KillTracked returns.
    EXPECT_FALSE(PortAccepts(6379));
}

TEST_F(Services, MailpitGetsItsFlagsAndTheWebhookInItsEnvironment) {
    // A stand-in that answers "version" and records the arguments of a run; the record appears whole
    // (written aside, then renamed) so the test never reads it half-written.
    const std::string record = home / "mailpit-args";
    auto write_stand_in = [&](std::string_view version) {
        // Doubled braces come out as single ones in the script; {0} is the record and {1} the
        // version. The final exec turns the shell into the sleeping process under the same pid, so
        // stopping the recorded pid leaves no child behind.
        WriteFile(home / "bin/mailpit/mailpit",
                  fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo 'mailpit v{1} compiled with go'; exit 0; fi\n"
                              "{{ printf '%s\\n' \"$@\"; echo \"env=${{MP_WEBHOOK_URL-unset}}\"; }} > '{0}.part' && "
                              "mv '{0}.part' '{0}'\nexec sleep 60\n",
                              record, version),
                  0755);
    };
    // Versions before 1.16 take --db-file and later ones --database, so the two runs of this test
    // stand on either side of that change.
    write_stand_in("1.15.3");
    {
        // Removes the variable for this start, in case the machine running the tests has it set.
        ScopedEnv no_hook("TAMBERLODE_MAILPIT_WEBHOOK", std::nullopt);
        ASSERT_TRUE(StartMailpit(home / "data/mailpit", 1025, 8025, "/mailpit/", home / "run/mailpit.pid",
                                 home / "logs/mailpit.log"));
    }
    ASSERT_TRUE(WaitFor([&] { return common::Exists(record); }));
    // The script prints "unset" only when the variable is absent. One that was passed on empty
    // would give "env=" and fail here.
    EXPECT_EQ(common::ReadFile(record).value(),
              "--smtp\n127.0.0.1:1025\n--listen\n127.0.0.1:8025\n--webroot\n/mailpit/\n--db-file\n" +
                  (home / "data/mailpit/mailpit.db") + "\nenv=unset\n");
    EXPECT_TRUE(common::IsDir(home / "data/mailpit"));
    ASSERT_TRUE(KillTracked(home / "run/mailpit.pid"));

    ::unlink(record.c_str());
    // The old record was deleted first, or the wait below would end at once on the arguments of
    // the first run.
    write_stand_in("1.21.0");
    {
        ScopedEnv hook("TAMBERLODE_MAILPIT_WEBHOOK", "http://127.0.0.1:5555/0123abcd");
        ASSERT_TRUE(StartMailpit(home / "data/mailpit", 1025, 8025, "/mailpit/", home / "run/mailpit.pid",
                                 home / "logs/mailpit.log"));
    }
    ASSERT_TRUE(WaitFor([&] { return common::Exists(record); }));
    // The address with its secret path is in the environment only: the
    // command line is readable by every user.
    EXPECT_TRUE(common::ReadFile(record).value().ends_with(
        "--database\n" + (home / "data/mailpit/mailpit.db") + "\nenv=http://127.0.0.1:5555/0123abcd\n"))
        << common::ReadFile(record).value();
}

}  // namespace
}  // namespace tamberlode::proc
