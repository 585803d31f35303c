// Tests that need their own network and /etc/hosts: each case runs in a
// private namespace (tests/netns-run) and skips itself anywhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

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

bool InPrivateNamespace() {
    const char* flag = std::getenv("TL_IN_NETNS");
    return flag != nullptr && std::string_view(flag) == "1";
}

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
    EXPECT_EQ(*common::ReadFile(hosts), *before + HostsBlock(manifest));
    struct stat status_after {};
    ASSERT_EQ(stat(hosts.c_str(), &status_after), 0);
    EXPECT_EQ(status_after.st_ino, status_before.st_ino) << "the mounted file itself must hold the new text";
}

// Sends one request from source to destination and returns the status code
// (0 when there was no answer).
int StatusOf(const char* source, const char* destination, int port, const std::string& host, const std::string& path) {
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return 0;
    sockaddr_in local{.sin_family = AF_INET};
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, destination, &remote.sin_addr);
    std::string response;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        if (send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t count;
            while ((count = recv(descriptor, buffer, sizeof(buffer), 0)) > 0) response.append(buffer, count);
        }
    }
    close(descriptor);
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

TEST(Caddyfile, LocalhostBlocksAnswerOnlyLoopbackClients) {
    REQUIRE_PRIVATE_NAMESPACE();
    constexpr const char* kOutside = "10.77.0.1";
    // An outside address on the loopback device: clients bound to it are
    // not loopback clients to Caddy.
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);

    TempFolder home;
    ASSERT_TRUE(common::MkdirAll(home / "www/shop"));
    ASSERT_TRUE(common::MkdirAll(home / "phpmyadmin"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "www/hello.txt", "hello\n"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "www/shop/hello.txt", "shop\n"));
    ASSERT_TRUE(common::WriteFileAtomic(home / "phpmyadmin/readme.txt", "pma\n"));
    manifest::Manifest manifest;
    manifest.projects["shop"] = MakeProject("shop.test", "8.4");
    manifest.projects["shop"].root = home / "www/shop";
    std::string text = Caddyfile(manifest, PortFunc({{"8.4", 20000}}, [](std::string_view) { return 1; }),
                                 std::nullopt, LocalhostConfig{home / "www", {20000}},
                                 PhpMyAdminConfig{home / "phpmyadmin", {20000}}, 8025);
    ASSERT_TRUE(common::WriteFileAtomic(home / "Caddyfile", text));

    ServerProcess caddy;
    ASSERT_TRUE(caddy.Start({"caddy", "run", "--adapter", "caddyfile", "--config", home / "Caddyfile"},
                            home / "caddy.log",
                            common::MergeEnvironment(common::CurrentEnvironment(),
                                                     testing::CaddyEnvironment(home.path()))));
    bool up = WaitFor([] { return StatusOf("127.0.0.1", "127.0.0.1", 80, "localhost", "/hello.txt") == 200; }, 20s);
    EXPECT_TRUE(up) << *common::ReadFile(home / "caddy.log");

    struct Case {
        const char* source;
        const char* host;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", "localhost", "/", 200},
        {"127.0.0.1", "localhost", "/phpmyadmin/readme.txt", 200},
        {kOutside, "localhost", "/hello.txt", 403},
        {kOutside, "localhost", "/", 403},
        {kOutside, "localhost", "/phpmyadmin/readme.txt", 403},
        {kOutside, "localhost", "/mailpit/", 403},
        {kOutside, "localhost", "/index.php", 403},
        {kOutside, "shop.test", "/hello.txt", 200},  // project sites stay reachable
    };
    for (const auto& test : cases) {
        const char* destination = std::string_view(test.source) == "127.0.0.1" ? "127.0.0.1" : kOutside;
        EXPECT_EQ(StatusOf(test.source, destination, 80, test.host, test.path), test.status)
            << test.source << " " << test.host << test.path;
    }

}

}  // namespace
}  // namespace tamberlode::generate
