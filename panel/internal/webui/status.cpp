// The status route the page polls every few seconds, and AnyRunning. The
// document (stack.cpp) reads pid files, checks processes, stats files and lists folders;
// it starts no process, writes nothing and takes no lock a sync holds.
#include "webui/api.hpp"

namespace tamberlode::webui {

bool Server::AnyRunning() {
    auto loaded = keptManifest();
    if (!loaded) return true;
    common::Json status = BuildStatus(**loaded);
    for (const char* key : {"caddy", "mariadb", "mailpit", "redis"}) {
        if (status[key].get<bool>()) return true;
    }
    if (status["php"].is_array()) {
        for (const auto& row : status["php"]) {
            if (row["running"].get<bool>()) return true;
        }
    }
    return false;
}

Response handleStatus(Server& server, const Request&) {
    auto loaded = server.keptManifest();
    if (!loaded) return writeError(loaded.error());
    return Response::JSON(200, BuildStatusText(**loaded) + "\n");
}

}  // namespace tamberlode::webui
