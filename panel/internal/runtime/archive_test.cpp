/*
 * Builds small archives in memory, unpacks them into temporary folders and compares the resulting
 * tree and error text with what is expected. Most cases run for both zip and tar.gz, because the
 * two share one loop but differ on links and on entries naming the destination itself. Helpers
 * patch the size fields of finished archives to make headers that claim more than they hold. The
 * extraction tests share a fixture with a destination and a folder beside it that must stay empty.
 * The last test covers finding a binary in an unpacked tree and preparing targets.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/testing.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::Gzip;
using common::http::testing::MakeTar;
using common::http::testing::MakeTarGz;
using common::http::testing::MakeZip;
using Type = ArchiveEntry::Type;

ArchiveEntry File(std::string name, std::string content, mode_t mode = 0644) {
    return {std::move(name), std::move(content), mode, Type::File};
}
ArchiveEntry Folder(std::string name) { return {std::move(name), "", 0755, Type::Folder}; }
// For links the content field carries the link target, so the same entry can be packed as a zip or
// a tar.
ArchiveEntry Link(std::string name, std::string target) { return {std::move(name), std::move(target), 0777, Type::Symlink}; }

// Paths are relative and sorted, so they compare directly with a literal list. A missing folder
// gives an empty list, because the error-code constructor yields the end iterator. Linked folders
// are listed but not entered, so a link to "." does not loop.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        names.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The marker keeps an unreadable file distinct from an empty one.
std::string Read(const std::string& path) { return common::ReadFile(path).value_or("<missing>"); }

// A tar.gz whose only entry's header claims size bytes while holding none.
std::string TarClaiming(const std::string& name, std::uint64_t size) {
    std::string tar = MakeTar({File(name, "x")});
    // The tar header stores the size at offset 124 as eleven octal digits. 1 << 30 is 8 to the
    // tenth power, a one followed by ten zeros, which just fits.
    std::string octal = fmt::format("{:011o}", size);
    std::copy(octal.begin(), octal.end(), tar.begin() + 124);
    // The checksum is defined with its own eight bytes read as spaces, so they are blanked before
    // summing. Without a new sum the reader would reject the header before looking at the size.
    std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
    unsigned sum = 0;
    for (int index = 0; index < 512; ++index) sum += static_cast<unsigned char>(tar[index]);
    std::string checksum = fmt::format("{:06o}", sum);
    std::copy(checksum.begin(), checksum.end(), tar.begin() + 148);
    // The field ends as six digits, a NUL and the space left from the fill.
    tar[154] = '\0';
    // Keeps the 512-byte header and one data block, so the stream ends long before the claimed
    // size.
    return Gzip(tar.substr(0, 1024));
}

// A zip whose central directory claims size bytes for its first entry.
std::string ZipClaiming(const std::string& name, std::uint32_t size) {
    std::string zip = MakeZip({File(name, std::string(100, 'x'))});
    // This signature starts a central directory record, whose uncompressed size is four
    // little-endian bytes at offset 24. A size of 1 << 30 is stored as 00 00 00 40. The local
    // header and the 100 real bytes are left alone.
    auto central = zip.find("PK\x01\x02");
    // An ASSERT would not compile here, since it needs a function returning void.
    EXPECT_NE(central, std::string::npos);
    for (int index = 0; index < 4; ++index) zip[central + 24 + index] = static_cast<char>((size >> (8 * index)) & 0xff);
    return zip;
}

// Each test gets a new temporary folder. The folder outside is created up front while the
// destination is not, so extraction has to make it. temp must stay declared first, because the two
// paths are built from it.
class ExtractTest : public ::testing::Test {
protected:
    common::testing::TempFolder temp;
    std::string destination = temp / "dest";
    std::string outside = temp / "outside";

    void SetUp() override { ASSERT_TRUE(common::MkdirAll(outside)); }
    void ExpectNothingOutside() {
        EXPECT_TRUE(Listing(outside).empty());
        // Looks at the whole temporary folder, so it also catches files dropped beside the two
        // known folders.
        for (const auto& name : Listing(temp.path())) {
            EXPECT_TRUE(name == "dest" || name == "outside" || name.starts_with("dest/") || name.starts_with("outside/"))
                << "written outside: " << name;
        }
    }
};

TEST_F(ExtractTest, HostileZipEntriesAreRefusedOrNeutralised) {
    struct Case {
        std::string label;
        std::vector<ArchiveEntry> entries;
        std::string error;               // prefix; empty: success
        std::vector<std::string> files;  // expected listing of the destination
    };
    // Links in a zip are unpacked as plain files, so a later entry beneath such a name fails in
    // creating its folder. The first case shows that files written before the refusal remain. An
    // absolute name is placed under the destination.
    const std::vector<Case> cases = {
        {"climbing name", {File("first.txt", "1"), File("../evil.txt", "x")}, "zip entry escapes destination: ../evil.txt", {"first.txt"}},
        {"deep climb", {File("a/../../evil.txt", "x")}, "zip entry escapes destination: a/../../evil.txt", {}},
        {"absolute name", {File("/etc/evil.conf", "x")}, "", {"etc", "etc/evil.conf"}},
        {"destination itself", {Folder("./")}, "zip entry escapes destination: ./", {}},
        {"link to /etc then a file through it", {Link("etc", "/etc"), File("etc/passwd", "x")}, "mkdir", {"etc"}},
        {"escaping link", {Link("up", "../outside"), File("up/file", "x")}, "mkdir", {"up"}},
        {"duplicate names", {File("dup.txt", "one"), File("dup.txt", "two")}, "", {"dup.txt"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        common::testing::TempFolder fresh;
        std::string target = fresh / "dest";
        auto result = extractZip(MakeZip(item.entries), target, false);
        if (item.error.empty()) {
            EXPECT_TRUE(result) << result.error().Message();
        } else {
            ASSERT_FALSE(result);
            // The text may appear anywhere in the message, so a case can give just the telling
            // part.
            EXPECT_NE(result.error().Message().find(item.error), std::string::npos) << result.error().Message();
        }
        EXPECT_EQ(Listing(target), item.files);
        // The listing holds "dest" itself plus everything in it: one unpacked file makes two
        // names. The destination exists even in refused cases, as it is created before the first
        // entry is read.
        EXPECT_EQ(Listing(fresh.path()).size(), 1 + item.files.size()) << "something was written beside the destination";
    }
    // The link entries became files holding their link text.
    ASSERT_FALSE(extractZip(MakeZip({Link("etc", "/etc"), File("etc/passwd", "x")}), destination, false));
    struct stat info {};
    ASSERT_EQ(::lstat((destination + "/etc").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(Read(destination + "/etc"), "/etc");
    // Uses the folder left by the failed run above. The second "dup.txt" replaces the first
    // because the old target is removed before each write.
    ASSERT_TRUE(extractZip(MakeZip({File("dup.txt", "one"), File("dup.txt", "two")}), destination, false));
    EXPECT_EQ(Read(destination + "/dup.txt"), "two");
    ExpectNothingOutside();
}

TEST_F(ExtractTest, HostileTarEntriesAreRefusedOrNeutralised) {
    struct Case {
        std::string label;
        std::vector<ArchiveEntry> entries;
        std::string error;
        std::vector<std::string> files;
    };
    // Unlike zip, tar accepts "./" as the destination, and links are judged by where they lead.
    // "sub/out" starts from dest/sub, so "../../outside" climbs past dest and is refused, while
    // "../b/f" from dest/a stays inside. The hard link is skipped without an error, so "h" is
    // missing from its listing.
    const std::vector<Case> cases = {
        {"climbing name", {File("ok.txt", "1"), File("../evil.txt", "x")}, "tar entry escapes destination: ../evil.txt", {"ok.txt"}},
        {"absolute name", {File("/etc/evil.conf", "x")}, "", {"etc", "etc/evil.conf"}},
        {"destination itself", {Folder("./"), File("a.txt", "a")}, "", {"a.txt"}},
        {"absolute link", {Link("etc", "/etc")}, "tar entry escapes destination: etc", {}},
        {"climbing link", {Folder("sub"), Link("sub/out", "../../outside")}, "tar entry escapes destination: sub/out", {"sub"}},
        {"link to itself then up", {Link("self", "."), Link("self/up", "..")}, "tar entry escapes destination: self/up", {"self"}},
        {"relative link inside", {Folder("a"), Folder("b"), File("b/f", "f"), Link("a/to-b", "../b/f")}, "", {"a", "a/to-b", "b", "b/f"}},
        {"hard link skipped", {File("f", "f"), {"h", "f", 0644, Type::Hardlink}}, "", {"f"}},
        {"duplicate names", {File("dup", "one"), File("dup", "two")}, "", {"dup"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        common::testing::TempFolder fresh;
        std::string target = fresh / "dest";
        auto result = extractTarGz(MakeTarGz(item.entries), target, false);
        if (item.error.empty()) {
            EXPECT_TRUE(result) << result.error().Message();
        } else {
            ASSERT_FALSE(result);
            // Tar messages are compared whole, so a change in wording shows up here.
            EXPECT_EQ(result.error().Message(), item.error);
        }
        EXPECT_EQ(Listing(target), item.files);
        EXPECT_EQ(Listing(fresh.path()).size(), 1 + item.files.size()) << "something was written beside the destination";
    }
    ASSERT_TRUE(extractTarGz(MakeTarGz({Folder("a"), Folder("b"), File("b/f", "f"), Link("a/to-b", "../b/f")}), destination, false));
    // readlink adds no terminator; the zeroed buffer and the spare last byte provide it.
    char link[64] = {};
    ASSERT_GT(::readlink((destination + "/a/to-b").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "../b/f");
    EXPECT_EQ(Read(destination + "/a/to-b"), "f");
}

TEST_F(ExtractTest, NothingIsWrittenThroughALinkLeadingOut) {
    // A link already in the destination that leads out: entries below it
    // are refused, whether they are files, folders or links.
    ASSERT_TRUE(common::MkdirAll(destination));
    ASSERT_EQ(::symlink(outside.c_str(), (destination + "/door").c_str()), 0);
    // The folder entry is checked at its own path and the other two at their parent, and both
    // routes resolve through "door" to the folder outside.
    for (const auto& entry : {File("door/file", "x"), Folder("door/folder"), Link("door/link", "x")}) {
        auto result = extractTarGz(MakeTarGz({entry}), destination, false);
        ASSERT_FALSE(result) << entry.name;
        EXPECT_TRUE(result.error().Message().starts_with("tar entry escapes destination: " + entry.name))
            << result.error().Message();
        auto zipped = extractZip(MakeZip({entry}), destination, false);
        EXPECT_FALSE(zipped) << entry.name;
    }
    ExpectNothingOutside();
}

TEST_F(ExtractTest, PermissionBitsAreMaskedAndTargetsReplaced) {
    ::umask(022);
    // Expected modes follow from two masks. 04755 & 0777 is 0755, which the umask 022 leaves
    // alone; 01777 & 0777 is 0777, which the umask turns into 0755.
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "tar");
        common::testing::TempFolder fresh;
        std::string target = fresh / "dest";
        ASSERT_TRUE(common::MkdirAll(target + "/busy/inner"));
        ASSERT_TRUE(common::WriteFileAtomic(target + "/busy/inner/keep", "k"));
        // Mode 0444 would stop an ordinary user from opening the file for writing. Replacing it
        // works because removal needs write access to the folder, not to the file.
        ASSERT_TRUE(common::WriteFileAtomic(target + "/readonly", "old", {.mode = 0444}));
        std::vector<ArchiveEntry> entries = {File("setuid", "s", 04755), File("sticky", "t", 01777), File("readonly", "new", 0644)};
        auto data = zip ? MakeZip(entries) : MakeTarGz(entries);
        ASSERT_TRUE(zip ? extractZip(data, target, false) : extractTarGz(data, target, false));
        struct stat info {};
        ASSERT_EQ(::stat((target + "/setuid").c_str(), &info), 0);
        // The 07777 mask keeps the set-id and sticky bits in view, so a leftover one would fail
        // the comparison.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat((target + "/sticky").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(Read(target + "/readonly"), "new");
        // A non-empty folder where a file goes stops the extraction.
        auto blocked = zip ? extractZip(MakeZip({File("busy", "x")}), target, false)
                           : extractTarGz(MakeTarGz({File("busy", "x")}), target, false);
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(blocked.error().Message().starts_with("extracting busy: ")) << blocked.error().Message();
        // Removing a folder that holds something fails, so the content has to survive the attempt.
        EXPECT_EQ(Read(target + "/busy/inner/keep"), "k");
    }
}

TEST_F(ExtractTest, SizeAndEntryCapsHold) {
    // No limits are passed, so this relies on the default byte limit being under 1 GiB; with a
    // higher one the cut-off data would give a different error.
    auto tar_claim = extractTarGz(TarClaiming("huge.bin", std::uint64_t{1} << 30), destination, false);
    ASSERT_FALSE(tar_claim);
    EXPECT_TRUE(common::Is(tar_claim.error(), ErrArchiveTooLarge)) << tar_claim.error().Message();
    // A zip's claim may be ignored in favour of its real data, which the
    // running count then holds to the limit: either way no more than the
    // real 100 bytes are written.
    auto zip_claim = extractZip(ZipClaiming("huge.bin", 1u << 30), destination, false);
    if (zip_claim) {
        EXPECT_EQ(Read(destination + "/huge.bin").size(), 100u);
    } else {
        EXPECT_FALSE(common::Exists(destination + "/huge.bin"));
    }

    // "a" and "b" use 2000 of the 2500 bytes, leaving 500, so the 1000 bytes of "c" are refused.
    // Three entries are just allowed, which leaves the byte limit as the cause.
    ExtractLimits limits{.max_entries = 3, .max_total_bytes = 2500};
    std::vector<ArchiveEntry> entries = {File("a", std::string(1000, 'a')), File("b", std::string(1000, 'b')),
                                         File("c", std::string(1000, 'c'))};
    for (bool zip : {true, false}) {
        common::testing::TempFolder fresh;
        auto data = zip ? MakeZip(entries) : MakeTarGz(entries);
        auto over = zip ? extractZip(data, fresh / "d", false, limits) : extractTarGz(data, fresh / "d", false, limits);
        ASSERT_FALSE(over);
        EXPECT_TRUE(common::Is(over.error(), ErrArchiveTooLarge)) << over.error().Message();
        EXPECT_FALSE(common::Exists(fresh / "d/c"));
        // Five empty entries use no bytes, so the failure can come just from the entry count, at
        // the fourth header.
        std::vector<ArchiveEntry> many(5, File("x", ""));
        for (int index = 0; index < 5; ++index) many[index].name = "f" + std::to_string(index);
        auto counted = zip ? extractZip(MakeZip(many), fresh / "e", false, limits)
                           : extractTarGz(MakeTarGz(many), fresh / "e", false, limits);
        ASSERT_FALSE(counted);
        EXPECT_TRUE(common::Is(counted.error(), ErrArchiveTooLarge));
    }
}

// One shared top folder is removed, and two different ones leave the names untouched. A lone file
// "binary" gives the prefix "binary/", which its own name does not start with, so it is skipped
// and the run succeeds with nothing unpacked.
TEST_F(ExtractTest, StripDropsTheOneTopFolderOnly) {
    std::vector<ArchiveEntry> single = {Folder("pkg-1.0/"), File("pkg-1.0/index.php", "i"), File("pkg-1.0/lib/a.php", "a")};
    std::vector<ArchiveEntry> two = {File("one/a", "a"), File("two/b", "b")};
    std::vector<ArchiveEntry> lone = {File("binary", "b")};
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "tar");
        // Packs and unpacks in the format of the current round, with strip turned on.
        auto run = [&](const std::vector<ArchiveEntry>& entries, const std::string& target) {
            auto data = zip ? MakeZip(entries) : MakeTarGz(entries);
            return zip ? extractZip(data, target, true) : extractTarGz(data, target, true);
        };
        common::testing::TempFolder fresh;
        ASSERT_TRUE(run(single, fresh / "single"));
        EXPECT_EQ(Listing(fresh / "single"), (std::vector<std::string>{"index.php", "lib", "lib/a.php"}));
        ASSERT_TRUE(run(two, fresh / "two"));
        EXPECT_EQ(Listing(fresh / "two"), (std::vector<std::string>{"one", "one/a", "two", "two/b"}));
        ASSERT_TRUE(run(lone, fresh / "lone"));
        EXPECT_TRUE(Listing(fresh / "lone").empty());
    }
}

TEST_F(ExtractTest, UnreadableArchivesAreReported) {
    auto not_zip = extractZip("plain text", destination, false);
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().Message().starts_with("reading zip: ")) << not_zip.error().Message();
    auto not_gzip = extractTarGz("plain text", destination, false);
    ASSERT_FALSE(not_gzip);
    EXPECT_TRUE(not_gzip.error().Message().starts_with("reading gzip: "));
    // Half of the compressed stream may break off while a header or the data of "a" is being read,
    // so either message is accepted.
    std::string archive = MakeTarGz({File("a", std::string(50000, 'a')), File("b", "b")});
    auto truncated = extractTarGz(archive.substr(0, archive.size() / 2), destination, false);
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().Message().starts_with("reading tar: ") ||
                truncated.error().Message().starts_with("extracting a: "))
        << truncated.error().Message();
    // A regular file stands where a parent folder is needed, so creating the destination has to
    // fail.
    ASSERT_TRUE(common::WriteFileAtomic(temp / "file", "x"));
    auto blocked = extractZip(MakeZip({File("a", "a")}), temp / "file/dest", false);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Message().starts_with("creating " + temp / "file/dest" + ": "));
}

// "a" sorts before "b", so a/tool is the copy moved up and b/deep/tool stays where it is. The walk
// enters c/tool as a folder but does not count it as a match.
TEST(LocateAndFlattenTest, MovesTheLexicallyFirstCopyUp) {
    common::testing::TempFolder temp;
    ASSERT_TRUE(common::MkdirAll(temp / "b/deep"));
    ASSERT_TRUE(common::MkdirAll(temp / "a"));
    ASSERT_TRUE(common::WriteFileAtomic(temp / "b/deep/tool", "second"));
    ASSERT_TRUE(common::WriteFileAtomic(temp / "a/tool", "first"));
    ASSERT_TRUE(common::MkdirAll(temp / "c/tool"));  // a folder of that name is not taken
    auto found = locateAndFlatten(temp.path(), "tool");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, temp / "tool");
    EXPECT_EQ(Read(temp / "tool"), "first");
    EXPECT_EQ(Read(temp / "b/deep/tool"), "second");
    // Already at the top: nothing moves.
    EXPECT_EQ(locateAndFlatten(temp.path(), "tool").value_or(""), temp / "tool");
    // The second lookup stops at the copy on top, so the deeper one is still there.
    EXPECT_EQ(Read(temp / "b/deep/tool"), "second");
    auto missing = locateAndFlatten(temp.path(), "other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "other not found anywhere under " + temp.path());

    ASSERT_TRUE(makeExecutable(temp / "tool"));
    struct stat info {};
    ASSERT_EQ(::stat((temp / "tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // chmod needs an existing file, whereas a missing target is fine for prepareExtractTarget,
    // whose aim is an absent name. "b" still holds deep/tool, so clearing it fails.
    EXPECT_TRUE(makeExecutable(temp / "nothing").error().Message().starts_with("marking " + temp / "nothing" + " executable: "));
    EXPECT_TRUE(prepareExtractTarget(temp / "nothing"));
    EXPECT_FALSE(prepareExtractTarget(temp / "b"));
}

}  // namespace
}  // namespace tamberlode::runtime
