// Manifest files a careless editor or a hostile hand writes: each is refused
// with its message, or loaded and written without losing a byte it holds;
// none may hang, blow up or shorten the file on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"
#include "manifest/test_support.hpp"

namespace tamberlode::manifest {
namespace {

using common::Json;
using testing::Section;
using testing::TempHome;
using ::testing::HasSubstr;
using ::testing::StartsWith;
// The work a refusal costs is what is bounded: this thread's processor time,
// which a busy machine does not stretch the way it stretches the wall clock.
std::chrono::nanoseconds ThreadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Equal JSON values, whatever the order of object keys.
bool Same(const Json& left, const Json& right) { return nlohmann::json(left) == nlohmann::json(right); }

// Generous for a loaded machine; a spinning parser or an expanding alias
// bomb never comes back at all.
constexpr auto kTimeBound = std::chrono::seconds(5);

std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Utf16LE(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

std::string Utf16BE(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
}

// A few hundred bytes whose aliases expand to gigabytes.
std::string AliasBomb() {
    std::string text = "projects: {}\nbomb:\n  a0: &a0 [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
    for (int level = 1; level < 10; ++level) {
        std::string previous = "*a" + std::to_string(level - 1);
        text += fmt::format("  a{0}: &a{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", level, previous);
    }
    return text;
}

constexpr std::string_view kGood = "projects:\n  shop: {root: www/shop, host: shop.test, php: \"8.4\"}\n";

TEST(ManifestHostileFiles, AreRefusedQuicklyAndLeaveTheFileAsItWas) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;  // after "parsing manifest: "
    } cases[] = {
        {"Latin-1 byte in a comment", std::string(kGood) + "# caf\xE9\nsettings: {a: 1}\n",
         "line 3, column 6: byte 0xE9 is not UTF-8"},
        {"Latin-1 byte in a value", std::string(kGood) + "settings: {name: Andr\xE9}\n",
         "line 3, column 22: byte 0xE9 is not UTF-8"},
        {"UTF-16 little endian with a byte-order mark", "\xFF\xFE" + Utf16LE(kGood), "UTF-16 or UTF-32"},
        {"UTF-16 big endian with a byte-order mark", "\xFE\xFF" + Utf16BE(kGood), "UTF-16 or UTF-32"},
        {"UTF-16 without a byte-order mark", Utf16LE(kGood), "line 1, column 2: NUL byte"},
        {"UTF-32 big endian", Bytes({0, 0, 0xFE, 0xFF}) + Utf16BE(kGood), "UTF-16 or UTF-32"},
        {"NUL byte inside the file", std::string(kGood) + "settings: {a: 1}" + std::string(1, '\0') + "\nzz: 1\n",
         "line 3, column 17: NUL byte"},
        {"overlong encoding", std::string(kGood) + "a: \xC0\xAF\n", "line 3, column 4: byte 0xC0 is not UTF-8"},
        {"encoded surrogate", std::string(kGood) + "a: \xED\xA0\x80\n", "byte 0xED is not UTF-8"},
        {"code point past U+10FFFF", std::string(kGood) + "a: \xF4\x90\x80\x80\n", "byte 0xF4 is not UTF-8"},
        {"cut multi-byte sequence at the end", std::string(kGood) + "a: \xE2\x82", "byte 0xE2 is not UTF-8"},
        {"raw control character", std::string(kGood) + "a: b\x01" "c\n", "line 3, column 5: control character U+0001"},
        {"raw DEL", std::string(kGood) + "a: b\x7F\n", "control character U+007F"},
        {"raw C1 control", std::string(kGood) + "a: b\xC2\x80\n", "control character U+0080"},
        {"directive with a high byte", "%\xC6", "line 1, column 2: byte 0xC6 is not UTF-8"},
        {"directive with a high byte before content", "%\xC6\n" + std::string(kGood), "byte 0xC6 is not UTF-8"},
        {"second document after ---", std::string(kGood) + "---\nsettings: {a: 1}\n",
         "line 3: a second YAML document starts here"},
        {"second document after ...", std::string(kGood) + "...\nsettings: {a: 1}\n",
         "line 4: a second YAML document starts here"},
        {"alias bomb", AliasBomb(), "aliases expand the document past"},
        {"alias nesting the document too deep once expanded",
         std::string(kGood) + "a: &d " + std::string(40, '[') + std::string(40, ']') + "\nb: " +
             std::string(30, '[') + "*d" + std::string(30, ']') + "\n",
         "line 4: this alias nests the document deeper than 63 levels of lists and mappings"},
        {"alias before its anchor, holding another alias", std::string(kGood) + "l: &l 1\na: *b\nb: &b [*l]\n",
         "line 4: alias names no anchor defined before it"},
        {"alias inside its own anchor", std::string(kGood) + "loop: &a [*a]\n", "alias refers to the node that holds it"},
        {"alias without an anchor", std::string(kGood) + "a: *nowhere\n", "line 3: alias names no anchor"},
        {"merge of a mapping written in place", std::string(kGood) + "a: {<<: {b: 1}, c: 2}\n",
         "line 3: a merge key (<<) must name an anchored mapping"},
        {"merge of a scalar", std::string(kGood) + "x: &x 1\na: {<<: *x}\n",
         "line 4: a merge key (<<) must name an anchored mapping"},
        {"tag holding a flow indicator", std::string(kGood) + "a: {b: 1, !x]}\n",
         "line 3, column 11: the tag \"!x]\" holds a flow indicator"},
        {"tags with escapes for control characters and blanks",
         std::string(kGood) + "a: !x%11y b\nc: !<x%7F> d\ne: !!x%20 f\n",
         "line 3, column 4: a tag cannot hold an escape (%XX) for a blank or a control character"},
        {"such a verbatim tag", std::string(kGood) + "c: !<x%7F> d\n", "line 3, column 4: a tag cannot hold an escape"},
        {"such a tag in a flow mapping", std::string(kGood) + "e: {k: !!x%20 f}\n",
         "line 3, column 8: a tag cannot hold an escape"},
        {"such a tag on a value", std::string(kGood) + "a: {b: !x]}\n",
         "line 3, column 8: the tag \"!x]\" holds a flow indicator"},
        {"single-quoted text with quotes side by side under an anchor named twice",
         std::string(kGood) + "a: &x 'd''''e'\nb: &x 1\nc: *x\n",
         "line 3, column 8: a single-quoted text with two doubled quotes side by side cannot carry an anchor"},
        {"lone question mark before the end of a flow list", std::string(kGood) + "more: [1, ?]\n",
         "line 3, column 11: a \"?\" right before \"]\" is neither an empty key nor a text"},
        {"lone question mark as a flow mapping's key", std::string(kGood) + "a: {?}\n",
         "line 3, column 5: a \"?\" right before \"}\" is neither an empty key nor a text"},
        {"lone question mark as a value before a comma", std::string(kGood) + "a: {b: ?, c: 1}\n",
         "line 3, column 8: a \"?\" right before \",\" is neither an empty key nor a text"},
        {"kept literal text at its key's column, ending in blanks", std::string(kGood) + "a:\n  b: |+\n  k\n    t\n     ",
         "line 5, column 3: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 3)"},
        {"literal text at its key's column", std::string(kGood) + "a:\n  b: |\n  k\n  c: 1\n",
         "line 5, column 3: the lines of a literal or folded text"},
        {"folded text at the column of its key in a list", std::string(kGood) + "a:\n- b: >\n  k\n",
         "line 5, column 3: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 3)"},
        {"literal list item at its dash's column", std::string(kGood) + "a:\n  - |\n  k\n",
         "line 5, column 3: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 3)"},
        {"literal text at the column of its explicit value", std::string(kGood) + "a:\n  ? b\n  : |\n  k\n",
         "line 6, column 3: the lines of a literal or folded text"},
        {"folded text at the column of its key in a compact mapping that is a key",
         std::string(kGood) + "a:\n  ? k: >-\n    v\n",
         "line 5, column 5: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 5)"},
        {"literal text at the column of a key with quotes side by side in a compact mapping that is an explicit value",
         std::string(kGood) + "a:\n  ? b\n  : 'k''''k': |+\n    x\n      y\n",
         "line 6, column 5: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 5)"},
        {"the same under an anchor and a tag", std::string(kGood) + ": &a !t 'k''''k': >\n  x\n",
         "line 4, column 3: the lines of a literal or folded text (| or >) must be indented past the key or \"-\" that "
         "holds it (column 3)"},
        {"literal text with an indentation indicator ending the file in spaces", std::string(kGood) + "a: |1\n  ",
         "line 4, column 1: a literal or folded text (| or >) with an indentation indicator whose lines are only "
         "spaces at the end of the file cannot be read reliably"},
        {"kept folded text with an indentation indicator ending the file in spaces",
         std::string(kGood) + "a: >+2\n    ", "line 4, column 1: a literal or folded text (| or >) with an indentation"},
        {"folded text with a more-indented line after an empty one", std::string(kGood) + "a: >\n  y\n\n   z\nb: 1\n",
         "line 6, column 1: a folded text (>) cannot hold a more-indented line right after an empty one"},
        {"tab before a literal text in a compact mapping that is a key", std::string(kGood) + "a:\n  ? k:\t|\n    v\n",
         "line 4, column 8: a tab before a literal or folded text (| or >), a list entry (-) or a \"?\" or \":\" "
         "inside a key cannot be read"},
        {"tab, then a blank, then a text starting with \":\" in a key", std::string(kGood) + "? x:\t :0x]\n",
         "line 3, column 7: a tab before a literal or folded text (| or >), a list entry (-) or a \"?\" or \":\" "
         "inside a key cannot be read"},
        {"tab, then an empty key's \":\", in a compact mapping that is a key", std::string(kGood) + "a:\n  ? y:\t :\n",
         "line 4, column 9: a tab before"},
        {"tab, then \"?\", in a second document after an empty key", std::string(kGood) + "?\n...\n\te:\t?d\n",
         "line 5: a second YAML document starts here"},
        {"tab, then \"?\", in a key", std::string(kGood) + "? x:\t ?\n", "line 3, column 7: invalid mapping key"},
        {"tab before a list entry in a key", std::string(kGood) + "? - k: \t- a\n",
         "line 3, column 9: block sequence on the same line as a mapping key"},
        {"tab before a kept literal text that ends the file right after its header, in a key",
         std::string(kGood) + "? k:\t|+", "line 3, column 6: a tab before a literal or folded text"},
        {"the same with a blank after the header", std::string(kGood) + "? k:\t|+ ", "line 3, column 6: a tab before"},
        {"tab before a literal text in a key, its header's line ended by a lone carriage return",
         std::string(kGood) + "? k:\t|\r  v\r", "line 3, column 6: a tab before a literal or folded text"},
        {"a list as a key twice, in flow and in block form", std::string(kGood) + "? [a, 'b']\n: 1\n? - a\n  - b\n: 2\n",
         "line 5, column 5: duplicate key \"[a, b]\""},
        {"a mapping as a key twice inside a section, its text literal and double-quoted",
         std::string(kGood) + "s:\n  ? k: |-\n      v\n  : 1\n  ? {k: \"v\"}\n  : 2\n",
         "line 7, column 6: duplicate key \"{k: v}\""},
        {"a list as a key twice, with a null and a boolean spelt otherwise", std::string(kGood) + "? [~, True]\n? [null, true]\n",
         "line 4, column 4: duplicate key \"[null, true]\""},
        {"a mapping as a key twice, holding an empty literal text, the second ending the file",
         std::string(kGood) + "? : k: |\n? : k: |", "line 4, column 5: duplicate key \"{null: {k: \\\"\\\"}}\""},
        {"deep nesting", std::string(kGood) + "deep: " + std::string(100000, '['), "depth"},
        {"parse error position", std::string(kGood) + "bad: @x\n", "line 3, column 6: plain scalar cannot start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.Write(c.text);
        // A legacy settings file makes the plain load try a migration write.
        ASSERT_TRUE(common::WriteFileAtomic(home.Config("settings.json"), R"({"mcpPort": 1})"));
        const auto start = ThreadTime();
        auto loaded = Load(home.Manifest());
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error().Message(), StartsWith("parsing manifest: "));
        EXPECT_THAT(loaded.error().Message(), HasSubstr(c.message));
        auto saved = Manifest{}.Save(home.Manifest());
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error().Message(), HasSubstr(c.message));
        auto written = WriteSection(home.Manifest(), Json{{"a", 1}}, {"other"});
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error().Message(), HasSubstr(c.message));
        Json ignored;
        SectionRead read = ReadSection(home.Manifest(), ignored, {"settings"});
        ASSERT_TRUE(read.error);
        EXPECT_THAT(read.error->Message(), HasSubstr(c.message));
        EXPECT_LT(ThreadTime() - start, kTimeBound);
        EXPECT_EQ(home.Read(), c.text);
        EXPECT_TRUE(common::Exists(home.Config("settings.json")));
    }
}

