// The terminal installer against a loopback release feed, with zips built
// here whose executable is a small script printing its version, and a copy of
// the terminal in an application folder built here.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::HexDigest;
using common::http::testing::MakeZip;
using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using namespace std::chrono_literals;


// A missing target is no error and a link is removed without touching what it points to; a real
// failure throws and so fails the test.
void Remove(const std::string& target) { std::filesystem::remove_all(target); }

// The text goes between single quotes, so it must hold none itself. The script ignores its
// arguments and therefore answers --version with this text, echo adding one line break.
std::string Script(std::string_view printed) { return fmt::format("#!/bin/sh\necho '{}'\n", printed); }

// For a link entry the second field is the target path, not file content.
ArchiveEntry Link(std::string name, std::string target) {
    return {std::move(name), std::move(target), 0777, ArchiveEntry::Type::Symlink};
}

// The application-folder form, with the zip's own config that must never
// reach the root.
std::string BundleZip(std::string_view printed, std::vector<ArchiveEntry> extra = {}) {
    // The printed text is also stored in page.html, so a test can tell which release's folder is
    // in the root by reading a data file as well as the program.
    std::vector<ArchiveEntry> entries{{"Quilloven.AppDir/usr/bin/quilloven", Script(printed), 0755},
                                      {"Quilloven.AppDir/usr/share/quilloven/page.html", std::string(printed)},
                                      {"config/settings.json", "{\"from\": \"zip\"}"}};
    // Extras come after the program's own entries, so a bad extra such as ../escape is met when
    // the archive already holds a complete program.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return MakeZip(entries);
}

// The mode can be lowered to store the program without its execute bit. The licenses folder gives
// this form a second top-level entry, which a later bundle install has to clear away.
std::string BareZip(std::string_view printed, mode_t mode = 0755) {
    return MakeZip({{"quilloven", Script(printed), mode}, {"licenses/MIT.txt", "MIT"}});
}

// Every entry below folder: relative path → mode and content (or link target).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    // The map sorts by path, so two snapshots compare equal whatever order the file system listed
    // the entries in.
    std::map<std::string, std::string> entries;
    // A missing folder gives an empty map instead of a throwing iterator. A missing and an empty
    // folder therefore look the same, and tests that care also check Exists.
    if (!common::Exists(folder)) return entries;
    // The folder itself is not an entry, so a change to its own mode goes unnoticed. Links to
    // folders are listed but not entered.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // The mode was read with lstat and includes the type bits: a 0755 file reads 100755 and a
        // 0755 folder 40755. Swapping a file for a folder or link therefore shows even when the
        // permissions match.
        std::string value = fmt::format("{:o}", info.st_mode);
        // A file that cannot be read is recorded as a question mark, so the snapshot goes on and
        // differs from one where the content was readable.
        if (S_ISREG(info.st_mode)) value += ":" + common::ReadFile(entry.path()).value_or("?");
        if (S_ISLNK(info.st_mode)) value += "->" + std::filesystem::read_symlink(entry.path()).string();
        entries[std::filesystem::relative(entry.path(), folder).string()] = value;
    }
    return entries;
}

// Names beside the root other than the root itself and the install lock.
std::vector<std::string> Siblings(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(common::path::Dir(root))) {
        std::string name = entry.path().filename();
        // For a root named quilloven this skips quilloven and .quilloven.lock, while a leftover
        // quilloven.new or quilloven.old is reported. The order is the file system's, so callers
        // compare with an empty list or a single name.
        if (name != common::path::Base(root) && name != "." + common::path::Base(root) + ".lock") names.push_back(name);
    }
    return names;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder, server,
