/*
 * Runs app::Start with hooks that record instead of acting, and checks the exit status, both
 * output streams and the launch that comes out of each command line. A test builds a Harness, sets
 * its switches or replaces a hook, calls Start once, then reads what was recorded; an optional
 * that is still empty means Start did not get that far. Every Harness has a temporary home of its
 * own, so settings, logs and add-ons are real files that no other test sees unless it borrows the
 * hook naming the folder. Status 0 stands for success, 1 for a step that failed and 2 for a wrong
 * command line.
 */
#include "startup.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"

namespace quilloven::app {
namespace {

// Captures what a stream receives.
class Capture {
public:
    // The stream keeps the addresses of both members and updates them as it is flushed, so the
    // object has to stay where it was built.
    Capture() : stream_(::open_memstream(&buffer_, &size_)) {}
    ~Capture() {
        // Close first: closing still flushes into the buffer, and the buffer belongs to the caller
        // only afterwards.
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::FILE* stream() { return stream_; }
    std::string Text() {
        // A memory stream brings buffer_ and size_ up to date on a flush or close only; without
        // this the text could be missing or short. The stream stays open, so Text can be called
        // again later.
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    // Declared before stream_ on purpose: members are initialised in this order, and the null and
    // zero must be set before open_memstream gets hold of them.
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

// The arguments of one call to the run hook, copied because the hook receives most of them as
// references and the tests read them after Start has returned. The order of the fields is that of
// the hook's parameters, which the brace initialisation in Harness depends on.
struct RunCall {
    home::Layout layout;
    bool plain = false;
    config::Settings settings;
    server::Launch launch;
    bool new_window = false;
    bool debug = false;
};

// One start-up in a home of its own; every outside effect is recorded.
class Harness {
public:
    // The hooks capture this, so a Harness must not be copied or moved after construction. A test
    // may replace single hooks before it calls Start.
    Harness() {
        hooks.out = out.stream();
        hooks.err = err.stream();
        hooks.resolve_inputs = [this] {
            // Counting the calls lets a test prove that a mode finished without asking where the
            // folders are.
            ++resolved;
            home::ResolveInputs inputs;
            inputs.quilloven_home = root.path();
            inputs.working_folder = root.path();
            return inputs;
        };
        // A fixed environment keeps the comparison of base_env independent of the machine running
        // the tests.
        hooks.environment = [] { return common::Environment{"HOME=/home/someone", "PATH=/usr/bin"}; };
        hooks.fatal = [this](std::string_view title, std::string_view message) {
            // Title and message are joined by a bar, so one string comparison covers both, as in
            // "Quilloven|starting the UI server: no ports left".
            fatals.emplace_back(std::string(title) + "|" + std::string(message));
        };
        hooks.run_host = [this](int port, const std::string& ticket) -> common::Status {
            host = {port, ticket};
            if (host_fails) return common::Fail(common::Errorf("connecting to Quilloven: refused"));
            return {};
        };
        hooks.forward = [this](const std::string& config, const server::Launch& launch) -> common::Result<bool> {
            forwarded_to = config;
            forwarded_launch = launch;
            // False is the answer of a machine with no running instance, and Start then goes on to
            // the run hook; true ends the start here.
            return take_over;
        };
        hooks.run = [this](const home::Layout& layout, bool plain, const config::Settings& settings,
                           const server::Launch& launch, bool new_window, bool debug) -> common::Status {
            ran = RunCall{layout, plain, settings, launch, new_window, debug};
            // The call is recorded before the failure is returned, so a failing run still shows
            // what it was given.
            if (!run_error.empty()) return common::Fail(common::Errorf("{}", run_error));
            return {};
        };
    }

    // The app:: is needed: a plain Start would find this member and not the function under test.
    int Start(std::vector<std::string> args) { return app::Start(args, hooks); }
    // The folder Start makes for settings.json and quilloven.log when the home is the root.
    std::string Config() const { return root / "config"; }

    common::testing::TempFolder root;
    Capture out;
    Capture err;
    StartHooks hooks;
    int resolved = 0;
    std::vector<std::string> fatals;
    // Port and ticket of the helper mode, empty when that mode was not entered.
    std::optional<std::pair<int, std::string>> host;
    bool host_fails = false;
    // Holds the config folder that was passed to forward, so it tells both that a launch was
    // offered and to which instance.
    std::optional<std::string> forwarded_to;
    server::Launch forwarded_launch;
    bool take_over = false;
    std::optional<RunCall> ran;
    std::string run_error;
};

// Used to build the absolute paths expected for relative arguments. A folder that cannot be
// resolved gives "" here.
std::string WorkingFolder() {
    auto folder = common::path::Abs(".");
    return folder ? *folder : "";
}

TEST(UsageTest, IsTheDocumentedTextByteForByte) {
    // The length covers the parts of the text that the three comparisons below leave out; a
    // deliberate edit of the usage text has to change this number too.
    EXPECT_EQ(kUsage.size(), 1510u);
    EXPECT_TRUE(kUsage.starts_with("Quilloven - a small, portable terminal\n\nUsage:\n  quilloven [options] [dir]\n"));
    EXPECT_TRUE(kUsage.ends_with("(/TASK opens a task\nwith that name, else a profile).\n"));
    EXPECT_NE(kUsage.find("      --addon list|install NAME|update NAME|remove NAME\n"
                          "                           manage add-ons: clink (better cmd) and git (MinGit) on\n"
                          "                           Windows, fonts\n\n"),
              std::string_view::npos);
}

// Every way the command line ends before the run sequence.
TEST(StartTest, OneShotModesAndUsageErrors) {
    const std::string usage(kUsage);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The expected messages show the rules of the parser. Flags are named with one dash however
    // they were typed, so "--frob" is reported as "-frob". Help wins even after other flags, and
    // version wins over a later "--register". Values are checked before a mode is chosen, which is
    // why "--port eighty" fails although the helper mode was asked for. For add-ons the missing
    // name is noticed before the unknown verb: "frob" alone asks for a name, while "frob x" is
    // told which verbs exist.
    const std::vector<Case> cases = {
        {{"-h"}, 0, usage, ""},
        {{"-help"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"-d", "/tmp", "--help"}, 0, usage, ""},
        {{"--version"}, 0, "0.1.0\n", ""},
        {{"-version=true", "--register"}, 0, "0.1.0\n", ""},
        {{"--frob"}, 2, "", "quilloven: flag provided but not defined: -frob\n\n" + usage},
        {{"-x=1"}, 2, "", "quilloven: flag provided but not defined: -x\n\n" + usage},
        {{"--dir"}, 2, "", "quilloven: flag needs an argument: -dir\n\n" + usage},
        {{"---dir", "/tmp"}, 2, "", "quilloven: bad flag syntax: ---dir\n\n" + usage},
        {{"-=x"}, 2, "", "quilloven: bad flag syntax: -=x\n\n" + usage},
        {{"--admin=maybe"}, 2, "", "quilloven: invalid boolean value \"maybe\" for -admin: parse error\n\n" + usage},
        {{"--elevated-host", "--port", "eighty"}, 2, "",
         "quilloven: invalid value \"eighty\" for flag -port: parse error\n\n" + usage},
        {{"--port=99999999999999999999"}, 2, "",
         "quilloven: invalid value \"99999999999999999999\" for flag -port: value out of range\n\n" + usage},
        {{"--register"}, 1, "", "quilloven: --register is only available on Windows\n"},
        {{"--unregister"}, 1, "", "quilloven: --register is only available on Windows\n"},
        {{"/tmp", "/var"}, 2, "", "quilloven: expected at most one directory argument\n\n" + usage},
        // Parsing stops at the folder, so the title becomes two more arguments.
        {{"/tmp", "--title", "x"}, 2, "", "quilloven: expected at most one directory argument\n\n" + usage},
        {{"--addon", "frob"}, 2, "", "quilloven: --addon frob needs an add-on name (see --addon list)\n"},
        {{"--addon", "install"}, 2, "", "quilloven: --addon install needs an add-on name (see --addon list)\n"},
        {{"--addon", "frob", "x"}, 2, "", "quilloven: --addon takes list, install, update or remove\n"},
        {{"--addon", "remove", "a", "b"}, 2, "", "quilloven: expected at most one directory argument\n\n" + usage},
    };
    for (const Case& c : cases) {
        // A new home for each case, so that files made by one cannot hide a fault in the next.
        Harness harness;
        SCOPED_TRACE(common::Join(c.args, " "));
        EXPECT_EQ(harness.Start(c.args), c.status);
        EXPECT_EQ(harness.out.Text(), c.out);
        EXPECT_EQ(harness.err.Text(), c.err);
        // Neither running nor forwarding may have happened, and no message box either: these
        // endings speak through the two streams alone.
        EXPECT_FALSE(harness.ran);
        EXPECT_FALSE(harness.forwarded_to);
        EXPECT_TRUE(harness.fatals.empty());
        // Nothing before the add-on step touches a file.
        if (c.args.front() != "--addon") {
            EXPECT_EQ(harness.resolved, 0);
            EXPECT_FALSE(common::Exists(harness.Config()));
        }
    }
}

TEST(StartTest, VersionIgnoresAnUnusableHome) {
    Harness harness;
    // A plain file called "home" makes it impossible to create "home/config" below it, whatever
    // rights the test runs with.
    common::testing::WriteFile(harness.root / "home", "a file where the home should be");
    harness.hooks.resolve_inputs = [&] {
        // The replacement has to count by itself, or the check for zero below would pass whether
        // or not the hook was called.
        ++harness.resolved;
        return home::ResolveInputs{.quilloven_home = harness.root / "home"};
    };
    EXPECT_EQ(harness.Start({"--version"}), 0);
    EXPECT_EQ(harness.out.Text(), "0.1.0\n");
    EXPECT_EQ(harness.resolved, 0);

    // Any start that needs the folders reports them and fails.
    Harness failing;
    common::testing::WriteFile(failing.root / "home", "a file where the home should be");
    failing.hooks.resolve_inputs = [&] { return home::ResolveInputs{.quilloven_home = failing.root / "home"}; };
    // An ordinary launch needs the config folder, so here the same obstacle ends the start before
    // forward and run.
    EXPECT_EQ(failing.Start({"-d", "/tmp"}), 1);
    ASSERT_EQ(failing.fatals.size(), 1u);
    EXPECT_TRUE(failing.fatals[0].starts_with("Quilloven|Could not set up " + failing.root / "home" + "/config:\n"))
        << failing.fatals[0];
    EXPECT_FALSE(failing.ran);
    EXPECT_FALSE(failing.forwarded_to);
}

TEST(StartTest, AdministratorHelperModeEndsWithItsOutcome) {
    Harness harness;
    // Single and double dashes are equal, and the port may be hexadecimal: 0x1F90 is 4096 + 3840 +
    // 144 = 8080. The next start below uses an underscore between digits, where "1_000" gives
    // 1000.
    EXPECT_EQ(harness.Start({"-elevated-host", "-port=0x1F90", "--ticket", "abc"}), 0);
    ASSERT_TRUE(harness.host);
    EXPECT_EQ(harness.host->first, 8080);
    EXPECT_EQ(harness.host->second, "abc");
    // The helper works for a window that is already up, so it must not create a config folder.
    EXPECT_FALSE(common::Exists(harness.Config()));

    Harness failing;
    failing.host_fails = true;
    // The hook notes its arguments before it fails, so the port can still be checked beside the
    // status 1.
    EXPECT_EQ(failing.Start({"--elevated-host", "--port", "1_000", "--ticket", "t"}), 1);
    EXPECT_EQ(failing.host->first, 1000);
}

TEST(StartTest, AddonCommands) {
    Harness harness;
    // Extra words after "list" are accepted, unlike a second name after "remove", which is a usage
    // error.
    EXPECT_EQ(harness.Start({"--addon", "list", "ignored"}), 0);
    EXPECT_EQ(harness.err.Text(), "");
    // One row per add-on of this platform, the name and state in columns.
    const addons::Spec* fonts = addons::Find("fonts");
    ASSERT_NE(fonts, nullptr);
    // Comparing the whole output also shows that there is just one row: clink and git are neither
    // supported on this platform nor installed, and List drops such entries.
    EXPECT_EQ(harness.out.Text(), fmt::format("fonts   not installed                {}\n", fonts->description));
    // Settings are not read for add-on commands: a broken file is not reported.
    EXPECT_TRUE(harness.fatals.empty());

    Harness installed;
    // A record as small as this is enough. The members asset, sha256 and installed are absent, and
    // the add-on still counts as installed.
    common::testing::WriteFile(installed.root / "addons/fonts/quilloven-addon.json",
                               R"({"name":"fonts","version":"v2.0","verified":false,"files":[]})");
    EXPECT_EQ(installed.Start({"--addon", "list"}), 0);
    EXPECT_NE(installed.out.Text().find("fonts   installed v2.0 (unverified)"), std::string::npos)
        << installed.out.Text();

    Harness unknown;
    // The name is looked up in the catalogue before any request is made, so this needs no network.
    EXPECT_EQ(unknown.Start({"--addon", "install", "nosuch"}), 1);
    EXPECT_TRUE(unknown.err.Text().starts_with("quilloven: ")) << unknown.err.Text();

    Harness removed;
    EXPECT_EQ(removed.Start({"--addon", "remove", "nosuch"}), 1);
    EXPECT_TRUE(removed.err.Text().starts_with("quilloven: ")) << removed.err.Text();
    // Add-on commands finish before the log is opened.
    EXPECT_FALSE(common::Exists(removed.Config() + "/quilloven.log"));
}

TEST(StartTest, LaunchRecordAndPlainStart) {
    const std::string cwd = WorkingFolder();
    struct Case {
        std::vector<std::string> args;
        bool plain;
        server::Launch want;  // base_env is always the environment
        bool new_window = false;
        bool debug = false;
    };
    // Plain is true only when the command line asks for nothing special: "--debug" and
    // "--new-window=false" keep it, "--new-window" alone loses it although its launch is empty.
    // Folders come out absolute and tidied, so "/tmp/a/../b/" becomes "/tmp/b", and a quote at the
    // end of a folder turns into a backslash. An explicit "-d" beats the folder argument, and "-p"
    // beats the profile that a "--cmder-task" name would give. The list-like flags keep the order
    // in which they were typed.
    const std::vector<Case> cases = {
        {{}, true, {}},
        {{"/single"}, true, {}},
        {{"--debug"}, true, {}, false, true},
        {{"-d", "/tmp", "/var"}, false, {.dir = "/tmp"}},
        {{"/tmp/a/../b/"}, false, {.dir = "/tmp/b"}},
        {{"/START", "sub"}, false, {.dir = cwd + "/sub"}},
        {{"-dir=/tmp/x\""}, false, {.dir = "/tmp/x\\"}},
        {{"--", "-d"}, false, {.dir = cwd + "/-d"}},
        {{"-p", "zsh", "-c", "top", "-t", "Top"}, false, {.profile = "zsh", .command = "top", .title = "Top"}},
        {{"--path-prepend", "bin", "--path-prepend=/x/../y", "--env", "A=1,2", "-env", "B="},
         false,
         {.path_prepend = {cwd + "/bin", "/y"}, .env = {"A=1,2", "B="}}},
        // Hostile text is carried as it is: the folder, the title and the variables are data.
        {{"-d", "/tmp/a b/\"q\"/{$HOME}/;rm -rf x\n", "-t", "$(reboot)\x1b]0;x\a", "--env", "K=a\nb=c"},
         false,
         {.dir = "/tmp/a b/\"q\"/{$HOME}/;rm -rf x\n", .title = "$(reboot)\x1b]0;x\a", .env = {"K=a\nb=c"}}},
        {{"--admin"}, false, {.elevated = true}},
        {{"--new-window"}, false, {}, true},
        {{"--new-window=false"}, true, {}},
        {{"--task", "dev"}, false, {.task = "dev"}},
        {{"/TASK", "dev"}, false, {.task = "dev"}},
        {{"/task", "Zsh"}, false, {.profile = "Zsh"}},
        {{"--cmder-task", "Zsh", "-p", "bash"}, false, {.profile = "bash"}},
    };
    for (const Case& c : cases) {
        Harness harness;
        SCOPED_TRACE(common::Join(c.args, " "));
        // One task named "Dev" serves the cases at the end of the table: "dev" finds it without
        // regard to case and is carried as typed, while "Zsh" matches no task and so becomes a
        // profile.
        common::testing::WriteFile(harness.root / "config/settings.json",
                                   R"({"tasks":[{"name":"Dev","tabs":[{"title":"a"}]}]})");
        // The checks below read harness.ran, so a failed start has to stop the test here.
        ASSERT_EQ(harness.Start(c.args), 0) << harness.err.Text();
        ASSERT_TRUE(harness.ran);
        const server::Launch& got = harness.ran->launch;
        EXPECT_EQ(harness.ran->plain, c.plain);
        EXPECT_EQ(harness.ran->new_window, c.new_window);
        EXPECT_EQ(harness.ran->debug, c.debug);
        EXPECT_EQ(got.dir, c.want.dir);
        EXPECT_EQ(got.profile, c.want.profile);
        EXPECT_EQ(got.command, c.want.command);
        EXPECT_EQ(got.title, c.want.title);
        EXPECT_EQ(got.task, c.want.task);
        EXPECT_EQ(got.path_prepend, c.want.path_prepend);
        EXPECT_EQ(got.env, c.want.env);
        EXPECT_EQ(got.elevated, c.want.elevated);
        EXPECT_EQ(got.base_env, (common::Environment{"HOME=/home/someone", "PATH=/usr/bin"}));
        EXPECT_EQ(harness.ran->layout.config, harness.Config());
        // The settings file was really read, and its contents reach the run hook.
        ASSERT_EQ(harness.ran->settings.tasks.size(), 1u);
        // A new window never offers its launch to a running instance.
        EXPECT_EQ(harness.forwarded_to.has_value(), !c.new_window);
        EXPECT_TRUE(harness.fatals.empty());
    }
}

TEST(StartTest, UnknownTaskIsAUsageError) {
    Harness harness;
    // This home has no settings.json, so no task can match. With "--task" there is no falling back
    // to a profile, as there is with "/task".
    EXPECT_EQ(harness.Start({"--task", "nothing"}), 2);
    EXPECT_EQ(harness.err.Text(), "quilloven: no task named \"nothing\" in " + harness.Config() + "/settings.json\n");
    EXPECT_FALSE(harness.ran);
    EXPECT_FALSE(harness.forwarded_to);
}

TEST(StartTest, ARunningInstanceTakesTheLaunchOver) {
    Harness harness;
    harness.take_over = true;
    // The start succeeds without a window of its own, because the other instance accepted the
    // launch.
    EXPECT_EQ(harness.Start({"-d", "/tmp", "--env", "X=1"}), 0);
    EXPECT_EQ(harness.forwarded_to, harness.Config());
    EXPECT_EQ(harness.forwarded_launch.dir, "/tmp");
    EXPECT_EQ(harness.forwarded_launch.env, std::vector<std::string>{"X=1"});
    // The environment of the new process travels along, both variables of it, apart from the one
    // set with "--env".
    EXPECT_EQ(harness.forwarded_launch.base_env.size(), 2u);
    EXPECT_FALSE(harness.ran);
    // The running instance's log is left alone.
    EXPECT_FALSE(common::Exists(harness.Config() + "/quilloven.log"));
}

TEST(StartTest, BrokenSettingsAreReportedAndTheDefaultsUsed) {
    Harness harness;
    // The JSON stops in the middle of a member, so it cannot be parsed.
    common::testing::WriteFile(harness.root / "config/settings.json", "{\"fontSize\": ");
    common::testing::WriteFile(harness.root / "config/quilloven.log", "an old run\n");
    // A broken file costs the user one message, not the window: the start still succeeds.
    EXPECT_EQ(harness.Start({}), 0);
    ASSERT_EQ(harness.fatals.size(), 1u);
    EXPECT_TRUE(harness.fatals[0].starts_with("Quilloven|Ignoring settings.json, using defaults:\n" + harness.Config() +
                                              "/settings.json: "))
        << harness.fatals[0];
    ASSERT_TRUE(harness.ran);
    // The default size, since nothing of the broken file is used.
    EXPECT_EQ(harness.ran->settings.font_size, 14);
    // The log of this window starts empty.
    EXPECT_EQ(*common::ReadFile(harness.Config() + "/quilloven.log"), "");
}

// A window opened beside a running one (its page's "new window") starts as a
// process of its own on the same log: the running window's lines stay.
TEST(StartTest, ASecondWindowAppendsToTheRunningWindowsLog) {
    Harness harness;
    common::testing::WriteFile(harness.root / "config/quilloven.log", "an old run\n");
    std::string log_path = harness.Config() + "/quilloven.log";
    // Stays at -1 when the fork fails or the child is killed by a signal, so neither can pass for
    // a success.
    int beside_status = -1;
    // The second start happens inside the first one's run hook, while the first still holds the
    // log; that overlap is what makes the second append instead of starting afresh.
    harness.hooks.run = [&](const home::Layout&, bool, const config::Settings&, const server::Launch&, bool,
                            bool) -> common::Status {
        logging::Print("main window up");
        // The copy keeps the same home and so the same log. Its run hook is replaced next, because
        // the copied one would fork again.
        StartHooks beside = harness.hooks;
        beside.run = [](const home::Layout&, bool, const config::Settings&, const server::Launch&, bool new_window,
                        bool) -> common::Status {
            logging::Printf("beside window up, new window {}", new_window);
            return {};
        };
        // A real second process is needed, since the two windows would otherwise share the logging
        // state of this one.
        pid_t child = ::fork();
        // _exit skips the destructors and exit handlers that belong to the parent; a normal exit
        // could remove the shared temporary home and print test output twice.
        if (child == 0) ::_exit(app::Start({"--new-window"}, beside));
        int status = 0;
        // Waiting before the last line is printed fixes the order of the three log lines.
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) beside_status = WEXITSTATUS(status);
        logging::Print("main window down");
        return {};
    };
    EXPECT_EQ(harness.Start({}), 0);
    EXPECT_EQ(beside_status, 0);
    std::string log = common::ReadFile(log_path).value_or("");
    // Each line starts with two words that vary from run to run, so they are matched by pattern.
    // The match covers the whole log and therefore also proves that "an old run" is gone.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\S+ \S+ main window up\n)"
                                                 R"(\S+ \S+ beside window up, new window true\n)"
                                                 R"(\S+ \S+ main window down\n)")))
        << log;

