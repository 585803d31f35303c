/*
 * Starts child processes with their output sent to a log, records them in pid files, and later
 * checks or stops them through those files. A pid file line holds pid, start time and port. The
 * start time is compared with the live process before a signal is sent, so that a pid the system
 * has handed out again is left alone. Start writes a pid file through WritePIDs; KillTracked reads
 * it back, stops each entry and removes the file only when no failure is left. The stop functions
 * share one adjustable grace period. BeginLog has to run before Start, and Start must then append,
 * or the line it wrote is truncated away.
 */
#include "proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "proc/internal.hpp"
#include "proc/platform.hpp"

namespace tamberlode::proc {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
namespace path = common::path;

namespace {

// 5 MiB, 5242880 bytes. BeginLog rotates only above this size, so a log of exactly 5242880 bytes
// stays in place.
constexpr off_t kLogRotationSize = 5 * 1024 * 1024;
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);
// Upper limit of the wait after SIGKILL, so that a process stuck in the kernel cannot block the
// stop forever.
constexpr auto kKilledExitWait = std::chrono::seconds(5);

// Milliseconds between SIGTERM and SIGKILL, 10 seconds unless SetGentleStopGrace changes it.
// Atomic because a stop may read it on one thread while another sets it.
std::atomic<int64_t> gentle_stop_grace_ms{10000};

using common::Descriptor;

// The folder part of a log path: up to its last slash or backslash, the
// current folder when there is none.
std::string LogFolder(const std::string& log_file) {
    size_t cut = log_file.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    // For "/a.log" the cut is at 0 and the substring would be empty, so the root is returned
    // explicitly.
    if (cut == 0) return "/";
    return log_file.substr(0, cut);
}

Status CreateLogFolder(const std::string& log_file) {
    if (auto made = common::MkdirPrivate(LogFolder(log_file)); !made) {
        return Fail(common::Wrap("creating log dir", made.error()));
    }
    return {};
}

// Hands the caller an open descriptor that it must close. The mode 0600 applies only when the file
// is created; an existing log keeps its permissions.
Result<int> openLog(const std::string& log_file, bool append) {
    if (append) {
        // With O_APPEND the kernel moves each write to the current end, so a child and a separate
        // writer on the same log do not overwrite each other.
        int descriptor = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            return Fail(common::Wrapf(common::LastSystemError("open " + log_file), "opening log file {}", log_file));
        }
        common::CloseToOthers(descriptor);
        return descriptor;
    }
    int descriptor = ::open(log_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return Fail(common::Wrapf(common::LastSystemError("open " + log_file), "creating log file {}", log_file));
    }
    common::CloseToOthers(descriptor);
    return descriptor;
}

// Puts the marker before the ending: "web.log" becomes "web.old.log", while "web.txt" becomes
// "web.txt.old.log".
std::string RotationPath(const std::string& log_file) {
    constexpr std::string_view kEnding = ".log";
    if (log_file.ends_with(kEnding)) return log_file.substr(0, log_file.size() - kEnding.size()) + ".old.log";
    return log_file + ".old.log";
}

// A decimal integer with an optional sign, in the range of T.
template <typename T>
Result<T> ParseInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto invalid = [&](std::string_view reason) {
        return Fail(Errorf("parsing {}: {}", common::Quote(text), reason));
    };
    if (digits.empty()) return invalid("invalid syntax");
    uint64_t magnitude = 0;
    // The sign is already removed and the target is unsigned, so a second sign as in "+-5" stops
    // the parse and is reported as invalid syntax.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // An out-of-range number passes here if it consists of digits to the end, so that it gets its
    // own message below; "99999999999999999999x" is still a syntax error.
    if (end != digits.data() + digits.size() || (error != std::errc() && error != std::errc::result_out_of_range)) {
        return invalid("invalid syntax");
    }
    // The negative side reaches one further: for a 32-bit int the limit is 2147483647, or
    // 2147483648 after a minus sign.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (error == std::errc::result_out_of_range || magnitude > limit) return invalid("value out of range");
    // Subtracting 1 before the negation and again after it avoids overflow at the minimum:
    // magnitude 2147483648 gives -2147483647 - 1. For "-0" the unsigned wrap converts to -1, and
    // the result is 0.
    if (negative) return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
    return static_cast<T>(magnitude);
}

