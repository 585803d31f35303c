#include "manifest/yaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tamberlode::manifest::yaml {
namespace {

using common::Json;
using common::Result;

void DiscardDiagnostics(fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
using DiagPointer = std::unique_ptr<fy_diag, DiagDeleter>;

// A diagnostic object that prints nothing and keeps the errors for us.
DiagPointer QuietDiag() {
    fy_diag_cfg config{};
    fy_diag_cfg_default(&config);
    config.fp = nullptr;
    config.output_fn = DiscardDiagnostics;
    config.colorize = false;
    DiagPointer diag(fy_diag_create(&config));
    if (diag) fy_diag_set_collect_errors(diag.get(), true);
    return diag;
}

std::string FirstError(fy_diag* diag) {
    void* iterator = nullptr;
    if (diag == nullptr) return "invalid YAML";
    while (fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
        if (error->type < FYET_ERROR) continue;
        std::string message = error->msg ? error->msg : "invalid YAML";
        return fmt::format("line {}, column {}: {}", error->line + 1, error->column + 1, message);
    }
    return "invalid YAML";
}

// Duplicate keys are found by CheckKeys below: libfyaml's own check costs
// time quadratic in the size of a mapping, which a manifest with many
// projects would feel on every load.
fy_parse_cfg ParseConfig(fy_diag* diag) {
    fy_parse_cfg config{};
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_PARSE_COMMENTS |
                                                   FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                                   FYPCF_ALLOW_DUPLICATE_KEYS);
    config.diag = diag;
    return config;
}

// A malloc'ed copy the document takes over, so it outlives our string.
char* MallocCopy(std::string_view text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool IsDigits(std::string_view text, bool hex = false) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

bool IsNullText(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool IsFloatText(std::string_view text) {
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    size_t i = 0;
    size_t integer_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++integer_digits;
    size_t fraction_digits = 0;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++fraction_digits;
    }
    if (integer_digits == 0 && fraction_digits == 0) return false;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        if (!IsDigits(rest.substr(i))) return false;
        i = rest.size();
    }
    return i == rest.size();
}

std::string_view TagText(fy_node* node) {
    size_t length = 0;
    const char* tag = fy_node_get_tag(node, &length);
    if (tag == nullptr) return {};
    std::string_view text(tag, length);
    constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
    if (text.starts_with(kLongPrefix)) return text.substr(kLongPrefix.size());
    if (text.starts_with("!!")) return text.substr(2);
    return text;
}

ScalarKind ResolvePlain(std::string_view text) {
    if (IsNullText(text)) return ScalarKind::Null;
    if (bool ignored = false; ParseBool(text, ignored)) return ScalarKind::Bool;
    long long integer = 0;
    if (ParseInt(text, integer)) return ScalarKind::Int;
    if (IsFloatText(text)) return ScalarKind::Float;
    // Digits too long for an integer still read as a number.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (IsDigits(digits)) return ScalarKind::Float;
    return ScalarKind::String;
}

Result<Json> ScalarToJson(fy_node* node) {
    std::string_view text = ScalarText(node);
    switch (Resolve(node)) {
        case ScalarKind::Null:
            return Json(nullptr);
        case ScalarKind::Bool: {
            bool value = false;
            ParseBool(text, value);
            return Json(value);
        }
        case ScalarKind::Int: {
            long long value = 0;
            if (ParseInt(text, value)) return Json(value);
            break;
        }
        case ScalarKind::Float: {
            // Whole numbers beyond the signed range still fit an unsigned one.
            std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
            unsigned long long whole = 0;
            auto [end_of_digits, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
            if (failure == std::errc() && end_of_digits == digits.data() + digits.size()) return Json(whole);
            std::string copy(text);
            if (copy.ends_with("inf") || copy.ends_with("Inf") || copy.ends_with("INF") ||
                copy.ends_with("nan") || copy.ends_with("NaN") || copy.ends_with("NAN")) {
                // JSON has no infinity or NaN.
                return Json(nullptr);
            }
            char* end = nullptr;
            double value = std::strtod(copy.c_str(), &end);
            if (end != copy.c_str() + copy.size()) break;
            return Json(value);
        }
        case ScalarKind::String:
            return Json(std::string(text));
    }
    return common::Fail(common::Errorf("line {}: cannot read {} as a number", Line(node), common::Quote(text)));
}

std::string Position(fy_node* node) {
    fy_token* token = node && fy_node_is_scalar(node) ? fy_node_get_scalar_token(node) : nullptr;
    const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
    if (mark == nullptr) return fmt::format("line {}", Line(node));
    return fmt::format("line {}, column {}", mark->line + 1, mark->column + 1);
}

// Refuses a mapping that names one scalar key twice (compared by text, as the
// JSON form would merge them) and tells whether the tree holds aliases or
// merge keys, which only then need resolving.
common::Status CheckKeys(fy_node* node, bool& needs_resolve, std::unordered_set<std::string_view>& seen) {
    if (node == nullptr) return {};
    if (fy_node_is_alias(node)) {
        needs_resolve = true;
        return {};
    }
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) TRY(CheckKeys(item, needs_resolve, seen));
        return {};
    }
    if (!fy_node_is_mapping(node)) return {};
    std::vector<std::pair<fy_node*, fy_node*>> pairs;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        pairs.emplace_back(fy_node_pair_key(pair), fy_node_pair_value(pair));
    }
    seen.clear();
    for (const auto& [key, value] : pairs) {
        if (key == nullptr || !fy_node_is_scalar(key)) continue;
        std::string_view text = ScalarText(key);
        if (text == "<<" && fy_node_get_style(key) == FYNS_PLAIN) needs_resolve = true;
        if (!seen.insert(text).second) {
            return common::Fail(common::Errorf("{}: duplicate key {}", Position(key), common::Quote(text)));
        }
    }
    for (const auto& [key, value] : pairs) {
        TRY(CheckKeys(key, needs_resolve, seen));
        TRY(CheckKeys(value, needs_resolve, seen));
    }
    return {};
}

