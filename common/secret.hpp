// Secrets of the programs' own servers: random tokens and their comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Lower-case hexadecimal text of bytes from the system's random source,
// high nibble first (2 × bytes characters).
Result<std::string> RandomHex(size_t bytes);

// True when given equals token, compared in constant time for a given token
// length; an empty token matches nothing.
bool TokenMatches(std::string_view given, std::string_view token);

}  // namespace common