// The live start time of pid, 0 when the system cannot report it.
int64_t LiveStartTime(int pid) {
    auto state = platform::ReadProcessState(pid);
    return state ? state->start_time : 0;
}

// True when the recorded start time is known and the pid now belongs to a
// process that started at another time.
bool PIDReused(int pid, int64_t start_time) {
    if (start_time == 0) return false;
    auto state = platform::ReadProcessState(pid);
    // An unreadable state counts as not reused, so the callers go on to signal the pid.
    return state && state->start_time != start_time;
}

// Maps ESRCH to ErrProcessDone, the same error killProcess returns when the pid has already gone.
Error KillError(int number) {
    if (number == ESRCH) return Error(ErrProcessDone);
    return common::SystemError("kill", number);
}

// SIGKILL to the group the pid leads, or to the pid alone when it leads none.
Status killProcess(int pid) {
    const pid_t group = ::getpgid(pid);
    // A pid inside another process's group is signalled alone; signalling that group would hit
    // processes that do not belong to it.
    if (group >= 0 && group != pid) {
        if (::kill(pid, SIGKILL) != 0) return Fail(KillError(errno));
        return {};
    }
    // Also reached when getpgid failed: the leader may be gone while members of its group still
    // run. ESRCH then only means that the group is empty too.
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return Fail(KillError(errno));
    if (group < 0) return Fail(ErrProcessDone);
    return {};
}

// SIGTERM to the group (or the pid alone), a grace period to exit, then
// SIGKILL. For services that must get the chance to write their data.
Status stopGently(int pid, int64_t start_time) {
    // A reused pid counts as a successful stop, since the recorded process no longer exists.
    if (pid <= 1 || PIDReused(pid, start_time)) return {};
    // Looked up before SIGTERM, because once the leader has exited and been collected getpgid can
    // no longer answer.
    const pid_t group = ::getpgid(pid);
    const bool leads_group = group == pid;
    if (::kill(leads_group ? -pid : pid, SIGTERM) != 0) return killProcess(pid);
    // The grace period is read once, so a later change does not affect a stop already waiting. The
    // steady clock keeps the deadline independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gentle_stop_grace_ms.load());
    while (IsAlive(pid, start_time)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // A killed service still holds its ports and files until it has
            // left (handing back a large buffer pool takes a moment): a start
            // right after the stop must not find them taken.
            Status killed = killProcess(pid);
            // The wait ends early once the process is gone. The result is that of the SIGKILL,
            // even if the process is still there when the time runs out.
            const auto gone_by = std::chrono::steady_clock::now() + kKilledExitWait;
            while (IsAlive(pid, start_time) && std::chrono::steady_clock::now() < gone_by) {
                std::this_thread::sleep_for(kStopPollInterval);
            }
            return killed;
        }
        std::this_thread::sleep_for(kStopPollInterval);
    }
    // While members of the group remain, the pid cannot be reused, so the
    // group still means this service's processes only.
    if (leads_group && ::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
    return {};
}

// Compares the exact file name without its folder; a pid file with any other name is stopped with
// SIGKILL at once.
bool StopsGently(const std::string& pid_file) {
    const std::string name = path::Base(pid_file);
    return name == "mariadb.pid" || name == "redis.pid" || name == "mailpit.pid";
}

}  // namespace

