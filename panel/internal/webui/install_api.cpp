// App installs and Homebrew PHP: routes that start long installations as
// background jobs and answer with the job id, the installable app versions
// and a synchronous Homebrew update.
#include "webui/install_api.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "appinstall/appinstall.hpp"
#include "brew/brew.hpp"
#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "jobs/jobs.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Quote;

// Used for each database call here and handed to the installer, so the checks before an install
// and the install itself talk to the same server.
constexpr int kMariaDBPort = 3306;
// Of fixed length, so a masked line doesn't show how long the secret was.
constexpr std::string_view kMasked = "********";

// The given text with every occurrence of secret masked.
std::string Mask(std::string_view text, std::string_view secret) {
    // An empty secret would match at every position without from moving on, so the loop below
    // would never end.
    if (secret.empty()) return std::string(text);
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
        out.append(text.substr(from, at - from));
        out.append(kMasked);
        // The search resumes behind the match. With the secret "abc", the text "pw=abc, abc"
        // matches at 3 and 8, from becomes 6 and then 11, and the result is "pw=********,
        // ********".
        from = at + secret.size();
    }
    out.append(text.substr(from));
    return out;
}

// For a name given in the request. An empty one fails the pattern, so the caller skips this check
// when the name is to be derived.
common::Status CheckDBName(std::string_view name) {
    static const RE2 kPattern("^[A-Za-z0-9_]{1,64}$");
    if (!RE2::FullMatch(name, kPattern)) {
        return Fail(Errorf("database name {} is invalid (letters, digits, underscore only, at most 64)", Quote(name)));
    }
    return dbadmin::CheckNotSystemDatabase(name);
}

common::Status CheckVersion(std::string_view app, std::string_view version) {
    static const RE2 kPattern(R"(^\d{1,9}(\.\d{1,9}){0,2}$)");
    if (version.empty() || RE2::FullMatch(version, kPattern)) return {};
    return Fail(Errorf("invalid {} version {} — pick one from the versions list, or leave it empty for the newest",
                       app == "laravel" ? "Laravel" : "WordPress", Quote(version)));
}

// MariaDB running and the root empty, in that order.
common::Status checkInstallPrereqs(const manifest::Manifest& manifest, const appinstall::Options& options) {
    // Has to come before chooseDatabase, which queries the server; a stopped one is then reported
    // as such and not as a failed lookup.
    if (!trackedAlive(paths::PIDFile(manifest.Path(), "mariadb"))) {
        return Fail(Error("MariaDB is not running — start it from the control panel before installing"));
    }
    if (!rootIsEmpty(options.Root)) {
        // Unreadable for another reason than missing: the installer's own check says why.
        if (auto empty = appinstall::checkEmptyRoot(options.Root); !empty) return empty;
        return Fail(Errorf("{} is not empty — install only into a new or empty project", options.Root));
    }
    return {};
}

// Holds a project's (and later its database's) place among the running
// installs until released; released at the latest when dropped.
class Reservation {
public:
    // Expects the project to be in installingProjects already; the object only takes over the duty
    // of erasing it.
    Reservation(Server& server, std::string project) : server_(server), project_(std::move(project)) {}
    // A copy would free the place as soon as it was dropped, while the install still runs.
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    // made: the database did not exist when the install chose it, so the
    // install is the one that creates it.
    void setDB(std::string db, bool made) {
        // Takes no lock; chooseDatabase calls it with installMu held, right after entering the
        // same name in installingDBs.
        db_ = std::move(db);
        made_ = made;
    }
    const std::string& db() const { return db_; }
    bool made() const { return made_; }
    // Locks installMu itself, so it must not be called by code that holds it.
    void release() {
        std::lock_guard guard(server_.installMu);
        // A second call has to do nothing: after the first, another install into the same project
        // may have entered the name again, and erasing it here would free that install's place.
        if (released_) return;
        released_ = true;
        server_.installingProjects.erase(project_);
        if (!db_.empty()) server_.installingDBs.erase(db_);
    }

private:
    Server& server_;
    std::string project_;
    std::string db_;
    bool made_ = false;
    bool released_ = false;
};

