/*
 * Checks the openers without touching the real desktop. The request and terminal tests put a
 * Recorder in place of the starter and compare the recorded command lines, with a Home that points
 * the paths and environment variables into a temporary folder. The zombie and folder-opener tests
 * start real processes instead and then search /proc for children left uncollected. The starter
 * belongs to the whole process, so a Recorder clears it when its scope ends.
 */
#include "opener/opener.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/testing.hpp"

namespace tamberlode::opener {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WaitFor;
using common::testing::WriteFile;

// Records every launch; fails those whose program name holds fail_marker.
class Recorder {
public:
    // The installed starter holds this object's address, so the destructor has to clear it. A
    // second Recorder alive at the same time would displace the first.
    explicit Recorder(std::string fail_marker = {}) : fail_marker_(std::move(fail_marker)) {
        SetStarter([this](const Launch& launch) -> common::Status {
            std::lock_guard lock(mutex_);
            // Recorded before the failure is decided, so failed tries show up in launches() as
            // well.
            launches_.push_back(launch);
            if (!fail_marker_.empty() && launch.argv[0].find(fail_marker_) != std::string::npos) {
                return common::Fail(common::Error("exec failed"));
            }
            return {};
        });
    }
    ~Recorder() { SetStarter(nullptr); }
    std::vector<Launch> launches() {
        std::lock_guard lock(mutex_);
        return launches_;
    }

private:
    std::string fail_marker_;
    std::mutex mutex_;
    std::vector<Launch> launches_;
};

// A home with one project whose folder exists, and its manifest.
struct Home {
    // Has to stay first: members are built in order, and the paths and both variables below are
    // made from it.
    TempFolder folder;
    std::string manifest = folder / "config/tamberlode.yaml";
    std::string www = folder / "www";
    std::string site = folder / "www/site";
    ScopedEnv home{"TAMBERLODE_HOME", folder.path()};
    ScopedEnv terminal_root{"TAMBERLODE_QUILLOVEN_ROOT", folder / "bin/quilloven"};
    Home() {
        WriteFile(manifest, "projects:\n  site:\n    root: www/site\n    host: site.test\n    php: \"8.2\"\n");
        common::testing::MakeFolder(site);
    }
    std::string shims() const { return folder / "bin/shims"; }
    // A script that does nothing is enough, because a Recorder is in place whenever it would be
    // started.
    void InstallTerminal() { WriteFile(folder / "bin/quilloven/Quilloven.AppDir/usr/bin/quilloven", "#!/bin/sh\n", 0755); }
    std::string terminal() const { return folder / "bin/quilloven/Quilloven.AppDir/usr/bin/quilloven"; }
};

TEST(OpenTarget, EachTargetStartsItsProgram) {
    Home home;
    home.InstallTerminal();
    struct Case {
        const char* target;
        const char* name;
        bool trusted;
        Launch expected;
    };
    const Case cases[] = {
        {"root", "", false, {{"xdg-open", home.www}, ""}},
        {"project", "site", false, {{"xdg-open", home.site}, ""}},
        {"terminal", "", false, {{home.terminal(), "--dir", home.www, "--path-prepend", home.shims()}, ""}},
        {"project-terminal", "site", false,
         {{home.terminal(), "--dir", home.site, "--path-prepend", home.shims()}, ""}},
        {"mailpit", "", true, {{"xdg-open", "https://localhost/mailpit/"}, ""}},
        {"mailpit", "", false, {{"xdg-open", "http://localhost/mailpit/"}, ""}},
        {"phpmyadmin", "", false, {{"xdg-open", "http://localhost/phpmyadmin/"}, ""}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.target) + " " + test.name);
        // A new one for each row, so the count of launches starts at zero.
        Recorder recorder;
        auto outcome = OpenTarget({home.manifest, test.target, test.name, test.trusted});
        ASSERT_TRUE(outcome) << outcome.error().Message();
        EXPECT_TRUE(outcome->opened) << outcome->opened.error().Message();
        ASSERT_EQ(recorder.launches().size(), 1u);
        EXPECT_EQ(recorder.launches()[0].argv, test.expected.argv);
        EXPECT_EQ(recorder.launches()[0].working_folder, test.expected.working_folder);
    }
    // The recorder starts nothing, so the php entry must come from openTerminal's own call before
    // the launch.
    EXPECT_TRUE(common::Exists(home.shims() + "/php")) << "the shims are refreshed before a terminal opens";
}

