/*
 * Drives the add-on manager end to end against a local fixture server and a temporary folder, so
 * no request leaves the machine. Each fixture test publishes a release document, calls Install,
 * List or Remove, and then checks the result, the error text, the files on disk and the requests
 * the server saw. The manager, the served archive, the token and the collected progress lines are
 * shared between the fixture's helpers and the test bodies. The tests at the end call the
 * unpacking, checksum and keep-rule functions directly, without a server.
 */
#include "addons/addons.hpp"

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"

namespace quilloven::addons {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::HexDigest;
using common::http::testing::MakeZip;
using common::testing::TempFolder;

class AddonsTest : public ::testing::Test {
protected:
    // Of these six entries just the two directly under "ttf/" pass the fonts keep rule. The others
    // cover a folder entry, a nested font, another folder and a folder name in the wrong case, so
    // a looser rule would show up in the installed file list.
    void SetUp() override {
        manager = Manager::New(folder / "addons");
        manager.api = fixture.URL("/api");
        // The callback reads the member when the manager asks for it, so a test can set the token
        // after SetUp has run.
        manager.token = [this] { return token; };
        archive = MakeZip({{"ttf/", "", 0755, ArchiveEntry::Type::Folder},
                           {"ttf/CascadiaCode.ttf", "code"},
                           {"ttf/CascadiaMonoNF.TTF", "mono"},
                           {"ttf/static/X.ttf", "static"},
                           {"otf/X.otf", "otf"},
                           {"TTF/X.ttf", "upper"}});
        fixture.Bytes("/dl/CascadiaCode-2407.24.zip", archive);
    }
    // The release document with the asset and any extra assets.
    void Release(std::string tag, std::string digest, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        // Publishing again replaces the document at the same path, which is how a test moves from
        // one release to the next. The asset name stays fixed while the tag changes, so an
        // installed version of "v1" can only have come from the tag.
        common::Json assets = common::Json::array();
        assets.push_back({{"name", "CascadiaCode-2407.24.zip"},
                          {"browser_download_url", fixture.URL("/dl/CascadiaCode-2407.24.zip")},
                          {"digest", digest},
                          {"size", archive.size()}});
        // Extra assets carry no digest of their own; they exist to be found as checksum files.
        for (const auto& [name, body] : extra) {
            fixture.Text("/dl/" + name, body);
            assets.push_back({{"name", name}, {"browser_download_url", fixture.URL("/dl/" + name)}, {"size", body.size()}});
        }
        fixture.Text("/api/repos/microsoft/cascadia-code/releases/latest",
                     common::DumpJson(common::Json{{"tag_name", tag}, {"assets", assets}}), "application/json");
    }
    std::vector<std::string> lines;
    // The lines add up over several installs, so a test that checks them for a second install
    // clears them first. The returned callback points into the fixture and must not outlive it.
    Progress Collect() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }

    TempFolder folder;
    FixtureServer fixture;
    Manager manager;
    std::string token;
    // Release takes the asset's size from here and the tests hash it for the expected sum. Serving
    // other bytes at the download path does not change this copy.
    std::string archive;
};

TEST_F(AddonsTest, ListsSupportedRowsAndInstalledWindowsRows) {
    // With an empty folder the Windows-only rows stay hidden, which leaves the fonts row alone.
    auto rows = manager.List();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(common::DumpJson(ToJson(rows[0])),
              R"({"name":"fonts","description":"Cascadia Code and Cascadia Mono, including the Nerd Font (NF) variants","installed":false})");
    // A hand-written record is enough to make a row count as installed; no other file of the
    // add-on has to exist. The expected text below also shows that "verified" is left out when
    // false, while "installed" is written even then.
    common::testing::WriteFile(manager.Dir("clink") + "/quilloven-addon.json", R"({"name":"clink","version":"1.0"})");
    rows = manager.List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(common::DumpJson(ToJson(rows[0])),
              R"({"name":"clink","description":"bash-style line editing, persistent history (Ctrl+R) and completion for cmd","installed":true,"version":"1.0","unsupported":true})");
    // A known row that this build cannot install gets a different error from a name that is not in
    // the catalogue.
    EXPECT_EQ(manager.Install("git", false).error().Message(), "git is for Windows only");
    EXPECT_EQ(manager.Install("frob", false).error().Message(), "unknown add-on \"frob\"");
    // Removal works for a row that cannot be installed here, and finds it without regard to case.
    EXPECT_TRUE(manager.Remove("CLINK"));
    EXPECT_FALSE(common::Exists(manager.Dir("clink")));
    EXPECT_EQ(manager.Remove("fonts").error().Message(), "fonts is not installed");
}

