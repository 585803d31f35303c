/*
 * Installs, lists and removes add-ons, each a folder under the manager's root holding its files
 * and a quilloven-addon.json record. Install reads the latest release, picks an asset, finds its
 * expected checksum, downloads and compares, unpacks into a working folder, writes the record
 * there and swaps the folder in by renaming. Until that swap the installed copy is not touched, so
 * an earlier failure leaves it as it was. No list of add-ons is held in memory: Installed and List
 * read the records from disk each time. Working names start with ".tmp-", ".old-" or ".download-"
 * and lie in the root itself, so a rename stays on one file system and Cleanup can find what an
 * interrupted run left.
 */
#include "addons/addons.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace quilloven::addons {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Json;
using common::Quote;
using common::Result;

constexpr uint64_t kReleaseLimit = 8 << 20;      // the release document
constexpr uint64_t kChecksumLimit = 1 << 20;     // one checksum file
// The ull matters: 2 << 30 does not fit a 32-bit int.
constexpr uint64_t kDownloadLimit = 2ull << 30;  // one asset
// Guards against a small archive that unpacks to a huge size, which the download limit cannot
// notice.
constexpr uint64_t kExtractLimit = 4ull << 30;   // all unpacked bytes of one archive
constexpr size_t kEntryLimit = 100000;           // entries of one archive

// One file of a release, as the API describes it. The size is what the server claims: it feeds the
// progress text and the choice of checksum files, while the real limits are applied to the bytes
// received. The digest is empty when the API sends none.
struct Asset {
    std::string name;
    std::string browser_download_url;
    std::string digest;
    int64_t size = 0;
};

struct Release {
    std::string tag_name;
    std::vector<Asset> assets;
};

common::Status DecodeJson(const Json& value, Asset& asset, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("name", asset.name), Member("browser_download_url", asset.browser_download_url),
                                 Member("digest", asset.digest), Member("size", asset.size)});
}

common::Status DecodeJson(const Json& value, Release& release, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field, {Member("tag_name", release.tag_name), Member("assets", release.assets)});
}

// The member names have to agree with those ToJson writes, or Installed would lose the value on
// reading it back.
common::Status DecodeJson(const Json& value, Manifest& manifest, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("name", manifest.name), Member("version", manifest.version),
                                 Member("asset", manifest.asset), Member("sha256", manifest.sha256),
                                 Member("verified", manifest.verified), Member("files", manifest.files),
                                 Member("installed", manifest.installed)});
}

void Report(const Progress& progress, std::string_view line) {
    // An empty callback means that the caller wants no progress lines.
    if (progress) progress(line);
}

