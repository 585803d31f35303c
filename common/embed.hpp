// Files built into the program (see tl_embed in cmake/Embed.cmake): a table
// of names (paths relative to the embedded folder, "/"-separated, sorted) and
// their bytes.
#pragma once

#include <span>
#include <string_view>

namespace common {

struct EmbeddedFile {
    std::string_view name;
    std::string_view data;
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

// The file of that name, or nullptr.
inline const EmbeddedFile* FindEmbeddedFile(EmbeddedFiles files, std::string_view name) {
    for (const auto& file : files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

}  // namespace common
