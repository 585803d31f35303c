// The PHP version actions on a temporary home: branch users, the settings
// record and each version's php.ini, folder removal and sweeping, upgrades,
// and a Homebrew install and uninstall against a stand-in brew while the stack
// is stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/locations.hpp"
#include "reconcile/internal.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Branch 8.2 has two users written in two ways: shop names the branch and blog pins 8.2.7. Branch
// 8.3 has one user, and 8.4 has none, which gives the tests both a branch in use and a free one.
constexpr std::string_view kManifest = R"yaml(projects:
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
  blog:
    root: www/blog
    host: blog.test
    php: "8.2.7"
  api:
    root: www/api
    host: api.test
    php: "8.3"
)yaml";

// Each test gets its own home, with the manifest on disk and loaded, and two version folders that
// hold a php.ini and nothing else. The manifest in memory is loaded once and not refreshed, so
// tests that change settings read the result back from disk with settings::LoadPHP.
class PHPActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(manifest_path_, kManifest);
        auto loaded = manifest::Load(manifest_path_);
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
        for (const char* version : {"8.3.1", "8.2.7"}) {
            const std::string ini = root_ + "/" + version + "/php.ini";
            MakeFolder(root_ + "/" + version);
            ASSERT_TRUE(phpconf::EnsureFile(ini));
        }
    }
    // A missing or unreadable php.ini reads as "", so a search for a value in it fails as an
    // ordinary expectation.
    std::string Ini(std::string_view version) {
        return common::ReadFile(root_ + "/" + std::string(version) + "/php.ini").value_or("");
    }

    // The order of these members matters: they are initialised from top to bottom, and both
    // environment variables and both paths are built from home_, so it has to stay first.
    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    std::string root_ = home_ / "bin/php";
    ScopedEnv root_env_{"TAMBERLODE_PHP_ROOT", root_};
    std::string manifest_path_ = home_ / "config/tamberlode.yaml";
    manifest::Manifest manifest_;
};

TEST_F(PHPActionsTest, UninstallRefusesABranchInUse) {
    // A project pinned to 8.2.7 counts as a user of 8.2. The names come back sorted, not in
    // manifest order, where shop stands before blog.
    EXPECT_EQ(PHPBranchUsers(manifest_, "8.2"), (std::vector<std::string>{"blog", "shop"}));
    EXPECT_TRUE(PHPBranchUsers(manifest_, "8.4").empty());
    auto refused = BrewUninstallPHP(manifest_, "8.2", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "PHP 8.2 is used by [blog shop] — move them to another PHP version first");
    // The refusal has to come before anything is deleted, so the installed folder is still there.
    EXPECT_TRUE(common::IsDir(root_ + "/8.2.7"));
}