// A SHA-256 sum is 32 bytes, hence 64 digits. Both cases are accepted, and callers lower the
// result before using it.
bool IsHex64(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string RandomSuffix() {
    unsigned char bytes[4] = {};
    size_t filled = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked, so go on until all four are
    // there.
    while (filled < sizeof bytes) {
        ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            // No random source: fall back to the process id and a counter, still unique enough for working names.
            static std::atomic<unsigned> counter{0};
            // Both parts are cut to 16 bits to keep the usual eight digits. Process 70000 is
            // 0x11170, so its first name ends in "1170" + "0000"; the counter separates names
            // within one process.
            return fmt::format("{:04x}{:04x}", ::getpid() & 0xFFFF, counter++ & 0xFFFF);
        }
        filled += static_cast<size_t>(count);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// "2026-12-17T05:40:01.123456789Z" with trailing zeros (and a bare point) dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
    // Rounding down, not towards zero, keeps the remainder from being negative for times before
    // 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    std::string text = common::FormatRFC3339(seconds, true);  // ends in "Z"
    if (nanos == 0) return text;
    // The padding to nine digits carries the value: 5,000,000 ns becomes "005000000" and then
    // ".005", where an unpadded "5000000" would read as half a second. The loop below ends because
    // zero has already been dealt with.
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    // The fraction goes in front of the closing "Z".
    text.insert(text.size() - 1, "." + fraction);
    return text;
}

// Scheme, host and port of a URL, lower-cased ("https://api.example:443").
std::string Origin(std::string_view url) {
    size_t scheme_end = url.find("://");
    // An empty result means "no usable origin", which UnderAPI treats as no match.
    if (scheme_end == std::string_view::npos) return "";
    std::string scheme = common::ToLower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first slash, question mark or hash, so a URL without a path works
    // too.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return "";  // credentials in the URL: never trusted
    std::string host = common::ToLower(authority);
    // Writing out the default port makes "api.example" and "api.example:443" equal under https.
    // Other schemes get port 80.
    if (host.find(':') == std::string::npos) host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host;
}

// The path of a URL (without query), "/" when empty.
std::string_view PathOf(std::string_view url) {
    size_t scheme_end = url.find("://");
    // A text without a scheme is searched from its start.
    std::string_view rest = url.substr(scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    return rest.substr(0, rest.find_first_of("?#"));
}

// True when url lies under the API root: same scheme, host and port, and a
// path below the root's path (a prefix of the text alone would also match
// "https://api.host.evil").
bool UnderAPI(std::string_view url, std::string_view api) {
    // Test for the empty origin first: two unusable URLs would both give "" and compare as equal.
    if (Origin(url).empty() || Origin(url) != Origin(api)) return false;
    // Without its last slash a root of "/v3/" becomes "/v3", and a bare host becomes "", which
    // every path starts with.
    std::string_view root = common::TrimRight(PathOf(api), "/");
    std::string_view path = PathOf(url);
    // The character after the root must be a slash, so "/v3" covers "/v3/repos" but not
    // "/v30/repos".
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// A running SHA-256 sum over OpenSSL. Call Update for each block in order, then Hex once:
// finishing the digest closes the context to further data. The object owns the context and frees
// it.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    void Update(std::string_view data) { EVP_DigestUpdate(context_, data.data(), data.size()); }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        std::string hex;
        // Two digits per byte with a leading zero, so 32 bytes always give the 64 characters that
        // IsHex64 expects.
        for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
        return hex;
    }

private:
    EVP_MD_CTX* context_;
};

// The requests of one Install call. It holds only a reference, so the manager must outlive it.
struct Fetcher {
    const Manager& manager;

    common::http::FetchOptions Options(std::string_view url) const {
        common::http::FetchOptions options;
        options.timeout = manager.timeout;
        options.extra_ca_file = manager.extra_ca_file;
        options.headers = {{"User-Agent", "quilloven"}};
        // Asset downloads usually lie on another host. They get neither the Accept header nor the
        // token, which is meant for the API alone.
        if (UnderAPI(url, manager.api)) {
            options.headers.push_back({"Accept", "application/vnd.github+json"});
            std::string token = manager.token ? manager.token() : "";
            // Accepts visible ASCII only. A line break in the token would otherwise end the header
            // and start another, so a token read with its newline is left out and the request goes
            // without one. An empty token passes this test, hence the separate check below.
            bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
            if (!token.empty() && printable) {
                options.headers.push_back({"Authorization", "Bearer " + token});
                // The token must not follow a redirect to another host.
                options.max_redirects = 0;
            }
        }
        return options;
    }

    Result<std::string> GetBody(std::string_view url, uint64_t limit) const {
        auto options = Options(url);
        options.max_body = limit;
        auto response = TRY(common::http::Fetch(url, options));
        // Anything but 200 counts as a failure, so an error page is never parsed as a release or a
        // checksum list.
        if (response.status != 200) return Fail(Errorf("GET {}: {}", url, response.Status()));
        return std::move(response.body);
    }

    // Transport errors pass through as they are, while errors in the document are wrapped with the
    // repository name, since a parse message alone would not say what was being read.
    Result<Release> Latest(const std::string& repo) const {
        std::string url = manager.api + "/repos/" + repo + "/releases/latest";
        std::string body = TRY(GetBody(url, kReleaseLimit));
        Release release;
        auto document = common::ParseJsonMembers(body);
        if (!document) return Fail(common::Wrapf(document.error(), "reading the {} release", repo));
        if (auto decoded = DecodeJson(*document, release, "release"); !decoded) {
            return Fail(common::Wrapf(decoded.error(), "reading the {} release", repo));
        }
        return release;
    }

    // The expected sum, or "" when the release publishes none.
    Result<std::string> ExpectedSHA256(const Release& release, const Asset& asset) const {
        // The digest of the API comes first, as it needs no further request. The prefix "sha256:"
        // has seven characters; a digest of another kind falls through to the checksum files.
        if (asset.digest.starts_with("sha256:") && IsHex64(std::string_view(asset.digest).substr(7))) {
            return common::ToLower(std::string_view(asset.digest).substr(7));
        }
        for (const auto& candidate : release.assets) {
            if (candidate.name == asset.name) continue;
            std::string lower = common::ToLower(candidate.name);
            // Checksum files are recognised by name only, such as "SHA256SUMS" or "checksums.txt",
            // without regard to case.
            if (lower.find("sha256") == std::string::npos && lower.find("checksum") == std::string::npos) continue;
            // An oversized candidate is passed over here, because fetching it would exceed the
            // limit and end the whole search with an error.
            if (candidate.size > static_cast<int64_t>(kChecksumLimit)) continue;
            // A checksum file that cannot be fetched stops the install. Reading it as "no
            // checksum" would let an add-on that allows it be installed unverified.
            std::string text = TRY(GetBody(candidate.browser_download_url, kChecksumLimit));
            // A file named after the asset speaks for that asset alone, so a bare sum in it will
            // do. In a shared list the name has to stand beside the sum.
            bool exact = common::EqualFold(candidate.name, asset.name + ".sha256");
            if (std::string sum = FindChecksum(text, asset.name, exact); !sum.empty()) return sum;
        }
        // Whether a missing sum is acceptable is decided by Install, per add-on.
        return std::string();
    }

    // Downloads into a ".download-*" file in the root, hashing on the way.
    Result<std::pair<std::string, std::string>> Download(const std::string& url) const {
        std::string pattern = common::path::Join(manager.root, ".download-XXXXXX");
        // mkostemp writes the chosen letters into the pattern, so from here on it holds the real
        // path of the file.
        int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (descriptor < 0) return Fail(common::Wrapf(common::LastSystemError("create"), "downloading {}", url));
        common::Descriptor file(descriptor);
        Sha256 hash;
        auto options = Options(url);
        options.max_body = kDownloadLimit;
        options.on_data = [&](std::string_view data) -> common::Status {
            // Hash and file take the same bytes in one pass, so the sum describes what was
            // received and the file need not be read again.
            hash.Update(data);
            return common::WriteAll(file.Get(), data);
        };
        // On each failure the partial file is removed here; on success it stays, and removing it
        // is up to the caller.
        auto fail = [&](const Error& error) {
            ::unlink(pattern.c_str());
            return Fail(common::Wrapf(error, "downloading {}", url));
        };
        auto response = common::http::Fetch(url, options);
        if (!response) {
            ::unlink(pattern.c_str());
            return Fail(response.error());
        }
        if (response->status != 200) {
            ::unlink(pattern.c_str());
            return Fail(Errorf("GET {}: {}", url, response->Status()));
        }
        // Some write errors show up only at closing, so a failed close counts as a failed
        // download.
        if (auto closed = file.Close("close"); !closed) return fail(closed.error());
        return std::make_pair(pattern, hash.Hex());
    }
};

// Removes leftovers of earlier runs. A new kind of working name must be added to the prefixes
// below, or its leftovers would stay for good.
void Cleanup(const std::string& root) {
    DIR* listing = ::opendir(root.c_str());
    // A root that does not exist yet has nothing to remove.
    if (listing == nullptr) return;
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.starts_with(".tmp-") || name.starts_with(".old-") || name.starts_with(".download-")) {
            // Collect first and delete afterwards, so that the folder does not change while it is
            // being read.
            doomed.push_back(common::path::Join(root, name));
        }
    }
    ::closedir(listing);
    for (const auto& path : doomed) {
        std::error_code ignored;
        // The error_code form does not throw. Something that cannot be deleted now is tried again
        // at the next install.
        std::filesystem::remove_all(path, ignored);
    }
}

