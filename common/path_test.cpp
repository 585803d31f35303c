/*
 * Checks the path helpers against fixed inputs and results, mostly the corners: empty text, the
 * root, repeated slashes and ".." with nothing left to remove. Only the last test depends on where
 * it is run.
 */
#include "common/path.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace common::path {
namespace {

TEST(Path, CleanTable) {
    struct Case {
        std::string input, want;
    } cases[] = {
        {"", "."},           {".", "."},          {"a/b/", "a/b"},   {"//a//b", "/a/b"},
        {"/..", "/"},        {"/../a", "/a"},     {"../a", "../a"},  {"a/../..", ".."},
        {"x/../config/a.yaml", "config/a.yaml"},  {"./a/./b/.", "a/b"}, {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Clean(c.input), c.want) << c.input;
}

TEST(Path, DirBaseJoin) {
    EXPECT_EQ(Dir("tamberlode.yaml"), ".");
    EXPECT_EQ(Dir("/c.yaml"), "/");
    EXPECT_EQ(Dir("config/tamberlode.yaml"), "config");
    // Dir cleans what it cuts, so "x/../config/" comes back as "config".
    EXPECT_EQ(Dir("x/../config/a.yaml"), "config");
    EXPECT_EQ(Dir(Dir("config/tamberlode.yaml")), ".");
    EXPECT_EQ(Base("/a/b/"), "b");
    EXPECT_EQ(Base(""), ".");
    EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
    // The dot belongs to the folder, and the search ends at the slash.
    EXPECT_EQ(Ext("a.d/b"), "");
    EXPECT_EQ(Join("/home/u", "/etc/passwd"), "/home/u/etc/passwd") << "an absolute right side never drops the left";
    // The empty element adds no slash; "a/b/../c" is then cleaned.
    EXPECT_EQ(Join("a", "", "b/../c"), "a/c");
    EXPECT_EQ(Join("", ""), "");
    EXPECT_EQ(Join("", "x"), "x");
}

TEST(Path, AbsAgainstWorkingFolder) {
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    // The expected path is built from the current folder, so the test can run from anywhere.
    EXPECT_EQ(Abs("config/../a.yaml").value(), Join(buffer, "a.yaml"));
    EXPECT_EQ(Abs("/x/./y").value(), "/x/y");
}

}  // namespace
}  // namespace common::path
