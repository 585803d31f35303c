/*
 * Checks the manifest's reads and writes through the public calls, working on real files in a
 * temporary home. The usual course is to write YAML text by hand, load or change it with Save,
 * Update, WriteSection or UpdateSection, then compare the file's text and the values read back.
 * Two promises run through the tests: the free-form sections survive writes that don't concern
 * them, and a call that fails leaves the file as it was. The last part makes the lock, the rename
 * and the folders fail on purpose, then runs three writing processes against one manifest while
 * the parent keeps reading it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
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
using testing::FolderEntries;
using testing::Section;
using testing::TempHome;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Equal JSON values, whatever the order of object keys.
bool Same(const Json& left, const Json& right) { return nlohmann::json(left) == nlohmann::json(right); }

// Derives the root and the host name from one word: "blog" gives the root www/blog and the host
// blog.test. Tests that need only some valid project can so compare by count or by key.
Project SomeProject(std::string host, std::string php = "8.4") {
    Project project;
    project.root = "www/" + host;
    project.host = host + ".test";
    project.php = std::move(php);
    return project;
}

// Each odd spelling here would show a rewrite: the single quotes, the comments, the flow list and
// 1.50, which would come back as 1.5 if it passed through a number. zz_custom stands before
// aa_first so that the sorting of sections can be seen, and the projects are in flow form to show
// that they, unlike the sections, are written afresh.
constexpr std::string_view kHandWritten = R"(projects:
  shop: {root: www/shop, host: shop.test, php: "8.4"}
# The dock of the desktop application.
dock: {visible: true, order: [b, a]}
settings:
  defaultPHP: "8.4"   # kept as text
  updateChannel: 'beta'
  mcpPort: 47800
  flag: 'true'
zz_custom:
  nested:
    list:
      - "08"
      - 1.50
  literal: |
    line one
    line two
aa_first: plain words here
)";

// Changes all three typed keys of a hand-written manifest in one save, then compares the file with
// the expected text. The typed part must be written from the model in a fixed order, and the
// sections behind it must be carried over as they stood.
TEST(ManifestSave, KeepsSectionsAndWritesTypedKeysFirst) {
    TempHome home;
    home.Write(kHandWritten);
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    Manifest manifest = *loaded;
    // The version 8.40 needs its quotes in the file: read as a number it would become 8.4 and name
    // another version.
    manifest.projects["blog"] = SomeProject("blog", "8.40");
    manifest.projects["blog"].aliases = {"www.blog.test"};
    manifest.projects["blog"].preset = "wordpress";
    // The password holds a colon followed by a space and a space followed by a hash. Unquoted in
    // YAML, the first would start a mapping and the second a comment, so this value shows that the
    // writer quotes where it must.
    manifest.projects["blog"].rules = {.wp_rocket = true,
                                       .uploads_proxy = "https://live.example.com",
                                       .uploads_proxy_user = "user",
                                       .uploads_proxy_password = "p@ss: #word"};
    manifest.php_workers = 3;
    manifest.php["8.4"].workers = 2;
    // An entry without settings still has to be written, as "8.3": {}, because the key alone
    // carries information.
    manifest.php["8.3"] = {};
    // Save without an argument falls back on the path the manifest already carries, so this writes
    // over the file that was loaded.
    ASSERT_TRUE(manifest.Save());

    const std::string text = home.Read();
    // Only the start is compared in full, as far as dock, the second section. Blog stands before
    // shop although it was added later, because projects are written in key order, and the comment
    // above dock moves along with its section.
    EXPECT_THAT(text, StartsWith(R"(projects:
  blog:
    root: www/blog
    host: blog.test
    aliases:
      - www.blog.test
    php: "8.40"
    preset: wordpress
    rules:
      wp-rocket: true
      uploads-proxy: "https://live.example.com"
      uploads-proxy-user: user
      uploads-proxy-password: "p@ss: #word"
  shop:
    root: www/shop
    host: shop.test
    php: "8.4"
php_workers: 3
php:
  "8.3": {}
  "8.4":
    workers: 2
aa_first: plain words here
# The dock of the desktop application.
dock: {visible: true, order: [b, a]}
)"));
    // Sections follow in key order, each copied byte for byte.
    EXPECT_LT(text.find("dock:"), text.find("settings:"));
    EXPECT_LT(text.find("settings:"), text.find("zz_custom:"));
    EXPECT_THAT(text, HasSubstr(R"(defaultPHP: "8.4")"));
    EXPECT_THAT(text, HasSubstr("# kept as text"));
    EXPECT_THAT(text, HasSubstr("flag: 'true'"));
    EXPECT_THAT(text, HasSubstr("- \"08\""));
    // The trailing zero is the sharpest sign of a plain copy, since a value decoded and encoded
    // again would lose it.
    EXPECT_THAT(text, HasSubstr("- 1.50"));

    // What was written loads back to the same values, and a second save of
    // it changes nothing.
    auto reloaded = Load(home.Manifest());
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    EXPECT_EQ(reloaded->projects, manifest.projects);
    EXPECT_EQ(reloaded->php, manifest.php);
    EXPECT_EQ(reloaded->php_workers, 3);
    // Holds only because Save, once the write has succeeded, replaces the sections in the manifest
    // object with those it found in the file under the lock.
    EXPECT_EQ(reloaded->Sections(), manifest.Sections());
    EXPECT_EQ(Section(home.Manifest(), {"settings"}),
              Json::parse(R"({"defaultPHP":"8.4","updateChannel":"beta","mcpPort":47800,"flag":"true"})"));
    EXPECT_EQ(Section(home.Manifest(), {"zz_custom", "nested", "list"}), Json::parse(R"(["08", 1.5])"));
    EXPECT_EQ(Section(home.Manifest(), {"zz_custom", "literal"}), "line one\nline two\n");
    EXPECT_EQ(Section(home.Manifest(), {"dock", "order"}), Json::parse(R"(["b","a"])"));
    ASSERT_TRUE(reloaded->Save());
    // A writer whose output changed a little on each pass would fail here, though the values would
    // still be equal.
    EXPECT_EQ(home.Read(), text);

    struct stat info{};
    ASSERT_EQ(stat(home.Manifest().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "it may hold passwords: the user's alone";
    // Nothing else may stay behind in the config folder: the temporary file has been renamed over
    // the manifest, and the lock file lives in the runtime folder.
    EXPECT_EQ(FolderEntries(home.Config()), std::vector<std::string>{"tamberlode.yaml"});
}

// An alias in a section may point at an anchor inside the projects. Saving drops that anchor, so
// the sections have to be written with the values the aliases stood for, or the file would no
// longer parse.
TEST(ManifestSave, SectionsReferringToAnchorsInTheProjectsStayWhole) {
    TempHome home;
    home.Write("projects: {shop: &shop {root: www/shop, host: shop.test, php: \"8.4\"}}\n"
               "copy: *shop\nmerged:\n  <<: *shop\n  host: other.test\n");
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    // The projects are written from the model, without the anchor; the
    // sections must not keep aliases that point at it.
    ASSERT_TRUE(loaded->Save());
    ASSERT_TRUE(Load(home.Manifest())) << home.Read();
    EXPECT_EQ(Section(home.Manifest(), {"copy", "host"}), "shop.test");
    // A key written out beside a merge wins over the merged one, so host stays other.test while
    // root, which only the merge supplies, is still www/shop.
    EXPECT_EQ(Section(home.Manifest(), {"merged", "host"}), "other.test");
    EXPECT_EQ(Section(home.Manifest(), {"merged", "root"}), "www/shop");
}

// Sends unusual but valid YAML through three writes: one to another section, a save of the typed
// part and one into the odd section itself. After each the manifest must still be accepted, and
// the chosen value must read the same.
TEST(ManifestSave, HandWrittenSectionsReadBackAfterWrites) {
    // Shapes a reader accepts but a naive writer turns into text that no
    // longer parses.
    struct Case {
        std::string name;
        std::string section;
        // The key path of the value to compare. Many rows pick a plain neighbour of the odd
        // construct, which can be read only if the whole file still parses; a path of one key
        // compares the full section.
        KeyPath readable;
        // The value by YAML's rules, not the text as typed. Inside single quotes two quotes stand
        // for one, so 'd''''e' is d''e, and 'lex''''''''z' with its eight quotes is lex''''z.
        Json want;
    } cases[] = {
        {"sequence as a later key", "odd:\n  plain: 1\n  ? [complex, key]\n  : value\n", {"odd", "plain"}, 1},
        {"mapping key inside a list", "odd:\n  list:\n  - first: 1\n    ? {a: [b]}\n    : c\n  plain: 2\n",
         {"odd", "plain"}, 2},
        {"top-level mapping key with a comma in a plain text", "odd:\n  plain: 3\n? a,b: c\n: v\n", {"odd", "plain"}, 3},
        {"top-level key that reads as a document start", "odd:\n  plain: 5\n? --- lex\n: v\n", {"odd", "plain"}, 5},
        {"two mapping keys whose names sort otherwise once quoted", "odd:\n  plain: 6\n? a {b: 2}c\n? a {b: 2}\n",
         {"odd", "plain"}, 6},
        {"single-quoted texts with quotes side by side", "odd:\n  a: 'd''''e'\n  b: ['x''''y']\n  'k''''k': 1\n",
         {"odd", "a"}, "d''e"},
        {"such a text over lines", "odd:\n  a: 'd''''e  \n\n    f\n    g'\n", {"odd", "a"}, "d''e\nf g"},
        {"mapping key with such a text", "odd:\n  plain: 7\n? {a: 'd''''e'}\n: v\n", {"odd", "plain"}, 7},
        {"mapping key with such a text in block form", "odd:\n  plain: 8\n? a''b\"c: 'd''''e'\n: v\n", {"odd", "plain"}, 8},
        {"mapping key with a quoted text ending in quotes", "odd:\n  plain: 9\n? {a: 'x'''''}\n: v\n", {"odd", "plain"}, 9},
        {"runs of such quotes", "odd:\n  a: 'lex''''''''z'\n  b: ['x''''''''''''''''y']\n", {"odd", "a"}, "lex''''z"},
        {"such a text under an anchor", "odd:\n  a: &q 'd''''e'\n  b: [*q, *q]\n", {"odd", "b"},
         Json::parse(R"(["d''e", "d''e"])")},
        {"such a text under an anchor and a tag", "odd:\n  a: &t !!str 'a''''''b'\n  b: *t\n", {"odd", "b"}, "a'''b"},
        {"a mapping key that is such a text under an anchor", "odd:\n  &k 'k''''k': 1\n  copy: *k\n", {"odd", "copy"},
         "k''k"},
        {"mapping key with a folded text holding quotes side by side", "odd:\n  plain: 11\n? co: >-\n    a\n    b''\n: v\n",
         {"odd", "plain"}, 11},
        {"mapping key with a kept literal text at the end of the file", "odd:\n  plain: 12\n? co: |+\n   a: |+\n   b",
         {"odd", "plain"}, 12},
        {"mapping keys with plain and single-quoted texts over an empty line",
         "odd:\n  plain: 14\n? {a: d\n\n   e, b: 'f\n\n   g'}\n: v\n? [h\n\n   i]\n? : j\n\n   k\n", {"odd", "plain"}, 14},
        {"empty folded text ending the file", "odd:\n  plain: 15\n  notes: !!str >+\n", {"odd", "notes"}, ""},
        {"empty literal text as a key ending the file", "odd:\n  plain: 16\n? |\n", {"odd", "plain"}, 16},
        {"empty kept literal text ending the file in spaces", "odd:\n  plain: 17\n  notes: |+\n   ", {"odd", "notes"}, ""},
        {"top-level key that is a kept literal text ending the file", "odd:\n  plain: 18\n? |+\n k", {"odd", "plain"}, 18},
        {"mapping key that is a list with empty items", "odd:\n  plain: 10\n? -\n: v\n? - a\n  -\n: w\n", {"odd", "plain"}, 10},
        {"empty list items", "odd:\n  list:\n    - a\n    -\n    - # note\n    - - \n      - b\n",
         {"odd", "list"}, Json::parse(R"(["a", null, null, [null, "b"]])")},
        {"plain text with flow indicators brought into a flow list by an alias, beside a flow mapping with a list "
         "as a later key",
         "odd:\n  plain: 13\n  m: {a: b, [c]: d}\n  l: &l x, y]\n  f: [*l, {k: *l}]\n", {"odd", "f"},
         Json::parse(R"(["x, y]", {"k": "x, y]"}])")},
        {"question marks that start texts or keys, under an anchor", "odd:\n  a: &q [?: 1, ?x, ?-, ? ]\n  b: *q\n",
         {"odd", "b"}, Json::parse(R"([{"?": 1}, "?x", "?-", {"": null}])")},
        {"literal and folded texts indented one past what holds them",
         "odd:\n  a: |\n   k\n  &f b: >-\n   x\n   y\n  c:\n  - |+\n   z\n\n  ? q\n  : |\n   w\n  d:\n   |\n   v\n",
         {"odd"}, Json::parse(R"({"a": "k\n", "b": "x y", "c": ["z\n\n"], "q": "w\n", "d": "v\n"})")},
        {"literal and folded texts whose header stands alone, not indented past it, with lines indented further",
         "odd:\n  a:\n   |+\n   q\n    r\n  b:\n  -\n   >-\n   x\n    y\n   z\n  ?\n   |\n   k\n    l\n  : v\n",
         {"odd"}, Json::parse(R"({"a": "q\n r\n", "b": ["x\n y\nz"], "k\n l\n": "v"})")},
        {"tabs after colons before literal texts outside keys, and inside a quoted key",
         "odd:\n  a:\t|\n   x\n  ? \"k:\t|\"\n  : - b:\t>-\n       y\n", {"odd"},
         Json::parse(R"({"a": "x\n", "k:\t|": [{"b": "y"}]})")},
        {"tabs after colons before other colons and question marks outside keys",
         "odd:\n  a:\t :0x]\n  b:\t?c\n  c: {d:\t :e}\n", {"odd"},
         Json::parse(R"({"a": ":0x]", "b": "?c", "c": {"d": ":e"}})")},
        {"plain texts over lines whose later lines open with indicators, as a key and as values",
         "odd: {r\n\n  :: v, w: [x\n\n   - y, \"z\"]}\n", {"odd"},
         Json::parse(R"({"r\n:": "v", "w": ["x\n- y", "z"]})")},
        {"quoted texts whose line breaks are carriage returns and line feeds, as a key and as values",
         "odd:\r\n  a: '\r\n\r\n   '\r\n  b: [ 'x\r\n\r\n\r\n    y', '\n\r\n   ' ]\r\n  ? '\r\n\r\n   k'\r\n  : c\r\n"
         "  d: \"\r\n\r\n   \"\r\n",
         {"odd"}, Json::parse(R"({"a": "\n", "b": ["x\n\ny", "\n"], "\nk": "c", "d": "\n"})")},
        {"tags with escapes for printable characters", "odd:\n  a: !x%41y b\n  c: !<x%7E> d\n",
         {"odd"}, Json::parse(R"({"a": "b", "c": "d"})")},
        {"such a kept literal text ending the file", "odd:\n  notes:\n   |+\n   q:\n    # note ", {"odd", "notes"},
         "q:\n # note "},
        {"a top-level key opening with a colon written after a plain text over lines, then emitted",
         "odd:\n  plain: 19\n:b: 1\n::: 2\n/: x\n\n  y\n", {"odd", "plain"}, 19},
        {"a mapping key holding a text that opens with a colon under a tag",
         "odd:\n  plain: 21\n? ! :!b: c\n: v\n", {"odd", "plain"}, 21},
        {"texts under the tags of YAML's own types, quoted in a key for the write",
         "odd:\n  plain: 20\n? a: !!null U[\n  b: !!str c,d\n  c: !!bool tr]ue\n: v\n", {"odd", "plain"}, 20},
        {"a dash or question mark after a tab, read as a text, in a section a write emits",
         "odd:\n  a:\n   \t-\n  b:\n   \t?\n  c:\n   \t-\n    - d\n", {"odd"},
         Json::parse(R"({"a": "-", "b": "?", "c": "- - d"})")},
        {"a folded text whose header stands alone, its lines parted by lone carriage returns and indented further",
         "odd:\n  a:\n   >\n\r   0\n    p\r    pr\n    po\n", {"odd", "a"}, "\n0\n p\n pr\n po\n"},
        {"a section whose lines all end in lone carriage returns, with such a literal text",
         "odd:\r  a:\r   |\r   q\r\r    r\r  b: 1 # note\r", {"odd"}, Json::parse(R"({"a": "q\n\n r\n", "b": 1})")},
    };
    for (const auto& c : cases) {
        TempHome home;
        // The odd section comes last because several rows are about how a file ends, some without
        // a final line break. Text added after it would take that case away.
        home.Write("projects: {}\n" + c.section);
        auto first = Load(home.Manifest());
        ASSERT_TRUE(first) << c.name << ": " << first.error().Message();
        // Writing to another section rewrites the whole file while the odd section itself is not
        // being changed.
        ASSERT_TRUE(WriteSection(home.Manifest(), "x", {"other"})) << c.name;
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Message() << "\n" << home.Read();
        // The save goes through a fresh read of the file the previous step wrote, so it also tests
        // that the first output is good input.
        ASSERT_TRUE(loaded->Save()) << c.name;
        ASSERT_TRUE(Load(home.Manifest())) << c.name << "\n" << home.Read();
        // The file's text is added to the message, since a broken row can hardly be understood
        // from its value alone.
        EXPECT_EQ(Section(home.Manifest(), c.readable), c.want) << c.name << "\n" << home.Read();
        // A write into the section itself emits it afresh.
        ASSERT_TRUE(WriteSection(home.Manifest(), "y", {c.readable.front(), "written"})) << c.name << "\n" << home.Read();
        Json want = c.want;
        // With a path of one key the section itself is compared, so the key just added shows up in
        // it: {"a": "b", "c": "d"} is then expected with "written": "y" as well. With a longer
        // path the new key lies beside the compared value and changes nothing.
        if (c.readable.size() == 1) want["written"] = "y";
        EXPECT_EQ(Section(home.Manifest(), c.readable), want) << c.name << "\n" << home.Read();
    }
}

// Two different keys must not fall together under one name, or one section would hide the other. A
// name must also stay the same when a write spells the key differently.
TEST(ManifestSave, KeysThatAreCollectionsNameOneSectionEachAcrossWrites) {
    // A top-level key that is a list or a mapping names its section by the
    // data it holds: keys holding other data name other sections, and a
    // write, which quotes some of the key's texts, keeps the name.
    struct Case {
        std::string name;
        std::string text;
        // The names expected after loading, in any order, as they are sorted before use. They
        // spell out the data of the key: a line break inside a plain text appears as \n, and an
        // empty list item as null, which keeps [[null]] apart from [[]].
        std::vector<std::string> sections;
    } cases[] = {
        {"plain texts over an empty line, and their first line alone", "? [a\n\n   b]\n: 1\n? [a]\n: 2\n",
         {R"(["a\nb"])", "[a]"}},
        {"the same in a compact mapping, its line ended by a lone carriage return",
         "? k: a\r\r   b\n: 1\n? k: a\n: 2\n", {R"({k: "a\nb"})", "{k: a}"}},
        {"a list holding an empty item, and one holding an empty list", "? - -\n: 1\n? [[]]\n: 2\n",
         {"[[]]", "[[null]]"}},
        {"literal and single-quoted texts", "? - |\n    a\n: 1\n? ['b''c']\n: 2\n", {R"(["a\n"])", R"(["b'c"])"}},
        {"texts, numbers, booleans and nulls", "? {'1': 1, k: True, l: ~, m: 0x10, o: !!float 2}\n: 1\n",
         {R"({"1": 1, k: true, l: null, m: 0x10, o: !!float "2"})"}},
    };
    // Sections live in a map, so the names come out in byte order. That is why the expected lists
    // are sorted before each comparison.
    auto names = [](const Manifest& manifest) {
        std::vector<std::string> out;
        for (const auto& [name, text] : manifest.Sections()) out.push_back(name);
        return out;
    };
    // The row is taken by plain reference because its list of names is sorted and extended below.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.Write("projects: {}\n" + c.text);
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << loaded.error().Message();
        std::sort(c.sections.begin(), c.sections.end());
        EXPECT_EQ(names(*loaded), c.sections);
        ASSERT_TRUE(WriteSection(home.Manifest(), "x", {"other"}));
        auto again = Load(home.Manifest());
        ASSERT_TRUE(again) << again.error().Message() << "\n" << home.Read();
        // Where the new name belongs depends on the row: by byte value "[" comes before "o" and
        // "{" after it, so "other" follows the list keys but precedes the mapping keys. Sorting
        // again settles both.
        c.sections.push_back("other");
        std::sort(c.sections.begin(), c.sections.end());
        EXPECT_EQ(names(*again), c.sections) << home.Read();
    }
}

// Loads and rewrites two texts with tags of their own and checks the tags in the file's text,
// because the values read as JSON don't show them.
TEST(ManifestSave, TextsReadAfreshKeepTheirLocalTags) {
    // A single-quoted text with quotes side by side and an empty literal text
    // ending the file are held as scalars built apart from the file; each
    // keeps its tag as written (an anchor elsewhere makes the write emit them).
    TempHome home;
    // The colon in !note: belongs to the tag. The literal text after it has no lines at all, so
    // its value is the empty text.
    home.Write("projects: {}\nodd:\n  n: &n 1\n  m: *n\n  a: !pl 'd''''e'\n  b: !note: |\n");
    ASSERT_TRUE(Load(home.Manifest()));
    ASSERT_TRUE(WriteSection(home.Manifest(), "x", {"other"}));
    const std::string text = home.Read();
    // The four quotes in the source stand for two, and these need no doubling once the text is in
    // double quotes.
    EXPECT_THAT(text, HasSubstr("a: !pl \"d''e\"")) << text;
    EXPECT_THAT(text, HasSubstr("b: !note: \"\"")) << text;
    EXPECT_EQ(Section(home.Manifest(), {"odd", "a"}), "d''e");
    EXPECT_EQ(Section(home.Manifest(), {"odd", "b"}), "");
}

// Covers tags on texts that the writer has to put into quotes itself, because they move from block
// form into flow form.
TEST(ManifestSave, TextsQuotedForTheWriteKeepTheirLocalTags) {
    // A key that is a list is written in flow form, where a plain text with
    // a flow indicator is double-quoted; the quoted copy keeps its tag as
    // written, its first form being freed with the text it replaces (an
    // anchor elsewhere makes the write emit them).
    TempHome home;
    home.Write("projects: {}\nodd:\n  n: &n 1\n  m: *n\n  ? - !pl 3]\n    - !note x, y\n  : c\n");
    ASSERT_TRUE(Load(home.Manifest()));
    ASSERT_TRUE(WriteSection(home.Manifest(), "x", {"other"}));
    const std::string text = home.Read();
    // Without quotes the bracket would end the flow list early. The comma at the end of the
    // expected text shows that the item really stands in such a list, with another one after it.
    EXPECT_THAT(text, HasSubstr("!pl \"3]\",")) << text;
    // Unquoted, the comma would split this one item into two, x and y.
    EXPECT_THAT(text, HasSubstr("!note \"x, y\"")) << text;
    EXPECT_EQ(Section(home.Manifest(), {"odd", "m"}), 1);
    ASSERT_TRUE(Load(home.Manifest()));
}

// The manifest object is out of date when it is saved. Save takes the typed keys from the object
// but the sections from the file as it stands under the lock, so a section it has never seen is
// kept.
TEST(ManifestSave, KeepsSectionsWrittenSinceTheLoad) {
    TempHome home;
    home.Write("projects: {}\n");
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded);
    Manifest manifest = *loaded;
    EXPECT_TRUE(manifest.Sections().empty());

    // Another writer (here: this process) adds a section after our load.
    ASSERT_TRUE(WriteSection(home.Manifest(), Json{{"mcpPort", 47801}}, {"settings"}));
    manifest.projects["shop"] = SomeProject("shop");
    ASSERT_TRUE(manifest.Save());
    EXPECT_EQ(Section(home.Manifest(), {"settings", "mcpPort"}), 47801);
    ASSERT_EQ(manifest.Sections().size(), 1u);
    // A section is held as the text of its value alone, without its key and without the
    // indentation it has in the file.
    EXPECT_EQ(manifest.Sections().at("settings"), "mcpPort: 47801\n");
    EXPECT_EQ(Load(home.Manifest())->projects.size(), 1u);
}

// Covers both ways Save finds its target: the argument if there is one, else the path in the
// object. With neither it fails before it locks or creates anything.
TEST(ManifestSave, ToAnotherPathAndWithoutAnyPath) {
    TempHome home;
    Manifest manifest;
    auto saved = manifest.Save();
    ASSERT_FALSE(saved);

    // Neither "other" nor "config" exists yet, so the save has to create the folders for the
    // manifest as well as the runtime folder for the lock.
    const std::string elsewhere = common::path::Join(home.Home(), "other", "config", "tamberlode.yaml");
    ASSERT_TRUE(manifest.Save(elsewhere));
    // The path is taken over only after a successful write, so a later Save without an argument
    // goes to the same file.
    EXPECT_EQ(manifest.Path(), elsewhere);
    // An empty manifest still writes its projects key, while php_workers and php are left out when
    // they hold nothing.
    EXPECT_EQ(common::ReadFile(elsewhere).value(), "projects: {}\n");
    // The lock lives in the runtime folder of that manifest's home.
    EXPECT_TRUE(common::IsRegularFile(common::path::Join(home.Home(), "other", "runtime", "manifest.lock")));
}

// Texts that YAML would read as another type have to come back as texts, and real numbers,
// booleans and nulls as themselves.
TEST(ManifestSections, ValuesRoundTripWithTheirTypes) {
    TempHome home;
    // The texts "8.4", "true", "null", "~", "0x1F" and "1e3" would change type without quotes. The
    // number called huge is the largest that fits into 64 unsigned bits, so it would not survive a
    // signed integer.
    const Json value = Json::parse(R"({
        "defaultPHP": "8.4", "flag": "true", "none": "null", "empty": "", "tilde": "~",
        "hex": "0x1F", "yes": "yes", "colon": "a: b", "hash": "#not a comment", "lead": " spaced ",
        "multi": "one\ntwo", "unicode": "Grüße — ok", "quote": "say \"hi\"", "url": "https://x.test/a?b=c",
        "int": 47800, "negative": -3, "float": 1.5, "big": 12345678901234, "huge": 18446744073709551615, "yesbool": true, "off": false,
        "nothing": null, "list": ["8.4", 8.4, [], {}], "object": {"b": 1, "a": {"deep": "1e3"}}
    })");
    ASSERT_TRUE(WriteSection(home.Manifest(), value, {"custom"}));
    bool found = false;
    // The order of keys is ignored here, because the value is given unsorted and comes back
    // sorted.
    EXPECT_TRUE(Same(Section(home.Manifest(), {"custom"}, &found), value));
    EXPECT_TRUE(found);
    // Keys are written in ascending order; the manifest stays loadable.
    const std::string text = home.Read();
    EXPECT_LT(text.find("big:"), text.find("colon:"));
    EXPECT_LT(text.find("a:\n"), text.find("b: 1"));
    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message() << "\n" << text;

    // Another write elsewhere leaves the section exactly as it was.
    ASSERT_TRUE(WriteSection(home.Manifest(), "x", {"other"}));
    EXPECT_TRUE(Same(Section(home.Manifest(), {"custom"}), value));
}

// Walks one manifest through a chain of writes and deletions by key path; each step builds on the
// file the one before it left.
TEST(ManifestSections, KeyPaths) {
    TempHome home;
    home.Write("projects: {}\nstate: just text\n");

    // A text in the way becomes a mapping.
    ASSERT_TRUE(WriteSection(home.Manifest(), Json{{"8.4", 20000}}, {"state", "php_ports"}));
    // The old text is gone: where the path needs a mapping and finds something else, a new mapping
    // takes its place.
    EXPECT_EQ(Section(home.Manifest(), {"state"}), Json::parse(R"({"php_ports":{"8.4":20000}})"));

    ASSERT_TRUE(WriteSection(home.Manifest(), "1.2.3", {"state", "last_version"}));
    // Null means delete. The section stays because last_version is still in it.
    ASSERT_TRUE(WriteSection(home.Manifest(), nullptr, {"state", "php_ports"}));
    EXPECT_EQ(Section(home.Manifest(), {"state"}), Json::parse(R"({"last_version":"1.2.3"})"));
    // Deleting the only key removes the section altogether.
    ASSERT_TRUE(WriteSection(home.Manifest(), nullptr, {"state", "last_version"}));
    // Removing last_version leaves the state mapping without entries, and an empty mapping is
    // removed from its parent on the way back up the path.
    EXPECT_EQ(home.Read(), "projects: {}\n");
    // Deleting what is not there changes nothing.
    ASSERT_TRUE(WriteSection(home.Manifest(), nullptr, {"state", "missing", "deeper"}));
    // On the way down, new mappings stand in for the absent state and missing. Both are still
    // empty on the way back, so they are freed and never reach the document.
    EXPECT_EQ(home.Read(), "projects: {}\n");

    // A new nested path on a missing section creates the mappings.
    ASSERT_TRUE(WriteSection(home.Manifest(), 1, {"a", "b", "c"}));
    EXPECT_EQ(Section(home.Manifest(), {"a"}), Json::parse(R"({"b":{"c":1}})"));
    // The mappings a and b exist by now and are entered, not replaced, so c is still there beside
    // d.
    ASSERT_TRUE(WriteSection(home.Manifest(), 2, {"a", "b", "d"}));
    ASSERT_TRUE(WriteSection(home.Manifest(), nullptr, {"a", "b", "c"}));
    EXPECT_EQ(Section(home.Manifest(), {"a"}), Json::parse(R"({"b":{"d":2}})"));
    // Replacing a whole section with one key.
    ASSERT_TRUE(WriteSection(home.Manifest(), Json::array({1, 2}), {"a"}));
    // The section is now a list, which the lookups below rely on: {"a", "0"} must find nothing,
    // since a path goes through mappings only and doesn't index lists.
    EXPECT_EQ(Section(home.Manifest(), {"a"}), Json::parse("[1,2]"));

    // Nothing found: missing key, a path through a non-mapping, the typed keys.
    for (const KeyPath& keys : std::vector<KeyPath>{{}, {"missing"}, {"a", "0"}, {"a", "x", "y"}, {"projects"}}) {
        // Starts as true so that the false expected below must have been set by the read.
        bool found = true;
        EXPECT_EQ(Section(home.Manifest(), keys, &found), "untouched");
        EXPECT_FALSE(found);
    }
}

// Keeps three outcomes apart: no manifest is neither found nor an error, a broken manifest is an
// error without a find, and a value of the wrong shape is found with an error.
TEST(ManifestSections, ReadingMissingOrBrokenManifests) {
    TempHome home;
    Json target = "untouched";
    SectionRead read = ReadSection(home.Manifest(), target, {"settings"});
    EXPECT_FALSE(read.found);
    EXPECT_FALSE(read.error);

    home.Write("settings: [unclosed\n");
    read = ReadSection(home.Manifest(), target, {"settings"});
    EXPECT_FALSE(read.found);
    ASSERT_TRUE(read.error);
    EXPECT_THAT(read.error->Message(), StartsWith("parsing manifest: "));
    // An unparsable manifest blocks every write.
    auto written = WriteSection(home.Manifest(), 1, {"settings"});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().Message(), StartsWith("parsing manifest: "));
    // This manifest is empty and needs nothing from the file, yet the save must parse the file
    // first. Otherwise it would replace sections that nobody could read.
    auto saved = Manifest().Save(home.Manifest());
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().Message(), StartsWith("parsing manifest: "));
    EXPECT_EQ(home.Read(), "settings: [unclosed\n");

    // A value that does not fit the caller's record: found, with the error.
    home.Write("settings: {mcpPort: not-a-number}\n");
    // The caller's decoder runs after the value has been found, so its error comes back together
    // with found set. A caller can tell a bad setting from an absent one.
    read = ReadSection(home.Manifest(), {"settings"}, [](const Json& value) -> common::Status {
        if (!value["mcpPort"].is_number()) return common::Fail(common::Error("mcpPort: expected a number"));
        return {};
    });
    EXPECT_TRUE(read.found);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->Message(), "mcpPort: expected a number");
}

// The first key alone decides, so a deeper path such as {"php", "x"} is refused too. The refusal
// comes before the lock is taken.
TEST(ManifestSections, TypedKeysAreRefused) {
    TempHome home;
    home.Write("projects: {}\n");
    for (std::string key : {"projects", "php_workers", "php"}) {
        auto written = WriteSection(home.Manifest(), Json::object({{"x", 1}}), {key, "x"});
        ASSERT_FALSE(written) << key;
        EXPECT_THAT(written.error().Message(), HasSubstr(key));
    }
    EXPECT_EQ(home.Read(), "projects: {}\n");
    EXPECT_TRUE(Load(home.Manifest()));
}

TEST(ManifestUpdate, ChangeErrorsWriteNothingAndTheLockIsCloseOnExec) {
    TempHome home;
    home.Write("projects: {}\nkeep: 1\n");
    auto failed = Update(home.Manifest(), [](Manifest&) -> common::Status {
        return common::Fail(common::Error("no thanks"));
    });
    ASSERT_FALSE(failed);
    // The message is compared in full because the error of a change is passed on without a prefix,
    // unlike the errors of locking, reading or writing.
    EXPECT_EQ(failed.error().Message(), "no thanks");
    EXPECT_EQ(home.Read(), "projects: {}\nkeep: 1\n");

    const std::string lock_path = common::path::Join(home.Home(), "runtime", "manifest.lock");
    int lock_descriptors = 0;
    // The lock is held while the change runs, so this is the moment to look for its descriptor
    // among those of the process.
    auto changed = Update(home.Manifest(), [&](Manifest& fresh) -> common::Status {
        fresh.projects["shop"] = SomeProject("shop");
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            // The listing may contain a descriptor that can't be resolved any more. With an error
            // code such an entry is skipped instead of ending the test with an exception.
            std::error_code error;
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (error || target != lock_path) continue;
            ++lock_descriptors;
            int descriptor = std::stoi(entry.path().filename());
            // Without this flag a program started by the process would inherit the open lock file.
            EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
        }
        return {};
    });
    ASSERT_TRUE(changed) << changed.error().Message();
    // Exactly one also proves that the check inside the loop ran; with no match it would have
    // passed unnoticed.
    EXPECT_EQ(lock_descriptors, 1);
    EXPECT_EQ(Load(home.Manifest())->projects.size(), 1u);
    EXPECT_EQ(Section(home.Manifest(), {"keep"}), 1);
    struct stat info{};
    ASSERT_EQ(stat(lock_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(common::path::Dir(lock_path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the runtime folder the lock made";
}

// Covers the answers a change can give: false leaves the file alone, true writes the edited value,
// and an error is passed on with nothing written.
TEST(ManifestSections, UpdateSectionReadsChangesAndWritesOnlyWhenChanged) {
    TempHome home;
    home.Write("projects: {}\nstate:\n  php_ports:\n    \"8.4\": 20000 # kept\n");
    // Missing: the change sees null.
    ASSERT_TRUE(UpdateSection(home.Manifest(), {"state", "other"}, [](Json& value) -> common::Result<bool> {
        EXPECT_TRUE(value.is_null());
        return false;
    }));
    EXPECT_EQ(home.Read(), "projects: {}\nstate:\n  php_ports:\n    \"8.4\": 20000 # kept\n")
        << "no change, no write";
    ASSERT_TRUE(UpdateSection(home.Manifest(), {"state", "php_ports"}, [](Json& value) -> common::Result<bool> {
        // The change gets the value read under the lock, so adding one port here can't drop a port
        // another writer stored before.
        EXPECT_EQ(value, (Json{{"8.4", 20000}}));
        value["8.3"] = 20016;
        return true;
    }));
    EXPECT_EQ(Section(home.Manifest(), {"state", "php_ports", "8.3"}), 20016);
    EXPECT_EQ(Section(home.Manifest(), {"state", "php_ports", "8.4"}), 20000);
    auto failed = UpdateSection(home.Manifest(), {"state"}, [](Json&) -> common::Result<bool> {
        return common::Fail(common::Error("no thanks"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "no thanks");
    // The change would ask for a write, but the typed key is refused before it is called.
    auto typed = UpdateSection(home.Manifest(), {"php"}, [](Json&) -> common::Result<bool> { return true; });
    ASSERT_FALSE(typed);
    EXPECT_THAT(typed.error().Message(), HasSubstr("typed key"));
}

TEST(ManifestUpdate, LockFolderBlockedByAFile) {
    TempHome home;
    home.Write("projects: {}\n");
    // A plain file where the runtime folder belongs makes creating the folder fail, so the write
    // ends before the manifest is read.
    ASSERT_TRUE(common::WriteFileAtomic(common::path::Join(home.Home(), "runtime"), "not a folder"));
    auto written = WriteSection(home.Manifest(), 1, {"x"});
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().Message(), StartsWith("locking manifest: "));
}

// Makes the last step of a write fail for good, to show that the retries come to an end and that
// the temporary file is cleared away.
TEST(ManifestUpdate, RenameOntoAFolderRetriesThenFails) {
    TempHome home;
    home.Write("projects: {}\n");
    auto start = std::chrono::steady_clock::now();
    auto saved = Update(home.Manifest(), [&](Manifest&) -> common::Status {
        // Between the read and the replace, a non-empty folder takes the
        // manifest's place.
        EXPECT_TRUE(std::filesystem::remove(home.Manifest()));
        // A file can't be renamed over a folder, so each further attempt fails in the same way.
        EXPECT_TRUE(common::MkdirAll(common::path::Join(home.Manifest(), "inside")));
        return {};
    });
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().Message(), StartsWith("writing manifest: "));
    // Twenty retries 25 ms apart make 500 ms; the bound is a little lower to allow for the clock.
    // The upper bound shows that the waiting is limited.
    EXPECT_GE(elapsed, std::chrono::milliseconds(480));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    // The one entry left is the folder that took the manifest's place.
    EXPECT_EQ(FolderEntries(home.Config()), std::vector<std::string>{"tamberlode.yaml"});
}

TEST(ManifestUpdate, FolderOfTheManifestBlockedByAFile) {
    TempHome home;
    ASSERT_TRUE(common::WriteFileAtomic(home.Config(), "a file, not a folder"));
    // The runtime folder lies beside config, not in it, so locking succeeds and the failure comes
    // from the read that follows.
    auto saved = Manifest().Save(home.Manifest());
    ASSERT_FALSE(saved);
    // The read sees ENOTDIR, which is not a missing file.
    EXPECT_THAT(saved.error().Message(), StartsWith("reading manifest: "));
}

// Runs body in a child process and returns its exit status.
template <typename Body>
pid_t Fork(Body&& body) {
    // The parent returns at once with the process id of the child and can collect the exit status
    // later through waitpid.
    pid_t pid = fork();
    if (pid == 0) {
        int status = body() ? 0 : 1;
        // Ends the child on the spot. A normal return would let it carry on with the rest of the
        // test and run the destructors of objects it shares in copy with the parent, such as the
        // temporary home.
        _exit(status);
    }
    return pid;
}

// After a fork each process has its own copy of the mutex, so between the writers only the file
// lock keeps one read-modify-write step from overwriting another.
TEST(ManifestUpdate, ConcurrentWritersAcrossProcessesLoseNothing) {
    TempHome home;
    home.Write("projects: {}\n");
    constexpr int kWrites = 50;
    std::vector<pid_t> children;
    for (std::string writer : {"first", "second"}) {
        children.push_back(Fork([&] {
            for (int i = 0; i < kWrites; ++i) {
                // Both section writers add one key per round and never touch the same key twice,
                // so a lost update shows as a missing key at the end.
                auto written = WriteSection(home.Manifest(), Json{{"value", i}, {"text", "8.4"}},
                                            {writer, "key" + std::to_string(i)});
                if (!written) {
                    // A failed expectation in a child would not reach the parent's test result, so
                    // the child prints the reason and reports through its exit status.
                    std::fprintf(stderr, "%s\n", written.error().Message().c_str());
                    return false;
                }
            }
            return true;
        }));
    }
    children.push_back(Fork([&] {
        // Starts empty and grows by one project per save. Save replaces the projects as a whole,
        // which works out here because this is the only process that writes them.
        Manifest manifest;
        for (int i = 0; i < kWrites; ++i) {
            manifest.projects["p" + std::to_string(i)] = SomeProject("p" + std::to_string(i));
            // Runs through 1 to 16 and starts over: i = 15 gives 16, i = 16 gives 1 again.
            manifest.php_workers = 1 + i % 16;
            if (auto saved = manifest.Save(home.Manifest()); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
                return false;
            }
        }
        return true;
    }));

    // Meanwhile every read sees a whole manifest.
    int reads = 0;
    // Holds the children that have ended, so its size tells when the reading can stop.
    std::map<pid_t, int> statuses;
    while (statuses.size() < children.size()) {
        auto loaded = Load(home.Manifest());
        ASSERT_TRUE(loaded) << loaded.error().Message();
        ++reads;
        for (pid_t child : children) {
            int status = 0;
            // With WNOHANG the call returns 0 for a child that is still running, and the loop goes
            // on reading. A child already collected is skipped, since it can't be waited for
            // twice.
            if (!statuses.contains(child) && waitpid(child, &status, WNOHANG) == child) statuses[child] = status;
        }
    }
    for (const auto& [child, status] : statuses) {
        // The exit status means something only if the child ended by itself, so that is tested
        // first; a child killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << child << " status " << status;
    }
    EXPECT_GT(reads, 0);

    auto loaded = Load(home.Manifest());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    // The section writers rewrote the whole file in between, so a full count shows that they
    // always started from the latest projects.
    EXPECT_EQ(loaded->projects.size(), static_cast<size_t>(kWrites));
    for (std::string writer : {"first", "second"}) {
        Json section = Section(home.Manifest(), {writer});
        ASSERT_EQ(section.size(), static_cast<size_t>(kWrites)) << writer;
        for (int i = 0; i < kWrites; ++i) {
            // Text stands before value, though the writers gave them the other way round, because
            // keys are stored in ascending order.
            EXPECT_EQ(section["key" + std::to_string(i)], (Json{{"text", "8.4"}, {"value", i}}));
        }
    }
}

}  // namespace
}  // namespace tamberlode::manifest
