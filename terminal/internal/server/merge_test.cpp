/*
 * Drives the settings merge, the raw member reader and the atomic writer directly, with no server
 * running. Merge cases are rows of one table, each giving a file's text, the changes and either
 * the exact bytes expected or an error. The cases compare whole files, so a shifted space or a
 * lost line break fails them as surely as a wrong value. The writer runs on a real temporary
 * folder, where file modes and leftover files can be looked at.
 */
#include "server/merge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file.hpp"
#include "common/testing.hpp"

namespace quilloven::server {
namespace {

// One row of the table below. Changes are raw JSON, so a string value carries its own quotes:
// "\"Dracula\"" is a string, while "16" is a number.
struct MergeCase {
    std::string name;
    std::string file;
    std::vector<RawMember> changes;
    std::string want;  // the new file, or the error text when want_error
    bool want_error = false;
};

TEST(MergeJSONTest, KeepsUntouchedMembersByteForByte) {
    const std::vector<MergeCase> cases = {
        {"changes in the middle and appended last",
         "{\n  \"defaultProfile\": \"bash\",\n  \"fontSize\": 14,\n  \"profiles\": [\n    { \"name\":   \"bash\",\n"
         "      \"command\": \"bash -l\" }\n  ]\n}\n",
         {{"fontSize", "16"}, {"colorScheme", "\"Dracula\""}},
         "{\n  \"defaultProfile\": \"bash\",\n  \"fontSize\": 16,\n  \"profiles\": [\n    { \"name\":   \"bash\",\n"
         "      \"command\": \"bash -l\" }\n  ],\n  \"colorScheme\": \"Dracula\"\n}\n"},
        {"new keys sorted whatever the request order", "{\"a\":1}",
         {{"zeta", "true"}, {"beta", "null"}, {"Alpha", "2"}},
         "{\n  \"a\": 1,\n  \"Alpha\": 2,\n  \"beta\": null,\n  \"zeta\": true\n}\n"},
        {"missing or empty file", "", {{"fontSize", "16"}, {"colorScheme", "\"Dracula\""}},
         "{\n  \"colorScheme\": \"Dracula\",\n  \"fontSize\": 16\n}\n"},
        {"blank file", " \n\t ", {{"x", "1"}}, "{\n  \"x\": 1\n}\n"},
        {"unknown members and their odd spacing stay",
         "{\"mine\" :  {\"deep\":[1,2,  {\"k\":\"v\"}]},\"fontSize\":12 , \"x\":\"\\u00e9\\n\"}  trailing text",
         {{"fontSize", "13"}},
         "{\n  \"mine\": {\"deep\":[1,2,  {\"k\":\"v\"}]},\n  \"fontSize\": 13,\n  \"x\": \"\\u00e9\\n\"\n}\n"},
        {"changed object is re-indented", "{}", {{"theme", "{\"a\":1}"}},
         "{\n  \"theme\": {\n    \"a\": 1\n  }\n}\n"},
        {"nested changed value, empty containers stay compact", "{}",
         {{"t", "{ \"list\" : [ 1, {\"b\" : [] } ], \"o\":{} }"}},
         "{\n  \"t\": {\n    \"list\": [\n      1,\n      {\n        \"b\": []\n      }\n    ],\n    \"o\": {}\n  }\n}\n"},
        {"duplicate keys in the file are both replaced", "{\"a\":1,\"a\":2}", {{"a", "3"}},
         "{\n  \"a\": 3,\n  \"a\": 3\n}\n"},
        {"a later duplicate change wins", "{}", {{"a", "1"}, {"a", "2"}}, "{\n  \"a\": 2\n}\n"},
        {"keys are written escaped", "{\"<k>\":1}", {{"&", "\"<b>\""}},
         "{\n  \"\\u003ck\\u003e\": 1,\n  \"\\u0026\": \"<b>\"\n}\n"},
        {"an array is not an object", "[1,2]", {{"a", "1"}}, "not a JSON object", true},
        {"a comment is not JSON", "{\n  // my font\n  \"fontSize\": 12\n}", {{"a", "1"}}, "", true},
        {"truncated file", "{\"a\": [1, 2", {{"a", "1"}}, "unexpected end of JSON input", true},
        {"a broken changed value names its key", "{}", {{"bad", "{\"a\":}"}}, "", true},
        {"unescaped control byte in a string", "{\"a\":\"x\ny\"}", {{"b", "1"}}, "", true},
        // Numbers the program's reader refuses, kept or changed.
        {"a number beyond a double in the file", "{\"a\":1e999}", {{"b", "1"}}, "number 1e999 is out of range", true},
        {"a changed number beyond a double", "{}", {{"b", "-2.5E+400"}}, "value of b: number -2.5E+400 is out of range",
         true},
    };
    for (const auto& test : cases) {
        auto merged = MergeJSON(test.file, test.changes);
        if (test.want_error) {
            ASSERT_FALSE(merged) << test.name << ": " << *merged;
            // An error row with an empty want asks just for a failure and leaves the message open.
            // Rows that fill it in fix the exact text.
            if (!test.want.empty()) {
                EXPECT_EQ(merged.error().Message(), test.want) << test.name;
            }
            continue;
        }
        ASSERT_TRUE(merged) << test.name << ": " << merged.error().Message();
        EXPECT_EQ(*merged, test.want) << test.name;
    }
    // Checked outside the table because only the start of the message is fixed: the key comes
    // first, and the reader's own words may follow it.
    auto bad_value = MergeJSON("{}", {{"bad", "{\"a\":}"}});
    ASSERT_FALSE(bad_value);
    EXPECT_TRUE(bad_value.error().Message().starts_with("value of bad: ")) << bad_value.error().Message();
}

TEST(MergeJSONTest, DeepNestingIsRefusedNotACrash) {
    // 200,000 open brackets would exhaust the stack of a reader that recursed once per bracket.
    // The same text is tried as a value kept from the file and as a changed value, since both must
    // be refused.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(MergeJSON("{\"a\":" + deep + "}", {{"b", "1"}}));
    EXPECT_FALSE(MergeJSON("{}", {{"b", deep}}));
}

TEST(MergeJSONTest, ReadRawMembersKeepsOrderAndDuplicates) {
    // The key b stands first and last, so three members prove that the duplicate is neither
    // dropped nor folded into the first one.
    auto members = ReadRawMembers("{ \"b\" : [ 1 ,2 ] , \"a\":\"x\", \"b\":false }");
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].key, "b");
    EXPECT_EQ((*members)[0].value, "[ 1 ,2 ]");
    EXPECT_EQ((*members)[1].value, "\"x\"");
    EXPECT_EQ((*members)[2].value, "false");
    // In turn: no token, blanks alone, a string at the top, a missing colon, a trailing comma, a
    // leading zero, a literal cut short and a key that is no string.
    for (std::string bad : {"", "   ", "\"s\"", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":tru}", "{1:2}"}) {
        EXPECT_FALSE(ReadRawMembers(bad)) << bad;
    }
}

TEST(WriteFileAtomicTest, ReplacesWholeWithOwnerOnlyMode) {
    common::testing::TempFolder folder;
    std::string path = folder / "settings.json";
    // The old file starts as 0644, so the 0600 checked below can't simply be carried over from it.
    common::testing::WriteFile(path, "old", 0644);
    ASSERT_TRUE(WriteFileAtomic(path, "new"));
    EXPECT_EQ(*common::ReadFile(path), "new");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A folder in the way: the write fails and leaves no temporary file behind.
    common::testing::MakeFolder(folder / "taken");
    EXPECT_FALSE(WriteFileAtomic(folder / "taken", "x"));
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++count;
    }
    // The two entries are settings.json and the folder "taken"; a temporary file left by either
    // write would make three.
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace quilloven::server
