/*
 * Runs the process model against real processes: sleeps and small shell scripts launched through
 * Start, bare forks, and pid files written by hand in temporary folders. Results are read back
 * from the process table, file contents and modes. A killed or finished child disappears a little
 * later than the call that caused it, so checks for death poll through WaitFor. The umask, the
 * environment and the grace for gentle stops belong to the whole test process, so tests that
 * change them set them back. Cases that signal very low pids run in a pid namespace of their own.
 */
#include "proc/proc.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/platform.hpp"
#include "proc/test_support.hpp"

namespace tamberlode::proc {
namespace {

using namespace common::testing;
using testing::LinkTarget;
using testing::LivingMembersOfGroup;

// Process-table helpers of the tests.

int64_t StartTimeOf(int pid) {
    // A process that cannot be read gives 0, the same value pid files use for "unknown". IsAlive
    // compares nothing when given 0, so tests that depend on the comparison first assert that the
    // value is not 0.
    auto state = platform::ReadProcessState(pid);
    return state ? state->start_time : 0;
}

// Pids of living processes whose command line holds the argument.
std::vector<int> ProcessesWithArgument(std::string_view argument) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries that are no processes, such as "self" and "meminfo"; process
        // folders have numeric names.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        auto command_line = common::ReadFile("/proc/" + name + "/cmdline");
        // A process can exit between the listing and this read; it is then skipped.
        if (!command_line) continue;
        // The kernel separates arguments with NUL bytes. Comparing whole parts means that
        // "314.159" does not match a longer argument that merely contains it.
        for (const auto& part : common::Split(*command_line, '\0')) {
            if (part == argument && IsAlive(std::stoi(name), 0)) found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Starts a long sleep of its own session, stopped at the end of the scope.
class Sleeper {
public:
    explicit Sleeper(const std::string& pid_file = "") {
        auto started = Start("/bin/sleep", {"300"}, pid_file, "", false, {});
        // A constructor cannot return a failure, so it is recorded in the running test, and the
        // pid stays 0.
        EXPECT_TRUE(started) << started.error().Message();
        pid_ = started.value_or(0);
    }
    ~Sleeper() {
        // The guard matters after a failed start: kill with pid 0 would send SIGKILL to the test's
        // own process group.
        if (pid_ > 1) ::kill(pid_, SIGKILL);
    }
    int pid() const { return pid_; }

private:
    int pid_ = 0;
};

// ---- Pid files ----

TEST(PIDFile, ReadsLenientlyAndRefusesACorruptPid) {
    TempFolder folder;
    const std::string file = folder / "php-8.4.pid";
    struct Case {
        const char* text;
        std::vector<Tracked> entries;
    };
    // Lines are trimmed, blank ones skipped and fields after the third ignored. An unreadable
    // start time does not cost the port: "4242,x,8080" gives start time 0 and port 8080. A plus
    // sign before the pid is accepted, but " 99" with its leading space is no number and reads as
    // 0.
    const Case cases[] = {
        {"4242", {{4242, 0, 0}}},
        {"4242,99", {{4242, 99, 0}}},
        {"4242,x,8080\n", {{4242, 0, 8080}}},
        {"\n  4242,99,20000  \n\n 4243,100,20001,extra\n", {{4242, 99, 20000}, {4243, 100, 20001}}},
        {"+4242, 99,y", {{4242, 0, 0}}},
        {"1,5,6\n0\n-1,2,3\n4242,1,2", {{4242, 1, 2}}},  // never signal pid 1 or below
        {"", {}},
        {"\n \n", {}},
        {"-1", {}},
    };
    for (const auto& test : cases) {
        WriteFile(file, test.text);
        auto content = ReadPIDs(file);
        ASSERT_TRUE(content) << test.text;
        EXPECT_EQ(content->entries, test.entries) << test.text;
        // The flag follows the entries that were kept, not the lines that were read: "-1" parses,
        // is ignored, and leaves it false.
        EXPECT_EQ(content->found, !test.entries.empty()) << test.text;
    }
    // The pid gets no such leniency, since a guessed pid could hit a stranger. One bad line fails
    // the whole file, even after a good one as in "4242\n,5". 99999999999 does not fit a 32-bit
    // int.
    for (const char* corrupt : {"abc,1,2", "4242\n,5", "99999999999"}) {
        WriteFile(file, corrupt);
        auto content = ReadPIDs(file);
        ASSERT_FALSE(content) << corrupt;
        EXPECT_TRUE(content.error().Message().starts_with("pid file " + file + " is corrupt: parsing \""))
            << content.error().Message();
    }
    auto missing = ReadPIDs(folder / "missing.pid");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found);
    // A folder cannot be read as a file even by root, so this case fails in the same way whoever
    // runs the tests.
    MakeFolder(folder / "folder.pid");
    auto unreadable = ReadPIDs(folder / "folder.pid");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().Message().starts_with("reading pid file " + folder / "folder.pid: "));
}

TEST(PIDFile, ReadPIDGivesTheFirstEntry) {
    TempFolder folder;
    const std::string file = folder / "mariadb.pid";
    WriteFile(file, "12,34,3306\n56,78,0\n");
    auto first = ReadPID(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pid, 12);
    EXPECT_EQ(first->start_time, 34);
    EXPECT_TRUE(first->found);
    // A missing file is success with pid 0, so callers have to look at the found flag before they
    // use the pid.
    auto missing = ReadPID(folder / "none.pid");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found);
    EXPECT_EQ(missing->pid, 0);
}

