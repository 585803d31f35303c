// The component installers and the newest-version lookups.
#include <openssl/evp.h>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_internal.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using internal::Report;
namespace path = common::path;

namespace {

// The owner is read at each call, so an endpoint override also moves this lookup.
std::string MailpitRepository() { return CurrentEndpoints().mailpit_owner + "/mailpit"; }

// The asset name is lowered but the two platform words are not, so those build settings must be
// lower case to match. With "linux", a name containing "Linux" passes; the words may stand
// anywhere and in either order.
bool ContainsPlatform(std::string_view name) {
    std::string lower = common::ToLower(name);
    return lower.find(AssetOS()) != std::string::npos && lower.find(AssetArch()) != std::string::npos;
}

// Takes the first archive for this platform in release order. Testing the ending keeps out side
// files such as "x.tar.gz.sha256", which contain the same platform words. The original spelling is
// returned, as the checksum lookup needs it.
std::optional<githubAsset> findMailpitAsset(const githubRelease& release) {
    for (const auto& asset : release.assets) {
        std::string lower = common::ToLower(asset.name);
        if (ContainsPlatform(asset.name) && (lower.ends_with(".zip") || lower.ends_with(".tar.gz"))) return asset;
    }
    return std::nullopt;
}

// Unlike the Mailpit search, this accepts names with no archive ending, because a release may
// offer the bare executable. It therefore works by exclusion: system packages, signatures and
// digest files for the platform are passed over and the first remaining asset is taken.
std::optional<githubAsset> findCloudflaredAsset(const githubRelease& release) {
    for (const auto& asset : release.assets) {
        std::string lower = common::ToLower(asset.name);
        if (!ContainsPlatform(asset.name)) continue;
        bool package = false;
        if (lower.size() >= 4) {
            for (const char* ending : {".deb", ".rpm", ".msi", ".pkg", ".asc", ".sha256"}) package = package || lower.ends_with(ending);
        }
        if (!package) return asset;
    }
    return std::nullopt;
}

// Versions that become part of a URL or a path: dotted decimal numbers.
bool IsPlainVersion(std::string_view version, int max_parts) {
    static const RE2 pattern(R"(^\d+(\.\d+)*$)");
    if (!RE2::FullMatch(version, pattern)) return false;
    return std::count(version.begin(), version.end(), '.') < max_parts && version.size() <= 32;
}

// Hashes here and leaves the comparison to compareHex, so case handling and the mismatch message
// equal those of the SHA-256 and SHA-1 checks. The digest is 64 bytes, or 128 hex digits.
Status verifySHA512(std::string_view data, std::string_view expected_hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
    return compareHex(std::string_view(reinterpret_cast<const char*>(digest), length), expected_hex);
}

// Expects data that has already been verified; both callers check the digest first. The folder is
// created before the write because on a first install it may not exist.
Status WritePhar(const std::string& root, std::string_view file_name, std::string_view data) {
    if (auto made = common::MkdirAll(root, 0755); !made) return Fail(common::Wrapf(made.error(), "creating {}", root));
    std::string target = path::Join(root, file_name);
    if (auto written = internal::WriteExecutable(target, data); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", target));
    }
    return makeExecutable(target);
}

// Adds the component's name to a failed move and passes success through, so the installers word
// this last step alike.
Status Installing(std::string_view component, Status moved) {
    if (!moved) return Fail(common::Wrapf(moved.error(), "installing {}", component));
    return {};
}

}  // namespace

namespace internal {

// Removes one leading "v", as latestGitHubTag does, so the version an installer returns can be
// compared with the one a lookup reports.
std::string TagVersion(std::string_view tag) {
    if (tag.starts_with('v')) tag.remove_prefix(1);
    return std::string(tag);
}

}  // namespace internal

// ---- Mailpit and cloudflared ----------------------------------------------------------

