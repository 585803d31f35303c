/*
 * Compares DumpJson's text with fixed strings and with nlohmann's own dump(), and checks that
 * ParseJson hands back failures as values. The comparison runs over awkward strings, extreme
 * numbers and nested containers, first one value at a time and then as a single array.
 */
#include "common/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"

namespace common {
namespace {

using namespace std::string_literals;

TEST(Json, RecordOrderSortedMapsOmitEmptyAndBadUTF8) {
    // Members are expected in the order they were set, "zeta" before "alpha", while the std::map
    // below comes out sorted by its own ordering.
    Json record = Json::object();
    record["zeta"] = 1;
    record["alpha"] = "x";
    SetOmitEmpty(record, "empty", "");
    SetOmitEmpty(record, "zero", 0);
    SetOmitEmpty(record, "no", false);
    SetOmitEmpty(record, "list", Json::array());
    SetOmitEmpty(record, "kept", true);
    std::map<std::string, int> map{{"b", 2}, {"a", 1}};
    record["map"] = map;
    // The last byte begins a longer UTF-8 sequence that never follows, so one U+FFFD is expected
    // for it.
    record["bad"] = std::string("caf\xe9");
    EXPECT_EQ(DumpJson(record), "{\"zeta\":1,\"alpha\":\"x\",\"kept\":true,\"map\":{\"a\":1,\"b\":2},\"bad\":\"caf\xEF\xBF\xBD\"}");
    EXPECT_EQ(DumpJson(Json::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

// The compact form is written without the serializer where it can be; it is
// the serializer's to the byte, bad UTF-8 replaced as it replaces it.
TEST(Json, CompactFormIsTheSerializers) {
    // The s suffix keeps the bytes after the NUL, which a plain literal would lose on conversion
    // to std::string.
    std::vector<std::string> texts = {"", "plain", "a\"b", "a\\b", "tab\there", "nul\0byte"s, "\x01\x1f\x7f",
                                      "caf\xe9", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\xaf",
                                      "\xf4\x90\x80\x80", "cut\xe2\x82", "\xff\xfe", "</script>", "\u2028"};
    auto hostile = ReadFile(TL_SOURCE_DIR "/common/testdata/hostile-values.jsonl");
    ASSERT_TRUE(hostile);
    std::istringstream lines(*hostile);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) texts.push_back(Json::parse(line)["value"].get<std::string>());
    }
    Json all = Json::array();
    for (const auto& text : texts) {
        Json record = Json::object();
        // Each text serves as a name and as a value, because both have to be escaped.
        record[text] = text;
        record["list"] = Json::array({text, Json::array(), Json::object()});
        all.push_back(record);
    }
    // NaN has no JSON form and nlohmann writes it as null; 3.0 keeps its ".0" and -0.0 its sign.
    for (Json number : {Json(0), Json(-1), Json(std::numeric_limits<std::int64_t>::min()),
                        Json(std::numeric_limits<std::int64_t>::max()), Json(std::numeric_limits<std::uint64_t>::max()),
                        Json(0.1), Json(-0.0), Json(1e300), Json(std::nan("")), Json(5e-324), Json(3.0)}) {
        all.push_back(number);
    }
    all.push_back(Json::binary({1, 2, 3}));
    all.push_back(Json(nullptr));
    all.push_back(Json(true));
    all.push_back(Json(false));
    all.push_back(Json::object({{"nested", Json::array({Json::array({Json::object({{"deep", "x"}})})})}}));
    for (const auto& value : all) {
        // On failure the value is printed with non-ASCII characters escaped, so that differing
        // bytes can be read.
        EXPECT_EQ(DumpJson(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    // Once more as a whole, which brings in the commas between values of different kinds.
    EXPECT_EQ(DumpJson(all), all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(Json, ParseErrorsAreValues) {
    EXPECT_FALSE(ParseJson("{oops"));
    // A NUL byte does not end the text: what follows it counts.
    EXPECT_FALSE(ParseJson(std::string_view("{}\0{oops", 8)));
    EXPECT_EQ(ParseJson(R"({"b":1,"a":2})").value().begin().key(), "b");
}

}  // namespace
}  // namespace common