// Whether a mapping anywhere in the tree has a sequence or mapping as a key.
bool HasCollectionKey(fy_node* node) {
    if (node == nullptr) return false;
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            if (HasCollectionKey(item)) return true;
        }
        return false;
    }
    if (!fy_node_is_mapping(node)) return false;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        if (key != nullptr && (fy_node_is_sequence(key) || fy_node_is_mapping(key))) return true;
        if (HasCollectionKey(fy_node_pair_value(pair))) return true;
    }
    return false;
}

// Writes each empty sequence item (a plain null without text) as "~": an
// empty "-" entry in a sequence that is not indented under its key does not
// read back, and the emitter writes sequences that way.
void SpellOutEmptyItems(fy_node* node) {
    if (node == nullptr) return;
    if (fy_node_is_mapping(node)) {
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            SpellOutEmptyItems(fy_node_pair_key(pair));
            SpellOutEmptyItems(fy_node_pair_value(pair));
        }
        return;
    }
    if (!fy_node_is_sequence(node)) return;
    std::vector<fy_node*> items;
    void* iterator = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) items.push_back(item);
    for (fy_node* item : items) {
        size_t tag_length = 0;
        bool empty = fy_node_is_scalar(item) && fy_node_get_style(item) == FYNS_PLAIN && ScalarText(item).empty() &&
                     fy_node_get_tag(item, &tag_length) == nullptr;
        if (!empty) {
            SpellOutEmptyItems(item);
            continue;
        }
        fy_node* tilde = fy_node_create_scalar_copy(fy_node_document(node), "~", 1);
        if (tilde == nullptr || fy_node_sequence_insert_before(node, item, tilde) != 0) {
            if (tilde != nullptr) fy_node_free(tilde);
            continue;
        }
        fy_node_free(fy_node_sequence_remove(node, item));
    }
}

}  // namespace

Document::Document(Document&& other) noexcept : document_(std::exchange(other.document_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        if (document_) fy_document_destroy(document_);
        document_ = std::exchange(other.document_, nullptr);
    }
    return *this;
}

Document::~Document() {
    if (document_) fy_document_destroy(document_);
}

Result<Document> Document::Parse(std::string_view text) {
    // Blank lines and comments only: libfyaml finds no document in such text
    // (and leaks its input when it says so), so answer without it.
    bool blank = true;
    for (const std::string& line : common::SplitLines(text)) {
        std::string_view content = common::TrimLeft(line, " \t");
        if (!content.empty() && !content.starts_with('#')) {
            blank = false;
            break;
        }
    }
    if (blank) return Create();
    DiagPointer diag = QuietDiag();
    fy_parse_cfg config = ParseConfig(diag.get());
    char* copy = MallocCopy(text);
    if (copy == nullptr) return common::Fail(common::Error("out of memory"));
    fy_document* document = fy_document_build_from_malloc_string(&config, copy, text.size());
    if (document == nullptr) {
        // Text without any document (empty, or only comments) is an empty document.
        // libfyaml reports that as a failure without any collected error.
        void* iterator = nullptr;
        if (diag && fy_diag_errors_iterate(diag.get(), &iterator) == nullptr) return Create();
        return common::Fail(common::Error(FirstError(diag.get())));
    }
    Document result(document);
    bool needs_resolve = false;
    std::unordered_set<std::string_view> seen;
    TRY(CheckKeys(result.Root(), needs_resolve, seen));
    if (!needs_resolve) return result;
    // Aliases and merge keys are rare in a manifest: resolve them on a fresh
    // parse with libfyaml's own key checks, which merging relies on.
    DiagPointer resolve_diag = QuietDiag();
    fy_parse_cfg resolve_config = ParseConfig(resolve_diag.get());
    resolve_config.flags = static_cast<fy_parse_cfg_flags>(resolve_config.flags & ~FYPCF_ALLOW_DUPLICATE_KEYS);
    char* again = MallocCopy(text);
    if (again == nullptr) return common::Fail(common::Error("out of memory"));
    Document resolved(fy_document_build_from_malloc_string(&resolve_config, again, text.size()));
    if (resolved.Get() == nullptr || fy_document_resolve(resolved.Get()) != 0) {
        return common::Fail(common::Error(FirstError(resolve_diag.get())));
    }
    return resolved;
}

