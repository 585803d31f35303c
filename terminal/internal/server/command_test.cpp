/*
 * Checks how a launch is turned into a command line, folder and environment, and how a locale name
 * is chosen. The fixture points a server at a temporary folder and gives it one profile; the tests
 * then fill a Launch, call Command and look at the result or the error message. GoogleTest builds
 * a new fixture for each test, so a test may replace the configuration without affecting the next.
 * The locale table needs no server and passes its own list of known locales as a callback.
 */
#include <gtest/gtest.h>

#include "common/testing.hpp"
#include "envutil/envutil.hpp"
#include "server/server.hpp"

namespace quilloven::server {
namespace {

using common::testing::TempFolder;

// Holds a server with a single profile named "bash", which is also the default, so a Launch that
// names no profile uses it.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.layout.root = folder.path();
        server.layout.bin = folder / "bin";
        server.layout.config = folder / "config";
        server.layout.addons = folder / "addons";
        // The addons folder is set but not created, so Command finds no git folder there to append
        // and the exact PATH comparison holds.
        common::testing::MakeFolder(server.layout.config);
        config::Profile profile;
        profile.name = "bash";
        // The placeholders stay unexpanded in the configuration; Command fills them in at each
        // launch.
        profile.command = "bash --rcfile %QUILLOVEN_INIT%/rc";
        profile.env = {{"GREETING", "hi %USER%"}};
        config::Settings settings;
        settings.default_profile = "bash";
        server.SetConfig(settings, {profile});
    }
    envutil::Env Environment(const TabCommand& command) { return envutil::Env::New(command.environment); }

    // Declared before the server so that it is destroyed after it, and the server's paths exist
    // for as long as the server does.
    TempFolder folder;
    Server server;
};

TEST_F(CommandTest, BuildsTheEnvironmentInOrder) {
    Launch launch;
    launch.dir = "/tmp/./";
    launch.base_env = {"PATH=/usr/bin", "USER=ann", "LC_ALL=de_DE.UTF-8", "HOME=/home/ann"};
    launch.path_prepend = {"/shims"};
    // One entry per parsing case: a name beginning with "=", no equals sign at all, an empty
    // value, and an override of the profile's variable.
    launch.env = {"=A=1", "B", "X=", "GREETING=bye"};
    auto command = server.Command(launch, 0, 0);
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->dir, "/tmp");
    EXPECT_EQ(command->command_line, "bash --rcfile " + folder.path() + "/config/.init/rc");
    auto env = Environment(*command);
    EXPECT_EQ(env.Get("QUILLOVEN"), "1");
    EXPECT_EQ(env.Get("TERM"), "xterm-256color");
    EXPECT_EQ(env.Get("COLORTERM"), "truecolor");
    EXPECT_EQ(env.Get("TERM_PROGRAM_VERSION"), "0.1.0");
    EXPECT_EQ(env.Get("LANG"), "");  // LC_ALL was set: LANG stays unset
    // The launch's folder, the user's bin folder, the inherited PATH, then the appended init
    // folder.
    EXPECT_EQ(env.Get("PATH"), "/shims:" + folder.path() + "/config/bin:/usr/bin:" + folder.path() +
                                   "/config/.init/bin");
    EXPECT_EQ(env.Get("QUILLOVEN_PATH_PREPEND"), "/shims:" + folder.path() + "/config/bin");
    EXPECT_NE(std::find(command->environment.begin(), command->environment.end(), "=A=1"), command->environment.end());
    EXPECT_EQ(env.Get("X"), "");
    EXPECT_EQ(env.Get("GREETING"), "bye");  // the launch's entries come after the profile's
    bool has_b = false;
    // Searches the raw entries, because Get returns "" for an unset name as well as for an empty
    // value.
    for (const auto& entry : command->environment) has_b |= entry == "B" || entry.starts_with("B=");
    EXPECT_FALSE(has_b);

    // Without the launch's entries the profile's own value shows through, expanded with USER=ann.
    launch.env.clear();
    env = Environment(*server.Command(launch, 0, 0));
    EXPECT_EQ(env.Get("GREETING"), "hi ann");
}

TEST_F(CommandTest, LangFromTheSystemWhenNoLocaleIsSet) {
    Launch launch;
    launch.dir = "/";
    // A non-empty base environment keeps the test process's own locale variables out.
    launch.base_env = {"PATH=/usr/bin"};
    auto env = Environment(*server.Command(launch, 0, 0));
    EXPECT_EQ(env.Get("LANG"), SystemLocale());
    // Holds on any machine: both fallbacks and the built candidate end in ".UTF-8".
    EXPECT_TRUE(SystemLocale().ends_with(".UTF-8")) << SystemLocale();
}

TEST_F(CommandTest, DirectoryErrorsAndFallbacks) {
    struct Case {
        std::string dir;
        std::string want_error;
    };
    for (const auto& test : std::vector<Case>{
             {"relative/x", "starting directory \"relative/x\" is not an absolute path"},
             {"/no/such/folder", "starting directory \"/no/such/folder\" does not exist"},
         }) {
        Launch launch;
        launch.dir = test.dir;
        auto command = server.Command(launch, 0, 0);
        ASSERT_FALSE(command) << test.dir;
        EXPECT_EQ(command.error().Message(), test.want_error);
    }
    // A path that exists but is not a folder has to fail as well.
    common::testing::WriteFile(folder / "file", "x");
    Launch file;
    file.dir = folder / "file";
    EXPECT_FALSE(server.Command(file, 0, 0));

    Launch home;
    // With no folder in the launch or the profile, Command falls back to the user's home; the size
    // must pass through unchanged.
    home.base_env = {"HOME=" + folder.path()};
    auto command = server.Command(home, 120, 40);
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->cols, 120);
    EXPECT_EQ(command->rows, 40);

    Launch unknown;
    unknown.profile = "nope";
    EXPECT_EQ(server.Command(unknown, 0, 0).error().Message(), "no profile named \"nope\"");
    // An empty profile list has its own message, distinct from that of an unknown name.
    server.SetConfig({}, {});
    EXPECT_EQ(server.Command(Launch{}, 0, 0).error().Message(), "no shell profiles available");
}

TEST_F(CommandTest, OwnCommandLineExpandsAgainstTheFinishedEnvironment) {
    Launch launch;
    launch.dir = "/";
    // A launch's command replaces the profile's, and a name that is not set stays as written,
    // percent signs included.
    launch.command = "echo %QUILLOVEN_CONFIG% %UNSET%";
    EXPECT_EQ(server.Command(launch, 0, 0)->command_line, "echo " + folder.path() + "/config %UNSET%");
}

TEST(UTF8LocaleTest, Table) {
    // Compares exactly, unlike the system lookup. The rows cover trimming, a dropped variant, a
    // locale that is not generated, blank text and a variant with no name before it.
    auto exists = [](const std::string& name) { return name == "de_DE.UTF-8"; };
    EXPECT_EQ(UTF8Locale(" de_DE\n", exists, "en_US.UTF-8"), "de_DE.UTF-8");
    EXPECT_EQ(UTF8Locale("de_DE@euro", exists, "en_US.UTF-8"), "de_DE.UTF-8");
    EXPECT_EQ(UTF8Locale("fr_FR", exists, "en_US.UTF-8"), "en_US.UTF-8");
    EXPECT_EQ(UTF8Locale("  ", exists, "fb"), "fb");
    EXPECT_EQ(UTF8Locale("@x", exists, "fb"), "fb");
}

}  // namespace
}  // namespace quilloven::server
