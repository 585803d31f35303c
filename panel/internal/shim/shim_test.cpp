/*
 * Checks what the shims decide without starting any of the tools: which project holds the working
 * folder, which installed version it gets, what arguments and environment result, and what the
 * scripts on disk contain. The fixture fills a temporary program home with empty files and points
 * TAMBERLODE_HOME at it; a test then enters a folder and compares what Prepare, findProject,
 * workingFolder or Ensure returns. The working folder, the environment and the source of the
 * program's own path belong to the whole process, so scoped objects change the first two, and the
 * test of Ensure resets the third by hand.
 */
#include "shim/shim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "proc/locations.hpp"

namespace tamberlode::shim {
namespace {

using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace path = common::path;

// Enters a folder for the scope, with PWD set as a shell would (or as given).
class ScopedFolder {
public:
    // Without pwd, PWD repeats the folder as written, links included, where getcwd would give the
    // resolved path. A given pwd makes PWD disagree with the folder really entered.
    explicit ScopedFolder(const std::string& folder, std::optional<std::string> pwd = std::nullopt)
        : pwd_("PWD", pwd.value_or(folder)) {
        char buffer[4096];
        // getcwd fails when the current folder has been removed; the root then stands in, so that
        // the destructor has a folder to return to.
        old_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
    }
    // Runs before the temporary folders are destroyed, since the tests create those first, so the
    // process no longer stands inside one of them by then.
    ~ScopedFolder() { (void)::chdir(old_.c_str()); }

private:
    std::string old_;
    ScopedEnv pwd_;
};

// A program home with PHP 8.4.1, 8.3 and 8.2.5, Node.js 22.11.0 and 20.1.0,
// Python 3.12 and 3.11, and projects shop (www/shop, pins 8.3, Node 20,
// Python 3.11) and inner (www/shop/inner, pins 8.2).
class ShimTest : public ::testing::Test {
protected:
    // The tools are empty files because Prepare only looks for them. Some folders carry an exact
    // version, so a pin of 8.2 has to find 8.2.5, while 8.3 matches its folder name outright.
    void SetUp() override {
        for (std::string version : {"8.4.1", "8.3", "8.2.5"}) WriteFile(Bin("php", version, "bin/php"), "", 0755);
        // Only 8.3 has a php.ini, so the inherited PHPRC must be replaced for it and left alone
        // for 8.4.1 and 8.2.5.
        WriteFile(Bin("php", "8.3", "php.ini"), "");
        for (std::string version : {"22.11.0", "20.1.0"}) {
            for (std::string tool : {"node", "npm", "npx"}) WriteFile(Bin("node", version, "bin/" + tool), "", 0755);
        }
        for (std::string version : {"3.12", "3.11"}) WriteFile(Bin("python", version, "bin/python3"), "", 0755);
        WriteManifest("projects:\n"
                      "  shop: {root: www/shop, host: shop.test, php: '8.3', node: '20', python: '3.11'}\n"
                      "  inner: {root: www/shop/inner, host: inner.test, php: '8.2'}\n");
        // www/shop2 begins with the same letters as the root www/shop but lies outside it, which
        // catches a comparison by bare text prefix.
        for (std::string folder : {"www/shop/public", "www/shop/inner/x", "www/shop2", "elsewhere"}) {
            MakeFolder(home_ / folder);
        }
    }
    std::string Bin(const std::string& component, const std::string& version, const std::string& file) const {
        return path::Join(home_.path(), "bin", component, version, file);
    }
    void WriteManifest(const std::string& text) const { WriteFile(home_ / "config/tamberlode.yaml", text); }
    std::string In(const std::string& folder) const { return home_ / folder; }

