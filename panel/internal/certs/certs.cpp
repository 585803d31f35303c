#include "certs/certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "certs/certs_internal.hpp"
#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/path.hpp"

namespace tamberlode::certs {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using common::Wrap;
using common::Wrapf;
using TimePoint = std::chrono::system_clock::time_point;

void CertificateDeleter::operator()(X509* certificate) const { X509_free(certificate); }
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace internal {

namespace {

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

BIOPtr MemoryReader(std::string_view text) {
    return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The next PEM block the reader holds; on failure the crypto library's error
// queue says why.
std::optional<PEMBlock> ReadBlock(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) return std::nullopt;
    PEMBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return block;
}

std::string MemoryContents(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::string CryptoError(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

namespace {

// ForEachPEMBlock until visit returns false.
void VisitPEMBlocks(std::string_view text, const std::function<bool(const PEMBlock&)>& visit) {
    BIOPtr bio = MemoryReader(text);
    if (!bio) return;
    while (true) {
        auto remaining_before = BIO_pending(bio.get());
        if (auto block = ReadBlock(bio.get())) {
            if (!visit(*block)) return;
            continue;
        }
        unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        // No further block, or a broken one that consumed nothing: done.
        if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) return;
        if (BIO_pending(bio.get()) == remaining_before || BIO_pending(bio.get()) == 0) return;
    }
}

}  // namespace

void ForEachPEMBlock(std::string_view text, const std::function<void(const PEMBlock&)>& visit) {
    VisitPEMBlocks(text, [&](const PEMBlock& block) {
        visit(block);
        return true;
    });
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
    BIOPtr bio = MemoryReader(text);
    if (!bio) return std::nullopt;
    auto block = ReadBlock(bio.get());
    if (!block) ERR_clear_error();
    return block;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    std::string type_text(type);
    PEM_write_bio(bio.get(), type_text.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    return MemoryContents(bio.get());
}

Result<CertificatePtr> ParseCertificate(std::string_view der) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    CertificatePtr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) return Fail(Error(CryptoError("invalid certificate")));
    return certificate;
}

std::string CertificateDER(X509* certificate) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

Result<CertificatePtr> LoadCertificateFile(const std::string& path) {
    std::string text = TRY(common::ReadFile(path));
    auto block = FirstPEMBlock(text);
    if (!block) return Fail(Errorf("{}: not valid PEM", path));
    auto certificate = ParseCertificate(block->bytes);
    if (!certificate) return Fail(Wrap(path, certificate.error()));
    return std::move(*certificate);
}

std::string FingerprintSHA1(X509* certificate) {
    std::string der = CertificateDER(certificate);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace internal

using namespace internal;

namespace {

constexpr std::string_view kOrganisation = "Tamberlode";
constexpr std::string_view kCACommonName = "Tamberlode Local CA";
constexpr std::string_view kLeafCommonName = "Tamberlode Local Cert";
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kCALifetime = 3650 * kDay;
constexpr auto kLeafLifetime = 825 * kDay;
constexpr auto kRenewBefore = 30 * kDay;
constexpr auto kBackdate = std::chrono::hours(1);
constexpr auto kRootsMaxAge = 30 * kDay;
constexpr int kMinimumRoots = 50;

struct NameDeleter {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct NumberDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

TimePoint Now(const Clock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

std::string KeyDER(EVP_PKEY* key) {
    // The RSA key's own encoding: PKCS#1.
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_cleanse(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

Result<KeyPtr> ParseKey(std::string_view der) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    KeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    if (!key) return Fail(Error(CryptoError("invalid RSA private key")));
    return key;
}

Result<KeyPtr> GenerateKey() {
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) return Fail(Error(CryptoError("RSA key generation failed")));
    return key;
}

Status SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(Error(CryptoError("random source failed")));
    std::unique_ptr<BIGNUM, NumberDeleter> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate))) {
        return Fail(Error(CryptoError("setting serial number failed")));
    }
    return {};
}

TimePoint ToTimePoint(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return TimePoint{};
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

bool ExpiringSoon(X509* certificate, TimePoint now) {
    return now + kRenewBefore > ToTimePoint(X509_get0_notAfter(certificate));
}

Status AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return Fail(Errorf("extension {}: {}", OBJ_nid2sn(nid), CryptoError("invalid")));
    int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) return Fail(Errorf("extension {}: {}", OBJ_nid2sn(nid), CryptoError("not added")));
    return {};
}

Status AddDNSNames(X509* certificate, const std::vector<std::string>& names) {
    // Built as values, never through the text syntax of extensions, so no host
    // name can add anything but itself.
    std::unique_ptr<GENERAL_NAMES, NameDeleter> list(GENERAL_NAMES_new());
    for (const auto& name : names) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!entry || !text || !ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()))) {
            GENERAL_NAME_free(entry);
            ASN1_IA5STRING_free(text);
            return Fail(Error(CryptoError("building DNS names failed")));
        }
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(list.get(), entry);
    }
    if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return Fail(Error(CryptoError("adding DNS names failed")));
    }
    return {};
}

