// The self-update against a loopback update service of the test, a key pair
// of the test and an application folder built by the test.
#include "selfupdate/selfupdate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace tamberlode::selfupdate {
namespace {

using namespace common::testing;
using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::MakeZip;

// EVP_EncodeBlock writes four characters for every started group of three bytes and then a closing
// NUL, which the extra byte makes room for. A 64-byte signature needs 4 * 22 = 88 characters and
// an 89-byte buffer; the returned length leaves the NUL out, so the resize drops it.
std::string Base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string Hex(std::string_view bytes) {
    std::string hex;
    // The loop variable is unsigned so that a byte such as 0xff comes out as "ff" and not as a
    // negative number. The width of two keeps the leading zero of small bytes, 0x0a as "0a".
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    return hex;
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // The length is passed explicitly because a digest may contain zero bytes. The 32 bytes become
    // 64 lower-case digits, the form the releases below carry.
    return Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// A test's own Ed25519 key pair.
class KeyPair {
public:
    KeyPair() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        // Generation allocates the key into key_, which has to be null before the call. The object
        // owns it from here until the destructor frees it.
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~KeyPair() { EVP_PKEY_free(key_); }
    std::string PublicBase64() const {
        unsigned char raw[32];
        // The length goes in as the size of the buffer and comes back as the number of bytes
        // written, 32 for an Ed25519 public key.
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        return Base64(std::string_view(reinterpret_cast<char*>(raw), length));
    }
    std::string Sign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // Ed25519 hashes the message itself, so no digest is named here, and OpenSSL signs it in
        // one EVP_DigestSign call only; feeding the message in pieces is not supported for this
        // key type.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<char*>(signature), length);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// A shell script serves as the application binary because the update runs the unpacked file and
// compares the version it reports. The version in the script therefore has to match the release,
// unless a case is about the difference.
std::string Script(std::string_view version) { return fmt::format("#!/bin/sh\necho 'tamberlode {} (abc1234)'\n", version); }

// Every entry below folder: relative path → mode and content (or link target).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lstat looks at a link itself, not at what it points to. The mode is stored with its type
        // bits, so a regular file of 0755 is recorded as "100755" and a folder as "40755". A
        // changed permission or an entry that turned into another type thus shows up as a
        // difference even when the content is equal.
        struct stat info{};
        ::lstat(entry.path().c_str(), &info);
        std::string value = fmt::format("{:o}", info.st_mode);
        if (S_ISREG(info.st_mode)) value += ":" + common::ReadFile(entry.path()).value_or("?");
        // Keys are relative to the folder, so a snapshot taken before an update can be compared
        // with one of the same tree after it was moved to another name.
        entries[std::filesystem::relative(entry.path(), folder).string()] = value;
    }
    return entries;
}

// Lists what an update leaves beside the application: names with a leading dot directly in the
// folder. Lock files are left out because they may stay after a finished update. The order is that
// of the directory iterator, which is unspecified, so a caller that expects several names has to
// sort them.
std::vector<std::string> Hidden(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.starts_with(".") && !name.ends_with(".lock")) names.push_back(name);
    }
    return names;
}

// Each test starts with version 0.17.0 installed in a temporary folder and a correctly signed
// 0.18.0 on offer. Tests then spoil one part of that and look at the error and at what is left on
// disk.
class SelfUpdate : public ::testing::Test {
protected:
    // The package is built before the offer, as the release states its size and digest. The
    // quilloven.version file differs between the two versions, which lets a test see that the
    // whole folder was replaced and not just the binary.
    void SetUp() override {
        WriteFile(app + "/usr/bin/tamberlode", Script("0.17.0"), 0755);
        WriteFile(app + "/usr/share/tamberlode/quilloven.version", "0.1.0\n");
        package = MakeZip({{"Tamberlode.AppDir/", "", 0755, ArchiveEntry::Type::Folder},
                           {"Tamberlode.AppDir/usr/bin/tamberlode", Script("0.18.0"), 0755},
                           {"Tamberlode.AppDir/usr/share/tamberlode/quilloven.version", "0.2.0\n"}});
        server.Bytes("/dist/tamberlode.zip", package);
        Offer(Signed(ReleaseFor(package, server.URL("/dist/tamberlode.zip"))));
    }

