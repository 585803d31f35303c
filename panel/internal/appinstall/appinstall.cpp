/*
 * Checks an install request and its root folder, then hands the work to the installer for the
 * chosen application. Beside that entry point stand steps such an install is built from: creating
 * the database, recording a tool's version and running a command with its output passed on line by
 * line. Errors travel back as values, while progress is only told what happens.
 */
#include "appinstall/appinstall.hpp"

#include <dirent.h>

#include <deque>

#include "appinstall/internal.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Status;

constexpr size_t kKeptLines = 20;
constexpr size_t kMaxLine = 1024 * 1024;

}  // namespace

std::string Options::SiteURL() const { return (Scheme.empty() ? "https" : Scheme) + "://" + Host; }

common::Result<std::string> fetchJSON(std::stop_token context, const std::string& url) {
    return runtime::fetchMeta(context, url);
}

Status checkEmptyRoot(const std::string& root) {
    DIR* folder = ::opendir(root.c_str());
    if (folder == nullptr) {
        // A missing root counts as empty, so the caller need not create it first.
        if (errno == ENOENT) return {};
        return Fail(common::Wrapf(common::LastSystemError("open"), "reading {}", root));
    }
    bool visible = false;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to start at zero.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // This test also passes over "." and "..", which readdir reports even in an empty folder.
        if (entry->d_name[0] != '.') {
            visible = true;
            break;
        }
    }
    // Saved before closedir, which may set errno itself.
    const int read_error = errno;
    ::closedir(folder);
    if (visible) return Fail(Errorf("{} is not empty — install only into a new or empty project", root));
    if (read_error != 0) return Fail(common::Wrapf(common::SystemError("readdir", read_error), "reading {}", root));
    return {};
}

// Calls progress without testing it, so it must hold a function; an empty one would throw.
Status ensureDatabase(const Progress& progress, const Options& options) {
    if (options.DBName.empty()) return Fail(Error("database name is required"));
    progress(fmt::format("Creating database {}...", options.DBName));
    auto created = dbadmin::CreateDatabase(proc::MariaDBRoot(), options.MariaDBPort, options.DBName);
    if (!created) {
        const Error& cause = created.error();
        // Only the message grows; the root and system error of the cause are carried over, so
        // callers can still examine them.
        return Fail(Error(cause.Message() + "\n\nMariaDB must be running before installing — start it from the control panel",
                          cause.Root(), cause.SystemError()));
    }
    return {};
}

void recordInstalled(const Progress& progress, std::string_view component, std::string_view version) {
    // A failed record is reported as a warning and not returned, so it does not end the install.
    if (auto recorded = proc::RecordInstalled(component, version); !recorded) {
        progress(fmt::format("Warning: could not record installed version ({})", recorded.error().Message()));
    }
}

Status runStream(const Progress& progress, std::chrono::milliseconds timeout, const std::string& folder,
                 const common::Environment& environment, const std::string& program,
                 const std::vector<std::string>& arguments) {
    std::deque<std::string> kept;
    const auto deliver = [&](std::string_view line) {
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (common::TrimSpace(line).empty()) return;
        if (progress) progress(line);
        kept.emplace_back(line);
        if (kept.size() > kKeptLines) kept.pop_front();
    };
    common::RunOptions options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment_overrides = environment;
    options.working_folder = folder;
    options.merge_output = true;
    options.timeout = timeout;
    common::LineSplitter lines(deliver, kMaxLine);
    options.output_sink = [&](std::string_view piece) -> Status {
        lines.Add(piece);
        return {};
    };
    auto result = common::RunProcess(options);
    if (!result) return Fail(result.error());
    // Has to run before kept is read below for the failure text.
    lines.Finish();
    // Tested ahead of the exit status, so an overrun is reported as a timeout and not by how the
    // process ended.
    if (result->timed_out) return Fail(Errorf("timed out after {}", common::FormatDuration(timeout)));
    if (!result->Success()) {
        return Fail(Error(result->Outcome() + "\n" + common::Join(std::vector<std::string>(kept.begin(), kept.end()), "\n")));
    }
    return {};
}

Status Install(const Progress& progress, const Options& options) {
    if (options.Root.empty()) return Fail(Error("project root is required"));
    if (options.PHPVersion.empty()) return Fail(Error("project PHP version is required"));
    // The root is handed to Composer and WP-CLI as an argument: a relative
    // one could read as an option.
    if (!common::path::IsAbs(options.Root)) {
        return Fail(Errorf("project root must be an absolute path, got {}", common::Quote(options.Root)));
    }
    // Runs before either installer starts, so a refused root costs no download and creates no
    // database.
    TRY(checkEmptyRoot(options.Root));
    // Replaces an empty progress with one that does nothing, which lets the steps after it call
    // report unchecked.
    const Progress report = progress ? progress : Progress([](std::string_view) {});
    if (options.App == "laravel") return installLaravel(report, options);
    if (options.App == "wordpress") return installWordPress(report, options);
    return Fail(Errorf("cannot install {} — only {} and {} are supported", common::Quote(options.App),
                       common::Quote("wordpress"), common::Quote("laravel")));
}

}  // namespace tamberlode::appinstall
