// PHP and Python discovery over fixture Homebrew prefixes (Cellar and opt
// trees built in a temporary folder) and a fixture distribution layout.
#include "proc/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/locations.hpp"
#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using common::path::Join;
using namespace common::testing;
using testing::LinkTarget;

// Names the extension folder both inside a keg (lib/php) and in a prefix's pecl folder, so the
// libraries of both belong to the same build.
constexpr std::string_view kAPI = "20230831";

// lstat looks at the link itself, so a link whose target is gone still counts.
bool IsLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A keg folder under <prefix>/Cellar with php-fpm, php and, unless told
// otherwise, a php-config naming the prefix's pecl folder and opcache built in.
std::string MakeKeg(const std::string& prefix, const std::string& cellar_path, bool with_fpm = true) {
    std::string keg = Join(prefix, "Cellar", cellar_path);
    if (with_fpm) WriteFile(Join(keg, "sbin", "php-fpm"), "", 0755);
    WriteFile(Join(keg, "bin", "php"), "", 0755);
    // extension_dir is a full path to the prefix's pecl folder, not to the keg's own library
    // folder that receives opcache.so below. The pecl folder itself is not created here; a test
    // that needs it writes a library into it.
    WriteFile(Join(keg, "bin", "php-config"),
              "#! /bin/sh\nprefix=x\nextension_dir='" + Join(prefix, "lib", "php", "pecl", kAPI) + "'\n", 0755);
    WriteFile(Join(keg, "lib", "php", kAPI, "opcache.so"), "");
    return keg;
}

void Opt(const std::string& prefix, const std::string& name, const std::string& keg) {
    MakeLink(Join(prefix, "opt", name), keg);
}

// Reads the state back through phpconf from both php.ini and ext, keyed by extension name without
// ".so". The map makes comparisons independent of load order and exact: an unexpected extension
// fails them as much as a missing one.
std::map<std::string, bool> EnabledFlags(const std::string& version_folder) {
    std::map<std::string, bool> flags;
    auto list = phpconf::ListExtensions(Join(version_folder, "php.ini"), Join(version_folder, "ext"));
    EXPECT_TRUE(list);
    if (!list) return flags;
    for (const auto& extension : *list) flags[extension.Name] = extension.Enabled;
    return flags;
}

// Inode and modification time of every entry below folder, links not followed.
std::map<std::string, std::pair<ino_t, long>> Snapshot(const std::string& folder) {
    std::map<std::string, std::pair<ino_t, long>> state;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. A link that is
        // deleted and made again shows up through its inode or time even when its target is the
        // same.
        state[entry.path().string()] = {info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1000000000L};
    }
    return state;
}

// Each test gets its own temporary root, which holds the fixture prefixes as well as the PHP and
// Python roots that discovery fills.
class Discovery : public ::testing::Test {
protected:
    // Leaves distribution unset, so PHP or Python packages installed on the test machine cannot
    // add branches to the result.
    DiscoveryOptions Options(std::vector<std::string> prefixes) const {
        return {.prefixes = std::move(prefixes), .php_root = root_ / "php", .python_root = root_ / "python"};
    }
    // Only builds the path; a test that needs the folder beforehand creates it.
    std::string Version(std::string_view branch) const { return Join(root_ / "php", branch); }

    TempFolder root_;
};

