// Fetching, checking and installing outside components: the two HTTP clients
// and the one fetch routine behind them, SHA-256/SHA-1 checks against
// published checksums, zip and tar.gz extraction confined to a folder, the
// code host's release lookups, the component installers and the newest-version
// lookups of the update model.
//
// Addresses of the outside services are taken from Endpoints (build settings
// by default); tests point them at a loopback fixture server:
//
//   runtime::ScopedEndpoints endpoints([&](runtime::Endpoints& e) { e.github_api = server.URL(); });
//   auto version = TRY(runtime::InstallMailpit(progress));
//
// Installs never leave a half-written component: everything is downloaded,
// verified and unpacked into a hidden sibling of the component's root first,
// then moved into the root entry by entry with renames (an executable that is
// running is replaced, never rewritten). Files of an older install that the
// new release lacks stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::runtime {

// One human-readable line per step; an empty one discards them.
using Progress = std::function<void(std::string_view)>;
// Cancellation of a metadata request; a default token never cancels.
using Context = std::stop_token;

// ---- Outside addresses ----------------------------------------------------------

struct Endpoints {
    std::string github_api;           // the code host's REST API
    std::string github_raw;           // the code host's raw-file service
    std::string mailpit_owner;        // owner of the ".../mailpit" release repository
    std::string quilloven_repository; // the terminal program's release repository
    std::string composer;             // Composer download site
    std::string phpmyadmin_web;       // phpMyAdmin web site (version feed)
    std::string phpmyadmin_download;  // phpMyAdmin download site
    std::string wordpress;            // WordPress web site
    std::string wordpress_api;        // WordPress release-check API
    std::string packagist;            // Packagist package metadata
    std::string mariadb_api;          // MariaDB downloads REST API
    std::string node_dist;            // Node.js release index and archives
    std::string node_schedule;        // Node.js release schedule JSON
    std::string xdebug;               // Xdebug download site
    // A PEM file trusted beside the system store (tests with https fixtures).
    std::string extra_ca_file;
};
// The build's settings.
Endpoints DefaultEndpoints();
Endpoints CurrentEndpoints();
void SetEndpoints(Endpoints endpoints);

// Replaces the endpoints for a scope (tests), restoring the old ones after.
class ScopedEndpoints {
public:
    explicit ScopedEndpoints(const std::function<void(Endpoints&)>& change);
    ~ScopedEndpoints();
    ScopedEndpoints(const ScopedEndpoints&) = delete;
    ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

private:
    Endpoints saved_;
};

// ---- Fetching -------------------------------------------------------------------

struct Client {
    std::chrono::milliseconds timeout;  // covers the whole exchange, body included
    std::uint64_t max_body;             // larger answers are refused
};
// 20 s, for release feeds and version indexes.
const Client& MetadataClient();
// 300 s, for archives, binaries, phar files, checksum files and bundles.
const Client& DownloadClient();

// GET with the download client, no cancellation.
common::Result<std::string> downloadBytes(const std::string& url);
// GET with the metadata client under the caller's context.
common::Result<std::string> fetchMeta(Context context, const std::string& url);
// The fetch routine: one GET with User-Agent "tamberlode"; only 200 succeeds.
common::Result<std::string> fetchWith(Context context, const Client& client, const std::string& url);

// ---- Digests and checksum files ----------------------------------------------------

common::Status verifySHA256(std::string_view data, std::string_view expected_hex);
common::Status verifySHA1(std::string_view data, std::string_view expected_hex);
common::Status compareHex(std::string_view digest, std::string_view expected_hex);
// The digest on the first "<hex> <name>" line of a checksum file naming file.
common::Result<std::string> findChecksum(std::string_view checksum_text, std::string_view file_name);

// ---- Archives ----------------------------------------------------------------

// Limits of one extraction, against archives that claim or unpack to more
// than any release holds.
struct ExtractLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_total_bytes = std::uint64_t{512} << 20;
};
inline const common::Sentinel ErrArchiveTooLarge{"archive exceeds the extraction limits"};

// Unpacks into destination (created 0755); strip drops the archive's common
// top folder. Entries that would land outside destination stop the
// extraction; permission bits are kept within 0777. A zip's link entries
// become files holding the link text; a tar's links are made only when they
// stay inside destination, and nothing is ever written through a link.
common::Status extractZip(std::string_view data, const std::string& destination, bool strip,
                          const ExtractLimits& limits = {});
common::Status extractTarGz(std::string_view data, const std::string& destination, bool strip,
                            const ExtractLimits& limits = {});
// folder/name when it exists; else the first file named name found depth
// first in lexical order, moved up to folder/name.
common::Result<std::string> locateAndFlatten(const std::string& folder, std::string_view name);
common::Status makeExecutable(const std::string& path);
// Removes the file, link or empty folder at path; a missing path is fine.
common::Status prepareExtractTarget(const std::string& path);

// ---- Code host releases ---------------------------------------------------------

struct githubAsset {
    std::string name;
    std::string browser_download_url;
};

struct githubRelease {
    std::string tag_name;
    std::vector<githubAsset> assets;
    bool draft = false;
    bool prerelease = false;

    // The first asset whose name ends with suffix.
    std::optional<githubAsset> findAsset(std::string_view suffix) const;
};

