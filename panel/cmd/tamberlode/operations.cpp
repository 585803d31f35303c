#include "operations.hpp"

#include "desktop/app.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::cli {
common::Status FullSync(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    return reconcile::Run(manifest, skip_hosts, progress);
}

common::Status StopAll(const manifest::Manifest& manifest) { return reconcile::Stop(manifest); }

common::Status TrustCA(const manifest::Manifest& manifest) { return reconcile::Trust(manifest); }

common::Result<std::string> InstallCaddy(const Progress& progress) { return runtime::InstallCaddy(progress); }

common::Result<std::string> InstallPHP(const std::string& version, const Progress& progress) {
    return runtime::InstallPHP(version, progress);
}

common::Result<std::string> InstallMariaDB(const Progress& progress) { return runtime::InstallMariaDB(progress); }

common::Result<std::string> InstallPhpMyAdmin(const Progress& progress) { return runtime::InstallPhpMyAdmin(progress); }

common::Result<std::string> InstallMailpit(const Progress& progress) { return runtime::InstallMailpit(progress); }

common::Status RunDesktop(const std::string& manifest_path, const std::vector<std::string>& arguments) {
    return desktop::Run(manifest_path, arguments);
}

}  // namespace tamberlode::cli
