/*
 * Checks where log lines go while a file is open, after a later open fails, and after closing. The
 * open log is state shared across calls, so both tests call Close before reading the file back.
 * Timestamps are matched by shape alone, since the clock is real.
 */
#include "logging/logging.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/file.hpp"
#include "common/testing.hpp"

namespace quilloven::logging {
namespace {

TEST(LoggingTest, LinesCarryTheLocalTimeAndGoToTheOpenedFileUntilClosed) {
    common::testing::TempFolder folder;
    std::string path = folder / "quilloven.log";
    common::testing::WriteFile(path, "old content\n");
    // The mask belongs to the whole process, so it is put back right after the open.
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(OpenFile(path));
    ::umask(old_mask);
    Print("first");
    Printf("second {}\n", 2);  // a message's own newline is not doubled
    Close();

    ::testing::internal::CaptureStderr();
    Print("after close");
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(stderr_text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after close\n)"))) << stderr_text;

    auto content = common::ReadFile(path);
    ASSERT_TRUE(content);
    // regex_match must cover the whole text, so surviving old content or an extra blank line would
    // fail here.
    EXPECT_TRUE(std::regex_match(*content, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n)"
                                                      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n)")))
        << *content;
}

TEST(LoggingTest, NewFileModeFollowsTheCreationMaskAndAFailedOpenKeepsTheOldPlace) {
    common::testing::TempFolder folder;
    std::string path = folder / "quilloven.log";
    mode_t old_mask = ::umask(027);
    ASSERT_TRUE(OpenFile(path));
    ::umask(old_mask);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Taking the mask bits 027 out of 0666 leaves 0640.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A folder where the file should be: the lines stay in the first file.
    common::testing::MakeFolder(folder / "taken");
    auto failed = OpenFile(folder / "taken");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find("taken"), std::string::npos) << failed.error().Message();
    Print("still here");
    Close();
    EXPECT_NE(common::ReadFile(path)->find("still here"), std::string::npos);
}

}  // namespace
}  // namespace quilloven::logging
