/*
 * Hands out tickets that can be claimed once, and lets a thread wait for the process id another
 * thread sets on a ticket. Issue stores a ticket under a random id, and Claim or Drop takes it
 * out; the book and each ticket lock their own mutex. ConnOwner and Start have no working
 * implementation here and return errors.
 */
#include "elevate/elevate.hpp"

#include "common/json.hpp"
#include "common/secret.hpp"

namespace quilloven::elevate {

void Ticket::SetPID(pid_t pid) {
    {
        std::lock_guard lock(mu_);
        // The first pid stays; later calls change nothing and wake nobody.
        if (pid_ready_) return;
        pid_ = pid;
        pid_ready_ = true;
    }
    ready_.notify_all();
}

pid_t Ticket::WaitPID(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate covers a pid set before the wait began as well as spurious wake-ups; a timeout
    // gives -1.
    if (!ready_.wait_for(lock, timeout, [this] { return pid_ready_; })) return -1;
    return pid_;
}

TicketBook::TicketBook(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

common::Result<std::shared_ptr<Ticket>> TicketBook::Issue(std::chrono::seconds validity) {
    auto ticket = std::make_shared<Ticket>();
    ticket->id = TRY(common::RandomHex(32));
    ticket->expires = clock_() + validity;
    std::lock_guard lock(mu_);
    tickets_[ticket->id] = ticket;
    return ticket;
}

common::Result<std::shared_ptr<Ticket>> TicketBook::Claim(const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = tickets_.find(id);
    if (found == tickets_.end()) return common::Fail(common::Error("unknown, used or expired ticket"));
    auto ticket = std::move(found->second);
    // Erased before the expiry check, so a late claim uses the ticket up too. A claim at exactly
    // the expiry time still succeeds.
    tickets_.erase(found);
    if (clock_() > ticket->expires) return common::Fail(common::Error("unknown, used or expired ticket"));
    return ticket;
}

void TicketBook::Drop(const std::string& id) {
    std::lock_guard lock(mu_);
    tickets_.erase(id);
}

size_t TicketBook::Size() const {
    std::lock_guard lock(mu_);
    return tickets_.size();
}

common::Result<pid_t> ConnOwner(bool has_local_address, bool has_remote_address) {
    if (has_local_address && has_remote_address) return common::Fail(ErrUnavailable);
    return common::Fail(common::Error("unknown connection addresses"));
}

common::Result<pid_t> Start(const std::string&) { return common::Fail(ErrUnavailable); }

}  // namespace quilloven::elevate
