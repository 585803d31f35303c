// Editing settings.json from the settings form without disturbing the rest of
// the user's file: members are read as raw text and only the changed ones are
// rewritten.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quilloven::server {

// One member of a JSON object as it stands in its text: the decoded key and
// the value's raw bytes.
struct RawMember {
    std::string key;
    std::string value;
};

// The members of a JSON object text in document order, duplicates included,
// each value exactly as written (inner spaces and line breaks kept). Text
// after the closing brace is not looked at. Fails with "not a JSON object"
// when the first token is not "{" (or there is none), else with the reading
// error.
common::Result<std::vector<RawMember>> ReadRawMembers(std::string_view text);

// Valid JSON text re-indented: each element of an object or array on its own
// line starting with prefix plus indent per nesting level, ": " after keys,
// "{}" and "[]" for empty ones; tokens are kept byte for byte.
common::Result<std::string> IndentJSON(std::string_view value, std::string_view prefix, std::string_view indent);

// The new settings.json bytes: the file's members in order with the changed
// values replaced, new keys appended in ascending byte order, two-space
// indented (see mergeJSON in the form's save). An empty or blank file counts
// as an empty object. `changes` holds raw JSON values; a later duplicate key
// wins.
common::Result<std::string> MergeJSON(std::string_view file, const std::vector<RawMember>& changes);

// A JSON string literal for text, with <, > and & escaped as the program's
// JSON writer does.
std::string QuoteJSON(std::string_view text);
// DumpJson's compact text with <, > and & escaped (they only occur inside
// strings, so the text stays valid).
std::string EscapeHTMLInJSON(std::string text);

// The file a save of path replaces: path itself, or, when path is a symbolic
// link (a settings.json kept with the user's other dotfiles, say), the file
// the link leads to, so the link stays a link. A loop of links is an error.
common::Result<std::string> WriteTarget(const std::string& path);

// Replaces the file atomically: a temporary ".<name>.tmp-*" file in the
// folder of WriteTarget(path), synced, renamed over it; the result is mode
// 0600. On failure the temporary file is removed and the old file stays.
common::Status WriteFileAtomic(const std::string& path, std::string_view bytes);

// Removes the temporary files that saves of path killed midway left beside
// its target. Only a writer that no other save of the file can run beside
// calls it.
void RemoveLeftoverTemporaries(const std::string& path);

}  // namespace quilloven::server
