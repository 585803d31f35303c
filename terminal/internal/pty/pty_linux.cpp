// The pseudo-terminal on Linux: the master is non-blocking and read through
// poll(2) together with two helper descriptors, an eventfd raised by Close
// and a timerfd that fires at the drain deadline, so a waiting Read or Write
// can always be ended. The master is closed only once no thread is inside a
// system call on it, so its number can never be reused under a reader.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/self.hpp"
#include "common/text.hpp"
#include "pty/pty.hpp"

namespace quilloven::pty {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using Clock = std::chrono::steady_clock;

constexpr auto kDrainDeadline = std::chrono::milliseconds(200);
constexpr auto kKillDelay = std::chrono::seconds(2);

// What the child reports through its error pipe when it cannot exec.
enum class ChildStage : int { kSession = 1, kControllingTerminal, kDescriptors, kDirectory, kExec };

struct ChildFailure {
    ChildStage stage;
    int error;
};

using common::Descriptor;

// Keeps a descriptor out of 0-2, so the child's dup2 onto them cannot clobber it.
Status MoveAboveStandard(Descriptor& descriptor) {
    if (descriptor.Get() > 2) return {};
    int moved = ::fcntl(descriptor.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(common::LastSystemError("fcntl"));
    descriptor.Reset(moved);
    return {};
}

// State shared by the PTY object, its wait task and its kill task.
struct Session {
    pid_t pid = -1;

    std::mutex mutex;
    int master = -1;
    int wake = -1;   // eventfd, readable once Close was called
    int timer = -1;  // timerfd, readable once the drain deadline has passed
    int in_flight = 0;
    bool closed = false;
    bool descriptors_closed = false;
    bool ended = false;  // the child has ended: its group is no longer signalled

    std::atomic<int64_t> deadline{0};  // drain deadline, Clock ticks; 0 = none

    std::condition_variable done_changed;
    bool done = false;
    int exit_code = 0;
    std::optional<Error> wait_error;

    ~Session() { CloseDescriptors(); }

    // Enters a system call on the descriptors; false once closed.
    bool Enter() {
        std::lock_guard lock(mutex);
        if (closed) return false;
        ++in_flight;
        return true;
    }
    void Leave() {
        std::lock_guard lock(mutex);
        if (--in_flight == 0 && closed) CloseDescriptors();
    }
    // With mutex held, or from the destructor.
    void CloseDescriptors() {
        if (descriptors_closed) return;
        descriptors_closed = true;
        for (int* descriptor : {&master, &wake, &timer}) {
            if (*descriptor >= 0) ::close(*descriptor);
            *descriptor = -1;
        }
    }

    bool DeadlinePassed() const {
        int64_t at = deadline.load();
        return at != 0 && Clock::now().time_since_epoch().count() >= at;
    }

    void WaitDone() {
        std::unique_lock lock(mutex);
        done_changed.wait(lock, [&] { return done; });
    }
};

class InFlight {
public:
    explicit InFlight(Session& session) : session_(session), entered_(session.Enter()) {}
    ~InFlight() {
        if (entered_) session_.Leave();
    }
    bool Entered() const { return entered_; }

private:
    Session& session_;
    bool entered_;
};

Error ClosedError(std::string_view operation) {
    return Error(fmt::format("{} /dev/ptmx: file already closed", operation));
}

// Waits for the child, records its code, starts the drain deadline and
// raises done.
void WaitForChild(std::shared_ptr<Session> session) {
    siginfo_t info{};
    int result;
    do {
        // Wait without reaping first: while the child is a zombie its pid
        // (and so its group's id) cannot be reused, so the kill task may still
        // signal the group until `ended` is set.
        result = ::waitid(P_PID, static_cast<id_t>(session->pid), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    int wait_errno = result == 0 ? 0 : errno;
    {
        std::lock_guard lock(session->mutex);
        session->ended = true;
    }
    int status = 0;
    if (wait_errno == 0) {
        pid_t reaped;
        do {
            reaped = ::waitpid(session->pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) wait_errno = errno;
    }

    std::lock_guard lock(session->mutex);
    if (wait_errno != 0) {
        session->wait_error = common::SystemError("wait", wait_errno);
    } else {
        session->exit_code = ExitCode(status);
    }
    auto deadline = Clock::now() + kDrainDeadline;
    session->deadline.store(deadline.time_since_epoch().count());
    if (!session->descriptors_closed) {
        itimerspec timer{};
        timer.it_value.tv_nsec = std::chrono::nanoseconds(kDrainDeadline).count();
        ::timerfd_settime(session->timer, 0, &timer, nullptr);
    }
    session->done = true;
    session->done_changed.notify_all();
}

// Kills the child's process group unless it ends within the kill delay.
void KillUnlessDone(std::shared_ptr<Session> session) {
    std::unique_lock lock(session->mutex);
    if (session->done_changed.wait_for(lock, kKillDelay, [&] { return session->done; })) return;
    if (!session->ended && session->pid > 1) ::kill(-session->pid, SIGKILL);
}

class UnixPTY final : public PTY {
public:
    explicit UnixPTY(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    ~UnixPTY() override { Close(); }

    void Close() override {
        {
            std::lock_guard lock(session_->mutex);
            if (session_->closed) return;
            session_->closed = true;
            if (session_->in_flight == 0) {
                session_->CloseDescriptors();
            } else {
                uint64_t one = 1;
                [[maybe_unused]] ssize_t written = ::write(session_->wake, &one, sizeof one);
            }
        }
        try {
            std::thread(KillUnlessDone, session_).detach();
        } catch (const std::system_error&) {
            // Without a thread, kill at once rather than leave the group behind.
            std::lock_guard lock(session_->mutex);
            if (!session_->ended) ::kill(-session_->pid, SIGKILL);
        }
    }

    pid_t Pid() const override { return session_->pid; }

    Result<size_t> Read(std::span<char> buffer) override {
        InFlight call(*session_);
        if (!call.Entered()) return 0;
        while (true) {
            if (session_->DeadlinePassed()) return 0;
            ssize_t count = ::read(session_->master, buffer.data(), buffer.size());
            if (count >= 0) return static_cast<size_t>(count);
            if (errno == EINTR) continue;
            // EIO: no process holds the terminal any longer.
            if (errno == EIO) return 0;
            if (errno != EAGAIN) return Fail(common::LastSystemError("read /dev/ptmx"));
            pollfd descriptors[] = {{session_->master, POLLIN, 0}, {session_->wake, POLLIN, 0},
                                    {session_->timer, POLLIN, 0}};
            if (::poll(descriptors, 3, -1) < 0 && errno != EINTR) {
                return Fail(common::LastSystemError("poll /dev/ptmx"));
            }
            if (descriptors[1].revents & POLLIN) return 0;
        }
    }

    Result<std::optional<size_t>> ReadNow(std::span<char> buffer) override {
        InFlight call(*session_);
        if (!call.Entered() || session_->DeadlinePassed()) return size_t{0};
        while (true) {
            ssize_t count = ::read(session_->master, buffer.data(), buffer.size());
            if (count >= 0) return static_cast<size_t>(count);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return std::nullopt;
            if (errno == EIO) return size_t{0};
            return Fail(common::LastSystemError("read /dev/ptmx"));
        }
    }

    Status Resize(int cols, int rows) override {
        if (cols < 1 || rows < 1) return {};
        InFlight call(*session_);
        if (!call.Entered()) return Fail(ClosedError("ioctl"));
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(cols);
        if (::ioctl(session_->master, TIOCSWINSZ, &size) != 0) return Fail(common::LastSystemError("ioctl /dev/ptmx"));
        return {};
    }

    Result<int> Wait() override {
        session_->WaitDone();
        if (session_->wait_error) return Fail(*session_->wait_error);
        return session_->exit_code;
    }

    Result<size_t> WriteNow(std::string_view data) override {
        InFlight call(*session_);
        if (!call.Entered()) return Fail(ClosedError("write"));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t count = ::write(session_->master, data.data() + done, data.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno != EAGAIN) return Fail(common::LastSystemError("write /dev/ptmx"));
            break;
        }
        return done;
    }

    Result<size_t> Write(std::string_view data) override {
        InFlight call(*session_);
        if (!call.Entered()) return Fail(ClosedError("write"));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t count = ::write(session_->master, data.data() + done, data.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno != EAGAIN) return Fail(common::LastSystemError("write /dev/ptmx"));
            pollfd descriptors[] = {{session_->master, POLLOUT, 0}, {session_->wake, POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0 && errno != EINTR) {
                return Fail(common::LastSystemError("poll /dev/ptmx"));
            }
            if (descriptors[1].revents & POLLIN) return Fail(ClosedError("write"));
        }
        return done;
    }

private:
    std::shared_ptr<Session> session_;
};

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildPlan {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string dir;
    int slave = -1;
    int report = -1;  // write end of the error pipe
    int max_descriptor = 1024;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
    auto fail = [&](ChildStage stage) {
        ChildFailure failure{stage, errno};
        [[maybe_unused]] ssize_t written = ::write(plan.report, &failure, sizeof failure);
        ::_exit(127);
    };

    // Default dispositions for every signal (ignored ones would otherwise
    // survive the exec), then the mask the parent blocked before fork.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        ::sigaction(number, &action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (::setsid() < 0) fail(ChildStage::kSession);
    if (::ioctl(plan.slave, TIOCSCTTY, 0) != 0) fail(ChildStage::kControllingTerminal);
    for (int target = 0; target < 3; ++target) {
        if (::dup2(plan.slave, target) < 0) fail(ChildStage::kDescriptors);
    }
    // Nothing above 2 survives the exec (the error pipe stays open until then).
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int descriptor = 3; descriptor < plan.max_descriptor; ++descriptor) {
            ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        }
    }
    if (!plan.dir.empty() && ::chdir(plan.dir.c_str()) != 0) fail(ChildStage::kDirectory);
    // The shell gets the descriptor limit this program started with, not
    // the one its server raised.
    common::RestoreDescriptorLimitInChild();
    ::execve("/bin/sh", plan.argv.data(), plan.envp.data());
    fail(ChildStage::kExec);
    ::_exit(127);
}

Error ChildError(const ChildFailure& failure, const ChildPlan& plan) {
    switch (failure.stage) {
        case ChildStage::kSession: return common::SystemError("setsid", failure.error);
        case ChildStage::kControllingTerminal: return common::SystemError("setctty", failure.error);
        case ChildStage::kDescriptors: return common::SystemError("dup2", failure.error);
        case ChildStage::kDirectory: return common::SystemError(fmt::format("chdir {}", plan.dir), failure.error);
        case ChildStage::kExec: break;
    }
    return common::SystemError("fork/exec /bin/sh", failure.error);
}

bool HasNul(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        if (text.find('\0') != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<PTY>> Start(std::string_view command_line, const std::string& dir,
                                   const std::optional<std::vector<std::string>>& environment, int cols, int rows) {
    // The pair: master from /dev/ptmx, close-on-exec and non-blocking.
    Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.Get() < 0) return Fail(common::Wrap("pty: open", common::LastSystemError("open /dev/ptmx")));
    char slave_name[128];
    if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), slave_name, sizeof slave_name) != 0) {
        return Fail(common::Wrap("pty: open", common::LastSystemError("unlockpt")));
    }
    Descriptor slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.Get() < 0) {
        return Fail(common::Wrap("pty: open", common::LastSystemError(fmt::format("open {}", slave_name))));
    }

