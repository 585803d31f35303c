// The command line: the tree of commands over the persistent manifest option.
#pragma once

#include <string>
#include <vector>

namespace tamberlode::cli {

// Parses the arguments (without the program name) and runs the command.
// Returns the exit status: 0, or 1 after the parser's report, the command's
// usage and one "error: …" line on standard error.
int Execute(const std::vector<std::string>& arguments);

}  // namespace tamberlode::cli
