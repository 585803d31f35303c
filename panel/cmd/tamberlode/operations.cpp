#include "operations.hpp"

#include "reconcile/reconcile.hpp"

namespace tamberlode::cli {
namespace {

common::Error NotInThisBuild(std::string_view what) {
    return common::Error(std::string(what) + " is not part of this build yet");
}

}  // namespace

common::Status FullSync(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    return reconcile::Run(manifest, skip_hosts, progress);
}

common::Status StopAll(const manifest::Manifest& manifest) { return reconcile::Stop(manifest); }

common::Status TrustCA(const manifest::Manifest& manifest) { return reconcile::Trust(manifest); }

// FIXME: the installers and the desktop window land in their own packages;
// until then these answer that they are missing.

common::Result<std::string> InstallCaddy(const Progress&) { return common::Fail(NotInThisBuild("installing Caddy")); }

common::Result<std::string> InstallPHP(const std::string&, const Progress&) {
    return common::Fail(NotInThisBuild("installing PHP"));
}

common::Result<std::string> InstallMariaDB(const Progress&) {
    return common::Fail(NotInThisBuild("installing MariaDB"));
}

common::Result<std::string> InstallPhpMyAdmin(const Progress&) {
    return common::Fail(NotInThisBuild("installing phpMyAdmin"));
}

common::Result<std::string> InstallMailpit(const Progress&) {
    return common::Fail(NotInThisBuild("installing Mailpit"));
}

common::Status RunDesktop(const std::string&) {
    return common::Fail(common::Wrap(
        "running desktop window",
        common::Error("the desktop window is not part of this build yet; use the commands (`tamberlode --help`)")));
}

}  // namespace tamberlode::cli
