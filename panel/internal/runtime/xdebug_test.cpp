// Builds a small extension of our own, laid out like Xdebug's source release
// and named xdebug, with Debian's php8.2-dev, and loads it with real PHP.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "runtime/xdebug.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::MakeTarGz;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using namespace std::chrono_literals;

// phpize turns this into the configure script. It declares the same --enable-xdebug switch that
// InstallXdebug passes, and the file's presence is how InstallXdebug recognises the source folder.
constexpr const char* kConfigM4 = R"(PHP_ARG_ENABLE([xdebug], [whether to enable xdebug], [AS_HELP_STRING([--enable-xdebug], [Enable xdebug])])
if test "$PHP_XDEBUG" != "no"; then
  PHP_NEW_EXTENSION(xdebug, xdebug.c, $ext_shared)
fi
)";

// A Zend extension that registers a module named xdebug, as Xdebug does.
constexpr const char* kSource = R"(#ifdef HAVE_CONFIG_H
#include "config.h"
#endif
#include "php.h"
#include "zend_extensions.h"

zend_module_entry xdebug_module_entry = {
    STANDARD_MODULE_HEADER, "xdebug", NULL, NULL, NULL, NULL, NULL, NULL, "3.3.2", STANDARD_MODULE_PROPERTIES
};

static int xdebug_zend_startup(zend_extension *extension) { return zend_startup_module(&xdebug_module_entry); }

ZEND_DLEXPORT zend_extension_version_info extension_version_info = {ZEND_EXTENSION_API_NO, ZEND_EXTENSION_BUILD_ID};
ZEND_DLEXPORT zend_extension zend_extension_entry = {
    "Xdebug", "3.3.2", "tests", "", "", xdebug_zend_startup,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    STANDARD_ZEND_EXTENSION_PROPERTIES
};

ZEND_GET_MODULE(xdebug)
)";

// The source release: package.xml beside the versioned folder.
std::string SourceRelease(const std::string& version, const std::string& c_source) {
    // The folder name has to carry the version being installed, because InstallXdebug looks for
    // config.m4 in "xdebug-" plus that version.
    const std::string top = "xdebug-" + version;
    return MakeTarGz({{"package.xml", "<package/>", 0644},
                      {top + "/", "", 0755, ArchiveEntry::Type::Folder},
                      {top + "/config.m4", kConfigM4, 0644},
                      {top + "/xdebug.c", c_source, 0644}});
}

// Builds a GitHub-style release listing with one asset per release, in the order given, which
// matters because the first suitable release wins. The download address is a dummy:
// resolveStableXdebug reads only the asset's name.
std::string ReleaseList(std::initializer_list<std::pair<std::string, std::string>> releases) {
    common::Json list = common::Json::array();
    for (const auto& [tag, asset] : releases) {
        list.push_back({{"tag_name", tag}, {"draft", false}, {"prerelease", false},
                        {"assets", common::Json::array({{{"name", asset}, {"browser_download_url", "http://unused/"}}})}});
    }
    return list.dump();
}

TEST(XdebugTest, SupportReleaseChoiceAndLastLines) {
    for (auto [version, supported] : {std::pair{"7.1", false}, {"7.2", true}, {"7.2.34", true}, {"8.4", true}, {"5.6", false}}) {
        EXPECT_EQ(XdebugSupported(version), supported) << version;
    }
    FixtureServer server;
    // Release lookups go to the local server, so the test needs no network and can count requests.
    ScopedEndpoints endpoints([&](Endpoints& e) { e.github_api = server.URL("/api"); });
    EXPECT_EQ(resolveStableXdebug({}, "7.1").error().Message(), "Xdebug 3 does not support PHP 7.1 (PHP 7.2 or newer required)");
    EXPECT_EQ(resolveStableXdebug({}, "7.4").value_or(""), "3.1.6");
    // Neither answer so far needed the listing: 7.1 is refused by the version bound and 7.4 comes
    // from the legacy table.
    EXPECT_EQ(server.Hits("/api/repos/xdebug/xdebug/releases"), 0);
    // Each entry tests one rule for branch 8.3. 3.4.0RC1 fits the name pattern but has letters,
    // 3.3.9 belongs to "8.3x", 3.3.2 is the first that passes, and 3.3.1 would pass too but comes
    // later.
    server.Text("/api/repos/xdebug/xdebug/releases",
                ReleaseList({{"3.4.0RC1", "php_xdebug-3.4.0RC1-8.3-nts-vs16-x86_64.zip"},
                             {"3.3.9", "php_xdebug-3.3.9-8.3x-nts-vs16-x86_64.zip"},
                             {"3.3.2", "php_xdebug-3.3.2-8.3-nts-vs16-x86_64.zip"},
                             {"3.3.1", "php_xdebug-3.3.1-8.3-nts-vs16-x86_64.zip"}}));
    EXPECT_EQ(resolveStableXdebug({}, "8.3").value_or(""), "3.3.2");
    EXPECT_EQ(resolveStableXdebug({}, "8.4").error().Message(), "no stable Xdebug release found for PHP 8.4");

    EXPECT_EQ(lastLines("a\nb\nc\n\n", 2), "b\nc");
    // Asking for more lines than there are returns the text whole.
    EXPECT_EQ(lastLines("a\nb", 5), "a\nb");
    EXPECT_EQ(lastLines("", 3), "");
}

