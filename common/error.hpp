// Errors as values: a message that reads "phrase: cause: root", the identity of
// the root sentinel (if any) and the system error number of the root (if any),
// both kept through any depth of wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// A fixed error whose identity callers test with Is(), e.g.
//   inline const Sentinel ErrDeclined{"elevation was declined"};
// Sentinels are compared by address, never by text.
struct Sentinel {
    std::string_view text;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, const Sentinel* root = nullptr, int system_error = 0)
        : message_(std::move(message)), root_(root), system_error_(system_error) {}
    Error(const Sentinel& sentinel) : message_(sentinel.text), root_(&sentinel) {}

    const std::string& Message() const { return message_; }
    const char* what() const { return message_.c_str(); }
    const Sentinel* Root() const { return root_; }
    // errno of the failing system call at the root, 0 when none.
    int SystemError() const { return system_error_; }

private:
    std::string message_;
    const Sentinel* root_ = nullptr;
    int system_error_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(const Sentinel& sentinel) { return std::unexpected<Error>(Error(sentinel)); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "phrase: cause", keeping the cause's sentinel and system error.
Error Wrap(std::string_view phrase, const Error& cause);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The error of a failed system call: "<what>: <strerror(number)>", keeping number.
Error SystemError(std::string_view what, int number);
// The current errno.
Error LastSystemError(std::string_view what);

inline bool Is(const Error& error, const Sentinel& sentinel) { return error.Root() == &sentinel; }
// True when the root is a permission failure (EACCES or EPERM).
bool IsPermission(const Error& error);
// True when the root says a file or folder does not exist (ENOENT).
bool IsNotExist(const Error& error);

}  // namespace common

// Propagates the error of a Result/Status expression, else yields its value:
//   auto text = TRY(ReadFile(path));
#define TRY(expression)                                                     \
    ({                                                                      \
        auto&& tl_try_result_ = (expression);                               \
        if (!tl_try_result_) return std::unexpected(tl_try_result_.error()); \
        std::move(tl_try_result_).value();                                  \
    })

// Like TRY, wrapping the error with a phrase first.
#define TRY_WRAP(phrase, expression)                                                              \
    ({                                                                                            \
        auto&& tl_try_result_ = (expression);                                                     \
        if (!tl_try_result_) return std::unexpected(::common::Wrap((phrase), tl_try_result_.error())); \
        std::move(tl_try_result_).value();                                                        \
    })