TEST(PIDFile, WritePIDsFillsTheLiveStartTime) {
    TempFolder folder;
    Sleeper sleeper;
    const std::string file = paths::PIDFile(folder / "config/tamberlode.yaml", "php-8.4");
    // Three cases in one write: start time 0 is filled from the living process, a given 77 is kept
    // although it is not the real one, and 999999999 lies above the highest pid Linux hands out,
    // so nothing is found and 0 stays.
    ASSERT_TRUE(WritePIDs(file, {{sleeper.pid(), 0, 20000}, {sleeper.pid(), 77, 20001}, {999999999, 0, 0}}));
    const int64_t start = StartTimeOf(sleeper.pid());
    ASSERT_NE(start, 0);
    EXPECT_EQ(common::ReadFile(file).value(),
              fmt::format("{},{},20000\n{},77,20001\n999999999,0,0\n", sleeper.pid(), start, sleeper.pid()));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The new content is shorter than the three lines before it, so leftovers of the old file
    // would show.
    ASSERT_TRUE(WritePIDs(file, {{sleeper.pid(), 5, 0}}));
    EXPECT_EQ(common::ReadFile(file).value(), fmt::format("{},5,0\n", sleeper.pid())) << "written whole";

    // A plain file where a folder is needed makes the creation fail for root as well, which
    // permission bits would not.
    WriteFile(folder / "blocked", "");
    auto failed = WritePIDs(folder / "blocked/caddy.pid", {{sleeper.pid(), 0, 0}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("creating pid dir: ")) << failed.error().Message();
    MakeFolder(folder / "runtime/redis.pid");
    failed = WritePIDs(folder / "runtime/redis.pid", {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("writing pid file " + folder / "runtime/redis.pid: "));
}

// ---- Logs ----

TEST(Log, BeginLogWritesTheHeaderAndRotatesAboveFiveMebibytes) {
    TempFolder folder;
    const std::string log = paths::LogFile(folder / "config/tamberlode.yaml", "redis");
    const std::string old = folder / "logs/redis.old.log";
    ASSERT_TRUE(BeginLog(log));
    const std::regex header("--- Tamberlode: started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---\n");
    EXPECT_TRUE(std::regex_match(common::ReadFile(log).value(), header)) << common::ReadFile(log).value();
    // The timestamp has a fixed width, so each header has this length and the size after rotation
    // can be computed below.
    const size_t header_length = common::ReadFile(log).value().size();
    ASSERT_TRUE(BeginLog(log));
    EXPECT_EQ(common::SplitLines(common::ReadFile(log).value()).size(), 2u) << "appended";

    constexpr size_t kLimit = 5 * 1024 * 1024;
    // The limit is 5242880 bytes. At exactly that size the first call does not rotate but appends
    // its header, which pushes the log over the limit, so the next call rotates it.
    WriteFile(log, std::string(kLimit, 'a'));
    WriteFile(old, "older rotation");
    ASSERT_TRUE(BeginLog(log));
    EXPECT_EQ(common::ReadFile(old).value(), "older rotation") << "exactly 5 MiB stays";
    EXPECT_GT(common::ReadFile(log).value().size(), kLimit);
    ASSERT_TRUE(BeginLog(log));
    // The marker text put there earlier is gone: a rotation overwrites the previous old log, and
    // just one generation is kept.
    EXPECT_EQ(common::ReadFile(old).value().size(), kLimit + header_length) << "one byte more is rotated";
    EXPECT_TRUE(std::regex_match(common::ReadFile(log).value(), header));

    ASSERT_TRUE(BeginLog(folder / "plain"));
    EXPECT_FALSE(common::Exists(folder / "plain.old.log"));
    // "plain" has no ".log" to replace, so its rotated name is the whole name plus ".old.log".
    WriteFile(folder / "plain", std::string(kLimit + 1, 'a'));
    ASSERT_TRUE(BeginLog(folder / "plain"));
    EXPECT_EQ(common::ReadFile(folder / "plain.old.log").value().size(), kLimit + 1) << "no .log ending: appended";
    EXPECT_TRUE(std::regex_match(common::ReadFile(folder / "plain").value(), header));
    EXPECT_TRUE(BeginLog(""));

    WriteFile(folder / "file", "");
    auto failed = BeginLog(folder / "file/redis.log");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("creating log dir: ")) << failed.error().Message();
    // A folder at the log's own path lets the parent folder be created and fails the opening,
    // which gives the second kind of error.
    MakeFolder(folder / "logs/caddy.log");
    failed = BeginLog(folder / "logs/caddy.log");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("opening log file " + folder / "logs/caddy.log: "));
}

