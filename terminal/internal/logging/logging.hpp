// The terminal program's log: one line per event, each prefixed with the
// local date and time ("2026/12/17 08:30:00 "). Lines go to standard error
// until the program opens its own log file (quilloven.log in the Config
// folder), and back to standard error once it is closed. Safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quilloven::logging {

// Writes one line; a final newline is added unless the message has one.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
}

// Creates the file (mode 0666 before the file-creation mask) and sends every
// later line there. An existing file is emptied first unless another process
// has it open as its log (a window of its own started beside this one): its
// lines are kept and this process appends. On an error the lines keep their
// old place.
common::Status OpenFile(const std::string& path);
// Closes the file opened by OpenFile; later lines go to standard error.
void Close();

}  // namespace quilloven::logging