std::vector<std::string> DNSNames(X509* certificate) {
    std::vector<std::string> names;
    std::unique_ptr<GENERAL_NAMES, NameDeleter> list(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!list) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(list.get()); ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(list.get(), i);
        if (entry->type != GEN_DNS) continue;
        const ASN1_IA5STRING* text = entry->d.dNSName;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                           static_cast<size_t>(ASN1_STRING_length(text)));
    }
    return names;
}

bool HasExactNames(X509* certificate, const std::vector<std::string>& wanted) {
    std::vector<std::string> present = DNSNames(certificate);
    if (present.size() != wanted.size()) return false;
    // Sorted once, so a leaf of thousands of names is checked in a moment.
    std::sort(present.begin(), present.end());
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
        return std::binary_search(present.begin(), present.end(), name);
    });
}

struct IssueRequest {
    std::string_view common_name;
    EVP_PKEY* subject_key = nullptr;
    X509* issuer = nullptr;  // null: self-signed
    TimePoint now;
    std::chrono::hours lifetime{};
};

// A new certificate with the subject, key, serial, validity and issuer set;
// extensions are added by the caller before Sign.
Result<CertificatePtr> NewCertificate(const IssueRequest& request) {
    CertificatePtr certificate(X509_new());
    if (!certificate) return Fail(Error(CryptoError("out of memory")));
    X509_set_version(certificate.get(), X509_VERSION_3);
    if (auto serial = SetRandomSerial(certificate.get()); !serial) {
        return Fail(Wrap("generating serial number", serial.error()));
    }
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(request.common_name.data()),
                               static_cast<int>(request.common_name.size()), -1, 0);
    X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(kOrganisation.data()),
                               static_cast<int>(kOrganisation.size()), -1, 0);
    X509_set_issuer_name(certificate.get(),
                         request.issuer ? X509_get_subject_name(request.issuer) : subject);
    std::time_t not_before = std::chrono::system_clock::to_time_t(request.now - kBackdate);
    std::time_t not_after = std::chrono::system_clock::to_time_t(request.now + request.lifetime);
    if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), not_before) ||
        !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) ||
        X509_set_pubkey(certificate.get(), request.subject_key) != 1) {
        return Fail(Error(CryptoError("setting certificate fields failed")));
    }
    return certificate;
}

Status Sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) return Fail(Error(CryptoError("signing failed")));
    return {};
}

struct KeyPair {
    CertificatePtr certificate;
    KeyPtr key;
};