TEST_F(Discovery, SkipsPrefixesWithoutOptAndKegsWithoutFpm) {
    std::string prefix = root_ / "brew";
    // A missing path, a regular file and a folder without opt all stand before the good prefix in
    // the list, so each has to be passed over without ending the run.
    WriteFile(root_ / "not-a-prefix", "");
    MakeFolder(root_ / "empty-prefix");
    Opt(prefix, "php@8.3", MakeKeg(prefix, "php@8.3/8.3.9", /*with_fpm=*/false));
    Opt(prefix, "php@8.2", MakeKeg(prefix, "php@8.2/8.2.20"));
    // This keg has php-fpm and php like the others, so only its name keeps it from being taken for
    // a PHP branch.
    Opt(prefix, "php-cs-fixer", MakeKeg(prefix, "php-cs-fixer/3.0.0"));

    DetectSystemPHP(Options({root_ / "missing", root_ / "not-a-prefix", root_ / "empty-prefix", prefix}));
    EXPECT_FALSE(common::Exists(Version("8.3"))) << "no php-fpm";
    // The target goes through opt, not Cellar, so the link stays right when an upgrade moves the
    // opt link to a new keg.
    EXPECT_EQ(LinkTarget(Join(Version("8.2"), "sbin", "php-fpm")), Join(prefix, "opt", "php@8.2", "sbin", "php-fpm"));
    EXPECT_EQ(LinkTarget(Join(Version("8.2"), "bin", "php")), Join(prefix, "opt", "php@8.2", "bin", "php"));
    EXPECT_TRUE(common::IsRegularFile(Join(Version("8.2"), "php.ini")));
    // Lists the whole PHP root, so a folder made under any unexpected name would show as well.
    std::vector<std::string> folders;
    for (auto& entry : std::filesystem::directory_iterator(root_ / "php")) folders.push_back(entry.path().filename());
    EXPECT_EQ(folders, std::vector<std::string>{"8.2"});
}

// Both formulas offer 8.4, and the versioned one holds the older build (8.4.1 against 8.4.2), so
// the name decides and not the patch version.
TEST_F(Discovery, VersionedKegBeatsTheUnversionedFormulaOfTheSameBranch) {
    std::string prefix = root_ / "brew";
    Opt(prefix, "php", MakeKeg(prefix, "php/8.4.2"));
    Opt(prefix, "php@8.4", MakeKeg(prefix, "php@8.4/8.4.1"));
    DetectSystemPHP(Options({prefix}));
    EXPECT_EQ(LinkTarget(Join(Version("8.4"), "sbin", "php-fpm")), Join(prefix, "opt", "php@8.4", "sbin", "php-fpm"));
}

TEST_F(Discovery, SecondNameOfTheUnversionedFormulaFollowsItsUpgrades) {
    std::string prefix = root_ / "brew";
    Opt(prefix, "php@8.4", MakeKeg(prefix, "php/8.4.2"));
    DetectSystemPHP(Options({prefix}));
    // Here the links name the Cellar folder itself, unlike those of a versioned keg. They
    // therefore carry 8.4.2 in their path and need another run after an upgrade.
    EXPECT_EQ(LinkTarget(Join(Version("8.4"), "sbin", "php-fpm")), Join(prefix, "Cellar", "php", "8.4.2", "sbin", "php-fpm"));
    EXPECT_EQ(LinkTarget(Join(Version("8.4"), "ext", "opcache.so")),
              Join(prefix, "Cellar", "php", "8.4.2", "lib", "php", kAPI, "opcache.so"));

    // brew upgrade: a new cellar folder, the opt link moved to it.
    std::string upgraded = MakeKeg(prefix, "php/8.4.3");
    // Only the opt link goes away; the 8.4.2 keg stays in Cellar. The old links would still
    // resolve, so the next run has to compare targets and not just check that a link works.
    ASSERT_EQ(::unlink(Join(prefix, "opt", "php@8.4").c_str()), 0);
    Opt(prefix, "php@8.4", upgraded);
    DetectSystemPHP(Options({prefix}));
    EXPECT_EQ(LinkTarget(Join(Version("8.4"), "bin", "php")), Join(upgraded, "bin", "php"));
    EXPECT_EQ(LinkTarget(Join(Version("8.4"), "ext", "opcache.so")), Join(upgraded, "lib", "php", kAPI, "opcache.so"));
}

TEST_F(Discovery, FirstPrefixWinsAndASecondRunChangesNothing) {
    std::string first = root_ / "first";
    std::string second = root_ / "second";
    // The first prefix has the older build, 8.3.1 against 8.3.9, so the order of the prefixes
    // outranks the version.
    Opt(first, "php@8.3", MakeKeg(first, "php@8.3/8.3.1"));
    Opt(second, "php@8.3", MakeKeg(second, "php@8.3/8.3.9"));
    // Only the second prefix has this library, although the build itself comes from the first.
    WriteFile(Join(second, "lib", "php", "pecl", kAPI, "redis.so"), "");
    DetectSystemPHP(Options({first, second}));
    EXPECT_EQ(LinkTarget(Join(Version("8.3"), "sbin", "php-fpm")), Join(first, "opt", "php@8.3", "sbin", "php-fpm"));
    EXPECT_EQ(LinkTarget(Join(Version("8.3"), "ext", "redis.so")), Join(second, "lib", "php", "pecl", kAPI, "redis.so"))
        << "pecl folders of every prefix count";

    // Taken after the first run, when every link is already right. Writing php.ini again with the
    // same text would also change the snapshot.
    auto before = Snapshot(root_ / "php");
    DetectSystemPHP(Options({first, second}));
    EXPECT_EQ(Snapshot(root_ / "php"), before);
}