TEST_F(AddonsTest, InstallsVerifiedFontsThenUpdatesOnlyWhenNewer) {
    // The published digest is put in upper case to prove that the comparison ignores case, while
    // the manifest must still hold the lower-case form.
    std::string upper = HexDigest("sha256", archive);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Release("v2407.24", "sha256:" + upper);
    auto manifest = manager.Install("FONTS", false, Collect());
    ASSERT_TRUE(manifest) << manifest.error().Message();
    EXPECT_EQ(manifest->name, "fonts");
    EXPECT_TRUE(manifest->verified);
    EXPECT_EQ(manifest->sha256, HexDigest("sha256", archive));
    // The paths are those after the keep rule: "ttf/CascadiaMonoNF.TTF" loses its folder but keeps
    // the case of its extension.
    EXPECT_EQ(manifest->files, (std::vector<std::string>{"CascadiaCode.ttf", "CascadiaMonoNF.TTF"}));
    EXPECT_EQ(*common::ReadFile(manager.Dir("fonts") + "/CascadiaCode.ttf"), "code");
    EXPECT_FALSE(common::Exists(manager.Dir("fonts") + "/X.ttf"));
    EXPECT_EQ(lines, (std::vector<std::string>{"Looking up the latest microsoft/cascadia-code release...",
                                               "Downloading CascadiaCode-2407.24.zip (0.0 MB)...", "Checksum verified.",
                                               "Extracting...", "Installed fonts v2407.24."}));
    auto record = common::ReadFile(manager.Dir("fonts") + "/quilloven-addon.json");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->ends_with("\n"));
    EXPECT_TRUE(manifest->installed.ends_with("Z"));
    EXPECT_EQ(fixture.Hits("/dl/CascadiaCode-2407.24.zip"), 1);

    lines.clear();
    // With update set and an unchanged tag, the release is looked up but the archive is not
    // fetched, so the hit count stays at 1.
    auto same = manager.Install("fonts", true, Collect());
    ASSERT_TRUE(same);
    EXPECT_EQ(lines.back(), "fonts v2407.24 is already up to date.");
    EXPECT_EQ(fixture.Hits("/dl/CascadiaCode-2407.24.zip"), 1);
    ASSERT_TRUE(manager.Install("fonts", false));  // install downloads again
    EXPECT_EQ(fixture.Hits("/dl/CascadiaCode-2407.24.zip"), 2);

    // Nothing of the working names is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(manager.root)) {
        EXPECT_EQ(entry.path().filename(), "fonts");
    }
}

TEST_F(AddonsTest, ChecksumFilesAndMissingSums) {
    std::string sum = HexDigest("sha256", archive);
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> extra;
        bool verified;
    };
    // An asset named after the archive plus ".sha256" may hold a bare sum, but a general list must
    // name the file, since its sum could belong to another asset. In the third case the line "0000
    // x" has too few digits and is passed over in favour of the next one.
    for (const auto& test : std::vector<Case>{
             {"exact .sha256 file with a bare sum", {{"CascadiaCode-2407.24.zip.sha256", sum + "\n"}}, true},
             {"bare sum in checksums.txt needs the name", {{"checksums.txt", sum + "\n"}}, false},
             {"star before the name", {{"SHA256SUMS", "0000 x\n" + sum + " *CascadiaCode-2407.24.zip\n"}}, true},
             {"no sum at all", {}, false},
         }) {
        lines.clear();
        // The digest uses another algorithm, so it cannot serve as the SHA-256 sum and the lookup
        // has to fall back to the extra assets.
        Release("v1", "md5:abc", test.extra);
        auto manifest = manager.Install("fonts", false, Collect());
        ASSERT_TRUE(manifest) << test.name << ": " << manifest.error().Message();
        EXPECT_EQ(manifest->verified, test.verified) << test.name;
        if (!test.verified) {
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "Warning: the release publishes no checksum; installing unverified."),
                      lines.end())
                << test.name;
        }
    }
}

