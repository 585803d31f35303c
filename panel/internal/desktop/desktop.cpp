#include "desktop/desktop.hpp"

#include "common/text.hpp"

namespace tamberlode::desktop {

bool IsDeepLink(std::string_view argument) {
    constexpr std::string_view kScheme = "tamberlode://";
    std::string_view trimmed = common::TrimSpace(argument);
    return trimmed.size() >= kScheme.size() && trimmed.starts_with(kScheme);
}

}  // namespace tamberlode::desktop
