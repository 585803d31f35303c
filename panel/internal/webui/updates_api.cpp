// The Updates and About tabs: component update checks with their results
// saved in the manifest, the self-update and the release history.
//
// A saved check (an entry) stays valid while the component's installed
// version and presence are what the check saw (and, for the program itself,
// while the update channel is the same); it is re-checked on request once it
// is 10 minutes old. Results whose lookup failed are never saved.
//
// A request carries no cancellation of its own: a check and the self-update
// end by their clients' time limits.
#include "webui/updates_api.hpp"

#include <algorithm>
#include <ctime>

#include <re2/re2.h>

#include "common/embed.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "settings/settings.hpp"
#include "updates/updates.hpp"
#include "version/version.hpp"
#include "webui/api.hpp"
#include "webui/install_api.hpp"

namespace tamberlode::webui {

// Answers the update, self-update and changelog requests. An update request looks for an entry
// through cachedUpdate; where a single component is asked for and no usable entry exists, it runs
// a check and stores the outcome through cacheUpdate, in memory and in the manifest. The in-memory
// map is shared between requests and guarded by updateMu, and it is filled from the manifest
// before its first use. Release texts, whether embedded in the program or delivered with a check,
// go through the same parser, parseChangelog.
common::EmbeddedFiles AssetFiles();

namespace {

using Clock = std::chrono::system_clock;
using common::Json;

constexpr auto kFresh = std::chrono::minutes(10);
const manifest::KeyPath kCacheKeys = {"state", "update_check"};
const manifest::KeyPath kLastVersionKeys = {"state", "last_version"};

Clock::time_point Now(const Server& server) { return server.updateClock ? server.updateClock() : Clock::now(); }

// Settings are read only once the manifest is known to load; without a path or a loadable manifest
// the default channel applies.
std::string updateChannel(const Server& server) {
    auto path = server.manifestPath();
    if (!path || !server.loadManifest()) return std::string(settings::kDefaultUpdateChannel);
    return settings::Load(*path).UpdateChannel;
}

// ---- entries ----

struct Entry {
    updates::Component component;
    std::vector<selfupdate::Changelog> changelogs;
    Clock::time_point checkedAt;
    // Filled for "self" only; for other components it stays empty, is left out of the JSON and is
    // not compared.
    std::string channel;
};

// Empty changelogs and an empty channel are left out, and EntryFromJson reads their absence as
// empty, so an entry survives the round trip.
Json EntryJson(const Entry& entry) {
    Json json = Json::object();
    json["component"] = updates::ToJson(entry.component);
    if (!entry.changelogs.empty()) {
        Json notes = Json::array();
        for (const auto& note : entry.changelogs) {
            notes.push_back(Json{{"version", note.Version}, {"released_at", note.ReleasedAt}, {"changelog", note.Changelog}});
        }
        json["changelogs"] = std::move(notes);
    }
    json["checkedAt"] = formatCheckTime(entry.checkedAt);
    if (!entry.channel.empty()) json["channel"] = entry.channel;
    return json;
}

// The component object and a readable checkedAt are required: without either the result is
// nullopt, which cachedUpdate treats as no saved check. The rest is lenient: a changelog that does
// not decode is dropped on its own, and a channel that is not a string is ignored.
std::optional<Entry> EntryFromJson(const Json& json) {
    Entry entry;
    updates::Component& c = entry.component;
    std::string checked;
    Json component = json.is_object() && json.contains("component") ? json["component"] : Json();
    auto decoded = common::DecodeRecord(
        component, "component",
        {common::Member("name", c.Name), common::Member("label", c.Label), common::Member("present", c.Present),
         common::Member("installed", c.Installed), common::Member("latest", c.Latest),
         common::Member("versionUnknown", c.VersionUnknown), common::Member("outdated", c.Outdated),
         common::Member("updatable", c.Updatable), common::Member("target", c.Target), common::Member("note", c.Note),
         common::Member("error", c.Error)});
    // A missing component leaves a null here, so the object test rejects it whatever the decoder
    // makes of null.
    if (!decoded || !component.is_object()) return std::nullopt;
    if (!json.contains("checkedAt") || !json["checkedAt"].is_string()) return std::nullopt;
    auto at = parseCheckTime(json["checkedAt"].get<std::string>());
    if (!at) return std::nullopt;
    entry.checkedAt = *at;
    if (json.contains("channel") && json["channel"].is_string()) entry.channel = json["channel"].get<std::string>();
    if (json.contains("changelogs") && json["changelogs"].is_array()) {
        for (const Json& note : json["changelogs"]) {
            selfupdate::Changelog changelog;
            if (!common::DecodeRecord(note, "changelog",
                                      {common::Member("version", changelog.Version),
                                       common::Member("released_at", changelog.ReleasedAt),
                                       common::Member("changelog", changelog.Changelog)})) {
                continue;
            }
            entry.changelogs.push_back(std::move(changelog));
        }
    }
    return entry;
}

// ---- the cache (callers hold updateMu) ----

void loadUpdateCacheLocked(Server& server) {
    if (server.updateCacheLoaded) return;
    // Set before anything is read, so a missing manifest or an unusable section is not tried again
    // on each call; the cache then simply starts empty.
    server.updateCacheLoaded = true;
    auto path = server.manifestPath();
    if (!path || !server.loadManifest()) return;
    Json section;
    auto read = manifest::ReadSection(*path, section, kCacheKeys);
    if (!read.found || read.error || !section.is_object() || !section.contains("components")) return;
    const Json& components = section["components"];
    if (!components.is_object()) return;
    // Entries are taken over as raw JSON; their shape is tested only when cachedUpdate decodes
    // one.
    for (const auto& [name, entry] : components.items()) server.updateCache[name] = entry;
}

void saveUpdateCacheLocked(Server& server) {
    auto path = server.manifestPath();
    if (!path || !server.loadManifest()) return;
    Json components = Json::object();
    for (const auto& [name, entry] : server.updateCache) {
        // The mere presence of the "error" key decides. Such an entry is left out of what is
        // written but stays in the in-memory map.
        const bool failed = entry.contains("component") && entry["component"].contains("error");
        if (!failed) components[name] = entry;
    }
    (void)manifest::WriteSection(*path, Json{{"components", components}}, kCacheKeys);
}

std::optional<Entry> cachedUpdate(Server& server, const std::string& name, std::string_view channel) {
    std::optional<Entry> entry;
    {
        // The lock covers only the lookup and the decoding into a local copy. The question of what
        // is installed now comes after its release, so it holds up no other request.
        std::lock_guard guard(server.updateMu);
        loadUpdateCacheLocked(server);
        auto found = server.updateCache.find(name);
        if (found == server.updateCache.end()) return std::nullopt;
        entry = EntryFromJson(found->second);
    }
    if (!entry || !entry->component.Error.empty()) return std::nullopt;
    if (name == "self" && entry->channel != channel) return std::nullopt;
    // An entry saved with 1.2 installed is passed over once Current reports 1.3. It is not erased
    // here; the next check of that component overwrites it.
    if (updates::Current(name) != updates::Installed{entry->component.Installed, entry->component.Present}) {
        return std::nullopt;
    }
    return entry;
}

void cacheUpdate(Server& server, const std::string& name, const Entry& entry) {
    std::lock_guard guard(server.updateMu);
    // Loading comes first because the save writes the components from the map alone; otherwise the
    // first check after a start would write a section holding just its own entry.
    loadUpdateCacheLocked(server);
    server.updateCache[name] = EntryJson(entry);
    saveUpdateCacheLocked(server);
}

// A check younger than the freshness period (one from the future is not).
bool Fresh(const Entry& entry, Clock::time_point now) {
    // The limit itself is excluded: a check made at 12:00:00 is fresh at 12:09:59 and no longer at
    // 12:10:00.
    return entry.checkedAt <= now && now - entry.checkedAt < kFresh;
}

// The shape sent to the page, unlike the saved one from EntryJson: the changelogs are parsed into
// sections and items under "notes", and the channel is left out.
Json Row(const Entry& entry) {
    Json row = updates::ToJson(entry.component);
    std::vector<ChangelogRelease> notes = releaseNotes(entry.changelogs);
    if (!notes.empty()) {
        Json list = Json::array();
        for (const auto& release : notes) list.push_back(ToJson(release));
        row["notes"] = std::move(list);
    }
    row["checkedAt"] = formatCheckTime(entry.checkedAt);
    return row;
}

std::string Trimmed(std::string_view text) { return std::string(common::TrimSpace(text)); }

}  // namespace

void forgetUpdate(Server& server, std::string_view name) {
    std::lock_guard guard(server.updateMu);
    loadUpdateCacheLocked(server);
    // The manifest is written only if an entry was really removed, so forgetting an unknown name
    // costs no write.
    if (server.updateCache.erase(std::string(name)) > 0) saveUpdateCacheLocked(server);
}

// ---- times ----

std::string formatCheckTime(Clock::time_point time) {
    // floor rounds towards the past, so the remainder is never negative: 1.5 seconds before the
    // epoch becomes -2 seconds plus 500000000 nanoseconds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    std::string text = common::FormatRFC3339(seconds, true);
    if (nanoseconds == 0) return text;
    // Padding to nine digits keeps the leading zeros: 50 ms gives "050000000", which the loop
    // shortens to "05". The loop ends because a fraction of zero has already returned above.
    std::string fraction = fmt::format("{:09}", nanoseconds);
    while (fraction.ends_with('0')) fraction.pop_back();
    text.insert(text.size() - 1, "." + fraction);  // before the "Z"
    return text;
}

// Reads what formatCheckTime writes, and also numeric offsets and lower-case "t" and "z". A text
// without "Z" or an offset is refused.
std::optional<Clock::time_point> parseCheckTime(std::string_view text) {
    static const RE2 kPattern(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
    std::string year, month, day, hour, minute, second, fraction, zulu, sign, offset_hours, offset_minutes;
    if (!RE2::FullMatch(text, kPattern, &year, &month, &day, &hour, &minute, &second, &fraction, &zulu, &sign,
                        &offset_hours, &offset_minutes)) {
        return std::nullopt;
    }
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0.
    parts.tm_year = std::stoi(year) - 1900;
    parts.tm_mon = std::stoi(month) - 1;
    parts.tm_mday = std::stoi(day);
    parts.tm_hour = std::stoi(hour);
    parts.tm_min = std::stoi(minute);
    parts.tm_sec = std::stoi(second);
    // timegm takes the parts as UTC, whatever time zone the process runs in; an offset in the text
    // is applied further down.
    const std::time_t seconds = ::timegm(&parts);
    int64_t nanoseconds = 0;
    if (!fraction.empty()) {
        // Digits after the point are padded on the right: "25" becomes "250000000", that is 250
        // ms. The pattern allows at most nine digits, so the subtraction cannot wrap.
        fraction.append(9 - fraction.size(), '0');
        nanoseconds = std::stoll(fraction);
    }
    // The offset is subtracted to reach UTC: "+02:00" gives 7200 seconds, so 14:00+02:00 is stored
    // as 12:00 UTC, while "-05:30" gives -19800 and moves the time later.
    int64_t offset = sign.empty() ? 0 : (std::stoll(offset_hours) * 60 + std::stoll(offset_minutes)) * 60;
    if (sign == "-") offset = -offset;
    return Clock::from_time_t(seconds - offset) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

// ---- the changelog ----

Json ToJson(const ChangelogRelease& release) {
    Json json = Json::object();
    json["version"] = release.version;
    if (!release.date.empty()) json["date"] = release.date;
    Json sections = Json::array();
    for (const auto& section : release.sections) {
        Json items = Json::array();
        for (const auto& item : section.items) {
            Json entry = Json{{"text", item.text}};
            if (!item.children.empty()) entry["children"] = item.children;
            items.push_back(std::move(entry));
        }
        sections.push_back(Json{{"title", section.title}, {"items", std::move(items)}});
    }
    json["sections"] = std::move(sections);
    return json;
}

// Walks the text line by line, remembering the release and section that the next item belongs to.
// Sections before a release heading, items before a section heading and lines of other kinds are
// skipped.
std::vector<ChangelogRelease> parseChangelog(std::string_view text) {
    static const RE2 kHeading(R"(^##\s+\[([^\]]+)\](?:\s*-\s*(.+))?$)");
    std::vector<ChangelogRelease> releases;
    // Both pointers refer to the last element of a growing vector. They stay valid because each is
    // cleared or set anew whenever the vector holding its target grows.
    ChangelogRelease* release = nullptr;
    ChangelogSection* section = nullptr;
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        // Only the "\r" of a "\r\n" pair is dropped; a lone one stays in its line.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        normalised.push_back(text[at]);
    }
    for (const std::string& raw : common::Split(normalised, '\n')) {
        // The left side stays untrimmed because the indentation decides below whether an item is
        // nested; the fully trimmed copy serves to recognise the markers.
        const std::string_view line = common::TrimRight(raw, " \t");
        const std::string_view t = common::TrimSpace(line);
        if (t.starts_with("## ")) {
            // Cleared even if the heading then fails to match: after "## Notes", which has no
            // brackets, the items that follow would otherwise be added to the release before it.
            release = nullptr;
            section = nullptr;
            std::string version, date;
            if (RE2::FullMatch(t, kHeading, &version, &date)) {
                releases.push_back({version, Trimmed(date), {}});
                release = &releases.back();
            }
        } else if (t.starts_with("### ")) {
            if (release) {
                release->sections.push_back({Trimmed(t.substr(4)), {}});
                section = &release->sections.back();
            }
        } else if ((t.starts_with("- ") || t.starts_with("* ")) && section) {
            std::string item = Trimmed(t.substr(2));
            const bool indented = line.starts_with(' ') || line.starts_with('\t');
            // There is one level of nesting: "- a", "  - b", "    - c" gives a with the children b
            // and c. An indented item that comes first in its section has no parent and becomes a
            // top-level one.
            if (!indented || section->items.empty()) {
                section->items.push_back({std::move(item), {}});
            } else {
                section->items.back().children.push_back(std::move(item));
            }
        }
    }
    return releases;
}

// Counts the releases newer than since and stops at the first that is not, which relies on the
// newest standing first. With 1.4, 1.3 and 1.2 listed, since 1.2 gives 2; an empty since, or 1.4,
// gives 1, so a non-empty list has at least one recent release.
int recentReleases(const std::vector<ChangelogRelease>& releases, std::string_view since) {
    if (releases.empty()) return 0;
    int count = 0;
    if (!since.empty()) {
        for (const auto& release : releases) {
            if (selfupdate::CompareVersions(release.version, since) <= 0) break;
            ++count;
        }
    }
    return std::max(count, 1);
}

std::vector<ChangelogRelease> releaseNotes(const std::vector<selfupdate::Changelog>& entries) {
    std::vector<ChangelogRelease> releases;
    for (const auto& entry : entries) {
        std::string body = entry.Changelog;
        // The parser drops items that stand under no section, so a body such as "- faster start"
        // is given one. The newline put in front for the search lets a heading on the very first
        // line count too.
        if (("\n" + body).find("\n### ") == std::string::npos) body = "### Changes\n" + body;
        std::string heading = "## [" + entry.Version + "]";
        // Keeps what stands before the first space, or the whole text if there is none. An empty
        // date leaves a bare heading, which the parser's pattern also accepts.
        const std::string date = entry.ReleasedAt.substr(0, entry.ReleasedAt.find(' '));
        if (!date.empty()) heading += " - " + date;
        auto parsed = parseChangelog(heading + "\n" + body);
        // Only the release of the heading built here is kept; further release headings inside the
        // body would parse as extra ones.
        if (!parsed.empty()) releases.push_back(std::move(parsed.front()));
    }
    return releases;
}

std::string noteRunningVersion(const std::string& manifest_path, std::string_view running) {
    if (!selfupdate::ValidVersion(running)) return {};
    std::string current, previous;
    auto read = manifest::ReadSection(manifest_path, kLastVersionKeys, [&](const Json& value) {
        return common::DecodeRecord(value, "last_version",
                                    {common::Member("current", current), common::Member("previous", previous)});
    });
    // The usual case, which leaves the manifest unwritten. A section that is missing or does not
    // decode falls through and is recorded anew.
    if (read.found && !read.error && current == running) return previous;
    std::string from;
    if (read.found && !read.error && selfupdate::ValidVersion(current) && selfupdate::CompareVersions(current, running) < 0) {
        from = current;
    }
    Json value = Json{{"current", std::string(running)}};
    if (!from.empty()) value["previous"] = from;
    (void)manifest::WriteSection(manifest_path, value, kLastVersionKeys);
    return from;
}

std::string_view embeddedChangelog() {
    const auto* file = common::FindEmbeddedFile(AssetFiles(), "CHANGELOG.md");
    return file ? file->data : std::string_view();
}

// ---- routes ----

Response handleUpdates(Server& server, const Request& request) {
    const std::string target = request.QueryValue("target");
    const std::string channel = updateChannel(server);
    if (!target.empty()) {
        // Only a component of the list is checked and saved: any other text
        // would add an entry to the manifest on every request.
        const std::vector<std::string> names = updates::Names();
        if (std::find(names.begin(), names.end(), target) == names.end()) {
            return writeError(common::Errorf("unknown component {}", common::Quote(target)));
        }
        auto cached = cachedUpdate(server, target, channel);
        // Age matters only with refresh=1: a check 3 minutes old is returned even then, one 20
        // minutes old is made again. Without refresh a valid entry of whatever age is returned.
        if (cached && (request.QueryValue("refresh") != "1" || Fresh(*cached, Now(server)))) {
            return writeJSON(Row(*cached));
        }
        auto checked = updates::CheckOne(std::stop_token{}, target, channel);
        if (!checked) return writeError(checked.error());
        Entry entry{.component = *checked, .changelogs = checked->Changelogs, .checkedAt = Now(server),
                    .channel = target == "self" ? channel : ""};
        // updateMu was not held during the check, so two requests may check the same component,
        // and the later store wins. A result carrying an error is shown in this reply, but
        // cachedUpdate passes it over next time.
        cacheUpdate(server, target, entry);
        return writeJSON(Row(entry));
    }

    const std::vector<std::string> names = updates::Names();
    // Taken once, so all components are judged against the same moment.
    const Clock::time_point now = Now(server);
    Json results = Json::array();
    // Without a target no check is run; the reply names here what the client should request one by
    // one. A component whose entry is valid but old appears both here and in the results.
    Json due = Json::array();
    std::optional<Clock::time_point> latest, next;
    for (const std::string& name : names) {
        auto cached = cachedUpdate(server, name, channel);
        if (!cached) {
            due.push_back(name);
            continue;
        }
        results.push_back(Row(*cached));
        if (!latest || cached->checkedAt > *latest) latest = cached->checkedAt;
        if (Fresh(*cached, now)) {
            const Clock::time_point candidate = cached->checkedAt + kFresh;
            // The earliest expiry wins: checks at 12:00 and 12:04 give 12:10 as the next time,
            // while the reply's checkedAt shows the later one, 12:04.
            if (!next || candidate < *next) next = candidate;
        } else {
            due.push_back(name);
        }
    }
    Json reply = Json::object();
    reply["components"] = names.empty() ? Json() : Json(names);
    reply["results"] = results.empty() ? Json() : results;
    reply["due"] = due;
    if (latest) reply["checkedAt"] = formatCheckTime(*latest);
    // A next time is given only when nothing is due already.
    if (due.empty() && next) reply["nextCheckAt"] = formatCheckTime(*next);
    return writeJSON(reply);
}

Response handleSelfUpdate(Server& server, const Request&) {
    actionResult result;
    const selfupdate::Settings settings =
        server.selfUpdateSettings ? server.selfUpdateSettings() : selfupdate::Settings::FromBuild();
    auto applied = selfupdate::Apply(std::stop_token{}, updateChannel(server), result.progress(), settings);
    // Converted only after Apply has returned, since Apply was handed this result's progress.
    Json reply = ToJson(result);
    // A failed update is still an ordinary JSON reply, with the error beside the result, and
    // restart is then false.
    if (!applied.status) reply["error"] = applied.status.error().Message();
    reply["restart"] = bool(applied.status);
    return writeJSON(reply);
}

Response handleChangelog(Server& server, const Request&) {
    std::vector<ChangelogRelease> releases = parseChangelog(embeddedChangelog());
    std::string since;
    auto path = server.manifestPath();
    // The running version is recorded in the manifest, so without a loadable one since stays empty
    // and a non-empty list reports one recent release. This request can therefore write to the
    // manifest, on the first call after a version change.
    if (path && server.loadManifest()) since = noteRunningVersion(*path, version::Version);
    Json list = Json::array();
    for (const auto& release : releases) list.push_back(ToJson(release));
    return writeJSON(Json{{"releases", releases.empty() ? Json() : list},
                          {"since", since},
                          {"recent", recentReleases(releases, since)}});
}

}  // namespace tamberlode::webui
