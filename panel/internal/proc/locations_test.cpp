/*
 * Checks how the panel finds its home, its components and their versions, by building small folder
 * trees and setting environment variables, then comparing the returned paths and exact error
 * texts. The fixture's two seams, the executable's path and the fixed Homebrew prefixes, are
 * process-wide and are put back after each test. The functions under test read the environment and
 * the disk at each call, so a test can change one file or variable and ask again; the order of
 * those steps is part of what is tested. Version probes run against small shell scripts that stand
 * in for the real programs. Some checks need root, to change a file's owner or to act as another
 * user, and are skipped otherwise.
 */
#include "proc/locations.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"

namespace tamberlode::proc {
namespace {

using common::path::Join;
using namespace common::testing;

// The working folder as the system reports it, or "" when it cannot be read, so that a failure
// shows up as a mismatch in the comparisons instead of a crash.
std::string CurrentFolder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Restores the seams of the locations after each test.
class Locations : public ::testing::Test {
protected:
    // Both seams outlive the test that set them. Without this reset, a later test would still see
    // an earlier test's executable or prefixes, and its result would depend on the order of the
    // tests.
    void TearDown() override {
        SetExecutablePathSource({});
        SetFixedHomebrewPrefixes(std::nullopt);
    }
    // The lambda keeps its own copy of the path because it is called later, from inside Home() and
    // the others, when the argument is gone.
    void UseExecutable(std::string executable) {
        SetExecutablePathSource([executable]() -> common::Result<std::string> { return executable; });
    }
};

// ---- Home ----

TEST_F(Locations, HomeFollowsTheExecutableAndItsBundle) {
    // Starts with TAMBERLODE_HOME unset, because a value from the caller's environment would win
    // over the executable and hide what is tested here.
    TempFolder folder;
    ScopedEnv home("TAMBERLODE_HOME", std::nullopt);
    const std::string bare = folder / "Tools/tamberlode";
    // Inside a bundle the home is the folder that holds the bundle, not the one that holds the
    // executable: Apps/Stack/T.AppDir/usr/bin/t gives Apps/Stack, three folders above usr/bin/t's
    // own folder.
    const std::string bundled = folder / "Apps/Stack/T.AppDir/usr/bin/t";
    WriteFile(bare, "", 0755);
    WriteFile(bundled, "", 0755);
    // The link lies in a folder that is no bundle. Were links not resolved first, the home would
    // come out as "links".
    MakeLink(folder / "links/t", bundled);

    UseExecutable(bare);
    EXPECT_EQ(Home(), folder / "Tools");
    UseExecutable(bundled);
    EXPECT_EQ(Home(), folder / "Apps/Stack");
    UseExecutable(folder / "links/t");
    EXPECT_EQ(Home(), folder / "Apps/Stack") << "the link target's folder counts";
    EXPECT_EQ(ShimsDir(), folder / "Apps/Stack/bin/shims");

    // The executable still points into the bundle here, so this shows that the variable has
    // precedence over it.
    ScopedEnv set("TAMBERLODE_HOME", folder / "elsewhere");
    EXPECT_EQ(Home(), folder / "elsewhere");
}

// The decision rests on the text of the path alone, as these folders are not created. The last two
// parts must be usr/bin and the part before them must end in .AppDir, with exact case; a slash at
// the end is tolerated, and the name before .AppDir may be empty. "bin" has too few parts to
// qualify.
TEST_F(Locations, AppBundleIsRecognisedByItsThreeFolders) {
    struct Case {
        std::string folder;
        std::optional<std::string> bundle;
    };
    const Case cases[] = {
        {"/Apps/Stack/T.AppDir/usr/bin", "/Apps/Stack/T.AppDir"},
        {"/Apps/Stack/T.AppDir/usr/bin/", "/Apps/Stack/T.AppDir"},
        {"/.AppDir/usr/bin", "/.AppDir"},
        {"/Apps/Stack/T.AppDi/usr/bin", std::nullopt},
        {"/Apps/Stack/T.appdir/usr/bin", std::nullopt},
        {"/Apps/Stack/T.AppDir/usr/share", std::nullopt},
        {"/Apps/Stack/T.AppDir/other/bin", std::nullopt},
        {"/Apps/Stack/T.app/Contents/MacOS", std::nullopt},
        {"bin", std::nullopt},
    };
    for (const auto& test : cases) EXPECT_EQ(appBundleOf(test.folder), test.bundle) << test.folder;
}

// Goes through the three outcomes in turn: an executable outside a bundle, an executable that
// cannot be found, and one inside a bundle. The first two must leave the working folder as it was,
// even though Home() still has an answer for them.
TEST_F(Locations, EnterAppBundleHomeChangesFolderOnlyInsideABundle) {
    TempFolder folder;
    ScopedEnv home("TAMBERLODE_HOME", std::nullopt);
    const std::string start = CurrentFolder();
    const std::string bare = folder / "Tools/tamberlode";
    const std::string bundled = folder / "Apps/Stack/T.AppDir/usr/bin/t";
    WriteFile(bare, "", 0755);
    WriteFile(bundled, "", 0755);

    UseExecutable(bare);
    EnterAppBundleHome();
    EXPECT_EQ(CurrentFolder(), start);

    SetExecutablePathSource([]() -> common::Result<std::string> { return common::Fail(common::Error("unknown")); });
    EnterAppBundleHome();
    EXPECT_EQ(CurrentFolder(), start);

    UseExecutable(bundled);
    EnterAppBundleHome();
    // The system reports the working folder without links in it, so this equality also needs the
    // temporary folder's own path to be free of links.
    EXPECT_EQ(CurrentFolder(), folder / "Apps/Stack");
    // The working folder belongs to the whole process. It has to be put back before the temporary
    // folder goes out of use, or later tests would start in a folder that is not theirs.
    ASSERT_EQ(::chdir(start.c_str()), 0);
}

// With the variable unset and the executable unknown, Home() is down to its last choice:
// "tamberlode" in TMPDIR, or .tamberlode in the user's home. One folder is taken through
// successive states, each differing from an accepted one in a single point, so that a wrong answer
// shows which condition was missed.
TEST_F(Locations, TemporaryHomeIsUsedOnlyWhenNobodyElseCouldHavePreparedIt) {
    TempFolder folder;
    ScopedEnv home("TAMBERLODE_HOME", std::nullopt);
    ScopedEnv temporary("TMPDIR", folder.path());
    ScopedEnv user_home("HOME", folder / "user");
    SetExecutablePathSource([]() -> common::Result<std::string> { return common::Fail(common::Error("unknown")); });
    const std::string shared = folder / "tamberlode";

    EXPECT_EQ(Home(), shared) << "missing: we create it ourselves";
    MakeFolder(shared);
    // Sets the mode outright, since the umask would otherwise have a say in whether the new folder
    // is writable by others.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    EXPECT_EQ(Home(), shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    EXPECT_EQ(Home(), folder / "user/.tamberlode") << "writable by others";
    // Back to an accepted mode, so that in the next step only the owner can be the reason for
    // refusal.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // Giving a folder to another user needs root, so an ordinary user's run leaves this case out.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Home(), folder / "user/.tamberlode") << "owned by another user";
    }
    // The name must be free before a link can be put there. The link is refused for being a link,
    // whatever its target.
    std::filesystem::remove_all(shared);
    MakeLink(shared, folder / "user");
    EXPECT_EQ(Home(), folder / "user/.tamberlode") << "a link placed there";
}

// ---- Roots and executables ----

TEST_F(Locations, RootsUseTheirVariableWhenNotEmpty) {
    // A fixed home makes the default roots predictable, such as /h/bin/caddy. Nothing has to exist
    // there, because the roots are only put together as text.
    ScopedEnv home("TAMBERLODE_HOME", "/h");
    struct Case {
        std::function<std::string()> root;
        const char* variable;
        const char* folder;
    };
    const Case cases[] = {
        {CaddyRoot, "TAMBERLODE_CADDY_ROOT", "caddy"},
        {CloudflaredRoot, "TAMBERLODE_CLOUDFLARED_ROOT", "cloudflared"},
        {CmderRoot, "TAMBERLODE_CMDER_ROOT", "cmder"},
        {ComposerRoot, "TAMBERLODE_COMPOSER_ROOT", "composer"},
        {MailpitRoot, "TAMBERLODE_MAILPIT_ROOT", "mailpit"},
        {MariaDBRoot, "TAMBERLODE_MARIADB_ROOT", "mariadb"},
        {NodeRoot, "TAMBERLODE_NODE_ROOT", "node"},
        {PHPRoot, "TAMBERLODE_PHP_ROOT", "php"},
        {PhpMyAdminRoot, "TAMBERLODE_PHPMYADMIN_ROOT", "phpmyadmin"},
        {PythonRoot, "TAMBERLODE_PYTHON_ROOT", "python"},
        {RedisRoot, "TAMBERLODE_REDIS_ROOT", "redis"},
        {WPCLIRoot, "TAMBERLODE_WPCLI_ROOT", "wp-cli"},
        {QuillovenRoot, "TAMBERLODE_QUILLOVEN_ROOT", "quilloven"},
    };
    // Tries each variable unset, empty and set. The inner blocks end one setting before the next
    // one begins, so the states do not overlap.
    for (const auto& test : cases) {
        {
            ScopedEnv unset(test.variable, std::nullopt);
            EXPECT_EQ(test.root(), std::string("/h/bin/") + test.folder);
        }
        {
            ScopedEnv empty(test.variable, "");
            EXPECT_EQ(test.root(), std::string("/h/bin/") + test.folder) << "empty counts as unset";
        }
        ScopedEnv set(test.variable, "/custom/root");
        EXPECT_EQ(test.root(), "/custom/root") << test.variable;
    }
}

// Starts with nothing installed, then adds files in rising order of precedence: first on PATH,
// then the second name in the root, then the first name in the root. Each new file must take over
// from the one before, so the order of the writes matters.
TEST_F(Locations, ExecutablesComeFromTheRootThenPath) {
    TempFolder folder;
    const std::string root = folder / "mariadb";
    const std::string search = folder / "search";
    ScopedEnv path("PATH", "relative/folder::" + search);
    // MariaDBInstalled() takes no root and looks it up itself, so the variable has to name the
    // same folder that the other calls are given.
    ScopedEnv mariadb_root("TAMBERLODE_MARIADB_ROOT", root);

    auto server = MariaDBBinaryPath(root);
    // Stops the test if a server is found after all, as there would then be no error to read on
    // the next line.
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().Message(),
              "mariadbd not found at " + root +
                  "/bin/mariadbd or on PATH — install it via your system package manager (e.g. `apt install "
                  "mariadb-server`)");
    EXPECT_EQ(MariaDBClientBinaryPath(root).error().Message(),
              "mariadb/mysql not found under " + root + "/bin or on PATH");
    EXPECT_EQ(MariaDBDumpBinaryPath(root).error().Message(),
              "mariadb-dump/mysqldump not found under " + root + "/bin or on PATH");
    EXPECT_FALSE(MariaDBInstalled());

