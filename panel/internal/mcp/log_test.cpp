/*
 * Checks redaction and clipping on values in memory, and the log by writing real files in a
 * temporary folder and reading them back. Several log tests parse the file through one helper and
 * so judge whole JSON lines; they turn to the raw bytes where key order, number format or total
 * length matters. The concurrency test has several threads share one log while one of them rotates
 * it. The limiter test needs no file and passes its own times.
 */
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "mcp/mcp.hpp"

namespace tamberlode::mcp {
namespace {

using common::testing::TempFolder;

// A file that cannot be read gives no lines, and a line that is not JSON throws and fails the
// test, so the count returned is that of intact lines.
std::vector<Json> lines(const std::string& path) {
    std::vector<Json> out;
    auto content = common::ReadFile(path);
    if (!content) return out;
    for (const auto& line : common::SplitLines(*content)) {
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
}

TEST(RedactTest, MasksSecretsAndClipsLongTexts) {
    const std::string mask(kMask);
    struct Case {
        const char* name;
        const char* raw;
        Json want;  // null: no args at all
    } cases[] = {
        {"plain object kept", R"({"name":"caddy"})", Json{{"name", "caddy"}}},
        {"no arguments", "", nullptr},
        {"null", "null", nullptr},
        {"empty object", "{}", nullptr},
        {"secret keys at any depth and of any type",
         R"({"dbPassword":42,"opts":{"apiToken":["a","b"],"keep":1},"list":[{"client_secret":{"x":1}}]})",
         Json{{"dbPassword", mask},
              {"opts", Json{{"apiToken", mask}, {"keep", 1}}},
              {"list", Json::array({Json{{"client_secret", mask}}})}}},
        {"secret flag values in lists", R"({"args":["user","--user_pass=hunter2","--role=editor","--password"]})",
         Json{{"args", Json::array({"user", "--user_pass=" + mask, "--role=editor", "--password"})}}},
        {"api key words", R"({"API_KEY":"k","apikeyName":"k","x":"-apikey=v"})",
         Json{{"API_KEY", mask}, {"apikeyName", mask}, {"x", "-apikey=" + mask}}},
        {"a flag with an empty value is kept", R"({"a":"--token="})", Json{{"a", "--token="}}},
        {"undecodable text clipped at 500", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // This entry has no text of its own; the garbage string after the loop covers it.
        if (!c.raw) continue;
        auto got = redactArgs(c.raw);
        if (c.want.is_null()) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            // Comparing dumps makes member order count as well: redaction has to keep the order of
            // the arguments.
            EXPECT_EQ(got->dump(), c.want.dump()) << c.name;
        }
    }
    std::string long_text(1000, 'x');
    EXPECT_EQ(redactValue("note", long_text), Json(std::string(300, 'x') + "\u2026 (700 more bytes)"));
    std::string garbage = "{" + std::string(999, 'y');
    // The brace is never closed, so parsing fails and the first 500 of the 1000 bytes are shown.
    EXPECT_EQ(redactArgs(garbage)->get<std::string>(), garbage.substr(0, 500) + "\u2026 (500 more bytes)");
    EXPECT_EQ(maskSecretArgs({"--user_pass=p w", "--role=editor", "--password"}),
              (std::vector<std::string>{"--user_pass=" + mask, "--role=editor", "--password"}));
}

TEST(RedactTest, RecordFieldsMarkedSecretAreMasked) {
    // "credential" holds none of secretKey's words, so only the field's secret flag, the last
    // value in its row, can have masked it.
    static const Record input{{{"name", Kind::String}, {"credential", Kind::String, "", true, true}}};
    Json got = input.Redact(Json{{"name", "caddy"}, {"credential", "hush"}});
    EXPECT_EQ(got, (Json{{"name", "caddy"}, {"credential", std::string(kMask)}}));
}

TEST(ActivityLogTest, LineFormat) {
    TempFolder temp;
    ActivityLog log(temp / "logs/mcp.log");
    // The folder does not exist yet, "msg" collides with a fixed member, "\xff" is not UTF-8, and
    // the keys come unsorted: one line must cope with all four.
    log.Write("warn", "auth", "Refused", Json{{"zeta", 1}, {"msg", "overwritten"}, {"alpha", "bad\xff"}});
    auto content = *common::ReadFile(log.Path());
    auto got = lines(log.Path());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["msg"], "Refused");
    EXPECT_EQ(got[0]["level"], "warn");
    EXPECT_EQ(got[0]["logger"], "auth");
    EXPECT_TRUE(got[0]["ts"].is_number());
    // Keys sorted; the timestamp has milliseconds and no exponent.
    EXPECT_LT(content.find("\"alpha\""), content.find("\"level\""));
    EXPECT_LT(content.find("\"logger\""), content.find("\"zeta\""));
    auto ts_at = content.find("\"ts\":") + 5;
    std::string ts = content.substr(ts_at, content.find_first_of(",}", ts_at) - ts_at);
    EXPECT_EQ(ts.find_first_not_of("0123456789."), std::string::npos) << ts;
    struct stat info {};
    ASSERT_EQ(::stat(log.Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "what agents did is the user's alone";
    ASSERT_EQ(::stat((temp / "logs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder it made";
}

// A log an older version left open to everyone is the user's alone from the
// next line on.
TEST(ActivityLogTest, AnOpenLogIsClosedByTheNextLine) {
    TempFolder temp;
    // As the file exists, the mode Write passes to open has no effect, and 0600 can only come from
    // the step after it.
    common::testing::WriteFile(temp / "logs/mcp.log", "", 0644);
    ActivityLog log(temp / "logs/mcp.log");
    log.Write("info", "tools", "called", Json::object());
    struct stat info {};
    ASSERT_EQ(::stat(log.Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(lines(log.Path()).size(), 1u);
}

TEST(ActivityLogTest, ALongLineIsClippedAsAWhole) {
    TempFolder temp;
    ActivityLog log(temp / "mcp.log");
    Json args = Json::object();
    for (int i = 0; i < 10000; ++i) appendMember(args, fmt::format("key{}", i), std::string(300, 'v'));
    // Each quote mark takes two bytes in JSON, so this is over 40000 bytes. Like args it exceeds
    // the limit alone, and Write clips it before adding it to the line.
    Json nested = Json::array({Json{{"a", std::string(20000, '"')}}});
    log.Write("info", "tool", "probe", Json{{"args", args}, {"nested", nested}, {"duration", "1ms"}});
    auto content = *common::ReadFile(log.Path());
    EXPECT_LE(content.size(), kMaxLogLine + 1);
    ASSERT_TRUE(content.ends_with("\n"));
    auto got = lines(log.Path());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["msg"], "probe");
    EXPECT_EQ(got[0]["level"], "info");
    EXPECT_EQ(got[0]["duration"], "1ms");
    // Each large extra shows how it began and how much is gone.
    std::string shown = got[0]["args"].get<std::string>();
    EXPECT_TRUE(shown.starts_with(R"({"key0":"vvv)")) << shown.substr(0, 40);
    EXPECT_NE(shown.find(" more bytes)"), std::string::npos);
    EXPECT_TRUE(got[0]["nested"].is_string());

    // A short line is left as it is.
    log.Write("info", "tool", "probe", Json{{"args", Json{{"name", "caddy"}}}});
    EXPECT_EQ(lines(log.Path()).back()["args"], (Json{{"name", "caddy"}}));
}

// The 200-byte case leaves out 200 - 10 - 5 = 185. With "é" at bytes 101 and 102, a head of 102
// falls back to 101, so 203 - 101 = 102 are left out. In the last case the tail of 4 in 105 bytes
// would start at 101, inside "é", and moves on to 102.
TEST(ClipTest, MiddleKeepsStartAndEndOnWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t head, tail;
        std::string want;
    } cases[] = {
        {"short", 2, 2, "short"},
        {std::string(79, 'a') + "b", 10, 10, std::string(79, 'a') + "b"},  // within the slack
        {std::string(100, 'a') + std::string(100, 'b'), 10, 5,
         std::string(10, 'a') + "\u2026 (185 bytes left out) \u2026" + std::string(5, 'b')},
        // "é" is two bytes: a cut through it moves to its edge.
        {"x" + std::string(100, 'a') + "\u00e9" + std::string(100, 'b'), 102, 0,
         "x" + std::string(100, 'a') + "\u2026 (102 bytes left out) \u2026"},
        {std::string(100, 'a') + "\u00e9" + std::string(3, 'b'), 0, 4,
         "\u2026 (102 bytes left out) \u2026" + std::string(3, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(clipMiddle(c.text, c.head, c.tail), c.want) << c.text;
}

TEST(ActivityLogTest, RotatesOnlyAboveTheLimit) {
    TempFolder temp;
    ActivityLog log(temp / "mcp.log");
    // The size at the limit comes first and must stay in place; the second round overwrites it
    // with one byte more, which must move.
    for (std::uint64_t size : {kRotateAbove, kRotateAbove + 1}) {
        ASSERT_TRUE(common::WriteFileAtomic(log.Path(), std::string(size, 'a')));
        log.Rotate();
        bool moved = !common::Exists(log.Path());
        EXPECT_EQ(moved, size > kRotateAbove) << size;
        if (moved) {
            EXPECT_EQ(common::ReadFile(log.Path() + ".1")->size(), size);
        }
    }
}

TEST(ActivityLogTest, ConcurrentAppendsStayWholeLines) {
    TempFolder temp;
    ActivityLog log(temp / "mcp.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                log.Write("info", "tool", "status", Json{{"thread", t}, {"pad", std::string(3000, 'p')}});
                // Thread 0 alone rotates, five times in its 500 lines, while the others may be
                // appending. Its own lines, at over 3000 bytes each, pass 1 MiB by the fifth call,
                // so at least one rename takes place.
                if (t == 0 && i % 100 == 0) log.Rotate(1 << 20);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::size_t total = 0;
    for (const auto& path : {log.Path(), log.Path() + ".1"}) {
        auto content = common::ReadFile(path);
        if (!content) continue;
        for (const auto& line : common::SplitLines(*content)) {
            if (line.empty()) continue;
            // Two writes mixed together would leave text that does not parse.
            EXPECT_TRUE(Json::accept(line)) << line;
            ++total;
        }
    }
    // Rotation replaces older generations, so only a bound below holds.
    EXPECT_GT(total, 0u);
}

TEST(RefusalLimiterTest, OneLinePerReasonPerSecondWithTheCount) {
    // The limiter is given the moments, so the test holds however slowly it runs.
    using namespace std::chrono_literals;
    RefusalLimiter limiter;
    const auto start = std::chrono::steady_clock::now();
    // Starts at a value no step expects, so the 0 below shows that Admit wrote it.
    std::uint64_t suppressed = 99;
    EXPECT_TRUE(limiter.Admit("no access token", suppressed, start));
    EXPECT_EQ(suppressed, 0u);
    for (auto at : {0ms, 1ms, 500ms, 998ms, 999ms}) EXPECT_FALSE(limiter.Admit("no access token", suppressed, start + at));
    // Another reason has its own slot and is admitted inside the first one's second.
    EXPECT_TRUE(limiter.Admit("browser", suppressed, start + 999ms));
    // Exactly one second is no longer within the window. The five refusals at 0 to 999 ms are
    // counted; "browser" is not.
    EXPECT_TRUE(limiter.Admit("no access token", suppressed, start + 1s));
    EXPECT_EQ(suppressed, 5u);
    EXPECT_FALSE(limiter.Admit("no access token", suppressed, start + 1999ms)) << "a new second from the last line";
    EXPECT_TRUE(limiter.Admit("no access token", suppressed, start + 2s));
    // Reports 1 rather than 6, as the count started again at the previous admitted line.
    EXPECT_EQ(suppressed, 1u);
}

}  // namespace
}  // namespace tamberlode::mcp