// The database the install uses: checked when given, derived from the
// project name otherwise; reserved under installMu.
common::Result<std::string> chooseDatabase(Server& server, const manifest::Manifest& manifest, const std::string& project,
                                           std::string_view requested, Reservation& reservation) {
    // Databases other projects record as theirs count as taken even while empty.
    std::vector<std::string> claimed;
    for (const auto& [other, settings] : manifest.projects) {
        // The project's own recorded database may be requested again, as long as it holds no
        // tables. Skipping empty records also keeps an empty request from matching one below.
        if (other == project || settings.db.empty()) continue;
        if (settings.db == requested) {
            return Fail(Errorf("database {} belongs to project {} — give the install another database", Quote(requested),
                               Quote(other)));
        }
        claimed.push_back(settings.db);
    }
    // Both queries run before installMu is taken, so a slow server doesn't hold up other starts
    // and releases.
    const std::string mariadb_root = proc::MariaDBRoot();
    auto stats = dbadmin::DatabaseStats(mariadb_root, kMariaDBPort);
    if (!stats) return Fail(common::Wrap("checking the existing databases", stats.error()));
    auto names = dbadmin::ListDatabases(mariadb_root, kMariaDBPort);
    if (!names) return Fail(common::Wrap("checking the existing databases", names.error()));
    // Copied before names is moved from below: setDB needs the plain listing, without the claimed
    // and reserved names that existing gathers.
    const std::vector<std::string> present = *names;
    std::vector<std::string> existing;
    // A derived name has to avoid every name gathered in existing. A requested one may exist while
    // it holds no tables, and one without statistics counts as empty.
    if (requested.empty()) {
        existing = std::move(*names);
        existing.insert(existing.end(), claimed.begin(), claimed.end());
        // A project called "mysql" gets mysql_2: the listing leaves MariaDB's own schemas out.
        existing.insert(existing.end(), {"information_schema", "performance_schema", "mysql", "sys"});
    } else if (auto found = stats->find(std::string(requested)); found != stats->end() && found->second.Tables > 0) {
        return Fail(Errorf("database {} already holds tables — give the install a new or empty database", Quote(requested)));
    }

    // The look into installingDBs and the insert share one lock, so two starts at the same moment
    // can't both take the same name.
    std::lock_guard guard(server.installMu);
    std::string db;
    if (requested.empty()) {
        existing.insert(existing.end(), server.installingDBs.begin(), server.installingDBs.end());
        db = appinstall::DeriveDBName(project, existing);
    } else {
        db = std::string(requested);
        if (server.installingDBs.contains(db)) {
            return Fail(Errorf("database {} is being used by another install that is still running — give this one another name",
                               db));
        }
    }
    server.installingDBs.insert(db);
    // A requested database that was already listed gets made = false, even when it is empty; this
    // keeps dropIfMadeAndEmpty away from it after a failure.
    reservation.setDB(db, std::find(present.begin(), present.end(), db) == present.end());
    return db;
}

// After a failed install: the database the install created is dropped while
// it holds no table, so a retry derives the same name again and no empty
// database is left behind. One that existed before, or that the install
// filled part-way, stays. The caller still holds the reservation.
void dropIfMadeAndEmpty(const Reservation& reservation, const jobs::Progress& log) {
    if (!reservation.made() || reservation.db().empty()) return;
    const std::string& db = reservation.db();
    const std::string mariadb_root = proc::MariaDBRoot();
    // Asked afresh, since the install may have created the database, or tables in it, after
    // chooseDatabase looked.
    auto names = dbadmin::ListDatabases(mariadb_root, kMariaDBPort);
    auto stats = dbadmin::DatabaseStats(mariadb_root, kMariaDBPort);
    // Nothing is dropped on a failed query, which would say nothing about tables, and a database
    // that isn't listed needs no removal.
    if (!names || !stats || std::find(names->begin(), names->end(), db) == names->end()) return;
    if (auto found = stats->find(db); found != stats->end() && found->second.Tables > 0) return;
    // A failed drop is only logged, so the job still ends with the install's own error.
    if (auto dropped = dbadmin::DropDatabase(mariadb_root, kMariaDBPort, db); !dropped) {
        log(fmt::format("Warning: could not remove the empty database {} ({})", db, dropped.error().Message()));
        return;
    }
    log(fmt::format("Removed the empty database {}.", db));
}

