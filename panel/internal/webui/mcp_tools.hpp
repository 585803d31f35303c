// The MCP tools of the control panel, registered in catalogue order, and the
// helpers every tool shares.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp.hpp"
#include "webui/webui.hpp"

namespace tamberlode::webui {

// Every tool of the endpoint, bound to server.
std::vector<mcp::Tool> mcpTools(Server& server);

// caddy, mariadb, mailpit, redis, or php-<digits>(.<digits>)*.
bool validServiceName(std::string_view name);
// "Caddy", "MariaDB", "Mailpit", "Redis", "PHP 8.4"; other names unchanged.
std::string serviceDisplayName(std::string_view name);
// (started, stopped): names only in after, names only in before; sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> serviceChange(const std::set<std::string>& before,
                                                                            const std::set<std::string>& after);
// " (started a, b; stopped c)", or "" when nothing changed.
std::string serviceChangeNote(const std::vector<std::string>& started, const std::vector<std::string>& stopped);

inline constexpr std::string_view kUserDeclined =
    "the user declined this in Tamberlode \u2014 don't retry unless they ask you to";

// Texts from outside of unbounded size are cut to this many bytes.
inline constexpr std::size_t kMaxToolText = 1 << 20;

}  // namespace tamberlode::webui
