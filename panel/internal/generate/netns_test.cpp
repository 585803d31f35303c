// Tests that need their own network and /etc/hosts: each case runs in a
// private namespace (tests/netns-run) and skips itself anywhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "generate/caddy_support.hpp"
#include "generate/generate.hpp"
#include "generate/test_support.hpp"

namespace tamberlode::generate {
namespace {

using namespace std::chrono_literals;
using testing::MakeProject;
using common::testing::ServerProcess;
using common::testing::TempFolder;
using common::testing::WaitFor;

// Only the exact value "1" counts. The tests behind this check rewrite /etc/hosts and add a
// network address, which must not happen on the real machine.
bool InPrivateNamespace() {
    const char* flag = std::getenv("TL_IN_NETNS");
    return flag != nullptr && std::string_view(flag) == "1";
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_PRIVATE_NAMESPACE() \
    if (!InPrivateNamespace()) GTEST_SKIP() << "runs only inside tests/netns-run"

TEST(SyncHosts, BindMountedHostsFileIsRewrittenInPlace) {
    REQUIRE_PRIVATE_NAMESPACE();
    manifest::Manifest manifest;
    manifest.projects["shop"] = MakeProject("shop.test", "8.4", {"api.shop.test"});
    const std::string hosts(kSystemHostsFile);
    auto before = common::ReadFile(hosts);
    ASSERT_TRUE(before);
    struct stat status_before {};
    ASSERT_EQ(stat(hosts.c_str(), &status_before), 0);

    auto synced = SyncHosts(manifest);
    ASSERT_TRUE(synced) << synced.error().Message();
    // Holds only if the starting file has no managed block and no carriage returns, and is empty
    // or ends in exactly one line feed; otherwise the merge would also change the user's part.
    EXPECT_EQ(*common::ReadFile(hosts), *before + HostsBlock(manifest));
    struct stat status_after {};
    ASSERT_EQ(stat(hosts.c_str(), &status_after), 0);
    // A mount point cannot be replaced by a rename (EBUSY), so the sync has to fall back to
    // writing in place, which keeps the inode.
    EXPECT_EQ(status_after.st_ino, status_before.st_ino) << "the mounted file itself must hold the new text";
}

// Sends one request from source to destination and returns the status code
// (0 when there was no answer).
int StatusOf(const char* source, const char* destination, int port, const std::string& host, const std::string& path) {
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return 0;
    // Binding to source decides which client address the server sees. The port stays 0, so the
    // kernel picks a free one.
    sockaddr_in local{.sin_family = AF_INET};
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, destination, &remote.sin_addr);
    std::string response;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        // "Connection: close" makes the server end the connection after its answer; without it the
        // receive loop would wait on an open connection.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        if (send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t count;
            while ((count = recv(descriptor, buffer, sizeof(buffer), 0)) > 0) response.append(buffer, count);
        }
    }
    close(descriptor);
    // "HTTP/1.1 " takes 9 characters and the code 3 more, hence at least 12: "HTTP/1.1 403
    // Forbidden" gives "403" at position 9.
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// True when a TCP connection to address:port is accepted.
bool Accepts(const char* address, int port) {
    // Sends no request: a completed connect is enough to show that something listens on that
    // address.
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, address, &remote.sin_addr);
    bool accepted = connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
    close(descriptor);
    return accepted;
}

// What curl gets from url with the name resolved to address (certificates
// unchecked), or "error".
std::string Get(const std::string& url, const std::string& resolve = {}) {
    // No option makes curl fail on an HTTP error status, so a 403 page comes back as its body;
    // "error" means that curl got no complete answer. Its limit of 5 seconds ends it before the 10
    // seconds for the process run out.
    std::vector<std::string> argv = {"curl", "-sSk", "-g", "--max-time", "5"};
    // The form is host:port:address. It changes only where curl connects; the host name in the URL
    // is still used for TLS and the Host header, by which the site is chosen.
    if (!resolve.empty()) argv.insert(argv.end(), {"--resolve", resolve});
    argv.push_back(url);
    auto fetched = common::RunProcess({.argv = argv, .timeout = 10s});
    return fetched && fetched->Success() ? fetched->output : "error";
}

