/*
 * Checks how the managed block is built, merged into existing hosts text and written to disk. The
 * block and merge tests work on strings alone; the SyncHostsAt tests use files in a TempFolder, so
 * the machine's own hosts file stays out of reach. The disk tests compose their expected text from
 * HostsBlock, whose exact format the first test pins down, so a format change shows there and not
 * in them. The two permission tests need a particular user or file system and skip themselves when
 * the setup is not possible.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "generate/generate.hpp"
#include "generate/test_support.hpp"

namespace tamberlode::generate {
namespace {

using testing::MakeProject;
using common::testing::TempFolder;

const std::string kBegin(kHostsBeginMarker);
const std::string kEnd(kHostsEndMarker);

// The names are chosen for their order: "Zoo" sorts before "blog" because upper-case letters come
// first in byte order. The aliases of shop are not in alphabetical order, so sorting them would
// show too.
manifest::Manifest ShopManifest() {
    manifest::Manifest manifest;
    manifest.projects["shop"] = MakeProject("shop.test", "8.4", {"api.shop.test", "admin.shop.test"});
    manifest.projects["blog"] = MakeProject("blog.test", "8.3");
    manifest.projects["Zoo"] = MakeProject("zoo.test", "8.3");
    return manifest;
}

TEST(HostsBlock, OneLinePerHostInProjectNameOrder) {
    EXPECT_EQ(HostsBlock(ShopManifest()),
              kBegin + "\n"
                       "127.0.0.1 zoo.test\n"
                       "127.0.0.1 blog.test\n"
                       "127.0.0.1 shop.test\n"
                       "127.0.0.1 api.shop.test\n"
                       "127.0.0.1 admin.shop.test\n" +
                  kEnd + "\n");
    // Without projects both markers remain with nothing between them, so a later sync still finds
    // a block to replace.
    EXPECT_EQ(HostsBlock(manifest::Manifest{}), kBegin + "\n" + kEnd + "\n");
}

// Each case states only the user's part; the check appends the new block to it. Comparing the
// whole text also proves that old.test is gone and that the block occurs once.
TEST(ReplaceManagedBlock, MergesTheBlockAtTheEnd) {
    const std::string block = kBegin + "\n127.0.0.1 new.test\n" + kEnd + "\n";
    const std::string old_block = kBegin + "\n127.0.0.1 old.test\n" + kEnd + "\n";
    struct Case {
        const char* name;
        std::string old_text;
        std::string expected_user_part;
    };
    // In the carriage return case the lines read "a", "", "b", "", "" once their ends are
    // stripped; the trailing line feeds are dropped and one is put back, which gives "a\n\nb\n".
    // When only blank lines were there, nothing is kept and no line feed goes before the block. A
    // line holding a space survives, because only line feeds are dropped from the end.
    const Case cases[] = {
        {"empty file", "", ""},
        {"no block", "127.0.0.1 localhost\n::1 localhost\n", "127.0.0.1 localhost\n::1 localhost\n"},
        {"last line without line feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n"},
        {"block in the middle moves to the end", "a\n" + old_block + "b\nc\n", "a\nb\nc\n"},
        {"block already at the end", "a\n" + old_block, "a\n"},
        {"begin without end drops the rest", "a\n" + kBegin + "\nb\nc\n", "a\n"},
        {"end without begin is dropped alone", "a\n" + kEnd + "\nb\n", "a\nb\n"},
        {"indented markers are recognised", "a\n  " + kBegin + "\t\nx\n\t" + kEnd + "  \nb\n", "a\nb\n"},
        {"markers in other case are user lines", "# >>> TAMBERLODE managed block\n",
         "# >>> TAMBERLODE managed block\n"},
        {"carriage returns and trailing blank lines go", "a\r\n\r\nb\r\n\r\n\r\n", "a\n\nb\n"},
        {"carriage return at the very end", "a\r", "a\n"},
        {"only blank lines", "\n\n\n", ""},
        {"white space lines are not blank", "a\n \n", "a\n \n"},
        {"user lines keep their indentation", "  10.0.0.1 nas  \n", "  10.0.0.1 nas  \n"},
    };
    for (const auto& test : cases) {
        auto merged = replaceManagedBlock(test.old_text, block);
        ASSERT_TRUE(merged) << test.name << ": " << merged.error().Message();
        EXPECT_EQ(*merged, test.expected_user_part + block) << test.name;
    }
}

TEST(ReplaceManagedBlock, LinesUpTo64KiBWithTheirLineFeed) {
    // 65535 characters and the line feed make exactly 65536 bytes, the longest line that passes.
    const std::string longest(65535, 'x');
    auto merged = replaceManagedBlock("a\n" + longest + "\n", "B\n");
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, "a\n" + longest + "\nB\n");

    // The limit holds with or without a final line feed. The third text has 65535 characters and a
    // carriage return, which counts as the 65536th because the length is checked before it is
    // stripped.
    for (const std::string& too_long : {std::string(65536, 'x') + "\n", std::string(65536, 'x'),
                                        longest + "\r\n"}) {
        auto failed = replaceManagedBlock("a\n" + too_long, "B\n");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().Message(), "line 2 is longer than 64 KiB");
    }
}

// Follows symbolic links. A failure is recorded without stopping the test, and the caller then
// gets an all-zero status.
struct stat StatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// Sets the modification time far into the past, so a rewrite shows.
void MakeOld(const std::string& path) {
    // The first entry is the access time, the second the modification time, both 1000 seconds
    // after the epoch. A failed assertion returns from this helper only; the calling test goes on.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The steps share one file and build on each other: missing, holding a misplaced block, already up
// to date, and changed by a removed project.
TEST(SyncHostsAt, CreatesRewritesAndLeavesAnUnchangedFileAlone) {
    TempFolder folder;
    const std::string hosts = folder / "hosts";
    manifest::Manifest manifest = ShopManifest();

    ASSERT_TRUE(syncHostsAt(hosts, manifest));
    EXPECT_EQ(*common::ReadFile(hosts), HostsBlock(manifest));
    EXPECT_EQ(StatOf(hosts).st_mode & 07777, 0644u);

    // The block is correct here but a user line follows it, so the text still changes. Mode 0600
    // differs from the 0644 of a new file, so losing the old mode would show.
    ASSERT_TRUE(common::WriteFileAtomic(hosts, "127.0.0.1 localhost\r\n\r\n" + HostsBlock(manifest) + "# mine\n",
                                        {.mode = 0600}));
    ASSERT_TRUE(syncHostsAt(hosts, manifest));
    // The block moves to the end; the blank line between user lines stays.
    EXPECT_EQ(*common::ReadFile(hosts), "127.0.0.1 localhost\n\n# mine\n" + HostsBlock(manifest));
    EXPECT_EQ(StatOf(hosts).st_mode & 07777, 0600u) << "an existing file keeps its mode";

    MakeOld(hosts);
    struct stat before = StatOf(hosts);
    ASSERT_TRUE(syncHostsAt(hosts, manifest));
    struct stat after = StatOf(hosts);
    // Both values are needed: a replacement by rename would change the inode, while a write in
    // place would keep it and change only the time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "unchanged text must not be written";

    manifest.projects.erase("shop");
    ASSERT_TRUE(syncHostsAt(hosts, manifest));
    EXPECT_EQ(*common::ReadFile(hosts), "127.0.0.1 localhost\n\n# mine\n" + HostsBlock(manifest));
}

TEST(SyncHostsAt, SymbolicLinkKeepsPointingAtTheRewrittenFile) {
    TempFolder folder;
    ASSERT_TRUE(common::MkdirAll(folder / "real"));
    const std::string target = folder / "real/hosts";
    const std::string link = folder / "hosts";
    ASSERT_TRUE(common::WriteFileAtomic(target, "127.0.0.1 localhost\n"));
    // The relative target is resolved against the folder of the link, not the working directory.
    ASSERT_EQ(symlink("real/hosts", link.c_str()), 0);

    manifest::Manifest manifest = ShopManifest();
    ASSERT_TRUE(syncHostsAt(link, manifest));
    struct stat status {};
    // lstat looks at the link itself, where stat would follow it and report a regular file in
    // either case.
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(*common::ReadFile(target), "127.0.0.1 localhost\n" + HostsBlock(manifest));
}

TEST(SyncHostsAt, FailuresNameTheFileAndWriteNothing) {
    TempFolder folder;
    manifest::Manifest manifest = ShopManifest();

    const std::string too_long = folder / "long";
    const std::string text = "127.0.0.1 localhost\r\n" + std::string(70000, '#') + "\n";
    ASSERT_TRUE(common::WriteFileAtomic(too_long, text));
    auto failed = syncHostsAt(too_long, manifest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "reading hosts file " + too_long + ": line 2 is longer than 64 KiB");
    EXPECT_EQ(*common::ReadFile(too_long), text);

    // Reading a folder fails with something other than "not found", so it must be reported and not
    // taken for an empty hosts file.
    const std::string folder_instead = folder / "folder";
    ASSERT_TRUE(common::MkdirAll(folder_instead));
    failed = syncHostsAt(folder_instead, manifest);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("reading hosts file " + folder_instead + ": "))
        << failed.error().Message();

    // The parent "long" is a regular file, so the error is ENOTDIR and not ENOENT; it must not
    // count as a missing file to create.
    const std::string under_a_file = folder / "long/hosts";
    failed = syncHostsAt(under_a_file, manifest);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("reading hosts file " + under_a_file + ": "));
}

// Runs body as the unprivileged user 65534; its result 0 means passed.
void AsNobody(const std::function<int()>& body) { EXPECT_EQ(common::testing::RunAsNobody(body), 0); }

TEST(SyncHostsAt, PermissionFailuresStayRecognisable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
    TempFolder folder;
    // User 65534 must be able to pass through the folder to the file, yet not create or rename
    // entries in it.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string hosts = folder / "hosts";
    ASSERT_TRUE(common::WriteFileAtomic(hosts, "127.0.0.1 localhost\n"));
    manifest::Manifest manifest = ShopManifest();

    // Neither the folder nor the file writable: nothing can be written.
    AsNobody([&] {
        // The result tells which check failed: 1 for a sync that succeeded, 2 for an error not
        // seen as a permission failure, 3 for a wrong message.
        auto failed = syncHostsAt(hosts, manifest);
        if (failed) return 1;
        if (!common::IsPermission(failed.error())) return 2;
        if (!failed.error().Message().starts_with("writing hosts file " + hosts +
                                                  " (are you running as admin/root?): ")) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(*common::ReadFile(hosts), "127.0.0.1 localhost\n");

    // The file writable but its folder not: it is rewritten in place.
    ASSERT_EQ(chown(hosts.c_str(), 65534, 65534), 0);
    // The folder still belongs to root, so the replacement fails with a permission error and the
    // sync falls back to opening the file itself, which the user now owns.
    AsNobody([&] { return syncHostsAt(hosts, manifest) ? 0 : 1; });
    EXPECT_EQ(*common::ReadFile(hosts), "127.0.0.1 localhost\n" + HostsBlock(manifest));
}

// An immutable file refuses every change with EPERM, even to root.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::string& path) : path_(path) { set_ = SetFlag(true); }
    ~ImmutableFile() {
        if (set_) SetFlag(false);
    }
    bool Set() const { return set_; }

private:
    bool SetFlag(bool on) {
        // Read access is enough for the flag calls, and an immutable file could not be opened for
        // writing to clear the flag again.
        int descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return false;
        int flags = 0;
        bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        // Changes one bit and keeps the other flags as read. When reading them failed, done is
        // false and nothing is written back.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        close(descriptor);
        return done;
    }
    std::string path_;
    bool set_ = false;
};

TEST(SyncHostsAt, OperationNotPermittedIsAPermissionFailure) {
    TempFolder folder;
    const std::string hosts = folder / "hosts";
    ASSERT_TRUE(common::WriteFileAtomic(hosts, "127.0.0.1 localhost\n"));
    // Declared after folder and so destroyed before it: the flag is cleared first, otherwise the
    // folder could not delete the file.
    ImmutableFile immutable(hosts);
    if (!immutable.Set()) GTEST_SKIP() << "the file system or user cannot set the immutable flag";

    auto failed = syncHostsAt(hosts, ShopManifest());
    ASSERT_FALSE(failed);
    // EPERM also leads to the attempt to write in place, which fails the same way; the number must
    // survive the wrapping of the message.
    EXPECT_EQ(failed.error().SystemError(), EPERM);
    EXPECT_TRUE(common::IsPermission(failed.error()));
    EXPECT_EQ(*common::ReadFile(hosts), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace tamberlode::generate
