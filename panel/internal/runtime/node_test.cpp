// Node.js releases against a fixture index, and a real install of Debian's
// own node packed in the release layout.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "shim/shim.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::HexDigest;
using common::http::testing::MakeTarGz;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using namespace std::chrono_literals;


// Gives midnight UTC at the start of the day, since sys_days carries no time of day. A test can
// therefore set the clock exactly on an end-of-life date.
std::chrono::system_clock::time_point Day(int year, unsigned month, unsigned day) {
    return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)});
}

// The braces fill nodeIndexEntry in field order. Versions keep the leading "v" that the index
// uses, while results are expected without it.
nodeIndexEntry Entry(std::string version, std::string lts, std::vector<std::string> files) {
    return {std::move(version), std::move(lts), std::move(files)};
}

// Calls the steps directly, without a server or the shared clock: the date, system, processor and
// Rosetta flag are all passed in.
TEST(NodeReleasesTest, OfferedMajorsBuildsAndEndOfLife) {
    // v25 has just a pre-release and v19 just a Windows build, so neither major can be offered on
    // a Mac. v22 appears twice to show that one version per major comes out, and "vbad" must be
    // passed over without an error.
    const std::vector<nodeIndexEntry> index = {
        Entry("v25.0.0-rc.1", "", {"osx-arm64-tar"}), Entry("v24.1.0", "", {"osx-arm64-tar", "linux-x64"}),
        Entry("v23.11.0", "", {"osx-arm64-tar"}),      Entry("v22.12.0", "Jod", {"osx-arm64-tar"}),
        Entry("v22.11.0", "Jod", {"osx-arm64-tar"}),   Entry("v21.7.3", "", {"osx-x64-tar"}),
        Entry("v20.18.1", "Iron", {"osx-arm64-tar"}),  Entry("v19.9.0", "", {"win-x64-zip"}),
        Entry("v18.20.5", "Hydrogen", {"osx-x64-tar"}), Entry("v9.11.2", "", {"osx-arm64-tar"}),
        Entry("vbad", "", {"osx-arm64-tar"}),
    };
    // v23 has ended and has no LTS name, so it is left out. v20 has also ended but has one, so it
    // stays with eol set. v24 and v21 are absent here and v18 has an unreadable date; none of the
    // three is reported as ended.
    NodeSchedule schedule = std::map<std::string, std::string>{
        {"v23", "2025-06-01"}, {"v20", "2026-04-30"}, {"v22", "2027-04-30"}, {"v18", "not a date"}};
    // The last argument says that Rosetta is not installed. Majors 21 and 18 have only an Intel
    // build, so they are still listed, but as emulated and with the reason they are blocked.
    auto releases = buildNodeReleases(index, schedule, Day(2026, 6, 1), "darwin", "arm64", false);
    std::vector<NodeRelease> expected = {
        {24, "24.1.0", "", false, false, ""},
        {22, "22.12.0", "Jod", false, false, ""},
        {21, "21.7.3", "", false, true, "Needs Rosetta: run softwareupdate --install-rosetta"},
        {20, "20.18.1", "Iron", true, false, ""},
        {18, "18.20.5", "Hydrogen", false, true, "Needs Rosetta: run softwareupdate --install-rosetta"},
    };
    EXPECT_EQ(releases, expected);
    // Major 21 has no LTS name but is emulated and blocked, and major 24 is none of these.
    // Together they show that optional keys are left out, not written as empty or false.
    common::Json json = releases[2];
    EXPECT_EQ(json.dump(), R"({"major":21,"version":"21.7.3","eol":false,"emulated":true,"blocked":"Needs Rosetta: run softwareupdate --install-rosetta"})");
    EXPECT_EQ(common::Json(releases[0]).dump(), R"({"major":24,"version":"24.1.0","eol":false})");

    // This platform: only the native linux build counts, nothing is emulated.
    auto here = buildNodeReleases(index, std::nullopt, Day(2026, 6, 1), "linux", "x64", false);
    // v24.1.0 is the one entry listing linux-x64. Majors without a native build disappear here
    // instead of being listed as blocked. The assertion stops the test before here[0] could be
    // read from an empty list.
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].version, "24.1.0");

    // Without a schedule: the newest major when odd and the three newest even ones.
    auto eol = nodeEOLFunc({25, 24, 23, 22, 21, 20, 18}, std::nullopt, Day(2026, 1, 1));
    std::vector<int> supported;
    for (int major : {25, 24, 23, 22, 21, 20, 18}) {
        if (!eol(major)) supported.push_back(major);
    }
    // 25 is the newest major and odd; 24, 22 and 20 are the three newest even ones. 23 and 21 are
    // odd but not the newest, and 18 is the fourth even one.
    EXPECT_EQ(supported, (std::vector<int>{25, 24, 22, 20}));
    // The end day itself still counts as supported until it begins.
    auto scheduled = nodeEOLFunc({20}, NodeSchedule(std::map<std::string, std::string>{{"v20", "2026-04-30"}}), Day(2026, 4, 30));
    // Here now and the end date are the same instant, so this pins the comparison at equality:
    // reaching the date is not yet being past it.
    EXPECT_FALSE(scheduled(20));

    // The pre-release is the only entry of major 25, and it does not count, so the answer is empty
    // rather than "25.0.0-rc.1".
    EXPECT_EQ(latestOfMajor(index, "25"), "");
    EXPECT_EQ(latestOfMajor(index, "22"), "22.12.0");
    // Index tokens and archive names differ: "osx" becomes "darwin", the "-tar" or "-zip" ending
    // turns into the file extension, and a Linux token has no such ending. A token outside the
    // known forms is an error, not a guessed name.
    EXPECT_EQ(nodeArchive("20.1.0", "osx-arm64-tar").value_or(""), "node-v20.1.0-darwin-arm64.tar.gz");
    EXPECT_EQ(nodeArchive("20.1.0", "linux-x64").value_or(""), "node-v20.1.0-linux-x64.tar.gz");
    EXPECT_EQ(nodeArchive("20.1.0", "win-x64-zip").value_or(""), "node-v20.1.0-win-x64.zip");
    EXPECT_EQ(nodeArchive("20.1.0", "aix-ppc64").error().Message(), "unknown Node.js build \"aix-ppc64\"");
    // This holds for a linux/x64 build of the tests. The install tests below depend on it too, as
    // their fixtures serve linux-x64 archives.
    EXPECT_EQ(NodeSystem(), "linux");
    EXPECT_EQ(NodeProcessor(), "x64");
}

