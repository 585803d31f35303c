// Actions on the whole stack or one service, and the local CA's place in the
// system trust store.

#include <sys/stat.h>

#include <cerrno>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "reconcile/internal.hpp"

namespace tamberlode::reconcile {
namespace {

using common::Fail;
using common::Status;

common::Error UnknownService(std::string_view service) {
    return common::Errorf("unknown service {}", common::Quote(service));
}

// The platform's own answer wins when one is set; otherwise the elevate module is asked. Trust and
// Untrust consult this before they retry with elevation.
bool ElevationSupported() {
    const auto& supported = CurrentPlatform().elevation_supported;
    return supported ? supported() : elevate::Supported();
}

}  // namespace

// SecureHome runs first because the lock file lies in the home's runtime folder. Callers keep the
// returned lock in a local variable until their work is done, so syncs and single-service actions
// on one home take turns.
common::Result<common::FileLock> LockSync(const manifest::Manifest& manifest, const Progress& progress) {
    TRY(SecureHome(manifest.Path(), progress));
    auto lock = common::FileLock::Acquire(common::path::Join(paths::Runtime(manifest.Path()), "sync.lock"));
    if (!lock) return Fail(common::Wrap("locking sync", lock.error()));
    return lock;
}

// The result of the kill is held back rather than returned at once, so the MySQL socket link is
// removed even when a process could not be stopped.
Status Stop(const manifest::Manifest& manifest) {
    auto lock = TRY(LockSync(manifest));
    auto stopped = proc::KillAllTracked(paths::Runtime(manifest.Path()));
    unlinkMySQLSocket(manifest);
    return stopped;
}

// Takes no lock, so the answer may be out of date by the time it is used; StartService asks again
// under the lock. A name that fails the check counts as not running and is not turned into a path.
bool ServiceRunning(const manifest::Manifest& manifest, std::string_view service) {
    if (!IsServiceName(service)) return false;
    return trackedAlive(paths::PIDFile(manifest.Path(), service));
}

Status StopService(const manifest::Manifest& manifest, std::string_view service) {
    if (!IsServiceName(service)) return Fail(UnknownService(service));
    auto lock = TRY(LockSync(manifest));
    auto stopped = proc::KillTracked(paths::PIDFile(manifest.Path(), service));
    // Runs whether or not the kill worked; the caller still gets the kill's own status.
    if (service == "mariadb") unlinkMySQLSocket(manifest);
    return stopped;
}

namespace {

// Starts a service whose pid file names no live process and waits until it
// is up; the caller holds the sync lock.
Status StartLocked(manifest::Manifest& manifest, std::string_view service, const Progress& progress) {
    Started started;
    if (service == "caddy") {
        // Detection comes before the Caddyfile is written, so a project found now is already
        // served by the Caddy started below.
        TRY(detectNewProjects(manifest, progress));
        TRY(writeCaddyfile(manifest, progress));
        TRY(startCaddy(manifest, started));
    } else if (service == "mariadb") {
        TRY(startMariaDB(manifest, started));
        linkMySQLSocket(manifest, progress);
    } else if (service == "mailpit") {
        // startMailpit treats a missing binary as success, which suits a sync. Someone who asked
        // for this one service gets an error instead; Redis below works the same way.
        if (!proc::MailpitBinaryPath()) return Fail(common::Error("Mailpit isn't installed"));
        TRY(startMailpit(manifest, started));
    } else if (service == "redis") {
        if (!proc::RedisInstalled()) return Fail(common::Error("Redis isn't installed"));
        TRY(startRedis(manifest, started));
    } else {
        // The callers have checked the name with IsServiceName, so what is left starts with
        // "php-": "php-8.3" becomes "8.3".
        TRY(startOnePHP(manifest, service.substr(4), started));
    }
    return waitUntilUp(manifest, started);
}

}  // namespace

Status StartService(manifest::Manifest& manifest, std::string_view service, const Progress& progress) {
    if (!IsServiceName(service)) return Fail(UnknownService(service));
    auto lock = TRY(LockSync(manifest, progress));
    // Asked again under the lock: a start that raced another one finds the
    // winner running and leaves it (and its pid file) alone.
    if (trackedAlive(paths::PIDFile(manifest.Path(), service))) return {};
    return StartLocked(manifest, service, progress);
}

Status RestartService(manifest::Manifest& manifest, std::string_view service, const Progress& progress) {
    if (!IsServiceName(service)) return Fail(UnknownService(service));
    auto lock = TRY(LockSync(manifest, progress));
    // A failed kill ends the restart, so no second instance is started beside one that may still
    // be alive. The lock covers both halves, which keeps a sync from starting the service in
    // between.
    TRY(proc::KillTracked(paths::PIDFile(manifest.Path(), service)));
    if (service == "mariadb") unlinkMySQLSocket(manifest);
    return StartLocked(manifest, service, progress);
}

// Tries the trust store as the current user first. A permission error leads to a second try with
// elevation where that is supported; other errors are returned as they are.
Status Trust(const manifest::Manifest& manifest) {
    std::string ssl = paths::SSL(manifest.Path());
    if (auto ca = certs::EnsureCA(ssl); !ca) return Fail(common::Wrap("generating local CA", ca.error()));
    std::string certificate = certs::CAPaths(ssl).certificate;
    auto installed = certs::Install(certificate, CurrentPlatform().trust_store);
    if (installed) return {};
    if (!common::IsPermission(installed.error()) || !ElevationSupported()) {
        return Fail(common::Wrap("installing CA into OS trust store", installed.error()));
    }
    auto elevated = elevate::TrustCA(certificate, CurrentPlatform().elevation);
    if (elevated) return {};
    // ErrDeclined stays attached as the cause, so a caller can tell a refused prompt from a failed
    // install with common::Is.
    if (common::Is(elevated.error(), elevate::ErrDeclined)) {
        return Fail(common::Error("installing CA into OS trust store: permission declined", &elevate::ErrDeclined));
    }
    return Fail(common::Wrap("installing CA into OS trust store (even with elevation)", elevated.error()));
}

Status Untrust(const manifest::Manifest& manifest) {
    std::string certificate = certs::CAPaths(paths::SSL(manifest.Path())).certificate;
    struct stat info {};
    // With no CA file there is nothing to remove, and that counts as success. lstat does not
    // follow links, so a dangling link still counts as present, and errors other than ENOENT go on
    // to the uninstall.
    if (::lstat(certificate.c_str(), &info) != 0 && errno == ENOENT) return {};
    auto removed = certs::Uninstall(certificate, CurrentPlatform().trust_store);
    if (removed) return {};
    if (!common::IsPermission(removed.error()) || !ElevationSupported()) {
        return Fail(common::Wrap("removing CA from OS trust store", removed.error()));
    }
    auto elevated = elevate::UntrustCA(certificate, CurrentPlatform().elevation);
    if (elevated) return {};
    if (common::Is(elevated.error(), elevate::ErrDeclined)) {
        return Fail(common::Error("removing CA from OS trust store: permission declined", &elevate::ErrDeclined));
    }
    return Fail(common::Wrap("removing CA from OS trust store (even with elevation)", elevated.error()));
}

}  // namespace tamberlode::reconcile