Document Document::Create() {
    DiagPointer diag = QuietDiag();
    fy_parse_cfg config = ParseConfig(diag.get());
    return Document(fy_document_create(&config));
}

fy_node* Document::Root() const { return document_ ? fy_document_root(document_) : nullptr; }

void Document::SetRoot(fy_node* node) { fy_document_set_root(document_, node); }

Result<fy_node*> Document::BuildNode(std::string_view text) {
    char* copy = MallocCopy(text);
    if (copy == nullptr) return common::Fail(common::Error("out of memory"));
    fy_node* node = fy_node_build_from_malloc_string(document_, copy, text.size());
    if (node == nullptr) return common::Fail(common::Error(FirstError(fy_document_get_diag(document_))));
    return node;
}

fy_node* Document::NewMapping() { return fy_node_create_mapping(document_); }

ScalarKind Resolve(fy_node* node) {
    if (node == nullptr) return ScalarKind::Null;
    std::string_view tag = TagText(node);
    if (tag == "str") return ScalarKind::String;
    if (tag == "int") return ScalarKind::Int;
    if (tag == "float") return ScalarKind::Float;
    if (tag == "bool") return ScalarKind::Bool;
    if (tag == "null") return ScalarKind::Null;
    if (!tag.empty()) return ScalarKind::String;
    if (fy_node_get_style(node) != FYNS_PLAIN) return ScalarKind::String;
    return ResolvePlain(ScalarText(node));
}

std::string_view ScalarText(fy_node* node) {
    if (node == nullptr || !fy_node_is_scalar(node)) return {};
    size_t length = 0;
    const char* text = fy_node_get_scalar(node, &length);
    return text ? std::string_view(text, length) : std::string_view();
}

std::string KeyText(fy_node* node) {
    if (node == nullptr) return "";
    if (fy_node_is_scalar(node)) return std::string(ScalarText(node));
    char* text = fy_emit_node_to_string(node, static_cast<fy_emitter_cfg_flags>(FYECF_MODE_FLOW_ONELINE |
                                                                              FYECF_NO_ENDING_NEWLINE));
    if (text == nullptr) return "";
    std::string result(text);
    std::free(text);
    return result;
}

int Line(fy_node* node) {
    if (node == nullptr) return 0;
    if (fy_node_is_scalar(node)) {
        fy_token* token = fy_node_get_scalar_token(node);
        const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
        return mark ? mark->line + 1 : 0;
    }
    if (fy_node_is_mapping(node)) {
        void* iterator = nullptr;
        fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator);
        return pair ? Line(fy_node_pair_key(pair)) : 0;
    }
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        return Line(fy_node_sequence_iterate(node, &iterator));
    }
    return 0;
}

bool IsMapping(fy_node* node) { return node != nullptr && fy_node_is_mapping(node); }
bool IsSequence(fy_node* node) { return node != nullptr && fy_node_is_sequence(node); }
bool IsScalar(fy_node* node) { return node != nullptr && fy_node_is_scalar(node); }
bool IsNull(fy_node* node) { return node == nullptr || (IsScalar(node) && Resolve(node) == ScalarKind::Null); }

fy_node_pair* FindPair(fy_node* mapping, std::string_view key) {
    if (!IsMapping(mapping)) return nullptr;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iterator)) {
        fy_node* key_node = fy_node_pair_key(pair);
        if (IsScalar(key_node) && ScalarText(key_node) == key) return pair;
    }
    return nullptr;
}