// ---- Start ----

TEST(Start, RunsDetachedWithItsOutputInTheLog) {
    TempFolder folder;
    const std::string log = folder / "logs/tool.log";
    const std::string pid_file = folder / "runtime/tool.pid";
    ::setenv("TL_PROC_INHERITED", "from parent", 1);
    ::setenv("TL_PROC_OVERRIDDEN", "old", 1);
    WriteFile(log, "kept\n");
    // cat ends at once on an empty stdin and would otherwise hang the script. Field 6 of the stat
    // line is the session id; counting by spaces works because the shell's own name contains none.
    const std::string script =
        "echo \"out $TL_PROC_INHERITED/$TL_PROC_OVERRIDDEN/$TL_PROC_EXTRA\"; echo err >&2; cat; "
        "echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"";
    auto pid = Start("/bin/sh", {"-c", script}, pid_file, log, true,
                     {"TL_PROC_OVERRIDDEN=new", "TL_PROC_EXTRA=extra"});
    ASSERT_TRUE(pid) << pid.error().Message();
    ASSERT_TRUE(WaitFor([&] { return !IsAlive(*pid, 0); })) << "stdin is the null device";
    // The session id equals the child's pid, so the child leads a session of its own. Both output
    // streams land in the same log after the kept line, and the override wins over the inherited
    // "old".
    EXPECT_EQ(common::ReadFile(log).value(),
              fmt::format("kept\nout from parent/new/extra\nerr\nsession {}\n", *pid));
    auto recorded = ReadPIDs(pid_file);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->entries.size(), 1u);
    EXPECT_EQ(recorded->entries[0].pid, *pid);
    EXPECT_NE(recorded->entries[0].start_time, 0);
    EXPECT_EQ(recorded->entries[0].port, 0);
    ::unsetenv("TL_PROC_INHERITED");
    ::unsetenv("TL_PROC_OVERRIDDEN");
}

