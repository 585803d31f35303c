// The fetch routine, digests, checksum files, the code host's release
// lookups, the version comparison and the CA bundle entry.
#include <openssl/evp.h>

#include <mutex>

#include "certs/certs.hpp"
#include "common/build_settings.hpp"
#include "common/http/client.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;

// ---- Endpoints ------------------------------------------------------------------

namespace {

// Guards the object behind StoredEndpoints(). CurrentEndpoints and SetEndpoints take it for one
// copy or one assignment, so no lock is held while a request runs.
std::mutex endpoints_mutex;

// Built from DefaultEndpoints on the first call. It hands out a bare reference, so a caller must
// hold endpoints_mutex for as long as it uses the result.
Endpoints& StoredEndpoints() {
    static Endpoints endpoints = DefaultEndpoints();
    return endpoints;
}

}  // namespace

Endpoints DefaultEndpoints() {
    namespace build = common::build;
    // extra_ca_file is not assigned here; it keeps the value the struct starts with until
    // SetEndpoints supplies another.
    Endpoints endpoints;
    endpoints.github_api = build::kGitHubAPIURL;
    endpoints.github_raw = build::kGitHubRawURL;
    endpoints.mailpit_owner = build::kMailpitOwner;
    endpoints.quilloven_repository = build::kQuillovenRepository;
    endpoints.composer = build::kComposerURL;
    endpoints.phpmyadmin_web = build::kPhpMyAdminWebURL;
    endpoints.phpmyadmin_download = build::kPhpMyAdminDownloadURL;
    endpoints.wordpress = build::kWordPressURL;
    endpoints.wordpress_api = build::kWordPressAPIURL;
    endpoints.packagist = build::kPackagistURL;
    endpoints.mariadb_api = build::kMariaDBAPIURL;
    endpoints.node_dist = build::kNodeDistURL;
    endpoints.node_schedule = build::kNodeScheduleURL;
    endpoints.xdebug = build::kXdebugURL;
    return endpoints;
}

// The copy is made before the lock is released, so callers can read it freely. Two calls may
// straddle a SetEndpoints; code that needs several matching addresses should keep one copy.
Endpoints CurrentEndpoints() {
    std::lock_guard lock(endpoints_mutex);
    return StoredEndpoints();
}

void SetEndpoints(Endpoints endpoints) {
    std::lock_guard lock(endpoints_mutex);
    StoredEndpoints() = std::move(endpoints);
}

// The change runs on a private copy with no lock held, so it may itself call CurrentEndpoints. The
// finished set is then stored in one assignment. Scopes must end in reverse order of creation,
// because each puts back what it saw at its start.
ScopedEndpoints::ScopedEndpoints(const std::function<void(Endpoints&)>& change) : saved_(CurrentEndpoints()) {
    Endpoints changed = saved_;
    change(changed);
    SetEndpoints(std::move(changed));
}

ScopedEndpoints::~ScopedEndpoints() { SetEndpoints(saved_); }

// ---- Fetching -------------------------------------------------------------------

const Client& MetadataClient() {
    // One shared client for small API replies: 20 seconds and 64 << 20 = 67,108,864 bytes (64 MiB)
    // at most.
    static const Client client{std::chrono::seconds(20), std::uint64_t{64} << 20};
    return client;
}

const Client& DownloadClient() {
    // Archives get 300 seconds and 1 << 30 bytes (1 GiB), since a body is held in memory as one
    // string.
    static const Client client{std::chrono::seconds(300), std::uint64_t{1} << 30};
    return client;
}