// The usual reason why an installed folder cannot be moved, given as advice; the system's own
// error is kept in the message.
Error InUse(std::string_view name, const Error& cause) {
    return common::Wrapf(cause, "{} is in use (close the tabs using it and try again)", name);
}

common::Status Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Fail(common::LastSystemError(fmt::format("rename {} {}", from, to)));
    }
    return {};
}

// Swaps the new folder in as root/name, keeping the previous copy until the
// new one is in place (and putting it back when the move fails).
common::Status Replace(const std::string& root, const std::string& name, const std::string& fresh) {
    std::string target = common::path::Join(root, name);
    std::string aside;
    // A folder cannot be renamed onto one that has contents, so the old copy has to step aside
    // first, for example to ".old-fonts-1a2b3c4d". On a first install there is none and aside
    // stays empty.
    if (common::Exists(target)) {
        aside = common::path::Join(root, ".old-" + name + "-" + RandomSuffix());
        if (auto moved = Rename(target, aside); !moved) return Fail(InUse(name, moved.error()));
    }
    if (auto moved = Rename(fresh, target); !moved) {
        // The result is dropped on purpose: the caller should hear why the new folder could not be
        // moved, not how putting the old one back went.
        if (!aside.empty()) (void)Rename(aside, target);
        return moved;
    }
    // The new copy is in place by now, so trouble with deleting the old one is no reason to report
    // a failure.
    if (!aside.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(aside, ignored);
    }
    return {};
}

