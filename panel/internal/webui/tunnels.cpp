// Quick tunnels of single projects, shared by the control API's tunnel
// routes and the MCP tunnel tools: the checks before a start, the start with
// the WordPress address plug-in, and the stop that removes it again.
#include <fmt/format.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "tunnel/tunnel.hpp"
#include "webui/api.hpp"
#include "wp/wp.hpp"

namespace tamberlode::webui {

// Resolves a project name against the manifest and drives its tunnel and the plug-in around it. A
// start loads the manifest once, in the precheck, and passes it on, so the launch and the plug-in
// step work from the same state. The scheme given to the launch is https exactly when the leaf
// certificate file exists. The plug-in needs the address that the launch returns, so it is written
// last.
std::string siteScheme(const manifest::Manifest& manifest) {
    return common::Exists(certs::LeafPaths(paths::SSL(manifest.Path())).certificate) ? "https" : "http";
}

common::Result<TunnelTarget> startTunnelPrecheck(Server& server, const std::string& name) {
    auto manifest = TRY(server.loadManifest());
    auto it = manifest.projects.find(name);
    if (it == manifest.projects.end()) return common::Fail(common::Errorf("project {} not found", common::Quote(name)));
    if (!trackedAlive(paths::PIDFile(manifest.Path(), "caddy"))) {
        return common::Fail(common::Errorf("Caddy is not running \u2014 start the stack before sharing a project"));
    }
    // Braces evaluate left to right, so the manifest is moved before the iterator is read; moving
    // a std::map keeps its iterators valid.
    TunnelTarget target{std::move(manifest), it->second};
    return target;
}

common::Result<TunnelStart> startTunnel(Server& server, const std::string& name) {
    auto target = TRY(startTunnelPrecheck(server, name));
    TunnelStart started;
    started.url = TRY(tunnel::Start(target.manifest.Path(), name, target.project.host, siteScheme(target.manifest)));
    std::string root = projectRoot(target.manifest, target.project);
    if (wp::IsSite(root)) {
        // A failed write becomes a warning, because the tunnel is already up.
        if (auto written = wp::WriteTunnelPlugin(root, started.url); !written) {
            started.warning = fmt::format("Tunnel is up, but WordPress URL rewriting could not be enabled ({})",
                                          written.error().Message());
        }
    }
    return started;
}

common::Result<std::string> stopTunnel(Server& server, const std::string& name) {
    auto manifest = TRY(server.loadManifest());
    // Stopping before the lookup lets a project since dropped from the manifest still lose its
    // tunnel.
    TRY(tunnel::Stop(manifest.Path(), name));
    auto it = manifest.projects.find(name);
    if (it == manifest.projects.end()) return std::string();
    if (auto removed = wp::RemoveTunnelPlugin(projectRoot(manifest, it->second)); !removed) {
        return removed.error().Message();
    }
    return std::string();
}

}  // namespace tamberlode::webui
