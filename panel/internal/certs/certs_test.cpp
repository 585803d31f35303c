#include "certs/certs.hpp"
#include "certs/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"

namespace tamberlode::certs {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
constexpr auto kDay = std::chrono::hours(24);
using test_support::kSystemRoots;
using common::testing::RunAsNobody;
using common::testing::TempFolder;
using common::testing::WriteFile;


std::string Read(const std::string& path) {
    auto text = common::ReadFile(path);
    return text ? *text : std::string();
}

mode_t Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

ino_t Inode(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

Clock FixedClock(TimePoint time) {
    return [time] { return time; };
}

// What the tests look at in an issued certificate file.
struct Issued {
    std::string serial;
    std::vector<std::string> names;
    TimePoint not_before, not_after;
    int key_bits = 0;
    int signature_nid = 0;
    long path_length = -2;
    bool is_ca = false;
    uint32_t key_usage = 0;
    uint32_t extended_key_usage = 0;
    std::string subject;
};

TimePoint ToTimePoint(const ASN1_TIME* time) {
    std::tm parts{};
    ASN1_TIME_to_tm(time, &parts);
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

Issued Inspect(const std::string& path) {
    Issued issued;
    std::string text = Read(path);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) {
        ADD_FAILURE() << "no certificate in " << path;
        return issued;
    }
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(serial);
    issued.serial = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        issued.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                  ASN1_STRING_length(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    issued.not_before = ToTimePoint(X509_get0_notBefore(certificate));
    issued.not_after = ToTimePoint(X509_get0_notAfter(certificate));
    issued.key_bits = EVP_PKEY_get_bits(X509_get0_pubkey(certificate));
    issued.signature_nid = X509_get_signature_nid(certificate);
    issued.is_ca = X509_check_ca(certificate) == 1;
    issued.path_length = X509_get_pathlen(certificate);
    issued.key_usage = X509_get_key_usage(certificate);
    issued.extended_key_usage = X509_get_extended_key_usage(certificate);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    issued.subject = subject;
    X509_free(certificate);
    return issued;
}

// Runs a command and returns its merged output, failing the test on a
// non-zero exit.
std::string RunCommand(std::vector<std::string> argv) {
    auto result = common::RunProcess({.argv = argv, .merge_output = true, .timeout = 60s});
    EXPECT_TRUE(result && result->Success()) << argv[0] << ": " << (result ? result->output : result.error().Message());
    return result ? result->output : "";
}

// True when `openssl verify` accepts certificate as issued by the CA file.
bool OpenSSLVerifies(const std::string& ca, const std::string& certificate, bool check_time = true) {
    std::vector<std::string> argv = {"openssl", "verify"};
    if (!check_time) argv.push_back("-no_check_time");
    argv.insert(argv.end(), {"-CAfile", ca, certificate});
    return RunCommand(argv).find(": OK") != std::string::npos;
}

std::vector<std::string> SiteHosts(std::initializer_list<const char*> hosts) { return {hosts.begin(), hosts.end()}; }

TEST(Certificates, FirstIssueWritesFourFilesAndASecondCallChangesNothing) {
    ::umask(022);
    TempFolder home;
    std::string ssl = home / "ssl";
    auto before = std::chrono::system_clock::now();
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca) << ca.error().Message();
    auto leaf = EnsureLeaf(ssl, *ca, SiteHosts({"shop.test", "blog.test"}));
    ASSERT_TRUE(leaf) << leaf.error().Message();

    EXPECT_EQ(leaf->certificate, ssl + "/leaf.crt");
    EXPECT_EQ(leaf->key, ssl + "/leaf.key");
    EXPECT_EQ(Mode(ssl), 0700u);
    struct FileMode {
        std::string name;
        mode_t mode;
        std::string pem_type;
    } files[] = {
        {"ca.crt", 0600, "CERTIFICATE"},
        {"ca.key", 0600, "RSA PRIVATE KEY"},
        {"leaf.crt", 0600, "CERTIFICATE"},
        {"leaf.key", 0600, "RSA PRIVATE KEY"},
    };
    std::map<std::string, std::pair<std::string, ino_t>> first;
    for (const auto& file : files) {
        std::string path = ssl + "/" + file.name;
        EXPECT_EQ(Mode(path), file.mode) << file.name;
        EXPECT_TRUE(Read(path).starts_with("-----BEGIN " + file.pem_type + "-----\n")) << file.name;
        first[file.name] = {Read(path), Inode(path)};
    }

    Issued authority = Inspect(ssl + "/ca.crt");
    EXPECT_EQ(authority.subject, "/CN=Tamberlode Local CA/O=Tamberlode");
    EXPECT_TRUE(authority.is_ca);
    EXPECT_EQ(authority.path_length, 0);
    EXPECT_EQ(authority.key_usage, KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN);
    EXPECT_EQ(authority.key_bits, 2048);
    EXPECT_EQ(authority.signature_nid, NID_sha256WithRSAEncryption);
    EXPECT_TRUE(authority.names.empty());
    EXPECT_LE(authority.not_before, before - 1h + 1s);
    EXPECT_GE(authority.not_after, before + 3650 * kDay - 1s);

    Issued site = Inspect(leaf->certificate);
    EXPECT_EQ(site.subject, "/CN=Tamberlode Local Cert/O=Tamberlode");
    EXPECT_FALSE(site.is_ca);
    EXPECT_EQ(site.key_usage, KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT);
    EXPECT_EQ(site.extended_key_usage, XKU_SSL_SERVER);
    EXPECT_EQ(site.key_bits, 2048);
    EXPECT_EQ(site.signature_nid, NID_sha256WithRSAEncryption);
    EXPECT_EQ(site.names, (std::vector<std::string>{"*.blog.test", "*.localhost", "*.shop.test", "blog.test",
                                                    "localhost", "shop.test"}));
    EXPECT_GE(site.not_after, before + 825 * kDay - 1s);
    EXPECT_LE(site.not_after, before + 825 * kDay + 1min);

    EXPECT_TRUE(OpenSSLVerifies(ssl + "/ca.crt", leaf->certificate));

    auto again_ca = EnsureCA(ssl);
    ASSERT_TRUE(again_ca);
    ASSERT_TRUE(EnsureLeaf(ssl, *again_ca, SiteHosts({"blog.test", "shop.test"})));
    for (const auto& file : files) {
        std::string path = ssl + "/" + file.name;
        EXPECT_EQ(Read(path), first[file.name].first) << file.name;
        EXPECT_EQ(Inode(path), first[file.name].second) << file.name << " was rewritten";
    }
}

TEST(Certificates, LeafNamesAreUniqueSortedAndIncludeLocalhost) {
    struct Case {
        std::vector<std::string> hosts;
        std::vector<std::string> want;
    } cases[] = {
        {{"a.test", "a.test"}, {"*.a.test", "*.localhost", "a.test", "localhost"}},
        {{}, {"*.localhost", "localhost"}},
        {{"", "B.test", "a.test"}, {"*.B.test", "*.a.test", "*.localhost", "B.test", "a.test", "localhost"}},
        {{"localhost"}, {"*.localhost", "localhost"}},
    };
    for (const auto& c : cases) EXPECT_EQ(LeafNames(c.hosts), c.want);
}

TEST(Certificates, NameChangesReissueTheLeafButReorderingDoesNot) {
    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    const std::vector<std::string> start = {"alpha.test", "www.alpha.test", "beta.test"};
    struct Case {
        std::string what;
        std::vector<std::string> hosts;
        bool reissued;
    } cases[] = {
        {"reordered projects", {"beta.test", "alpha.test", "www.alpha.test"}, false},
        {"alias added", {"alpha.test", "www.alpha.test", "shop.alpha.test", "beta.test"}, true},
        {"project removed", {"alpha.test", "www.alpha.test"}, true},
        {"project renamed, as many names", {"alpha.test", "www.alpha.test", "gamma.test"}, true},
        {"same names twice", {"alpha.test", "alpha.test", "www.alpha.test", "beta.test"}, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(EnsureLeaf(ssl, *ca, start));
        std::string certificate = Read(ssl + "/leaf.crt"), key = Read(ssl + "/leaf.key");
        Issued before = Inspect(ssl + "/leaf.crt");
        ASSERT_TRUE(EnsureLeaf(ssl, *ca, c.hosts));
        Issued after = Inspect(ssl + "/leaf.crt");
        if (c.reissued) {
            EXPECT_NE(after.serial, before.serial) << c.what;
            EXPECT_NE(Read(ssl + "/leaf.key"), key) << c.what << ": the key must be new";
            EXPECT_EQ(after.names, LeafNames(c.hosts)) << c.what;
        } else {
            EXPECT_EQ(Read(ssl + "/leaf.crt"), certificate) << c.what;
            EXPECT_EQ(Read(ssl + "/leaf.key"), key) << c.what;
        }
    }
}

TEST(Certificates, TheManifestsProjectsGiveTheLeafNames) {
    manifest::Manifest stack;
    stack.projects["shop"] = {.root = "www/shop", .host = "shop.test", .aliases = {"www.shop.test", "admin.shop.test"}};
    stack.projects["blog"] = {.root = "www/blog", .host = "blog.test"};
    stack.projects["draft"] = {.root = "www/draft"};
    EXPECT_EQ(ProjectHosts(stack),
              (std::vector<std::string>{"blog.test", "", "shop.test", "www.shop.test", "admin.shop.test"}));

    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    auto leaf = EnsureLeaf(ssl, *ca, stack);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_EQ(Inspect(leaf->certificate).names,
              (std::vector<std::string>{"*.admin.shop.test", "*.blog.test", "*.localhost", "*.shop.test",
                                        "*.www.shop.test", "admin.shop.test", "blog.test", "localhost", "shop.test",
                                        "www.shop.test"}));
}

TEST(Certificates, RenewsWithinThirtyDaysOfExpiry) {
    TempFolder home;
    std::string ssl = home / "ssl";
    const TimePoint issued_at = std::chrono::sys_days{std::chrono::year{2031} / 3 / 14} + 9h;
    auto ca = EnsureCA(ssl, FixedClock(issued_at));
    ASSERT_TRUE(ca);
    ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}, FixedClock(issued_at)));
    Issued site = Inspect(ssl + "/leaf.crt");
    EXPECT_EQ(site.not_before, issued_at - 1h);
    EXPECT_EQ(site.not_after, issued_at + 825 * kDay);
    EXPECT_EQ(Inspect(ssl + "/ca.crt").not_after, issued_at + 3650 * kDay);

