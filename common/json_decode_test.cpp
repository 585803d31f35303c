/*
 * Runs JSON text through ParseJsonMembers and the DecodeJson overloads, and checks the trees,
 * field values and error messages that come out. Point plays the caller's record: its overload
 * lists its fields for DecodeRecord, and DecodePoint joins parsing and decoding so that a table
 * row needs only text and an expected result. The tests on duplicates, nesting and surrogates look
 * at the parsed tree directly, without decoding it.
 */
#include "common/json_decode.hpp"

#include <gtest/gtest.h>

#include "common/json_builder.hpp"

namespace common {
namespace {

// The first four defaults differ from zero, empty and false, so a field left alone can be told
// from one that was reset.
struct Point {
    int x = 1;
    double weight = 0.5;
    std::string label = "origin";
    bool visible = true;
    std::map<std::string, std::string> tags;
};

// Sits beside Point so that argument-dependent lookup finds it when the vector template in common
// decodes an element.
Status DecodeJson(const Json& value, Point& point, std::string_view field) {
    return DecodeRecord(value, field,
                        {Member("x", point.x), Member("weight", point.weight), Member("label", point.label),
                         Member("visible", point.visible), Member("tags", point.tags)});
}

// Starts from a fresh Point each time, so members absent from the text show the defaults. Parse
// and decode errors both come back through the same Result.
Result<Point> DecodePoint(std::string_view text) {
    Json document = TRY(ParseJsonMembers(text));
    Point point;
    TRY(DecodeJson(document, point, "Point"));
    return point;
}

TEST(JsonDecodeTest, KeepsDuplicateMembersInDocumentOrder) {
    auto document = ParseJsonMembers(R"({"a":1,"b":2,"a":3,"n":{"c":[1,{"d":4,"d":5}]}})");
    ASSERT_TRUE(document) << document.error().Message();
    std::vector<std::string> names;
    for (const auto& [name, value] : document->items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "n"}));
    // This is {"d":4,"d":5}, reached through an object and an array; a size of 2 shows that
    // duplicates survive below the top level as well.
    const Json& inner = (*document)["n"]["c"][1];
    ASSERT_EQ(inner.size(), 2u);
}

// A member appended to a growing object is moved with the list, never
// copied: a copy of a value copies all it holds, and a document's deepest
// members were copied again for every enclosing object that grew. The
// array a member holds stays the very same one however many members follow.
TEST(JsonDecodeTest, AppendedMembersAreMovedAsTheObjectGrows) {
    Json object = Json::object();
    std::string name = "first";
    Json* first = AppendJsonValue(object, name, Json::array({1, 2, 3}));
    // The array's own storage address. Moving a Json value hands this pointer on, while copying
    // allocates another array, so an unchanged address proves that no copy was made.
    const Json::array_t* held = first->get_ptr<const Json::array_t*>();
    for (int i = 0; i < 1000; ++i) {
        // Even rounds repeat "first" and odd ones add new names such as "m1", so repeated and
        // fresh names both take part in the growth.
        std::string next = i % 2 == 0 ? "first" : "m" + std::to_string(i);
        Json* placed = AppendJsonValue(object, next, Json(i));
        // Checked after every append, because the list moves its members only on the rounds where
        // it runs out of room.
        ASSERT_EQ(object.front().get_ptr<const Json::array_t*>(), held) << "after " << i + 1 << " more members";
        // The builder keeps the returned pointer as its open container, so it has to point at the
        // member just added.
        ASSERT_EQ(placed, &object.back());
    }
    ASSERT_EQ(object.size(), 1001u);
    EXPECT_EQ(object.front(), Json::array({1, 2, 3}));
    EXPECT_EQ(object.items().begin().key(), "first");
    EXPECT_EQ(std::next(object.items().begin()).key(), "first");  // a repeated name keeps its own place
    EXPECT_EQ(object.back(), 999);
}

TEST(JsonDecodeTest, RejectsSyntaxErrorsAndReplacesInvalidUTF8) {
    EXPECT_FALSE(ParseJsonMembers("{\"a\":}"));
    EXPECT_FALSE(ParseJsonMembers("{} trailing"));
    // A NUL byte does not end the text: what follows it counts.
    EXPECT_FALSE(ParseJsonMembers(std::string_view("{}\0 trailing", 12)));
    // The length is given because a view made from the bare literal would stop at the NUL. What
    // stands before it is a complete document, so a parser that stopped there would accept this,
    // and the limit of 2 would never see the three brackets.
    EXPECT_FALSE(ParseJsonMembers(std::string_view("1\0[[[", 5), 2));
    auto document = ParseJsonMembers("{\"a\":\"x\xff\"}");
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["a"], "x\xEF\xBF\xBD");
}

TEST(JsonDecodeTest, NestingBeyondTheLimitIsRefused) {
    // arrays(2) is "[[]]" and objects(2) is {"a":{"a":1}}, so depth counts the containers exactly.
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\":";
        return text + "1" + std::string(depth, '}');
    };
    struct Case {
        std::string name, text;
        bool accepted;
    };
    // The limit is inclusive: 64 levels pass and 65 fail. The unclosed arrays must fail by depth
    // and not by their missing ends, which shows that parsing stops at the 65th bracket. Brackets
    // inside a string raise no container events, so they add no depth.
    const std::vector<Case> cases = {
        {"arrays at the limit", arrays(kMaxJsonDepth), true},
        {"arrays one past it", arrays(kMaxJsonDepth + 1), false},
        {"objects at the limit", objects(kMaxJsonDepth), true},
        {"objects one past it", objects(kMaxJsonDepth + 1), false},
        {"100,000 arrays, never closed", std::string(100000, '['), false},
        {"100,000 objects", objects(100000), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "{\"]", true},
    };
    for (const auto& test : cases) {
        auto parsed = ParseJsonMembers(test.text, kMaxJsonDepth);
        EXPECT_EQ(bool(parsed), test.accepted) << test.name;
        if (!parsed && !test.accepted) {
            EXPECT_EQ(parsed.error().Message(), "JSON nested deeper than 64 levels") << test.name;
        }
    }
    EXPECT_TRUE(ParseJsonMembers(arrays(1000)));  // no limit asked for
}