// Gives each test its own home folder, server and adjustable clock. The index cache and the clock
// function live outside the fixture, so they have to be reset around each test.
class NodeInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetNodeIndexCache();
        SetNodeClock([this] { return now; });
    }
    // The clock function captures this fixture, which is destroyed soon after TearDown, so it must
    // be taken out first. Clearing the cache keeps this test's index from answering the next one.
    void TearDown() override {
        SetNodeClock({});
        ResetNodeIndexCache();
    }

    // Members are built in the order declared: the folder must exist before the variable that
    // names it, and the server before the endpoints that take its address.
    TempFolder home;
    ScopedEnv home_variable{"TAMBERLODE_HOME", home.path()};
    FixtureServer server;
    ScopedEndpoints endpoints{[this](Endpoints& e) {
        e.node_dist = server.URL("/node/dist");
        e.node_schedule = server.URL("/raw/nodejs/Release/main/schedule.json");
    }};
    // The clock function reads this member at each call, so adding seconds to it ages the cache
    // without any waiting.
    std::chrono::system_clock::time_point now = Day(2026, 6, 1);
    std::vector<std::string> lines;
    // Stores a copy of each line, because a string_view need not stay valid after the call
    // returns.
    Progress progress = [this](std::string_view line) { lines.emplace_back(line); };

    std::string root() { return home / "bin/node"; }
    // Nothing but finished version folders under the root.
    std::vector<std::string> RootEntries() {
        std::vector<std::string> names;
        // Before a first install the root may not exist, and directory_iterator would throw on it.
        // A missing root counts as empty, which the failure test relies on.
        if (!common::IsDir(root())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(root())) names.push_back(entry.path().filename());
        // Directory iteration has no fixed order, so sorting is needed for comparing with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(NodeInstallTest, IndexIsCachedForTenMinutes) {
    server.Text("/node/dist/index.json", R"([{"version":"v22.1.0","lts":"Jod","files":["linux-x64"]}])");
    ASSERT_TRUE(LatestNodeOfMajor({}, "22"));
    // 599 seconds is just inside the ten minutes. The hit count shows that the second answer came
    // from the cache.
    now += 599s;
    EXPECT_EQ(LatestNodeOfMajor({}, "22").value_or(""), "22.1.0");
    EXPECT_EQ(server.Hits("/node/dist/index.json"), 1);
    // The list is now 601 seconds old, just past the limit, so the next call fetches again and
    // sees the newer release.
    now += 2s;
    server.Text("/node/dist/index.json", R"([{"version":"v22.2.0","lts":"Jod","files":["linux-x64"]}])");
    EXPECT_EQ(LatestNodeOfMajor({}, "22").value_or(""), "22.2.0");
    EXPECT_EQ(server.Hits("/node/dist/index.json"), 2);

    // A failed fetch keeps the old list but does not use it.
    now += 601s;
    server.Status("/node/dist/index.json", 500);
    EXPECT_FALSE(LatestNodeOfMajor({}, "22"));
    // The clock has not moved since the failed fetch, yet this call reaches the server again: a
    // failure is not cached. The lone brace arrives with a good status but is not valid JSON, so
    // the error comes from parsing.
    server.Text("/node/dist/index.json", "{");
    auto bad = LatestNodeOfMajor({}, "22");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("parsing Node.js release index: "));

    // The schedule is optional: without it the fixed rule applies.
    server.Text("/node/dist/index.json", R"([{"version":"v23.0.0","lts":false,"files":["linux-x64"]},
        {"version":"v22.1.0","lts":"Jod","files":["linux-x64"]}])");
    // No schedule is being served yet. By the fixed rule 23 is supported as the newest odd major
    // and 22 as an even one, so both are offered.
    auto offered = AvailableNodeReleases({});
    ASSERT_TRUE(offered) << offered.error().Message();
    ASSERT_EQ(offered->size(), 2u);
    // The clock stands still here as well, so a missing schedule is not remembered either. With
    // its end date known, 23 is past it and has no LTS name, which leaves only 22.
    server.Text("/raw/nodejs/Release/main/schedule.json", R"({"v23": {"start": "2024-10-16", "end": "2025-06-01"}})");
    offered = AvailableNodeReleases({});
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->size(), 1u);
    EXPECT_EQ((*offered)[0].major, 22);
}

