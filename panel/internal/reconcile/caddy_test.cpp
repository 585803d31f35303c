// Caddyfile validation against the real Caddy, stand-ins for a validator that
// hangs or dies, and the problem record's life.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "reconcile/internal.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::path::Join;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Drives Caddyfile text through checking, installing and rejecting, inside a temporary home
// folder. Small parsers are tested first: one picks the message out of Caddy's output, one finds
// the line number in it, one names the site block at that line; together they supply the parts of
// a rejection. The fixture then installs texts in sequence, and the files left by one install (the
// Caddyfile, the rejected text, the problem record) are the starting state of the next, so the
// order of calls inside a test matters. Scripts take Caddy's place where a certain failure is
// needed. The platform settings are process-wide and are reset around the fixture's tests.
constexpr std::string_view kGood = "https://a.test, https://b.test {\n\trespond \"hello\"\n}\n";
constexpr std::string_view kBroken = "https://a.test, https://b.test {\n\trespond \"hello\"\n\tnot_a_directive x\n}\n";

// A JSON line whose level is exactly "error" wins, even when other lines follow it, and gives
// "msg: error", or msg alone when the cause is empty. Without such a line the last non-blank line
// is used, trimmed. Output with no words at all gives the fixed text. The "ERROR" row shows that
// the level is compared with case: that line is passed over and "last words" is taken.
TEST(CaddyErrorMessage, PicksTheErrorOfCaddysOutput) {
    struct Case {
        std::string output;
        std::string message;
    } cases[] = {
        {R"({"level":"error","msg":"first","error":"bad thing"})"
         "\n"
         R"({"level":"info","msg":"later"})"
         "\nnot json\n",
         "first: bad thing"},
        {R"({"level":"error","msg":"no cause","error":""})", "no cause"},
        {R"({"level":"ERROR","msg":"wrong case"})"
         "\nlast words  \n\n",
         "last words"},
        {"plain one\nplain two\n", "plain two"},
        {"", "Caddy rejected the config"},
        {"  \n \n", "Caddy rejected the config"},
    };
    // The raw output is streamed so that a failure shows which row broke.
    for (const auto& c : cases) EXPECT_EQ(caddyErrorMessage(c.output), c.message) << c.output;
}

TEST(ErrorLine, FindsTheLineTheMessagePointsAt) {
    EXPECT_EQ(errorLine("parsing Caddyfile:42 - more words without one"), 42);
    // With no file name to go by, a number followed by another colon is not taken as the line, and
    // the answer is 0, meaning no line is known.
    EXPECT_EQ(errorLine("parsing Caddyfile:42: unrecognized"), 0);
    EXPECT_EQ(errorLine("something: word"), 0);
    // Caddy names the file and goes on after another colon.
    EXPECT_EQ(errorLine("Error: adapting config using caddyfile: /h/config/Caddyfile.pending:3: unrecognized "
                        "directive: foo",
                        "/h/config/Caddyfile.pending"),
              3);
    // The path holds a dot and parentheses, which have to be matched as plain characters and not
    // as a pattern.
    EXPECT_EQ(errorLine("file /x.(pending):7: bad", "/x.(pending)"), 7);
}

TEST(SiteAtLine, NamesTheBlockOfTheLine) {
    std::string text =
        "{\n\tadmin off\n}\n\n(common) {\n\tencode gzip\n}\n\nhttps://a.test, https://b.test {\n\timport common\n"
        "\n\tfoo\n}\n";
    EXPECT_EQ(siteAtLine(text, 12), "https://a.test, https://b.test");
    EXPECT_EQ(siteAtLine(text, 6), "");  // inside a snippet
    EXPECT_EQ(siteAtLine(text, 2), "");  // the global options block has no address
    // Zero is what errorLine answers when it finds no number, so that result can be passed
    // straight on and simply names no site.
    EXPECT_EQ(siteAtLine(text, 0), "");
    // A line past the end of the 13-line text also names no site.
    EXPECT_EQ(siteAtLine(text, 99), "");
}

class InstallCaddyfileTest : public ::testing::Test {
protected:
    // The manifest has to be on disk before it is loaded, because the load also ties it to its
    // path, from which the Caddyfile and the record are located.
    void SetUp() override {
        WriteFile(manifest_path_, "projects: {}\n");
        auto loaded = manifest::LoadOrInit(manifest_path_);
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
        SetPlatform({});
    }
    // A shortened time limit or a replaced IPv6 file would otherwise carry over into the next test
    // of this process.
    void TearDown() override { SetPlatform({}); }