TEST_F(Discovery, ExtensionsFollowTheKegAndDefaultsComeOnlyOnTheFirstLink) {
    std::string prefix = root_ / "brew";
    std::string keg = MakeKeg(prefix, "php@8.4/8.4.1");
    Opt(prefix, "php@8.4", keg);
    // intl.so exists in the keg and in the pecl folder, so the link's target shows which source
    // was added first.
    WriteFile(Join(keg, "lib", "php", kAPI, "intl.so"), "");
    WriteFile(Join(prefix, "lib", "php", "pecl", kAPI, "redis.so"), "");
    WriteFile(Join(prefix, "lib", "php", "pecl", kAPI, "intl.so"), "");  // the keg's own comes first
    Opt(prefix, "xdebug@8.4", Join(prefix, "Cellar", "xdebug@8.4", "3.4.0"));
    WriteFile(Join(prefix, "Cellar", "xdebug@8.4", "3.4.0", "xdebug.so"), "");
    Opt(prefix, "apcu@8.3", Join(prefix, "Cellar", "apcu@8.3", "5.1.0"));  // another branch
    WriteFile(Join(prefix, "Cellar", "apcu@8.3", "5.1.0", "apcu.so"), "");

    DetectSystemPHP(Options({prefix}));
    std::string ext = Join(Version("8.4"), "ext");
    EXPECT_EQ(LinkTarget(Join(ext, "intl.so")), Join(prefix, "opt", "php@8.4", "lib", "php", kAPI, "intl.so"))
        << "through the keg's opt link, and the keg's own before the pecl folder";
    EXPECT_EQ(LinkTarget(Join(ext, "xdebug.so")), Join(prefix, "opt", "xdebug@8.4", "xdebug.so"));
    EXPECT_FALSE(common::Exists(Join(ext, "apcu.so")));
    // Only intl and opcache start enabled; redis and xdebug are listed but off. apcu is not in the
    // map, so a line for it would fail the comparison.
    std::map<std::string, bool> first_link{{"intl", true}, {"opcache", true}, {"redis", false}, {"xdebug", false}};
    EXPECT_EQ(EnabledFlags(Version("8.4")), first_link);

    // The user switches intl off; a later relink keeps that.
    ASSERT_TRUE(phpconf::SetExtensions(Join(Version("8.4"), "php.ini"), ext, {{"intl", false}}));
    // redis leaves the pecl folder; a self-built library is a regular file.
    ASSERT_EQ(::unlink(Join(prefix, "lib", "php", "pecl", kAPI, "redis.so").c_str()), 0);
    // Stands in ext itself and not in a source folder, so the clean-up of stale links must tell it
    // apart from a link.
    WriteFile(Join(ext, "custom.so"), "");
    DetectSystemPHP(Options({prefix}));
    // The library behind redis.so is gone, so a link left in place would be dangling; IsLink
    // catches that case.
    EXPECT_FALSE(common::Exists(Join(ext, "redis.so")) || IsLink(Join(ext, "redis.so")));
    EXPECT_TRUE(common::IsRegularFile(Join(ext, "custom.so")));
    // The self-built library gets a line of its own but starts disabled. intl keeps the user's
    // choice, and opcache stays on from the first run.
    std::map<std::string, bool> relinked{{"custom", false}, {"intl", false}, {"opcache", true}, {"xdebug", false}};
    EXPECT_EQ(EnabledFlags(Version("8.4")), relinked);
    // Searches the text itself, so not even a commented-out line for redis may remain.
    EXPECT_EQ(common::ReadFile(Join(Version("8.4"), "php.ini"))->find("redis"), std::string::npos);
}

