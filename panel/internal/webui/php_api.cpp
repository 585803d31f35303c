// The PHP runtimes of the stack: one version's settings, extensions, Xdebug
// and raw php.ini; the worker count of the pools; the global php.ini
// defaults; and the rule that at most one installed version runs Xdebug.
//
// A version text from a path ("8.4" or "8.4.2") is resolved to its installed
// folder once, at the top of each request; everything below works on that
// folder, so a branch and its folder read and write the same overrides and
// Xdebug is compared by folder.
//
// A change checks every value it was given before it writes anything. The
// decisions about which php.ini files to write (the Xdebug switch with its
// exclusivity, the defaults, the settings of one version) are made and
// written under server.phpIniMu; an Xdebug build and the pool restarts run
// outside it.
#include <span>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"
#include "runtime/xdebug.hpp"
#include "settings/settings.hpp"
#include "sysinfo/sysinfo.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

// The bound is inclusive and is compared with the branch, not the full version: 7.2.x counts as
// 7.2 and passes, 7.1.33 counts as 7.1 and is refused.
constexpr std::string_view kXdebugMinimum = "7.2";

// Starts from an array, so an empty span is sent as [] and not as null.
common::Json settingRows(std::span<const phpconf::Setting> rows) {
    common::Json out = common::Json::array();
    for (const auto& row : rows) out.push_back(row);
    return out;
}

common::Json whitelistRows() { return settingRows(phpconf::Whitelist); }

// Starts from an object, so a version or default set without values is sent as {}.
common::Json valuesJson(const settings::PHPValues& values) {
    common::Json out = common::Json::object();
    for (const auto& [key, value] : values) out[key] = value;  // a std::map: keys ascending
    return out;
}

// The replies send an empty list as null, so a client has to accept null as well as an array for
// steps, changed and disabledOn.
common::Json listOrNull(const std::vector<std::string>& items) {
    return items.empty() ? common::Json(nullptr) : common::Json(items);
}

// Adds the prefix once: a message that already starts with "decoding request" goes out as it is,
// any other is wrapped. Handlers can therefore pass errors from either decoding layer.
Response decodingError(const common::Error& error) {
    return writeError(error.Message().starts_with("decoding request") ? error : common::Wrap("decoding request", error));
}

// The record of an Xdebug body over a starting record: members present
// replace its values.
common::Status decodeXdebug(const common::Json& json, phpconf::XdebugConfig& config) {
    using common::Member;
    // What a missing member means depends on the record the caller passes in: handleXdebugPut
    // starts from its own literal, handlePHPSettingsPut from phpconf's default. A body of {"port":
    // 9000} changes the port and keeps the other three.
    return common::DecodeRecord(json, "XdebugConfig",
                                {Member("enabled", config.Enabled), Member("mode", config.Mode),
                                 Member("startWithRequest", config.StartWithRequest), Member("port", config.Port)});
}

// The settings of a switch the user asks for: phpconf's check, and a port
// of 1 to 65535 when switching on (0, which the php.ini writer takes for
// the default, is refused rather than silently becoming 9003).
common::Status checkXdebugRequest(const phpconf::XdebugConfig& config) {
    TRY(phpconf::CheckXdebugConfig(config));
    // The port is tested here just for switching on. A request with enabled false and port 0 gets
    // past this line, while the same port with enabled true is refused.
    if (config.Enabled && config.Port < 1) {
        return common::Fail(common::Errorf("Xdebug port {} is out of range (1-65535)", config.Port));
    }
    return {};
}

// The names an extension map may hold, checked before anything is written.
common::Status checkExtensionNames(const std::map<std::string, bool>& wanted) {
    // The wanted state plays no part: a bad name is refused even when it is to be switched off. An
    // empty map passes.
    for (const auto& [name, on] : wanted) {
        if (!phpconf::IsExtensionName(name)) {
            return common::Fail(common::Errorf("invalid extension name {}", common::Quote(name)));
        }
    }
    return {};
}

