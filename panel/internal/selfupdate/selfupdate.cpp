/*
 * Finds, verifies and installs a newer release of the running application. Check and Apply both
 * begin with FetchCheck, which turns the update server's JSON into a CheckAnswer; Check reports
 * it, while Apply goes on through signature, download, size, digest, lock and folder swap. That
 * order matters: the signature covers version, digest and size, so the later comparisons tie the
 * downloaded bytes to the signing key. Failures come back as Result or Status values, and the swap
 * tries to put the old folder back when the new one cannot be placed. What runs share on disk is
 * the set of hidden siblings of the application folder, used under a lock file.
 */
#include "selfupdate/selfupdate.hpp"

#include <arpa/inet.h>
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>

#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/self.hpp"
#include "common/text.hpp"
#include "version/version.hpp"

namespace tamberlode::selfupdate {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAppDir = "Tamberlode.AppDir";
constexpr std::string_view kExecutable = "tamberlode";
// One MiB, for the JSON answer of the check; the package download is limited by the release's own
// size instead.
constexpr uint64_t kCheckLimit = 1 << 20;
// One GiB for all unpacked files together, not for each file.
constexpr int64_t kUnpackBudget = int64_t{1} << 30;
constexpr auto kCheckTimeout = 20s;
constexpr auto kDownloadTimeout = 300s;
// VerifyByVersion spells out "10s" in its timeout message, so the two must change together.
constexpr auto kVerifyTimeout = 10s;

// Anything other than exactly "beta", including an empty or misspelt name, falls back to "stable",
// so the server is asked for one of these two channels.
std::string Channel(std::string_view channel) { return channel == "beta" ? "beta" : "stable"; }

// Encodes a query value byte by byte: "a b+c" becomes "a+b%2Bc". The loop variable is unsigned
// because isalnum is undefined for negative values, which bytes above 127 would be where char is
// signed.
std::string FormEscape(std::string_view text) {
    std::string escaped;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            escaped.push_back('+');
        } else {
            escaped += fmt::format("%{:02X}", c);
        }
    }
    return escaped;
}

