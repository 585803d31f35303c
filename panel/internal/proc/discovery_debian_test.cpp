// The distribution's real PHP 8.2 packages linked as a version folder, then
// run the way the stack runs them: PHPRC=<php.ini>, empty PHP_INI_SCAN_DIR.
#include <sys/stat.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "proc/discovery.hpp"
#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using common::path::Join;
using testing::LinkTarget;

// The extra arguments go before -m, so the FPM call below becomes php-fpm -c <ini> -m. A program
// that could not be run gives an empty list, while one that exits with an error still has its
// lines returned after the failure is recorded.
std::vector<std::string> Modules(const std::string& program, const std::string& ini, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("-m");
    auto run = common::RunProcess({.argv = argv,
                                   .environment_overrides = {"PHPRC=" + ini, "PHP_INI_SCAN_DIR="},
                                   .timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(run && run->Success()) << (run ? run->output + run->error_output : run.error().Message());
    if (!run) return {};
    // PHP reports a library it cannot load as a startup warning and carries on, so the exit status
    // alone would not show a wrong load order. The warning may go to either stream, hence the two
    // checks.
    EXPECT_EQ(run->error_output, "") << program << " warned";
    EXPECT_EQ(run->output.find("Warning"), std::string::npos) << run->output;
    return common::SplitLines(run->output);
}

// Compares whole lines and case, so "pdo_mysql" does not count as "PDO".
bool Has(const std::vector<std::string>& modules, std::string_view name) {
    return std::find(modules.begin(), modules.end(), name) != modules.end();
}

TEST(DebianPHP, LinksPHP82AsAVersionFolderThatLoadsTheDatabaseDriversAndOPcache) {
    if (!common::IsRegularFile("/usr/bin/php8.2") || !common::IsRegularFile("/usr/sbin/php-fpm8.2")) {
        GTEST_SKIP() << "the php8.2 packages are not installed";
    }
    common::testing::TempFolder root;
    // Without prefixes the distribution is the only source. Its default folders are the real
    // system ones, while the links go below the temporary root.
    DiscoveryOptions options{.prefixes = {}, .php_root = root / "php", .python_root = root / "python",
                             .distribution = DistributionPHP{}};
    DetectSystemPHP(options);

    std::string version = Join(root / "php", "8.2");
    EXPECT_EQ(LinkTarget(Join(version, "sbin", "php-fpm")), "/usr/sbin/php-fpm8.2");
    EXPECT_EQ(LinkTarget(Join(version, "bin", "php")), "/usr/bin/php8.2");
    if (common::Exists("/usr/bin/php-config8.2")) {
        EXPECT_EQ(LinkTarget(Join(version, "bin", "php-config")), "/usr/bin/php-config8.2");
    }
    // With -n no php.ini can change the folder, and echo adds no newline, so the output can be
    // joined as it is.
    auto api = common::RunProcess({.argv = {"/usr/bin/php8.2", "-n", "-r", "echo PHP_EXTENSION_DIR;"}});
    ASSERT_TRUE(api && api->Success());
    EXPECT_EQ(LinkTarget(Join(version, "ext", "mysqli.so")), Join(api->output, "mysqli.so"));

    std::string ini = Join(version, "php.ini");
    auto cli = Modules(Join(version, "bin", "php"), ini);
    // These are the names -m prints, not file names: opcache.so reports itself as "Zend OPcache".
    for (const char* module : {"mysqli", "mysqlnd", "PDO", "pdo_mysql", "Zend OPcache"}) {
        EXPECT_TRUE(Has(cli, module)) << module;
    }
    auto fpm = Modules(Join(version, "sbin", "php-fpm"), ini, {"-c", ini});
    EXPECT_TRUE(Has(fpm, "mysqli"));
    EXPECT_TRUE(Has(fpm, "pdo_mysql"));

    // Replacing the file would show as a new inode, writing it in place as a new time.
    struct stat before {};
    ASSERT_EQ(::stat(ini.c_str(), &before), 0);
    DetectSystemPHP(options);
    struct stat after {};
    ASSERT_EQ(::stat(ini.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // PHPCLIEnv takes no options and looks under PHPRoot(), so the variable has to lead it to the
    // temporary root.
    common::testing::ScopedEnv php_root("TAMBERLODE_PHP_ROOT", root / "php");
    EXPECT_EQ(PHPCLIEnv("8.2"), (std::vector<std::string>{"PHPRC=" + ini, "PHP_INI_SCAN_DIR="}));
}

}  // namespace
}  // namespace tamberlode::proc
