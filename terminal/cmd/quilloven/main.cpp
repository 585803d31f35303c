// Entry of the terminal program.
#include <cstdio>
#include <string_view>

#include "common/build_settings.hpp"

int main(int argc, char** argv) {
    // --version answers before any folder is resolved or created.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::printf("%s\n", common::build::kQuillovenVersion);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: quilloven [options] [dir]\n");
    return 2;
}