TEST(ManifestHostileFiles, DuplicateKeysAreFoundInLargeMappings) {
    std::string text = "projects:\n";
    for (int i = 0; i < 2000; ++i) {
        text += fmt::format("  p{}: {{root: www/p{}, host: p{}.test, php: \"8.4\"}}\n", i, i, i);
    }
    text += "  p17: {root: www/x, host: x.test, php: \"8.4\"}\n";
    TempHome home;
    home.Write(text);
    auto loaded = Load(home.Manifest());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "parsing manifest: line 2002, column 3: duplicate key \"p17\"");
}

TEST(ManifestHostileFiles, AFewAliasesStillLoad) {
    TempHome home;
    home.Write("base: &base {root: www/shop, php: \"8.4\"}\n"
               "projects:\n  shop:\n    <<: *base\n    host: shop.test\n  blog:\n    <<: *base\n    host: blog.test\n");
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->projects.at("blog").root, "www/shop");
}

// Comments in every position a hand editor puts them.
constexpr std::string_view kCommented =
    "\xEF\xBB\xBF# The stack of this machine.\n"
    "# Edit with care.\n"
    "\n"
    "projects:\n"
    "  # the shop\n"
    "  shop: {root: www/shop, host: shop.test, php: \"8.4\"}  # main site\n"
    "\n"
    "# The desktop dock.\n"
    "dock: {visible: true,  # shown\n"
    "       order: [b, a]}  # as dragged\n"
    "\n"
    "# Control panel settings.\n"
    "# Two lines of them.\n"
    "settings:\n"
    "  # the port\n"
    "  mcpPort: 47800 # fixed\n"
    "\n"
    "  # channel, after a blank line\n"
    "  updateChannel: beta\n"
    "  notes: |\n"
    "    # not a comment: text of the block\n"
    "    second line\n"
    "state:\n"
    "  php_ports: {\"8.4\": 20100}\n"
    "crlf: \"a\\r\\nb\"\r\n"
    "crlf_block:\r\n"
    "  key: value # windows\r\n"
    "zz_last: [1, 2]  # trailing\n"
    "# the very end\n"
    "...\n"
    "# after the end marker\n";

