#include "elevated.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::cli {
namespace {

int Finish(const common::Status& status) {
    if (status) return 0;
    fmt::print(stderr, "error: {}\n", status.error().Message());
    return 1;
}

// The certificate must be a CA of this program's own form: running as root,
// nothing else may enter or leave the system's trust store through here.
common::Status UninstallOwnCA(const std::string& certificate_path) {
    std::string pem = TRY(common::ReadFile(certificate_path));
    TRY(certs::VerifyOwnCA(pem));
    return certs::Uninstall(certificate_path);
}

}  // namespace

int RunElevatedHostsSync(const std::string& manifest_path) {
    // Running as root on a user's file: read it, never migrate or write it.
    auto loaded = manifest::LoadWithoutMigration(manifest_path);
    if (!loaded) return Finish(common::Fail(loaded.error()));
    return Finish(generate::SyncHosts(*loaded));
}

int RunElevatedTrustCA(const std::string& action, const std::string& certificate_path) {
    if (action == "install") return Finish(certs::InstallOwnCA(certificate_path));
    if (action == "remove") return Finish(UninstallOwnCA(certificate_path));
    return Finish(common::Fail(common::Errorf("unknown trust-ca action {}", common::Quote(action))));
}

}  // namespace tamberlode::cli
