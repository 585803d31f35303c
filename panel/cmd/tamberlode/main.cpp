// Entry of the control panel.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proc/locations.hpp"
#include "shim/shim.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
    // The package managers' folders go on the search path first, so the tools
    // a shim runs (and everything started later) find their helpers.
    tamberlode::proc::AddSystemPackagePaths();

    // Shim mode: before anything else, and before any change of folder, since
    // the shim looks at the folder it was started in.
    if (argc >= 2 && std::string_view(argv[1]) == "__shim") {
        if (argc < 3) {
            fmt::print(stderr, "error: __shim needs the name of a shim\n");
            return 1;
        }
        std::vector<std::string> arguments(argv + 3, argv + argc);
        if (!arguments.empty() && arguments.front() == "--") arguments.erase(arguments.begin());
        return tamberlode::shim::Run(argv[2], arguments);
    }

    if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
        fmt::print("tamberlode version {}\n", tamberlode::version::String());
        return 0;
    }
    fmt::print(stderr, "error: this build only answers --version\n");
    return 1;
}
