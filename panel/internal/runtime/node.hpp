// Node.js releases and installs: the release index (cached for 10 minutes),
// the major lines offered with their end of life, and the install of one
// version from the official binary archives into its own folder under the
// Node.js root, checked against the release's SHASUMS256.txt.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {

struct NodeRelease {
    int major = 0;
    std::string version;  // without "v"
    std::string lts;      // LTS code name, empty when none
    bool eol = false;
    bool emulated = false;
    std::string blocked;

    bool operator==(const NodeRelease&) const = default;
};
// {"major", "version", "lts" (when set), "eol", "emulated" (when true), "blocked" (when set)}.
void to_json(common::Json& json, const NodeRelease& release);

// Newest major first; an error only when the index cannot be had.
common::Result<std::vector<NodeRelease>> AvailableNodeReleases(Context context);
// The newest stable version of a major ("" when none).
common::Result<std::string> LatestNodeOfMajor(Context context, std::string_view major);
// "" (the newest LTS), a major ("20") or an exact version ("20.11.1").
common::Result<std::string> InstallNode(std::string_view requested, const Progress& progress);

// ---- Steps, for tests ------------------------------------------------------------

struct nodeIndexEntry {
    std::string version;
    std::string lts;  // empty when the release is not in an LTS line
    std::vector<std::string> files;
};

using NodeClock = std::function<std::chrono::system_clock::time_point()>;
// The clock of the index cache and of the end-of-life test (tests only).
void SetNodeClock(NodeClock clock);
// Forgets the cached index (tests only).
void ResetNodeIndexCache();

common::Result<std::vector<nodeIndexEntry>> fetchNodeIndex(Context context);
std::string latestOfMajor(const std::vector<nodeIndexEntry>& index, std::string_view major);

// End-of-life dates ("v20" → its "end"), absent when the schedule could not be had.
using NodeSchedule = std::optional<std::map<std::string, std::string>>;
std::vector<NodeRelease> buildNodeReleases(const std::vector<nodeIndexEntry>& index, const NodeSchedule& schedule,
                                           std::chrono::system_clock::time_point now, std::string_view system,
                                           std::string_view processor, bool rosetta);
std::function<bool(int major)> nodeEOLFunc(const std::vector<int>& majors_newest_first, const NodeSchedule& schedule,
                                           std::chrono::system_clock::time_point now);
struct NodeBuild {
    std::string token;
    bool emulated = false;
};
std::optional<NodeBuild> pickNodeBuild(const std::vector<std::string>& files, std::string_view system,
                                       std::string_view processor);
common::Result<std::string> nodeArchive(std::string_view version, std::string_view token);
// The system and processor of this build ("linux", "x64"), from the build's
// asset platform setting.
std::string NodeSystem();
std::string NodeProcessor();

}  // namespace tamberlode::runtime
