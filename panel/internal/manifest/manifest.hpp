// The manifest tamberlode.yaml: the one source of truth of the stack.
//
// Every operation loads it afresh (Load / LoadOrInit), works on the in-memory
// Manifest and writes changes back through one locked read-modify-write step:
// Save replaces the typed part (projects, php_workers, php); ReadSection and
// WriteSection reach the free-form sections (every other top-level key) by key
// path, exchanging JSON-shaped values. Writers never disturb each other's
// sections: each write re-reads the file under the locks.
//
// Lock order, outermost first: the creation mutex of LoadOrInit, the migration
// mutex, the update mutex, the file lock on runtime/manifest.lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::manifest {

// Worker counts: 0 is unset, 1 to kMaxWorkers are counts.
inline constexpr int kMaxWorkers = 16;
// The worker count when nothing is set.
inline constexpr int kDefaultWorkers = 4;

// Web-server rules of a WordPress project. All optional; written only when set.
struct Rules {
    bool wp_rocket = false;                // wp-rocket
    bool imagify_webp = false;             // imagify-webp
    std::string uploads_proxy;             // uploads-proxy: scheme and host only
    std::string uploads_proxy_user;        // uploads-proxy-user: no ":"
    std::string uploads_proxy_password;    // uploads-proxy-password

    // True when any field differs from its zero value.
    bool IsSet() const;
    bool operator==(const Rules&) const = default;
};

// One site; the key of the projects mapping is its name.
struct Project {
    std::string root;                  // project folder, relative to the home (or absolute)
    std::string host;                  // main host name
    std::vector<std::string> aliases;  // further host names
    std::string php;                   // branch "8.4" or exact version "8.4.2"
    std::string node;                  // Node.js pin: "", "22" or "22.11.0"
    std::string python;                // Python version folder name
    std::string preset;                // "", "wordpress", "laravel" or "plain"
    std::string db;                    // database name
    Rules rules;

    // The host followed by the aliases in their order (the host even when empty).
    std::vector<std::string> Hosts() const;
    bool operator==(const Project&) const = default;
};

// Settings of one PHP version (an entry under php).
struct PHPVersionConfig {
    int workers = 0;  // 0 = use php_workers
    bool operator==(const PHPVersionConfig&) const = default;
};

// The folder the web server serves for a project: its root, joined with
// "public" for the preset "laravel"; a relative root joined under home (the
// home folder of the manifest's path), or left as it stands when home is
// empty (a manifest without a path).
std::string DocumentRoot(std::string_view home, const Project& project);

// A path of keys into the free-form sections: the first names a top-level
// key, each further one a key inside the mapping reached so far.
using KeyPath = std::vector<std::string>;

class Manifest {
public:
    std::map<std::string, Project> projects;        // projects
    int php_workers = 0;                            // php_workers: default worker count
    std::map<std::string, PHPVersionConfig> php;    // php: PHP version → settings

    // The first failure in a fixed order (worker counts, PHP version keys,
    // then each project by name), or success. Changes nothing.
    common::Status Validate() const;
    // Project names in ascending byte order.
    std::vector<std::string> SortedNames() const;
    // workers of the php entry named exactly version when above 0, else
    // php_workers when above 0, else kDefaultWorkers.
    int WorkersFor(std::string_view version) const;
    // The path the manifest was loaded from or last saved to.
    const std::string& Path() const { return path_; }
    // The free-form sections as last read from disk: top-level key → the
    // YAML text of its value. Informational; change them with WriteSection.
    const std::map<std::string, std::string>& Sections() const { return sections_; }

    // Writes the typed part to path (or to Path() when path is empty) under
    // the manifest locks, keeping every section on disk; afterwards Sections()
    // equals the sections on disk and Path() is the target. Does not validate.
    common::Status Save(const std::string& path = {});

private:
    friend struct Access;
    std::string path_;
    std::map<std::string, std::string> sections_;
};

// Reads, parses and validates the manifest at path (after the once-per-process
// migration of legacy settings files). An empty file has no projects. Errors:
// "no manifest found at <path> — run `tamberlode add <name>` to create one",
// "reading manifest: …", "parsing manifest: …", or the Validate error. Takes
// no lock.
common::Result<Manifest> Load(const std::string& path);
// Load without the migration: reads the file and nothing else, writes nothing
// (for the elevated hosts task, which runs as root on a user's file).
common::Result<Manifest> LoadWithoutMigration(const std::string& path);
// Load, creating an empty manifest (and the runtime folder) first when the
// file does not exist; never overwrites an existing file. Creation failure:
// "creating empty manifest at <path>: …".
common::Result<Manifest> LoadOrInit(const std::string& path);

// LoadOrInit for callers that poll: the manifest as last read by this process
// (or last written by it), read and parsed again only when the file changed.
// The file counts as changed when its device, inode, size, modification or
// change time (nanoseconds) differ from when it was read; within a short
// while of its last change its bytes are compared with the kept text too, as
// the file system's clock may give two writes the same times. The copy is
// shared and never changes; a caller that changes it takes its own copy.
// Errors as for LoadOrInit; a failed read keeps nothing.
common::Result<std::shared_ptr<const Manifest>> LoadKept(const std::string& path);

// The locked read-modify-write step: takes the update mutex and the file lock,
// re-reads the manifest (a missing file starts empty), hands its typed part to
// change and writes the result atomically; the sections on disk are carried
// through untouched. An error from change is returned as it is and nothing is
// written. Errors: "locking manifest: …", "reading manifest: …",
// "parsing manifest: …", "encoding manifest: …",
// "creating manifest directory: …", "writing manifest: …".
common::Status Update(const std::string& path, const std::function<common::Status(Manifest& fresh)>& change);

// The outcome of ReadSection: found tells whether a node exists at the key
// path; error is set when the manifest could not be read or parsed (found is
// then false) or when the node could not be converted or decoded (found true).
struct SectionRead {
    bool found = false;
    std::optional<common::Error> error;
};

// Reads the section at keys without any lock and hands its JSON form to
// decode. A missing manifest, a missing key or a path through a non-mapping is
// found = false with no error, and decode is not called.
SectionRead ReadSection(const std::string& path, const KeyPath& keys,
                        const std::function<common::Status(const common::Json&)>& decode);
// As above, replacing target with the section's JSON form when found.
SectionRead ReadSection(const std::string& path, common::Json& target, const KeyPath& keys);
// ReadSection over the sections of a manifest already loaded (as they were
// read then), without reading the file again. A section that does not stand
// alone (an alias of an anchor outside it) is an error.
SectionRead ReadSection(const Manifest& manifest, const KeyPath& keys,
                        const std::function<common::Status(const common::Json&)>& decode);

// Stores value at keys (mapping keys in ascending order, texts that would read
// back as another type quoted), creating intermediate mappings and replacing
// intermediate values that are not mappings. A null value deletes the key; a
// mapping left empty by the deletion goes too, up to the top-level section.
// The first key must not be one of the typed keys projects, php_workers, php.
common::Status WriteSection(const std::string& path, const common::Json& value, const KeyPath& keys);

// The locked read-modify-write of one section: change gets the section's JSON
// form (null when missing) and returns whether it changed it; only then is the
// manifest written (null removes the section). Errors as for WriteSection, or
// change's own error (nothing written).
common::Status UpdateSection(const std::string& path, const KeyPath& keys,
                             const std::function<common::Result<bool>(common::Json& value)>& change);

// Where migration reports go (one line each, without a line feed). By default
// they are written to standard error with the local date and time.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tamberlode::manifest