// Runs the installer against Debian's real PHP 8.2, with the program's home and the temporary
// folder both redirected into folders of the test, and releases and source served locally. Every
// test gets a new fixture, so no library from another test is present.
class XdebugBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a machine without the
        // development package reports a skip, not a failure.
        if (!common::Exists("/usr/bin/phpize8.2")) GTEST_SKIP() << "php8.2-dev missing";
        // No extra prefixes are given, so the distribution's PHP is what discovery has to work
        // with. The paths read below depend on this having run.
        proc::DetectSystemPHP({.prefixes = {}, .php_root = proc::PHPRoot(), .python_root = home / "bin/python",
                               .distribution = proc::DistributionPHP{}});
        ini = proc::PHPIniPath(proc::PHPRoot(), "8.2").value_or("");
        extension_folder = proc::PHPExtDir(proc::PHPRoot(), "8.2").value_or("");
        // A failed lookup became an empty string above; stopping here gives a clearer failure than
        // a PHP run with no ini file would.
        ASSERT_FALSE(ini.empty());
        // The listing is the same for all tests of this fixture; each test serves its own source
        // archive under the matching version.
        server.Text("/api/repos/xdebug/xdebug/releases", ReleaseList({{"3.3.2", "php_xdebug-3.3.2-8.2-nts-vs16-x86_64.zip"}}));
    }

    // Runs the PHP command line and returns its output, or the error text if it could not run, so
    // a failed expectation shows the cause. PHPRC points at the ini under test and the scan folder
    // is blanked, so the distribution's own snippets cannot load an xdebug and distort the result.
    std::string PHP(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), proc::PHPCLIBinaryPath(proc::PHPRoot(), "8.2").value_or("php8.2"));
        auto ran = common::RunProcess({.argv = arguments,
                                       .environment_overrides = {"PHPRC=" + ini, "PHP_INI_SCAN_DIR="},
                                       .merge_output = true,
                                       .timeout = 20s});
        return ran ? ran->output : ran.error().Message();
    }
    // The prefix is the one BuildFolder gives mkdtemp, and TMPDIR points at this folder, so an
    // empty list means the build tree was cleaned up. Change both places together.
    std::vector<std::string> BuildFolders() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
            if (entry.path().filename().string().starts_with("tamberlode-xdebug-")) names.push_back(entry.path());
        }
        return names;
    }

    // Member order matters: the folders come before the variables that use their paths, and the
    // server before the endpoints that ask for its URLs. All exist before SetUp runs, and they are
    // destroyed in reverse.
    TempFolder home;
    TempFolder temporary;
    ScopedEnv home_variable{"TAMBERLODE_HOME", home.path()};
    ScopedEnv temporary_variable{"TMPDIR", temporary.path()};
    FixtureServer server;
    ScopedEndpoints endpoints{[this](Endpoints& e) {
        e.github_api = server.URL("/api");
        e.xdebug = server.URL("/xdebug");
    }};
    std::string ini;
    std::string extension_folder;
};

