#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/file.hpp"
#include "manifest/internal.hpp"
#include "manifest/manifest.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::manifest {
namespace {

using testing::TempHome;
using ::testing::StartsWith;

std::string Projects(const std::string& name, const std::string& php = "8.2") {
    return "projects:\n  " + name + ":\n    root: www/" + name + "\n    host: " + name + ".test\n    php: \"" + php +
           "\"\n";
}

// Writes text over the file's bytes in place, as some editors save: same
// inode, and with the same length the same size too.
void WriteInPlace(const std::string& path, const std::string& text) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(descriptor);
}

std::string OnlyProject(const common::Result<std::shared_ptr<const Manifest>>& kept) {
    EXPECT_TRUE(kept) << kept.error().Message();
    if (!kept || (*kept)->projects.size() != 1) return "<not one project>";
    return (*kept)->projects.begin()->first + " " + (*kept)->projects.begin()->second.php;
}

TEST(LoadKept, AnUnchangedFileIsNotReadAgain) {
    TempHome home;
    home.Write(Projects("shop"));
    auto first = LoadKept(home.Manifest());
    ASSERT_TRUE(first) << first.error().Message();
    auto second = LoadKept(home.Manifest());
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());  // the same copy, not a new parse
    EXPECT_EQ(OnlyProject(second), "shop 8.2");
    EXPECT_EQ((*second)->Path(), home.Manifest());
}

// Every way of changing the file by hand is seen by the next read.
TEST(LoadKept, EditsByHandAreSeenAtOnce) {
    TempHome home;
    home.Write(Projects("shop"));
    ASSERT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop 8.2");

    home.Write(Projects("blog"));  // replaced through a new file: another inode
    EXPECT_EQ(OnlyProject(LoadKept(home.Manifest())), "blog 8.2");

    WriteInPlace(home.Manifest(), Projects("blog", "8.32"));  // in place, longer
    EXPECT_EQ(OnlyProject(LoadKept(home.Manifest())), "blog 8.32");

    // In place, the same size, and the modification time set back to what it
    // was: the change time still tells.
    struct stat before{};
    ASSERT_EQ(::stat(home.Manifest().c_str(), &before), 0);
    WriteInPlace(home.Manifest(), Projects("blog", "8.33"));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, home.Manifest().c_str(), times, 0), 0);
    EXPECT_EQ(OnlyProject(LoadKept(home.Manifest())), "blog 8.33");
}

// Writes in place of the same size right after a read may get the very same
// times from the file system's clock: the bytes decide then. The times are
// taken to the second here, as a file system with a coarse clock gives them
// (this machine's may be finer).
TEST(LoadKept, WritesCloserThanTheClockAreSeen) {
    SetStampStepForTesting(1'000'000'000);
    struct Restore {
        ~Restore() { SetStampStepForTesting(1); }
    } restore;
    TempHome home;
    home.Write(Projects("shop", "8.10"));
    for (int round = 0; round < 50; ++round) {
        const std::string older = round % 2 == 0 ? "8.10" : "8.11";
        const std::string newer = round % 2 == 0 ? "8.11" : "8.10";
        WriteInPlace(home.Manifest(), Projects("shop", older));
        ASSERT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop " + older) << round;
        WriteInPlace(home.Manifest(), Projects("shop", newer));
        ASSERT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop " + newer) << round;
    }
}

TEST(LoadKept, AWriteOfOursIsWhatIsKept) {
    TempHome home;
    home.Write(Projects("shop") + "tunnels:\n  token: abc\n");
    ASSERT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop 8.2");
    ASSERT_TRUE(Update(home.Manifest(), [](Manifest& fresh) -> common::Status {
        fresh.projects["shop"].php = "8.3";
        return {};
    }));
    auto after_update = LoadKept(home.Manifest());
    EXPECT_EQ(OnlyProject(after_update), "shop 8.3");
    ASSERT_TRUE(WriteSection(home.Manifest(), common::Json("xyz"), {"tunnels", "token"}));
    auto after_section = LoadKept(home.Manifest());
    ASSERT_TRUE(after_section);
    EXPECT_EQ((*after_section)->Sections(), Load(home.Manifest())->Sections());
    EXPECT_EQ(OnlyProject(after_section), "shop 8.3");
}

TEST(LoadKept, ErrorsAreNotKept) {
    TempHome home;
    // Missing: created empty, as LoadOrInit does.
    auto created = LoadKept(home.Manifest());
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_TRUE((*created)->projects.empty());
    EXPECT_TRUE(common::Exists(home.Manifest()));

    home.Write(Projects("shop"));
    ASSERT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop 8.2");
    home.Write("projects: [broken\n");
    auto broken = LoadKept(home.Manifest());
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().Message(), StartsWith("parsing manifest: "));
    EXPECT_EQ(broken.error().Message(), Load(home.Manifest()).error().Message());
    home.Write(Projects("shop", "x.y"));  // parses, does not validate
    auto invalid = LoadKept(home.Manifest());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().Message(), Load(home.Manifest()).error().Message());
    home.Write(Projects("shop"));
    EXPECT_EQ(OnlyProject(LoadKept(home.Manifest())), "shop 8.2");

    // A folder where the file should be.
    std::remove(home.Manifest().c_str());
    ASSERT_TRUE(common::MkdirAll(home.Manifest()));
    auto unreadable = LoadKept(home.Manifest());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().Message(), StartsWith("reading manifest: "));
}

}  // namespace
}  // namespace tamberlode::manifest