// environment and earlier install. Tests that need other contents change the root themselves
// before installing.
class QuillovenTest : public ::testing::Test {
protected:
    // The entries fall into two groups: quilloven and licenses belong to the old program and may
    // be replaced, while config, bin and addons stand for what must outlive an install that does
    // not ship them.
    void SetUp() override {
        // A bare-form install from an earlier run, with the user's settings
        // and folders the terminal keeps.
        WriteFile(root + "/quilloven", Script("0.1.0"), 0755);
        WriteFile(root + "/licenses/MIT.txt", "old");
        WriteFile(root + "/config/settings.json", "{\"fontSize\": 15}");
        WriteFile(root + "/config/sessions/tabs.json", "[]");
        WriteFile(root + "/bin/helper", "keep");
        WriteFile(root + "/addons/list.json", "{}");
    }

    // Serves the assets and then names them in the feed of the latest release. Tests call it
    // repeatedly with one tag, relying on a later answer for a path taking the place of the
    // earlier one.
    void Publish(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets) {
        common::Json listed = common::Json::array();
        for (const auto& [name, bytes] : assets) {
            const std::string path = "/download/" + tag + "/" + name;
            // The bytes are registered under the same path that goes into the feed as a full URL,
            // so the installer finds the download by following the feed alone.
            server.Bytes(path, bytes);
            listed.push_back({{"name", name}, {"browser_download_url", server.URL(path)}});
        }
        common::Json release = {{"tag_name", tag}, {"draft", false}, {"prerelease", false}, {"assets", listed}};
        // This path is the /api base set in the endpoints below, followed by the lookup for the
        // repository fixture/quilloven; the two must be changed together.
        server.Text("/api/repos/fixture/quilloven/releases/latest", release.dump(), "application/json");
    }
    void PublishZip(const std::string& tag, const std::string& zip) {
        const std::string name = "quilloven-" + tag + "-linux-x64.zip";
        // The other platform's zip comes first both among the assets and in checksums.txt. An
        // installer that took the first asset or the first digest would fail, so the choice has to
        // go by name.
        Publish(tag, {{"quilloven-" + tag + "-darwin-universal.zip", "other platform"},
                      {name, zip},
                      {"checksums.txt", HexDigest("sha256", "other platform") + "  quilloven-" + tag + "-darwin-universal.zip\n" +
                                            HexDigest("sha256", zip) + "  " + name + "\n"}});
    }

    // Members are built in this order and destroyed in reverse. The root and the variables need
    // the folder, and the endpoints need a running server, so moving a declaration can break the
    // fixture.
    TempFolder folder;
    std::string root = folder / "home/bin/quilloven";
    ScopedEnv home_variable{"TAMBERLODE_HOME", folder / "home"};
    ScopedEnv root_variable{"TAMBERLODE_QUILLOVEN_ROOT", root};
    FixtureServer server;
    // The change is applied while the fixture is being built, when server.URL already works. The
    // old endpoints come back before the server goes, so nothing is left pointing at a closed
    // port.
    ScopedEndpoints endpoints{[this](Endpoints& e) {
        e.github_api = server.URL("/api");
        e.quilloven_repository = "fixture/quilloven";
    }};
    // Collects the progress lines in order, so a test can compare the whole list and notice a
    // missing, extra or swapped step.
    std::vector<std::string> lines;
    Progress progress = [this](std::string_view line) { lines.emplace_back(line); };
};

