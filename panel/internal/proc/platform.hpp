// The operating-system layer of the process model and the locations: what the
// system's process table and executable path say. One implementation per
// platform (platform_linux.cpp here).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tamberlode::proc::platform {

struct ProcessState {
    // Start time in microseconds since boot: a fixed identity of the process,
    // never a wall-clock time.
    int64_t start_time = 0;
    // Exited but not yet collected by its parent: counts as dead.
    bool zombie = false;
};

// The state of pid, or nothing when the system cannot report it.
std::optional<ProcessState> ReadProcessState(pid_t pid);

// Absolute path of the running executable, as it was when the program
// started (moving or replacing the file later does not change it).
common::Result<std::string> ExecutablePath();

}  // namespace tamberlode::proc::platform