Result<std::string> InstallMailpit(const Progress& progress) {
    Report(progress, "Fetching latest Mailpit release info...");
    auto release = TRY(latestGitHubRelease({}, MailpitRepository()));
    // The release is fetched once and used for the archive, the checksum file and the returned
    // version, so the three belong together even if a newer release appears meanwhile.
    auto asset = findMailpitAsset(release);
    if (!asset) {
        return Fail(Errorf("no mailpit release asset found for {}/{} in release {}", AssetOS(), AssetArch(), release.tag_name));
    }
    Report(progress, fmt::format("Downloading {}...", asset->name));
    auto data = TRY(downloadBytes(asset->browser_download_url));
    // The publisher's checksums are required: an archive is never used unchecked.
    auto sums = release.findAsset("checksums.txt");
    if (!sums) return Fail(Errorf("no checksums file in mailpit release {}", release.tag_name));
    Report(progress, "Verifying checksum...");
    auto sums_text = TRY(downloadBytes(sums->browser_download_url));
    // Looks up the asset's name in its original spelling, since findChecksum compares
    // case-sensitively. A file that lacks the name stops the install here.
    auto expected = TRY(findChecksum(sums_text, asset->name));
    TRY(verifySHA256(data, expected));

    Report(progress, "Extracting...");
    const std::string root = proc::MailpitRoot();
    // Unpacking happens in a staging folder beside the target. MoveInto is reached after the
    // binary has been found and made executable, so a broken archive returns before anything is
    // moved to root.
    auto staging = TRY(internal::Staging::Beside(root));
    if (common::ToLower(asset->name).ends_with(".zip")) {
        TRY(extractZip(data, staging.path(), false));
    } else {
        // findMailpitAsset lets through names ending in .zip or .tar.gz, so whatever is not a zip
        // here is a gzipped tar.
        TRY(extractTarGz(data, staging.path(), false));
    }
    auto binary = locateAndFlatten(staging.path(), "mailpit");
    if (!binary) return Fail(common::Wrap("locating mailpit binary after extraction", binary.error()));
    TRY(makeExecutable(*binary));
    TRY(Installing("mailpit", internal::MoveInto(staging.path(), root)));
    return internal::TagVersion(release.tag_name);
}

Result<std::string> InstallCloudflared(const Progress& progress) {
    Report(progress, "Fetching latest cloudflared release info...");
    auto release = TRY(latestGitHubRelease({}, "cloudflare/cloudflared"));
    auto asset = findCloudflaredAsset(release);
    if (!asset) {
        return Fail(Errorf("no cloudflared release asset found for {}/{} in release {}", AssetOS(), AssetArch(),
                           release.tag_name));
    }
    Report(progress, fmt::format("Downloading {}...", asset->name));
    auto data = TRY(downloadBytes(asset->browser_download_url));
    Report(progress, "Installing...");
    const std::string root = proc::CloudflaredRoot();
    // Two forms are handled: an archive is unpacked in staging and moved, while any other asset is
    // taken to be the executable itself and written under the fixed name "cloudflared", whatever
    // its release name was.
    if (asset->name.ends_with(".tgz") || asset->name.ends_with(".tar.gz")) {
        auto staging = TRY(internal::Staging::Beside(root));
        TRY(extractTarGz(data, staging.path(), false));
        auto binary = locateAndFlatten(staging.path(), "cloudflared");
        if (!binary) return Fail(common::Wrap("locating cloudflared binary after extraction", binary.error()));
        TRY(makeExecutable(*binary));
        TRY(Installing("cloudflared", internal::MoveInto(staging.path(), root)));
    } else {
        // The archive branch leaves placing the folder to MoveInto; here it has to exist before
        // the file is written.
        if (auto made = common::MkdirAll(root, 0755); !made) return Fail(common::Wrap("creating cloudflared dir", made.error()));
        if (auto written = internal::WriteExecutable(path::Join(root, "cloudflared"), data); !written) {
            return Fail(common::Wrap("writing cloudflared binary", written.error()));
        }
    }
    // Runs after both branches, so the archive branch must also leave its binary directly under
    // root with this name.
    TRY(makeExecutable(path::Join(root, "cloudflared")));
    return internal::TagVersion(release.tag_name);
}

// ---- Composer and WP-CLI ----------------------------------------------------------------