TEST_F(PHPActionsTest, FirstQuestionInfersOverrides) {
    const std::string ini = root_ + "/8.3.1/php.ini";
    const settings::PHPValues defaults = settings::DefaultPHP();
    // Four kinds of value: memory_limit differs from the defaults, upload_max_filesize equals the
    // ini default, max_input_vars equals the settings default, and display_errors depends on what
    // the defaults hold. The two that merely repeat a default must not turn into overrides.
    ASSERT_TRUE(phpconf::WriteWhitelist(ini, {{"memory_limit", "512M"},
                                              {"upload_max_filesize", phpconf::IniDefaults.at("upload_max_filesize")},
                                              {"max_input_vars", defaults.contains("max_input_vars") ? defaults.at("max_input_vars") : ""},
                                              {"display_errors", "On"}}));
    auto php = PHPVersionSettings(manifest_, "8.3.1");
    ASSERT_TRUE(php) << php.error().Message();
    settings::PHPValues expected{{"memory_limit", "512M"}};
    // When the defaults already say On, the php.ini's On is no difference and nothing is added to
    // the expected set.
    if (defaults.contains("display_errors") && defaults.at("display_errors") == "On") {
    } else {
        expected["display_errors"] = "On";
    }
    EXPECT_EQ(php->Overrides.at("8.3.1"), expected);
    // What was inferred is also written to the manifest, not just returned.
    EXPECT_EQ(settings::LoadPHP(manifest_path_).Overrides.at("8.3.1"), expected);

    // Overrides all emptied: the version follows the defaults.
    ASSERT_TRUE(SetPHPVersionOverrides(manifest_, "8.3.1", {{"memory_limit", ""}, {"display_errors", ""}}));
    // An empty value drops that override, but the version's own entry stays, now empty: at() would
    // throw if the entry had gone.
    EXPECT_TRUE(settings::LoadPHP(manifest_path_).Overrides.at("8.3.1").empty());
    // With the override gone, php.ini must hold the default memory limit again, or no such line if
    // the defaults have none. The count is asked first because at() throws on a missing key.
    EXPECT_EQ(phpconf::ReadManaged(ini).value_or(std::map<std::string, std::string>{}).count("memory_limit") ? 
              phpconf::ReadManaged(ini)->at("memory_limit") : std::string(),
              defaults.contains("memory_limit") ? defaults.at("memory_limit") : std::string());

    // Versions and values are checked before they reach a path or a line.
    const std::string before = common::ReadFile(manifest_path_).value_or("");
    // A path that climbs out, a trailing line end, an empty string and a valid version with a path
    // behind it: both the reading and the writing call must refuse each of them.
    for (std::string_view version : {"../8.3.1", "8.3.1\n", "", "8.3.1/../../x"}) {
        EXPECT_FALSE(PHPVersionSettings(manifest_, version)) << version;
        EXPECT_FALSE(SetPHPVersionOverrides(manifest_, version, {{"memory_limit", "1G"}})) << version;
    }
    // A line end inside a value would start a second directive in php.ini, so the whole value is
    // refused, not cut at the line end.
    EXPECT_FALSE(SetPHPVersionOverrides(manifest_, "8.3.1", {{"memory_limit", "1G\nextension=evil.so"}}));
    // A setting name outside the known ones is refused too, however harmless its value.
    EXPECT_FALSE(SetPHPVersionOverrides(manifest_, "8.3.1", {{"evil", "1"}}));
    // None of the refused calls may have touched the manifest, which is compared as a whole with
    // the copy taken before them.
    EXPECT_EQ(common::ReadFile(manifest_path_).value_or(""), before);
}

TEST_F(PHPActionsTest, DefaultsRewriteOnlyWhatChanges) {
    const std::string before = common::ReadFile(manifest_path_).value_or("");
    // Even a line end at the very end of the value is refused, not trimmed, and no version is
    // reported as changed.
    auto refused = SetPHPDefaults(manifest_, {{"memory_limit", "1G\r\n"}});
    EXPECT_FALSE(refused.status);
    EXPECT_TRUE(refused.versions.empty());
    EXPECT_EQ(common::ReadFile(manifest_path_).value_or(""), before);

    // 8.2.7 has its own memory limit, so only 8.3.1's php.ini changes.
    ASSERT_TRUE(SetPHPVersionOverrides(manifest_, "8.2.7", {{"memory_limit", "768M"}}));
    // The call gets the full set of defaults with one value changed, because what it is given
    // becomes the stored set as it stands, which the last line of the test compares.
    settings::PHPValues values = settings::DefaultPHP();
    values["memory_limit"] = "3G";
    auto changed = SetPHPDefaults(manifest_, values);
    ASSERT_TRUE(changed.status) << changed.status.error().Message();
    EXPECT_EQ(changed.versions, (std::vector<std::string>{"8.3.1"}));
    EXPECT_NE(Ini("8.3.1").find("3G"), std::string::npos);
    EXPECT_NE(Ini("8.2.7").find("768M"), std::string::npos);
    // The same values a second time leave every php.ini as it is, so the list is empty: it names
    // versions whose file changed, not versions looked at.
    auto again = SetPHPDefaults(manifest_, values);
    ASSERT_TRUE(again.status);
    EXPECT_TRUE(again.versions.empty());
    EXPECT_EQ(settings::LoadPHP(manifest_path_).Defaults, values);
}