TEST_F(QuillovenTest, NewestReleaseReplacesTheProgramAndKeepsTheUsersEntries) {
    // The script prints v0.2.0 followed by two line breaks, one from the text and one from echo.
    // The result 0.2.0 thus shows both the trimming and the dropped v.
    PublishZip("v0.2.0", BundleZip("v0.2.0\n"));
    // Taken before the install, because the zip carries a settings.json with other content that
    // would show up as a difference.
    const auto config = Snapshot(root + "/config");
    auto version = InstallQuilloven(progress);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "0.2.0") << "printed with a leading v";
    EXPECT_EQ(lines, (std::vector<std::string>{"Fetching latest Quilloven release info...",
                                               "Downloading quilloven-v0.2.0-linux-x64.zip...", "Verifying checksum...",
                                               "Installing..."}));
    EXPECT_EQ(common::ReadFile(root + "/Quilloven.AppDir/usr/bin/quilloven").value_or(""), Script("v0.2.0\n"));
    EXPECT_EQ(common::ReadFile(root + "/Quilloven.AppDir/usr/share/quilloven/page.html").value_or(""), "v0.2.0\n");
    EXPECT_EQ(Snapshot(root + "/config"), config) << "the zip's own config never replaces the user's";
    EXPECT_EQ(common::ReadFile(root + "/bin/helper").value_or(""), "keep");
    EXPECT_EQ(common::ReadFile(root + "/addons/list.json").value_or(""), "{}");
    EXPECT_FALSE(common::Exists(root + "/quilloven")) << "the bare form's entries go";
    EXPECT_FALSE(common::Exists(root + "/licenses"));
    EXPECT_TRUE(Siblings(root).empty()) << ::testing::PrintToString(Siblings(root));
    // The lookup used by the rest of the program must find the new bundle path, not the bare
    // program that stood in the root before.
    EXPECT_EQ(proc::QuillovenBinaryPath().value_or(""), root + "/Quilloven.AppDir/usr/bin/quilloven");
    EXPECT_EQ(proc::QuillovenVersion(), "0.2.0");
}

TEST_F(QuillovenTest, UnusableReleasesLeaveTheRootAsItWas) {
    const auto before = Snapshot(root);
    const std::string zip = BundleZip("0.3.0");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> assets;
        // Part of the expected error, searched for anywhere in the text, so wording around it may
        // change.
        std::string message;
    } cases[] = {
        {"another platform only",
         {{"quilloven-darwin-universal.zip", zip}, {"checksums.txt", HexDigest("sha256", zip) + "  quilloven-darwin-universal.zip\n"}},
         "Quilloven v0.3.0 has no linux-x64 build (no *-linux-x64.zip asset)"},
        {"no checksums", {{"quilloven-linux-x64.zip", zip}}, "Quilloven v0.3.0 has no checksums.txt"},
        {"wrong digest",
         {{"quilloven-linux-x64.zip", zip}, {"checksums.txt", HexDigest("sha256", zip + "x") + "  quilloven-linux-x64.zip\n"}},
         "checksum mismatch"},
        {"no line for the zip",
         {{"quilloven-linux-x64.zip", zip}, {"checksums.txt", HexDigest("sha256", zip) + "  quilloven-other.zip\n"}},
         "quilloven-linux-x64.zip"},
    };
    // All cases share one root without a reset between them. That works because each failure must
    // leave the root equal to the first snapshot, which is checked before the next case.
    for (const Case& c : cases) {
        Publish("v0.3.0", c.assets);
        auto installed = InstallQuilloven({});
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().Message().find(c.message), std::string::npos) << c.name << ": " << installed.error().Message();
        EXPECT_EQ(Snapshot(root), before) << c.name;
        EXPECT_TRUE(Siblings(root).empty()) << c.name << ": " << ::testing::PrintToString(Siblings(root));
    }
    // A feed that answers 404 must fail before anything is staged; the fetch routine accepts
    // status 200 and nothing else.
    server.Status("/api/repos/fixture/quilloven/releases/latest", 404, "{}");
    EXPECT_FALSE(InstallQuilloven({}));
    EXPECT_EQ(Snapshot(root), before);
}

