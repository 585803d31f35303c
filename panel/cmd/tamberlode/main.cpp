// Entry of the control panel: the version shim, the two elevated single
// tasks, the desktop window opened by a link, and the command line, decided
// in that order before any option is parsed.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "common/path.hpp"
#include "desktop/desktop.hpp"
#include "elevated.hpp"
#include "operations.hpp"
#include "proc/locations.hpp"
#include "shim/shim.hpp"

int main(int argc, char** argv) {
    using namespace tamberlode;
    std::vector<std::string> arguments(argv + 1, argv + argc);

    // The package managers' folders go on the search path first, so the tools
    // a shim runs (and everything started later) find their helpers.
    proc::AddSystemPackagePaths();

    // Shim mode, before any change of folder: the shim chooses the project by
    // the folder it was started in. `__shim` alone is no shim mode.
    if (arguments.size() >= 2 && arguments[0] == "__shim") {
        std::vector<std::string> tool_arguments(arguments.begin() + 2, arguments.end());
        if (!tool_arguments.empty() && tool_arguments.front() == "--") tool_arguments.erase(tool_arguments.begin());
        return shim::Run(arguments[1], tool_arguments);
    }

    proc::EnterAppBundleHome();

    if (arguments.size() >= 2 && arguments[0] == "__hosts-sync") return cli::RunElevatedHostsSync(arguments[1]);
    if (arguments.size() >= 3 && arguments[0] == "__trust-ca") {
        return cli::RunElevatedTrustCA(arguments[1], arguments[2]);
    }
    if (!arguments.empty() && desktop::IsDeepLink(arguments[0])) {
        // A link opens the window on the home's manifest, wherever it was
        // started from; -m is not read here.
        const std::string manifest = common::path::Join(proc::Home(), "config", "tamberlode.yaml");
        if (auto opened = cli::RunDesktop(manifest, arguments); !opened) {
            fmt::print(stderr, "error: {}\n", opened.error().Message());
            return 1;
        }
        return 0;
    }
    return cli::Execute(arguments);
}
