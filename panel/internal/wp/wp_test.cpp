/*
 * Checks listing and switching WordPress plugins, reading a site's version, and running WP-CLI
 * with a line callback or a bounded capture. The fixture builds a site, a PHP version folder and a
 * recording WP-CLI in a temporary folder and points the code there through environment variables,
 * so a real php8.2 is needed but no real WordPress. A test calls the code, then compares the
 * returned value or error text with what the recorded runs say about arguments, directory, php.ini
 * and standard input. An unchanged number of runs shows that refused input started no process.
 */
#include "wp/wp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace tamberlode::wp {
namespace {

using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace path = common::path;

// A WordPress site, PHP 8.2 of the distribution as the version folder 8.2
// with a php.ini of its own, and the stand-in WP-CLI recording every run.
class WPTest : public ::testing::Test {
protected:
    // The skip returns from SetUp at once and the test body is not run either, so a machine
    // without PHP 8.2 reports skipped tests, not failures.
    void SetUp() override {
        if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
        MakeLink(folder_ / "php/8.2/bin/php", "/usr/bin/php8.2");
        WriteFile(folder_ / "php/8.2/php.ini", "memory_limit = 256M\n");
        auto standin = common::ReadFile(TL_SOURCE_DIR "/panel/internal/wp/testdata/wp-cli-standin.php");
        ASSERT_TRUE(standin);
        WriteFile(folder_ / "wp-cli/wp-cli.phar", *standin);
        WriteFile(site_ + "/wp-includes/version.php", "<?php\n$wp_version = '6.5.3';\n");
    }
    // Every recorded run.
    std::vector<common::Json> Runs() const {
        // A log that does not exist yet reads as no runs. A line that is not JSON still adds a
        // null entry, so the size stays the number of recorded lines and a broken record cannot
        // pass as "nothing was started".
        std::vector<common::Json> runs;
        for (const std::string& line : common::SplitLines(common::ReadFile(log_).value_or(""))) {
            runs.push_back(common::ParseJson(line).value_or(nullptr));
        }
        return runs;
    }

    // Has to stay the first member: the paths and environment values below are built from it, and
    // members are destroyed in reverse, so the folder goes last.
    TempFolder folder_;
    std::string site_ = folder_ / "site";
    std::string log_ = folder_ / "runs.jsonl";
    ScopedEnv php_root_{"TAMBERLODE_PHP_ROOT", folder_ / "php"};
    ScopedEnv wpcli_root_{"TAMBERLODE_WPCLI_ROOT", folder_ / "wp-cli"};
    ScopedEnv log_env_{"WP_STANDIN_LOG", log_};
    // A value the child must not see: the plugin test expects the version folder's php.ini in its
    // place.
    ScopedEnv phprc_{"PHPRC", "/inherited/php.ini"};
};

TEST_F(WPTest, PluginsListedAndSwitchedUnderTheProjectsPHP) {
    auto plugins = ListPlugins(site_, "8.2");
    ASSERT_TRUE(plugins) << plugins.error().Message();
    // The odd entries pin the tolerant decoding: a plugin without name or version gets empty
    // strings, and the other values arrive as text whatever they were.
    EXPECT_THAT(*plugins, ElementsAre(Plugin{"akismet", "Akismet", "active", "5.3"}, Plugin{"odd", "", "inactive", ""},
                                      Plugin{"num", "Num", "must-use", "5"}, Plugin{"net", "true", "active-network", "5.2"}));
    EXPECT_TRUE((*plugins)[3].Active() && (*plugins)[3].Toggleable());
    // A must-use plugin counts as active but cannot be switched, while the network-wide one above
    // is both active and switchable.
    EXPECT_TRUE((*plugins)[2].Active() && !(*plugins)[2].Toggleable());
    EXPECT_TRUE(!(*plugins)[1].Active() && (*plugins)[1].Toggleable());

    ASSERT_TRUE(SetPluginActive(site_, "8.2", "akismet", false));
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    // The global options come before the command, and the slug is an argument of its own, not part
    // of a shell line.
    EXPECT_EQ(runs[1]["args"], common::Json({"--path=" + site_, "--skip-packages", "--allow-root", "plugin", "deactivate",
                                             "akismet"}));
    EXPECT_EQ(runs[0]["cwd"], site_);
    EXPECT_EQ(runs[0]["phprc"], folder_ / "php/8.2/php.ini");
    EXPECT_EQ(runs[0]["display_errors"], "stderr");

    // Names that would change the meaning of the command are refused: path parts, a leading dash
    // that would read as an option, a leading dot, the empty name, blanks and a trailing line
    // break.
    for (std::string slug : {"../x", "-x", ".hidden", "", "a/b", "a b", "a..b", "x\n"}) {
        auto refused = SetPluginActive(site_, "8.2", slug, true);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error().Message(), "invalid plugin name " + common::Quote(slug));
    }
    EXPECT_EQ(Runs().size(), 2u);  // nothing was started

