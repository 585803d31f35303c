// The program's command line as a user meets it: the real executable, no
// display, a home in a temporary folder.
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome RunQuilloven(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv = {QUILLOVEN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = common::RunProcess({.argv = argv,
                                      .environment = common::Environment{"QUILLOVEN_HOME=" + home, "HOME=" + home,
                                                                         "PATH=/usr/bin:/bin"},
                                      .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(result) << (result ? "" : result.error().Message());
    if (!result) return {-1, "", ""};
    return {result->exit_code, result->output, result->error_output};
}

TEST(QuillovenCommandLineTest, OneShotModesOfTheProgram) {
    common::testing::TempFolder folder;
    std::string home = folder / "home";

    Outcome help = RunQuilloven({"--help"}, home);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.size(), 1510u);
    EXPECT_TRUE(help.out.starts_with("Quilloven - a small, portable terminal\n"));
    EXPECT_EQ(help.err, "");

    Outcome unknown = RunQuilloven({"--frob"}, home);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "quilloven: flag provided but not defined: -frob\n\n" + help.out);

    Outcome registered = RunQuilloven({"--register"}, home);
    EXPECT_EQ(registered.status, 1);
    EXPECT_EQ(registered.err, "quilloven: --register is only available on Windows\n");

    Outcome addon = RunQuilloven({"--addon", "frob"}, home);
    EXPECT_EQ(addon.status, 2);
    EXPECT_EQ(addon.err, "quilloven: --addon frob needs an add-on name (see --addon list)\n");
    EXPECT_FALSE(common::Exists(home + "/config/quilloven.log"));

    // None of the above wrote the log or an instance record.
    EXPECT_FALSE(common::Exists(home + "/config/.instance.json"));

    // The version answers even where no folder can be made.
    common::testing::WriteFile(folder / "file", "not a folder");
    Outcome version = RunQuilloven({"--version"}, folder / "file");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.1.0\n");
    EXPECT_EQ(version.err, "");
}

// A settings file nested far too deep is refused with its message at start;
// the program goes on with the defaults (here: no such task) instead of
// crashing.
TEST(QuillovenCommandLineTest, DeeplyNestedSettingsAreRefusedNotACrash) {
    common::testing::TempFolder folder;
    std::string home = folder / "home";
    std::string pane = R"({"profile":"sh"})";
    for (int level = 0; level < 6000; ++level) pane = R"({"split":"down","panes":[)" + pane + R"(,{}]})";
    common::testing::WriteFile(home + "/config/settings.json", R"({"tasks":[{"name":"t","tabs":[)" + pane + "]}]}");
    Outcome outcome = RunQuilloven({"--task", "t"}, home);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.err, "quilloven: no task named \"t\" in " + home + "/config/settings.json\n");
}

}  // namespace
