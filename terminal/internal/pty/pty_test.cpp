#include "pty/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/self.hpp"
#include "common/text.hpp"

namespace quilloven::pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int CountDescriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count - 1;  // the listing's own descriptor
}

std::unique_ptr<PTY> MustStart(std::string_view command, int cols = 0, int rows = 0,
                               const std::optional<std::vector<std::string>>& environment = std::nullopt,
                               const std::string& dir = "") {
    auto started = Start(command, dir, environment, cols, rows);
    EXPECT_TRUE(started) << command << ": " << (started ? "" : started.error().Message());
    return started ? std::move(*started) : nullptr;
}

// Everything the command writes, until the output is over.
std::string ReadAll(PTY& pty) {
    std::string output;
    char buffer[32768];
    while (true) {
        auto count = pty.Read(buffer);
        EXPECT_TRUE(count) << (count ? "" : count.error().Message());
        if (!count || *count == 0) return output;
        output.append(buffer, *count);
    }
}

// Reads until the output contains text (or ends).
std::string ReadUntil(PTY& pty, std::string_view text) {
    std::string output;
    char buffer[4096];
    while (output.find(text) == std::string::npos) {
        auto count = pty.Read(buffer);
        if (!count || *count == 0) break;
        output.append(buffer, *count);
    }
    return output;
}

TEST(PTYTest, ExitCodeOfRawStatus) {
    EXPECT_EQ(ExitCode(0), 0);
    EXPECT_EQ(ExitCode(3 << 8), 3);
    EXPECT_EQ(ExitCode(255 << 8), 255);
    EXPECT_EQ(ExitCode(SIGTERM), 143);
    EXPECT_EQ(ExitCode(SIGKILL | 0x80), 137);  // with the core-dump bit
    EXPECT_EQ(ExitCode((SIGSTOP << 8) | 0x7f), -1);
}

TEST(PTYTest, InitialSize) {
    struct Case {
        int cols, rows;
        const char* size;
    };
    const Case cases[] = {{0, 0, "25 80"}, {120, 0, "25 120"}, {-5, 40, "40 80"}, {132, 43, "43 132"}};
    for (const auto& c : cases) {
        auto pty = MustStart("stty size", c.cols, c.rows);
        ASSERT_TRUE(pty);
        EXPECT_EQ(common::TrimSpace(ReadAll(*pty)), c.size) << c.cols << "x" << c.rows;
        EXPECT_EQ(pty->Wait().value_or(-99), 0);
        pty->Close();
    }
}

TEST(PTYTest, ResizeIgnoresSizesBelowOne) {
    auto pty = MustStart("sh -c 'read a; stty size; read b; stty size'", 100, 30);
    ASSERT_TRUE(pty);
    EXPECT_TRUE(pty->Resize(0, 40));
    EXPECT_TRUE(pty->Resize(100, -1));
    ASSERT_TRUE(pty->Write("\n"));
    EXPECT_NE(ReadUntil(*pty, "30 100").find("30 100"), std::string::npos);
    ASSERT_TRUE(pty->Resize(90, 33));
    ASSERT_TRUE(pty->Write("\n"));
    EXPECT_NE(ReadAll(*pty).find("33 90"), std::string::npos);
    EXPECT_EQ(pty->Wait().value_or(-99), 0);
    pty->Close();
    EXPECT_FALSE(pty->Resize(80, 25));
}

TEST(PTYTest, ExitCodes) {
    struct Case {
        const char* command;
        int code;
    };
    const Case cases[] = {
        {"true", 0},
        {"sh -c 'exit 3'", 3},
        {"sh -c 'kill -TERM $$'", 143},
        {"sh -c 'kill -KILL $$'", 137},
        {"no-such-program-here", 127},
    };
    for (const auto& c : cases) {
        auto pty = MustStart(c.command);
        ASSERT_TRUE(pty);
        ReadAll(*pty);
        EXPECT_EQ(pty->Wait().value_or(-99), c.code) << c.command;
        EXPECT_EQ(pty->Wait().value_or(-99), c.code) << "a second Wait gives the same code";
        pty->Close();
    }
}

TEST(PTYTest, TheCommandReplacesTheShell) {
    auto pty = MustStart("echo first; echo second");
    ASSERT_TRUE(pty);
    std::string output = ReadAll(*pty);
    EXPECT_EQ(output, "first\r\n");
    pty->Close();
}