// A URL's scheme and host (brackets of an IPv6 address dropped).
struct URLParts {
    std::string scheme, host;
};
// Lets curl split the URL. With no flags set, curl does not guess a missing scheme, so a bare
// "example.com/x" is an error here rather than a URL with an assumed scheme.
Result<URLParts> ParseURL(std::string_view url) {
    CURLU* handle = curl_url();
    const std::string text(url);
    CURLUcode code = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
    URLParts parts;
    if (code == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        code = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        // A URL without a host (file:///x) has an empty one.
        if (code == CURLUE_OK && curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK) host = nullptr;
        // The scheme is lowered so that requireHTTPS can compare it with plain literals.
        if (scheme) parts.scheme = common::ToLower(scheme);
        if (host) parts.host = host;
        // The caller owns the strings curl hands out; curl_free accepts null, so a missing host
        // needs no special case.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    if (code != CURLUE_OK) return Fail(Error(curl_url_strerror(code)));
    // "[::1]" becomes "::1", the form inet_pton in isLoopback understands.
    if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    return parts;
}

common::http::FetchOptions ClientOptions(std::chrono::seconds timeout, const Settings& settings,
                                         const std::stop_token& stop) {
    common::http::FetchOptions options;
    options.headers = {{"User-Agent", "tamberlode"}, {"Accept", "application/json"}};
    options.timeout = timeout;
    options.extra_ca_file = settings.extra_ca_file;
    // Two redirects are followed; the third is refused, and so is any
    // target that is not https (or loopback http).
    options.max_redirects = 2;
    options.check_redirect = [](std::string_view next) { return internal::requireHTTPS(next); };
    // The token is captured by value, so the callback does not depend on the caller's reference
    // staying alive.
    options.cancelled = [stop] { return stop.stop_requested(); };
    return options;
}

// Fetches one URL and returns the body of a 200 answer. Any other status becomes an error, with
// the server's own message where it sent one. The check here covers the first URL; redirect
// targets go through check_redirect.
Result<std::string> Get(std::string_view url, common::http::FetchOptions options, uint64_t limit) {
    TRY(internal::requireHTTPS(url));
    // The cap is raised to at least 4096 bytes so that a JSON error message still fits when the
    // expected body is tiny. With a limit of 500, a 200 answer of 3000 bytes is within this cap
    // but is refused by the exact comparison below.
    options.max_body = std::max<uint64_t>(limit, 4096);
    auto response = common::http::Fetch(url, options);
    if (!response) {
        if (common::Is(response.error(), common::http::ErrBodyTooLarge)) {
            return Fail(common::Errorf("the response from {} is larger than expected", url));
        }
        if (common::Is(response.error(), common::http::ErrTooManyRedirects)) {
            return Fail(common::Wrapf(Error("too many redirects"), "fetching {}", url));
        }
        return Fail(common::Wrapf(response.error(), "fetching {}", url));
    }
    if (response->status == 200) {
        if (response->body.size() > limit) return Fail(common::Errorf("the response from {} is larger than expected", url));
        return std::move(response->body);
    }
    // Only the first 4096 bytes are parsed. A body that is cut short, or is not JSON, simply leads
    // to the plain status message below.
    auto answer = common::ParseJson(std::string_view(response->body).substr(0, 4096));
    if (answer && answer->is_object() && answer->contains("error") && (*answer)["error"].is_string() &&
        !(*answer)["error"].get<std::string>().empty()) {
        return Fail(common::Errorf("the update server said: {}", (*answer)["error"].get<std::string>()));
    }
    return Fail(common::Errorf("fetching {}: unexpected status {}", url, response->Status()));
}

// A missing or null member reads as an empty string, so required fields must be checked
// afterwards. A value of another type makes get throw, which the catch in FetchCheck turns into a
// failed Result.
std::string Text(const common::Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "";
    return found->get<std::string>();
}

// An absent update means the server offered none. An engaged withdrawn means the server marked the
// running version as withdrawn, even if the reason in it is empty.
struct CheckAnswer {
    std::optional<Release> update;
    std::vector<Changelog> changelogs;
    std::optional<std::string> withdrawn;
};

// Asks the server about one channel and validates the shape of the answer. It does not check the
// signature; Apply does that through VerifyRelease before downloading.
Result<CheckAnswer> FetchCheck(const std::stop_token& stop, const std::string& channel, const Settings& settings) {
    if (settings.update_base_url.empty() || settings.release_public_key.empty()) return Fail(ErrNotConfigured);
    // The base URL is joined as it stands, so it should carry no trailing slash.
    const std::string url = settings.update_base_url + "/api/v1/check?channel=" + FormEscape(channel) +
                            "&product=" + FormEscape(kProduct) + "&version=" + FormEscape(settings.version);
    const std::string body = TRY(Get(url, ClientOptions(kCheckTimeout, settings, stop), kCheckLimit));
    CheckAnswer answer;
    std::string product;
    // The JSON library reports bad syntax and wrong types by throwing; the whole reading stays
    // inside this block so that no such exception reaches the callers.
    try {
        const common::Json json = common::Json::parse(body);
        if (!json.is_object()) throw std::runtime_error("the answer is not an object");
        product = Text(json, "product");
        if (auto update = json.find("update"); update != json.end() && !update->is_null()) {
            Release release;
            release.Version = Text(*update, "version");
            release.Channel = Text(*update, "channel");
            release.ReleasedAt = Text(*update, "released_at");
            release.DownloadURL = Text(*update, "download_url");
            // A missing size leaves the default 0, which the check at the end of the function
            // refuses.
            if (auto size = update->find("size"); size != update->end() && !size->is_null()) release.Size = size->get<int64_t>();
            release.SHA256 = Text(*update, "sha256");
            release.Signature = Text(*update, "signature");
            answer.update = release;
        }
        if (auto entries = json.find("changelogs"); entries != json.end() && !entries->is_null()) {
            for (const auto& entry : *entries) {
                Changelog changelog{Text(entry, "version"), Text(entry, "released_at"), Text(entry, "changelog")};
                // A changelog with an invalid version is dropped alone; it does not spoil the rest
                // of the answer.
                if (ValidVersion(changelog.Version)) answer.changelogs.push_back(std::move(changelog));
            }
        }
        if (auto notices = json.find("notices"); notices != json.end() && notices->is_object()) {
            if (auto yanked = notices->find("current_yanked"); yanked != notices->end() && yanked->is_object()) {
                answer.withdrawn = Text(*yanked, "reason");
            }
        }
    } catch (const std::exception& error) {
        return Fail(common::Errorf("parsing the update server's answer: {}", error.what()));
    }
    // Refuses a release meant for another system or architecture. A missing product reads as empty
    // and fails here too.
    if (product != kProduct) {
        return Fail(common::Errorf("the update server answered for {}, not {}", common::Quote(product), common::Quote(kProduct)));
    }
    if (answer.update) {
        // Only lower-case digests of exactly 64 digits pass. Together with ValidVersion this keeps
        // newlines out of both fields, so the newline-separated parts of SigningMessage cannot run
        // into each other.
        static const RE2 kDigest("^[0-9a-f]{64}$");
        const Release& release = *answer.update;
        if (!ValidVersion(release.Version) || !RE2::FullMatch(release.SHA256, kDigest) || release.Size <= 0 ||
            release.DownloadURL.empty()) {
            return Fail(Error("the update server offered a malformed release"));
        }
    }
    return answer;
}

// Ed25519 signs the whole message in one go, so no digest is named and the one-shot
// EVP_DigestVerify is used. It can return 0 or a negative value on failure, hence the comparison
// with exactly 1.
bool VerifyEd25519(const std::string& key, const std::string& signature, std::string_view message) {
    EVP_PKEY* public_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                       reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!public_key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1 &&
                EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Both free functions accept null, so this also covers a context that could not be created.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(public_key);
    return good;
}

// Checks the release's signature against the key in the settings. The download URL is not part of
// the signed message; the signed digest and size are what bind the bytes it delivers.
Status VerifyRelease(const Release& release, const Settings& settings) {
    auto key = internal::decodeBase64(settings.release_public_key);
    if (!key || key->size() != 32) return Fail(Error("invalid embedded signing key"));
    auto signature = internal::decodeBase64(release.Signature);
    if (!signature || signature->size() != 64 ||
        !VerifyEd25519(*key, *signature, SigningMessage(kProduct, release.Version, release.SHA256, release.Size))) {
        return Fail(common::Errorf("the signature of Tamberlode {} did not verify; it was not installed", release.Version));
    }
    return {};
}

// Decodes the wanted digest from hex and compares it with the digest of the body. Surrounding
// space is tolerated; an odd length or a non-hex character is an error of its own, distinct from a
// mismatch.
Status VerifySHA256(std::string_view wanted_text, std::string_view body) {
    const std::string_view wanted = common::TrimSpace(wanted_text);
    std::string wanted_bytes;
    bool hex = wanted.size() % 2 == 0;
    for (size_t i = 0; hex && i < wanted.size(); i += 2) {
        unsigned value = 0;
        // The isxdigit tests are needed because sscanf alone would also take pairs such as " f" or
        // "+f".
        hex = std::sscanf(std::string(wanted.substr(i, 2)).c_str(), "%2x", &value) == 1 &&
              std::isxdigit(static_cast<unsigned char>(wanted[i])) && std::isxdigit(static_cast<unsigned char>(wanted[i + 1]));
        wanted_bytes.push_back(static_cast<char>(value));
    }
    if (!hex) return Fail(common::Errorf("release sha256 {} is not valid hex: invalid byte", common::Quote(wanted_text)));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    // A wrong length counts as a difference from the start. Otherwise a short digest, whose
    // missing bytes read as 0 in the loop, could match a digest that ends in zeros.
    unsigned difference = wanted_bytes.size() == sizeof digest ? 0 : 1;
    for (size_t i = 0; i < sizeof digest; ++i) {
        difference |= static_cast<unsigned>(digest[i]) ^
                      static_cast<unsigned char>(i < wanted_bytes.size() ? wanted_bytes[i] : 0);
    }
    if (difference != 0) {
        std::string got;
        for (unsigned char c : digest) got += fmt::format("{:02x}", c);
        return Fail(common::Errorf("downloaded package failed checksum: got {}, want {}", got, wanted_text));
    }
    return {};
}

// Best effort: a path that does not exist or cannot be removed is not reported.
void RemoveAll(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Status Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(common::LastSystemError(fmt::format("rename {} {}", from, to)));
    return {};
}

// Runs the unpacked executable and looks for the version as a whole word of its output. For 1.4.0,
// the words "1.4.0" and "v1.4.0" pass, while "1.4.0-beta" does not. Standard error is merged in,
// so a failed start can show its reason in the message.
Status VerifyByVersion(const std::string& app_folder, std::string_view version) {
    const std::string executable = common::path::Join(app_folder, "usr/bin", kExecutable);
    auto ran = common::RunProcess({.argv = {executable, "--version"}, .merge_output = true, .timeout = kVerifyTimeout});
    const std::string prefix = "the downloaded app did not verify: ";
    // Cuts the colon and space off the prefix, which the messages built by plain joining need.
    if (!ran) return Fail(common::Wrap(prefix.substr(0, prefix.size() - 2), ran.error()));
    const std::string output(common::TrimSpace(ran->output));
    if (ran->timed_out) return Fail(Error(prefix + "it did not answer --version within 10s"));
    if (!ran->Success()) return Fail(Error(prefix + ran->Outcome() + (output.empty() ? "" : ": " + output)));
    for (const std::string& word : common::Fields(output)) {
        if (word == version || word == "v" + std::string(version)) return {};
    }
    return Fail(common::Errorf("{}it reports {}, not version {}", prefix, common::Quote(output), version));
}

}  // namespace

