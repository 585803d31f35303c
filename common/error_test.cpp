#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

const Sentinel kTestDeclined{"elevation was declined"};
const Sentinel kOther{"elevation was declined"};  // same text, other identity

Result<int> Declines() { return Fail(kTestDeclined); }
Result<int> Middle() {
    int value = TRY_WRAP("asking for rights", Declines());
    return value + 1;
}
Status Outer() {
    TRY_WRAP("syncing hosts", Middle());
    return {};
}

TEST(Error, WrapKeepsSentinelThroughAnyDepth) {
    Status status = Outer();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "syncing hosts: asking for rights: elevation was declined");
    EXPECT_TRUE(Is(status.error(), kTestDeclined));
    EXPECT_FALSE(Is(status.error(), kOther)) << "identity, not text";
    Error deep = status.error();
    for (int i = 0; i < 20; ++i) deep = Wrap("level", deep);
    EXPECT_TRUE(Is(deep, kTestDeclined));
    EXPECT_FALSE(Is(Error("elevation was declined"), kTestDeclined));
}

TEST(Error, SystemErrorNumberSurvivesWrapping) {
    Error error = Wrap("writing hosts", Wrapf(SystemError("open /etc/hosts", EACCES), "attempt {}", 2));
    EXPECT_EQ(error.Message(), "writing hosts: attempt 2: open /etc/hosts: Permission denied");
    EXPECT_TRUE(IsPermission(error));
    EXPECT_TRUE(IsPermission(Wrap("x", SystemError("y", EPERM))));
    EXPECT_FALSE(IsPermission(Wrap("x", SystemError("y", ENOENT))));
    EXPECT_TRUE(IsNotExist(Wrap("x", SystemError("y", ENOENT))));
}

}  // namespace
}  // namespace common