    // Both have ended: the next window starts a fresh log.
    Harness next;
    // The borrowed hook still points to the first harness and its folder, which is how the new
    // window comes to the same log.
    next.hooks.resolve_inputs = harness.hooks.resolve_inputs;
    next.hooks.run = [](const home::Layout&, bool, const config::Settings&, const server::Launch&, bool,
                        bool) -> common::Status {
        logging::Print("next window up");
        return {};
    };
    EXPECT_EQ(next.Start({}), 0);
    log = common::ReadFile(log_path).value_or("");
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\S+ \S+ next window up\n)"))) << log;
}

TEST(StartTest, AFailedRunIsLoggedReportedAndEndsWithOne) {
    Harness harness;
    harness.run_error = "starting the UI server: no ports left";
    EXPECT_EQ(harness.Start({}), 1);
    EXPECT_EQ(harness.fatals, std::vector<std::string>{"Quilloven|starting the UI server: no ports left"});
    auto log = common::ReadFile(harness.Config() + "/quilloven.log");
    ASSERT_TRUE(log);
    // Only the end is compared, because the line begins with a time. The message must reach both
    // the log and the user.
    EXPECT_TRUE(log->ends_with(" starting the UI server: no ports left\n")) << *log;
}

TEST(StartTest, AFolderThatCannotBeMadeAbsoluteIsAUsageError) {
    common::testing::TempFolder gone;
    std::string before = WorkingFolder();
    // Entering the folder and then removing it leaves the process in a place without a name, so a
    // relative path can no longer be resolved.
    ASSERT_EQ(::chdir(gone.path().c_str()), 0);
    ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
    Harness harness;
    int status = harness.Start({"relative"});
    std::string absolute_still_works;
    {
        Harness other;
        // Only the starting folder is essential. With an absolute one given, an unresolvable
        // "--path-prepend" entry does not stop the start.
        EXPECT_EQ(other.Start({"-d", "/tmp", "--path-prepend", "bin"}), 0);
        ASSERT_TRUE(other.ran);
        EXPECT_EQ(other.ran->launch.path_prepend, std::vector<std::string>{"bin"});  // kept as given
    }
    // Return to the old folder before the checks, since other tests build their expected paths
    // from the working folder.
    ASSERT_EQ(::chdir(before.c_str()), 0);
    ::mkdir(gone.path().c_str(), 0700);  // for the folder's own clean-up
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(harness.err.Text().starts_with("quilloven: getting working folder: ")) << harness.err.Text();
    EXPECT_FALSE(harness.ran);
}

}  // namespace
}  // namespace quilloven::app
