// Records: schema, decoder, encoder and log masking from one table.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mcp/mcp.hpp"

namespace tamberlode::mcp {

namespace {

// Builds the schema fragment of one table entry for Record::Schema. The record kinds call Schema()
// on the nested table, so a record that reached itself through its own fields would recurse
// without end.
Json typeSchema(const Field& field) {
    auto nullable = [](std::string_view type) { return Json::array({type, "null"}); };
    Json schema = Json::object();
    switch (field.kind) {
        case Kind::String: schema["type"] = "string"; break;
        case Kind::Boolean: schema["type"] = "boolean"; break;
        case Kind::Integer:
        case Kind::Int64: schema["type"] = "integer"; break;
        case Kind::StringList:
            // checkValue accepts null for both list kinds whatever field.nullable says, so their
            // schema admits null here.
            schema["type"] = nullable("array");
            schema["items"] = Json{{"type", "string"}};
            break;
        // Replaces the whole fragment with the nested schema, which is why nullability and the
        // description are applied after the switch.
        case Kind::Record: schema = field.record->Schema(); break;
        case Kind::RecordList:
            schema["type"] = nullable("array");
            schema["items"] = field.record->Schema();
            break;
        case Kind::Object: schema["type"] = "object"; break;
        case Kind::StringMap:
            schema["type"] = "object";
            schema["additionalProperties"] = Json{{"type", "string"}};
            break;
        case Kind::Rows:
            schema["type"] = "array";
            schema["items"] = Json{{"type", "array"}, {"items", Json{{"type", Json::array({"string", "null"})}}}};
            break;
    }
    // The list kinds already hold a type array, and the is_string test keeps them from being
    // wrapped twice. A nullable Integer goes from "integer" to ["integer", "null"].
    if (field.nullable && schema["type"].is_string()) schema["type"] = nullable(schema["type"].get<std::string>());
    if (!field.description.empty()) schema["description"] = std::string(field.description);
    return schema;
}

// A float without a fractional part counts as an integer: 3.0 passes, 3.5 does not. NaN fails the
// comparisons and is refused.
bool isInteger(const Json& value) {
    if (value.is_number_integer()) return true;
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The range first: turning a number beyond it into an integer is undefined.
        return d > -9.2e18 && d < 9.2e18 && d == std::trunc(d);
    }
    return false;
}

std::string typeName(Kind kind) {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::Boolean: return "a boolean";
        case Kind::Integer:
        case Kind::Int64: return "an integer";
        case Kind::StringList: return "a list of strings";
        case Kind::Record:
        case Kind::Object: return "an object";
        case Kind::StringMap: return "an object of strings";
        case Kind::RecordList: return "a list of objects";
        case Kind::Rows: return "a list of rows";
    }
    // Reached only by a kind without a case, as the switch has no default.
    return "a value";
}

