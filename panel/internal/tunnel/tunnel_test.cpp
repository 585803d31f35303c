/*
 * Drives the tunnel functions against a shell script that takes the place of cloudflared, found
 * through an environment variable. The script leaves its arguments, its pid and one line per start
 * beside itself, and the tests read these files to see what was really launched. FAKE_TUNNEL_MODE
 * selects whether it prints an address, stays silent or fails. The URL wait and the address domain
 * belong to the whole process, so whatever changes them has to set them back.
 */
#include "tunnel/tunnel.hpp"

#include <filesystem>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"

namespace tamberlode::tunnel {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;
using ::testing::HasSubstr;

// A cloudflared of our own: records its arguments and each start, then, by
// FAKE_TUNNEL_MODE, prints a quick-tunnel address after FAKE_TUNNEL_DELAY
// seconds and stays, prints nothing and stays ("never"), or fails ("exit").
constexpr std::string_view kStandIn = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/arguments"
echo started >> "$dir/starts"
echo $$ > "$dir/pid"
case "$FAKE_TUNNEL_MODE" in
  exit) echo "ERR failed to request quick Tunnel" >&2; exit 1 ;;
  never) echo "INF Requesting new quick Tunnel on https://api.example.test..." >&2 ;;
  *) sleep "${FAKE_TUNNEL_DELAY:-0.2}"
     echo "INF |  https://calm-river-12.trycloudflare.com                                 |" >&2 ;;
esac
exec sleep 1000
)";

// Gives each test its own folder, script and manifest path. TearDown kills every process still
// tracked there, so a failed test leaves no sleeping script behind.
class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        common::testing::WriteFile(folder_ / "cloudflared/cloudflared", std::string(kStandIn), 0755);
        // Longer than the script's default delay of 0.2 seconds by far, so a slow machine does not
        // turn a good start into a timeout.
        SetURLWait(std::chrono::seconds(20));
    }
    void TearDown() override {
        (void)proc::KillAllTracked(paths::PIDDir(manifest_));
        SetURLWait(kURLWait);
    }

    std::string PIDFile(const std::string& project) const { return paths::PIDFile(manifest_, "tunnel-" + project); }
    std::string LogFile(const std::string& project) const { return paths::LogFile(manifest_, "tunnel-" + project); }
    // One line is one launch, so a start refused before launching leaves the number unchanged. No
    // file means 0.
    int Starts() const {
        auto text = common::ReadFile(folder_ / "cloudflared/starts");
        return text ? static_cast<int>(std::ranges::count(*text, '\n')) : 0;
    }
    // The script overwrites the file at each launch, so this shows the latest one, one argument
    // per line.
    std::string Arguments() const { return common::ReadFile(folder_ / "cloudflared/arguments").value_or(""); }
    // True until the last stand-in started has gone.
    bool StandInGone() const {
        // The script ends in exec, which keeps the pid, so the number it wrote also identifies the
        // sleep that follows. Polled, because a killed process may take a moment to disappear.
        return common::testing::WaitFor([&] {
            auto text = common::ReadFile(folder_ / "cloudflared/pid");
            return !text || !proc::IsAlive(std::stoi(*text), 0);
        });
    }
    int Pid(const std::string& project) const {
        auto first = proc::ReadPID(PIDFile(project));
        return first && first->found ? first->pid : 0;
    }

    // Declared first because the members below build their paths from it, and members are
    // initialised in order of declaration.
    TempFolder folder_;
    std::string manifest_ = folder_ / "home/config/tamberlode.yaml";
    ScopedEnv root_{"TAMBERLODE_CLOUDFLARED_ROOT", folder_ / "cloudflared"};
    ScopedEnv mode_{"FAKE_TUNNEL_MODE", std::nullopt};
};

// Must equal the address printed by the script above.
constexpr std::string_view kAddress = "https://calm-river-12.trycloudflare.com";

