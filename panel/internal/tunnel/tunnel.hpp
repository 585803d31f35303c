// Quick tunnels: one local site published on a temporary public address by a
// cloudflared process, tracked like the services under "tunnel-<project>"
// (pid file in the runtime folder, log in the logs folder). The public
// address is never stored: it is read from the tunnel's log when needed.
//
// Starts of one project are serialised by a lock file beside the pid file,
// so two starts at the same moment run one cloudflared: the second one finds
// the first tunnel running and fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::tunnel {

// The domain under which the tunnel service hands out quick-tunnel addresses.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
// How long Start waits for the address.
inline constexpr std::chrono::milliseconds kURLWait{25000};

// One running tunnel.
struct Active {
    std::string project;  // "project"
    std::string url;      // "url": empty while the log holds no address

    bool operator==(const Active&) const = default;
};
// {"project": ..., "url": ...}; the address is written even when empty.
common::Json ToJSON(const Active& active);

// Starts the project's tunnel to the local web server for host (scheme
// "https": Caddy's HTTPS port; anything else: plain HTTP) and returns its
// public address once the log shows it.
common::Result<std::string> Start(const std::string& manifest, const std::string& project, const std::string& host,
                                  const std::string& scheme);
// Stops the project's tunnel; no tunnel is success.
common::Status Stop(const std::string& manifest, const std::string& project);
// True when the project's tunnel process is alive (false for an invalid name).
bool IsActive(const std::string& manifest, const std::string& project);
// The public address of an active tunnel, else empty.
std::string URL(const std::string& manifest, const std::string& project);
// The active tunnels among projects, in their order.
std::vector<Active> List(const std::string& manifest, const std::vector<std::string>& projects);

// True for a name that may become part of the tunnel's file names.
bool IsValidProjectName(std::string_view project);
// The first quick-tunnel address in text, empty when none.
std::string FindURL(std::string_view text);

// Seams for tests: the wait for the address and the domain of the addresses.
void SetURLWait(std::chrono::milliseconds limit);
void SetAddressDomain(std::string_view domain);

}  // namespace tamberlode::tunnel