    // A program on PATH; relative and empty entries are never searched.
    WriteFile(search + "/mysql", "#!/bin/sh\n", 0755);
    WriteFile(search + "/mariadbd", "#!/bin/sh\n", 0755);
    WriteFile(folder / "relative/folder/mariadb", "#!/bin/sh\n", 0755);
    // mariadb is tried before mysql, but neither the root nor the search folder has it yet, so the
    // older name on PATH is the answer.
    EXPECT_EQ(MariaDBClientBinaryPath(root).value(), search + "/mysql");
    EXPECT_EQ(MariaDBBinaryPath(root).value(), search + "/mariadbd");
    EXPECT_TRUE(MariaDBInstalled());

    // The root wins, in the table's order, whatever kind of file it holds.
    WriteFile(root + "/bin/mysql", "");
    // Root entries are tried before any PATH lookup: mysql in the root beats mysql on PATH, and
    // two lines on, mariadb in the root beats them both.
    EXPECT_EQ(MariaDBClientBinaryPath(root).value(), root + "/bin/mysql");
    WriteFile(root + "/bin/mariadb", "");
    EXPECT_EQ(MariaDBClientBinaryPath(root).value(), root + "/bin/mariadb");
    WriteFile(root + "/bin/mariadbd", "");
    EXPECT_EQ(MariaDBBinaryPath(root).value(), root + "/bin/mariadbd");
}

