#include "operations.hpp"

namespace tamberlode::cli {
namespace {

common::Error NotInThisBuild(std::string_view what) {
    return common::Error(std::string(what) + " is not part of this build yet");
}

}  // namespace

// FIXME: the sync engine, the installers and the desktop window land in
// their own packages; until then these answer that they are missing.

common::Status FullSync(manifest::Manifest&, bool, const Progress&) {
    return common::Fail(NotInThisBuild("the sync"));
}

common::Status StopAll(const manifest::Manifest&) { return common::Fail(NotInThisBuild("stopping the stack")); }

common::Status TrustCA(const manifest::Manifest&) { return common::Fail(NotInThisBuild("trusting the local CA")); }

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
