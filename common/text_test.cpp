/*
 * Checks the text helpers by running fixed inputs through them and comparing the exact text, order
 * or truth value that comes back. The larger tests walk a table of cases in a loop, so a new case
 * is one more row, and some print the input on failure to show which row broke. The local-time
 * checks change the process-wide TZ variable and take it away again, so they depend on running in
 * sequence with anything else that reads local time.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Quote, EscapesLikeTheMessagesNeed) {
    // The row with the NUL passes its length of 5 because a plain literal would end at the NUL and
    // test only "nul".
    struct Case {
        std::string input, want;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a \"b\" \\c", R"("a \"b\" \\c")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
        {"caf\xc3\xa9 \xe2\x80\x94 ok", "\"caf\xc3\xa9 \xe2\x80\x94 ok\""},
        {"bad\xff\xfe", R"("bad\xff\xfe")"},
        {"\xc3", R"("\xc3")"},                   // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong encoding
        {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
        {"\xc2\x85", R"("\u0085")"},             // C1 control
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.input), c.want) << c.input;
}

TEST(ShellQuote, SingleQuotesWithQuotesClosedAndReopened) {
    EXPECT_EQ(ShellQuote("plain words"), "'plain words'");
    // The quote is closed after "it", an escaped quote follows outside, and a new quote opens for
    // "s".
    EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(ShellQuote(""), "''");
}

TEST(FormatDuration, GoShapedText) {
    using namespace std::chrono;
    struct Case {
        nanoseconds input;
        std::string want;
    } cases[] = {
        {0s, "0s"},
        {nanoseconds(999), "999ns"},
        {microseconds(1500), "1.5ms"},
        {15ms, "15ms"},
        {1500ms, "1.5s"},
        {62500ms, "1m2.5s"},
        {10min, "10m0s"},
        {2h, "2h0m0s"},
        {3h + 4min + 5s, "3h4m5s"},
        {-1500ms, "-1.5s"},
    };
    // 62500ms is 62.5 seconds, so one minute is taken out and 2.5s stays. Once minutes appear the
    // seconds are written even when zero, as in 10m0s.
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.input), c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(1500)), "1.5µs");
}

TEST(FormatRFC3339, UTCAndLocal) {
    auto time = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15T08:00:00Z
    EXPECT_EQ(FormatRFC3339(time), "2027-01-15T08:00:00Z");
    setenv("TZ", "Europe/Paris", 1);
    // The C library rereads TZ here. Paris is one hour ahead of UTC in January, which turns 08:00
    // into 09:00+01:00.
    tzset();
    EXPECT_EQ(FormatRFC3339(time, false), "2027-01-15T09:00:00+01:00");
    EXPECT_EQ(FormatLocalDateTime(time), "2027-01-15 09:00:00");
    unsetenv("TZ");
    tzset();
}

TEST(TextHelpers, SplitTrimAndUTF8) {
    EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
    EXPECT_EQ(TrimSpace(" \t "), "");
    EXPECT_EQ(Split("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(SplitLines(""), std::vector<std::string>{});
    EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
    EXPECT_EQ(ToValidUTF8("ok\xff!"), "ok\xEF\xBF\xBD!");
    EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
    EXPECT_EQ(Fields(" \tphp  8.4\r\n\v\fx "), (std::vector<std::string>{"php", "8.4", "x"}));
    EXPECT_EQ(Fields(" \n "), std::vector<std::string>{});
}

TEST(CompareVersions, NumericPartByPart) {
    struct Case {
        const char* left;
        const char* right;
        int sign;
    };
    const Case cases[] = {
        {"8.4", "8.4.0", 0},   {"8.10", "8.9", 1},    {"8.9", "8.10", -1},      {"10", "9.9.9", 1},
        {"8.3.12", "8.3.2", 1}, {"8.4.2", "8.4", 1},   {"7", "8.0", -1},         {"7.4.33", "8.0", -1},
        {"8.x", "8.0", 0},     {"8.4-rc", "8", 0},    {"", "0", 0},             {"", "0.0", 0},
        {"8.+1", "8.1", 0},    {"8.+-1", "8.0", 0},   {"8.-1", "8.0", -1},      {"08.04", "8.4", 0},
        {"1.-9223372036854775808", "1.0", -1},         {"1.99999999999999999999", "1.0", 0},
    };
    for (const auto& test : cases) {
        int result = CompareVersions(test.left, test.right);
        // Only the sign is promised, so the result is reduced to -1, 0 or 1 first. The part of
        // twenty nines does not fit 64 bits and counts as 0, which makes it equal to "1.0".
        EXPECT_EQ((result > 0) - (result < 0), test.sign) << test.left << " vs " << test.right;
    }
}

}  // namespace
}  // namespace common

TEST(Text, AppendUTF8WritesEachLengthOfCodePoint) {
    struct Case {
        char32_t rune;
        std::string bytes;
    } cases[] = {{U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
                 {0xFFFD, "\xEF\xBF\xBD"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto& c : cases) {
        // Starting from "x" shows that the bytes are appended and existing text is kept.
        std::string out = "x";
        common::AppendUTF8(out, c.rune);
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<uint32_t>(c.rune);
    }
}
