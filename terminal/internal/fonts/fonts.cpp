/*
 * Turns font folders into a list of faces. Scan picks the files, and Describe guesses a face from
 * the name, then lets Parse replace the guess if the file can be read. Parse goes from the 12-byte
 * header to the table directory and from there to the "name", "OS/2" and "fvar" tables, all
 * through a Reader, so files and memory share one path. Numbers from the file are checked against
 * the bytes at hand before they are used as offsets.
 */
#include "fonts/fonts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace quilloven::fonts {
namespace {

// ReadExact allocates the full size before it reads, so without this limit a damaged record could
// ask for almost 4 GiB.
constexpr uint32_t kMaxTable = 4 << 20;  // 4 MiB

// Big-endian numbers at an offset; every caller checks the bounds first.
uint16_t U16(std::string_view data, size_t offset) {
    return static_cast<uint16_t>((static_cast<unsigned char>(data[offset]) << 8) |
                                 static_cast<unsigned char>(data[offset + 1]));
}
uint32_t U32(std::string_view data, size_t offset) {
    return (static_cast<uint32_t>(U16(data, offset)) << 16) | U16(data, offset + 2);
}

// Reads exactly size bytes at offset; a short read is an error.
common::Result<std::string> ReadExact(Reader& reader, uint64_t offset, size_t size) {
    std::string buffer(size, '\0');
    size_t count = TRY(reader.ReadAt(std::span<char>(buffer.data(), buffer.size()), offset));
    if (count < size) return common::Fail(common::Error("unexpected EOF"));
    return buffer;
}

// Loops because pread may return fewer bytes than asked for: an interrupted call is repeated, and
// only a count of 0, the end of the file, gives a short total.
class FileReader : public Reader {
public:
    explicit FileReader(int descriptor) : descriptor_(descriptor) {}
    common::Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) override {
        size_t total = 0;
        while (total < buffer.size()) {
            ssize_t count = ::pread(descriptor_.Get(), buffer.data() + total, buffer.size() - total,
                                    static_cast<off_t>(offset + total));
            if (count < 0) {
                if (errno == EINTR) continue;
                return common::Fail(common::LastSystemError("read"));
            }
            if (count == 0) break;
            total += static_cast<size_t>(count);
        }
        return total;
    }

private:
    common::Descriptor descriptor_;
};

// Joins surrogate pairs and turns a lone surrogate into U+FFFD, so the result is valid UTF-8. An
// odd last byte is ignored.
std::string DecodeUTF16BE(std::string_view bytes) {
    std::string out;
    size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = U16(bytes, i * 2);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
            uint32_t low = U16(bytes, (i + 1) * 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                common::AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half, which the loop would otherwise take for a lone surrogate.
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
        common::AppendUTF8(out, unit);
    }
    return out;
}

// A name of nothing but spaces counts as missing and falls through to the second id. The view
// points into names, which must outlive it.
std::string_view FirstNonEmpty(const std::map<int, std::string>& names, int first, int second) {
    for (int id : {first, second}) {
        if (auto found = names.find(id); found != names.end()) {
            std::string_view trimmed = common::TrimSpace(found->second);
            if (!trimmed.empty()) return trimmed;
        }
    }
    return {};
}

}  // namespace

common::Json ToJson(const Face& face) {
    common::Json record = common::Json::object();
    record["family"] = face.family;
    record["weight"] = face.weight;
    record["style"] = face.style;
    record["file"] = face.file;
    return record;
}

common::Result<size_t> MemoryReader::ReadAt(std::span<char> buffer, uint64_t offset) {
    // Also keeps the subtraction below from wrapping around.
    if (offset >= data_.size()) return 0;
    size_t count = std::min<uint64_t>(buffer.size(), data_.size() - offset);
    std::copy_n(data_.data() + offset, count, buffer.data());
    return count;
}

bool IsFontFile(std::string_view name) {
    std::string extension = common::ToLower(common::path::Ext(name));
    return extension == ".ttf" || extension == ".otf" || extension == ".woff" || extension == ".woff2";
}

bool IsDir(const std::string& path) { return common::IsDir(path); }

// The family ends at the first dash, but style and weight are sought in the whole stem without
// regard to case. "Foo-BoldItalic.ttf" gives family Foo, weight 700 and italic.
Face FromFileName(std::string_view name) {
    std::string_view stem = name.substr(0, name.size() - common::path::Ext(name).size());
    size_t dash = stem.find('-');
    std::string family(stem.substr(0, dash));
    std::string rest = dash == std::string_view::npos ? "" : std::string(stem.substr(dash + 1));
    Face face;
    face.file = std::string(name);
    std::string search = common::ToLower(rest + family);
    if (search.find("italic") != std::string::npos) {
        face.style = "italic";
        // Cuts the ending only in this spelling, so MyFontItalic becomes MyFont. "Bold" in a
        // family is never cut.
        if (family.size() >= 6 && family.ends_with("Italic")) family.resize(family.size() - 6);
    }
    if (search.find("bold") != std::string::npos) face.weight = "700";
    face.family = family;
    return face;
}