// What a service writes is its user's alone: the child's mask is 077 unless
// the caller keeps this process's own (PHP-FPM, which writes the projects'
// files), and the log, its folder and the pid file are private, also a log
// an older version left open to everyone.
TEST(Start, AServicesFilesAreItsUsersAlone) {
    // Fixes this process's mask so that the inheriting case has a known result: a new file asks
    // for 0666, which 022 cuts to 0644 and 077 to 0600.
    const mode_t mine = ::umask(022);
    struct Case {
        std::string name;
        std::optional<mode_t> umask;
        bool append;
        std::string said;
        mode_t made;
    } cases[] = {
        {"a service", mode_t{077}, true, "0077", 0600},
        {"a service with a fresh log", mode_t{077}, false, "0077", 0600},
        {"PHP-FPM", std::nullopt, true, "0022", 0644},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TempFolder folder;
        const std::string log = folder / "logs/tool.log";
        const std::string pid_file = folder / "runtime/tool.pid";
        const std::string made = folder / "made";
        // The first case leaves log and folder for Start to create. The other two begin with a log
        // readable by everyone, whose mode has to be tightened whether it is appended to or
        // truncated.
        if (each.name != "a service") WriteFile(log, "", 0644);
        // With sh -c the first argument after the script becomes $0, so the path reaches the
        // script without quoting it into the text. The script prints its mask and creates an empty
        // file under it.
        auto pid = Start("/bin/sh", {"-c", "umask; : > \"$0\"", made}, pid_file, log, each.append, {}, each.umask);
        ASSERT_TRUE(pid) << pid.error().Message();
        ASSERT_TRUE(WaitFor([&] { return !IsAlive(*pid, 0); }));
        EXPECT_EQ(common::ReadFile(log).value_or(""), each.said + "\n");
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, each.made);
        for (const auto& [path, mode] : {std::pair{log, 0600u}, {pid_file, 0600u}, {folder / "runtime", 0700u}}) {
            ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 0777, mode) << path;
        }
        // In the other cases the log's folder was made by the test's own WriteFile, so its mode
        // says nothing about Start.
        if (each.name == "a service") {
            ASSERT_EQ(::stat((folder / "logs").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << "the log's folder, made by the start";
        }
    }
    // The start header opens the log the same way.
    TempFolder folder;
    WriteFile(folder / "logs/redis.log", "older\n", 0644);
    ASSERT_TRUE(BeginLog(folder / "logs/redis.log"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "logs/redis.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // umask returns the mask it replaces. Getting 022 back shows that Start applied the child's
    // mask without changing this process's own.
    EXPECT_EQ(::umask(mine), 022u);
}

TEST(Start, WithoutAppendTheLogStartsEmpty) {
    TempFolder folder;
    const std::string log = folder / "tunnel-shop.log";
    WriteFile(log, "previous run\n");
    // The program prints nothing, so anything left in the log would come from the previous run or
    // from Start itself.
    auto pid = Start("/bin/true", {}, "", log, false, {});
    ASSERT_TRUE(pid);
    ASSERT_TRUE(WaitFor([&] { return !IsAlive(*pid, 0); }));
    EXPECT_EQ(common::ReadFile(log).value(), "") << "truncated, and no header without BeginLog";
    EXPECT_FALSE(common::Exists(folder / "tunnel-shop.pid"));
}

TEST(Start, FailuresAreWrappedAndAnUntrackedChildIsKilled) {
    TempFolder folder;
    // A program that cannot be executed is reported by Start itself; the caller need not watch for
    // a child that dies at once.
    auto missing = Start(folder / "no-such-program", {}, "", "", true, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("starting " + folder / "no-such-program: "));

    WriteFile(folder / "file", "");
    auto no_log = Start("/bin/true", {}, "", folder / "file/x.log", true, {});
    ASSERT_FALSE(no_log);
    EXPECT_TRUE(no_log.error().Message().starts_with("creating log dir: "));

    // A failed Start returns no pid, so the child has to be found by its argument. The value is
    // also a valid duration of over five minutes, so the child cannot have vanished by finishing
    // on its own.
    const std::string marker = "314.159";  // an argument nobody else uses
    auto no_pid_file = Start("/bin/sleep", {marker}, folder / "file/tool.pid", "", true, {});
    ASSERT_FALSE(no_pid_file);
    EXPECT_TRUE(no_pid_file.error().Message().starts_with("creating pid dir: ")) << no_pid_file.error().Message();
    EXPECT_TRUE(WaitFor([&] { return ProcessesWithArgument(marker).empty(); })) << "the child was killed";
}

// ---- Liveness and kill ----

TEST(Liveness, AReusedPidIsNeitherAliveNorKilled) {
    Sleeper sleeper;
    const int64_t start = StartTimeOf(sleeper.pid());
    ASSERT_NE(start, 0);
    EXPECT_TRUE(IsAlive(sleeper.pid(), start));
    EXPECT_TRUE(IsAlive(sleeper.pid(), 0));
    EXPECT_FALSE(IsAlive(sleeper.pid(), start + 1));
    // A start time that is off by one stands for a reused pid. Kill reports success because the
    // recorded process is gone, and the next check shows that the present one was not signalled.
    EXPECT_TRUE(Kill(sleeper.pid(), start + 1));
    EXPECT_TRUE(IsAlive(sleeper.pid(), start)) << "left alone";

    TempFolder folder;
    // The same through a pid file, this time with a recorded start earlier than the live one. The
    // entry is stale, so the file is removed while the process lives on.
    WriteFile(folder / "caddy.pid", fmt::format("{},{},0\n", sleeper.pid(), start - 1));
    EXPECT_TRUE(KillTracked(folder / "caddy.pid"));
    EXPECT_TRUE(IsAlive(sleeper.pid(), start));
    EXPECT_FALSE(common::Exists(folder / "caddy.pid"));

    ASSERT_TRUE(Kill(sleeper.pid(), start));
    EXPECT_TRUE(WaitFor([&] { return !IsAlive(sleeper.pid(), start); }));
}

TEST(Liveness, AZombieIsDead) {
    pid_t child = ::fork();
    // The child exits at once but stays in the process table as a zombie until waitpid collects
    // it. _exit skips the exit handlers and buffers copied from the test program.
    if (child == 0) ::_exit(0);
    ASSERT_TRUE(WaitFor([&] {
        auto state = platform::ReadProcessState(child);
        return state && state->zombie;
    }));
    EXPECT_EQ(::kill(child, 0), 0) << "signal 0 alone would call it alive";
    EXPECT_FALSE(IsAlive(child, 0));
    // Even a matching start time does not make a zombie count as alive.
    EXPECT_FALSE(IsAlive(child, StartTimeOf(child)));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(IsAlive(child, 0));
    // Once collected, the pid no longer exists and Kill says so with its own error. That differs
    // from a reused pid, which counts as success.
    auto killed = Kill(child, 0);
    ASSERT_FALSE(killed);
    EXPECT_TRUE(common::Is(killed.error(), ErrProcessDone));
}

TEST(Liveness, StartTimesAreStableAndOrdered) {
    const int64_t own = StartTimeOf(::getpid());
    ASSERT_GT(own, 0);
    EXPECT_EQ(StartTimeOf(::getpid()), own);
    Sleeper sleeper;
    // Equal is allowed: Linux counts start times in clock ticks, so two processes started close
    // together can share one.
    EXPECT_GE(StartTimeOf(sleeper.pid()), own);
    EXPECT_FALSE(platform::ReadProcessState(999999999));
}

// Runs body in a private pid namespace in a session of its own, so that a
// signal to pid 1, to -1 or to group 0 could reach nothing outside.
void RunIsolated(const std::function<bool()>& body) {
    pid_t outer = ::fork();
    if (outer == 0) {
        // The new namespace applies to children forked later, not to the caller, hence the next
        // fork. It also needs privileges; exit code 77 reports that they are lacking.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        // The first child in the namespace has pid 1 there. When it exits, the kernel kills
        // whatever is left in the namespace, so a failed body leaves no processes behind.
        pid_t init = ::fork();
        if (init == 0) {
            // The body runs one level deeper, so that pid 1 is another process and not the caller
            // itself.
            pid_t worker = ::fork();
            if (worker == 0) {
                ::setsid();
                ::_exit(body() ? 0 : 1);
            }
            int status = 0;
            ::waitpid(worker, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code tells the outcomes apart: 0 and 1 are the body's verdict, 2 means the worker
    // did not exit normally, 3 the same for the namespace's first process, and 77 that there was
    // no namespace.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Liveness, PidsOfOneAndBelowAreNeverSignalled) {
    RunIsolated([] {
        TempFolder folder;
        // A sibling in the namespace that a kill of -1 would take down.
        pid_t sibling = ::fork();
        if (sibling == 0) {
            ::pause();
            ::_exit(0);
        }
        // Pid 1 does exist, so "not alive" has to come from the rule about low pids and not from a
        // failed lookup.
        bool ok = !IsAlive(1, 0) && !IsAlive(0, 0) && !IsAlive(-1, 0);
        // The call stands left of && so that it runs even after an earlier failure; the other way
        // round, the steps that follow would be skipped.
        for (int pid : {1, 0, -1}) ok = Kill(pid, 0).has_value() && ok;
        // All three entries are ignored on reading, which leaves KillTracked nothing to stop; it
        // then removes the file as it does an empty one.
        std::ofstream(folder / "caddy.pid") << "-1,0,0\n0\n1,0,0\n";
        ok = KillTracked(folder / "caddy.pid").has_value() && ok;
        ok = !common::Exists(folder / "caddy.pid") && ok;
        ok = ::kill(sibling, 0) == 0 && ok;
        ::kill(sibling, SIGKILL);
        ::waitpid(sibling, nullptr, 0);
        return ok;
    });
}

TEST(Kill, AGroupLeaderGoesWithItsChildren) {
    TempFolder folder;
    const std::string pid_file = folder / "php-8.4.pid";
    // The pid file names just the shell. The two sleeps can be reached through its process group
    // alone, and the final wait keeps the shell alive as their leader.
    auto pid = Start("/bin/sh", {"-c", "sleep 300 & sleep 300 & wait"}, pid_file, "", true, {});
    ASSERT_TRUE(pid);
    // Three is the shell plus both sleeps; stopping earlier might miss a child that is not forked
    // yet.
    ASSERT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).size() == 3; }));
    ASSERT_TRUE(KillTracked(pid_file));
    EXPECT_FALSE(common::Exists(pid_file));
    EXPECT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).empty(); }));
}

