// Elevation on Linux: the polkit prompt program, run with an argument vector.
#include <unistd.h>

#include <climits>

#include "common/file.hpp"
#include "common/self.hpp"
#include "elevate/elevate.hpp"
#include "elevate/elevate_platform.hpp"

namespace tamberlode::elevate {

namespace platform {

// The program as it was started (the command-line program, when the desktop
// window asks): an update may swap the program at its path while this one
// keeps running, and the copy to elevate is the one now installed there.
common::Result<std::string> OwnExecutable() { return common::ProgramPath(); }

bool IsDeclined(const common::RunResult& result) {
    // The prompt's own status 126: the dialog was dismissed. Its 127 means
    // refused or not obtainable at all (no authentication agent, for one): a
    // failure whose output tells the user the real reason.
    return !result.timed_out && result.signal == 0 && result.exit_code == 126;
}

}  // namespace platform

bool Supported() { return Supported(::geteuid(), std::string(kPromptProgram)); }

bool Supported(uid_t effective_user, const std::string& prompt_program) {
    return effective_user != 0 && common::IsRegularFile(prompt_program);
}

std::vector<std::string> PromptCommand(const std::vector<std::string>& self_command) {
    std::vector<std::string> command = {std::string(kPromptProgram)};
    command.insert(command.end(), self_command.begin(), self_command.end());
    return command;
}

}  // namespace tamberlode::elevate
