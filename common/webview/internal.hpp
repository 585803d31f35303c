// Shared between the layer's files; not part of its contract.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace common::webview {

// The clipboard through xclip, for when no window loop runs.
Status SetClipboardCommand(const std::string& text);
Result<std::string> ClipboardCommand();

// The scripts of the bridge: the page's side (its main world, top frame) and
// the relay in the bridge's own world.
std::string PageBridgeScript(const std::vector<std::string>& names);
std::string RelayScript();

inline constexpr const char* kBridgeWorld = "shell-bridge";
inline constexpr const char* kBridgeHandler = "__shellBridge";

}  // namespace common::webview
