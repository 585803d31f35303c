// The edits against the real PHP 8.2 of the distribution: a version folder
// whose ext folder links the distribution's extensions, run with
// PHPRC=<php.ini> and an empty PHP_INI_SCAN_DIR as the stack runs PHP.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "phpconf/phpconf.hpp"

namespace tamberlode::phpconf {
namespace {

using common::path::Join;

// Judges the php.ini edits by what the PHP interpreter reports after them, so quoting, block order
// and module load order are tested by PHP's own parser. The fixture builds a version folder of its
// own for each test; a test edits ini_ through the phpconf functions and then starts PHP through
// Eval or Loaded. Each start reads the file anew, so an edit shows at once. Both helpers also
// demand an empty stderr, because PHP merely warns and carries on when a module cannot load.
constexpr const char* kPHP = "/usr/bin/php8.2";

class RealPHP : public testing::Test {
protected:
    void SetUp() override {
        if (!common::IsRegularFile(kPHP)) GTEST_SKIP() << kPHP << " is not installed";
        ini_ = Join(folder_, "8.2", "php.ini");
        extensions_ = Join(folder_, "8.2", "ext");
        ASSERT_TRUE(common::MkdirAll(extensions_));

        // -n makes PHP ignore every php.ini, so the constant gives the built-in extension folder.
        auto api_folder = common::RunProcess({.argv = {kPHP, "-n", "-r", "echo PHP_EXTENSION_DIR;"}});
        ASSERT_TRUE(api_folder && api_folder->Success());
        DIR* directory = ::opendir(api_folder->output.c_str());
        ASSERT_NE(directory, nullptr) << api_folder->output;
        while (const dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (!name.ends_with(".so")) continue;
            ASSERT_EQ(::symlink(Join(api_folder->output, name).c_str(), Join(extensions_, name).c_str()), 0);
            // The suffix stays on, since SyncExtensionList takes file names rather than extension
            // names.
            files_.push_back(name);
        }
        ::closedir(directory);
    }
    // php with the version's php.ini and no scan folder; stderr kept apart.
    common::RunResult Run(std::vector<std::string> arguments) {
        std::vector<std::string> argv{kPHP};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // An empty PHP_INI_SCAN_DIR switches off the distribution's scan folder, whose files could
        // otherwise load modules that the php.ini under test leaves off.
        auto result = common::RunProcess({.argv = argv,
                                          .environment_overrides = {"PHPRC=" + ini_, "PHP_INI_SCAN_DIR="},
                                          .timeout = std::chrono::seconds(20)});
        EXPECT_TRUE(result) << result.error().Message();
        return result ? *result : common::RunResult{};
    }

    std::string Eval(std::string_view code) {
        auto result = Run({"-r", std::string(code)});
        EXPECT_TRUE(result.Success()) << result.output << result.error_output;
        EXPECT_EQ(result.error_output, "") << "PHP warned";
        return result.output;
    }

    // Compares whole lines of the module list, so the name must be spelled as PHP prints it and
    // "pdo" is not found in "pdo_mysql".
    bool Loaded(std::string_view module) {
        auto result = Run({"-m"});
        EXPECT_TRUE(result.Success());
        EXPECT_EQ(result.error_output, "") << "PHP warned";
        for (const std::string& line : common::SplitLines(result.output)) {
            if (line == module) return true;
        }
        return false;
    }

    // Must stay declared before folder_, which is initialised from it.
    common::testing::TempFolder temporary_;
    std::string folder_ = temporary_.path();
    std::string ini_;
    std::string extensions_;
    std::vector<std::string> files_;
};

TEST_F(RealPHP, ManagedSettingBeatsTheUsersLineAbove) {
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(ini_)));
    ASSERT_TRUE(common::WriteFileAtomic(ini_, "memory_limit = 128M\n"));
    // The file already exists, so this leaves it as it is and WriteWhitelist has to add the
    // settings block itself.
    ASSERT_TRUE(EnsureFile(ini_));
    auto values = IniDefaults;
    values["memory_limit"] = "512M";
    ASSERT_TRUE(WriteWhitelist(ini_, values));
    // 512M is the changed value; 10000 comes from the copied IniDefaults.
    EXPECT_EQ(Eval("echo ini_get('memory_limit'), ' ', ini_get('max_input_vars');"), "512M 10000");
    EXPECT_EQ(Eval("echo php_ini_loaded_file();"), ini_);
}

