// Putting components on disk: one component by its install target (the
// caller waits), and Homebrew PHP branches as a background job.
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/node.hpp"
#include "runtime/runtime.hpp"
#include "shim/shim.hpp"
#include "webui/api.hpp"
#include "webui/install_api.hpp"

namespace tamberlode::webui {
namespace {

using common::Errorf;
using common::Fail;
using common::Quote;
using Installer = std::function<common::Result<std::string>(const Progress&)>;

// More branches than Homebrew's tap could ever hold are refused.
constexpr size_t kMaxBranches = 16;

// Gives the rest of the text behind the prefix: "php-8.4" with "php-" gives "8.4". The result
// points into the caller's text, which must outlive it.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
}

// The installer a target names, and whether a good install rewrites the
// shims; an unknown or malformed target is an error before anything runs.
struct Chosen {
    Installer install;
    bool shims = false;
};

// Only picks an installer and runs nothing, so a bad target fails before handleInstall takes a
// lock. Targets starting with "php-" are handled there and don't arrive here.
common::Result<Chosen> ChooseInstaller(std::string_view target) {
    // Wraps a plain install function as an Installer. The flag is true for the tools whose install
    // must be followed by shim::Ensure.
    const auto plain = [](common::Result<std::string> (*install)(const Progress&), bool shims = false) {
        return Chosen{[install](const Progress& progress) { return install(progress); }, shims};
    };
    if (target == "caddy") return plain(runtime::InstallCaddy);
    if (target == "mariadb") return plain(runtime::InstallMariaDB);
    if (target == "redis") return plain(runtime::InstallRedis);
    if (target == "phpmyadmin") return plain(runtime::InstallPhpMyAdmin);
    if (target == "mailpit") return plain(runtime::InstallMailpit);
    if (target == "cloudflared") return plain(runtime::InstallCloudflared);
    if (target == "wp-cli") return plain(runtime::InstallWPCLI, true);
    if (target == "composer") return plain(runtime::InstallComposer, true);
    if (target == "cmder") return plain(runtime::InstallCmder, true);
    if (target == "quilloven") return plain(runtime::InstallQuilloven, true);
    if (target == "node") return Chosen{[](const Progress& progress) { return runtime::InstallNode("", progress); }};
    if (auto version = After(target, "node-")) {
        // InstallNode refuses anything but a dotted version before it fetches.
        return Chosen{[version = std::string(*version)](const Progress& progress) {
            return runtime::InstallNode(version, progress);
        }};
    }
    if (target == "python" || target.starts_with("python-")) {
        return Chosen{[](const Progress&) -> common::Result<std::string> { return Fail(runtime::notSupported()); }};
    }
    return Fail(Errorf("unknown install target {}", Quote(target)));
}

// The key installed.json and the update cache know the component by.
std::string ComponentKey(std::string_view target) {
    // Versions of one family share a key: node-22.3.0 and node-20.1.0 both become "node", so they
    // take the same lock and the same record. The dash matters, as it keeps "phpmyadmin" out of
    // the php family.
    for (std::string_view family : {"php", "node", "python"}) {
        if (target.starts_with(std::string(family) + "-")) return std::string(family);
    }
    return std::string(target);
}

// The lock one component's installs share; a second install waits for it.
std::shared_ptr<std::mutex> ComponentLock(Server& server, const std::string& key) {
    // Guards the map for the lookup only. The install runs under the returned lock instead, so
    // different components can install side by side.
    std::lock_guard guard(server.componentMu);
    auto& lock = server.componentLocks[key];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

}  // namespace

// Runs a component's install within the request, but hands a PHP branch to the background job and
// returns at once. Apart from the wrong method, failures detected here are reported in the action
// result's error field.
Response handleInstall(Server& server, const Request& request) {
    if (request.method != "POST") return Response::Error(405, "POST only");
    const std::string target = request.QueryValue("target");
    if (auto branch = After(target, "php-")) {
        if (auto checked = checkPHPBranch(*branch); !checked) {
            return writeAction(actionResult{.error = checked.error().Message()});
        }
        return startBrewPHPInstall(server, {std::string(*branch)});
    }
    actionResult result;
    auto chosen = ChooseInstaller(target);
    if (!chosen) {
        result.error = chosen.error().Message();
        return writeAction(result);
    }
    const std::string key = ComponentKey(target);
    {
        // The pointer is declared before the guard, so the mutex is unlocked before this reference
        // to it goes. Shims and the version record are written under the same lock, keeping them
        // in step with the install.
        auto lock = ComponentLock(server, key);
        std::lock_guard installing(*lock);
        Progress progress = result.progress();
        auto installed = chosen->install(progress);
        if (!installed) {
            result.error = installed.error().Message();
            return writeAction(result);
        }
        if (chosen->shims) {
            // The component is already on disk here, so a failure to write shims or the record is
            // reported as a warning and the install still succeeds.
            if (auto written = shim::Ensure(); !written) {
                progress(fmt::format("Warning: could not write shims ({})", written.error().Message()));
            }
        }
        progress(fmt::format("Installed {} {}.", target, *installed));
        if (auto recorded = proc::RecordInstalled(key, *installed); !recorded) {
            progress(fmt::format("Warning: could not record installed version ({})", recorded.error().Message()));
        }
    }
    // Clears both names an update may be stored under, "node" and "node-22.3.0" for example. For a
    // target such as caddy the two are the same.
    forgetUpdate(server, key);
    forgetUpdate(server, target);
    return writeAction(result);
}

// Accepts a comma-separated list and checks all of it before starting one job, so a bad branch
// means none is installed. The text "8.4, 8.3,,8.4" becomes 8.4 and 8.3.
Response handlePHPUpgrade(Server& server, const Request& request) {
    std::vector<std::string> branches;
    for (const std::string& part : common::Split(request.QueryValue("branches"), ',')) {
        std::string branch(common::TrimSpace(part));
        if (branch.empty() || std::find(branches.begin(), branches.end(), branch) != branches.end()) continue;
        if (auto checked = checkPHPBranch(branch); !checked) return writeError(checked.error());
        branches.push_back(std::move(branch));
        // Counted after blanks and repeats are dropped, so the seventeenth distinct branch is the
        // one that fails.
        if (branches.size() > kMaxBranches) return writeError(fmt::format("at most {} PHP branches at once", kMaxBranches));
    }
    if (branches.empty()) return writeError("no PHP branches given");
    return startBrewPHPInstall(server, branches);
}

}  // namespace tamberlode::webui
