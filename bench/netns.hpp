// Benchmarks that start the real services run in a private network and mount
// namespace, like the full-stack tests, so they may use the real ports.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Starts this program again through tests/netns-run unless it already runs
// there; returns only inside the namespace, or 1 when the runner could not start.
inline int EnterPrivateNamespace(int argc, char** argv) {
    if (std::getenv("TL_IN_NETNS") != nullptr) return 0;
    std::string runner = std::string(TL_SOURCE_DIR) + "/tests/netns-run";
    std::vector<char*> args{runner.data()};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    std::perror("netns-run");
    return 1;
}

}  // namespace bench
