/*
 * Checks the generated mail and tunnel plug-ins and the git exclude block by writing them into
 * temporary folders and reading back what lands on disk. Where the text alone proves little, other
 * programs judge the result: php8.2 lints and runs a plug-in, and git reports which files it still
 * sees as untracked. The refusal tests look at the site folder afterwards, because bad input has
 * to be turned down before anything is created. The git tests share a fixture that replaces the
 * user's and the system's git settings for their duration.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "wp/wp.hpp"

namespace tamberlode::wp {
namespace {

using common::testing::MakeFolder;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace path = common::path;

// The expected markers are written out in full, so a change to the first or last line of the
// managed block fails the tests below.
constexpr std::string_view kStart = "# Tamberlode managed — generated mu-plugins, not part of this site\n";
constexpr std::string_view kEnd = "# Tamberlode managed end\n";

// When the tool cannot be run, EXPECT records the reason and the caller goes on with a default
// result, so look at this failure before any failed comparison that follows it.
common::RunResult RunTool(const std::vector<std::string>& argv, const std::string& folder = {}) {
    auto run = common::RunProcess({.argv = argv, .working_folder = folder, .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(run) << run.error().Message();
    return run.value_or(common::RunResult{});
}

bool HavePHP() { return common::Exists("/usr/bin/php8.2"); }

// A missing folder and an empty one both give an empty list; a test that must tell them apart
// needs Exists too. Names are sorted because directory iteration has no set order.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    if (!common::IsDir(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MailPlugin, HostileSpoolPathsStayDataAndMailLandsThere) {
    if (!HavePHP()) GTEST_SKIP() << "php8.2 is not installed";
    TempFolder folder;
    const std::string site = folder / "site";
    // Each name tries to leave or bend a PHP single-quoted literal, a comment, the PHP block or a
    // format string. "end\" would escape the closing quote if its backslash were not doubled, and
    // \' has to become \\\' because escaping the quote alone would end the literal there. Slashes
    // in a name simply make nested folders.
    const std::vector<std::string> names = {
        "plain", "it's", "back\\slash", "end\\", "\\'", "$HOME {x} ${y}", "*/ */", "'; echo 1; //", "?> <?php echo 2;",
        "café ✉", "%s %d",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string spool = folder / ("spool/" + name);
        // Port 0 means Mailpit is not tried, so the messages must land in the spool. The plug-in
        // is rewritten for every name, while each name has a spool of its own, which keeps the
        // message count below exact.
        ASSERT_TRUE(WriteMailPlugin(site, 0, spool));
        const std::string plugin = site + "/wp-content/mu-plugins/tamberlode-mail.php";
        auto lint = RunTool({"php8.2", "-l", plugin});
        EXPECT_EQ(lint.exit_code, 0) << lint.output << lint.error_output;
        auto sent = RunTool({"php8.2", TL_SOURCE_DIR "/panel/internal/wp/testdata/mail-harness.php", plugin});
        // The harness output starts with the path as PHP reads it from the plug-in, so a wrongly
        // escaped character shows here even when the lint passes.
        EXPECT_EQ(sent.output, spool + "\ntrue\ntrue\n") << sent.error_output;
        std::vector<std::string> messages = Files(spool);
        // ASSERT rather than EXPECT, since messages[0] is read next and would be out of range in
        // an empty list.
        ASSERT_EQ(messages.size(), 2u) << "two messages in one second keep apart";
        EXPECT_THAT(messages[0], ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}-[0-9]{6}-[0-9a-f]{6}\\.eml"));
        std::string text = common::ReadFile(path::Join(spool, messages[0])).value_or("");
        EXPECT_THAT(text, ::testing::ContainsRegex("^Date: [A-Z][a-z]{2}, "));
        // The expected text begins with the line break that ends the Date line, which pins From
        // directly after it without fixing the time. Headers end in CRLF and a blank line closes
        // them, while the line break inside the body stays a bare LF.
        EXPECT_THAT(text, HasSubstr("\r\nFrom: WordPress <wordpress@shop.test>\r\nTo: a@x.test, b@x.test\r\nSubject: Hello\r\n"
                                    "X-One: 1\r\nX-Two: 2\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                    "X-Tamberlode-Attachment: /tmp/report.pdf\r\n"
                                    "X-Tamberlode-Note: Mailpit was not reachable when this message was sent.\r\n\r\n"
                                    "Line one\nLine two\r\n"));
    }
}