TEST_F(NodeInstallTest, CallersArrivingTogetherShareOneFetch) {
    // The slow answer keeps the first fetch running while the other callers arrive. With an
    // instant one, later callers could simply find a filled cache and the sharing would go
    // untested.
    server.Slow("/node/dist/index.json", R"([{"version":"v22.1.0","lts":"Jod","files":["linux-x64"]}])", 100ms, 16);
    std::vector<std::string> answers(4);
    {
        // Leaving this scope destroys the jthreads, which joins them, so all answers are written
        // before they are compared. Each thread writes only its own element and the vector never
        // grows, so no lock is needed.
        std::vector<std::jthread> callers;
        for (auto& answer : answers) {
            callers.emplace_back([&answer] { answer = LatestNodeOfMajor({}, "22").value_or("failed"); });
        }
    }
    EXPECT_EQ(answers, std::vector<std::string>(4, "22.1.0"));
    EXPECT_EQ(server.Hits("/node/dist/index.json"), 1);
}

TEST_F(NodeInstallTest, InstallsDebiansNodeInTheReleaseLayout) {
    // The archive is packed from the node found on this machine so that the installed program can
    // really run. Without one the test is skipped, not failed.
    auto real = common::RunProcess({.argv = {"node", "--version"}, .timeout = 10s});
    if (!real || !real->Success()) GTEST_SKIP() << "no node on this machine";
    // Turns output such as "v20.11.1\n" into "20.11.1"; the index, archive name and folder below
    // are all built from it.
    std::string version = std::string(common::TrimSpace(real->output)).substr(1);
    const std::string top = "node-v" + version + "-linux-x64";
    const std::string archive_name = top + ".tar.gz";
    const std::string archive = MakeTarGz({{top + "/", "", 0755, ArchiveEntry::Type::Folder},
                                           {top + "/bin/node", common::ReadFile(common::LookPath("node")).value_or(""), 0755},
                                           {top + "/LICENSE", "MIT", 0644}});
    // Doubled braces are literal ones for fmt. The v99 pre-release comes first to show that it is
    // not taken as the newest, and the local version gets an LTS name because an empty request
    // asks for the newest LTS.
    const std::string index = fmt::format(
        R"([{{"version":"v99.0.0-rc.1","lts":false,"files":["linux-x64"]}},
            {{"version":"v{}","lts":"Iron","files":["linux-x64","osx-arm64-tar"]}},
            {{"version":"v19.9.0","lts":false,"files":["osx-arm64-tar"]}}])",
        version);
    server.Text("/node/dist/index.json", index);
    const std::string folder = "/node/dist/v" + version + "/";
    server.Bytes(folder + archive_name, archive);
    // The first line carries another archive's digest, so the install succeeds only if the line is
    // found by file name.
    server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", "x") + "  node-v" + version + "-darwin-arm64.tar.gz\n" + HexDigest("sha256", archive) + "  " +
                                               archive_name + "\n");

    auto installed = InstallNode("", progress);
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(*installed, version);
    // The order matters: the checksum is verified before anything is extracted.
    EXPECT_EQ(lines, (std::vector<std::string>{"Looking up Node.js releases...", "Downloading " + archive_name + "...",
                                               "Verifying checksum...", "Extracting to " + root() + "/" + version + "..."}));
    // What the node shim runs outside any project: the newest installed version.
    auto command = shim::Prepare("node", {"--version"});
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->executable, root() + "/" + version + "/bin/node");
    auto ran = common::RunProcess({.argv = command->argv, .environment = command->environment, .timeout = 20s});
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->output, "v" + version + "\n") << ran->error_output;
    // The archive's top folder is not kept, and no temporary folder remains beside the version
    // folder.
    EXPECT_EQ(RootEntries(), std::vector<std::string>{version});

    // Installing the same version again (here by its bare major) replaces its
    // files in place and keeps what the user added to the folder. The release
    // is now a small one of the same version, so the 100 MB program is packed,
    // fetched and unpacked once per run, not twice.
    const std::string again = MakeTarGz({{top + "/", "", 0755, ArchiveEntry::Type::Folder},
                                         {top + "/bin/node", "#!/bin/sh\necho v" + version + " again\n", 0755},
                                         {top + "/LICENSE", "MIT", 0644}});
    server.Bytes(folder + archive_name, again);
    server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", again) + "  " + archive_name + "\n");
    // The tool file is not in the archive and must survive. The half-written program is, and must
    // be replaced, as after an interrupted install.
    common::testing::WriteFile(root() + "/" + version + "/lib/node_modules/tool/index.js", "user's own\n");
    common::testing::WriteFile(root() + "/" + version + "/bin/node", "half-written", 0755);
    EXPECT_EQ(InstallNode(proc::NodeMajor(version), {}).value_or(""), version);
    EXPECT_EQ(common::ReadFile(root() + "/" + version + "/lib/node_modules/tool/index.js").value_or(""), "user's own\n");
    // Only the small script prints "again", so this output proves that bin/node was replaced and
    // is executable.
    ran = common::RunProcess({.argv = {root() + "/" + version + "/bin/node", "--version"}, .timeout = 20s});
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->output, "v" + version + " again\n");
    EXPECT_EQ(RootEntries(), std::vector<std::string>{version});
}