TEST_F(AddonsTest, MismatchKeepsTheInstalledCopy) {
    Release("v1", "");
    ASSERT_TRUE(manager.Install("fonts", false));
    // This sum is well formed but wrong, so the failure comes from comparing it and not from
    // reading it.
    Release("v2", "sha256:" + std::string(64, 'a'));
    auto failed = manager.Install("fonts", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "checksum mismatch for CascadiaCode-2407.24.zip: got " + HexDigest("sha256", archive) +
                                            ", want " + std::string(64, 'a'));
    // The old version survives because the new download is checked before it takes the place of
    // the installed folder.
    EXPECT_EQ(manager.Installed("fonts")->version, "v1");
    for (const auto& entry : std::filesystem::directory_iterator(manager.root)) {
        EXPECT_EQ(entry.path().filename(), "fonts");  // the download was deleted
    }

    // This failure comes one stage later: with no sum published the download is accepted, but the
    // keep rule drops its single entry. The installed copy must survive that too.
    fixture.Bytes("/dl/CascadiaCode-2407.24.zip", MakeZip({{"otf/X.otf", "x"}}));
    Release("v3", "");
    EXPECT_EQ(manager.Install("fonts", false).error().Message(), "the download contained no usable files");
    EXPECT_EQ(manager.Installed("fonts")->version, "v1");

    fixture.Status("/api/repos/microsoft/cascadia-code/releases/latest", 404);
    auto missing = manager.Install("fonts", false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().ends_with("/releases/latest: 404 Not Found")) << missing.error().Message();
}

TEST_F(AddonsTest, TheTokenGoesOnlyToTheAPIHost) {
    token = "secret-token";
    // The checksum asset adds a third kind of request, so the test covers the API lookup, the
    // checksum file and the archive.
    Release("v1", "", {{"checksums.txt", "none"}});
    ASSERT_TRUE(manager.Install("fonts", false));
    EXPECT_EQ(fixture.LastRequest("/api/repos/microsoft/cascadia-code/releases/latest").Header("Authorization"),
              "Bearer secret-token");
    EXPECT_EQ(fixture.LastRequest("/api/repos/microsoft/cascadia-code/releases/latest").Header("Accept"),
              "application/vnd.github+json");
    EXPECT_EQ(fixture.LastRequest("/dl/CascadiaCode-2407.24.zip").Header("Authorization"), "");
    EXPECT_EQ(fixture.LastRequest("/dl/checksums.txt").Header("Authorization"), "");
    EXPECT_EQ(fixture.LastRequest("/dl/CascadiaCode-2407.24.zip").Header("User-Agent"), "quilloven");

    // A path that only shares the API root's text is not under it.
    fixture.Text("/api-mirror/checksums.txt", "none");
    common::Json assets = common::Json::array();
    assets.push_back({{"name", "CascadiaCode-2407.24.zip"},
                      {"browser_download_url", fixture.URL("/dl/CascadiaCode-2407.24.zip")},
                      {"size", archive.size()}});
    // "/api-mirror" begins with the text "/api", so a plain prefix comparison would send the token
    // there. The document is built by hand because Release serves its extra assets under "/dl/".
    assets.push_back({{"name", "checksums.txt"}, {"browser_download_url", fixture.URL("/api-mirror/checksums.txt")}});
    fixture.Text("/api/repos/microsoft/cascadia-code/releases/latest",
                 common::DumpJson(common::Json{{"tag_name", "v2"}, {"assets", assets}}), "application/json");
    ASSERT_TRUE(manager.Install("fonts", false));
    // The hit count proves that the request was made; without it the empty header below could come
    // from a request that never happened.
    EXPECT_EQ(fixture.Hits("/api-mirror/checksums.txt"), 1);
    EXPECT_EQ(fixture.LastRequest("/api-mirror/checksums.txt").Header("Authorization"), "");
}