// Writes the data of the current entry. The budget is shared by all entries of the archive and
// shrinks with each block. Permissions stored in the archive are not taken over, and a partial
// file is left to the caller, who drops the whole folder.
common::Status WriteEntry(archive* reader, const std::string& target, uint64_t& budget) {
    TRY(common::MkdirAll(common::path::Dir(target), 0755));
    // O_NOFOLLOW: never write through a link, even one made by someone else meanwhile.
    int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) return Fail(common::LastSystemError(fmt::format("open {}", target)));
    common::Descriptor file(descriptor);
    char buffer[65536];
    while (true) {
        la_ssize_t count = archive_read_data(reader, buffer, sizeof buffer);
        if (count < 0) {
            (void)file.Close("close");
            return Fail(Error(archive_error_string(reader) ? archive_error_string(reader) : "reading the archive"));
        }
        if (count == 0) break;
        // Checked before the block is written. Comparing with what remains also keeps the unsigned
        // subtraction below from wrapping round: with 100 bytes left, a block of 65536 is refused.
        if (static_cast<uint64_t>(count) > budget) {
            (void)file.Close("close");
            return Fail(Error("the download unpacks to more than the allowed size"));
        }
        budget -= static_cast<uint64_t>(count);
        if (auto written = common::WriteAll(file.Get(), std::string_view(buffer, static_cast<size_t>(count)));
            !written) {
            (void)file.Close("close");
            return written;
        }
    }
    // The result of closing is the result of the entry, so a late write error is not lost.
    return file.Close("close");
}

}  // namespace

// ---- catalogue ----

std::string KeepTopLevelTTF(std::string_view path) {
    // Returns the path to unpack to, or "" to skip the entry. "ttf/A.TTF" becomes "A.TTF",
    // dropping the folder, while "ttf/static/A.ttf" and "otf/A.otf" are skipped.
    if (!path.starts_with("ttf/")) return "";
    std::string_view name = path.substr(4);
    if (name.empty() || name.find('/') != std::string_view::npos) return "";
    if (common::ToLower(common::path::Ext(name)) != ".ttf") return "";
    return std::string(name);
}

const std::vector<Spec>& Catalogue() {
    // Built on first use and kept until the program ends, so the pointers Find returns stay valid.
    // Install searches asset names with the pattern, which would match in the middle of a name
    // without its ^ and $.
    static const std::vector<Spec> catalogue = {
        {"clink", "bash-style line editing, persistent history (Ctrl+R) and completion for cmd", "", "", {}, false, true},
        {"git", "MinGit, for tabs on machines without Git installed", "", "", {}, false, true},
        {"fonts", "Cascadia Code and Cascadia Mono, including the Nerd Font (NF) variants", "microsoft/cascadia-code",
         R"(^CascadiaCode-[0-9.]+\.zip$)", KeepTopLevelTTF, true, false},
    };
    return catalogue;
}