TEST_F(Locations, MissingMessagesNameTheRootPath) {
    TempFolder folder;
    // A PATH with nothing on it keeps programs installed on the test machine from being found,
    // which would turn the expected errors into successes.
    ScopedEnv path("PATH", folder / "nothing");
    // The roots below follow from this home only while no TAMBERLODE_<NAME>_ROOT variable is set
    // in the surrounding environment.
    ScopedEnv home("TAMBERLODE_HOME", folder.path());
    const std::string bin = folder / "bin";
    EXPECT_EQ(CaddyBinaryPath().error().Message(),
              "caddy not found at " + bin +
                  "/caddy/caddy or on PATH — install it via your system package manager (e.g. `apt install caddy`)");
    EXPECT_EQ(CloudflaredBinaryPath().error().Message(),
              "cloudflared not found at " + bin +
                  "/cloudflared/cloudflared or on PATH — install Cloudflare Tunnel from Settings › Components");
    EXPECT_EQ(MailpitBinaryPath().error().Message(),
              "mailpit not found at " + bin + "/mailpit/mailpit or on PATH — run `tamberlode install mailpit`");
    // Neither this text nor the one for quilloven speaks of PATH, because these two components are
    // looked for in their root alone.
    EXPECT_EQ(CmderBinaryPath().error().Message(), "Cmder.exe not found at " + bin + "/cmder/Cmder.exe");
    EXPECT_EQ(redisServerBinary(RedisRoot()).error().Message(),
              "redis-server not found at " + bin +
                  "/redis/bin/redis-server or on PATH — install it via your system package manager");
    EXPECT_EQ(QuillovenBinaryPath().error().Message(), "quilloven not found at " + bin + "/quilloven/quilloven");
    EXPECT_FALSE(CloudflaredInstalled() || MailpitInstalled() || CmderInstalled() || QuillovenInstalled() ||
                 RedisInstalled() || ComposerInstalled() || WPCLIInstalled() || PhpMyAdminInstalled(PhpMyAdminRoot()));

    // These four are recognised by the existence of one file, so empty files are enough.
    WriteFile(bin + "/composer/composer.phar", "");
    WriteFile(bin + "/wp-cli/wp-cli.phar", "");
    WriteFile(bin + "/phpmyadmin/index.php", "");
    WriteFile(bin + "/cmder/Cmder.exe", "");
    EXPECT_TRUE(ComposerInstalled() && WPCLIInstalled() && PhpMyAdminInstalled(PhpMyAdminRoot()) && CmderInstalled());
}

// Builds the root up in three steps: the plain executable alone, then a bundle folder with nothing
// to run in it, then the complete bundle. The middle step matters because a half-unpacked bundle
// must not hide a plain executable that works.
TEST_F(Locations, QuillovenPrefersItsAppBundle) {
    TempFolder folder;
    ScopedEnv root("TAMBERLODE_QUILLOVEN_ROOT", folder.path());
    WriteFile(folder / "quilloven", "", 0755);
    EXPECT_EQ(QuillovenAppPath(), "");
    EXPECT_EQ(QuillovenBinaryPath().value(), folder / "quilloven");
    MakeFolder(folder / "Quilloven.AppDir/usr/bin");
    EXPECT_EQ(QuillovenAppPath(), "") << "a bundle without its executable does not count";
    WriteFile(folder / "Quilloven.AppDir/usr/bin/quilloven", "", 0755);
    EXPECT_EQ(QuillovenAppPath(), folder / "Quilloven.AppDir");
    EXPECT_EQ(QuillovenBinaryPath().value(), folder / "Quilloven.AppDir/usr/bin/quilloven");
    EXPECT_TRUE(QuillovenInstalled());
}

// ---- Search path ----

TEST_F(Locations, HomebrewPrefixesDropEmptyAndRepeatedEntries) {
    {
        // An empty variable must add no entry. An empty prefix would otherwise turn into the
        // folders "/bin" and "/sbin" further on.
        ScopedEnv prefix("HOMEBREW_PREFIX", "");
        EXPECT_EQ(HomebrewPrefixes(), (std::vector<std::string>{"/opt/homebrew", "/usr/local"}));
    }
    // The variable's prefix goes first, and its repeat among the fixed ones is dropped, so
    // /usr/local moves ahead of /opt/homebrew.
    ScopedEnv prefix("HOMEBREW_PREFIX", "/usr/local");
    EXPECT_EQ(HomebrewPrefixes(), (std::vector<std::string>{"/usr/local", "/opt/homebrew"}));
    SetFixedHomebrewPrefixes(std::vector<std::string>{"/a", "", "/a", "/usr/local"});
    // The list before dropping is /usr/local, /a, "", /a, /usr/local. The first occurrence of each
    // non-empty entry stays, which leaves two.
    EXPECT_EQ(HomebrewPrefixes(), (std::vector<std::string>{"/usr/local", "/a"}));
}

// Changes the PATH of the test process itself, which is why it is set through a scoped variable
// first.
TEST_F(Locations, AddSystemPackagePathsAppendsMissingFoldersOnce) {
    TempFolder folder;
    const std::string brew = folder / "brew";
    MakeFolder(brew + "/bin");
    MakeFolder(brew + "/sbin");
    MakeFolder(folder / "other/bin");  // no sbin there
    ScopedEnv prefix("HOMEBREW_PREFIX", std::nullopt);
    SetFixedHomebrewPrefixes(std::vector<std::string>{brew, folder / "other", folder / "missing"});

    // The Homebrew bin folder is already here in an untidy spelling, "//bin/". It has to be
    // recognised as the same folder and also left exactly as written.
    ScopedEnv path("PATH", "/usr/bin:" + brew + "//bin/");
    AddSystemPackagePaths();
    // Of the six candidate folders, three exist and one of those is on PATH already, so brew/sbin
    // and other/bin are added, in prefix order. The "/" that joins a path binds tighter than "+",
    // so the folder and "other/bin" are joined before the text is put together.
    std::string expected = "/usr/bin:" + brew + "//bin/:" + brew + "/sbin:" + folder / "other/bin";
    // These two folders are fixed in the code and cannot be redirected, so the expectation depends
    // on whether the machine has them.
    for (const char* extra : {"/opt/local/bin", "/opt/local/sbin"}) {
        if (common::IsDir(extra)) expected += std::string(":") + extra;
    }
    EXPECT_EQ(::getenv("PATH"), expected);
    AddSystemPackagePaths();
    EXPECT_EQ(::getenv("PATH"), expected) << "a second call adds nothing";

    // With an empty PATH the first folder must come without a colon before it, since an empty
    // entry in PATH stands for the working folder. The length is that of the prefix plus the four
    // characters of "/bin".
    ScopedEnv empty("PATH", "");
    AddSystemPackagePaths();
    EXPECT_EQ(std::string(::getenv("PATH")).substr(0, brew.size() + 4), brew + "/bin");
}

