#include "proc/launch.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "proc/locations.hpp"
#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using namespace common::testing;
using testing::LinkTarget;

TEST(FPMPool, WorkerCountsAndTheMailLine) {
    struct Case {
        int workers;
        int max_children, spare;
    } cases[] = {{1, 1, 1}, {4, 4, 2}, {5, 5, 3}, {0, 1, 1}, {-3, 1, 1}};
    for (const auto& c : cases) {
        std::string text = FPMPoolText("/h/runtime/php-fpm/php-8.2.sock", c.workers, 0, "");
        EXPECT_EQ(text, fmt::format("[global]\ndaemonize = no\nerror_log = /dev/stderr\n\n[www]\n"
                                    "listen = /h/runtime/php-fpm/php-8.2.sock\nlisten.mode = 0600\n"
                                    "pm = dynamic\npm.max_children = {}\n"
                                    "pm.start_servers = {}\npm.min_spare_servers = 1\npm.max_spare_servers = {}\n"
                                    "clear_env = no\n",
                                    c.max_children, c.spare, c.spare))
            << c.workers;
    }
    EXPECT_TRUE(FPMPoolText("/s/php-8.2.sock", 4, 1025, "").ends_with("clear_env = no\n")) << "no mailpit: no mail line";
    EXPECT_TRUE(FPMPoolText("/s/php-8.2.sock", 4, 0, "/bin/mailpit").ends_with("clear_env = no\n")) << "port 0: no mail line";
    EXPECT_TRUE(FPMPoolText("/s/php-8.2.sock", 2, 1025, "/opt/t/bin/mailpit")
                    .ends_with("clear_env = no\nphp_admin_value[sendmail_path] = "
                               "\"/opt/t/bin/mailpit sendmail --smtp-addr=127.0.0.1:1025 -f tamberlode@localhost\"\n"));
}

TEST(FPMPool, MailpitPathIsQuotedForTheShell) {
    std::string text = FPMPoolText("/s/php-8.2.sock", 1, 1025, "/home/a b/$x`id`;/mailpit");
    EXPECT_NE(text.find(R"(php_admin_value[sendmail_path] = "/'home/a b/$x`id`;/mailpit' sendmail)"),
              std::string::npos)
        << text;
    // A path that cannot stand inside the pool's quoted value turns mail off:
    // without the line PHP would hand mail to the system's own mailer.
    for (std::string path :
         {"/a\"b/mailpit", "/a\nb/mailpit", "/a'b/mailpit", "/a\\b/mailpit", "/a${HOME}/mailpit", "relative/mailpit",
          "/a\rb/mailpit"}) {
        EXPECT_TRUE(FPMPoolText("/s/php-8.2.sock", 1, 1025, path)
                        .ends_with("clear_env = no\nphp_admin_value[sendmail_path] = \"/bin/false\"\n"))
            << path;
    }
}

TEST(Mailpit, DatabaseFlagByVersion) {
    struct Case {
        std::string version, flag;
    } cases[] = {{"1.15.3", "--db-file"}, {"1.9", "--db-file"}, {"1.16", "--database"},
                 {"1.16.0", "--database"}, {"1.21.4", "--database"}, {"2.0", "--database"}, {"", "--database"}};
    for (const auto& c : cases) EXPECT_EQ(mailpitDBFlag(c.version), c.flag) << c.version;
}

TEST(Xdebug, EnabledAndInstalledTests) {
    TempFolder root;
    std::string version_folder = root / "8.2";
    MakeFolder(version_folder + "/ext");
    struct Case {
        std::string ini;
        bool enabled;
    } cases[] = {
        {"zend_extension=xdebug\n", true},
        {"  ZEND_EXTENSION = \"/x/xdebug.so\"\n", true},
        {"; zend_extension=xdebug\n", false},
        {"extension=xdebug\n", false},
        {"zend_extension=opcache\n", false},
    };
    for (const auto& c : cases) {
        WriteFile(version_folder + "/php.ini", c.ini);
        EXPECT_EQ(XdebugEnabled(root.path(), "8.2"), c.enabled) << c.ini;
    }
    EXPECT_FALSE(XdebugEnabled(root.path(), "9.9"));
    EXPECT_FALSE(XdebugInstalled(root.path(), "8.2"));
    WriteFile(version_folder + "/ext/xdebug.so", "");
    EXPECT_TRUE(XdebugInstalled(root.path(), "8.2"));
}