// Whether Xdebug can be switched on for the version at all.
common::Status checkXdebugSupported(std::string_view version) {
    std::string branch = proc::PHPBranch(version);
    // Compared as versions and not as text, on the branch, so the patch number has no influence on
    // the answer.
    if (runtime::CompareVersions(branch, kXdebugMinimum) < 0) {
        return common::Fail(
            common::Errorf("Xdebug is not available for PHP {} (needs PHP {} or newer)", branch, kXdebugMinimum));
    }
    return {};
}

// Builds Xdebug for the version when it is switched on and not there yet;
// the Xdebug version built, or "".
common::Result<std::string> prepareXdebug(const PHPTarget& target, bool enabled, std::vector<std::string>& steps) {
    // Switching off returns before the version check, so it works on a PHP too old for Xdebug and
    // does not start a build.
    if (!enabled) return std::string();
    TRY(checkXdebugSupported(target.version));
    // An Xdebug that is already there gives the same "" as switching off: the reply's
    // installedVersion names a version just when this request built it.
    if (proc::XdebugInstalled(proc::PHPRoot(), target.version)) return std::string();
    // The build's lines are added to the caller's list as they arrive, so the lines up to a
    // failure are still in it when the error comes back.
    return runtime::InstallXdebug(target.version, [&steps](std::string_view line) { steps.emplace_back(line); });
}

// The Xdebug switch with its exclusivity; the caller holds phpIniMu.
common::Status switchXdebugLocked(Server& server, const PHPTarget& target, const phpconf::XdebugConfig& config,
                                  std::vector<std::string>& disabled_on) {
    if (config.Enabled) {
        // The other versions are switched off before this one is switched on. If that fails, this
        // version's php.ini is not touched, so a failure does not leave two versions on through
        // this path.
        auto turned_off = enforceXdebugExclusive(server, target.version);
        // Moved out before the status is tested, so that after a failure halfway the caller still
        // learns which versions have been switched off.
        disabled_on = std::move(turned_off.versions);
        TRY(turned_off.status);
    }
    return setXdebug(target, config);
}

// Gives a tail for an error message that starts with its own "; ", or nothing when the restart
// reported no error, so callers can append it without a test.
std::string restartSuffix(const PoolRestart& restart) {
    return restart.status ? std::string() : "; restarting PHP failed: " + restart.status.error().Message();
}

}  // namespace

// Takes the folder name from the php.ini path, as the name of the directory that holds the file:
// for a path ending in 8.4.2/php.ini the version is "8.4.2", even when the request said "8.4".
// Code that compares versions or looks up overrides relies on this form.
common::Result<PHPTarget> resolvePHPTarget(std::string_view version) {
    std::string ini = TRY(phpIniPathFor(version));
    return PHPTarget{.version = common::path::Base(common::path::Dir(ini)), .ini = ini};
}

// ---- workers ----

common::Json workersFor(const manifest::Manifest& manifest) {
    // The count of versions in use goes into the recommendation below as well as into the reply.
    const int active = static_cast<int>(generate::PHPVersionsInUse(manifest, {}).size());
    const sysinfo::Info machine = sysinfo::Detect();
    common::Json overrides = common::Json::array();
    for (const auto& [version, config] : manifest.php) {  // a std::map: byte order
        // A count of zero or less means the version has no worker count of its own, so it is left
        // out of the list.
        if (config.workers > 0) overrides.push_back(common::Json{{"version", version}, {"workers", config.workers}});
    }
    common::Json out = common::Json::object();
    // This is the stored number, which may be 0 for "use the default"; the default is sent beside
    // it so that the page can show what applies.
    out["workers"] = manifest.php_workers;
    out["default"] = manifest::kDefaultWorkers;
    out["max"] = manifest::kMaxWorkers;
    out["recommended"] = sysinfo::RecommendPHPWorkers(machine, active);
    out["activeVersions"] = active;
    out["machine"] = sysinfo::ToJson(machine);
    out["overrides"] = std::move(overrides);
    return out;
}

