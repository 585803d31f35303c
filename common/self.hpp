// The running program itself.
#pragma once

#include <string>

#include "common/error.hpp"

namespace common {

// The path this program was started from, read once when the program loads.
// (The live link of the running executable follows the file: after an update
// moved the program aside or deleted it, it names the old place.)
Result<std::string> StartupExecutablePath();

// The program this process acts for: what its shims, its elevated tasks and
// its link handler run. The running executable, unless a helper program of it
// (the desktop window) names the program beside it with SetProgramPath at
// its start.
Result<std::string> ProgramPath();
void SetProgramPath(std::string path);

// Raises this process's soft limit of open descriptors to its hard limit
// (nothing when it is there already), so that a server holding many connections
// does not run out of descriptors long before anything else does.
void RaiseDescriptorLimit();
// Puts the soft limit back to what RaiseDescriptorLimit found, for a child
// between fork and exec: programs started from here get the limit they would
// have had (some still use select(), which fails above descriptor 1023).
// Async-signal-safe; does nothing when the limit was never raised.
void RestoreDescriptorLimitInChild();

}  // namespace common