    struct Case {
        int days_left;
        bool reissued;
    } cases[] = {{31, false}, {29, true}};
    for (const auto& c : cases) {
        Issued before = Inspect(ssl + "/leaf.crt");
        TimePoint now = before.not_after - c.days_left * kDay;
        ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}, FixedClock(now)));
        Issued after = Inspect(ssl + "/leaf.crt");
        EXPECT_EQ(after.serial != before.serial, c.reissued) << c.days_left << " days left";
        if (c.reissued) {
            EXPECT_EQ(after.not_after, now + 825 * kDay);
        }
    }

    // The CA follows the same rule, and a renewed CA takes the leaf with it.
    std::string old_ca = Read(ssl + "/ca.crt");
    TimePoint ca_expiry = Inspect(ssl + "/ca.crt").not_after;
    auto kept = EnsureCA(ssl, FixedClock(ca_expiry - 31 * kDay));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Read(ssl + "/ca.crt"), old_ca);
    TimePoint late = ca_expiry - 29 * kDay;
    auto renewed = EnsureCA(ssl, FixedClock(late));
    ASSERT_TRUE(renewed);
    EXPECT_NE(Read(ssl + "/ca.crt"), old_ca);
    Issued before = Inspect(ssl + "/leaf.crt");
    ASSERT_TRUE(EnsureLeaf(ssl, *renewed, {"a.test"}, FixedClock(late - 900 * kDay)));
    EXPECT_NE(Inspect(ssl + "/leaf.crt").serial, before.serial) << "a leaf of the old CA must be re-issued";
    EXPECT_TRUE(OpenSSLVerifies(ssl + "/ca.crt", ssl + "/leaf.crt", /*check_time=*/false));
}