TEST_F(QuillovenTest, ZipsThatDoNotProveARunningProgramLeaveTheRootAsItWas) {
    const auto before = Snapshot(root);
    // The staging folder's path appears in the chmod error below, so this suffix has to match the
    // one the installer uses.
    const std::string staged = root + ".new";
    // Link entries of a zip are unpacked as files holding the link text. So a Quilloven.AppDir
    // link becomes a plain file and creating a folder below it fails with mkdir, and a quilloven
    // link to /bin/sh is a text file that does not run as the shell.
    struct Case {
        std::string name, zip, message;
    } cases[] = {
        {"not a zip", "PK\x03\x04 broken", "reading zip: "},
        {"climbing entry", BundleZip("0.2.0", {{"../escape", "x"}}), "zip entry escapes destination: ../escape"},
        {"link leading out", MakeZip({Link("Quilloven.AppDir", "../.."), {"Quilloven.AppDir/usr/bin/quilloven", Script("0.2.0"), 0755}}),
         "mkdir "},
        {"no executable", MakeZip({{"README.md", "x"}}),
         "the zip has neither Quilloven.AppDir nor a quilloven binary: chmod " + staged + "/quilloven: No such file or directory"},
        {"executable is a link", MakeZip({Link("quilloven", "/bin/sh")}), "the downloaded Quilloven doesn't run: "},
        {"not a program", MakeZip({{"quilloven", "0.2.0\n", 0644}}), "the downloaded Quilloven doesn't run: "},
        {"fails", MakeZip({{"quilloven", "#!/bin/sh\necho 0.2.0\nexit 3\n", 0755}}), "the downloaded Quilloven doesn't run: exit status 3"},
        {"prints nothing", MakeZip({{"quilloven", "#!/bin/sh\n", 0755}}), "the downloaded Quilloven doesn't run: no version printed"},
        {"prints only to standard error", MakeZip({{"quilloven", "#!/bin/sh\necho 0.2.0 >&2\n", 0755}}),
         "the downloaded Quilloven doesn't run: no version printed"},
        {"prints only a v", MakeZip({{"quilloven", Script(" v "), 0755}}), "the downloaded Quilloven doesn't run: no version printed"},
        {"hangs", MakeZip({{"Quilloven.AppDir/usr/bin/quilloven", "#!/bin/sh\nexec sleep 60\n", 0755}}),
         "the downloaded Quilloven doesn't run: no answer to --version within 300ms"},
    };
    for (const Case& c : cases) {
        // The short limit keeps the hanging case quick: its script sleeps for 60 seconds and is
        // given up after 300 ms. The other scripts must answer within the same time.
        auto installed = installQuillovenZip(c.zip, root, {.version_limit = 300ms});
        ASSERT_FALSE(installed) << c.name;
        // Just the start is compared, since several messages end in text from the system that may
        // vary.
        EXPECT_TRUE(installed.error().Message().starts_with(c.message)) << c.name << ": " << installed.error().Message();
        EXPECT_EQ(Snapshot(root), before) << c.name;
        EXPECT_TRUE(Siblings(root).empty()) << c.name << ": " << ::testing::PrintToString(Siblings(root));
        // Staging happens in home/bin/quilloven.new, so ../escape would land exactly here if the
        // entry were followed.
        EXPECT_FALSE(common::Exists(folder / "home/bin/escape")) << c.name;
    }
}

TEST_F(QuillovenTest, BareFormsAndLeftoversOfAnInterruptedRun) {
    // A staging folder left behind is replaced, and so is the empty folder
    // a run stopped before its first move leaves aside; the bare form keeps
    // the bundle of an earlier install, and a program stored without its
    // execute bit is made executable.
    WriteFile(root + ".new/stale", "x");
    // An empty folder holds nothing of the user's and may be replaced; with anything inside, the
    // install refuses, as a later test shows.
    MakeFolder(root + ".old");
    auto version = installQuillovenZip(BareZip("0.2.0", 0644), root);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "0.2.0");
    struct stat info {};
    ASSERT_EQ(::stat((root + "/quilloven").c_str(), &info), 0);
    // The mask drops the type bits, leaving the permissions. The zip stored 0644, so 0755 can only
    // come from the installer setting it.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(common::ReadFile(root + "/licenses/MIT.txt").value_or(""), "MIT");
    EXPECT_TRUE(Siblings(root).empty()) << ::testing::PrintToString(Siblings(root));

    // A zip with both forms installs the bundle and leaves no bare program.
    version = installQuillovenZip(BundleZip("0.3.0", {{"quilloven", Script("bare"), 0755}}), root);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "0.3.0");
    // The bare program and licenses were put there by the install just above. The bundle's arrival
    // must clear them, and the zip's own bare copy must not take their place.
    EXPECT_FALSE(common::Exists(root + "/quilloven"));
    EXPECT_FALSE(common::Exists(root + "/licenses"));

    // Without a user's config, none comes from the zip.
    Remove((root + "/config"));
    // The zip does contain config/settings.json, so the folder's absence afterwards shows that the
    // entry is skipped even when there is nothing to protect.
    ASSERT_TRUE(installQuillovenZip(BundleZip("0.4.0"), root));
    EXPECT_FALSE(common::Exists(root + "/config"));
    EXPECT_EQ(proc::QuillovenVersion(), "0.4.0");
}

