// Helpers shared by the certificate code and the trust-store layer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "certs/certs.hpp"
#include "common/error.hpp"

namespace tamberlode::certs::internal {

// The crypto library's pending error text (the queue is cleared), or
// fallback when the queue is empty.
std::string CryptoError(std::string_view fallback);

struct PEMBlock {
    std::string type;
    std::string bytes;  // decoded contents
};

// Calls visit for every PEM block of text, in order; text between blocks and
// blocks that do not decode are skipped.
void ForEachPEMBlock(std::string_view text, const std::function<void(const PEMBlock&)>& visit);
// The first PEM block of text.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);
// One PEM block of the given type around der.
std::string EncodePEM(std::string_view type, std::string_view der);

common::Result<CertificatePtr> ParseCertificate(std::string_view der);
std::string CertificateDER(X509* certificate);
// The certificate in a file: its first PEM block, parsed.
common::Result<CertificatePtr> LoadCertificateFile(const std::string& path);
// The SHA-1 digest of the certificate's DER bytes as 40 upper-case hex digits.
std::string FingerprintSHA1(X509* certificate);

}  // namespace tamberlode::certs::internal