// Whether value has the field's type (nested records checked through Decode).
common::Status checkValue(const Field& field, const Json& value, std::string_view where) {
    // The message names the field and the expected type but not the value received, so no argument
    // content gets into it.
    auto wrong = [&] {
        return common::Fail(common::Errorf("{}{}: must be {}", where, field.name, typeName(field.kind)));
    };
    // Has to come before the switch, where the scalar, object and Rows cases refuse null.
    if (field.nullable && value.is_null()) return {};
    switch (field.kind) {
        case Kind::String:
            if (!value.is_string()) return wrong();
            return {};
        case Kind::Boolean:
            if (!value.is_boolean()) return wrong();
            return {};
        case Kind::Integer:
            if (!isInteger(value)) return wrong();
            {
                // A double holds each 32-bit integer exactly, so both limits are sharp: 2147483647
                // passes and 2147483648 is out of range.
                double d = value.get<double>();
                if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max()) {
                    return common::Fail(common::Errorf("{}{}: out of range", where, field.name));
                }
            }
            return {};
        case Kind::Int64:
            if (!isInteger(value)) return wrong();
            return {};
        case Kind::StringList:
            if (value.is_null()) return {};
            if (!value.is_array()) return wrong();
            for (const auto& element : value) {
                if (!element.is_string()) return wrong();
            }
            return {};
        case Kind::Record: {
            // Tested before Decode, which takes null for an empty object and would let it through
            // when the nested fields are all optional.
            if (!value.is_object()) return wrong();
            auto decoded = field.record->Decode(value);
            if (!decoded) return common::Fail(common::Errorf("{}{}.{}", where, field.name, decoded.error().Message()));
            return {};
        }
        case Kind::RecordList:
            if (value.is_null()) return {};
            if (!value.is_array()) return wrong();
            for (const auto& element : value) {
                // The first bad element ends the check. Decode passes an empty prefix down, so the
                // path grows on the way back: a number for the string "path" inside the list
                // "files" reads "files[].path: must be a string".
                if (!element.is_object()) return wrong();
                auto decoded = field.record->Decode(element);
                if (!decoded) {
                    return common::Fail(common::Errorf("{}{}[].{}", where, field.name, decoded.error().Message()));
                }
            }
            return {};
        case Kind::Object:
            if (!value.is_object()) return wrong();
            return {};
        case Kind::StringMap:
            if (!value.is_object()) return wrong();
            for (const auto& [key, member] : value.items()) {
                if (!member.is_string()) return wrong();
            }
            return {};
        case Kind::Rows:
            if (!value.is_array()) return wrong();
            for (const auto& row : value) {
                if (!row.is_array()) return wrong();
                for (const auto& cell : row) {
                    if (!cell.is_string() && !cell.is_null()) return wrong();
                }
            }
            return {};
    }
    return {};
}

// Scans in table order and returns the first match, or null for an undeclared name. The pointer
// leads into the record's own table and is good only while that table stays unchanged.
const Field* findField(const Record& record, std::string_view name) {
    for (const auto& field : record.fields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

}  // namespace

Json Record::Schema() const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& field : fields) {
        properties[std::string(field.name)] = typeSchema(field);
        if (!field.optional) required.push_back(std::string(field.name));
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // Left out when no field is required, since older JSON Schema drafts forbid an empty list.
    if (!required.empty()) schema["required"] = std::move(required);
    // Tells clients the rule Decode enforces: an undeclared name is an error.
    schema["additionalProperties"] = false;
    return schema;
}

// Checks the arguments against the table and returns them as they came. Nothing is converted or
// filled in: 3.0 stays a float and an absent optional field stays absent, which the Arg functions
// below allow for.
common::Result<Json> Record::Decode(const Json& arguments) const {
    // Null arguments count as {}: they fail if a field is required, and otherwise the caller still
    // gets an object.
    if (arguments.is_null()) {
        Json empty = Json::object();
        for (const auto& field : fields) {
            if (!field.optional) return common::Fail(common::Errorf("missing required argument {:?}", field.name));
        }
        return empty;
    }
    if (!arguments.is_object()) return common::Fail(common::Errorf("arguments must be an object"));
    for (const auto& [name, value] : arguments.items()) {
        const Field* field = findField(*this, name);
        if (!field) return common::Fail(common::Errorf("unknown argument {:?}", name));
        if (auto checked = checkValue(*field, value, ""); !checked) return std::unexpected(checked.error());
    }
    for (const auto& field : fields) {
        // Only presence counts here, so an explicit null satisfies a required field that is
        // nullable.
        if (!field.optional && !arguments.contains(std::string(field.name))) {
            return common::Fail(common::Errorf("missing required argument {:?}", field.name));
        }
    }
    return arguments;
}