// ---- Version folders ----

TEST_F(Locations, VersionsCompareNumericallyPartByPart) {
    // The full order is tested with the shared comparison it uses.
    EXPECT_GT(compareVersions("10", "9.9.9"), 0);
    // "4-rc" is not a number and counts as 0, and the second part missing from "8" counts as 0
    // too, so the two are equal although one of them is no valid version name.
    EXPECT_EQ(compareVersions("8.4-rc", "8"), 0);
    EXPECT_LT(compareVersions("7.4.33", "8.0"), 0);
    // A single number is a version name as well, so a folder named just "8" would be listed.
    for (const char* name : {"8", "8.4", "8.4.2", "22.11.0"}) EXPECT_TRUE(IsVersionName(name)) << name;
    // These names end up as parts of paths, so anything but ASCII digits and single dots between
    // them is turned down, "../8" above all. The last entry is a full-width 8, which looks like a
    // digit but is several bytes in UTF-8.
    for (const char* name : {"", "8.", ".8", "8..4", "8.x", "v8", "8.4-rc", "../8", "８"}) {
        EXPECT_FALSE(IsVersionName(name)) << name;
    }
}

TEST_F(Locations, VersionFoldersListNewestFirst) {
    TempFolder folder;
    // Apart from three real versions, the root holds a name with a letter in it and a trash folder
    // as left by a removal. Neither may appear in the list.
    for (const char* name : {"8.4", "8.10", "8.9.3", "8.x", ".removing-8.1"}) MakeFolder(folder / name);
    WriteFile(folder / "8.5", "not a folder");
    // 8.11 would be the newest version if links counted, so it would show at the head of the list
    // and as the latest branch.
    MakeLink(folder / "8.11", folder / "8.4");
    // 8.10 comes before 8.9.3 because 10 is greater than 9 as a number; sorted as text it would be
    // the other way round.
    const std::vector<std::string> expected{"8.10", "8.9.3", "8.4"};
    EXPECT_EQ(ListInstalledPHP(folder.path()), expected);
    EXPECT_EQ(ListInstalledNode(folder.path()), expected);
    EXPECT_EQ(ListInstalledPython(folder.path()), expected);
    EXPECT_EQ(LatestInstalledPHPBranch(folder.path()), "8.10");
    EXPECT_EQ(LatestInstalledNode(folder.path()), "8.10");
    EXPECT_EQ(LatestInstalledPython(folder / "missing"), "");
    EXPECT_TRUE(ListInstalledPHP(folder / "8.5").empty()) << "a file as the root";
}

// All of these work on the text of a version or a path and never look at the disk.
TEST_F(Locations, BranchesAndMajors) {
    const std::pair<const char*, const char*> branches[] = {
        {"8.4.2", "8.4"}, {"8.4", "8.4"}, {"8", "8"}, {"", ""}, {"8.4.2.1", "8.4"}};
    for (const auto& [version, branch] : branches) EXPECT_EQ(PHPBranch(version), branch) << version;
    const std::pair<const char*, const char*> majors[] = {{"20.11.1", "20"}, {"20", "20"}, {"", ""}};
    for (const auto& [version, major] : majors) EXPECT_EQ(NodeMajor(version), major) << version;
    EXPECT_EQ(cellarBranch("8.4.2"), "8.4");
    // The "_1" is Homebrew's revision mark for a rebuilt package and does not change the branch.
    EXPECT_EQ(cellarBranch("8.4.2_1"), "8.4");
    // A cellar folder carries a full version, so a name without a third part is not taken for one.
    EXPECT_EQ(cellarBranch("8.4"), std::nullopt);
    EXPECT_EQ(cellarBranch("latest"), std::nullopt);
    EXPECT_TRUE(isUnversionedPHPKeg("/opt/homebrew/Cellar/php/8.4.2"));
    EXPECT_FALSE(isUnversionedPHPKeg("/opt/homebrew/Cellar/php@8.3/8.3.9"));
    EXPECT_FALSE(isUnversionedPHPKeg("/opt/homebrew/opt/php"));
}

TEST_F(Locations, PHPVersionsResolveToAFolder) {
    TempFolder root;
    // Each group tests one rule. Branch 8.3 needs a numeric choice, as 12 comes after 2 although
    // the text "12" sorts before it; 8.2 has two patches of equal value; 8.1 has no plain-number
    // patch; and 8.4 is a folder with the very name asked for.
    for (const char* name : {"8.3.1", "8.3.12", "8.3.2", "8.2.01", "8.2.1", "8.1.3-rc", "8.4"}) MakeFolder(root / name);
    WriteFile(root / "8.0.5", "a file");
    struct Case {
        const char* version;
        std::string folder;  // empty: an error
        std::string message;
    };
    const std::string r = root.path();
    // A branch may settle on any of its patches, but a full version such as 8.3.7 must be there
    // exactly and is not replaced by a neighbour. The message differs accordingly, and malformed
    // names are refused as invalid rather than reported as missing.
    const Case cases[] = {
        {"8.3", r + "/8.3.12", ""},
        {"8.3.2", r + "/8.3.2", ""},
        {"8.4", r + "/8.4", ""},
        {"8.2", r + "/8.2.01", ""},  // equal patches: the first in name order
        {"8.1", "", "no PHP install found for branch \"8.1\" under " + r + " (run `apt install php8.1-fpm`)"},
        {"8.0", "", "no PHP install found for branch \"8.0\" under " + r + " (run `apt install php8.0-fpm`)"},
        {"8.3.7", "", "no PHP install found for \"8.3.7\" at " + r + "/8.3.7"},
        {"../8.3.2", "", "invalid PHP version \"../8.3.2\""},
        {"", "", "invalid PHP version \"\""},
    };
    for (const auto& test : cases) {
        auto folder = ResolvePHPVersionDir(r, test.version);
        if (test.folder.empty()) {
            ASSERT_FALSE(folder) << test.version;
            EXPECT_EQ(folder.error().Message(), test.message);
        } else {
            EXPECT_EQ(folder.value_or("error: " + folder.error().Message()), test.folder) << test.version;
        }
    }
    // Neither php.ini nor ext has been created, so success here only means that the version folder
    // was found. Callers have to check for the file themselves.
    EXPECT_EQ(PHPIniPath(r, "8.3").value(), r + "/8.3.12/php.ini");
    EXPECT_EQ(PHPExtDir(r, "8.3").value(), r + "/8.3.12/ext");
}

