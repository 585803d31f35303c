// A fresh WordPress site: WP-CLI when missing, the database, the core files
// of an exact version, wp-config.php and WordPress's own installer.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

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
namespace fs = std::filesystem;

constexpr std::chrono::seconds kWPCLITimeout = 300s;

Status ensureWPCLI(const Progress& progress) {
    if (proc::WPCLIInstalled()) return {};
    progress("WP-CLI is not installed yet — installing it first...");
    auto version = runtime::InstallWPCLI(progress);
    if (!version) return Fail(common::Wrap("installing WP-CLI", version.error()));
    recordInstalled(progress, "wp-cli", *version);
    return {};
}

// What an install adds to the project's root goes again when a later step
// fails, so that a new attempt finds the root as it was: the entries that
// were not there before, and the folders the install created (those only
// when empty by then). Entries that were there before are never touched.
class RootUndo {
public:
    explicit RootUndo(const std::string& root) : root_(common::path::Clean(root)) {
        struct stat info {};
        for (std::string folder = root_; ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT;
             folder = common::path::Dir(folder)) {
            created_.push_back(folder);
            if (folder == common::path::Dir(folder)) break;
        }
        // A root that cannot be read whole is left alone.
        if (created_.empty() && !Names(root_, before_)) kept_ = true;
    }
    RootUndo(const RootUndo&) = delete;
    RootUndo& operator=(const RootUndo&) = delete;
    ~RootUndo() {
        if (kept_) return;
        std::set<std::string> now;
        Names(root_, now);
        std::error_code error;
        for (const std::string& name : now) {
            if (!before_.contains(name)) fs::remove_all(fs::path(root_) / name, error);
        }
        for (const std::string& folder : created_) ::rmdir(folder.c_str());
    }
    void Keep() { kept_ = true; }

private:
    static bool Names(const std::string& folder, std::set<std::string>& names) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            names.insert(it->path().filename());
        }
        return !error;
    }

    std::string root_;
    std::vector<std::string> created_;  // deepest first
    std::set<std::string> before_;
    bool kept_ = false;
};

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
    // The version becomes part of a download address and a path: refused
    // before anything is made.
    if (!options.Version.empty()) {
        const size_t parts = parseVersion(options.Version).size();
        if (parts == 0 || parts > 3) return Fail(Errorf("invalid WordPress version {}", common::Quote(options.Version)));
    }
    TRY(ensureWPCLI(progress));
    // The database stays when a later step fails: a new attempt uses it again.
    TRY(ensureDatabase(progress, options));
    RootUndo undo(options.Root);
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

    undo.Keep();
    progress(fmt::format("WordPress is installed at {}", options.SiteURL()));
    progress(fmt::format("Log in at {}/wp-admin as {}", options.SiteURL(), user));
    return {};
}

}  // namespace tamberlode::appinstall