TEST(Caddyfile, SitesAnswerOnlyOnLoopback) {
    REQUIRE_PRIVATE_NAMESPACE();
    // An address of this machine that is not loopback: what other machines
    // would reach.
    constexpr const char* kOutside = "192.0.2.1";
    ASSERT_EQ(std::system("ip addr add 192.0.2.1/32 dev lo"), 0);

    TempFolder home;
    ASSERT_TRUE(common::MkdirAll(home / "www/shop"));
    ASSERT_TRUE(common::MkdirAll(home / "phpmyadmin"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "www/hello.txt", "hello\n"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "www/shop/hello.txt", "shop\n"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "phpmyadmin/readme.txt", "pma\n"));
    ASSERT_TRUE(common::MkdirAll(home / "ssl"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "ssl/ca.key", "the private key\n"));
    // Resolved from www/shop, the link leads to ssl/ca.key in the home folder, outside the
    // project's root. Its content is what an answer on the outside address would give away.
    ASSERT_EQ(symlink("../../ssl/ca.key", (home / "www/shop/logo.txt").c_str()), 0);
    const TLSFiles tls{home / "ssl/site.crt", home / "ssl/site.key"};
    ASSERT_TRUE(testing::MakeCertificate(tls.CertFile, tls.KeyFile));
    manifest::Manifest manifest;
    manifest.projects["shop"] = MakeProject("shop.test", "8.4");
    manifest.projects["shop"].root = home / "www/shop";
    // The sockets and the Mailpit port 8025 only go into the text; the test starts neither PHP nor
    // Mailpit. ipv6_loopback keeps its default, so the sites bind ::1 as well.
    std::string text = Caddyfile(manifest, testing::SocketsIn(home / "runtime/php-fpm"), tls,
                                 LocalhostConfig{home / "www", home / "runtime/php-fpm/php-8.4.sock"},
                                 PhpMyAdminConfig{home / "phpmyadmin", home / "runtime/php-fpm/php-8.4.sock"}, 8025);
    ASSERT_TRUE(common::WriteFileAtomic(home / "Caddyfile", text));

    ServerProcess caddy;
    ASSERT_TRUE(caddy.Start({"caddy", "run", "--adapter", "caddyfile", "--config", home / "Caddyfile"},
                            home / "caddy.log",
                            common::MergeEnvironment(common::CurrentEnvironment(),
                                                     testing::CaddyEnvironment(home.path()))));
    // Waits for a real answer and not just an open port, so the refusals checked below cannot come
    // from a Caddy that is still starting.
    bool up = WaitFor([] { return StatusOf("127.0.0.1", "127.0.0.1", 80, "localhost", "/hello.txt") == 200; }, 20s);
    ASSERT_TRUE(up) << *common::ReadFile(home / "caddy.log");

    // Nothing answers on the outside address, not even the link out of the
    // project's folder.
    EXPECT_FALSE(Accepts(kOutside, 80));
    EXPECT_FALSE(Accepts(kOutside, 443));
    EXPECT_EQ(Get("https://shop.test/logo.txt", "shop.test:443:192.0.2.1"), "error");
    // With the outside address at both ends, 0 means that no HTTP answer came at all, not that the
    // request was refused with a status.
    EXPECT_EQ(StatusOf(kOutside, kOutside, 80, "shop.test", "/logo.txt"), 0);

    // On loopback the project answers the way a quick tunnel reaches it, and
    // so do the localhost blocks, over IPv4 and IPv6.
    EXPECT_EQ(Get("https://shop.test/hello.txt", "shop.test:443:127.0.0.1"), "shop\n");
    // The brackets are needed because the IPv6 address contains colons, which also separate the
    // parts of the entry.
    EXPECT_EQ(Get("https://shop.test/hello.txt", "shop.test:443:[::1]"), "shop\n");
    EXPECT_EQ(Get("https://localhost/hello.txt"), "hello\n");
    EXPECT_EQ(Get("http://localhost/phpmyadmin/readme.txt", "localhost:80:[::1]"), "pma\n");

    // The localhost blocks still turn away clients from another address.
    struct Case {
        const char* source;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", "/", 200},
        {"127.0.0.1", "/phpmyadmin/readme.txt", 200},
        {kOutside, "/hello.txt", 403},
        {kOutside, "/", 403},
        {kOutside, "/phpmyadmin/readme.txt", 403},
        {kOutside, "/mailpit/", 403},
        {kOutside, "/index.php", 403},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(StatusOf(test.source, "127.0.0.1", 80, "localhost", test.path), test.status)
            << test.source << " " << test.path;
    }
}

}  // namespace
}  // namespace tamberlode::generate
