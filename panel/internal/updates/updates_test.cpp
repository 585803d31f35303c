// The Updates panel's rows over a home of the test: components installed or
// missing (the distribution's Caddy, MariaDB and Redis where they are
// installed, small stand-ins for the others), a Homebrew stand-in with its
// PHP tap, and the release feeds and update service served on loopback.
#include "updates/updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::updates {
namespace {

using common::http::testing::FixtureServer;
using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The keys of the checker table, written out because Names leaves four of them out on Linux. A new
// entry also needs a line in wants, where at() throws for a missing key.
constexpr std::string_view kTableNames[] = {"caddy",   "mariadb", "phpmyadmin", "mailpit",  "redis",
                                            "cloudflared", "cmder", "quilloven", "composer"};

// A home whose every component root lies in the test's folder, a search path
// that finds nothing, no Homebrew, and the feeds on the fixture server.
class Updates : public ::testing::Test {
protected:
    // The members are set up before this body runs, so the environment and the endpoints already
    // point into the test's folder and server.
    Updates() {
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
        // Only a version, without a service address or key: the program row counts as not
        // configured until a test sets more.
        SetSelfUpdateSettings(selfupdate::Settings{.version = "0.17.0"});
        runtime::ResetNodeIndexCache();
        MakeFolder(temp_ / "empty-path");
        // Only the PHP and Node.js roots exist at first. The other components have no folder yet
        // and therefore count as missing.
        for (std::string_view name : {"php", "node"}) MakeFolder(temp_ / std::string(name));
    }
    // These settings and the index cache belong to the whole process, so without the reset they
    // would carry over into the next test.
    ~Updates() override {
        proc::SetFixedHomebrewPrefixes(std::nullopt);
        SetSelfUpdateSettings(std::nullopt);
        runtime::ResetNodeIndexCache();
    }

    // Serves a code host "latest release" answer for repository.
    void Release(std::string_view repository, std::string_view tag) {
        // The doubled braces are fmt's escape for literal ones. Tags carry a leading v, as in
        // v1.21.0, which the rows are expected to show as 1.21.0.
        server_.Text(fmt::format("/api/repos/{}/releases/latest", repository),
                     fmt::format(R"({{"tag_name": "{}", "assets": []}})", tag), "application/json");
    }
    void Feeds() {
        // Far above what a distribution ships, so the machine's own Caddy counts as outdated
        // whatever its version.
        Release("caddyserver/caddy", "v99.1.0");
        Release("redis-windows/redis-windows", "7.0.15");
        Release("axllent/mailpit", "v1.21.0");
        Release("cmderdev/cmder", "v1.3.25");
        Release("tamberlode/quilloven", "v0.1.0");
        // One feed fails on purpose, so a single pass over the table covers a failed lookup next
        // to working ones.
        server_.Status("/api/repos/cloudflare/cloudflared/releases/latest", 503);
        server_.Text("/composer/versions", R"({"stable": [{"version": "2.9.1"}], "preview": []})");
        server_.Text("/pma/home_page/version.json", R"({"version": "5.2.2", "date": "2025-01-21"})");
        server_.Text("/mariadb/rest-api/mariadb/11.4/",
                     R"({"releases": {"11.4.5": {"files": [{"file_name": "mariadb-11.4.5-winx64.zip"}]}}})");
    }
    // Adds up the requests to the nine table feeds, so zero shows that none was asked. The Node.js
    // index and the update service are not counted.
    int FeedHits() const {
        int hits = 0;
        for (const char* path : {"/api/repos/caddyserver/caddy/releases/latest", "/api/repos/redis-windows/redis-windows/releases/latest",
                                 "/api/repos/axllent/mailpit/releases/latest", "/api/repos/cmderdev/cmder/releases/latest",
                                 "/api/repos/tamberlode/quilloven/releases/latest",
                                 "/api/repos/cloudflare/cloudflared/releases/latest", "/composer/versions",
                                 "/pma/home_page/version.json", "/mariadb/rest-api/mariadb/11.4/"}) {
            hits += server_.Hits(path);
        }
        return hits;
    }