Response handleWorkersGet(Server& server, const Request&) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    return writeJSON(workersFor(*loaded));
}

Response handleWorkersPut(Server& server, const Request& request) {
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    // A body without the member leaves 0 here, which selects the default count.
    int workers = 0;
    if (auto decoded = common::DecodeRecord(*body, "workersRequest", {common::Member("workers", workers)}); !decoded) {
        return decodingError(decoded.error());
    }
    // Held from the load to the end of the sync. The manifest is read, changed and saved as a
    // whole, so another change made under this lock cannot be lost between the load and the save.
    std::lock_guard lock(server.mutateMu);
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    manifest::Manifest manifest = std::move(*loaded);
    const int old = manifest.php_workers;
    manifest.php_workers = workers;
    // The new count is so far just in this local copy, so a refused value leaves the file as it
    // was.
    if (auto valid = manifest.Validate(); !valid) return writeError(valid.error());
    if (auto saved = manifest.Save(); !saved) return writeError(saved.error());
    // Zero or less and the default count mean the same to the pools. Going from 0 to
    // kDefaultWorkers is saved, but both sides come out equal and no pool is restarted.
    auto effective = [](int count) { return count <= 0 ? manifest::kDefaultWorkers : count; };
    if (effective(old) != effective(workers)) {
        // Each running pool is restarted with the new count in one locked
        // step; a failed restart leaves the pool stopped for the light sync.
        for (const auto& version : generate::PHPVersionsInUse(manifest, {})) {
            // The service name is the prefix plus the version, such as "php-8.4" for version 8.4.
            // A pool that is not running is left alone.
            const std::string service = "php-" + version;
            if (reconcile::ServiceRunning(manifest, service)) (void)reconcile::RestartService(manifest, service, {});
        }
    }
    actionResult sync = syncLight(manifest);
    // Loaded again so that the reply shows the state after the sync; if that fails, the copy just
    // saved is used, because the change itself went through.
    auto after = server.loadManifest();
    common::Json reply = common::Json::object();
    reply["sync"] = ToJson(sync);
    reply["workers"] = workersFor(after ? *after : manifest);
    return writeJSON(reply);
}

// ---- defaults ----

Response handlePHPDefaultsGet(Server& server, const Request&) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    common::Json reply = common::Json::object();
    reply["defaults"] = valuesJson(settings::LoadPHP(loaded->Path()).Defaults);
    reply["whitelist"] = whitelistRows();
    return writeJSON(reply);
}

