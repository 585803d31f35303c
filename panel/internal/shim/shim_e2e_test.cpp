// The shims end to end: the built program copied into a home whose folder
// name holds a quote and a space, real PHP 8.2 linked in as discovery links
// it, and small stand-in tools for the versions PHP 8.2 cannot be.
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
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "shim/shim.hpp"

namespace tamberlode::shim {
namespace {

using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
namespace path = common::path;

class ShimEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
        std::filesystem::create_directories(home_);
        std::filesystem::copy_file(TAMBERLODE_BINARY, program_);
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
        std::filesystem::copy_file(TAMBERLODE_SHIM_BINARY, shim_program_);
        ASSERT_EQ(::chmod(shim_program_.c_str(), 0755), 0);

        // PHP 8.2 from the distribution, linked with a php.ini of its own.
        proc::DetectSystemPHP({.prefixes = {},
                               .php_root = path::Join(home_, "bin/php"),
                               .python_root = path::Join(home_, "bin/python"),
                               .distribution = proc::DistributionPHP{}});
        ASSERT_TRUE(common::IsRegularFile(path::Join(home_, "bin/php/8.2/php.ini")));
        // A newer stand-in PHP, the default outside any project.
        WriteFile(path::Join(home_, "bin/php/9.0/bin/php"), "#!/bin/sh\necho \"php 9.0 PHPRC=$PHPRC $*\"\n", 0755);
        for (std::string version : {"20.1.0", "22.3.0"}) {
            WriteFile(path::Join(home_, "bin/node", version, "bin/node"),
                      "#!/bin/sh\necho \"node " + version + " $*\"\nexit 3\n", 0755);
        }
        WriteFile(path::Join(home_, "config/tamberlode.yaml"),
                  "projects:\n  shop: {root: www/shop, host: shop.test, php: '8.2', node: '20'}\n");
        MakeFolder(path::Join(home_, "www/shop/src/deep"));

        // The program writes its shims pointing at itself.
        ScopedEnv home("TAMBERLODE_HOME", std::nullopt);
        proc::SetExecutablePathSource([this] { return common::Result<std::string>(program_); });
        auto ensured = Ensure();
        proc::SetExecutablePathSource({});
        ASSERT_TRUE(ensured) << ensured.error().Message();
        ASSERT_TRUE(common::IsRegularFile(path::Join(home_, "bin/shims/php")));

        // What the user's shell hands the shim: no variables of ours, an
        // inherited PHPRC and a PWD that names some other folder.
        for (const std::string& entry : common::CurrentEnvironment()) {
            if (!entry.starts_with("TAMBERLODE_") && !entry.starts_with("PHPRC=") && !entry.starts_with("PWD=")) {
                environment_.push_back(entry);
            }
        }
        environment_.push_back("PHPRC=/somewhere/else/php.ini");
        environment_.push_back("PWD=/");
    }