TEST(PTYTest, Environment) {
    ::setenv("PTY_TEST_MARK", "inherited", 1);
    auto inherited = MustStart("printenv PTY_TEST_MARK");
    ASSERT_TRUE(inherited);
    EXPECT_EQ(ReadAll(*inherited), "inherited\r\n");
    inherited->Close();

    // Exactly the given list; the shell itself only adds PWD.
    auto exact = MustStart("env", 0, 0, std::vector<std::string>{"A=1", "B=two words"}, "/");
    ASSERT_TRUE(exact);
    EXPECT_EQ(ReadAll(*exact), "A=1\r\nB=two words\r\nPWD=/\r\n");
    exact->Close();

    auto empty = MustStart("env", 0, 0, std::vector<std::string>{}, "/");
    ASSERT_TRUE(empty);
    EXPECT_EQ(ReadAll(*empty), "PWD=/\r\n");
    empty->Close();
}

TEST(PTYTest, ChildLeadsASessionOnItsTerminalWithOnlyStandardDescriptors) {
    int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    ASSERT_GE(stray, 3);
    std::string command = "sh -c 'if test -e /proc/$$/fd/" + std::to_string(stray) +
                          "; then echo leaked; else echo clean; fi; ls /proc/$$/fd | tr \"\\n\" \" \"; echo; read x'";
    auto pty = MustStart(command);
    ::close(stray);
    ASSERT_TRUE(pty);
    std::string output = ReadUntil(*pty, "\n0 1 2");
    EXPECT_NE(output.find("clean"), std::string::npos) << output;

    // Fields after the command name: state, ppid, pgrp, session, tty_nr, tpgid.
    std::ifstream stat_file("/proc/" + std::to_string(pty->Pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent, group, session, terminal, foreground;
    fields >> state >> parent >> group >> session >> terminal >> foreground;
    EXPECT_EQ(group, pty->Pid());
    EXPECT_EQ(session, pty->Pid());
    EXPECT_NE(terminal, 0);
    EXPECT_EQ(foreground, pty->Pid());

    ASSERT_TRUE(pty->Write("\n"));
    ReadAll(*pty);
    EXPECT_EQ(pty->Wait().value_or(-99), 0);
    pty->Close();
}

// A server in this process raises its own descriptor limit; the shell still
// gets the limit the program started with.
TEST(PTYTest, TheCommandGetsTheDescriptorLimitThisProgramFound) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1000) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    rlimit lowered{1000, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    common::RaiseDescriptorLimit();
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
    auto pty = MustStart("sh -c 'ulimit -n'");
    ASSERT_TRUE(pty);
    EXPECT_EQ(common::TrimSpace(ReadAll(*pty)), "1000");
    pty->Close();
}

TEST(PTYTest, LargeOutputIsDrainedWhole) {
    auto pty = MustStart("sh -c 'head -c 300000 /dev/zero | tr \"\\0\" x'");
    ASSERT_TRUE(pty);
    std::string output = ReadAll(*pty);
    EXPECT_EQ(output.size(), 300000u);
    EXPECT_EQ(output.find_first_not_of('x'), std::string::npos);
    pty->Close();
}

// Signals this process ignores or blocks (a server commonly ignores SIGPIPE)
// must not reach the command: a shell that ignores SIGPIPE or SIGINT breaks
// pipelines and Ctrl-C.
TEST(PTYTest, TheCommandStartsWithDefaultSignalHandling) {
    struct sigaction ignore{}, old_pipe{}, old_interrupt{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_interrupt), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    auto pty = MustStart("grep -E '^Sig(Ign|Blk)' /proc/self/status");

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGINT, &old_interrupt, nullptr);
    ASSERT_TRUE(pty);
    // Signals 32 and 33 belong to the C library, which lets nobody change
    // them; whatever started this test may have left them ignored.
    constexpr uint64_t kLibraryOwned = (uint64_t{1} << 31) | (uint64_t{1} << 32);
    std::string output = ReadAll(*pty);
    unsigned long long blocked_mask = 0, ignored_mask = 0;
    ASSERT_EQ(std::sscanf(output.c_str(), "SigBlk:\t%llx\r\nSigIgn:\t%llx", &blocked_mask, &ignored_mask), 2)
        << output;
    EXPECT_EQ(blocked_mask & ~kLibraryOwned, 0u) << output;
    EXPECT_EQ(ignored_mask & ~kLibraryOwned, 0u) << output;
    pty->Close();
}

TEST(PTYTest, InputReachesTheCommand) {
    auto pty = MustStart("sh -c 'stty -echo; read line; echo \"got:$line\"'");
    ASSERT_TRUE(pty);
    auto written = pty->Write("hello\n");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 6u);
    EXPECT_NE(ReadAll(*pty).find("got:hello"), std::string::npos);
    pty->Close();
}

// The drain deadline runs from the reap, which a test cannot time from
// outside: a thread that notes the time when Wait returns may run long after
// it on a busy machine. The commands below end only after reading a line, so
// the time just before that line is written comes before the reap, and the
// end of the output must come at least the drain deadline after it.
constexpr auto kDrainDeadline = 200ms;

