// The status document and the log readers, shared by the control API's
// routes and the MCP tools. Nothing here starts a process or changes a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "version/version.hpp"
#include "webui/api.hpp"
#include "wp/wp.hpp"

namespace tamberlode::webui {

namespace {

bool alive(const manifest::Manifest& manifest, std::string_view name) {
    return trackedAlive(paths::PIDFile(manifest.Path(), name));
}

std::string lower(std::string_view text) { return common::ToLower(text); }

}  // namespace

common::Json BuildStatus(const manifest::Manifest& manifest) {
    const std::string& path = manifest.Path();
    const bool caddy = alive(manifest, "caddy");
    struct stat info {};
    const std::string scheme =
        ::stat(certs::LeafPaths(paths::SSL(path)).certificate.c_str(), &info) == 0 ? "https" : "http";

    // Each installed version with the pins that resolve to it: its row runs
    // when any of those pools runs.
    const std::string php_root = proc::PHPRoot();
    const auto installed = proc::ListInstalledPHP(php_root);
    std::map<std::string, bool> version_running;
    for (const auto& version : installed) version_running[version] = alive(manifest, "php-" + version);
    std::map<std::string, bool> pin_running;  // by the project's php value
    for (const auto& [name, project] : manifest.projects) {
        if (pin_running.contains(project.php)) continue;
        bool running = alive(manifest, "php-" + project.php);
        pin_running[project.php] = running;
        if (!running) continue;
        if (auto folder = proc::ResolvePHPVersionDir(php_root, project.php)) {
            version_running[common::path::Base(*folder)] = true;
        }
    }

    common::Json projects = nullptr;
    for (const auto& name : manifest.SortedNames()) {
        const auto& project = manifest.projects.at(name);
        const std::string root = projectRoot(manifest, project);
        common::Json entry = common::Json::object();
        entry["name"] = name;
        entry["host"] = project.host;
        entry["url"] = scheme + "://" + project.host;
        if (!project.aliases.empty()) {
            common::Json aliases = common::Json::array();
            for (const auto& alias : project.aliases) {
                common::Json record = common::Json::object();
                record["host"] = alias;
                record["url"] = scheme + "://" + alias;
                aliases.push_back(std::move(record));
            }
            entry["aliases"] = std::move(aliases);
        }
        entry["php"] = project.php;
        if (!project.node.empty()) entry["node"] = project.node;
        entry["preset"] = project.preset;
        entry["running"] = caddy && pin_running[project.php];
        const bool site = wp::IsSite(root);
        entry["wordpress"] = site;
        if (std::string version = site ? wp::SiteVersion(root) : std::string(); !version.empty()) {
            entry["wordpressVersion"] = version;
        }
        entry["empty"] = rootIsEmpty(root);
        if (projects.is_null()) projects = common::Json::array();
        projects.push_back(std::move(entry));
    }

    common::Json php = nullptr;
    for (const auto& version : installed) {
        common::Json row = common::Json::object();
        row["version"] = version;
        row["running"] = version_running[version];
        if (php.is_null()) php = common::Json::array();
        php.push_back(std::move(row));
    }

    common::Json status = common::Json::object();
    status["projects"] = std::move(projects);
    status["localhostUrl"] = scheme + "://localhost";
    status["caddy"] = caddy;
    status["mariadb"] = alive(manifest, "mariadb");
    status["mailpit"] = alive(manifest, "mailpit");
    status["redis"] = alive(manifest, "redis");
    status["php"] = std::move(php);
    status["logs"] = LogNames(manifest);
    status["version"] = version::String();
    auto www = common::path::Abs(paths::WWW(path));
    status["wwwDir"] = www ? *www : paths::WWW(path);
    status["mailpitURL"] = "http://localhost/mailpit/";
    if (auto problem = reconcile::CaddyConfigProblemFor(manifest); problem && !problem->Dismissed) {
        status["caddyConfigError"] = reconcile::ToJson(*problem);
    }
    return status;
}

bool mcpLogVisible(const std::string& manifest_path) {
    return settings::Load(manifest_path).MCPEnabled || common::Exists(paths::LogFile(manifest_path, "mcp"));
}

std::vector<std::string> LogNames(const manifest::Manifest& manifest) {
    std::vector<std::string> names{"caddy", "mariadb", "mailpit", "redis"};
    std::set<std::string> seen;
    for (const auto& name : manifest.SortedNames()) {
        const std::string& php = manifest.projects.at(name).php;
        if (seen.insert(php).second) names.push_back("php-" + php);
    }
    if (mcpLogVisible(manifest.Path())) names.push_back("mcp");
    return names;
}

namespace {

std::function<bool(std::string_view)> textFilter(std::string_view contains) {
    if (contains.empty()) return {};
    return [needle = lower(contains)](std::string_view line) { return lower(line).find(needle) != std::string::npos; };
}

}  // namespace

common::Result<std::string> TailLogMatching(const manifest::Manifest& manifest, std::string_view name, int lines,
                                            std::string_view contains) {
    auto names = LogNames(manifest);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return common::Fail(common::Errorf("unknown log {}", common::Quote(name)));
    }
    std::string path = paths::LogFile(manifest.Path(), name);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (!common::Exists(path)) return std::string();
        return common::Fail(common::LastSystemError("open " + path));
    }
    auto keep = textFilter(contains);
    std::deque<std::string> window;
    std::string line;
    constexpr std::size_t kLongestLine = 1 << 20;
    while (std::getline(file, line)) {
        if (line.size() > kLongestLine) return common::Fail(common::Errorf("{}: a line is longer than 1 MiB", path));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (keep && !keep(line)) continue;
        window.push_back(std::move(line));
        if (static_cast<int>(window.size()) > lines) window.pop_front();
    }
    return common::Join({window.begin(), window.end()}, "\n");
}

