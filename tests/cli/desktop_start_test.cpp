// How the command line starts the desktop window: the window is a program of
// its own beside tamberlode, which takes the command's place with the
// manifest (absolute) and the command's own arguments. A stand-in window
// program writes down what it was given.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace {

namespace path = common::path;
using common::testing::TempFolder;

class DesktopStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin_);
        std::filesystem::copy_file(TAMBERLODE_BINARY, path::Join(bin_, "tamberlode"));
        ::chmod(path::Join(bin_, "tamberlode").c_str(), 0755);
        std::filesystem::create_directories(elsewhere_);
    }
    void StandIn() {
        common::testing::WriteFile(path::Join(bin_, "tamberlode-desktop"),
                                   "#!/bin/sh\nprintf '%s\\n' \"$PPID\" \"$@\" > '" + given_ + "'\n", 0755);
    }
    common::RunResult Run(const std::vector<std::string>& arguments, const std::string& folder,
                          common::Environment environment = {}) {
        std::vector<std::string> argv = {path::Join(bin_, "tamberlode")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        environment.push_back("TAMBERLODE_HOME=" + home_);
        auto run = common::RunProcess({.argv = argv, .environment_overrides = environment, .working_folder = folder,
                                       .timeout = std::chrono::seconds(20)});
        EXPECT_TRUE(run) << run.error().Message();
        return run.value_or(common::RunResult{});
    }

    TempFolder base_;
    std::string bin_ = base_ / "bin";
    std::string home_ = base_ / "home";
    std::string elsewhere_ = base_ / "home/www/alpha";
    std::string given_ = base_ / "given.txt";
};

TEST_F(DesktopStart, TheWindowProgramGetsTheManifestAndTheArguments) {
    StandIn();
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> given;  // after the pid line
    } cases[] = {
        // The bare command and `ui` use the manifest option, relative to
        // the working folder as every command does, made absolute.
        {{}, {elsewhere_ + "/config/tamberlode.yaml"}},
        {{"ui"}, {elsewhere_ + "/config/tamberlode.yaml", "ui"}},
        {{"-m", "my.yaml", "ui"}, {elsewhere_ + "/my.yaml", "-m", "my.yaml", "ui"}},
        // A link always opens the home's manifest, wherever it is started.
        {{"tamberlode://focus"}, {home_ + "/config/tamberlode.yaml", "tamberlode://focus"}},
        {{"tamberlode://mail/abc", "x"}, {home_ + "/config/tamberlode.yaml", "tamberlode://mail/abc", "x"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(given_);
        auto run = Run(c.arguments, elsewhere_);
        EXPECT_EQ(run.exit_code, 0) << run.error_output;
        auto lines = common::Split(common::ReadFile(given_).value_or(""), '\n');
        ASSERT_GE(lines.size(), 1u) << common::Join(c.arguments, " ");
        // The window takes the command's place: its parent is this test.
        EXPECT_EQ(lines.front(), std::to_string(::getpid())) << common::Join(c.arguments, " ");
        std::vector<std::string> given(lines.begin() + 1, lines.end());
        if (!given.empty() && given.back().empty()) given.pop_back();
        EXPECT_EQ(given, c.given) << common::Join(c.arguments, " ");
    }
    // Nothing was written where the command ran.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere_));
}

TEST_F(DesktopStart, WithoutTheWindowProgramTheCommandSaysSo) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"ui"}, {"tamberlode://focus"}}) {
        auto run = Run(arguments, elsewhere_);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.error_output.find("error: running desktop window: starting " + bin_ + "/tamberlode-desktop"),
                  std::string::npos)
            << run.error_output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere_));
}

}  // namespace