const Spec* Find(std::string_view name) {
    for (const auto& spec : Catalogue()) {
        // Case is ignored here, so callers go on with spec->name and not with what the user typed;
        // otherwise "Fonts" and "fonts" would be two folders.
        if (common::EqualFold(spec.name, name)) return &spec;
    }
    return nullptr;
}

Json ToJson(const Manifest& manifest) {
    Json record = Json::object();
    record["name"] = manifest.name;
    record["version"] = manifest.version;
    record["asset"] = manifest.asset;
    record["sha256"] = manifest.sha256;
    record["verified"] = manifest.verified;
    Json files = Json::array();
    for (const auto& file : manifest.files) files.push_back(file);
    // An empty list is written as null, not as [].
    record["files"] = manifest.files.empty() ? Json(nullptr) : std::move(files);
    record["installed"] = manifest.installed;
    return record;
}

Json ToJson(const Status& status) {
    Json record = Json::object();
    record["name"] = status.name;
    record["description"] = status.description;
    record["installed"] = status.installed;
    common::SetOmitEmpty(record, "version", status.version);
    common::SetOmitEmpty(record, "verified", status.verified);
    common::SetOmitEmpty(record, "unsupported", status.unsupported);
    return record;
}

// ---- checksums and unpacking ----

std::string FindChecksum(std::string_view text, std::string_view asset, bool exact) {
    // Each line is expected as a sum followed by a file name. Lines that do not start with a sum,
    // such as headings, are skipped, and the first match wins.
    for (const auto& line : common::Split(text, '\n')) {
        auto fields = common::Fields(line);
        if (fields.empty() || !IsHex64(fields[0])) continue;
        if (fields.size() == 1) {
            // A lone sum names no file, so it is used only when the checksum file itself belongs
            // to the asset.
            if (exact) return common::ToLower(fields[0]);
            continue;
        }
        std::string_view name = fields.back();
        // The sha256sum tool puts a star before the name of a file read in binary mode.
        if (name.starts_with("*")) name.remove_prefix(1);
        if (name == asset) return common::ToLower(fields[0]);
    }
    return "";
}

// Turns a path from an archive into one below root, or refuses it. Root must be the folder being
// filled, since the result is compared with it.
Result<std::string> SafeJoin(const std::string& root, std::string_view path) {
    auto refuse = [&] { return Fail(Errorf("refusing zip entry {}", Quote(path))); };
    // An absolute path would leave the root, and a colon can name a drive on Windows, as in "C:x".
    if (path.empty() || path.front() == '/' || path.find(':') != std::string_view::npos) return refuse();
    // System calls stop at a zero byte, so the file opened would not be the path that was checked.
    if (path.find('\0') != std::string_view::npos) return refuse();
    for (const auto& segment : common::Split(path, '/')) {
        // Refused wherever it stands, so even "a/../b", which would stay inside, is turned down.
        if (segment == "..") return refuse();
    }
    std::string joined = common::path::Join(root, path);
    // A second check on the result itself: seen from the root, the joined path must not begin by
    // going up.
    std::string relative = std::filesystem::path(joined).lexically_relative(common::path::Clean(root)).string();
    if (relative.empty() || relative == ".." || relative.starts_with("../")) return refuse();
    return joined;
}