// Returns the child's pid without waiting for it to become ready. With append false the log is
// emptied first; with an empty log_file no log is opened, and with an empty pid_file nothing is
// recorded.
Result<pid_t> Start(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& pid_file, const std::string& log_file, bool append,
                    const common::Environment& extra_environment, std::optional<mode_t> umask) {
    Descriptor log;
    if (!log_file.empty()) {
        TRY(CreateLogFolder(log_file));
        log.Reset(TRY(openLog(log_file, append)));
    }
    common::SpawnOptions options;
    options.argv.reserve(arguments.size() + 1);
    // By convention argv[0] is the program itself, so the caller's arguments start at argv[1].
    options.argv.push_back(executable);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    if (!extra_environment.empty()) {
        options.environment = common::MergeEnvironment(common::CurrentEnvironment(), extra_environment);
    }
    options.stdin_fd = -1;
    options.stdout_fd = log.Get();
    options.stderr_fd = log.Get();
    // A process in its own session also leads its own group, which lets killProcess and stopGently
    // reach its children through the negative pid.
    options.new_session = true;
    options.umask = umask;
    auto spawned = common::Spawn(options);
    if (!spawned) return Fail(common::Wrapf(spawned.error(), "starting {}", executable));
    const pid_t pid = *spawned;

    // Collect the exit status whenever the child ends, so that no defunct
    // process stays behind while the control panel runs.
    std::thread([pid] {
        // The pid is captured by value because this detached thread outlives the call. waitpid is
        // repeated only when a signal interrupted it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();

    if (!pid_file.empty()) {
        // A child that could not be recorded is killed, since KillTracked would never find it. The
        // start time is left at 0 here, and WritePIDs looks it up.
        if (auto written = WritePIDs(pid_file, {Tracked{.pid = pid}}); !written) {
            ::kill(pid, SIGKILL);
            return Fail(written.error());
        }
    }
    return pid;
}

// Rotates an oversized log and appends a start line. The rename comes before the open, because an
// open descriptor would follow the renamed file.
Status BeginLog(const std::string& log_file) {
    if (log_file.empty()) return {};
    TRY(CreateLogFolder(log_file));
    struct stat info{};
    if (::stat(log_file.c_str(), &info) == 0 && info.st_size > kLogRotationSize) {
        // Only one old generation is kept; a failed rotation never fails the start.
        const std::string old = RotationPath(log_file);
        ::unlink(old.c_str());
        ::rename(log_file.c_str(), old.c_str());
    }
    Descriptor log(TRY(openLog(log_file, true)));
    const std::string line =
        fmt::format("--- Tamberlode: started {} ---\n", common::FormatLocalDateTime(std::chrono::system_clock::now()));
    auto written = common::WriteAll(log.Get(), line, "write " + log_file);
    if (written) written = log.Close("close " + log_file);
    if (!written) return Fail(common::Wrapf(written.error(), "writing log file {}", log_file));
    return {};
}

// Replaces the whole file, so entries must hold every process that is to stay tracked.
Status WritePIDs(const std::string& pid_file, const std::vector<Tracked>& entries) {
    if (auto made = common::MkdirPrivate(path::Dir(pid_file)); !made) {
        return Fail(common::Wrap("creating pid dir", made.error()));
    }
    std::string text;
    for (const auto& entry : entries) {
        // A start time of 0 is looked up now, while the process should still be running. If the
        // lookup fails, 0 is stored and later checks rely on the pid alone.
        int64_t start_time = entry.start_time != 0 ? entry.start_time : LiveStartTime(entry.pid);
        text += fmt::format("{},{},{}\n", entry.pid, start_time, entry.port);
    }
    auto fail = [&](const Error& cause) { return Fail(common::Wrapf(cause, "writing pid file {}", pid_file)); };
    Descriptor file(::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.Get() < 0) return fail(common::LastSystemError("open " + pid_file));
    if (auto written = common::WriteAll(file.Get(), text, "write " + pid_file); !written) return fail(written.error());
    // Closing is checked as well, because some file systems report a failed write only then.
    if (auto closed = file.Close("close " + pid_file); !closed) return fail(closed.error());
    return {};
}

// A missing file gives empty content, not an error. For example, "812,5300000,8080" gives pid 812,
// start time 5300000 and port 8080, while a bare "812" leaves the other two at 0.
Result<PIDFileContent> ReadPIDs(const std::string& pid_file) {
    auto text = common::ReadFile(pid_file);
    if (!text) {
        if (common::IsNotExist(text.error())) return PIDFileContent{};
        return Fail(common::Wrapf(text.error(), "reading pid file {}", pid_file));
    }
    PIDFileContent content;
    for (const auto& raw_line : common::Split(*text, '\n')) {
        std::string_view line = common::TrimSpace(raw_line);
        if (line.empty()) continue;
        auto fields = common::Split(line, ',');
        auto pid = ParseInteger<int>(fields[0]);
        // An unreadable pid fails the whole file, whereas a bad start time or port only falls back
        // to 0.
        if (!pid) return Fail(common::Wrapf(pid.error(), "pid file {} is corrupt", pid_file));
        Tracked entry{.pid = *pid};
        if (fields.size() > 1) entry.start_time = ParseInteger<int64_t>(fields[1]).value_or(0);
        if (fields.size() > 2) entry.port = ParseInteger<int>(fields[2]).value_or(0);
        // Pid 1 and below are never ours to signal (-1 would mean every
        // process): such a hand-edited entry is ignored.
        if (entry.pid <= 1) continue;
        content.entries.push_back(entry);
    }
    // Stays false for a file that exists but holds no usable entry.
    content.found = !content.entries.empty();
    return content;
}

Result<FirstPID> ReadPID(const std::string& pid_file) {
    PIDFileContent content = TRY(ReadPIDs(pid_file));
    if (content.entries.empty()) return FirstPID{};
    const Tracked& first = content.entries.front();
    return FirstPID{.pid = first.pid, .start_time = first.start_time, .found = true};
}

// Signal 0 delivers nothing and only tests the pid. It also succeeds for a zombie, hence the state
// check; if the state cannot be read, the answer rests on the signal alone.
bool IsAlive(int pid, int64_t start_time) {
    if (pid <= 1 || ::kill(pid, 0) != 0) return false;
    auto state = platform::ReadProcessState(pid);
    if (state && state->zombie) return false;
    if (start_time != 0 && state) return state->start_time == start_time;
    return true;
}

Status Kill(int pid, int64_t start_time) {
    if (pid <= 1 || PIDReused(pid, start_time)) return {};
    return killProcess(pid);
}

// An unreadable or corrupt pid file returns here before anything is signalled.
Status KillTracked(const std::string& pid_file) {
    PIDFileContent content = TRY(ReadPIDs(pid_file));
    const bool gently = StopsGently(pid_file);
    std::optional<Error> first_failure;
    for (const auto& entry : content.entries) {
        auto killed = gently ? stopGently(entry.pid, entry.start_time) : Kill(entry.pid, entry.start_time);
        // A failed kill counts only if the process is still alive, so one that had already exited
        // does not block the removal. The loop goes on after a failure and keeps the first error.
        if (killed || first_failure || !IsAlive(entry.pid, entry.start_time)) continue;
        first_failure = common::Wrapf(killed.error(), "killing pid {} from {}", entry.pid, pid_file);
    }
    // The pid file stays in place after a failure, so that a later call can try again.
    if (first_failure) return Fail(*first_failure);
    if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
        return Fail(common::Wrapf(common::LastSystemError("remove " + pid_file), "removing pid file {}", pid_file));
    }
    return {};
}

// A missing folder means nothing is tracked and counts as success. One failing pid file does not
// stop the others from being handled; the first error is returned at the end.
Status KillAllTracked(const std::string& folder) {
    auto entries = internal::ReadFolder(folder);
    if (!entries) {
        if (common::IsNotExist(entries.error())) return {};
        return Fail(common::Wrapf(entries.error(), "reading pid dir {}", folder));
    }
    std::optional<Error> first_failure;
    for (const auto& entry : *entries) {
        if (entry.directory || !entry.name.ends_with(".pid")) continue;
        auto killed = KillTracked(path::Join(folder, entry.name));
        if (!killed && !first_failure) first_failure = killed.error();
    }
    if (first_failure) return Fail(*first_failure);
    return {};
}

void ensureSymlink(const std::string& link, const std::string& target) {
    struct stat info{};
    // lstat looks at the link itself, so a link whose target is missing is still found and
    // replaced. A real file or folder at this path is left untouched.
    if (::lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) return;
        if (auto current = internal::ReadLink(link); current && *current == target) return;
        ::unlink(link.c_str());
    }
    (void)common::MkdirAll(path::Dir(link), 0755);
    // Failures other than an interruption end the loop silently; the caller is not told whether
    // the link exists.
    while (::symlink(target.c_str(), link.c_str()) != 0 && errno == EINTR) {
    }
}

void SetGentleStopGrace(std::chrono::milliseconds grace) { gentle_stop_grace_ms.store(grace.count()); }

}  // namespace tamberlode::proc
