// The update checks, the self-update and the release history behind the
// page's Updates and About tabs (updates_api.cpp). The pieces below are
// exposed for tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tamberlode::webui {

struct ChangelogItem {
    std::string text;
    std::vector<std::string> children;  // left out of JSON when empty
};
struct ChangelogSection {
    std::string title;
    std::vector<ChangelogItem> items;  // [] when empty
};
struct ChangelogRelease {
    std::string version;
    std::string date;  // left out of JSON when empty
    std::vector<ChangelogSection> sections;  // [] when empty
};
common::Json ToJson(const ChangelogRelease& release);

// Releases in document order from "## [version] - date" headings, their
// "### " sections and "- " items (an indented item is a child of the one
// before); every other line is ignored. Texts keep their inline Markdown.
std::vector<ChangelogRelease> parseChangelog(std::string_view text);
// The leading releases newer than since, at least 1 when there is any.
int recentReleases(const std::vector<ChangelogRelease>& releases, std::string_view since);
// Release notes of the update service as releases ("### Changes" when a note
// has no section of its own).
std::vector<ChangelogRelease> releaseNotes(const std::vector<selfupdate::Changelog>& entries);
// Records running as the last version that ran (section state/last_version)
// and gives the version it was updated from ("" when none is known).
std::string noteRunningVersion(const std::string& manifest_path, std::string_view running);

// The release history built into the program.
std::string_view embeddedChangelog();

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatCheckTime(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseCheckTime(std::string_view text);

}  // namespace tamberlode::webui