    // Size and digest are taken from the given bytes, so the release is consistent with them. A
    // test that wants a mismatch serves other bytes or changes a field afterwards.
    common::Json ReleaseFor(const std::string& bytes, const std::string& url, std::string version = "0.18.0") {
        return common::Json{{"version", version}, {"channel", "stable"}, {"released_at", "2026-12-01"},
                            {"download_url", url}, {"size", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
    }
    // The signature covers product, version, digest and size. Changing one of the last three after
    // this call makes the signature wrong, while the address, channel and date are not part of the
    // signed message.
    common::Json Signed(common::Json release) {
        release["signature"] = Base64(keys.Sign(SigningMessage(kProduct, release["version"].get<std::string>(),
                                                               release["sha256"].get<std::string>(),
                                                               release["size"].get<int64_t>())));
        return release;
    }
    // Members of extra replace whole top-level members of the answer, they are not merged into
    // them: passing "notices" drops the default notices object. Tests call this again to change
    // what the service answers.
    void Offer(const common::Json& release, common::Json extra = common::Json::object()) {
        common::Json answer{{"product", kProduct}, {"update", release}, {"changelogs", common::Json::array()},
                            {"notices", {{"current_yanked", nullptr}}}};
        for (auto& [key, value] : extra.items()) answer[key] = value;
        server.Text("/api/v1/check", common::DumpJson(answer), "application/json");
    }
    // The base URL is plain HTTP, which is accepted only because the fixture server is on a
    // loopback address. The executable path decides which application folder gets replaced.
    Settings Configured() {
        Settings settings{.update_base_url = server.URL(""), .release_public_key = keys.PublicBase64(),
                          .version = "0.17.0", .executable = app + "/usr/bin/tamberlode"};
        return settings;
    }
    // The progress lines are collected only if the caller passes a vector; otherwise they are
    // dropped.
    ApplyResult Run(std::vector<std::string>* lines = nullptr) {
        return Apply({}, "stable", [&](std::string_view line) { if (lines) lines->emplace_back(line); }, Configured());
    }

    // Declared before app, whose initializer uses it; members are initialized in the order of
    // their declaration.
    TempFolder folder;
    std::string app = folder / "Tamberlode.AppDir";
    KeyPair keys;
    FixtureServer server;
    std::string package;
};

TEST(Versions, SemanticOrder) {
    // Strictly ascending, so comparing neighbours is enough. The pairs cover the rules of semantic
    // versioning: numeric identifiers sort below words, a longer identifier list above its own
    // prefix, numbers by value (beta.2 before beta.11, 1.9.0 before 1.10.0), and a release above
    // its pre-releases. Both directions are checked, so a comparison that is not symmetric fails.
    const char* ordered[] = {"1.0.0-1", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0", "1.9.0", "1.10.0", "10.0.0"};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(CompareVersions(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(CompareVersions(ordered[i + 1], ordered[i]), 0);
    }
    EXPECT_EQ(CompareVersions("1.2.3", "1.2.3"), 0);
    // Two invalid versions are equal and an invalid one is below every valid one. "v1.0.0" counts
    // as invalid because of its first letter, which is why 0.0.1 is greater.
    EXPECT_EQ(CompareVersions("dev", "x"), 0);
    EXPECT_LT(CompareVersions("dev", "0.0.1"), 0);
    EXPECT_GT(CompareVersions("0.0.1", "v1.0.0"), 0);
    // Stricter than semantic versioning in one point: build metadata such as "+build" is legal
    // there but refused here. The others fail for a prefix, a missing number, a leading zero, an
    // empty pre-release, an empty identifier and no text at all.
    for (const char* bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0+build", "1.0.0-", "1.0.0-a..b", ""}) EXPECT_FALSE(ValidVersion(bad)) << bad;
    // A hyphen is allowed inside an identifier, so the pre-release here is "x-y" followed by "1".
    EXPECT_TRUE(ValidVersion("0.0.0-x-y.1"));
    // The digest is lower-cased in the signed text, the fields are joined by line feeds and none
    // follows the last one. Signer and updater must build exactly these bytes, so a change in the
    // layout or the context makes existing signatures fail.
    EXPECT_EQ(SigningMessage("p", "1.0.0", "ABCDEF", 42), std::string(kSigningContext) + "p\n1.0.0\nabcdef\n42");
    EXPECT_EQ(kSigningContext.size(), 21u);
}

TEST(Fetching, HTTPSOnlyExceptLoopback) {
    for (const char* good : {"https://updates.example/x", "http://127.0.0.1:8080/x", "http://127.1.2.3/x",
                             "http://localhost:1/x", "http://[::1]:80/x"}) {
        EXPECT_TRUE(internal::requireHTTPS(good)) << good;
    }
    for (const char* bad : {"http://updates.example/x", "ftp://127.0.0.1/x", "http://localhost.example/x",
                            "http://[::2]/x", "file:///etc/passwd"}) {
        auto refused = internal::requireHTTPS(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().Message(), fmt::format("refusing to fetch {}: updates are only fetched over HTTPS", bad));
    }
    EXPECT_TRUE(internal::requireHTTPS("::nonsense").error().Message().starts_with("invalid URL \"::nonsense\": "));
}

TEST_F(SelfUpdate, CheckAsksOnlyWhenConfiguredAndReportsANewerRelease) {
    Settings unconfigured = Configured();
    // An empty public key alone makes the update unconfigured. Check then succeeds with Configured
    // false, while Apply, which was asked to do something, fails with ErrNotConfigured.
    unconfigured.release_public_key.clear();
    auto result = Check({}, "stable", unconfigured);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Configured);
    Settings dev = Configured();
    dev.version = "dev";
    EXPECT_TRUE(Check({}, "beta", dev)->Dev);
    // The counter covers both calls above: neither the unconfigured check nor the one of a "dev"
    // build may contact the service.
    EXPECT_EQ(server.Hits("/api/v1/check"), 0) << "nothing is sent";
    auto refused = Apply({}, "stable", {}, unconfigured);
    ASSERT_FALSE(refused.status);
    EXPECT_TRUE(common::Is(refused.status.error(), ErrNotConfigured));

    Offer(Signed(ReleaseFor(package, server.URL("/dist/tamberlode.zip"))),
          {{"changelogs", {{{"version", "0.18.0"}, {"changelog", "new"}}, {{"version", "v0.17.5"}, {"changelog", "x"}}}},
           {"notices", {{"current_yanked", {{"reason", "broken sync"}}}}}});
    // Channel names are matched by exact case. "Beta" is not one, so the check falls back to
    // stable, and the request has to carry the channel that was really used.
    auto checked = Check({}, "Beta", Configured());
    ASSERT_TRUE(checked) << checked.error().Message();
    EXPECT_EQ(checked->Channel, "stable");
    EXPECT_TRUE(server.LastRequest("/api/v1/check").target.ends_with(
        "/api/v1/check?channel=stable&product=tamberlode-linux-amd64&version=0.17.0"))
        << server.LastRequest("/api/v1/check").target;
    EXPECT_EQ(server.LastRequest("/api/v1/check").Header("User-Agent"), "tamberlode");
    EXPECT_TRUE(checked->UpdateAvailable);
    EXPECT_EQ(checked->LatestVersion, "0.18.0");
    ASSERT_EQ(checked->Changelogs.size(), 1u) << "the entry with a leading v is dropped";
    EXPECT_EQ(checked->WithdrawnReason, "broken sync");

    // An offer equal to the running version is not an update: Check reports none and Apply ends
    // with an error instead of installing it again.
    Offer(Signed(ReleaseFor(package, server.URL("/dist/tamberlode.zip"), "0.17.0")));
    EXPECT_FALSE(Check({}, "stable", Configured())->UpdateAvailable);
    EXPECT_EQ(Run().status.error().Message(), "no newer Tamberlode release is available");
}

TEST_F(SelfUpdate, CheckRefusesBadAnswers) {
    common::Json good = Signed(ReleaseFor(package, server.URL("/dist/tamberlode.zip")));
    common::Json upper = good, empty = good;
    // Upper-casing leaves the signature valid, as the signed text lower-cases the digest. The
    // refusal therefore has to come from the check of the digest's form.
    for (char& c : upper["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    empty["size"] = 0;
    // The messages are beginnings, because the parser's own text follows in some of them. The
    // foreign product comes with a null update, which shows that the product is checked even when
    // nothing is offered. The oversized answer is 1048577 spaces, one byte more than 1 MiB.
    struct Case {
        std::string name, answer, message;
    } cases[] = {
        {"other product", common::DumpJson(common::Json{{"product", "tamberlode-darwin-arm64"}, {"update", nullptr}}),
         "the update server answered for \"tamberlode-darwin-arm64\", not \"tamberlode-linux-amd64\""},
        {"upper-case digest", common::DumpJson(common::Json{{"product", kProduct}, {"update", upper}}),
         "the update server offered a malformed release"},
        {"size 0", common::DumpJson(common::Json{{"product", kProduct}, {"update", empty}}),
         "the update server offered a malformed release"},
        {"not JSON", "<html>", "parsing the update server's answer: "},
        {"too large", std::string((1 << 20) + 1, ' '), "the response from " + server.URL("/api/v1/check")},
    };
    for (const Case& c : cases) {
        server.Text("/api/v1/check", c.answer, "application/json");
        auto checked = Check({}, "stable", Configured());
        ASSERT_FALSE(checked) << c.name;
        EXPECT_TRUE(checked.error().Message().starts_with(c.message)) << c.name << ": " << checked.error().Message();
    }
    // An "error" member in the body of a failed answer is passed on to the user; a body that is
    // not such JSON, as in the 404 below, is reported by its status instead.
    server.Status("/api/v1/check", 503, R"({"error":"maintenance"})");
    EXPECT_EQ(Check({}, "stable", Configured()).error().Message(), "the update server said: maintenance");
    server.Status("/api/v1/check", 404, "nope");
    EXPECT_TRUE(Check({}, "stable", Configured()).error().Message().ends_with(": unexpected status 404 Not Found"));
}

TEST_F(SelfUpdate, GoodReleaseReplacesTheApplicationFolder) {
    std::vector<std::string> lines;
    ApplyResult applied = Run(&lines);
    ASSERT_TRUE(applied.status) << applied.status.error().Message();
    ASSERT_TRUE(applied.release);
    EXPECT_EQ(applied.release->Version, "0.18.0");
    // Compared as a whole, so a missing, additional or reordered progress line fails.
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloading Tamberlode 0.18.0...", "Verifying download...",
                                               "Installing update...", "Installed Tamberlode 0.18.0. Restart to finish."}));
    EXPECT_EQ(common::ReadFile(app + "/usr/bin/tamberlode").value(), Script("0.18.0"));
    EXPECT_EQ(common::ReadFile(app + "/usr/share/tamberlode/quilloven.version").value(), "0.2.0\n");
    // Neither the staging folder nor the moved-aside application may remain after a success.
    EXPECT_TRUE(Hidden(folder.path()).empty()) << ::testing::PrintToString(Hidden(folder.path()));
}

TEST_F(SelfUpdate, RefusedReleasesLeaveTheApplicationFolderAsItWas) {
    // Taken once and compared after every case, since none of them may change the application.
    const auto before = Snapshot(app);
    const std::string url = server.URL("/dist/tamberlode.zip");
    // Starts from a good binary, so the added entry is the only reason left for a refusal.
    auto package_with = [](std::vector<ArchiveEntry> extra) {
        std::vector<ArchiveEntry> entries{{"Tamberlode.AppDir/usr/bin/tamberlode", Script("0.18.0"), 0755}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return MakeZip(entries);
    };
    // The signature cases fail before a byte of the package is fetched, which downloads = false
    // demands. One of them signs size + 1 and then puts the true size back, so the signature is
    // well-formed but belongs to another message. The short and long downloads differ by one byte
    // from the signed size; the digest case flips a single bit and keeps the length, so the size
    // check cannot catch it.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message_start;
        bool downloads = true;
    } cases[] = {
        {"signature not base64", [&] { auto r = Signed(ReleaseFor(package, url)); r["signature"] = "!!"; Offer(r); },
         "the signature of Tamberlode 0.18.0 did not verify; it was not installed", false},
        {"signature of 63 bytes", [&] { auto r = Signed(ReleaseFor(package, url)); r["signature"] = Base64(std::string(63, 'x')); Offer(r); },
         "the signature of Tamberlode 0.18.0 did not verify", false},
        {"signature over another size", [&] { auto r = ReleaseFor(package, url); r["size"] = package.size() + 1; r = Signed(r); r["size"] = package.size(); Offer(r); },
         "the signature of Tamberlode 0.18.0 did not verify", false},
        {"one byte short", [&] { server.Bytes("/dist/tamberlode.zip", package.substr(1)); },
         fmt::format("the download is {} bytes, but the release is {}", package.size() - 1, package.size())},
        {"one byte long", [&] { server.Bytes("/dist/tamberlode.zip", package + "x"); }, "the response from " + url + " is larger than expected"},
        {"wrong digest", [&] { std::string other = package; other[other.size() / 2] ^= 1; server.Bytes("/dist/tamberlode.zip", other); },
         "downloaded package failed checksum: got "},
        {"http on another host", [&] { Offer(Signed(ReleaseFor(package, "http://updates.example/t.zip"))); },
         "refusing to fetch http://updates.example/t.zip: updates are only fetched over HTTPS", false},
        {"three redirects", [&] { server.Redirect("/r1", "/r2"); server.Redirect("/r2", "/r3"); server.Redirect("/r3", "/dist/tamberlode.zip");
                                  // The chain goes from /r1 to /r2, to /r3 and to the archive,
                                  // three hops, which is already too many. The last hop must not
                                  // be taken, so the archive's counter stays as it was.
                                  Offer(Signed(ReleaseFor(package, server.URL("/r1")))); },
         "fetching " + server.URL("/r1") + ": too many redirects", false},
        {"redirect to http elsewhere", [&] { server.Redirect("/away", "http://updates.example/t.zip"); Offer(Signed(ReleaseFor(package, server.URL("/away")))); },
         "fetching " + server.URL("/away") + ": refusing to fetch http://updates.example/t.zip", false},
    };
    // These packages are signed with their true size and digest. They pass every check of the
    // download, and the refusal has to come from unpacking them or from running the new binary.
    struct PackageCase {
        std::string name, bytes, message_start;
    } packages[] = {
        {"entry outside", package_with({{"__MACOSX/x", "x"}}), "the release package has an entry outside Tamberlode.AppDir: \"__MACOSX/x\""},
        {"climbing entry", package_with({{"Tamberlode.AppDir/../escape", "x"}}), "the release package has an unsafe path: "},
        {"absolute entry", package_with({{"Tamberlode.AppDir//etc/x", "x"}}), "the release package has an unsafe path: "},
        {"link entry", package_with({{"Tamberlode.AppDir/usr/lib", "/etc", 0777, ArchiveEntry::Type::Symlink}}), "the release package has an unsupported entry: "},
        {"duplicate", package_with({{"Tamberlode.AppDir/usr/bin/tamberlode", "again", 0755}}), "open "},
        {"no binary", MakeZip({{"Tamberlode.AppDir/usr/share/x", "x"}}), "the release package has no executable usr/bin/tamberlode"},
        {"binary not executable", MakeZip({{"Tamberlode.AppDir/usr/bin/tamberlode", Script("0.18.0"), 0644}}), "the release package has no executable usr/bin/tamberlode"},
        {"another version", MakeZip({{"Tamberlode.AppDir/usr/bin/tamberlode", Script("0.18.1"), 0755}}), "the downloaded app did not verify: it reports "},
        {"binary fails", MakeZip({{"Tamberlode.AppDir/usr/bin/tamberlode", "#!/bin/sh\nexit 3\n", 0755}}), "the downloaded app did not verify: exit status 3"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const PackageCase& p : packages) {
        // The closure keeps its own copy of the bytes and refers to url and the fixture, which
        // outlive the loop that calls it. The downloads flag stays at its default of true, as
        // these packages are fetched before they are refused.
        all.push_back({p.name, [&, bytes = p.bytes] { server.Bytes("/dist/tamberlode.zip", bytes); Offer(Signed(ReleaseFor(bytes, url))); }, p.message_start});
    }
    for (const Case& c : all) {
        // Every case starts again from the good package and offer, because the one before may have
        // replaced either; arrange then spoils its one part.
        server.Bytes("/dist/tamberlode.zip", package);
        Offer(Signed(ReleaseFor(package, url)));
        c.arrange();
        // The counter runs on through all cases, so the value before the update is needed to tell
        // whether this case downloaded anything.
        const int hits = server.Hits("/dist/tamberlode.zip");
        ApplyResult applied = Run();
        ASSERT_FALSE(applied.status) << c.name;
        EXPECT_TRUE(applied.status.error().Message().starts_with(c.message_start)) << c.name << ": " << applied.status.error().Message();
        if (!c.downloads) {
            EXPECT_EQ(server.Hits("/dist/tamberlode.zip"), hits) << c.name << ": nothing downloaded";
        }
        EXPECT_EQ(Snapshot(app), before) << c.name;
        EXPECT_TRUE(Hidden(folder.path()).empty()) << c.name << ": " << ::testing::PrintToString(Hidden(folder.path()));
        // The path where "Tamberlode.AppDir/../escape" would land if the entry were unpacked
        // relative to the staging folder beside the application.
        EXPECT_FALSE(common::Exists(folder / "escape")) << c.name;
    }
}

// The moves refused for real: the parent is sticky and world-writable, and
// the update runs as an unprivileged user, so an entry owned by root there
// cannot be moved by it.
TEST_F(SelfUpdate, FailedMovesRollBackOrLeaveTheAppInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare the ownerships";
    const std::string parent = folder / "apps";
    MakeFolder(parent);
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
    // The unprivileged user needs search permission on the outer folder to reach the parent inside
    // it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string bundle = parent + "/Tamberlode.AppDir";
    // The swap runs under the other user and its outcome comes back as a number: 0 for a finished
    // swap, 10 when the current app could not be moved aside, 11 when the new one could not take
    // its place, and 12 for another error, which no expectation below accepts.
    auto run_as_nobody = [&](const std::string& own_bundle_path) {
        return RunAsNobody([&] {
            Settings settings = Configured();
            // The check of the new binary is replaced by one that accepts everything, so a failure
            // comes from the moves and not from running the script as this user.
            settings.verify_bundle = [](const std::string&, std::string_view) -> common::Status { return {}; };
            auto swapped = internal::swapBundle(package, own_bundle_path, "0.18.0", settings);
            if (swapped) return 0;
            const std::string& message = swapped.error().Message();
            if (message.starts_with("applying update: moving the current app aside: ")) return 10;
            if (message.starts_with("applying update: rename ")) return 11;
            return 12;
        });
    };
    auto own = [](const std::string& path, uid_t user) {
        // lchown changes a link itself and not its target. The iterator yields only what is below
        // the path, so the folder needs its own call.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) ::lchown(entry.path().c_str(), user, user);
        ::lchown(path.c_str(), user, user);
    };

    // The app belongs to root: it cannot be moved aside.
    std::filesystem::copy(app, bundle, std::filesystem::copy_options::recursive);
    const auto before = Snapshot(bundle);
    // In a sticky folder only root, the owner of the entry or the owner of the folder may rename
    // an entry. Here both owners are root, so the first move fails and nothing needs to be rolled
    // back.
    EXPECT_EQ(run_as_nobody(bundle), 10);
    EXPECT_EQ(Snapshot(bundle), before);
    EXPECT_TRUE(Hidden(parent).empty()) << ::testing::PrintToString(Hidden(parent));

    // The app is the user's, but the staging folder left behind is root's:
    // the new app cannot take the app's place, and the old one moves back.
    own(bundle, 65534);
    MakeFolder(parent + "/.Tamberlode.AppDir.new");
    // Mode 0777 lets the user unpack into root's staging folder, while the sticky parent still
    // forbids renaming it. That puts the failure at the second move, after the app was moved
    // aside.
    ASSERT_EQ(::chmod((parent + "/.Tamberlode.AppDir.new").c_str(), 0777), 0);
    EXPECT_EQ(run_as_nobody(bundle), 11);
    EXPECT_EQ(Snapshot(bundle), before);
    // The old name is gone because the roll-back moved the app back, not because a copy was made.
    EXPECT_FALSE(common::Exists(parent + "/.Tamberlode.AppDir.old"));
    // The folder itself stays, since the user may not remove root's entry from the sticky parent;
    // its content can be deleted.
    EXPECT_TRUE(Snapshot(parent + "/.Tamberlode.AppDir.new").empty()) << "the staged app is deleted";
}

// The moves of the swap made to fail through the seam, one after another:
// moving the app aside, then the new app into its place with a working
// roll-back, then both the new app's move and the roll-back.
TEST_F(SelfUpdate, FailedFinalMoveWithAndWithoutAWorkingRollBack) {
    const auto before = Snapshot(app);
    const std::string fresh = folder / ".Tamberlode.AppDir.new";
    const std::string old = folder / ".Tamberlode.AppDir.old";
    // Moves are counted from 1: first the app to its old name, then the new app into place, then
    // the roll-back. A listed move fails with EIO before touching the disk, the others really
    // rename. The count lives in the closure, hence mutable.
    auto failing = [](std::set<int> failing_moves) {
        return [failing_moves, count = 0](const std::string& from, const std::string& to) mutable -> common::Status {
            if (failing_moves.contains(++count)) return common::Fail(common::SystemError(fmt::format("rename {} {}", from, to), EIO));
            if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(common::LastSystemError("rename"));
            return {};
        };
    };
    auto apply = [&](std::set<int> failing_moves) {
        // New settings for each run, so the count starts at zero again. The empty progress
        // callback is accepted by Apply through to the moves.
        Settings settings = Configured();
        settings.rename = failing(std::move(failing_moves));
        return Apply({}, "stable", {}, settings);
    };

    ApplyResult aside = apply({1});
    ASSERT_FALSE(aside.status);
    EXPECT_EQ(aside.status.error().Message(),
              fmt::format("applying update: moving the current app aside: rename {} {}: Input/output error", app, old));
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_TRUE(Hidden(folder.path()).empty()) << ::testing::PrintToString(Hidden(folder.path()));

    // Only the second move fails. The third, which takes the old app back, is real, and the error
    // names just the move that failed.
    ApplyResult rolled_back = apply({2});
    ASSERT_FALSE(rolled_back.status);
    EXPECT_EQ(rolled_back.status.error().Message(),
              fmt::format("applying update: rename {} {}: Input/output error", fresh, app));
    EXPECT_EQ(Snapshot(app), before);
    EXPECT_TRUE(Hidden(folder.path()).empty()) << ::testing::PrintToString(Hidden(folder.path()));

    // With the roll-back failing too, the app exists only under its old name. The message has to
    // give both errors and that path, as the user needs it to recover.
    ApplyResult stranded = apply({2, 3});
    ASSERT_FALSE(stranded.status);
    EXPECT_EQ(stranded.status.error().Message(),
              fmt::format("update failed and could not roll back: rename {1} {0}: Input/output error (rollback error: "
                          "rename {2} {0}: Input/output error); the previous app is at {2}",
                          app, fresh, old));
    EXPECT_FALSE(common::Exists(app));
    EXPECT_EQ(Snapshot(old), before) << "the previous app, whole";
    // The new app stays staged as well. A missing file reads as empty text here and fails the
    // comparison instead of ending the test.
    EXPECT_EQ(common::ReadFile(fresh + "/usr/bin/tamberlode").value_or(""), Script("0.18.0"));
    auto hidden = Hidden(folder.path());
    std::sort(hidden.begin(), hidden.end());
    EXPECT_EQ(hidden, (std::vector<std::string>{".Tamberlode.AppDir.new", ".Tamberlode.AppDir.old"}));

    // The next update finds the app missing and keeps the only copy.
    ApplyResult next = Run();
    // This run uses the real rename, so the refusal is due to the missing folder. It has to come
    // before any clean-up of leftovers, which would delete the last working copy.
    ASSERT_FALSE(next.status);
    EXPECT_EQ(next.status.error().Message(),
              fmt::format("the running app's folder {} is missing; the previous app may be at {}", app, old));
    EXPECT_EQ(Snapshot(old), before);
}

TEST_F(SelfUpdate, RunningOutsideAnApplicationFolderIsRefused) {
    // The three paths have no application folder at all, a layout of another platform, and an
    // .AppDir whose binary is not in usr/bin. The files are created, so the refusal is about the
    // location and not about a missing file.
    for (std::string path : {folder / "tamberlode", folder / "Other.app/Contents/MacOS/tamberlode", folder / "X.AppDir/bin/tamberlode"}) {
        WriteFile(path, "#!/bin/sh\n", 0755);
        auto found = internal::runningBundle(path);
        ASSERT_FALSE(found) << path;
        EXPECT_EQ(found.error().Message(), "Tamberlode can only update itself when it runs from Tamberlode.AppDir");
    }
    // Another name ending in .AppDir is updated in place, also through a link.
    WriteFile(folder / "Mine.AppDir/usr/bin/tamberlode", "#!/bin/sh\n", 0755);
    MakeLink(folder / "link", folder / "Mine.AppDir/usr/bin/tamberlode");
    // The link is resolved first; its own folder has no application layout and would be refused.
    EXPECT_EQ(internal::runningBundle(folder / "link").value(), folder / "Mine.AppDir");
    // A missing app folder with an old copy beside it: the copy is kept.
    MakeFolder(folder / "gone/.Tamberlode.AppDir.old/usr/bin");
    // Called directly, without the lookup of the running folder, to show that the swap itself also
    // keeps the old copy when the app is gone.
    auto missing = internal::swapBundle(package, folder / "gone/Tamberlode.AppDir", "0.18.0", Configured());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(common::IsDir(folder / "gone/.Tamberlode.AppDir.old/usr/bin"));
}

TEST_F(SelfUpdate, OneUpdateAtATime) {
    // The lock lies beside the application and is named after its folder. It is held by this same
    // process until the test ends, so it has to exclude a second holder within one process too.
    auto held = common::FileLock::TryAcquire(folder / ".Tamberlode.AppDir.lock");
    ASSERT_TRUE(held);
    ApplyResult applied = Run();
    ASSERT_FALSE(applied.status);
    EXPECT_EQ(applied.status.error().Message(), "another update of Tamberlode is already running");
    EXPECT_EQ(common::ReadFile(app + "/usr/bin/tamberlode").value(), Script("0.17.0"));
}

}  // namespace
}  // namespace tamberlode::selfupdate
