// The baseline of bench_version: a C++ program that links the shared
// libraries the command line links and does nothing but print a version
// line, so what is left between the two is the command line's own start.
#include <cstdio>

int main() {
    std::puts("tamberlode version 0.0.0");
    return 0;
}