    // Must stay the first member: members are built in order of declaration, and home_env_ reads
    // home_.path().
    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    // This and the five settings below get no value, so that the environment of whoever runs the
    // tests cannot move the manifest or a component's folder out of home_.
    ScopedEnv manifest_env_{"TAMBERLODE_MANIFEST", std::nullopt};
    ScopedEnv php_env_{"TAMBERLODE_PHP_ROOT", std::nullopt};
    ScopedEnv node_env_{"TAMBERLODE_NODE_ROOT", std::nullopt};
    ScopedEnv python_env_{"TAMBERLODE_PYTHON_ROOT", std::nullopt};
    ScopedEnv wpcli_env_{"TAMBERLODE_WPCLI_ROOT", std::nullopt};
    ScopedEnv composer_env_{"TAMBERLODE_COMPOSER_ROOT", std::nullopt};
    ScopedEnv phprc_{"PHPRC", "/inherited/php.ini"};
};

TEST_F(ShimTest, PicksTheVersionsOfTheProjectOfTheWorkingFolder) {
    struct Case {
        std::string folder;
        std::string name;
        std::vector<std::string> arguments;
        std::string executable;
        // What the shim itself puts between the tool's path and the caller's arguments, such as -m
        // pip.
        std::vector<std::string> leading;
    };
    // A pin of Node 20 finds 20.1.0. www/shop/inner/x lies in both projects and the longer root
    // wins, hence 8.2.5 and not 8.3. inner pins no Node.js and takes nothing over from shop around
    // it, so npm there comes from the newest version, 22.11.0.
    const std::vector<Case> cases = {
        {"www/shop/public", "php", {"-r", "exit(7);"}, Bin("php", "8.3", "bin/php"), {}},
        {"www/shop", "php", {}, Bin("php", "8.3", "bin/php"), {}},
        {"www/shop/inner/x", "php", {}, Bin("php", "8.2.5", "bin/php"), {}},
        {"www/shop2", "php", {}, Bin("php", "8.4.1", "bin/php"), {}},
        {"elsewhere", "php", {"--", "a b"}, Bin("php", "8.4.1", "bin/php"), {}},
        {"www/shop/public", "node", {"x.js"}, Bin("node", "20.1.0", "bin/node"), {}},
        {"www/shop/public", "npx", {}, Bin("node", "20.1.0", "bin/npx"), {}},
        {"www/shop/inner", "npm", {"i"}, Bin("node", "22.11.0", "bin/npm"), {}},
        {"www/shop/public", "pip", {"install", "x"}, Bin("python", "3.11", "bin/python3"), {"-m", "pip"}},
        {"elsewhere", "python", {"-V"}, Bin("python", "3.12", "bin/python3"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.name);
        ScopedFolder folder(In(c.folder));
        auto command = Prepare(c.name, c.arguments);
        ASSERT_TRUE(command) << command.error().Message();
        EXPECT_EQ(command->executable, c.executable);
        std::vector<std::string> argv{c.executable};
        argv.insert(argv.end(), c.leading.begin(), c.leading.end());
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_THAT(command->argv, ElementsAreArray(argv));
        // Only a PHP tool of a version with its own php.ini gets PHPRC, and
        // then in place of the inherited one.
        auto phprc = common::LookupEnvironment(command->environment, "PHPRC");
        bool own_ini = c.executable == Bin("php", "8.3", "bin/php");
        EXPECT_EQ(phprc, own_ini ? Bin("php", "8.3", "php.ini") : "/inherited/php.ini");
        // Looking up the value alone would not reveal a second PHPRC entry, and which of two the
        // tool obeys would be left to chance.
        EXPECT_EQ(std::ranges::count_if(command->environment, [](const std::string& e) { return e.starts_with("PHPRC="); }), 1);
        // Tested for presence, because the value is empty when set: PHP then scans no folder for
        // further ini files, and the version's php.ini stands alone.
        EXPECT_EQ(common::LookupEnvironment(command->environment, "PHP_INI_SCAN_DIR").has_value(), own_ini);
    }
}

TEST_F(ShimTest, FailuresNameWhatIsMissing) {
    // Replaces the fixture's manifest. Of these pins only PHP 8.3 is installed, and elsewhere,
    // until now outside any project, becomes the root of gone.
    WriteManifest("projects:\n"
                  "  shop: {root: www/shop, host: shop.test, php: '8.3', node: '18'}\n"
                  "  bad: {root: www/shop2, host: bad.test, php: '8.3', node: '../../../usr', python: ../../../usr}\n"
                  "  gone: {root: elsewhere, host: gone.test, php: '7.4', python: '3.9'}\n");
    struct Case {
        std::string folder;
        std::string name;
        std::string message;
    };
    // A pin that does not look like a version is refused for its form and quoted back. Node.js 18
    // is well formed but matches no installed folder, while Python 3.9 leads straight to a path,
    // so the error names the missing file. composer and wp fail for their own archives although
    // the project's PHP 8.3 is there.
    const std::vector<Case> cases = {
        {"www/shop", "node", "Node.js 18 isn't installed (install it from the dashboard's Settings › Components)"},
        {"www/shop", "composer", "Composer isn't installed (install it from the dashboard's Settings › Components)"},
        {"www/shop", "wp", "WP-CLI isn't installed (install it from the dashboard's Settings › Components)"},
        {"www/shop", "ruby", R"(unknown shim "ruby")"},
        {"www/shop2", "node", R"(invalid Node.js version "../../../usr" (expected a major like "22" or an exact version like "22.11.0"))"},
        {"www/shop2", "python", R"(invalid Python version "../../../usr" (expected a version like "3.12"))"},
        {"elsewhere", "python", Bin("python", "3.9", "bin/python3") + " not found"},
        {"elsewhere", "php-cgi", R"(no PHP install found for branch "7.4" under )" + home_.path() + "/bin/php (run `apt install php7.4-fpm`)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.name);
        ScopedFolder folder(In(c.folder));
        auto command = Prepare(c.name, {});
        ASSERT_FALSE(command);
        EXPECT_EQ(command.error().Message(), c.message);
    }

    // Nothing installed at all.
    std::filesystem::remove_all(home_ / "bin");
    // www holds the projects but lies in none of them, so no pin applies and the search for the
    // newest version is what comes up empty.
    ScopedFolder folder(In("www"));
    EXPECT_EQ(Prepare("php", {}).error().Message(), "no PHP install found (run `apt install php8.2-fpm`)");
    EXPECT_EQ(Prepare("python", {}).error().Message(),
              "no Python install found (install it from the dashboard's Settings › Components)");
}

TEST_F(ShimTest, ToolsRunThroughPHPAndABrokenManifestMeansNoProject) {
    // wp and composer are archives, not programs: the project's PHP is what gets executed, with
    // the archive as its first argument, so they share the PHP version and php.ini of the folder.
    WriteFile(home_ / "bin/wp-cli/wp-cli.phar", "");
    WriteFile(home_ / "bin/composer/composer.phar", "");
    {
        ScopedFolder folder(In("www/shop/public"));
        auto wp = Prepare("wp", {"plugin", "list"});
        ASSERT_TRUE(wp) << wp.error().Message();
        EXPECT_THAT(wp->argv, ElementsAre(Bin("php", "8.3", "bin/php"), home_ / "bin/wp-cli/wp-cli.phar", "plugin", "list"));
        auto composer = Prepare("composer", {"install"});
        ASSERT_TRUE(composer);
        EXPECT_THAT(composer->argv, ElementsAre(Bin("php", "8.3", "bin/php"), home_ / "bin/composer/composer.phar", "install"));
        EXPECT_EQ(common::LookupEnvironment(composer->environment, "PHPRC"), Bin("php", "8.3", "php.ini"));
    }
    // The key projects stands twice, which breaks the manifest. Prepare still succeeds with the
    // newest PHP, 8.4.1; an answer of 8.3 would mean that the first entry had been used.
    WriteManifest("projects: {shop: {root: www/shop, host: shop.test, php: '8.3'}}\nprojects: {}\n");
    ScopedFolder folder(In("www/shop/public"));
    EXPECT_EQ(Prepare("php", {})->executable, Bin("php", "8.4.1", "bin/php"));
    // A relative root counts from the folder above the manifest's config folder. Here that is
    // other, so ../www/shop leads back to www/shop of the home, and the pin 8.2 gives 8.2.5.
    ScopedEnv other("TAMBERLODE_MANIFEST", home_ / "other/config/m.yaml");
    WriteFile(home_ / "other/config/m.yaml", "projects: {x: {root: ../www/shop, host: x.test, php: '8.2'}}\n");
    EXPECT_EQ(Prepare("php", {})->executable, Bin("php", "8.2.5", "bin/php"));
}

// php-cgi may stand beside the link in the version's folder or beside the build that the link
// leads to. The steps cover the build's copy alone, then both, where the version's own wins, then
// neither, where the error names the path beside the build.
TEST_F(ShimTest, PHPCGIBesideTheLinkedBuild) {
    TempFolder package;
    WriteFile(package / "bin/php8.9", "", 0755);
    WriteFile(package / "bin/php-cgi", "", 0755);
    MakeLink(Bin("php", "8.9", "bin/php"), package / "bin/php8.9");
    WriteManifest("projects: {shop: {root: www/shop, host: shop.test, php: '8.9'}}\n");
    ScopedFolder folder(In("www/shop"));
    EXPECT_EQ(Prepare("php-cgi", {})->executable, package / "bin/php-cgi");
    WriteFile(Bin("php", "8.9", "bin/php-cgi"), "", 0755);
    EXPECT_EQ(Prepare("php-cgi", {})->executable, Bin("php", "8.9", "bin/php-cgi"));
    std::filesystem::remove(package / "bin/php-cgi");
    std::filesystem::remove(Bin("php", "8.9", "bin/php-cgi"));
    EXPECT_EQ(Prepare("php-cgi", {}).error().Message(), package / "bin/php-cgi" + " not found");
}

TEST_F(ShimTest, FindProjectComparesFoldersAsWrittenAndResolved) {
    TempFolder outside;
    MakeFolder(outside / "vendor");
    MakeLink(In("www/shop/vendor"), outside / "vendor");
    MakeLink(outside / "sites", In("www"));
    auto loaded = manifest::Load(manifestPath());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    struct Case {
        std::string folder;
        std::string want;  // project name, "" for none
    };
    // A trailing slash makes no difference, and the parent of a root is not inside it. Reached
    // directly, outside/vendor shows no trace of the project whose link leads there, so no project
    // is found.
    const std::vector<Case> cases = {
        {In("www/shop"), "shop"},
        {In("www/shop/public/"), "shop"},
        {In("www/shop/inner"), "inner"},
        {In("www/shop/inner/x"), "inner"},
        {In("www/shop2"), ""},
        {In("www"), ""},
        {In("www/shop/vendor"), "shop"},      // as written, through a link inside the project
        {outside / "sites/shop/public", "shop"},  // resolved, through a link to the projects' parent
        {outside / "vendor", ""},
    };
    for (const Case& c : cases) {
        auto found = findProject(*loaded, c.folder);
        EXPECT_EQ(found ? found->name : "", c.want) << c.folder;
    }

    // The working folder: PWD when it is the same folder as ".", else the real one.
    {
        // The system knows this folder as outside/vendor; only PWD tells that it was entered
        // through the project's link. Keeping that spelling is what gives shop's 8.3 here and not
        // the newest, 8.4.1.
        ScopedFolder folder(In("www/shop/vendor"));
        EXPECT_EQ(workingFolder().value(), In("www/shop/vendor"));
        EXPECT_EQ(Prepare("php", {})->executable, Bin("php", "8.3", "bin/php"));
    }
    {
        // PWD names an existing folder but another one, as when a program changes folder without
        // updating the variable, so it must not be believed.
        ScopedFolder folder(In("www/shop/vendor"), In("www/shop2"));
        EXPECT_EQ(workingFolder().value(), outside / "vendor");
    }
    {
        ScopedFolder folder(In("www/shop/vendor"), "relative/path");
        EXPECT_EQ(workingFolder().value(), outside / "vendor");
    }
}

TEST_F(ShimTest, EnsureWritesQuotedScriptsOnce) {
    // The path holds both a quote and a space. Nothing can be escaped inside single quotes, so the
    // script closes them, adds an escaped quote and opens them again.
    const std::string executable = home_ / "it's here/tamber lode";
    WriteFile(executable, "", 0755);
    // The lambda holds a reference to executable and serves each call of Ensure below until
    // another source replaces it.
    proc::SetExecutablePathSource([&] { return common::Result<std::string>(executable); });
    const std::string shims = home_ / "bin/shims";
    ASSERT_TRUE(Ensure());
    for (std::string_view name : kShimNames) {
        const std::string file = path::Join(shims, name);
        EXPECT_EQ(common::ReadFile(file).value_or(""),
                  "#!/bin/sh\n# Tamberlode version-switching shim (see internal/shim); rewritten by Tamberlode.\n"
                  "exec '" + home_.path() + "/it'\\''s here/tamber lode' __shim " + std::string(name) + " \"$@\"\n");
        struct stat info{};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask keeps the set-user-ID, set-group-ID and sticky bits too, so the mode must be
        // 0755 with none of them.
        EXPECT_EQ(info.st_mode & 07777, 0755);
    }
    // The shell reads the quoted path back as it was.
    auto run = common::RunProcess({.argv = {"sh", "-n", path::Join(shims, "php")}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0) << run->error_output;

    // A second run rewrites nothing but still mends the modes.
    struct stat before{};
    ASSERT_EQ(::stat(path::Join(shims, "npm").c_str(), &before), 0);
    ASSERT_EQ(::chmod(path::Join(shims, "npm").c_str(), 0644), 0);
    ASSERT_TRUE(Ensure());
    struct stat after{};
    ASSERT_EQ(::stat(path::Join(shims, "npm").c_str(), &after), 0);
    // A replaced script would normally have another inode number. The same number, with 0644
    // turned back into 0755, shows that the mode is mended even when the text needs no writing.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0755);

    // A stale script is replaced.
    WriteFile(path::Join(shims, "wp"), "#!/bin/sh\nexec /old/tamberlode __shim wp \"$@\"\n", 0755);
    // The script exists and is executable, so only the comparison of its text makes Ensure write
    // it again.
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(common::ReadFile(path::Join(shims, "wp")).value(), shimScript(executable, "wp"));

    // The shims' own program beside it is what the scripts run, once it is
    // executable.
    const std::string lean = path::Join(home_ / "it's here", kShimProgram);
    // Standing there is not enough: exec would fail on a file of mode 0644, so the scripts must go
    // on naming executable.
    WriteFile(lean, "", 0644);
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(common::ReadFile(path::Join(shims, "php")).value(), shimScript(executable, "php"));
    ASSERT_EQ(::chmod(lean.c_str(), 0755), 0);
    ASSERT_TRUE(Ensure());
    for (std::string_view name : kShimNames) {
        EXPECT_EQ(common::ReadFile(path::Join(shims, name)).value(), shimScript(lean, name));
    }
    // The choice is made afresh at each call, so removing the program turns the scripts back to
    // executable.
    std::remove(lean.c_str());
    ASSERT_TRUE(Ensure());
    EXPECT_EQ(common::ReadFile(path::Join(shims, "composer")).value(), shimScript(executable, "composer"));

    proc::SetExecutablePathSource([] { return common::Result<std::string>(common::Fail(common::Error("gone"))); });
    EXPECT_EQ(Ensure().error().Message(), "locating tamberlode: gone");
    // The source outlives the fixture; left in place, it would go on answering with the error for
    // later tests in this process.
    proc::SetExecutablePathSource({});

    std::filesystem::remove_all(shims);
    // A plain file in the folder's place makes its creation fail whatever rights the user has.
    // Only the start of the message is compared, since the rest depends on the cause.
    WriteFile(shims, "a file");
    auto blocked = Ensure();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Message().starts_with("creating shims dir: ")) << blocked.error().Message();
}

}  // namespace
}  // namespace tamberlode::shim