// A staged file never replaces a folder of the root: that move fails for
// real, after the program folder and a file have already been replaced.
TEST_F(QuillovenTest, AFailingMovePutsTheEarlierEntriesBack) {
    // The first install puts a README.md in the root, giving the second one a plain file to
    // replace and later restore.
    ASSERT_TRUE(installQuillovenZip(BundleZip("0.2.0", {{"README.md", "old readme"}}), root));
    // A folder the zip knows nothing of. The next zip ships a plain file of the same name, and
    // rename(2) cannot put a file over a folder.
    WriteFile(root + "/notes/mine.txt", "the user's");
    const auto before = Snapshot(root);
    auto installed =
        installQuillovenZip(BundleZip("0.3.0", {{"README.md", "new readme"}, {"notes", "a file now"}}), root);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              fmt::format("installing notes: rename {0}.new/notes {0}/notes: Is a directory", root));
    // The snapshot was taken with program 0.2.0 and the old readme in place, so equality means
    // both were brought back and the user's note was left alone.
    EXPECT_EQ(Snapshot(root), before);
    EXPECT_TRUE(Siblings(root).empty()) << ::testing::PrintToString(Siblings(root));
}

// Every rename of an install made to fail in turn: each time the root is
// back as it was, with nothing left beside it.
TEST_F(QuillovenTest, EachMoveThatFailsIsRolledBack) {
    // The root already has bin and licenses, so for both the old folder must step aside before the
    // new one moves in. That gives more points at which a move can fail.
    const std::string zip = BundleZip("0.2.0", {{"bin/tool", "new"}, {"licenses/GPL.txt", "GPL"}});
    const auto before = Snapshot(root);
    std::vector<std::pair<std::string, std::string>> renames;
    // This hook does the real rename and notes it, so the run shows how many moves a successful
    // install makes.
    QuillovenUnpackOptions recording{.rename = [&](const std::string& from, const std::string& to) -> common::Status {
        renames.emplace_back(from, to);
        // The system error is read straight after the failed call, before another call can
        // overwrite it.
        if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(common::LastSystemError("rename"));
        return {};
    }};
    {
        // The counting run succeeds and would change the root, so it works on a copy and leaves
        // the real one at its starting state.
        TempFolder copy;
        std::filesystem::copy(root, copy / "quilloven", std::filesystem::copy_options::recursive);
        ASSERT_TRUE(installQuillovenZip(zip, copy / "quilloven", recording));
    }
    // The six are one move for the new program, which has no older bundle to set aside here, two
    // each for bin and licenses, and one for the bare program: 1 + 2 + 2 + 1.
    ASSERT_GE(renames.size(), 6u) << "old program aside and new in, bin, licenses, the bare program";
    // Each round starts from the same root because the one before was rolled back, so the number
    // of moves counted on the copy applies to each.
    for (size_t failing = 0; failing < renames.size(); ++failing) {
        size_t count = 0;
        QuillovenUnpackOptions options{.rename = [&](const std::string& from, const std::string& to) -> common::Status {
            // Just the call with this index fails. Later calls, the ones that put entries back
            // among them, work for real, so the roll back can finish.
            if (count++ == failing) return common::Fail(common::SystemError("rename " + from + " " + to, EIO));
            if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(common::LastSystemError("rename"));
            return {};
        }};
        auto installed = installQuillovenZip(zip, root, options);
        ASSERT_FALSE(installed) << failing;
        // Finding the text of EIO proves that the chosen move caused the failure, not an earlier
        // refusal over something a previous round left behind.
        EXPECT_NE(installed.error().Message().find("Input/output error"), std::string::npos) << installed.error().Message();
        EXPECT_EQ(Snapshot(root), before) << "rename " << failing;
        EXPECT_TRUE(Siblings(root).empty()) << failing << ": " << ::testing::PrintToString(Siblings(root));
    }
}

