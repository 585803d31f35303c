// One window per configuration folder: the running process publishes where
// its server listens (.instance.json in the Config folder), and a later
// launch hands its request to it instead of opening a window of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "server/tabs.hpp"

namespace quilloven::instance {

// The record's bytes: {"pid":P,"port":N,"token":"T"} without white space.
std::string EncodeRecord(pid_t pid, int port, const std::string& token);

// Forward and Register are one step for the launches of a configuration
// folder: Forward takes the folder's launch lock (an flock on
// Config/.instance.lock) and, when it does not hand the launch over, keeps it
// until Register has published this process's record (or the process ends),
// so two launches in the same instant cannot both become the window. Waiting
// for another launch's start is bounded by kLaunchLockWait; after that the
// launch goes on without the lock.
inline constexpr std::chrono::seconds kLaunchLockWait{10};

// Writes Config/.instance.json (mode 0600, replaced atomically), releases the
// launch lock, and returns the clean-up action, which removes the file only
// while it still holds exactly these bytes. The action is usable also when
// the write failed (it then does nothing).
struct Registration {
    std::function<void()> cleanup;
    common::Status status;
};
Registration Register(const std::string& config_folder, int port, const std::string& token);

// True when pid names a live process (not a zombie) running the same program
// file as this process.
bool IsThisProgram(pid_t pid);

// True when the process pid holds the socket listening on 127.0.0.1:port.
bool HoldsListener(pid_t pid, int port);

// Hands the launch to the recorded instance: true when it answered 2xx within
// 3 seconds. A missing or bad record, a port of 0, a pid that is not a live
// process of this program run by this user, a port that process does not
// listen on, or any network failure is "not taken over" without error; only a
// launch that cannot be encoded is an error.
common::Result<bool> Forward(const std::string& config_folder, const server::Launch& launch);

}  // namespace quilloven::instance
