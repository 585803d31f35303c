// What the program's own windows say, read as a screen reader reads it:
// through the accessibility bus of the session (the toolkit's bridge must be
// on in the program: NO_AT_BRIDGE unset or 0). Test code only; no toolkit
// type appears here.
#pragma once

#include <string>
#include <vector>

namespace desktopwindow {

// The texts of the labels in every top-level window titled title (by its
// name, or by its first label as a message box shows its title) of the
// applications on the accessibility bus that this process's session bus
// (DBUS_SESSION_BUS_ADDRESS at the first call) leads to, in the order of the
// tree; empty when there is no such window (yet).
std::vector<std::string> WindowLabels(const std::string& title);

}  // namespace desktopwindow
