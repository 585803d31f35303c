/*
 * Runs the package against the installed git, with the environment pointed at a temporary folder
 * so that the user's own configuration stays untouched. GitTest supplies that setup, and its Git
 * helper builds repositories and worktrees without going through the code under test. Changes are
 * checked by listing the settings again or by comparing the configuration file before and after.
 * The config reader and the boolean check are tested on handwritten text, without git.
 */
#include "gitcfg/gitcfg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace tamberlode::gitcfg {
namespace {

using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace path = common::path;

// Real git with a global configuration of the test's own and no system one.
class GitTest : public ::testing::Test {
protected:
    // A file that doesn't exist yet reads as empty, so comparisons work before git has first
    // written it.
    std::string Global() const { return common::ReadFile(global_).value_or(""); }
    // Runs git in folder for the fixtures (not through the package).
    void Git(const std::string& folder, const std::vector<std::string>& arguments) {
        // The identity comes on the command line because the test's global configuration has none
        // and a commit needs one.
        std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", folder};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto run = common::RunProcess({.argv = argv, .merge_output = true});
        // A failed assertion leaves this helper only; the calling test runs on. Git's merged
        // output becomes the failure message.
        ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().Message());
    }
    std::vector<Entry> Globals() {
        auto listed = List();
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. The value_or below turns a failed listing into an empty one.
        EXPECT_TRUE(listed) << listed.error().Message();
        std::vector<Entry> globals;
        for (const Entry& entry : listed.value_or(std::vector<Entry>{})) {
            if (entry.Scope == "global") globals.push_back(entry);
        }
        return globals;
    }

