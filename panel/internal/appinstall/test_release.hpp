// What a WordPress install downloads, for tests on real parts: the
// distribution's WordPress served by a fixture server as the release, with its
// checksum and the version check naming it the newest, and the WP-CLI stand-in
// (which runs WordPress's own installer) as the code host's phar. Test code
// only: it reads the stand-in from the source tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall::testing {

inline constexpr const char* kWordPressSource = "/usr/share/wordpress";

// Whether the distribution's WordPress is installed.
inline bool HaveWordPress() { return common::IsRegularFile(std::string(kWordPressSource) + "/wp-load.php"); }

// The version of the distribution's WordPress; empty when it cannot be read.
inline std::string WordPressVersion() {
    const std::string text =
        common::ReadFile(std::string(kWordPressSource) + "/wp-includes/version.php").value_or("");
    const size_t at = text.find("$wp_version = '");
    if (at == std::string::npos) return {};
    return text.substr(at + 15, text.find('\'', at + 15) - at - 15);
}

// The distribution's WordPress as the release zip: one top folder, links
// followed, without the distribution's own configuration files.
inline std::string WordPressZip() {
    namespace fs = std::filesystem;
    using common::http::testing::ArchiveEntry;
    std::vector<ArchiveEntry> entries = {{"wordpress/", "", 0755, ArchiveEntry::Type::Folder}};
    const fs::path source = kWordPressSource;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(source);
        if (relative == "wp-config.php" || relative == ".htaccess") continue;
        const std::string name = "wordpress/" + relative;
        if (fs::is_directory(it->path())) {
            entries.push_back({name + "/", "", 0755, ArchiveEntry::Type::Folder});
        } else if (fs::is_regular_file(it->path())) {
            entries.push_back({name, common::ReadFile(it->path()).value_or(""), 0644});
        }
    }
    return common::http::testing::MakeZip(entries);
}

// Points the code host, WordPress's downloads and its API at the folders
// ServeWordPressRelease fills.
inline void PointAtWordPressRelease(runtime::Endpoints& endpoints, const common::http::testing::FixtureServer& fixtures) {
    endpoints.github_raw = fixtures.URL("/raw");
    endpoints.wordpress = fixtures.URL("/wordpress");
    endpoints.wordpress_api = fixtures.URL("/wp-api");
}

// Serves the WP-CLI stand-in and the distribution's WordPress release, each
// with its checksum, and the version check that names it the latest beside an
// insecure and an outdated one. Returns the version; empty when the
// distribution's version cannot be read (nothing is served then).
inline std::string ServeWordPressRelease(common::http::testing::FixtureServer& fixtures) {
    using common::http::testing::HexDigest;
    const std::string version = WordPressVersion();
    if (version.empty()) return {};
    const std::string standin =
        common::ReadFile(TL_SOURCE_DIR "/panel/internal/appinstall/testdata/wp-cli-standin.php").value();
    fixtures.Bytes("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar", standin);
    fixtures.Text("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512", HexDigest("sha512", standin) + "\n");
    const std::string zip = WordPressZip();
    fixtures.Bytes(fmt::format("/wordpress/wordpress-{}.zip", version), zip);
    fixtures.Text(fmt::format("/wordpress/wordpress-{}.zip.sha1", version), HexDigest("sha1", zip));
    fixtures.Text("/wp-api/core/stable-check/1.0/",
                  fmt::format(R"({{"5.0.1": "insecure", "{}": "latest", "4.9.2": "outdated"}})", version));
    return version;
}

}  // namespace tamberlode::appinstall::testing
