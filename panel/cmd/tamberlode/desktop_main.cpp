// The control panel's desktop window, a program of its own beside
// `tamberlode`: the command line and the version shims never load GTK or
// WebKit. `tamberlode` starts it (the bare command, `tamberlode ui` and a
// tamberlode:// link) as
//
//   tamberlode-desktop <absolute manifest path> [the program's own arguments…]
//
// and the arguments after the manifest are what a window already running
// receives from this start.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/path.hpp"
#include "common/self.hpp"
#include "desktop/app.hpp"
#include "desktop_program.hpp"
#include "proc/locations.hpp"

int main(int argc, char** argv) {
    using namespace tamberlode;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || !common::path::IsAbs(arguments.front())) {
        fmt::print(stderr,
                   "usage: {} <absolute manifest path> [arguments...]\n"
                   "The control panel's window; open it with `tamberlode ui`.\n",
                   cli::kDesktopProgram);
        return 2;
    }
    // What this window runs on the program's behalf (the shims, the elevated
    // hosts update, the link handler) is the command-line program beside it.
    if (auto self = common::StartupExecutablePath()) {
        common::SetProgramPath(common::path::Join(common::path::Dir(*self), cli::kCommandProgram));
    }
    proc::AddSystemPackagePaths();
    proc::EnterAppBundleHome();

    std::string manifest = arguments.front();
    arguments.erase(arguments.begin());
    if (auto opened = desktop::Run(manifest, arguments); !opened) {
        fmt::print(stderr, "error: {}\n", opened.error().Message());
        return 1;
    }
    return 0;
}