TEST(Certificates, BrokenMismatchedOrForeignFilesAreReplaced) {
    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}));
    std::string ca_key = Read(ssl + "/ca.key");

    struct Case {
        std::string what;
        std::function<void()> damage;
        std::string replaced;  // the file that must change
    } cases[] = {
        {"leaf key of another pair", [&] { WriteFile(ssl + "/leaf.key", ca_key, 0600); }, "leaf.crt"},
        {"leaf certificate not PEM", [&] { WriteFile(ssl + "/leaf.crt", "garbage\n"); }, "leaf.key"},
        {"leaf key missing", [&] { std::filesystem::remove(ssl + "/leaf.key"); }, "leaf.crt"},
        {"leaf certificate holds the CA",
         [&] {
             WriteFile(ssl + "/leaf.crt", Read(ssl + "/ca.crt"));
             WriteFile(ssl + "/leaf.key", ca_key, 0600);
         },
         "leaf.crt"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}));
        std::string previous = Read(ssl + "/" + c.replaced);
        c.damage();
        auto paths = EnsureLeaf(ssl, *ca, {"a.test"});
        ASSERT_TRUE(paths) << c.what;
        EXPECT_NE(Read(ssl + "/" + c.replaced), previous) << c.what;
        EXPECT_TRUE(OpenSSLVerifies(ssl + "/ca.crt", paths->certificate)) << c.what;
        std::string modulus_certificate = RunCommand({"openssl", "x509", "-noout", "-modulus", "-in", paths->certificate});
        std::string modulus_key = RunCommand({"openssl", "rsa", "-noout", "-modulus", "-in", paths->key});
        EXPECT_EQ(modulus_certificate, modulus_key) << c.what;
    }

    // A CA key that does not belong to ca.crt means a new CA.
    std::string old_ca = Read(ssl + "/ca.crt");
    WriteFile(ssl + "/ca.key", Read(ssl + "/leaf.key"), 0600);
    ASSERT_TRUE(EnsureCA(ssl));
    EXPECT_NE(Read(ssl + "/ca.crt"), old_ca);
}