    // A Homebrew stand-in with the PHP tap added (or not).
    std::string Formula(std::string_view name) const {
        // Homebrew keeps the tap user/name in the folder user/homebrew-name, so the tap
        // tamberlode/php lies in tamberlode/homebrew-php.
        return temp_ / ("brew/Library/Taps/tamberlode/homebrew-php/Formula/" + std::string(name) + ".rb");
    }
    // The program answers nothing and just succeeds, so what the rows say must come from the files
    // around it. The tap counts as added once its folder exists, so a later call with true adds it
    // to the same Homebrew.
    void InstallBrew(bool tapped) {
        WriteFile(temp_ / "brew/bin/brew", "#!/bin/sh\nexit 0\n", 0755);
        if (tapped) MakeFolder(temp_ / "brew/Library/Taps/tamberlode/homebrew-php/Formula");
    }
    // A keg of formula linked as the PHP root's version folder.
    void Keg(std::string_view formula, std::string_view folder, std::string_view version, std::string_view tap) {
        // The folder may carry a revision that the version lacks: 8.4.2_0 is the keg of PHP 8.4.2.
        const std::string keg = temp_ / fmt::format("brew/Cellar/{}/{}", formula, folder);
        WriteFile(keg + "/sbin/php-fpm", "#!/bin/sh\n", 0755);
        // The receipt's source.tap tells where a keg came from; this is what separates the
        // external keg from those of the tap.
        if (!tap.empty()) WriteFile(keg + "/INSTALL_RECEIPT.json", fmt::format(R"({{"source":{{"tap":"{}"}}}})", tap));
        MakeLink(temp_ / fmt::format("php/{}/sbin/php-fpm", version), keg + "/sbin/php-fpm");
    }

    // Checks one row and holds it against Current, which must agree.
    Component Check(std::string_view name, std::string_view channel = "stable") {
        // The empty braces give a stop token without a source, which can never ask for a stop.
        auto row = CheckOne({}, name, channel);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a row.
        EXPECT_TRUE(row) << name << ": " << row.error().Message();
        if (!row) return {};
        // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
        // comma inside the braces.
        EXPECT_EQ(Current(name), (Installed{row->Installed, row->Present})) << name;
        return *row;
    }

