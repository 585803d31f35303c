// The Updates panel's rows: which components are listed, which version of
// each is installed, which is the newest published one, whether an update is
// offered, and a note where the plain comparison would mislead.
//
// Nothing is cached and nothing is scheduled here: the control panel lists
// Names, checks each row with CheckOne (the only call that uses the network)
// and keeps the rows; a kept row stays valid while Current of its name gives
// exactly its Installed and Present.
//
//   for (const auto& name : updates::Names()) rows.push_back(TRY(updates::CheckOne(stop, name, channel)));
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "selfupdate/selfupdate.hpp"

namespace tamberlode::updates {

// One row of the Updates panel.
struct Component {
    std::string Name;   // "self", "php-<branch>", "node-<major>" or a table name
    std::string Label;  // display name
    bool Present = false;
    std::string Installed;  // may be empty while Present is true
    std::string Latest;     // empty when not looked up or not comparable
    bool VersionUnknown = false;
    bool Outdated = false;
    bool Updatable = false;
    std::string Target;  // the install target an update of this row runs
    std::string Note;
    std::vector<selfupdate::Changelog> Changelogs;  // not written to JSON
    std::string Error;   // why the newest version was not found
};
// The row as the page reads it: keys in field order, "note" and "error" left
// out when empty, the changelogs never written.
common::Json ToJson(const Component& component);

// Row names in panel order; reads only the local disk.
std::vector<std::string> Names();
// Fills one row. The only error is "unknown component %q" for a name that no
// rule and no table entry covers; failed lookups show in the row's Error.
common::Result<Component> CheckOne(std::stop_token context, std::string_view name, std::string_view channel);

// What CheckOne writes into a row's Installed and Present, without the network.
struct Installed {
    std::string version;
    bool present = false;
    bool operator==(const Installed&) const = default;
};
Installed Current(std::string_view name);

// ---- Seams for tests --------------------------------------------------------------

// The self-update settings of the program row; std::nullopt restores the build's.
void SetSelfUpdateSettings(std::optional<selfupdate::Settings> settings);

// ---- Internals, exposed for tests ---------------------------------------------------

// Rows this build never lists (it neither installs nor updates them).
bool skipOnPlatform(std::string_view name);
// Branches of the installed PHP versions, newest first, each once.
std::vector<std::string> installedPHPBranches();
// Majors of the installed Node.js versions, newest first, each once.
std::vector<std::string> installedNodeMajors();
// The newest installed version of a major, "" when none.
std::string newestNodeOfMajor(std::string_view major);

}  // namespace tamberlode::updates