// A listening Unix socket at path, closed when the holder goes.
class Listener {
public:
    explicit Listener(const std::string& path) {
        descriptor_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), address.sun_path);
        EXPECT_EQ(bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(descriptor_, 4), 0);
    }
    ~Listener() { Close(); }
    void Close() {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_ = -1;
};

TEST(MySQLSocketLink, EveryStartingPoint) {
    TempFolder folder;
    const std::string ours = folder / "data/mysql/mysql.sock";
    const std::string link = folder / "mysql.sock";

    // Nothing there: linked.
    auto linked = LinkDefaultMySQLSocket(ours, link);
    ASSERT_TRUE(linked) << linked.error().Message();
    EXPECT_EQ(linked->note, "");
    EXPECT_EQ(LinkTarget(link), ours);
    // Already ours: no change, no note.
    linked = LinkDefaultMySQLSocket(ours, link);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->note, "");

    // A stale link elsewhere is replaced.
    ASSERT_EQ(unlink(link.c_str()), 0);
    MakeLink(link, folder / "gone.sock");
    ASSERT_TRUE(LinkDefaultMySQLSocket(ours, link));
    EXPECT_EQ(LinkTarget(link), ours);

    // A dead socket file is replaced by the link.
    ASSERT_EQ(unlink(link.c_str()), 0);
    {
        Listener dead(link);
        dead.Close();
    }
    linked = LinkDefaultMySQLSocket(ours, link);
    ASSERT_TRUE(linked) << linked.error().Message();
    EXPECT_EQ(linked->note, "");
    EXPECT_EQ(LinkTarget(link), ours);

    // A live foreign socket is left alone with a note.
    ASSERT_EQ(unlink(link.c_str()), 0);
    {
        Listener live(link);
        linked = LinkDefaultMySQLSocket(ours, link);
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->note, link + " already belongs to another MySQL or MariaDB server, so only 127.0.0.1 "
                                       "reaches Tamberlode's MariaDB from outside PHP");
        EXPECT_EQ(LinkTarget(link), "");
    }
    ASSERT_EQ(unlink(link.c_str()), 0);

    // A link to a live foreign socket is left alone too.
    const std::string foreign = folder / "foreign.sock";
    {
        Listener live(foreign);
        MakeLink(link, foreign);
        linked = LinkDefaultMySQLSocket(ours, link);
        ASSERT_TRUE(linked);
        EXPECT_NE(linked->note.find("already belongs"), std::string::npos);
        EXPECT_EQ(LinkTarget(link), foreign);
        // Unlink leaves a link that is not ours.
        ASSERT_TRUE(UnlinkDefaultMySQLSocket(ours, link));
        EXPECT_EQ(LinkTarget(link), foreign);
    }
    ASSERT_EQ(unlink(link.c_str()), 0);

    // A regular file is left alone with its note.
    WriteFile(link, "keep me");
    linked = LinkDefaultMySQLSocket(ours, link);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->note, link + " exists and isn't a socket, so it was left alone");
    EXPECT_EQ(common::ReadFile(link).value(), "keep me");
    ASSERT_TRUE(UnlinkDefaultMySQLSocket(ours, link));
    EXPECT_TRUE(common::IsRegularFile(link));
    ASSERT_EQ(unlink(link.c_str()), 0);

    // Unlink removes our link; a missing one is fine.
    ASSERT_TRUE(LinkDefaultMySQLSocket(ours, link));
    ASSERT_TRUE(UnlinkDefaultMySQLSocket(ours, link));
    EXPECT_FALSE(common::Exists(link));
    EXPECT_TRUE(UnlinkDefaultMySQLSocket(ours, link));

    // A folder that cannot hold the link: the error names the operation.
    auto failed = LinkDefaultMySQLSocket(ours, folder / "no/such/folder/mysql.sock");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("linking " + (folder / "no/such/folder/mysql.sock") +
                                                     " to MariaDB's socket: symlink"))
        << failed.error().Message();
}

