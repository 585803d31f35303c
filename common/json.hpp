// JSON over nlohmann-json. Records keep their field order (ordered_json);
// maps given as std::map come out with sorted keys; invalid UTF-8 is replaced
// with U+FFFD instead of throwing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace common {

using Json = nlohmann::ordered_json;

// Compact text ("{...}") or indented by `indent` spaces; never throws.
std::string DumpJson(const Json& value, int indent = -1);
Result<Json> ParseJson(std::string_view text);
// Appends text as DumpJson writes a string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// Record building with omitted empty fields: a field is left out when it is
// an empty string, zero, false, null, or an empty array or object.
bool IsEmptyJson(const Json& value);
void SetOmitEmpty(Json& record, std::string_view key, Json value);

}  // namespace common