    EXPECT_EQ(ListPlugins(folder_ / "nosite", "8.2").error().Message(), "no WordPress install found at " + folder_ / "nosite");
    EXPECT_THAT(ListPlugins(site_, "7.1").error().Message(), ::testing::StartsWith("PHP 7.1 command line binary not found: "));
}

TEST_F(WPTest, SiteTestsAndVersion) {
    EXPECT_TRUE(IsSite(site_));
    EXPECT_EQ(SiteVersion(site_), "6.5.3");
    // The similar $wp_db_version comes first and must not be taken for the version; a tab after
    // the equals sign and double quotes are accepted too.
    WriteFile(folder_ / "double/wp-includes/version.php", "<?php\n$wp_db_version = 1;\n$wp_version =\t\"6.6-beta1\";\n");
    EXPECT_EQ(SiteVersion(folder_ / "double"), "6.6-beta1");
    // A file without the assignment gives an empty version, not an error.
    WriteFile(folder_ / "none/wp-includes/version.php", "<?php\n");
    EXPECT_EQ(SiteVersion(folder_ / "none"), "");
    // A folder of that name does not make a site, whereas the link to a regular file below does.
    MakeFolder(folder_ / "dir/wp-includes/version.php");
    EXPECT_FALSE(IsSite(folder_ / "dir"));
    MakeLink(folder_ / "linked/wp-includes/version.php", site_ + "/wp-includes/version.php");
    EXPECT_TRUE(IsSite(folder_ / "linked"));
    EXPECT_FALSE(IsSite(""));
    EXPECT_EQ(SiteVersion(""), "");
}

TEST_F(WPTest, FailuresAreOneReadableMessage) {
    auto failed = SetPluginActive(site_, "8.2", "failing", true);
    ASSERT_FALSE(failed);
    // The message names the command without the global options, then the exit status, then the
    // last "Error:" line of the output.
    EXPECT_EQ(failed.error().Message(), "wp plugin activate failing: exit status 1\nError: the later one");

    EXPECT_EQ(cleanErr(" \n "), "(no output)");
    // The last line starting with "Error:" wins, leading and trailing blanks removed: of "one" and
    // "two" only "two" is left, and the unrelated last line "c" is dropped.
    EXPECT_EQ(cleanErr("a\nError: one\nb\n Error: two \nc"), "Error: two");
    // Without such a line the text is cut to its first 500 characters, so 2000 become 503 with the
    // dots.
    EXPECT_EQ(cleanErr(std::string(2000, 'y')), std::string(500, 'y') + "...");
    EXPECT_EQ(cleanErr("x Error establishing a database connection y"),
              "Could not connect to the database — start MariaDB and check the site's wp-config.php credentials.");
    EXPECT_EQ(jsonArrayLine("[1]"), "[1]");
    // A bracket in the middle of a line, as in the notice, does not start the array; the line
    // itself has to. Text without such a line comes back whole.
    EXPECT_EQ(jsonArrayLine("Warning: x\nNotice [y]\n[1,2]"), "[1,2]");
    EXPECT_EQ(jsonArrayLine("no array"), "no array");

    // Filling the buffer exactly to its limit of 10 loses nothing, so Cut stays false. Six more
    // bytes push out "012345" and leave "6789abcdef".
    TailBuffer tail(10);
    tail.Write("0123456789");
    EXPECT_FALSE(tail.Cut());
    tail.Write("abcdef");
    EXPECT_EQ(tail.String(), "6789abcdef");
    EXPECT_TRUE(tail.Cut());
}

TEST_F(WPTest, StreamHandsOverLinesAndKeepsTheLastTwentyForItsError) {
    std::vector<std::string> lines;
    auto status = RunStream(site_, "8.2", 30s, [&](std::string_view line) { lines.emplace_back(line); }, {"lines"});
    ASSERT_FALSE(status);
    // Thirty counted lines and the error line: the callback gets the whole output, not only the
    // part kept for the message.
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "Error: at the end");
    EXPECT_EQ(status.error().Message(), "wp lines: exit status 1\nError: at the end");
    // Without an "Error:" line the last twenty lines are the message.
    auto counted = RunStream(site_, "8.2", 30s, nullptr, {"count"});
    ASSERT_FALSE(counted);
    std::string window;
    for (int i = 11; i <= 30; ++i) window += (i > 11 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(counted.error().Message(), "wp count: exit status 1\n" + window);
    // Exit status 0 is success, also without a callback; the child's standard input is then empty.
    auto quiet = RunStream(site_, "8.2", 30s, nullptr, {"fail", "0"});
    EXPECT_TRUE(quiet);
    EXPECT_EQ(Runs().back()["stdin"], "");

    auto slow = RunStream(site_, "8.2", 1s, nullptr, {"sleep"});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().Message(), "wp sleep timed out after 1s");

    // A grandchild holding the pipe does not hold the caller past the limit.
    const std::string length = "61." + std::to_string(::getpid());
    auto start = std::chrono::steady_clock::now();
    auto held = RunStream(site_, "8.2", 1500ms, nullptr, {"hold", length});
    // The limit is 1.5 seconds and the grandchild sleeps for over 61, so staying below 10 shows
    // the call did not wait for the pipe to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().Message(), "wp hold " + length + " timed out after 1.5s");
    // Ends the sleep left behind. Its length carries this process id as the fraction, so with id
    // 4321 the pattern ends in 61.4321 and does not hit the sleep of a test run beside this one.
    common::RunProcess({.argv = {"pkill", "-f", "^sleep " + length + "$"}});
}