TEST_F(RealPHP, ExtensionListAndSwitchesLoadRealModulesWithoutWarnings) {
    ASSERT_TRUE(EnsureFile(ini_));
    // mysqli and pdo_mysql link against mysqlnd and pdo, which must load first.
    ASSERT_TRUE(SyncExtensionList(ini_, extensions_, files_, {{"mysqlnd", -1}, {"pdo", -1}}));
    // There was no earlier list to take choices from, so every line starts commented out.
    EXPECT_FALSE(Loaded("calendar"));
    // By name alone mysqli would sort before mysqlnd; rank -1 against the default 0 puts mysqlnd
    // first.
    ASSERT_TRUE(SetExtensions(ini_, extensions_, {{"mysqlnd", true}, {"pdo", true}, {"mysqli", true}, {"pdo_mysql", true}}));
    EXPECT_TRUE(Loaded("mysqli"));
    EXPECT_TRUE(Loaded("pdo_mysql"));

    ASSERT_TRUE(SetExtensions(ini_, extensions_, {{"calendar", true}}));
    EXPECT_TRUE(Loaded("calendar"));
    // The choice survives the next relink.
    ASSERT_TRUE(SyncExtensionList(ini_, extensions_, files_, {{"mysqlnd", -1}, {"pdo", -1}}));
    EXPECT_TRUE(Loaded("calendar"));
    ASSERT_TRUE(SetExtensions(ini_, extensions_, {{"calendar", false}}));
    EXPECT_FALSE(Loaded("calendar"));
    // mysqli was not in the map of the last call, so its line must have stayed active.
    EXPECT_TRUE(Loaded("mysqli"));
}

TEST_F(RealPHP, CABundleTakesEffectAndASecondCallChangesNothing) {
    ASSERT_TRUE(EnsureFile(ini_));
    std::string bundle = Join(folder_, "ssl", "bundle.pem");
    ASSERT_TRUE(SetCABundle(ini_, bundle).value());
    EXPECT_EQ(Eval("echo ini_get('openssl.cafile');"), bundle);
    // curl is a shared extension here: its setting shows once it is loaded.
    ASSERT_TRUE(SetExtensions(ini_, extensions_, {{"curl", true}}));
    EXPECT_EQ(Eval("echo ini_get('curl.cainfo');"), bundle);

    struct stat before {};
    ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
    EXPECT_FALSE(SetCABundle(ini_, bundle).value());
    struct stat after {};
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    // A rewrite could fall within the same second, so the nanoseconds are compared as well.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(RealPHP, PathsWithQuotesBackslashesAndDollarsReachPHPUnchanged) {
    ASSERT_TRUE(EnsureFile(ini_));
    // The trailing backslash ends up right before the "/" that Join adds, and ${HOME} would be
    // expanded by PHP if it were written unescaped.
    const std::string awkward = Join(folder_, R"(a "b" \c ${HOME} $x\)");
    std::string bundle = Join(awkward, "bundle.pem");
    ASSERT_TRUE(SetCABundle(ini_, bundle).value());
    EXPECT_EQ(Eval("echo ini_get('openssl.cafile');"), bundle);

    // The extension folder itself under that name: its modules still load.
    std::string extensions = Join(awkward, "ext");
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(extensions)));
    // The links move along with the folder and still lead to the distribution's modules.
    ASSERT_EQ(::rename(extensions_.c_str(), extensions.c_str()), 0);
    ASSERT_TRUE(SyncExtensionList(ini_, extensions, files_));
    ASSERT_TRUE(SetExtensions(ini_, extensions, {{"calendar", true}}));
    EXPECT_TRUE(Loaded("calendar"));
    EXPECT_EQ(Eval("echo ini_get('extension_dir');"), extensions);
}

TEST_F(RealPHP, OPcacheBlockLoadsOPcacheWithItsValues) {
    ASSERT_TRUE(EnsureFile(ini_));
    ASSERT_TRUE(EnsureOPcache(ini_, extensions_).value());
    // PHP's own defaults are 128 and 120, so 256 and 600 can only come from the block.
    EXPECT_EQ(Eval("echo extension_loaded('Zend OPcache') ? 'yes' : 'no', ' ', ini_get('opcache.memory_consumption'), ' ',"
                   " ini_get('realpath_cache_ttl');"),
              "yes 256 600");
    EXPECT_FALSE(EnsureOPcache(ini_, extensions_).value());
}

}  // namespace
}  // namespace tamberlode::phpconf
