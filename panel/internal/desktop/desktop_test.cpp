#include "desktop/desktop.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamberlode::desktop {
namespace {

TEST(IsDeepLink, LooksOnlyAtTheTrimmedPrefix) {
    struct Case {
        std::string argument;
        bool want;
    };
    const Case cases[] = {
        {"tamberlode://", true},
        {"tamberlode://hosts", true},
        {"  tamberlode://mail/abc\n", true},
        {"\ttamberlode://", true},
        {"tamberlode:/", false},
        {"TAMBERLODE://hosts", false},
        {"xtamberlode://hosts", false},
        {"sync", false},
        {"", false},
        {"--manifest=tamberlode://x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDeepLink(c.argument), c.want) << c.argument;
}

}  // namespace
}  // namespace tamberlode::desktop
