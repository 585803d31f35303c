// The PHP version actions against the running stack: real Caddy, the
// distribution's PHP-FPM, MariaDB and Redis in a private network namespace,
// and a stand-in brew whose kegs wrap the distribution's php-fpm8.2 and php8.2.
// An install links the new keg, the action's restart or light sync starts its
// pool, and the page proves which version folder and which keg answer.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "brew/brew.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "stack_fixture.hpp"

namespace {

namespace reconcile = tamberlode::reconcile;
namespace brew = tamberlode::brew;
namespace proc = tamberlode::proc;
namespace paths = tamberlode::paths;
using common::path::Join;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WaitFor;

// Records each call, then acts as Homebrew would on the prefix: install and
// upgrade pour the tap formula's version as a keg and point opt/<formula> at
// it; uninstall removes the formula's kegs and opt link. Files next to the
// prefix steer it: "hold" blocks until removed, "fail" ends with its text as
// an Error: line, "broken" pours a php-fpm without its execute bit.
constexpr std::string_view kBrew = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
printf '%s\n' "$*" >> "$here/calls"
if [ -e "$here/hold" ]; then
  echo waiting
  while [ -e "$here/hold" ]; do sleep 0.05; done
fi
if [ -e "$here/fail" ]; then
  printf '\033[31mError:\033[0m %s\n' "$(cat "$here/fail")"
  exit 1
fi
name=${2##*/}
case "$1" in
install|upgrade)
  version=$(sed -n 's/^  version "\(.*\)"$/\1/p' "$here/Library/Taps/tamberlode/homebrew-php/Formula/$name.rb")
  keg="$here/Cellar/$name/$version"
  mkdir -p "$keg/sbin" "$keg/bin" "$here/opt"
  printf '#!/bin/sh\nexec /usr/sbin/php-fpm8.2 -d highlight.comment=keg-%s "$@"\n' "$version" > "$keg/sbin/php-fpm"
  printf '#!/bin/sh\nexec /usr/bin/php8.2 "$@"\n' > "$keg/bin/php"
  chmod 755 "$keg/sbin/php-fpm" "$keg/bin/php"
  if [ -e "$here/broken" ]; then chmod 644 "$keg/sbin/php-fpm"; fi
  printf '{"source":{"tap":"tamberlode/php"}}' > "$keg/INSTALL_RECEIPT.json"
  ln -sfn "../Cellar/$name/$version" "$here/opt/$name"
  printf '\033[34m==>\033[0m \033[1mPouring %s--%s\033[0m   \n' "$name" "$version"
  echo "Summary: $keg" ;;
uninstall)
  rm -rf "$here/Cellar/$name" "$here/opt/$name"
  echo "Uninstalling $name..." ;;
esac
)sh";

// Which php.ini and which keg the pool answering the request runs with.
constexpr std::string_view kInfoPHP = R"php(<?php
echo "ini ", php_ini_loaded_file(), "\n";
echo "keg ", ini_get('highlight.comment'), "\n";
echo "memory ", ini_get('memory_limit'), "\n";
)php";

class PHPVersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
        auto prepared = stacktest::Prepare(home_.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack_ = *prepared;
        common::testing::WriteFile(Join(prefix_, "bin/brew"), kBrew, 0755);
        Formula("8.3.9");
        reconcile::Platform platform;
        platform.mysql_socket_link = stack_.mysql_socket_link;
        reconcile::SetPlatform(platform);
    }
    void TearDown() override {
        // These cases never wait for MariaDB, which may still be starting
        // (and deaf to SIGTERM) when they end: its data goes with the home.
        proc::SetGentleStopGrace(std::chrono::seconds(1));
        auto manifest = tamberlode::manifest::Load(stack_.manifest);
        if (manifest) (void)reconcile::Stop(*manifest);
        proc::SetGentleStopGrace(std::chrono::seconds(10));
        proc::SetFixedHomebrewPrefixes(std::nullopt);
    }

    // The tap's php@8.3 formula at version.
    void Formula(std::string_view version) {
        common::testing::WriteFile(Join(prefix_, "Library/Taps/tamberlode/homebrew-php/Formula/php@8.3.rb"),
                                   fmt::format("class PhpAT83 < Formula\n  version \"{}\"\nend\n", version));
    }
    // Creates (or removes) one of the files that steer the stand-in.
    void Steer(std::string_view name, std::optional<std::string_view> content) {
        const std::string file = Join(prefix_, std::string(name));
        if (content) {
            common::testing::WriteFile(file, *content);
        } else {
            std::filesystem::remove(file);
        }
    }
    std::string Calls() { return common::ReadFile(Join(prefix_, "calls")).value_or(""); }

    tamberlode::manifest::Manifest Load() {
        auto manifest = tamberlode::manifest::Load(stack_.manifest);
        EXPECT_TRUE(manifest) << manifest.error().Message();
        return manifest ? *manifest : tamberlode::manifest::Manifest{};
    }

    std::vector<std::string> Sync(bool light) {
        auto manifest = Load();
        std::vector<std::string> lines;
        auto progress = [&lines](std::string_view line) { lines.emplace_back(line); };
        auto synced = light ? reconcile::RunLight(manifest, true, progress) : reconcile::Run(manifest, true, progress);
        EXPECT_TRUE(synced) << synced.error().Message() << "\n" << common::Join(lines, "\n");
        return lines;
    }

    std::string Page(const std::string& host, const std::string& path = "/") {
        return stacktest::Page(stack_, host, path);
    }
    bool WaitServed(const std::string& host, std::string_view wanted, const std::string& path = "/") {
        return WaitFor([&] { return Page(host, path).find(wanted) != std::string::npos; }, std::chrono::seconds(30));
    }
    // What a page served by the version folder's pool shows.
    std::string ServedBy(std::string_view version, std::string_view keg) {
        return fmt::format("200 ini {}\nkeg {}\n", Join(stack_.php_root, std::string(version), "php.ini"), keg);
    }
    int PID(const std::string& service) { return stacktest::ServicePID(stack_, service); }
    bool Running(const std::string& service) { return reconcile::ServiceRunning(Load(), service); }

    TempFolder home_;
    // A prefix whose path the shell would split.
    std::string prefix_ = home_ / "home brew";
    ScopedEnv homebrew_{"HOMEBREW_PREFIX", prefix_};
    stacktest::Stack stack_;
};

// Without projects the stack serves localhost with the newest branch: an
// install makes it the new one through the light sync, an uninstall gives the
// page back to the distribution's 8.2.
TEST_F(PHPVersionsTest, InstallAndUninstallWithoutProjectsMoveLocalhostBetweenBranches) {
    common::testing::WriteFile(stack_.manifest, "projects: {}\nphp_workers: 1\n");
    std::filesystem::remove_all(Join(home_.path(), "www/shop"));
    common::testing::WriteFile(Join(home_.path(), "www/index.php"), kInfoPHP);
    Sync(false);
    const std::string distribution = ServedBy("8.2", "#FF8000");
    ASSERT_TRUE(WaitServed("localhost", distribution)) << Page("localhost");

    auto manifest = Load();
    std::vector<std::string> lines;
    auto progress = [&lines](std::string_view line) { lines.emplace_back(line); };
    auto installed = reconcile::BrewInstallPHP(manifest, "8.3", progress);
    ASSERT_TRUE(installed) << installed.error().Message() << "\n" << common::Join(lines, "\n");
    EXPECT_EQ(*installed, "8.3.9");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "$ brew install tamberlode/php/php@8.3");
    EXPECT_EQ(lines[1], "==> Pouring php@8.3--8.3.9");
    EXPECT_TRUE(lines[2].starts_with("Summary: /") && lines[2].ends_with("/home brew/Cellar/php@8.3/8.3.9")) << lines[2];
    EXPECT_EQ(lines.back(), "Sync complete.") << common::Join(lines, "\n");
    EXPECT_NE(std::ranges::find(lines, "Ensuring PHP versions are running..."), lines.end());
    EXPECT_EQ(brew::InstalledPHP("8.3"), "8.3.9");
    EXPECT_TRUE(WaitServed("localhost", ServedBy("8.3", "keg-8.3.9"))) << Page("localhost");
    EXPECT_TRUE(Running("php-8.3"));

    // A failing uninstall leaves the branch's pool stopped and its folder
    // in place until the next sync starts it again.
    Steer("fail", "php@8.3 is pinned");
    lines.clear();
    auto failed = reconcile::BrewUninstallPHP(manifest, "8.3", progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "brew uninstall failed: php@8.3 is pinned");
    EXPECT_EQ(lines, (std::vector<std::string>{"Stopped PHP 8.3 processes.", "$ brew uninstall tamberlode/php/php@8.3",
                                               "Error: php@8.3 is pinned"}));
    EXPECT_FALSE(Running("php-8.3"));
    EXPECT_TRUE(common::IsDir(Join(stack_.php_root, "8.3")));
    Steer("fail", std::nullopt);
    Sync(true);
    EXPECT_TRUE(WaitServed("localhost", ServedBy("8.3", "keg-8.3.9"))) << Page("localhost");

    // The uninstall stops the pool, deletes the version folder and ends with
    // a light sync that serves localhost from 8.2 again.
    const int distribution_pool = PID("php-8.2");
    lines.clear();
    auto removed = reconcile::BrewUninstallPHP(manifest, "8.3", progress);
    ASSERT_TRUE(removed) << removed.error().Message() << "\n" << common::Join(lines, "\n");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(lines.begin(), lines.begin() + 4)),
              (std::vector<std::string>{"Stopped PHP 8.3 processes.", "$ brew uninstall tamberlode/php/php@8.3",
                                        "Uninstalling php@8.3...", "Deleted Tamberlode's PHP 8.3 settings."}));
    EXPECT_EQ(lines.back(), "Sync complete.");
    EXPECT_FALSE(Running("php-8.3"));
    EXPECT_FALSE(common::Exists(Join(stack_.php_root, "8.3")));
    EXPECT_FALSE(common::Exists(Join(stack_.php_root, "8.3.removing")));
    EXPECT_FALSE(common::Exists(Join(prefix_, "opt/php@8.3")));
    EXPECT_TRUE(WaitServed("localhost", distribution)) << Page("localhost");
    EXPECT_EQ(PID("php-8.2"), distribution_pool);
    EXPECT_EQ(Calls(), "install tamberlode/php/php@8.3\nuninstall tamberlode/php/php@8.3\n"
                       "uninstall tamberlode/php/php@8.3\n");

    // A folder whose deletion was left for later goes with the next full sync.
    common::testing::WriteFile(Join(stack_.php_root, "8.3.removing/ext/left.so"), "x");
    Sync(false);
    EXPECT_FALSE(common::Exists(Join(stack_.php_root, "8.3.removing")));
    EXPECT_TRUE(WaitServed("localhost", distribution)) << Page("localhost");
}