common::Result<common::Json> ProjectLogSources(const manifest::Manifest& manifest, std::string_view project) {
    auto it = manifest.projects.find(std::string(project));
    if (it == manifest.projects.end()) return common::Fail(common::Errorf("no project named {}", common::Quote(project)));
    auto row = [](std::string_view id, std::string_view label, const std::string& path) {
        return common::Json{{"id", id}, {"label", label}, {"path", path}, {"available", common::IsRegularFile(path)}};
    };
    common::Json sources = common::Json::array();
    sources.push_back(row("php", "PHP errors", paths::SitePHPErrorLog(manifest.Path(), project)));
    sources.push_back(row("requests", "Requests", paths::SiteAccessLog(manifest.Path(), project)));
    std::string root = projectRoot(manifest, it->second);
    std::string debug = common::path::Join(root, "wp-content", "debug.log");
    if (common::Exists(debug) || common::IsRegularFile(common::path::Join(root, "wp-config.php")) ||
        common::IsRegularFile(common::path::Join(root, "wp-load.php"))) {
        sources.push_back(row("debug", "debug.log", debug));
    }
    return sources;
}

common::Result<std::string> tailFile(const std::string& path, int lines,
                                     const std::function<bool(std::string_view)>& keep) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return common::Fail(common::LastSystemError("open " + path));
    }
    common::Descriptor owner(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return common::Fail(common::LastSystemError("stat " + path));
    const std::int64_t size = info.st_size;
    constexpr std::int64_t kLargest = 32 << 20;
    std::int64_t window = 256 << 10;
    while (true) {
        std::int64_t span = std::min(window, kLargest);
        std::int64_t start = std::max<std::int64_t>(0, size - span);
        std::string data(static_cast<std::size_t>(size - start), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<std::int64_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return common::Fail(common::LastSystemError("read " + path));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        std::vector<std::string> pieces;
        std::size_t from = 0;
        while (from <= data.size()) {
            std::size_t end = data.find('\n', from);
            if (end == std::string::npos) end = data.size();
            std::string piece = data.substr(from, end - from);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            pieces.push_back(std::move(piece));
            from = end + 1;
        }
        if (start > 0 && !pieces.empty()) pieces.erase(pieces.begin());
        if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
        if (keep) std::erase_if(pieces, [&](const std::string& line) { return !keep(line); });
        if (static_cast<int>(pieces.size()) < lines && start > 0 && span < kLargest) {
            window *= 2;
            continue;
        }
        if (static_cast<int>(pieces.size()) > lines) pieces.erase(pieces.begin(), pieces.end() - lines);
        return common::Join(pieces, "\n");
    }
}

common::Result<std::string> tailProjectLogMatching(const manifest::Manifest& manifest, std::string_view project,
                                                   std::string_view source, int lines, std::string_view contains) {
    common::Json sources = TRY(ProjectLogSources(manifest, project));
    std::vector<std::string> ids;
    for (const auto& row : sources) {
        if (row["id"] == source) return tailFile(row["path"].get<std::string>(), lines, textFilter(contains));
        ids.push_back(row["id"].get<std::string>());
    }
    return common::Fail(common::Errorf("project {} has no {} log \u2014 it has {}", common::Quote(project),
                                       common::Quote(source), common::Join(ids, ", ")));
}

}  // namespace tamberlode::webui
