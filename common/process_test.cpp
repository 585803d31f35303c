/*
 * Runs real programs through RunProcess and Spawn and checks their output, their end, what stays
 * running and how long the call took. Several children sleep for about a minute, so a call that
 * waited for them would overrun its limit of a few seconds; this process's pid is part of the
 * sleep's length, so leftovers can be found by command line. One test starts the test binary again
 * inside a pid namespace and tells the two runs apart by an environment variable. Merging
 * environments, cutting lines and searching a path are also checked directly, without a child.
 */
#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// A sleep length no other process on the machine uses, so the test can look for its own sleeps.
std::string OwnSleepLength(int whole) { return std::to_string(whole) + "." + std::to_string(::getpid()); }

TEST(Run, CapturesSeparatelyOrMerged) {
    auto result = RunProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->Outcome(), "exit status 3");
    EXPECT_EQ(result->output, "out\n");
    EXPECT_EQ(result->error_output, "err\n");

    auto killed = RunProcess({.argv = {"sh", "-c", "kill -TERM $$"}});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_EQ(killed->Outcome(), "signal: 15");

    // The order is certain here because descriptors 1 and 2 are the same pipe and one shell writes
    // both lines in turn. With two pipes nothing would tell which line came first.
    auto merged = RunProcess({.argv = {"sh", "-c", "echo out; echo err >&2"}, .merge_output = true});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->output, "out\nerr\n");
    EXPECT_TRUE(merged->Success());
}

TEST(Run, EnvironmentMergedWithoutDuplicatesAndWorkingFolder) {
    // The count of 1 shows that the child really receives a single TL_X, not two entries of which
    // the shell happens to pick one.
    auto result = RunProcess({.argv = {"sh", "-c", "env | grep -c '^TL_X=' ; echo $TL_X; pwd"},
                       .environment_overrides = {"TL_X=first", "TL_X=second"},
                       .working_folder = "/tmp"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "1\nsecond\n/tmp\n");
    // B=4 takes the place of B=2 at its old position, C=5 is new and goes to the end, and a=3
    // stays beside A=1.
    EXPECT_EQ(MergeEnvironment({"A=1", "B=2", "a=3"}, {"B=4", "C=5"}),
              (Environment{"A=1", "B=4", "a=3", "C=5"}))
        << "names are case-sensitive";
}

TEST(Run, StandardInputAndSignals) {
    // The input is larger than a pipe usually holds (64 KB), and cat writes while it still has
    // input to read. Feeding it all before reading any output would leave both sides blocked on a
    // full pipe; the feeder thread prevents that.
    auto result = RunProcess({.argv = {"cat"}, .stdin_data = std::string(200000, 'x')});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output.size(), 200000u);
    auto killed = RunProcess({.argv = {"sh", "-c", "kill -TERM $$"}});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_EQ(killed->exit_code, -1);
}

TEST(Run, ChildThatStopsReadingStandardInput) {
    // head exits with most of the 1 MB unread, so the feeder's write fails with EPIPE. The run
    // must still count as a plain exit 0, and this process must survive, which needs SIGPIPE
    // blocked in the feeder.
    auto result = RunProcess({.argv = {"head", "-c", "1"}, .stdin_data = std::string(1 << 20, 'x')});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "x");
    EXPECT_EQ(result->exit_code, 0);
}

