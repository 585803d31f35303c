/*
 * Starts desktop programs for folders, addresses and terminals. OpenTarget maps a request to one
 * of the openers; addresses and terminals go through Start, folders through StartAndAwaitFailure,
 * which also watches for an early failure. Both look first for a replacement starter, shared by
 * the whole process and guarded by starter_mutex, and spawn a process only when none is set. A
 * spawned child is collected either by the waiting loop or by a detached thread.
 */
#include "opener/opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"
#include "shim/shim.hpp"

namespace tamberlode::opener {
namespace {

std::mutex starter_mutex;
Starter starter;

common::Status Start(const Launch& launch) {
    // Copied under the lock and called outside it, so a slow starter does not hold up SetStarter
    // or other launches.
    Starter chosen;
    {
        std::lock_guard lock(starter_mutex);
        chosen = starter;
    }
    return chosen ? chosen(launch) : StartDetached(launch);
}

std::string Absolute(const std::string& path) {
    auto absolute = common::path::Abs(path);
    return absolute ? *absolute : path;
}

// Starts the launch in a session of its own; the pid, or why it did not start.
common::Result<pid_t> SpawnInOwnSession(const Launch& launch) {
    common::SpawnOptions spawn;
    spawn.argv = launch.argv;
    spawn.working_folder = launch.working_folder;
    spawn.new_session = true;
    return common::Spawn(spawn);
}

// Collects the child's end on a thread of its own, so it leaves no zombie.
void ReapInBackground(pid_t child) {
    std::thread([child] {
        // A signal can interrupt the wait, so it is repeated; any other error means there is
        // nothing left to collect.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

void SetStarter(Starter replacement) {
    std::lock_guard lock(starter_mutex);
    starter = std::move(replacement);
}

common::Status StartDetached(const Launch& launch) {
    auto pid = SpawnInOwnSession(launch);
    if (!pid) return common::Fail(pid.error());
    ReapInBackground(*pid);
    return {};
}

// xdg-open hands a folder to the file manager and ends, with a non-zero
// status when nothing on the computer could open it. Its end is awaited for
// a short while so that case is reported; one still running after it is
// left to the collecting thread like any other.
constexpr auto kFolderOpenerGrace = std::chrono::seconds(3);

// Looks at the child every 20 ms until it ends or the grace runs out. Success therefore means that
// no failure was seen in time, not that a window opened. argv must not be empty, as the error
// names its first and last entries.
common::Status StartAndAwaitFailure(const Launch& launch) {
    {
        std::lock_guard lock(starter_mutex);
        if (starter) return starter(launch);
    }
    auto pid = SpawnInOwnSession(launch);
    if (!pid) return common::Fail(pid.error());
    const pid_t child = *pid;
    const auto deadline = std::chrono::steady_clock::now() + kFolderOpenerGrace;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 at once while the child still runs, which leads on to the deadline
        // check below.
        pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            std::string how = WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                                : fmt::format("signal {}", WTERMSIG(status));
            return common::Fail(common::Errorf("nothing opened {}: {} ended with {}", common::Quote(launch.argv.back()),
                                               launch.argv.front(), how));
        }
        // The child can no longer be waited for, so how it ended is unknown; that is not reported
        // as a failure.
        if (ended < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ReapInBackground(child);
    return {};
}

common::Status OpenFolder(const std::string& path) {
    if (!common::IsDir(path)) return common::Fail(common::Errorf("open {}: no such folder", common::Quote(path)));
    return StartAndAwaitFailure({{"xdg-open", path}, {}});
}

common::Status OpenURL(const std::string& url) { return Start({{"xdg-open", url}, {}}); }

common::Status OpenAppWindow(const std::string& url) { return OpenURL(url); }

// Tries up to three programs in turn and stops at the first that starts. Only a failed start moves
// on to the next; a terminal that starts and ends soon after counts as opened. The result of
// refreshing the shims is dropped, so the terminal opens even when that fails.
common::Status openTerminal(const std::string& dir) {
    if (!common::IsDir(dir)) return common::Fail(common::Errorf("open terminal in {}: no such folder", common::Quote(dir)));
    (void)shim::Ensure();
    std::string shims = proc::ShimsDir();
    // The application folder's executable first; its own single-instance
    // hand-over gives the tab to a terminal that already runs.
    if (std::string app = proc::QuillovenAppPath(); !app.empty()) {
        std::string executable = common::path::Join(app, "usr", "bin", "quilloven");
        if (Start({{executable, "--dir", dir, "--path-prepend", shims}, {}})) return {};
    }
    if (auto executable = proc::QuillovenBinaryPath()) {
        if (Start({{*executable, "--dir", dir, "--path-prepend", shims}, {}})) return {};
    }
    // This one gets its folder as the working folder and is given no shims path. Its status is
    // returned as it is; errors of the earlier tries are not passed on.
    return Start({{"x-terminal-emulator"}, dir});
}

// Fails in two layers: a manifest that does not load ends the call, whatever the target, while a
// failed action is stored in the opened field of a good result.
common::Result<OpenOutcome> OpenTarget(const OpenRequest& request) {
    auto manifest = TRY(manifest::LoadOrInit(request.manifest_path));
    std::string www = Absolute(paths::WWW(request.manifest_path));
    std::string scheme = request.https_trusted ? "https" : "http";
    // Called only for the two project targets, so a name sent with another target is ignored. The
    // name is an exact key and is not joined into a path: "../site" is just an unknown project.
    auto project_folder = [&]() -> common::Result<std::string> {
        auto found = manifest.projects.find(request.name);
        if (found == manifest.projects.end()) {
            return common::Fail(common::Errorf("unknown project {}", common::Quote(request.name)));
        }
        return Absolute(projects::ProjectFolder(request.manifest_path, found->second.root));
    };
    const std::string& target = request.target;
    OpenOutcome outcome;
    if (target == "root") {
        outcome.opened = OpenFolder(www);
    } else if (target == "project") {
        auto folder = project_folder();
        // Both arms of the conditional need one type, hence the explicit Status around the
        // failure.
        outcome.opened = folder ? OpenFolder(*folder) : common::Status(common::Fail(folder.error()));
    } else if (target == "terminal") {
        outcome.opened = openTerminal(www);
    } else if (target == "project-terminal") {
        auto folder = project_folder();
        outcome.opened = folder ? openTerminal(*folder) : common::Status(common::Fail(folder.error()));
    } else if (target == "mailpit") {
        outcome.opened = OpenAppWindow(scheme + "://localhost/mailpit/");
    } else if (target == "phpmyadmin") {
        outcome.opened = OpenAppWindow(scheme + "://localhost/phpmyadmin/");
    } else {
        outcome.opened = common::Fail(common::Errorf("unknown open target {}", common::Quote(target)));
    }
    return outcome;
}

}  // namespace tamberlode::opener
