// Administrator tabs: the one-time tickets that let an elevated helper
// connect back to the server. This platform cannot start such a helper, so
// the server ends every administrator tab with ErrUnavailable's text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace quilloven::elevate {

inline const common::Sentinel ErrUnavailable{"admin tabs are only available on Windows"};

// A ticket handed to one elevated helper.
struct Ticket {
    std::string id;  // 64 lower-case hexadecimal digits
    std::chrono::system_clock::time_point expires;

    // Records the helper's process id once and raises the ready signal.
    void SetPID(pid_t pid);
    // Waits up to timeout for SetPID; the recorded pid, or -1.
    pid_t WaitPID(std::chrono::milliseconds timeout);

private:
    std::mutex mu_;
    std::condition_variable ready_;
    bool pid_ready_ = false;
    pid_t pid_ = 0;
};

class TicketBook {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit TicketBook(Clock clock = {});

    // A new registered ticket valid for the given time.
    common::Result<std::shared_ptr<Ticket>> Issue(std::chrono::seconds validity);
    // Takes the ticket out of the book; "unknown, used or expired ticket"
    // when there is none or it has expired.
    common::Result<std::shared_ptr<Ticket>> Claim(const std::string& id);
    void Drop(const std::string& id);
    size_t Size() const;

private:
    Clock clock_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Ticket>> tickets_;
};

// The process that owns a loopback connection: never known on this platform
// ("admin tabs are only available on Windows" with both addresses, else
// "unknown connection addresses").
common::Result<pid_t> ConnOwner(bool has_local_address, bool has_remote_address);

// The elevation starter of this platform: always fails with ErrUnavailable.
common::Result<pid_t> Start(const std::string& ticket);

// The elevated host mode: connects a WebSocket to the server's /elevated
// endpoint with the ticket and runs the tab it is sent on a pseudo-terminal.
// On this platform the server refuses every helper, so this ends with
// "connecting to Quilloven: <cause>".
common::Status RunHost(int port, const std::string& ticket);

}  // namespace quilloven::elevate
