/*
 * Builds errors that carry an errno number beside their text, so the kind of failure can still be
 * tested after wrapping.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace common {

Error Wrap(std::string_view phrase, const Error& cause) {
    std::string message;
    message.reserve(phrase.size() + 2 + cause.Message().size());
    message.append(phrase);
    message.append(": ");
    message.append(cause.Message());
    // Passing on the cause's number keeps IsNotExist true for a wrapped ENOENT.
    return Error(std::move(message), cause.Root(), cause.SystemError());
}

Error SystemError(std::string_view what, int number) {
    return Error(fmt::format("{}: {}", what, std::strerror(number)), nullptr, number);
}

// Call it right after the failure: a call in between may overwrite errno.
Error LastSystemError(std::string_view what) { return SystemError(what, errno); }

bool IsPermission(const Error& error) {
    return error.SystemError() == EACCES || error.SystemError() == EPERM;
}

bool IsNotExist(const Error& error) { return error.SystemError() == ENOENT; }

}  // namespace common
