// The process model and the probes against the real programs of the stack.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/platform.hpp"
#include "proc/proc.hpp"
#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using namespace common::testing;
using testing::LivingMembersOfGroup;

// Stops whatever the pid file still tracks when a test ends early.
class StopAtEnd {
public:
    // Declare it after the TempFolder and before Start. Locals are destroyed in reverse order, so
    // the stop then runs while the folder with the pid file still exists, and a failed ASSERT
    // right after the start is covered too.
    explicit StopAtEnd(std::string pid_file) : pid_file_(std::move(pid_file)) {}
    // After a test that ran to its end the pid file is already gone, and KillTracked takes a
    // missing file as success. The result is dropped because a destructor has no way to return it.
    ~StopAtEnd() { (void)KillTracked(pid_file_); }

private:
    std::string pid_file_;
};

bool Contains(const std::string& file, std::string_view text) {
    // A file that cannot be read is no error here, so WaitFor can poll a log the child has yet to
    // create.
    return common::ReadFile(file).value_or("").find(text) != std::string::npos;
}

TEST(RealServices, RedisStartsTrackedAndStops) {
    const std::string redis = common::LookPath("redis-server");
    if (redis.empty()) GTEST_SKIP() << "redis-server is not installed";
    TempFolder home;
    const std::string manifest = home / "config/tamberlode.yaml";
    const std::string log = paths::LogFile(manifest, "redis");
    const std::string pid_file = paths::PIDFile(manifest, "redis");
    const std::string data = paths::StoreDir(manifest, "redis");
    ASSERT_TRUE(common::MkdirAll(data));
    StopAtEnd stop(pid_file);

    // BeginLog has to come first, and Start must append: a truncating start would wipe the header
    // that is checked below.
    ASSERT_TRUE(BeginLog(log));
    // Port 0 turns Redis's TCP listener off, so the test cannot clash with a server already
    // running on the machine. Clients would use the socket in the data folder.
    auto pid = Start(redis,
                     {"--port", "0", "--unixsocket", data + "/redis.sock", "--dir", data, "--save", "",
                      "--appendonly", "no"},
                     pid_file, log, true, {});
    ASSERT_TRUE(pid) << pid.error().Message();
    // Waits until Redis is up before stopping it. A signal during startup could end it without the
    // farewell line the last check looks for.
    ASSERT_TRUE(WaitFor([&] { return Contains(log, "ready to accept connections"); })) << common::ReadFile(log).value();
    EXPECT_TRUE(common::ReadFile(log).value().starts_with("--- Tamberlode: started "));

    auto recorded = ReadPID(pid_file);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(recorded->found);
    EXPECT_EQ(recorded->pid, *pid);
    auto state = platform::ReadProcessState(*pid);
    ASSERT_TRUE(state);
    // Nothing but Start has written this file, so an equal value shows that Start looked up the
    // start time of its own child.
    EXPECT_EQ(recorded->start_time, state->start_time);
    EXPECT_TRUE(IsAlive(recorded->pid, recorded->start_time));

    ASSERT_TRUE(KillTracked(pid_file));
    EXPECT_TRUE(WaitFor([&] { return !IsAlive(recorded->pid, recorded->start_time); }));
    EXPECT_FALSE(common::Exists(pid_file));
    // Redis writes this line at the end of an orderly shutdown. SIGKILL leaves a process no chance
    // to write, so the line proves that SIGTERM came first and was given time to work.
    EXPECT_TRUE(WaitFor([&] { return Contains(log, "ready to exit, bye bye"); })) << "stopped gently";
}

TEST(RealServices, PHPFPMMasterAndWorkersAllStop) {
    const std::string fpm = common::LookPath("php-fpm8.2", "/usr/sbin:/usr/bin:/usr/local/sbin");
    if (fpm.empty()) GTEST_SKIP() << "php-fpm8.2 is not installed";
    TempFolder home;
    const std::string manifest = home / "config/tamberlode.yaml";
    const std::string pool = home / "config/php-fpm/php-fpm-8.2.conf";
    const int port = FreePort();
    // With daemonize off the master keeps the pid that Start returned; a daemonizing master would
    // fork away from it. The static pool holds exactly three workers, which makes the process
    // count below predictable.
    WriteFile(pool, fmt::format("[global]\nerror_log = /proc/self/fd/2\ndaemonize = no\n"
                                "[pool]\nlisten = 127.0.0.1:{}\npm = static\npm.max_children = 3\n",
                                port));
    const std::string log = paths::LogFile(manifest, "php-8.2");
    const std::string pid_file = paths::PIDFile(manifest, "php-8.2");
    std::vector<std::string> arguments{"-F", "-n", "-y", pool};
    // As root, PHP-FPM refuses to run a pool under root unless it gets -R.
    if (::geteuid() == 0) arguments.push_back("-R");
    StopAtEnd stop(pid_file);

    ASSERT_TRUE(BeginLog(log));
    auto pid = Start(fpm, arguments, pid_file, log, true, {"PHP_INI_SCAN_DIR="});
    ASSERT_TRUE(pid) << pid.error().Message();
    // Four is one master plus three workers. Stopping before all of them exist would not show that
    // the workers go too.
    ASSERT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).size() == 4; }))
        << "master and three workers; log: " << common::ReadFile(log).value_or("");
    // Replaces the entry Start wrote with one that carries the port. Start time 0 makes WritePIDs
    // look up the live one. The workers are not listed: they are reached through the process group
    // the master leads.
    ASSERT_TRUE(WritePIDs(pid_file, {{*pid, 0, port}}));

    ASSERT_TRUE(KillTracked(pid_file));
    EXPECT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).empty(); })) << "no master or worker remains";
    EXPECT_FALSE(common::Exists(pid_file));
}