TEST_F(Locations, HealPHPVersionPicksAReplacement) {
    TempFolder root;
    struct Case {
        std::vector<const char*> installed;
        const char* version;
        const char* replacement;
        bool changed;
    };
    // In order: no patch of the branch is left, so the newest version overall is taken; the branch
    // has others, and its highest patch wins over the newer 8.3.4; the exact version is there; a
    // bare branch still resolves; and with nothing installed there is nothing to offer. In the
    // last three cases the replacement stays empty, so callers must look at changed before using
    // it.
    const Case cases[] = {
        {{"8.3.4"}, "8.2.1", "8.3.4", true},
        {{"8.3.4", "8.2.5", "8.2.7"}, "8.2.1", "8.2.7", true},
        {{"8.3.4", "8.2.5"}, "8.2.5", "", false},
        {{"8.3.4", "8.2.5"}, "8.2", "", false},
        {{}, "8.2.1", "", false},
    };
    for (const auto& test : cases) {
        // Empties the root for each case, as folders left from the previous one would count as
        // installed versions.
        std::filesystem::remove_all(root.path());
        MakeFolder(root.path());
        for (const char* name : test.installed) MakeFolder(root / name);
        auto healed = HealPHPVersion(root.path(), test.version);
        EXPECT_EQ(healed.replacement, test.replacement) << test.version;
        EXPECT_EQ(healed.changed, test.changed) << test.version;
    }
}

// A Homebrew prefix and a PHP root in one temporary folder.
class MissingPHP : public Locations {
protected:
    // Has to stay the first member. Members are initialised in the order of declaration, and the
    // two paths below are built from this one.
    TempFolder folder;
    std::string prefix = folder / "brew";
    std::string root = folder / "php";
    // The install command the hints are expected to quote, with the tap taken from the build
    // settings so that the texts here follow a change of it.
    std::string Command(std::string_view branch) {
        return fmt::format("brew install {}/php@{}", common::build::kPHPTap, branch);
    }
    // Links php-fpm and php of a version to a keg in the cellar. The keg need not exist: a
    // dangling link still holds its target's path, and that path is how the hints learn where a
    // version came from.
    void LinkVersion(std::string_view version, std::string_view keg) {
        MakeLink(Join(root, version, "sbin/php-fpm"), Join(keg, "sbin/php-fpm"));
        MakeLink(Join(root, version, "bin/php"), Join(keg, "bin/php"));
    }
};

TEST_F(MissingPHP, NoHintWhileTheVersionedKegIsThere) {
    // The keg lies under the second prefix of the list, so the search must go on past a prefix
    // that has none.
    WriteFile(prefix + "/opt/php@8.3/sbin/php-fpm", "", 0755);
    EXPECT_EQ(brewMissingPHPHint(root, "8.3", {folder / "other", prefix}), "");
}

TEST_F(MissingPHP, HintSaysWhereTheVersionCameFrom) {
    // 8.3 was linked from the unversioned formula, which has moved on to 8.4.
    LinkVersion("8.3", prefix + "/Cellar/php/8.3.9");
    MakeFolder(prefix + "/Cellar/php/8.4.1");
    // A relative target, as Homebrew writes its own opt links. It has to be resolved from the opt
    // folder to reach Cellar/php/8.4.1, from which the "now installs PHP 8.4" of the text is read.
    MakeLink(prefix + "/opt/php", "../Cellar/php/8.4.1");
    EXPECT_EQ(brewMissingPHPHint(root, "8.3", {prefix}),
              "PHP 8.3 came from Homebrew's `php` formula, which now installs PHP 8.4 — install PHP 8.3 on its own "
              "with `" + Command("8.3") + "`");

    // The formula is gone altogether.
    std::filesystem::remove_all(prefix);
    // The links in the PHP root survived the removal and still name Cellar/php/8.3.9. That is
    // enough to tell the origin, while the current branch of the formula can no longer be told.
    EXPECT_EQ(brewMissingPHPHint(root, "8.3", {prefix}),
              "PHP 8.3 came from Homebrew's `php` formula, which is no longer installed — install PHP 8.3 on its own "
              "with `" + Command("8.3") + "`");

    // A cellar folder of the branch alone also marks the unversioned formula.
    MakeFolder(prefix + "/Cellar/php/8.2.20");
    MakeFolder(prefix + "/Cellar/php/8.4.1");
    MakeLink(prefix + "/opt/php", prefix + "/Cellar/php/8.4.1");
    // No links exist for this version, so only the cellar folder 8.2.20 points to the formula. The
    // full version is cut to its branch, 8.2, for both the sentence and the command.
    EXPECT_EQ(brewMissingPHPHint(root, "8.2.20", {prefix}),
              "PHP 8.2 came from Homebrew's `php` formula, which now installs PHP 8.4 — install PHP 8.2 on its own "
              "with `" + Command("8.2") + "`");

    // Still at the same branch, or never from that formula: the plain hint.
    EXPECT_EQ(brewMissingPHPHint(root, "8.4", {prefix}),
              "Homebrew no longer has PHP 8.4 installed — install it with `" + Command("8.4") + "`");
    // 7.4 has neither links nor a cellar folder, so nothing ties it to the unversioned formula.
    EXPECT_EQ(brewMissingPHPHint(root, "7.4", {prefix}),
              "Homebrew no longer has PHP 7.4 installed — install it with `" + Command("7.4") + "`");
}