// The bytes of the entry whose first line starts with key (with the comment
// lines directly above it), up to the next such entry.
std::string EntryBytes(std::string_view text, std::string_view first_line, std::string_view next_line) {
    size_t begin = text.find(first_line);
    size_t end = next_line.empty() ? text.size() : text.find(next_line, begin);
    if (begin == std::string_view::npos || end == std::string_view::npos) return "<missing>";
    return std::string(text.substr(begin, end - begin));
}

TEST(ManifestComments, SectionsAWriteLeavesAloneKeepTheirBytes) {
    TempHome home;
    home.Write(kCommented);
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();

    // A section write touches only its own section.
    ASSERT_TRUE(WriteSection(home.Manifest(), Json{{"8.4", 20100}, {"8.3", 20000}}, {"state", "php_ports"}));
    std::string text = home.Read();
    EXPECT_THAT(text, StartsWith("# The stack of this machine.\n# Edit with care.\n\nprojects:\n  # the shop\n"));
    const std::string dock(EntryBytes(kCommented, "# The desktop dock.", "# Control panel"));
    const std::string settings(EntryBytes(kCommented, "# Control panel", "state:"));
    const std::string crlf(EntryBytes(kCommented, "crlf:", "zz_last"));
    EXPECT_THAT(text, HasSubstr(dock));
    EXPECT_THAT(text, HasSubstr(settings));
    EXPECT_THAT(text, HasSubstr(crlf));
    EXPECT_THAT(text, HasSubstr("zz_last: [1, 2]  # trailing\n# the very end\n"));
    EXPECT_THAT(text, HasSubstr("# after the end marker\n"));
    EXPECT_EQ(Section(home.Manifest(), {"state", "php_ports"}), Json::parse(R"({"8.3": 20000, "8.4": 20100})"));
    EXPECT_EQ(Section(home.Manifest(), {"crlf"}), "a\r\nb");

    // Saving changed projects rewrites the projects alone.
    Manifest manifest = *Load(home.Manifest());
    manifest.projects["blog"] = manifest.projects.at("shop");
    manifest.projects["blog"].host = "blog.test";
    ASSERT_TRUE(manifest.Save());
    text = home.Read();
    EXPECT_THAT(text, StartsWith("# The stack of this machine.\n# Edit with care.\n\nprojects:\n  blog:\n"));
    EXPECT_THAT(text, HasSubstr(dock));
    EXPECT_THAT(text, HasSubstr(settings));
    EXPECT_THAT(text, HasSubstr(crlf));
    auto reloaded = Load(home.Manifest());
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    EXPECT_EQ(reloaded->projects, manifest.projects);
    EXPECT_EQ(reloaded->Sections(), manifest.Sections());

    // A save that changes nothing keeps the whole file.
    ASSERT_TRUE(reloaded->Save());
    EXPECT_EQ(home.Read(), text);
}

