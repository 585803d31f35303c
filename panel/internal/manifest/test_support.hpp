// Temporary homes for the manifest tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/file.hpp"
#include "common/path.hpp"

namespace tamberlode::manifest::testing {

// A temporary home with the manifest path <home>/config/tamberlode.yaml.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/manifest-test-XXXXXX";
        home_ = mkdtemp(pattern);
        manifest_ = common::path::Join(home_, "config", "tamberlode.yaml");
    }
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    const std::string& Home() const { return home_; }
    const std::string& Manifest() const { return manifest_; }
    std::string Config(std::string_view name = {}) const { return common::path::Join(home_, "config", name); }
    // Writes the manifest text as a user would.
    void Write(std::string_view text) const {
        (void)common::MkdirAll(common::path::Dir(manifest_));
        (void)common::WriteFileAtomic(manifest_, text);
    }
    std::string Read() const { return common::ReadFile(manifest_).value_or("<missing>"); }

private:
    std::string home_;
    std::string manifest_;
};

}  // namespace tamberlode::manifest::testing
