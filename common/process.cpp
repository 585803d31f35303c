#include "common/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

extern char** environ;

namespace common {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { CloseBoth(); }
    void CloseBoth() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

Status MakePipe(Pipe& pipe) {
    int descriptors[2];
    if (::pipe2(descriptors, O_CLOEXEC) != 0) return Fail(LastSystemError("pipe"));
    pipe.read = descriptors[0];
    pipe.write = descriptors[1];
    return {};
}

std::string_view NameOf(std::string_view entry) {
    size_t equals = entry.find('=');
    return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

bool IsExecutableFile(const std::string& path) { return IsRegularFile(path) && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

Environment CurrentEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
    return environment;
}

Environment MergeEnvironment(const Environment& base, const Environment& overrides) {
    Environment merged;
    merged.reserve(base.size() + overrides.size());
    auto put = [&](const std::string& entry) {
        std::string_view name = NameOf(entry);
        for (auto& existing : merged) {
            if (NameOf(existing) == name) {
                existing = entry;
                return;
            }
        }
        merged.push_back(entry);
    };
    for (const auto& entry : base) put(entry);
    for (const auto& entry : overrides) put(entry);
    return merged;
}

std::optional<std::string> LookupEnvironment(const Environment& environment, std::string_view name) {
    // The last entry of that name is the one a program sees.
    std::optional<std::string> found;
    for (const auto& entry : environment) {
        if (NameOf(entry) != name) continue;
        found = entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string();
    }
    return found;
}

std::string LookPath(std::string_view name, std::optional<std::string_view> search_path) {
    if (name.empty()) return "";
    if (name.find('/') != std::string_view::npos) {
        std::string candidate(name);
        return IsExecutableFile(candidate) ? candidate : "";
    }
    std::string path_value;
    if (search_path) {
        path_value = std::string(*search_path);
    } else if (const char* value = ::getenv("PATH")) {
        path_value = value;
    }
    for (const auto& folder : Split(path_value, ':')) {
        if (folder.empty() || !path::IsAbs(folder)) continue;
        std::string candidate = path::Join(folder, name);
        if (IsExecutableFile(candidate)) return candidate;
    }
    return "";
}

Result<pid_t> Spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return Fail(Error("spawn: empty argument list"));
    const Environment environment = options.environment ? *options.environment : CurrentEnvironment();
    std::string program = options.argv[0];
    if (program.find('/') == std::string::npos) {
        auto search = LookupEnvironment(environment, "PATH");
        std::string found = LookPath(program, search ? std::optional<std::string_view>(*search) : std::nullopt);
        if (found.empty()) return Fail(SystemError(fmt::format("exec: {}", Quote(program)), ENOENT));
        program = found;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    };

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&attributes, &empty_mask);
    sigset_t default_signals;
    sigfillset(&default_signals);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);

    const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            // Also right when the source already is the target: a dup2 action
            // onto the same descriptor clears its close-on-exec flag.
            posix_spawn_file_actions_adddup2(&actions, sources[target], target);
        }
    }
    // Everything above 2 is closed in the child, whatever its close-on-exec flag.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.working_folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    }

    std::vector<char*> argv;
    for (const auto& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int result = 0;
    if (options.umask) {
        // The mask belongs to the whole process, but a thread that stops
        // sharing its file-system attributes (CLONE_FS) has one of its own,
        // which the child it starts inherits.
        std::thread([&] {
            if (::unshare(CLONE_FS) != 0) {
                result = errno;
                return;
            }
            ::umask(*options.umask);
            result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        }).join();
    } else {
        result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    }
    cleanup();
    if (result != 0) return Fail(SystemError(fmt::format("exec: {}", Quote(options.argv[0])), result));
    return pid;
}

std::string RunResult::Outcome() const {
    return signal != 0 ? "signal: " + std::to_string(signal) : "exit status " + std::to_string(exit_code);
}