// Builds the result in table order from the declared fields, and fails on the first member that
// does not fit.
common::Result<Json> Record::Encode(const Json& value) const {
    if (!value.is_object()) return common::Fail(common::Errorf("result is not an object"));
    Json out = Json::object();
    for (const auto& field : fields) {
        std::string name(field.name);
        auto it = value.find(name);
        bool present = it != value.end();
        // An empty value is dropped when the field is optional and kept when it is required. A
        // required field that is absent altogether is an error, except for the two list kinds.
        if (!present || common::IsEmptyJson(*it)) {
            if (field.optional) continue;
            if (!present && field.kind != Kind::StringList && field.kind != Kind::RecordList) {
                return common::Fail(common::Errorf("result lacks {:?}", field.name));
            }
        }
        // A required list that is missing or null goes out as [], so the reader finds an array.
        // Past this point the iterator is known to be valid, which the branches below rely on.
        if (field.kind == Kind::StringList || field.kind == Kind::RecordList) {
            if (!present || it->is_null()) {
                out[name] = Json::array();
                continue;
            }
        }
        // Nested records go through Encode instead of checkValue, so dropped empties and [] for
        // missing lists apply at every depth.
        if (field.kind == Kind::Record) {
            auto nested = field.record->Encode(*it);
            if (!nested) return common::Fail(common::Errorf("{}.{}", field.name, nested.error().Message()));
            out[name] = std::move(*nested);
            continue;
        }
        if (field.kind == Kind::RecordList) {
            Json list = Json::array();
            for (const auto& element : *it) {
                auto nested = field.record->Encode(element);
                if (!nested) return common::Fail(common::Errorf("{}[].{}", field.name, nested.error().Message()));
                list.push_back(std::move(*nested));
            }
            out[name] = std::move(list);
            continue;
        }
        if (auto checked = checkValue(field, *it, "result "); !checked) return std::unexpected(checked.error());
        out[name] = *it;
    }
    // The loop above goes by the table and would pass over an extra member in silence; this one
    // turns it into an error.
    for (const auto& [name, member] : value.items()) {
        if (!findField(*this, name)) return common::Fail(common::Errorf("result has unknown member {:?}", name));
    }
    return out;
}

// Needs no prior Decode: undeclared names and values of the wrong type are handled too, by falling
// back to redactValue.
Json Record::Redact(const Json& arguments) const {
    if (!arguments.is_object()) return redactValue("", arguments);
    Json out = Json::object();
    for (const auto& [name, value] : arguments.items()) {
        const Field* field = findField(*this, name);
        // Tested first, so a secret field that holds a whole record or list becomes one mask and
        // its inner structure is not shown.
        if (field && field->secret) {
            appendMember(out, name, std::string(kMask));
        } else if (field && field->record && (value.is_object() || value.is_array())) {
            if (value.is_object()) {
                appendMember(out, name, field->record->Redact(value));
            } else {
                // An element that is not an object goes through the same Redact call, which passes
                // it to redactValue with an empty name.
                Json list = Json::array();
                for (const auto& element : value) list.push_back(field->record->Redact(element));
                appendMember(out, name, std::move(list));
            }
        } else {
            appendMember(out, name, redactValue(name, value));
        }
    }
    return out;
}

// Joins the parts in the order given and keeps duplicates. Names should be unique across parts,
// because findField stops at the first match while Schema keeps the last.
std::vector<Field> Fields(std::initializer_list<std::span<const Field>> parts) {
    std::vector<Field> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A missing, null or non-string argument gives the empty string; ArgHas tells an absent one from
// an empty one.
std::string ArgString(const Json& args, std::string_view name) {
    auto it = args.find(std::string(name));
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ArgBool(const Json& args, std::string_view name) {
    auto it = args.find(std::string(name));
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t ArgInt(const Json& args, std::string_view name) {
    auto it = args.find(std::string(name));
    if (it == args.end() || !it->is_number()) return 0;
    return static_cast<std::int64_t>(it->get<double>());
}

// True for an explicit null too.
bool ArgHas(const Json& args, std::string_view name) { return args.contains(std::string(name)); }

// The tests ask whether a hint is set, not whether it is true: destructive = false is written as
// "destructiveHint": false, while an unset hint is left out.
Json Annotations::ToJson() const {
    Json out = Json::object();
    if (readOnly) out["readOnlyHint"] = *readOnly;
    if (destructive) out["destructiveHint"] = *destructive;
    if (idempotent) out["idempotentHint"] = *idempotent;
    if (openWorld) out["openWorldHint"] = *openWorld;
    return out;
}

Annotations ReadOnly() { return {.readOnly = true, .openWorld = false}; }
Annotations Idempotent() { return {.destructive = false, .idempotent = true, .openWorld = false}; }

}  // namespace tamberlode::mcp