fy_node* Lookup(fy_node* mapping, std::string_view key, bool* pair_found) {
    fy_node_pair* pair = FindPair(mapping, key);
    if (pair_found) *pair_found = pair != nullptr;
    return pair ? fy_node_pair_value(pair) : nullptr;
}

bool ParseInt(std::string_view text, long long& value) {
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
    }
    if (!IsDigits(digits, base == 16)) return false;
    if (base == 8 && digits.find_first_of("89") != std::string_view::npos) return false;
    unsigned long long magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    constexpr unsigned long long kMaxPositive = 9223372036854775807ULL;
    if (negative) {
        if (magnitude > kMaxPositive + 1) return false;
        value = magnitude == kMaxPositive + 1 ? static_cast<long long>(-kMaxPositive) - 1
                                              : -static_cast<long long>(magnitude);
    } else {
        if (magnitude > kMaxPositive) return false;
        value = static_cast<long long>(magnitude);
    }
    return true;
}

bool ParseBool(std::string_view text, bool& value) {
    if (text == "true" || text == "True" || text == "TRUE") {
        value = true;
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        value = false;
        return true;
    }
    return false;
}

Result<Json> ToJson(fy_node* node) {
    if (node == nullptr) return Json(nullptr);
    if (fy_node_is_scalar(node)) return ScalarToJson(node);
    if (fy_node_is_sequence(node)) {
        Json array = Json::array();
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            array.push_back(TRY(ToJson(item)));
        }
        return array;
    }
    if (fy_node_is_mapping(node)) {
        Json object = Json::object();
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            fy_node* key = fy_node_pair_key(pair);
            if (key != nullptr && !fy_node_is_scalar(key)) {
                return common::Fail(common::Errorf("line {}: a mapping key must be a scalar", Line(key)));
            }
            object[std::string(ScalarText(key))] = TRY(ToJson(fy_node_pair_value(pair)));
        }
        return object;
    }
    return common::Fail(common::Error("unsupported YAML node"));
}

std::string ScalarSource(std::string_view text) {
    // Plain only for texts no reader can take for anything else: a leading
    // letter, '_' or '/', then letters, digits and "_./@+-", and not one of
    // the words YAML readers turn into null or a boolean.
    auto plain_start = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/';
    };
    auto plain_rest = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_./@+-", c) != nullptr;
    };
    bool plain = !text.empty() && plain_start(text.front()) && std::all_of(text.begin(), text.end(), plain_rest);
    if (plain) {
        static constexpr std::string_view kWords[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
        std::string lower = common::ToLower(text);
        if (std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords)) plain = false;
    }
    if (plain) return std::string(text);
    // A JSON string is a valid YAML double-quoted scalar.
    return common::DumpJson(Json(std::string(text)));
}

std::string FlowSource(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            std::vector<std::pair<std::string, const Json*>> entries;
            for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
            std::sort(entries.begin(), entries.end(),
                      [](const auto& left, const auto& right) { return left.first < right.first; });
            std::string out = "{";
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i) out += ", ";
                out += ScalarSource(entries[i].first);
                out += ": ";
                out += FlowSource(*entries[i].second);
            }
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ", ";
                first = false;
                out += FlowSource(item);
            }
            return out + "]";
        }
        case Json::value_t::string:
            return ScalarSource(value.get_ref<const std::string&>());
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        default:
            // Booleans and numbers in their JSON form, which YAML reads alike.
            return common::DumpJson(value);
    }
}

Result<std::string> Emit(fy_node* node) {
    // The pretty mode writes a sequence used as a key in block form, which
    // no parser reads back once another key precedes it; keeping each
    // collection's own style writes such keys in flow form.
    const int mode = HasCollectionKey(node) ? FYECF_MODE_ORIGINAL : FYECF_MODE_PRETTY;
    SpellOutEmptyItems(node);
    auto flags = static_cast<fy_emitter_cfg_flags>(mode | FYECF_OUTPUT_COMMENTS | FYECF_INDENT_2 |
                                                   FYECF_WIDTH_INF | FYECF_DOC_START_MARK_OFF |
                                                   FYECF_DOC_END_MARK_OFF | FYECF_VERSION_DIR_OFF |
                                                   FYECF_TAG_DIR_OFF);
    char* text = fy_emit_node_to_string(node, flags);
    if (text == nullptr) return common::Fail(common::Error("cannot emit YAML"));
    std::string result(text);
    std::free(text);
    // A scalar at the top comes out after a document start marker.
    if (result.starts_with("--- ")) result.erase(0, 4);
    else if (result.starts_with("---\n")) result.erase(0, 4);
    if (result.empty() || result.back() != '\n') result.push_back('\n');
    return result;
}

}  // namespace tamberlode::manifest::yaml
