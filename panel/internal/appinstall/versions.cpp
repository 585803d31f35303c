// The installable WordPress and Laravel versions.
#include <algorithm>
#include <map>

#include "appinstall/appinstall.hpp"
#include "appinstall/internal.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall {
namespace {

using common::Error;
using common::Fail;
using common::Result;

// The cut comes after sorting, so with more than twelve groups it is the oldest that drop out.
constexpr size_t kMaxVersions = 12;

// The version kept for each group, first met wins among equals, then all
// of them newest first.
class Newest {
public:
    // Keeps one version per group. A version offered for a known group replaces the kept one only
    // when it is strictly newer: after 6.5.2, an offered 6.5.3 takes its place and 6.5.1 changes
    // nothing. Equal spellings such as 6.5 and 6.5.0 leave the first.
    void Offer(const std::string& group, const std::string& version) {
        auto [entry, added] = kept_.try_emplace(group, version);
        if (!added && compareVersions(version, entry->second) > 0) entry->second = version;
        if (added) order_.push_back(group);
    }
    std::vector<std::string> List() const {
        std::vector<std::string> versions;
        for (const std::string& group : order_) versions.push_back(kept_.at(group));
        std::stable_sort(versions.begin(), versions.end(),
                         [](const std::string& a, const std::string& b) { return compareVersions(a, b) > 0; });
        if (versions.size() > kMaxVersions) versions.resize(kMaxVersions);
        return versions;
    }

private:
    std::map<std::string, std::string> kept_;
    std::vector<std::string> order_;
};

// Joins the first count parts into a group key: {6, 5, 3} gives "6.5" for two parts and "6" for
// one. A shorter version gives a shorter key.
std::string Group(const std::vector<int>& parts, size_t count) {
    std::string group;
    for (size_t index = 0; index < count && index < parts.size(); ++index) {
        if (index > 0) group += '.';
        group += std::to_string(parts[index]);
    }
    return group;
}

Result<common::Json> Parse(std::string_view body, std::string_view url) {
    auto json = common::ParseJson(body);
    if (!json) return Fail(common::Wrapf(json.error(), "parsing {}", url));
    return std::move(*json);
}

}  // namespace

// Gives the numeric parts, or an empty list when one part is not plain digits, so 6.5-beta1 is
// refused whole instead of read as 6.5. Nine digits at most keep each part within an int, so
// std::stoi cannot throw.
std::vector<int> parseVersion(std::string_view version) {
    std::vector<int> parts;
    for (const std::string& part : common::Split(version, '.')) {
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
        parts.push_back(std::stoi(part));
    }
    return parts;
}

// Compares part by part as numbers, so 6.10 is newer than 6.9, and a missing part counts as 0, so
// 6.5 equals 6.5.0. A version that does not parse behaves like 0: callers filter those out first.
int compareVersions(std::string_view left, std::string_view right) {
    const std::vector<int> a = parseVersion(left), b = parseVersion(right);
    for (size_t index = 0; index < std::max(a.size(), b.size()); ++index) {
        const int x = index < a.size() ? a[index] : 0;
        const int y = index < b.size() ? b[index] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Picks the newest release of each major.minor branch from an object that maps versions to states.
// A successful result is never empty, which installWordPress relies on when it takes the front as
// the newest.
Result<std::vector<std::string>> selectWordPressVersions(std::string_view body, std::string_view url) {
    const common::Json answer = TRY(Parse(body, url));
    if (!answer.is_object()) return Fail(common::Errorf("parsing {}: the answer is not an object", url));
    if (answer.empty()) return Fail(Error("no WordPress versions found in release info"));
    Newest newest;
    for (const auto& [version, state] : answer.items()) {
        // Only "insecure" rules a version out; an "outdated" one can still be installed.
        if (state.is_string() && state.get<std::string>() == "insecure") continue;
        const std::vector<int> parts = parseVersion(version);
        // Drops what does not parse and also a bare major such as 6, which has no branch to be
        // grouped under.
        if (parts.size() < 2) continue;
        newest.Offer(Group(parts, 2), version);
    }
    std::vector<std::string> versions = newest.List();
    if (versions.empty()) return Fail(Error("no installable WordPress versions found"));
    return versions;
}

// Picks the newest stable release of each major version. Shape and presence are checked at each
// level, so an answer built differently ends in the "no Laravel versions" error.
Result<std::vector<std::string>> selectLaravelVersions(std::string_view body, std::string_view url) {
    const common::Json answer = TRY(Parse(body, url));
    const common::Json* entries = nullptr;
    if (answer.is_object() && answer.contains("packages") && answer["packages"].is_object()) {
        const auto& packages = answer["packages"];
        if (packages.contains("laravel/laravel") && packages["laravel/laravel"].is_array()) {
            entries = &packages["laravel/laravel"];
        }
    }
    if (entries == nullptr || entries->empty()) return Fail(Error("no Laravel versions found in release info"));
    Newest newest;
    for (const auto& entry : *entries) {
        if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string()) continue;
        std::string version = entry["version"].get<std::string>();
        // The prefix goes before parsing, which accepts digits only, and so the returned versions
        // read 11.0.2 rather than v11.0.2.
        if (version.starts_with('v')) version.erase(0, 1);
        // Leaves out pre-releases and build variants such as 11.0.0-beta.1.
        if (version.find_first_of("-+") != std::string::npos) continue;
        const std::vector<int> parts = parseVersion(version);
        if (parts.empty()) continue;
        newest.Offer(Group(parts, 1), version);
    }
    std::vector<std::string> versions = newest.List();
    if (versions.empty()) return Fail(Error("no installable Laravel versions found"));
    return versions;
}

// The address is handed on to the selection only so that a parse error can name it.
Result<std::vector<std::string>> AvailableWordPress(std::stop_token context) {
    const std::string url = runtime::CurrentEndpoints().wordpress_api + "/core/stable-check/1.0/";
    const std::string body = TRY(fetchJSON(context, url));
    return selectWordPressVersions(body, url);
}

Result<std::vector<std::string>> AvailableLaravel(std::stop_token context) {
    const std::string url = runtime::CurrentEndpoints().packagist + "/p2/laravel/laravel.json";
    const std::string body = TRY(fetchJSON(context, url));
    return selectLaravelVersions(body, url);
}

}  // namespace tamberlode::appinstall