// A background process that ignores the hang-up keeps the terminal open after
// the command has ended: Read still ends at the drain deadline, and what the
// process wrote within it arrives first.
TEST(PTYTest, ABackgroundProcessDoesNotHoldReadPastTheDrainDeadline) {
    auto pty = MustStart("sh -c 'trap \"\" HUP; (sleep 0.05; echo late; exec sleep 30) & echo started; read line'");
    ASSERT_TRUE(pty);
    std::thread waiter([&] { EXPECT_EQ(pty->Wait().value_or(-99), 0); });
    const Clock::time_point before_reap = Clock::now();
    ASSERT_TRUE(pty->Write("\n"));
    std::string output = ReadAll(*pty);
    Clock::time_point ended = Clock::now();
    waiter.join();
    EXPECT_NE(output.find("started"), std::string::npos) << output;
    EXPECT_NE(output.find("late"), std::string::npos) << output;
    EXPECT_GE(ended - before_reap, kDrainDeadline);
    EXPECT_LT(ended - before_reap, 1s);
    char buffer[16];
    EXPECT_EQ(pty->Read(buffer).value_or(99), 0u) << "later reads end at once too";
    pty->Close();
    // The sleep kept the group; end it here.
    ::kill(-pty->Pid(), SIGKILL);
}

// A read that does not wait takes only what is there: nothing while the
// command is quiet (told apart from the end of the output), then its answer
// once it has written one.
TEST(PTYTest, ReadNowTakesOnlyWhatIsThere) {
    auto pty = MustStart("sh -c 'stty -echo; echo ready; read line; echo \"got:$line\"; sleep 30'");
    ASSERT_TRUE(pty);
    ReadUntil(*pty, "ready");
    char buffer[4096];
    auto begin = Clock::now();
    auto nothing = pty->ReadNow(buffer);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
    EXPECT_LT(Clock::now() - begin, 100ms);
    ASSERT_TRUE(pty->Write("x\n"));
    std::string output;
    while (output.find("got:x") == std::string::npos && Clock::now() - begin < 5s) {
        auto count = pty->ReadNow(buffer);
        ASSERT_TRUE(count) << count.error().Message();
        ASSERT_NE(*count, 0u) << "the output is not over";
        if (*count) output.append(buffer, **count);
        if (!*count) std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(output.find("got:x"), std::string::npos) << output;
    pty->Close();
    pty->Wait();
}

// A reader that never waits learns of the end of the output as one that
// does: when the command ends, and at the drain deadline when a background
// process still holds the terminal without writing.
TEST(PTYTest, ReadNowTellsTheEndOfTheOutput) {
    struct Case {
        std::string name;
        std::string command;
        std::chrono::milliseconds earliest;  // after the line that ends the command (0: it ends by itself)
    };
    const std::vector<Case> cases = {
        {"command ends", "sh -c 'echo bye'", 0ms},
        {"background holder", "sh -c 'trap \"\" HUP; (exec sleep 30) & echo started; read line'", kDrainDeadline},
    };
    for (const auto& test : cases) {
        auto pty = MustStart(test.command);
        ASSERT_TRUE(pty) << test.name;
        std::thread waiter([&] { (void)pty->Wait(); });
        char buffer[4096];
        std::optional<size_t> count;
        auto begin = Clock::now();
        if (test.earliest > 0ms) {
            ASSERT_TRUE(pty->Write("\n")) << test.name;
        }
        while (Clock::now() - begin < 5s) {
            auto read = pty->ReadNow(buffer);
            ASSERT_TRUE(read) << test.name << ": " << read.error().Message();
            count = *read;
            if (count == 0u) break;
            if (!count) std::this_thread::sleep_for(1ms);
        }
        Clock::time_point ended = Clock::now();
        waiter.join();
        EXPECT_EQ(count, 0u) << test.name;
        if (test.earliest > 0ms) {
            EXPECT_GE(ended - begin, test.earliest) << test.name;
        }
        EXPECT_LT(ended - begin, 1s) << test.name;
        pty->Close();
        ::kill(-pty->Pid(), SIGKILL);
    }
}

// A write that does not wait takes what the terminal holds for a command
// that does not read, and no more; once closed, it fails.
TEST(PTYTest, WriteNowTakesOnlyWhatFits) {
    auto pty = MustStart("sh -c 'stty raw -echo; echo ready; exec sleep 30'");
    ASSERT_TRUE(pty);
    ReadUntil(*pty, "ready");
    const std::string input(1 << 20, 'k');
    auto begin = Clock::now();
    auto written = pty->WriteNow(input);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_GT(*written, 0u);
    EXPECT_LT(*written, input.size());
    // The kernel moves input on to the command's side in the background, so
    // a later write may find a little room again; as the command reads none,
    // the terminal fills up for good within a few writes.
    size_t total = *written;
    size_t more = 1;
    for (int i = 0; i < 100 && more != 0; ++i) {
        auto taken = pty->WriteNow(input);
        ASSERT_TRUE(taken);
        more = *taken;
        total += more;
    }
    EXPECT_EQ(more, 0u) << "the terminal never filled up";
    EXPECT_LT(total, input.size());
    EXPECT_LT(Clock::now() - begin, 1s);
    pty->Close();
    EXPECT_FALSE(pty->WriteNow("x"));
    pty->Wait();
}

TEST(PTYTest, CloseHangsUpTheCommand) {
    auto pty = MustStart("sh -c 'echo ready; sleep 30'");
    ASSERT_TRUE(pty);
    ReadUntil(*pty, "ready");
    auto begin = Clock::now();
    pty->Close();
    EXPECT_EQ(pty->Wait().value_or(-99), 128 + SIGHUP);
    EXPECT_LT(Clock::now() - begin, 1500ms);
}

TEST(PTYTest, ACommandIgnoringTheHangUpIsKilledAfterTwoSeconds) {
    auto pty = MustStart("sh -c 'trap \"\" HUP; echo ready; while :; do sleep 1; done'");
    ASSERT_TRUE(pty);
    ReadUntil(*pty, "ready");
    auto begin = Clock::now();
    pty->Close();
    EXPECT_EQ(pty->Wait().value_or(-99), 137);
    auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 4s);
}

