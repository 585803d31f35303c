// The MCP listener's life on loopback: token file, start, port change, port in
// use, token renewal, and the core tools' answers that need no services.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {
namespace {

struct Got {
    int status = 0;  // 0: nothing answered
    std::string body;
};

class MCPEndpointTest : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    Server server;
    std::string manifest;
    std::string token_file;
    std::string log_file;

    void SetUp() override {
        manifest = common::path::Join(home.path(), "config/tamberlode.yaml");
        server.ManifestPath = manifest;
        token_file = common::path::Join(home.path(), "config/mcp-token");
        log_file = paths::LogFile(manifest, "mcp");
        ASSERT_TRUE(server.loadManifest());
    }
    void TearDown() override { server.StopMCP(); }

    void configure(bool enabled, int port) {
        auto config = settings::Load(manifest);
        config.MCPEnabled = enabled;
        config.MCPPort = port;
        ASSERT_TRUE(settings::Save(manifest, config));
    }

    Got call(int port, const std::string& token, const std::string& body) {
        common::http::FetchOptions options;
        options.method = "POST";
        options.body = body;
        options.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
        auto response = common::http::Fetch(fmt::format("http://127.0.0.1:{}/mcp", port), options);
        if (!response) return {};
        return {response->status, response->body};
    }

    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        auto content = common::ReadFile(log_file);
        if (!content) return out;
        for (const auto& line : common::SplitLines(*content)) {
            if (!line.empty()) out.push_back(common::Json::parse(line)["msg"].get<std::string>());
        }
        return out;
    }
};

