// What differs between platforms inside the home package (not part of its
// contract): how executables are named and how the process's inputs are read.
#pragma once

#include <string>
#include <string_view>

namespace quilloven::home::platform {

// The file name of a program: the name plus the platform's executable suffix.
std::string ExecutableName(std::string_view name);

}  // namespace quilloven::home::platform
