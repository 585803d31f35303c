// The programs of the control panel, side by side in one folder (the build
// folder, or Tamberlode.AppDir/usr/bin): the command line, the desktop window
// it starts and the version shims' program (named in the shim package).
#pragma once

#include <string_view>

namespace tamberlode::cli {

inline constexpr std::string_view kCommandProgram = "tamberlode";
inline constexpr std::string_view kDesktopProgram = "tamberlode-desktop";

}  // namespace tamberlode::cli