TEST(JsonDecodeTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    // Raw strings leave the backslashes for the parser to read. An empty value marks text that
    // must be refused. The proper pair d83d, de00 works out as 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600, and its UTF-8 bytes are expected unchanged.
    struct Case {
        std::string text, value;
    } cases[] = {
        {R"("\ud800")", replacement},
        {R"("a\uDBFFb")", "a" + replacement + "b"},
        {R"("\udc00\ud800")", replacement + replacement},
        {R"("\ud800\u0041")", replacement + "A"},
        {R"("\ud800\ud800\udc00")", replacement + "\xF0\x90\x80\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\"\ud800")", "\"" + replacement},
        {R"("\u00e9\ud800")", "\xC3\xA9" + replacement},
        {R"("x\ud800)", ""},  // unterminated: still a syntax error
    };
    for (const auto& c : cases) {
        // Wrapped in an object so that the scan has already entered and left one string, the name,
        // before it meets the case.
        auto document = ParseJsonMembers(R"({"k":)" + c.text + "}");
        if (c.value.empty()) {
            EXPECT_FALSE(document) << c.text;
            continue;
        }
        ASSERT_TRUE(document) << c.text << ": " << document.error().Message();
        EXPECT_EQ((*document)["k"], c.value) << c.text;
    }
    auto key = ParseJsonMembers(R"({"\udfff":1})");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->begin().key(), replacement) << "names too";
}

TEST(JsonDecodeTest, MatchesNamesAndAppliesMembersInOrder) {
    struct Case {
        const char* text;
        int x;
        std::string label;
    };
    // An x of 1 or a label of "origin" is Point's default, so those rows expect the field
    // untouched.
    const Case cases[] = {
        {R"({})", 1, "origin"},
        {R"({"X":7})", 7, "origin"},
        {R"({"x":2,"X":3})", 3, "origin"},                // the later member wins, whatever its case
        {R"({"X":3,"x":2})", 2, "origin"},
        {R"({"x":2,"X":3,"x":4})", 4, "origin"},          // duplicates are applied where they stand
        {R"({"x":null,"label":null})", 1, "origin"},      // null keeps the field
        {R"({"unknown":[1,2],"LABEL":"here"})", 1, "here"},
    };
    for (const auto& c : cases) {
        auto point = DecodePoint(c.text);
        ASSERT_TRUE(point) << c.text << ": " << point.error().Message();
        EXPECT_EQ(point->x, c.x) << c.text;
        EXPECT_EQ(point->label, c.label) << c.text;
    }
}

TEST(JsonDecodeTest, WrongTypesFail) {
    struct Case {
        const char* text;
        const char* message;
    };
    // 4294967296 is integral but is 2^32, past the largest int; cut to 32 bits it would pass as 0.
    // The tags row names Point.tags, since a map does not add the entry's name to the field.
    const Case cases[] = {
        {R"({"x":"3"})", "json: cannot unmarshal string into Point.x of type integer"},
        {R"({"x":3.5})", "json: cannot unmarshal number into Point.x of type integer"},
        {R"({"x":10.0})", "json: cannot unmarshal number into Point.x of type integer"},
        {R"({"x":4294967296})", "json: cannot unmarshal number into Point.x of type integer"},
        {R"({"weight":true})", "json: cannot unmarshal bool into Point.weight of type number"},
        {R"({"visible":1})", "json: cannot unmarshal number into Point.visible of type boolean"},
        {R"({"tags":{"a":1}})", "json: cannot unmarshal number into Point.tags of type string"},
        {R"([1])", "json: cannot unmarshal array into Point of type object"},
    };
    for (const auto& c : cases) {
        auto point = DecodePoint(c.text);
        ASSERT_FALSE(point) << c.text;
        EXPECT_EQ(point.error().Message(), c.message);
    }
}

TEST(JsonDecodeTest, ListsAndMaps) {
    Json document = *ParseJsonMembers(R"([{"x":5,"tags":{"a":"1","b":null}}, null, {"weight":2}])");
    // Begins with more points than the document holds: a result of 3 shows that the list replaces
    // them, where appending would give 7.
    std::vector<Point> points{Point{}, Point{}, Point{}, Point{}};
    ASSERT_TRUE(common::DecodeJson(document, points, "points"));
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].x, 5);
    EXPECT_EQ(points[0].tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
    // The null element is still counted and stays a default Point.
    EXPECT_EQ(points[1].x, 1);
    EXPECT_EQ(points[2].weight, 2.0);

    // Null empties a list, whereas a null given to a record leaves its fields alone.
    ASSERT_TRUE(common::DecodeJson(Json(nullptr), points, "points"));
    EXPECT_TRUE(points.empty());
    EXPECT_FALSE(common::DecodeJson(Json::object(), points, "points"));
}

}  // namespace
}  // namespace common