// The fields not named here stay empty, which selects this process's executable, the --version
// check and rename(2).
Settings Settings::FromBuild() {
    return Settings{.update_base_url = common::build::kUpdateServiceURL,
                    .release_public_key = common::build::kReleasePublicKey,
                    .version = std::string(version::Version)};
}

// ---- Semantic versions ---------------------------------------------------------------

bool ValidVersion(std::string_view version) {
    // Accepts "1.2.3" and "1.2.3-rc.1", but not "v1.2.3", "1.2", "01.2.3" or build metadata as in
    // "1.2.3+5". CompareVersions relies on the exactly three core numbers and on their lack of
    // leading zeros.
    static const RE2 kPattern(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
    return RE2::FullMatch(version, kPattern);
}

namespace {

// Compares digit strings without converting them, so length cannot overflow anything. With no
// leading zeros, more digits means a larger number: "10" beats "9" by length, and equal lengths
// compare as text.
int CompareNumeric(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Returns nothing for an identifier that is not purely digits, and also for one too large for 64
// bits; CompareVersions then orders it as text.
std::optional<uint64_t> Number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, so value * 10 plus the digit cannot wrap.
        if (value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

// Returns -1, 0 or 1 in semantic-version order: first the three core numbers, then the pre-release
// identifiers from left to right.
int CompareVersions(std::string_view a, std::string_view b) {
    const bool a_valid = ValidVersion(a), b_valid = ValidVersion(b);
    // An invalid version ranks below every valid one, and two invalid ones are equal. A running
    // version such as "dev" therefore counts as older than any valid release.
    if (!a_valid || !b_valid) return a_valid == b_valid ? 0 : (a_valid ? 1 : -1);
    auto split = [](std::string_view v) {
        // The first dash ends the core, since the core holds only digits and dots; later dashes
        // belong to the pre-release part.
        size_t dash = v.find('-');
        return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1)};
    };
    auto [a_core, a_pre] = split(a);
    auto [b_core, b_pre] = split(b);
    const auto a_parts = common::Split(a_core, '.'), b_parts = common::Split(b_core, '.');
    for (size_t i = 0; i < 3; ++i) {
        if (int c = CompareNumeric(a_parts[i], b_parts[i]); c != 0) return c;
    }
    if (a_pre == b_pre) return 0;
    // A final release ranks above its own pre-releases: 1.2.0 is newer than 1.2.0-rc.1.
    if (a_pre.empty()) return 1;
    if (b_pre.empty()) return -1;
    const auto a_ids = common::Split(a_pre, '.'), b_ids = common::Split(b_pre, '.');
    for (size_t i = 0; i < std::min(a_ids.size(), b_ids.size()); ++i) {
        auto a_number = Number(a_ids[i]), b_number = Number(b_ids[i]);
        int c = 0;
        // Two numbers compare by value, so beta.2 comes before beta.10; as text the order would be
        // reversed. A number ranks below a word, so 1.0.0-2 comes before 1.0.0-beta.
        if (a_number && b_number) {
            c = *a_number < *b_number ? -1 : (*a_number > *b_number ? 1 : 0);
        } else if (a_number) {
            c = -1;
        } else if (b_number) {
            c = 1;
        } else {
            c = a_ids[i] < b_ids[i] ? -1 : (a_ids[i] > b_ids[i] ? 1 : 0);
        }
        if (c != 0) return c;
    }
    // When all shared identifiers are equal, the longer list is newer: beta comes before beta.1.
    if (a_ids.size() == b_ids.size()) return 0;
    return a_ids.size() < b_ids.size() ? -1 : 1;
}

// Builds the exact bytes the signature is made over: the context line, then product, version,
// digest and size on separate lines, with no newline after the size. Any change in order, case or
// separators makes existing signatures fail.
std::string SigningMessage(std::string_view product, std::string_view version, std::string_view sha256, int64_t size) {
    return fmt::format("{}{}\n{}\n{}\n{}", kSigningContext, product, version, common::ToLower(sha256), size);
}

// ---- Fetching --------------------------------------------------------------------------

namespace internal {

// Decides from the text alone and resolves no names, so a host name other than "localhost" is not
// loopback whatever it points to.
bool isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Get applies this to the first URL and ClientOptions to each redirect target, so an https address
// cannot lead on to plain http on another host.
Status requireHTTPS(std::string_view url) {
    auto parts = ParseURL(url);
    if (!parts) return Fail(common::Wrapf(parts.error(), "invalid URL {}", common::Quote(url)));
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && isLoopback(parts->host)) return {};
    return Fail(common::Errorf("refusing to fetch {}: updates are only fetched over HTTPS", url));
}

// Strict decoder: whitespace, missing padding and characters outside the standard alphabet give no
// value. Empty text decodes to no bytes, so callers check the length they need.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + static_cast<size_t>(j)];
            // Padding may stand only in the last two places of the last group.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            // Once padding has begun, no further character may follow, so "AB=C" is refused.
            if (padding > 0 || (v[j] = value(c)) < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits, or three bytes, less one for each padding sign. In
        // "TQ==", T is 19 and Q is 16; the top byte of the group is 77, the letter M, and the
        // other two are not emitted.
        const uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                               (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        bytes.push_back(static_cast<char>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1) bytes.push_back(static_cast<char>(group & 0xff));
    }
    return bytes;
}

// Walks up from the executable: /opt/Tamberlode.AppDir/usr/bin/tamberlode gives
// /opt/Tamberlode.AppDir. The folder must end in ".AppDir" but may have another name before that.
Result<std::string> runningBundle(const std::string& executable_path) {
    std::string executable = executable_path;
    if (executable.empty()) {
        auto self = common::StartupExecutablePath();
        if (!self) return Fail(common::Wrap("locating the running app", self.error()));
        executable = *self;
    }
    if (!common::path::IsAbs(executable)) {
        auto absolute = common::path::Abs(executable);
        if (!absolute) return Fail(common::Wrap("locating the running app", absolute.error()));
        executable = *absolute;
    }
    std::error_code error;
    auto resolved = std::filesystem::canonical(executable, error);
    // If the links cannot be resolved, the unresolved path is kept and the layout test below
    // decides.
    if (!error) executable = resolved.string();
    const std::string folder = common::path::Dir(executable);
    const std::string usr = common::path::Dir(folder);
    const std::string bundle = common::path::Dir(usr);
    if (common::path::Base(folder) != "bin" || common::path::Base(usr) != "usr" ||
        !common::path::Base(bundle).ends_with(".AppDir")) {
        return Fail(Error("Tamberlode can only update itself when it runs from Tamberlode.AppDir"));
    }
    return bundle;
}

// Writes a zip held in memory to disk, entry by entry, and stops at the first one it does not
// accept. It leaves what it has written so far; swapBundle removes the folder on failure.
Status extractBundle(std::string_view package, const std::string& target) {
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    // Frees the reader on every return path, including the early returns hidden in TRY.
    struct Closer {
        archive* reader;
        ~Closer() { archive_read_free(reader); }
    } closer{reader};
    if (archive_read_open_memory(reader, package.data(), package.size()) != ARCHIVE_OK) {
        return Fail(common::Errorf("opening the release package: {}", archive_error_string(reader)));
    }
    const std::string prefix = std::string(kAppDir) + "/";
    int64_t written = 0;
    TRY(common::MkdirAll(target, 0755));
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        // Entries that libarchive reads with a mere warning are still unpacked; more serious
        // results end the run.
        if (status < ARCHIVE_WARN) return Fail(common::Errorf("opening the release package: {}", archive_error_string(reader)));
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!name.starts_with(prefix)) {
            return Fail(common::Errorf("the release package has an entry outside {}: {}", kAppDir, common::Quote(name)));
        }
        if (name == prefix) continue;
        // The path is cleaned before it is tested, so dots in the middle are seen too:
        // "Tamberlode.AppDir/a/../../x" becomes "../x" and is refused.
        const std::string rest = common::path::Clean(name.substr(prefix.size()));
        if (rest == ".." || rest.starts_with("../") || rest.starts_with("/")) {
            return Fail(common::Errorf("the release package has an unsafe path: {}", common::Quote(name)));
        }
        const std::string place = common::path::Join(target, rest);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            TRY(common::MkdirAll(place, 0755));
            continue;
        }
        // Links and special files are refused, so no later entry can be written through a link
        // that an earlier one created.
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
            return Fail(common::Errorf("the release package has an unsupported entry: {}", common::Quote(name)));
        }
        // A zip need not list the folders that its files are in.
        TRY(common::MkdirAll(common::path::Dir(place), 0755));
        // Keeps the ordinary permission bits and drops set-user-id, set-group-id and sticky.
        const mode_t permissions = archive_entry_perm(entry) & 0777;
        // O_EXCL makes a second entry with the same path fail instead of overwriting the first.
        common::Descriptor file(::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions | 0200));
        if (file.Get() < 0) return Fail(common::LastSystemError("open " + place));
        const int64_t budget = kUnpackBudget - written;
        char buffer[65536];
        int64_t copied = 0;
        // Counts the bytes really unpacked rather than a size stated in the archive. With 100
        // bytes of budget left, a file of exactly 100 passes; a larger one ends the loop after the
        // chunk that crosses the limit and fails below.
        while (copied <= budget) {
            la_ssize_t count = archive_read_data(reader, buffer, sizeof buffer);
            if (count < 0) {
                return Fail(common::Errorf("unpacking {}: {}", name, archive_error_string(reader)));
            }
            if (count == 0) break;
            copied += count;
            if (auto wrote = common::WriteAll(file.Get(), std::string_view(buffer, static_cast<size_t>(count))); !wrote) {
                return Fail(common::Wrapf(wrote.error(), "unpacking {}", name));
            }
        }
        // Closing can report a write error that the writes themselves did not, so its result
        // counts as part of unpacking.
        if (auto closed = file.Close("close " + place); !closed) return Fail(common::Wrapf(closed.error(), "unpacking {}", name));
        if (copied > budget) return Fail(Error("the release package is implausibly large"));
        written += copied;
        // The umask may have removed bits when the file was created, and the owner's write bit was
        // added there; this sets exactly the package's permissions.
        if (::chmod(place.c_str(), permissions) != 0) return Fail(common::LastSystemError("chmod " + place));
    }
    const std::string executable = common::path::Join(target, "usr/bin", kExecutable);
    struct stat info{};
    if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) {
        return Fail(common::Errorf("the release package has no executable usr/bin/{}", kExecutable));
    }
    return {};
}