TEST(ManifestComments, AWriteOfAnUnchangedTypedPartKeepsItsComments) {
    TempHome home;
    const std::string projects = "projects:\n  # the shop\n  shop: {root: www/shop, host: shop.test, php: \"8.4\"}\n"
                                 "php_workers: 3  # fewer on this laptop\n";
    home.Write(projects);
    ASSERT_TRUE(WriteSection(home.Manifest(), Json{{"mcpPort", 1}}, {"settings"}));
    EXPECT_EQ(home.Read(), projects + "settings:\n  mcpPort: 1\n");
}

TEST(ManifestWrite, ValuesReadBackExactly) {
    // What the program writes itself must load back to the same data.
    TempHome home;
    home.Write("projects: {}\n"
               "state:\n  odd:\n    ? - a\n      - b\n    : v\n    ? {k: [x]}\n    : w\n  plain: 1\n"
               "typed: {crlf: \"x\\r\\ny\", cr: \"x\\ry\", nul: \"p\\0w\"}\n"
               "? - top\n  - level\n: key\n"
               "zz_kept: |+\n  no line feed at the end");
    const Json values = Json::parse(R"({"crlf": "a\r\nb", "cr": "a\rb", "lf": "a\nb", "tab": "a\tb",
                                         "nul": "a\u0000b", "bell": "\u0007", "line sep": "a\u2028b",
                                         "nel": "a\u0085b", "bom": "\ufeffx", "trailing": "a\n\n"})");
    // Written into the section holding complex keys, which is emitted afresh.
    auto written = WriteSection(home.Manifest(), values, {"state", "values"});
    ASSERT_TRUE(written) << written.error().Message();
    written = WriteSection(home.Manifest(), values, {"typed", "values"});
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_TRUE(Same(Section(home.Manifest(), {"state", "values"}), values)) << home.Read();
    EXPECT_TRUE(Same(Section(home.Manifest(), {"typed", "values"}), values)) << home.Read();
    EXPECT_EQ(Section(home.Manifest(), {"typed", "crlf"}), "x\r\ny");
    EXPECT_EQ(Section(home.Manifest(), {"typed", "cr"}), "x\ry");
    EXPECT_EQ(Section(home.Manifest(), {"typed", "nul"}), std::string("p\0w", 3));
    EXPECT_EQ(Section(home.Manifest(), {"state", "plain"}), 1);
    EXPECT_EQ(Section(home.Manifest(), {"zz_kept"}), "no line feed at the end");
    ASSERT_TRUE(Load(home.Manifest())) << home.Read();
}

