// The Updates and About routes on a temporary home: the saved checks on a
// clock of the test against the fixture server's Node.js index, the
// overview, the channel switch, the self-update answer and the release
// history's format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "settings/settings.hpp"
#include "updates/updates.hpp"
#include "version/version.hpp"
#include "webui/api.hpp"
#include "webui/updates_api.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A body that does not parse ends up here as a null json, so a broken reply shows as failed field
// checks next to its status.
struct Answer {
    int status = 0;
    Json json;
};

// Runs the request through the router in-process, without a socket, so routing, the query's
// decoding and the handler are exercised together.
Answer Call(const common::http::Router& router, std::string_view method, std::string_view target) {
    Response response = router.Serve(Request::Make(method, target));
    return {response.status, common::ParseJson(response.body).value_or(Json())};
}

class UpdatesAPITest : public ::testing::Test {
protected:
    // The clock lambda captures the fixture, so a test moves time for the handlers just by
    // assigning now. The settings, the Homebrew prefixes and the Node.js index cache are set
    // through free functions rather than on the Server, so they outlive one test; TearDown has to
    // undo them or the next test would inherit them.
    void SetUp() override {
        server.ManifestPath = common::path::Join(temp.path(), "config/tamberlode.yaml");
        server.updateClock = [this] { return now; };
        router = server.Handler();
        updates::SetSelfUpdateSettings(selfupdate::Settings{.version = "0.17.0"});
        // An engaged but empty list: no Homebrew prefix at all, whereas the nullopt in TearDown
        // removes the override.
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
        runtime::ResetNodeIndexCache();
    }
    void TearDown() override {
        updates::SetSelfUpdateSettings(std::nullopt);
        proc::SetFixedHomebrewPrefixes(std::nullopt);
        runtime::ResetNodeIndexCache();
    }
    // The components saved in the manifest.
    Json Saved() {
        // Stays null when the section does not exist. Reading the file rather than the server's
        // updateCache shows what a restart would find.
        Json section;
        manifest::ReadSection(server.ManifestPath, section, {"state", "update_check", "components"});
        return section;
    }
    // One component's row; the index is fetched afresh when a check runs.
    Answer Row(std::string_view query) {
        // Without this reset a new check could be answered from the cached index and leave the hit
        // count unchanged. With it, fixtures.Hits counts the checks that really went out.
        runtime::ResetNodeIndexCache();
        return Call(router, "GET", "/api/updates?" + std::string(query));
    }

    // The order of the members matters: the folder and the fixture server come first because the
    // overrides below are built from them, and being destroyed last they outlive those overrides.
    TempFolder temp;
    common::http::testing::FixtureServer fixtures;
    runtime::ScopedEndpoints endpoints{[this](runtime::Endpoints& e) { e.node_dist = fixtures.URL("/node"); }};
    ScopedEnv home{"TAMBERLODE_HOME", temp.path()};
    // No test creates this folder, so tools installed on the machine running the tests are not
    // found through PATH.
    ScopedEnv path{"PATH", temp / "empty-path"};
    ScopedEnv prefix{"HOMEBREW_PREFIX", temp / "brew"};
    ScopedEnv php_root{"TAMBERLODE_PHP_ROOT", temp / "php"};
    ScopedEnv node_root{"TAMBERLODE_NODE_ROOT", temp / "node"};
    // The half second makes the expected times carry a fraction (09:00:00.5Z), so a check time
    // that lost its fraction on the way into or out of the manifest would be noticed.
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::December / 1 / 2026} + 9h + 500ms;
    // Declared before router because the handlers work on this Server; it must outlive the routes
    // made from it.
    Server server;
    common::http::Router router;
};

