// A project's WordPress plug-ins (listed and switched through WP-CLI) and its
// quick tunnel (started, listed and stopped) for the control API.
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "projects/projects.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"
#include "wp/wp.hpp"

namespace tamberlode::webui {

namespace {

using common::Json;

// Answers the control API's requests about a project's WordPress plug-ins and its tunnel. The
// plug-in handlers turn the project name into a root folder and a PHP version through wpProject,
// then pass both to WP-CLI; the tunnel handlers leave the work to startTunnel, stopTunnel and
// tunnel::List. A failed step ends the request with writeError, while a tunnel that started or
// stopped with a remark answers normally and adds a warning. Both plug-in replies build their rows
// here, so a client can read them the same way.
Json pluginRows(const std::vector<wp::Plugin>& plugins) {
    Json rows = Json::array();
    for (const auto& plugin : plugins) {
        Json row = Json::object();
        row["name"] = plugin.Name;
        row["title"] = plugin.Title;
        row["status"] = plugin.Status;
        row["version"] = plugin.Version;
        row["active"] = plugin.Active();
        row["toggleable"] = plugin.Toggleable();
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// The folder comes from the manifest entry, never from the request, so a name the manifest does
// not hold ends here before any path is looked at. TRY returns a failed load to the caller as it
// is.
common::Result<WPProject> wpProject(const Server& server, const std::string& name) {
    auto manifest = TRY(server.loadManifest());
    auto it = manifest.projects.find(name);
    if (it == manifest.projects.end()) return common::Fail(common::Errorf("project {} not found", common::Quote(name)));
    WPProject project;
    project.root = projectRoot(manifest, it->second);
    if (!wp::IsSite(project.root)) {
        return common::Fail(common::Errorf("project {} is not a WordPress site", common::Quote(name)));
    }
    // A project with no PHP version of its own runs under the default one.
    project.php = it->second.php.empty() ? projects::DefaultPHPVersion() : it->second.php;
    return project;
}

Response handleListPlugins(Server& server, const Request& request) {
    auto project = wpProject(server, request.Param("name"));
    if (!project) return writeError(project.error());
    auto plugins = wp::ListPlugins(project->root, project->php);
    if (!plugins) return writeError(plugins.error());
    return writeJSON(Json{{"plugins", pluginRows(*plugins)}});
}

Response handleSetPlugin(Server& server, const Request& request) {
    auto project = wpProject(server, request.Param("name"));
    if (!project) return writeError(project.error());
    // Stays false when the body has no active key, so such a request switches the plug-in off.
    bool active = false;
    auto json = decodeRequest(request);
    if (!json) return writeError(json.error());
    if (auto decoded = common::DecodeRecord(*json, "pluginRequest", {common::Member("active", active)}); !decoded) {
        return writeError(common::Wrap("decoding request", decoded.error()));
    }
    if (auto set = wp::SetPluginActive(project->root, project->php, request.Param("plugin"), active); !set) {
        return writeError(set.error());
    }
    // Listed again so the reply shows the state after the switch. If this listing fails the client
    // gets an error although the switch has already been made.
    auto plugins = wp::ListPlugins(project->root, project->php);
    if (!plugins) return writeError(plugins.error());
    Json answer = Json::object();
    answer["ok"] = true;
    answer["plugins"] = pluginRows(*plugins);
    return writeJSON(answer);
}

Response handleListTunnels(Server& server, const Request&) {
    auto manifest = server.loadManifest();
    if (!manifest) return writeError(manifest.error());
    // Becomes an array only with the first tunnel, so clients see null, not [], when none is
    // running.
    Json tunnels = nullptr;
    for (const auto& active : tunnel::List(manifest->Path(), manifest->SortedNames())) {
        if (tunnels.is_null()) tunnels = Json::array();
        tunnels.push_back(Json{{"project", active.project}, {"url", active.url}});
    }
    return writeJSON(Json{{"tunnels", tunnels}});
}

Response handleStartTunnel(Server& server, const Request& request) {
    auto started = startTunnel(server, request.Param("name"));
    if (!started) return writeError(started.error());
    Json answer = Json::object();
    answer["url"] = started->url;
    if (!started->warning.empty()) answer["warning"] = started->warning;
    return writeJSON(answer);
}

Response handleStopTunnel(Server& server, const Request& request) {
    // The name is passed on without a manifest lookup here. A value in the result is the warning
    // text, empty when there is none.
    auto stopped = stopTunnel(server, request.Param("name"));
    if (!stopped) return writeError(stopped.error());
    Json answer = Json::object();
    answer["ok"] = true;
    if (!stopped->empty()) answer["warning"] = *stopped;
    return writeJSON(answer);
}

}  // namespace tamberlode::webui