TEST(TunnelAddress, FirstAddressOfTheServiceDomainWins) {
    struct Case {
        std::string log;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"INF |  https://calm-river-12.trycloudflare.com  |\n", "https://calm-river-12.trycloudflare.com"},
        {"https://a.trycloudflare.com https://b.trycloudflare.com", "https://a.trycloudflare.com"},
        {"https://other.example.com\nhttps://b.trycloudflare.com\n", "https://b.trycloudflare.com"},
        {"https://Calm-River.trycloudflare.com", ""},
        {"https://calm.trycloudflarexcom", ""},
        {"http://calm.trycloudflare.com", ""},
        {"https://.trycloudflare.com", ""},
        {"", ""},
        {std::string("\0\xff https://x-1.trycloudflare.com", 33), "https://x-1.trycloudflare.com"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.log);
        EXPECT_EQ(FindURL(item.log), item.url);
    }
    SetAddressDomain("tunnel.test");
    // With the other domain set, the first address no longer counts and the search goes on to the
    // second.
    EXPECT_EQ(FindURL("https://a.trycloudflare.com https://b.tunnel.test"), "https://b.tunnel.test");
    SetAddressDomain(kQuickTunnelDomain);
}

// Start and Stop name the bad project in an error, while IsActive and URL answer as if there were
// no tunnel. The name with a zero byte is built with its length so that the byte reaches the
// check.
TEST_F(Tunnel, NamesAreCheckedBeforeAnyFileIsTouched) {
    for (std::string name : std::vector<std::string>{"a.b", "a b", "a/b", "../x", "..", "", "a\nb", std::string("a\0b", 3), "caf\xc3\xa9",
                             "a\"b", "{a}"}) {
        SCOPED_TRACE(name);
        auto started = Start(manifest_, name, "shop.test", "https");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().Message(), "invalid project name " + common::Quote(name));
        auto stopped = Stop(manifest_, name);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().Message(), "invalid project name " + common::Quote(name));
        EXPECT_FALSE(IsActive(manifest_, name));
        EXPECT_EQ(URL(manifest_, name), "");
    }
    // The manifest path lies under "home", which nothing has created so far, so its absence shows
    // that no lock, pid or log file was made there.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "home"));
    EXPECT_EQ(Starts(), 0);
}

TEST_F(Tunnel, StartReportsTheAddressAndStopLeavesNothing) {
    EXPECT_TRUE(List(manifest_, {"shop", "blog"}).empty());
    auto url = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, kAddress);
    EXPECT_EQ(Arguments(),
              "tunnel\n--url\nhttps://127.0.0.1:443\n--http-host-header\nshop.test\n--origin-server-name\nshop.test\n"
              "--no-tls-verify\n");
    EXPECT_TRUE(IsActive(manifest_, "shop"));
    EXPECT_EQ(URL(manifest_, "shop"), kAddress);
    // "blog" was never started and is left out, rather than listed with an empty address.
    EXPECT_EQ(List(manifest_, {"blog", "shop"}), (std::vector<Active>{{"shop", std::string(kAddress)}}));
    EXPECT_EQ(common::DumpJson(ToJSON(Active{"shop", std::string(kAddress)})),
              R"({"project":"shop","url":"https://calm-river-12.trycloudflare.com"})");
    EXPECT_EQ(common::DumpJson(ToJSON(Active{"shop", ""})), R"({"project":"shop","url":""})");

    // A second start fails and leaves the first one alone.
    const int pid = Pid("shop");
    auto again = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "a tunnel for \"shop\" is already running");
    // The same pid and a single launch show that the second call was refused before it started or
    // killed anything.
    EXPECT_EQ(Pid("shop"), pid);
    EXPECT_EQ(Starts(), 1);

    ASSERT_TRUE(Stop(manifest_, "shop"));
    EXPECT_TRUE(common::testing::WaitFor([&] { return !proc::IsAlive(pid, 0); }));
    EXPECT_FALSE(std::filesystem::exists(PIDFile("shop")));
    EXPECT_FALSE(IsActive(manifest_, "shop"));
    EXPECT_TRUE(List(manifest_, {"shop"}).empty());
    ASSERT_TRUE(Stop(manifest_, "shop"));  // nothing to stop

    // Plain HTTP, and a host that is passed as one argument whatever it holds.
    auto plain = Start(manifest_, "blog", "blog.test --no-autoupdate", "http");
    ASSERT_TRUE(plain) << plain.error().Message();
    // The text after the space stays on the same line as the host, so it was not taken as a
    // further option.
    EXPECT_EQ(Arguments(), "tunnel\n--url\nhttp://127.0.0.1:80\n--http-host-header\nblog.test --no-autoupdate\n");
}