// The install and the recording of its database. The project and database
// are released, then onDone hears the outcome, before the job counts as done,
// whichever way it ends.
common::Status RunInstallJob(Server& server, const std::string& name, const appinstall::Options& options,
                             const jobs::Progress& log, Reservation& reservation, const InstallDone& onDone) {
    const std::string secret = options.AdminPassword;
    const jobs::Progress masked = [&](std::string_view line) { log(Mask(line, secret)); };
    // The normal way out, for success and failure alike. A failure is rebuilt with its message
    // masked and its Root() kept. Because the place is free before onDone runs, onDone can already
    // start another install into the project.
    const auto finish = [&](common::Status outcome) -> common::Status {
        if (!outcome) outcome = Fail(Error(Mask(outcome.error().Message(), secret), outcome.error().Root()));
        reservation.release();
        if (onDone) onDone(outcome);
        return outcome;
    };
    try {
        if (auto installed = appinstall::Install(masked, options); !installed) {
            // Must run before finish releases the reservation: while the name is reserved, no
            // other install started here can choose this database between the look for tables and
            // the drop.
            dropIfMadeAndEmpty(reservation, masked);
            return finish(installed);
        }
        {
            // The lock covers both the load and the save, so changes made by others under mutateMu
            // aren't overwritten. The manifest is loaded again because it may have changed while
            // the install ran.
            std::lock_guard guard(server.mutateMu);
            // TRY returns from the function around it. The lambda, called at once, keeps that
            // return to itself, so a manifest that can't be loaded leads to the warning below and
            // not to a failed install.
            auto recorded = [&]() -> common::Status {
                manifest::Manifest fresh = TRY(server.loadManifest());
                return projects::SetProjectDB(fresh, name, options.DBName);
            }();
            if (!recorded) {
                masked(fmt::format("Warning: installed, but could not record the database name ({})",
                                   recorded.error().Message()));
            }
        }
        return finish({});
    } catch (const std::exception& failure) {
        // The exception travels on to whoever runs the job, so there is no Status to pass through
        // finish; the place is freed and onDone told before that.
        reservation.release();
        if (onDone) onDone(Fail(Error(fmt::format("internal error: {}", failure.what()))));
        throw;
    } catch (...) {
        reservation.release();
        if (onDone) onDone(Fail(Error("internal error: unknown failure")));
        throw;
    }
}

}  // namespace

common::Result<std::string> makeAdminPassword() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static_assert(kAlphabet.size() == 62);
    // 248 = 4 × 62: a byte of 248 or more would favour the first letters.
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
    std::string password;
    unsigned char buffer[32];
    // 248 of 256 byte values are usable, on average 31 of the 32 bytes read, so one read nearly
    // always yields the 16 characters; the loop covers the rest.
    while (password.size() < 16) {
        ssize_t count = ::getrandom(buffer, sizeof buffer, 0);
        if (count < 0) {
            // A signal interrupted the call before it delivered bytes, so it is repeated. Other
            // errors end the function without falling back to another source.
            if (errno == EINTR) continue;
            return Fail(common::LastSystemError("reading random bytes"));
        }
        for (ssize_t at = 0; at < count && password.size() < 16; ++at) {
            // Byte 61 gives '9', 62 starts again at 'A', and 247 gives the '9' that ends the
            // fourth round; 248 to 255 are skipped.
            if (buffer[at] < kLimit) password.push_back(kAlphabet[buffer[at] % kAlphabet.size()]);
        }
    }
    return password;
}

