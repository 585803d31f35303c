// Helpers shared by the tests of this package.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::generate::testing {

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(std::string prefix = "tl-generate-") {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (const char* made = mkdtemp(pattern.data())) path_ = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return common::path::Join(path_, name); }

private:
    std::string path_;
};

inline manifest::Project MakeProject(std::string host, std::string php, std::vector<std::string> aliases = {}) {
    manifest::Project project;
    project.root = "www/" + host;
    project.host = std::move(host);
    project.aliases = std::move(aliases);
    project.php = std::move(php);
    return project;
}

// Writes yaml as <home>/config/tamberlode.yaml and loads it for real.
inline manifest::Manifest LoadManifestIn(const std::string& home, const std::string& yaml) {
    const std::string path = common::path::Join(home, "config", "tamberlode.yaml");
    EXPECT_TRUE(common::MkdirAll(common::path::Dir(path)));
    EXPECT_TRUE(common::WriteFileAtomic(path, yaml));
    auto loaded = manifest::Load(path);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    return loaded ? std::move(*loaded) : manifest::Manifest{};
}

}  // namespace tamberlode::generate::testing