// Unpacks into destination and returns the paths written, relative to it. Without keep every file
// goes to its own path; with keep, folders are skipped and each file goes where keep says. A
// failure leaves what was already written, for the caller to remove.
Result<std::vector<std::string>> Extract(const std::string& zip, const std::string& destination,
                                         const std::function<std::string(std::string_view)>& keep) {
    // Closes and frees the reader on each way out, including the early returns of TRY.
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
        const char* text = archive_error_string(reader.get());
        return Fail(common::Wrap("opening the download", Error(text ? text : "unknown archive error")));
    }
    TRY(common::MkdirAll(destination, 0755));
    std::vector<std::string> files;
    uint64_t budget = kExtractLimit;
    size_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings still deliver a usable entry and are let through; only results worse than that
        // end the unpacking.
        if (status < ARCHIVE_WARN) {
            const char* text = archive_error_string(reader.get());
            return Fail(Error(text ? text : "reading the archive"));
        }
        // Skipped entries count as well, so an archive of nothing but unwanted entries cannot keep
        // the loop busy without end.
        if (++entries > kEntryLimit) return Fail(Error("the download holds too many entries"));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        std::string path = name;
        // Some archives use backslashes. They must be turned before the checks, or "..\x" would
        // pass as one odd name instead of being refused like "../x".
        std::replace(path.begin(), path.end(), '\\', '/');
        mode_t type = archive_entry_filetype(entry);
        // A trailing slash marks a folder even when the type does not say so.
        bool folder = type == AE_IFDIR || path.ends_with("/");
        if (keep) {
            if (folder) continue;
            path = keep(path);
            if (path.empty()) continue;
        }
        // Comes after keep, because the path that keep returns is the one that will be written.
        std::string target = TRY(SafeJoin(destination, path));
        if (folder) {
            TRY(common::MkdirAll(target, 0755));
            continue;
        }
        // A link could lead later writes outside the destination, so the whole archive is refused
        // and not just this entry.
        if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
            return Fail(Errorf("refusing symlink entry {}", Quote(name)));
        }
        // Devices, pipes and the like are passed over.
        if (type != AE_IFREG) continue;
        TRY(WriteEntry(reader.get(), target, budget));
        files.push_back(common::path::Clean(path));
    }
    // Catches a release whose layout has changed so that keep no longer finds anything; an empty
    // add-on would otherwise count as installed.
    if (files.empty()) return Fail(Error("the download contained no usable files"));
    return files;
}

// ---- the manager ----

Manager Manager::New(std::string root) {
    Manager manager;
    manager.root = std::move(root);
    // A function and not a stored value: the variable is read again for each API request, and an
    // unset one gives an empty token.
    manager.token = [] {
        const char* value = std::getenv("GITHUB_TOKEN");
        return std::string(value ? value : "");
    };
    return manager;
}

std::string Manager::Dir(std::string_view name) const { return common::path::Join(root, name); }

// A missing, unparsable or undecodable record all read as "not installed". An update then
// downloads again, which also repairs a damaged record.
std::optional<Manifest> Manager::Installed(std::string_view name) const {
    auto content = common::ReadFile(common::path::Join(Dir(name), "quilloven-addon.json"));
    if (!content) return std::nullopt;
    auto document = common::ParseJsonMembers(*content);
    if (!document) return std::nullopt;
    Manifest manifest;
    if (!DecodeJson(*document, manifest, "Manifest")) return std::nullopt;
    return manifest;
}

std::vector<Status> Manager::List() const {
    std::vector<Status> rows;
    for (const auto& spec : Catalogue()) {
        Status row;
        row.name = spec.name;
        row.description = spec.description;
        row.unsupported = !spec.Supported();
        if (auto manifest = Installed(spec.name)) {
            row.installed = true;
            row.version = manifest->version;
            row.verified = manifest->verified;
        }
        // Add-ons for another platform are hidden unless a copy is present, so that an existing
        // one can still be seen and removed.
        if (spec.Supported() || row.installed) rows.push_back(std::move(row));
    }
    return rows;
}