// A branch and its installed folder share one set of overrides, keyed by the
// folder; a set stored under the branch before moves to the folder's key, and
// a defaults change keeps it in the version's php.ini.
TEST_F(PHPActionsTest, BranchAndFolderShareOverrides) {
    // Saving through settings directly goes round the actions, which would store the set under the
    // folder's key, and so puts it under the branch.
    settings::PHP stored = settings::LoadPHP(manifest_path_);
    stored.Overrides["8.3"] = {{"memory_limit", "640M"}};
    ASSERT_TRUE(settings::SavePHP(manifest_path_, stored));

    // Asked about the folder, the call finds the set stored under 8.3 and returns it under 8.3.1,
    // with the branch key gone.
    auto php = PHPVersionSettings(manifest_, "8.3.1");
    ASSERT_TRUE(php) << php.error().Message();
    EXPECT_EQ(php->Overrides.at("8.3.1"), (settings::PHPValues{{"memory_limit", "640M"}}));
    EXPECT_FALSE(php->Overrides.contains("8.3"));

    // A change addressed to the branch lands on its installed folder, 8.3.1, and does not bring
    // the branch key back.
    ASSERT_TRUE(SetPHPVersionOverrides(manifest_, "8.3", {{"memory_limit", "700M"}}));
    EXPECT_EQ(settings::LoadPHP(manifest_path_).Overrides.at("8.3.1"), (settings::PHPValues{{"memory_limit", "700M"}}));
    EXPECT_FALSE(settings::LoadPHP(manifest_path_).Overrides.contains("8.3"));

    // Stored under the branch again (an older manifest): the defaults change
    // moves it and keeps it.
    stored = settings::LoadPHP(manifest_path_);
    // The folder's own entry has to go first, so that the branch's set is the only one there is to
    // find.
    stored.Overrides.erase("8.3.1");
    stored.Overrides["8.3"] = {{"memory_limit", "720M"}};
    ASSERT_TRUE(settings::SavePHP(manifest_path_, stored));
    settings::PHPValues defaults = settings::DefaultPHP();
    defaults["memory_limit"] = "3G";
    auto changed = SetPHPDefaults(manifest_, defaults);
    ASSERT_TRUE(changed.status) << changed.status.error().Message();
    // The version's 720M wins over the new default of 3G, although it was stored under the branch
    // when the change began.
    EXPECT_NE(Ini("8.3.1").find("memory_limit = 720M"), std::string::npos) << Ini("8.3.1");
    EXPECT_EQ(settings::LoadPHP(manifest_path_).Overrides.at("8.3.1"), (settings::PHPValues{{"memory_limit", "720M"}}));
}

// Each change is one locked read-modify-write of the section: changes made at
// once, from two threads, all survive.
TEST_F(PHPActionsTest, ConcurrentSettingsChangesAllSurvive) {
    // With 12 rounds the last offset is 11, so the threads end on 100 + 11 = 111M and 200 + 11 =
    // 211M.
    constexpr int kRounds = 12;
    auto change = [this](std::string version, int offset) {
        for (int round = 0; round < kRounds; ++round) {
            auto set = SetPHPVersionOverrides(manifest_, version, {{"memory_limit", fmt::format("{}M", offset + round)}});
            EXPECT_TRUE(set) << set.error().Message();
        }
    };
    settings::PHPValues defaults = settings::DefaultPHP();
    // The defaults differ from the built-in ones, so a thread that wrote back an old copy of the
    // section would visibly undo this change.
    defaults["upload_max_filesize"] = "77M";
    {
        // The threads are joined where this block ends, so the checks below it see the finished
        // state. The third thread uses defaults by reference, which is declared outside the block
        // and outlives it.
        std::jthread first(change, "8.3.1", 100);
        std::jthread second(change, "8.2.7", 200);
        std::jthread third([&] {
            auto changed = SetPHPDefaults(manifest_, defaults);
            EXPECT_TRUE(changed.status) << changed.status.error().Message();
        });
    }
    const settings::PHP php = settings::LoadPHP(manifest_path_);
    EXPECT_EQ(php.Overrides.at("8.3.1"), (settings::PHPValues{{"memory_limit", "111M"}}));
    EXPECT_EQ(php.Overrides.at("8.2.7"), (settings::PHPValues{{"memory_limit", "211M"}}));
    EXPECT_EQ(php.Defaults, defaults);
    EXPECT_NE(Ini("8.3.1").find("111M"), std::string::npos);
    EXPECT_NE(Ini("8.2.7").find("211M"), std::string::npos);
}