TEST(Run, StandardInputFromADescriptorAndOutputToASink) {
    testing::TempFolder folder;
    testing::WriteFile(folder / "input", std::string(300000, 'y'));
    // Close-on-exec does not keep the file from the child: the dup2 onto descriptor 0 makes a copy
    // without that flag. The descriptor stays ours to close after the run.
    Descriptor input(::open((folder / "input").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(input.Get(), 0);
    size_t received = 0;
    bool only_y = true;
    // RunProcess calls the sink on the calling thread, inside its read loop, so the captured
    // variables need no lock.
    auto result = RunProcess({.argv = {"cat"}, .stdin_fd = input.Get(), .output_sink = [&](std::string_view chunk) -> Status {
                                  received += chunk.size();
                                  only_y = only_y && chunk.find_first_not_of('y') == std::string_view::npos;
                                  return {};
                              }});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->Success());
    EXPECT_EQ(received, 300000u);
    EXPECT_TRUE(only_y);
    EXPECT_EQ(result->output, "") << "a sink's output is not collected as well";
}

// Bulk output into a sink, written by the child in 4 KB pieces: whole and
// in order either way; handed on as it comes in pieces no larger than one
// read, or gathered into pieces larger than that (never larger than the
// pipe), with standard error and the deadline working as ever.
TEST(Run, GatheredOutputArrivesWholeInLargePieces) {
    testing::TempFolder folder;
    std::string data;
    // Each line is 10 bytes, nine digits and the newline, so the loop ends at exactly 800,000
    // lines. The numbering makes a lost, repeated or swapped piece show up in the comparison.
    for (size_t line = 0; data.size() < 8'000'000; ++line) data += fmt::format("{:09}\n", line);
    testing::WriteFile(folder / "data", data);
    // status=none silences dd's own statistics, which would otherwise land in standard error next
    // to "done".
    const std::string script = "dd if=" + (folder / "data") + " bs=4096 status=none; echo done >&2";
    for (auto gather : {0ms, 2ms}) {
        std::string received;
        size_t largest = 0;
        auto result = RunProcess({.argv = {"sh", "-c", script},
                                  .output_sink = [&](std::string_view piece) -> Status {
                                      received.append(piece);
                                      largest = std::max(largest, piece.size());
                                      return {};
                                  },
                                  .gather_output = gather});
        ASSERT_TRUE(result) << gather.count();
        EXPECT_TRUE(result->Success()) << gather.count();
        // Comparing inside EXPECT_TRUE keeps two strings of 8 MB out of a failure message.
        EXPECT_TRUE(received == data) << gather.count() << " ms: " << received.size() << " of " << data.size() << " bytes";
        EXPECT_EQ(result->error_output, "done\n") << gather.count();
        if (gather == 0ms) {
            // Without gathering, every read goes through the 65536-byte buffer.
            EXPECT_LE(largest, 65536u);
        } else {
            // This rests on the system granting the larger pipe: RunProcess ignores a refusal, and
            // the pieces would then stay near the default pipe size.
            EXPECT_GT(largest, 65536u);
            EXPECT_LE(largest, kGatheredOutput);
        }
    }
    const std::string length = OwnSleepLength(63);
    auto start = std::chrono::steady_clock::now();
    // The 8 bytes of "started\n" do not fill the buffer, so the gathering pause is taken once
    // before the loop waits on a silent child. The deadline must still end that wait.
    auto result = RunProcess({.argv = {"sh", "-c", "echo started; sleep " + length},
                              .output_sink = [](std::string_view) -> Status { return {}; },
                              .gather_output = 2ms,
                              .timeout = 300ms});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(testing::ProcessesMentioning("^sleep " + length + "$"), "");
}

TEST(Run, FailingSinkKillsTheChildAndIsTheError) {
    const std::string length = OwnSleepLength(62);
    auto start = std::chrono::steady_clock::now();
    // The sink fails on the first piece, while the shell still has a minute to sleep. Returning in
    // time therefore proves that the group was killed and not waited out.
    auto result = RunProcess({.argv = {"sh", "-c", "echo first; sleep " + length + "; echo never"},
                              .output_sink = [](std::string_view) -> Status { return Fail(Error("disk full")); }});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "disk full");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(testing::ProcessesMentioning("^sleep " + length + "$"), "");
}