TEST(ManifestWrite, TypedTextsWithControlCharactersReadBackThroughTheUpdateStep) {
    // Validation refuses them; a write that does not validate must still
    // keep them exactly.
    TempHome home;
    home.Write("projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    php: \"8.4\"\n"
               "    preset: wordpress\n    rules:\n      uploads-proxy: https://example.com\n"
               "      uploads-proxy-user: u\n      uploads-proxy-password: \"p\\0w\\r\\n\"\n"
               "zz: {later: section}\n");
    ASSERT_TRUE(Update(home.Manifest(), [](Manifest& fresh) -> common::Status {
        fresh.php_workers = 2;
        return {};
    }));
    std::string password;
    ASSERT_TRUE(Update(home.Manifest(), [&](Manifest& fresh) -> common::Status {
        password = fresh.projects.at("shop").rules.uploads_proxy_password;
        return {};
    }));
    EXPECT_EQ(password, std::string("p\0w\r\n", 5));
    EXPECT_EQ(Section(home.Manifest(), {"zz", "later"}), "section");
}

TEST(ManifestWrite, RemovesTheTemporaryFilesOfKilledSaves) {
    TempHome home;
    home.Write(kGood);
    const std::vector<std::string> orphans = {".tamberlode-manifest-AbC123.tmp", ".tamberlode-manifest-000000.tmp"};
    // Not ours: another pattern, another length, a folder.
    const std::vector<std::string> others = {".tamberlode-manifest-AbC12.tmp", ".tamberlode-manifest-AbC1234.tmp",
                                             ".tamberlode.yaml.tmp-AbC123", "notes.txt"};
    for (const auto& name : orphans) ASSERT_TRUE(common::WriteFileAtomic(home.Config(name), "half"));
    for (const auto& name : others) ASSERT_TRUE(common::WriteFileAtomic(home.Config(name), "keep"));
    ASSERT_TRUE(common::MkdirAll(home.Config(".tamberlode-manifest-Folder.tmp")));
    ASSERT_TRUE(WriteSection(home.Manifest(), Json{{"a", 1}}, {"settings"}));
    std::vector<std::string> want = others;
    want.push_back(".tamberlode-manifest-Folder.tmp");
    want.push_back("tamberlode.yaml");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testing::FolderEntries(home.Config()), want);
}

