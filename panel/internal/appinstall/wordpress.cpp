// A fresh WordPress site: WP-CLI when missing, the database, the core files
// of an exact version, wp-config.php and WordPress's own installer.
#include <sys/stat.h>

#include "appinstall/internal.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"
#include "wp/wp.hpp"

namespace tamberlode::appinstall {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Status;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kWPCLITimeout = 300s;

Status ensureWPCLI(const Progress& progress) {
    if (proc::WPCLIInstalled()) return {};
    progress("WP-CLI is not installed yet — installing it first...");
    auto version = runtime::InstallWPCLI(progress);
    if (!version) return Fail(common::Wrap("installing WP-CLI", version.error()));
    recordInstalled(progress, "wp-cli", *version);
    return {};
}

Status ensureRoot(const std::string& root) {
    if (auto made = common::MkdirAll(root, 0755); !made) {
        return Fail(common::Wrapf(made.error(), "creating {}", common::path::Clean(root)));
    }
    return {};
}

}  // namespace

Status checkSiteAddress(const Options& options) {
    if (!options.Scheme.empty() && options.Scheme != "http" && options.Scheme != "https") {
        return Fail(Errorf("invalid scheme {} — use http or https", common::Quote(options.Scheme)));
    }
    for (unsigned char c : options.Host) {
        if (c <= ' ' || c == 0x7F || c == '/' || c == '#' || c == '"' || c == '\'' || c == '\\') {
            return Fail(Errorf("invalid host name {}", common::Quote(options.Host)));
        }
    }
    return {};
}

Status installWordPress(const Progress& progress, const Options& options) {
    if (options.AdminPassword.empty()) return Fail(Error("the WordPress administrator password is required"));
    TRY(checkSiteAddress(options));
    TRY(ensureWPCLI(progress));
    TRY(ensureDatabase(progress, options));
    TRY(ensureRoot(options.Root));

    std::string version = options.Version;
    if (version.empty()) {
        progress("Looking up the newest WordPress release...");
        auto versions = AvailableWordPress({});
        if (!versions) return Fail(common::Wrap("resolving the newest WordPress version", versions.error()));
        version = versions->front();
    }
    TRY(runtime::InstallWordPressCore(version, options.Root, progress));

    progress("Writing wp-config.php...");
    TRY(wp::RunStream(options.Root, options.PHPVersion, kWPCLITimeout, progress,
                      {"config", "create", "--dbname=" + options.DBName, "--dbuser=root", "--dbpass=",
                       fmt::format("--dbhost=127.0.0.1:{}", options.MariaDBPort), "--skip-check"}));

    progress("Running the WordPress installer...");
    const std::string user = options.AdminUser.empty() ? std::string(kDefaultAdminUser) : options.AdminUser;
    const std::string email = options.AdminEmail.empty() ? std::string(kDefaultAdminEmail) : options.AdminEmail;
    // RunStream hands the password to WP-CLI on its standard input.
    TRY(wp::RunStream(options.Root, options.PHPVersion, kWPCLITimeout, progress,
                      {"core", "install", "--url=" + options.SiteURL(),
                       "--title=" + (options.SiteTitle.empty() ? options.Host : options.SiteTitle),
                       "--admin_user=" + user, "--admin_password=" + options.AdminPassword, "--admin_email=" + email,
                       "--skip-email"}));

    progress(fmt::format("WordPress is installed at {}", options.SiteURL()));
    progress(fmt::format("Log in at {}/wp-admin as {}", options.SiteURL(), user));
    return {};
}

}  // namespace tamberlode::appinstall