TEST_F(UpdatesAPITest, SavedChecksFollowTheClockTheInstalledVersionAndFailures) {
    // A folder named after the version under the Node.js root is what counts as installed, here
    // 22.3.0 for the row node-22.
    MakeFolder(temp / "node/22.3.0");
    fixtures.Text("/node/index.json", R"([{"version": "v22.4.0", "lts": "Jod", "files": ["linux-x64"]},
                                          {"version": "v22.3.0", "lts": "Jod", "files": ["linux-x64"]}])");
    // Kept apart from now, so each step below is an offset from the first check and not from the
    // step before.
    const auto t0 = now;
    Answer first = Row("target=node-22");
    ASSERT_EQ(first.status, 200) << first.json.dump();
    EXPECT_EQ(first.json["installed"], "22.3.0");
    EXPECT_EQ(first.json["latest"], "22.4.0");
    EXPECT_EQ(first.json["checkedAt"], "2026-12-01T09:00:00.5Z");
    EXPECT_EQ(fixtures.Hits("/node/index.json"), 1);
    EXPECT_EQ(Saved()["node-22"]["checkedAt"], "2026-12-01T09:00:00.5Z");

    // Five minutes on, even a refresh is answered from the saved check.
    now = t0 + 5min;
    // The saved check is 5 minutes old, under the ten minutes it stays fresh, so refresh=1 changes
    // neither its time nor the hit count.
    EXPECT_EQ(Row("target=node-22&refresh=1").json["checkedAt"], first.json["checkedAt"]);
    EXPECT_EQ(fixtures.Hits("/node/index.json"), 1);
    // Eleven minutes on: without a refresh still the saved row, with one a new check.
    now = t0 + 11min;
    EXPECT_EQ(Row("target=node-22").json["checkedAt"], first.json["checkedAt"]);
    // An empty refresh value counts as no refresh; only the request after it moves checkedAt to
    // 09:11.
    EXPECT_EQ(Row("target=node-22&refresh=").json["checkedAt"], first.json["checkedAt"]);
    EXPECT_EQ(Row("target=node-22&refresh=1").json["checkedAt"], "2026-12-01T09:11:00.5Z");
    EXPECT_EQ(fixtures.Hits("/node/index.json"), 2);

    // A newer version installed meanwhile: checked again at once.
    MakeFolder(temp / "node/22.4.0");
    now = t0 + 12min;
    // The last check is one minute old and no refresh is asked for, yet the hit count rises to 3:
    // a saved check holds only for the installed version it was made with.
    Answer changed = Row("target=node-22");
    EXPECT_EQ(changed.json["installed"], "22.4.0");
    EXPECT_EQ(changed.json["outdated"], false);
    EXPECT_EQ(fixtures.Hits("/node/index.json"), 3);

    // A failed lookup is answered but not saved, and the row is due again.
    fixtures.Status("/node/index.json", 502);
    // 18 minutes after the last check at t0 + 12 minutes, so the refresh really reaches the
    // failing index.
    now = t0 + 30min;
    Answer failed = Row("target=node-22&refresh=1");
    EXPECT_EQ(failed.status, 200);
    EXPECT_THAT(failed.json.value("error", ""), ::testing::HasSubstr("502"));
    // The good entry saved at t0 + 12 minutes is gone too: a failure removes the earlier result
    // instead of leaving it to look current.
    EXPECT_FALSE(Saved().contains("node-22"));
    Answer overview = Row("");
    EXPECT_THAT(overview.json["due"], ::testing::Contains("node-22"));
    // A second Server starts with an empty updateCache, so its answer comes from the manifest and
    // shows that the removal reached the file.
    Server restarted;
    restarted.ManifestPath = server.ManifestPath;
    EXPECT_THAT(Call(restarted.Handler(), "GET", "/api/updates").json["due"], ::testing::Contains("node-22"));

    // Names outside the list are refused with their text and save nothing:
    // hostile ones, and rows of versions that are not installed.
    const std::string saved = common::ReadFile(server.ManifestPath).value_or("");
    struct Unknown {
        std::string query;
        std::string name;
    };
    // Each query is percent-encoded and paired with its decoded name. The last one needs the
    // explicit length 5, since a plain C string would end at the NUL and turn the expected name
    // into "self", which is a known component.
    const Unknown unknowns[] = {
        {"foo", "foo"},
        {"..%2Fx", "../x"},
        {"php", "php"},
        {"node-a%0Ab%22c", "node-a\nb\"c"},
        {"node-18", "node-18"},
        {"php-8.1", "php-8.1"},
        {"php-", "php-"},
        {"self%00", std::string("self\0", 5)},
    };
    for (const Unknown& item : unknowns) {
        Answer unknown = Row("target=" + item.query);
        EXPECT_EQ(unknown.status, 500) << item.query;
        EXPECT_EQ(unknown.json.value("error", ""), "unknown component " + common::Quote(item.name)) << item.query;
    }
    EXPECT_EQ(common::ReadFile(server.ManifestPath).value_or(""), saved);
}