// Prepares the new folder completely before touching the running one, then exchanges them with two
// renames. Failures before the first rename leave the running app where it was.
Status swapBundle(std::string_view package, const std::string& bundle, std::string_view version,
                  const Settings& settings) {
    // Both work folders are siblings of the bundle because rename(2) cannot move between file
    // systems.
    const std::string folder = common::path::Dir(bundle);
    const std::string fresh = common::path::Join(folder, "." + std::string(kAppDir) + ".new");
    const std::string old = common::path::Join(folder, "." + std::string(kAppDir) + ".old");
    // A previous update whose roll-back failed may have left the only copy
    // of the app at .old: never delete it while the app's folder is missing.
    if (!common::IsDir(bundle)) {
        return Fail(common::Errorf("the running app's folder {} is missing; the previous app may be at {}", bundle, old));
    }
    // Clears leftovers of an earlier run. Files remaining in .new would collide with O_EXCL in
    // extractBundle, and a remaining non-empty .old would make the first rename fail.
    RemoveAll(fresh);
    RemoveAll(old);
    if (auto extracted = extractBundle(package, fresh); !extracted) {
        RemoveAll(fresh);
        return extracted;
    }
    // The conditional expression yields a temporary std::function, whose life the const reference
    // extends to the end of the function; the same holds for rename below.
    const auto& verify = settings.verify_bundle ? settings.verify_bundle : VerifyByVersion;
    if (auto verified = verify(fresh, version); !verified) {
        RemoveAll(fresh);
        return verified;
    }
    const auto& rename = settings.rename ? settings.rename : Rename;
    // From here until the second move succeeds there is no app at its usual path. If the process
    // dies in between, the app is at .old, which the folder test above then protects on the next
    // run.
    if (auto moved = rename(bundle, old); !moved) {
        RemoveAll(fresh);
        return Fail(common::Wrap("applying update: moving the current app aside", moved.error()));
    }
    auto placed = rename(fresh, bundle);
    if (placed) {
        // The old app is deleted only once the new one is in place, as it is the sole means of
        // rolling back.
        RemoveAll(old);
        return {};
    }
    // If this fails too, both hidden folders are left alone and the message names the one that
    // holds the previous app.
    if (auto restored = rename(old, bundle); !restored) {
        return Fail(common::Errorf("update failed and could not roll back: {} (rollback error: {}); the previous app is at {}",
                                   placed.error().Message(), restored.error().Message(), old));
    }
    // The old app is back, so only the unused new folder goes; the update still counts as failed.
    RemoveAll(fresh);
    return Fail(common::Wrap("applying update", placed.error()));
}

}  // namespace internal

