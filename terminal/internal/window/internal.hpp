// Shared between the package's files; not part of its contract.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "window/native.hpp"
#include "window/window.hpp"

namespace quilloven::window {

void Log(std::string_view line);
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
}

// The native configuration for the options: colour components in 0..1, the
// backdrop material by name, the dropdown height forced into 10..100.
qv_config MakeConfig(const Options& options);

// Hands a link to the installed opener.
void OpenLink(const std::string& url);

// The origin ("scheme://host:port", lower-cased, the default port filled in)
// of an http(s) address; empty for anything else.
std::string OriginOf(std::string_view url);

}  // namespace quilloven::window
