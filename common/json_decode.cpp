/*
 * Turns JSON text into a tree that keeps repeated member names, then copies values out of such a
 * tree into typed fields. Parsing first refuses or repairs bad text, then feeds it to nlohmann's
 * event parser, whose events a builder assembles into the tree. Decoding is a separate pass:
 * DecodeRecord walks an object's members in order and calls the decoder of the matching field,
 * which may itself be a record. Failures come back as values, and fields decoded before a failure
 * keep what they were given.
 */
#include "common/json_decode.hpp"

#include <limits>

#include "common/json_builder.hpp"
#include "common/text.hpp"

namespace common {
namespace {

// Builds the document like nlohmann's own DOM parser, except that object
// members are appended to the ordered map's underlying list, so a name given
// twice keeps both members in their places.
class MemberKeepingBuilder : public JsonValueEvents<MemberKeepingBuilder> {
public:
    explicit MemberKeepingBuilder(int max_depth) : max_depth_(max_depth) {}

    // One slot serves every depth: the value after a name is placed, and the name used, before the
    // next name arrives, even when that value is a container with names of its own.
    bool key(string_t& name) {
        key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    Json TakeRoot() { return std::move(root_); }
    const std::string& ErrorText() const { return error_; }

private:
    friend class JsonValueEvents<MemberKeepingBuilder>;

    bool Add(Json value) {
        Place(std::move(value));
        return true;
    }
    bool Open(Json container) {
        // Checked before the container is placed: with a limit of 64, the 65th opening finds 64
        // entries in open_ and the false stops the parser. A limit of 0 or below turns the check
        // off.
        if (max_depth_ > 0 && open_.size() >= static_cast<size_t>(max_depth_)) {
            error_ = fmt::format("JSON nested deeper than {} levels", max_depth_);
            return false;
        }
        // These pointers stay good because only the innermost open container grows; the ones
        // around it gain no members until it is closed.
        open_.push_back(Place(std::move(container)));
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }
    // With nothing open the value is the document itself and becomes the root. Inside an array
    // key_ still holds some earlier name, so it has meaning only when the innermost container is
    // an object.
    Json* Place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        return AppendJsonValue(*open_.back(), key_, std::move(value));
    }

    int max_depth_;
    Json root_;
    std::vector<Json*> open_;
    std::string key_;
    std::string error_;
};

// Integers and floats share one word, so a float refused by an integer field is reported as
// "number".
std::string_view KindOf(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        default: return "value";
    }
}

template <typename Integer>
Status DecodeInteger(const Json& value, Integer& out, std::string_view field) {
    // Must come first: is_number_integer() is true for unsigned values too, and reading
    // 18446744073709551615 as int64_t would give -1, which passes the range check below.
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<Integer>::max())) {
            return Fail(JsonTypeError(value, field, "integer"));
        }
        out = static_cast<Integer>(number);
        return {};
    }
    if (value.is_number_integer()) {
        auto number = value.get<int64_t>();
        if (number < std::numeric_limits<Integer>::min() || number > std::numeric_limits<Integer>::max()) {
            return Fail(JsonTypeError(value, field, "integer"));
        }
        out = static_cast<Integer>(number);
        return {};
    }
    return Fail(JsonTypeError(value, field, "integer"));
}

// The value of four hexadecimal digits at text[at], or -1.
int HexQuad(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        // "d800" runs through 13, 216 and 3456 to 55296, which is 0xD800.
        value = value * 16 + digit;
    }
    return value;
}

// A hand-edited file may hold a "\uD800" escape with no partner; the parser
// refuses such text, so each surrogate escape that is not half of a proper
// pair becomes "\ufffd" (U+FFFD) inside string literals.
void ReplaceLoneSurrogates(std::string& text) {
    if (text.find("\\u") == std::string::npos) return;
    // As long as the escape it replaces, so the text keeps its length and the positions after it.
    constexpr std::string_view kReplacement = "\\ufffd";
    bool in_string = false;
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        // Stepping over the second character keeps an escaped quote from ending the string, and an
        // escaped backslash from lending itself to a following "u".
        if (at + 1 >= text.size() || text[at + 1] != 'u') {
            ++at;  // a two-character escape
            continue;
        }
        int code = HexQuad(text, at + 2);
        // A malformed escape gives -1 and leaves here too, unchanged, for the parser to refuse.
        if (code < 0xD800 || code > 0xDFFF) {
            at += 1;  // the digits are plain characters from here
            continue;
        }
        // The partner's backslash is at +6, its "u" at +7 and its digits at +8 to +11; skipping
        // 11, plus the loop's own step, passes both escapes. When the partner does not fit, only
        // the first escape is replaced and the next is judged afresh, so it can still begin a
        // pair.
        if (code <= 0xDBFF && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
            int low = HexQuad(text, at + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 11;
                continue;
            }
        }
        text.replace(at, 6, kReplacement);
        at += 5;
    }
}

}  // namespace

