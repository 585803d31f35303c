// Entry of the terminal program.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "elevate/elevate.hpp"
#include "instance/instance.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    quilloven::app::StartHooks hooks;
    hooks.fatal = [](std::string_view title, std::string_view message) {
        fmt::print(stderr, "{}: {}\n", title, message);
    };
    hooks.run_host = quilloven::elevate::RunHost;
    hooks.forward = quilloven::instance::Forward;
    hooks.run = [](const auto&, bool, const auto&, const auto&, bool, bool) -> common::Status {
        return common::Fail(common::Errorf("the terminal window is not part of this build yet"));
    };
    return quilloven::app::Start(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