    int flags = ::fcntl(master.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return Fail(common::Wrap("pty: master", common::LastSystemError("fcntl")));
    }
    Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Descriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (wake.Get() < 0 || timer.Get() < 0) {
        return Fail(common::Wrap("pty: master", common::LastSystemError("poller")));
    }

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows > 0 ? rows : 25);
    size.ws_col = static_cast<unsigned short>(cols > 0 ? cols : 80);
    if (::ioctl(master.Get(), TIOCSWINSZ, &size) != 0) {
        return Fail(common::Wrap("pty: setting size", common::LastSystemError("ioctl")));
    }

    const std::string quoted = common::Quote(command_line);
    auto starting_error = [&](const Error& cause) { return Fail(common::Wrapf(cause, "pty: starting {}", quoted)); };

    ChildPlan plan;
    plan.arguments = {"/bin/sh", "-c", "exec " + std::string(command_line)};
    plan.environment = environment ? *environment : common::CurrentEnvironment();
    plan.dir = dir;
    if (HasNul(plan.arguments) || HasNul(plan.environment) || dir.find('\0') != std::string::npos) {
        return starting_error(common::SystemError("exec", EINVAL));
    }
    for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    for (auto& entry : plan.environment) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    if (long limit = ::sysconf(_SC_OPEN_MAX); limit > 0) plan.max_descriptor = static_cast<int>(limit);

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return starting_error(common::LastSystemError("pipe"));
    Descriptor report_read(report_pipe[0]);
    Descriptor report_write(report_pipe[1]);
    if (auto moved = MoveAboveStandard(slave); !moved) return starting_error(moved.error());
    if (auto moved = MoveAboveStandard(report_write); !moved) return starting_error(moved.error());
    plan.slave = slave.Get();
    plan.report = report_write.Get();

    // Signals stay blocked across fork so that no handler of this process
    // runs in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) RunChild(plan);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return starting_error(common::SystemError("fork", fork_errno));

    // The slave belongs to the child alone from now on.
    slave.Reset();
    report_write.Reset();
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_read.Get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return starting_error(ChildError(failure, plan));
    }

    auto session = std::make_shared<Session>();
    session->pid = pid;
    session->master = master.Release();
    session->wake = wake.Release();
    session->timer = timer.Release();
    try {
        std::thread(WaitForChild, session).detach();
    } catch (const std::system_error& error) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return starting_error(Error(error.what()));
    }
    return std::unique_ptr<PTY>(std::make_unique<UnixPTY>(std::move(session)));
}

}  // namespace quilloven::pty
