// Real shells on real pseudo-terminals through the pane socket.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "elevate/elevate.hpp"
#include "server/server_testing.hpp"

namespace quilloven::server {
namespace {

using testing::ServedServer;
using testing::SocketClient;

// Googletest builds a new fixture for each test, so each one gets its own ServedServer and no
// registered id or changed profile list reaches the next test. The helpers cover the two ends of a
// pane's life: Open registers and connects, Exit checks how it finished.
class SocketTest : public ::testing::Test {
protected:
    // Registers a pane and connects its socket.
    std::string Open(SocketClient& client, const Launch& launch, std::string extra = "cols=80&rows=24",
                     const std::string& origin = "") {
        // Registration has to come first because the id it returns goes into the request target.
        // The tests read an empty return value as a successful connection and any other as a
        // refusal.
        std::string id = served.server.Register(launch);
        return client.Connect(served.server.Port(),
                              fmt::format("/ws?id={}&token={}&{}", id, served.server.Token(), extra), origin);
    }
    // The folder is "/" because a relative starting directory ends in an error message instead of
    // a started pane.
    static Launch Command(std::string command) {
        Launch launch;
        launch.dir = "/";
        launch.command = std::move(command);
        return launch;
    }
    // Reads to the exit message and the close; returns the exit message.
    static common::Json Exit(SocketClient& client) {
        // ReadControl drops output on its way to the next control message, so a test must read
        // "started" and any output it wants to check before calling this.
        common::Json exit = client.ReadControl();
        EXPECT_EQ(exit["t"], "exit") << exit.dump();
        common::Json closed = client.ReadControl();
        // The close has to be the very next control message after the exit, with 1000, the
        // WebSocket code for a normal closure.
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
    // The terminal echoes the typed line back, but that echo holds the expression and not 42.
    // Finding "round-42-trip" therefore proves that the shell ran the line.
    client.Send("echo round-$((20+22))-trip\n");
    EXPECT_TRUE(client.ReadUntil("round-42-trip"));
    // SendResize takes columns first while stty prints rows first, so 123 by 45 comes back as "45
    // 123".
    client.SendResize(123, 45);
    client.Send("stty size\n");
    EXPECT_TRUE(client.ReadUntil("45 123"));
    client.Send("echo $TERM $QUILLOVEN $COLORTERM\n");
    EXPECT_TRUE(client.ReadUntil("xterm-256color 1 truecolor"));
    client.Send("exit 0\n");
    common::Json exit;
    // Control messages without a "t" key are passed over until the exit message turns up.
    while (true) {
        exit = client.ReadControl();
        if (exit.contains("t")) break;
    }
    EXPECT_EQ(exit.dump(), R"({"t":"exit","code":0})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
}

TEST_F(SocketTest, StartSizeAndNonNumbers) {
    SocketClient client;
    // Each size is judged by itself: "abc" falls back to 80 columns while the valid 30 rows are
    // kept, which stty prints as "30 80".
    ASSERT_EQ(Open(client, Command("stty size"), "cols=abc&rows=30"), "");
    EXPECT_EQ(client.ReadControl()["command"], "stty size");
    EXPECT_TRUE(client.ReadUntil("30 80"));
    EXPECT_EQ(Exit(client)["code"], 0);
}

// Shows when the exit message carries "hold": for a launch's own command that fails, and for a
// profile command that fails right after starting. A zero exit code, or a profile shell that fails
// after running for some time, leaves the key out.
TEST_F(SocketTest, ExitCodesAndTheHoldRule) {
    struct Case {
        std::string name;
        Launch launch;
        std::vector<config::Profile> profiles;
        std::string want;
    };
    config::Profile failing;
    failing.name = "broken";
    // The path does not exist, which gives 127, the usual shell code for a command that was not
    // found.
    failing.command = "/no/such/shell";
    config::Profile slow;
    slow.name = "slow";
    // The sleep carries this profile past the time in which a failure still counts as immediate,
    // so the test takes over three seconds.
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
            // This copies the list out of the snapshot, so the server's own list stays as it is
            // until SetConfig replaces it. Profiles added by earlier cases remain, which is
            // harmless to the lookup because their names differ.
            auto profiles = *served.server.TakeSnapshot().profiles;
            profiles.insert(profiles.end(), test.profiles.begin(), test.profiles.end());
            served.server.SetConfig(served.server.TakeSnapshot().settings, profiles);
        }
        SocketClient client;
        ASSERT_EQ(Open(client, test.launch), "") << test.name;
        common::Json started = client.ReadControl();
        EXPECT_EQ(started["t"], "started") << test.name << started.dump();
        // Comparing the whole text also catches a "hold" key that should not be there.
        EXPECT_EQ(Exit(client).dump(), test.want) << test.name;
    }
}

// Output through the relay, whatever its pattern: every byte in order and
// unchanged (a character cut between two frames included), no frame over
// 32 KiB, the exit message after the last byte; and a reader that stops for
// a while holds the server to its bound instead of queueing the output.
TEST_F(SocketTest, OutputArrivesWholeInOrderInBoundedFrames) {
    common::testing::TempFolder folder;
    std::string bursts;
    for (int i = 0; i < 200; ++i) bursts += fmt::format("burst-{:03}\n", i);
    std::string stream;  // numbered lines: a lost, repeated or swapped piece shows
    stream.reserve(100'000'000);
    // Each line is 11 bytes, so the loop stops after 9,090,910 lines with 100,000,010 bytes.
    for (size_t line = 0; stream.size() < 100'000'000; ++line) stream += fmt::format("{:010}\n", line);
    // The round is 3 + 4 + 2 bytes. A cut at byte 98304, three full 32 KiB frames, falls 6 bytes
    // into a round and so inside the four-byte character.
    std::string characters;  // 9 bytes a round, so frames of any size cut characters
    while (characters.size() < 2'000'000) characters += "\u20ac\U0001F600ab";
    common::testing::WriteFile(folder / "stream", stream);
    common::testing::WriteFile(folder / "characters", characters);

    // The second field of statm is the resident size in pages, counted here as 4096 bytes each.
    // Reading /proc/self measures the server because it runs inside the test process. The result
    // is 0 if the file cannot be read.
    auto resident = [] {
        auto status = common::ReadFile("/proc/self/statm");
        return status ? std::stol(status->substr(status->find(' ') + 1)) * 4096 : 0L;
    };
    struct Case {
        std::string name;
        std::string script;  // run with the terminal passing bytes through unchanged
        // A reference, so the 100 MB text is not copied for the two cases that use it. The strings
        // above must outlive the case list.
        const std::string& want;
        std::chrono::milliseconds pause{0};  // the reader stops this long after the first frame
    };
    // The bursts pause after every twentieth line so that output comes in separate pieces. The
    // closing "true" is needed because the last round tests 199 % 20 = 19 against 0, which fails
    // and would otherwise make the script exit with 1.
    const std::vector<Case> cases = {
        {"small bursts", "for i in $(seq 0 199); do printf 'burst-%03d\\n' $i; [ $((i % 20)) = 0 ] && sleep 0.01; done; true",
         bursts},
        {"100 MB stream", "cat " + folder / "stream", stream},
        {"characters cut at frame ends", "cat " + folder / "characters", characters},
        {"slow reader", "cat " + folder / "stream", stream, std::chrono::milliseconds(1000)},
    };
    for (const auto& test : cases) {
        std::string script = folder / "script";
        // With output processing on, the terminal would turn each "\n" into "\r\n" and the bytes
        // would no longer match.
        common::testing::WriteFile(script, "stty -opost\n" + test.script + "\n");
        SocketClient client;
        ASSERT_EQ(Open(client, Command("sh " + script)), "") << test.name;
        EXPECT_EQ(client.ReadControl()["t"], "started") << test.name;
        size_t received = 0, largest = 0, mismatch = std::string::npos;
        common::Json exit;
        while (true) {
            // Read is used here because ReadControl would drop the output. Binary messages are
            // output and text messages are control messages.
            auto message = client.Read();
            ASSERT_FALSE(message.closed) << test.name << ": " << message.data << " after " << received << " bytes";
            if (!message.binary) {
                exit = *common::ParseJson(message.data);
                break;
            }
            // The offset is capped because substr throws when it starts past the end. Surplus
            // output is then compared with an empty view and counts as a mismatch.
            std::string_view want = std::string_view(test.want).substr(std::min(received, test.want.size()));
            // Only the first difference is kept, as the offset where the differing frame starts.
            if (mismatch == std::string::npos && !want.starts_with(message.data)) mismatch = received;
            largest = std::max(largest, message.data.size());
            received += message.data.size();
            // The two sizes are equal only while the first frame is the sole one received, so the
            // pause happens once.
            if (test.pause.count() > 0 && received == message.data.size()) {
                long before = resident();
                std::this_thread::sleep_for(test.pause);
                long grown = resident() - before;
                // 16 MiB is far below the 100 MB stream, so a server that queued unread output
                // without a bound would exceed it.
                EXPECT_LT(grown, 16L << 20) << test.name << ": the server grew while nobody read";
            }
        }
        EXPECT_EQ(mismatch, std::string::npos) << test.name << ": output differs from byte " << mismatch;
        EXPECT_EQ(received, test.want.size()) << test.name;
        EXPECT_LE(largest, 32768u) << test.name;
        EXPECT_EQ(exit.dump(), R"({"t":"exit","code":0})") << test.name;
        EXPECT_EQ(client.ReadControl()["closed"], 1000) << test.name;
    }
}

// Input the terminal takes at once and input that has to wait for the
// command to read it reach the command whole and in order.
TEST_F(SocketTest, InputArrivesWholeInOrder) {
    common::testing::TempFolder folder;
    std::string input;
    // Lines of 10 bytes reach the limit exactly after 30,000 of them, so the resize cuts nothing
    // at this size.
    for (size_t line = 0; input.size() < 300'000; ++line) input += fmt::format("{:09}\n", line);
    input.resize(300'000);
    const std::string saved = folder / "saved";
    SocketClient client;
    // Raw mode keeps the terminal from interpreting or echoing the input. "reading" is printed
    // only after stty has run, so waiting for it keeps input from arriving in the old mode.
    // "saved" follows once head has taken the exact byte count and its file is complete.
    ASSERT_EQ(Open(client, Command(fmt::format("sh -c 'stty raw -echo; echo reading; head -c {} > {}; echo saved'",
                                               input.size(), saved))),
              "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    ASSERT_TRUE(client.ReadUntil("reading"));
    // Pieces of every size: a key, a paste, more than the terminal holds.
    for (size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 7 % 65537 + 1) {
        // The pieces run 1, 8, 57, 400, 2801, 19608, 6183 and so on, never above 65537 bytes.
        // substr shortens the last one to what is left.
        ASSERT_TRUE(client.Send(std::string_view(input).substr(at, piece)));
    }
    ASSERT_TRUE(client.ReadUntil("saved"));
    auto got = common::ReadFile(saved);
    ASSERT_TRUE(got);
    // A plain boolean check reports only the sizes on failure, where EXPECT_EQ would print both
    // 300,000-byte strings.
    EXPECT_TRUE(*got == input) << got->size() << " of " << input.size() << " bytes";
    EXPECT_EQ(Exit(client)["code"], 0);
}

TEST_F(SocketTest, ControlCStopsYes) {
    SocketClient client;
    ASSERT_EQ(Open(client, Command("yes")), "");
    EXPECT_EQ(client.ReadControl()["t"], "started");
    // The terminal turns "\n" into "\r\n" here. Seeing two lines first makes sure that yes is
    // running before it is interrupted.
    EXPECT_TRUE(client.ReadUntil("y\r\ny\r\n"));
    // Byte 3 is Ctrl+C, which the terminal turns into SIGINT for the command. The exit code is
    // then 128 + 2 = 130, and as a failed own command it is held.
    client.Send("\x03");
    common::Json exit = client.ReadControl();  // reads (and drops) the output still on its way
    EXPECT_EQ(exit.dump(), R"({"t":"exit","code":130,"hold":true})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
}

TEST_F(SocketTest, RefusedSockets) {
    SocketClient no_token;
    std::string id = served.server.Register(Command("true"));
    // The id is valid here, so the missing token alone causes the 403.
    EXPECT_NE(no_token.Connect(served.server.Port(), "/ws?id=" + id), "");
    EXPECT_EQ(no_token.Status(), 403);
    EXPECT_EQ(no_token.Body(), "forbidden\n");

    SocketClient unknown;
    EXPECT_NE(unknown.Connect(served.server.Port(), "/ws?id=999&token=" + served.server.Token()), "");
    EXPECT_EQ(unknown.Status(), 404);
    EXPECT_EQ(unknown.Body(), "unknown tab\n");

    SocketClient foreign;
    // A valid id and token do not help a page from another origin. The next case shows that the
    // server's own address and port are accepted as origin.
    EXPECT_NE(Open(foreign, Command("true"), "", "http://evil.example"), "");
    EXPECT_EQ(foreign.Status(), 403);

    SocketClient same_origin;
    EXPECT_EQ(Open(same_origin, Command("true"), "", fmt::format("http://127.0.0.1:{}", served.server.Port())), "");
    EXPECT_EQ(same_origin.ReadControl()["t"], "started");

    // An id serves one socket only.
    SocketClient first, second;
    // The sleep keeps the first pane running while the second socket tries the same id, which by
    // then is answered like an unknown one.
    std::string used = served.server.Register(Command("sleep 5"));
    std::string target = fmt::format("/ws?id={}&token={}", used, served.server.Token());
    ASSERT_EQ(first.Connect(served.server.Port(), target), "");
    EXPECT_NE(second.Connect(served.server.Port(), target), "");
    EXPECT_EQ(second.Status(), 404);
}

// A bad starting directory does not refuse the socket. The connection opens, an error message
// takes the place of "started", and the close is a normal one.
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
    // This is 1,048,577 bytes, one more than 1 MiB. Code 1009 is the WebSocket code for a message
    // that is too big, and the loop skips whatever arrives before the close.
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
    // With a start function set, the page is told "elevating" before the attempt fails. With none
    // set, as further down, the error comes at once without that message.
    served.server.elevate = elevate::Start;
    Launch launch = Command("true");
    launch.elevated = true;
    SocketClient client;
    ASSERT_EQ(Open(client, launch), "");
    EXPECT_EQ(client.ReadControl().dump(), R"({"t":"elevating"})");
    EXPECT_EQ(client.ReadControl().dump(), R"({"t":"error","msg":"admin tabs are only available on Windows"})");
    EXPECT_EQ(client.ReadControl()["closed"], 1000);
    // The ticket may be given up slightly after the close is seen, so this waits for the count to
    // reach zero instead of checking once.
    EXPECT_TRUE(common::testing::WaitFor([&] { return served.server.Tickets().Size() == 0; }));

    served.server.elevate = nullptr;
    SocketClient without;
    ASSERT_EQ(Open(without, launch), "");
    EXPECT_EQ(without.ReadControl().dump(), R"({"t":"error","msg":"admin tabs are not available"})");
}

}  // namespace
}  // namespace quilloven::server