TEST(RealProbes, ComponentsReportDottedVersions) {
    TempFolder empty_roots;
    ScopedEnv home("TAMBERLODE_HOME", empty_roots.path());  // nothing in the roots: PATH decides
    const std::regex dotted("\\d+\\.\\d+\\.\\d+");
    struct Case {
        const char* program;
        std::function<std::string()> probe;
    };
    const Case cases[] = {
        {"caddy", CaddyVersion},
        {"mariadbd", [] { return MariaDBVersion(MariaDBRoot()); }},
        {"redis-server", RedisVersion},
    };
    for (const auto& test : cases) {
        // Unlike the service tests above, a program that is not installed counts as a failure
        // here, and the loop goes on to the next one.
        if (common::LookPath(test.program).empty()) {
            ADD_FAILURE() << test.program << " is not on PATH";
            continue;
        }
        const std::string version = test.probe();
        // regex_match needs the whole string to fit: "7.2.4" passes, "v7.2.4" and "7.2" do not.
        EXPECT_TRUE(std::regex_match(version, dotted)) << test.program << ": \"" << version << "\"";
    }
}

TEST(ProgramHome, StaysWhereTheProgramStartedWhenItsBundleIsSwapped) {
    TempFolder folder;
    const std::string bundle = folder / "Apps/Stack/T.AppDir";
    const std::string executable = bundle + "/usr/bin/t";
    // copy_file does not create parent folders, so usr/bin inside the bundle must exist first.
    MakeFolder(common::path::Dir(executable));
    std::filesystem::copy_file(HOME_HELPER, executable);
    // An inherited TAMBERLODE_HOME could decide the answer in place of the executable's location,
    // so the helper runs without it.
    common::Environment environment;
    for (const auto& entry : common::CurrentEnvironment()) {
        if (!entry.starts_with("TAMBERLODE_HOME=")) environment.push_back(entry);
    }
    auto result = common::RunProcess(
        {.argv = {executable, bundle, folder / "Apps/Stack/.T.AppDir.old"}, .environment = environment});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->error_output;
    // The expected home is the folder that holds the bundle: for Apps/Stack/T.AppDir it is
    // Apps/Stack.
    const std::string home = folder / "Apps/Stack";
    EXPECT_EQ(result->output, home + "\n") << "the old program keeps its home until it restarts";
}

TEST(RealProbes, TheTerminalAnswersInBothLayouts) {
    TempFolder root;
    ScopedEnv terminal_root("TAMBERLODE_QUILLOVEN_ROOT", root.path());
    const std::string expected = common::build::kQuillovenVersion;
    MakeLink(root / "quilloven", QUILLOVEN_BINARY);
    EXPECT_EQ(QuillovenVersion(), expected) << "bare executable";
    // Without this removal the bare executable could still answer and hide a failure of the second
    // layout.
    std::filesystem::remove(root / "quilloven");
    MakeLink(root / "Quilloven.AppDir/usr/bin/quilloven", QUILLOVEN_BINARY);
    EXPECT_EQ(QuillovenVersion(), expected) << "application folder";
}

TEST(RealProbes, AHangingProbeGivesUpAfterThreeSeconds) {
    TempFolder root;
    ScopedEnv redis_root("TAMBERLODE_REDIS_ROOT", root.path());
    const std::string marker = root / "grandchild";
    // Prints a version, leaves a grandchild holding the output, and hangs.
    WriteFile(root / "bin/redis-server",
              "#!/bin/sh\necho 'Redis server v=7.2.4'\n(echo $$ > /dev/null; exec sleep 60) &\n"
              "echo $! > " + marker + "\nexec sleep 60\n",
              0755);
    const auto begin = std::chrono::steady_clock::now();
    // The grandchild inherits the output pipe. Killing the shell alone would leave the pipe open,
    // and a reader waiting for its end would hang until the 60 s sleep is over.
    EXPECT_EQ(RedisVersion(), "");
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // The lower bound allows 100 ms of slack on the three seconds. The upper one is loose for slow
    // machines but far below the 60 s sleeps.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::seconds(6));
    const int grandchild = std::stoi(common::ReadFile(marker).value_or("0"));
    // Without a readable marker the pid would be 0, which IsAlive calls dead, and the last check
    // would pass without having tested a process.
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(WaitFor([&] { return !IsAlive(grandchild, 0); })) << "the whole probe was stopped";
}

}  // namespace
}  // namespace tamberlode::proc
