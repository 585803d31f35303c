// One command line on a fresh pseudo-terminal: output and input as byte
// streams, window-size changes, the exit code, and a close that never leaves
// the command's process group behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quilloven::pty {

// A running command. The caller of Start owns it and must Close it when done;
// Read, Write, Resize and Wait may run at the same time from different threads.
class PTY {
public:
    virtual ~PTY() = default;

    // Hangs up the terminal (a pending Read ends at once) and returns without
    // waiting. When the command has not ended 2 s later, its whole process
    // group is killed. Only the first call acts.
    virtual void Close() = 0;
    // The command's process id (it leads its own session and process group).
    virtual pid_t Pid() const = 0;
    // Output of the command; 0 means the output is over: no process holds the
    // terminal any longer, the drain deadline (200 ms after the command was
    // reaped) has passed, or the PTY was closed. Other errors are passed on.
    virtual common::Result<size_t> Read(std::span<char> buffer) = 0;
    // Output that is there already, without waiting: the count read, 0 once
    // the output is over (as for Read), nullopt while none has come yet.
    virtual common::Result<std::optional<size_t>> ReadNow(std::span<char> buffer) = 0;
    // Sets the window size; sizes below 1 change nothing and are no error.
    virtual common::Status Resize(int cols, int rows) = 0;
    // Blocks until the command has been reaped: its exit code (128 + signal
    // when killed), or the error of the wait.
    virtual common::Result<int> Wait() = 0;
    // Input for the command; writes all of data unless it fails.
    virtual common::Result<size_t> Write(std::string_view data) = 0;
    // As much of the input as the terminal takes without waiting: the count
    // written (0 when it takes nothing now).
    virtual common::Result<size_t> WriteNow(std::string_view data) = 0;
};

// Runs `/bin/sh -c "exec <command_line>"` in dir (empty: this process's
// folder) on a new terminal of cols × rows (80 × 25 for values below 1), as
// the leader of a new session with the terminal as its controlling terminal.
// The environment is exactly the given list, or this process's own when none
// is given. The child inherits no descriptors but 0-2.
common::Result<std::unique_ptr<PTY>> Start(std::string_view command_line, const std::string& dir,
                                           const std::optional<std::vector<std::string>>& environment, int cols,
                                           int rows);

// The exit code of a raw wait status: the exit status, 128 + the signal for a
// killed process, -1 for a stopped one.
int ExitCode(int wait_status);

}  // namespace quilloven::pty
