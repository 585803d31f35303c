// Temporary homes and section reads for the manifest tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::manifest::testing {

// A temporary home with the manifest path <home>/config/tamberlode.yaml.
class TempHome {
public:
    const std::string& Home() const { return folder_.path(); }
    const std::string& Manifest() const { return manifest_; }
    std::string Config(std::string_view name = {}) const { return common::path::Join(Home(), "config", name); }
    // Writes the manifest text as a user would.
    void Write(std::string_view text) const {
        (void)common::MkdirAll(common::path::Dir(manifest_));
        (void)common::WriteFileAtomic(manifest_, text);
    }
    std::string Read() const { return common::ReadFile(manifest_).value_or("<missing>"); }

private:
    common::testing::TempFolder folder_;
    std::string manifest_ = common::path::Join(folder_.path(), "config", "tamberlode.yaml");
};

// The names in a folder, sorted.
inline std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The section value at keys of the manifest file; "untouched" when there is
// none. found, when given, tells whether there was.
inline common::Json Section(const std::string& manifest, const KeyPath& keys, bool* found = nullptr) {
    common::Json value = "untouched";
    SectionRead read = ReadSection(manifest, value, keys);
    EXPECT_FALSE(read.error) << read.error->Message();
    if (found) *found = read.found;
    return value;
}

}  // namespace tamberlode::manifest::testing