TEST(Kill, AProcessThatLeadsNoGroupIsKilledAlone) {
    TempFolder folder;
    const std::string child_file = folder / "child";
    auto leader = Start("/bin/sh", {"-c", "sleep 300 & echo $! > " + child_file + "; sleep 300"}, "", "", true, {});
    ASSERT_TRUE(leader);
    // The shell creates the file before echo writes to it, so the test waits for content and not
    // merely for the file.
    ASSERT_TRUE(WaitFor([&] { return !common::TrimSpace(common::ReadFile(child_file).value_or("")).empty(); }));
    const int child = std::stoi(common::ReadFile(child_file).value());
    // A shell without job control leaves background children in its own group. The child is
    // therefore a member and not the leader, the case in which Kill must signal the pid alone.
    ASSERT_EQ(::getpgid(child), *leader);
    ASSERT_TRUE(Kill(child, StartTimeOf(child)));
    EXPECT_TRUE(WaitFor([&] { return !IsAlive(child, 0); }));
    EXPECT_TRUE(IsAlive(*leader, 0));
    // The leader and its second sleep remain. Had the kill gone to the group, both would be gone
    // as well.
    EXPECT_EQ(LivingMembersOfGroup(*leader).size(), 2u);
    // Start time 0 skips the identity check. The pid leads a group this time, so the remaining
    // sleep goes with it.
    ASSERT_TRUE(Kill(*leader, 0));
    EXPECT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*leader).empty(); }));
}

