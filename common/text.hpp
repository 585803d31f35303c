// Small text helpers in the shape the programs' messages and files use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control characters and DEL as \xNN, invalid UTF-8 bytes as \xNN,
// U+2028/U+2029 and other non-printing runes as \uNNNN. Printable UTF-8 stays.
std::string Quote(std::string_view text);
// Text in single quotes for a POSIX shell, each quote inside written as '\''.
std::string ShellQuote(std::string_view text);

// Duration text: "0s", "1.5µs", "15ms", "1.5s", "1m2.5s", "10m0s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// RFC 3339 with seconds, e.g. "2026-12-17T00:52:12Z" (UTC) or
// "2026-12-17T01:52:12+01:00" (local zone).
std::string FormatRFC3339(std::chrono::system_clock::time_point time, bool utc = true);
// Local "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalDateTime(std::chrono::system_clock::time_point time);

std::string_view TrimSpace(std::string_view text);
std::string_view TrimRight(std::string_view text, std::string_view characters);
std::string_view TrimLeft(std::string_view text, std::string_view characters);
std::vector<std::string> Split(std::string_view text, char separator);
// The words of text: runs of characters between ASCII white space.
std::vector<std::string> Fields(std::string_view text);
// Splits on '\n', dropping one trailing '\r' per line; a final empty line
// after the last '\n' is not returned.
std::vector<std::string> SplitLines(std::string_view text);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view left, std::string_view right);

// Orders two dotted version texts: both are split at every "." and compared
// part by part from the left as decimal integers (an optional sign allowed);
// a missing part, or one that is not such an integer, counts as 0. Negative,
// zero or positive, so "8.4" equals "8.4.0" and "8.10" is newer than "8.9".
int CompareVersions(std::string_view left, std::string_view right);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ToValidUTF8(std::string_view text);
bool IsValidUTF8(std::string_view text);
// Appends the UTF-8 form of a code point (up to U+10FFFF; the caller checks).
void AppendUTF8(std::string& out, char32_t rune);

}  // namespace common
