// Administrator elevation: the program's two privileged tasks (rewriting the
// hosts block, adding or removing the local CA in the system trust store) are
// run by a second copy of this program, started with administrator rights
// through the system's administrator prompt in a hidden mode that performs
// that one task and exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tamberlode::elevate {

// Returned, unwrapped, when the user dismisses the administrator prompt.
inline const common::Sentinel ErrDeclined{"elevation was declined"};

// The administrator prompt program.
inline constexpr std::string_view kPromptProgram = "/usr/bin/pkexec";

// Runs a command line (an argument vector, never a shell line) to completion
// with standard output and standard error captured together. An error only
// when the command could not be started.
using Runner = std::function<common::Result<common::RunResult>(const std::vector<std::string>& argv)>;

struct Options {
    // The program re-run with administrator rights; empty: this process's
    // own executable, at the path it was started from.
    std::string executable;
    // Runs the prompt program; empty: the real one, through the process runner.
    Runner runner;
};

// True when elevation can be asked for: the effective user is not the
// superuser and the prompt program exists.
bool Supported();
// The same test for a given effective user and prompt program.
bool Supported(uid_t effective_user, const std::string& prompt_program);

// Re-runs the program as administrator with `__hosts-sync <absolute manifest>`.
common::Status SyncHosts(std::string_view manifest_path, const Options& options = {});
// ... with `__trust-ca install <absolute certificate>`.
common::Status TrustCA(std::string_view certificate_path, const Options& options = {});
// ... with `__trust-ca remove <absolute certificate>`.
common::Status UntrustCA(std::string_view certificate_path, const Options& options = {});

// Runs the executable with the arguments through the administrator prompt
// and waits. Success when the elevated copy exits 0; ErrDeclined when the
// prompt was dismissed; otherwise "elevated command failed: exit status N"
// followed by a line with the trimmed output.
common::Status RunSelf(const std::vector<std::string>& arguments, const Options& options = {});

// The command line the prompt program is run with: the prompt program, then
// the executable and its arguments as separate entries.
std::vector<std::string> PromptCommand(const std::vector<std::string>& self_command);

// An administrator script for prompts that take a script rather than an
// argument vector: the arguments, each quoted by common::ShellQuote, joined by
// spaces, escaped as a double-quoted script string (backslash before each
// backslash and double quote, in one pass), inside
//   do shell script "<line>" with administrator privileges
std::string AdminScript(const std::vector<std::string>& arguments);

}  // namespace tamberlode::elevate
