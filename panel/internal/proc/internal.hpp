// Helpers shared by the process model and the locations; not part of the
// package's contract.
#pragma once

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
common::Result<std::vector<FolderEntry>> ReadFolder(std::string_view folder);

// True when path exists, following links (a dangling link does not exist).
bool StatExists(const std::string& path);

// The value of an environment variable, "" when unset.
std::string Getenv(const char* name);

}  // namespace tamberlode::proc::internal
