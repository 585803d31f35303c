// The process's standard log: one plain line per message with the local date
// and time in front ("2026/01/02 15:04:05 message"), on standard error until
// the program gives it a file (the desktop window gives it its app.log).
//
//   common::Log("mcp: listening on http://127.0.0.1:47800/mcp");
//   common::Logf("mcp: listen {}: {}", address, error.Message());
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
}

// Opens path for appending (created with mode when missing, close-on-exec) and
// sends every later line there; false, with the log left where it was, when it
// cannot be opened.
bool SetLogFile(const std::string& path, unsigned mode);

// The line as written, with its date and time (tests).
std::string LogLineText(std::string_view message);

}  // namespace common