TEST_F(UpdatesAPITest, OverviewAndTheChannelSwitch) {
    Answer empty = Row("");
    ASSERT_EQ(empty.status, 200);
    // Taken from the answer, so the test holds for whatever list of components the server offers.
    const Json names = empty.json["components"];
    ASSERT_TRUE(names.is_array());
    EXPECT_THAT(names, ::testing::Contains("self"));
    EXPECT_TRUE(empty.json["results"].is_null());
    EXPECT_EQ(empty.json["due"], names);
    EXPECT_FALSE(empty.json.contains("checkedAt"));
    EXPECT_FALSE(empty.json.contains("nextCheckAt"));

    // Every row checked; three minutes later nothing is due until ten
    // minutes after the checks.
    for (const Json& name : names) {
        Answer row = Row("target=" + name.get<std::string>());
        ASSERT_EQ(row.status, 200) << name;
        ASSERT_FALSE(row.json.contains("error")) << row.json.dump();
        // Spreads the checks one second apart, which lets the overview's oldest and latest check
        // be told apart below.
        now += 1s;
    }
    const auto first_check = std::chrono::sys_days{std::chrono::December / 1 / 2026} + 9h + 500ms;
    now = first_check + 3min;
    Answer fresh = Row("");
    EXPECT_EQ(fresh.json["due"], Json::array());
    EXPECT_EQ(fresh.json["results"].size(), names.size());
    // Derived from the oldest check: 09:00:00.5 plus ten minutes. checkedAt is instead the latest
    // check, names.size() - 1 seconds after the first.
    EXPECT_EQ(fresh.json["nextCheckAt"], "2026-12-01T09:10:00.5Z");
    EXPECT_EQ(fresh.json["checkedAt"], formatCheckTime(first_check + std::chrono::seconds(names.size() - 1)));
    EXPECT_EQ(fresh.json["results"][0]["name"], "self");
    EXPECT_EQ(fresh.json["results"][0]["note"], "Updates aren't configured in this build.");

    // Another channel: the program's own row is due again, the others not.
    settings::Settings beta = settings::Load(server.ManifestPath);
    beta.UpdateChannel = "beta";
    // Written straight to the manifest, past the settings route, so the overview has to notice the
    // new channel by itself.
    ASSERT_TRUE(settings::Save(server.ManifestPath, beta));
    Answer switched = Row("");
    EXPECT_EQ(switched.json["due"], Json::array({"self"}));
    EXPECT_FALSE(switched.json.contains("nextCheckAt"));
    // The overview only reports the row as due; the entry keeps the channel it was checked on
    // until the row itself is requested.
    EXPECT_EQ(Saved()["self"]["channel"], "stable");
    Row("target=self");
    EXPECT_EQ(Saved()["self"]["channel"], "beta");
    EXPECT_EQ(Row("").json["due"], Json::array());

    // Fourteen minutes on, every row is due, also the one checked at three.
    now = first_check + 14min;
    EXPECT_EQ(Row("").json["due"], names);
}

TEST_F(UpdatesAPITest, SelfUpdateReportsItsFailureWithoutRestart) {
    // Only a version is given, which is the unconfigured case; the route reports it as an error
    // text inside a 200 reply.
    server.selfUpdateSettings = [] { return selfupdate::Settings{.version = "0.17.0"}; };
    Response response = router.Serve(Request::Make("POST", "/api/self-update"));
    EXPECT_EQ(response.status, 200);
    Json json = common::ParseJson(response.body).value_or(Json());
    EXPECT_EQ(json["error"], "self-update is not configured in this build") << response.body;
    EXPECT_EQ(json["restart"], false);
}