TEST_F(MissingPHP, MissingExecutablesCarryTheHint) {
    LinkVersion("8.3", prefix + "/Cellar/php/8.3.9");  // links into a keg that is gone
    SetFixedHomebrewPrefixes(std::vector<std::string>{prefix});
    // Without this, a Homebrew installation on the test machine could join the prefix list and
    // change the hint.
    ScopedEnv brew("HOMEBREW_PREFIX", std::nullopt);
    auto fpm = PHPBinaryPath(root, "8.3");
    ASSERT_FALSE(fpm);
    // The hint is added to the plain message after a full stop and a space.
    EXPECT_EQ(fpm.error().Message(), "php-fpm not found at " + root + "/8.3/sbin/php-fpm. PHP 8.3 came from "
                                     "Homebrew's `php` formula, which is no longer installed — install PHP 8.3 on its "
                                     "own with `" + Command("8.3") + "`");

    // Once the versioned keg is present the hint is empty, and the message must then end right
    // after the path, with no stray full stop.
    WriteFile(prefix + "/opt/php@8.3/sbin/php-fpm", "", 0755);
    EXPECT_EQ(PHPCLIBinaryPath(root, "8.3").error().Message(), "php not found at " + root + "/8.3/bin/php");

    // Creates the files the links have pointed at all along. The result is still the path in the
    // PHP root and not the keg's, so callers keep a path that does not change with the keg.
    WriteFile(prefix + "/Cellar/php/8.3.9/sbin/php-fpm", "", 0755);
    WriteFile(prefix + "/Cellar/php/8.3.9/bin/php", "", 0755);
    EXPECT_EQ(PHPBinaryPath(root, "8.3").value(), root + "/8.3/sbin/php-fpm");
    EXPECT_EQ(PHPCLIBinaryPath(root, "8.3").value(), root + "/8.3/bin/php");
}

TEST_F(MissingPHP, DistributionLinkedVersionsNameTheDistributionPackage) {
    // Linked the way the distribution discovery links a branch, then the package went away.
    MakeLink(root + "/8.2/sbin/php-fpm", folder / "usr/sbin/php-fpm8.2");
    // The link's target carries the branch in its file name, php8.2, and that is what marks it as
    // a distribution package. The target itself is never created.
    MakeLink(root + "/8.2/bin/php", folder / "usr/bin/php8.2");
    // A Homebrew prefix without any PHP keeps its own hint out of the way.
    SetFixedHomebrewPrefixes(std::vector<std::string>{prefix});
    ScopedEnv brew("HOMEBREW_PREFIX", std::nullopt);
    const std::string hint = "PHP 8.2 came from the distribution's packages, which no longer have it installed — "
                             "install it with `apt install php8.2-fpm`";
    EXPECT_EQ(MissingPHPHint(root, "8.2"), hint);
    // Both executables get the same hint, and it names the fpm package even when it is the
    // command-line php that is missing.
    EXPECT_EQ(PHPBinaryPath(root, "8.2").error().Message(),
              "php-fpm not found at " + root + "/8.2/sbin/php-fpm. " + hint);
    EXPECT_EQ(PHPCLIBinaryPath(root, "8.2").error().Message(), "php not found at " + root + "/8.2/bin/php. " + hint);

    // Without Homebrew anywhere, a version that is simply not there names the distribution's package too.
    EXPECT_EQ(MissingPHPHint(root, "8.4"), "PHP 8.4 is not installed — install it with `apt install php8.4-fpm`");

    // A keg's links keep the Homebrew hint, and so does a prefix with a cellar.
    LinkVersion("8.3", prefix + "/Cellar/php@8.3/8.3.9");
    EXPECT_EQ(MissingPHPHint(root, "8.3"),
              "Homebrew no longer has PHP 8.3 installed — install it with `" + Command("8.3") + "`");
    // An empty cellar is enough to count as Homebrew being present. The same question for 8.4,
    // answered with the distribution's package a moment ago, now gets the brew command.
    MakeFolder(prefix + "/Cellar");
    EXPECT_EQ(MissingPHPHint(root, "8.4"),
              "Homebrew no longer has PHP 8.4 installed — install it with `" + Command("8.4") + "`");
}

// ---- Node.js ----

TEST_F(Locations, NodePinsResolve) {
    TempFolder root;
    const std::string r = root.path();
    struct Case {
        const char* pin;
        std::string result;  // a folder, or the error text
        bool ok;
    };
    const std::string install_hint = " (install it from the dashboard's Settings › Components)";
    {
        // Asked before any version exists. The two functions word the failure differently: one
        // says how to install, the other names the root that was searched.
        auto empty = ResolveNodeVersionDir(r, "");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().Message(), "no Node.js install found" + install_hint);
        EXPECT_EQ(NodeBinaryPath(r, "").error().Message(), "no Node.js install found under " + r);
    }
    for (const char* name : {"18.20.4", "20.11.1", "20.12.2", "22.3.0"}) MakeFolder(root / name);
    // Only the newest version gets an executable, so the last check below can find a version
    // folder whose node is missing.
    WriteFile(root / "22.3.0/bin/node", "", 0755);
    // The exact folder is used even when the same major has a newer one, as with 20.11.1. 20.9.0
    // is not installed and falls back to 20.12.2, the newest of major 20. Major 21 has no version
    // at all, so it fails rather than moving to another major.
    const Case cases[] = {
        {"", r + "/22.3.0", true},
        {"20.11.1", r + "/20.11.1", true},
        {"20", r + "/20.12.2", true},
        {"20.9.0", r + "/20.12.2", true},
        {"21.0.0", "Node.js 21 isn't installed" + install_hint, false},
        {"lts", "invalid Node.js version \"lts\"", false},
        {"../20.11.1", "invalid Node.js version \"../20.11.1\"", false},
    };
    for (const auto& test : cases) {
        auto folder = ResolveNodeVersionDir(r, test.pin);
        EXPECT_EQ(folder.has_value(), test.ok) << test.pin;
        // One column serves both outcomes, so a case that goes the wrong way prints the path or
        // the error text it got.
        EXPECT_EQ(folder ? *folder : folder.error().Message(), test.result) << test.pin;
    }
    EXPECT_EQ(NodeBinaryPath(r, "").value(), r + "/22.3.0/bin/node");
    EXPECT_EQ(NodeBinaryPath(r, "20.12.2").error().Message(), "node not found at " + r + "/20.12.2/bin/node");
}