// The same two libraries that are enabled on a first link stay off here. An ext folder that
// already exists, even an empty one, means this is not the first link, although there is no
// php.ini yet.
TEST_F(Discovery, ExistingExtFolderGetsNoDefaults) {
    std::string prefix = root_ / "brew";
    std::string keg = MakeKeg(prefix, "php@8.4/8.4.1");
    Opt(prefix, "php@8.4", keg);
    WriteFile(Join(keg, "lib", "php", kAPI, "intl.so"), "");
    MakeFolder(Join(Version("8.4"), "ext"));
    DetectSystemPHP(Options({prefix}));
    std::map<std::string, bool> flags{{"intl", false}, {"opcache", false}};
    EXPECT_EQ(EnabledFlags(Version("8.4")), flags);
}

TEST_F(Discovery, PythonLinksTheFirstPrefixesInterpreter) {
    std::string first = root_ / "first";
    std::string second = root_ / "second";
    // The first prefix offers only python3.12 and the second only python3, so both file names must
    // be accepted as the interpreter.
    WriteFile(Join(first, "Cellar", "python@3.12", "3.12.4", "bin", "python3.12"), "", 0755);
    Opt(first, "python@3.12", Join(first, "Cellar", "python@3.12", "3.12.4"));
    WriteFile(Join(second, "Cellar", "python@3.12", "3.12.1", "bin", "python3"), "", 0755);
    Opt(second, "python@3.12", Join(second, "Cellar", "python@3.12", "3.12.1"));
    WriteFile(Join(second, "Cellar", "python@3.11", "3.11.9", "bin", "python3"), "", 0755);
    Opt(second, "python@3.11", Join(second, "Cellar", "python@3.11", "3.11.9"));
    // A plain folder without bin/python3 or bin/python3.10 must not lead to a version folder.
    MakeFolder(Join(second, "opt", "python@3.10"));  // no interpreter

    DetectSystemPHP(Options({first, second}));
    std::string python = root_ / "python";
    // The link is always called python3, even where its target is python3.12, so callers need only
    // one path per branch.
    EXPECT_EQ(LinkTarget(Join(python, "3.12", "bin", "python3")), Join(first, "opt", "python@3.12", "bin", "python3.12"));
    EXPECT_EQ(LinkTarget(Join(python, "3.11", "bin", "python3")), Join(second, "opt", "python@3.11", "bin", "python3"));
    EXPECT_FALSE(common::Exists(Join(python, "3.10")));
}

TEST_F(Discovery, PHPCLIEnvNeedsTheVersionsPHPIni) {
    ScopedEnv php_root("TAMBERLODE_PHP_ROOT", root_ / "php");
    // The version folder alone is not enough: 8.3 has no php.ini yet, and 9.9 has no folder at
    // all. Both give an empty list.
    MakeFolder(Version("8.3"));
    EXPECT_TRUE(PHPCLIEnv("8.3").empty());
    EXPECT_TRUE(PHPCLIEnv("9.9").empty());
    // An empty file will do, since it is the presence of php.ini that counts and not its content.
    WriteFile(Join(Version("8.3"), "php.ini"), "");
    EXPECT_EQ(PHPCLIEnv("8.3"), (std::vector<std::string>{"PHPRC=" + Join(Version("8.3"), "php.ini"), "PHP_INI_SCAN_DIR="}));
}

// ---- The distribution's packages -----------------------------------------------------

