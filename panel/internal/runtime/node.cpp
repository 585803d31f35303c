/*
 * Finds Node.js releases in the distribution index, works out which major lines have ended, and
 * installs a chosen version into a folder of its own. Listing and installing both start from
 * fetchNodeIndex, which shares one decoded index across the process for ten minutes under a mutex
 * that also guards the replaceable clock. The listing combines that index with the end-of-life
 * schedule in buildNodeReleases. InstallNode picks an entry and a build, downloads, checks the
 * digest, unpacks beside the target and then moves the result into place, in that order. Wherever
 * a newest version is wanted the first match is taken, so the index must be ordered newest first.
 */
#include "runtime/node.hpp"

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime_internal.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using internal::Report;
namespace path = common::path;

// major, version and eol are always written; the other keys are left out when empty or false, so a
// reader must treat an absent key as that value.
void to_json(common::Json& json, const NodeRelease& release) {
    json = common::Json::object();
    json["major"] = release.major;
    json["version"] = release.version;
    if (!release.lts.empty()) json["lts"] = release.lts;
    json["eol"] = release.eol;
    if (release.emulated) json["emulated"] = true;
    if (!release.blocked.empty()) json["blocked"] = release.blocked;
}

// Found by the list decoder through the entry type's namespace.
Status DecodeJson(const common::Json& value, nodeIndexEntry& entry, std::string_view field);
Status DecodeJson(const common::Json& value, nodeIndexEntry& entry, std::string_view field) {
    // lts is false or the line's code name.
    common::JsonMember lts{"lts", [&entry](const common::Json& item, std::string_view) -> Status {
                               // A value that isn't a string, such as false, becomes an empty
                               // string. InstallNode relies on this, as it takes a non-empty lts
                               // as the mark of an LTS release.
                               entry.lts = item.is_string() ? item.get<std::string>() : std::string();
                               return {};
                           }};
    return common::DecodeRecord(value, field,
                                {common::Member("version", entry.version), lts, common::Member("files", entry.files)});
}

