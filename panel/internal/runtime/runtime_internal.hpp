// Helpers shared by the installers of this package (not its contract).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime::internal {

// A hidden folder beside a component's root ("<parent>/.<name>.new-XXXXXX")
// where a new install is unpacked and checked before it is moved into the
// root; removed with what is left in it when destroyed.
class Staging {
public:
    static common::Result<Staging> Beside(const std::string& root);
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    Staging(const Staging&) = delete;
    ~Staging();

    const std::string& path() const { return path_; }

private:
    explicit Staging(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Moves every entry of from into to (created when missing) by renames:
// files and links replace what is there, folders are merged, a folder and a
// file of one name swap. Entries of to that from lacks stay.
common::Status MoveInto(const std::string& from, const std::string& to);

// Removes a tree without following links; errors are ignored.
void RemoveTree(const std::string& path);

// Writes data to folder/name (mode 0755) through a temporary file and a
// rename, so a running program of that name is replaced, never rewritten.
common::Status WriteExecutable(const std::string& path, std::string_view data);

void Report(const Progress& progress, std::string_view line);

// The entry names of a folder, "." and ".." left out, in lexical order.
common::Result<std::vector<std::string>> SortedNames(const std::string& folder);

// A release tag without one leading "v".
std::string TagVersion(std::string_view tag);

}  // namespace tamberlode::runtime::internal