// Covers a full build, loading the result in PHP, and then a failing rebuild over the installed
// library.
TEST_F(XdebugBuildTest, BuildsInstallsAndLoadsWithRealPHP) {
    server.Bytes("/xdebug/files/xdebug-3.3.2.tgz", SourceRelease("3.3.2", kSource));
    std::vector<std::string> lines;
    auto installed = InstallXdebug("8.2", [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(*installed, "3.3.2");
    // The checks of tools and compiler report nothing, so the release lookup gives the first line.
    EXPECT_EQ(lines.front(), "Finding the Xdebug release for PHP 8.2...");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Building Xdebug 3.3.2 for PHP 8.2 (takes a minute)..."), lines.end());
    EXPECT_EQ(lines.back(), "Xdebug 3.3.2 installed for PHP 8.2.");
    // Build output came through line by line.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("checking "); }));
    EXPECT_TRUE(common::IsRegularFile(extension_folder + "/xdebug.so"));
    EXPECT_TRUE(BuildFolders().empty());

    // Enabled through the php.ini editing, real PHP loads it.
    EXPECT_EQ(PHP({"-m"}).find("xdebug"), std::string::npos);
    ASSERT_TRUE(phpconf::SetExtensions(ini, extension_folder, {{"xdebug", true}}));
    std::string modules = PHP({"-m"});
    // The extension shows up twice: as "xdebug" from its module entry and as "Xdebug" under the
    // Zend modules from its extension entry. The second appears only when it is loaded as a Zend
    // extension.
    EXPECT_NE(modules.find("\nxdebug\n"), std::string::npos) << modules;
    EXPECT_NE(modules.find("[Zend Modules]\nXdebug"), std::string::npos) << modules;

    // A source that does not compile: the compiler's lines in the error, the
    // library and php.ini as they were, no build folder left.
    const std::string library_before = common::ReadFile(extension_folder + "/xdebug.so").value_or("");
    const std::string ini_before = common::ReadFile(ini).value_or("");
    // Replaces the archive at the same address, since the listing still resolves to 3.3.2. The
    // added line breaks only the C source, so phpize and configure pass and the failure falls to
    // make.
    server.Bytes("/xdebug/files/xdebug-3.3.2.tgz", SourceRelease("3.3.2", std::string(kSource) + "\nthis is not C;\n"));
    // An empty progress function must be accepted too.
    auto failed = InstallXdebug("8.2", {});
    ASSERT_FALSE(failed);
    const std::string& message = failed.error().Message();
    // Exit status 2 is make's own code for a failed recipe, not the compiler's.
    EXPECT_TRUE(message.starts_with("make failed: exit status 2\n")) << message;
    EXPECT_NE(message.find("xdebug.c:"), std::string::npos) << message;
    EXPECT_NE(message.find("error"), std::string::npos) << message;
    // One line feed follows the heading and at most 14 separate the 15 kept lines, which makes 15.
    EXPECT_LE(std::count(message.begin(), message.end(), '\n'), 15);
    // The extension folder is first touched after make has succeeded, so the earlier library has
    // to be byte for byte the same.
    EXPECT_EQ(common::ReadFile(extension_folder + "/xdebug.so").value_or(""), library_before);
    EXPECT_EQ(common::ReadFile(ini).value_or(""), ini_before);
    EXPECT_TRUE(BuildFolders().empty());
    EXPECT_FALSE(common::Exists(extension_folder + "/xdebug.so.tmp"));
}

TEST_F(XdebugBuildTest, SourceAndToolProblemsStopBeforeTheExtensionFolder) {
    struct Case {
        std::string label;
        std::string archive;
        std::string error;
    };
    // The cases fail at successively different points: an archive that unpacks but lacks
    // config.m4, bytes that are not gzip at all, and a config.m4 that phpize accepts but whose
    // configure script stops with status 1.
    const Case cases[] = {
        {"no config.m4", MakeTarGz({{"xdebug-3.3.2/README", "x", 0644}}), "unexpected Xdebug source layout: no config.m4"},
        {"not an archive", "plain text", "unpacking Xdebug source: reading gzip: "},
        {"configure fails",
         MakeTarGz({{"xdebug-3.3.2/config.m4", "AC_MSG_ERROR([no way])\n", 0644}, {"xdebug-3.3.2/xdebug.c", "", 0644}}),
         "configure failed: exit status 1\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        server.Bytes("/xdebug/files/xdebug-3.3.2.tgz", item.archive);
        auto result = InstallXdebug("8.2", {});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().Message().starts_with(item.error)) << result.error().Message();
        EXPECT_FALSE(common::Exists(extension_folder + "/xdebug.so"));
        // The build folder was created in each of these cases, so this checks its removal on the
        // error paths.
        EXPECT_TRUE(BuildFolders().empty());
    }
    // With the route gone, the release is still found but its source cannot be fetched. That error
    // comes before a build folder is made.
    server.Remove("/xdebug/files/xdebug-3.3.2.tgz");
    auto missing = InstallXdebug("8.2", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("downloading Xdebug 3.3.2 source: fetching ")) << missing.error().Message();
}

// What is checked before anything is fetched or built: the version, the
// PHP install's own phpize and php-config, a compiler and autoconf.
TEST_F(XdebugBuildTest, ChecksStopBeforeTheReleaseLookup) {
    using common::testing::WriteFile;
    const std::string root = proc::PHPRoot();
    const std::string stand_in = "#!/bin/sh\nexit 0\n";
    // 7.1 with every tool present.
    for (const char* tool : {"bin/php", "bin/phpize", "bin/php-config"}) WriteFile(root + "/7.1/" + tool, stand_in, 0755);
    // 8.8: a php binary of its own and no tools.
    WriteFile(root + "/8.8/bin/php", stand_in, 0755);
    // 8.9: bin/php links into a folder that holds phpize8.9 but only another
    // version's unsuffixed php-config, which must not be taken.
    const std::string keg = home / "other/bin";
    // bin/php links to "php8.9", so the suffix is "8.9": phpize8.9 is found here, but
    // php-config8.9 is not. Taking the plain php-config would build against another PHP version.
    for (const char* tool : {"php8.9", "phpize8.9", "php-config", "phpize"}) WriteFile(keg + "/" + tool, stand_in, 0755);
    common::testing::MakeFolder(root + "/8.9/bin");
    std::filesystem::create_symlink(keg + "/php8.9", root + "/8.9/bin/php");
    // Search paths without a compiler, and with a compiler but no autoconf.
    const std::string empty_path = home / "empty";
    common::testing::MakeFolder(empty_path);
    const std::string compiler_only = home / "compiler";
    common::testing::MakeFolder(compiler_only);
    // LookPath has to run while the test's own PATH is in force, as the link needs the real
    // compiler's location.
    std::filesystem::create_symlink(common::LookPath("cc"), compiler_only + "/cc");

    struct Case {
        std::string version;
        std::string search_path;  // empty: the test's own
        std::string error;
    };
    const std::string tool_missing = " not found — Xdebug is built against the PHP install, which needs it";
    // The missing-tool errors name the path in the version folder even for 8.9, where the linked
    // folder was searched as well. The last two cases use 8.2 because its phpize and php-config
    // are found by full path, so a changed PATH affects just the compiler and autoconf checks.
    const Case cases[] = {
        {"7.1", "", "Xdebug 3 does not support PHP 7.1 (PHP 7.2 or newer required)"},
        {"8.8", "", root + "/8.8/bin/phpize" + tool_missing},
        {"8.9", "", root + "/8.9/bin/php-config" + tool_missing},
        {"../8.2", "", "invalid PHP version \"../8.2\""},
        {"8.2", empty_path, "building Xdebug needs a C compiler — run `apt install build-essential`, then try again"},
        {"8.2", compiler_only, "building Xdebug needs autoconf — run `apt install autoconf`, then try again"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.version + " " + item.search_path);
        // The override exists only for cases that name a search path; the others keep the real
        // PATH, which 7.1 needs to get past the compiler and autoconf checks.
        std::optional<ScopedEnv> search_path;
        if (!item.search_path.empty()) search_path.emplace("PATH", item.search_path);
        auto result = InstallXdebug(item.version, {});
        // Ends the override straight after the call, so the assertions and the next case run with
        // the normal PATH.
        search_path.reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), item.error);
    }
    // The fixture does serve the listing, so zero hits means that no case asked for it, not even
    // 7.1, which gets as far as resolveStableXdebug.
    EXPECT_EQ(server.Hits("/api/repos/xdebug/xdebug/releases"), 0);
    EXPECT_TRUE(BuildFolders().empty());
    for (const char* version : {"7.1", "8.8", "8.9", "8.2"}) EXPECT_FALSE(common::Exists(root + "/" + version + "/ext/xdebug.so"));
}

}  // namespace
}  // namespace tamberlode::runtime
