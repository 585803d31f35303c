// What the elevation flow needs from the platform layer.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tamberlode::elevate::platform {

// This process's own executable, absolute, as it was when the program started.
common::Result<std::string> OwnExecutable();
// True when the prompt program's result says the user dismissed it.
bool IsDeclined(const common::RunResult& result);

}  // namespace tamberlode::elevate::platform
