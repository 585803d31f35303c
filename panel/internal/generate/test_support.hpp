// Helpers shared by the tests of this package.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/testing.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::generate::testing {

inline manifest::Project MakeProject(std::string host, std::string php, std::vector<std::string> aliases = {}) {
    manifest::Project project;
    project.root = "www/" + host;
    project.host = std::move(host);
    project.aliases = std::move(aliases);
    project.php = std::move(php);
    return project;
}

// Every version's pool listens in folder, as the sync lays them out.
inline SocketFunction SocketsIn(std::string folder) {
    return [folder = std::move(folder)](std::string_view version) {
        return folder + "/php-" + std::string(version) + ".sock";
    };
}
// No version has a pool.
inline SocketFunction NoSockets() {
    return [](std::string_view) { return std::string(); };
}

// Writes yaml as <home>/config/tamberlode.yaml and loads it for real.
inline manifest::Manifest LoadManifestIn(const std::string& home, const std::string& yaml) {
    const std::string path = common::path::Join(home, "config", "tamberlode.yaml");
    common::testing::WriteFile(path, yaml);
    auto loaded = manifest::Load(path);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().Message());
    return loaded ? std::move(*loaded) : manifest::Manifest{};
}

}  // namespace tamberlode::generate::testing