    // Installs text and returns the progress lines (with the error last).
    std::vector<std::string> Install(std::string_view text) {
        // Three outcomes can be told apart by the result: an accepted text leaves the list empty,
        // a rejection with an earlier file kept leaves a plain line, and a rejection that ends the
        // sync leaves a line starting with "error: ".
        std::vector<std::string> lines;
        auto installed = installCaddyfile(manifest_, std::string(text), [&](std::string_view l) { lines.emplace_back(l); });
        if (!installed) lines.push_back("error: " + installed.error().Message());
        return lines;
    }
    // The marker tells a Caddyfile that was never installed from one that is empty.
    std::string Caddyfile() { return common::ReadFile(paths::Caddyfile(manifest_path_)).value_or("<none>"); }
    // Caddy checks the text under this name before it goes in place, so its messages carry this
    // path.
    std::string Pending() { return paths::Caddyfile(manifest_path_) + ".pending"; }
    std::string Rejected() { return paths::Caddyfile(manifest_path_) + ".rejected"; }

    // A caddy in the component folder that runs script for validate.
    void StandIn(std::string_view script) {
        // The script needs the execute bits to be run. Until a test calls this, the component
        // folder holds no caddy and the real one is found through PATH.
        WriteFile(home_ / "caddy-root/caddy", "#!/bin/sh\n" + std::string(script), 0755);
    }

    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the folder outlives the environment settings that point into it.
    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    ScopedEnv caddy_root_{"TAMBERLODE_CADDY_ROOT", home_ / "caddy-root"};
    std::string manifest_path_ = home_ / "config/tamberlode.yaml";
    manifest::Manifest manifest_;
};

TEST_F(InstallCaddyfileTest, RealCaddyAcceptsAGoodFileAndKeepsTheLastOneForABrokenOne) {
    EXPECT_TRUE(Install(kGood).empty());
    EXPECT_EQ(Caddyfile(), kGood);
    EXPECT_FALSE(common::Exists(Pending()));

    // A good file is already in place, so this rejection is only a progress line and the sync
    // would go on.
    auto lines = Install(kBroken);
    std::string message = "Error: adapting config using caddyfile: " + Pending() +
                          ":3: unrecognized directive: not_a_directive";
    // Stops here on a wrong count, since lines[0] would be out of range on an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Caddy rejected the new config (https://a.test, https://b.test) — keeping the last working "
                        "one: " + message);
    EXPECT_EQ(Caddyfile(), kGood);
    EXPECT_EQ(common::ReadFile(Rejected()).value_or(""), kBroken);
    EXPECT_FALSE(common::Exists(Pending()));

    auto record = common::ReadFile(caddyProblemFile(manifest_path_));
    ASSERT_TRUE(record);
    auto problem = CaddyConfigProblemFor(manifest_);
    ASSERT_TRUE(problem);
    // Compared as exact text, key order and indentation included. The record says "Caddyfile:3"
    // where the progress line has the full path of the pending file. The time can't be known
    // beforehand, so it is taken from the parsed record.
    EXPECT_EQ(*record, "{\n"
                       "  \"error\": \"Error: adapting config using caddyfile: Caddyfile:3: unrecognized directive: "
                       "not_a_directive\",\n"
                       "  \"site\": \"https://a.test, https://b.test\",\n"
                       "  \"keptPrevious\": true,\n"
                       "  \"at\": \"" + problem->At + "\",\n"
                       "  \"dismissed\": false\n"
                       "}");
    // Local time with the fraction of the second and the zone.
    EXPECT_EQ(problem->At.size() > 20 ? problem->At[19] : ' ', '.') << problem->At;

    // Dismissed, the same rejection stays dismissed; another message shows again.
    ASSERT_TRUE(DismissCaddyConfigProblem(manifest_));
    EXPECT_TRUE(CaddyConfigProblemFor(manifest_)->Dismissed);
    Install(kBroken);
    EXPECT_TRUE(CaddyConfigProblemFor(manifest_)->Dismissed);
    // Dismissal belongs to the message and not to the file: a different unknown directive gives a
    // different message, so the problem counts as new.
    Install("https://a.test {\n\tstill_not_a_directive\n}\n");
    EXPECT_FALSE(CaddyConfigProblemFor(manifest_)->Dismissed);

    // The next accepted file clears the record and the rejected file.
    EXPECT_TRUE(Install(kGood).empty());
    EXPECT_FALSE(CaddyConfigProblemFor(manifest_));
    EXPECT_FALSE(common::Exists(caddyProblemFile(manifest_path_)));
    EXPECT_FALSE(common::Exists(Rejected()));
}