TEST_F(MCPEndpointTest, TokenFile) {
    // Off: no token shown and no file made.
    auto off = server.MCPStatusNow();
    EXPECT_FALSE(off.contains("token"));
    EXPECT_FALSE(off["enabled"].get<bool>());
    EXPECT_FALSE(common::Exists(token_file));

    configure(true, common::testing::FreePort());
    auto on = server.MCPStatusNow();
    std::string token = on["token"].get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*common::ReadFile(token_file), token + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    struct Case {
        std::string content;
        bool kept;
    } cases[] = {
        {std::string(31, 'x'), false},
        {"  " + std::string(31, 'x') + "\n\n", false},
        {std::string(32, '%'), true},
        {"\t" + std::string(40, 'k') + " \n", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(common::WriteFileAtomic(token_file, c.content, {.mode = 0644}));
        auto got = server.mcpToken();
        ASSERT_TRUE(got);
        if (c.kept) {
            EXPECT_EQ(*got, common::TrimSpace(c.content));
        } else {
            EXPECT_EQ(got->size(), 64u);
            EXPECT_EQ(*common::ReadFile(token_file), *got + "\n");
        }
    }
}

TEST_F(MCPEndpointTest, ListenerFollowsTheSettings) {
    int first = common::testing::FreePort();
    configure(true, first);
    server.ApplyMCP();
    auto status = server.MCPStatusNow();
    ASSERT_TRUE(status["running"].get<bool>()) << status.dump();
    std::string token = status["token"];
    EXPECT_EQ(status["url"], fmt::format("http://127.0.0.1:{}/mcp", first));

    auto listed = call(first, token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(common::Json::parse(listed.body)["result"]["tools"].size(), 31u);
    EXPECT_EQ(call(first, token + "x", "{}").status, 401);

    // The same settings again change nothing, not even the log.
    auto before = logMessages();
    server.ApplyMCP();
    EXPECT_EQ(logMessages(), before);

    // A new port: stopped, then listening there.
    int second = common::testing::FreePort();
    configure(true, second);
    server.ApplyMCP();
    auto messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Stopped");
    EXPECT_EQ(messages.back(), fmt::format("Listening on http://127.0.0.1:{}/mcp", second));
    EXPECT_EQ(call(second, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
    EXPECT_EQ(call(first, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 0);

    // A renewed token: the old one is refused at once.
    auto answer = server.Handler().Serve(Request::Make("POST", "/api/mcp/token"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto renewed = common::Json::parse(answer.body);
    std::string fresh = renewed["token"];
    EXPECT_NE(fresh, token);
    EXPECT_EQ(call(second, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
    EXPECT_EQ(call(second, fresh, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);

    // Off: stopped, and the token is no longer shown.
    configure(false, second);
    server.ApplyMCP();
    auto off = server.MCPStatusNow();
    EXPECT_FALSE(off["running"].get<bool>());
    EXPECT_FALSE(off.contains("token"));
    EXPECT_EQ(call(second, fresh, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 0);
}

TEST_F(MCPEndpointTest, PortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    int port = ntohs(address.sin_port);
    configure(true, port);
    server.ApplyMCP();
    auto status = server.MCPStatusNow();
    EXPECT_FALSE(status["running"].get<bool>());
    EXPECT_EQ(status["error"], fmt::format("port {} is already in use by another program \u2014 pick another port", port));
    auto content = *common::ReadFile(log_file);
    auto last = common::Json::parse(common::SplitLines(std::string(common::TrimSpace(content))).back());
    EXPECT_EQ(last["address"], fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(last["level"], "error");
    ::close(fd);
    // The next apply retries and clears the error.
    server.ApplyMCP();
    status = server.MCPStatusNow();
    EXPECT_TRUE(status["running"].get<bool>());
    EXPECT_FALSE(status.contains("error"));
}

// The listening socket of this process on 127.0.0.1:port; -1 when none.
int listenerOf(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t address_size = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) continue;
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) return fd;
    }
    return -1;
}

TEST_F(MCPEndpointTest, AListenerThatDiesIsReportedAndRestartedByTheNextApply) {
    int port = common::testing::FreePort();
    configure(true, port);
    server.ApplyMCP();
    ASSERT_TRUE(server.MCPStatusNow()["running"].get<bool>());
    int fd = listenerOf(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    common::Json status;
    bool noticed = common::testing::WaitFor(
        [&] {
            status = server.MCPStatusNow();
            return !status["running"].get<bool>();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(noticed) << "the endpoint never noticed its listener was shut down: " << status.dump();
    EXPECT_EQ(status["port"], port);
    ASSERT_TRUE(status.contains("error")) << status.dump();
    std::string error = status["error"];
    auto messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Stopped unexpectedly: " + error);

    // Failed is retried by the next apply, which clears the error.
    server.ApplyMCP();
    status = server.MCPStatusNow();
    EXPECT_TRUE(status["running"].get<bool>()) << status.dump();
    EXPECT_FALSE(status.contains("error"));
    EXPECT_EQ(call(port, status["token"], R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(MCPEndpointTest, ACallerThatHangsUpWithdrawsItsQuestionAndChangesNothing) {
    common::MkdirAll(common::path::Join(home.path(), "sites/blog"), 0755);
    ASSERT_TRUE(common::WriteFileAtomic(manifest, "projects:\n  blog:\n    root: sites/blog\n    host: blog.test\n    php: \"8.2\"\n"));
    int port = common::testing::FreePort();
    configure(true, port);
    std::string before = *common::ReadFile(manifest);
    std::atomic<int> asked{0};
    std::atomic<bool> withdrawn{false};
    server.WithdrawableConfirmMCP = [&](const std::string&, const std::string&, std::stop_token withdraw) {
        ++asked;
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        withdrawn = wake.wait_for(lock, withdraw, std::chrono::seconds(10), [] { return false; }) ||
                    withdraw.stop_requested();
        return !withdrawn;  // a yes, unless withdrawn first
    };
    server.ApplyMCP();
    std::string token = server.MCPStatusNow()["token"];
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"remove_project","arguments":{"name":"blog"}}})";
    std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        port, token, body.size(), body);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(common::testing::WaitFor([&] { return asked != 0; }, std::chrono::seconds(30)))
        << "the question was never asked";
    ASSERT_EQ(asked, 1);
    auto left = std::chrono::steady_clock::now();
    ::close(fd);
    // The question is open for 10 s: a withdrawal is seen well before that,
    // and only a withdrawal (not the question's own limit) sets the flag.
    EXPECT_TRUE(common::testing::WaitFor([&] { return withdrawn.load(); }, std::chrono::seconds(8)))
        << "the question was not withdrawn when the caller hung up";
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(8));
    // The stop waits for no open question, and the project is still there.
    auto stopping = std::chrono::steady_clock::now();
    server.StopMCP();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(8));
    EXPECT_EQ(*common::ReadFile(manifest), before);
    auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "remove_project returned an error"), messages.end())
        << common::Join(messages, "\n");
    server.WithdrawableConfirmMCP = nullptr;
}

// A connection to 127.0.0.1:port that has sent text; -1 when it failed.
int sendRaw(int port, std::string_view text) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status line of the answer, "" when none came within the wait.
std::string statusLine(int fd, std::chrono::milliseconds wait) {
    timeval limit{.tv_sec = wait.count() / 1000, .tv_usec = (wait.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    while (data.find("\r\n") == std::string::npos) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        data.append(buffer, static_cast<size_t>(count));
    }
    return data.substr(0, data.find("\r\n"));
}

TEST_F(MCPEndpointTest, ClientsWithoutTheTokenStallingTheirBodiesKeepNobodyOut) {
    int port = common::testing::FreePort();
    configure(true, port);
    server.ApplyMCP();
    std::string token = server.MCPStatusNow()["token"];
    // More clients than the listener holds connections, each with a head
    // that promises a body, one byte of it, and then nothing.
    std::string stall = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{",
        port);
    std::vector<int> stalled;
    for (int i = 0; i < 300; ++i) {
        int fd = sendRaw(port, stall);
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    common::http::FetchOptions options;
    options.method = "POST";
    options.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    options.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    options.timeout = std::chrono::seconds(3);
    auto answered = common::http::Fetch(fmt::format("http://127.0.0.1:{}/mcp", port), options);
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_EQ(answered->status, 200);
    // Each stalled client was refused from its head alone.
    for (int i : {0, 150, 299}) EXPECT_EQ(statusLine(stalled[i], std::chrono::seconds(3)), "HTTP/1.1 401 Unauthorized");
    for (int fd : stalled) ::close(fd);
}

TEST_F(MCPEndpointTest, UncleanPathsAreCheckedBeforeAnythingElse) {
    int port = common::testing::FreePort();
    configure(true, port);
    server.ApplyMCP();
    std::string token = server.MCPStatusNow()["token"];
    auto ask = [&](std::string_view target, std::string_view headers) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        int fd = sendRaw(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                           "{}Content-Length: {}\r\n\r\n{}",
                                           target, port, headers, body.size(), body));
        if (fd < 0) return std::string("no connection");
        std::string line = statusLine(fd, std::chrono::seconds(3));
        ::close(fd);
        return line;
    };
    std::string bearer = "Authorization: Bearer " + token + "\r\n";
    for (std::string_view target : {"//mcp", "/./mcp", "/x/../mcp", "http://evil.example/mcp", "/mcp/"}) {
        EXPECT_EQ(ask(target, ""), "HTTP/1.1 401 Unauthorized") << target;
        EXPECT_EQ(ask(target, "Authorization: Bearer wrong\r\n"), "HTTP/1.1 401 Unauthorized") << target;
        EXPECT_EQ(ask(target, bearer + "Origin: http://127.0.0.1\r\n"), "HTTP/1.1 403 Forbidden") << target;
        EXPECT_EQ(ask(target, bearer), "HTTP/1.1 404 Not Found") << target;
    }
    EXPECT_EQ(ask("/mcp", bearer), "HTTP/1.1 200 OK");
}

TEST_F(MCPEndpointTest, ATokenRenewalWithAnUnreadableManifestStopsTheEndpoint) {
    int port = common::testing::FreePort();
    configure(true, port);
    server.ApplyMCP();
    std::string token = server.MCPStatusNow()["token"];
    ASSERT_EQ(call(port, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
    ASSERT_TRUE(common::WriteFileAtomic(manifest, "projects: [unclosed\n  - {\n"));
    ASSERT_FALSE(server.loadManifest());

    auto answer = server.Handler().Serve(Request::Make("POST", "/api/mcp/token"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto status = common::Json::parse(answer.body);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["running"], false);
    EXPECT_FALSE(status.contains("token"));
    // The renewal is written, and the old listener is gone.
    std::string renewed(common::TrimSpace(common::ReadFile(token_file).value_or("")));
    EXPECT_EQ(renewed.size(), 64u);
    EXPECT_NE(renewed, token);
    EXPECT_EQ(call(port, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 0);
    auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Access token regenerated; clients using the old one are refused"),
              messages.end());
    EXPECT_EQ(messages.back(), "Stopped");
}

TEST(MCPToolHelpersTest, ServiceNamesAndChanges) {
    struct Case {
        const char* name;
        bool valid;
    } names[] = {{"caddy", true}, {"php-8", true},  {"php-8.4.2", true}, {"php", false},
                 {"php-8.x", false}, {"Caddy", false}, {"php-8.", false}, {"redis ", false}};
    for (const auto& c : names) EXPECT_EQ(validServiceName(c.name), c.valid) << c.name;
    auto [started, stopped] = serviceChange({"caddy", "redis"}, {"caddy", "php-8.4", "mariadb"});
    EXPECT_EQ(started, (std::vector<std::string>{"mariadb", "php-8.4"}));
    EXPECT_EQ(stopped, (std::vector<std::string>{"redis"}));
    EXPECT_EQ(serviceChangeNote(started, stopped), " (started mariadb, php-8.4; stopped redis)");
    EXPECT_EQ(serviceChangeNote({"caddy"}, {}), " (started caddy)");
    EXPECT_EQ(serviceChangeNote({}, {}), "");
    EXPECT_EQ(serviceDisplayName("php-8.4"), "PHP 8.4");
    EXPECT_EQ(serviceDisplayName("tunnel-shop"), "tunnel-shop");
}

}  // namespace
}  // namespace tamberlode::webui