    // Declared first because the members below build their values from it; it is also destroyed
    // last, after them.
    TempFolder folder_;
    std::string global_ = folder_ / "gitconfig";
    ScopedEnv global_env_{"GIT_CONFIG_GLOBAL", global_};
    ScopedEnv system_env_{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv home_env_{"HOME", folder_.path()};
    // Given no value, so the package falls back to "/tmp" unless a test sets its own folder.
    ScopedEnv tmp_env_{"TMPDIR", std::nullopt};
};

TEST_F(GitTest, VersionAndAMissingGit) {
    auto version = Version();
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_THAT(*version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+.*"));

    WriteFile(folder_ / "bin/git", "#!/bin/sh\necho '  odd 1.0 '\n", 0755);
    {
        ScopedEnv path_env("PATH", folder_ / "bin");
        EXPECT_EQ(Version().value(), "odd 1.0");
    }
    ScopedEnv path_env("PATH", folder_ / "nowhere");
    const std::string missing = "git isn't installed — install it with `apt install git`";
    EXPECT_EQ(Binary().error().Message(), missing);
    EXPECT_EQ(Version().error().Message(), missing);
    EXPECT_EQ(List().error().Message(), missing);
    // "user.name" passes the key check, so the error seen here is the one from looking up git.
    EXPECT_EQ(SetGlobal("user.name", "x").error().Message(), missing);
}

TEST_F(GitTest, ChangesOnlyManagedGlobalKeys) {
    // Holds quotes, a command substitution, option look-alikes and a final backslash. Getting it
    // back unchanged shows that no shell or option parsing touched it and that git's own escaping
    // round-trips.
    const std::string awkward = "Ann \"Q\" O'Brien $(touch x) -x --file=/tmp/y\\";
    ASSERT_TRUE(SetGlobal("user.name", "first"));
    ASSERT_TRUE(SetGlobal("user.name", awkward));
    ASSERT_TRUE(SetGlobal("Core.AutoCRLF", "input"));
    // One user.name remains because the second call replaced "first", and the mixed-case key is
    // listed in lower case.
    EXPECT_THAT(Globals(), ElementsAre(Entry{"global", "user.name", awkward}, Entry{"global", "core.autocrlf", "input"}));

    const std::string before = Global();
    // Real git keys outside the managed set, an option look-alike, a managed name with a newline
    // added, an empty name, and safe.directory, which has its own pair of functions.
    for (std::string key : {"core.sshCommand", "core.fsmonitor", "alias.x", "include.path", "--file=/tmp/x", "user.name\n",
                            "", "safe.directory"}) {
        auto set = SetGlobal(key, "x");
        ASSERT_FALSE(set) << key;
        EXPECT_EQ(set.error().Message(), "git setting " + common::Quote(key) + " isn't one Tamberlode manages");
        EXPECT_FALSE(UnsetGlobal(key)) << key;
    }
    // Each pair of functions also refuses the keys that belong to the other pair or to neither.
    EXPECT_FALSE(AddGlobal("core.sshCommand", "x", {}));
    EXPECT_FALSE(RemoveGlobalValue("user.name", "x"));
    // The length is given because the string would otherwise end at the NUL and hold just "a".
    EXPECT_EQ(SetGlobal("user.name", std::string("a\0b", 3)).error().Message(), "user.name: value can't hold a NUL byte");
    // A single comparison covers all the refusals above: none of them may have written anything.
    EXPECT_EQ(Global(), before);

    ASSERT_TRUE(UnsetGlobal("user.name"));
    ASSERT_TRUE(UnsetGlobal("user.name"));  // nothing left to unset
    EXPECT_THAT(Globals(), ElementsAre(Entry{"global", "core.autocrlf", "input"}));
}

TEST_F(GitTest, SafeDirectoryValues) {
    ASSERT_TRUE(AddGlobal("safe.directory", "/srv/one", {}));
    ASSERT_TRUE(AddGlobal("safe.directory", "*", {}));
    const std::string before = Global();
    ASSERT_TRUE(AddGlobal("safe.directory", "*", {"*"}));  // already seen: git is not run
    EXPECT_EQ(Global(), before);
    EXPECT_THAT(Globals(), ElementsAre(Entry{"global", "safe.directory", "/srv/one"}, Entry{"global", "safe.directory", "*"}));
    // "*" must be matched literally: "/srv/one" has to survive.
    ASSERT_TRUE(RemoveGlobalValue("safe.directory", "*"));
    // Nothing matches any more; git's status 5 still has to count as success.
    ASSERT_TRUE(RemoveGlobalValue("safe.directory", "*"));
    EXPECT_THAT(Globals(), ElementsAre(Entry{"global", "safe.directory", "/srv/one"}));
}

TEST_F(GitTest, ListsScopesBareKeysAndNeverARepositorysOwnConfig) {
    // The doubled backslash puts a backslash and an "n" in the file, which git reads as a newline
    // inside the value. The listing then has two newlines in that item, and just the first
    // separates key from value.
    WriteFile(global_, "[x]\n\tflag\n[Y \"Sub\"]\n\tName = multi\\nline\n");
    // A repository around the working folder and one named by GIT_DIR.
    MakeFolder(folder_ / "repo/tmp");
    Git(folder_ / "repo", {"init", "-q"});
    Git(folder_ / "repo", {"config", "local.marker", "yes"});
    // The working folder now lies inside a repository, so the ceiling "repo" must stop git from
    // climbing to it, while GIT_DIR below must be removed from git's environment. If either
    // failed, local.marker would show up.
    ScopedEnv tmp("TMPDIR", folder_ / "repo/tmp");
    ScopedEnv git_dir("GIT_DIR", folder_ / "repo/.git");
    auto listed = List();
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_THAT(*listed, Contains(Entry{"global", "x.flag", "true"}));
    EXPECT_THAT(*listed, Contains(Entry{"global", "y.sub.name", "multi\nline"}));
    for (const Entry& entry : *listed) EXPECT_NE(entry.Key, "local.marker");

    // The explicit length keeps the embedded NULs. The first 30 bytes form two complete pairs;
    // what follows is a scope without an item and is dropped.
    EXPECT_THAT(parseList(std::string("global\0a.b\nc\0command\0Bare.Key\0dangling", 36)),
                ElementsAre(Entry{"global", "a.b", "c"}, Entry{"command", "bare.key", "true"}));

    // git's own complaint is the error.
    WriteFile(global_, "[broken\n");
    auto broken = List();
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("git: fatal: bad config line 1"));
}

TEST_F(GitTest, FindRepoFollowsGitdirFilesAndWorktrees) {
    const std::string main = folder_ / "main";
    MakeFolder(main + "/site/public");
    Git(main, {"init", "-q"});
    // Gives the worktree below a commit to check out.
    Git(main, {"commit", "-q", "--allow-empty", "-m", "init"});
    Git(main, {"worktree", "add", "-q", folder_ / "linked"});
    MakeFolder(folder_ / "linked/deep");
    // A submodule-style pointer written by hand, relative to its folder.
    MakeFolder(folder_ / "store/sub.git");
    WriteFile(folder_ / "sub/.git", "gitdir: ../store/sub.git\n");
    // The pointer is unusable, so the search continues upward and must end with nothing. Like
    // "outside", this case needs a temporary folder that isn't itself inside a repository.
    WriteFile(folder_ / "notes/.git", "not a pointer");
    MakeFolder(folder_ / "outside");

    struct Case {
        std::string folder;
        std::optional<Repo> want;
    };
    // In the linked worktree the two paths differ: Top is the worktree, while the git folder is
    // the main repository's.
    const std::vector<Case> cases = {
        {main + "/site/public", Repo{main, main + "/.git"}},
        {main, Repo{main, main + "/.git"}},
        {folder_ / "linked/deep", Repo{folder_ / "linked", main + "/.git"}},
        {folder_ / "sub", Repo{folder_ / "sub", folder_ / "store/sub.git"}},
        {folder_ / "notes", std::nullopt},
        {folder_ / "outside", std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = FindRepo(c.folder);
        // Checked first, because the comparisons below dereference both values whenever a
        // repository was found.
        ASSERT_EQ(found.has_value(), c.want.has_value()) << c.folder;
        if (!found) continue;
        EXPECT_EQ(found->Top, c.want->Top) << c.folder;
        EXPECT_EQ(found->CommonGitDir, c.want->CommonGitDir) << c.folder;
    }
}

TEST(RepoIgnoreCase, ReadsTheCoreSectionAsGitWrites) {
    TempFolder folder;
    struct Case {
        std::string text;
        bool present;
        std::string value;
    };
    // Covers a bare key, quotes and mixed case, a value that is no boolean, two core sections
    // where the last wins, a subsection, another section, commented-out lines and an empty file.
    // The last four must read as not set, which differs from set to an empty value.
    const std::vector<Case> cases = {
        {"[core]\n\tignorecase\n", true, "true"},
        {"[core]\n\tIgnoreCase = \"False\"\n", true, "false"},
        {"[core]\n\tignorecase = maybe\n", true, "maybe"},
        {"[core]\n\tignorecase = true\n[user]\n\tname = x\n[core]\n\tignorecase = false\n", true, "false"},
        {"[core \"x\"]\n\tignorecase = false\n", false, ""},
        {"[user]\n\tignorecase = false\n", false, ""},
        {"# [core]\n; ignorecase = false\n[core]\n  bare = 1\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        WriteFile(folder / "config", c.text);
        auto read = repoIgnoreCase(folder / "config");
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(read->present, c.present) << c.text;
        EXPECT_EQ(read->value, c.value) << c.text;
    }
    // 70000 bytes exceed the limit of 65536, so this is an error even though the line isn't an
    // ignorecase setting.
    WriteFile(folder / "config", "[core]\n" + std::string(70000, 'x') + "\n");
    EXPECT_FALSE(repoIgnoreCase(folder / "config"));
    // A missing file is an error, while the empty one in the table reads as "not set".
    EXPECT_FALSE(repoIgnoreCase(folder / "missing"));

    for (std::string yes : {"true", "Yes", "on", "1"}) EXPECT_TRUE(isBool(yes, "true") && !isBool(yes, "false")) << yes;
    for (std::string no : {"false", "NO", "off", "0", ""}) EXPECT_TRUE(isBool(no, "false") && !isBool(no, "true")) << no;
    EXPECT_FALSE(isBool("maybe", "true") || isBool("maybe", "false"));
}

TEST_F(GitTest, EnsureIgnoreCaseOncePerRepository) {
    const std::string main = folder_ / "main";
    MakeFolder(main + "/one");
    MakeFolder(main + "/two");
    Git(main, {"init", "-q"});
    Git(main, {"commit", "-q", "--allow-empty", "-m", "init"});
    Git(main, {"worktree", "add", "-q", folder_ / "linked"});
    const std::string other = folder_ / "other";
    MakeFolder(other);
    Git(other, {"init", "-q"});
    // Set, but neither true nor false, so it has to be rewritten. In the main repository git init
    // writes "true" on a case-insensitive file system and nothing elsewhere; both call for a write
    // too.
    Git(other, {"config", "core.ignorecase", "maybe"});
    MakeFolder(folder_ / "plain");
    // Five folders but two repositories: "one", "two" and "linked" share the main git folder, and
    // "plain" has none.
    const std::vector<std::string> folders{main + "/one", folder_ / "plain", main + "/two", folder_ / "linked", other};

    EXPECT_EQ(IgnoreCaseStatus(folders).repos, 2);
    auto results = EnsureIgnoreCase(folders, "false");
    ASSERT_EQ(results.size(), 2u);
    // The main folder rather than the linked one, because "one" comes earlier in the list.
    EXPECT_EQ(results[0].Worktree, main);
    EXPECT_EQ(results[1].Worktree, other);
    for (const RepoResult& result : results) {
        EXPECT_TRUE(result.Changed);
        EXPECT_FALSE(result.Err) << result.Err->Message();
    }
    EXPECT_EQ(repoIgnoreCase(main + "/.git/config")->value, "false");
    auto status = IgnoreCaseStatus(folders);
    EXPECT_EQ(status.repos, 2);
    EXPECT_EQ(status.case_sensitive, 2);

    // The values already mean false, so a second run must write nothing.
    for (const RepoResult& result : EnsureIgnoreCase(folders, "false")) EXPECT_FALSE(result.Changed);
    // Reached through the linked worktree, the write lands in the main repository's config, so the
    // count below drops from 2 to 1.
    ASSERT_TRUE(EnsureIgnoreCase({folder_ / "linked"}, "true")[0].Changed);
    EXPECT_EQ(IgnoreCaseStatus(folders).case_sensitive, 1);

    // An unreadable config is reported for its repository alone.
    std::filesystem::remove(other + "/.git/config");
    // A folder in the file's place makes the read fail, while the .git folder itself still marks a
    // repository.
    MakeFolder(other + "/.git/config");
    results = EnsureIgnoreCase(folders, "false");
    ASSERT_EQ(results.size(), 2u);
    // The main repository was left at "true" by the call through the worktree, so it changes again
    // although the other one fails.
    EXPECT_TRUE(results[0].Changed);
    EXPECT_TRUE(results[1].Err.has_value());
}

}  // namespace
}  // namespace tamberlode::gitcfg