TEST(PTYTest, CloseWakesABlockedReaderAndWriter) {
    auto pty = MustStart("sh -c 'stty -echo; sleep 30'");
    ASSERT_TRUE(pty);
    std::optional<common::Result<size_t>> read_result;
    std::thread reader([&] {
        char buffer[64];
        // The first read may see nothing or a stray byte; keep reading until the end.
        while (true) {
            auto count = pty->Read(buffer);
            if (!count || *count == 0) {
                read_result = count;
                return;
            }
        }
    });
    // Nobody reads the input, so the writer blocks once the terminal's buffer is full.
    std::optional<bool> write_failed;
    std::thread writer([&] {
        std::string block(1 << 16, 'a');
        while (true) {
            if (!pty->Write(block)) {
                write_failed = true;
                return;
            }
        }
    });
    std::this_thread::sleep_for(200ms);
    auto begin = Clock::now();
    pty->Close();
    reader.join();
    writer.join();
    EXPECT_LT(Clock::now() - begin, 1s);
    ASSERT_TRUE(read_result.has_value());
    ASSERT_TRUE(*read_result);
    EXPECT_EQ(**read_result, 0u);
    EXPECT_EQ(write_failed, true);
    pty->Wait();
}

TEST(PTYTest, CloseTwiceAndUseAfterClose) {
    auto pty = MustStart("sleep 30");
    ASSERT_TRUE(pty);
    pty->Close();
    pty->Close();
    char buffer[16];
    auto count = pty->Read(buffer);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(pty->ReadNow(buffer).value_or(99), 0u);
    EXPECT_FALSE(pty->Write("x"));
    EXPECT_EQ(pty->Wait().value_or(-99), 128 + SIGHUP);
}

TEST(PTYTest, StartFailuresLeaveNothingOpen) {
    int before = CountDescriptors();
    auto missing = Start("true", "/no/such/folder", std::nullopt, 0, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "pty: starting \"true\": chdir /no/such/folder: No such file or directory");
    auto bad_environment = Start("true", "", std::vector<std::string>{std::string("A=\0b", 4)}, 0, 0);
    ASSERT_FALSE(bad_environment);
    EXPECT_EQ(bad_environment.error().Message().rfind("pty: starting \"true\": ", 0), 0u);
    EXPECT_EQ(CountDescriptors(), before);
}

TEST(PTYTest, NoDescriptorsLeak) {
    int before = CountDescriptors();
    for (int round = 0; round < 5; ++round) {
        auto pty = MustStart("sh -c 'echo out; exit 1'");
        ASSERT_TRUE(pty);
        ReadAll(*pty);
        EXPECT_EQ(pty->Wait().value_or(-99), 1);
        pty->Close();
        auto closed_early = MustStart("sleep 30");
        ASSERT_TRUE(closed_early);
        closed_early->Close();
        closed_early->Wait();
    }
    EXPECT_EQ(CountDescriptors(), before);
}

}  // namespace
}  // namespace quilloven::pty
