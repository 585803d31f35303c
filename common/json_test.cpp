#include "common/json.hpp"

#include <map>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Json, RecordOrderSortedMapsOmitEmptyAndBadUTF8) {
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
    record["bad"] = std::string("caf\xe9");
    EXPECT_EQ(DumpJson(record), "{\"zeta\":1,\"alpha\":\"x\",\"kept\":true,\"map\":{\"a\":1,\"b\":2},\"bad\":\"caf\xEF\xBF\xBD\"}");
    EXPECT_EQ(DumpJson(Json::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

TEST(Json, ParseErrorsAreValues) {
    EXPECT_FALSE(ParseJson("{oops"));
    // A NUL byte does not end the text: what follows it counts.
    EXPECT_FALSE(ParseJson(std::string_view("{}\0{oops", 8)));
    EXPECT_EQ(ParseJson(R"({"b":1,"a":2})").value().begin().key(), "b");
}

}  // namespace
}  // namespace common