// The manifest and the request's values are checked first, then the project is reserved, and only
// then are MariaDB and the folder looked at. Everything up to jobs::Start runs on the caller's
// thread and fails straight to the caller; later failures show only in the job and through onDone.
common::Result<AppInstallStarted> startAppInstall(Server& server, const std::string& name,
                                                  const AppInstallRequest& request, InstallDone onDone) {
    manifest::Manifest manifest = TRY(server.loadManifest());
    auto found = manifest.projects.find(name);
    if (found == manifest.projects.end()) return Fail(Errorf("project {} not found", Quote(name)));
    const manifest::Project& project = found->second;
    const std::string app = request.app.empty() ? project.preset : request.app;
    if (app != "wordpress" && app != "laravel") {
        return Fail(Errorf("project {} has preset {} — set it to wordpress or laravel to install an app", Quote(name),
                           Quote(project.preset)));
    }
    TRY(CheckVersion(app, request.version));
    if (!request.db.empty()) TRY(CheckDBName(request.db));

    appinstall::Options options;
    options.App = app;
    options.Version = request.version;
    options.Root = projectRoot(manifest, project);
    options.Host = project.host;
    options.Scheme = siteScheme(manifest);
    options.PHPVersion = project.php.empty() ? projects::DefaultPHPVersion() : project.php;
    options.MariaDBPort = kMariaDBPort;
    options.SiteTitle = request.siteTitle;
    options.AdminUser = request.adminUser;
    options.AdminPassword = request.adminPassword;
    options.AdminEmail = request.adminEmail;
    AppInstallStarted started;
    // started.adminPassword stays empty when the caller gave a password, which tells
    // handleStartInstall not to send one back.
    if (app == "wordpress" && options.AdminPassword.empty()) {
        started.adminPassword = TRY(makeAdminPassword());
        options.AdminPassword = started.adminPassword;
    }

    // One install per project: the second is refused while the first runs,
    // so two never both find the root empty.
    {
        std::lock_guard guard(server.installMu);
        // The insert is check and entry in one. The refusal has to return before a Reservation
        // exists, because its destructor would erase the entry of the install that is running.
        if (!server.installingProjects.insert(name).second) {
            return Fail(Errorf("an install into {} is already running — wait until it finishes", Quote(name)));
        }
    }
    // From here on an early return drops the last pointer, and the destructor frees the project
    // and, once chosen, the database. It is shared because a Reservation can't be copied into the
    // job's function.
    auto reservation = std::make_shared<Reservation>(server, name);
    TRY(checkInstallPrereqs(manifest, options));
    options.DBName = TRY(chooseDatabase(server, manifest, name, request.db, *reservation));

    started.app = app;
    started.db = options.DBName;
    started.url = options.SiteURL();
    // The job outlives this call, so it holds its own name and options and keeps the reservation
    // alive. The server is held by reference and must outlive the job.
    started.jobId = jobs::Start([&server, name, options, onDone = std::move(onDone), reservation](const jobs::Progress& log) {
        return RunInstallJob(server, name, options, log, *reservation, onDone);
    });
    return started;
}

// ---- routes ----

// A request carries no cancellation of its own: the lookups end by their
// clients' time limits.
Response handleAppVersions(Server&, const Request& request) {
    const std::string app = request.Param("app");
    // Starts out as the error for an unknown app; a known app replaces it with its own result, so
    // one check below covers both cases.
    common::Result<std::vector<std::string>> versions = Fail(Errorf("unknown app {}", Quote(app)));
    if (app == "wordpress") versions = appinstall::AvailableWordPress(std::stop_token{});
    if (app == "laravel") versions = appinstall::AvailableLaravel(std::stop_token{});
    if (!versions) return writeError(versions.error());
    return writeJSON(common::Json{{"versions", *versions}});
}

Response handleStartInstall(Server& server, const Request& request) {
    AppInstallRequest body;
    auto json = decodeRequest(request);
    common::Status decoded = json ? common::DecodeRecord(*json, "installRequest",
                                                         {common::Member("app", body.app),
                                                          common::Member("version", body.version),
                                                          common::Member("db", body.db),
                                                          common::Member("siteTitle", body.siteTitle),
                                                          common::Member("adminUser", body.adminUser),
                                                          common::Member("adminPassword", body.adminPassword),
                                                          common::Member("adminEmail", body.adminEmail)})
                                  : common::Status(Fail(json.error()));
    // Only a failure of DecodeRecord gets this context; an error from decodeRequest goes out as it
    // came.
    if (json && !decoded) decoded = Fail(common::Wrap("decoding request", decoded.error()));
    if (!decoded) return writeError(decoded.error());
    auto started = startAppInstall(server, request.Param("name"), body);
    if (!started) return writeError(started.error());
    common::Json reply = jobs::Started(started->jobId);
    // The job's log masks the password, so this answer is where the caller learns the one that was
    // made.
    if (!started->adminPassword.empty()) reply["adminPassword"] = started->adminPassword;
    return writeJSON(reply);
}