// Reads a certificate and its key; any failure only means "issue anew".
Result<KeyPair> LoadKeyPair(const PairPaths& paths) {
    CertificatePtr certificate = TRY(LoadCertificateFile(paths.certificate));
    std::string key_text = TRY(common::ReadFile(paths.key));
    auto key_block = FirstPEMBlock(key_text);
    OPENSSL_cleanse(key_text.data(), key_text.size());
    if (!key_block) return Fail(Errorf("{}: not valid PEM", paths.key));
    auto key = ParseKey(key_block->bytes);
    OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
    if (!key) return Fail(Wrap(paths.key, key.error()));
    if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key->get()) != 1) {
        ERR_clear_error();
        return Fail(Errorf("{}: key does not match {}", paths.key, paths.certificate));
    }
    return KeyPair{std::move(certificate), std::move(*key)};
}

// A key file kept from an earlier issue is narrowed to owner-only access.
void NarrowKeyMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

// Writes the certificate, then the key.
Status WritePair(const PairPaths& paths, X509* certificate, EVP_PKEY* key) {
    std::string certificate_pem = EncodePEM("CERTIFICATE", CertificateDER(certificate));
    if (auto written = common::WriteFileAtomic(paths.certificate, certificate_pem, {.mode = 0600}); !written) {
        return Fail(Wrapf(written.error(), "writing {}", paths.certificate));
    }
    std::string der = KeyDER(key);
    if (der.empty()) return Fail(Error(CryptoError("encoding private key failed")));
    std::string key_pem = EncodePEM("RSA PRIVATE KEY", der);
    OPENSSL_cleanse(der.data(), der.size());
    auto written = common::WriteFileAtomic(paths.key, key_pem, {.mode = 0600});
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!written) return Fail(Wrapf(written.error(), "writing {}", paths.key));
    return {};
}

bool SignedBy(X509* certificate, const LocalCA& ca) {
    bool signed_by = X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(ca.certificate.get())) == 0 &&
                     X509_verify(certificate, X509_get0_pubkey(ca.certificate.get())) == 1;
    ERR_clear_error();
    return signed_by;
}

std::string TextOfName(X509_NAME* name, int nid) {
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

}  // namespace

PairPaths CAPaths(std::string_view ssl_folder) {
    return {common::path::Join(ssl_folder, "ca.crt"), common::path::Join(ssl_folder, "ca.key")};
}

PairPaths LeafPaths(std::string_view ssl_folder) {
    return {common::path::Join(ssl_folder, "leaf.crt"), common::path::Join(ssl_folder, "leaf.key")};
}

std::string BundlePath(std::string_view ssl_folder) { return common::path::Join(ssl_folder, "cacert.pem"); }

