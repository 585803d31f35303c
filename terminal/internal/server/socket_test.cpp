// Real shells on real pseudo-terminals through the pane socket.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/file.hpp"
#include "elevate/elevate.hpp"
#include "server/server_testing.hpp"

namespace quilloven::server {
namespace {

using testing::ServedServer;
using testing::SocketClient;

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

class SocketTest : public ::testing::Test {
protected:
    // Registers a pane and connects its socket.
    std::string Open(SocketClient& client, const Launch& launch, std::string extra = "cols=80&rows=24",
                     const std::string& origin = "") {
        std::string id = served.server.Register(launch);
        return client.Connect(served.server.Port(),
                              fmt::format("/ws?id={}&token={}&{}", id, served.server.Token(), extra), origin);
    }
    static Launch Command(std::string command) {
        Launch launch;
        launch.dir = "/";
        launch.command = std::move(command);
        return launch;
    }
    // Reads to the exit message and the close; returns the exit message.
    static common::Json Exit(SocketClient& client) {
        common::Json exit = client.ReadControl();
        EXPECT_EQ(exit["t"], "exit") << exit.dump();
        common::Json closed = client.ReadControl();
        EXPECT_EQ(closed["closed"], 1000) << closed.dump();
        return exit;
    }

    ServedServer served;
};

TEST_F(SocketTest, EchoRoundTripAndResize) {
    SocketClient client;
    Launch launch;
    launch.dir = "/tmp";
    ASSERT_EQ(Open(client, launch), "");
    common::Json started = client.ReadControl();
    EXPECT_EQ(started.dump(), R"({"t":"started","dir":"/tmp","profile":"sh"})");
    client.Send("echo round-$((20+22))-trip\n");
    EXPECT_TRUE(client.ReadUntil("round-42-trip"));
    client.SendResize(123, 45);
    client.Send("stty size\n");
    EXPECT_TRUE(client.ReadUntil("45 123"));
    client.Send("echo $TERM $QUILLOVEN $COLORTERM\n");
    EXPECT_TRUE(client.ReadUntil("xterm-256color 1 truecolor"));
    client.Send("exit 0\n");
    common::Json exit;
    while (true) {
        exit = client.ReadControl();
        if (exit.contains("t")) break;
    }
    EXPECT_EQ(exit.dump(), R"({"t":"exit","code":0})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
}

TEST_F(SocketTest, StartSizeAndNonNumbers) {
    SocketClient client;
    ASSERT_EQ(Open(client, Command("stty size"), "cols=abc&rows=30"), "");
    EXPECT_EQ(client.ReadControl()["command"], "stty size");
    EXPECT_TRUE(client.ReadUntil("30 80"));
    EXPECT_EQ(Exit(client)["code"], 0);
}

TEST_F(SocketTest, ExitCodesAndTheHoldRule) {
    struct Case {
        std::string name;
        Launch launch;
        std::vector<config::Profile> profiles;
        std::string want;
    };
    config::Profile failing;
    failing.name = "broken";
    failing.command = "/no/such/shell";
    config::Profile slow;
    slow.name = "slow";
    slow.command = "sh -c 'sleep 3.2; exit 1'";
    Launch broken;
    broken.dir = "/";
    broken.profile = "broken";
    Launch slow_launch;
    slow_launch.dir = "/";
    slow_launch.profile = "slow";
    const std::vector<Case> cases = {
        {"own command exits 0", Command("true"), {}, R"({"t":"exit","code":0})"},
        {"own command fails", Command("sh -c 'exit 3'"), {}, R"({"t":"exit","code":3,"hold":true})"},
        {"profile command fails at once", broken, {failing}, R"({"t":"exit","code":127,"hold":true})"},
        {"profile shell fails after a while", slow_launch, {slow}, R"({"t":"exit","code":1})"},
    };
    for (const auto& test : cases) {
        if (!test.profiles.empty()) {
            auto profiles = *served.server.TakeSnapshot().profiles;
            profiles.insert(profiles.end(), test.profiles.begin(), test.profiles.end());
            served.server.SetConfig(served.server.TakeSnapshot().settings, profiles);
        }
        SocketClient client;
        ASSERT_EQ(Open(client, test.launch), "") << test.name;
        common::Json started = client.ReadControl();
        EXPECT_EQ(started["t"], "started") << test.name << started.dump();
        EXPECT_EQ(Exit(client).dump(), test.want) << test.name;
    }
}

TEST_F(SocketTest, AHundredMegabytesArriveIntactAndTheExitFollowsThem) {
    common::testing::TempFolder folder;
    std::string copy = folder / "out.txt";
    SocketClient client;
    // -opost: the terminal passes the bytes through unchanged, so the copy tee wrote compares byte for byte.
    ASSERT_EQ(Open(client, Command("sh -c 'stty -opost; head -c 100000000 /dev/urandom | base64 | tee " + copy + "'")), "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    std::string received;
    received.reserve(140'000'000);
    size_t largest = 0;
    common::Json exit;
    while (true) {
        auto message = client.Read();
        ASSERT_FALSE(message.closed) << message.data << " after " << received.size() << " bytes";
        if (!message.binary) {
            exit = *common::ParseJson(message.data);
            break;
        }
        largest = std::max(largest, message.data.size());
        received += message.data;
    }
    EXPECT_EQ(exit["t"], "exit");
    EXPECT_EQ(exit["code"], 0);
    EXPECT_LE(largest, 32768u);
    auto written = common::ReadFile(copy);
    ASSERT_TRUE(written);
    EXPECT_GT(written->size(), 130'000'000u);
    EXPECT_EQ(received.size(), written->size());
    EXPECT_EQ(Sha256Hex(received), Sha256Hex(*written));
}

TEST_F(SocketTest, ControlCStopsYes) {
    SocketClient client;
    ASSERT_EQ(Open(client, Command("yes")), "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    EXPECT_TRUE(client.ReadUntil("y\r\ny\r\n"));
    client.Send("\x03");
    common::Json exit = client.ReadControl();  // reads (and drops) the output still on its way
    EXPECT_EQ(exit.dump(), R"({"t":"exit","code":130,"hold":true})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
}

TEST_F(SocketTest, ASlowReaderDoesNotGrowTheServer) {
    SocketClient client;
    ASSERT_EQ(Open(client, Command("yes")), "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    // Read nothing for a while: the copier stops at the bound instead of queueing everything yes writes.
    auto resident = [] {
        auto status = common::ReadFile("/proc/self/statm");
        return status ? std::stol(status->substr(status->find(' ') + 1)) * 4096 : 0L;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = resident();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = resident();
    EXPECT_LT(after - before, 32L << 20) << "grew from " << before << " to " << after;
    EXPECT_TRUE(client.ReadUntil("y\r\n"));  // still streaming
}

TEST_F(SocketTest, RefusedSockets) {
    SocketClient no_token;
    std::string id = served.server.Register(Command("true"));
    EXPECT_NE(no_token.Connect(served.server.Port(), "/ws?id=" + id), "");
    EXPECT_EQ(no_token.Status(), 403);
    EXPECT_EQ(no_token.Body(), "forbidden\n");

    SocketClient unknown;
    EXPECT_NE(unknown.Connect(served.server.Port(), "/ws?id=999&token=" + served.server.Token()), "");
    EXPECT_EQ(unknown.Status(), 404);
    EXPECT_EQ(unknown.Body(), "unknown tab\n");

    SocketClient foreign;
    EXPECT_NE(Open(foreign, Command("true"), "", "http://evil.example"), "");
    EXPECT_EQ(foreign.Status(), 403);

    SocketClient same_origin;
    EXPECT_EQ(Open(same_origin, Command("true"), "", fmt::format("http://127.0.0.1:{}", served.server.Port())), "");
    EXPECT_EQ(same_origin.ReadControl()["t"], "started");

    // An id serves one socket only.
    SocketClient first, second;
    std::string used = served.server.Register(Command("sleep 5"));
    std::string target = fmt::format("/ws?id={}&token={}", used, served.server.Token());
    ASSERT_EQ(first.Connect(served.server.Port(), target), "");
    EXPECT_NE(second.Connect(served.server.Port(), target), "");
    EXPECT_EQ(second.Status(), 404);
}

TEST_F(SocketTest, StartErrorsCloseNormally) {
    for (const auto& [dir, message] : std::vector<std::pair<std::string, std::string>>{
             {"relative/x", "starting directory \"relative/x\" is not an absolute path"},
             {"/no/such/dir", "starting directory \"/no/such/dir\" does not exist"}}) {
        Launch launch;
        launch.dir = dir;
        SocketClient client;
        ASSERT_EQ(Open(client, launch), "");
        EXPECT_EQ(client.ReadControl().dump(), common::Json({{"t", "error"}, {"msg", message}}).dump());
        EXPECT_EQ(client.ReadControl()["closed"], 1000);
    }
}

TEST_F(SocketTest, TooBigAMessageClosesWith1009) {
    SocketClient client;
    ASSERT_EQ(Open(client, Command("cat")), "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    client.Send(std::string((1 << 20) + 1, 'x'));
    while (true) {
        auto message = client.Read();
        if (message.closed) {
            EXPECT_EQ(message.close_code, 1009);
            break;
        }
    }
}

TEST_F(SocketTest, AdministratorTabsEndWithThePlatformError) {
    served.server.elevate = elevate::Start;
    Launch launch = Command("true");
    launch.elevated = true;
    SocketClient client;
    ASSERT_EQ(Open(client, launch), "");
    EXPECT_EQ(client.ReadControl().dump(), R"({"t":"elevating"})");
    EXPECT_EQ(client.ReadControl().dump(), R"({"t":"error","msg":"admin tabs are only available on Windows"})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
    EXPECT_TRUE(common::testing::WaitFor([&] { return served.server.Tickets().Size() == 0; }));

    served.server.elevate = nullptr;
    SocketClient without;
    ASSERT_EQ(Open(without, launch), "");
    EXPECT_EQ(without.ReadControl().dump(), R"({"t":"error","msg":"admin tabs are not available"})");
}

}  // namespace
}  // namespace quilloven::server
