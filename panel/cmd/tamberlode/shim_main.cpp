// The version shims' program: the shim mode of the command line on its own,
// linked with only what that mode uses (the manifest reader, the component
// locations), so a shimmed tool pays for no library of the other commands
// (downloads, archives, TLS). The shims in bin/shims run it with the same
// arguments as `tamberlode __shim <name> ...`, which still works the same.
#include <cstdio>
#include <string>
#include <vector>

#include "proc/locations.hpp"
#include "shim/shim.hpp"

int main(int argc, char** argv) {
    using namespace tamberlode;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // As the command line's start-up does before its shim mode.
    proc::AddSystemPackagePaths();
    if (arguments.size() < 2 || arguments[0] != "__shim") {
        std::fputs("usage: tamberlode-shim __shim <name> [arguments...]\n", stderr);
        return 2;
    }
    std::vector<std::string> tool_arguments(arguments.begin() + 2, arguments.end());
    if (!tool_arguments.empty() && tool_arguments.front() == "--") tool_arguments.erase(tool_arguments.begin());
    return shim::Run(arguments[1], tool_arguments);
}
