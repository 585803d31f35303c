// Starting outside programs: argument vectors only (never a shell line),
// a new session so the whole group can be signalled, and only descriptors
// 0-2 handed to the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace common {

// "NAME=value" entries; names are case-sensitive.
using Environment = std::vector<std::string>;

// The current process's environment.
Environment CurrentEnvironment();
// base with overrides applied: a later entry of the same name wins, and the
// result names each variable once, in first-seen order.
Environment MergeEnvironment(const Environment& base, const Environment& overrides);
// The value of name in environment, if present.
std::optional<std::string> LookupEnvironment(const Environment& environment, std::string_view name);

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
    // Full environment of the child; empty means the current environment.
    std::optional<Environment> environment;
    std::string working_folder;  // empty: inherit
    // Descriptors given to the child as 0, 1 and 2; -1 means /dev/null.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool new_session = true;  // setsid(): the child leads its own process group
    // The child's file-creation mask; unset: this process's. Set for the
    // child alone (this process's own mask never changes, not even briefly).
    std::optional<mode_t> umask;
};

// Starts the child and returns its pid without waiting.
Result<pid_t> Spawn(const SpawnOptions& options);

struct RunOptions {
    std::vector<std::string> argv;
    // Variables added to (or replacing in) the current environment.
    Environment environment_overrides;
    // When set, the child's whole environment (overrides are applied on top).
    std::optional<Environment> environment;
    std::string working_folder;
    std::optional<std::string> stdin_data;  // otherwise stdin_fd
    // Read by the child as its standard input when stdin_data is unset (the
    // caller keeps and closes it); -1 means /dev/null.
    int stdin_fd = -1;
    // When set, standard output is handed to it chunk by chunk instead of
    // being collected in the result. A failing sink ends the run: the child's
    // group is killed and RunProcess returns the sink's error.
    std::function<Status(std::string_view)> output_sink;
    // The same for standard error, when it is not merged.
    std::function<Status(std::string_view)> error_output_sink;
    // For bulk output into output_sink: after the pipe ran dry, wait this
    // long before reading again, so the output gathers (in a pipe of up to
    // kGatheredOutput bytes) and is read and handed on in large pieces,
    // instead of one wake-up of this thread, one read and one sink call per
    // small write of the child. Zero hands on each write as it comes.
    std::chrono::milliseconds gather_output{0};
    bool merge_output = false;  // stderr into stdout
    // Zero means no deadline. At the deadline the child's whole process group
    // is killed and reading stops, even if a grandchild still holds the pipe.
    std::chrono::milliseconds timeout{0};
    // A stop request ends the run like the deadline does (the group is killed
    // and reading stops), with cancelled set instead of timed_out.
    std::stop_token stop;
    // The child's file-creation mask, as in SpawnOptions.
    std::optional<mode_t> umask;
};

// The pipe size and the largest piece for gathered output.
inline constexpr size_t kGatheredOutput = 1 << 20;

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;      // the terminating signal, 0 when it exited
    bool timed_out = false;
    bool cancelled = false;    // ended by a stop request
    std::string output;        // stdout (and stderr when merged)
    std::string error_output;  // stderr when not merged

    bool Success() const { return exit_code == 0 && !timed_out && !cancelled; }
    // How the program ended, for messages: "exit status N" or "signal: N".
    std::string Outcome() const;
};

// Runs to completion. An error only when the program could not be started
// or the output sink failed; a non-zero exit is reported in the result.
Result<RunResult> RunProcess(const RunOptions& options);

// Cuts output handed over in pieces (an output sink's chunks) into lines,
// each without its '\n'. A line longer than max_line is handed on in pieces
// of max_line, so a program that never ends its line cannot grow memory.
// Finish hands on what is left after the last '\n'.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> on_line,
                          std::size_t max_line = static_cast<std::size_t>(-1))
        : on_line_(std::move(on_line)), max_line_(max_line == 0 ? 1 : max_line) {}
    void Add(std::string_view piece);
    void Finish();

private:
    std::function<void(std::string_view)> on_line_;
    std::size_t max_line_;
    std::string pending_;
};

// Looks up an executable on PATH (or the given search path); absolute and
// relative empty entries are skipped. Empty string when not found.
std::string LookPath(std::string_view name, std::optional<std::string_view> search_path = std::nullopt);

}  // namespace common
