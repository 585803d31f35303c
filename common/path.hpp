// Lexical path helpers: no file system access except Abs (working folder).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::path {

// Shortest equivalent path: "." for empty, no "//", no ".", ".." resolved
// lexically ("/.." is "/"), no trailing slash except the root.
std::string Clean(std::string_view path);
// Joins non-empty elements with "/" and cleans. An absolute right side does
// not drop the left: Join("/a", "/b") is "/a/b". All empty gives "".
std::string Join(std::initializer_list<std::string_view> elements);
template <typename... Parts>
std::string Join(const Parts&... parts) {
    return Join({std::string_view(parts)...});
}
// Everything but the last element, cleaned: Dir("a.yaml") is ".", Dir("/c.yaml") is "/".
std::string Dir(std::string_view path);
// Last element without trailing slashes: Base("") is ".", Base("/") is "/".
std::string Base(std::string_view path);
// Extension of the last element including the dot, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Absolute and cleaned, against the working folder when relative.
Result<std::string> Abs(std::string_view path);

}  // namespace common::path
