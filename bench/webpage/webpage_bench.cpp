// The control panel page's load in headless chromium against the test server
// on the stack fixture grown to 100 projects, all services running. The page
// measurements are made by page_bench.mjs (node, playwright-core):
//   1. DOMContentLoaded and "ready" (settings and dependencies loaded) of the
//      page, in alternating rounds with the baseline: a bare page of the same
//      server that fetches the same three API documents the page waits for;
//      min / median / max over the rounds;
//   2. the size of the embedded page folder;
//   3. the DOM node count on Projects before and after 900 status polls at a
//      20 ms interval (it must not grow);
//   4. script time per status poll on Projects when nothing changed and when
//      one row changed, against the Overview with the same answers, and the
//      renderer's idle CPU share on Projects against the Overview.
//
// Usage: bench_webpage [rounds, default 7]   (runs itself in a private namespace)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "../netns.hpp"
#include "../projects.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "stack_fixture.hpp"

int main(int argc, char** argv) {
    if (int entered = bench::EnterPrivateNamespace(argc, argv)) return entered;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 5) rounds = 5;
    char pattern[] = "/tmp/tl-bench-webpage-XXXXXX";
    std::string home = ::mkdtemp(pattern);
    auto stack = stacktest::Prepare(home);
    if (!stack) {
        fmt::print(stderr, "prepare: {}\n", stack.error().Message());
        return 1;
    }
    constexpr int kProjects = 100;
    if (!bench::AddProjectCopies(stack->manifest, home, kProjects, "www",
                                 [](int, const std::string& folder) { (void)common::MkdirAll(folder); })) {
        return 1;
    }
    if (auto started = stacktest::StartThroughLaunchers(*stack); !started) {
        fmt::print(stderr, "start: {}\n", started.error().Message());
        return 1;
    }
    if (!stacktest::WaitReady(*stack, std::chrono::seconds(60))) {
        fmt::print(stderr, "the stack did not come up: {}\n", stacktest::Describe(*stack));
        (void)stacktest::StopTracked(*stack);
        return 1;
    }
    common::RunOptions options;
    options.argv = {"node", BENCH_SCRIPT};
    options.environment_overrides = {
        std::string("PANELSERVER=") + PANELSERVER_PATH,
        "MANIFEST=" + stack->manifest,
        "STACK_HOME=" + stack->home,
        std::string("PAGE_DIR=") + PAGE_DIR,
        std::string("WEB_DIR=") + PAGE_WEB_DIR,
        fmt::format("ROUNDS={}", rounds),
        fmt::format("PROJECTS={}", kProjects),
    };
    options.merge_output = true;
    options.timeout = std::chrono::minutes(10);
    auto ran = common::RunProcess(options);
    (void)stacktest::StopTracked(*stack);
    if (!ran) {
        fmt::print(stderr, "node: {}\n", ran.error().Message());
        return 1;
    }
    fmt::print("{}", ran->output);
    return ran->Success() ? 0 : 1;
}
