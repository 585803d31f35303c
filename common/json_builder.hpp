// The part every document-building handler of nlohmann's event (SAX) parser
// shares: each scalar turned into a Json for the builder to place, each
// container opened empty, and the appending of a value to its parent.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace common {

// Turns the parser's value events into calls on Builder (which derives from
// this): every scalar goes to Builder::Add(Json), every array and object
// start to Builder::Open(Json) with the empty container, and every end to
// Builder::Close(). Builder adds key() and parse_error() itself.
template <typename Builder>
class JsonValueEvents {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return self().Add(Json(nullptr)); }
    bool boolean(bool value) { return self().Add(Json(value)); }
    bool number_integer(number_integer_t value) { return self().Add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return self().Add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return self().Add(Json(value)); }
    bool string(string_t& value) { return self().Add(Json(std::move(value))); }
    bool binary(binary_t& value) { return self().Add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return self().Open(Json::object()); }
    bool start_array(std::size_t) { return self().Open(Json::array()); }
    bool end_object() { return self().Close(); }
    bool end_array() { return self().Close(); }

private:
    Builder& self() { return static_cast<Builder&>(*this); }
};

// Puts value at the end of parent: pushed onto an array, or appended to an
// object's member list under name (taken only then). The ordered object's
// own insertion searches that list for the name, which makes a large object
// quadratic and merges a name given twice; appending keeps every member in
// its place in linear time. Returns the value where it now stands.
//
// The list holds pairs whose name is const, so the list's own growth copies
// its members, each value with all it holds, every time the list doubles (a
// pair that may throw while moving is copied); a member deep in the document
// was copied again for each enclosing object that grew. The list is grown
// here instead, each value moved and only the names copied.
inline Json* AppendJsonValue(Json& parent, std::string& name, Json value) {
    if (parent.is_array()) {
        parent.push_back(std::move(value));
        return &parent.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(*parent.get_ptr<Json::object_t*>());
    if (members.size() == members.capacity()) {
        Json::object_t::Container grown;
        grown.reserve(members.empty() ? 4 : members.size() * 2);
        for (auto& [member_name, member] : members) grown.emplace_back(member_name, std::move(member));
        members = std::move(grown);
    }
    members.emplace_back(std::move(name), std::move(value));
    return &members.back().second;
}

}  // namespace common