TEST(MailPlugin, RefusesBadInputAndRemoves) {
    TempFolder folder;
    const std::string site = folder / "site";
    EXPECT_EQ(WriteMailPlugin(site, 1025, "logs/emails").error().Message(),
              "mail spool directory must be absolute, got \"logs/emails\"");
    EXPECT_EQ(WriteMailPlugin(site, 1025, "").error().Message(), "mail spool directory must be absolute, got \"\"");
    // 65536 and -1 lie just outside the accepted ports; the largest one, 65535, is written further
    // down.
    EXPECT_EQ(WriteMailPlugin(site, 65536, "/s").error().Message(), "invalid Mailpit SMTP port 65536");
    EXPECT_EQ(WriteMailPlugin(site, -1, "/s").error().Message(), "invalid Mailpit SMTP port -1");
    // The site folder was not made by the test, so its absence shows that the four refusals came
    // before any folder was created.
    EXPECT_FALSE(common::Exists(site));
    ASSERT_TRUE(WriteMailPlugin(site, 65535, "/s"));
    const std::string plugin = site + "/wp-content/mu-plugins/tamberlode-mail.php";
    EXPECT_THAT(common::ReadFile(plugin).value_or(""), HasSubstr("define('TAMBERLODE_MAIL_PORT', 65535);"));
    struct stat info{};
    ASSERT_EQ(::stat(plugin.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions alone.
    EXPECT_EQ(info.st_mode & 0777, 0644);

    ASSERT_TRUE(RemoveMailPlugin(site));
    EXPECT_FALSE(common::Exists(plugin));
    ASSERT_TRUE(RemoveMailPlugin(site));  // already gone
    EXPECT_TRUE(common::IsDir(site + "/wp-content/mu-plugins"));
    // A folder with something in it now stands at the plug-in's path. Removing it as a file fails
    // even for root, which a test built on permissions could not rely on.
    MakeFolder(plugin + "/x");
    EXPECT_THAT(RemoveMailPlugin(site).error().Message(), StartsWith("removing mail plugin: "));

    // wp-content is a regular file here, so mu-plugins cannot be made below it.
    WriteFile(folder / "blocked/wp-content", "a file");
    EXPECT_THAT(WriteMailPlugin(folder / "blocked", 0, "/s").error().Message(), StartsWith("creating mu-plugins dir: "));
}

TEST(TunnelPlugin, OnlyQuickTunnelAddresses) {
    TempFolder folder;
    const std::string site = folder / "site";
    // Each address breaks the accepted form in its own way: scheme, capitals, trailing slash,
    // path, port, other domain, second label, longer domain, quote, empty label, nothing at all,
    // and a final newline, which some pattern engines let "$" ignore.
    for (std::string url : {"http://abc.trycloudflare.com", "https://ABC.trycloudflare.com", "https://abc.trycloudflare.com/",
                            "https://abc.trycloudflare.com/x", "https://abc.trycloudflare.com:443",
                            "https://abc.example.com", "https://a.b.trycloudflare.com", "https://abc.trycloudflare.com.evil",
                            "https://ab'c.trycloudflare.com", "https://.trycloudflare.com", "", "https://abc.trycloudflare.com\n"}) {
        auto refused = WriteTunnelPlugin(site, url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().Message(), "refusing to write tunnel plugin for unexpected URL " + common::Quote(url));
    }
    EXPECT_FALSE(common::Exists(site));

    ASSERT_TRUE(WriteTunnelPlugin(site, "https://calm-river-12.trycloudflare.com"));
    const std::string plugin = site + "/wp-content/mu-plugins/tamberlode-tunnel.php";
    const std::string text = common::ReadFile(plugin).value_or("");
    EXPECT_THAT(text, HasSubstr("define('TAMBERLODE_TUNNEL_URL', 'https://calm-river-12.trycloudflare.com');"));
    EXPECT_THAT(text, HasSubstr("define('TAMBERLODE_TUNNEL_HOST', 'calm-river-12.trycloudflare.com');"));
    if (HavePHP()) {
        EXPECT_EQ(RunTool({"php8.2", "-l", plugin}).exit_code, 0);
    }
    ASSERT_TRUE(RemoveTunnelPlugin(site));
    ASSERT_TRUE(RemoveTunnelPlugin(site));
    EXPECT_FALSE(common::Exists(plugin));
}

TEST(ExcludeBlock, ReplacesOnlyTheManagedLines) {
    const std::string block = std::string(kStart) + "/a\n/b\n" + std::string(kEnd);
    struct Case {
        std::string old_text;
        std::string want;
    };
    // Old text without a final newline gains one, so "*.log" does not run into the marker. A block
    // in the middle keeps its place between "top" and "bottom". An end marker lacking its newline
    // still closes the block, but with no end marker everything after the start goes, "lost"
    // included. Feeding a finished block back changes nothing.
    const std::vector<Case> cases = {
        {"", block},
        {"*.log", "*.log\n" + block},
        {"*.log\n", "*.log\n" + block},
        {"top\n" + std::string(kStart) + "/old\n" + std::string(kEnd) + "bottom\n", "top\n" + block + "bottom\n"},
        {"top\n" + std::string(kStart) + "/old\n" + std::string(kEnd.substr(0, kEnd.size() - 1)), "top\n" + block},
        {"top\n" + std::string(kStart) + "/old\nlost\n", "top\n" + block},
        {block, block},
    };
    for (const Case& c : cases) EXPECT_EQ(replaceExcludeBlock(c.old_text, {"/a", "/b"}), c.want) << c.old_text;
    // Size counts bytes: the line has 67 characters, and its dash takes three bytes in UTF-8.
    EXPECT_EQ(kStart.size(), 69u);
}

class HideFromGit : public ::testing::Test {
protected:
    // An ASSERT in a helper leaves only the helper, so after a failed git command the test body
    // still runs on with the failure recorded.
    void Git(const std::string& folder, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", folder};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto run = RunTool(argv);
        ASSERT_EQ(run.exit_code, 0) << run.error_output;
    }
    // Declared first because global_ takes its path from this folder; members are built in order
    // of declaration and destroyed in reverse.
    TempFolder folder_;
    common::testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", folder_ / "gitconfig"};
    common::testing::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(HideFromGit, ListsThePluginsInTheRepositorysExcludeFile) {
    const std::string repo = folder_ / "repo";
    const std::string site = repo + "/public";
    MakeFolder(site);
    Git(repo, {"init", "-q"});
    // No newline at the end, so the expected text also shows that one is added before the block.
    WriteFile(repo + "/.git/info/exclude", "# mine\n*.swp");
    ASSERT_TRUE(WriteMailPlugin(site, 0, "/spool"));
    ASSERT_TRUE(WriteTunnelPlugin(site, "https://a.trycloudflare.com"));
    // An ordinary untracked file as a control: git must still report it, which shows that the
    // block hides the plug-ins and not the whole folder.
    WriteFile(site + "/index.php", "<?php\n");

    ASSERT_TRUE(HideGeneratedFromGit(site));
    const std::string exclude = repo + "/.git/info/exclude";
    EXPECT_EQ(common::ReadFile(exclude).value_or(""),
              "# mine\n*.swp\n" + std::string(kStart) +
                  "/public/wp-content/mu-plugins/tamberlode-mail.php\n/public/wp-content/mu-plugins/tamberlode-tunnel.php\n" +
                  std::string(kEnd));
    auto status = RunTool({"git", "-C", repo, "status", "--porcelain", "--untracked-files=all"});
    EXPECT_EQ(status.output, "?? public/index.php\n");

    struct stat before{};
    ASSERT_EQ(::stat(exclude.c_str(), &before), 0);
    ASSERT_TRUE(HideGeneratedFromGit(site));
    struct stat after{};
    ASSERT_EQ(::stat(exclude.c_str(), &after), 0);
    // A replacement by rename would give the file another inode, so an equal number means the old
    // file was left in place.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged block is not written again";

    // A missing info folder of a real git folder is made.
    std::filesystem::remove_all(repo + "/.git/info");
    // The repository root now serves as the site, so the entries lose their "/public" prefix. No
    // plug-in was written there: entries are listed whether or not the files exist.
    ASSERT_TRUE(HideGeneratedFromGit(repo));
    EXPECT_THAT(common::ReadFile(exclude).value_or(""), HasSubstr("\n/wp-content/mu-plugins/tamberlode-mail.php\n"));

    // Nothing outside a working tree.
    MakeFolder(folder_ / "loose");
    ASSERT_TRUE(HideGeneratedFromGit(folder_ / "loose"));
    EXPECT_THAT(Files(folder_ / "loose"), ElementsAre());
}

TEST_F(HideFromGit, LinkedWorktreesShareTheMainExcludeFile) {
    const std::string main = folder_ / "main";
    MakeFolder(main);
    Git(main, {"init", "-q"});
    // The commit gives the linked worktree something to check out.
    Git(main, {"commit", "-q", "--allow-empty", "-m", "init"});
    Git(main, {"worktree", "add", "-q", folder_ / "linked"});
    const std::string site = folder_ / "linked";
    ASSERT_TRUE(WriteMailPlugin(site, 0, "/spool"));
    ASSERT_TRUE(HideGeneratedFromGit(site));
    EXPECT_THAT(common::ReadFile(main + "/.git/info/exclude").value_or(""),
                HasSubstr("\n/wp-content/mu-plugins/tamberlode-mail.php\n"));
    // An empty status shows that git itself applies the main repository's exclude file to the
    // linked tree.
    EXPECT_EQ(RunTool({"git", "-C", site, "status", "--porcelain", "--untracked-files=all"}).output, "");
}

TEST_F(HideFromGit, AGitdirPointerNeverMakesFoldersElsewhere) {
    const std::string elsewhere = folder_ / "elsewhere";
    MakeFolder(elsewhere);
    // An existing folder that is no git folder, a path that does not exist, and a relative path
    // that leads from the site back to the first. Each one is left alone and still counts as
    // success.
    for (std::string target : {elsewhere, folder_ / "missing/deeper", std::string("../elsewhere")}) {
        const std::string site = folder_ / "site";
        WriteFile(site + "/.git", "gitdir: " + target + "\n");
        ASSERT_TRUE(HideGeneratedFromGit(site)) << target;
        EXPECT_THAT(Files(elsewhere), ElementsAre()) << target;
        EXPECT_FALSE(common::Exists(folder_ / "missing")) << target;
    }
}

}  // namespace
}  // namespace tamberlode::wp