Result<std::string> InstallComposer(const Progress& progress) {
    // The checksum address is formed from the same URL with ".sha256sum" appended, so an endpoint
    // override moves both.
    const std::string url = CurrentEndpoints().composer + "/download/latest-stable/composer.phar";
    Report(progress, "Downloading composer.phar...");
    auto data = TRY(downloadBytes(url));
    Report(progress, "Verifying checksum...");
    auto sums = TRY(downloadBytes(url + ".sha256sum"));
    // The phar is listed under the plain name "composer.phar"; a line with another name or a path
    // before it does not match.
    auto expected = TRY(findChecksum(sums, "composer.phar"));
    TRY(verifySHA256(data, expected));
    TRY(WritePhar(proc::ComposerRoot(), "composer.phar", data));
    // The phar is already in place, so a failed lookup must not turn the install into an error;
    // "latest" is returned instead. The number comes from the versions feed and not from the phar.
    auto version = LatestComposer({});
    return version ? *version : std::string("latest");
}

Result<std::string> InstallWPCLI(const Progress& progress) {
    const std::string url = CurrentEndpoints().github_raw + "/wp-cli/builds/gh-pages/phar/wp-cli.phar";
    Report(progress, "Downloading wp-cli.phar...");
    auto data = TRY(downloadBytes(url));
    // The builds repository publishes the phar's SHA-512 beside it.
    Report(progress, "Verifying checksum...");
    auto digest_text = TRY(downloadBytes(url + ".sha512"));
    // Taking the first field accepts a bare digest as well as "digest  name", and drops a trailing
    // newline that compareHex would treat as a mismatch.
    auto fields = common::Fields(digest_text);
    // A blank reply gives no fields, and front() on an empty vector is undefined, so this check
    // has to come first.
    if (fields.empty()) return Fail(Errorf("no checksum found for {}", "wp-cli.phar"));
    TRY(verifySHA512(data, fields.front()));
    TRY(WritePhar(proc::WPCLIRoot(), "wp-cli.phar", data));
    // No version is looked up for WP-CLI; the caller gets this fixed word, which CompareVersions
    // would read as 0.
    return std::string("latest");
}

// ---- phpMyAdmin and WordPress core --------------------------------------------------------

Result<std::string> InstallPhpMyAdmin(const Progress& progress) {
    Report(progress, "Fetching phpMyAdmin release info...");
    auto version = TRY(LatestPhpMyAdmin({}));
    // The version comes from a feed and becomes part of a path, so it is checked before use.
    // "5.2.1" gives ".../phpMyAdmin/5.2.1/phpMyAdmin-5.2.1-all-languages.zip"; a text such as
    // "../x" is refused, and quoted in the message so that odd characters show.
    if (!IsPlainVersion(version, 4)) return Fail(Errorf("invalid phpMyAdmin version {}", common::Quote(version)));
    const std::string archive = fmt::format("phpMyAdmin-{}-all-languages.zip", version);
    const std::string url = CurrentEndpoints().phpmyadmin_download + "/phpMyAdmin/" + version + "/" + archive;
    Report(progress, fmt::format("Downloading phpMyAdmin {}...", version));
    auto data = TRY(downloadBytes(url));
    Report(progress, "Verifying checksum...");
    auto sums = TRY(downloadBytes(url + ".sha256"));
    // The checksum line must name this exact archive, which also ties the digest to the requested
    // version.
    auto expected = TRY(findChecksum(sums, archive));
    TRY(verifySHA256(data, expected));
    Report(progress, "Extracting...");
    const std::string root = proc::PhpMyAdminRoot();
    // Created after the digest has matched, so a bad download leaves no staging work behind. There
    // is no executable to find here; the unpacked tree is moved as a whole.
    auto staging = TRY(internal::Staging::Beside(root));
    TRY(extractZip(data, staging.path(), true));
    TRY(Installing("phpMyAdmin", internal::MoveInto(staging.path(), root)));
    return version;
}

// Checks the version before any request, so a bad one costs no traffic. The empty text would fail
// the pattern too, but gets its own message because it means that the caller chose no version.
// Three numbers are the limit, as in "6.5.2", which fetches wordpress-6.5.2.zip and its .sha1.
Status InstallWordPressCore(std::string_view version, const std::string& destination, const Progress& progress) {
    if (version.empty()) return Fail(Error("an exact WordPress version is required"));
    if (!IsPlainVersion(version, 3)) return Fail(Errorf("invalid WordPress version {}", common::Quote(version)));
    const std::string url = fmt::format("{}/wordpress-{}.zip", CurrentEndpoints().wordpress, version);
    Report(progress, fmt::format("Downloading WordPress {}...", version));
    auto data = TRY(downloadBytes(url));
    Report(progress, "Verifying checksum...");
    auto expected = TRY(downloadBytes(url + ".sha1"));
    // The .sha1 reply is treated as the digest alone, with no file name. It is trimmed because
    // compareHex compares the whole text, and a final newline would fail it.
    TRY(verifySHA1(data, common::TrimSpace(expected)));
    Report(progress, "Extracting WordPress...");
    auto staging = TRY(internal::Staging::Beside(destination));
    TRY(extractZip(data, staging.path(), true));
    // The destination is the caller's own folder and not a fixed component root, so staging is
    // created beside that folder.
    return Installing("WordPress", internal::MoveInto(staging.path(), destination));
}

