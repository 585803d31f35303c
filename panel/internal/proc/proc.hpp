// The process model: outside programs of the stack (caddy, php-fpm, mariadbd,
// mailpit, redis-server, cloudflared) run as detached processes that outlive
// the control panel. Pid files in the runtime folder are the only record of
// what runs, so every run of the program sees the same state.
//
// Pid file: one line per process, "<pid>,<start time>,<port>\n". The start
// time (microseconds, as the process table reports it; 0 = unknown) tells a
// living process from an unrelated one that reused its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "proc/locations.hpp"

namespace tamberlode::proc {

// One pid-file entry.
struct Tracked {
    int pid = 0;
    int64_t start_time = 0;  // 0 = unknown
    int port = 0;            // 0 = none

    bool operator==(const Tracked&) const = default;
};

// The error of a kill whose process was already gone.
inline const common::Sentinel ErrProcessDone{"process already finished"};

// Starts executable with arguments in a new session (its own process group),
// stdin from /dev/null, stdout and stderr to log_file (appended, or truncated
// when append is false; /dev/null when empty). extra_environment entries
// ("NAME=value") override inherited ones. The child is reaped in the
// background. When pid_file is not empty it is written with the child's entry;
// if that write fails the child is killed and the error returned. The child's
// files are its user's alone (umask 077) unless umask says otherwise (unset:
// this process's mask, for a program that writes the projects' own files).
common::Result<pid_t> Start(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::string& pid_file, const std::string& log_file, bool append,
                            const common::Environment& extra_environment,
                            std::optional<mode_t> umask = mode_t{077});

// Rotates log_file to <name>.old.log when it is above 5 MiB and appends the
// line "--- Tamberlode: started YYYY-MM-DD HH:MM:SS ---". Empty path: nothing.
common::Status BeginLog(const std::string& log_file);

// Writes the pid file whole (mode 0644, folder 0755); entries with start time 0
// get the live start time of their pid.
common::Status WritePIDs(const std::string& pid_file, const std::vector<Tracked>& entries);

struct PIDFileContent {
    std::vector<Tracked> entries;
    bool found = false;  // at least one entry was read
};
// A missing file reads as no entries. Missing or unreadable start time and
// port fields read as 0; an entry whose pid is 1 or less is ignored.
common::Result<PIDFileContent> ReadPIDs(const std::string& pid_file);

struct FirstPID {
    int pid = 0;
    int64_t start_time = 0;
    bool found = false;
};
// The first entry of the pid file.
common::Result<FirstPID> ReadPID(const std::string& pid_file);

// True when the process exists (and is not a zombie) and, when start_time is
// known and the live one can be read, the two are equal.
bool IsAlive(int pid, int64_t start_time);

// SIGKILL to the process group the pid leads (or the pid alone when it leads
// none). A pid now held by another process (different start time) is left
// alone and reported as success.
common::Status Kill(int pid, int64_t start_time);

// Stops every entry of the pid file and removes the file; when a process
// survives, its error is returned and the file kept. The data services
// (mariadb.pid, redis.pid, mailpit.pid) get SIGTERM first and up to 10 s to
// exit before SIGKILL.
common::Status KillTracked(const std::string& pid_file);

// KillTracked for every "*.pid" file in folder; a missing folder is success.
// Goes on after failures and returns the first.
common::Status KillAllTracked(const std::string& folder);

// Makes link a symbolic link to target: a correct link stays, any other link is
// replaced, a file or folder at link is never touched. Errors are ignored.
void ensureSymlink(const std::string& link, const std::string& target);

// Seam for tests: how long the data services get between SIGTERM and SIGKILL.
void SetGentleStopGrace(std::chrono::milliseconds grace);

}  // namespace tamberlode::proc