TEST_F(QuillovenTest, AFailedRollBackSaysWhereTheEarlierEntriesAre) {
    const auto config = Snapshot(root + "/config");
    int count = 0;
    // The new program in, the old licenses aside; then the new licenses
    // cannot move in, and the old ones cannot move back.
    QuillovenUnpackOptions options{.rename = [&](const std::string& from, const std::string& to) -> common::Status {
        ++count;
        // Call 1 moves the new program in, call 2 sets the old licenses aside, call 3 fails to
        // move the new ones in, and call 4 is the attempt to put the old ones back. The numbers
        // depend on that order of moves.
        if (count == 3 || count == 4) return common::Fail(common::SystemError("rename " + from + " " + to, EIO));
        if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(common::LastSystemError("rename"));
        return {};
    }};
    auto installed = installQuillovenZip(BundleZip("0.2.0", {{"licenses/GPL.txt", "GPL"}}), root, options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(),
              fmt::format("installing licenses: rename {0}.new/licenses {0}/licenses: Input/output error; putting the "
                          "earlier files back failed: rename {0}.old/licenses {0}/licenses: Input/output error; they "
                          "are in {0}.old",
                          root));
    // The old licenses now exist nowhere but in the aside folder, so deleting it during clean-up
    // would lose them.
    EXPECT_EQ(common::ReadFile(root + ".old/licenses/MIT.txt").value_or(""), "old") << "kept, not deleted";
    EXPECT_EQ(Snapshot(root + "/config"), config);
    EXPECT_FALSE(common::Exists(root + ".new")) << "the staging folder still goes";

    // The next install refuses while the earlier files wait there, and
    // touches neither them nor the root.
    const auto kept = Snapshot(root + ".old");
    // The root is still in its half-restored state here, so this records that state, not the one
    // before the first install.
    const auto root_before = Snapshot(root);
    auto refused = installQuillovenZip(BundleZip("0.3.0"), root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              fmt::format("{0}.old holds files an earlier install of the terminal set aside; move them back into {0} "
                          "or move that folder away, then install again",
                          root));
    EXPECT_EQ(Snapshot(root + ".old"), kept);
    EXPECT_EQ(Snapshot(root), root_before);
    // The aside folder stays and is the sole extra name, so the refused install left no staging
    // folder either.
    EXPECT_EQ(Siblings(root), std::vector<std::string>{"quilloven.old"});

    // Once the user has moved them away, an install succeeds.
    std::filesystem::rename(root + ".old", folder / "saved");
    // The same zip that was refused now installs, so the waiting folder was the one obstacle and
    // the failed run left no other block.
    ASSERT_TRUE(installQuillovenZip(BundleZip("0.3.0"), root));
    EXPECT_EQ(proc::QuillovenVersion(), "0.3.0");
    EXPECT_TRUE(Siblings(root).empty()) << ::testing::PrintToString(Siblings(root));
    EXPECT_EQ(Snapshot(root + "/config"), config);
    EXPECT_EQ(Snapshot(folder / "saved"), kept);
}