// A shell that notes SIGTERM in a file and then exits, or ignores it. It creates `ready` once the
// trap is set, so a test never signals it before.
std::string TermScript(const std::string& note, bool ignore, const std::string& ready) {
    const std::string trap = ignore ? "trap '' TERM" : "trap 'echo term >> " + note + "; exit 0' TERM";
    // A shell runs a trap only once its foreground command has ended, so short sleeps in a loop
    // let it react within about 50 ms; one long sleep would delay the note past the grace.
    return trap + "; : > " + ready + "; while :; do sleep 0.05; done";
}

TEST(Kill, DataServicesAreAskedToStopFirst) {
    TempFolder folder;
    const std::string note = folder / "note";
    struct Case {
        const char* name;
        bool gentle;
    };
    // The script is the same each time, so the pid file's name alone decides between the gentle
    // and the hard stop.
    for (const Case& test : {Case{"redis", true}, Case{"mariadb", true}, Case{"mailpit", true}, Case{"caddy", false},
                             Case{"php-8.4", false}, Case{"tunnel-shop", false}}) {
        // The cases share the note, and a line left by the previous one would look like a SIGTERM
        // sent to this one.
        std::filesystem::remove(note);
        const std::string ready = folder / (std::string(test.name) + ".ready");
        const std::string pid_file = folder / (std::string(test.name) + ".pid");
        auto pid = Start("/bin/sh", {"-c", TermScript(note, false, ready)}, pid_file, "", true, {});
        ASSERT_TRUE(pid);
        ASSERT_TRUE(WaitFor([&] { return common::Exists(ready); })) << test.name;
        ASSERT_TRUE(KillTracked(pid_file)) << test.name;
        EXPECT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).empty(); })) << test.name;
        // For a hard stop the note must stay unwritten: SIGKILL cannot be trapped, so a "term"
        // line would mean that SIGTERM was sent as well.
        EXPECT_EQ(common::ReadFile(note).value_or(""), test.gentle ? "term\n" : "") << test.name;
        EXPECT_FALSE(common::Exists(pid_file));
    }
}