// Reads a 6-byte header, then 12-byte records whose text offsets count from the storage area.
// Windows English names overwrite, Macintosh ones only fill a gap, so the former win in either
// order.
std::map<int, std::string> ParseNames(std::string_view table) {
    std::map<int, std::string> names;
    if (table.size() < 6) return names;
    size_t count = U16(table, 2);
    size_t storage = U16(table, 4);
    for (size_t i = 0; i < count; ++i) {
        size_t record = 6 + 12 * i;
        // The count may claim more records than the table holds; those before the cut are still
        // used.
        if (record + 12 > table.size()) break;
        int platform = U16(table, record);
        int encoding = U16(table, record + 2);
        int language = U16(table, record + 4);
        int id = U16(table, record + 6);
        size_t length = U16(table, record + 8);
        size_t start = storage + U16(table, record + 10);
        // Text outside the table costs only this record. The sums cannot overflow, as each term is
        // a 16-bit number.
        if (start + length > table.size()) continue;
        std::string_view text = table.substr(start, length);
        if (platform == 3 && (encoding == 1 || encoding == 10) && language == 0x0409) {
            names[id] = DecodeUTF16BE(text);
        } else if (platform == 1 && encoding == 0 && language == 0) {
            names.try_emplace(id, std::string(text));
        }
    }
    return names;
}

std::optional<std::pair<int, int>> WeightAxis(std::string_view table) {
    if (table.size() < 16) return std::nullopt;
    size_t offset = U16(table, 4);
    size_t count = U16(table, 8);
    size_t size = U16(table, 10);
    for (size_t i = 0; i < count; ++i) {
        size_t start = offset + i * size;
        // The stride comes from the table, but 20 bytes from each start must exist, whatever size
        // it states.
        if (table.size() < start + 20) break;
        if (table.substr(start, 4) != "wght") continue;
        // 16.16 fixed point, rounded down.
        int minimum = static_cast<int32_t>(U32(table, start + 4)) >> 16;
        int maximum = static_cast<int32_t>(U32(table, start + 12)) >> 16;
        // An axis such as 0 to 700 is passed over, and the weight from "OS/2" then stands.
        if (minimum > 0 && maximum <= 1000 && maximum >= minimum) return std::make_pair(minimum, maximum);
    }
    return std::nullopt;
}

// Only a bad header, a cut directory or a missing family name is an error; the other tables merely
// refine the default of weight 400, normal.
common::Result<Face> Parse(Reader& reader) {
    std::string header = TRY(ReadExact(reader, 0, 12));
    std::string_view magic = std::string_view(header).substr(0, 4);
    if (magic != std::string_view("\x00\x01\x00\x00", 4) && magic != "OTTO" && magic != "true") {
        return common::Fail(common::Error("fonts: not a TrueType/OpenType font"));
    }
    size_t count = U16(header, 4);
    // At most 65535 * 16 bytes, just under 1 MiB, so no further limit is needed.
    std::string directory = TRY(ReadExact(reader, 12, count * 16));
    std::map<std::string, std::pair<uint32_t, uint32_t>> tables;
    for (size_t i = 0; i < count; ++i) {
        std::string_view record = std::string_view(directory).substr(i * 16, 16);
        // Offset and length of the table; a repeated tag keeps its last record.
        tables[std::string(record.substr(0, 4))] = {U32(record, 8), U32(record, 12)};
    }
    // A table that is absent, too large or cut off becomes "", which the readers below treat as
    // having no data.
    auto table = [&](const std::string& tag) -> std::string {
        auto found = tables.find(tag);
        if (found == tables.end() || found->second.second > kMaxTable) return "";
        auto bytes = ReadExact(reader, found->second.first, found->second.second);
        return bytes ? std::move(*bytes) : "";
    };

    auto names = ParseNames(table("name"));
    // Id 16, the typographic family, goes before the older id 1; ids 17 and 2 are the matching
    // pair for the subfamily.
    std::string_view family = FirstNonEmpty(names, 16, 1);
    if (family.empty()) return common::Fail(common::Error("fonts: no family name"));
    Face face;
    face.family = std::string(family);
    std::string subfamily = common::ToLower(FirstNonEmpty(names, 17, 2));

    std::string os2 = table("OS/2");
    // The last field read is the 16-bit word at 62, so 64 bytes are required.
    if (os2.size() >= 64) {
        int weight = U16(os2, 4);
        if (weight >= 1 && weight <= 1000) face.weight = std::to_string(weight);
        if (U16(os2, 62) & 1) face.style = "italic";
    }
    if (subfamily.find("italic") != std::string::npos) face.style = "italic";
    // Comes last so that a variable font's range, say "200 700", replaces the single weight.
    if (auto axis = WeightAxis(table("fvar"))) face.weight = fmt::format("{} {}", axis->first, axis->second);
    return face;
}

Face Describe(const std::string& path) {
    Face guess = FromFileName(common::path::Base(path));
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return guess;
    FileReader reader(descriptor);
    auto parsed = Parse(reader);
    if (!parsed) return guess;
    // Parse knows no file name and leaves the field empty.
    parsed->file = guess.file;
    return *parsed;
}

std::vector<Face> Scan(const std::vector<std::string>& folders) {
    std::vector<Face> faces;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) continue;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(listing);
        // readdir gives no fixed order. The comparison is by bytes, so "Zed" sorts before "abc".
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string path = common::path::Join(folder, name);
            if (common::IsDir(path) || !IsFontFile(name)) continue;
            // Only font files reach this, so a folder called "sub.ttf" does not reserve the name.
            // An unreadable font does, and hides a namesake in a later folder.
            if (!seen.insert(common::ToLower(name)).second) continue;
            faces.push_back(Describe(path));
        }
    }
    return faces;
}

}  // namespace quilloven::fonts
