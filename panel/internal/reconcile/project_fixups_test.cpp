// The fix-ups that act inside project folders: the git case setting against
// real git repositories and the WordPress mail plug-in.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"

namespace tamberlode::reconcile {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Every test gets its own temporary home holding four projects but only two git repositories. HOME
// points into that home and the system-wide git configuration is switched off, so the developer's
// own git settings don't decide the results.
class ProjectFixupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two projects in one repository, one in no repository, one absolute.
        WriteFile(manifest_path_, "projects:\n"
                                  "  alpha: {root: www/mono/a, host: alpha.test, php: \"8.2\"}\n"
                                  "  beta: {root: www/mono/b, host: beta.test, php: \"8.2\"}\n"
                                  "  gamma: {root: www/plain, host: gamma.test, php: \"8.2\"}\n"
                                  "  delta: {root: " + home_ / "elsewhere" + ", host: delta.test, php: \"8.2\"}\n");
        for (std::string folder : {"www/mono/a", "www/mono/b", "www/plain", "elsewhere"}) {
            common::testing::MakeFolder(home_ / folder);
        }
        // The repository starts at the parent of www/mono/a and www/mono/b, so alpha and beta
        // share it and must count once. gamma's www/plain stays outside any repository.
        Git({"init", "-q", home_ / "www/mono"});
        // Both repositories get an explicit starting value, because what git init writes for
        // core.ignorecase depends on the file system.
        Git({"-C", home_ / "www/mono", "config", "core.ignorecase", "true"});
        Git({"init", "-q", home_ / "elsewhere"});
        Git({"-C", home_ / "elsewhere", "config", "core.ignorecase", "false"});
        auto loaded = manifest::Load(manifest_path_);
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
    }
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, but a
    // fatal failure during SetUp still keeps the test body from running.
    void Git(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto ran = common::RunProcess({.argv = argv, .merge_output = true});
        ASSERT_TRUE(ran && ran->Success()) << common::Join(argv, " ");
    }
    // Uses the manifest loaded in SetUp; a setting saved later still takes effect, as the tests
    // rely on without reloading it.
    std::vector<std::string> Apply() {
        std::vector<std::string> lines;
        ApplyGitCaseSetting(manifest_, [&](std::string_view line) { lines.emplace_back(line); });
        return lines;
    }
    // Gives "?" when git could not be run, which matches neither "true" nor "false".
    std::string IgnoreCase(const std::string& repo) {
        auto ran = common::RunProcess({.argv = {"git", "-C", repo, "config", "core.ignorecase"}});
        return ran ? std::string(common::TrimSpace(ran->output)) : "?";
    }

    // Must stay the first member: the environment overrides and the manifest path below are built
    // from it, and members are initialised in declaration order.
    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    ScopedEnv user_home_{"HOME", home_.path()};
    ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
    std::string manifest_path_ = home_ / "config/tamberlode.yaml";
    manifest::Manifest manifest_;
};

TEST_F(ProjectFixupsTest, TheSettingMakesRepositoriesCaseSensitiveOnce) {
    EXPECT_TRUE(Apply().empty());  // off: repositories left as they are
    EXPECT_EQ(IgnoreCase(home_ / "www/mono"), "true");
    // Four projects give two repositories: www/mono at true and elsewhere at false, so one is
    // case-sensitive.
    auto counts = GitCaseStatus(manifest_);
    EXPECT_EQ(counts.repos, 2);
    EXPECT_EQ(counts.case_sensitive, 1);

    auto settings = settings::Load(manifest_path_);
    settings.GitCaseSensitive = true;
    ASSERT_TRUE(settings::Save(manifest_path_, settings));
    // Only www/mono is written and counted, since elsewhere already holds false. The next call
    // finds nothing left to change and stays silent.
    EXPECT_EQ(Apply(), std::vector<std::string>{"Made 1 git repository case-sensitive (core.ignorecase=false)."});
    EXPECT_EQ(IgnoreCase(home_ / "www/mono"), "false");
    EXPECT_TRUE(Apply().empty());

    // Both repositories now hold false, so both change, and the empty failure list is left out of
    // the JSON. Applying the setting then turns both back, which also covers the plural wording.
    auto result = SetGitIgnoreCase(manifest_, true);
    EXPECT_EQ(common::DumpJson(ToJson(result)), R"({"repos":2,"changed":2})");
    EXPECT_EQ(Apply(), std::vector<std::string>{"Made 2 git repositories case-sensitive (core.ignorecase=false)."});
}

