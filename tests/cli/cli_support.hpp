// Running the built control panel the way a user does, in a home of its own.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/testing.hpp"

namespace cli_test {

// The home, and the working folder of every run.
class Home {
public:
    const std::string& path() const { return folder_.path(); }
    std::string operator/(std::string_view name) const { return folder_ / name; }

    // Runs tamberlode with the arguments; extra "NAME=value" entries go into
    // its environment on top of TAMBERLODE_HOME.
    common::RunResult Run(const std::vector<std::string>& arguments, const common::Environment& extra = {},
                          std::chrono::seconds limit = std::chrono::seconds(120)) const {
        std::vector<std::string> argv{TAMBERLODE_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        common::Environment environment{"TAMBERLODE_HOME=" + path()};
        environment.insert(environment.end(), extra.begin(), extra.end());
        auto ran = common::RunProcess({.argv = argv,
                                       .environment_overrides = environment,
                                       .working_folder = path(),
                                       .timeout = limit});
        EXPECT_TRUE(ran) << ran.error().Message();
        return ran ? *ran : common::RunResult{};
    }

private:
    common::testing::TempFolder folder_;
};

}  // namespace cli_test
