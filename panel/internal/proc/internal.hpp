// Helpers shared by the process model and the locations; not part of the
// package's contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::proc::internal {

struct FolderEntry {
    std::string name;
    bool directory = false;  // a real folder, not a link to one
};

// The entries of folder sorted by name, without "." and "..".
// Only the entries whose names start with prefix are kept (a folder of
// programs holds thousands of names, of which a scan wants a handful).
common::Result<std::vector<FolderEntry>> ReadFolder(std::string_view folder, std::string_view prefix = {});

// True when path exists, following links (a dangling link does not exist).
bool StatExists(const std::string& path);

// The target a symbolic link holds, as written in the link.
common::Result<std::string> ReadLink(const std::string& link);

// The absolute path with every link resolved; nothing when it does not resolve.
std::optional<std::string> RealPath(const std::string& path);

// The value of an environment variable, "" when unset.
std::string Getenv(const char* name);

}  // namespace tamberlode::proc::internal
