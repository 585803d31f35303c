#include "common/json.hpp"

#include <charconv>
#include <iterator>

namespace common {

namespace {

std::string DumpWhole(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A text the serializer writes between its quotes byte for byte: printable
// ASCII without a quote or a backslash.
bool Plain(std::string_view text) {
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
    }
    return true;
}

void WriteString(std::string& out, std::string_view text) {
    if (Plain(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += DumpWhole(Json(std::string(text)), -1);
    }
}

void WriteInteger(std::string& out, auto number) {
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out.append(digits, end);
}

// The compact form the serializer writes, built without its per-byte work
// for the texts and numbers most documents hold; anything else (a text to
// escape or check, a fraction, binary) is written by the serializer itself.
void WriteCompact(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                WriteString(out, key);
                out += ':';
                WriteCompact(out, member);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                WriteCompact(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: WriteString(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::number_integer: WriteInteger(out, value.get<Json::number_integer_t>()); return;
        case Json::value_t::number_unsigned: WriteInteger(out, value.get<Json::number_unsigned_t>()); return;
        default: out += DumpWhole(value, -1); return;
    }
}

}  // namespace

std::string DumpJson(const Json& value, int indent) {
    if (indent >= 0) return DumpWhole(value, indent);
    std::string out;
    out.reserve(256);
    WriteCompact(out, value);
    return out;
}

void AppendJsonString(std::string& out, std::string_view text) { WriteString(out, text); }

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