Result<LocalCA> EnsureCA(std::string_view ssl_folder, const Clock& clock) {
    PairPaths paths = CAPaths(ssl_folder);
    TimePoint now = Now(clock);
    if (auto pair = LoadKeyPair(paths); pair && !ExpiringSoon(pair->certificate.get(), now)) {
        NarrowKeyMode(paths.key);
        return LocalCA{std::move(pair->certificate), std::move(pair->key)};
    }

    TRY_WRAP("creating cert dir", common::MkdirPrivate(std::string(ssl_folder)));
    KeyPtr key = TRY_WRAP("generating CA key", GenerateKey());
    CertificatePtr draft = TRY(NewCertificate({.common_name = kCACommonName,
                                               .subject_key = key.get(),
                                               .now = now,
                                               .lifetime = kCALifetime}));
    // A path-length limit of 0: the local CA signs site certificates only,
    // never another authority.
    auto extended = [&]() -> Status {
        TRY(AddExtension(draft.get(), draft.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
        TRY(AddExtension(draft.get(), draft.get(), NID_key_usage,
                         "critical,digitalSignature,keyCertSign,cRLSign"));
        TRY(AddExtension(draft.get(), draft.get(), NID_subject_key_identifier, "hash"));
        return Sign(draft.get(), key.get());
    }();
    if (!extended) return Fail(Wrap("creating CA cert", extended.error()));
    CertificatePtr certificate =
        TRY_WRAP("parsing generated CA cert", ParseCertificate(CertificateDER(draft.get())));
    TRY(WritePair(paths, certificate.get(), key.get()));
    return LocalCA{std::move(certificate), std::move(key)};
}

std::vector<std::string> LeafNames(const std::vector<std::string>& hosts) {
    std::set<std::string> names;
    for (const auto& host : hosts) {
        if (host.empty()) continue;
        names.insert(host);
        names.insert("*." + host);
    }
    names.insert("localhost");
    names.insert("*.localhost");
    return {names.begin(), names.end()};
}

Result<PairPaths> EnsureLeaf(std::string_view ssl_folder, const LocalCA& ca, const std::vector<std::string>& hosts,
                             const Clock& clock) {
    std::vector<std::string> names = LeafNames(hosts);
    PairPaths paths = LeafPaths(ssl_folder);
    TimePoint now = Now(clock);
    if (auto pair = LoadKeyPair(paths); pair && !ExpiringSoon(pair->certificate.get(), now) &&
                                        HasExactNames(pair->certificate.get(), names) &&
                                        SignedBy(pair->certificate.get(), ca)) {
        NarrowKeyMode(paths.key);
        return paths;
    }

    TRY_WRAP("creating cert dir", common::MkdirPrivate(std::string(ssl_folder)));
    KeyPtr key = TRY_WRAP("generating leaf key", GenerateKey());
    CertificatePtr certificate = TRY(NewCertificate({.common_name = kLeafCommonName,
                                                     .subject_key = key.get(),
                                                     .issuer = ca.certificate.get(),
                                                     .now = now,
                                                     .lifetime = kLeafLifetime}));
    auto issued = [&]() -> Status {
        TRY(AddExtension(certificate.get(), ca.certificate.get(), NID_key_usage,
                         "critical,digitalSignature,keyEncipherment"));
        TRY(AddExtension(certificate.get(), ca.certificate.get(), NID_ext_key_usage, "serverAuth"));
        // A CA made elsewhere may lack a key identifier; the leaf then names
        // none rather than failing to issue.
        if (X509_get0_subject_key_id(ca.certificate.get()) != nullptr) {
            TRY(AddExtension(certificate.get(), ca.certificate.get(), NID_authority_key_identifier, "keyid"));
        }
        TRY(AddDNSNames(certificate.get(), names));
        return Sign(certificate.get(), ca.key.get());
    }();
    if (!issued) return Fail(Wrap("creating leaf cert", issued.error()));
    TRY(WritePair(paths, certificate.get(), key.get()));
    return paths;
}

std::vector<std::string> ProjectHosts(const manifest::Manifest& manifest) {
    std::vector<std::string> hosts;
    for (const auto& name : manifest.SortedNames()) {
        for (auto& host : manifest.projects.at(name).Hosts()) hosts.push_back(std::move(host));
    }
    return hosts;
}

Result<PairPaths> EnsureLeaf(std::string_view ssl_folder, const LocalCA& ca, const manifest::Manifest& manifest,
                             const Clock& clock) {
    return EnsureLeaf(ssl_folder, ca, ProjectHosts(manifest), clock);
}

int CountCertificates(std::string_view text, int enough) {
    int count = 0;
    VisitPEMBlocks(text, [&](const PEMBlock& block) {
        if (block.type == "CERTIFICATE") ++count;
        return count < enough;
    });
    return count;
}

namespace {

// The public roots: the cache while it is fresh, else a new download, else a
// usable cache of any age.
Result<std::string> EnsureRoots(std::string_view ssl_folder, const Downloader& download, std::string_view url,
                                TimePoint now) {
    std::string cache_path = common::path::Join(ssl_folder, "mozilla-roots.pem");
    std::optional<std::string> usable;
    if (auto cached = common::ReadFile(cache_path); cached && CountCertificates(*cached, kMinimumRoots) >= kMinimumRoots) {
        usable = std::move(*cached);
    }
    if (usable) {
        struct stat info {};
        if (::stat(cache_path.c_str(), &info) == 0) {
            auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
            if (now - modified < kRootsMaxAge) return std::move(*usable);
        }
    }
    auto failure = [&](const Error& cause) { return Fail(Wrapf(cause, "downloading CA bundle from {}", url)); };
    if (!download) {
        if (usable) return std::move(*usable);
        return failure(Error("no downloader available"));
    }
    auto body = download(std::string(url));
    if (!body) {
        if (usable) return std::move(*usable);
        return failure(body.error());
    }
    int count = CountCertificates(*body);
    if (count >= kMinimumRoots) {
        if (auto written = common::WriteFileAtomic(cache_path, *body, {.mode = 0600}); !written) {
            return Fail(Wrapf(written.error(), "writing {}", cache_path));
        }
        return std::move(*body);
    }
    if (usable) return std::move(*usable);
    return failure(Errorf("bundle held only {} certificates", count));
}

}  // namespace

Result<std::string> EnsureBundle(std::string_view ssl_folder, const Downloader& download, const Clock& clock) {
    std::string_view url = common::build::kRootsBundleURL;
    TRY(common::MkdirPrivate(std::string(ssl_folder)));
    std::string roots = TRY(EnsureRoots(ssl_folder, download, url, Now(clock)));
    std::string ca_path = CAPaths(ssl_folder).certificate;
    std::string ca;
    if (auto read = common::ReadFile(ca_path); read) {
        ca = std::move(*read);
    } else if (!common::IsNotExist(read.error())) {
        return Fail(Wrapf(read.error(), "reading {}", ca_path));
    }

    std::string text = "# Generated by Tamberlode — do not edit; it is rewritten on every sync.\n";
    text += fmt::format("# Mozilla's CA bundle ({}) followed by Tamberlode's local CA.\n\n", url);
    text += roots;
    if (!ca.empty()) {
        if (roots.empty() || roots.back() != '\n') text += '\n';
        text += "\n# Tamberlode Local CA\n";
        text += ca;
    }

    std::string bundle_path = BundlePath(ssl_folder);
    if (auto current = common::ReadFile(bundle_path); current && *current == text) return bundle_path;
    if (auto written = common::WriteFileAtomic(bundle_path, text, {.mode = 0600}); !written) {
        return Fail(Wrapf(written.error(), "writing {}", bundle_path));
    }
    return bundle_path;
}

Status VerifyOwnCA(std::string_view pem) {
    auto refuse = [](std::string_view reason) {
        return Fail(Errorf("not a local CA certificate of tamberlode: {}", reason));
    };
    // The block checked must be the file's first: a broken block before it
    // is skipped when counting but stops the first-block reader.
    int blocks = 0;
    int certificates = 0;
    ForEachPEMBlock(pem, [&](const PEMBlock& block) {
        ++blocks;
        if (block.type == "CERTIFICATE") ++certificates;
    });
    auto first = FirstPEMBlock(pem);
    if (!first || blocks != 1 || certificates != 1) return refuse("the file must hold exactly one certificate");
    auto certificate = ParseCertificate(first->bytes);
    if (!certificate) return refuse(certificate.error().Message());
    X509* ca = certificate->get();
    X509_NAME* subject = X509_get_subject_name(ca);
    if (X509_NAME_entry_count(subject) != 2 || TextOfName(subject, NID_commonName) != kCACommonName ||
        TextOfName(subject, NID_organizationName) != kOrganisation) {
        return refuse("unexpected subject");
    }
    if (X509_NAME_cmp(X509_get_issuer_name(ca), subject) != 0) return refuse("not self-signed");
    bool self_signed = X509_verify(ca, X509_get0_pubkey(ca)) == 1;
    ERR_clear_error();
    if (!self_signed) return refuse("the signature does not verify");
    if (X509_check_ca(ca) != 1 || X509_get_pathlen(ca) != 0) {
        return refuse("not a certificate authority limited to site certificates");
    }
    if ((X509_get_extension_flags(ca) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(ca) & KU_KEY_CERT_SIGN) == 0) {
        return refuse("may not sign certificates");
    }
    return {};
}

}  // namespace tamberlode::certs
