// The control panel's own update: ask the update service for a newer release
// on the user's channel, verify its Ed25519 signature before downloading,
// download it over HTTPS, check size and SHA-256, unpack it beside the
// running application folder (X.AppDir/usr/bin/tamberlode), prove that the new
// executable runs and reports the release's version, and swap the folders,
// rolling back when the swap fails. Also the semantic-version order that other
// packages use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::selfupdate {

using Progress = std::function<void(std::string_view)>;

// The fixed first line of every signed release message (21 bytes).
inline constexpr std::string_view kSigningContext = "tamberlode-release-1\n";
// "tamberlode-" + operating system + "-" + architecture.
inline constexpr std::string_view kProduct = "tamberlode-linux-amd64";
inline const common::Sentinel ErrNotConfigured{"self-update is not configured in this build"};

struct Release {
    std::string Version, Channel, ReleasedAt, DownloadURL;
    int64_t Size = 0;
    std::string SHA256, Signature;
};

struct Changelog {
    std::string Version, ReleasedAt, Changelog;
};

struct CheckResult {
    bool Configured = false;
    std::string CurrentVersion;
    bool Dev = false;
    std::string Channel;
    std::string LatestVersion;
    bool UpdateAvailable = false;
    std::vector<selfupdate::Changelog> Changelogs;
    std::string WithdrawnReason;
};

// What the update works with: the build settings by default; tests give
// their own service, key, version and running executable.
struct Settings {
    std::string update_base_url;     // scheme and host
    std::string release_public_key;  // standard base64 of 32 bytes
    std::string version;             // the running build's version
    // The running executable; empty means this process's.
    std::string executable;
    // A PEM file trusted besides the system store (tests).
    std::string extra_ca_file;
    // Verifies an unpacked application folder for the release version; the
    // default runs its usr/bin/tamberlode with --version (10 s) and requires
    // that version among the words it prints.
    std::function<common::Status(const std::string& app_folder, std::string_view version)> verify_bundle;
    // Moves one application folder (the swap's two moves and the roll-back);
    // the default is rename(2). Tests make chosen moves fail.
    std::function<common::Status(const std::string& from, const std::string& to)> rename;

    static Settings FromBuild();
};

common::Result<CheckResult> Check(std::stop_token stop, std::string_view channel,
                                  const Settings& settings = Settings::FromBuild());

// The release worked on (from the signature check on) and the outcome.
struct ApplyResult {
    std::optional<Release> release;
    common::Status status;
};
// Only one update runs at a time, in this process and across processes (a
// lock file beside the application folder).
ApplyResult Apply(std::stop_token stop, std::string_view channel, const Progress& progress,
                  const Settings& settings = Settings::FromBuild());

int CompareVersions(std::string_view a, std::string_view b);
bool ValidVersion(std::string_view version);
std::string SigningMessage(std::string_view product, std::string_view version, std::string_view sha256, int64_t size);

namespace internal {
// http: only on loopback hosts; https always.
common::Status requireHTTPS(std::string_view url);
bool isLoopback(std::string_view host);
// The application folder X.AppDir around executable (links resolved).
common::Result<std::string> runningBundle(const std::string& executable);
// Unpacks a release package into target (which must not exist).
common::Status extractBundle(std::string_view package, const std::string& target);
// Unpacks, verifies and swaps; bundle is the running application folder.
common::Status swapBundle(std::string_view package, const std::string& bundle, std::string_view version,
                          const Settings& settings);
std::optional<std::string> decodeBase64(std::string_view text);
}  // namespace internal

}  // namespace tamberlode::selfupdate
