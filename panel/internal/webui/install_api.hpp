// Starting an app install (WordPress or Laravel) into a project as a
// background job: shared by the control API's install route and the MCP
// install tool, so both go through the same checks.
//
//   auto started = startAppInstall(server, "shop", {.app = "wordpress"}, [](const common::Status& outcome) {...});
//   if (!started) return writeError(started.error());
//   // started->jobId, started->adminPassword (made here, else empty), started->db
//
// Before the job starts: the project exists and its app is wordpress or
// laravel, the version is a dotted number, MariaDB runs, the project's folder
// holds only hidden entries, no other install into the project runs (a second
// one is refused at once), and the database is safe to use: a given name must
// be a valid database name that holds no tables, that no other project
// records as its own and that no running install uses; without one, a name is
// derived from the project name that no existing database, no other project's
// record and no running install has (my-blog next to my_blog gets my_blog_2).
// The project and its database stay reserved until the job ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "webui/webui.hpp"

namespace tamberlode::webui {

// The body of the install route; every field may be empty.
struct AppInstallRequest {
    std::string app;  // "wordpress" or "laravel"; empty: the project's preset
    std::string version;
    std::string db;
    std::string siteTitle;
    std::string adminUser;
    std::string adminPassword;
    std::string adminEmail;
};

struct AppInstallStarted {
    std::string jobId;
    std::string adminPassword;  // made here for a WordPress install without one; else empty
    std::string app;            // the app installed
    std::string db;             // the database it uses
    std::string url;            // where the site will be served
};

// Called once, on the job's thread, with the install's outcome when its work
// ends (after the database name is recorded); also when the job fails
// unexpectedly, with "internal error: …".
using InstallDone = std::function<void(const common::Status& outcome)>;

// Checks the request and starts the install job; the error tells why nothing
// was started.
common::Result<AppInstallStarted> startAppInstall(Server& server, const std::string& name,
                                                  const AppInstallRequest& request, InstallDone onDone = {});

// 16 letters and digits from the system's random source, each drawn without
// bias (bytes beyond the last whole multiple of 62 are drawn again).
common::Result<std::string> makeAdminPassword();

// ---- for the component routes ----

// A PHP branch as the install, upgrade and uninstall routes take it: "8.3".
common::Status checkPHPBranch(std::string_view branch);
// Starts the job that installs or upgrades each branch in turn with Homebrew
// and answers {"jobId"}; 500 when the manifest cannot be loaded.
Response startBrewPHPInstall(Server& server, const std::vector<std::string>& branches);

// ---- the update cache (updates_api.cpp) ----

// Drops the saved update check of a component, so that the next look at the
// updates checks it afresh (after an install changed it).
void forgetUpdate(Server& server, std::string_view name);

}  // namespace tamberlode::webui
