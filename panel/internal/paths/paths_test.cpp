/*
 * Pins down how the locations of an installation follow from the path of its manifest. Root turns
 * that path into a home folder, the layout tests check the fixed names joined to the home, and the
 * socket test checks when PHP sockets leave the home for a short per-user folder. Expectations for
 * relative paths are built on the current working folder, so the test that moves the process
 * elsewhere has to bring it back before it ends.
 */
#include "paths/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tamberlode::paths {
namespace {

// Gives an empty string when getcwd fails, which includes a path too long for the buffer.
std::string WorkingFolder() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

TEST(PathsRoot, ResolvesTwoFoldersAboveTheManifest) {
    const std::string cwd = WorkingFolder();
    ASSERT_FALSE(cwd.empty());
    // Each row pairs a manifest path with its home. A bare file name gives the working folder
    // itself, not the folder above it, and /c.yaml stays at / because nothing lies higher. Dots
    // and doubled slashes are cleaned away: /srv//home/config/tamberlode.yaml gives /srv/home.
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
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array;
    // afterwards it holds the real folder name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    ASSERT_EQ(rmdir(pattern), 0);
    // Both results are taken while the folder is gone but compared only after fchdir has put the
    // process back.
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
    // PIDDir and Runtime must name the same folder. SSLIn takes a home folder rather than a
    // manifest, and a trailing slash on it must not be doubled.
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
    // With / as the home, simply gluing the parts together would give //config.
    EXPECT_EQ(Config("/c.yaml"), "/config");
    EXPECT_EQ(LogFile("/c.yaml", "caddy"), "/logs/caddy.log");
}

// A pool's socket path must fit a socket address (107 bytes) with the
// longest version a manifest admits, and stand bare in the Caddyfile.
TEST(PHPSockets, InTheHomeWhenEverySocketFitsElseAShortPrivateFolder) {
    // runtime + "/php-fpm" is 65 bytes at most for the home's own folder.
    const std::string fits = "/h/" + std::string(65 - 3 - 16, 'f') + "/runtime";  // + "/php-fpm" = 65
    // 3 + 47 + 8 makes 58 bytes, and /php-fpm brings it to 66, the shortest length that must move
    // out of the home.
    const std::string deep = "/h/" + std::string(65 - 3 - 15, 'd') + "/runtime";  // one byte more
    ASSERT_EQ((fits + "/php-fpm").size(), 65u);
    // The tag depends on the runtime folder, so it is cut out of one real result and reused in the
    // table below; only its form, 16 lower-case hex digits, is checked by itself.
    const std::string tag_deep = PHPSocketsFor(deep, "", 7).substr(std::string("/tmp/tamberlode-php-7-").size());
    ASSERT_EQ(tag_deep.size(), 16u);
    EXPECT_EQ(tag_deep.find_first_not_of("0123456789abcdef"), std::string::npos) << tag_deep;
    struct Case {
        std::string runtime, xdg, expected;
    } cases[] = {
        {"/home/me/runtime", "/run/user/1000", "/home/me/runtime/php-fpm"},
        {fits, "", fits + "/php-fpm"},
        {deep, "/run/user/1000", "/run/user/1000/tamberlode-php-" + tag_deep},
        {deep, "", "/tmp/tamberlode-php-7-" + tag_deep},
        // XDG_RUNTIME_DIR is used only when it is absolute, plain and short.
        {deep, "run/user/1000", "/tmp/tamberlode-php-7-" + tag_deep},
        {deep, "/run/user/my dir", "/tmp/tamberlode-php-7-" + tag_deep},
        {deep, "/run/../etc", "/tmp/tamberlode-php-7-" + tag_deep},
        {deep, "/" + std::string(60, 'x'), "/tmp/tamberlode-php-7-" + tag_deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime + " | " + c.xdg);
        EXPECT_EQ(PHPSocketsFor(c.runtime, c.xdg, 7), c.expected);
    }
    // Characters that a Caddyfile or a pool file would read into.
    for (std::string runtime : {"/home/my home/runtime", "/home/{x}/runtime", "/home/a;b/runtime", "/home/\"q/runtime",
                                "/home/a:b/runtime", "/home/é/runtime"}) {
        // These homes are all short enough, so only their characters can push the sockets out.
        std::string folder = PHPSocketsFor(runtime, "/run/user/0", 0);
        EXPECT_TRUE(folder.starts_with("/run/user/0/tamberlode-php-")) << runtime << " -> " << folder;
    }
    // Another home gets another folder; the same home the same one.
    EXPECT_NE(PHPSocketsFor(deep + "2", "", 7), PHPSocketsFor(deep, "", 7));
    EXPECT_EQ(PHPSocketsFor(deep, "", 7), PHPSocketsFor(deep, "", 7));

    // Whichever folder is chosen, the longest version's socket fits.
    const std::string longest = std::string(10, '9') + "." + std::string(10, '9') + "." + std::string(10, '9');
    // The socket name adds 5 bytes for /php-, 32 for the version and 5 for .sock, 42 in all, which
    // leaves 107 - 42 = 65 for the folder.
    ASSERT_EQ(longest.size(), 32u);
    for (const Case& c : cases) {
        // The largest 32-bit user id has ten digits, so the folder under /tmp reaches 20 + 10 + 1
        // + 16 = 47 bytes.
        EXPECT_LE((PHPSocketsFor(c.runtime, c.xdg, 4294967295u) + "/php-" + longest + ".sock").size(), 107u);
    }
    // PHPSocket draws on the environment and the effective user id, so the expected value is built
    // from the same two, with an unset variable counted as empty.
    EXPECT_EQ(PHPSocket("/home/me/config/tamberlode.yaml", "8.4"),
              PHPSocketsFor("/home/me/runtime", getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "",
                            ::geteuid()) + "/php-8.4.sock");
}

}  // namespace
}  // namespace tamberlode::paths
