/*
 * Pins down the order and exact text of the entries after building, setting, PATH edits and
 * expansion. Most checks compare the whole list, so a moved, doubled or lost entry fails as well
 * as a wrong value. The PATH and expansion tests run through tables of cases and print the case on
 * failure.
 */
#include "envutil/envutil.hpp"

#include <gtest/gtest.h>

namespace quilloven::envutil {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvTest, NewKeepsFirstPlacesAndDropsEntriesWithoutEquals) {
    // The second PATH changes the value at the first one's place, both "=C:" strings survive, and
    // "A=b=c" splits at its first "=".
    Env env = Env::New({"PATH=/a", "Path=/b", "NOEQUALS", "=C:=x", "PATH=/c", "=C:=y", "A=b=c"});
    // Names are case-sensitive: Path is a variable of its own.
    EXPECT_EQ(env.Entries(), (Entries{"PATH=/c", "Path=/b", "=C:=x", "=C:=y", "A=b=c"}));
    EXPECT_EQ(env.Get("A"), "b=c");
}

TEST(EnvTest, SetReplacesInPlaceOrAppends) {
    Env env = Env::New({"PATH=/a", "HOME=/u"});
    env.Set("PATH", "/c");
    // Differs from PATH only in case, so it becomes a new entry at the end.
    env.Set("path", "/d");
    env.Set("EMPTY", "");
    EXPECT_EQ(env.Entries(), (Entries{"PATH=/c", "HOME=/u", "path=/d", "EMPTY="}));
    EXPECT_EQ(env.Get("NOPE"), "");
    EXPECT_EQ(env.Get("EMPTY"), "");
    EXPECT_EQ(env.Get("Home"), "");
}

TEST(EnvTest, EntriesIsACopy) {
    Env env = Env::New({"A=1"});
    Entries copy = env.Entries();
    copy[0] = "A=2";
    EXPECT_EQ(env.Get("A"), "1");
}

TEST(EnvTest, PathEdits) {
    struct Case {
        const char* name;
        Entries start;
        Entries prepend;
        Entries append;
        Entries expected;
    };
    const Case cases[] = {
        {"prepend stripped folders", {"PATH=/usr/bin:"}, {"/x:", "/y"}, {}, {"PATH=/x:/y:/usr/bin"}},
        {"prepend on unset PATH", {"A=1"}, {"/x:", "/y"}, {}, {"A=1", "PATH=/x:/y"}},
        {"append", {"PATH=/usr/bin"}, {}, {":/z:", "", ":"}, {"PATH=/usr/bin:/z"}},
        {"append to unset PATH", {}, {}, {"/z"}, {"PATH=/z"}},
        {"empty lists leave PATH unset", {"A=1"}, {}, {}, {"A=1"}},
        {"duplicates stay", {"PATH=/a:/b"}, {"/b"}, {"/a"}, {"PATH=/b:/a:/b:/a"}},
    };
    for (const auto& c : cases) {
        Env env = Env::New(c.start);
        // Both edits run for each case; an empty list turns its call into a no-op, so one table
        // covers prepending, appending and both.
        env.PrependPath(c.prepend);
        env.AppendPath(c.append);
        EXPECT_EQ(env.Entries(), c.expected) << c.name;
    }
}

TEST(EnvTest, Expand) {
    // X holds a reference itself, to show that an inserted value is not scanned.
    Env env = Env::New({"HOME=/u", "EMPTY=", "X=%HOME%"});
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"%HOME%/bin", "/u/bin"},
        {"%home%", "%home%"},  // names are case-sensitive
        {"%NOPE%/bin", "%NOPE%/bin"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%NOPE%HOME%", "%NOPE/u"},
        {"a%EMPTY%b", "ab"},
        {"%X%", "%HOME%"},  // values are not expanded again
        {"%HOME%%HOME%", "/u/u"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(env.Expand(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quilloven::envutil