TEST_F(Tunnel, ADeadTunnelHasNoAddressAndIsReplacedByTheNextStart) {
    auto url = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_TRUE(url) << url.error().Message();
    const int pid = Pid("shop");
    // A negative pid signals the whole process group. Killing it directly, not through Stop,
    // leaves the pid file in place, so IsActive has to notice by itself that the process is gone.
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(common::testing::WaitFor([&] { return !proc::IsAlive(pid, 0); }));
    EXPECT_FALSE(IsActive(manifest_, "shop"));
    EXPECT_EQ(URL(manifest_, "shop"), "");  // though the log still holds it
    EXPECT_THAT(common::ReadFile(LogFile("shop")).value_or(""), HasSubstr(std::string(kAddress)));

    // The log is emptied at the start: the old address is never taken.
    ScopedEnv mode("FAKE_TUNNEL_MODE", "never");
    SetURLWait(std::chrono::milliseconds(600));
    // The script now prints no address, so this could only succeed by reading the old one from a
    // log that had been kept.
    auto again = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_FALSE(again);
    // Two launches: the stale pid file did not block the second.
    EXPECT_EQ(Starts(), 2);
}

TEST_F(Tunnel, NoAddressInTimeLeavesOnlyTheLog) {
    ScopedEnv mode("FAKE_TUNNEL_MODE", "never");
    SetURLWait(std::chrono::milliseconds(1500));
    const auto began = std::chrono::steady_clock::now();
    auto url = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_FALSE(url);
    // Shows that the full wait was used, although the log does hold an address: that one is of
    // another domain and is not accepted.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_EQ(url.error().Message(), "cloudflared did not report a tunnel URL within 1.5s — check the tunnel log");
    EXPECT_FALSE(std::filesystem::exists(PIDFile("shop")));
    EXPECT_THAT(common::ReadFile(LogFile("shop")).value_or(""), HasSubstr("Requesting new quick Tunnel"));
    EXPECT_TRUE(StandInGone());
    EXPECT_FALSE(IsActive(manifest_, "shop"));
}

TEST_F(Tunnel, AnEarlyExitEndsTheWait) {
    ScopedEnv mode("FAKE_TUNNEL_MODE", "exit");
    auto url = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_FALSE(url);
    // This message, unlike the timeout one, shows that awaitURL saw the process end instead of
    // using up the 20 seconds.
    EXPECT_EQ(url.error().Message(), "cloudflared exited before reporting a tunnel URL — check the tunnel log");
    EXPECT_FALSE(std::filesystem::exists(PIDFile("shop")));
    EXPECT_THAT(common::ReadFile(LogFile("shop")).value_or(""), HasSubstr("failed to request"));
    EXPECT_TRUE(StandInGone());
}

TEST_F(Tunnel, MissingCloudflaredIsReportedUnchanged) {
    ScopedEnv root("TAMBERLODE_CLOUDFLARED_ROOT", folder_ / "nowhere");
    // PATH is redirected as well, so a cloudflared installed on the machine cannot be found in its
    // place.
    ScopedEnv path("PATH", folder_ / "nowhere");
    auto url = Start(manifest_, "shop", "shop.test", "https");
    ASSERT_FALSE(url);
    EXPECT_THAT(url.error().Message(), HasSubstr("cloudflared not found at"));
}

TEST_F(Tunnel, TwoStartsAtOnceRunOneProcess) {
    // Keeps the winner waiting for its address, with the lock held, long enough for the other
    // start to arrive.
    ScopedEnv delay("FAKE_TUNNEL_DELAY", "0.5");
    // Releases both threads together once the second has arrived.
    std::latch go(2);
    common::Result<std::string> results[2];
    {
        std::jthread first([&] {
            go.arrive_and_wait();
            results[0] = Start(manifest_, "shop", "shop.test", "https");
        });
        std::jthread second([&] {
            go.arrive_and_wait();
            results[1] = Start(manifest_, "shop", "shop.test", "https");
        });
    }
    // Both threads were joined at the end of the block above, so the results can be read without a
    // lock.
    EXPECT_EQ(Starts(), 1);
    const int succeeded = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(succeeded, 1);
    // Either thread may win, so each result is judged by its own outcome and not by its position.
    for (const auto& result : results) {
        if (result) {
            EXPECT_EQ(*result, kAddress);
        } else {
            EXPECT_EQ(result.error().Message(), "a tunnel for \"shop\" is already running");
        }
    }
    ASSERT_TRUE(Stop(manifest_, "shop"));
    EXPECT_TRUE(StandInGone());
}

}  // namespace
}  // namespace tamberlode::tunnel