// Projects on 8.2 (the distribution's) and 8.3 (a keg).
class PHPProjectsTest : public PHPVersionsTest {
protected:
    void SetUp() override {
        PHPVersionsTest::SetUp();
        if (HasFatalFailure()) return;
        common::testing::WriteFile(stack_.manifest, R"yaml(projects:
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
  api:
    root: www/api
    host: api.test
    php: "8.3"
php_workers: 1
)yaml");
        common::testing::WriteFile(Join(home_.path(), "www/shop/info.php"), kInfoPHP);
        common::testing::WriteFile(Join(home_.path(), "www/api/index.php"), kInfoPHP);
        // The keg is there before the first sync links it.
        auto poured = common::RunProcess({.argv = {Join(prefix_, "bin/brew"), "install", "tamberlode/php/php@8.3"},
                                          .merge_output = true,
                                          .timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(poured && poured->exit_code == 0) << (poured ? poured->output : poured.error().Message());
        std::filesystem::remove(Join(prefix_, "calls"));
        Sync(false);
        ASSERT_TRUE(WaitServed("api.test", ServedBy("8.3", "keg-8.3.9"))) << Page("api.test");
        ASSERT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    }

    std::map<std::string, int> Pids() {
        std::map<std::string, int> pids;
        for (std::string service : {"caddy", "mariadb", "redis", "php-8.2", "php-8.3"}) pids[service] = PID(service);
        return pids;
    }
};

TEST_F(PHPProjectsTest, UpgradeAndSettingsRestartOnlyTheirPools) {
    auto manifest = Load();
    auto before = Pids();
    Formula("8.3.10");
    std::vector<std::string> lines;
    auto upgraded = reconcile::BrewInstallPHP(manifest, "8.3", [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(upgraded) << upgraded.error().Message() << "\n" << common::Join(lines, "\n");
    EXPECT_EQ(*upgraded, "8.3.10");
    EXPECT_EQ(lines.front(), "$ brew upgrade tamberlode/php/php@8.3");
    EXPECT_EQ(lines.back(), "Restarted PHP 8.3 processes.");
    EXPECT_TRUE(WaitServed("api.test", ServedBy("8.3", "keg-8.3.10"))) << Page("api.test");
    auto after = Pids();
    EXPECT_NE(after["php-8.3"], before["php-8.3"]);
    EXPECT_NE(after["php-8.3"], 0);
    for (std::string service : {"caddy", "mariadb", "redis", "php-8.2"}) {
        EXPECT_EQ(after[service], before[service]) << service;
    }

    // A version's own setting reaches only its php.ini; restarting that
    // version's pools (as the settings page does) leaves the others alone.
    const std::string shop_ini = *common::ReadFile(Join(stack_.php_root, "8.2/php.ini"));
    ASSERT_TRUE(reconcile::SetPHPVersionOverrides(manifest, "8.3", {{"memory_limit", "300M"}}));
    EXPECT_EQ(*common::ReadFile(Join(stack_.php_root, "8.2/php.ini")), shop_ini);
    before = Pids();
    ASSERT_TRUE(reconcile::StopService(manifest, "php-8.3"));
    ASSERT_TRUE(reconcile::StartService(manifest, "php-8.3", {}));
    EXPECT_TRUE(WaitServed("api.test", "memory 300M\n")) << Page("api.test");
    after = Pids();
    EXPECT_NE(after["php-8.3"], before["php-8.3"]);
    EXPECT_EQ(after["php-8.2"], before["php-8.2"]);
    const std::string shop_memory = Page("shop.test", "/info.php");
    EXPECT_EQ(shop_memory.find("memory 300M"), std::string::npos) << shop_memory;

    // New defaults: 8.3 keeps its own memory limit, so only 8.2's php.ini
    // changes; the restart takes every running pool.
    auto values = tamberlode::settings::DefaultPHP();
    values["memory_limit"] = "640M";
    auto changed = reconcile::SetPHPDefaults(manifest, values);
    ASSERT_TRUE(changed.status) << changed.status.error().Message();
    EXPECT_EQ(changed.versions, (std::vector<std::string>{"8.2"}));
    before = Pids();
    auto restarted = reconcile::RestartRunningPHP(manifest);
    ASSERT_TRUE(restarted.status) << restarted.status.error().Message();
    EXPECT_TRUE(restarted.restarted);
    after = Pids();
    EXPECT_NE(after["php-8.2"], before["php-8.2"]);
    EXPECT_NE(after["php-8.3"], before["php-8.3"]);
    EXPECT_EQ(after["caddy"], before["caddy"]);
    EXPECT_TRUE(WaitServed("shop.test", "memory 640M\n", "/info.php")) << Page("shop.test", "/info.php");
    EXPECT_TRUE(WaitServed("api.test", "memory 300M\n")) << Page("api.test");
}

TEST_F(PHPProjectsTest, BusyFailingAndBrokenInstallsKeepTheStackServing) {
    auto manifest = Load();
    Formula("8.3.10");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;         // empty: the install succeeds
        std::string line;          // a line the action reports
        bool pool_down;          // the pool was stopped and could not start again
    };
    std::jthread holder;
    std::atomic<bool> holding{false};
    // Lets the held brew run end before the holder joins, even when a case fails.
    struct Release {
        std::function<void()> release;
        ~Release() { release(); }
    } release{[this] { Steer("hold", std::nullopt); }};
    const std::vector<Case> cases = {
        {"brew fails",
         [&] { Steer("fail", "no bottle for php@8.3"); },
         "brew upgrade failed: no bottle for php@8.3",
         "Error: no bottle for php@8.3",
         false},
        {"another brew command runs",
         [&] {
             Steer("fail", std::nullopt);
             Steer("hold", "");
             holder = std::jthread([&] {
                 (void)brew::Tap([&](std::string_view line) {
                     if (line == "waiting") holding = true;
                 });
             });
             ASSERT_TRUE(WaitFor([&] { return holding.load(); }, std::chrono::seconds(20)));
         },
         std::string(brew::ErrBusy.text),
         "",
         false},
        // The pool cannot start again: a warning, and the install stands.
        {"the new keg's php-fpm cannot run",
         [&] {
             Steer("hold", std::nullopt);
             holder.join();
             Steer("broken", "");
         },
         "",
         "Warning: could not restart PHP 8.3 (",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const int pool = PID("php-8.3");
        std::vector<std::string> lines;
        auto installed = reconcile::BrewInstallPHP(manifest, "8.3", [&](std::string_view l) { lines.emplace_back(l); });
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error().Message();
            EXPECT_EQ(*installed, "8.3.10");
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().Message(), c.error);
        }
        if (!c.line.empty()) {
            EXPECT_NE(std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(c.line); }),
                      lines.end())
                << common::Join(lines, "\n");
        }
        if (c.pool_down) {
            EXPECT_FALSE(Running("php-8.3"));
        } else {
            EXPECT_EQ(PID("php-8.3"), pool);
            EXPECT_TRUE(WaitServed("api.test", ServedBy("8.3", "keg-8.3.9"))) << Page("api.test");
        }
        EXPECT_TRUE(WaitServed("shop.test", "200 php 8.2")) << Page("shop.test");
    }
    EXPECT_EQ(Calls(), "upgrade tamberlode/php/php@8.3\ntap tamberlode/php\nupgrade tamberlode/php/php@8.3\n");
    // A sync once the keg is mended serves the new version.
    std::filesystem::permissions(Join(prefix_, "Cellar/php@8.3/8.3.10/sbin/php-fpm"),
                                 std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    Sync(true);
    EXPECT_TRUE(WaitServed("api.test", ServedBy("8.3", "keg-8.3.10"))) << Page("api.test");
}

}  // namespace