TEST_F(ProjectFixupsTest, AFailingRepositoryIsAWarningLine) {
    // A .git file pointing nowhere: found as a repository, but unusable.
    WriteFile(home_ / "www/plain/.git", "gitdir: " + home_ / "missing");
    auto settings = settings::Load(manifest_path_);
    settings.GitCaseSensitive = true;
    ASSERT_TRUE(settings::Save(manifest_path_, settings));
    // This direct call already sets www/mono to false, so the later Apply has no change to report
    // and its single line is the warning.
    auto result = SetGitIgnoreCase(manifest_, false);
    ASSERT_EQ(result.Failed.size(), 1u) << common::DumpJson(ToJson(result));
    // Only the folder and the opening bracket are compared, as the rest is the error's own text.
    EXPECT_TRUE(result.Failed[0].starts_with(home_ / "www/plain" + " (")) << result.Failed[0];
    auto lines = Apply();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Warning: could not set core.ignorecase in " + result.Failed[0] + ".");
}

// The mail plug-in follows catchWordPressMail in WordPress projects only.
TEST_F(ProjectFixupsTest, MailPluginsFollowTheSetting) {
    // This file is what sets alpha apart from beta as a WordPress project. No wp-content folder is
    // made, so the plug-in's folders have to be created along with it.
    WriteFile(home_ / "www/mono/a/wp-includes/version.php", "<?php $wp_version = '6.5';");
    // The missing root and the short PATH keep a Mailpit installed elsewhere on the machine from
    // being picked up.
    ScopedEnv mailpit("TAMBERLODE_MAILPIT_ROOT", home_ / "no-mailpit");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const std::string plugin = home_ / "www/mono/a/wp-content/mu-plugins/tamberlode-mail.php";
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };

    // No setting has been saved yet, so this runs with the default, which is on.
    ApplyMailPlugins(manifest_, collect);
    EXPECT_TRUE(lines.empty()) << common::Join(lines, "\n");
    auto text = common::ReadFile(plugin);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(home_ / "logs/emails"), std::string::npos);  // no Mailpit: the spool
    EXPECT_FALSE(common::Exists(home_ / "www/mono/b/wp-content"));
    // The exclude file belongs to the shared repository above alpha and keeps the plug-in out of
    // git status. A missing file reads as empty text and fails the check.
    EXPECT_NE(common::ReadFile(home_ / "www/mono/.git/info/exclude").value_or("").find("tamberlode-mail.php"),
              std::string::npos);

    auto settings = settings::Load(manifest_path_);
    settings.CatchWordPressMail = false;
    ASSERT_TRUE(settings::Save(manifest_path_, settings));
    ApplyMailPlugins(manifest_, collect);
    EXPECT_TRUE(lines.empty()) << common::Join(lines, "\n");
    EXPECT_FALSE(common::Exists(plugin));

    // A file where the plug-in folder belongs: one line naming the project.
    settings.CatchWordPressMail = true;
    ASSERT_TRUE(settings::Save(manifest_path_, settings));
    // The folder has to be gone before a plain file can take its name; remove_all also succeeds
    // when nothing is there.
    std::filesystem::remove_all(home_ / "www/mono/a/wp-content/mu-plugins");
    WriteFile(home_ / "www/mono/a/wp-content/mu-plugins", "not a folder");
    ApplyMailPlugins(manifest_, collect);
    // The list is never cleared, so this counts the lines of all three calls; the first two added
    // none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: could not route alpha's email to Mailpit (")) << lines[0];
}

}  // namespace
}  // namespace tamberlode::reconcile
