// The terminal program's start: its command line, the one-shot modes (help,
// version, add-on commands, the administrator helper), handing a request to a
// running instance, and entering the run sequence as the instance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/addons.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "home/home.hpp"
#include "server/tabs.hpp"

namespace quilloven::app {

inline constexpr std::string_view kVersion = "0.1.0";

// The usage text, printed for -h and after every usage error.
extern const std::string_view kUsage;

// The help request ("-h", "-help", "--help"): not a failure.
inline const common::Sentinel ErrHelp{"flag: help requested"};

// The options as given.
struct CommandLine {
    std::string dir;
    std::string profile;
    std::string command;
    std::string title;
    std::string task;
    std::string cmder_task;
    std::vector<std::string> path_prepend;  // in command-line order
    std::vector<std::string> env;           // KEY=VALUE, in command-line order
    bool admin = false;
    bool new_window = false;
    bool version = false;
    bool debug = false;
    bool register_menu = false;
    bool unregister_menu = false;
    std::string addon;
    bool elevated_host = false;
    int64_t port = 0;
    std::string ticket;
    std::vector<std::string> positional;  // everything from the first non-option on
};

// Rewrites console-style arguments, each compared whole without regard to
// case: "/START" becomes "--dir", "/TASK" "--cmder-task", "/SINGLE" is dropped.
std::vector<std::string> CmderArgs(const std::vector<std::string>& args);

// Parses the arguments (without the program name) with the conventional flag
// syntax: one or two dashes, a value as the next argument or after "=",
// switches take no value or "=true"/"=false", parsing stops at the first
// non-option or after "--". A help request fails with ErrHelp; other errors
// carry the parser's message ("flag provided but not defined: -x").
common::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Whether the launch asks for nothing in particular (no window switch, folder,
// profile, command, title, task, PATH entry, variable or administrator tab):
// only such a start may restore the session or open the startup task.
bool IsPlain(const CommandLine& line, const server::Launch& launch);

// What Start needs from outside, so tests can give their own.
struct StartHooks {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::function<home::ResolveInputs()> resolve_inputs = [] { return home::CurrentInputs(); };
    std::function<common::Environment()> environment = [] { return common::CurrentEnvironment(); };
    // Reports a fatal problem (the window package's Fatal in the program).
    std::function<void(std::string_view title, std::string_view message)> fatal;
    // The administrator-helper mode.
    std::function<common::Status(int port, const std::string& ticket)> run_host;
    // Offers the launch to a running instance; true when it was taken over.
    std::function<common::Result<bool>(const std::string& config_folder, const server::Launch& launch)> forward;
    // Adjusts the add-on manager of the add-on commands (tests: a loopback API).
    std::function<void(addons::Manager&)> configure_addons;
    // The run sequence; returns when the window has closed.
    std::function<common::Status(const home::Layout& layout, bool plain, const config::Settings& settings,
                                 const server::Launch& launch, bool new_window, bool debug)>
        run;
};

// The whole start-up; returns the exit status (0, 1 or 2).
int Start(const std::vector<std::string>& args, const StartHooks& hooks);

}  // namespace quilloven::app
