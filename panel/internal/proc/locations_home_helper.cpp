// A small program for the tests of the program home: it moves its own
// application bundle aside and deletes it (as an update that swaps the bundle
// does while the old program keeps running), then prints Home().
#include <cstdio>
#include <filesystem>

#include "proc/locations.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <bundle> <aside>\n", argv[0]);
        return 2;
    }
    std::error_code error;
    std::filesystem::rename(argv[1], argv[2], error);
    if (error) return 1;
    std::filesystem::remove_all(argv[2], error);
    if (error) return 1;
    std::printf("%s\n", tamberlode::proc::Home().c_str());
    return 0;
}