TEST_F(Locations, NodeRemovalIsBlockedOnlyByPinsThatWouldBreak) {
    TempFolder root;
    const std::map<std::string, std::string> pins{
        {"shop", "20"}, {"blog", "20.11.0"}, {"api", "22"}, {"plain", ""}, {"admin", "20.1.0"}};
    MakeFolder(root / "20.11.0");
    MakeFolder(root / "22.1.0");
    // With 20.11.0 gone no version of major 20 is left, which breaks "20", "20.11.0" and "20.1.0".
    // The api project still has 22.1.0, and the empty pin of plain simply selects the newest
    // version left.
    EXPECT_EQ(NodeRemovalBlockers(root.path(), "20.11.0", pins),
              (std::vector<std::string>{"admin", "blog", "shop"}));
    // A second version of major 20 frees all three projects, even blog, whose pin names the very
    // version being removed: it would resolve to 20.12.1 by its major.
    MakeFolder(root / "20.12.1");
    EXPECT_TRUE(NodeRemovalBlockers(root.path(), "20.11.0", pins).empty());
}

// Removal deletes whole trees, so the main concern is what lies outside them. The file "precious"
// can be reached through a link inside the version and through a link named like a trash folder,
// and it must survive both.
TEST_F(Locations, RemoveNodeVersionMovesAsideAndCleansWithoutFollowingLinks) {
    TempFolder folder;
    const std::string root = folder / "node";
    const std::string keep = folder / "keep";
    WriteFile(keep + "/precious", "data");
    WriteFile(root + "/20.11.0/bin/node", "", 0755);
    MakeLink(root + "/20.11.0/lib/outside", keep);  // a link inside the tree
    MakeLink(root + "/.removing-link", keep);        // a link in place of a trash folder
    WriteFile(root + "/.removing-file", "not a folder");

    EXPECT_EQ(RemoveNodeVersion(root, "21.0.0").error().Message(), "Node.js 21.0.0 isn't installed");
    // "../keep" leads to a folder that does exist, so only the check of the name stands between
    // this call and moving that folder away.
    EXPECT_EQ(RemoveNodeVersion(root, "../keep").error().Message(), "invalid Node.js version \"../keep\"");
    ASSERT_TRUE(RemoveNodeVersion(root, "20.11.0"));
    EXPECT_FALSE(common::Exists(root + "/20.11.0"));
    EXPECT_EQ(common::ReadFile(keep + "/precious").value(), "data");
    // The cleaning that follows a removal takes real folders only, so the link and the plain file
    // stay although their names begin with ".removing-".
    EXPECT_TRUE(common::Exists(root + "/.removing-link"));
    EXPECT_TRUE(common::Exists(root + "/.removing-file"));
    // The name of the trash folder ends in a time the test cannot know, so leftovers are looked
    // for by the start of their name.
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".removing-20.11.0")) << entry.path();
    }

    // A move that fails (the root cannot be written) keeps the version.
    WriteFile(root + "/20.12.0/bin/node", "", 0755);
    // Permission bits do not hold root back, so the failing move has to be tried as another user,
    // and only root can switch to one.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);  // reachable for the other user
        // The lambda reports through its return value, 0 for the expected refusal. Only the start
        // of the message is compared, since the text in the brackets comes from the failed move.
        EXPECT_EQ(RunAsNobody([&] {
                      auto removed = RemoveNodeVersion(root, "20.12.0");
                      bool expected = !removed && removed.error().Message().starts_with(
                                                      "Node.js 20.12.0 is in use — close any terminals running it and "
                                                      "try again (");
                      return expected ? 0 : 1;
                  }),
                  0);
        // The move is a single step that comes before any deletion, so when it fails the version
        // is still there in full.
        EXPECT_TRUE(common::IsDir(root + "/20.12.0"));
    }
}

TEST_F(Locations, CleanNodeTrashRemovesLeftovers) {
    TempFolder root;
    // A tree several levels deep and an empty folder stand for removals that did not get to
    // finish. The installed version beside them must not be touched.
    WriteFile(root / ".removing-18.0.0-1/deep/er/file", "x");
    MakeFolder(root / ".removing-20.0.0-2");
    MakeFolder(root / "20.1.0");
    CleanNodeTrash(root.path());
    // A root that does not exist is quietly accepted, as when no Node.js has ever been installed.
    CleanNodeTrash(root / "missing");
    EXPECT_FALSE(common::Exists(root / ".removing-18.0.0-1"));
    EXPECT_FALSE(common::Exists(root / ".removing-20.0.0-2"));
    EXPECT_TRUE(common::IsDir(root / "20.1.0"));
}

// ---- installed.json ----

TEST_F(Locations, InstalledVersionsAreRecordedSortedAndIndented) {
    TempFolder home;
    ScopedEnv variable("TAMBERLODE_HOME", home.path());
    // No file exists yet, and that reads as an empty record rather than an error.
    EXPECT_TRUE(InstalledVersions().empty());
    // Recorded out of alphabetical order, so the sorted file below is the work of the writer. The
    // two calls with an empty part report success but must leave no entry.
    ASSERT_TRUE(RecordInstalled("php", "8.3"));
    ASSERT_TRUE(RecordInstalled("composer", "2.7.1"));
    ASSERT_TRUE(RecordInstalled("", "1.0"));
    ASSERT_TRUE(RecordInstalled("wp-cli", ""));
    const std::string file = home / "bin/installed.json";
    // Compares the exact bytes: keys in order, two spaces of indentation and no line break at the
    // end.
    EXPECT_EQ(common::ReadFile(file).value(), "{\n  \"composer\": \"2.7.1\",\n  \"php\": \"8.3\"\n}");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves only the permission bits. The file is replaced when it is written, so its
    // mode is set by the writer and must let others read it.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(InstalledVersions(), (std::map<std::string, std::string>{{"composer", "2.7.1"}, {"php", "8.3"}}));

    EXPECT_EQ(ComposerVersion(), "") << "recorded but not installed";
    WriteFile(home / "bin/composer/composer.phar", "");
    // The same record now counts, because composer.phar is there. Both the entry and the file are
    // needed for a version.
    EXPECT_EQ(ComposerVersion(), "2.7.1");
    EXPECT_EQ(CmderVersion(), "");

    // One number among the values makes the whole record unreadable, not just that entry. The
    // second text lacks its closing brace and is treated the same way.
    WriteFile(file, "{\"php\": 8}");
    EXPECT_TRUE(InstalledVersions().empty()) << "a value that is not text spoils the file";
    WriteFile(file, "{\"php\": \"8.3\"");
    EXPECT_TRUE(InstalledVersions().empty());

    // A plain file as the home makes it impossible to create the bin folder, even for root, so the
    // failure does not depend on who runs the test.
    WriteFile(home / "elsewhere", "");
    ScopedEnv broken("TAMBERLODE_HOME", home / "elsewhere");
    auto failed = RecordInstalled("php", "8.3");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("creating " + home / "elsewhere/bin: ")) << failed.error().Message();
}