TEST(PhpMyAdminConfig, WrittenOnceWithAFreshSecret) {
    TempFolder root;
    ASSERT_TRUE(EnsurePhpMyAdminConfig(root.path(), 3306));
    std::string text = common::ReadFile(root / "config.inc.php").value();
    std::string secret_line = "$cfg['blowfish_secret'] = '";
    size_t at = text.find(secret_line);
    ASSERT_NE(at, std::string::npos);
    std::string secret = text.substr(at + secret_line.size(), 64);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string expected = "<?php\n// Generated by tamberlode — do not edit by hand.\n\n" + secret_line + secret +
                           "';\n\n$i = 0;\n$i++;\n$cfg['Servers'][$i]['auth_type'] = 'config';\n"
                           "$cfg['Servers'][$i]['host'] = '127.0.0.1';\n$cfg['Servers'][$i]['port'] = 3306;\n"
                           "$cfg['Servers'][$i]['user'] = 'root';\n$cfg['Servers'][$i]['password'] = '" +
                           std::string(common::build::kMariaDBRootPassword) +
                           "';\n$cfg['Servers'][$i]['AllowNoPassword'] = true;\n\n$cfg['UploadDir'] = '';\n"
                           "$cfg['SaveDir'] = '';\n";
    EXPECT_EQ(text, expected);
    struct stat info{};
    ASSERT_EQ(stat((root / "config.inc.php").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // An existing file is kept whatever it holds; no new secret is drawn.
    ASSERT_TRUE(EnsurePhpMyAdminConfig(root.path(), 3307));
    EXPECT_EQ(common::ReadFile(root / "config.inc.php").value(), expected);
    WriteFile(root / "config.inc.php", "mine");
    ASSERT_TRUE(EnsurePhpMyAdminConfig(root.path(), 3306));
    EXPECT_EQ(common::ReadFile(root / "config.inc.php").value(), "mine");
}

TEST(Starters, MissingExecutablesGiveTheLocationMessage) {
    TempFolder root;
    ScopedEnv path("PATH", root.path());
    auto php = StartPHP(root.path(), "8.2", root / "sockets/php-8.2.sock", 2, root / "run/php-8.2.pid", root / "logs/php-8.2.log",
                        root / "fpm", 0);
    ASSERT_FALSE(php);
    EXPECT_EQ(php.error().Message(), PHPBinaryPath(root.path(), "8.2").error().Message());
    auto redis = StartRedis(root.path(), root / "data/redis", 6379, root / "run/redis.pid", root / "logs/redis.log");
    ASSERT_FALSE(redis);
    EXPECT_EQ(redis.error().Message(), redisServerBinary(root.path()).error().Message());
    EXPECT_FALSE(common::Exists(root / "logs/redis.log")) << "nothing prepared before the executable is found";
    EXPECT_FALSE(common::Exists(root / "data/redis"));
}

// Every starter's failure after its executable was found: its preparation
// fails where a file stands in place of a folder, its start fails because
// the stand-in's interpreter does not exist. Nothing is left recorded.
TEST(Starters, FailuresAfterFindingTheExecutableAreWrappedAndRecordNothing) {
    using common::path::Join;
    TempFolder root;
    const std::string php_root = root / "php", mariadb_root = root / "mariadb", redis_root = root / "redis",
                      mailpit_root = root / "mailpit", blocker = root / "blocker";
    const std::string fpm = Join(php_root, "8.2/sbin/php-fpm"), mariadbd = Join(mariadb_root, "bin/mariadbd"),
                      redis = Join(redis_root, "bin/redis-server"), mailpit = Join(mailpit_root, "mailpit");
    for (const std::string& program : {fpm, mariadbd, Join(mariadb_root, "bin/mariadb-install-db"), redis, mailpit}) {
        WriteFile(program, "#!" + (root / "no-such-interpreter") + "\n", 0755);
    }
    WriteFile(blocker, "a file where a folder should be");
    ScopedEnv mailpit_root_env{"TAMBERLODE_MAILPIT_ROOT", mailpit_root};
    ScopedEnv path_env{"PATH", root.path()};

    const std::string pid_file = root / "run/service.pid", log = root / "logs/service.log";
    struct Case {
        std::string name;
        std::function<common::Status()> call;
        std::string prefix;
    } cases[] = {
        {"php pool folder",
         [&] { return StartPHP(php_root, "8.2", root / "sockets/php-8.2.sock", 2, pid_file, log, Join(blocker, "fpm"), 0); },
         "preparing php-fpm config for 8.2: "},
        {"php worker pool folder",
         [&] {
             return StartPHPWorker(php_root, "8.2", root / "sockets/php-8.2.sock", 2, pid_file, log,
                                   Join(blocker, "fpm"), 0);
         },
         "preparing php-fpm config for 8.2: "},
        {"php socket folder",
         [&] { return StartPHP(php_root, "8.2", Join(blocker, "php-8.2.sock"), 2, pid_file, log, root / "fpm", 0); },
         "preparing php-fpm config for 8.2: " + common::Quote(blocker) + " is not a folder"},
        {"php socket path too long",
         [&] { return StartPHP(php_root, "8.2", "/" + std::string(100, 's') + "/php-8.2.sock", 2, pid_file, log,
                               root / "fpm", 0); },
         "preparing php-fpm config for 8.2: PHP socket path \"/sss"},
        {"php socket path with a blank",
         [&] { return StartPHP(php_root, "8.2", root / "a b/php-8.2.sock", 2, pid_file, log, root / "fpm", 0); },
         "preparing php-fpm config for 8.2: PHP socket path " + common::Quote(root / "a b/php-8.2.sock") +
             " holds a character a pool file cannot carry"},
        {"mariadb data folder", [&] { return EnsureMariaDBDataDir(mariadb_root, Join(blocker, "mysql")); },
         "creating mariadb data dir: "},
        {"mailpit data folder",
         [&] { return StartMailpit(Join(blocker, "mailpit"), 1025, 8025, "/mailpit/", pid_file, log); },
         "creating mailpit data dir: "},
        {"redis data folder", [&] { return StartRedis(redis_root, Join(blocker, "redis"), 6379, pid_file, log); },
         "creating redis data dir: "},

        {"php start",
         [&] { return StartPHP(php_root, "8.2", root / "sockets/php-8.2.sock", 2, pid_file, log, root / "fpm", 0); },
         "starting PHP 8.2 worker 1 of 1 (" + fpm + "): "},
        {"php worker start",
         [&] {
             return StartPHPWorker(php_root, "8.2", root / "sockets/php-8.2.sock", 2, pid_file, log, root / "fpm", 0);
         },
         "starting PHP 8.2 worker on socket " + (root / "sockets/php-8.2.sock") + " (" + fpm + "): "},
        {"mariadb initialiser", [&] { return EnsureMariaDBDataDir(mariadb_root, root / "data/mysql"); },
         "initializing mariadb data dir: "},
        {"mariadb start", [&] { return StartMariaDB(mariadb_root, root / "data/mysql", "", 3306, pid_file, log); },
         "starting mariadb (" + mariadbd + "): "},
        {"mailpit start", [&] { return StartMailpit(root / "data/mailpit", 1025, 8025, "/mailpit/", pid_file, log); },
         "starting mailpit (" + mailpit + "): "},
        {"redis start", [&] { return StartRedis(redis_root, root / "data/redis", 6379, pid_file, log); },
         "starting redis (" + redis + "): "},
    };
    for (const Case& c : cases) {
        auto status = c.call();
        ASSERT_FALSE(status) << c.name;
        EXPECT_TRUE(status.error().Message().starts_with(c.prefix)) << c.name << ": " << status.error().Message();
        EXPECT_FALSE(common::Exists(pid_file)) << c.name;
    }
    EXPECT_FALSE(common::Exists(root / "data/mysql/mysql")) << "a failed initialisation marks nothing as done";
}

// The pools' socket folder is this user's alone: made 0700, tightened when
// others may enter, refused when it is a link or another user's.
TEST(EnsurePrivateFolder, MakesTightensOrRefuses) {
    TempFolder root;
    const std::string made = root / "made";
    ASSERT_TRUE(EnsurePrivateFolder(made));
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string open = root / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(EnsurePrivateFolder(open));
    ASSERT_EQ(::lstat(open.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string link = root / "link";
    ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
    auto linked = EnsurePrivateFolder(link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().Message(), common::Quote(link) + " is not a folder (a link or a file stands there); remove it");

    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const std::string foreign = root / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = EnsurePrivateFolder(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              common::Quote(foreign) + " belongs to uid 65534, not to this user (uid 0); remove it");
    ASSERT_EQ(::lstat(foreign.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u) << "another user's folder is left alone";
}

}  // namespace
}  // namespace tamberlode::proc
