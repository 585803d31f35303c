#include "paths/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tamberlode::paths {
namespace {

std::string WorkingFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

TEST(PathsRoot, ResolvesTwoFoldersAboveTheManifest) {
    const std::string cwd = WorkingFolder();
    ASSERT_FALSE(cwd.empty());
    struct Case {
        std::string manifest;
        std::string home;
    } cases[] = {
        {"config/tamberlode.yaml", cwd},
        {"./config/tamberlode.yaml", cwd},
        {"tamberlode.yaml", cwd},
        {"x/../config/tamberlode.yaml", cwd},
        {"/a/b/c.yaml", "/a"},
        {"/c.yaml", "/"},
        {"/srv//home/config/tamberlode.yaml", "/srv/home"},
        {"/srv/home/config/../config/tamberlode.yaml", "/srv/home"},
        {"stacks/one/config/tamberlode.yaml", cwd + "/stacks/one"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Root(c.manifest), c.home) << c.manifest;
    }
}

TEST(PathsRoot, RelativeAndAbsoluteManifestAgree) {
    const std::string cwd = WorkingFolder();
    EXPECT_EQ(Root("config/tamberlode.yaml"), Root(cwd + "/config/tamberlode.yaml"));
    EXPECT_EQ(PIDFile("config/tamberlode.yaml", "caddy"), PIDFile(cwd + "/config/tamberlode.yaml", "caddy"));
}

TEST(PathsRoot, StaysRelativeWhenTheWorkingFolderIsGone) {
    // A working folder that was removed makes getcwd fail; the cleaned
    // relative home comes back unchanged.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    char pattern[] = "/tmp/paths-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    ASSERT_EQ(rmdir(pattern), 0);
    const std::string home = Root("stack/config/tamberlode.yaml");
    const std::string bare = Root("config/tamberlode.yaml");
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);
    EXPECT_EQ(home, "stack");
    EXPECT_EQ(bare, ".");
}

TEST(PathsLayout, EveryLocationHangsOffTheHome) {
    const std::string m = "/home/u/stack/config/tamberlode.yaml";
    const std::string h = "/home/u/stack";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {Config(m), h + "/config"},
        {Runtime(m), h + "/runtime"},
        {PIDDir(m), h + "/runtime"},
        {SSLIn("/elsewhere/"), "/elsewhere/ssl"},
        {SSL(m), h + "/ssl"},
        {WWW(m), h + "/www"},
        {Logs(m), h + "/logs"},
        {Store(m), h + "/data"},
        {StoreDir(m, "mysql"), h + "/data/mysql"},
        {StoreDir(m, "redis"), h + "/data/redis"},
        {EmailSpool(m), h + "/logs/emails"},
        {LogFile(m, "php-8.4"), h + "/logs/php-8.4.log"},
        {LogFile(m, "mcp"), h + "/logs/mcp.log"},
        {SiteLogDir(m, "shop"), h + "/logs/sites/shop"},
        {SiteAccessLog(m, "shop"), h + "/logs/sites/shop/access.log"},
        {SitePHPErrorLog(m, "shop"), h + "/logs/sites/shop/php-errors.log"},
        {Caddyfile(m), h + "/config/Caddyfile"},
        {MariaDBIni(m), h + "/config/my.ini"},
        {PHPFPM(m), h + "/config/php-fpm"},
        {PIDFile(m, "tunnel-shop"), h + "/runtime/tunnel-shop.pid"},
        {PIDFile(m, "php-8.4"), h + "/runtime/php-8.4.pid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(PathsLayout, RootOfTheFileSystemAsHome) {
    EXPECT_EQ(Config("/c.yaml"), "/config");
    EXPECT_EQ(LogFile("/c.yaml", "caddy"), "/logs/caddy.log");
}

}  // namespace
}  // namespace tamberlode::paths
