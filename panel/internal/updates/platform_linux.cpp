// Which rows this build lists. Caddy, MariaDB and Redis come from the
// distribution's packages here and Cmder is a Windows tool, so the program
// neither installs nor updates them; PHP rows follow Homebrew's PHP tap.
#include "brew/brew.hpp"
#include "updates/updates.hpp"

namespace tamberlode::updates {

bool skipOnPlatform(std::string_view name) {
    if (name == "caddy" || name == "cmder" || name == "redis" || name == "mariadb") return true;
    if (name.starts_with("php-")) return !brew::GetStatus().Tapped;
    return false;
}

}  // namespace tamberlode::updates