class DistributionFixture : public Discovery {
protected:
    void SetUp() override {
        // All three folders lie below the temporary root, so the system's own packages play no
        // part.
        distribution_ = {.bin_folder = root_ / "usr/bin", .sbin_folder = root_ / "usr/sbin", .config_root = root_ / "etc/php"};
        api_ = root_ / "usr/lib/php/20220829";
        // Branches 8.2 and 8.3 both report this folder, so they link the same four libraries; only
        // 8.2 gets priorities and enabled modules as well.
        for (const char* name : {"mysqlnd.so", "mysqli.so", "calendar.so", "opcache.so"}) WriteFile(Join(api_, name), "");
        // 8.2: complete, with php-config answering --extension-dir.
        WriteFile(Join(distribution_.bin_folder, "php8.2"), "#!/bin/sh\nexit 1\n", 0755);
        WriteFile(Join(distribution_.sbin_folder, "php-fpm8.2"), "", 0755);
        // The script has no extension_dir line to read, so ExtensionFolder has to run it. php8.2
        // above exits with 1, so falling through to the interpreter would yield no folder and
        // leave ext unlinked.
        WriteFile(Join(distribution_.bin_folder, "php-config8.2"), "#!/bin/sh\necho " + api_ + "\n", 0755);
        WriteFile(Join(distribution_.bin_folder, "phpize8.2"), "", 0755);
        // calendar gets no file here and none in conf.d, so it takes the default rank of 20 and is
        // not enabled by the distribution.
        std::string mods = Join(distribution_.config_root, "8.2", "mods-available");
        WriteFile(Join(mods, "mysqlnd.ini"), "; priority=10\nextension=mysqlnd.so\n");
        WriteFile(Join(mods, "mysqli.ini"), "; priority=20\nextension=mysqli.so\n");
        // The priority stands on the second line, as the pattern may match at the start of any
        // line.
        WriteFile(Join(mods, "opcache.ini"), "; configuration for php opcache module\n; priority=10\nzend_extension=opcache.so\n");
        std::string conf = Join(distribution_.config_root, "8.2", "fpm", "conf.d");
        // Only the names matter: "10-mysqlnd.ini" enables mysqlnd. The number in the name is
        // dropped, because load ranks come from mods-available.
        for (const char* name : {"10-mysqlnd.ini", "20-mysqli.ini", "10-opcache.ini"}) WriteFile(Join(conf, name), "");
        // 8.1: no FPM package. 8.3: FPM, but no php-config; php itself answers.
        WriteFile(Join(distribution_.bin_folder, "php8.1"), "", 0755);
        // The script prints the folder whatever its arguments are, so it also answers the -n -r
        // call that asks for PHP_EXTENSION_DIR.
        WriteFile(Join(distribution_.bin_folder, "php8.3"), "#!/bin/sh\necho " + api_ + "\n", 0755);
        WriteFile(Join(distribution_.sbin_folder, "php-fpm8.3"), "", 0755);
    }
    DiscoveryOptions WithDistribution(std::vector<std::string> prefixes) const {
        DiscoveryOptions options = Options(std::move(prefixes));
        options.distribution = distribution_;
        return options;
    }

    DistributionPHP distribution_;
    std::string api_;
};

TEST_F(DistributionFixture, LinksBranchesHomebrewDoesNotOffer) {
    std::string prefix = root_ / "brew";
    // 8.3 is now offered by Homebrew and by the distribution, which must skip it as taken; 8.2
    // comes from the distribution alone.
    Opt(prefix, "php@8.3", MakeKeg(prefix, "php@8.3/8.3.9"));
    DetectSystemPHP(WithDistribution({prefix}));

    EXPECT_FALSE(common::Exists(Version("8.1"))) << "no php-fpm8.1";
    EXPECT_EQ(LinkTarget(Join(Version("8.3"), "sbin", "php-fpm")), Join(prefix, "opt", "php@8.3", "sbin", "php-fpm"))
        << "Homebrew comes first";

    std::string v82 = Version("8.2");
    EXPECT_EQ(LinkTarget(Join(v82, "sbin", "php-fpm")), Join(distribution_.sbin_folder, "php-fpm8.2"));
    EXPECT_EQ(LinkTarget(Join(v82, "bin", "php")), Join(distribution_.bin_folder, "php8.2"));
    EXPECT_EQ(LinkTarget(Join(v82, "bin", "php-config")), Join(distribution_.bin_folder, "php-config8.2"));
    EXPECT_EQ(LinkTarget(Join(v82, "bin", "phpize")), Join(distribution_.bin_folder, "phpize8.2"));
    EXPECT_EQ(LinkTarget(Join(v82, "ext", "mysqli.so")), Join(api_, "mysqli.so"));
    // calendar is the only library without a conf.d entry, so it is the only one left off.
    std::map<std::string, bool> flags{{"calendar", false}, {"mysqli", true}, {"mysqlnd", true}, {"opcache", true}};
    EXPECT_EQ(EnabledFlags(v82), flags) << "what the distribution enables for FPM, plus the defaults";
    std::string ini = common::ReadFile(Join(v82, "php.ini")).value();
    // By name calendar would come before mysqlnd. Its rank of 20 against mysqlnd's 10 turns that
    // round, so this shows that the priorities are followed.
    EXPECT_LT(ini.find("extension = mysqlnd"), ini.find("extension = calendar")) << "mysqlnd loads first";

    auto before = Snapshot(root_ / "php");
    DetectSystemPHP(WithDistribution({prefix}));
    EXPECT_EQ(Snapshot(root_ / "php"), before);
}

