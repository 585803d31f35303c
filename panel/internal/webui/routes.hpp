// The route table of the control API (routes.cpp).
#pragma once

#include <span>

#include "webui/api.hpp"

namespace tamberlode::webui {

std::span<const Route> routeTable();

}  // namespace tamberlode::webui