namespace {

constexpr std::string_view kRosettaNeeded = "Needs Rosetta: run softwareupdate --install-rosetta";

// The mutex guards every other field. fetched has a meaning only while index is set, and an empty
// clock stands for the system clock.
struct IndexCache {
    std::mutex mutex;
    std::optional<std::vector<nodeIndexEntry>> index;
    std::chrono::system_clock::time_point fetched;
    NodeClock clock;
};

IndexCache& Cache() {
    static IndexCache cache;
    return cache;
}

// Copies the clock under the lock and calls it after the lock is released, so the mutex isn't held
// while the callback runs. It must not be called with the cache mutex held, which would lock it
// twice.
std::chrono::system_clock::time_point Now() {
    auto& cache = Cache();
    NodeClock clock;
    {
        std::lock_guard lock(cache.mutex);
        clock = cache.clock;
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

// Any hyphen counts, so "v22.0.0-rc.1" is a pre-release and "v22.0.0" is not.
bool IsPreRelease(std::string_view version) { return version.find('-') != std::string_view::npos; }

std::string WithoutV(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return std::string(version);
}

// Accepts one to three numbers joined by dots, such as "20" or "20.11.0", without a leading v. No
// slash or ".." can pass, which matters because the text ends up in a path and a URL.
bool IsNodeVersionRequest(std::string_view text) {
    static const RE2 pattern(R"(^\d+(\.\d+){0,2}$)");
    return text.size() <= 32 && RE2::FullMatch(text, pattern);
}

// "2024-04-30" as the start of that day in UTC.
std::optional<std::chrono::system_clock::time_point> ParseDay(std::string_view text) {
    static const RE2 pattern(R"(^(\d{4})-(\d{2})-(\d{2})$)");
    int year = 0, month = 0, day = 0;
    if (!RE2::FullMatch(text, pattern, &year, &month, &day)) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // The pattern checks only the digits; this turns away days that don't exist, such as
    // 2023-02-30.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date);
}

// A failure here is not an error for the caller: without a schedule, nodeEOLFunc estimates from
// the majors. An empty map is different, as it counts as a schedule in which no line has an end.
NodeSchedule FetchSchedule(Context context) {
    auto body = fetchMeta(context, CurrentEndpoints().node_schedule);
    if (!body) return std::nullopt;
    auto parsed = common::ParseJson(*body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, std::string> ends;
    for (const auto& [key, value] : parsed->items()) {
        // Of each line only "end" is read; a value of another shape makes the
        // whole schedule unreadable, as a typed decode would.
        if (value.is_null()) continue;
        if (!value.is_object()) return std::nullopt;
        auto end = value.find("end");
        if (end == value.end() || end->is_null()) continue;
        if (!end->is_string()) return std::nullopt;
        ends[key] = end->get<std::string>();
    }
    return ends;
}

// Puts a fully unpacked version folder at target: one rename when the
// version is new, so a failed install never leaves a half folder; otherwise
// its files replace the installed ones one by one by renames, and what the
// user added there (global npm packages) stays.
Status PlaceVersionFolder(const std::string& staged, const std::string& target) {
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    // POSIX lets a folder be renamed onto an empty one, so these two codes mean that the target
    // already holds files. Other failures, such as missing permission, are reported.
    if (errno != EEXIST && errno != ENOTEMPTY) return Fail(common::LastSystemError("rename " + target));
    return internal::MoveInto(staged, target);
}

}  // namespace

void SetNodeClock(NodeClock clock) {
    std::lock_guard lock(Cache().mutex);
    Cache().clock = std::move(clock);
}

// Clears only the index, which is enough to force a fetch since the age is not looked at without
// one. A clock that was set stays in use.
void ResetNodeIndexCache() {
    std::lock_guard lock(Cache().mutex);
    Cache().index.reset();
}

std::string NodeSystem() {
    std::string_view platform = common::build::kAssetPlatform;
    // "linux-amd64" gives "linux". Without a dash the whole text is returned.
    return std::string(platform.substr(0, platform.find('-')));
}

// Translates the architecture after the dash into Node.js's own names, so "linux-amd64" gives
// "x64". A name such as arm64 is the same in both and passes through.
std::string NodeProcessor() {
    std::string_view platform = common::build::kAssetPlatform;
    auto dash = platform.find('-');
    std::string name = dash == std::string_view::npos ? std::string() : std::string(platform.substr(dash + 1));
    if (name == "386") return "x86";
    if (name == "amd64") return "x64";
    return name;
}

Result<std::vector<nodeIndexEntry>> fetchNodeIndex(Context context) {
    auto& cache = Cache();
    // Held across the fetch: callers that arrive together share one.
    std::unique_lock lock(cache.mutex);
    // The clock is read directly because the lock is already held; calling Now() here would
    // deadlock. For the same reason a replaced clock must not call back into this cache.
    auto now = cache.clock ? cache.clock() : std::chrono::system_clock::now();
    // An index exactly 600 seconds old is already fetched again.
    if (cache.index && now - cache.fetched < std::chrono::seconds(600)) return *cache.index;
    auto body = TRY(fetchMeta(context, CurrentEndpoints().node_dist + "/index.json"));
    std::vector<nodeIndexEntry> index;
    auto parsed = common::ParseJson(body);
    Status decoded = parsed ? common::DecodeJson(*parsed, index, "[]nodeIndexEntry") : Status(std::unexpected(parsed.error()));
    if (!decoded) return Fail(common::Wrap("parsing Node.js release index", decoded.error()));
    // Stored only after a successful decode, so a failed fetch leaves the earlier index and its
    // time alone. The caller still gets the error, not the outdated index.
    cache.index = index;
    cache.fetched = now;
    return index;
}

std::string latestOfMajor(const std::vector<nodeIndexEntry>& index, std::string_view major) {
    for (const auto& entry : index) {
        if (IsPreRelease(entry.version)) continue;
        std::string version = WithoutV(entry.version);
        if (proc::NodeMajor(version) == major) return version;
    }
    return {};
}

// A major without a stable release gives a successful result holding an empty string; only a
// failed index look-up is an error.
Result<std::string> LatestNodeOfMajor(Context context, std::string_view major) {
    auto index = TRY(fetchNodeIndex(context));
    return latestOfMajor(index, major);
}

// The returned function owns copies of what it needs, so it may outlive the arguments. majors must
// be in descending order, since the fallback reads its first elements as the newest lines.
std::function<bool(int)> nodeEOLFunc(const std::vector<int>& majors, const NodeSchedule& schedule,
                                     std::chrono::system_clock::time_point now) {
    if (schedule) {
        return [ends = *schedule, now](int major) {
            auto found = ends.find("v" + std::to_string(major));
            // A line that is missing from the schedule, or whose date can't be read, counts as
            // supported.
            if (found == ends.end()) return false;
            auto day = ParseDay(found->second);
            return day && now > *day;
        };
    }
    std::set<int> supported;
    // Without a schedule, the newest line counts as supported if it is odd, together with the
    // three newest even ones. From 23, 22, 21, 20, 18, 16 that keeps 23, 22, 20 and 18, while 21
    // and 16 count as ended.
    if (!majors.empty() && majors.front() % 2 != 0) supported.insert(majors.front());
    int even = 0;
    for (int major : majors) {
        if (major % 2 == 0 && even < 3) {
            supported.insert(major);
            ++even;
        }
    }
    return [supported](int major) { return !supported.contains(major); };
}

// Prefers the native build. For arm64 on macOS and Windows it falls back to the x64 one and marks
// it as emulated: with only osx-x64-tar listed, darwin/arm64 gets that build with emulated set. An
// unknown system yields an empty token, which never matches.
std::optional<NodeBuild> pickNodeBuild(const std::vector<std::string>& files, std::string_view system,
                                       std::string_view processor) {
    auto token = [&](std::string_view arch) -> std::string {
        if (system == "linux") return "linux-" + std::string(arch);
        if (system == "darwin") return "osx-" + std::string(arch) + "-tar";
        if (system == "windows") return "win-" + std::string(arch) + "-zip";
        return {};
    };
    auto listed = [&](const std::string& wanted) {
        return !wanted.empty() && std::find(files.begin(), files.end(), wanted) != files.end();
    };
    std::string native = token(processor);
    if (listed(native)) return NodeBuild{native, false};
    if (processor == "arm64" && (system == "darwin" || system == "windows")) {
        std::string fallback = token("x64");
        if (listed(fallback)) return NodeBuild{fallback, true};
    }
    return std::nullopt;
}

// Turns an index token into the download's file name: for version 20.11.0, "osx-arm64-tar" gives
// node-v20.11.0-darwin-arm64.tar.gz and "win-x64-zip" gives node-v20.11.0-win-x64.zip. The index
// says osx where the file name says darwin.
Result<std::string> nodeArchive(std::string_view version, std::string_view token) {
    auto parts = common::Split(token, '-');
    std::string form = parts.empty() ? std::string() : parts[0];
    std::string processor = parts.size() > 1 ? parts[1] : std::string();
    if (form == "osx") return fmt::format("node-v{}-darwin-{}.tar.gz", version, processor);
    if (form == "win") return fmt::format("node-v{}-win-{}.zip", version, processor);
    if (form == "linux") return fmt::format("node-v{}-linux-{}.tar.gz", version, processor);
    return Fail(Errorf("unknown Node.js build {}", common::Quote(token)));
}

std::vector<NodeRelease> buildNodeReleases(const std::vector<nodeIndexEntry>& index, const NodeSchedule& schedule,
                                           std::chrono::system_clock::time_point now, std::string_view system,
                                           std::string_view processor, bool rosetta) {
    // Sorted from the highest major down, the order that nodeEOLFunc needs and in which the list
    // is returned.
    std::map<int, const nodeIndexEntry*, std::greater<>> newest;
    for (const auto& entry : index) {
        if (IsPreRelease(entry.version)) continue;
        std::string version = WithoutV(entry.version);
        std::string major_text = proc::NodeMajor(version);
        // At most six digits keep std::stoi within the range of int, so an odd index entry is
        // skipped instead of throwing.
        if (major_text.empty() || major_text.size() > 6 ||
            !std::all_of(major_text.begin(), major_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        int major = std::stoi(major_text);
        if (major < 10) continue;
        // emplace keeps the entry already there, so the first one seen for a major, its newest,
        // wins. The pointers refer into index, which must stay unchanged while they are used.
        newest.emplace(major, &entry);
    }
    std::vector<int> majors;
    for (const auto& [major, entry] : newest) majors.push_back(major);
    auto eol = nodeEOLFunc(majors, schedule, now);
    std::vector<NodeRelease> releases;
    for (const auto& [major, entry] : newest) {
        bool past = eol(major);
        // An ended odd line is left out altogether, while an ended even one stays in the list with
        // eol set.
        if (past && major % 2 != 0) continue;
        // Only the newest release of a line is asked for a build; if it has none for this
        // platform, the line is dropped.
        auto build = pickNodeBuild(entry->files, system, processor);
        if (!build) continue;
        NodeRelease release;
        release.major = major;
        release.version = WithoutV(entry->version);
        release.lts = entry->lts;
        release.eol = past;
        release.emulated = build->emulated;
        if (build->emulated && system == "darwin" && !rosetta) release.blocked = std::string(kRosettaNeeded);
        releases.push_back(std::move(release));
    }
    return releases;
}

Result<std::vector<NodeRelease>> AvailableNodeReleases(Context context) {
    auto index = TRY(fetchNodeIndex(context));
    NodeSchedule schedule = FetchSchedule(context);
    // Rosetta never exists on this platform.
    return buildNodeReleases(index, schedule, Now(), NodeSystem(), NodeProcessor(), false);
}

Result<std::string> InstallNode(std::string_view requested, const Progress& progress) {
    if (!requested.empty() && !IsNodeVersionRequest(requested)) {
        return Fail(Errorf("invalid Node.js version {}", common::Quote(requested)));
    }
    Report(progress, "Looking up Node.js releases...");
    auto index = TRY(fetchNodeIndex({}));

    const nodeIndexEntry* chosen = nullptr;
    std::string version;
    for (const auto& entry : index) {
        if (IsPreRelease(entry.version)) continue;
        std::string candidate = WithoutV(entry.version);
        // An empty request takes the newest LTS release, a bare major such as "20" the newest of
        // that line, and text with a dot must equal the whole version.
        bool match = requested.empty()                              ? !entry.lts.empty()
                     : requested.find('.') == std::string_view::npos ? proc::NodeMajor(candidate) == requested
                                                                    : candidate == requested;
        if (match) {
            chosen = &entry;
            version = candidate;
            break;
        }
    }
    if (!chosen) {
        if (requested.empty()) return Fail(Error("no LTS release found in Node.js release index"));
        return Fail(Errorf("Node.js {} not found in the release index", requested));
    }
    // The index's own text becomes a path and a URL: check it as well.
    if (!IsNodeVersionRequest(version)) return Fail(Errorf("invalid Node.js version {}", common::Quote(version)));
    const std::string system = NodeSystem();
    const std::string processor = NodeProcessor();
    auto build = pickNodeBuild(chosen->files, system, processor);
    if (!build) return Fail(Errorf("Node.js {} has no build for {}/{}", version, system, processor));
    // An emulated build on macOS is refused before anything is downloaded. On Windows the x64
    // build goes ahead.
    if (build->emulated && system == "darwin") {
        return Fail(Errorf(
            "Node.js {} only runs on Apple Silicon under Rosetta, which isn't installed (run softwareupdate --install-rosetta)",
            version));
    }
    const std::string archive = TRY(nodeArchive(version, build->token));
    const std::string folder_url = CurrentEndpoints().node_dist + "/v" + version + "/";

    Report(progress, fmt::format("Downloading {}...", archive));
    auto data = downloadBytes(folder_url + archive);
    if (!data) return Fail(common::Wrapf(data.error(), "downloading Node.js {}", version));
    // The release's checksums are required: an archive is never used unchecked.
    Report(progress, "Verifying checksum...");
    auto sums = downloadBytes(folder_url + "SHASUMS256.txt");
    if (!sums) return Fail(common::Wrapf(sums.error(), "downloading the checksums of Node.js {}", version));
    auto expected = TRY(findChecksum(*sums, archive));
    // The digest is compared on the bytes in memory, before a staging folder exists, so a mismatch
    // leaves nothing to clean up on disk.
    TRY(verifySHA256(*data, expected));

    const std::string root = proc::NodeRoot();
    const std::string target = path::Join(root, version);
    Report(progress, fmt::format("Extracting to {}...", target));
    // Unpacked beside the version folder and renamed into place, so a failed
    // install never leaves a half version folder.
    auto staging = TRY(internal::Staging::Beside(target));
    if (archive.ends_with(".zip")) {
        TRY(extractZip(*data, staging.path(), true));
    } else {
        TRY(extractTarGz(*data, staging.path(), true));
    }
    // Runs only after the whole archive was unpacked. An error in extraction returns earlier, with
    // the target untouched.
    TRY(PlaceVersionFolder(staging.path(), target));
    // Looked up in the final folder, so it has to follow the move. The outcome of setting the mode
    // is dropped, and the install still counts as done.
    if (auto binary = proc::NodeBinaryPath(root, version); binary) (void)makeExecutable(*binary);
    return version;
}

}  // namespace tamberlode::runtime
