// Font files the page may use without the system knowing them: listing the
// fonts folders and reading each file's family, weight and style.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quilloven::fonts {

// One font file as the page sees it.
struct Face {
    std::string family;
    std::string weight = "400";  // CSS weight, or "min max" of a variable font's weight axis
    std::string style = "normal";  // "normal" or "italic"
    std::string file;              // the bare file name
};
common::Json ToJson(const Face& face);

// A file readable at arbitrary offsets: fills buffer from offset and returns
// how many bytes were read (fewer only at the end of the file).
class Reader {
public:
    virtual ~Reader() = default;
    virtual common::Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) = 0;
};

// Bytes in memory as a Reader (tests, and tables already read).
class MemoryReader : public Reader {
public:
    explicit MemoryReader(std::string_view data) : data_(data) {}
    common::Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) override;

private:
    std::string_view data_;
};

// ".ttf", ".otf", ".woff", ".woff2" (the extension in lower case).
bool IsFontFile(std::string_view name);

// The faces of every font file in the folders, in folder order then name
// order; a name seen before (without regard to case) is skipped.
std::vector<Face> Scan(const std::vector<std::string>& folders);
// The family, weight and style of a TrueType or OpenType file (file left empty).
common::Result<Face> Parse(Reader& reader);
// The face of a file: parsed, else guessed from its name. Never fails.
Face Describe(const std::string& path);
// A face guessed from a file name ("Foo-BoldItalic.ttf").
Face FromFileName(std::string_view name);
// Name id to text from the bytes of a "name" table.
std::map<int, std::string> ParseNames(std::string_view table);
// The usable weight axis of an "fvar" table: minimum and maximum.
std::optional<std::pair<int, int>> WeightAxis(std::string_view table);
// True when path exists and is a folder.
bool IsDir(const std::string& path);

}  // namespace quilloven::fonts