// With no earlier Caddyfile to fall back on, the rejection is returned as an error instead of
// being reported as a line. The record is written all the same, with KeptPrevious false.
TEST_F(InstallCaddyfileTest, FirstRejectedFileEndsTheSync) {
    auto lines = Install(kBroken);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: Caddy rejected the generated config (https://a.test, https://b.test): Error: adapting "
                        "config using caddyfile: " + Pending() + ":3: unrecognized directive: not_a_directive");
    EXPECT_EQ(Caddyfile(), "<none>");
    auto problem = CaddyConfigProblemFor(manifest_);
    ASSERT_TRUE(problem);
    EXPECT_FALSE(problem->KeptPrevious);
}

TEST_F(InstallCaddyfileTest, AValidatorThatHangsOrDiesHasNotAcceptedTheFile) {
    ASSERT_TRUE(Install(kGood).empty());
    // SetPlatform replaces the whole struct, so the current one is copied and a single field
    // changed.
    auto limited = CurrentPlatform();
    limited.caddy_validate_limit = std::chrono::milliseconds(300);
    SetPlatform(limited);

    // exec puts sleep in the shell's place, so stopping the validator stops the sleep itself and
    // leaves no child running for the rest of the 30 seconds.
    StandIn("exec sleep 30\n");
    auto lines = Install(kBroken);
    ASSERT_EQ(lines.size(), 1u);
    // No site stands in parentheses here, because a message without a line number leads to no
    // block.
    EXPECT_EQ(lines[0], "Caddy rejected the new config — keeping the last working one: Caddy did not finish "
                        "checking the config within 300ms");
    EXPECT_EQ(Caddyfile(), kGood);
    ASSERT_TRUE(CaddyConfigProblemFor(manifest_));

    // The shell kills itself, so the process ends by a signal and has no exit code of its own to
    // report.
    StandIn("kill -9 $$\n");
    lines = Install(kBroken);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Caddy rejected the new config — keeping the last working one: Caddy stopped while checking "
                        "the config (signal: 9)");
    EXPECT_EQ(Caddyfile(), kGood);
}

TEST_F(InstallCaddyfileTest, WithoutCaddyTheTextGoesInUncheckedAndTheOldRecordGoes) {
    ASSERT_TRUE(Install(kGood).empty());
    Install(kBroken);
    ASSERT_TRUE(CaddyConfigProblemFor(manifest_));
    // Set only after the rejection above, which needed the real Caddy. With neither a component
    // nor a PATH entry there is no validator, and even kBroken goes in.
    ScopedEnv path("PATH", home_ / "no-programs");
    EXPECT_TRUE(Install(kBroken).empty());
    EXPECT_EQ(Caddyfile(), kBroken);
    EXPECT_FALSE(CaddyConfigProblemFor(manifest_));
}

TEST_F(InstallCaddyfileTest, TheTextInPlaceIsNotCheckedAgain) {
    ASSERT_TRUE(Install(kGood).empty());
    Install(kBroken);
    ASSERT_TRUE(CaddyConfigProblemFor(manifest_));
    StandIn("echo refused; exit 1\n");
    // Back to the text Caddy runs with: accepted without a run, record gone.
    EXPECT_TRUE(Install(kGood).empty());
    EXPECT_FALSE(CaddyConfigProblemFor(manifest_));
    EXPECT_FALSE(common::Exists(Rejected()));
    // One more newline is enough to make the text differ from the one in place, so the validator
    // runs and its last line becomes the message.
    EXPECT_EQ(Install(std::string(kGood) + "\n"),
              std::vector<std::string>{"Caddy rejected the new config — keeping the last working one: refused"});
}

