// Runs script in the program's own page, the way the page itself would, over
// WebKit's remote inspector (a program started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> lists its page there). Test
// code only: it lets a test send what the page sends without a control for
// it on screen.
#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace desktopwindow {

// Evaluates expression in the page's top frame and gives its value as JSON
// text (a promise is not waited for). An error when the inspector, the page
// or the answer is missing, or the expression threw.
common::Result<std::string> EvaluateInPage(int inspector_port, const std::string& expression,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace desktopwindow