TEST_F(NodeInstallTest, FailuresLeaveNoVersionFolderBehind) {
    const std::string version = "20.11.1";
    const std::string top = "node-v20.11.1-linux-x64";
    const std::string archive_name = top + ".tar.gz";
    // This content never has to run, since each case fails before the program could be started.
    const std::string archive = MakeTarGz({{top + "/bin/node", std::string(200000, 'n'), 0755}});
    server.Text("/node/dist/index.json", R"([{"version":"v21.0.0-rc.1","lts":false,"files":["linux-x64"]},
        {"version":"v20.11.1","lts":"Iron","files":["linux-x64"]},
        {"version":"v19.9.0","lts":false,"files":["osx-arm64-tar"]}])");
    const std::string folder = "/node/dist/v20.11.1/";

    // The expected error is only a prefix, because the rest can hold the server's address or
    // digests.
    struct Case {
        std::string label;
        std::string requested;
        std::function<void()> arrange;
        std::string error;  // prefix
    };
    // The cases run in order against one server, and what one arranges stays for the next: "no
    // line for the archive" still uses the archive served by "wrong digest". "20.11" is well
    // formed but is neither a major nor an exact version, so it fails at the index. The NUL case
    // passes its length, as the string would otherwise end at the NUL.
    std::vector<Case> cases = {
        {"leading v", "v20", [] {}, "invalid Node.js version \"v20\""},
        {"letters", "20.x", [] {}, "invalid Node.js version \"20.x\""},
        {"climbing", "../20", [] {}, "invalid Node.js version \"../20\""},
        {"four parts", "20.11.1.1", [] {}, "invalid Node.js version \"20.11.1.1\""},
        {"line feed", "20\n", [] {}, "invalid Node.js version \"20\\n\""},
        {"command", "20;rm", [] {}, "invalid Node.js version \"20;rm\""},
        {"NUL", std::string("20\0", 3), [] {}, "invalid Node.js version \"20\\x00\""},
        {"huge", std::string(1 << 20, '9'), [] {}, "invalid Node.js version \"999"},
        {"pre-release", "21.0.0-rc.1", [] {}, "invalid Node.js version \"21.0.0-rc.1\""},
        {"major and minor", "20.11", [] {}, "Node.js 20.11 not found in the release index"},
        {"pre-release major", "21", [] {}, "Node.js 21 not found in the release index"},
        {"no build here", "19", [] {}, "Node.js 19.9.0 has no build for linux/x64"},
        {"wrong digest",
         "20",
         [&] {
             server.Bytes(folder + archive_name, archive);
             server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", "other") + "  " + archive_name + "\n");
         },
         "checksum mismatch: got "},
        {"no line for the archive",
         "20",
         [&] { server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", archive) + "  node-v20.11.1-linux-arm64.tar.gz\n"); },
         "no checksum found for " + archive_name},
        {"no SHASUMS256.txt", "20", [&] { server.Remove(folder + "SHASUMS256.txt"); },
         "downloading the checksums of Node.js 20.11.1: fetching "},
        {"truncated archive",
         "20",
         [&] {
             // The checksum line is right again, so the failure has to come from the transfer,
             // which delivers half of the announced bytes.
             server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", archive) + "  " + archive_name + "\n");
             server.Truncated(folder + archive_name, archive.substr(0, archive.size() / 2), archive.size());
         },
         "downloading Node.js 20.11.1: reading response from "},
        {"archive escaping its folder",
         "20",
         [&] {
             // The digest matches this archive, so verification passes and the extraction itself
             // has to refuse the entry.
             std::string hostile = MakeTarGz({{top + "/../../../escaped", "x", 0644}});
             server.Bytes(folder + archive_name, hostile);
             server.Text(folder + "SHASUMS256.txt", HexDigest("sha256", hostile) + "  " + archive_name + "\n");
         },
         "tar entry escapes destination: "},
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.label);
        item.arrange();
        auto result = InstallNode(item.requested, {});
        // Stops the whole test if an install succeeds, as there would be no error to read below.
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().Message().starts_with(item.error)) << result.error().Message();
        EXPECT_TRUE(RootEntries().empty()) << common::Join(RootEntries(), ", ");
    }
    // Counted from a folder directly under the root, the entry would land in the home folder if
    // the archive's top folder is dropped first, and in bin if it is not. Both places are checked.
    EXPECT_FALSE(common::Exists(home / "escaped"));
    EXPECT_FALSE(common::Exists(home / "bin/escaped"));
}

}  // namespace
}  // namespace tamberlode::runtime
