// Pieces shared by the model and the storage code of the manifest package.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/yaml.hpp"

namespace tamberlode::manifest {

// Reaches the private state of a Manifest from inside the package.
struct Access {
    static std::string& Path(Manifest& manifest) { return manifest.path_; }
    static std::map<std::string, std::string>& Sections(Manifest& manifest) { return manifest.sections_; }
};

// The top-level keys of the typed model.
bool IsTypedKey(std::string_view key);

// The typed part and the sections (as YAML text) of a parsed document. An
// empty document is a manifest without projects. Errors are the cause only
// (the caller adds "parsing manifest: ").
common::Result<Manifest> Decode(const yaml::Document& document);
// How Encode writes what a change left alone.
struct EncodeOptions {
    // The typed part as read: a typed key whose value did not change keeps
    // the bytes it had in the file.
    const Manifest* original = nullptr;
    // Copy the bytes of unchanged entries (comments included) from the text
    // the document was parsed from, when its layout allows.
    bool copy_unchanged = true;
    // Emit sections in block style (else in the style they were read with).
    bool block = true;
    // Write literal and folded scalars of emitted sections double-quoted.
    bool quote_blocks = false;
};

// The whole manifest text: the typed keys from typed in their fixed order,
// then the sections of document (every non-typed top-level key) in ascending
// key order.
common::Result<std::string> Encode(const Manifest& typed, const yaml::Document& document,
                                   const EncodeOptions& options = {});
// Encode, checked: the text must parse back to typed and to the sections of
// document. When the copied or emitted form does not, the plainer forms are
// tried (no copies, the styles as read, block scalars quoted); when none
// does, the
// error says why.
common::Result<std::string> EncodeChecked(const Manifest& typed, const yaml::Document& document,
                                          const Manifest* original);

// Makes text, just written to path by this process, the kept copy LoadKept
// hands out while the file stays as written.
void Remember(const std::string& path, std::string text);

// Makes LoadKept take file times only to the step given (1 ns by default),
// as a file system with a coarse clock stamps them.
void SetStampStepForTesting(long long nanoseconds);

// Runs the migration of legacy settings files once per process for path.
void MigrateOnce(const std::string& path);

// Writes an empty manifest under the manifest locks, unless a file stands at
// path by then: another process may have created (and filled) it since the
// caller looked.
common::Status CreateIfMissing(const std::string& path);

}  // namespace tamberlode::manifest
