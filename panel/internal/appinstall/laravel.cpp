// A fresh Laravel application: Composer when missing, the database, the
// project created by Composer in a hidden folder and moved into the root,
// its .env pointed at the database, its key and its first migrations.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "appinstall/internal.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
namespace path = common::path;
using namespace std::chrono_literals;

// Composer downloads the framework and all its packages in this one run, so it gets half an hour.
// The limit below applies to each artisan command separately.
constexpr std::chrono::seconds kComposerTimeout = 1800s;
constexpr std::chrono::seconds kArtisanTimeout = 300s;

// Returns at once when Composer is present. Otherwise the installation reports through the same
// progress, and the version it returns is recorded.
Status ensureComposer(const Progress& progress) {
    if (proc::ComposerInstalled()) return {};
    progress("Composer is not installed yet — installing it first...");
    auto version = runtime::InstallComposer(progress);
    if (!version) return Fail(common::Wrap("installing Composer", version.error()));
    recordInstalled(progress, "composer", *version);
    return {};
}

Result<std::string> phpCLI(std::string_view php_version) {
    auto php = proc::PHPCLIBinaryPath(proc::PHPRoot(), php_version);
    if (!php) return Fail(common::Wrapf(php.error(), "PHP {} command line binary not found", php_version));
    return *php;
}

// The names in folder, sorted.
Result<std::vector<std::string>> Entries(const std::string& folder) {
    DIR* handle = ::opendir(folder.c_str());
    if (handle == nullptr) return Fail(common::Wrapf(common::LastSystemError("open"), "reading {}", folder));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    const int read_error = errno;
    ::closedir(handle);
    if (read_error != 0) return Fail(common::Wrapf(common::SystemError("readdir", read_error), "reading {}", folder));
    // readdir gives names in no fixed order; sorting keeps the list of clashes and the order of
    // moves the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// Where Composer builds the project: a hidden sibling of a root that does
// not exist yet (renamed into place in one step), or a hidden folder inside
// an existing root (whose entries are then renamed into the root, so no
// move crosses a file-system boundary). Removed with what it holds unless
// the project was moved out.
class Staging {
public:
    // Picks the place and creates the hidden folder. For /srv/site it is
    // /srv/.site.creating-XXXXXX when the root is missing, and /srv/site/.site.creating-XXXXXX
    // when it exists.
    static Result<Staging> For(const std::string& root) {
        Staging staging;
        staging.root_ = path::Clean(root);
        staging.root_exists_ = common::IsDir(staging.root_);
        const std::string parent = staging.root_exists_ ? staging.root_ : path::Dir(staging.root_);
        if (!staging.root_exists_) {
            // Makes the parent only. The root itself must stay absent, because the final rename
            // creates it.
            if (auto made = common::MkdirAll(parent); !made) return Fail(common::Wrapf(made.error(), "creating {}", parent));
        }
        // mkdtemp writes the unique name over the six X's, so the pattern has to be a writable
        // string.
        std::string pattern = path::Join(parent, "." + path::Base(staging.root_) + ".creating-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            return Fail(common::Wrapf(common::LastSystemError("mkdtemp"), "creating a folder beside {}", staging.root_));
        }
        staging.folder_ = pattern;
        return staging;
    }
    // Emptying the source's folder_ hands over the duty to delete. Without it the moved-from
    // object would remove the folder while For's result is being passed on.
    Staging(Staging&& other) noexcept
        : root_(std::move(other.root_)), folder_(std::exchange(other.folder_, {})), root_exists_(other.root_exists_) {}
    // Assigning over a Staging would lose track of the folder it already holds.
    Staging& operator=(Staging&&) = delete;
    // Covers every early return of the installer. The error_code form is used because a destructor
    // must not throw.
    ~Staging() {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& Folder() const { return folder_; }

    // Moves the finished project into the root. An entry the root already
    // holds (a dot-file of the user's) is never replaced: the move is
    // refused before anything is moved.
    Status MoveIntoRoot() {
        if (!root_exists_) {
            // If a folder with content has appeared at the root since For looked, rename fails
            // instead of replacing it.
            if (::rename(folder_.c_str(), root_.c_str()) != 0) {
                return Fail(common::Wrapf(common::LastSystemError("rename"), "moving the project to {}", root_));
            }
            // The folder is now the project itself, so the destructor must not remove it.
            folder_.clear();
            return {};
        }
        const std::vector<std::string> names = TRY(Entries(folder_));
        std::vector<std::string> clashes;
        for (const std::string& name : names) {
            struct stat info{};
            // lstat does not follow links, so a dangling link in the root counts as a clash too.
            if (::lstat(path::Join(root_, name).c_str(), &info) == 0) clashes.push_back(name);
        }
        if (!clashes.empty()) {
            return Fail(Errorf("{} already holds {}, which the new project brings too — move {} away and try again",
                               root_, common::Join(clashes, ", "), clashes.size() == 1 ? "it" : "them"));
        }
        std::vector<std::string> moved;
        for (const std::string& name : names) {
            const std::string from = path::Join(folder_, name), to = path::Join(root_, name);
            // RENAME_NOREPLACE catches an entry that appeared after the check above; a plain
            // rename could overwrite it.
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
                // Built before the renames back, which could change errno.
                Error failure = common::Wrapf(common::LastSystemError("rename"), "moving {} into {}", name, root_);
                // Back out, so that the root holds what it held before.
                for (const std::string& back : moved) {
                    (void)::rename(path::Join(root_, back).c_str(), path::Join(folder_, back).c_str());
                }
                return Fail(std::move(failure));
            }
            moved.push_back(name);
        }
        // folder_ stays set on purpose: the destructor then removes the hidden folder, now empty,
        // from the root.
        return {};
    }

private:
    Staging() = default;
    std::string root_, folder_;
    // Looked up once in For and kept, because the way of moving has to match the place where the
    // folder was made.
    bool root_exists_ = false;
};

const RE2& VersionPattern() {
    static const RE2 pattern(R"(^\d+(\.\d+){0,2}$)");
    return pattern;
}

}  // namespace

