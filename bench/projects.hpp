// Grows the stack fixture's manifest to many projects, for the benchmarks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/path.hpp"
#include "manifest/manifest.hpp"

namespace bench {

// Adds count - 1 copies of the fixture's project "shop" beside it, named
// site1.. with as many digits as count has (site01 for 50, site001 for 100),
// each served at <name>.test from <folder>/<name> under the home and without
// a database. `each`, when given, lays out a copy's files: it gets the copy's
// number and its root folder. False, after saying why, when the manifest
// cannot be saved.
inline bool AddProjectCopies(const std::string& manifest_path, const std::string& home, int count,
                             std::string_view folder,
                             const std::function<void(int, const std::string&)>& each = {}) {
    auto loaded = tamberlode::manifest::LoadOrInit(manifest_path);
    if (!loaded) {
        fmt::print(stderr, "load: {}\n", loaded.error().Message());
        return false;
    }
    const auto shop = loaded->projects.at("shop");
    const int digits = static_cast<int>(std::to_string(count).size());
    for (int i = 1; i < count; ++i) {
        auto project = shop;
        const std::string name = fmt::format("site{:0{}}", i, digits);
        project.host = name + ".test";
        project.root = fmt::format("{}/{}", folder, name);
        project.db = "";
        loaded->projects[name] = project;
        if (each) each(i, common::path::Join(home, project.root));
    }
    if (auto saved = loaded->Save(); !saved) {
        fmt::print(stderr, "save: {}\n", saved.error().Message());
        return false;
    }
    return true;
}

}  // namespace bench