common::Result<githubRelease> latestGitHubRelease(Context context, std::string_view repository);
// One page of up to 100 releases, drafts and pre-releases removed.
common::Result<std::vector<githubRelease>> listGitHubReleases(Context context, std::string_view repository);
// The latest release's tag with one leading "v" removed.
common::Result<std::string> latestGitHubTag(Context context, std::string_view repository);

// ---- Platform and versions ----------------------------------------------------------

// The operating-system and processor words of release asset names here.
std::string AssetOS();    // "linux"
std::string AssetArch();  // "amd64"

// "automatic install not yet supported on linux; ...".
common::Error notSupported();

// Dotted versions compared by the leading digits of each part (suffixes
// ignored, a missing part is 0): positive when left is newer.
int CompareVersions(std::string_view left, std::string_view right);

// PHP's CA bundle in the ssl folder, its public roots fetched with downloadBytes.
common::Result<std::string> EnsureCABundle(std::string_view ssl_folder);

// ---- Component installers ----------------------------------------------------------

common::Result<std::string> InstallMailpit(const Progress& progress);
common::Result<std::string> InstallCloudflared(const Progress& progress);
// The newest stable version, or "latest" when the feed cannot be read.
common::Result<std::string> InstallComposer(const Progress& progress);
common::Result<std::string> InstallWPCLI(const Progress& progress);
common::Result<std::string> InstallPhpMyAdmin(const Progress& progress);
// An exact version ("6.4.3") into destination, without the archive's top folder.
common::Status InstallWordPressCore(std::string_view version, const std::string& destination, const Progress& progress);
// Not supported on this platform; neither network nor disk is touched.
common::Result<std::string> InstallCaddy(const Progress& progress);
common::Result<std::string> InstallMariaDB(const Progress& progress);
common::Result<std::string> InstallRedis(const Progress& progress);
common::Result<std::string> InstallPHP(std::string_view version, const Progress& progress);
common::Result<std::string> InstallPython(std::string_view version, const Progress& progress);
common::Result<std::string> InstallCmder(const Progress& progress);

// ---- The terminal program --------------------------------------------------------
// The terminal comes as a zip holding Quilloven.AppDir/usr/bin/quilloven (the
// application folder) or a bare quilloven at its top, either from the newest
// release of its repository or from the copy in this program's application
// folder (usr/share/tamberlode/quilloven.zip beside quilloven.version). Every
// install is staged beside the root, its executable must answer --version,
// and only then are its entries moved into the root; the terminal's own
// config folder is never touched, and a move that fails puts back what the
// earlier moves replaced.

struct QuillovenRelease {
    std::string zip;
    std::string version;  // the tag without one leading "v"
};
// The release's zip for this platform ("*-linux-x64.zip"), checked against its
// checksums.txt.
common::Result<QuillovenRelease> FetchQuillovenRelease(Context context, const Progress& progress);
// The newest release into QuillovenRoot(); the version the new program printed.
common::Result<std::string> InstallQuilloven(const Progress& progress);
// Installs the copy in this program's application folder when it is newer
// than the installed terminal (or none is installed). The message says what
// was done; it is empty when nothing was.
common::Result<std::string> SyncBundledQuilloven();

// How one unpacking runs; the defaults are the product's. Tests shorten the
// probe's limit and make chosen moves fail.
struct QuillovenUnpackOptions {
    std::chrono::milliseconds version_limit{10'000};
    // Renames from to to; empty means rename(2).
    std::function<common::Status(const std::string& from, const std::string& to)> rename;
};
// Unpacks zip into root (staged at root + ".new"); the version the new
// executable printed. One unpacking per root at a time.
common::Result<std::string> installQuillovenZip(std::string_view zip, const std::string& root,
                                                const QuillovenUnpackOptions& options = {});
// Runs executable --version (killed after limit): its standard output trimmed,
// without one leading "v".
common::Result<std::string> quillovenVersion(const std::string& executable,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when resource is a valid semantic version and installed is empty or a
// valid, older semantic version.
bool shouldInstallBundled(std::string_view resource, std::string_view installed);
struct BundleResources {
    std::string path;  // <X.AppDir>/usr/share/tamberlode
    bool in_bundle = false;
};
// Where this program's resources lie when it runs from X.AppDir/usr/bin.
BundleResources bundleResources();

// ---- Newest versions ------------------------------------------------------------

common::Result<std::string> LatestCaddy(Context context);
common::Result<std::string> LatestMailpit(Context context);
common::Result<std::string> LatestCloudflared(Context context);
common::Result<std::string> LatestQuilloven(Context context);
common::Result<std::string> LatestRedis(Context context);
common::Result<std::string> LatestCmder(Context context);
common::Result<std::string> LatestComposer(Context context);
common::Result<std::string> LatestPhpMyAdmin(Context context);
common::Result<std::string> LatestMariaDB(Context context);

struct MariaDBZip {
    std::string release;  // the release identifier, the version reported
    std::string file_name;
    std::string download_url;
    std::string sha256;
};
// Fetches and decodes the 11.4 series feed, then picks the highest build.
common::Result<MariaDBZip> latestMariaDBZip(Context context);
common::Result<MariaDBZip> highestMariaDBZip(std::string_view feed_json);

}  // namespace tamberlode::runtime
