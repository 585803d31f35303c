// The desktop application: its window, control API, status item and
// notifications. The start-up asks only whether its first argument is a link
// into the application.
#pragma once

#include <string_view>

namespace tamberlode::desktop {

// True when argument, without surrounding white space, is at least 13
// characters long and begins with "tamberlode://". Nothing else is checked.
bool IsDeepLink(std::string_view argument);

}  // namespace tamberlode::desktop
