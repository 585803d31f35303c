// Shared by the certificate tests.
#pragma once

namespace tamberlode::certs::test_support {

// The machine's public root bundle, standing in for the downloaded roots.
inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace tamberlode::certs::test_support