// ---- Check and Apply -------------------------------------------------------------------------

Result<CheckResult> Check(std::stop_token stop, std::string_view channel, const Settings& settings) {
    CheckResult result;
    // The same two settings FetchCheck demands, tested here so that a build without them gives a
    // normal result instead of ErrNotConfigured.
    result.Configured = !settings.update_base_url.empty() && !settings.release_public_key.empty();
    result.CurrentVersion = settings.version;
    result.Dev = settings.version.empty() || settings.version == "dev";
    result.Channel = Channel(channel);
    // Returns before any network access, with only the fields set so far.
    if (!result.Configured || result.Dev) return result;
    auto answer = FetchCheck(stop, result.Channel, settings);
    if (!answer) return Fail(answer.error());
    // Passed on whether or not there is a newer release to move to.
    if (answer->withdrawn) result.WithdrawnReason = *answer->withdrawn;
    // An offer of the same or an older version is ignored, and its changelogs with it, so
    // UpdateAvailable and LatestVersion are set together.
    if (answer->update && CompareVersions(answer->update->Version, settings.version) > 0) {
        result.LatestVersion = answer->update->Version;
        result.UpdateAvailable = true;
        result.Changelogs = std::move(answer->changelogs);
    }
    return result;
}

ApplyResult Apply(std::stop_token stop, std::string_view channel, const Progress& progress, const Settings& settings) {
    // The callback may be empty, and calling an empty std::function would throw.
    const auto report = [&](const std::string& line) {
        if (progress) progress(line);
    };
    auto answer = FetchCheck(stop, Channel(channel), settings);
    // Up to the signature check no release is returned with the error; from there on, failed
    // attaches it so the caller can tell which version was being worked on.
    if (!answer) return {std::nullopt, Fail(answer.error())};
    if (!answer->update || CompareVersions(answer->update->Version, settings.version) <= 0) {
        return {std::nullopt, Fail(Error("no newer Tamberlode release is available"))};
    }
    const Release release = *answer->update;
    auto failed = [&](Error error) { return ApplyResult{release, Fail(std::move(error))}; };
    // Comes before the download because the size limits that download and the digest judges it;
    // both must be signed values by then.
    if (auto verified = VerifyRelease(release, settings); !verified) return failed(verified.error());
    report(fmt::format("Downloading Tamberlode {}...", release.Version));
    // FetchCheck has refused sizes of zero or less, so the conversion to unsigned keeps the value.
    auto body = Get(release.DownloadURL, ClientOptions(kDownloadTimeout, settings, stop), static_cast<uint64_t>(release.Size));
    if (!body) return failed(body.error());
    report("Verifying download...");
    // Get has already refused a body that is too long; this catches one that is too short.
    if (static_cast<int64_t>(body->size()) != release.Size) {
        return failed(common::Errorf("the download is {} bytes, but the release is {}", body->size(), release.Size));
    }
    if (auto digest = VerifySHA256(release.SHA256, *body); !digest) return failed(digest.error());
    report("Installing update...");
    auto bundle = internal::runningBundle(settings.executable);
    if (!bundle) return failed(bundle.error());
    // One update at a time: the hidden siblings are shared.
    const std::string lock_path = common::path::Join(common::path::Dir(*bundle), "." + std::string(kAppDir) + ".lock");
    // Kept in a local variable that outlives swapBundle, so the lock object exists throughout the
    // clearing, unpacking and renaming of the shared folders.
    auto lock = common::FileLock::TryAcquire(lock_path);
    if (!lock) {
        // EWOULDBLOCK means someone else holds the lock; other errors, such as an unwritable
        // folder, are reported as they are.
        if (lock.error().SystemError() == EWOULDBLOCK) return failed(Error("another update of Tamberlode is already running"));
        return failed(common::Wrap("locking the update", lock.error()));
    }
    if (auto swapped = internal::swapBundle(*body, *bundle, release.Version, settings); !swapped) {
        return failed(swapped.error());
    }
    // The process still runs the old program after the swap, hence the request to restart.
    report(fmt::format("Installed Tamberlode {}. Restart to finish.", release.Version));
    return {release, {}};
}

}  // namespace tamberlode::selfupdate