TEST_F(InstallCaddyfileTest, UploadsProxyCredentialsNeverReachTheRecordOrALine) {
    WriteFile(manifest_path_, R"yaml(projects:
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
    preset: wordpress
    rules:
      uploads-proxy: https://live.example.com
      uploads-proxy-user: editor
      uploads-proxy-password: "s3cret-pass"
)yaml");
    // The fixture's manifest was loaded before the credentials were written, so it has to be
    // loaded again for the install to know what to mask.
    auto loaded = manifest::Load(manifest_path_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    manifest_ = *loaded;
    ASSERT_TRUE(Install(kGood).empty());
    // "editor:s3cret-pass" in base64, quoted back by the validator as Caddy
    // quotes a token it trips over.
    StandIn("echo \"Error: $3:2 - Error during parsing: Wrong argument count after 'Basic ZWRpdG9yOnMzY3JldC1wYXNz'"
            " near ZWRpdG9yOnMzY3JldC1wYXNz\"; exit 1\n");
    auto lines = Install(kBroken);
    ASSERT_EQ(lines.size(), 1u);
    auto record = common::ReadFile(caddyProblemFile(manifest_path_)).value_or("");
    // Both outlets are checked, since the line goes to whoever follows the sync and the record
    // stays on disk.
    for (const std::string& text : {lines[0], record}) {
        EXPECT_EQ(text.find("ZWRpdG9yOnMzY3JldC1wYXNz"), std::string::npos) << text;
        // The masked form has to be there, which shows that the message was kept and only the
        // token replaced.
        EXPECT_NE(text.find("Basic ****"), std::string::npos) << text;
    }
}

TEST_F(InstallCaddyfileTest, RootsThatWouldServeTheHomesOwnFilesGetNoSite) {
    const std::string text = R"yaml(projects:
  keys:
    root: ssl
    host: keys.test
    php: "8.2"
  pub:
    root: www/pub
    host: pub.test
    php: "8.2"
    preset: laravel
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
)yaml";
    WriteFile(manifest_path_, text);
    // The link is relative to www/pub, so ../../config leads to the home's config folder. The
    // project's own root looks harmless; only resolving the served public folder reveals where it
    // ends.
    common::testing::MakeLink(home_ / "www/pub/public", "../../config");
    auto loaded = manifest::Load(manifest_path_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    Platform platform;
    platform.ipv6_addresses = home_ / "if_inet6";  // as on a machine with IPv6 switched off
    WriteFile(platform.ipv6_addresses, "fe800000000000000000000000000001 02 40 20 80     eth0\n");
    SetPlatform(platform);

    std::vector<std::string> lines;
    auto written = writeCaddyfile(*loaded, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(written) << written.error().Message();
    const std::string rule = ": a project's root may not be /, the home or a folder that holds it, or lie inside "
                             "the home's config, runtime, ssl, data, bin or logs folder";
    // The plain root is quoted as the manifest gives it, while the linked one is shown as a full
    // path along with the folder it resolves to.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(Warning: project "keys" is not served: root "ssl" is not allowed)" + rule,
                         R"(Warning: project "pub" is not served: root ")" + home_.path() +
                             "/www/pub/public\" is not allowed (it resolves to " + home_.path() + "/config)" + rule}));
    const std::string caddyfile = Caddyfile();
    // The newline in front pins the address to the start of a line, so a mention elsewhere in the
    // file would not count.
    EXPECT_NE(caddyfile.find("\nhttps://shop.test {\n"), std::string::npos) << caddyfile;
    EXPECT_EQ(caddyfile.find("keys.test"), std::string::npos) << caddyfile;
    EXPECT_EQ(caddyfile.find("pub.test"), std::string::npos) << caddyfile;
    EXPECT_NE(caddyfile.find("\tdefault_bind 127.0.0.1\n"), std::string::npos) << caddyfile;
    EXPECT_TRUE(common::ReadFile(manifest_path_).value_or("").starts_with(text)) << "every project keeps its entry";

    // Now ::1 is present on lo. The platform still names the same file, so rewriting it is enough
    // for the next write to add ::1 to the bind line.
    WriteFile(platform.ipv6_addresses, "00000000000000000000000000000001 01 80 10 80       lo\n");
    ASSERT_TRUE(writeCaddyfile(*loaded, {}));
    EXPECT_NE(Caddyfile().find("\tdefault_bind 127.0.0.1 ::1\n"), std::string::npos);
}

TEST(CaddyProblemRecord, InvalidOrEmptyRecordsCountAsAbsent) {
    TempFolder home;
    std::string manifest = home / "config/tamberlode.yaml";
    // In order: an empty file, cut-off JSON, an empty message, a list in place of an object, and a
    // message that is not text.
    for (std::string text : {"", "{", "{\"error\": \"\"}", "[1]", "{\"error\": 5}"}) {
        WriteFile(caddyProblemFile(manifest), text);
        EXPECT_FALSE(readCaddyProblem(manifest)) << text;
    }
    // Keys match regardless of case, an unknown key is ignored, and missing ones such as "site"
    // don't make the record invalid.
    WriteFile(caddyProblemFile(manifest), R"({"Error": "x", "keptPrevious": true, "extra": 1})");
    auto problem = readCaddyProblem(manifest);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->Error, "x");
    EXPECT_TRUE(problem->KeptPrevious);
}

}  // namespace
}  // namespace tamberlode::reconcile