// Goes through the file once. Each wanted key takes the place of the first line that sets it,
// commented out or not, and other lines keep their text and position.
Status configureEnv(const Options& options) {
    const std::string file = path::Join(options.Root, ".env");
    auto text = common::ReadFile(file);
    if (!text) return Fail(common::Wrapf(text.error(), "reading {}", file));
    // The map's sorted order is also the order in which missing keys are appended, so APP_URL
    // comes first.
    const std::map<std::string, std::string> wanted = {
        {"DB_CONNECTION", "mysql"},   {"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(options.MariaDBPort)},
        {"DB_DATABASE", options.DBName}, {"DB_USERNAME", "root"}, {"DB_PASSWORD", ""},
        {"APP_URL", options.SiteURL()},
    };
    std::map<std::string, bool> written;
    std::vector<std::string> lines;
    for (const std::string& raw : common::Split(*text, '\n')) {
        std::string_view line = raw;
        while (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view rest = common::TrimSpace(line);
        // Takes off a single #, so "# DB_PORT=3306" is read as DB_PORT, while "##DB_PORT=3306"
        // gives the key "#DB_PORT" and is left alone.
        if (rest.starts_with('#')) rest = common::TrimSpace(rest.substr(1));
        const size_t equals = rest.find('=');
        if (equals != std::string_view::npos) {
            const std::string key(common::TrimSpace(rest.substr(0, equals)));
            if (auto entry = wanted.find(key); entry != wanted.end()) {
                if (written[key]) continue;  // a later copy of a key already written
                lines.push_back(key + "=" + entry->second);
                written[key] = true;
                continue;
            }
        }
        lines.emplace_back(line);
    }
    std::vector<std::string> missing;
    for (const auto& [key, value] : wanted) {
        if (!written[key]) missing.push_back(key + "=" + value);
    }
    // Split gives a last empty piece when the text ends in a line feed: the
    // join below puts that line feed back.
    if (!missing.empty()) {
        // "X=1" with a line feed splits into "X=1" and an empty piece. Dropping that piece before
        // adding the blank line gives one blank line instead of two.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        lines.emplace_back();
        lines.insert(lines.end(), missing.begin(), missing.end());
    }
    // Carries the file's permission bits over to the rewritten one, with 0644 if they cannot be
    // read.
    struct stat info{};
    const mode_t mode = ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    return common::WriteFileAtomic(file, common::Join(lines, "\n"), {.mode = mode});
}

// The order matters: the address and version are checked before anything is installed, and the
// database must be reachable before the root is touched.
Status installLaravel(const Progress& progress, const Options& options) {
    TRY(checkSiteAddress(options));
    if (!options.Version.empty() && !RE2::FullMatch(options.Version, VersionPattern())) {
        return Fail(Errorf("invalid Laravel version {}", common::Quote(options.Version)));
    }
    TRY(ensureComposer(progress));
    TRY(ensureDatabase(progress, options));
    const std::string php = TRY(phpCLI(options.PHPVersion));
    // Without a version Composer picks the newest stable release; otherwise the argument reads
    // like laravel/laravel:11.1.0.
    const std::string package = options.Version.empty() ? "laravel/laravel" : "laravel/laravel:" + options.Version;
    progress(fmt::format("Installing Laravel {} with Composer (this can take a few minutes)...",
                         options.Version.empty() ? "latest" : options.Version));
    const common::Environment environment = proc::PHPCLIEnv(options.PHPVersion);
    {
        // The block ends the life of staging before the next steps, so its hidden folder is gone
        // when artisan runs in the root.
        Staging staging = TRY(Staging::For(options.Root));
        // Composer runs under the project's own PHP version, so it chooses packages that fit it.
        auto created = runStream(progress, kComposerTimeout, "", environment, php,
                                 {proc::ComposerPath(), "create-project", package, staging.Folder(), "--no-interaction"});
        if (!created) return Fail(common::Wrap("composer create-project", created.error()));
        TRY(staging.MoveIntoRoot());
    }

    progress("Pointing .env at the project database...");
    // Has to come before the migrations, which read the connection from .env. From here on a
    // failure leaves the project in the root, as nothing undoes the move.
    TRY(configureEnv(options));
    const std::string artisan = path::Join(options.Root, "artisan");
    progress("Generating the application key...");
    TRY(runStream(progress, kArtisanTimeout, options.Root, environment, php, {artisan, "key:generate", "--no-interaction"}));
    progress("Running database migrations...");
    // --force skips the confirmation that artisan asks for when the application is in production,
    // since nobody is there to answer.
    TRY(runStream(progress, kArtisanTimeout, options.Root, environment, php,
                  {artisan, "migrate", "--force", "--no-interaction"}));
    progress(fmt::format("Laravel is installed at {}", options.SiteURL()));
    return {};
}

}  // namespace tamberlode::appinstall
