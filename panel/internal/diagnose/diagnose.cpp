/*
 * Probes the file system for the programs and the hosts file the stack needs, and turns each probe
 * into a Check, so a missing program is a failed entry in the list and not an error. Run appends
 * the helpers' results one after another, which alone fixes their order. The ToJson overloads
 * render single results or the whole list.
 */
#include "diagnose/diagnose.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "generate/generate.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"

namespace tamberlode::diagnose {
namespace {

Check Found(std::string name, const std::string& path) { return {std::move(name), true, "found at " + path}; }

Check checkCaddy() {
    if (auto caddy = proc::CaddyBinaryPath()) return Found("caddy", *caddy);
    // Installing Caddy from here is not supported: the distribution's package is the way.
    return {"caddy", false, "not found — install it with `apt install caddy`"};
}

std::vector<Check> checkPHPVersions(const manifest::Manifest& manifest) {
    std::vector<Check> checks;
    const std::string root = proc::PHPRoot();
    // The versions come from the manifest's projects: with no projects this loop adds nothing, and
    // mariadbd follows caddy directly.
    for (const auto& version : generate::PHPVersionsInUse(manifest, {})) {
        std::string name = "PHP " + version;
        if (auto fpm = proc::PHPBinaryPath(root, version)) {
            checks.push_back(Found(std::move(name), *fpm));
            continue;
        }
        std::string hint = proc::MissingPHPHint(root, version);
        // Only an empty hint gets the general advice, so a more exact reason from MissingPHPHint
        // is kept.
        if (hint.empty()) {
            hint = fmt::format("install it with `apt install php{}-fpm`", proc::PHPBranch(version));
        }
        checks.push_back({std::move(name), false, "not found — " + hint});
    }
    return checks;
}

Check checkMariaDB() {
    if (auto mariadbd = proc::MariaDBBinaryPath(proc::MariaDBRoot())) return Found("mariadbd", *mariadbd);
    return {"mariadbd", false, "not found — install it with `apt install mariadb-server`"};
}

Check checkHostsWritable(const std::string& hosts_file) {
    // Append mode, never created or truncated, nothing written: the file and
    // its modification time stay as they are.
    int descriptor = ::open(hosts_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // The error is taken straight after the failed open, since a later system call could
        // overwrite errno.
        common::Error cause = common::LastSystemError("open " + hosts_file);
        return {"hosts file", false, fmt::format("{} is not writable: {}", hosts_file, cause.Message())};
    }
    ::close(descriptor);
    return {"hosts file", true, hosts_file + " is writable"};
}

}  // namespace

common::Json ToJson(const Check& check) {
    common::Json record = common::Json::object();
    record["name"] = check.Name;
    record["ok"] = check.OK;
    record["detail"] = check.Detail;
    return record;
}

common::Json ToJson(const std::vector<Check>& checks) {
    common::Json list = common::Json::array();
    for (const auto& check : checks) list.push_back(ToJson(check));
    return list;
}

std::vector<Check> Run(const manifest::Manifest& manifest, const Options& options) {
    // This has to precede checkPHPVersions, which would otherwise miss the versions linked here.
    if (options.detect_system_php) proc::DetectSystemPHP();
    std::vector<Check> checks{checkCaddy()};
    for (auto& check : checkPHPVersions(manifest)) checks.push_back(std::move(check));
    checks.push_back(checkMariaDB());
    // Callers can rely on the hosts file being the last entry; the tests read it with back().
    checks.push_back(checkHostsWritable(options.hosts_file));
    return checks;
}

}  // namespace tamberlode::diagnose
