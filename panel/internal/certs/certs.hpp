// The control panel's local certificate authority, the one site certificate
// that covers every project host name, PHP's CA bundle, and the local CA's
// place in the system trust store.
//
// Everything lives in the ssl folder of the home:
//   ca.crt / ca.key          the local CA (keys PKCS#1 PEM, mode 0600)
//   leaf.crt / leaf.key      the site certificate
//   mozilla-roots.pem        the cached public root bundle, as downloaded
//   cacert.pem               roots followed by the local CA, for PHP
// Certificates and keys are replaced through the atomic writer, the
// certificate first; a broken, mismatched or expiring pair is re-issued.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::certs {

// The time used for issuing, renewing and the age of the root cache; an empty
// clock is the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct CertificateDeleter {
    void operator()(X509* certificate) const;
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The local CA as loaded or issued.
struct LocalCA {
    CertificatePtr certificate;
    KeyPtr key;
};

// A certificate file and its key file.
struct PairPaths {
    std::string certificate;
    std::string key;
};

// <ssl>/ca.crt and <ssl>/ca.key.
PairPaths CAPaths(std::string_view ssl_folder);
// <ssl>/leaf.crt and <ssl>/leaf.key.
PairPaths LeafPaths(std::string_view ssl_folder);
// <ssl>/cacert.pem.
std::string BundlePath(std::string_view ssl_folder);

// Loads the local CA, or issues a new one (RSA-2048, SHA-256, ten years, a
// path-length limit of 0) when the pair is missing, broken, its key does not
// match, or it expires within 30 days.
common::Result<LocalCA> EnsureCA(std::string_view ssl_folder, const Clock& clock = {});

// The names a site certificate must carry for the given host names: each
// non-empty host h as h and "*.h", then localhost and *.localhost; no
// duplicates, in ascending byte order.
std::vector<std::string> LeafNames(const std::vector<std::string>& hosts);

// Keeps leaf.crt/leaf.key when they load, match, were signed by ca, do not
// expire within 30 days and carry exactly LeafNames(hosts) (in any order);
// otherwise issues a new site certificate (825 days). Returns the two paths.
common::Result<PairPaths> EnsureLeaf(std::string_view ssl_folder, const LocalCA& ca,
                                     const std::vector<std::string>& hosts, const Clock& clock = {});

// The host names of every project, the host then its aliases, in
// project-name order: the names the site certificate is issued for.
std::vector<std::string> ProjectHosts(const manifest::Manifest& manifest);
// EnsureLeaf for the host names of every project of the manifest.
common::Result<PairPaths> EnsureLeaf(std::string_view ssl_folder, const LocalCA& ca,
                                     const manifest::Manifest& manifest, const Clock& clock = {});

// Fetches a URL's whole body; used for the public root bundle.
using Downloader = std::function<common::Result<std::string>(const std::string& url)>;

// Writes cacert.pem from the cached public roots (downloaded again when the
// cache is missing, holds fewer than 50 certificates or is 30 days old; a
// usable stale cache stands in when the download fails) followed by ca.crt
// when it exists. The file is written only when its text changes. download may
// be empty. Returns the bundle's path.
common::Result<std::string> EnsureBundle(std::string_view ssl_folder, const Downloader& download,
                                         const Clock& clock = {});

// The number of PEM blocks of type CERTIFICATE in text, counted no further
// than enough (decoding the public roots is most of a light sync's bundle
// step; whether the cache holds enough of them is all it asks).
int CountCertificates(std::string_view text, int enough = std::numeric_limits<int>::max());

// Checks that pem holds one certificate and nothing else, and that it is a CA
// certificate this program issues: self-signed with a valid signature, the
// local CA's subject, a CA with a path-length limit of 0 that may sign
// certificates. Guards the elevated trust task against any other certificate.
common::Status VerifyOwnCA(std::string_view pem);

// Where the system keeps its trusted roots. Tests point every part at
// temporary stand-ins.
struct TrustStore {
    // Folder of extra trust anchors, one PEM file per certificate.
    std::string anchors_folder = "/usr/local/share/ca-certificates";
    // Rebuilds the system's store from the anchors after one was added.
    std::vector<std::string> update_command = {"/usr/sbin/update-ca-certificates"};
    // Rebuilds it from scratch after one was removed, so no link to the
    // removed anchor stays behind.
    std::vector<std::string> refresh_command = {"/usr/sbin/update-ca-certificates", "--fresh"};
    // What IsTrusted verifies against: a bundle file and/or a hashed folder;
    // both empty means the crypto library's default locations.
    std::string verify_file;
    std::string verify_folder;
};

// True when the certificate at path exists and verifies against the store;
// a certificate the store holds itself is trusted even when the store also
// holds others of the same name (the local CAs of other homes).
bool IsTrusted(const std::string& certificate_path, const TrustStore& store = {});
// Adds the certificate to the store unless it is trusted already. A lack of
// rights is a permission error (common::IsPermission), for the caller to
// elevate.
common::Status Install(const std::string& certificate_path, const TrustStore& store = {});
// Install for the elevated trust task: refuses anything VerifyOwnCA refuses;
// the certificate is read once, so what was checked is what is installed.
common::Status InstallOwnCA(const std::string& certificate_path, const TrustStore& store = {});
// Removes the certificate from the store when it is trusted; fails when it is
// still trusted afterwards.
common::Status Uninstall(const std::string& certificate_path, const TrustStore& store = {});

}  // namespace tamberlode::certs
