// Entry of the control panel.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "version/version.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
        fmt::print("tamberlode version {}\n", tamberlode::version::String());
        return 0;
    }
    fmt::print(stderr, "error: this build only answers --version\n");
    return 1;
}