TEST(ChangelogTest, FormatCases) {
    // "## Not a release" ends 0.17.0, so "Lost" and its item vanish instead of joining that
    // release. The indented first item under "Fixed" has no item before it to belong to and
    // becomes a top-level one. Carriage returns, trailing blanks, tabs and "*" bullets are covered
    // as well.
    const std::string text =
        "# Changelog\r\n"
        "Some words.\r\n"
        "- an item before any release\n"
        "## [0.17.0] - 2026-12-17  \n"
        "### Added\n"
        "- one **bold** with `code`\n"
        "  - its child\n"
        "\t* another child\n"
        "- two <img src=x onerror=alert(1)> & <b>markup</b>\n"
        "\n"
        "---\n"
        "## Not a release\n"
        "### Lost\n"
        "- lost item\n"
        "## [0.16.0]\n"
        "- outside any section\n"
        "### Fixed  \n"
        "  - indented first item\n"
        "   \n"
        "* star item\n";
    std::vector<ChangelogRelease> releases = parseChangelog(text);
    Json list = Json::array();
    for (const auto& release : releases) list.push_back(ToJson(release));
    EXPECT_EQ(common::DumpJson(list),
              R"([{"version":"0.17.0","date":"2026-12-17","sections":[{"title":"Added","items":[)"
              R"({"text":"one **bold** with `code`","children":["its child","another child"]},)"
              R"({"text":"two <img src=x onerror=alert(1)> & <b>markup</b>"}]}]},)"
              R"({"version":"0.16.0","sections":[{"title":"Fixed","items":[{"text":"indented first item"},{"text":"star item"}]}]}])");

    EXPECT_EQ(recentReleases({}, ""), 0);
    // Without a known earlier version only the newest release counts as recent. "0.15.0" gives
    // both, and "0.18.0", newer than either, still gives the minimum of 1.
    EXPECT_EQ(recentReleases(releases, ""), 1);
    EXPECT_EQ(recentReleases(releases, "0.15.0"), 2);
    EXPECT_EQ(recentReleases(releases, "0.16.0"), 1);
    EXPECT_EQ(recentReleases(releases, "0.18.0"), 1);

    // Release notes of the update service.
    std::vector<ChangelogRelease> notes = releaseNotes({
        {.Version = "0.18.0", .ReleasedAt = "2026-12-20 10:00:00", .Changelog = "- faster sync\n- <i>less</i> memory"},
        {.Version = "0.18.0]", .ReleasedAt = "", .Changelog = "### Fixed\n- dropped"},
        {.Version = "0.17.1", .ReleasedAt = "", .Changelog = "intro\n### Fixed\n- a crash"},
    });
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(common::DumpJson(ToJson(notes[0])),
              R"({"version":"0.18.0","date":"2026-12-20","sections":[{"title":"Changes","items":[)"
              R"({"text":"faster sync"},{"text":"<i>less</i> memory"}]}]})");
    EXPECT_EQ(common::DumpJson(ToJson(notes[1])),
              R"({"version":"0.17.1","sections":[{"title":"Fixed","items":[{"text":"a crash"}]}]})");
    EXPECT_TRUE(releaseNotes({}).empty());

    // The times of the saved checks.
    const auto at = std::chrono::sys_days{std::chrono::March / 2 / 2026} + 3h + 4min + 5s;
    EXPECT_EQ(formatCheckTime(at), "2026-03-02T03:04:05Z");
    EXPECT_EQ(formatCheckTime(at + 120ms), "2026-03-02T03:04:05.12Z");
    EXPECT_EQ(parseCheckTime("2026-03-02T03:04:05.12Z"), at + 120ms);
    // 04:04:05 at +01:00 is 03:04:05 in UTC, so offsets are converted, not ignored.
    EXPECT_EQ(parseCheckTime("2026-03-02T04:04:05+01:00"), at);
    EXPECT_FALSE(parseCheckTime("2026-03-02 03:04:05"));
}

TEST(ChangelogTest, RunningVersionAndTheRoute) {
    TempFolder temp;
    const std::string manifest = temp / "config/tamberlode.yaml";
    ASSERT_TRUE(manifest::LoadOrInit(manifest));
    const auto stored = [&] {
        Json section;
        manifest::ReadSection(manifest, section, {"state", "last_version"});
        return common::DumpJson(section);
    };
    // "dev" is not recorded, so a development build leaves the stored history untouched.
    EXPECT_EQ(noteRunningVersion(manifest, "dev"), "");
    EXPECT_EQ(stored(), "null");
    EXPECT_EQ(noteRunningVersion(manifest, "0.16.0"), "");
    EXPECT_EQ(stored(), R"({"current":"0.16.0"})");
    EXPECT_EQ(noteRunningVersion(manifest, "0.17.0"), "0.16.0");
    // Starting the same version again keeps the stored previous one, so the answer survives
    // restarts until the version changes.
    EXPECT_EQ(noteRunningVersion(manifest, "0.17.0"), "0.16.0");
    EXPECT_EQ(stored(), R"({"current":"0.17.0","previous":"0.16.0"})");
    // Going back: no version it was updated from.
    EXPECT_EQ(noteRunningVersion(manifest, "0.16.1"), "");
    EXPECT_EQ(stored(), R"({"current":"0.16.1"})");

    // The route: the built-in history, newest first, this build's version on top.
    ASSERT_TRUE(manifest::WriteSection(manifest, Json(nullptr), {"state", "last_version"}));
    Server server;
    server.ManifestPath = manifest;
    Answer answer = Call(server.Handler(), "GET", "/api/changelog");
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(answer.json["releases"].is_array());
    ASSERT_FALSE(answer.json["releases"].empty());
    // Ties the built-in history to the build: raising the version without a release entry on top
    // of the changelog fails here.
    EXPECT_EQ(answer.json["releases"][0]["version"], std::string(version::Version));
    EXPECT_FALSE(answer.json["releases"][0]["sections"].empty());
    EXPECT_EQ(answer.json["since"], "");
    EXPECT_EQ(answer.json["recent"], 1);
    // Nothing but the request ran since the section was cleared, so serving the route is what
    // records the running version.
    EXPECT_EQ(stored(), fmt::format(R"({{"current":"{}"}})", version::Version));
}

}  // namespace
}  // namespace tamberlode::webui
