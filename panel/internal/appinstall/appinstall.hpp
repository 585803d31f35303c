// Fresh WordPress sites and Laravel applications in a project's root: the
// tool they need (WP-CLI or Composer) installed when missing, the project's
// MariaDB database created, the application fetched, its database settings
// written and its first set-up commands run, each step reported as one line
// of progress. Also the installable versions the control panel offers and a
// project's default database name.
//
// The WordPress administrator password reaches WP-CLI on its standard input
// only: no command line, progress line or error ever carries it.
//
//   appinstall::Options options{.App = "wordpress", .Root = root, .Host = "shop.test", .PHPVersion = "8.4",
//                               .DBName = appinstall::DeriveDBName("shop"), .MariaDBPort = 3306,
//                               .AdminPassword = password};
//   TRY(appinstall::Install(job_log, options));
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tamberlode::appinstall {

using Progress = std::function<void(std::string_view line)>;

// The administrator name and e-mail address used when the caller leaves
// them empty; the address lies in a domain reserved for testing.
inline constexpr std::string_view kDefaultAdminUser = "admin";
inline constexpr std::string_view kDefaultAdminEmail = "admin@example.test";

struct Options {
    std::string App;         // "wordpress" or "laravel"
    std::string Version;     // empty: the newest
    std::string Root;        // absolute root folder of the project
    std::string Host;        // the project's host name
    std::string Scheme;      // "http" or "https"; empty means https
    std::string PHPVersion;  // selects the PHP command line
    std::string DBName;
    int MariaDBPort = 0;
    std::string SiteTitle;      // WordPress; empty: the host name
    std::string AdminUser;      // WordPress; empty: kDefaultAdminUser
    std::string AdminPassword;  // WordPress; required
    std::string AdminEmail;     // WordPress; empty: kDefaultAdminEmail

    // Scheme (https when empty), "://" and the host.
    std::string SiteURL() const;
};

// Installs the application; the first failing step ends it with its error.
// A Laravel project is created in a hidden folder and moved into the root
// only once Composer has finished, so a failed creation leaves the root as
// it was. progress may be empty.
common::Status Install(const Progress& progress, const Options& options);

// The project name lower-cased, every character other than a-z and 0-9 made
// one "_", "db_" in front of a leading digit, at most 64 characters;
// "tamberlode_db" when nothing but underscores is left. Always a valid
// database name.
std::string DeriveDBName(std::string_view project);
// The same name, or, when one of the existing databases already has it, the
// first of name_2, name_3, ... that none has (still at most 64 characters),
// so that a new project never shares another project's database.
std::string DeriveDBName(std::string_view project, const std::vector<std::string>& existing);

// Up to 12 versions, newest first: the newest of each major.minor line that
// is not marked insecure (WordPress) or the newest stable release of each
// major (Laravel).
common::Result<std::vector<std::string>> AvailableWordPress(std::stop_token context);
common::Result<std::vector<std::string>> AvailableLaravel(std::stop_token context);

// ---- Internals, exposed for tests ---------------------------------------------------

// The root may be missing or hold only entries whose names begin with ".".
common::Status checkEmptyRoot(const std::string& root);
// Points the root's .env at the project database and site address.
common::Status configureEnv(const Options& options);
std::vector<int> parseVersion(std::string_view version);
int compareVersions(std::string_view left, std::string_view right);
// From the release-check answer (version → state) and Packagist's answer.
common::Result<std::vector<std::string>> selectWordPressVersions(std::string_view body, std::string_view url);
common::Result<std::vector<std::string>> selectLaravelVersions(std::string_view body, std::string_view url);
// Runs a command with its output lines (standard output and error together)
// handed to progress; a failure carries the last 20 lines.
common::Status runStream(const Progress& progress, std::chrono::milliseconds timeout, const std::string& folder,
                         const common::Environment& environment, const std::string& program,
                         const std::vector<std::string>& arguments);

}  // namespace tamberlode::appinstall
