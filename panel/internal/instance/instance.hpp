// One running desktop application per user. The first launch holds an
// exclusive lock on "<id>.lock" and listens on the Unix socket "<id>.sock"
// beside it; a later launch finds the lock taken, hands its arguments and
// working folder to the first over the socket, and ends.
//
// The folder is $XDG_RUNTIME_DIR when it is a folder of this user that nobody
// else may write, else "tamberlode-<uid>" under /tmp, created 0700 and used
// only while it is this user's and closed to others (else the program must not
// start: ErrFolderNotPrivate). Both ends check that the
// other side of the socket runs as the same user. The lock goes with the
// process however it ends, so a socket left behind by a killed instance is
// replaced by the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::instance {

struct Handover {
    std::vector<std::string> arguments;
    std::string working_folder;
    bool operator==(const Handover&) const = default;
};

// Runs on a thread of the lock's own, one hand-over at a time.
using SecondLaunch = std::function<void(const Handover&)>;

class Lock {
public:
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    const std::string& socket_path() const;

    struct State;  // opaque: only Acquire makes one
    explicit Lock(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Either the lock (this process is the instance) or nothing (the hand-over to
// the running instance went through; this process should end).
struct Acquired {
    std::unique_ptr<Lock> lock;
    bool forwarded() const { return lock == nullptr; }
};

struct Options {
    std::string id;       // names the lock file and the socket
    std::string folder;   // empty: the folder described above
    SecondLaunch on_second;
    Handover mine;        // what to hand over when another instance runs
};

common::Result<Acquired> Acquire(Options options);

// The /tmp folder is another account's, or not a private folder: the
// program must not start (it would run as a second instance).
inline const common::Sentinel ErrFolderNotPrivate{"the single-instance folder is not private"};

// The folder described above, created or checked; temporary_root stands in
// for /tmp in tests. The error names the folder and its owner.
common::Result<std::string> DefaultFolder(const std::string& temporary_root = "/tmp");

// Longest path a Unix socket address holds (without its terminating NUL).
inline constexpr size_t kMaxSocketPath = 107;

// The hand-over's wire form (JSON), and back; a malformed text is an error.
std::string Encode(const Handover& handover);
common::Result<Handover> Decode(std::string_view text);

}  // namespace tamberlode::instance
