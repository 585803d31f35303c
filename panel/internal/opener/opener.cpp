#include "opener/opener.hpp"

#include <sys/wait.h>

#include <cerrno>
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

}  // namespace

void SetStarter(Starter replacement) {
    std::lock_guard lock(starter_mutex);
    starter = std::move(replacement);
}

common::Status StartDetached(const Launch& launch) {
    common::SpawnOptions spawn;
    spawn.argv = launch.argv;
    spawn.working_folder = launch.working_folder;
    spawn.new_session = true;
    auto pid = common::Spawn(spawn);
    if (!pid) return common::Fail(pid.error());
    std::thread([child = *pid] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

common::Status OpenFolder(const std::string& path) {
    if (!common::IsDir(path)) return common::Fail(common::Errorf("open {}: no such folder", common::Quote(path)));
    return Start({{"xdg-open", path}, {}});
}

common::Status OpenURL(const std::string& url) { return Start({{"xdg-open", url}, {}}); }

common::Status OpenAppWindow(const std::string& url) { return OpenURL(url); }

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
    return Start({{"x-terminal-emulator"}, dir});
}

common::Result<OpenOutcome> OpenTarget(const OpenRequest& request) {
    auto manifest = TRY(manifest::LoadOrInit(request.manifest_path));
    std::string www = Absolute(paths::WWW(request.manifest_path));
    std::string scheme = request.https_trusted ? "https" : "http";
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
