// Adding, changing and removing projects of a manifest, the defaults of a new
// project, and the scan of the home's www folder for new project folders.
//
// Every change is made inside the manifest's locked read-modify-write step on
// the copy just read from disk, so two writers (two processes, or the page and
// the command line) never lose each other's projects. When a change succeeds
// the caller's Manifest becomes that written copy (projects written meanwhile
// by others included); when it fails, nothing is written and the caller's
// Manifest is left as it was.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::projects {

// The PHP version of a new project when no PHP version is installed.
inline constexpr std::string_view kFallbackPHP = "8.4";

// The fields a caller hands in for a project (the same as manifest::Project).
struct Spec {
    std::string root;  // relative to the home; empty: www/<name> for a new project
    std::string host;  // empty: <name>.test for a new project
    std::vector<std::string> aliases;
    std::string php;  // empty: DefaultPHPForNewProjects for a new project
    std::string node;
    std::string python;
    std::string preset;
    std::string db;
    manifest::Rules rules;

    // The project with every field copied and the aliases normalised
    // (normalizeHosts); the main host is copied unchanged.
    manifest::Project project() const;
};

// The home's own folders: no project root may lie in one of them.
inline constexpr std::array<std::string_view, 6> kHomeFolders = {"config", "runtime", "ssl", "data", "bin", "logs"};

// Whether root (absolute, or relative to the home folder) may be served as a
// project's root: not "/", not the home or a folder holding it, and nothing
// inside the home's own folders (kHomeFolders). Symbolic links are followed
// first, in the home and in the root, as far as the path exists (a link that
// points nowhere yet is followed too: its target may appear later); ".." is
// read both as the file system reads it and as the cleaned path the web
// server is given. The one refusal, for every caller (command line, window,
// agents, sync): "root %q is not allowed[ (it resolves to %s)]: a project's
// root may not be /, the home or a folder that holds it, or lie inside the
// home's config, runtime, ssl, data, bin or logs folder".
common::Status CheckRoot(std::string_view home, std::string_view root);

// CheckRoot for many roots of one home: the home and its own folders are
// resolved once, when made, and each path walked once for all the roots that
// lead to it. Keeps what it learnt for its life: make one per operation (a
// sync), so a link changed afterwards is read again by the next. Not for use
// by two threads at once.
class RootChecker {
public:
    explicit RootChecker(std::string_view home);
    // The same answer as CheckRoot(home, root).
    common::Status Check(std::string_view root);

private:
    const std::string& resolved(const std::string& absolute);

    std::string absolute_home_;
    int home_links_ = 0;  // links followed in the home's own path
    std::string resolved_home_;
    std::vector<std::string> own_folders_;
    std::map<std::string, std::string> resolved_;  // absolute path as given -> where it leads
};

// Adds the project and saves. Errors: "project %q already exists", the pin
// messages, a root outside the home, "project %q: " and the CheckRoot
// refusal, the manifest's validation message, or a write error (nothing saved in each case); "creating project root: %w" when
// the folder could not be made (the project stays saved). Returns whether the
// project's folder was created.
common::Result<bool> AddProject(manifest::Manifest& manifest, const std::string& name, const Spec& spec);
// Replaces the whole project (no defaults are filled) and saves; no folder is
// created or moved. "project %q not found" when it does not exist; the root,
// even an unchanged one, must pass CheckRoot.
common::Status UpdateProject(manifest::Manifest& manifest, const std::string& name, const Spec& spec);
// Sets the project's database name and saves; the current name writes nothing.
common::Status SetProjectDB(manifest::Manifest& manifest, const std::string& name, const std::string& db);
// Removes the project from the manifest; its folder, logs and database stay.
common::Status RemoveProject(manifest::Manifest& manifest, const std::string& name);

// The folder of www that the sync would add back as a project named after it
// if the project name were removed: the project's folder is a folder (not a
// link) directly inside the home's www folder, not hidden, claimed by no other
// project's root, and no other project is named like it. Empty otherwise.
std::optional<std::string> ReAddedFolder(const manifest::Manifest& manifest, const std::string& name);

struct Detected {
    std::vector<std::string> added;     // names of the projects added, in scan order
    std::vector<std::string> problems;  // one text per folder that could not be added
};
// Adds every folder of the home's www folder (not hidden, not a link) that is
// no project's root yet, each saved on its own. A missing www folder finds
// nothing; another listing failure is the error.
common::Result<Detected> DetectNewProjects(manifest::Manifest& manifest);

// The newest installed PHP version, else kFallbackPHP.
std::string DefaultPHPVersion();
// The defaultPHP setting of this manifest when it names an installed version
// exactly, else the newest installed, else kFallbackPHP.
std::string DefaultPHPForNewProjects(const manifest::Manifest& manifest);

// Empty, a major ("22"), major.minor or major.minor.patch; else "invalid
// Node.js version %q (expected a major like \"22\" or an exact version like
// \"22.11.0\")".
common::Status validateNodePin(std::string_view pin);
// Empty or a version folder name such as "3.12"; else "invalid Python version
// %q (expected a version like \"3.12\")".
common::Status validatePythonPin(std::string_view pin);
// A root handed in for a project: no control characters; a relative root must
// name a folder inside the home once cleaned ("..", "../x" and "." are
// refused). Absolute roots are taken as given.
common::Status validateRoot(std::string_view name, std::string_view root);
// Each alias trimmed, one leading "https://" then "http://" removed, "/" and
// "." trimmed from both ends, lower-cased; empty results and repeats dropped.
std::vector<std::string> normalizeHosts(const std::vector<std::string>& aliases);
// The project's folder: an absolute root as it is, a relative one under the
// home of the manifest. Creates it (0755, with parents) unless something
// already stands there; returns whether it did.
common::Result<bool> ensureProjectRoot(const std::string& manifest_path, const std::string& root);
// Where a project's root lies: absolute roots as given, relative ones joined
// under the home of the manifest.
std::string ProjectFolder(const std::string& manifest_path, const std::string& root);

}  // namespace tamberlode::projects