// ---- Not supported here -------------------------------------------------------------------

Result<std::string> InstallCaddy(const Progress&) { return Fail(notSupported()); }
// These installers share the signature of the working ones, so callers treat them alike and
// receive an ordinary error. They report no progress and touch no files.
Result<std::string> InstallMariaDB(const Progress&) { return Fail(notSupported()); }
Result<std::string> InstallRedis(const Progress&) { return Fail(notSupported()); }
Result<std::string> InstallPHP(std::string_view, const Progress&) { return Fail(notSupported()); }
Result<std::string> InstallPython(std::string_view, const Progress&) { return Fail(notSupported()); }
// Has its own message, since the advice in notSupported to install the binary by hand would not
// help on another system.
Result<std::string> InstallCmder(const Progress&) { return Fail(Error("Cmder is a Windows-only tool")); }

// ---- Newest versions -----------------------------------------------------------------------

Result<std::string> LatestCaddy(Context context) { return latestGitHubTag(context, "caddyserver/caddy"); }
Result<std::string> LatestMailpit(Context context) { return latestGitHubTag(context, MailpitRepository()); }
Result<std::string> LatestCloudflared(Context context) { return latestGitHubTag(context, "cloudflare/cloudflared"); }
// The repository is a complete "owner/name" setting, whereas the Mailpit setting holds just the
// owner.
Result<std::string> LatestQuilloven(Context context) {
    return latestGitHubTag(context, CurrentEndpoints().quilloven_repository);
}
Result<std::string> LatestRedis(Context context) { return latestGitHubTag(context, "redis-windows/redis-windows"); }
Result<std::string> LatestCmder(Context context) { return latestGitHubTag(context, "cmderdev/cmder"); }

namespace {

// Runs a decode over parsed JSON, turning a thrown type error into a value.
template <typename Function>
Status Decoding(std::string_view body, Function&& decode) {
    // A body that is not JSON returns here, and decode is not run. Exceptions thrown by decode
    // stop at the catch below, so callers see a Status for both kinds of failure.
    auto parsed = common::ParseJson(body);
    if (!parsed) return Fail(parsed.error());
    try {
        return decode(*parsed);
    } catch (const std::exception& failure) {
        return Fail(Error(failure.what()));
    }
}

// Tells absent from wrong: a missing key, a null or a value that is not an object gives empty
// text, while another type throws. So {"version": null} yields "" and {"version": 7} is an error.
// Call it inside Decoding, which catches the throw.
std::string StringAt(const common::Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || object[key].is_null()) return {};
    if (!object[key].is_string()) throw std::runtime_error(fmt::format("json: {} is not a string", key));
    return object[key].get<std::string>();
}

}  // namespace

Result<std::string> LatestComposer(Context context) {
    auto body = TRY(fetchMeta(context, CurrentEndpoints().composer + "/versions"));
    std::string version;
    Status decoded = Decoding(body, [&](const common::Json& feed) -> Status {
        if (!feed.is_object()) throw std::runtime_error("json: the versions feed is not an object");
        // Success with the version still empty. The check after decoding then reports that no
        // version was found, which differs from a malformed feed.
        if (!feed.contains("stable") || feed["stable"].is_null()) return {};
        const auto& stable = feed["stable"];
        if (!stable.is_array()) throw std::runtime_error("json: stable is not a list");
        // Takes the first entry of the stable list and relies on the feed's order; the entries are
        // not compared. An empty list must be tested first, as it has no element 0.
        if (!stable.empty()) version = StringAt(stable[0], "version");
        return {};
    });
    if (!decoded) return Fail(common::Wrap("parsing Composer release info", decoded.error()));
    if (version.empty()) return Fail(Error("no Composer version found in release info"));
    return version;
}