TEST_F(WPTest, PasswordsGoThroughStandardInputAndNeverComeBack) {
    // Quotes and a dollar sign would show up changed if the value passed through a shell.
    const std::string password = "S3cr3t'\"$x";
    std::vector<std::string> lines;
    auto status = RunStream(site_, "8.2", 30s, [&](std::string_view line) { lines.emplace_back(line); },
                            {"core", "install", "--url=https://shop.test", "--admin_user=admin",
                             "--admin_password=" + password, "--dbpass=" + password + "2"});
    ASSERT_FALSE(status);
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["stdin"], password + "\n");
    for (const auto& argument : runs[0]["args"]) {
        EXPECT_THAT(argument.get<std::string>(), Not(HasSubstr(password + "\n"))) << argument;
        EXPECT_NE(argument.get<std::string>(), "--admin_password=" + password);
    }
    // WP-CLI is told to ask for the password, and the answer is the one line on standard input
    // checked above.
    EXPECT_EQ(runs[0]["args"].back(), "--prompt=admin_password");
    EXPECT_THAT(lines, ::testing::Contains("Installing with ********"));
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("S3cr3t"))) << line;
    // The command in the message keeps the names of both password options but loses their values,
    // and the program's own output is masked as well.
    EXPECT_EQ(status.error().Message(),
              "wp core install --url=https://shop.test --admin_user=admin --admin_password= --dbpass=: exit status 1\n"
              "Error: password ******** is too weak");

    Capture captured = RunCapture({}, site_, "8.2", 30s, 1 << 20, {"core", "--admin_password=" + password});
    // A command that ran and failed is not an Err: its status is in ExitCode.
    EXPECT_FALSE(captured.Err);
    EXPECT_EQ(captured.ExitCode, 1);
    EXPECT_THAT(captured.Stdout, HasSubstr("Installing with ********"));
    EXPECT_THAT(captured.Stdout + captured.Stderr, Not(HasSubstr("S3cr3t")));
    EXPECT_EQ(Runs().back()["stdin"], password + "\n");

    // The prompt takes one line, so a password with a line break is refused before a process
    // starts, and the count stays at 2.
    EXPECT_FALSE(RunStream(site_, "8.2", 30s, nullptr, {"core", "--admin_password=a\nb"}));
    EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(WPTest, CaptureKeepsTailsAndTheExitCode) {
    // With a limit of 10 only the last ten bytes of standard output stay, and Cut tells that
    // something was dropped.
    Capture hex = RunCapture({}, site_, "8.2", 30s, 10, {"hex"});
    EXPECT_FALSE(hex.Err);
    EXPECT_EQ(hex.Stdout, "6789abcdef");
    EXPECT_EQ(hex.Stderr, "err");
    EXPECT_TRUE(hex.Cut);
    EXPECT_EQ(hex.ExitCode, 3);

    Capture slow = RunCapture({}, site_, "8.2", 1s, 100, {"sleep"});
    // A timeout is an Err with ExitCode left at 0, so Err has to be looked at first; the output
    // printed so far is still there.
    ASSERT_TRUE(slow.Err);
    EXPECT_EQ(slow.Err->Message(), "wp sleep timed out after 1s");
    EXPECT_EQ(slow.ExitCode, 0);
    EXPECT_EQ(slow.Stdout, "sleeping\n");

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    Capture cancelled = RunCapture(stop.get_token(), site_, "8.2", 60s, 100, {"sleep"});
    // Joined before the stop source it refers to goes out of scope; destroying a joinable thread
    // would end the program.
    stopper.join();
    EXPECT_FALSE(cancelled.Err);
    // Cancelling is neither an Err nor a normal exit: only the -1 tells it apart.
    EXPECT_EQ(cancelled.ExitCode, -1);

    Capture nosite = RunCapture({}, folder_ / "nosite", "8.2", 1s, 10, {"hex"});
    EXPECT_EQ(nosite.Err->Message(), "no WordPress install found at " + folder_ / "nosite");
    // Replaces the fixture's value for the rest of this test, with a folder that holds no WP-CLI.
    ScopedEnv missing("TAMBERLODE_WPCLI_ROOT", folder_ / "none");
    EXPECT_EQ(RunCapture({}, site_, "8.2", 1s, 10, {"hex"}).Err->Message(),
              "WP-CLI is not installed — install it from Settings › Components");
}

}  // namespace
}  // namespace tamberlode::wp
