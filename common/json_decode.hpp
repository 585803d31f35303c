// Decoding JSON into records the forgiving way hand-edited files are read:
// members are taken in document order, a member name matches a field exactly
// or else without regard to case, unknown members are ignored, null leaves a
// field as it was, a later duplicate wins, and a value of the wrong JSON type
// fails the whole decode.
//
//   Status DecodeJson(const Json& value, Point& point, std::string_view field) {
//       return DecodeRecord(value, field, {Member("x", point.x), Member("y", point.y)});
//   }
//
// A record type gets its own DecodeJson overload in its namespace, so lists of
// it (std::vector<Point>) decode too; a record's own overload hides these, so
// call them as common::DecodeJson from such a namespace (Member does).
// `field` names the place being decoded
// ("Settings.profiles.name") for the error messages.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace common {

// Parses text, keeping every member of an object in document order, duplicate
// names included (iterate with items(); lookups by key see only the first).
// Invalid UTF-8, and a surrogate escape ("\ud800") that is not half of a
// pair, are replaced with U+FFFD.
//
// With max_depth above 0, a document nested deeper than that many arrays and
// objects fails with "JSON nested deeper than <max_depth> levels" before any
// of it is built, so code that walks the tree recursively never meets one.
Result<Json> ParseJsonMembers(std::string_view text, int max_depth = 0);

// The nesting accepted in JSON read from outside the program.
inline constexpr int kMaxJsonDepth = 64;

// "json: cannot unmarshal <kind of value> into <field> of type <type>".
Error JsonTypeError(const Json& value, std::string_view field, std::string_view type);

Status DecodeJson(const Json& value, std::string& out, std::string_view field);
Status DecodeJson(const Json& value, bool& out, std::string_view field);
// Integers accept only integral JSON numbers that fit; 10.0 and 1e2 are refused.
Status DecodeJson(const Json& value, int& out, std::string_view field);
Status DecodeJson(const Json& value, int64_t& out, std::string_view field);
Status DecodeJson(const Json& value, double& out, std::string_view field);
// Members are added to what the map holds (a null value is stored as "").
Status DecodeJson(const Json& value, std::map<std::string, std::string>& out, std::string_view field);

// A list replaces what the vector holds; each element starts from T{} and a
// null element stays T{}.
template <typename T>
Status DecodeJson(const Json& value, std::vector<T>& out, std::string_view field) {
    if (value.is_null()) {
        out.clear();
        return {};
    }
    if (!value.is_array()) return Fail(JsonTypeError(value, field, "array"));
    std::vector<T> decoded;
    decoded.reserve(value.size());
    for (const auto& element : value) {
        T item{};
        if (!element.is_null()) {
            auto status = DecodeJson(element, item, field);
            if (!status) return status;
        }
        decoded.push_back(std::move(item));
    }
    out = std::move(decoded);
    return {};
}

// One field of a record: its JSON name and how a value is decoded into it.
struct JsonMember {
    std::string_view name;
    std::function<Status(const Json& value, std::string_view field)> decode;
};

template <typename T>
JsonMember Member(std::string_view name, T& target) {
    return {name, [&target](const Json& value, std::string_view field) { return DecodeJson(value, target, field); }};
}

// Decodes the members of an object into the given fields (rules at the top).
// A null value leaves every field as it was; anything else but an object fails.
Status DecodeRecord(const Json& value, std::string_view field, std::initializer_list<JsonMember> members);

}  // namespace common