// Whatever stands at the aside place other than an empty folder is not the
// installer's to delete: a file, a link, a folder holding only a folder.
TEST_F(QuillovenTest, AnythingButAnEmptyFolderAsideIsRefused) {
    const auto before = Snapshot(root);
    // The link points to a place that is never created. A check that follows links would see
    // nothing there and go on, so the installer has to look at the link itself.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"file inside", [&] { WriteFile(root + ".old/licenses/MIT.txt", "old"); }},
        {"empty folder inside", [&] { MakeFolder(root + ".old/bin"); }},
        {"plain file", [&] { WriteFile(root + ".old", "x"); }},
        {"link", [&] { std::filesystem::create_symlink(folder / "elsewhere", root + ".old"); }},
    };
    for (const auto& [name, make] : cases) {
        make();
        // Covers the whole parent folder, so the content and type of what stands aside are
        // compared too. The lock file is left out because an install may create it.
        auto beside = [&] {
            auto entries = Snapshot(folder / "home/bin");
            entries.erase(".quilloven.lock");
            return entries;
        };
        // Taken after the obstacle is made, so the later comparison shows that the refusal neither
        // changed nor removed it.
        const auto all = beside();
        auto installed = installQuillovenZip(BundleZip("0.2.0"), root);
        ASSERT_FALSE(installed) << name;
        EXPECT_NE(installed.error().Message().find("move them back into"), std::string::npos) << name;
        EXPECT_EQ(beside(), all) << name;
        EXPECT_EQ(Snapshot(root), before) << name;
        // Clears the place for the next case, which could not be set up over the remains of this
        // one.
        Remove(root + ".old");
    }
}

// Unpackings into one root take turns: the lock beside the root is held
// while the entries move, and let go after.
TEST_F(QuillovenTest, OneUnpackingPerRootAtATime) {
    // This must be the very path the installer locks, a dot, the root's name and .lock; with
    // another path the attempts below would succeed and nothing would be counted.
    const std::string lock = folder / "home/bin/.quilloven.lock";
    int refused = 0;
    QuillovenUnpackOptions options{.rename = [&](const std::string& from, const std::string& to) -> common::Status {
        auto other = common::FileLock::TryAcquire(lock);
        // The hook runs in the middle of an install, so the lock should be taken. Just the
        // would-block error counts, which keeps an unrelated failure to open the file from passing
        // as a held lock.
        if (!other && other.error().SystemError() == EWOULDBLOCK) ++refused;
        if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(common::LastSystemError("rename"));
        return {};
    }};
    ASSERT_TRUE(installQuillovenZip(BundleZip("0.2.0"), root, options));
    // More than zero is enough, so the test does not depend on how many moves an install makes.
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(common::FileLock::TryAcquire(lock));
}