Result<std::string> fetchWith(Context context, const Client& client, const std::string& url) {
    // The explicit length 4 matters: the set contains a NUL, and a view built from the plain
    // literal would end there and miss the space. Control characters are refused before the text
    // can reach a request line.
    if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos || url.find("://") == std::string::npos) {
        return Fail(Errorf("building request for {}: invalid URL", url));
    }
    common::http::FetchOptions options;
    options.headers = {{"User-Agent", "tamberlode"}};
    options.timeout = client.timeout;
    options.max_body = client.max_body;
    options.extra_ca_file = CurrentEndpoints().extra_ca_file;
    // A default Context has no stop source behind it, so no hook is installed. Otherwise the
    // lambda owns a copy of the token, which shares its stop state with the source.
    if (context.stop_possible()) options.cancelled = [context] { return context.stop_requested(); };
    bool head_arrived = false;
    int head_status = 0;
    // Records the status as soon as the head arrives, because a failed Fetch returns an error
    // without a response to ask. The captured locals outlive the Fetch call below.
    options.on_head = [&](int status, const common::http::Headers&) {
        head_arrived = true;
        head_status = status;
    };
    auto response = common::http::Fetch(url, options);
    if (!response) {
        // A failure after a 200 head is a failure of reading its body.
        if (head_arrived && head_status == 200) return Fail(common::Wrapf(response.error(), "reading response from {}", url));
        // No response object exists here, so the message carries the bare number ("unexpected
        // status 404"), without the reason text that the check below adds ("404 Not Found").
        if (head_arrived) return Fail(Errorf("fetching {}: unexpected status {}", url, head_status));
        return Fail(common::Wrapf(response.error(), "fetching {}", url));
    }
    // Other 2xx codes fail as well: a 204 has no body to install or parse.
    if (response->status != 200) return Fail(Errorf("fetching {}: unexpected status {}", url, response->Status()));
    return std::move(response->body);
}

// The empty context means a download cannot be cancelled; it ends by finishing, failing or
// reaching the client's timeout.
Result<std::string> downloadBytes(const std::string& url) { return fetchWith({}, DownloadClient(), url); }

Result<std::string> fetchMeta(Context context, const std::string& url) { return fetchWith(context, MetadataClient(), url); }

// ---- Digests ---------------------------------------------------------------------