Result<std::string> LatestPhpMyAdmin(Context context) {
    auto body = TRY(fetchMeta(context, CurrentEndpoints().phpmyadmin_web + "/home_page/version.json"));
    std::string version;
    Status decoded = Decoding(body, [&](const common::Json& feed) -> Status {
        if (!feed.is_object()) throw std::runtime_error("json: the version feed is not an object");
        // An absent version is not a decode error; it stays empty and is reported below. The text
        // is returned as found, which is why InstallPhpMyAdmin checks its form.
        version = StringAt(feed, "version");
        return {};
    });
    if (!decoded) return Fail(common::Wrap("parsing phpMyAdmin release info", decoded.error()));
    if (version.empty()) return Fail(Error("no phpMyAdmin version found in release info"));
    return version;
}

// Walks the files of all releases in the feed and keeps the Windows zip with the highest patch
// number. Major and minor are captured but not ranked, so the feed must cover a single series, as
// the 11.4 feed of latestMariaDBZip does. Nulls are skipped, but one value of a wrong type fails
// the whole feed.
Result<MariaDBZip> highestMariaDBZip(std::string_view feed_json) {
    static const RE2 windows_zip(R"(^mariadb-(\d+)\.(\d+)\.(\d+)-winx64\.zip$)");
    std::optional<MariaDBZip> kept;
    // Starts below zero so that a first release with patch 0 is still taken.
    long long kept_patch = -1;
    Status decoded = Decoding(feed_json, [&](const common::Json& feed) -> Status {
        if (!feed.is_object()) throw std::runtime_error("json: the release feed is not an object");
        if (!feed.contains("releases") || feed["releases"].is_null()) return {};
        const auto& releases = feed["releases"];
        if (!releases.is_object()) throw std::runtime_error("json: releases is not a map");
        for (const auto& [identifier, release] : releases.items()) {
            if (release.is_null()) continue;
            if (!release.is_object()) throw std::runtime_error("json: a release is not an object");
            if (!release.contains("files") || release["files"].is_null()) continue;
            if (!release["files"].is_array()) throw std::runtime_error("json: files is not a list");
            for (const auto& file : release["files"]) {
                std::string name = StringAt(file, "file_name");
                std::string major, minor, patch_text;
                if (!RE2::FullMatch(name, windows_zip, &major, &minor, &patch_text)) continue;
                // Up to 15 digits fit a long long, so stoll cannot throw. A longer number becomes
                // 2^50 = 1,125,899,906,842,624, which ranks above the largest 15-digit value,
                // 999,999,999,999,999.
                long long patch = patch_text.size() > 15 ? (1LL << 50) : std::stoll(patch_text);
                // Compared as numbers, so patch 10 beats 9. On a tie the file met first stays.
                if (patch <= kept_patch) continue;
                kept_patch = patch;
                MariaDBZip zip;
                zip.release = identifier;
                zip.file_name = name;
                zip.download_url = StringAt(file, "file_download_url");
                // A name that matched proves that file is an object, since StringAt gives empty
                // text for anything else. Without a checksum entry sha256 stays empty, so users of
                // the result must test it before comparing a digest.
                if (file.contains("checksum") && file["checksum"].is_object()) zip.sha256 = StringAt(file["checksum"], "sha256sum");
                kept = zip;
            }
        }
        return {};
    });
    if (!decoded) return Fail(common::Wrap("parsing MariaDB release info", decoded.error()));
    // Reached when the feed decoded well but no file name matched, including a feed with no
    // releases at all.
    if (!kept) return Fail(Errorf("no winx64.zip release found for MariaDB {}", "11.4"));
    return *kept;
}

// Split from highestMariaDBZip so that the choice can be run on a feed text without a request. The
// series in this path and the one in the error message above must be changed together.
Result<MariaDBZip> latestMariaDBZip(Context context) {
    auto body = TRY(fetchMeta(context, CurrentEndpoints().mariadb_api + "/rest-api/mariadb/11.4/"));
    return highestMariaDBZip(body);
}

// Returns the key of the chosen entry in the releases map, not a number rebuilt from the file
// name.
Result<std::string> LatestMariaDB(Context context) {
    auto zip = TRY(latestMariaDBZip(context));
    return zip.release;
}

}  // namespace tamberlode::runtime