Response handleBrewTap(Server&, const Request&) {
    std::string id = jobs::Start([](const jobs::Progress& log) -> common::Status {
        TRY(brew::Tap(log));
        log(fmt::format("Added the {} tap.", brew::PHPTap));
        return {};
    });
    return writeJSON(jobs::Started(id));
}

Response handleBrewUpdate(Server&, const Request&) {
    // The request carries no cancellation here; Update's own time limit ends it.
    auto updated = brew::Update();
    common::Json reply = common::Json::object();
    // A failed update is answered as {"ok": false} with its error, not through writeError.
    reply["ok"] = bool(updated);
    if (!updated) reply["error"] = updated.error().Message();
    return writeJSON(reply);
}

common::Status checkPHPBranch(std::string_view branch) {
    // "8.3" passes; "8", "8.4.2" and "8.4;x" are refused.
    static const RE2 kPattern(R"(^\d{1,3}\.\d{1,3}$)");
    if (RE2::FullMatch(branch, kPattern)) return {};
    return Fail(Errorf("invalid PHP branch {} — give one like 8.3", Quote(branch)));
}

Response startBrewPHPInstall(Server& server, const std::vector<std::string>& branches) {
    // Loaded before the job starts, so a broken manifest is reported in the answer itself. The
    // branches are not checked here.
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    std::string id = jobs::Start([&server, manifest = std::move(*loaded), branches](const jobs::Progress& log) mutable
                                 -> common::Status {
        std::vector<std::string> failures;
        for (const std::string& branch : branches) {
            auto installed = reconcile::BrewInstallPHP(manifest, branch, log);
            if (!installed) {
                failures.push_back(fmt::format("PHP {}: {}", branch, installed.error().Message()));
                // A failed branch doesn't stop the later ones. If 8.3 fails and 8.5 succeeds, 8.5
                // is installed and recorded, and the job still ends with an error that starts "PHP
                // 8.3:".
                continue;
            }
            log(fmt::format("PHP {} is at {}.", branch, *installed));
            // All branches share the one "php" entry, so the last one that succeeds is what
            // remains recorded. PHP is in place by now, so a failure here is only a warning.
            if (auto recorded = proc::RecordInstalled("php", *installed); !recorded) {
                log(fmt::format("Warning: could not record installed version ({})", recorded.error().Message()));
            }
            forgetUpdate(server, "php-" + branch);
        }
        forgetUpdate(server, "php");
        if (!failures.empty()) return Fail(Error(common::Join(failures, "; ")));
        return {};
    });
    return writeJSON(jobs::Started(id));
}

Response handlePHPUninstall(Server& server, const Request& request) {
    // Reduced to its branch before the check, so a full version such as 8.4.9 is handled as 8.4.
    const std::string branch = proc::PHPBranch(request.Param("version"));
    if (auto checked = checkPHPBranch(branch); !checked) return writeError(checked.error());
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    std::vector<std::string> users = reconcile::PHPBranchUsers(*loaded, branch);
    // Refused before a job exists, so the caller gets the users at once: joined in the message and
    // as a list of their own.
    if (!users.empty()) {
        return writeJSON(common::Json{{"error", fmt::format("PHP {} is used by {} — move them to another PHP version first.",
                                                            branch, common::Join(users, ", "))},
                                      {"projects", users}},
                         409);
    }
    std::string id = jobs::Start([&server, manifest = std::move(*loaded), branch](const jobs::Progress& log) mutable
                                 -> common::Status {
        // TRY ends the job on failure, so the saved update check is dropped only after the branch
        // has been removed.
        TRY(reconcile::BrewUninstallPHP(manifest, branch, log));
        log(fmt::format("Uninstalled PHP {}.", branch));
        forgetUpdate(server, "php-" + branch);
        return {};
    });
    return writeJSON(jobs::Started(id));
}

}  // namespace tamberlode::webui