// The distribution's python3.X is linked as that branch's interpreter unless
// Homebrew has the branch; python3 itself, -config scripts and files that do
// not run are no branches.
TEST_F(DistributionFixture, LinksTheDistributionsPythonForBranchesHomebrewDoesNotOffer) {
    WriteFile(Join(distribution_.bin_folder, "python3.11"), "", 0755);
    WriteFile(Join(distribution_.bin_folder, "python3.12"), "", 0755);
    // Mode 0644 makes this a file that cannot be executed, so it must not count as an interpreter.
    WriteFile(Join(distribution_.bin_folder, "python3.13"), "", 0644);
    WriteFile(Join(distribution_.bin_folder, "python3.11-config"), "", 0755);
    WriteFile(Join(distribution_.bin_folder, "python3"), "", 0755);
    std::string prefix = root_ / "brew";
    WriteFile(Join(prefix, "Cellar", "python@3.12", "3.12.4", "bin", "python3"), "", 0755);
    // Homebrew and the distribution both have 3.12 now, so the target of that link shows which one
    // comes first.
    Opt(prefix, "python@3.12", Join(prefix, "Cellar", "python@3.12", "3.12.4"));

    // The second pass meets the links of the first and must end with the same targets and the same
    // two versions.
    for (int run = 0; run < 2; ++run) {
        DetectSystemPHP(WithDistribution({prefix}));
        std::string python = root_ / "python";
        EXPECT_EQ(LinkTarget(Join(python, "3.11", "bin", "python3")), Join(distribution_.bin_folder, "python3.11"));
        EXPECT_EQ(LinkTarget(Join(python, "3.12", "bin", "python3")), Join(prefix, "opt", "python@3.12", "bin", "python3"));
        EXPECT_FALSE(common::Exists(Join(python, "3.13")));
        auto listed = ListInstalledPython(python);
        // Sorted first, so the test does not depend on the order in which the versions are listed.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{"3.11", "3.12"})) << "run " << run;
    }
}

TEST_F(DistributionFixture, FallsBackToPHPForItsExtensionFolder) {
    // Without prefixes 8.3 is free for the distribution. It has no php-config8.3, so the extension
    // folder can only come from running php8.3.
    DetectSystemPHP(WithDistribution({}));
    EXPECT_EQ(LinkTarget(Join(Version("8.3"), "ext", "calendar.so")), Join(api_, "calendar.so"));
    // A tool is linked only when its source exists, so the version folder gets no dangling
    // php-config.
    EXPECT_FALSE(common::Exists(Join(Version("8.3"), "bin", "php-config")));
}

TEST_F(DistributionFixture, NewlyInstalledModuleIsEnabledOnceAndTheUsersChoiceStays) {
    DetectSystemPHP(WithDistribution({}));
    std::string v82 = Version("8.2");
    // mysqli keeps its 20-mysqli.ini in conf.d, so the next run still counts it among the modules
    // to enable when new. Only the line it already has in php.ini protects the user's choice.
    ASSERT_TRUE(phpconf::SetExtensions(Join(v82, "php.ini"), Join(v82, "ext"), {{"mysqli", false}}));

    // A later package install adds a module and enables it for FPM.
    WriteFile(Join(api_, "pdo.so"), "");
    // Gives the module name pdo. php.ini has no line for it yet, so the next run may enable it.
    WriteFile(Join(distribution_.config_root, "8.2", "fpm", "conf.d", "10-pdo.ini"), "");
    DetectSystemPHP(WithDistribution({}));
    auto flags = EnabledFlags(v82);
    EXPECT_TRUE(flags["pdo"]);
    EXPECT_FALSE(flags["mysqli"]) << "switched off by the user";
    // Has no conf.d entry in either run, so a later run must not switch it on along with pdo.
    EXPECT_FALSE(flags["calendar"]);
}

}  // namespace
}  // namespace tamberlode::proc
