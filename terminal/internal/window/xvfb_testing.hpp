// Test support for real windows, from the shared web-view layer under the
// names the terminal's tests use. Test code only.
#pragma once

#include "common/webview/xvfb_testing.hpp"

namespace quilloven::window::testing {
using common::webview::testing::Geometry;
using common::webview::testing::GeometryOf;
using common::webview::testing::Xvfb;
}  // namespace quilloven::window::testing
