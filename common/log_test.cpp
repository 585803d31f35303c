#include "common/log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

// The mode bits of path, or -1.
int ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// A private log (the desktop window's app.log) is made 0600 and one an older
// version left 0644 is closed when it is opened again; a log opened with
// others' bits keeps them.
TEST(LogFile, APrivateLogIsTheUsersAloneNewOrOld) {
    testing::TempFolder folder;
    const std::string fresh = folder / "fresh.log";
    const std::string older = folder / "older.log";
    const std::string shared = folder / "shared.log";
    testing::WriteFile(older, "before\n", 0644);
    testing::WriteFile(shared, "", 0644);

    ASSERT_TRUE(SetLogFile(fresh, 0600));
    Log("first");
    EXPECT_EQ(ModeOf(fresh), 0600);
    ASSERT_TRUE(SetLogFile(older, 0600));
    Log("second");
    EXPECT_EQ(ModeOf(older), 0600);
    EXPECT_TRUE(ReadFile(older).value_or("").starts_with("before\n")) << "appended to";
    EXPECT_TRUE(ReadFile(older).value_or("").ends_with(" second\n"));
    ASSERT_TRUE(SetLogFile(shared, 0644));
    EXPECT_EQ(ModeOf(shared), 0644);

    ASSERT_TRUE(SetLogFile("/dev/null", 0666));  // nothing of later tests lands in a removed file
}

}  // namespace
}  // namespace common