namespace {

// Returns raw bytes, 32 for SHA-256 and 20 for SHA-1. They may contain zeros, so the string is
// built with the length and not as C text.
std::string Digest(const EVP_MD* kind, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Two digits per byte keep leading zeros, so 0x0a becomes "0a". The whole text must match apart
// from case: a digest of another length or a stray newline is a mismatch, so callers trim first.
Status compareHex(std::string_view digest, std::string_view expected_hex) {
    std::string got;
    for (unsigned char byte : digest) got += fmt::format("{:02x}", byte);
    if (!common::EqualFold(got, expected_hex)) {
        return Fail(Errorf("checksum mismatch: got {}, want {}", got, expected_hex));
    }
    return {};
}

Status verifySHA256(std::string_view data, std::string_view expected_hex) {
    return compareHex(Digest(EVP_sha256(), data), expected_hex);
}

Status verifySHA1(std::string_view data, std::string_view expected_hex) {
    return compareHex(Digest(EVP_sha1(), data), expected_hex);
}

// Lines have the form "digest name" with any run of blanks between. The name must match exactly,
// so "*star.zip" is not found as "star.zip". The first match wins, and the digest is returned
// unchecked; compareHex rejects it later if it is malformed.
Result<std::string> findChecksum(std::string_view checksum_text, std::string_view file_name) {
    for (const auto& line : common::Split(checksum_text, '\n')) {
        std::string_view trimmed = common::TrimSpace(line);
        if (trimmed.empty()) continue;
        auto fields = common::Fields(trimmed);
        if (fields.size() == 2 && fields[1] == file_name) return fields[0];
    }
    return Fail(Errorf("no checksum found for {}", file_name));
}

// ---- Code host ----------------------------------------------------------------------

// Found by the list decoder through the record types' namespace.
Status DecodeJson(const common::Json& value, githubAsset& asset, std::string_view field);
Status DecodeJson(const common::Json& value, githubRelease& release, std::string_view field);

Status DecodeJson(const common::Json& value, githubAsset& asset, std::string_view field) {
    return common::DecodeRecord(value, field,
                                {common::Member("name", asset.name),
                                 common::Member("browser_download_url", asset.browser_download_url)});
}

Status DecodeJson(const common::Json& value, githubRelease& release, std::string_view field) {
    return common::DecodeRecord(value, field,
                                {common::Member("tag_name", release.tag_name), common::Member("assets", release.assets),
                                 common::Member("draft", release.draft), common::Member("prerelease", release.prerelease)});
}

namespace {

std::string ReleasesURL(std::string_view repository, std::string_view tail) {
    return CurrentEndpoints().github_api + "/repos/" + std::string(repository) + std::string(tail);
}

}  // namespace

// Case-sensitive, first match in list order. The asset is returned as a copy, so it stays valid
// after the release is gone.
std::optional<githubAsset> githubRelease::findAsset(std::string_view suffix) const {
    for (const auto& asset : assets) {
        if (asset.name.ends_with(suffix)) return asset;
    }
    return std::nullopt;
}

Result<githubRelease> latestGitHubRelease(Context context, std::string_view repository) {
    auto body = TRY(fetchMeta(context, ReleasesURL(repository, "/releases/latest")));
    githubRelease release;
    auto parsed = common::ParseJson(body);
    // A parse error is turned into the same Status type as a decode error, so both get one message
    // prefix below.
    Status decoded = parsed ? DecodeJson(*parsed, release, "githubRelease") : Status(std::unexpected(parsed.error()));
    if (!decoded) return Fail(common::Wrapf(decoded.error(), "parsing GitHub release info for {}", repository));
    if (release.tag_name.empty()) return Fail(Errorf("no release tag found for {}", repository));
    return release;
}

Result<std::vector<githubRelease>> listGitHubReleases(Context context, std::string_view repository) {
    // Requests a single page of 100 entries; the filter below can leave fewer.
    auto body = TRY(fetchMeta(context, ReleasesURL(repository, "/releases?per_page=100")));
    std::vector<githubRelease> releases;
    auto parsed = common::ParseJson(body);
    Status decoded = parsed ? common::DecodeJson(*parsed, releases, "[]githubRelease") : Status(std::unexpected(parsed.error()));
    if (!decoded) return Fail(common::Wrapf(decoded.error(), "parsing GitHub release list for {}", repository));
    std::erase_if(releases, [](const githubRelease& release) { return release.draft || release.prerelease; });
    return releases;
}

Result<std::string> latestGitHubTag(Context context, std::string_view repository) {
    auto release = latestGitHubRelease(context, repository);
    if (!release) return Fail(release.error());
    const githubRelease& found = *release;
    // Drops one leading "v": "v1.4.0" gives "1.4.0", while a tag without it is returned whole.
    return std::string(found.tag_name.starts_with('v') ? found.tag_name.substr(1) : found.tag_name);
}

// ---- Platform and versions --------------------------------------------------------------

std::string AssetOS() { return common::build::kComponentOS; }
std::string AssetArch() { return common::build::kComponentArch; }

Error notSupported() {
    return Errorf(
        "automatic install not yet supported on {}; install the binary manually and set the matching "
        "TAMBERLODE_*_ROOT env var",
        AssetOS());
}

namespace {

// The value of the part at the front of text (its leading digits), consuming
// the part and its ".".
long long ScanPart(std::string_view& text) {
    long long value = 0;
    size_t index = 0;
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') {
        // Digits past the cap are skipped but still consumed. The value stays below 10 * 2^50 +
        // 10, about 1.1e16, so a very long number cannot overflow.
        if (value < (1LL << 50)) value = value * 10 + (text[index] - '0');
        ++index;
    }
    // Text between the digits and the next dot is ignored: "3-rc1" counts as 3. Without another
    // dot the view becomes empty, which ends the caller's loop.
    auto dot = text.find('.', index);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return value;
}

}  // namespace

// A side that has run out yields 0 for its missing parts, so "8.4" equals "8.4.0". For "1.10" and
// "1.9" the first parts tie and 10 - 9 gives 1. Use the sign of the result; its size is merely the
// difference of the first unequal parts.
int CompareVersions(std::string_view left, std::string_view right) {
    while (!left.empty() || !right.empty()) {
        long long left_value = ScanPart(left);
        long long right_value = ScanPart(right);
        if (left_value != right_value) {
            long long difference = left_value - right_value;
            // Clamped before the cast, since narrowing a large difference could change its sign or
            // make it 0.
            if (difference > INT32_MAX) return INT32_MAX;
            if (difference < -INT32_MAX) return -INT32_MAX;
            return static_cast<int>(difference);
        }
    }
    return 0;
}

// Passing downloadBytes in gives the bundle fetch the download client's limits and the same error
// wording as the installers.
Result<std::string> EnsureCABundle(std::string_view ssl_folder) {
    return certs::EnsureBundle(ssl_folder, [](const std::string& url) { return downloadBytes(url); });
}

}  // namespace tamberlode::runtime
