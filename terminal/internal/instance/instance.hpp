// One window per configuration folder: the running process publishes where
// its server listens (.instance.json in the Config folder), and a later
// launch hands its request to it instead of opening a window of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/error.hpp"
#include "server/tabs.hpp"

namespace quilloven::instance {

// The record's bytes: {"pid":P,"port":N,"token":"T"} without white space.
std::string EncodeRecord(pid_t pid, int port, const std::string& token);

// Writes Config/.instance.json (mode 0600, replaced atomically) and returns
// the clean-up action, which removes the file only while it still holds
// exactly these bytes. The action is usable also when the write failed (it
// then does nothing).
struct Registration {
    std::function<void()> cleanup;
    common::Status status;
};
Registration Register(const std::string& config_folder, int port, const std::string& token);

// True when pid names a live process (not a zombie) running the same program
// file as this process.
bool IsThisProgram(pid_t pid);

// Hands the launch to the recorded instance: true when it answered 2xx within
// 3 seconds. A missing or bad record, a port of 0, a pid that is not a live
// process of this program, or any network failure is "not taken over" without
// error; only a launch that cannot be encoded is an error.
common::Result<bool> Forward(const std::string& config_folder, const server::Launch& launch);

}  // namespace quilloven::instance
