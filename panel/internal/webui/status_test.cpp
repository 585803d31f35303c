// What the status document shows of each project folder (a WordPress site or
// not, the version it names, empty or not) is kept between polls; every change
// on disk shows in the very next status, through the route the page polls and
// through the agent tools, and an unchanged folder's files are not read again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "webui/api.hpp"
#include "webui/folder_facts.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeFolder;
using common::testing::TempFolder;
using common::testing::WriteFile;

constexpr long long kHour = 3600LL * 1'000'000'000;

std::string VersionFile(std::string_view version) { return "<?php\n$wp_version = '" + std::string(version) + "';\n"; }

// Over the file's bytes in place: same inode, and with the same length the
// same size too.
void WriteInPlace(const std::string& path, const std::string& text) {
    int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(descriptor);
}

void SetTimes(const std::string& path, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat StatOf(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

void Remove(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The read system calls this thread has made so far.
long ReadCalls() {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    long value = 0;
    while (io >> name >> value) {
        if (name == "syscr:") return value;
    }
    ADD_FAILURE() << "no syscr in /proc/thread-self/io";
    return 0;
}

class StatusFolders : public ::testing::Test {
protected:
    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    Server server;
    common::http::Router router;
    std::optional<testing::ToolBench> tools;

    void SetUp() override {
        WriteFile(manifest, R"(projects:
  site:
    root: www/site
    host: site.test
    php: "8.2"
  bare:
    root: www/bare
    host: bare.test
    php: "8.2"
  gone:
    root: www/gone
    host: gone.test
    php: "8.2"
)");
        MakeFolder(home / "www/site/wp-includes");
        WriteFile(home / "www/site/wp-includes/version.php", VersionFile("6.5.2"));
        MakeFolder(home / "www/bare");
        server.ManifestPath = manifest;
        router = server.Handler();
        tools.emplace(server);
    }
    void TearDown() override { SetFolderFactsClockForTesting(1, 0); }

    // "wordpress VERSION", "wordpress", "empty" or "files" as the route shows
    // the project; the agent tool must show the same.
    std::string Shown(const std::string& project) {
        auto response = router.Serve(common::http::Request::Make("GET", "/api/status", ""));
        EXPECT_EQ(response.status, 200) << response.body;
        const Json status = Json::parse(response.body);
        Json entry;
        for (const auto& candidate : status["projects"]) {
            if (candidate.value("name", "") == project) entry = candidate;
        }
        if (!entry.is_object()) return "<not shown>";
        std::string shown;
        if (entry["wordpress"].get<bool>()) {
            shown = "wordpress";
            if (entry.contains("wordpressVersion")) shown += " " + entry["wordpressVersion"].get<std::string>();
        }
        shown += entry["empty"].get<bool>() ? (shown.empty() ? "empty" : " empty") : "";
        if (shown.empty()) shown = "files";

        auto record = tools->Call("get_project", Json{{"name", project}});
        EXPECT_TRUE(record) << testing::ErrorText(record);
        if (record) {
            EXPECT_EQ((*record)["wordpress"], entry["wordpress"]) << project;
            const Json& shown_version = (*record)["wordpressVersion"];  // null when empty
            EXPECT_EQ(shown_version.is_string() ? shown_version.get<std::string>() : "",
                      entry.value("wordpressVersion", ""))
                << project;
            EXPECT_EQ((*record)["empty"], entry["empty"]) << project;
        }
        return shown;
    }
};

// Each fact is read as if long after the folder last changed, so only what
// proves it unchanged (identity, type, size, times) can keep it; a kept copy
// that missed a change would show the state before it.
TEST_F(StatusFolders, EveryChangeShowsInTheNextStatus) {
    SetFolderFactsClockForTesting(1, kHour);
    const std::string version = home / "www/site/wp-includes/version.php";
    const std::string bare = home / "www/bare";
    struct Step {
        std::string what;
        std::string project;
        std::function<void()> change;
        std::string shown;
    };
    const std::vector<Step> steps = {
        {"the version file rewritten in place, same size", "site", [&] { WriteInPlace(version, VersionFile("6.5.3")); },
         "wordpress 6.5.3"},
        {"the same again with its modification time set back", "site",
         [&] {
             const struct stat before = StatOf(version);
             WriteInPlace(version, VersionFile("6.5.4"));
             SetTimes(version, before);
         },
         "wordpress 6.5.4"},
        {"the version file replaced by a new one of the same size and times", "site",
         [&] {
             const struct stat before = StatOf(version);
             WriteFile(version + ".new", VersionFile("6.5.5"));
             SetTimes(version + ".new", before);
             ASSERT_EQ(std::rename((version + ".new").c_str(), version.c_str()), 0);
         },
         "wordpress 6.5.5"},
        {"wp-includes turned into a link to another copy", "site",
         [&] {
             WriteFile(home / "www/elsewhere/version.php", VersionFile("6.4.1"));
             Remove(home / "www/site/wp-includes");
             ASSERT_EQ(::symlink((home / "www/elsewhere").c_str(), (home / "www/site/wp-includes").c_str()), 0);
         },
         "wordpress 6.4.1"},
        {"the version file removed", "site", [&] { Remove(home / "www/elsewhere/version.php"); }, "files"},
        {"a version file naming no version", "site", [&] { WriteFile(home / "www/elsewhere/version.php", "<?php\n"); },
         "wordpress"},
        {"a folder where the version file was", "site",
         [&] {
             Remove(home / "www/elsewhere/version.php");
             MakeFolder(home / "www/elsewhere/version.php");
         },
         "files"},

        {"a hidden file added to the empty folder", "bare", [&] { WriteFile(bare + "/.keep", ""); }, "empty"},
        {"a file added", "bare", [&] { WriteFile(bare + "/index.php", "<?php\n"); }, "files"},
        {"the file removed", "bare", [&] { Remove(bare + "/index.php"); }, "empty"},
        {"a file added and the folder's times set back", "bare",
         [&] {
             const struct stat before = StatOf(bare);
             WriteFile(bare + "/index.php", "<?php\n");
             SetTimes(bare, before);
         },
         "files"},
        {"the file renamed to a hidden name", "bare",
         [&] { ASSERT_EQ(std::rename((bare + "/index.php").c_str(), (bare + "/.index.php").c_str()), 0); }, "empty"},
        {"the folder replaced by one holding a file", "bare",
         [&] {
             WriteFile(home / "www/full/index.php", "<?php\n");
             Remove(bare);
             ASSERT_EQ(std::rename((home / "www/full").c_str(), bare.c_str()), 0);
         },
         "files"},
        {"the folder replaced by a link to an empty one", "bare",
         [&] {
             MakeFolder(home / "www/hollow");
             Remove(bare);
             ASSERT_EQ(::symlink((home / "www/hollow").c_str(), bare.c_str()), 0);
         },
         "empty"},
        {"a file added through the link", "bare", [&] { WriteFile(home / "www/hollow/a.txt", "a"); }, "files"},
        {"the link removed", "bare", [&] { Remove(bare); }, "empty"},

        {"the missing folder made with a site in it", "gone",
         [&] { WriteFile(home / "www/gone/wp-includes/version.php", VersionFile("6.3.0")); }, "wordpress 6.3.0"},
        {"the site's folder replaced by a plain file", "gone",
         [&] {
             Remove(home / "www/gone");
             WriteFile(home / "www/gone", "not a folder");
         },
         "files"},
    };
    ASSERT_EQ(Shown("site"), "wordpress 6.5.2");
    ASSERT_EQ(Shown("bare"), "empty");
    ASSERT_EQ(Shown("gone"), "empty");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Polled twice before the change, so what is shown is a kept copy;
        // and a clock tick apart from it, as a file system whose clock is
        // coarser than this machine's stamps a change.
        Shown(step.project);
        Shown(step.project);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        step.change();
        EXPECT_EQ(Shown(step.project), step.shown);
    }
}

// Each project's folder is worked out once for the manifest and kept: a
// root named anew in the manifest (the same number of projects, the same
// roots in other places) and another home each show in the next status.
TEST_F(StatusFolders, EachProjectShowsTheFolderItsManifestNamesNow) {
    SetFolderFactsClockForTesting(1, kHour);
    auto roots = [&](const std::string& site, const std::string& bare) {
        WriteFile(manifest, "projects:\n  site:\n    root: " + site + "\n    host: site.test\n    php: \"8.2\"\n" +
                                "  bare:\n    root: " + bare + "\n    host: bare.test\n    php: \"8.2\"\n");
    };
    struct Step {
        std::string site_root, bare_root;
        std::string site_shown, bare_shown;
    };
    const std::vector<Step> steps = {
        {"www/site", "www/bare", "wordpress 6.5.2", "empty"},
        {"www/bare", "www/site", "empty", "wordpress 6.5.2"},  // the same roots, swapped
        {home / "www/site/", "www/site", "wordpress 6.5.2", "wordpress 6.5.2"},
        {"www/./bare", "www/site", "empty", "wordpress 6.5.2"},
        {"www/gone", "www/site", "empty", "wordpress 6.5.2"},
        {"www/site", "www/bare", "wordpress 6.5.2", "empty"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.site_root + " " + step.bare_root);
        Shown("site");
        roots(step.site_root, step.bare_root);
        EXPECT_EQ(Shown("site"), step.site_shown);
        EXPECT_EQ(Shown("bare"), step.bare_shown);
    }

    // The same manifest text in another home names that home's folders.
    TempFolder other;
    const std::string other_manifest = other / "config/tamberlode.yaml";
    WriteFile(other_manifest, common::ReadFile(manifest).value());
    WriteFile(other / "www/bare/index.php", "<?php\n");
    Server other_server;
    other_server.ManifestPath = other_manifest;
    auto other_router = other_server.Handler();
    for (int poll = 0; poll < 2; ++poll) {
        auto response = other_router.Serve(common::http::Request::Make("GET", "/api/status", ""));
        ASSERT_EQ(response.status, 200) << response.body;
        const Json status = Json::parse(response.body);
        ASSERT_EQ(status["projects"].size(), 2u);
        for (const auto& entry : status["projects"]) {
            SCOPED_TRACE(entry.dump());
            EXPECT_FALSE(entry["wordpress"].get<bool>());
            EXPECT_EQ(entry["empty"].get<bool>(), entry["name"] == "site");
        }
        EXPECT_EQ(Shown("site"), "wordpress 6.5.2");
        EXPECT_EQ(Shown("bare"), "empty");
    }
}

// A pin's pool and an installed version's own pool are separate processes:
// the version's row runs when either runs, a project only when its own pin's
// pool runs (and Caddy).
TEST_F(StatusFolders, EachProjectRunsWithItsOwnPinsPool) {
    TempFolder php_root;
    MakeFolder(php_root / "8.2.7");
    common::testing::ScopedEnv php_env("TAMBERLODE_PHP_ROOT", php_root.path());
    WriteFile(manifest, "projects:\n  branch:\n    root: www/site\n    host: branch.test\n    php: \"8.2\"\n"
                        "  exact:\n    root: www/bare\n    host: exact.test\n    php: \"8.2.7\"\n");
    for (const char* pool : {"caddy", "php-8.2"}) {
        ASSERT_TRUE(proc::WritePIDs(paths::PIDFile(manifest, pool), {{.pid = ::getpid()}})) << pool;
    }
    auto response = router.Serve(common::http::Request::Make("GET", "/api/status", ""));
    ASSERT_EQ(response.status, 200) << response.body;
    const Json status = Json::parse(response.body);
    ASSERT_EQ(status["projects"].size(), 2u) << status.dump();
    EXPECT_EQ(status["projects"][0]["name"], "branch");
    EXPECT_TRUE(status["projects"][0]["running"].get<bool>()) << status.dump();
    EXPECT_FALSE(status["projects"][1]["running"].get<bool>()) << "php-8.2.7 does not run: " << status.dump();
    EXPECT_EQ(status["php"], Json::parse(R"([{"version":"8.2.7","running":true}])"));
}

// Changes right after a poll may get the very times the poll saw from a file
// system whose clock is coarse (taken to the second here); a fact read that
// close to its file's last change is read again until the file has settled.
TEST_F(StatusFolders, ChangesCloserThanTheClockAreSeen) {
    SetFolderFactsClockForTesting(1'000'000'000, 0);
    const std::string version = home / "www/site/wp-includes/version.php";
    const std::string added = home / "www/bare/index.php";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string next = round % 2 == 0 ? "6.5.3" : "6.5.2";
        WriteInPlace(version, VersionFile(next));
        ASSERT_EQ(Shown("site"), "wordpress " + next);
        WriteFile(added, "<?php\n");
        ASSERT_EQ(Shown("bare"), "files");
        Remove(added);
        ASSERT_EQ(Shown("bare"), "empty");
    }
}

// Polls of unchanged WordPress folders read none of their files: each is
// stated, not opened and read.
TEST_F(StatusFolders, UnchangedSitesAreNotReadAgain) {
    SetFolderFactsClockForTesting(1, kHour);
    std::string projects = "projects:\n";
    constexpr int kSites = 40;
    for (int i = 0; i < kSites; ++i) {
        const std::string name = "site" + std::to_string(i);
        projects += "  " + name + ":\n    root: www/" + name + "\n    host: " + name + ".test\n    php: \"8.2\"\n";
        WriteFile(home / ("www/" + name + "/wp-includes/version.php"), VersionFile("6.5." + std::to_string(i)));
    }
    WriteFile(manifest, projects);
    auto poll = [&] {
        const long before = ReadCalls();
        auto response = router.Serve(common::http::Request::Make("GET", "/api/status", ""));
        EXPECT_EQ(response.status, 200);
        auto status = Json::parse(response.body);
        EXPECT_EQ(status["projects"].size(), static_cast<size_t>(kSites));
        for (const auto& entry : status["projects"]) {
            EXPECT_EQ(entry.value("wordpressVersion", ""), "6.5." + entry["name"].get<std::string>().substr(4));
        }
        return ReadCalls() - before;
    };
    const long first = poll();
    EXPECT_GE(first, kSites);  // each version file read once
    const long again = poll();
    EXPECT_LT(again, kSites / 4) << "the first poll made " << first;  // the pid files and the like, not the sites
}

// The route writes the document's text directly; it must be, byte for byte,
// the text of the document the agent tools build, whatever the manifest's
// texts hold and whatever the folders hold at the time.
TEST_F(StatusFolders, RouteTextIsTheDocumentsText) {
    MakeFolder(home / "www/files");
    WriteFile(home / "www/files/index.php", "<?php\n");
    MakeFolder(home / "www/odd/wp-includes");
    WriteFile(home / "www/odd/wp-includes/version.php", VersionFile("6.5\"\\\x01\xC3"));
    auto loaded = manifest::Load(manifest);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    struct Case {
        std::string label;
        std::map<std::string, manifest::Project> projects;
    };
    auto project = [](std::string root, std::string host, std::vector<std::string> aliases, std::string php,
                      std::string node, std::string preset) {
        manifest::Project made;
        made.root = std::move(root);
        made.host = std::move(host);
        made.aliases = std::move(aliases);
        made.php = std::move(php);
        made.node = std::move(node);
        made.preset = std::move(preset);
        return made;
    };
    const std::vector<Case> cases = {
        {"no projects", {}},
        {"the fixture", loaded->projects},
        {"aliases, node, a plain folder and an odd version file",
         {{"a", project("www/files", "a.test", {"b.test", "c.test"}, "8.2", "20", "laravel")},
          {"odd", project("www/odd", "odd.test", {}, "8.3", "", "wordpress")},
          {"site", project("www/site", "site.test", {"www.site.test"}, "8.2", "", "")}}},
        {"texts to escape or replace",
         {{"q\"b\\s", project("www/site", "h\"ost\n.test", {"\xFF\xFE", "caf\xC3\xA9.test", "\t<script>"}, "8.\x7F",
                               "1\x1B[31m", "\xE2\x80\xAE" "evil")},
          {"\xC3\x28", project("/absolute/../gone", "", {""}, "", "\xED\xA0\x80", "p\xF0\x9F\x98\x80")},
          {std::string("a\0b", 3), project("www/../www/bare", std::string("nul\0host.test", 13), {}, "8.2", "", "")}}},
    };
    for (const auto& [label, projects] : cases) {
        manifest::Manifest changed = *loaded;
        changed.projects = projects;
        EXPECT_EQ(BuildStatusText(changed), common::DumpJson(BuildStatus(changed))) << label;
    }

    // Through the route, with the folders changing between polls.
    auto routeText = [&] {
        auto response = router.Serve(common::http::Request::Make("GET", "/api/status", ""));
        EXPECT_EQ(response.status, 200) << response.body;
        return response.body;
    };
    auto documentText = [&] { return common::DumpJson(BuildStatus(*manifest::Load(manifest))) + "\n"; };
    EXPECT_EQ(routeText(), documentText());
    Remove(home / "www/site");
    MakeFolder(home / "www/gone/wp-includes");
    WriteFile(home / "www/gone/wp-includes/version.php", VersionFile("6.6"));
    const std::string after = routeText();
    EXPECT_EQ(after, documentText());
    EXPECT_NE(after.find("\"wordpressVersion\":\"6.6\""), std::string::npos) << after;
}

}  // namespace
}  // namespace tamberlode::webui