TEST(LineSplitter, CutsPiecesIntoLinesAndBoundsLongOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::size_t max_line;
        std::vector<std::string> lines;
    };
    const std::size_t unbounded = static_cast<std::size_t>(-1);
    // With a limit of 3, "abcd" hands on "abc" at once and keeps "d"; "efg" makes that "defg",
    // which hands on "def" and leaves "g" for Finish. When the newline is already there, as in
    // "abcdefg\n", the same cuts are made within the line, and the newline adds no empty piece.
    const std::vector<Case> cases = {
        {"lines across pieces", {"ab", "c\nd", "e\n", "f"}, unbounded, {"abc", "de", "f"}},
        {"empty lines kept", {"\n\na\n"}, unbounded, {"", "", "a"}},
        {"CR left to the caller", {"a\r\n"}, unbounded, {"a\r"}},
        {"unended long line in pieces", {"abcd", "efg"}, 3, {"abc", "def", "g"}},
        {"ended long line in pieces", {"abcdefg\nh\n"}, 3, {"abc", "def", "g", "h"}},
        {"nothing after the last newline", {"a\n"}, 3, {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The view points into the splitter's own buffer, which changes after the call, so each
        // line is copied into a string here.
        LineSplitter splitter([&](std::string_view line) { got.emplace_back(line); }, c.max_line);
        for (const auto& piece : c.pieces) splitter.Add(piece);
        splitter.Finish();
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(Run, MissingProgramIsAnError) {
    // The name has no '/', so Spawn searches PATH itself and fails with ENOENT before any process
    // is started.
    auto result = RunProcess({.argv = {"tl-no-such-program-anywhere"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(IsNotExist(result.error()));
}

TEST(Run, DeadlineKillsTheWholeGroupAndReturnsPromptly) {
    const std::string length = OwnSleepLength(60);
    auto start = std::chrono::steady_clock::now();
    // A shell running a script leaves its background jobs in its own group, so both sleeps are in
    // the group that the deadline kills. Killing the shell alone would leave them running.
    auto result =
        RunProcess({.argv = {"sh", "-c", "sleep " + length + " & echo started; sleep " + length}, .timeout = 300ms});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->output, "started\n");
    EXPECT_LT(elapsed, 3s);
    // No sleep of that group survives.
    EXPECT_EQ(testing::ProcessesMentioning("^sleep " + length + "$"), "");
}

TEST(Run, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
    const std::string length = OwnSleepLength(61);
    auto start = std::chrono::steady_clock::now();
    // The shell exits at once, but the sleep has inherited the write end of the pipe, so end of
    // file does not come. Only the deadline ends the reading, and what was read before it is kept.
    auto result = RunProcess({.argv = {"sh", "-c", "(sleep " + length + " &) ; echo done"}, .timeout = 500ms});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "done\n");
    EXPECT_LT(elapsed, 3s);
    RunProcess({.argv = {"pkill", "-f", "^sleep " + length + "$"}});
}

TEST(Run, StandardErrorToItsOwnSink) {
    std::string pieces;
    auto result = RunProcess({.argv = {"sh", "-c", "echo one; echo two >&2"},
                              .error_output_sink = [&](std::string_view piece) -> Status {
                                  pieces += piece;
                                  return {};
                              }});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "one\n");
    EXPECT_EQ(pieces, "two\n");
    EXPECT_EQ(result->error_output, "");
}

TEST(Run, StopRequestKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
    const std::string length = OwnSleepLength(62);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // setsid takes the first sleep out of the group, so the kill misses it and it goes on holding
    // the pipe. The call must return without waiting for end of file; with no timeout set, it
    // notices the stop because it polls in slices of at most 100 ms.
    auto result = RunProcess({.argv = {"sh", "-c", "(setsid sleep " + length + " &); sleep " + length},
                              .stop = stop.get_token()});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the whole process.
    stopper.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->timed_out);
    EXPECT_FALSE(result->Success());
    EXPECT_LT(elapsed, 5s);
    // The sleep in its own session outlives the run and has to be removed here.
    // FailingSinkKillsTheChildAndIsTheError uses the same length, so a leftover would make it fail
    // when the tests are repeated in one process.
    RunProcess({.argv = {"pkill", "-f", "^sleep " + length + "$"}});
}

// Inside a private pid namespace nobody else takes pids, so a pid the runner
// let go would be the very pid of the next process started after the last
// pid is set just below it. The test re-runs itself there.
TEST(Run, ExitedChildsPidIsNeverSignalledWhenAnotherMayHaveIt) {
    if (!std::getenv("TL_PROCESS_TEST_IN_PID_NAMESPACE")) {
        // readlink adds no terminating zero, so the array starts zeroed and its last byte is held
        // back.
        char self[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        // --fork is needed because only children of unshare enter the new namespace, and
        // --mount-proc makes /proc show the pids of that namespace. The filter repeats this test's
        // name and must change along with it.
        auto inside = RunProcess({.argv = {"unshare", "--pid", "--fork", "--mount-proc", self,
                                           "--gtest_filter=Run.ExitedChildsPidIsNeverSignalledWhenAnotherMayHaveIt"},
                                  .environment_overrides = {"TL_PROCESS_TEST_IN_PID_NAMESPACE=1"},
                                  .merge_output = true,
                                  .timeout = 60s});
        ASSERT_TRUE(inside);
        EXPECT_TRUE(inside->Success()) << inside->output;
        // A filter that matches nothing also exits with 0, so success alone would not show that
        // the inner test ran.
        EXPECT_NE(inside->output.find("[  PASSED  ] 1 test"), std::string::npos) << inside->output;
        return;
    }
    testing::TempFolder folder;
    const std::string pid_file = folder / "child.pid";
    // The child exits at once; a grandchild in a session of its own keeps the
    // pipe open until the deadline.
    std::optional<Result<RunResult>> outcome;
    std::thread runner([&] {
        // The pid is written to a side file and then renamed, so the waiting test cannot read a
        // half-written number. $$ is the shell itself, the very pid that RunProcess holds.
        outcome = RunProcess({.argv = {"sh", "-c",
                                       "echo $$ > '" + pid_file + ".part' && mv '" + pid_file + ".part' '" + pid_file +
                                           "'; setsid sleep 30 & exit 0"},
                              .timeout = 3s});
    });
    ASSERT_TRUE(testing::WaitFor([&] { return Exists(pid_file); }, 10s));
    const pid_t child = std::stoi(ReadFile(pid_file).value());
    // The child has exited once it is a zombie; a runner that reaps it lets
    // the pid go within moments.
    auto state = [&] {
        // The program name stands in parentheses and may itself contain spaces or ')', so the
        // search starts from the last ')'. In "7 (sh) Z 1" that is index 5, and the state letter
        // is at index 7.
        auto stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        return stat ? stat->substr(stat->rfind(')') + 2, 1) : std::string("gone");
    };
    ASSERT_TRUE(testing::WaitFor([&] { return state() != "S" && state() != "R"; }, 10s)) << state();
    (void)testing::WaitFor([&] { return state() == "gone"; }, 1s);
    // The next process takes the child's pid if the runner has let it go.
    {
        // The kernel tries the number after the last one: for child 7 this writes 6, and the next
        // process gets 7 if it is free. While the child is still an unreaped zombie, 7 is taken
        // and the next process gets another number.
        const std::string last = std::to_string(child - 1);
        int descriptor = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::write(descriptor, last.data(), last.size()), static_cast<ssize_t>(last.size()));
        ::close(descriptor);
    }
    // Nothing may start a thread or process between the write above and this call, as it would use
    // up the number. That includes setting umask here, for which Spawn starts a thread. Leading
    // its own group exposes the bystander to a kill of the group as well as of the pid.
    auto bystander = Spawn({.argv = {"sleep", "30"}, .new_session = true});
    ASSERT_TRUE(bystander);
    runner.join();
    ASSERT_TRUE(outcome && *outcome);
    // The deadline must really have passed, or no kill was sent and the check below would prove
    // nothing.
    EXPECT_TRUE((*outcome)->timed_out);
    // A kill takes a moment to land.
    EXPECT_FALSE(testing::WaitFor(
        [&] {
            // With WNOHANG, waitid also returns 0 when nothing has exited and leaves si_pid at 0,
            // hence the zeroed struct and the comparison. WNOWAIT leaves the process to be reaped
            // by the waitpid at the end.
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(*bystander), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == *bystander;
        },
        1s))
        << "the process that came after (pid " << *bystander << ", the child was " << child << ") was killed";
    int status = 0;
    ::kill(*bystander, SIGKILL);
    ::waitpid(*bystander, &status, 0);
}

TEST(Spawn, ChildGetsOnlyStandardDescriptors) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // Had the extra descriptor reached the child, ls would have listed one more number. tr turns
    // the last newline into a space too, which is why the expected text ends in one.
    auto result = RunProcess({.argv = {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}});
    close(leaked);
    ASSERT_TRUE(result);
    // 0-2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(result->output, "0 1 2 3 ");
}

TEST(Spawn, NewSessionLeadsItsGroup) {
    // The '=' after each column name drops the header line, so three numbers are all there is to
    // parse. Killing by negative pid relies on the child leading its group.
    auto result = RunProcess({.argv = {"sh", "-c", "ps -o pid=,pgid=,sid= -p $$"}});
    ASSERT_TRUE(result);
    int pid = 0, group = 0, session = 0;
    ASSERT_EQ(sscanf(result->output.c_str(), "%d %d %d", &pid, &group, &session), 3);
    EXPECT_EQ(pid, group);
    EXPECT_EQ(pid, session);
}

// The mask is the child's alone, by Spawn and by RunProcess: a file the child
// makes is 0600, while files another thread of this process makes meanwhile
// keep this process's mask (022), and that mask is unchanged afterwards.
TEST(Spawn, AChildsOwnFileCreationMask) {
    common::testing::TempFolder folder;
    const mode_t mine = ::umask(022);
    // Another thread makes files the whole time the children are started: a
    // mask set for this process, even briefly, shows in one of their modes.
    std::atomic<bool> done = false;
    std::atomic<int> made = 0;
    std::atomic<int> open_to_others = 0;
    std::thread watcher([&] {
        const std::string probe = folder / "probe";
        while (!done) {
            // O_EXCL and the unlink below make each probe a new file, since a mask only acts on
            // creation. Mask 022 turns 0666 into 0644, while the child's 077 would turn it into
            // 0600.
            int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (descriptor < 0) continue;
            struct stat info {};
            if (::fstat(descriptor, &info) == 0 && (info.st_mode & 0777) == 0644) ++open_to_others;
            ::close(descriptor);
            ::unlink(probe.c_str());
            ++made;
        }
    });
    // With sh -c, the first argument after the script becomes $0, so the script prints its mask
    // and then creates the file named there.
    const std::string script = "umask; : > \"$0\"";
    // A change of this process's mask could be very brief, so many starts give the watcher more
    // chances to catch one.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string spawned = folder / ("spawned-" + std::to_string(round));
        const std::string said = folder / "said";
        int output = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(output, 0);
        auto pid = Spawn({.argv = {"/bin/sh", "-c", script, spawned}, .stdout_fd = output, .umask = mode_t{077}});
        ::close(output);
        ASSERT_TRUE(pid) << pid.error().Message();
        int status = 0;
        // Spawn does not wait, so the caller reaps the child; only then are its output and its
        // file sure to be complete.
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        EXPECT_EQ(common::ReadFile(said).value_or(""), "0077\n");
        struct stat info {};
        ASSERT_EQ(::stat(spawned.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        const std::string ran_file = folder / ("ran-" + std::to_string(round));
        auto ran = RunProcess({.argv = {"/bin/sh", "-c", script, ran_file}, .umask = mode_t{077}});
        ASSERT_TRUE(ran) << ran.error().Message();
        EXPECT_EQ(ran->output, "0077\n");
        ASSERT_EQ(::stat(ran_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Unset: the child has this process's mask.
    auto inherited = RunProcess({.argv = {"/bin/sh", "-c", "umask"}});
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->output, "0022\n");
    done = true;
    watcher.join();
    // If no probe had been made, the comparison below would hold as 0 == 0.
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(open_to_others.load(), made.load()) << "files of other threads keep this process's mask";
    // umask returns the mask it replaces, so this one call both checks the current mask and
    // restores the one from before the test.
    EXPECT_EQ(::umask(mine), 022u) << "this process's mask is unchanged";
}

TEST(LookPath, SkipsEmptyAndRelativeEntries) {
    // The path splits into two empty entries, "relative" and "/bin", and only the last is
    // absolute. A given search path replaces PATH, so the real PATH cannot help the second lookup
    // find sh.
    EXPECT_EQ(LookPath("sh", std::string_view("::relative:/bin")), "/bin/sh");
    EXPECT_EQ(LookPath("sh", std::string_view("bin:")), "");
}

}  // namespace
}  // namespace common