TEST(Kill, AServiceThatIgnoresTheRequestIsKilledAfterTheGrace) {
    TempFolder folder;
    // Shortens the wait from 10 s to 300 ms. The setting applies to the whole process, so the last
    // line of the test restores it.
    SetGentleStopGrace(std::chrono::milliseconds(300));
    const std::string pid_file = folder / "mailpit.pid";
    const std::string ready = folder / "ready";
    auto pid = Start("/bin/sh", {"-c", TermScript("", true, ready)}, pid_file, "", true, {});
    ASSERT_TRUE(pid);
    ASSERT_TRUE(WaitFor([&] { return common::Exists(ready); }));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(KillTracked(pid_file));
    // KillTracked itself waits out the grace. Returning sooner would mean that SIGKILL did not
    // give the service its time.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_TRUE(WaitFor([&] { return LivingMembersOfGroup(*pid).empty(); }));
    SetGentleStopGrace(std::chrono::seconds(10));
}

TEST(KillTracked, EmptyMissingAndDeadFilesAreCleared) {
    TempFolder folder;
    WriteFile(folder / "empty.pid", "");
    EXPECT_TRUE(KillTracked(folder / "empty.pid"));
    EXPECT_FALSE(common::Exists(folder / "empty.pid"));
    EXPECT_TRUE(KillTracked(folder / "missing.pid"));

    // Forking and collecting a child yields a pid that did exist and is now free, as after a crash
    // of the service.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    WriteFile(folder / "redis.pid", fmt::format("{},0,6379\n", gone));
    // A process that is already gone does not count as a survivor, so the stop succeeds and clears
    // the file.
    EXPECT_TRUE(KillTracked(folder / "redis.pid"));
    EXPECT_FALSE(common::Exists(folder / "redis.pid"));

    WriteFile(folder / "corrupt.pid", "abc\n");
    auto corrupt = KillTracked(folder / "corrupt.pid");
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().Message().starts_with("pid file "));
    // An unreadable entry could still stand for a running process, so the file is kept along with
    // the error.
    EXPECT_TRUE(common::Exists(folder / "corrupt.pid"));
}

