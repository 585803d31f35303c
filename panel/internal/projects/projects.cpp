/*
 * Changes the projects of a manifest, decides which folders may serve as a project's root, and
 * turns new folders of www into projects. Adding, updating, setting a database and removing look
 * at the caller's copy first for an early answer, then look again inside Change, on the copy read
 * under the locks. Roots pass two separate checks: validateRoot judges the text alone, while
 * RootChecker follows the links on disk. The scan of www adds each folder through AddProject, so a
 * detected project meets the same rules as one added by hand. A project's folder is made only
 * after the manifest is saved.
 */
#include "projects/projects.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "settings/settings.hpp"

namespace tamberlode::projects {
namespace {

using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;
using manifest::Manifest;
namespace path = common::path;

// The empty text must be refused by name, since all_of is true for it. This is what makes "22."
// and "22..1" fail in IsShortVersion, where a part between the dots is empty.
bool IsDigits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ^\d+(\.\d+){0,2}$
bool IsShortVersion(std::string_view text) {
    std::vector<std::string> parts = common::Split(text, '.');
    return parts.size() <= 3 && std::ranges::all_of(parts, [](const std::string& part) { return IsDigits(part); });
}

bool HasControlCharacter(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        // Where char is signed, the bytes of a UTF-8 name from 0x80 up are negative and would
        // count as below 0x20. The cast keeps names with such letters allowed.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// CheckRoot against the manifest's home, naming the project.
Status checkRootOf(const Manifest& manifest, const std::string& name, std::string_view root) {
    // Without a path there is no home to measure the root against.
    if (manifest.Path().empty()) return {};
    if (auto checked = CheckRoot(paths::Root(manifest.Path()), root); !checked) {
        return Fail(common::Wrapf(checked.error(), "project {}", Quote(name)));
    }
    return {};
}

Status NotFound(const std::string& name) { return Fail(Errorf("project {} not found", Quote(name))); }

// Runs change on the copy of the manifest just read under the locks; on
// success the caller's manifest becomes the written copy.
Status Change(Manifest& manifest, const std::function<Status(Manifest& fresh)>& change) {
    if (manifest.Path().empty()) return Fail(Errorf("saving manifest: no path to save to"));
    Manifest written;
    TRY(manifest::Update(manifest.Path(), [&](Manifest& fresh) -> Status {
        TRY(change(fresh));
        // The copy is handed to the caller only after Update has reported success, because the
        // write comes after this callback and can still fail.
        written = fresh;
        return {};
    }));
    manifest = std::move(written);
    return {};
}

// The names in a folder in ascending byte order, each with whether it is a
// folder itself (a link is not).
Result<std::vector<std::pair<std::string, bool>>> ListFolder(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return Fail(common::LastSystemError("open " + folder));
    std::vector<std::pair<std::string, bool>> entries;
    // readdir returns null both at the end and on a failure, and only errno tells them apart, so
    // it must be zero before each call.
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        // The name is copied because the next readdir may reuse the entry's memory.
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        // An entry that lstat cannot read, such as one removed since it was listed, stays in the
        // result as not a folder.
        bool is_folder = ::lstat(path::Join(folder, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        entries.emplace_back(std::move(name), is_folder);
        // lstat may have set errno, which would make the end of the listing look like a read
        // failure.
        errno = 0;
    }
    // Saved before closedir, which may set errno itself.
    int failure = errno;
    ::closedir(directory);
    if (failure != 0) return Fail(common::SystemError("read " + folder, failure));
    // The names within one folder differ, so the flag in the pair never decides the order.
    std::ranges::sort(entries);
    return entries;
}

// More links than this in one path is a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// Where an absolute path leads once every symbolic link in it is followed, as
// far as the path exists; the elements that do not exist yet follow as
// written. A link is followed even when its target is missing. ".." leaves
// the folder reached so far, as the kernel reads it. The walk starts in
// resolved (a folder already walked, links followed on the way) and goes
// through the elements of rest. Empty after too many links; links counts
// every link followed, those before the start included.
std::string ResolveFrom(std::string resolved, std::string_view rest, int& links) {
    // Kept as a stack: "a/b" is stored as b, a, so that a comes off first. The target of a link is
    // pushed on top and so is walked before the elements that followed the link.
    std::vector<std::string> pending;  // the elements still to walk, the next one last
    auto push = [&pending](std::string_view text) {
        std::vector<std::string> elements = common::Split(text, '/');
        pending.insert(pending.end(), std::make_move_iterator(elements.rbegin()),
                       std::make_move_iterator(elements.rend()));
    };
    push(rest);
    while (!pending.empty()) {
        std::string element = std::move(pending.back());
        pending.pop_back();
        // Empty elements come from leading, trailing and doubled slashes.
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // resolved already has its links followed, so this leaves the folder the link led to.
            // With conf linking to ../config/sub, "www/conf/../x" ends at config/x and not at
            // www/x.
            resolved = path::Dir(resolved);
            continue;
        }
        std::string next = path::Join(resolved, element);
        struct stat info{};
        // lstat looks at the link itself, so a link whose target is missing is still seen as one.
        if (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            // The fortieth link still passes and the next one gives up. A link that points to
            // itself ends here instead of looping forever.
            if (++links > kMaxLinks) return "";
            std::string target(PATH_MAX, '\0');
            ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length > 0) {
                // readlink writes no closing zero byte, so the length it returns is the only mark
                // of the end.
                target.resize(static_cast<size_t>(length));
                // A relative target is read from the folder that holds the link, which is why
                // resolved has not moved on to next. An absolute target starts over at the top.
                if (target.starts_with('/')) resolved = "/";
                push(target);
                continue;
            }
        }
        resolved = std::move(next);
    }
    return resolved;
}

std::string Resolve(std::string_view absolute, int& links) { return ResolveFrom("/", absolute, links); }

std::string Resolve(std::string_view absolute) {
    int links = 0;
    return Resolve(absolute, links);
}

// True when path is folder or lies below it.
bool IsWithin(std::string_view path, std::string_view folder) {
    // Needed on its own: the general test below looks for a slash after the folder's text, and "/"
    // already ends in one.
    if (folder == "/") return true;
    // The slash after the prefix keeps "/home/ssl2" from counting as inside "/home/ssl".
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

// Members are initialised in the order of the class, not of this list. home_links_ must stay
// declared before resolved_home_: it has to be zero before the walk counts into it, and setting it
// later would wipe the count.
RootChecker::RootChecker(std::string_view home)
    : absolute_home_(path::IsAbs(home) ? path::Clean(home) : path::Abs(home).value_or(path::Clean(home))),
      resolved_home_(Resolve(absolute_home_, home_links_)) {
    // The folders are compared by where they really lie, so a data folder that is a link to
    // another disk is protected there too.
    for (std::string_view folder : kHomeFolders) own_folders_.push_back(Resolve(path::Join(resolved_home_, folder)));
}

// The reference points into the map, where it stays valid while other paths are added.
const std::string& RootChecker::resolved(const std::string& absolute) {
    if (auto known = resolved_.find(absolute); known != resolved_.end()) return known->second;
    std::string walked;
    // A path below the home continues from the home's own walk: the same
    // steps the walk from "/" would take, without taking them again.
    if (!resolved_home_.empty() && absolute_home_ != "/" && absolute.size() > absolute_home_.size() &&
        absolute.starts_with(absolute_home_) && absolute[absolute_home_.size()] == '/') {
        // A copy, so each root starts from the links of the home alone. Counting in the member
        // would add up the links of all roots asked before.
        int links = home_links_;
        walked = ResolveFrom(resolved_home_, std::string_view(absolute).substr(absolute_home_.size()), links);
    } else {
        walked = Resolve(absolute);
    }
    return resolved_.emplace(absolute, std::move(walked)).first->second;
}

Status RootChecker::Check(std::string_view root) {
    // Joined as plain text so that ".." remains for the walk to read after each link.
    const std::string given = path::IsAbs(root) ? std::string(root) : absolute_home_ + "/" + std::string(root);
    const std::string cleaned = path::Clean(given);

    auto refuse = [&](std::string_view note) {
        return Fail(Errorf("root {} is not allowed{}: a project's root may not be /, the home or a folder that "
                           "holds it, or lie inside the home's config, runtime, ssl, data, bin or logs folder",
                           Quote(root), note));
    };
    // The web server is given the cleaned text; the file system reads ".."
    // after each link. Both must stay out.
    for (const std::string* text : {&cleaned, &given}) {
        if (text == &given && given == cleaned) break;
        const std::string& candidate = resolved(*text);
        if (candidate.empty()) return refuse(" (it cannot be resolved: too many symbolic links)");
        // The place is named only when it differs from the cleaned text: "data/mysql" behind a
        // link gets the note, "ssl/" does not.
        const std::string note = candidate == cleaned ? "" : fmt::format(" (it resolves to {})", candidate);
        // The arguments run the other way round than below: this asks whether the home lies within
        // the root, which covers the home itself, its parents and "/".
        if (resolved_home_.empty() || IsWithin(resolved_home_, candidate)) return refuse(note);
        for (const std::string& folder : own_folders_) {
            if (!folder.empty() && IsWithin(candidate, folder)) return refuse(note);
        }
    }
    return {};
}

Status CheckRoot(std::string_view home, std::string_view root) { return RootChecker(home).Check(root); }

manifest::Project Spec::project() const {
    // A field left out here would silently take its default in the saved project, so a field added
    // to Spec needs a line here too.
    return {.root = root,
            .host = host,
            .aliases = normalizeHosts(aliases),
            .php = php,
            .node = node,
            .python = python,
            .preset = preset,
            .db = db,
            .rules = rules};
}

// Only the shape is checked, not whether such a version is installed. As digits and dots alone
// pass, a pin such as "../../bin" cannot name a folder elsewhere.
Status validateNodePin(std::string_view pin) {
    if (pin.empty() || IsShortVersion(pin)) return {};
    return Fail(Errorf(R"(invalid Node.js version {} (expected a major like "22" or an exact version like "22.11.0"))",
                       Quote(pin)));
}

Status validatePythonPin(std::string_view pin) {
    if (pin.empty() || IsShortVersion(pin)) return {};
    return Fail(Errorf(R"(invalid Python version {} (expected a version like "3.12"))", Quote(pin)));
}

Status validateRoot(std::string_view name, std::string_view root) {
    // Comes before the early return for absolute roots, so those are held to it as well.
    if (HasControlCharacter(root)) return Fail(Errorf("project {}: invalid root {}", Quote(name), Quote(root)));
    if (path::IsAbs(root)) return {};
    std::string cleaned = path::Clean(root);
    // The cleaned text is what counts: "www/../../x" becomes "../x" and is refused, while a folder
    // named "..x" passes.
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
        return Fail(Errorf("project {}: root {} must name a folder inside the home", Quote(name), Quote(root)));
    }
    return {};
}

std::vector<std::string> normalizeHosts(const std::vector<std::string>& aliases) {
    std::vector<std::string> normalized;
    for (const std::string& alias : aliases) {
        std::string_view text = common::TrimSpace(alias);
        if (text.starts_with("https://")) text.remove_prefix(8);
        if (text.starts_with("http://")) text.remove_prefix(7);
        // The outer TrimSpace removes a space that only reaches the end once the slash or dot
        // behind it is gone, as in "a.test /".
        text = common::TrimSpace(common::TrimRight(common::TrimLeft(text, "/."), "/."));
        std::string lower = common::ToLower(text);
        if (lower.empty() || std::ranges::find(normalized, lower) != normalized.end()) continue;
        normalized.push_back(std::move(lower));
    }
    return normalized;
}

// Both ways give a cleaned path, so the roots www/twin and www/twin/ can be compared as plain
// text.
std::string ProjectFolder(const std::string& manifest_path, const std::string& root) {
    if (path::IsAbs(root)) return path::Clean(root);
    return path::Join(paths::Root(manifest_path), root);
}

Result<bool> ensureProjectRoot(const std::string& manifest_path, const std::string& root) {
    const std::string folder = ProjectFolder(manifest_path, root);
    struct stat info{};
    // A file or a link that leads nowhere also counts as standing there and is left alone.
    if (::lstat(folder.c_str(), &info) == 0) return false;
    // Only a missing path may be created. A file in the place of a parent folder gives another
    // error and is reported.
    if (errno != ENOENT) return Fail(common::LastSystemError("stat " + folder));
    TRY(common::MkdirAll(folder, 0755));
    return true;
}

std::string DefaultPHPVersion() {
    std::vector<std::string> installed = proc::ListInstalledPHP(proc::PHPRoot());
    return installed.empty() ? std::string(kFallbackPHP) : installed.front();
}

std::string DefaultPHPForNewProjects(const Manifest& manifest) {
    return settings::Load(manifest.Path()).EffectivePHP(proc::ListInstalledPHP(proc::PHPRoot()), kFallbackPHP);
}

Result<bool> AddProject(Manifest& manifest, const std::string& name, const Spec& spec) {
    if (manifest.projects.contains(name)) return Fail(Errorf("project {} already exists", Quote(name)));
    TRY(validateNodePin(spec.node));
    TRY(validatePythonPin(spec.python));
    if (!spec.root.empty()) TRY(validateRoot(name, spec.root));
    // The defaults are settled before the locks are taken, and the same filled copy is used for
    // saving and for making the folder.
    Spec filled = spec;
    if (filled.host.empty()) filled.host = name + ".test";
    if (filled.root.empty()) filled.root = "www/" + name;
    if (filled.php.empty()) filled.php = DefaultPHPForNewProjects(manifest);
    TRY(Change(manifest, [&](Manifest& fresh) -> Status {
        // Asked again because another process may have added the name since the caller's copy was
        // read.
        if (fresh.projects.contains(name)) return Fail(Errorf("project {} already exists", Quote(name)));
        fresh.projects[name] = filled.project();
        // Validates the whole manifest with the new project in it, which is how a host already
        // used by another project is found.
        TRY(fresh.Validate());
        return checkRootOf(fresh, name, filled.root);
    }));
    // Reached only once the project is saved, so a failure here leaves the project in the
    // manifest.
    return TRY_WRAP("creating project root", ensureProjectRoot(manifest.Path(), filled.root));
}

Status UpdateProject(Manifest& manifest, const std::string& name, const Spec& spec) {
    if (!manifest.projects.contains(name)) return NotFound(name);
    TRY(validateNodePin(spec.node));
    TRY(validatePythonPin(spec.python));
    return Change(manifest, [&](Manifest& fresh) -> Status {
        auto existing = fresh.projects.find(name);
        if (existing == fresh.projects.end()) return NotFound(name);
        // A root the user typed into the file stays as it is; a new one is checked.
        if (spec.root != existing->second.root) TRY(validateRoot(name, spec.root));
        existing->second = spec.project();
        TRY(fresh.Validate());
        // Whatever led here, the project is only saved with a root that may be served.
        return checkRootOf(fresh, name, spec.root);
    });
}

Status SetProjectDB(Manifest& manifest, const std::string& name, const std::string& db) {
    auto current = manifest.projects.find(name);
    if (current == manifest.projects.end()) return NotFound(name);
    if (current->second.db == db) return {};
    return Change(manifest, [&](Manifest& fresh) -> Status {
        auto existing = fresh.projects.find(name);
        if (existing == fresh.projects.end()) return NotFound(name);
        // The root is untouched and not checked again; Validate refuses a database name with other
        // characters than letters, digits and underscore.
        existing->second.db = db;
        return fresh.Validate();
    });
}

Status RemoveProject(Manifest& manifest, const std::string& name) {
    if (!manifest.projects.contains(name)) return NotFound(name);
    return Change(manifest, [&](Manifest& fresh) -> Status {
        // Nothing erased means that another writer removed the project first; the error keeps the
        // file from being written.
        if (fresh.projects.erase(name) == 0) return NotFound(name);
        return {};
    });
}

// Mirrors the conditions under which DetectNewProjects adds a folder, so a change to one needs the
// same change in the other.
std::optional<std::string> ReAddedFolder(const Manifest& manifest, const std::string& name) {
    auto project = manifest.projects.find(name);
    if (project == manifest.projects.end() || manifest.Path().empty()) return std::nullopt;
    const std::string www = path::Clean(paths::WWW(manifest.Path()));
    const std::string folder = ProjectFolder(manifest.Path(), project->second.root);
    const std::string element = path::Base(folder);
    // Only a direct child of www counts: for www/a/deep the parent is www/a, so the scan, which
    // lists one level, would not find it.
    if (path::Dir(folder) != www || element.starts_with(".") || element == "/" || element == "..") return std::nullopt;
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    for (const auto& [other_name, other] : manifest.projects) {
        if (other_name == name) continue;
        // Either case stops the scan from adding the folder: a project still named like it makes
        // it report a problem, and a root still pointing there makes it skip the folder.
        if (other_name == element || ProjectFolder(manifest.Path(), other.root) == folder) return std::nullopt;
    }
    return folder;
}

Result<Detected> DetectNewProjects(Manifest& manifest) {
    const std::string www = paths::WWW(manifest.Path());
    auto entries = ListFolder(www);
    if (!entries) {
        if (common::IsNotExist(entries.error())) return Detected{};
        return Fail(entries.error());
    }
    const std::string home = paths::Root(manifest.Path());
    // Held in both forms so that a folder is recognised whether its project has a relative or an
    // absolute root.
    std::set<std::string> roots;  // relative roots cleaned, and every project's folder
    for (const auto& [name, project] : manifest.projects) {
        roots.insert(path::Clean(project.root));
        roots.insert(ProjectFolder(manifest.Path(), project.root));
    }
    Detected detected;
    for (const auto& [name, is_folder] : *entries) {
        if (!is_folder || name.starts_with(".")) continue;
        const std::string root = "www/" + name;
        if (roots.contains(path::Clean(root)) || roots.contains(path::Join(home, root))) continue;
        if (manifest.projects.contains(name)) {
            detected.problems.push_back(
                fmt::format("{}: a project named {} already exists with a different root", name, Quote(name)));
            continue;
        }
        // A success replaces manifest and with it the map of projects, which is why the loop runs
        // over the listing. A failure is noted and the next folder still gets its turn.
        auto added = AddProject(manifest, name, Spec{});
        if (!added) {
            detected.problems.push_back(fmt::format("{}: {}", name, added.error().Message()));
            continue;
        }
        detected.added.push_back(name);
    }
    return detected;
}

}  // namespace tamberlode::projects