TEST(Certificates, ACAWithoutAKeyIdentifierStillSignsTheLeaf) {
    TempFolder home;
    std::string ssl = home / "ssl";
    ASSERT_TRUE(common::MkdirAll(ssl));
    RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                "/CN=Tamberlode Local CA/O=Tamberlode", "-keyout", home / "key.pem", "-out", ssl + "/ca.crt", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "subjectKeyIdentifier=none", "-addext",
                "authorityKeyIdentifier=none"});
    RunCommand({"openssl", "rsa", "-in", home / "key.pem", "-traditional", "-out", ssl + "/ca.key"});
    std::string made = Read(ssl + "/ca.crt");
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    ASSERT_EQ(Read(ssl + "/ca.crt"), made) << "a sound pair is kept";
    auto leaf = EnsureLeaf(ssl, *ca, {"a.test"});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_TRUE(OpenSSLVerifies(ssl + "/ca.crt", leaf->certificate));
}

TEST(Certificates, AKeyFileLeftReadableIsNarrowed) {
    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}));
    std::string key = Read(ssl + "/ca.key");
    ASSERT_EQ(::chmod((ssl + "/ca.key").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((ssl + "/leaf.key").c_str(), 0640), 0);
    auto again = EnsureCA(ssl);
    ASSERT_TRUE(again);
    ASSERT_TRUE(EnsureLeaf(ssl, *again, {"a.test"}));
    EXPECT_EQ(Mode(ssl + "/ca.key"), 0600u);
    EXPECT_EQ(Mode(ssl + "/leaf.key"), 0600u);
    EXPECT_EQ(Read(ssl + "/ca.key"), key);
}

TEST(Certificates, AFileWhereTheFolderBelongsIsAnError) {
    TempFolder home;
    std::string ssl = home / "ssl";
    WriteFile(ssl, "not a folder");
    auto ca = EnsureCA(ssl);
    ASSERT_FALSE(ca);
    EXPECT_TRUE(ca.error().Message().starts_with("creating cert dir: ")) << ca.error().Message();
}