TEST_F(PHPActionsTest, RemovalSweepAndUpgrade) {
    // The two short durations replace the default waits, which the blocked removal further down
    // lets run in full.
    ASSERT_TRUE(removePHPInstall(root_, "8.3.1", std::chrono::milliseconds(1), std::chrono::milliseconds(1)));
    EXPECT_FALSE(common::Exists(root_ + "/8.3.1"));
    EXPECT_FALSE(common::Exists(root_ + "/8.3.1.removing"));
    // Removing a version that is not installed is an error, not a silent success.
    EXPECT_FALSE(removePHPInstall(root_, "9.9.9", std::chrono::milliseconds(1), std::chrono::milliseconds(1)));
    // A file where the folder would go aside is not ours: ten renames over
    // about three seconds, then the error, and the folder stays.
    WriteFile(root_ + "/8.2.7.removing", "not a folder");
    const auto start = std::chrono::steady_clock::now();
    auto blocked = removePHPInstall(root_, "8.2.7");
    // Ten attempts have nine pauses between them, so at 300 ms each the call takes at least 2700
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9 * 300));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Message().starts_with("rename " + root_ + "/8.2.7")) << blocked.error().Message();
    EXPECT_TRUE(common::IsDir(root_ + "/8.2.7"));
    EXPECT_EQ(common::ReadFile(root_ + "/8.2.7.removing").value_or(""), "not a folder");
    std::filesystem::remove(root_ + "/8.2.7.removing");
    // What an earlier removal left aside does not block the next one.
    WriteFile(root_ + "/8.2.7.removing/ext/old.so", "x");
    ASSERT_TRUE(removePHPInstall(root_, "8.2.7", std::chrono::milliseconds(1), std::chrono::milliseconds(1)));
    EXPECT_FALSE(common::Exists(root_ + "/8.2.7"));
    EXPECT_FALSE(common::Exists(root_ + "/8.2.7.removing"));
    // The removal above took the folder away, and the upgrade checks below need 8.2.7 to be there
    // again.
    MakeFolder(root_ + "/8.2.7/ext");

    MakeFolder(root_ + "/8.1.0.removing/ext");
    WriteFile(root_ + "/notes.removing", "kept");
    // The upgrade itself fails here, yet the folder left aside for 8.1.0 is swept away. A plain
    // file with the same ending is kept, and so is the installed version.
    auto upgraded = UpgradePHPBranch(manifest_, "8.2", {});
    ASSERT_FALSE(upgraded);
    EXPECT_TRUE(upgraded.error().Message().starts_with("automatic install not yet supported on "));
    EXPECT_FALSE(common::Exists(root_ + "/8.1.0.removing"));
    EXPECT_TRUE(common::Exists(root_ + "/notes.removing"));
    EXPECT_TRUE(common::IsDir(root_ + "/8.2.7"));
    // One branch's failure does not fail the whole call: results come back in the order asked,
    // each with its own error. 8.3.1 was removed above, so for 8.3 just its place in the list is
    // checked.
    auto all = UpgradePHPBranches(manifest_, {"8.3", "8.2"}, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].Branch, "8.3");
    EXPECT_TRUE((*all)[1].Err.has_value());

    // With no PHP running there is nothing to restart, which counts as success with restarted left
    // false.
    auto restarted = RestartRunningPHP(manifest_);
    EXPECT_TRUE(restarted.status);
    EXPECT_FALSE(restarted.restarted);
}

