// Actions on the whole stack: sync, detection, Doctor, stop, the local CA in
// the trust store, the recorded Caddy problem, and one service at a time.
// Failures of the action itself come back inside a 200 reply beside the steps
// done; failures before it (loading, lookups) answer 500.
#include <re2/re2.h>

#include "common/text.hpp"
#include "diagnose/diagnose.hpp"
#include "projects/projects.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

namespace {

// A query flag is on only when its first value is exactly "1".
bool flag(const Request& request, std::string_view key) { return request.QueryValue(key) == "1"; }

}  // namespace

// Runs a full or light sync. runAction collects the progress lines as steps and turns a failed
// sync into the result's error, so once the manifest has loaded the reply is 200.
Response handleSync(Server& server, const Request& request) {
    if (request.method != "POST") return Response::Error(405, "POST only");
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    // The flag is inverted: hosts=1 gives false, while a missing flag or hosts=true gives true and
    // leaves the hosts file alone.
    const bool skip_hosts = !flag(request, "hosts");
    const bool light = flag(request, "light");
    return writeAction(runAction([&](const Progress& progress) {
        return light ? reconcile::RunLight(*loaded, skip_hosts, progress) : reconcile::Run(*loaded, skip_hosts, progress);
    }));
}

// Looks for new projects and, with hosts=1, syncs the hosts file afterwards. A failed detection
// answers 500 before the hosts file is touched.
Response handleDetect(Server& server, const Request& request) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    auto detected = projects::DetectNewProjects(*loaded);
    if (!detected) return writeError(detected.error());
    // A copy, because lines from the hosts sync are appended to the detection problems and both go
    // out as one list.
    std::vector<std::string> warnings = detected->problems;
    if (flag(request, "hosts")) {
        reconcile::SyncHosts(*loaded, [&](std::string_view line) { warnings.emplace_back(line); });
    }
    common::Json reply = common::Json::object();
    // An empty result is sent as null, whereas warnings is left out altogether when there are
    // none.
    reply["added"] = detected->added.empty() ? common::Json(nullptr) : common::Json(detected->added);
    if (!warnings.empty()) reply["warnings"] = warnings;
    return writeJSON(reply);
}

// Diagnoses first, then repairs with a full sync, never the light one. A failed repair still
// returns the checks.
Response handleDoctor(Server& server, const Request& request) {
    if (request.method != "POST") return Response::Error(405, "POST only");
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    const bool skip_hosts = !flag(request, "hosts");
    // The checks describe the stack as it was before the repair.
    common::Json checks = diagnose::ToJson(diagnose::Run(*loaded));
    actionResult result =
        runAction([&](const Progress& progress) { return reconcile::Run(*loaded, skip_hosts, progress); });
    common::Json reply = common::Json::object();
    reply["checks"] = std::move(checks);
    common::Json action = ToJson(result);
    // Copies the action's keys to the top level, so steps and error sit beside checks, as in a
    // plain action reply.
    for (auto it = action.begin(); it != action.end(); ++it) reply[it.key()] = it.value();
    return writeJSON(reply);
}

// The first step is recorded before stopping begins, so a failure replies with that one step and
// the error, and a success with both steps.
Response handleStop(Server& server, const Request& request) {
    if (request.method != "POST") return Response::Error(405, "POST only");
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    actionResult result;
    result.steps.push_back("Stopping tracked processes...");
    if (auto stopped = reconcile::Stop(*loaded); !stopped) {
        result.error = stopped.error().Message();
    } else {
        result.steps.push_back("Stopped.");
    }
    return writeAction(result);
}

// There are no steps to report here, so a failed dismissal answers 500 instead of an error inside
// a 200.
Response handleDismissCaddyConfigError(Server& server, const Request&) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    if (auto dismissed = reconcile::DismissCaddyConfigProblem(*loaded); !dismissed) return writeError(dismissed.error());
    return writeJSON(common::Json{{"ok", true}});
}

// POST installs the CA and DELETE removes it. The server's trusted state changes only after the
// trust store operation succeeds, so a failure leaves it as it was.
Response handleTrust(Server& server, const Request& request) {
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    actionResult result;
    if (request.method == "POST") {
        if (auto trusted = reconcile::Trust(*loaded); !trusted) {
            result.error = trusted.error().Message();
        } else {
            server.setCATrusted(true);
            result.steps.push_back("Tamberlode CA installed. Browsers will now trust *.test sites.");
        }
    } else if (request.method == "DELETE") {
        if (auto removed = reconcile::Untrust(*loaded); !removed) {
            result.error = removed.error().Message();
        } else {
            server.setCATrusted(false);
            result.steps.push_back("Tamberlode CA removed from the OS trust store.");
        }
    } else {
        // Reached after the manifest has loaded, so with another method a loading failure answers
        // 500 before this 405 can.
        return Response::Error(405, "POST or DELETE only");
    }
    return writeAction(result);
}

// Toggles one service: a running one is stopped, a stopped one is started. Only the start reports
// progress, so a stop replies without steps.
Response handleService(Server& server, const Request& request) {
    const std::string name = request.QueryValue("name");
    // The name is checked before the manifest is loaded or any service is looked up; an invalid
    // one answers 500.
    if (!validServiceName(name)) return writeError(common::Errorf("invalid service name {}", common::Quote(name)));
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    actionResult result;
    // The sync engine asks again under its lock before it starts anything, so
    // racing toggles that all see the service stopped start it once.
    common::Status done = reconcile::ServiceRunning(*loaded, name)
                              ? reconcile::StopService(*loaded, name)
                              : reconcile::StartService(*loaded, name, result.progress());
    if (!done) result.error = done.error().Message();
    common::Json reply = common::Json::object();
    // Asked again after the action instead of assumed from it, so a start that fails and leaves
    // the service down replies running false with the error.
    reply["running"] = reconcile::ServiceRunning(*loaded, name);
    // Unlike writeAction, which sends null for empty steps, this reply leaves the key out.
    if (!result.steps.empty()) reply["steps"] = result.steps;
    if (!result.error.empty()) reply["error"] = result.error;
    return writeJSON(reply);
}

}  // namespace tamberlode::webui