// The first count certificates of the system bundle, as PEM text.
std::string SomeRoots(int count) {
    std::string all = Read(kSystemRoots);
    std::string text;
    size_t position = 0;
    for (int i = 0; i < count; ++i) {
        size_t end = all.find("-----END CERTIFICATE-----\n", position);
        if (end == std::string::npos) break;
        end += std::string_view("-----END CERTIFICATE-----\n").size();
        size_t begin = all.find("-----BEGIN CERTIFICATE-----", position);
        text += all.substr(begin, end - begin);
        position = end;
    }
    return text;
}

const std::string kHeader = std::string("# Generated by Tamberlode — do not edit; it is rewritten on every sync.\n") +
                            "# Mozilla's CA bundle (" + common::build::kRootsBundleURL +
                            ") followed by Tamberlode's local CA.\n\n";

TEST(Bundle, RootsThenLocalCAWrittenOnlyWhenChanged) {
    ASSERT_GE(CountCertificates(Read(kSystemRoots)), 50) << "the machine's root bundle is needed";
    TempFolder home;
    std::string ssl = home / "ssl";
    int downloads = 0;
    std::string asked;
    Downloader download = [&](const std::string& url) -> common::Result<std::string> {
        ++downloads;
        asked = url;
        return common::ReadFile(kSystemRoots);
    };

    auto roots_only = EnsureBundle(ssl, download);
    ASSERT_TRUE(roots_only) << roots_only.error().Message();
    EXPECT_EQ(*roots_only, ssl + "/cacert.pem");
    EXPECT_EQ(asked, common::build::kRootsBundleURL);
    EXPECT_EQ(Read(ssl + "/mozilla-roots.pem"), Read(kSystemRoots));
    EXPECT_EQ(Mode(ssl + "/mozilla-roots.pem"), 0600u);
    EXPECT_EQ(Read(*roots_only), kHeader + Read(kSystemRoots)) << "no CA: the header and the roots only";

    ASSERT_TRUE(EnsureCA(ssl));
    auto bundle = EnsureBundle(ssl, download);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(Read(*bundle), kHeader + Read(kSystemRoots) + "\n# Tamberlode Local CA\n" + Read(ssl + "/ca.crt"));
    EXPECT_EQ(Mode(*bundle), 0600u);
    EXPECT_EQ(downloads, 1) << "a fresh cache is not downloaded again";

    ino_t inode = Inode(*bundle);
    ASSERT_TRUE(EnsureBundle(ssl, download));
    EXPECT_EQ(Inode(*bundle), inode) << "an unchanged bundle must not be rewritten";

    // Roots that do not end in a line feed still leave the CA on its own lines.
    std::string unterminated = SomeRoots(60);
    unterminated.pop_back();
    WriteFile(ssl + "/mozilla-roots.pem", unterminated);
    ASSERT_TRUE(EnsureBundle(ssl, download));
    EXPECT_EQ(Read(*bundle), kHeader + unterminated + "\n\n# Tamberlode Local CA\n" + Read(ssl + "/ca.crt"));
}

