#include "common/file_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

constexpr long long kSecond = 1'000'000'000;

FileKey KeyOfPath(const FileClock& clock, const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return clock.KeyOf(info);
}

void WriteInPlace(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// Every change that can leave a file's bytes other than they were moves its
// key. With times taken to the nanosecond the change time tells of any write;
// with a clock so coarse that the times never move (a file system stamping
// close writes alike), identity, type and size still tell what they can.
TEST(FileKey, MovesWithTheFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& other)> change;
        bool moves_fine;
        bool moves_coarse;
    };
    const Case cases[] = {
        {"stat again", [](const std::string&, const std::string&) {}, false, false},
        {"in place, same size, modification time set back",
         [](const std::string& path, const std::string&) {
             struct stat before{};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             WriteInPlace(path, "two\n");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         true, false},
        {"in place, longer", [](const std::string& path, const std::string&) { WriteInPlace(path, "three\n"); },
         true, true},
        {"permissions", [](const std::string& path, const std::string&) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); },
         true, true},
        {"another file put in its place",
         [](const std::string& path, const std::string& other) {
             ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
         },
         true, true},
        {"a folder put in its place",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(std::remove(path.c_str()), 0);
             ASSERT_EQ(::mkdir(path.c_str(), 0644), 0);
         },
         true, true},
    };
    for (const bool coarse : {false, true}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (coarse ? ", coarse clock" : ", fine clock"));
            FileClock clock;
            // About 32 years a step: every time stamps alike.
            if (coarse) clock.SetForTesting(1'000'000'000 * kSecond, 0);
            testing::TempFolder folder;
            const std::string path = path::Join(folder.path(), "file");
            const std::string other = path::Join(folder.path(), "other");
            ASSERT_TRUE(WriteFileAtomic(path, "one\n"));
            ASSERT_TRUE(WriteFileAtomic(other, "one\n"));
            const FileKey before = KeyOfPath(clock, path);
            // Past the tick the file system's clock stamps with.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            test.change(path, other);
            EXPECT_EQ(KeyOfPath(clock, path) != before, coarse ? test.moves_coarse : test.moves_fine);
        }
    }
}

// A key settles kSettleNanoseconds after the later of its two times, which
// may be the modification time (set ahead by hand) or the change time.
TEST(FileKey, SettlesAfterItsLaterTime) {
    constexpr long long kLater = 100 * kSecond;
    for (const FileKey key : {FileKey{.modified = kLater, .changed = 40 * kSecond},
                              FileKey{.modified = 40 * kSecond, .changed = kLater}}) {
        EXPECT_FALSE(key.SettledAt(kLater));
        EXPECT_FALSE(key.SettledAt(kLater + FileKey::kSettleNanoseconds));
        EXPECT_TRUE(key.SettledAt(kLater + FileKey::kSettleNanoseconds + 1));
    }
}

TEST(FileClock, TestsMakeItCoarserOrLater) {
    struct stat info{};
    info.st_mtim = {.tv_sec = 7, .tv_nsec = 999'999'999};
    info.st_ctim = {.tv_sec = 8, .tv_nsec = 1};
    FileClock clock;
    EXPECT_EQ(clock.KeyOf(info).modified, 7 * kSecond + 999'999'999);
    EXPECT_EQ(clock.KeyOf(info).changed, 8 * kSecond + 1);

    constexpr long long kHour = 3600 * kSecond;
    clock.SetForTesting(kSecond, kHour);
    EXPECT_EQ(clock.KeyOf(info).modified, 7 * kSecond);
    EXPECT_EQ(clock.KeyOf(info).changed, 8 * kSecond);
    const long long before = FileClock().Now();
    EXPECT_GE(clock.Now(), before + kHour);
    EXPECT_LT(clock.Now(), FileClock().Now() + kHour + 60 * kSecond);
    // Another clock is not touched.
    EXPECT_EQ(FileClock().KeyOf(info).modified, 7 * kSecond + 999'999'999);

    clock.SetForTesting(0, 0);  // no step below a nanosecond
    EXPECT_EQ(clock.KeyOf(info).modified, 7 * kSecond + 999'999'999);
}

}  // namespace
}  // namespace common