TEST_F(QuillovenTest, TheCopyInTheApplicationFolderIsInstalledWhenNewer) {
    const std::string app = folder / "Tamberlode.AppDir";
    const std::string resources = app + "/usr/share/tamberlode";
    WriteFile(app + "/usr/bin/tamberlode", "#!/bin/sh\n", 0755);
    std::string executable = app + "/usr/bin/tamberlode";
    // The source reads the variable by reference at each call, so assigning another path further
    // down moves the program without setting a new source.
    proc::SetExecutablePathSource([&] { return common::Result<std::string>(executable); });
    // The destructor also runs when an ASSERT leaves the test early. It is declared after the path
    // variable and so runs first, dropping the source before the string it refers to is gone.
    struct Restore {
        ~Restore() { proc::SetExecutablePathSource({}); }
    } restore;
    Remove((root));
    WriteFile(root + "/config/settings.json", "{}");
    // The version file and the version the zip's program prints are set apart, so a test can tell
    // which one was used for the decision and which for the message.
    auto offer = [&](std::string_view version_text, std::string_view printed) {
        WriteFile(resources + "/quilloven.version", version_text);
        WriteFile(resources + "/quilloven.zip", BundleZip(printed));
    };

    EXPECT_EQ(bundleResources().path, resources);
    // The spaces and the line break around 0.2.0 must not spoil the comparison, and the message
    // must give 0.2.1, what the program printed.
    offer(" 0.2.0\n", "0.2.1");
    EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "installed the bundled Quilloven 0.2.1") << "the printed version";
    offer("0.3.0", "0.3.0");
    EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "updated Quilloven 0.2.1 to the bundled 0.3.0");
    EXPECT_EQ(common::ReadFile(root + "/config/settings.json").value_or(""), "{}");
    // In turn: equal, older, a leading v, a word and nothing. Each zip would print 9.9.9, so an
    // install that should not happen shows in the version checked below.
    for (std::string_view same_or_odd : {"0.3.0", "0.2.9", "v0.4.0", "newest", ""}) {
        offer(same_or_odd, "9.9.9");
        EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "") << same_or_odd;
        EXPECT_EQ(proc::QuillovenVersion(), "0.3.0") << same_or_odd;
    }

    // An installed program that does not answer counts as none.
    WriteFile(root + "/Quilloven.AppDir/usr/bin/quilloven", "#!/bin/sh\nexit 1\n", 0755);
    // 0.1.0 is older than the 0.3.0 installed before, so it goes in just because the broken
    // program counts as no installation.
    offer("0.1.0", "0.1.0");
    EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "installed the bundled Quilloven 0.1.0");
    // One that answers with something other than a version is left alone.
    WriteFile(root + "/Quilloven.AppDir/usr/bin/quilloven", Script("nightly"), 0755);
    offer("0.5.0", "0.5.0");
    EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "");

    // The version file still says 0.5.0 from the last offer, so an installed 0.1.0 makes the
    // bundled copy newer and the broken zip is really tried.
    WriteFile(root + "/Quilloven.AppDir/usr/bin/quilloven", Script("0.1.0"), 0755);
    const auto before = Snapshot(root);
    WriteFile(resources + "/quilloven.zip", MakeZip({{"quilloven", "#!/bin/sh\n", 0755}}));
    auto broken = SyncBundledQuilloven();
    ASSERT_FALSE(broken);
    // The broken program printed nothing, so the message takes 0.5.0 from the version file.
    EXPECT_EQ(broken.error().Message(), "installing the bundled Quilloven 0.5.0: the downloaded Quilloven doesn't run: no version printed");
    Remove((resources + "/quilloven.zip"));
    broken = SyncBundledQuilloven();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Message().starts_with("reading the bundled Quilloven: ")) << broken.error().Message();
    EXPECT_EQ(Snapshot(root), before);

    // Without a version file, or outside an application folder, nothing is looked at.
    Remove((resources + "/quilloven.version"));
    EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "");
    offer("0.6.0", "0.6.0");
    // None of these lies in usr/bin of an AppDir: the first has no such folder, the second lacks
    // the usr part, and the third has another platform's layout.
    for (std::string outside : {folder / "tamberlode", folder / "Other.AppDir/bin/tamberlode", folder / "X.app/Contents/MacOS/tamberlode"}) {
        executable = outside;
        EXPECT_FALSE(bundleResources().in_bundle) << outside;
        EXPECT_EQ(SyncBundledQuilloven().value_or("?"), "") << outside;
    }
    // The offer of 0.6.0 was newer than the installed 0.1.0, so an unchanged root shows that the
    // program's location alone prevented the install.
    EXPECT_EQ(Snapshot(root), before);
}

// Needs no fixture, since the decision depends on two strings and touches neither disk nor
// network.
TEST(Quilloven, BundledCopyDecision) {
    struct Case {
        const char* resource;
        const char* installed;
        // Parts compare as numbers, so 0.10.0 beats 0.9.0, and a release beats its own rc.1. A
        // leading v or a missing third part makes a version invalid, and an invalid one on either
        // side means no install; an empty installed version means there is none.
        bool install;
    } cases[] = {
        {"0.2.0", "", true},         {"0.2.0", "0.1.0", true},    {"0.1.0", "0.1.0", false},
        {"0.1.0", "0.2.0", false},   {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.1", "1.0.0", false},
        {"v0.2.0", "", false},       {"0.2", "", false},          {"0.2.0", "v0.1.0", false},
        {"0.2.0", "unknown", false}, {"", "", false},             {"0.10.0", "0.9.0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldInstallBundled(c.resource, c.installed), c.install) << c.resource << " over " << c.installed;
    }
}

}  // namespace
}  // namespace tamberlode::runtime