    common::RunResult Shim(const std::string& name, const std::vector<std::string>& arguments,
                           const std::string& folder) {
        std::vector<std::string> argv{path::Join(home_, "bin/shims", name)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto run = common::RunProcess(
            {.argv = argv, .environment = environment_, .working_folder = folder, .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(run) << run.error().Message();
        return run.value_or(common::RunResult{});
    }

    TempFolder base_;
    std::string home_ = base_ / "it's here";
    std::string program_ = path::Join(home_, "tamberlode");
    std::string shim_program_ = path::Join(home_, std::string(kShimProgram));
    common::Environment environment_;
};

TEST_F(ShimEndToEnd, ProjectPHPGetsItsOwnIniAndTheCallersArgumentsAndStatus) {
    const std::string deep = path::Join(home_, "www/shop/src/deep");
    const std::string ini = path::Join(home_, "bin/php/8.2/php.ini");

    auto loaded = Shim("php", {"-r", "echo php_ini_loaded_file(), '|', getenv('PHPRC'), '|', PHP_VERSION;"}, deep);
    EXPECT_EQ(loaded.exit_code, 0) << loaded.error_output;
    EXPECT_THAT(loaded.output, ::testing::StartsWith(ini + "|" + ini + "|8.2."));

    auto status = Shim("php", {"-r", "exit(7);"}, deep);
    EXPECT_EQ(status.exit_code, 7) << status.error_output;

    const std::vector<std::string> awkward{"a b", "it's", "$(touch x)", "", "--", "\"q\"", "-r"};
    std::vector<std::string> arguments{"-r", "echo json_encode(array_slice($argv, 1));", "--"};
    arguments.insert(arguments.end(), awkward.begin(), awkward.end());
    auto echoed = Shim("php", arguments, deep);
    EXPECT_EQ(echoed.exit_code, 0) << echoed.error_output;
    EXPECT_EQ(common::ParseJson(echoed.output).value_or(nullptr), common::Json(awkward)) << echoed.output;
    EXPECT_FALSE(common::Exists(path::Join(deep, "x")));

    // Outside any project the newest version runs, with the caller's PHPRC.
    auto outside = Shim("php", {"-v"}, base_.path());
    EXPECT_EQ(outside.output, "php 9.0 PHPRC=/somewhere/else/php.ini -v\n") << outside.error_output;
}

TEST_F(ShimEndToEnd, NodePinAndDefault) {
    auto pinned = Shim("node", {"app.js", "a b"}, path::Join(home_, "www/shop/src"));
    EXPECT_EQ(pinned.output, "node 20.1.0 app.js a b\n") << pinned.error_output;
    EXPECT_EQ(pinned.exit_code, 3);
    auto outside = Shim("node", {"-v"}, path::Join(home_, "www"));
    EXPECT_EQ(outside.output, "node 22.3.0 -v\n") << outside.error_output;

    auto missing = Shim("npm", {"i"}, path::Join(home_, "www/shop"));
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.error_output, "tamberlode shim: " + path::Join(home_, "bin/node/20.1.0/bin/npm") + " not found\n");
    EXPECT_EQ(missing.output, "");
}

// What a shim runs is the shims' own program beside the command line, and it
// loads no library of the desktop window nor of the other commands: a shim
// costs the tool's start and little more. The command line's own shim mode
// does the same work.
TEST_F(ShimEndToEnd, TheProgramAShimRunsLoadsOnlyWhatTheShimModeUses) {
    auto script = common::ReadFile(path::Join(home_, "bin/shims/php"));
    ASSERT_TRUE(script);
    EXPECT_THAT(*script, ::testing::HasSubstr("exec " + common::ShellQuote(shim_program_) + " __shim php"));

    auto libraries = [](const std::string& program) {
        auto listed = common::RunProcess({.argv = {"ldd", program}});
        EXPECT_TRUE(listed && listed->exit_code == 0) << program;
        return listed ? listed->output : std::string();
    };
    const std::vector<std::string> window_libraries = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                       "libsoup", "libayatana-appindicator", "libnotify", "libX11"};
    const std::vector<std::string> command_libraries = {"libcurl", "libssl", "libcrypto", "libarchive", "libxml2",
                                                        "libgnutls", "libicu"};
    std::string shim_program = libraries(shim_program_);
    ASSERT_THAT(shim_program, ::testing::HasSubstr("libc.so"));
    for (const auto& library : window_libraries) {
        EXPECT_THAT(shim_program, ::testing::Not(::testing::HasSubstr(library))) << shim_program;
    }
    for (const auto& library : command_libraries) {
        EXPECT_THAT(shim_program, ::testing::Not(::testing::HasSubstr(library))) << shim_program;
    }
    std::string command_line = libraries(program_);
    for (const auto& library : window_libraries) {
        EXPECT_THAT(command_line, ::testing::Not(::testing::HasSubstr(library))) << command_line;
    }
    std::string window = libraries(TAMBERLODE_DESKTOP_BINARY);
    for (const std::string library : {"libgtk-3", "libwebkit2gtk"}) {
        EXPECT_THAT(window, ::testing::HasSubstr(library));
    }

    // Both programs pick the same PHP with the same php.ini for the same folder.
    const std::string deep = path::Join(home_, "www/shop/src/deep");
    const std::vector<std::string> tool{"php", "--", "-r", "echo PHP_BINARY, '|', php_ini_loaded_file(), '|', $argv[1];",
                                        "a b"};
    std::vector<std::string> through_shim{shim_program_, "__shim"}, through_command{program_, "__shim"};
    through_shim.insert(through_shim.end(), tool.begin(), tool.end());
    through_command.insert(through_command.end(), tool.begin(), tool.end());
    auto lean = common::RunProcess({.argv = through_shim, .environment = environment_, .working_folder = deep});
    auto whole = common::RunProcess({.argv = through_command, .environment = environment_, .working_folder = deep});
    ASSERT_TRUE(lean && whole);
    EXPECT_EQ(lean->exit_code, 0) << lean->error_output;
    EXPECT_THAT(lean->output, ::testing::EndsWith("|" + path::Join(home_, "bin/php/8.2/php.ini") + "|a b"));
    EXPECT_EQ(lean->output, whole->output);

    // Anything but the shim mode is refused with the usage line.
    auto bare = common::RunProcess({.argv = {shim_program_, "sync"}, .environment = environment_});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->exit_code, 2);
    EXPECT_EQ(bare->error_output, "usage: tamberlode-shim __shim <name> [arguments...]\n");
}

}  // namespace
}  // namespace tamberlode::shim
