/*
 * Sends each notification through the installed native sender or, without one, through PostPlain.
 * The functions share one sender under a reader-writer lock.
 */
#include "notify/notify.hpp"

#include <mutex>
#include <shared_mutex>

namespace tamberlode::notify {
namespace {

std::shared_mutex sender_mutex;
Sender native_sender;

}  // namespace

void SetNative(Sender sender) {
    std::unique_lock lock(sender_mutex);
    native_sender = std::move(sender);
}

bool HasNative() {
    std::shared_lock lock(sender_mutex);
    return static_cast<bool>(native_sender);
}

common::Result<std::string> Send(const std::string& title, const std::string& message, const std::string& link) {
    Sender sender;
    {
        // Works on a copy, so SetNative can replace the sender during a call, even from within the
        // sender itself, without a deadlock.
        std::shared_lock lock(sender_mutex);
        sender = native_sender;
    }
    if (sender) return sender(title, message, link);
    TRY(PostPlain(title, message));
    return std::string();
}

}  // namespace tamberlode::notify
