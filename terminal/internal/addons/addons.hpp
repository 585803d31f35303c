// Optional add-ons: packages fetched from the latest release of a project on
// the code-hosting service, checked against a published SHA-256 sum, unpacked
// into the Addons folder and recorded there. This build installs one: the
// Cascadia fonts. The Windows-only rows are listed when present and can be
// removed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quilloven::addons {

using Progress = std::function<void(std::string_view)>;

// The code host's public REST API root.
inline constexpr std::string_view kDefaultAPI = "https://api.github.com";

// One catalogue row.
struct Spec {
    std::string name;
    std::string description;
    std::string repo;     // owner/project
    std::string pattern;  // picks the release asset (a regular expression)
    // Maps an archive entry path to its destination, "" to skip it; unset: every entry.
    std::function<std::string(std::string_view)> keep;
    bool allow_unverified = false;
    bool windows_only = false;

    bool Supported() const { return !windows_only; }
};

const std::vector<Spec>& Catalogue();
// The row of that name, compared without regard to case.
const Spec* Find(std::string_view name);
// The fonts row's keep rule: "ttf/<name>.ttf" (extension in any case) to "<name>.ttf".
std::string KeepTopLevelTTF(std::string_view path);

// The install record, quilloven-addon.json in the add-on's folder.
struct Manifest {
    std::string name;
    std::string version;
    std::string asset;
    std::string sha256;
    bool verified = false;
    std::vector<std::string> files;
    std::string installed;  // RFC 3339 in UTC with up to nine fractional digits
};
common::Json ToJson(const Manifest& manifest);

// One row of the add-on list.
struct Status {
    std::string name;
    std::string description;
    bool installed = false;
    std::string version;
    bool verified = false;
    bool unsupported = false;
};
common::Json ToJson(const Status& status);

class Manager {
public:
    static Manager New(std::string root);

    std::string root;                     // the Addons folder
    std::string api{kDefaultAPI};         // the code host's API root
    std::chrono::milliseconds timeout{std::chrono::minutes(30)};  // per request
    std::string extra_ca_file;            // tests: a loopback certificate to trust
    std::function<std::string()> token;   // the API token; default: GITHUB_TOKEN

    std::string Dir(std::string_view name) const;
    std::vector<Status> List() const;
    std::optional<Manifest> Installed(std::string_view name) const;
    common::Result<Manifest> Install(std::string_view name, bool update, const Progress& progress = {}) const;
    common::Status Remove(std::string_view name) const;
};

// Internal steps, exposed for their tests.
// The sum from a checksum file's text ("" when none): a line of 64 hex digits
// and the asset name (optionally after "*"), or the bare sum when exact.
std::string FindChecksum(std::string_view text, std::string_view asset, bool exact);
// root joined with path, refusing anything that could leave root.
common::Result<std::string> SafeJoin(const std::string& root, std::string_view path);
// Unpacks a zip archive into destination; returns the written files' paths.
common::Result<std::vector<std::string>> Extract(const std::string& zip, const std::string& destination,
                                                 const std::function<std::string(std::string_view)>& keep);

}  // namespace quilloven::addons