TEST_F(PHPActionsTest, HomebrewUninstallWhileStopped) {
    const std::string prefix = home_ / "brew";
    ScopedEnv prefix_env{"HOMEBREW_PREFIX", prefix};
    // The empty list takes the place of the fixed Homebrew prefixes while the test runs, which
    // leaves the one named by the environment variable.
    proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
    WriteFile(prefix + "/bin/brew", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/../calls\"\n", 0755);
    // The formula in the tap's folder is what makes 8.4 a branch on offer. The Cellar folder with
    // its receipt, and the link from the PHP root, make 8.4.2 look installed from that tap.
    WriteFile(prefix + "/Library/Taps/tamberlode/homebrew-php/Formula/php@8.4.rb", "  version \"8.4.2\"\n");
    WriteFile(prefix + "/Cellar/php@8.4/8.4.2/sbin/php-fpm", "#!/bin/sh\n", 0755);
    WriteFile(prefix + "/Cellar/php@8.4/8.4.2/INSTALL_RECEIPT.json", R"({"source":{"tap":"tamberlode/php"}})");
    common::testing::MakeLink(root_ + "/8.4.2/sbin/php-fpm", prefix + "/Cellar/php@8.4/8.4.2/sbin/php-fpm");

    // A branch the tap does not offer by that exact name never reaches brew
    // or a folder.
    for (std::string_view branch : {"../8.4", "8.4\n", "8.4;rm -rf /", "", " 8.4", "8.4/..", "8.4.2"}) {
        auto installed = BrewInstallPHP(manifest_, branch, {});
        ASSERT_FALSE(installed) << branch;
        EXPECT_EQ(installed.error().Message(), fmt::format("the tamberlode/php tap doesn't offer PHP {}", branch));
        auto uninstalled = BrewUninstallPHP(manifest_, branch, {});
        ASSERT_FALSE(uninstalled) << branch;
        EXPECT_EQ(uninstalled.error().Message(), installed.error().Message());
    }
    EXPECT_FALSE(common::Exists(prefix + "/calls"));
    EXPECT_TRUE(common::IsDir(root_ + "/8.4.2"));

    std::vector<std::string> lines;
    auto removed = BrewUninstallPHP(manifest_, "8.4", [&](std::string_view line) { lines.emplace_back(line); });
    // The fixed prefixes are put back before the result is asserted, so a failed uninstall does
    // not carry the empty list into later tests.
    proc::SetFixedHomebrewPrefixes(std::nullopt);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(common::ReadFile(prefix + "/calls").value_or(""), "uninstall tamberlode/php/php@8.4\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"$ brew uninstall tamberlode/php/php@8.4", "Deleted Tamberlode's PHP 8.4.2 settings."}));
    EXPECT_FALSE(common::Exists(root_ + "/8.4.2"));
    EXPECT_TRUE(common::IsDir(root_ + "/8.2.7"));
}

TEST_F(PHPActionsTest, HomebrewInstallWhileStoppedStartsNothing) {
    const std::string prefix = home_ / "brew";
    ScopedEnv prefix_env{"HOMEBREW_PREFIX", prefix};
    proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
    WriteFile(prefix + "/bin/brew", R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
keg="$here/Cellar/php@8.5/8.5.0"
mkdir -p "$keg/sbin" "$keg/bin" "$here/opt"
printf '#!/bin/sh\n' > "$keg/sbin/php-fpm"
printf '#!/bin/sh\n' > "$keg/bin/php"
chmod 755 "$keg/sbin/php-fpm" "$keg/bin/php"
printf '{"source":{"tap":"tamberlode/php"}}' > "$keg/INSTALL_RECEIPT.json"
ln -sfn ../Cellar/php@8.5/8.5.0 "$here/opt/php@8.5"
echo "==> Pouring php@8.5"
)sh", 0755);
    WriteFile(prefix + "/Library/Taps/tamberlode/homebrew-php/Formula/php@8.5.rb", "  version \"8.5.0\"\n");

    std::vector<std::string> lines;
    auto installed = BrewInstallPHP(manifest_, "8.5", [&](std::string_view line) { lines.emplace_back(line); });
    proc::SetFixedHomebrewPrefixes(std::nullopt);
    ASSERT_TRUE(installed) << installed.error().Message();
    // The branch goes in and the full version comes out.
    EXPECT_EQ(*installed, "8.5.0");
    EXPECT_EQ(lines, (std::vector<std::string>{"$ brew install tamberlode/php/php@8.5", "==> Pouring php@8.5"}));
    // The new version's folder in the PHP root carries the branch's name, 8.5, not 8.5.0.
    EXPECT_TRUE(common::Exists(root_ + "/8.5/sbin/php-fpm"));
    // No PID file means that no PHP process was started for the new branch while the stack is
    // stopped.
    EXPECT_FALSE(common::Exists(paths::PIDFile(manifest_path_, "php-8.5")));
}

}  // namespace
}  // namespace tamberlode::reconcile