TEST(KillTracked, APidFileThatCannotBeRemovedIsAnError) {
    TempFolder folder;
    const std::string runtime = folder / "runtime";
    const std::string pid_file = runtime + "/caddy.pid";
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    WriteFile(pid_file, fmt::format("{},0,0\n", gone));
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    // Removing a file takes write permission on its folder, not on the file. Mode 0555 still lets
    // another user enter the folder and read the entry, so the failure comes at the removal and
    // not earlier.
    ASSERT_EQ(::chmod(runtime.c_str(), 0555), 0);
    // Root may remove anything: the stop then runs as another user.
    EXPECT_EQ(RunAsNobody([&] {
                  auto stopped = KillTracked(pid_file);
                  return !stopped && stopped.error().Message().starts_with("removing pid file " + pid_file + ": ") ? 0
                                                                                                              : 1;
              }),
              0);
    EXPECT_TRUE(common::Exists(pid_file));
    // Gives the write permission back so that the temporary folder can be cleaned up.
    ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
}

TEST(KillAllTracked, StopsEveryPidFileOfTheFolder) {
    TempFolder folder;
    EXPECT_TRUE(KillAllTracked(folder / "missing"));
    const std::string runtime = folder / "runtime";
    Sleeper first(runtime + "/caddy.pid");
    Sleeper second(runtime + "/tunnel-shop.pid");
    // In name order this file comes before the other two, so its failure must not keep both sleeps
    // from being stopped.
    WriteFile(runtime + "/b-corrupt.pid", "abc\n");
    WriteFile(runtime + "/notes.txt", "keep");
    // A folder whose name ends in ".pid", and a link to one, are passed over; trying to read them
    // as pid files would add errors of their own.
    MakeFolder(runtime + "/folder.pid");
    MakeLink(runtime + "/link.pid", runtime + "/folder.pid");

    auto result = KillAllTracked(runtime);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with("pid file " + runtime + "/b-corrupt.pid is corrupt"))
        << result.error().Message();
    EXPECT_TRUE(WaitFor([&] { return !IsAlive(first.pid(), 0) && !IsAlive(second.pid(), 0); }));
    EXPECT_FALSE(common::Exists(runtime + "/caddy.pid"));
    EXPECT_FALSE(common::Exists(runtime + "/tunnel-shop.pid"));
    EXPECT_TRUE(common::Exists(runtime + "/notes.txt"));
    EXPECT_TRUE(common::IsDir(runtime + "/folder.pid"));

    // A path that exists but is no folder is an error, whereas the missing folder at the start of
    // the test was success.
    auto not_a_folder = KillAllTracked(runtime + "/notes.txt");
    ASSERT_FALSE(not_a_folder);
    EXPECT_TRUE(not_a_folder.error().Message().starts_with("reading pid dir " + runtime + "/notes.txt: "));
}

// ---- Links ----

TEST(EnsureSymlink, KeepsRightLinksReplacesWrongOnesAndNeverFiles) {
    TempFolder folder;
    const std::string fresh = folder / "v/8.4/sbin/php-fpm";
    // The target does not exist on the test machine and need not: a link is made and compared by
    // its text, not by what it leads to.
    ensureSymlink(fresh, "/opt/keg/sbin/php-fpm");
    EXPECT_EQ(LinkTarget(fresh), "/opt/keg/sbin/php-fpm") << "folders are created";

    struct stat before{};
    // lstat describes the link itself, where stat would follow it to the target. An unchanged
    // inode shows that the link was left in place and not deleted and made again.
    ASSERT_EQ(::lstat(fresh.c_str(), &before), 0);
    ensureSymlink(fresh, "/opt/keg/sbin/php-fpm");
    struct stat after{};
    ASSERT_EQ(::lstat(fresh.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "a correct link stays";

    ensureSymlink(fresh, "/opt/other/sbin/php-fpm");
    EXPECT_EQ(LinkTarget(fresh), "/opt/other/sbin/php-fpm");

    WriteFile(folder / "file", "mine");
    // ensureSymlink returns nothing, so the untouched content is the one sign that it declined to
    // replace the file.
    ensureSymlink(folder / "file", "/elsewhere");
    EXPECT_EQ(common::ReadFile(folder / "file").value(), "mine");
    MakeFolder(folder / "dir");
    ensureSymlink(folder / "dir", "/elsewhere");
    EXPECT_TRUE(common::IsDir(folder / "dir"));
    EXPECT_EQ(LinkTarget(folder / "dir"), "");
}

}  // namespace
}  // namespace tamberlode::proc
