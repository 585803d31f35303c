#include "common/json.hpp"

namespace common {

std::string DumpJson(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would accept
    // whatever follows it; JSON has no place for one (not even in a string).
    if (text.find('\0') != std::string_view::npos) return Fail(Error("invalid character '\\x00' in JSON text"));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        return Fail(Error(error.what()));
    }
}

bool IsEmptyJson(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<uint64_t>() == 0;
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return false;
    }
}

void SetOmitEmpty(Json& record, std::string_view key, Json value) {
    if (IsEmptyJson(value)) return;
    record[std::string(key)] = std::move(value);
}

}  // namespace common