Response handlePHPDefaultsPut(Server& server, const Request& request) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    settings::PHPValues defaults;
    if (auto decoded = common::DecodeRecord(*body, "defaultsRequest", {common::Member("defaults", defaults)});
        !decoded) {
        return decodingError(decoded.error());
    }
    // An empty text means "no default for this key". It is dropped before the check, so
    // {"memory_limit": ""} ends as an empty map and not as a validation error.
    std::erase_if(defaults, [](const auto& entry) { return entry.second.empty(); });
    if (auto valid = settings::ValidatePHPValuesFromOutside(defaults); !valid) return writeError(valid.error());
    reconcile::ChangedVersions changed;
    {
        std::lock_guard lock(server.phpIniMu);
        // The result can hold a failure and a list of rewritten versions at once, so both are
        // looked at below.
        changed = reconcile::SetPHPDefaults(*loaded, defaults);
    }
    // Nothing was rewritten, so there is nothing to restart and the plain error is enough.
    if (!changed.status && changed.versions.empty()) return writeError(changed.status.error());
    bool restarted_any = false;
    std::string restart_error;
    if (!changed.versions.empty()) {
        // The restart comes before the test for failure: after a partial write the rewritten
        // versions should run with what their files now say.
        auto restarted = reconcile::RestartRunningPHP(*loaded);
        restarted_any = restarted.restarted;
        if (!changed.status) {
            // Some versions were rewritten before the failure: they run
            // with the new values now, and the answer says so.
            return writeError(fmt::format("{} (already applied to PHP {}{})", changed.status.error().Message(),
                                          common::Join(changed.versions, ", "),
                                          restarted.status ? "" : "; restarting PHP failed: " +
                                                                      restarted.status.error().Message()));
        }
        // The values are stored by now, so a failed restart is reported inside a normal reply and
        // not as a failed request.
        if (!restarted.status) restart_error = "saved, but restarting PHP failed: " + restarted.status.error().Message();
    }
    // Keys in ascending order.
    common::Json reply = common::Json::object();
    reply["changed"] = listOrNull(changed.versions);
    // Read back from the settings and not copied from the request, so the client sees what was
    // stored.
    reply["defaults"] = valuesJson(settings::LoadPHP(loaded->Path()).Defaults);
    if (!restart_error.empty()) reply["error"] = restart_error;
    reply["restarted"] = restarted_any;
    return writeJSON(reply);
}

// ---- Xdebug ----

common::Status setXdebug(const PHPTarget& target, const phpconf::XdebugConfig& config) {
    // Looked up first, so an extension folder that cannot be found ends the call before php.ini is
    // written. Then the extension entry and Xdebug's own settings are written, in that order. No
    // lock is taken here; switchXdebugLocked relies on its caller for that.
    std::string folder = TRY(proc::PHPExtDir(proc::PHPRoot(), target.version));
    TRY(phpconf::SetExtensions(target.ini, folder, {{"xdebug", config.Enabled}}));
    return phpconf::WriteXdebug(target.ini, config);
}

// Switches Xdebug off on the installed versions other than keep and restarts their running pools.
// keep has to be the folder name from a PHPTarget: given "8.4", the comparison would not match the
// folder "8.4.2", and the version to be kept would be switched off too. It stops at the first
// failure, and versions then lists those finished before it.
TurnedOff enforceXdebugExclusive(Server& server, std::string_view keep) {
    TurnedOff result;
    const std::string root = proc::PHPRoot();
    for (const auto& version : proc::ListInstalledPHP(root)) {
        // A version with Xdebug already off gets no write and no restart, and does not show up in
        // disabledOn.
        if (version == keep || !proc::XdebugEnabled(root, version)) continue;
        auto target = resolvePHPTarget(version);
        // Port 0 and the empty texts are fine here: this goes straight to setXdebug, not through
        // checkXdebugRequest.
        common::Status off = target ? setXdebug(*target, {.Enabled = false, .Mode = "", .StartWithRequest = "", .Port = 0})
                                    : common::Status(common::Fail(target.error()));
        if (!off) {
            result.status = common::Fail(common::Wrapf(off.error(), "disabling Xdebug on PHP {}", version));
            return result;
        }
        // The restart is part of switching a version off: a version enters the list after both its
        // write and its restart succeeded. When reached through switchXdebugLocked, this runs
        // while phpIniMu is held.
        if (auto restarted = restartPHPIfRunning(server, version); !restarted.status) {
            result.status = common::Fail(common::Wrapf(restarted.status.error(), "restarting PHP {}", version));
            return result;
        }
        result.versions.push_back(version);
    }
    return result;
}