TEST(ExtractTest, HostileEntriesAreRefused) {
    TempFolder folder;
    struct Case {
        std::vector<ArchiveEntry> entries;
        std::string error;
    };
    // Paths are judged after backslashes become slashes, which is why the fifth error shows
    // "a/../../x". There the first ".." cancels "a" and the second would leave the destination.
    // The last case has nothing but a folder, and folders do not count as files.
    for (const auto& test : std::vector<Case>{
             {{{"../x", "x"}}, "refusing zip entry \"../x\""},
             {{{"/etc/x", "x"}}, "refusing zip entry \"/etc/x\""},
             {{{"a/../../x", "x"}}, "refusing zip entry \"a/../../x\""},
             {{{"C:x", "x"}}, "refusing zip entry \"C:x\""},
             {{{"a\\..\\..\\x", "x"}}, "refusing zip entry \"a/../../x\""},
             {{{"link", "/etc", 0777, ArchiveEntry::Type::Symlink}}, "refusing symlink entry \"link\""},
             {{{"dir/", "", 0755, ArchiveEntry::Type::Folder}}, "the download contained no usable files"},
         }) {
        std::string zip = folder / "a.zip";
        common::testing::WriteFile(zip, MakeZip(test.entries));
        // An unset keep rule lets every entry through to the path checks, so none of these is
        // skipped before it can be refused.
        auto extracted = Extract(zip, folder / "out", {});
        ASSERT_FALSE(extracted) << test.error;
        EXPECT_EQ(extracted.error().Message(), test.error);
    }
    common::testing::WriteFile(folder / "bad.zip", "not a zip");
    EXPECT_TRUE(Extract(folder / "bad.zip", folder / "out2", {}).error().Message().starts_with("opening the download: "));

    common::testing::WriteFile(folder / "ok.zip", MakeZip({{"d/", "", 0755, ArchiveEntry::Type::Folder},
                                                           {"d/f.txt", "hello", 04755}}));
    auto files = Extract(folder / "ok.zip", folder / "ok", {});
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(*files, std::vector<std::string>{"d/f.txt"});
    struct stat info{};
    ASSERT_EQ(::stat((folder / "ok/d/f.txt").c_str(), &info), 0);
    // The mask includes the setuid, setgid and sticky bits, so the entry's 04755 would be noticed
    // if its 04000 bit reached the disk.
    EXPECT_EQ(info.st_mode & 07777, 0644u);  // the archive's bits are not applied
}

TEST(ChecksumTest, FindChecksumTable) {
    std::string sum(64, 'A');
    // Hex digits are returned in lower case, but the asset name must match exactly, so "File.zip"
    // does not stand for "file.zip". Dropping one digit leaves 63, which is not a sum.
    EXPECT_EQ(FindChecksum(sum + "  file.zip\n", "file.zip", false), std::string(64, 'a'));
    EXPECT_EQ(FindChecksum(sum + " *file.zip", "file.zip", false), std::string(64, 'a'));
    EXPECT_EQ(FindChecksum(sum + "  File.zip", "file.zip", false), "");
    EXPECT_EQ(FindChecksum(sum, "file.zip", false), "");
    EXPECT_EQ(FindChecksum(sum, "file.zip", true), std::string(64, 'a'));
    EXPECT_EQ(FindChecksum(sum.substr(1) + "  file.zip", "file.zip", false), "");
    // The extension may be in either case while the folder must be "ttf" as written. A bare "ttf/"
    // has no file name left and is skipped.
    EXPECT_EQ(KeepTopLevelTTF("ttf/A.TTF"), "A.TTF");
    EXPECT_EQ(KeepTopLevelTTF("ttf/static/A.ttf"), "");
    EXPECT_EQ(KeepTopLevelTTF("TTF/A.ttf"), "");
    EXPECT_EQ(KeepTopLevelTTF("ttf/"), "");
}

}  // namespace
}  // namespace quilloven::addons