// Several processes add entries to one file at the same time. Each addition reads the file,
// changes it and writes it back, so without a lock held across all three steps one process would
// overwrite what another had just added.
TEST_F(Locations, ConcurrentRecordersKeepEveryEntry) {
    TempFolder home;
    ScopedEnv variable("TAMBERLODE_HOME", home.path());
    constexpr int kProcesses = 6;
    constexpr int kEntries = 15;
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
        pid_t child = ::fork();
        if (child == 0) {
            bool ok = true;
            for (int entry = 0; entry < kEntries; ++entry) {
                // The call stands to the left of &&, so the remaining entries are still recorded
                // after one has failed.
                ok = RecordInstalled(fmt::format("c{}-{}", process, entry), "1.0").has_value() && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    // Waits for all the children before the record is read, since an earlier look could miss
    // entries still to come.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The names, c0-0 to c5-14, are all different, so 6 times 15 gives 90 entries and a smaller
    // number means a lost one.
    EXPECT_EQ(InstalledVersions().size(), static_cast<size_t>(kProcesses * kEntries));
}

// ---- Probes over stand-ins ----

TEST_F(Locations, ProbesTakeTheVersionFromTheOutput) {
    TempFolder folder;
    ScopedEnv path("PATH", folder / "nothing");
    ScopedEnv home("TAMBERLODE_HOME", folder.path());
    // The text becomes the format of the shell's printf inside single quotes, so the "\\n" of the
    // cases turns into a line break there. It must therefore contain no percent sign and no single
    // quote.
    auto script = [](std::string_view output, int status = 0) {
        return fmt::format("#!/bin/sh\nprintf '{}'\nexit {}\n", output, status);
    };
    struct Case {
        std::string executable;  // under the home's bin
        std::string script;
        std::function<std::string()> probe;
        std::string version;
    };
    // The outputs hold other numbers that could be mistaken for the version: a Go version and a
    // later "update" line for mailpit, a build date for cloudflared, a system version for MariaDB.
    // A leading "v", the "-MariaDB" ending and surrounding spaces must not be part of the result.
    const Case cases[] = {
        {"redis/bin/redis-server", script("Redis server v=7.2.4 sha=00000000:0 malloc=libc bits=64\\n"), RedisVersion,
         "7.2.4"},
        {"mariadb/bin/mariadbd", script("mariadbd  Ver 11.4.2-MariaDB for osx10.19 on arm64 (Homebrew)\\n"),
         [] { return MariaDBVersion(MariaDBRoot()); }, "11.4.2"},
        {"caddy/caddy", script("v2.8.4 h1:q3pe0wpBj1OcHFZ3n/1nl4V4bxBrYoSoab7rL9BMYNk=\\n"), CaddyVersion, "2.8.4"},
        {"mailpit/mailpit", script("mailpit v1.20.4 compiled with go1.23.1 on darwin/arm64\\nupdate v1.21.0\\n"),
         MailpitVersion, "1.20.4"},
        {"cloudflared/cloudflared", script("cloudflared version 2024.8.2 (built 2024-08-19-1454 UTC)\\n"),
         CloudflaredVersion, "2024.8.2"},
        {"quilloven/quilloven", script("  v0.1.0\\n"), QuillovenVersion, "0.1.0"},
    };
    // Each probe is asked three times: with no executable, with a working one, and with one that
    // fails. Since nothing is cached, overwriting the script is enough to change the answer.
    for (const auto& test : cases) {
        const std::string executable = folder / ("bin/" + test.executable);
        EXPECT_EQ(test.probe(), "") << "missing " << test.executable;
        WriteFile(executable, test.script, 0755);
        EXPECT_EQ(test.probe(), test.version) << test.executable;
        // Prints a version in each of the forms the probes look for but ends with status 1, so a
        // probe that ignored the status would return 9.9.9.
        WriteFile(executable, script("v9.9.9 Ver 9.9.9 v=9.9.9 version 9.9.9", 1), 0755);
        EXPECT_EQ(test.probe(), "") << "a failing " << test.executable;
    }
}

TEST_F(Locations, PhpMyAdminVersionComesFromItsFiles) {
    TempFolder root;
    EXPECT_EQ(PhpMyAdminVersion(root.path()), "");
    // The comma before the closing brace makes this invalid JSON, and the version is expected all
    // the same. A strict JSON parser in place of the present reading would fail here.
    WriteFile(root / "composer.json", "{\n  \"name\": \"phpmyadmin/phpmyadmin\",\n  \"version\": \"5.2.1\",\n}");
    EXPECT_EQ(PhpMyAdminVersion(root.path()), "5.2.1");
    // A RELEASE-DATE file takes precedence over composer.json. With two of them the choice goes by
    // name and not by age, which gives 5.2.0 and not the newer 5.2.2.
    WriteFile(root / "RELEASE-DATE-5.2.2", "");
    WriteFile(root / "RELEASE-DATE-5.2.0", "");
    EXPECT_EQ(PhpMyAdminVersion(root.path()), "5.2.0") << "the first in name order";
}

}  // namespace
}  // namespace tamberlode::proc
