// Internals shared by the php.ini operations: marker blocks, the directive
// pattern, extension lines, and the locked, atomic reading and writing of one
// php.ini. Not part of the package's contract.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::phpconf::detail {

struct Markers {
    std::string_view begin;
    std::string_view end;
};

inline constexpr Markers kMySQLSocketBlock{"; Tamberlode managed MySQL socket", "; Tamberlode managed MySQL socket end"};
inline constexpr Markers kOPcacheBlock{"; Tamberlode managed opcache", "; Tamberlode managed opcache end"};
inline constexpr Markers kTLSBlock{"; Tamberlode managed TLS", "; Tamberlode managed TLS end"};
inline constexpr Markers kXdebugBlock{"; Tamberlode managed xdebug", "; Tamberlode managed xdebug end"};
inline constexpr Markers kExtensionsBlock{"; Tamberlode managed extensions", "; Tamberlode managed extensions end"};
inline constexpr Markers kExtensionListBlock{"; Tamberlode extension list", "; Tamberlode extension list end"};
inline constexpr std::string_view kSettingsMarker = "; Tamberlode managed settings";
// The common start of every "managed" marker: the extension list goes before
// whichever of those blocks comes first.
inline constexpr std::string_view kAnyManagedMarker = "; Tamberlode managed";

// ---- Blocks -------------------------------------------------------------------
// A marker is found by a plain search (the first occurrence counts); one that
// stands mid-line is taken to start at the beginning of its line. A block
// starts at the first begin marker that is not part of an end marker (a
// stray end marker left above the block does not start it).

// Where the marker's line starts, npos when the marker does not occur.
size_t LocateMarker(std::string_view text, std::string_view marker);
// Cuts the block from its marker's line through its end marker and the one
// line feed after it; unchanged when either marker is missing.
std::string StripBlock(std::string_view text, const Markers& markers);
// From the marker's line up to the end marker; nothing when either is missing.
std::optional<std::string_view> FindBlock(std::string_view text, const Markers& markers);
// Puts block right before the line of the first marker of before that occurs
// (tried in the list's order), else appends it.
std::string InsertBlock(std::string_view text, std::string_view block, std::initializer_list<std::string_view> before);
// Appends block, adding a line feed first to a non-empty text without one.
std::string AppendBlock(std::string_view text, std::string_view block);

// ---- Lines and directives -------------------------------------------------------

// Rewrites each line (split on '\n') for which edit returns a replacement.
std::string EditLines(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& edit);
// Calls visit on each line until it returns true.
void ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit);

// The value of line when it is an active directive of key: blanks or tabs, the
// key exactly, blanks or tabs, "=", the value trimmed of white space.
std::optional<std::string_view> DirectiveValue(std::string_view line, std::string_view key);
bool HasActiveDirective(std::string_view text, std::string_view key);
std::optional<std::string> FirstDirectiveValue(std::string_view text, std::string_view key);
// "; " in front of every active directive of key.
std::string CommentOutDirective(std::string_view text, std::string_view key);
// "; " in front of every active "xdebug.<letters or _> =" line.
std::string CommentOutXdebugDirectives(std::string_view text);
// "<key> = "<value>"" lines between the block's markers.
std::string QuotedBlock(const Markers& markers, std::initializer_list<std::string_view> keys, std::string_view value);

// ---- Extension lines -------------------------------------------------------------

struct ExtensionLine {
    std::string name;
    bool zend = false;
    bool commented = false;
};

// An extension or zend_extension line, commented or not, whose value names an
// extension rather than a path.
std::optional<ExtensionLine> ParseExtensionLine(std::string_view line);
// The extension a file of an extension folder holds (intl.so, php_intl.dll
// give intl); empty when it is no extension file.
std::string ExtensionFileName(std::string_view file_name);
// The extensions whose files lie in folder (not sub-folders), named as
// ExtensionFileName gives them; nothing when the folder is empty or cannot be
// read.
std::vector<std::string> ExtensionFilesIn(const std::string& folder);
// ^[a-z0-9_]+$: the only names written into a php.ini.
bool IsValidExtensionName(std::string_view name);
bool HasLineBreak(std::string_view text);

// ---- The file ---------------------------------------------------------------------

// The process-wide lock of one php.ini path (recursive, so an operation may
// call another on the same file).
std::recursive_mutex& IniMutex(const std::string& ini);
// The text; empty when missing. Other failures: "reading <path>: <cause>".
common::Result<std::string> ReadIni(const std::string& ini);
// Replaces the file atomically, keeping its mode (0644 when new) and writing
// through a symbolic link to its target; creates the folder (0755). Errors as
// the system reports them.
common::Status WriteIni(const std::string& ini, std::string_view text);
// WriteIni with failures as "writing <path>: <cause>".
common::Status WriteIniOrExplain(const std::string& ini, std::string_view text);

}  // namespace tamberlode::phpconf::detail
