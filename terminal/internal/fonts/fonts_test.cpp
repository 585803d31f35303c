/*
 * Builds small fonts in memory and checks what the parser, the file name guess and the folder scan
 * make of them. NameTable, OS2Table and FvarTable each produce the bytes of one table, Font puts a
 * header and directory in front of them, and ParseBytes feeds the result through a MemoryReader.
 * The damage tests change single bytes of such fonts, or of an installed one, and the scan test
 * writes real files into a temporary folder.
 */
#include "fonts/fonts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/file.hpp"
#include "common/testing.hpp"

namespace quilloven::fonts {
namespace {

using common::testing::TempFolder;

void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
void Put32(std::string& out, uint32_t value) {
    Put16(out, value >> 16);
    Put16(out, value & 0xFFFF);
}
// Widens each byte to one unit, which is right for ASCII only.
std::string UTF16(std::string_view ascii) {
    std::string out;
    for (char character : ascii) Put16(out, static_cast<unsigned char>(character));
    return out;
}

struct NameRecord {
    int platform, encoding, language, id;
    std::string text;  // already encoded
};

// Text offsets count from the storage area, which starts right after the records: at 6 + 12 * 2 =
// 30 for two of them. Texts are stored in record order without sharing.
std::string NameTable(const std::vector<NameRecord>& records) {
    std::string table, storage;
    Put16(table, 0);
    Put16(table, static_cast<uint32_t>(records.size()));
    Put16(table, static_cast<uint32_t>(6 + 12 * records.size()));
    for (const auto& record : records) {
        Put16(table, record.platform);
        Put16(table, record.encoding);
        Put16(table, record.language);
        Put16(table, record.id);
        Put16(table, static_cast<uint32_t>(record.text.size()));
        Put16(table, static_cast<uint32_t>(storage.size()));
        storage += record.text;
    }
    return table + storage;
}

// Has exactly the 64 bytes Parse asks for. A weight of 700 is 0x02BC, stored as 02 BC, and the
// italic bit is bit 0 of the word at 62, hence byte 63.
std::string OS2Table(int weight, bool italic) {
    std::string table(64, '\0');
    table[4] = static_cast<char>(weight >> 8);
    table[5] = static_cast<char>(weight & 0xFF);
    table[63] = italic ? 1 : 0;
    return table;
}

std::string FvarTable(const std::vector<std::tuple<std::string, int, int>>& axes) {
    std::string table;
    Put32(table, 0x00010000);
    Put16(table, 16);  // axes offset
    Put16(table, 2);
    Put16(table, static_cast<uint32_t>(axes.size()));
    Put16(table, 20);  // axis size
    Put16(table, 0);
    Put16(table, 0);
    for (const auto& [tag, minimum, maximum] : axes) {
        table += tag;
        Put32(table, static_cast<uint32_t>(minimum) << 16);
        Put32(table, static_cast<uint32_t>(minimum) << 16);
        // Adds one half in 16.16 form, so a maximum of 700 is stored as 700.5 and must come back
        // as 700.
        Put32(table, static_cast<uint32_t>(maximum) << 16 | 0x8000);
        Put16(table, 0);
        Put16(table, 0);
    }
    return table;
}

// The default magic needs its explicit length because it contains zero bytes. Checksums stay 0, as
// Parse does not read them.
std::string Font(const std::vector<std::pair<std::string, std::string>>& tables, std::string magic = std::string("\0\1\0\0", 4)) {
    std::string out = magic;
    Put16(out, static_cast<uint32_t>(tables.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    // Table offsets count from the start of the file: the data begins at 28 with one table and at
    // 44 with two.
    uint32_t offset = static_cast<uint32_t>(12 + 16 * tables.size());
    std::string data;
    for (const auto& [tag, bytes] : tables) {
        out += tag;
        Put32(out, 0);
        Put32(out, offset + static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(bytes.size()));
        data += bytes;
    }
    return out + data;
}

common::Result<Face> ParseBytes(std::string_view data) {
    MemoryReader reader(data);
    return Parse(reader);
}

TEST(ParseTest, FamilyWeightAndStyleFromTheTables) {
    // The Macintosh name stands first and the German one after the English, so neither being first
    // nor being last is what decides.
    auto names = NameTable({{1, 0, 0, 1, "Mac Family"},
                            {3, 1, 0x0409, 1, UTF16("Win Family")},
                            {3, 1, 0x0407, 1, UTF16("German")},
                            {3, 1, 0x0409, 2, UTF16("Bold Italic")}});
    auto face = ParseBytes(Font({{"name", names}, {"OS/2", OS2Table(700, false)}}));
    ASSERT_TRUE(face) << face.error().Message();
    EXPECT_EQ(face->family, "Win Family");  // the English Windows name wins whatever the order
    EXPECT_EQ(face->weight, "700");
    EXPECT_EQ(face->style, "italic");  // from the subfamily

    // Has no id 1, so the family must come from id 16 with its spaces trimmed. The "wdth" axis
    // stands first to show that the search goes on to "wght".
    auto variable = ParseBytes(Font({{"name", NameTable({{3, 1, 0x0409, 16, UTF16("  Typo  ")}})},
                                     {"OS/2", OS2Table(400, true)},
                                     {"fvar", FvarTable({{"wdth", 50, 100}, {"wght", 200, 700}})}},
                                    "OTTO"));
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->family, "Typo");
    EXPECT_EQ(variable->weight, "200 700");
    EXPECT_EQ(variable->style, "italic");  // OS/2 selection bit 0

    // A minimum of 0 makes the axis unusable, which leaves the 300 from "OS/2". The family here
    // comes from a Macintosh record alone.
    auto zero_axis = ParseBytes(Font({{"name", NameTable({{1, 0, 0, 1, "F"}})},
                                      {"OS/2", OS2Table(300, false)},
                                      {"fvar", FvarTable({{"wght", 0, 700}})}}));
    EXPECT_EQ(zero_axis->weight, "300");

    auto unnamed = ParseBytes(Font({{"OS/2", OS2Table(300, false)}}));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().Message(), "fonts: no family name");
    // The magic is checked before the directory, so fonts without tables are enough.
    for (std::string magic : {"wOFF", "wOF2", "ttcf"}) {
        auto other = ParseBytes(Font({}, magic));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().Message(), "fonts: not a TrueType/OpenType font");
    }
}

TEST(ParseTest, SurrogatesInUTF16Names) {
    std::string text;
    Put16(text, 0xD83D);  // U+1F600
    Put16(text, 0xDE00);
    Put16(text, 0xDC00);  // unpaired low surrogate
    text += "x";          // odd last byte, ignored
    // Seven bytes make three units: the pair becomes one character, the lone low surrogate becomes
    // U+FFFD, and the "x" is left over.
    auto names = ParseNames(NameTable({{3, 10, 0x0409, 1, text}}));
    EXPECT_EQ(names[1], "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(ParseTest, RealFontFile) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
    if (!common::Exists(path)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Face face = Describe(path);
    EXPECT_EQ(face.family, "DejaVu Sans Mono");
    EXPECT_EQ(face.weight, "700");
    EXPECT_EQ(face.style, "normal");
    EXPECT_EQ(face.file, "DejaVuSansMono-Bold.ttf");
}

// Every prefix of a real file and random damage to it: parsing either fails
// cleanly or gives a face; it never reads outside what it was given.
TEST(ParseTest, TruncatedAndHostileFilesAreRefusedCleanly) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    std::string real;
    if (auto content = common::ReadFile(path)) real = *content;
    // Keeps the test useful on machines without that font.
    if (real.empty()) {
        real = Font({{"name", NameTable({{3, 1, 0x0409, 1, UTF16("Synthetic")}})}, {"OS/2", OS2Table(400, false)}});
    }
    // The lengths lie around the 12-byte header and then further into the file. Only those below
    // 12 must fail; a longer cut may still hold all that Parse needs, so there the test is just
    // that it returns.
    for (size_t length : {size_t{0}, size_t{4}, size_t{11}, size_t{12}, size_t{20}, size_t{300}, size_t{5000},
                          real.size() / 2, real.size() - 1}) {
        std::string cut = real.substr(0, std::min(length, real.size()));
        auto face = ParseBytes(cut);
        if (length < 12) {
            EXPECT_FALSE(face) << length;
        }
    }
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string damaged = real;
        for (int hits = 0; hits < 20; ++hits) {
            // Hits stay within the first 4096 bytes, where the header and directory are, since
            // damage there steers the later reads.
            size_t at = random() % std::min<size_t>(damaged.size(), 4096);
            damaged[at] = static_cast<char>(random());
        }
        (void)ParseBytes(damaged);
    }
    // Tables that claim to lie far outside the file, or to be huge.
    std::string hostile = Font({{"name", ""}, {"OS/2", ""}});
    // The two directory records begin at 12 and 28. Bytes 8 to 15 of each hold offset and length,
    // so both become 0xFFFFFFFF; the length exceeds the table limit, "name" reads as empty, and
    // the font fails for want of a family.
    for (size_t record = 12; record + 16 <= 12 + 32; record += 16) {
        for (int i = 8; i < 16; ++i) hostile[record + i] = '\xFF';
    }
    EXPECT_FALSE(ParseBytes(hostile));
    // Name records whose text lies beyond the table, and fvar axes beyond it.
    std::string names = NameTable({{3, 1, 0x0409, 1, UTF16("Good")}});
    // The high byte of the text offset in the first record, which moves the text more than 32000
    // bytes past the table's end.
    names[6 + 10] = '\x7F';  // offset of the text far outside
    EXPECT_TRUE(ParseNames(names).empty());
    std::string fvar = FvarTable({{"wght", 100, 900}});
    // The axis needs bytes 16 to 35, and this table stops at 35 bytes in all.
    EXPECT_FALSE(WeightAxis(fvar.substr(0, fvar.size() - 1)));
    EXPECT_FALSE(WeightAxis("short"));
    EXPECT_TRUE(ParseNames("").empty());
}

TEST(FromFileNameTest, GuessesFromTheName) {
    struct Case {
        std::string name, family, weight, style;
    };
    // The cases cover a style after the dash, one glued to the family, a name that is nothing but
    // the style, and upper case after a second dash.
    for (const auto& test : std::vector<Case>{
             {"CascadiaCode-BoldItalic.ttf", "CascadiaCode", "700", "italic"},
             {"MyFontItalic.otf", "MyFont", "400", "italic"},
             {"Plain.woff2", "Plain", "400", "normal"},
             {"Italic.ttf", "", "400", "italic"},
             {"a-b-BOLD.ttf", "a", "700", "normal"},
         }) {
        Face face = FromFileName(test.name);
        EXPECT_EQ(face.family, test.family) << test.name;
        EXPECT_EQ(face.weight, test.weight) << test.name;
        EXPECT_EQ(face.style, test.style) << test.name;
        EXPECT_EQ(face.file, test.name);
    }
}

TEST(ScanTest, ListsFontFilesFirstFolderWinsNamesIgnoreCase) {
    TempFolder folder;
    std::string config = folder / "config", addons = folder / "addons";
    // Not a font, so its face must come from the file name; the same goes for Bar-Bold below.
    common::testing::WriteFile(config + "/Foo.ttf", "not a font");
    common::testing::WriteFile(config + "/notes.txt", "x");
    common::testing::WriteFile(config + "/Bar-Bold.WOFF2", "wOF2....");
    // A folder with a font's extension, which must not be listed.
    common::testing::MakeFolder(config + "/sub.ttf");
    // Matches Foo.ttf apart from case, so the file in the earlier folder hides it.
    common::testing::WriteFile(addons + "/foo.TTF", "other");
    common::testing::WriteFile(addons + "/Zed.otf",
                               Font({{"name", NameTable({{1, 0, 0, 1, "Zed Sans"}})}}, "OTTO"));
    // The missing folder in the middle must be skipped without stopping the scan.
    auto faces = Scan({config, folder / "missing", addons});
    ASSERT_EQ(faces.size(), 3u);
    // Written after Foo.ttf but listed first, since names are sorted within a folder.
    EXPECT_EQ(faces[0].file, "Bar-Bold.WOFF2");
    EXPECT_EQ(faces[0].weight, "700");
    EXPECT_EQ(faces[1].file, "Foo.ttf");
    EXPECT_EQ(faces[1].family, "Foo");
    EXPECT_EQ(faces[2].family, "Zed Sans");
    EXPECT_EQ(common::DumpJson(ToJson(faces[2])),
              R"({"family":"Zed Sans","weight":"400","style":"normal","file":"Zed.otf"})");
}

}  // namespace
}  // namespace quilloven::fonts
