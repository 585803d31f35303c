// Component installs by target against the fixture server's Node.js
// release, and the Homebrew PHP routes against a stand-in brew, on a
// temporary home; jobs are followed through the job route as the page does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "brew/brew.hpp"
#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "webui/api.hpp"
#include "webui/install_api.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::http::testing::HexDigest;
using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The body is kept beside its parsed form for failure messages and exact comparisons; json is null
// when the body isn't JSON.
struct Answer {
    int status = 0;
    Json json;
    std::string body;
};

// Serves the request inside the process through the router, without a socket. The target is passed
// as it would stand in a URL, so special characters in it must be percent-encoded by the caller.
Answer Call(const common::http::Router& router, std::string_view method, std::string_view target, std::string body = {}) {
    Response response = router.Serve(Request::Make(method, target, std::move(body)));
    return {response.status, common::ParseJson(response.body).value_or(Json()), response.body};
}

// Follows a job the way the page does, from cursor 0 on with each answer's
// next, until it is done; every line it wrote, in order.
struct Followed {
    // error is empty when the job succeeded.
    std::vector<std::string> lines;
    std::string error;
};
// A job that never ends must not hang the test: 3000 rounds with 10 ms of sleep give it at least
// 30 seconds, then the test fails and the lines so far are returned.
Followed Follow(const common::http::Router& router, const std::string& id) {
    Followed followed;
    int64_t since = 0;
    for (int round = 0; round < 3000; ++round) {
        Answer poll = Call(router, "GET", fmt::format("/api/jobs/{}?since={}", id, since));
        EXPECT_EQ(poll.status, 200) << poll.body;
        if (poll.status != 200) break;
        // An answer without new lines may carry something other than an array here, so its type is
        // looked at first.
        if (poll.json["lines"].is_array()) {
            for (const Json& line : poll.json["lines"]) followed.lines.push_back(line.get<std::string>());
        }
        // The cursor counts the lines handed out so far. If the first answer brings three lines,
        // next must be 3 and the following poll asks with since=3; a lost or repeated line would
        // break the equality.
        EXPECT_EQ(poll.json["next"].get<int64_t>(), static_cast<int64_t>(followed.lines.size()));
        since = poll.json["next"].get<int64_t>();
        if (poll.json["done"] == true) {
            followed.error = poll.json["error"].get<std::string>();
            return followed;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return followed;
}

// Runs the server on a temporary home with its own environment, so that neither the machine's
// tools nor its installed versions take part. The tests talk to it through the router.
class InstallAPITest : public ::testing::Test {
protected:
    // The Node.js index cache outlives a single test, so it is cleared in case it holds another
    // fixture server's answer. The empty prefix list takes the usual Homebrew locations out of the
    // search, which leaves the one under temp.
    void SetUp() override {
        server.ManifestPath = manifest;
        router = server.Handler();
        runtime::ResetNodeIndexCache();
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
    }
    void TearDown() override {
        // Both settings reach beyond this fixture, so they are put back for the tests that run
        // after it.
        proc::SetFixedHomebrewPrefixes(std::nullopt);
        runtime::ResetNodeIndexCache();
    }
    // Everything directly in a folder, hidden entries included.
    std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder; here that simply counts as no entries.
        if (!common::IsDir(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        // The order of a directory listing is unspecified, so it is sorted to be comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Node.js 22.3.0 for this machine, its archive sent slowly so that
    // installs overlap.
    void PublishNode() {
        // The same name serves as the archive's top folder, its file name and its entry in the
        // checksum list, so the three must stay in step.
        const std::string top = "node-v22.3.0-linux-x64";
        const std::string archive = common::http::testing::MakeTarGz(
            {{top + "/bin/node", "#!/bin/sh\necho v22.3.0\n", 0755}, {top + "/README.md", std::string(64 << 10, 'r')}});
        fixtures.Text("/node/index.json", R"([{"version": "v22.3.0", "lts": "Jod", "files": ["linux-x64"]}])");
        fixtures.Slow("/node/v22.3.0/" + top + ".tar.gz", archive, 20ms, 8 << 10);
        // The digest is taken from the archive just built, so changing the archive's contents
        // needs no change here.
        fixtures.Text("/node/v22.3.0/SHASUMS256.txt", HexDigest("sha256", archive) + "  " + top + ".tar.gz\n");
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. temp comes first because the paths below are made from it, fixtures comes before
    // the endpoints that ask it for its URL, and the environment is set before the server is built
    // and restored only after it is gone.
    TempFolder temp;
    std::string manifest = temp / "config/tamberlode.yaml";
    common::http::testing::FixtureServer fixtures;
    runtime::ScopedEndpoints endpoints{[this](runtime::Endpoints& e) { e.node_dist = fixtures.URL("/node"); }};
    ScopedEnv home{"TAMBERLODE_HOME", temp.path()};
    // Points to a folder that isn't created, so no program of the machine is found by name.
    ScopedEnv path{"PATH", temp / "empty-path"};
    ScopedEnv prefix{"HOMEBREW_PREFIX", temp / "brew"};
    ScopedEnv php_root{"TAMBERLODE_PHP_ROOT", temp / "php"};
    ScopedEnv node_root{"TAMBERLODE_NODE_ROOT", temp / "node"};
    Server server;
    common::http::Router router;
};

// Sends one install request per kind of target and compares the answers, then looks at what a
// successful install leaves behind: the version record, the folders and the saved update check. It
// ends with a PHP target, which becomes a job, and with a version record that can't be written.
TEST_F(InstallAPITest, ComponentTargets) {
    PublishNode();
    // A saved check of the row, which the install makes stale.
    MakeFolder(temp / "node/22.1.0");
    // With the older 22.1.0 in place this request stores an entry for node-22, which the end of
    // the loop expects to be gone.
    ASSERT_EQ(Call(router, "GET", "/api/updates?target=node-22").status, 200);

    struct Case {
        std::string target;
        std::string error;  // prefix; empty: success
    };
    // Taken from the runtime code, so the test follows a change of the wording.
    const std::string unsupported = runtime::notSupported().Message();
    // The targets are percent-encoded: "%2F" arrives as a slash, "%0A" as a line break and "%3B"
    // as a semicolon. The expected messages show the decoded value in quotes, with the line break
    // written as \n.
    const Case cases[] = {
        {"node-22", ""},
        {"node-..%2Fx", "invalid Node.js version \"../x\""},
        {"node-22%0Arm", "invalid Node.js version \"22\\nrm\""},
        {"python-3.13", unsupported},
        {"python", unsupported},
        {"caddy", unsupported},
        {"php-8.3%3Bx", "invalid PHP branch \"8.3;x\""},
        {"php-..%2F8.3", "invalid PHP branch \"../8.3\""},
        {"foo", "unknown install target \"foo\""},
        {"", "unknown install target \"\""},
        {"cmder", "Cmder is a Windows-only tool"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target);
        Answer answer = Call(router, "POST", "/api/install?target=" + item.target);
        // This route answers a refused target with 200 too and reports the refusal in the error
        // field, so the status alone doesn't tell the cases apart.
        EXPECT_EQ(answer.status, 200) << answer.body;
        if (item.error.empty()) {
            EXPECT_FALSE(answer.json.contains("error")) << answer.body;
            EXPECT_EQ(answer.json["steps"].back(), "Installed node-22 22.3.0.");
        } else {
            EXPECT_THAT(answer.json.value("error", ""), StartsWith(item.error));
        }
    }
    // The version is recorded under the component's name, "node", and not under the target's,
    // "node-22".
    EXPECT_EQ(proc::InstalledVersions()["node"], "22.3.0");
    EXPECT_EQ(proc::InstalledVersions().count("node-22"), 0u);
    // The new version is put beside the older one, which stays.
    EXPECT_EQ(Entries(temp / "node"), (std::vector<std::string>{"22.1.0", "22.3.0"}));
    Json saved;
    manifest::ReadSection(manifest, saved, {"state", "update_check", "components"});
    EXPECT_FALSE(saved.contains("node-22")) << saved.dump();

    // Only POST installs.
    Response get = router.Serve(Request::Make("GET", "/api/install?target=node-22"));
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "POST only\n");

    // A PHP target is a Homebrew job (without Homebrew it fails in the job).
    Answer php = Call(router, "POST", "/api/install?target=php-8.3");
    ASSERT_TRUE(php.json.contains("jobId")) << php.body;
    Followed job = Follow(router, php.json["jobId"]);
    EXPECT_THAT(job.error, StartsWith("PHP 8.3: Homebrew isn't installed"));

    // A recording failure is a warning step; the install still succeeded.
    std::filesystem::remove(temp / "bin/installed.json");
    MakeFolder(temp / "bin/installed.json/x");
    Answer warned = Call(router, "POST", "/api/install?target=node-22");
    EXPECT_FALSE(warned.json.contains("error")) << warned.body;
    EXPECT_THAT(warned.json["steps"].back().get<std::string>(), StartsWith("Warning: could not record installed version ("));
}

// Three requests for the same version overlap, helped by the slow archive. Each must report
// success, and the result must be one complete folder with no leftovers.
TEST_F(InstallAPITest, ConcurrentInstallsOfOneComponentLeaveOneWholeFolder) {
    PublishNode();
    std::vector<Answer> answers(3);
    {
        std::vector<std::jthread> callers;
        // Each thread writes only its own answer, and the vector isn't resized meanwhile, so the
        // references stay valid. The jthreads join when the block ends, which is why the answers
        // may be read after it.
        for (Answer& answer : answers) {
            callers.emplace_back([&] { answer = Call(router, "POST", "/api/install?target=node-22"); });
        }
    }
    for (const Answer& answer : answers) {
        EXPECT_FALSE(answer.json.contains("error")) << answer.body;
        EXPECT_EQ(answer.json["steps"].back(), "Installed node-22 22.3.0.");
    }
    // Entries lists hidden names too, so a forgotten download or unpacking folder would show up
    // here.
    EXPECT_EQ(Entries(temp / "node"), std::vector<std::string>{"22.3.0"});
    EXPECT_EQ(Entries(temp / "node/22.3.0"), (std::vector<std::string>{"README.md", "bin"}));
    // The full 65,536 bytes show that the file wasn't left half-written by one of the overlapping
    // installs.
    EXPECT_EQ(common::ReadFile(temp / "node/22.3.0/README.md").value_or("").size(), size_t{64 << 10});
}

// A stand-in brew (the test's PATH is empty, so it sets its own): "tap" adds the tap's formulae for 8.4 and 8.5, "install"
// pours a keg of the asked formula, "uninstall" removes it; every call is
// written to calls.
constexpr std::string_view kFakeBrew = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
here=${0%/bin/brew}
[ -d "$here/bin" ] || exit 9
printf '%s\n' "$*" >> "$here/calls"
formulae="$here/Library/Taps/tamberlode/homebrew-php/Formula"
case "$1" in
tap)
  mkdir -p "$formulae"
  printf '  version "8.4.2"\n' > "$formulae/php@8.4.rb"
  printf '  version "8.5.0"\n' > "$formulae/php@8.5.rb"
  echo "==> Tapping tamberlode/php" ;;
install|upgrade)
  name=${2##*/}
  version=$(sed -n 's/.*version "\(.*\)".*/\1/p' "$formulae/$name.rb")
  keg="$here/Cellar/$name/$version"
  mkdir -p "$keg/sbin" "$keg/bin" "$here/opt"
  printf '#!/bin/sh\n' > "$keg/sbin/php-fpm"
  printf '#!/bin/sh\n' > "$keg/bin/php"
  chmod 755 "$keg/sbin/php-fpm" "$keg/bin/php"
  printf '{"source":{"tap":"tamberlode/php"}}' > "$keg/INSTALL_RECEIPT.json"
  ln -sfn "../Cellar/$name/$version" "$here/opt/$name"
  echo "==> Pouring $name" ;;
uninstall)
  name=${2##*/}
  rm -rf "$here/Cellar/$name" "$here/opt/$name" ;;
esac
)sh";

TEST_F(InstallAPITest, HomebrewPHPRoutes) {
    const std::string brew_prefix = temp / "brew";
    // Without Homebrew an update is a quiet success.
    EXPECT_EQ(Call(router, "POST", "/api/brew/update").body, "{\"ok\":true}\n");

    WriteFile(brew_prefix + "/bin/brew", kFakeBrew, 0755);
    // The project names the full version 8.4.1, so it counts as a user of the 8.4 branch when the
    // uninstall is tried below.
    WriteFile(manifest, "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.4.1\"\n");
    // Hostile or empty branch lists are refused before brew runs.
    for (std::string_view query : {"branches=8.4%3Brm%20-rf", "branches=..%2F8.4", "branches=8", "branches=8.4.2",
                                   "branches=8.4%0Ax"}) {
        Answer refused = Call(router, "POST", "/api/php/upgrade?" + std::string(query));
        EXPECT_EQ(refused.status, 500) << query;
        EXPECT_THAT(refused.json.value("error", ""), StartsWith("invalid PHP branch")) << query;
    }
    // The entries hold only blanks; they are dropped and the list ends up empty.
    Answer none = Call(router, "POST", "/api/php/upgrade?branches=%20,%20,%20");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.json["error"], "no PHP branches given");
    // The list holds 18 different branches: 8.4, nine from 1.1 to 1.9 and eight from 2.1 to 2.8.
    // That is over the limit of 16 even when the twenty repeats of 8.4 count once.
    Answer many = Call(router, "POST", "/api/php/upgrade?branches=" + common::Join(std::vector<std::string>(20, "8.4"), ",") +
                                           ",1.1,1.2,1.3,1.4,1.5,1.6,1.7,1.8,1.9,2.1,2.2,2.3,2.4,2.5,2.6,2.7,2.8");
    EXPECT_THAT(many.json.value("error", ""), StartsWith("at most 16 PHP branches"));
    for (std::string_view version : {"8.4;x", "8", "8.4%0Ax", "x.y"}) {
        Answer refused = Call(router, "POST", "/api/php/" + std::string(version) + "/uninstall");
        EXPECT_EQ(refused.status, 500) << version;
    }
    EXPECT_FALSE(common::Exists(brew_prefix + "/calls"));

    // The tap, then an upgrade of two branches where the first is not offered:
    // the second is still installed, the job fails naming the first.
    Followed tap = Follow(router, Call(router, "POST", "/api/brew/tap").json["jobId"]);
    EXPECT_EQ(tap.error, "");
    EXPECT_EQ(tap.lines.back(), "Added the tamberlode/php tap.");
    // Blanks around a branch, a repeat and empty entries are all tolerated: the list comes down to
    // 8.3 and 8.5.
    Answer upgrade = Call(router, "POST", "/api/php/upgrade?branches=8.3,%208.5%20,8.5,,");
    ASSERT_EQ(upgrade.status, 200) << upgrade.body;
    Followed upgraded = Follow(router, upgrade.json["jobId"]);
    EXPECT_EQ(upgraded.error, "PHP 8.3: the tamberlode/php tap doesn't offer PHP 8.3");
    EXPECT_THAT(upgraded.lines, Contains("PHP 8.5 is at 8.5.0."));
    // Compared as a whole: 8.3 must not reach brew at all, and 8.5 must be installed once although
    // it was listed twice.
    EXPECT_EQ(common::ReadFile(brew_prefix + "/calls").value_or(""), "tap tamberlode/php\ninstall tamberlode/php/php@8.5\n");
    EXPECT_EQ(proc::InstalledVersions()["php"], "8.5.0");

    // Uninstalling a branch a project uses: refused with its users.
    Response blocked = router.Serve(Request::Make("POST", "/api/php/8.4.9/uninstall"));
    // 8.4.9 is neither installed nor named by the project, but it shares the 8.4 branch with
    // shop's 8.4.1, and the branch decides.
    EXPECT_EQ(blocked.status, 409);
    EXPECT_EQ(blocked.Header("Content-Type"), "application/json");
    EXPECT_EQ(blocked.body,
              "{\"error\":\"PHP 8.4 is used by shop — move them to another PHP version first.\",\"projects\":[\"shop\"]}\n");
    Followed removed = Follow(router, Call(router, "POST", "/api/php/8.5/uninstall").json["jobId"]);
    EXPECT_EQ(removed.error, "");
    EXPECT_EQ(removed.lines.back(), "Uninstalled PHP 8.5.");
    EXPECT_THAT(common::ReadFile(brew_prefix + "/calls").value_or(""), HasSubstr("uninstall tamberlode/php/php@8.5\n"));
}

// Encodes each byte outside letters, digits, '-', '.' and '_': ";" becomes "%3B", and "é" in UTF-8
// becomes "%C3%A9".
std::string PercentEncoded(std::string_view text) {
    std::string out;
    // Read as unsigned, because std::isalnum is undefined for negative values, which bytes from
    // 0x80 on would be where char is signed.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Every hostile value as a database name, an app version, a PHP branch list
// and an install target's version is refused before anything runs.
TEST_F(InstallAPITest, HostileValuesAreRefusedBeforeAnythingRuns) {
    // This brew only records its arguments, so any call at all leaves the file that the end of the
    // test looks for.
    WriteFile(temp / "brew/bin/brew", "#!/bin/sh\necho \"$*\" >> \"${0%/bin/brew}/calls\"\n", 0755);
    // The wordpress preset lets an install request without an app get as far as the version and
    // database checks, and decides that the message says WordPress.
    WriteFile(manifest, "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.4\"\n    preset: wordpress\n");
    // value() throws when the list can't be read, so the test can't pass by having nothing to try.
    const std::string text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/webui/testdata/hostile-values.jsonl").value();
    // These decide which values are well-formed for a slot and so can't be expected to be refused
    // there. The version and branch patterns set no limit on the digits, unlike the server's, so
    // long runs of digits are left out as well.
    static const RE2 kDBName("[A-Za-z0-9_]{1,64}");
    static const RE2 kVersion(R"(\d+(\.\d+){0,2})");
    static const RE2 kBranch(R"(\d+\.\d+)");
    for (const std::string& line : common::SplitLines(text)) {
        const Json value = common::ParseJson(line).value();
        const std::string hostile = value["value"];
        SCOPED_TRACE(value["name"].get<std::string>());
        // An empty database or version is a valid request: the name is derived and the newest
        // version is used.
        if (hostile.empty() || hostile.size() > 60000) continue;
        if (!RE2::FullMatch(hostile, kDBName)) {
            // Sent without a version, which passes that check, so the error must come from the
            // database name. Both checks come before the look at MariaDB, so no server has to run.
            Answer db = Call(router, "POST", "/api/projects/shop/install", Json{{"db", hostile}}.dump());
            EXPECT_EQ(db.status, 500);
            EXPECT_THAT(db.json.value("error", ""), StartsWith("database name ")) << db.body;
        }
        if (!RE2::FullMatch(hostile, kVersion)) {
            Answer version = Call(router, "POST", "/api/projects/shop/install", Json{{"version", hostile}}.dump());
            EXPECT_EQ(version.status, 500);
            EXPECT_THAT(version.json.value("error", ""), StartsWith("invalid WordPress version ")) << version.body;
            Answer node = Call(router, "POST", "/api/install?target=node-" + PercentEncoded(hostile));
            EXPECT_THAT(node.json.value("error", ""), StartsWith("invalid Node.js version ")) << node.body;
        }
        // Skips only the two PHP requests below; the checks above have already run for this value.
        if (RE2::FullMatch(hostile, kBranch)) continue;
        Answer php = Call(router, "POST", "/api/install?target=php-" + PercentEncoded(hostile));
        EXPECT_THAT(php.json.value("error", ""), StartsWith("invalid PHP branch ")) << php.body;
        Answer upgrade = Call(router, "POST", "/api/php/upgrade?branches=" + PercentEncoded(hostile));
        EXPECT_EQ(upgrade.status, 500);
        // A value made of nothing but commas and blanks leaves no branch to judge, so the second
        // message is right for it.
        EXPECT_THAT(upgrade.json.value("error", ""), ::testing::AnyOf(StartsWith("invalid PHP branch "), "no PHP branches given"))
            << upgrade.body;
    }
    Answer app = Call(router, "GET", "/api/apps/drupal%3Bx/versions");
    EXPECT_EQ(app.status, 500);
    EXPECT_EQ(app.json.value("error", ""), "unknown app \"drupal;x\"");
    // Together these show that no brew call was made, no Node.js folder was created and the
    // project's folder was left alone.
    EXPECT_FALSE(common::Exists(temp / "brew/calls"));
    EXPECT_FALSE(common::Exists(temp / "node"));
    EXPECT_FALSE(common::Exists(temp / "www"));
}

TEST(AdminPasswordTest, SixteenLettersAndDigitsWithoutBias) {
    std::map<char, int> counts;
    for (int round = 0; round < 2000; ++round) {
        auto password = makeAdminPassword();
        ASSERT_TRUE(password);
        ASSERT_EQ(password->size(), 16u);
        for (char c : *password) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *password;
            ++counts[c];
        }
    }
    // 32,000 draws over 62 characters: about 516 each. With a modulo bias the
    // first eight would come up about 5/4 as often as the rest.
    ASSERT_EQ(counts.size(), 62u);
    // Compares the sums for the first and the last eight characters of the alphabet. Without bias
    // both are near 4,129. Taking every byte modulo 62 would give the first eight 5 of 256 values
    // each and the last eight 4, so about 5,000 against 4,000. The limit of 400 lies well below
    // that gap of 1,000 and more than four standard deviations, of about 91 each, above an even
    // draw.
    int first = 0, last = 0;
    for (char c : std::string_view("ABCDEFGH")) first += counts[c];
    for (char c : std::string_view("23456789")) last += counts[c];
    EXPECT_LT(std::abs(first - last), 400) << first << " " << last;
}

}  // namespace
}  // namespace tamberlode::webui