    // The folder and the server come first because the initialisers below use them. Destruction
    // runs in reverse, so the environment is restored before the folder goes away.
    TempFolder temp_;
    FixtureServer server_;
    // Each service gets its own path prefix on the one server, so that equal paths of two services
    // cannot collide.
    runtime::ScopedEndpoints endpoints_{[this](runtime::Endpoints& e) {
        e.github_api = server_.URL("/api");
        e.composer = server_.URL("/composer");
        e.phpmyadmin_web = server_.URL("/pma");
        e.mariadb_api = server_.URL("/mariadb");
        e.node_dist = server_.URL("/node");
    }};
    ScopedEnv home_{"TAMBERLODE_HOME", temp_.path()};
    ScopedEnv path_{"PATH", temp_ / "empty-path"};
    ScopedEnv prefix_{"HOMEBREW_PREFIX", temp_ / "brew"};
    // The length is written out, so a further root needs the number raised as well. A root left
    // out here could let an install on the machine show up in a row.
    ScopedEnv roots_[13] = {
        {"TAMBERLODE_PHP_ROOT", temp_ / "php"},         {"TAMBERLODE_NODE_ROOT", temp_ / "node"},
        {"TAMBERLODE_CADDY_ROOT", temp_ / "caddy"},     {"TAMBERLODE_MARIADB_ROOT", temp_ / "mariadb"},
        {"TAMBERLODE_PHPMYADMIN_ROOT", temp_ / "pma"},  {"TAMBERLODE_MAILPIT_ROOT", temp_ / "mailpit"},
        {"TAMBERLODE_REDIS_ROOT", temp_ / "redis"},     {"TAMBERLODE_CLOUDFLARED_ROOT", temp_ / "cloudflared"},
        {"TAMBERLODE_CMDER_ROOT", temp_ / "cmder"},     {"TAMBERLODE_QUILLOVEN_ROOT", temp_ / "quilloven"},
        {"TAMBERLODE_COMPOSER_ROOT", temp_ / "composer"}, {"TAMBERLODE_WPCLI_ROOT", temp_ / "wp-cli"},
        {"TAMBERLODE_PYTHON_ROOT", temp_ / "python"}};
};

// Two 8.4 versions must fold into one row, and a bare "8" stands as its own branch.
TEST_F(Updates, NamesFollowInstalledVersionsAndThePHPTap) {
    for (const char* version : {"8.4.2", "8.4.1", "8.3.7", "8"}) MakeFolder(temp_ / ("php/" + std::string(version)));
    for (const char* version : {"22.3.0", "22.1.0", "20.11.1"}) MakeFolder(temp_ / ("node/" + std::string(version)));
    // Neither this name nor "lts" is a version, so neither may produce a row; in particular no
    // node-18 appears.
    MakeFolder(temp_ / "node/.removing-18.0.0-1");
    MakeFolder(temp_ / "node/lts");

    EXPECT_THAT(Names(), ElementsAre("self", "phpmyadmin", "mailpit", "cloudflared", "node-22", "node-20", "composer",
                                     "quilloven"))
        << "no Homebrew: no PHP row";
    // Homebrew alone is not enough: the PHP rows depend on the tap.
    InstallBrew(false);
    EXPECT_THAT(Names(), ::testing::Not(::testing::Contains(HasSubstr("php-"))));
    InstallBrew(true);
    // The PHP rows take the place of "php" in the fixed order, right after "self", since Caddy and
    // MariaDB are left out here.
    EXPECT_THAT(Names(), ElementsAre("self", "php-8.4", "php-8.3", "php-8", "phpmyadmin", "mailpit", "cloudflared",
                                     "node-22", "node-20", "composer", "quilloven"));
    EXPECT_THAT(installedPHPBranches(), ElementsAre("8.4", "8.3", "8"));
    EXPECT_THAT(installedNodeMajors(), ElementsAre("22", "20"));
    EXPECT_EQ(newestNodeOfMajor("22"), "22.3.0");
    // The major is compared as a whole, so "2" does not match 22.3.0.
    EXPECT_EQ(newestNodeOfMajor("2"), "");
    EXPECT_EQ(Current("node-22"), (Installed{"22.3.0", true}));
    EXPECT_EQ(Current("node-18"), (Installed{"", false}));

    // Never listed here, but answered.
    for (std::string_view name : {"caddy", "mariadb", "redis", "cmder"}) {
        EXPECT_TRUE(skipOnPlatform(name)) << name;
        // These components are missing in the test's folder, so CheckOne answers without a lookup
        // and the count below stays zero.
        EXPECT_TRUE(CheckOne({}, name, "stable")) << name;
    }
    EXPECT_EQ(FeedHits(), 0) << "listing never reaches the network";
}

// The feeds would answer here, so the zero count at the end shows that the checks stopped before
// asking.
TEST_F(Updates, MissingComponentsAreNotLookedUp) {
    Feeds();
    for (std::string_view name : kTableNames) {
        Component row = Check(name);
        EXPECT_EQ(row.Name, name);
        EXPECT_EQ(row.Target, name);
        // Updatable describes the kind of row, not its state, so it holds for a missing component
        // too.
        EXPECT_TRUE(row.Updatable);
        EXPECT_FALSE(row.Present) << name;
        EXPECT_EQ(row.Installed, "") << name;
        EXPECT_EQ(row.Latest, "") << name;
        EXPECT_FALSE(row.Outdated || row.VersionUnknown) << name;
        EXPECT_EQ(row.Error, "") << name;
    }
    // The note is filled in before presence is tested, so it also shows for a MariaDB that is not
    // installed.
    EXPECT_EQ(Check("mariadb").Note, "Stays within the 11.4 series; a newer major series is not offered here.");
    EXPECT_EQ(FeedHits(), 0);
}

TEST_F(Updates, InstalledComponentsAgainstTheFeeds) {
    // Three rows run the real programs of the distribution; on a machine without them the whole
    // test is skipped.
    if (!common::Exists("/usr/bin/caddy") || !common::Exists("/usr/sbin/mariadbd") || !common::Exists("/usr/bin/redis-server")) {
        GTEST_SKIP() << "caddy, mariadb-server and redis-server are needed";
    }
    Feeds();
    // The distribution's programs in their roots, stand-ins for the others.
    MakeLink(temp_ / "caddy/caddy", "/usr/bin/caddy");
    MakeLink(temp_ / "mariadb/bin/mariadbd", "/usr/sbin/mariadbd");
    MakeLink(temp_ / "redis/bin/redis-server", "/usr/bin/redis-server");
    // phpMyAdmin's version is read from the name of this file, so it may be empty.
    WriteFile(temp_ / "pma/RELEASE-DATE-5.2.1", "");
    WriteFile(temp_ / "mailpit/mailpit", "#!/bin/sh\necho 'mailpit v1.20.4 compiled with go1.22 on linux/amd64'\n", 0755);
    WriteFile(temp_ / "cloudflared/cloudflared", "#!/bin/sh\necho 'cloudflared version 2024.1.0 (built 2024-01-01)'\n", 0755);
    // The file only makes Cmder present; its version comes from the record written below.
    WriteFile(temp_ / "cmder/Cmder.exe", "MZ");
    WriteFile(temp_ / "quilloven/quilloven", "#!/bin/sh\necho 0.1.0\n", 0755);
    WriteFile(temp_ / "composer/composer.phar", "<?php\n");
    // composer.phar has no version that could be read from this stub, so the recorded one is what
    // the row shows.
    ASSERT_TRUE(proc::RecordInstalled("composer", "2.10.0"));
    ASSERT_TRUE(proc::RecordInstalled("cmder", "1.3.20"));

    // What one row should show. An empty error means that the row's Error must be empty; other
    // texts need only occur within it.
    struct Want {
        std::string installed, latest;
        bool outdated;
        std::string error;
    };
    const std::map<std::string_view, Want> wants = {
        {"caddy", {"2.6.2", "99.1.0", true, ""}},
        {"mariadb", {"10.11.19", "11.4.5", true, ""}},
        {"phpmyadmin", {"5.2.1", "5.2.2", true, ""}},
        {"mailpit", {"1.20.4", "1.21.0", true, ""}},
        {"redis", {"7.0.15", "7.0.15", false, ""}},
        {"cloudflared", {"2024.1.0", "", false, "unexpected status 503"}},
        {"cmder", {"1.3.20", "1.3.25", true, ""}},
        {"quilloven", {"0.1.0", "0.1.0", false, ""}},
        // Numbers, not text: 2.10.0 is newer than 2.9.1.
        {"composer", {"2.10.0", "2.9.1", false, ""}},
    };
    for (std::string_view name : kTableNames) {
        const Want& want = wants.at(name);
        Component row = Check(name);
        EXPECT_TRUE(row.Present) << name;
        EXPECT_FALSE(row.VersionUnknown) << name;
        // The versions of these three depend on the machine, so only their form is checked: three
        // numbers joined by dots.
        if (name == "caddy" || name == "mariadb" || name == "redis") {
            EXPECT_THAT(row.Installed, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+")) << name;  // the machine's own
        } else {
            EXPECT_EQ(row.Installed, want.installed) << name;
        }
        EXPECT_EQ(row.Latest, want.latest) << name;
        // For the distribution's programs the expected verdict is worked out from the version
        // actually found, since a fixed one would hold only on some machines.
        const bool outdated = (name == "caddy" || name == "mariadb" || name == "redis")
                                  ? runtime::CompareVersions(want.latest, row.Installed) > 0
                                  : want.outdated;
        EXPECT_EQ(row.Outdated, outdated) << name;
        if (want.error.empty()) {
            EXPECT_EQ(row.Error, "") << name;
        } else {
            EXPECT_THAT(row.Error, HasSubstr(want.error)) << name;
        }
    }

    // Present with a version that cannot be read: no comparison.
    std::filesystem::remove(temp_ / "bin/installed.json");
    // The file removed above held the recorded versions, while composer.phar is still there:
    // present, but with an empty version.
    Component unknown = Check("composer");
    EXPECT_TRUE(unknown.Present);
    EXPECT_TRUE(unknown.VersionUnknown);
    // The lookup depends on presence alone, so the newest version is still filled in.
    EXPECT_EQ(unknown.Latest, "2.9.1");
    EXPECT_FALSE(unknown.Outdated);
}

TEST_F(Updates, PHPRowsFollowHomebrew) {
    // The kegs are laid out before Homebrew itself, so that the first check can cover a PHP whose
    // Homebrew is gone.
    Keg("php@8.4", "8.4.2_0", "8.4.2", "tamberlode/php");   // a rebuild
    Keg("php", "8.3.1", "8.3.1", "tamberlode/php");         // left over from the unversioned formula
    Keg("php@8.2", "8.2.31", "8.2.31", "homebrew/core");    // from another tap
    Keg("php@8.1", "8.1.2", "8.1.2", "tamberlode/php");     // plainly outdated

    // Without Homebrew: the installed keg and why nothing else is known.
    Component alone = Check("php-8.4");
    EXPECT_EQ(alone.Installed, "8.4.2");
    EXPECT_TRUE(alone.Present);
    EXPECT_EQ(alone.Error, "Homebrew isn't installed — install it from https://brew.sh, then try again");

    InstallBrew(true);
    // The unversioned formula is now at 8.5.1, which makes the 8.3.1 keg installed from it a
    // leftover.
    WriteFile(Formula("php"), "class Php < Formula\n  url \"https://x/php-8.5.1.tar.xz\"\nend\n");
    // Same version as the installed keg but revision 1 against the keg's _0, which is what makes
    // it a rebuild.
    WriteFile(Formula("php@8.4"), "  version \"8.4.2\"\n  revision 1\n");
    WriteFile(Formula("php@8.3"), "  version \"8.3.9\"\n");
    // Older than the installed 8.2.31, so the test would notice if this number were shown for a
    // keg from another tap.
    WriteFile(Formula("php@8.2"), "  version \"8.2.30\"\n");
    WriteFile(Formula("php@8.1"), "  version \"8.1.31\"\n");

    Component rebuild = Check("php-8.4");
    EXPECT_EQ(rebuild.Label, "PHP 8.4");
    EXPECT_EQ(rebuild.Target, "php-8.4");
    // Equal to the installed version, so a plain comparison would miss the update that the next
    // line expects.
    EXPECT_EQ(rebuild.Latest, "8.4.2");
    EXPECT_TRUE(rebuild.Outdated) << "Homebrew's own judgement";
    EXPECT_EQ(rebuild.Note, "A rebuild of the same PHP version from the tamberlode/php tap.");
    EXPECT_EQ(rebuild.Error, "");

    Component leftover = Check("php-8.3");
    EXPECT_EQ(leftover.Installed, "8.3.1");
    EXPECT_EQ(leftover.Latest, "8.3.9");
    EXPECT_EQ(leftover.Note,
              "Came from Homebrew's php formula, which has moved to a newer PHP. Updating installs PHP 8.3 on its own.");

    Component external = Check("php-8.2");
    EXPECT_EQ(external.Installed, "8.2.31");
    EXPECT_EQ(external.Latest, "");
    EXPECT_FALSE(external.Outdated);
    EXPECT_EQ(external.Note, "Installed from php@8.2, outside the tamberlode/php tap, so Tamberlode can't tell whether "
                             "it's up to date. Update runs brew upgrade php@8.2.");

    // None of the special cases applies, so the versions speak for themselves and there is no
    // note.
    Component outdated = Check("php-8.1");
    EXPECT_EQ(outdated.Latest, "8.1.31");
    EXPECT_TRUE(outdated.Outdated);
    EXPECT_EQ(outdated.Note, "");

    // No keg and no formula: the check still succeeds and gives a row that is not present.
    Component missing = Check("php-7.0");
    EXPECT_FALSE(missing.Present);
    EXPECT_EQ(missing.Installed, "");
}

TEST_F(Updates, NodeRowsFromTheReleaseIndex) {
    // 20.9.0 is there to catch a comparison as text, which would rank it above 20.11.1.
    for (const char* version : {"22.3.0", "20.11.1", "20.9.0", "18.20.0"}) MakeFolder(temp_ / ("node/" + std::string(version)));
    // Node.js 18 is no longer in the index; 21 was never installed.
    server_.Text("/node/index.json", R"([
        {"version": "v23.0.0-rc.1", "lts": false, "files": ["linux-x64"]},
        {"version": "v22.3.0", "lts": false, "files": ["linux-x64"]},
        {"version": "v21.7.3", "lts": false, "files": ["linux-x64"]},
        {"version": "v20.12.2", "lts": "Iron", "files": ["linux-x64"]},
        {"version": "v20.11.1", "lts": "Iron", "files": ["linux-x64"]}])");

    // The same version on both sides is not outdated, and the row stays updatable.
    Component current = Check("node-22");
    EXPECT_EQ(current.Label, "Node.js 22");
    EXPECT_EQ(current.Target, "node-22");
    EXPECT_EQ(current.Installed, "22.3.0");
    EXPECT_EQ(current.Latest, "22.3.0");
    EXPECT_FALSE(current.Outdated);
    EXPECT_TRUE(current.Updatable);
    EXPECT_EQ(current.Note, "");
    EXPECT_EQ(current.Error, "");

    Component outdated = Check("node-20");
    EXPECT_EQ(outdated.Installed, "20.11.1");
    // The newest 20 in the index, although the index also lists 21, 22 and 23: other majors do not
    // count.
    EXPECT_EQ(outdated.Latest, "20.12.2");
    EXPECT_TRUE(outdated.Outdated);
    EXPECT_EQ(outdated.Note, "Installs next to 20.11.1, which stays until you remove it in Settings › Components.");

    // Installed but absent from the index: the lookup succeeds with nothing, which clears
    // Updatable and is not an error.
    Component gone = Check("node-18");
    EXPECT_TRUE(gone.Present);
    EXPECT_FALSE(gone.Updatable);
    EXPECT_EQ(gone.Latest, "");
    EXPECT_EQ(gone.Note, "No longer published upstream — no newer release will come.");

    // The index does list 21.7.3, but a major that is not installed is never looked up, so Latest
    // stays empty.
    Component missing = Check("node-21");
    EXPECT_FALSE(missing.Present);
    EXPECT_EQ(missing.Latest, "");

    // The checks above have already read the index. Without this reset the cached copy could
    // answer and the 502 below would go unnoticed.
    runtime::ResetNodeIndexCache();
    server_.Status("/node/index.json", 502);
    Component failed = Check("node-22");
    EXPECT_TRUE(failed.Present);
    // A failed lookup leaves the installed side of the row intact.
    EXPECT_EQ(failed.Installed, "22.3.0");
    EXPECT_THAT(failed.Error, HasSubstr("unexpected status 502"));
    EXPECT_EQ(failed.Latest, "");
}

// Goes through the four outcomes in turn: development build, not configured, failed check, and an
// update on offer.
TEST_F(Updates, ProgramRow) {
    // A development build: no question asked.
    SetSelfUpdateSettings(selfupdate::Settings{.update_base_url = server_.URL(""), .release_public_key = "k", .version = "dev"});
    // Address and key are set here, so it is the version "dev" alone that rules out the update.
    Component dev = Check("self");
    EXPECT_EQ(dev.Label, "Tamberlode");
    EXPECT_EQ(dev.Installed, "dev");
    EXPECT_TRUE(dev.Present);
    EXPECT_FALSE(dev.Updatable);
    EXPECT_EQ(dev.Latest, "");
    EXPECT_EQ(dev.Note, "Development build — not updated from here.");

    SetSelfUpdateSettings(selfupdate::Settings{.version = "0.17.0"});
    Component unconfigured = Check("self");
    EXPECT_EQ(unconfigured.Note, "Updates aren't configured in this build.");
    EXPECT_FALSE(unconfigured.Updatable);
    // Covers both checks so far: neither the development build nor the unconfigured one may
    // contact the service.
    EXPECT_EQ(server_.Hits("/api/v1/check"), 0);

    SetSelfUpdateSettings(selfupdate::Settings{.update_base_url = server_.URL(""), .release_public_key = "k", .version = "0.17.0"});
    server_.Status("/api/v1/check", 500);
    Component failed = Check("self");
    EXPECT_EQ(failed.Installed, "0.17.0");
    EXPECT_THAT(failed.Error, HasSubstr("500"));
    // Unlike a table row, the program row is not updatable after a failed check.
    EXPECT_FALSE(failed.Updatable);

    // One reply carries both an update and the withdrawal of the running version, since the row
    // has to show the two together. The extra pair of braces makes changelogs a list with one
    // object.
    server_.Text("/api/v1/check", common::DumpJson(common::Json{
        {"product", "tamberlode-linux-amd64"},
        {"update", {{"version", "0.18.0"}, {"channel", "beta"}, {"download_url", "https://x/t.zip"}, {"size", 10},
                    {"sha256", std::string(64, 'a')}, {"signature", "s"}}},
        {"changelogs", {{{"version", "0.18.0"}, {"changelog", "faster sync"}}}},
        {"notices", {{"current_yanked", {{"reason", "breaks the sync"}}}}}}));
    Component offered = Check("self", "beta");
    EXPECT_EQ(offered.Latest, "0.18.0");
    EXPECT_TRUE(offered.Outdated);
    EXPECT_TRUE(offered.Updatable);
    // Stops the test here if the list is empty, because the next line reads its first element.
    ASSERT_EQ(offered.Changelogs.size(), 1u);
    EXPECT_EQ(offered.Changelogs[0].Changelog, "faster sync");
    EXPECT_EQ(offered.Note, "This version was withdrawn: breaks the sync");
    // The channel given to Check must reach the service, together with the running version.
    EXPECT_THAT(server_.LastRequest("/api/v1/check").target, HasSubstr("channel=beta&product=tamberlode-linux-amd64&version=0.17.0"));
    EXPECT_EQ(Current("self"), (Installed{"0.17.0", true}));

    // Compares the exact text, which fixes the order of the keys. It also shows that an empty
    // error is left out and that the changelogs stay out although this row has one.
    EXPECT_EQ(common::DumpJson(ToJson(offered)),
              R"({"name":"self","label":"Tamberlode","present":true,"installed":"0.17.0","latest":"0.18.0",)"
              R"("versionUnknown":false,"outdated":true,"updatable":true,"target":"self",)"
              R"("note":"This version was withdrawn: breaks the sync"})");
    // The failed row has an error but no note, so the key must be missing altogether, not present
    // with an empty text.
    EXPECT_EQ(common::DumpJson(ToJson(failed)).find("\"note\""), std::string::npos);
}

TEST_F(Updates, UnknownNames) {
    // A prefix needs something after it, and names match exactly, so a trailing space or a capital
    // letter is enough to miss. "php" and "node" are only placeholders in the row order, and
    // wp-cli has a root but no row.
    for (std::string_view name : {"php-", "node-", "", "self ", "Caddy", "php", "node", "wp-cli"}) {
        auto row = CheckOne({}, name, "stable");
        // Ends the test on an unexpected row, since reading error() below requires a failed
        // result.
        ASSERT_FALSE(row) << name;
        EXPECT_EQ(row.error().Message(), "unknown component " + common::Quote(name));
        EXPECT_EQ(Current(name), (Installed{"", false})) << name;
    }
}

}  // namespace
}  // namespace tamberlode::updates