TEST(OpenTarget, FailuresReachTheReplyAndOpenNothing) {
    Home home;
    Recorder recorder;
    struct Case {
        const char* target;
        const char* name;
        const char* error;
    };
    // Project names are exact keys and targets are case-sensitive, so "../site" and "Root" are
    // both unknown.
    const Case cases[] = {
        {"project", "missing", "unknown project \"missing\""},
        {"project-terminal", "../site", "unknown project \"../site\""},
        {"files", "", "unknown open target \"files\""},
        {"Root", "", "unknown open target \"Root\""},
    };
    for (const auto& test : cases) {
        auto outcome = OpenTarget({home.manifest, test.target, test.name, false});
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->opened) << test.target;
        EXPECT_EQ(outcome->opened.error().Message(), test.error);
    }
    // A project whose folder has gone: an error, not a silent success.
    std::filesystem::remove_all(home.site);
    for (const char* target : {"project", "project-terminal"}) {
        auto outcome = OpenTarget({home.manifest, target, "site", false});
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(outcome->opened) << target;
        EXPECT_NE(outcome->opened.error().Message().find("no such folder"), std::string::npos);
    }
    // The same recorder served both loops, so no failing request got as far as a launch.
    EXPECT_TRUE(recorder.launches().empty());

    // A manifest that cannot be read fails the request itself.
    WriteFile(home.manifest, "projects: [unclosed\n");
    EXPECT_FALSE(OpenTarget({home.manifest, "root", "", false}));
}

TEST(OpenTerminal, FallsBackToTheSystemTerminal) {
    Home home;
    {
        // Not installed.
        Recorder recorder;
        ASSERT_TRUE(openTerminal(home.site));
        ASSERT_EQ(recorder.launches().size(), 1u);
        EXPECT_EQ(recorder.launches()[0], (Launch{{"x-terminal-emulator"}, home.site}));
    }
    home.InstallTerminal();
    {
        // Installed, but it cannot be started.
        Recorder recorder("quilloven");
        ASSERT_TRUE(openTerminal(home.site));
        auto launches = recorder.launches();
        // At least two, since a bare executable may be tried between the application folder's and
        // the system's.
        ASSERT_GE(launches.size(), 2u);
        EXPECT_EQ(launches.front().argv[0], home.terminal());
        EXPECT_EQ(launches.back(), (Launch{{"x-terminal-emulator"}, home.site}));
    }
    {
        Recorder recorder("x-terminal");  // nothing can be started
        // With no installation under this root, the system's terminal is the one left to try, and
        // the marker makes it fail.
        ScopedEnv no_terminal{"TAMBERLODE_QUILLOVEN_ROOT", home.folder / "nowhere"};
        EXPECT_FALSE(openTerminal(home.site));
    }
}

// Counts the zombies whose parent is this process, from the stat file of each numbered folder in
// /proc. Other processes' zombies do not disturb the result.
int ZombieChildren() {
    int count = 0;
    DIR* folder = ::opendir("/proc");
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        // A process can end between the listing and this read; its text is then empty, has no
        // bracket and is skipped.
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program's name stands in brackets and may hold spaces or brackets itself, so the
        // fields are read after the last one. From "42 (a) b) Z 7" the scan starts at " Z 7" and
        // yields state Z and parent 7.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z') {
            ++count;
        }
    }
    ::closedir(folder);
    return count;
}

TEST(StartDetached, LeavesNoZombies) {
    TempFolder folder;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(StartDetached({{"true"}, folder.path()}));
    // The collecting threads finish in their own time, so the count is polled rather than read
    // once.
    EXPECT_TRUE(WaitFor([] { return ZombieChildren() == 0; }, std::chrono::seconds(10))) << ZombieChildren();
    // A missing program has to show up as a failed start, since nobody reads the exit code of a
    // detached child.
    EXPECT_FALSE(StartDetached({{folder / "no-such-program"}, ""}));
}

// A folder opener (xdg-open, here a script first on PATH) that ends with a
// failure is reported; one that succeeds, or is still busy after the grace
// period, is not, and none is left a zombie.
TEST(OpenFolder, ReportsAnOpenerThatFails) {
    TempFolder folder;
    std::string bin = folder / "bin";
    // The old PATH stays behind the script's folder, because the scripts still need programs such
    // as sleep.
    ScopedEnv path("PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    std::string target = folder / "www";
    common::testing::MakeFolder(target);
    struct Case {
        std::string script;
        bool fails;
    };
    // The sleeping script outlasts the 3 second grace: OpenFolder returns after about 3 seconds,
    // under the 5 second limit, and the script ends some 2 seconds later, well within the last
    // check's 10.
    for (const Case& c : {Case{"exit 3", true}, Case{"exit 0", false}, Case{"sleep 5", false}}) {
        WriteFile(bin + "/xdg-open", "#!/bin/sh\n" + c.script + "\n", 0755);
        auto start = std::chrono::steady_clock::now();
        auto opened = OpenFolder(target);
        EXPECT_EQ(!opened, c.fails) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.script;
        if (!opened) {
            EXPECT_NE(opened.error().Message().find("xdg-open ended with status 3"), std::string::npos) << opened.error().Message();
        }
    }
    EXPECT_TRUE(WaitFor([] { return ZombieChildren() == 0; }, std::chrono::seconds(10))) << ZombieChildren();
}

}  // namespace
}  // namespace tamberlode::opener
