/*
 * Runs the diagnosis against a temporary home, so that results depend on the files a test writes
 * and not on what the machine has installed. The fixture points the component roots, the search
 * path and the hosts file into that home, and WithProjects supplies a manifest. Each test then
 * lays out programs, links or a hosts file, calls Run and compares the checks by position.
 */
#include "diagnose/diagnose.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "proc/locations.hpp"

namespace tamberlode::diagnose {
namespace {

using namespace common::testing;

// A home of its own with every component root inside it, a search path that
// finds nothing, and no Homebrew.
class Diagnose : public ::testing::Test {
protected:
    // The prefix override lives in proc and not in the fixture, so TearDown has to clear it or it
    // would carry over into later tests of the same process.
    void SetUp() override {
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
        MakeFolder(home / "config");
        MakeFolder(home / "empty-path");
    }
    void TearDown() override { proc::SetFixedHomebrewPrefixes(std::nullopt); }

    // Maps project names to PHP versions. The projects are added to the loaded manifest in memory
    // and are not saved by this helper, so a test can look into the file for anything Run might
    // have stored.
    manifest::Manifest WithProjects(const std::map<std::string, std::string>& php_of) {
        WriteFile(manifest_path, "");
        auto loaded = manifest::Load(manifest_path);
        EXPECT_TRUE(loaded) << loaded.error().Message();
        for (const auto& [name, php] : php_of) {
            loaded->projects[name] = manifest::Project{.root = "www/" + name, .host = name + ".test", .php = php};
        }
        return *loaded;
    }

    // Declared first because the members below build their paths from it, and members are
    // initialised in declaration order.
    TempFolder home;
    std::string manifest_path = home / "config/tamberlode.yaml";
    ScopedEnv home_env{"TAMBERLODE_HOME", home.path()};
    ScopedEnv path_env{"PATH", home / "empty-path"};
    // No value here or for the roots below, so that settings in the developer's own environment
    // cannot lead the lookups out of the home.
    ScopedEnv brew_env{"HOMEBREW_PREFIX", std::nullopt};
    ScopedEnv caddy_env{"TAMBERLODE_CADDY_ROOT", std::nullopt};
    ScopedEnv mariadb_env{"TAMBERLODE_MARIADB_ROOT", std::nullopt};
    ScopedEnv php_env{"TAMBERLODE_PHP_ROOT", std::nullopt};
    Options options{.hosts_file = home / "hosts", .detect_system_php = false};
};

TEST_F(Diagnose, NothingInstalledAndNoProjects) {
    WriteFile(options.hosts_file, "127.0.0.1 localhost\n");
    auto checks = diagnose::Run(WithProjects({}), options);
    EXPECT_EQ(checks, (std::vector<Check>{
                          {"caddy", false, "not found — install it with `apt install caddy`"},
                          {"mariadbd", false, "not found — install it with `apt install mariadb-server`"},
                          {"hosts file", true, options.hosts_file + " is writable"},
                      }));
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(common::DumpJson(ToJson(checks[0])),
              R"({"name":"caddy","ok":false,"detail":"not found — install it with `apt install caddy`"})");
}

TEST_F(Diagnose, OneCheckPerPHPVersionInUseAndFoundBinaries) {
    WriteFile(home / "bin/caddy/caddy", "#!/bin/sh\n", 0755);
    WriteFile(home / "bin/mariadb/bin/mariadbd", "#!/bin/sh\n", 0755);
    WriteFile(home / "bin/php/8.3.4/sbin/php-fpm", "#!/bin/sh\n", 0755);
    // The link's target does not exist, as after a distribution package was removed. The expected
    // detail therefore differs from that of 8.4, which has no entry at all.
    MakeLink(home / "bin/php/8.2/sbin/php-fpm", home / "gone/usr/sbin/php-fpm8.2");
    auto checks = diagnose::Run(WithProjects({{"a", "8.3"}, {"b", "8.3"}, {"c", "8.4"}, {"d", "8.2"}}), options);
    // Projects a and b share 8.3, so four projects give three PHP checks; caddy, mariadbd and the
    // hosts file make six. The project using 8.2 comes last, yet its check is expected first among
    // them.
    ASSERT_EQ(checks.size(), 6u);
    EXPECT_EQ(checks[0], (Check{"caddy", true, "found at " + (home / "bin/caddy/caddy")}));
    EXPECT_EQ(checks[1], (Check{"PHP 8.2", false,
                                "not found — PHP 8.2 came from the distribution's packages, which no longer have it "
                                "installed — install it with `apt install php8.2-fpm`"}));
    EXPECT_EQ(checks[2], (Check{"PHP 8.3", true, "found at " + (home / "bin/php/8.3.4/sbin/php-fpm")}))
        << "a branch resolves to its highest patch";
    EXPECT_EQ(checks[3], (Check{"PHP 8.4", false,
                                "not found — PHP 8.4 is not installed — install it with `apt install php8.4-fpm`"}));
    EXPECT_EQ(checks[4], (Check{"mariadbd", true, "found at " + (home / "bin/mariadb/bin/mariadbd")}));
    EXPECT_EQ(checks[5].Name, "hosts file");
    // Pools are named by version: nothing is handed out or stored.
    EXPECT_EQ(common::ReadFile(manifest_path).value().find("php_ports"), std::string::npos);
}

TEST_F(Diagnose, HostsFileIsNeverCreatedTruncatedOrTouched) {
    // Missing: failed, and still missing.
    auto missing = diagnose::Run(WithProjects({}), options).back();
    EXPECT_EQ(missing.Name, "hosts file");
    EXPECT_FALSE(missing.OK);
    EXPECT_EQ(missing.Detail, options.hosts_file + " is not writable: open " + options.hosts_file +
                                  ": No such file or directory");
    EXPECT_FALSE(common::Exists(options.hosts_file));

    // Present: passed, its bytes and modification time unchanged.
    WriteFile(options.hosts_file, "127.0.0.1 localhost\n");
    // The first entry is the access time, the second the modification time. A date far in the past
    // makes a write visible below, where a fresh file could still match in whole seconds.
    struct timespec old_times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, options.hosts_file.c_str(), old_times, 0), 0);
    EXPECT_TRUE(diagnose::Run(WithProjects({}), options).back().OK);
    struct stat info{};
    ASSERT_EQ(::stat(options.hosts_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(common::ReadFile(options.hosts_file).value(), "127.0.0.1 localhost\n");

    // Not writable for an unprivileged user: the reason is in the detail.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    // Built before switching users, because WithProjects writes into the home, which the
    // unprivileged user may not do.
    const manifest::Manifest manifest = WithProjects({});
    // The comparison is reduced to 0 or 1, which comes back as the status checked below.
    int status = RunAsNobody([&] {
        Check check = diagnose::Run(manifest, options).back();
        return !check.OK && check.Detail == options.hosts_file + " is not writable: open " + options.hosts_file +
                                                ": Permission denied"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tamberlode::diagnose
