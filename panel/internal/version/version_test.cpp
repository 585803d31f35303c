/*
 * Checks Format over pairs of commit and revision, then checks the text of the running build.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace tamberlode::version {
namespace {

TEST(VersionText, CommitRevisionAndNeither) {
    struct Case {
        std::string_view commit, revision, want;
    } cases[] = {
        {"abcdef0123", "", "0.17.0 (abcdef0)"},
        {"abc", "", "0.17.0 (abc)"},
        {"", "1234567890abcdef", "0.17.0 (1234567)"},
        {"fedcba9", "1234567890", "0.17.0 (fedcba9)"},
        {"", "", "0.17.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format("0.17.0", c.commit, c.revision), c.want) << c.commit << "/" << c.revision;
    }
    // Pins the build setting, so a release that changes it must change this line too.
    EXPECT_EQ(Version, "0.17.0");
    // The suffix varies with the build.
    EXPECT_TRUE(String().starts_with("0.17.0"));
}

}  // namespace
}  // namespace tamberlode::version
