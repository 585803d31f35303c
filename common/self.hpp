// The running program itself.
#pragma once

#include <string>

#include "common/error.hpp"

namespace common {

// The path this program was started from, read once when the program loads.
// (The live link of the running executable follows the file: after an update
// moved the program aside or deleted it, it names the old place.)
Result<std::string> StartupExecutablePath();

}  // namespace common