// Checks, builds, then switches under the lock. The target's own pool is not restarted here;
// handleXdebugPut does that after this returns. Errors travel in change.error, next to whatever
// was collected before them.
XdebugChange applyXdebug(Server& server, const PHPTarget& target, const phpconf::XdebugConfig& config) {
    XdebugChange change;
    auto fail = [&change](const common::Error& error) {
        // Returns the whole record, so build steps and versions already switched off survive the
        // failure.
        change.error = error;
        return change;
    };
    if (auto valid = checkXdebugRequest(config); !valid) return fail(valid.error());
    // Done before the lock is taken, because a build can take long and would hold up every other
    // php.ini change that waits for phpIniMu.
    auto built = prepareXdebug(target, config.Enabled, change.steps);
    if (!built) return fail(built.error());
    change.installedVersion = *built;
    std::lock_guard lock(server.phpIniMu);
    if (auto switched = switchXdebugLocked(server, target, config, change.disabledOn); !switched) {
        return fail(switched.error());
    }
    return change;
}

// For callers that hold a version text. A version that cannot be resolved is reported in
// change.error like other failures, so there is one place to look.
XdebugChange applyXdebug(Server& server, std::string_view version, const phpconf::XdebugConfig& config) {
    auto target = resolvePHPTarget(version);
    if (!target) {
        XdebugChange change;
        change.error = target.error();
        return change;
    }
    return applyXdebug(server, *target, config);
}

