// The receiver of the local mail catcher's webhook: a small HTTP listener on
// 127.0.0.1 that hands the sender, subject and identifier of every message
// posted to it to a callback.
//
// Every local process and every web page open in a browser on this machine
// can reach the port, so the receiver answers only at a random path made at
// each start (other paths: 404), which the mail catcher learns from its
// environment, never from a command line; and only what the mail catcher
// sends: a POST without an "Origin"
// header (browsers always send one with a cross-site POST; 403 otherwise),
// with a JSON content type (415 otherwise) and a body of at most 1 MiB (413,
// without reading the rest). An identifier is passed on only when it is a
// plain identifier (ASCII letters, digits, "_" and "-", at most 64), since it
// becomes part of a link; otherwise the callback gets an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace tamberlode::mailhook {

inline constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 20;
// Random bytes of the address's path (twice as many hexadecimal digits).
inline constexpr std::size_t kPathBytes = 16;

// Called with sender, subject and identifier, on the request's own thread:
// several calls may run at once.
using Callback = std::function<void(const std::string& sender, const std::string& subject, const std::string& id)>;

struct Receiver {
    std::string address;          // "http://127.0.0.1:<port>/<32 random hexadecimal digits>"
    std::function<void()> close;  // stops listening and closes open connections
};

// Starts listening on 127.0.0.1 at a port the system picks.
common::Result<Receiver> Serve(Callback callback);

// True for a message identifier that may become part of a link.
bool IsPlainIdentifier(std::string_view id);

}  // namespace tamberlode::mailhook
