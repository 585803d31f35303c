#include "common/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

using testing::TempFolder;

int CountEntries(const std::string& folder) {
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(WriteFileAtomic, WritesWithModeAndReplaces) {
    TempFolder folder;
    std::string target = path::Join(folder.path(), "a.yaml");
    ASSERT_TRUE(WriteFileAtomic(target, "one\n"));
    ASSERT_TRUE(WriteFileAtomic(target, "two\n", {.mode = 0600}));
    EXPECT_EQ(ReadFile(target).value(), "two\n");
    struct stat info{};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(CountEntries(folder.path()), 1) << "no temporary file left";
}

TEST(WriteFileAtomic, NonEmptyFolderTargetRetriesAndLeavesNoTemporary) {
    TempFolder folder;
    std::string target = path::Join(folder.path(), "manifest.yaml");
    ASSERT_TRUE(MkdirAll(path::Join(target, "inside")));
    auto start = std::chrono::steady_clock::now();
    auto written = WriteFileAtomic(target, "data", {.rename_retries = 4, .retry_delay = std::chrono::milliseconds(25)});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_NE(written.error().Message().find("rename"), std::string::npos);
    EXPECT_TRUE(IsDir(path::Join(target, "inside"))) << "the old target stays";
    EXPECT_EQ(CountEntries(folder.path()), 1) << "temporary file removed";
}

TEST(WriteFileAtomic, TemporaryNameFollowsThePattern) {
    TempFolder folder;
    std::string target = path::Join(folder.path(), "manifest.yaml");
    ASSERT_TRUE(MkdirAll(path::Join(target, "inside")));
    // The rename fails, so the temporary file's name shows in the error.
    auto written = WriteFileAtomic(target, "data", {.temporary_pattern = ".manifest-*.tmp"});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().Message(), ::testing::ContainsRegex(R"(/\.manifest-[A-Za-z0-9]{6}\.tmp )"));
    EXPECT_TRUE(WriteFileAtomic(path::Join(folder.path(), "other"), "x", {.temporary_pattern = ".other-"}));
    EXPECT_EQ(ReadFile(path::Join(folder.path(), "other")).value(), "x");
}

TEST(WriteFileAtomic, MissingFolderFailsCleanly) {
    auto written = WriteFileAtomic("/nonexistent-tl-folder/x", "data");
    ASSERT_FALSE(written);
    EXPECT_TRUE(IsNotExist(written.error()));
}

TEST(ReadFile, MissingKeepsErrno) {
    auto read = ReadFile("/nonexistent-tl-file");
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsNotExist(read.error()));
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
    TempFolder folder;
    std::string deep = path::Join(folder.path(), "a/b/c");
    ASSERT_TRUE(MkdirAll(deep));
    EXPECT_TRUE(IsDir(deep));
    ASSERT_TRUE(WriteFileAtomic(path::Join(folder.path(), "file"), "x"));
    EXPECT_FALSE(MkdirAll(path::Join(folder.path(), "file/sub")));
}

bool IsOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) >= 0; }

TEST(Descriptor, ClosesWhatItHoldsOnceAndReportsAFailedClose) {
    int first = ::dup(0), second = ::dup(0);
    {
        Descriptor held(first);
        held.Reset(second);
        EXPECT_FALSE(IsOpen(first)) << "Reset closes the old descriptor";
        EXPECT_TRUE(IsOpen(second));
    }
    EXPECT_FALSE(IsOpen(second)) << "closed when destroyed";

    int kept = ::dup(0);
    { EXPECT_EQ(Descriptor(kept).Release(), kept); }
    EXPECT_TRUE(IsOpen(kept)) << "a released descriptor stays open";

    Descriptor closing(kept);
    EXPECT_TRUE(closing.Close("close log"));
    EXPECT_FALSE(IsOpen(kept));
    EXPECT_TRUE(closing.Close("close log")) << "nothing left to close";
    Descriptor stale(kept);  // already closed behind its back
    auto failed = stale.Close("close log");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "close log: " + std::string(std::strerror(EBADF)));
}

TEST(FileLock, ExcludesOtherProcessesAndIsNotInherited) {
    TempFolder folder;
    std::string lock_path = path::Join(folder.path(), "runtime/x.lock");
    auto lock = FileLock::Acquire(lock_path);
    ASSERT_TRUE(lock);
    pid_t child = fork();
    if (child == 0) {
        auto other = FileLock::TryAcquire(lock_path);
        _exit(other ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "second holder must be refused";
    lock->Release();
    child = fork();
    if (child == 0) {
        auto other = FileLock::TryAcquire(lock_path);
        _exit(other ? 0 : 1);
    }
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "free after release";
}

}  // namespace
}  // namespace common
