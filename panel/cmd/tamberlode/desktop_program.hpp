// The two programs of the control panel, side by side in one folder (the
// build folder, or Tamberlode.AppDir/usr/bin): the command line and the
// desktop window it starts.
#pragma once

#include <string_view>

namespace tamberlode::cli {

inline constexpr std::string_view kCommandProgram = "tamberlode";
inline constexpr std::string_view kDesktopProgram = "tamberlode-desktop";

}  // namespace tamberlode::cli
