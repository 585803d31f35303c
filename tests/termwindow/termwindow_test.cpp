// The terminal program as a user meets it: the real executable on a private
// X server, driven with xdotool, with its home, folders and error box
// (a stand-in zenity that records its arguments) in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "window/xvfb_testing.hpp"

namespace {

using quilloven::window::testing::Xvfb;
// An upper bound for the waits on windows, files and exits, not a fixed delay.
constexpr auto kLimit = std::chrono::seconds(60);

std::string Artefact(const std::string& name) {
    std::string folder = std::string(TL_BINARY_DIR) + "/test-artifacts";
    (void)common::MkdirAll(folder);
    // A failure to create the folder is ignored here, since callers check that the screenshot was
    // written.
    return folder + "/" + name;
}

// A private display and a home, folders and error box of the test's own.
class Scene {
public:
    // With false, xvfb_ stays null: Environment() then adds no display entries, and neither xvfb()
    // nor X() may be called, as both dereference it.
    explicit Scene(bool with_display = true) {
        if (with_display) {
            xvfb_ = std::make_unique<Xvfb>();
            EXPECT_TRUE(xvfb_->ok()) << xvfb_->problem();
        }
        // The run folder becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone,
        // hence the mode 0700 set after this loop.
        for (const char* folder : {"home", "work", "other", "bin", "run"}) common::testing::MakeFolder(root / folder);
        ::chmod((root / "run").c_str(), 0700);
        // The error box: records its arguments, NUL-separated, and returns at once.
        common::testing::WriteFile(root / "bin/zenity",
                                   "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"" + root / "fatal.txt" + "\"\n", 0755);
    }

    // The scene's own bin folder comes first on PATH, so the zenity script there is found before
    // an installed one.
    common::Environment Environment() const {
        common::Environment environment = {"HOME=" + root / "home",
                                           "QUILLOVEN_HOME=" + root / "home",
                                           "XDG_RUNTIME_DIR=" + root / "run",
                                           "PATH=" + root / "bin" + ":/usr/local/bin:/usr/bin:/bin",
                                           "SHELL=/bin/bash",
                                           "LANG=C.UTF-8"};
        if (xvfb_) {
            for (const auto& entry : xvfb_->Environment()) environment.push_back(entry);
        }
        return environment;
    }

    std::string Config() const { return root / "home/config"; }