// The resident set size of this process in bytes.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ManifestHostileFiles, FailedLoadsKeepNoMemory) {
    // A leading comment, then 100 KB of content, then a parse error: the
    // parser's copy of the input must go with the failed load.
    std::string text = "# a broken manifest\nprojects:\n";
    while (text.size() < 100 * 1024) text += "  p" + std::to_string(text.size()) + ": {root: www/x, php: \"8.4\"}\n";
    text += "bad: [unclosed\n";
    TempHome home;
    home.Write(text);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(Load(home.Manifest()));
    const size_t before = ResidentBytes();
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(Load(home.Manifest()));
    // Keeping the input would grow by 15 MB.
    EXPECT_LT(ResidentBytes(), before + 6 * 1024 * 1024);
}

// Bytes the allocator has handed out and not had back.
size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(ManifestHostileFiles, RefusalsKeepNoMemory) {
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        // Refused by the resolve step, which kept the object that reported
        // the error.
        {"a merge of an alias no anchor names", "base: &b {root: www/x}\nprojects:\n  a:\n    <<: *b/\n    host: a\n",
         "line 4"},
        // A file of one text, which libfyaml loses a buffer of its own for
        // each time it formats it.
        {"a file of one single-quoted text with quotes side by side", "'d" + std::string(24, '\'') + "e'\n",
         "mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.Write(c.text);
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(Load(home.Manifest()));
        [[maybe_unused]] const size_t before = HeapInUse();
        for (int i = 0; i < 2000; ++i) ASSERT_FALSE(Load(home.Manifest()));
        // Keeping a few hundred bytes each time would grow by more than
        // 176 KB. Under the address sanitizer the allocator is its own; its
        // leak check at the exit reports a loss there.
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(HeapInUse(), before + 32 * 1024);
#endif
        auto refused = Load(home.Manifest());
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().Message(), HasSubstr(c.message));
    }
}

TEST(ManifestHostileFiles, TextsWithQuotesSideBySideKeepNoMemory) {
    // libfyaml loses a buffer of its own each time it formats such a text
    // (4 KB for these); loading must never make it do so.
    const std::string text = "x" + std::string(64, '\'') + "y";
    std::string manifest = "projects: {}\ntexts:\n";
    for (int i = 0; i < 400; ++i) manifest += "  t" + std::to_string(i) + ": '" + text + "'\n";
    manifest += "  anchored: &a '" + text + "'\n  alias: *a\n";
    TempHome home;
    home.Write(manifest);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Load(home.Manifest()));
    [[maybe_unused]] const size_t before = ResidentBytes();
    for (int i = 0; i < 20; ++i) {
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << loaded.error().Message();
    }
    // Losing the buffers would grow by 32 MB. The address sanitizer holds
    // freed memory back, so there the resident size tells nothing; its leak
    // check at the exit reports a lost buffer instead.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(ResidentBytes(), before + 6 * 1024 * 1024);
#endif
    const std::string read = "x" + std::string(32, '\'') + "y";
    EXPECT_EQ(Section(home.Manifest(), {"texts", "t0"}), read);
    EXPECT_EQ(Section(home.Manifest(), {"texts", "alias"}), read);
}

}  // namespace
}  // namespace tamberlode::manifest
