// The two programs' version answers, as other programs and scripts read them.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"

namespace {

// A missing folder makes is_empty throw, so the test fails rather than passing when the folder is
// gone.
bool IsEmptyFolder(const std::string& folder) { return std::filesystem::is_empty(folder); }

TEST(Version, ControlPanel) {
    auto result = common::RunProcess({.argv = {TAMBERLODE_BINARY, "--version"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(result->output.starts_with("tamberlode version 0.17.0")) << result->output;
}

TEST(Version, TerminalPrintsOnlyItsVersionAndCreatesNothing) {
    common::testing::TempFolder home;
    std::string binary_folder = common::path::Dir(QUILLOVEN_BINARY);
    // Noted before the run, because a build may already have a config folder beside the binary.
    // The last check asks for the same state as before, not for absence.
    bool had_config = std::filesystem::exists(common::path::Join(binary_folder, "config"));
    // QUILLOVEN_HOME names a subfolder that does not exist yet, so creating even the empty home
    // would leave "q" behind and fail the empty-folder check below.
    auto result = common::RunProcess({.argv = {QUILLOVEN_BINARY, "--version"},
                                      .environment_overrides = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.path(),
                                                                "QUILLOVEN_HOME=" + home.path() + "/q"},
                                      .working_folder = home.path()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->output, "0.1.0\n");
    EXPECT_EQ(result->error_output, "");
    EXPECT_TRUE(IsEmptyFolder(home.path())) << "no folder resolved or created";
    EXPECT_EQ(std::filesystem::exists(common::path::Join(binary_folder, "config")), had_config);
}

}  // namespace