    // The arguments the error box received, one call after another.
    std::vector<std::string> FatalArguments() const {
        // No file means that the error box was never called, which gives an empty list.
        auto content = common::ReadFile(root / "fatal.txt");
        if (!content) return {};
        // The script ends each argument with a NUL instead of separating them, so
        // "--error\0--title\0" splits into two arguments and an empty rest. Only that one rest is
        // dropped. Several calls run together in one list, which is why tests check its size.
        std::vector<std::string> arguments = common::Split(*content, '\0');
        if (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
        return arguments;
    }

    const Xvfb& xvfb() const { return *xvfb_; }
    common::Result<common::RunResult> X(std::vector<std::string> argv) const { return xvfb_->Run(std::move(argv)); }

    // Declared before xvfb_, so it is destroyed after it: the display is gone before the folder
    // is.
    common::testing::TempFolder root;

private:
    std::unique_ptr<Xvfb> xvfb_;
};

// One quilloven process, its output in a log; stopped like a user quitting
// (SIGTERM closes the window), killed with the test at the latest.
class Quilloven {
public:
    // The log's name takes the next count, so several processes in one scene write to separate
    // files.
    Quilloven(const Scene& scene, std::vector<std::string> args, const std::string& working_folder)
        : output_(scene.root / ("quilloven-" + std::to_string(++count_) + ".out")) {
        std::vector<std::string> argv = {QUILLOVEN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // Standard output and standard error share this one descriptor, so Output() returns both
        // in the order written. The test's own copy is closed once the child has been spawned.
        int descriptor = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        EXPECT_GE(descriptor, 0);
        auto pid = common::Spawn({.argv = argv,
                                  .environment = scene.Environment(),
                                  .working_folder = working_folder,
                                  .stdout_fd = descriptor,
                                  .stderr_fd = descriptor});
        ::close(descriptor);
        EXPECT_TRUE(pid) << (pid ? "" : pid.error().Message());
        // After a failed spawn pid_ stays 0, which the destructor takes as nothing to kill.
        if (pid) pid_ = *pid;
    }
    // The guard matters because kill with -0 would signal the test's own process group and with -1
    // every process it may signal. The negative pid addresses a whole group, so this counts on the
    // child leading one of its own. The waitpid then reaps it.
    ~Quilloven() {
        if (pid_ <= 1) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same process a second time.
    Quilloven(const Quilloven&) = delete;
    Quilloven& operator=(const Quilloven&) = delete;

    pid_t pid() const { return pid_; }
    std::string Output() const { return common::ReadFile(output_).value_or(""); }

    // The exit status once it ended by itself within the limit, else -1.
    int Wait(std::chrono::milliseconds limit = kLimit) {
        int status = 0;
        // WNOHANG keeps each look from blocking, so the limit holds even if the program hangs. On
        // a timeout pid_ is kept, and a later Wait() or the destructor can still deal with the
        // process.
        bool ended = common::testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return -1;
        // Once reaped, the number may be given to another process, so it is forgotten and the
        // destructor leaves it alone.
        pid_ = 0;
        // Death by a signal is reported the way shells do it, for example 128 + 9 = 137 for
        // SIGKILL, and so differs from both a normal 0 and the -1 of a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The signal goes to the program alone and not to its group, so it has to close down by
    // itself. A result of -1 means that it did not do so within kLimit.
    int Quit() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }

private:
    static inline int count_ = 0;
    std::string output_;
    pid_t pid_ = 0;
};

// The visible top-level window of the process, or "".
std::string VisibleWindow(const Scene& scene, pid_t pid) {
    auto found = scene.X({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    // A failed search counts as no window yet, so callers can simply ask again.
    if (!found || !found->Success()) return {};
    auto lines = common::SplitLines(found->output);
    return lines.empty() ? "" : lines.back();
}

std::string WaitForWindow(const Scene& scene, pid_t pid) {
    std::string id;
    // The condition stores each answer in id, so after a timeout id is empty and callers must
    // check for that.
    common::testing::WaitFor([&] { return !(id = VisibleWindow(scene, pid)).empty(); }, kLimit);
    return id;
}

using quilloven::window::testing::Geometry;
Geometry GeometryOf(const Scene& scene, const std::string& id) {
    return quilloven::window::testing::GeometryOf(scene.xvfb(), id);
}

// Types a command into the window's active tab until its output file shows
// up (keys typed before the page has connected its pane are lost).
std::string RunInTab(const Scene& scene, const std::string& id, const std::string& command, const std::string& output) {
    // The output file must not exist beforehand, or its old content would be returned at once;
    // each call in a scene therefore names a new file. The command may run more than once, so it
    // has to be harmless to repeat.
    std::string content;
    common::testing::WaitFor(
        [&] {
            // The click gives the terminal pane the keyboard focus. The position is relative to
            // the window, so it holds wherever the window stands.
            scene.X({"xdotool", "mousemove", "--window", id, "300", "200", "click", "1"});
            // The closing newline is typed as Enter. Each attempt redirects with ">", so a
            // repeated command replaces the output instead of adding to it.
            scene.X({"xdotool", "type", "--delay", "20", command + " > " + output + "\n"});
            return common::testing::WaitFor(
                [&] {
                    auto read = common::ReadFile(output);
                    // The shell creates the file before the command has written to it. Waiting for
                    // a final newline keeps an empty or half-written result from being taken.
                    if (read && read->ends_with('\n')) content = *read;
                    return !content.empty();
                },
                std::chrono::seconds(3));
        },
        kLimit);
    return content;
}

// The running instance's record: port and token.
std::pair<int, std::string> InstanceRecord(const Scene& scene) {
    auto content = common::ReadFile(scene.Config() + "/.instance.json");
    // A missing or unparsable record gives port 0 and an empty token, so tests can poll this while
    // the program is still starting.
    if (!content) return {0, ""};
    auto record = common::ParseJson(*content);
    if (!record) return {0, ""};
    return {record->value("port", 0), record->value("token", "")};
}

// The files below folder whose content holds text.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    std::error_code error;
    // The error_code overloads keep files that vanish during the walk from throwing. A folder that
    // cannot be opened gives an empty result.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        // is_regular_file follows links, so links are excluded separately. Sockets and pipes are
        // passed over too, as reading one could block or fail.
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        auto content = common::ReadFile(it->path().string());
        if (content && content->find(text) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// Covers a full round: the default frame, a shell in the requested folder, a moved and resized
// window, a clean quit, what is left on disk, and a second start from the saved frame.
TEST(TerminalWindow, OpensAShellInTheFolderAndKeepsItsFrame) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    // Lives outside the block because the search for leftovers needs it after the first process
    // has gone.
    std::string token;
    {
        Quilloven first(scene, {"--dir", scene.root / "work"}, scene.root.path());
        std::string id = WaitForWindow(scene, first.pid());
        ASSERT_FALSE(id.empty()) << first.Output();
        // The window can be visible before the record is written, so this polls. The token must
        // not be empty, because an empty text would be found in every file searched later.
        ASSERT_TRUE(common::testing::WaitFor([&] { return !(token = InstanceRecord(scene).second).empty(); }, kLimit));
        // No frame has been saved in this fresh home, so this is the default position and size.
        EXPECT_EQ(GeometryOf(scene, id), (Geometry{0, 0, 960, 600}));
        EXPECT_EQ(RunInTab(scene, id, "pwd", scene.root / "pwd.txt"), scene.root / "work" + "\n") << first.Output();
        EXPECT_TRUE(scene.xvfb().Screenshot(Artefact("quilloven-window.png")));

        ASSERT_TRUE(scene.X({"xdotool", "windowsize", "--sync", id, "800", "500"}));
        ASSERT_TRUE(scene.X({"xdotool", "windowmove", "--sync", id, "120", "90"}));
        // The frame is polled until position and size both match, and only then is the program
        // told to quit, so the saved file can be compared exactly.
        EXPECT_TRUE(common::testing::WaitFor([&] { return GeometryOf(scene, id) == Geometry{120, 90, 800, 500}; }, kLimit))
            << GeometryOf(scene, id);
        EXPECT_EQ(first.Quit(), 0) << first.Output();
    }
    auto saved = common::ReadFile(scene.Config() + "/.window.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, "{\n  \"x\": 120,\n  \"y\": 90,\n  \"width\": 800,\n  \"height\": 500,\n  \"dpi\": 0,\n"
                      "  \"maximized\": false\n}");
    EXPECT_FALSE(common::Exists(scene.Config() + "/.instance.json"));
    // The page was loaded with the token in its address: nothing the web
    // view keeps (cache, data, history) holds it once the window is gone.
    EXPECT_EQ(FilesHolding(scene.root / "home", token), std::vector<std::string>{});

    // The next start restores the frame.
    Quilloven again(scene, {}, scene.root.path());
    // This start gets no frame by argument; the home folder is all it shares with the first one.
    std::string id = WaitForWindow(scene, again.pid());
    ASSERT_FALSE(id.empty()) << again.Output();
    EXPECT_TRUE(common::testing::WaitFor([&] { return GeometryOf(scene, id) == Geometry{120, 90, 800, 500}; }, kLimit))
        << GeometryOf(scene, id);
    EXPECT_EQ(again.Quit(), 0) << again.Output();
}

TEST(TerminalWindow, AFrameOutsideEveryMonitorIsNotUsed) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    // The file is well formed and its size is usable; only the position is out of reach. The
    // expected 960 by 600 shows that the saved 700 by 400 is dropped along with it.
    common::testing::WriteFile(scene.Config() + "/.window.json",
                               R"({"x": 5000, "y": 4000, "width": 700, "height": 400, "dpi": 0, "maximized": false})");
    Quilloven quilloven(scene, {}, scene.root.path());
    std::string id = WaitForWindow(scene, quilloven.pid());
    ASSERT_FALSE(id.empty()) << quilloven.Output();
    Geometry geometry = GeometryOf(scene, id);
    EXPECT_EQ(geometry.width, 960) << geometry;
    EXPECT_EQ(geometry.height, 600) << geometry;
    EXPECT_LT(geometry.x, 1280);
    EXPECT_LT(geometry.y, 800);
    EXPECT_EQ(quilloven.Quit(), 0) << quilloven.Output();
}

TEST(TerminalWindow, TheHotKeyFromTheSettingsHidesAndShowsTheWindow) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    common::testing::WriteFile(scene.Config() + "/settings.json", R"({"hotkey": "Ctrl+Shift+F12"})");
    Quilloven quilloven(scene, {}, scene.root.path());
    std::string id = WaitForWindow(scene, quilloven.pid());
    ASSERT_FALSE(id.empty()) << quilloven.Output();
    // The window package writes into the program's log.
    EXPECT_TRUE(common::testing::WaitFor(
        [&] {
            // A key pressed before the hot key is registered would be lost, so the log line is
            // awaited before the first press.
            return common::ReadFile(scene.Config() + "/quilloven.log").value_or("").find(
                       "hotkey \"Ctrl+Shift+F12\" registered") != std::string::npos;
        },
        kLimit))
        << common::ReadFile(scene.Config() + "/quilloven.log").value_or("");
    auto visible = [&] { return !VisibleWindow(scene, quilloven.pid()).empty(); };
    // The second round shows that the hot key still works after the window has been hidden and
    // shown once.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(scene.X({"xdotool", "key", "ctrl+shift+F12"}));
        EXPECT_TRUE(common::testing::WaitFor([&] { return !visible(); }, kLimit)) << round;
        ASSERT_TRUE(scene.X({"xdotool", "key", "ctrl+shift+F12"}));
        EXPECT_TRUE(common::testing::WaitFor(visible, kLimit)) << round;
    }
    EXPECT_EQ(quilloven.Quit(), 0) << quilloven.Output();
}

// The page's "new window": a second window beside the first, which keeps the
// record (later launches still reach the first) and its log.
TEST(TerminalWindow, AWindowOpenedBesideLeavesTheRecordAndTheLogToTheFirst) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    Quilloven first(scene, {}, scene.root.path());
    ASSERT_FALSE(WaitForWindow(scene, first.pid()).empty()) << first.Output();
    // Without this wait the copy taken next could be empty, and the comparisons further down would
    // be made against nothing.
    ASSERT_TRUE(common::testing::WaitFor([&] { return InstanceRecord(scene).first > 0; }, kLimit));
    std::string record = common::ReadFile(scene.Config() + "/.instance.json").value_or("");
    std::string log_path = scene.Config() + "/quilloven.log";
    {
        // Opened without O_CREAT, so this also requires that the first program has created its
        // log. Should a later launch truncate or replace the file, the marker would be missing.
        int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        ASSERT_TRUE(common::WriteAll(log, "marker line\n"));
        ::close(log);
    }

    {
        Quilloven beside(scene, {"--new-window"}, scene.root.path());
        ASSERT_FALSE(WaitForWindow(scene, beside.pid()).empty()) << beside.Output();
        EXPECT_EQ(common::ReadFile(scene.Config() + "/.instance.json").value_or(""), record);
        EXPECT_NE(common::ReadFile(log_path).value_or("").find("marker line\n"), std::string::npos);
        // The record is compared again after this exit, because a closing window removes its own
        // record and must not remove the first one's.
        EXPECT_EQ(beside.Quit(), 0) << beside.Output();
    }
    EXPECT_EQ(common::ReadFile(scene.Config() + "/.instance.json").value_or(""), record);

    // The next launch still becomes a tab of the first window.
    Quilloven next(scene, {"--dir", "other"}, scene.root.path());
    // Ending by itself with 0 is the sign of a handover: a process that had opened a window would
    // still be running and give -1.
    EXPECT_EQ(next.Wait(std::chrono::seconds(20)), 0) << next.Output();
    EXPECT_NE(common::ReadFile(log_path).value_or("").find("marker line\n"), std::string::npos);
    EXPECT_EQ(first.Quit(), 0) << first.Output();
}

TEST(TerminalWindow, ASecondLaunchHandsItsTabToTheRunningWindow) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    Quilloven first(scene, {"--dir", scene.root / "work"}, scene.root.path());
    std::string id = WaitForWindow(scene, first.pid());
    ASSERT_FALSE(id.empty()) << first.Output();
    // The second launch finds the running window through the record, so it must not start before
    // the record exists.
    ASSERT_TRUE(common::testing::WaitFor([&] { return InstanceRecord(scene).first > 0; }, kLimit));
    EXPECT_EQ(RunInTab(scene, id, "pwd", scene.root / "first.txt"), scene.root / "work" + "\n");
    // A line of the running window's log, which the second launch must leave alone.
    {
        int log = ::open((scene.Config() + "/quilloven.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        ASSERT_TRUE(common::WriteAll(log, "marker line\n"));
        ::close(log);
    }

    // The folder is given relative to the second launch's working folder, and the shell is
    // expected in the scene's "other", so the path has to be resolved before or during the
    // handover.
    Quilloven second(scene, {"--dir", "other"}, scene.root.path());
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    EXPECT_EQ(second.Output(), "");
    // The running window opened the tab in the second launch's folder and made it the active one.
    EXPECT_EQ(RunInTab(scene, id, "pwd", scene.root / "second.txt"), scene.root / "other" + "\n") << first.Output();
    EXPECT_NE(common::ReadFile(scene.Config() + "/quilloven.log").value_or("").find("marker line\n"), std::string::npos);
    // Still one window.
    auto found = scene.X({"xdotool", "search", "--onlyvisible", "--class", "quilloven"});
    ASSERT_TRUE(found);
    // The search goes by window class and not by pid, so a window opened by the second process
    // would be counted as well.
    EXPECT_EQ(common::SplitLines(found->output).size(), 1u) << found->output;
    EXPECT_TRUE(scene.xvfb().Screenshot(Artefact("quilloven-two-tabs.png")));
    EXPECT_EQ(first.Quit(), 0) << first.Output();
}

// Plain launches in the same instant: one becomes the window, the others
// wait for its record and hand their tabs over, so no two windows overwrite
// each other's session.
TEST(TerminalWindow, LaunchesInTheSameInstantOpenOneWindow) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    // Held by pointer because a Quilloven can be neither copied nor moved into the vector.
    std::vector<std::unique_ptr<Quilloven>> launches;
    for (int i = 0; i < 3; ++i) {
        launches.push_back(std::make_unique<Quilloven>(scene, std::vector<std::string>{}, scene.root.path()));
    }
    // -1 marks a launch that is still running, the same value that Wait() gives on a timeout.
    std::vector<int> statuses(launches.size(), -1);
    auto ended = [&] {
        size_t count = 0;
        for (size_t i = 0; i < launches.size(); ++i) {
            // A limit of zero makes this a single look. Launches already collected are skipped,
            // since their pid has been forgotten and their status must be kept.
            if (statuses[i] < 0) statuses[i] = launches[i]->Wait(std::chrono::milliseconds(0));
            if (statuses[i] >= 0) ++count;
        }
        return count;
    };
    // With three launches this waits for two to end. A timeout is not checked here; it shows in
    // the count of zero statuses below, together with launches that ended in an error.
    common::testing::WaitFor([&] { return ended() == launches.size() - 1; }, kLimit);
    std::string outputs;
    for (const auto& launch : launches) outputs += launch->Output();
    ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 0), 2) << outputs;
    // The entry still at -1 belongs to the process that kept running, and its index picks the
    // matching launch.
    Quilloven& window = *launches[std::find(statuses.begin(), statuses.end(), -1) - statuses.begin()];
    ASSERT_FALSE(WaitForWindow(scene, window.pid()).empty()) << window.Output();
    auto found = scene.X({"xdotool", "search", "--onlyvisible", "--class", "quilloven"});
    ASSERT_TRUE(found);
    EXPECT_EQ(common::SplitLines(found->output).size(), 1u) << found->output;
    EXPECT_EQ(window.Quit(), 0) << window.Output();
}

TEST(TerminalWindow, BrokenSettingsReachTheErrorBoxAndTheWindowStillOpens) {
    Scene scene;
    ASSERT_TRUE(scene.xvfb().ok());
    // The object is cut off after a comma, so it cannot be parsed as JSON.
    common::testing::WriteFile(scene.Config() + "/settings.json", "{\"fontSize\": 14,");
    Quilloven quilloven(scene, {}, scene.root.path());
    ASSERT_FALSE(WaitForWindow(scene, quilloven.pid()).empty()) << quilloven.Output();
    auto arguments = scene.FatalArguments();
    // Four arguments are exactly one call of the error box; a second message would make eight.
    ASSERT_EQ(arguments.size(), 4u) << common::Join(arguments, "|");
    EXPECT_EQ(arguments[0], "--error");
    EXPECT_EQ(arguments[1], "--no-markup");
    EXPECT_EQ(arguments[2], "--title=Quilloven");
    // Only the start of the text is compared, up to the file's path; the parser's own wording
    // after it is left open.
    EXPECT_TRUE(arguments[3].starts_with("--text=Ignoring settings.json, using defaults:\n" + scene.Config() +
                                         "/settings.json: "))
        << arguments[3];
    EXPECT_NE(quilloven.Output().find("Quilloven: Ignoring settings.json, using defaults:\n"), std::string::npos)
        << quilloven.Output();
    EXPECT_EQ(quilloven.Quit(), 0) << quilloven.Output();
}

TEST(TerminalWindow, NoDisplayEndsWithTheErrorBoxAndStatusOne) {
    // Without a display there is no window to search for, so everything is judged by the exit
    // status, the error box's arguments and the files in the config folder.
    Scene scene(false);
    Quilloven quilloven(scene, {"--dir", scene.root / "work"}, scene.root.path());
    // The program has to end by itself; a hang would give -1 here instead of 1.
    EXPECT_EQ(quilloven.Wait(), 1) << quilloven.Output();
    auto arguments = scene.FatalArguments();
    ASSERT_EQ(arguments.size(), 4u) << common::Join(arguments, "|");
    EXPECT_EQ(arguments[2], "--title=Quilloven");
    EXPECT_TRUE(arguments[3].starts_with("--text=window: ")) << arguments[3];
    // Logged, and the record of the instance that never showed a window is gone.
    EXPECT_NE(common::ReadFile(scene.Config() + "/quilloven.log").value_or("").find(" window: "), std::string::npos);
    EXPECT_FALSE(common::Exists(scene.Config() + "/.instance.json"));
}

}  // namespace