Result<Json> ParseJsonMembers(std::string_view text, int max_depth) {
    // The parser takes a NUL byte for the end of the text and would accept
    // whatever follows it; JSON has no place for one (not even in a string).
    if (text.find('\0') != std::string_view::npos) return Fail(Error("invalid character '\\x00' in JSON text"));
    std::string valid = ToValidUTF8(text);
    ReplaceLoneSurrogates(valid);
    MemberKeepingBuilder builder(max_depth);
    try {
        // ErrorText holds either the parser's message or the depth message from Open, whichever
        // stopped the parse.
        if (!Json::sax_parse(valid, &builder)) return Fail(Error(builder.ErrorText()));
    } catch (const Json::exception& error) {
        return Fail(Error(error.what()));
    }
    return builder.TakeRoot();
}

Error JsonTypeError(const Json& value, std::string_view field, std::string_view type) {
    return Errorf("json: cannot unmarshal {} into {} of type {}", KindOf(value), field, type);
}

Status DecodeJson(const Json& value, std::string& out, std::string_view field) {
    if (!value.is_string()) return Fail(JsonTypeError(value, field, "string"));
    out = value.get<std::string>();
    return {};
}

Status DecodeJson(const Json& value, bool& out, std::string_view field) {
    if (!value.is_boolean()) return Fail(JsonTypeError(value, field, "boolean"));
    out = value.get<bool>();
    return {};
}

Status DecodeJson(const Json& value, int& out, std::string_view field) { return DecodeInteger(value, out, field); }

Status DecodeJson(const Json& value, int64_t& out, std::string_view field) { return DecodeInteger(value, out, field); }

Status DecodeJson(const Json& value, double& out, std::string_view field) {
    // Integers are welcome here: 2 becomes 2.0, and one beyond 2^53 may be rounded.
    if (!value.is_number()) return Fail(JsonTypeError(value, field, "number"));
    out = value.get<double>();
    return {};
}

Status DecodeJson(const Json& value, std::map<std::string, std::string>& out, std::string_view field) {
    if (!value.is_object()) return Fail(JsonTypeError(value, field, "object"));
    // Entries are stored as they are met, so a repeated name ends with its later value, and a
    // failure part way leaves the earlier entries in the map. Errors carry the map's field, not
    // the entry's name.
    for (const auto& [name, member] : value.items()) {
        std::string text;
        if (!member.is_null()) TRY(DecodeJson(member, text, field));
        out[name] = std::move(text);
    }
    return {};
}

Status DecodeRecord(const Json& value, std::string_view field, std::initializer_list<JsonMember> members) {
    if (value.is_null()) return {};
    if (!value.is_object()) return Fail(JsonTypeError(value, field, "object"));
    for (const auto& [name, member_value] : value.items()) {
        const JsonMember* target = nullptr;
        // Exact names are tried against the whole list before case is ignored, so fields "x" and
        // "X" can live in one record and each gets its own member.
        for (const auto& member : members) {
            if (member.name == name) {
                target = &member;
                break;
            }
        }
        if (!target) {
            for (const auto& member : members) {
                if (EqualFold(member.name, name)) {
                    target = &member;
                    break;
                }
            }
        }
        if (!target || member_value.is_null()) continue;
        // Uses the field's declared name, not the document's spelling: a bad "X" is reported as
        // "Point.x".
        std::string member_field = std::string(field) + "." + std::string(target->name);
        TRY(target->decode(member_value, member_field));
    }
    return {};
}

}  // namespace common
