/*
 * Exercises the shared test fixtures themselves: the temporary folder, the scoped environment
 * variables and the poller. The first two tests put the fixtures in an inner block, so that their
 * destructors have run before the last checks.
 */
#include "common/testing.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(TempFolder, RemovedWithEverythingInIt) {
    std::string kept;
    {
        testing::TempFolder folder;
        kept = folder.path();
        EXPECT_TRUE(IsDir(kept));
        EXPECT_EQ(folder / "a/b", kept + "/a/b");
        testing::WriteFile(folder / "a/b/script", "#!/bin/sh\n", 0755);
        // The folder c does not exist yet, so MakeLink has to create it first.
        testing::MakeLink(folder / "c/link", folder / "a");
        struct stat info{};
        ASSERT_EQ(::stat((folder / "a/b/script").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        EXPECT_TRUE(IsDir(folder / "c/link/b")) << "the link leads to its target";
    }
    EXPECT_FALSE(Exists(kept));
}

TEST(ScopedEnv, RestoresSetAndUnsetVariables) {
    ::setenv("TL_TESTING_SET", "before", 1);
    ::unsetenv("TL_TESTING_UNSET");
    {
        testing::ScopedEnv cleared("TL_TESTING_SET", std::nullopt);
        testing::ScopedEnv added("TL_TESTING_UNSET", "during");
        EXPECT_EQ(::getenv("TL_TESTING_SET"), nullptr);
        EXPECT_STREQ(::getenv("TL_TESTING_UNSET"), "during");
    }
    EXPECT_STREQ(::getenv("TL_TESTING_SET"), "before");
    EXPECT_EQ(::getenv("TL_TESTING_UNSET"), nullptr);
    ::unsetenv("TL_TESTING_SET");
}

TEST(WaitFor, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
    int calls = 0;
    // The condition fails twice and holds on the third call; a further call after success would
    // show in the count.
    EXPECT_TRUE(testing::WaitFor([&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(testing::WaitFor([] { return false; }, 50ms));
    // start is taken before WaitFor computes its deadline, so giving up early would show here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace common
