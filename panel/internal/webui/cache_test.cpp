// The trusted-CA cache and the project and PHP version helpers.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::path::Join;

// Sixteen threads ask at once before any answer is cached. One of them has to run isTrusted while
// the other fifteen wait for its answer, so the counter ends at 1 and all sixteen get true.
TEST(CATrustCacheTest, ConcurrentFirstCallersShareOneCheck) {
    common::testing::TempFolder home;
    Server server;
    server.ManifestPath = Join(home.path(), "config/tamberlode.yaml");
    std::atomic<int> checks{0};
    // A plain string is enough here because one check is expected to write it, and it is read only
    // after every thread has been joined.
    std::string asked;
    server.isTrusted = [&](const std::string& certificate) {
        ++checks;
        asked = certificate;
        // The pause keeps the first check running long enough for the other threads to arrive.
        // With an instant answer they could find a filled cache and prove nothing about sharing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    };
    std::vector<std::thread> callers;
    std::atomic<int> trusted{0};
    for (int index = 0; index < 16; ++index) {
        callers.emplace_back([&] { trusted += server.caIsTrusted() ? 1 : 0; });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(trusted, 16);
    EXPECT_EQ(asked, Join(home.path(), "ssl/ca.crt"));
    // An answer that is set replaces the cached one without a new check, so the counter still
    // reads 1 afterwards.
    server.setCATrusted(false);
    EXPECT_FALSE(server.caIsTrusted());
    EXPECT_EQ(checks, 1);
}

// The trust callback would say yes, so false can only come from the broken YAML. A manifest that
// is merely absent is another matter: the test above writes none and is still trusted.
TEST(CATrustCacheTest, AManifestThatDoesNotLoadIsUntrusted) {
    common::testing::TempFolder home;
    ASSERT_TRUE(common::MkdirAll(Join(home.path(), "config")));
    ASSERT_TRUE(common::WriteFileAtomic(Join(home.path(), "config/tamberlode.yaml"), "projects: [unclosed\n"));
    Server server;
    server.ManifestPath = Join(home.path(), "config/tamberlode.yaml");
    server.isTrusted = [](const std::string&) { return true; };
    EXPECT_FALSE(server.caIsTrusted());
}

// A folder counts as empty when it holds dot names only, be they files or folders, and so does one
// that doesn't exist. A path that is a plain file must not count as empty.
TEST(HelpersTest, RootIsEmptyIgnoresDotNames) {
    common::testing::TempFolder folder;
    auto at = [&](std::string_view name) { return Join(folder.path(), name); };
    ASSERT_TRUE(common::MkdirAll(at("dots/.git")));
    ASSERT_TRUE(common::WriteFileAtomic(at("dots/.env"), "x"));
    ASSERT_TRUE(common::MkdirAll(at("site")));
    ASSERT_TRUE(common::WriteFileAtomic(at("site/index.php"), "<?php"));
    ASSERT_TRUE(common::WriteFileAtomic(at("file"), "x"));
    struct Case {
        std::string folder;
        bool empty;
    };
    const Case cases[] = {
        {at("dots"), true},
        {at("missing"), true},
        {at("site"), false},
        {at("file"), false},  // cannot be opened as a folder for another reason
    };
    for (const auto& item : cases) EXPECT_EQ(rootIsEmpty(item.folder), item.empty) << item.folder;
}

// Gives each test its own PHP root under a temporary home. mcpResolvePHP and phpIniPathFor are
// passed no server, so the environment variable is what leads them to that root.
class PHPVersionsTest : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    std::string php_root;
    // Optional because its value depends on php_root, which SetUp works out first.
    std::optional<common::testing::ScopedEnv> root_env;
    Server server;

    void SetUp() override {
        php_root = Join(home.path(), "bin/php");
        root_env.emplace("TAMBERLODE_PHP_ROOT", php_root);
        server.ManifestPath = Join(home.path(), "config/tamberlode.yaml");
    }
    // An empty folder named after the version is all these helpers need to count it as installed.
    void Install(std::string_view version) { ASSERT_TRUE(common::MkdirAll(Join(php_root, version))); }
};

// A full version has to match a folder exactly, while a branch picks its newest patch: 8.4 gives
// 8.4.12 over 8.4.1. A folder named 8.4 itself wins over both. Malformed text, even one trailing
// space, is refused rather than trimmed.
TEST_F(PHPVersionsTest, VersionsResolveToInstalledFolders) {
    struct Case {
        std::vector<std::string> installed;
        std::string version;
        std::string want;  // the folder, or the error
    };
    const Case cases[] = {
        {{"8.4.1", "8.4.12"}, "8.4", "8.4.12"},
        {{"8.4.1", "8.4.12"}, "8.4.1", "8.4.1"},
        {{"8.4", "8.4.12"}, "8.4", "8.4"},
        {{"8.3.9", "8.4.12"}, "8.2", "PHP 8.2 isn't installed — installed versions: 8.4.12, 8.3.9"},
        {{}, "8.2", "PHP 8.2 isn't installed, and no PHP version is — the user can install one from Tamberlode › Settings › Components"},
        {{"8.4.1"}, "8.4 ", "invalid PHP version \"8.4 \" — pass an installed version such as 8.4.23 or a branch such as 8.4"},
        {{"8.4.1"}, "../8.4", "invalid PHP version \"../8.4\" — pass an installed version such as 8.4.23 or a branch such as 8.4"},
    };
    for (const auto& item : cases) {
        // Clears the folders of the previous case. The case with nothing installed therefore runs
        // without any PHP root folder.
        std::filesystem::remove_all(php_root);
        for (const auto& version : item.installed) Install(version);
        auto resolved = mcpResolvePHP(item.version);
        EXPECT_EQ(resolved ? *resolved : resolved.error().Message(), item.want) << item.version;
    }
}

// Install makes only the version folder, so a php.ini found afterwards was created by
// phpIniPathFor. A malformed version and a well-formed one that isn't installed both fail.
TEST_F(PHPVersionsTest, IniPathIsCreatedForAnInstalledVersionOnly) {
    Install("8.4.12");
    auto ini = phpIniPathFor("8.4");
    ASSERT_TRUE(ini) << ini.error().Message();
    EXPECT_EQ(*ini, Join(php_root, "8.4.12/php.ini"));
    EXPECT_TRUE(std::filesystem::exists(*ini));
    auto bad = phpIniPathFor("8.4/../../etc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid PHP version \"8.4/../../etc\"");
    EXPECT_FALSE(phpIniPathFor("8.1"));
}

// A pool is named after the version text a project pins, so one installed PHP can serve several
// pools.
TEST_F(PHPVersionsTest, PoolNamesFollowTheProjectsPins) {
    Install("8.4.12");
    Install("8.3.1");
    ASSERT_TRUE(common::MkdirAll(Join(home.path(), "config")));
    ASSERT_TRUE(common::WriteFileAtomic(server.ManifestPath, R"(projects:
  alpha:
    root: www/alpha
    host: alpha.test
    php: "8.4"
  beta:
    root: www/beta
    host: beta.test
    php: "8.4.12"
  gamma:
    root: www/gamma
    host: gamma.test
    php: "8.3"
  delta:
    root: www/delta
    host: delta.test
    php: "8.4"
)"));
    // The full version comes first, then the branch. Alpha and delta both pin 8.4 but give one
    // name, and 8.3.1 is listed below although gamma pins only 8.3.
    EXPECT_EQ(phpPoolNames(server, "8.4.12"), (std::vector<std::string>{"php-8.4.12", "php-8.4"}));
    EXPECT_EQ(phpPoolNames(server, "8.3.1"), (std::vector<std::string>{"php-8.3.1", "php-8.3"}));
    EXPECT_FALSE(mcpPHPRunning(server, "8.4.12"));
    // No pool was started, so there is nothing to restart, and that counts as success rather than
    // an error.
    auto restarted = restartPHPIfRunning(server, "8.4");
    EXPECT_FALSE(restarted.restarted);
    EXPECT_TRUE(restarted.status) << restarted.status.error().Message();
}

}  // namespace
}  // namespace tamberlode::webui