Response handleXdebugPut(Server& server, const Request& request) {
    auto target = resolvePHPTarget(request.Param("version"));
    if (!target) return writeError(target.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    // The starting record has Xdebug on, so an empty object as body switches it on in debug mode
    // on port 9003; switching off needs an explicit "enabled": false.
    phpconf::XdebugConfig config{.Enabled = true, .Mode = "debug", .StartWithRequest = "yes", .Port = 9003};
    if (auto decoded = decodeXdebug(*body, config); !decoded) return decodingError(decoded.error());
    XdebugChange change = applyXdebug(server, *target, config);
    if (change.error) return writeError(*change.error);
    // The lock was released when applyXdebug returned. The versions in disabledOn were restarted
    // during the switch, so just the target is left.
    PoolRestart restarted = restartPHPIfRunning(server, target->version);
    // Keys in ascending order.
    common::Json reply = common::Json::object();
    reply["disabledOn"] = listOrNull(change.disabledOn);
    reply["enabled"] = config.Enabled;
    if (!restarted.status) reply["error"] = restarted.status.error().Message();
    reply["installedVersion"] = change.installedVersion;
    reply["restarted"] = restarted.restarted;
    reply["steps"] = listOrNull(change.steps);
    return writeJSON(reply);
}

// ---- one version's settings ----

Response handlePHPSettingsGet(Server& server, const Request& request) {
    auto target = resolvePHPTarget(request.Param("version"));
    if (!target) return writeError(target.error());
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    auto php = reconcile::PHPVersionSettings(*loaded, target->version);
    if (!php) return writeError(php.error());
    // Stays null when the version has no extension folder, which the client can tell apart from a
    // folder that was read. A folder that exists but cannot be listed is an error.
    common::Json extensions = nullptr;
    if (auto folder = proc::PHPExtDir(proc::PHPRoot(), target->version); folder && common::IsDir(*folder)) {
        auto listed = phpconf::ListExtensions(target->ini, *folder);
        if (!listed) return writeError(listed.error());
        extensions = *listed;
    }
    auto xdebug = phpconf::ReadXdebug(target->ini);
    if (!xdebug) return writeError(xdebug.error());
    // Overrides are keyed by the folder name, which is why the resolved version is used and not
    // the request's text. A version without an entry is sent as {}.
    auto own = php->Overrides.find(target->version);
    common::Json reply = common::Json::object();
    reply["defaults"] = valuesJson(php->Defaults);
    reply["extensions"] = std::move(extensions);
    reply["settings"] = valuesJson(own == php->Overrides.end() ? settings::PHPValues{} : own->second);
    reply["whitelist"] = whitelistRows();
    reply["xdebug"] = *xdebug;
    reply["xdebugModes"] = settingRows(phpconf::XdebugModes);
    return writeJSON(reply);
}

Response handlePHPSettingsPut(Server& server, const Request& request) {
    auto target = resolvePHPTarget(request.Param("version"));
    if (!target) return writeError(target.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());

    // Optional, to tell "not sent" from "sent empty": without the member, or with null, the stored
    // overrides are not touched, while {} is passed on as an empty set.
    std::optional<settings::PHPValues> values;
    std::map<std::string, bool> extensions;
    std::optional<phpconf::XdebugConfig> xdebug;
    // A null body is let through and treated like one without members; arrays, texts and numbers
    // are refused.
    if (!body->is_object() && !body->is_null()) {
        return decodingError(common::JsonTypeError(*body, "phpSettingsRequest", "object"));
    }
    if (body->is_object()) {
        if (auto found = body->find("values"); found != body->end() && !found->is_null()) {
            values.emplace();
            if (auto decoded = common::DecodeJson(*found, *values, "phpSettingsRequest.values"); !decoded) {
                return decodingError(decoded.error());
            }
        }
        if (auto found = body->find("extensions"); found != body->end() && !found->is_null()) {
            if (!found->is_object()) {
                return decodingError(common::JsonTypeError(*found, "phpSettingsRequest.extensions", "object"));
            }
            for (const auto& [name, wanted] : found->items()) {
                bool on = false;
                if (auto decoded = common::DecodeJson(wanted, on, "phpSettingsRequest.extensions"); !decoded) {
                    return decodingError(decoded.error());
                }
                extensions[name] = on;
            }
        }
        if (auto found = body->find("xdebug"); found != body->end() && !found->is_null()) {
            // The defaults come from phpconf here, so a partial xdebug object is filled up
            // differently from the one handleXdebugPut takes.
            xdebug = phpconf::DefaultXdebugConfig;
            if (auto decoded = decodeXdebug(*found, *xdebug); !decoded) return decodingError(decoded.error());
        }
    }
    // Switching "xdebug" in the extension list is the Xdebug switch.
    if (auto found = extensions.find("xdebug"); found != extensions.end()) {
        // The extension list has the last word on the state, and the xdebug object keeps its other
        // values. With extensions {"xdebug": true} and xdebug {"enabled": false, "port": 9000},
        // the result is on, with port 9000.
        if (!xdebug) xdebug = phpconf::DefaultXdebugConfig;
        xdebug->Enabled = found->second;
        // Removed so that SetExtensions does not switch Xdebug a second time, past the build and
        // the exclusivity.
        extensions.erase(found);
    }

    // Every value is checked before anything is written.
    if (values) {
        if (auto valid = settings::ValidatePHPValuesFromOutside(*values); !valid) return writeError(valid.error());
    }
    if (auto valid = checkExtensionNames(extensions); !valid) return writeError(valid.error());
    std::string extension_folder;
    if (!extensions.empty()) {
        // Looked up before the first write and kept for the step below, so a missing folder fails
        // the request while the files are unchanged.
        auto folder = proc::PHPExtDir(proc::PHPRoot(), target->version);
        if (!folder) return writeError(folder.error());
        extension_folder = *folder;
    }
    if (xdebug) {
        if (auto valid = checkXdebugRequest(*xdebug); !valid) return writeError(valid.error());
    }
    auto loaded = server.loadManifest();
    // The manifest is needed just to store overrides, so a request for extensions or Xdebug alone
    // goes on without it.
    if (values && !loaded) return writeError(loaded.error());

    // The one step that may take long and fail for reasons of its own (a
    // download, a build) comes before the first write.
    XdebugChange change;
    if (xdebug) {
        auto built = prepareXdebug(*target, xdebug->Enabled, change.steps);
        if (!built) return writeError(built.error());
        change.installedVersion = *built;
    }

    std::vector<std::string> applied;
    std::optional<common::Error> failure;
    {
        // One lock covers all the steps, so no other change made under phpIniMu lands between
        // them.
        std::lock_guard lock(server.phpIniMu);
        auto step = [&](std::string_view name, const std::function<common::Status()>& run) {
            // After a failure the later steps are skipped, so failure keeps the first error and
            // applied holds the steps that finished before it.
            if (failure) return;
            if (auto done = run(); !done) {
                failure = done.error();
            } else {
                applied.emplace_back(name);
            }
        };
        if (!extensions.empty()) {
            step("extensions", [&] { return phpconf::SetExtensions(target->ini, extension_folder, extensions); });
        }
        if (xdebug) {
            // The versions switched off go straight into change.disabledOn, also when this step
            // then fails; the error text below depends on that.
            step(xdebug->Enabled ? "Xdebug on" : "Xdebug off",
                 [&] { return switchXdebugLocked(server, *target, *xdebug, change.disabledOn); });
        }
        if (values) {
            step("settings", [&] { return reconcile::SetPHPVersionOverrides(*loaded, target->version, *values); });
        }
    }
    // A failure before the first write restarts nothing.
    PoolRestart restarted;
    // A request that changes nothing has no failure either, so it still restarts a running pool.
    if (!failure || !applied.empty()) restarted = restartPHPIfRunning(server, target->version);
    if (failure) {
        // What was written before the failure stays, and runs now.
        std::vector<std::string> done = applied;
        // If the settings fail after Xdebug was moved from 8.3.1, the message ends in "(already
        // applied: Xdebug on, Xdebug off on PHP 8.3.1)". The second part can also stand alone,
        // when the others were switched off but the target's own switch failed.
        if (!change.disabledOn.empty()) done.push_back("Xdebug off on PHP " + common::Join(change.disabledOn, ", "));
        if (done.empty()) return writeError(failure->Message() + restartSuffix(restarted));
        return writeError(fmt::format("{} (already applied: {}{})", failure->Message(), common::Join(done, ", "),
                                      restartSuffix(restarted)));
    }
    common::Json reply = common::Json::object();
    reply["disabledOn"] = listOrNull(change.disabledOn);
    // Can appear together with "ok": true: the files are written, and just the restart failed.
    if (!restarted.status) reply["error"] = restarted.status.error().Message();
    reply["installedVersion"] = change.installedVersion;
    reply["ok"] = true;
    reply["restarted"] = restarted.restarted;
    reply["steps"] = listOrNull(change.steps);
    return writeJSON(reply);
}

// ---- the raw php.ini ----

Response handlePHPIniGet(Server&, const Request& request) {
    auto target = resolvePHPTarget(request.Param("version"));
    if (!target) return writeError(target.error());
    auto content = phpconf::ReadRaw(target->ini);
    if (!content) return writeError(content.error());  // "reading <path>: …"
    return writeJSON(common::Json{{"content", *content}});
}

Response handlePHPIniPut(Server& server, const Request& request) {
    auto target = resolvePHPTarget(request.Param("version"));
    if (!target) return writeError(target.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    std::string content;
    if (auto decoded = common::DecodeRecord(*body, "iniRequest", {common::Member("content", content)}); !decoded) {
        return decodingError(decoded.error());
    }
    {
        // The other php.ini writers hold the same lock, so this whole-file write cannot fall
        // between their reading and writing of the file.
        std::lock_guard lock(server.phpIniMu);
        if (auto written = phpconf::WriteRaw(target->ini, content); !written) {
            return writeError(written.error());  // "writing <path>: …"
        }
    }
    // Outside the block above, so the lock is free again before the pool restarts.
    PoolRestart restarted = restartPHPIfRunning(server, target->version);
    // Keys in ascending order.
    common::Json reply = common::Json::object();
    if (!restarted.status) reply["error"] = restarted.status.error().Message();
    // Stands for the written file; a failed restart is told apart by the error member.
    reply["ok"] = true;
    reply["restarted"] = restarted.restarted;
    return writeJSON(reply);
}

}  // namespace tamberlode::webui