TEST(Bundle, CacheAndDownloadRules) {
    const TimePoint now = std::chrono::system_clock::now();
    const std::string good = SomeRoots(60), short_list = SomeRoots(49), just_enough = SomeRoots(50);
    ASSERT_EQ(CountCertificates(good), 60);
    ASSERT_EQ(CountCertificates(short_list), 49);
    // Counting stops at enough, never short of it.
    ASSERT_EQ(CountCertificates(good, 50), 50);
    ASSERT_EQ(CountCertificates(short_list, 50), 49);
    ASSERT_EQ(CountCertificates("text\n" + short_list + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
              49);
    const std::string prefix = std::string("downloading CA bundle from ") + common::build::kRootsBundleURL + ": ";
    enum class Source { kNone, kFails, kShort, kGood };
    struct Case {
        std::string what;
        std::optional<std::string> cache;
        int cache_age_days;
        Source source;
        std::string want_roots;  // empty: an error is wanted
        std::string want_error;
        int want_downloads;
    } cases[] = {
        {"fresh cache", good, 2, Source::kGood, good, "", 0},
        {"fresh cache of just enough roots", just_enough, 2, Source::kGood, just_enough, "", 0},
        {"fresh cache one short of enough", short_list, 2, Source::kGood, good, "", 1},
        {"stale cache refreshed", short_list + good, 40, Source::kGood, good, "", 1},
        {"stale cache when the download fails", good, 40, Source::kFails, good, "", 1},
        {"stale cache when the download is short", good, 40, Source::kShort, good, "", 1},
        {"stale cache without a downloader", good, 40, Source::kNone, good, "", 0},
        {"short download refused", std::nullopt, 0, Source::kShort, "", prefix + "bundle held only 49 certificates", 1},
        {"short cache is not usable", short_list, 1, Source::kFails, "", prefix + "connection refused", 1},
        {"nothing at all", std::nullopt, 0, Source::kNone, "", prefix + "no downloader available", 0},
    };
    for (const auto& c : cases) {
        TempFolder home;
        std::string ssl = home / "ssl";
        ASSERT_TRUE(common::MkdirAll(ssl));
        std::string cache = ssl + "/mozilla-roots.pem";
        if (c.cache) {
            WriteFile(cache, *c.cache);
            auto modified = std::chrono::system_clock::to_time_t(now - c.cache_age_days * kDay);
            struct timespec times[2] = {{modified, 0}, {modified, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);
        }
        int downloads = 0;
        Downloader download;
        if (c.source != Source::kNone) {
            download = [&](const std::string&) -> common::Result<std::string> {
                ++downloads;
                if (c.source == Source::kFails) return common::Fail(common::Error("connection refused"));
                return c.source == Source::kShort ? short_list : good;
            };
        }
        auto bundle = EnsureBundle(ssl, download, FixedClock(now));
        EXPECT_EQ(downloads, c.want_downloads) << c.what;
        if (c.want_roots.empty()) {
            ASSERT_FALSE(bundle) << c.what;
            EXPECT_EQ(bundle.error().Message(), c.want_error) << c.what;
            EXPECT_EQ(Read(cache), c.cache.value_or("")) << c.what << ": the cache must stay as it was";
            continue;
        }
        ASSERT_TRUE(bundle) << c.what << ": " << bundle.error().Message();
        EXPECT_EQ(Read(*bundle), kHeader + c.want_roots) << c.what;
        EXPECT_EQ(CountCertificates(Read(cache)), CountCertificates(c.want_roots)) << c.what;
    }
}

// A stand-in for the system trust store: an anchors folder, and an update
// command that concatenates the anchors into the bundle IsTrusted reads and
// logs each run.
struct FakeStore {
    TempFolder folder;
    TrustStore store;
    std::string log = folder / "update.log";

    explicit FakeStore(std::string script_body = "cat \"$ANCHORS\"/*.crt > \"$BUNDLE\" 2>/dev/null || : > \"$BUNDLE\"") {
        std::string script = folder / "update-store";
        WriteFile(script,
                  "#!/bin/sh\nANCHORS='" + folder.path() + "/anchors' BUNDLE='" + folder.path() + "/bundle.pem'\n" +
                      "echo \"run $*\" >> '" + log + "'\n" + script_body + "\n",
                  0755);
        store.anchors_folder = folder / "anchors";
        store.update_command = {script};
        store.refresh_command = {script, "--fresh"};
        store.verify_file = folder / "bundle.pem";
    }
    int Runs() const {
        std::string lines = Read(log);
        return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
    }
    std::vector<std::string> Anchors() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(store.anchors_folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(store.anchors_folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

TEST(TrustStore, InstallAndUninstallRoundTrip) {
    TempFolder home;
    std::string ssl = home / "ssl";
    ASSERT_TRUE(EnsureCA(ssl));
    std::string ca = CAPaths(ssl).certificate;
    FakeStore fake;

    EXPECT_FALSE(IsTrusted(home / "missing.crt", fake.store));
    EXPECT_FALSE(IsTrusted(ca, fake.store));
    ASSERT_TRUE(Uninstall(ca, fake.store));
    EXPECT_EQ(fake.Runs(), 0) << "nothing to remove: nothing runs";

    auto installed = Install(ca, fake.store);
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(fake.Runs(), 1);
    ASSERT_EQ(fake.Anchors().size(), 1u);
    std::string anchor = fake.store.anchors_folder + "/" + fake.Anchors()[0];
    EXPECT_TRUE(anchor.ends_with(".crt"));
    EXPECT_EQ(Mode(anchor), 0644u);
    EXPECT_EQ(Read(anchor), Read(ca));
    EXPECT_TRUE(IsTrusted(ca, fake.store));

    ASSERT_TRUE(Install(ca, fake.store));
    EXPECT_EQ(fake.Runs(), 1) << "already trusted: nothing runs";

    auto removed = Uninstall(ca, fake.store);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(fake.Runs(), 2);
    EXPECT_EQ(Read(fake.log), "run \nrun --fresh\n") << "added: update; removed: rebuild from scratch";
    EXPECT_TRUE(fake.Anchors().empty());
    EXPECT_FALSE(IsTrusted(ca, fake.store));

    // The machine's own store is the default, and it does not hold this CA.
    EXPECT_FALSE(IsTrusted(ca));
}

TEST(TrustStore, TheCAsOfSeveralHomesAreTrustedAndRemovedEachOnItsOwn) {
    // Every local CA has the same subject: a renewed CA beside the old one, or
    // the CAs of two homes, must not be taken for each other.
    TempFolder first_home, second_home;
    ASSERT_TRUE(EnsureCA(first_home / "ssl"));
    ASSERT_TRUE(EnsureCA(second_home / "ssl"));
    const std::string first = CAPaths(first_home / "ssl").certificate, second = CAPaths(second_home / "ssl").certificate;
    FakeStore fake;

    ASSERT_TRUE(Install(first, fake.store));
    EXPECT_TRUE(IsTrusted(first, fake.store));
    EXPECT_FALSE(IsTrusted(second, fake.store)) << "another CA of the same name is not trusted";
    ASSERT_TRUE(Install(second, fake.store));
    EXPECT_EQ(fake.Anchors().size(), 2u);
    EXPECT_EQ(fake.Runs(), 2);
    for (const auto& ca : {first, second}) EXPECT_TRUE(IsTrusted(ca, fake.store)) << ca;

    for (const auto& [removed, kept] : {std::pair{first, second}, std::pair{second, first}}) {
        auto status = Uninstall(removed, fake.store);
        ASSERT_TRUE(status) << status.error().Message();
        EXPECT_FALSE(IsTrusted(removed, fake.store)) << removed;
        EXPECT_TRUE(IsTrusted(kept, fake.store)) << kept;
        EXPECT_EQ(fake.Anchors().size(), 1u);
        ASSERT_TRUE(Install(removed, fake.store));
    }
}

TEST(TrustStore, FailuresOfTheUpdateCommandAreReported) {
    TempFolder home;
    std::string ssl = home / "ssl";
    ASSERT_TRUE(EnsureCA(ssl));
    std::string ca = CAPaths(ssl).certificate;

    FakeStore failing("echo 'cannot rebuild' >&2; exit 3");
    auto installed = Install(ca, failing.store);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), "update-store failed: exit status 3\ncannot rebuild");
    EXPECT_FALSE(common::IsPermission(installed.error()));

    // A store that keeps trusting the CA after the removal.
    FakeStore sticky("cat \"$ANCHORS\"/*.crt >> \"$BUNDLE\" 2>/dev/null; echo rebuilt");
    ASSERT_TRUE(Install(ca, sticky.store));
    auto removed = Uninstall(ca, sticky.store);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), "update-store failed: CA is still trusted\nrebuilt");

    // A file where the anchors folder belongs is an error, but no permission error.
    FakeStore blocked;
    WriteFile(blocked.store.anchors_folder, "file");
    auto refused = Install(ca, blocked.store);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(common::IsPermission(refused.error())) << refused.error().Message();
}

TEST(TrustStore, MissingRightsAreAPermissionError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    TempFolder home;
    std::string ssl = home / "ssl";
    ASSERT_TRUE(EnsureCA(ssl));
    std::string ca = CAPaths(ssl).certificate;
    struct Case {
        std::string what;
        bool installed_before;  // by root, so an unprivileged user must remove it
        std::function<common::Status(const TrustStore&)> change;
        std::string message_start;
    } cases[] = {
        {"install", false, [&](const TrustStore& store) { return Install(ca, store); }, "writing "},
        {"uninstall", true, [&](const TrustStore& store) { return Uninstall(ca, store); }, "removing "},
    };
    for (const auto& c : cases) {
        FakeStore fake;
        ASSERT_TRUE(common::MkdirAll(fake.store.anchors_folder));
        if (c.installed_before) {
            ASSERT_TRUE(Install(ca, fake.store));
        }
        int runs_before = fake.Runs();
        for (const auto& folder : {home.path(), ssl, fake.folder.path()}) ::chmod(folder.c_str(), 0755);
        ::chmod(ca.c_str(), 0644);  // readable, so that only the store stands in the way

        // The change runs as an unprivileged user in a child process.
        int result = RunAsNobody([&] {
            auto changed = c.change(fake.store);
            if (changed) return 11;
            bool expected = common::IsPermission(changed.error()) &&
                            changed.error().Message().starts_with(c.message_start + fake.store.anchors_folder);
            return expected ? 0 : 12;
        });
        EXPECT_EQ(result, 0) << c.what << " (" << common::testing::kCouldNotDropRights
                             << ": could not drop rights, 11: it succeeded, 12: not a permission error)";
        EXPECT_EQ(fake.Runs(), runs_before) << c.what;
        EXPECT_EQ(IsTrusted(ca, fake.store), c.installed_before) << c.what << ": the store must be as it was";
    }
}

TEST(TrustStore, TheElevatedInstallTakesOnlyThisProgramsCA) {
    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca);
    ASSERT_TRUE(EnsureLeaf(ssl, *ca, {"a.test"}));
    std::string own = Read(ssl + "/ca.crt");
    auto foreign = [&](std::string name, std::string subject, std::string constraints) {
        std::string certificate = home / (name + ".crt");
        RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject, "-keyout",
             home / (name + ".key"), "-out", certificate, "-addext", "basicConstraints=critical," + constraints,
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        return Read(certificate);
    };
    std::string same_subject_any_depth = foreign("depth", "/CN=Tamberlode Local CA/O=Tamberlode", "CA:TRUE");
    std::string other_subject = foreign("other", "/CN=Someone Else/O=Tamberlode", "CA:TRUE,pathlen:0");
    std::string lookalike = foreign("lookalike", "/CN=Tamberlode Local CA/O=Tamberlode", "CA:TRUE,pathlen:0");
    // The look-alike's subject with a signature that is not its own.
    std::string tampered = lookalike;
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

    struct Case {
        std::string what;
        std::string pem;
        bool accepted;
    } cases[] = {
        {"this program's CA", own, true},
        {"same subject without the depth limit", same_subject_any_depth, false},
        {"another subject", other_subject, false},
        {"the site certificate", Read(ssl + "/leaf.crt"), false},
        {"the CA with its key", own + Read(ssl + "/ca.key"), false},
        {"two certificates", own + own, false},
        {"a damaged certificate", tampered, false},
        {"not PEM", "hello\n", false},
        {"a broken block before this program's CA",
         "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + own, false},
    };
    for (const auto& c : cases) {
        auto verdict = VerifyOwnCA(c.pem);
        EXPECT_EQ(bool(verdict), c.accepted) << c.what;
        if (!verdict) {
            EXPECT_TRUE(verdict.error().Message().starts_with("not a local CA certificate of tamberlode: "));
        }
    }

    FakeStore fake;
    auto refused = InstallOwnCA(ssl + "/leaf.crt", fake.store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fake.Runs(), 0);
    EXPECT_TRUE(fake.Anchors().empty());
    ASSERT_TRUE(InstallOwnCA(ssl + "/ca.crt", fake.store));
    EXPECT_TRUE(IsTrusted(ssl + "/ca.crt", fake.store));
}

}  // namespace
}  // namespace tamberlode::certs