Result<RunResult> RunProcess(const RunOptions& options) {
    Pipe out, err, in;
    TRY(MakePipe(out));
    const bool gather = options.output_sink && options.gather_output.count() > 0;
    // A larger pipe lets the child write on while the output gathers (the
    // size is a wish: a lower system limit leaves the pipe as it was).
    if (gather) (void)::fcntl(out.read, F_SETPIPE_SZ, static_cast<int>(kGatheredOutput));
    if (!options.merge_output) TRY(MakePipe(err));
    if (options.stdin_data) TRY(MakePipe(in));

    SpawnOptions spawn;
    spawn.argv = options.argv;
    Environment base = options.environment ? *options.environment : CurrentEnvironment();
    spawn.environment = MergeEnvironment(base, options.environment_overrides);
    spawn.working_folder = options.working_folder;
    spawn.stdin_fd = options.stdin_data ? in.read : options.stdin_fd;
    spawn.stdout_fd = out.write;
    spawn.stderr_fd = options.merge_output ? out.write : err.write;
    spawn.new_session = true;
    spawn.umask = options.umask;
    pid_t pid = TRY(Spawn(spawn));

    ::close(out.write), out.write = -1;
    if (err.write >= 0) ::close(err.write), err.write = -1;
    if (in.read >= 0) ::close(in.read), in.read = -1;

    // Feed standard input from a thread so a child that writes a lot before
    // reading cannot dead-lock against us.
    std::thread feeder;
    if (options.stdin_data) {
        int descriptor = std::exchange(in.write, -1);
        feeder = std::thread([descriptor, data = *options.stdin_data] {
            // A child that stops reading early must not kill us with SIGPIPE:
            // blocked in this thread, the write fails with EPIPE instead.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // A child that exits without reading it all is no failure of ours.
            (void)WriteAll(descriptor, data);
            ::close(descriptor);
        });
    }

    RunResult result;
    using Clock = std::chrono::steady_clock;
    const bool has_deadline = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    // The child is reaped only at the very end: until then its pid (and the
    // number of its group) cannot be given to another process, so signalling
    // them can only ever reach the child and what stayed in its group, even
    // when a grandchild that left the group holds the pipes after the exit.
    bool exited = false;
    auto has_exited = [&] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return false;
        }
        return info.si_pid == pid;
    };

    struct Stream {
        int descriptor;
        std::string* sink;
        const std::function<Status(std::string_view)>* output_sink = nullptr;
    };
    std::vector<Stream> streams{{out.read, &result.output, options.output_sink ? &options.output_sink : nullptr}};
    if (err.read >= 0) {
        streams.push_back(
            {err.read, &result.error_output, options.error_output_sink ? &options.error_output_sink : nullptr});
    }
    std::optional<Error> sink_error;
    std::vector<char> large_buffer(gather ? kGatheredOutput : 0);
    char small_buffer[65536];

    auto kill_group = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    const bool stoppable = options.stop.stop_possible();
    auto stop_requested = [&] {
        if (!stoppable || !options.stop.stop_requested()) return false;
        result.cancelled = true;
        kill_group();
        return true;
    };

    // Read until every pipe is closed. Once the child has exited, a grandchild
    // may still hold the pipes: keep reading only until the deadline.
    while (!streams.empty()) {
        if (stop_requested()) break;
        int wait_ms = -1;
        if (has_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                kill_group();
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        if (!exited || stoppable) {
            // Poll in short slices so the child's exit (or a stop) is noticed.
            wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
        }
        std::vector<pollfd> polls;
        for (auto& stream : streams) polls.push_back({stream.descriptor, POLLIN, 0});
        int ready = ::poll(polls.data(), polls.size(), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        bool gathering = false;
        for (size_t i = polls.size(); i-- > 0;) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool large = gather && streams[i].descriptor == out.read;
            char* buffer = large ? large_buffer.data() : small_buffer;
            const size_t size = large ? large_buffer.size() : sizeof small_buffer;
            ssize_t count = ::read(streams[i].descriptor, buffer, size);
            if (large && count > 0 && static_cast<size_t>(count) < size) gathering = true;  // ran dry
            if (count > 0 && streams[i].output_sink) {
                if (auto written = (*streams[i].output_sink)(std::string_view(buffer, static_cast<size_t>(count)));
                    !written) {
                    sink_error = written.error();
                    break;
                }
            } else if (count > 0) {
                streams[i].sink->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams.erase(streams.begin() + static_cast<long>(i));
            }
        }
        if (sink_error) {
            kill_group();
            break;
        }
        if (!exited) exited = has_exited();
        if (gathering) {
            auto pause = options.gather_output;
            if (has_deadline) {
                pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
    }
    if (!exited && (has_deadline || stoppable) && !sink_error && !result.cancelled) {
        // Wait for the exit until the deadline or a stop, then kill the group.
        while (!has_exited()) {
            if (stop_requested()) break;
            if (has_deadline && Clock::now() >= deadline) {
                result.timed_out = true;
                kill_group();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (feeder.joinable()) feeder.join();
    if (sink_error) return Fail(*sink_error);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    }
    return result;
}

void LineSplitter::Add(std::string_view piece) {
    pending_.append(piece);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::size_t at = start;
        do {
            const std::size_t length = std::min(max_line_, end - at);
            on_line_(std::string_view(pending_).substr(at, length));
            at += length;
        } while (at < end);
    }
    pending_.erase(0, start);
    while (pending_.size() > max_line_) {
        on_line_(std::string_view(pending_).substr(0, max_line_));
        pending_.erase(0, max_line_);
    }
}

void LineSplitter::Finish() {
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
}

}  // namespace common
