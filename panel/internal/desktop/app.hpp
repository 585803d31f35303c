// The desktop application: the control panel's window on the embedded page,
// with its status item, notifications, deep links, approval dialogs and one
// instance per user.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::desktop {

struct RunOptions {
    // How long an agent's approval waits for the user's return after its
    // notification; 10 minutes unless a test says otherwise.
    std::chrono::milliseconds approval_timeout{std::chrono::minutes(10)};
};

// Opens the window and runs until the application quits. arguments are the
// process's own (without the program path). A second launch hands its
// arguments to the running instance and returns at once with no error.
// Failing to run the window gives "running desktop window: %w".
common::Status Run(const std::string& manifest_path, const std::vector<std::string>& arguments,
                   const RunOptions& options = {});

}  // namespace tamberlode::desktop