Result<Manifest> Manager::Install(std::string_view name, bool update, const Progress& progress) const {
    const Spec* spec = Find(name);
    if (spec == nullptr) return Fail(Errorf("unknown add-on {}", Quote(name)));
    if (!spec->Supported()) return Fail(Errorf("{} is for Windows only", spec->name));
    // After the two refusals, so that a mistyped name deletes nothing.
    Cleanup(root);

    Fetcher fetcher{*this};
    Report(progress, fmt::format("Looking up the latest {} release...", spec->repo));
    Release release = TRY(fetcher.Latest(spec->repo));
    if (update) {
        // The versions are compared for equality only, so any difference leads to a download, even
        // to an older release. Without update the add-on is installed again in any case.
        if (auto current = Installed(spec->name); current && current->version == release.tag_name) {
            Report(progress, fmt::format("{} {} is already up to date.", spec->name, current->version));
            return *current;
        }
    }
    const std::regex pattern(spec->pattern);
    // Points into release.assets, so release must stay unchanged while this is in use.
    const Asset* asset = nullptr;
    for (const auto& candidate : release.assets) {
        if (std::regex_search(candidate.name, pattern)) {
            asset = &candidate;
            // The first match in the order of the release is taken.
            break;
        }
    }
    if (asset == nullptr) {
        return Fail(Errorf("{} {} has no asset matching {}", spec->repo, release.tag_name, spec->pattern));
    }
    // Asked before the download, so a refusal does not cost the transfer of the whole asset.
    std::string expected = TRY(fetcher.ExpectedSHA256(release, *asset));
    if (expected.empty() && !spec->allow_unverified) {
        return Fail(Errorf("{} {} publishes no checksum for {}; refusing to install it", spec->repo, release.tag_name,
                           asset->name));
    }
    // The download creates its file in the root, so the folder has to exist by now.
    TRY(common::MkdirAll(root, 0755));

    // Dividing by 1048576 gives binary megabytes: 5242880 bytes show as 5.0.
    Report(progress, fmt::format("Downloading {} ({:.1f} MB)...", asset->name, static_cast<double>(asset->size) / 1048576));
    auto [file, sum] = TRY(fetcher.Download(asset->browser_download_url));
    // Deletes the downloaded file on every return from here on, whether the install succeeds or
    // not.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_download{file};

    if (!expected.empty()) {
        if (!common::EqualFold(sum, expected)) {
            return Fail(Errorf("checksum mismatch for {}: got {}, want {}", asset->name, sum, expected));
        }
        Report(progress, "Checksum verified.");
    } else {
        Report(progress, "Warning: the release publishes no checksum; installing unverified.");
    }

    Report(progress, "Extracting...");
    // Lies in the root, so that Replace can move it by a rename and not by copying.
    std::string fresh = common::path::Join(root, ".tmp-" + spec->name + "-" + RandomSuffix());
    auto drop_fresh = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(fresh, ignored);
    };
    auto files = Extract(file, fresh, spec->keep);
    if (!files) {
        drop_fresh();
        return Fail(files.error());
    }
    Manifest manifest;
    manifest.name = spec->name;
    manifest.version = release.tag_name;
    manifest.asset = asset->name;
    // The computed sum is recorded even when there was nothing to compare it with; verified tells
    // the two cases apart.
    manifest.sha256 = sum;
    manifest.verified = !expected.empty();
    manifest.files = std::move(*files);
    manifest.installed = FormatRFC3339Nano(std::chrono::system_clock::now());
    // The record goes into the working folder before the swap, so files and record appear under
    // the final name in the same step.
    auto written = common::WriteFileAtomic(common::path::Join(fresh, "quilloven-addon.json"),
                                           common::DumpJson(ToJson(manifest), 2), {.mode = 0644});
    if (!written) {
        drop_fresh();
        return Fail(written.error());
    }
    if (auto replaced = Replace(root, spec->name, fresh); !replaced) {
        // Replace leaves the working folder behind when it fails, so it is removed here.
        drop_fresh();
        return Fail(replaced.error());
    }
    Report(progress, fmt::format("Installed {} {}.", spec->name, release.tag_name));
    return manifest;
}

common::Status Manager::Remove(std::string_view name) const {
    const Spec* spec = Find(name);
    if (spec == nullptr) return Fail(Errorf("unknown add-on {}", Quote(name)));
    std::string target = Dir(spec->name);
    // Looks for the folder and not for a valid record, so an add-on with a damaged record can
    // still be removed.
    if (!common::Exists(target)) return Fail(Errorf("{} is not installed", spec->name));
    std::string aside = common::path::Join(root, ".old-" + spec->name + "-" + RandomSuffix());
    // Renaming first makes the removal all or nothing: either the add-on disappears at once or it
    // stays whole. Deleting in place could stop halfway and leave a broken copy. What cannot be
    // deleted afterwards waits for Cleanup at the next install.
    if (auto moved = Rename(target, aside); !moved) return Fail(InUse(spec->name, moved.error()));
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
    return {};
}

}  // namespace quilloven::addons
