#include "manifest/yaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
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

// A diagnostic object that prints nothing and keeps the errors for us. It must
// outlive every document that reports to it: libfyaml frees the errors it
// collected (and the inputs they point into) only when the object is
// destroyed after its last error.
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
        // The collected errors count lines and columns from 1 already.
        return fmt::format("line {}, column {}: {}", error->line, error->column, message);
    }
    return "invalid YAML";
}

// The first error collected for document. libfyaml hands its diagnostic
// object out with a reference taken for the caller; one not given back keeps
// the object, its errors and the inputs they point into alive for good.
std::string DocumentError(fy_document* document) {
    struct Unref {
        void operator()(fy_diag* diag) const { fy_diag_unref(diag); }
    };
    std::unique_ptr<fy_diag, Unref> diag(fy_document_get_diag(document));
    return FirstError(diag.get());
}

// Duplicate keys are found by CheckTree below: libfyaml's own check costs
// time quadratic in the size of a mapping, which a manifest with many
// projects would feel on every load. Comments are not parsed: a write copies
// the entries it leaves alone byte for byte instead, and libfyaml's comment
// tokens keep its input alive when no document takes them (a file of
// comments only, comments after the document end).
fy_parse_cfg ParseConfig(fy_diag* diag) {
    fy_parse_cfg config{};
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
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

// What the tree check learns on the way.
struct TreeFacts {
    // The text the document was parsed from, and the scalars the load built
    // afresh (their places are in texts of their own).
    std::string_view text;
    const std::unordered_set<const fy_token*>* rebuilt = nullptr;
    // Aliases or merge keys: the document needs resolving.
    bool needs_resolve = false;
    std::vector<fy_node*> aliases;
    // The keys of merges ("<<").
    std::vector<fy_node_pair*> merges;
    // Scratch space of the duplicate-key check, reused by every mapping: the
    // keys, and the names (KeyText) of those that are collections.
    std::vector<std::pair<std::string_view, fy_node*>> keys;
    std::vector<std::pair<std::string, fy_node*>> collection_keys;
    // The children still to visit, shared by every level.
    std::vector<fy_node*> pending;
};

// Mappings up to this size compare their keys pairwise.
constexpr size_t kPairwiseKeys = 8;

// The first key of keys that repeats an earlier one, or nullptr.
fy_node* FirstDuplicate(std::vector<std::pair<std::string_view, fy_node*>>& keys) {
    if (keys.size() <= kPairwiseKeys) {
        for (size_t i = 1; i < keys.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (keys[j].first == keys[i].first) return keys[i].second;
            }
        }
        return nullptr;
    }
    // Stable: of equal keys the later one in the file comes second.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (size_t i = 1; i < keys.size(); ++i) {
        if (keys[i - 1].first == keys[i].first) return keys[i].second;
    }
    return nullptr;
}

// Refuses a mapping that names one key twice (scalars compared by text, as the
// JSON form would merge them; collections by the data they hold) and collects
// the aliases and merge keys. Each
// mapping costs time linear (small) or n log n (large) in its own size.
// Mappings are checked in document order, each before what it holds.
// A tag in short form (!x, !!x, !h!x) whose suffix holds a flow indicator
// ([]{},): YAML allows none there, and libfyaml reads one only where nothing
// is open for it to close (in a flow mapping) and writes it where it closes
// or breaks what stands around it, so no write of it would read back.
//
// A tag whose escapes (%XX) stand for a blank or a control character: libfyaml
// keeps the character itself and writes it so, where it ends the tag or is
// refused, so no write of it would read back either.
common::Status CheckTag(fy_node* node) {
    fy_token* token = fy_node_get_tag_token(node);
    if (token == nullptr) return {};
    size_t tag_length = 0;
    const char* tag = fy_node_get_tag(node, &tag_length);
    if (tag != nullptr &&
        std::any_of(tag, tag + tag_length, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        const fy_mark* mark = fy_token_start_mark(token);
        const std::string where =
            mark ? fmt::format("line {}, column {}", mark->line + 1, mark->column + 1) : Position(node);
        return common::Fail(common::Errorf(
            "{}: a tag cannot hold an escape (%XX) for a blank or a control character; write the tag without it",
            where));
    }
    size_t handle_length = 0;
    size_t suffix_length = 0;
    const char* handle = fy_tag_token_handle(token, &handle_length);
    const char* suffix = fy_tag_token_suffix(token, &suffix_length);
    if (handle == nullptr || handle_length == 0 || suffix == nullptr) return {};
    const std::string_view text(suffix, suffix_length);
    if (text.find_first_of("[]{},") == std::string_view::npos) return {};
    const fy_mark* mark = fy_token_start_mark(token);
    const std::string where = mark ? fmt::format("line {}, column {}", mark->line + 1, mark->column + 1) : Position(node);
    return common::Fail(common::Errorf("{}: the tag {} holds a flow indicator ([]{{}},), which a tag cannot hold", where,
                                       common::Quote(std::string(handle, handle_length) + std::string(text))));
}

std::pair<size_t, size_t> TextPosition(std::string_view text, size_t offset);

// The byte offset where the line holding offset starts.
size_t LineStart(std::string_view text, size_t offset) {
    while (offset > 0 && text[offset - 1] != '\n' && text[offset - 1] != '\r') --offset;
    return offset;
}

// The byte offset where the line before the one starting at offset starts.
size_t PreviousLineStart(std::string_view text, size_t offset) {
    if (offset > 0 && text[offset - 1] == '\n') --offset;
    if (offset > 0 && text[offset - 1] == '\r') --offset;
    return LineStart(text, offset);
}

// What opens the line starting at offset: past the indentation, the
// indicators of block entries ("- ", "? ", ": ") standing before its first
// node (the last one and its column), then the column of that node. Columns
// count from 0; a byte-order mark opening the text takes none.
struct LineEntries {
    size_t first = 0;
    char last = 0;
    size_t last_column = 0;
};
LineEntries EntriesOfLine(std::string_view text, size_t offset) {
    const size_t start = offset == 0 && text.starts_with("\xEF\xBB\xBF") ? 3 : offset;
    size_t i = start;
    while (i < text.size() && text[i] == ' ') ++i;
    LineEntries entries;
    while (i + 1 < text.size() && (text[i] == '-' || text[i] == '?' || text[i] == ':') &&
           (text[i + 1] == ' ' || text[i + 1] == '\t')) {
        entries.last = text[i];
        entries.last_column = i - start;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    }
    entries.first = i - start;
    return entries;
}

// Where the lines of a literal or folded scalar stand in text, from the start
// of its first line to its end; nothing when its marks do not tell it.
struct BlockSpan {
    size_t begin;
    size_t end;
};
std::optional<BlockSpan> BlockLines(fy_node* node, std::string_view text) {
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
    if (start == nullptr || end == nullptr || end->input_pos > text.size() || start->input_pos > end->input_pos ||
        LineStart(text, start->input_pos) != start->input_pos) {
        return std::nullopt;
    }
    return BlockSpan{start->input_pos, end->input_pos};
}

// A literal or folded scalar of a block collection whose text is not indented
// past the key, "?", ":" or "-" that holds it (at column holder): YAML ends
// the scalar before such a line, but libfyaml takes the lines at the holder's
// own column into it and returns a text of the wrong length, its tail bytes
// left unset (NUL, or whatever the heap held) or lines dropped. Refused: no
// text of such a scalar can be trusted.
common::Status CheckBlockIndent(fy_node* node, std::string_view text, std::optional<size_t> holder) {
    if (!holder) return {};
    const auto span = BlockLines(node, text);
    if (!span) return {};
    // The first line holding more than blanks sets the indentation.
    size_t i = span->begin;
    while (i < span->end) {
        const size_t line = i;
        while (i < span->end && text[i] == ' ') ++i;
        if (i < span->end && text[i] != '\n' && text[i] != '\r') {
            const size_t indent = i - line;
            if (indent > *holder) return {};
            auto [line_number, column] = TextPosition(text, i);
            return common::Fail(common::Errorf(
                "line {}, column {}: the lines of a literal or folded text (| or >) must be indented past the key "
                "or \"-\" that holds it (column {})",
                line_number, column, *holder + 1));
        }
        while (i < span->end && text[i] != '\n' && text[i] != '\r') ++i;
        if (i < span->end) ++i;
    }
    return {};
}

// The column of the key, "?", ":" or "-" that holds a literal or folded scalar
// of a block collection: node is a mapping's key (key null), its value (key
// given) or a sequence's item (item set). Nothing when the layout does not
// tell it; the lesser column when it leaves a doubt.
std::optional<size_t> BlockHolder(fy_node* node, fy_node* key, bool item, std::string_view text,
                                  const std::unordered_set<const fy_token*>& rebuilt) {
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    if (start == nullptr || start->input_pos == 0 || start->input_pos > text.size()) return std::nullopt;
    // The header (| or >) stands on the line before the text.
    const size_t header_line = PreviousLineStart(text, start->input_pos);
    const LineEntries header = EntriesOfLine(text, header_line);
    if (item) return header.last == '-' ? std::optional(header.last_column) : std::nullopt;
    if (key == nullptr) return header.last == '?' ? std::optional(header.last_column) : std::nullopt;
    fy_token* key_token = fy_node_is_scalar(key) && !fy_node_is_alias(key) ? fy_node_get_scalar_token(key) : nullptr;
    // A key the load built afresh has its place in a text of its own.
    const fy_mark* key_mark = key_token && !rebuilt.contains(key_token) ? fy_token_start_mark(key_token) : nullptr;
    if (key_mark != nullptr && key_mark->input_pos >= text.size()) key_mark = nullptr;
    const size_t key_line = key_mark ? LineStart(text, key_mark->input_pos) : std::string_view::npos;
    const size_t first = header_line + header.first + (header_line == 0 && text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    if (key_token != nullptr && key_mark == nullptr && header.last == ':') {
        // A key built afresh (a single-quoted one, see RepairedCopy) has no
        // place in text: after the ":" of an explicit value, the header's
        // line opens with it when a quote stands there, past its anchor and
        // tag (": 'k''''k': |"), else with the header (": |").
        size_t i = first;
        while (i < text.size() && (text[i] == '&' || text[i] == '!')) {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        }
        return i < text.size() && text[i] == '\'' ? header.first : header.last_column;
    }
    // An explicit value (": |" below "? key").
    if (header.last == ':' && key_line != header_line) return header.last_column;
    if (key_mark != nullptr) {
        // The key (its anchor or tag first) opens its entry: the first node
        // of its line, after the indicators of the entries holding a compact
        // mapping ("- k: |", "? k: |").
        const LineEntries entries = EntriesOfLine(text, key_line);
        if (entries.first > key_mark->input_pos - key_line) return std::nullopt;
        return entries.first;
    }
    // Else the header's line opens with the key, unless the header stands on
    // a line of its own.
    if (first >= text.size() || std::string_view("|>&!").find(text[first]) != std::string_view::npos) return std::nullopt;
    return header.first;
}

// A folded scalar with a more-indented line right after an empty one: libfyaml
// drops one of the line breaks before it and leaves the text's last byte
// unset (a NUL, or whatever the heap held). Refused: no text of such a
// scalar can be trusted.
common::Status CheckFoldedLines(fy_node* node, std::string_view text) {
    const auto span = BlockLines(node, text);
    if (!span) return {};
    std::optional<size_t> indent;
    bool after_empty = false;
    for (size_t i = span->begin; i < span->end;) {
        const size_t line = i;
        while (i < span->end && text[i] == ' ') ++i;
        const bool empty = i >= span->end || text[i] == '\n' || text[i] == '\r';
        if (!empty) {
            if (!indent) {
                indent = i - line;
            } else if (after_empty && (i - line > *indent || text[i] == '\t')) {
                auto [line_number, column] = TextPosition(text, line);
                return common::Fail(common::Errorf(
                    "line {}, column {}: a folded text (>) cannot hold a more-indented line right after an empty "
                    "one here; write it as a literal text (|) or double-quoted",
                    line_number, column));
            }
        }
        after_empty = empty && indent.has_value();
        while (i < span->end && text[i] != '\n' && text[i] != '\r') ++i;
        if (i < span->end && text[i] == '\r' && i + 1 < span->end && text[i + 1] == '\n') ++i;
        if (i < span->end) ++i;
    }
    return {};
}

common::Status CheckBlockScalar(fy_node* node, fy_node* key, bool item, const TreeFacts& facts) {
    if (node == nullptr || !fy_node_is_scalar(node) || fy_node_is_alias(node)) return {};
    const fy_node_style style = fy_node_get_style(node);
    if (style != FYNS_LITERAL && style != FYNS_FOLDED) return {};
    TRY(CheckBlockIndent(node, facts.text, BlockHolder(node, key, item, facts.text, *facts.rebuilt)));
    if (style == FYNS_FOLDED) TRY(CheckFoldedLines(node, facts.text));
    return {};
}

// A plain "?" directly before a flow indicator ("[?]", "{a: ?, b: c}"): YAML
// reads it neither as a text ("?" starts one only before a character a plain
// text may hold) nor as an empty key ("?" opens one only before a blank), and
// readers part ways on it; libfyaml takes the text "?", which a write in block
// form turns into an empty key. Refused, as libfyaml refuses a lone "-" there.
common::Status CheckLoneQuestionMark(fy_node* node, std::string_view text) {
    if (node == nullptr || !fy_node_is_scalar(node) || fy_node_get_style(node) != FYNS_PLAIN) return {};
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
    if (start == nullptr || end == nullptr || end->input_pos != start->input_pos + 1 || end->input_pos >= text.size() ||
        text[start->input_pos] != '?' || std::string_view(",[]{}").find(text[end->input_pos]) == std::string_view::npos) {
        return {};
    }
    return common::Fail(common::Errorf(
        "line {}, column {}: a \"?\" right before {} is neither an empty key nor a text; write \"? \" (with a "
        "space) for an empty key, or quote the text",
        start->line + 1, start->column + 1, common::Quote(std::string_view(&text[end->input_pos], 1))));
}

// The first text of node, in document order, whose place in the text is
// known; nullptr when none is.
fy_node* FirstPlacedScalar(fy_node* node) {
    if (node == nullptr) return nullptr;
    if (fy_node_is_scalar(node)) {
        fy_token* token = fy_node_get_scalar_token(node);
        return token && fy_token_start_mark(token) ? node : nullptr;
    }
    void* iterator = nullptr;
    if (fy_node_is_sequence(node)) {
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            if (fy_node* found = FirstPlacedScalar(item)) return found;
        }
        return nullptr;
    }
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        if (fy_node* found = FirstPlacedScalar(fy_node_pair_key(pair))) return found;
        if (fy_node* found = FirstPlacedScalar(fy_node_pair_value(pair))) return found;
    }
    return nullptr;
}

common::Status CheckTree(fy_node* root, TreeFacts& facts) {
    auto& pending = facts.pending;
    auto& keys = facts.keys;
    auto& collection_keys = facts.collection_keys;
    pending.clear();
    if (root != nullptr) pending.push_back(root);
    while (!pending.empty()) {
        fy_node* node = pending.back();
        pending.pop_back();
        const size_t children = pending.size();
        TRY(CheckTag(node));
        switch (fy_node_get_type(node)) {
            case FYNT_SCALAR:
                if (fy_node_get_style(node) == FYNS_ALIAS) {
                    facts.needs_resolve = true;
                    facts.aliases.push_back(node);
                }
                TRY(CheckLoneQuestionMark(node, facts.text));
                continue;
            case FYNT_SEQUENCE: {
                void* iterator = nullptr;
                while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
                    TRY(CheckBlockScalar(item, nullptr, true, facts));
                    pending.push_back(item);
                }
                break;
            }
            case FYNT_MAPPING: {
                keys.clear();
                collection_keys.clear();
                void* iterator = nullptr;
                while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
                    fy_node* key = fy_node_pair_key(pair);
                    fy_node* value = fy_node_pair_value(pair);
                    TRY(CheckBlockScalar(key, nullptr, false, facts));
                    TRY(CheckBlockScalar(value, key, false, facts));
                    if (key != nullptr && fy_node_get_type(key) == FYNT_SCALAR) {
                        TRY(CheckTag(key));
                        TRY(CheckLoneQuestionMark(key, facts.text));
                        const fy_node_style style = fy_node_get_style(key);
                        std::string_view text = ScalarText(key);
                        if (style == FYNS_PLAIN && text == "<<") {
                            facts.needs_resolve = true;
                            facts.merges.push_back(pair);
                        }
                        keys.emplace_back(text, key);
                        // An alias as a key is recorded when its turn comes.
                        if (style == FYNS_ALIAS) pending.push_back(key);
                    } else if (key != nullptr) {
                        collection_keys.emplace_back(KeyText(key), key);
                        pending.push_back(key);
                    }
                    if (value != nullptr) pending.push_back(value);
                }
                if (fy_node* duplicate = FirstDuplicate(keys)) {
                    return common::Fail(common::Errorf("{}: duplicate key {}", Position(duplicate),
                                                       common::Quote(ScalarText(duplicate))));
                }
                // Keys that are collections are the same key when they hold
                // the same data, which their names tell, however each is
                // written.
                if (collection_keys.size() > 1) {
                    keys.clear();
                    for (const auto& [name, key] : collection_keys) keys.emplace_back(name, key);
                    if (fy_node* duplicate = FirstDuplicate(keys)) {
                        // Placed where its first text is known to stand.
                        fy_node* first = FirstPlacedScalar(duplicate);
                        const std::string name = common::Quote(KeyText(duplicate));
                        if (first == nullptr) return common::Fail(common::Errorf("duplicate key {}", name));
                        return common::Fail(common::Errorf("{}: duplicate key {}", Position(first), name));
                    }
                }
                break;
            }
        }
        // Children were pushed in document order: visit them in that order.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(children), pending.end());
    }
    return {};
}

// Bounds of what aliases may add to a document once resolved: a manifest
// repeats a value now and then, never thousands of times. Past them a few
// hundred bytes of anchors and aliases would expand to gigabytes.
constexpr size_t kMaxAliasNodes = 10000;
constexpr size_t kMaxAliasBytes = 1 << 20;

struct Expansion {
    size_t nodes = 0;
    size_t bytes = 0;
};

struct ExpansionCheck {
    // The text the document was parsed from.
    std::string_view text;
    // The expanded size of each anchored node measured so far.
    std::unordered_map<fy_node*, Expansion> anchored;
    std::unordered_set<fy_node*> open;
};

common::Error TooLarge(fy_node* alias) {
    return common::Errorf("line {}: aliases expand the document past {} nodes or {} bytes; write the repeated "
                          "values out instead",
                          Line(alias), kMaxAliasNodes, kMaxAliasBytes);
}

common::Status Add(Expansion& total, const Expansion& part, fy_node* alias) {
    total.nodes += part.nodes;
    total.bytes += part.bytes;
    if (total.nodes > kMaxAliasNodes || total.bytes > kMaxAliasBytes) return common::Fail(TooLarge(alias));
    return {};
}

// The size of node with every alias inside it expanded; fails as soon as it
// passes the bounds, so the bound also caps the work.
common::Result<Expansion> Expanded(fy_node* node, ExpansionCheck& check, fy_node* alias) {
    Expansion size;
    if (node == nullptr) return size;
    if (fy_node_is_alias(node)) {
        fy_node* target = fy_node_resolve_alias(node);
        if (target == nullptr) {
            // Refused here: libfyaml's resolver keeps an object of its own
            // when it fails on this.
            return common::Fail(common::Errorf("line {}: alias names no anchor defined before it", Line(node)));
        }
        // libfyaml finds an anchor that stands after the alias too, and then
        // leaves the aliases inside it unresolved in the alias's copy.
        fy_anchor* anchor = fy_node_get_anchor(target);
        size_t name_length = 0;
        const char* name = anchor ? fy_anchor_get_text(anchor, &name_length) : nullptr;
        fy_token* token = fy_node_get_scalar_token(node);
        const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
        const std::string_view text = check.text;
        if (name != nullptr && mark != nullptr && name >= text.data() && name < text.data() + text.size() &&
            static_cast<size_t>(name - text.data()) > mark->input_pos) {
            return common::Fail(common::Errorf("line {}: alias names no anchor defined before it", Line(node)));
        }
        if (auto known = check.anchored.find(target); known != check.anchored.end()) return known->second;
        if (!check.open.insert(target).second) {
            return common::Fail(common::Errorf("line {}: alias refers to the node that holds it", Line(node)));
        }
        Expansion inner = TRY(Expanded(target, check, alias));
        check.open.erase(target);
        check.anchored.emplace(target, inner);
        return inner;
    }
    size.nodes = 1;
    if (fy_node_is_scalar(node)) {
        size.bytes = ScalarText(node).size();
        return size;
    }
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            TRY(Add(size, TRY(Expanded(item, check, alias)), alias));
        }
        return size;
    }
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        TRY(Add(size, TRY(Expanded(fy_node_pair_key(pair), check, alias)), alias));
        TRY(Add(size, TRY(Expanded(fy_node_pair_value(pair), check, alias)), alias));
    }
    return size;
}

// Levels of lists and mappings, the top one counted, past which libfyaml
// stops reading a document ("Max depth (64) exceeded").
constexpr size_t kMaxDepth = 63;

// The levels of lists and mappings in node, its own counted, with every alias
// expanded; room + 1 once it passes room, with outermost set to the outermost
// alias on the way down to where it did. The depth of each anchored node is
// kept in anchored (the aliases are known not to hold themselves).
size_t ExpandedDepth(fy_node* node, size_t room, std::unordered_map<fy_node*, size_t>& anchored,
                     fy_node*& outermost) {
    if (node == nullptr) return 0;
    if (fy_node_is_alias(node)) {
        fy_node* target = fy_node_resolve_alias(node);
        if (target == nullptr) return 0;
        if (auto known = anchored.find(target); known != anchored.end()) {
            if (known->second > room) outermost = node;
            return std::min(known->second, room + 1);
        }
        const size_t depth = ExpandedDepth(target, room, anchored, outermost);
        if (depth > room) {
            outermost = node;
        } else {
            anchored.emplace(target, depth);
        }
        return depth;
    }
    if (fy_node_is_scalar(node)) return 0;
    if (room == 0) return 1;
    size_t deepest = 0;
    auto visit = [&](fy_node* child) {
        deepest = std::max(deepest, ExpandedDepth(child, room - 1, anchored, outermost));
        return deepest < room;
    };
    void* iterator = nullptr;
    if (fy_node_is_sequence(node)) {
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            if (!visit(item)) break;
        }
    } else {
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            if (!visit(fy_node_pair_key(pair)) || !visit(fy_node_pair_value(pair))) break;
        }
    }
    return deepest + 1;
}

// Refuses aliases that together would add more than the bounds, and what the
// resolver would fail on itself (it keeps an object of its own when it does):
// aliases without an anchor, merges of anything but aliases of mappings.
common::Status CheckAliases(fy_node* root, const TreeFacts& facts) {
    ExpansionCheck check;
    check.text = facts.text;
    Expansion total;
    for (fy_node* alias : facts.aliases) TRY(Add(total, TRY(Expanded(alias, check, alias)), alias));
    // Nor may they nest the document deeper than it can be written and read
    // back: a write gives each alias's value in full.
    std::unordered_map<fy_node*, size_t> anchored;
    fy_node* outermost = nullptr;
    if (ExpandedDepth(root, kMaxDepth, anchored, outermost) > kMaxDepth && outermost != nullptr) {
        return common::Fail(common::Errorf("line {}: this alias nests the document deeper than {} levels of lists and "
                                           "mappings once its value is given in full; write a value there that nests "
                                           "less",
                                           Line(outermost), kMaxDepth));
    }
    // libfyaml merges aliases of mappings only, not mappings written in place.
    auto mapping = [](fy_node* node) {
        if (node == nullptr || !fy_node_is_alias(node)) return false;
        node = fy_node_resolve_alias(node);
        return node != nullptr && fy_node_is_mapping(node);
    };
    for (fy_node_pair* pair : facts.merges) {
        fy_node* value = fy_node_pair_value(pair);
        bool valid = mapping(value);
        if (!valid && value != nullptr && fy_node_is_sequence(value)) {
            valid = true;
            void* iterator = nullptr;
            while (fy_node* item = fy_node_sequence_iterate(value, &iterator)) valid = valid && mapping(item);
        }
        if (!valid) {
            return common::Fail(common::Errorf("line {}: a merge key (<<) must name an anchored mapping (*name) or a list of them",
                                               Line(fy_node_pair_key(pair))));
        }
    }
    return {};
}

// The items of a sequence, gathered first so that the caller may insert and
// remove items while it walks them.
std::vector<fy_node*> SequenceItems(fy_node* sequence) {
    std::vector<fy_node*> items;
    void* iterator = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(sequence, &iterator)) items.push_back(item);
    return items;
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
    for (fy_node* item : SequenceItems(node)) {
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

std::string DoubleQuoted(std::string_view text);

// The text of a single-quoted scalar whose source between its quotes is
// source, by YAML's rules: "''" is one quote; a line break with the blanks
// around it folds to a space, a run of n line breaks to n-1 of them.
std::string SingleQuotedText(std::string_view source) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto line_break = [](char c) { return c == '\n' || c == '\r'; };
    std::string out;
    size_t i = 0;
    while (i < source.size()) {
        const char c = source[i];
        if (c == '\'') {
            out.push_back('\'');
            i += 2;  // a quote inside is always doubled
        } else if (line_break(c)) {
            while (!out.empty() && blank(out.back())) out.pop_back();
            size_t breaks = 0;
            while (i < source.size() && (line_break(source[i]) || blank(source[i]))) {
                if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
                if (line_break(source[i])) ++breaks;
                ++i;
            }
            out.append(breaks == 1 ? std::string(" ") : std::string(breaks - 1, '\n'));
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// A node not (or no longer) in the tree, freed with its anchor if any.
struct LooseNodeDeleter {
    void operator()(fy_node* node) const {
        if (fy_node_get_anchor(node) != nullptr) fy_node_remove_anchor(node);
        fy_node_free(node);
    }
};
using LooseNode = std::unique_ptr<fy_node, LooseNodeDeleter>;

// What the repair of misread scalars works with.
struct Repair {
    // The source the document was read from.
    std::string_view text;
    // The tokens of the scalars built afresh.
    std::unordered_set<const fy_token*>& rebuilt;
    // How many anchors have each name, counted at the first need.
    std::optional<std::unordered_map<std::string_view, size_t>> anchor_names;

    size_t AnchorsNamed(fy_document* document, std::string_view name) {
        if (!anchor_names) {
            anchor_names.emplace();
            void* iterator = nullptr;
            while (fy_anchor* anchor = fy_document_anchor_iterate(document, &iterator)) {
                size_t length = 0;
                const char* anchor_text = fy_anchor_get_text(anchor, &length);
                if (anchor_text != nullptr) ++(*anchor_names)[std::string_view(anchor_text, length)];
            }
        }
        auto found = anchor_names->find(name);
        return found == anchor_names->end() ? 0 : found->second;
    }
};

// A literal or folded scalar whose header (| or >, with no indentation
// indicator) stands alone on its line, whose lines are not indented past
// that header, and one of whose lines is indented further than its first:
// libfyaml gets the length of the text wrong, a byte short for each such
// line, and returns it cut short or with its tail bytes unset. It reads the
// same lines right under a header that gives their indentation, so the text
// is read again that way from a copy of the lines: the scalar's text, or
// nothing when libfyaml reads it right. start and end bound its lines in text.
Result<std::optional<std::string>> BlockTextReadAgain(fy_node* node, std::string_view text, size_t start, size_t end) {
    if (start == 0 || start > end || end > text.size() || LineStart(text, start) != start) return std::nullopt;
    const size_t header_start = PreviousLineStart(text, start);
    const std::string_view header = text.substr(header_start, start - header_start);
    size_t column = 0;
    while (column < header.size() && header[column] == ' ') ++column;
    if (column >= header.size() || (header[column] != '|' && header[column] != '>')) return std::nullopt;
    char chomping = 0;
    for (size_t i = column + 1; i < header.size(); ++i) {
        if (header[i] >= '1' && header[i] <= '9') return std::nullopt;
        if (header[i] != '+' && header[i] != '-') break;
        chomping = header[i];
    }
    // The lines, each with the count of spaces opening it.
    std::vector<std::pair<std::string_view, size_t>> lines;
    std::optional<size_t> indent;
    for (size_t i = start; i < end;) {
        size_t stop = text.find('\n', i);
        stop = stop == std::string_view::npos || stop >= end ? end : stop + 1;
        const std::string_view line = text.substr(i, stop - i);
        const size_t spaces = std::min(line.find_first_not_of(' '), line.size());
        if (!indent && spaces < line.size() && line[spaces] != '\n' && line[spaces] != '\r') indent = spaces;
        lines.emplace_back(line, spaces);
        i = stop;
    }
    if (!indent || *indent > column ||
        std::none_of(lines.begin(), lines.end(), [&](const auto& line) { return line.second > *indent; })) {
        return std::nullopt;
    }
    // The lines under a key at column 0 and a header that indents them by
    // one: each loses all but one of the spaces of the indentation.
    std::string copy = "k: ";
    copy += header[column];
    if (chomping != 0) copy += chomping;
    copy += "1\n";
    for (const auto& [line, spaces] : lines) copy += line.substr(std::min(spaces, *indent - 1));
    auto unreadable = [&] {
        return common::Fail(common::Errorf("{}: a literal or folded text (| or >) whose header stands on a line of "
                                           "its own cannot be read reliably here; write the header after the key",
                                           Position(node)));
    };
    DiagPointer diag = QuietDiag();
    fy_parse_cfg config = ParseConfig(diag.get());
    std::unique_ptr<fy_document, void (*)(fy_document*)> document(
        fy_document_build_from_string(&config, copy.data(), copy.size()), fy_document_destroy);
    fy_node* root = document ? fy_document_root(document.get()) : nullptr;
    if (!IsMapping(root) || fy_node_mapping_item_count(root) != 1) return unreadable();
    fy_node* value = fy_node_pair_value(fy_node_mapping_get_by_index(root, 0));
    if (value == nullptr || !fy_node_is_scalar(value) || fy_node_get_style(value) != fy_node_get_style(node)) {
        return unreadable();
    }
    return std::optional<std::string>(ScalarText(value));
}

// libfyaml reads a single-quoted scalar with two doubled quotes side by side
// ('a''''b') wrong, dropping and adding characters, and writes it wrong too.
// Formatting such a scalar's text (asking for it, writing it) also loses a
// buffer of libfyaml's own, some hundred bytes or more each time. So it is
// never asked for that text: the scalar is replaced by a double-quoted copy
// (tag and anchor kept) with the text read from its source. The copy, not yet
// in the tree; null when the scalar needs none. The source outlives the
// document, and the copy's anchor names the anchor's text in it.
// Likewise a literal or folded scalar without content whose header line ends
// the text, bar spaces without a line break ("notes: |" and a line break,
// last in the file): libfyaml reads it as a NUL byte (or a line break when
// kept, none when stripped), where YAML reads an empty text. And one whose
// header stands alone on its line (see BlockTextReadAgain), checked first as
// the tree check checks literal and folded scalars: node is a mapping's key
// (key null), its value (key given) or a sequence's item (item set).
Result<LooseNode> RepairedCopy(fy_node* node, fy_node* key, bool item, Repair& repair) {
    const std::string_view text = repair.text;
    if (node == nullptr || !fy_node_is_scalar(node) || fy_node_is_alias(node)) return LooseNode();
    const fy_node_style style = fy_node_get_style(node);
    if (style != FYNS_SINGLE_QUOTED && style != FYNS_LITERAL && style != FYNS_FOLDED) return LooseNode();
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
    if (start == nullptr || end == nullptr || end->input_pos < start->input_pos || end->input_pos > text.size()) {
        return LooseNode();
    }
    std::string_view source = text.substr(start->input_pos, end->input_pos - start->input_pos);
    std::string quoted_source;
    std::string_view what;
    if (style == FYNS_SINGLE_QUOTED) {
        if (source.find("''''") == std::string_view::npos) return LooseNode();
        quoted_source = DoubleQuoted(SingleQuotedText(source));
        what = "a single-quoted text with two doubled quotes side by side";
    } else if (auto again = TRY(BlockTextReadAgain(node, text, start->input_pos, end->input_pos))) {
        TRY(CheckBlockIndent(node, text, BlockHolder(node, key, item, text, repair.rebuilt)));
        if (style == FYNS_FOLDED) TRY(CheckFoldedLines(node, text));
        quoted_source = DoubleQuoted(*again);
        what = "a literal or folded text (| or >) whose header stands on a line of its own";
    } else {
        if (end->input_pos != text.size() || source.find_first_not_of(' ') != std::string_view::npos) {
            return LooseNode();
        }
        // With an indentation indicator ("|1") spaces past it are the text,
        // which libfyaml misreads as well (a NUL byte, or nothing): refused.
        const size_t header_start = PreviousLineStart(text, start->input_pos);
        const std::string_view header = text.substr(header_start, start->input_pos - header_start);
        for (size_t i = 0; !source.empty() && i + 1 < header.size(); ++i) {
            if (header[i] != '|' && header[i] != '>') continue;
            size_t next = i + 1;
            if (header[next] == '+' || header[next] == '-') ++next;
            if (next < header.size() && header[next] >= '1' && header[next] <= '9') {
                return common::Fail(common::Errorf(
                    "{}: a literal or folded text (| or >) with an indentation indicator whose lines are only "
                    "spaces at the end of the file cannot be read reliably; double-quote the text",
                    Position(node)));
            }
        }
        quoted_source = "\"\"";
        what = "an empty literal or folded text (| or >) at the end of the file";
    }
    char* copy = MallocCopy(quoted_source);
    LooseNode quoted(copy ? fy_node_build_from_malloc_string(fy_node_document(node), copy, quoted_source.size())
                          : nullptr);
    if (!quoted) return common::Fail(common::Errorf("{}: cannot hold a quoted text", Position(node)));
    // The copy's tag is the tag as written in the source: the copy keeps
    // pointing at the text it is given, and the text libfyaml formats for
    // the scalar's own tag is freed with the scalar.
    if (fy_token* tag = fy_node_get_tag_token(node)) {
        const fy_mark* tag_start = fy_token_start_mark(tag);
        const fy_mark* tag_end = fy_token_end_mark(tag);
        if (tag_start == nullptr || tag_end == nullptr || tag_end->input_pos <= tag_start->input_pos ||
            tag_end->input_pos > text.size() ||
            fy_node_set_tag(quoted.get(), text.data() + tag_start->input_pos,
                            tag_end->input_pos - tag_start->input_pos) != 0) {
            return common::Fail(common::Errorf("{}: cannot hold a quoted text", Position(node)));
        }
    }
    if (fy_anchor* anchor = fy_node_get_anchor(node)) {
        // libfyaml finds an alias's anchor by its place in the source when
        // the name is used more than once, and a moved anchor has none: an
        // alias could then name another node.
        size_t length = 0;
        const char* name = fy_anchor_get_text(anchor, &length);
        const bool in_source = name != nullptr && name >= text.data() && length <= text.size() &&
                               name <= text.data() + text.size() - length;
        if (!in_source || repair.AnchorsNamed(fy_node_document(node), std::string_view(name, length)) != 1 ||
            fy_node_remove_anchor(node) != 0 || fy_node_set_anchor(quoted.get(), name, length) != 0) {
            return common::Fail(common::Errorf(
                "{}: {} cannot carry an anchor whose name is used again; double-quote the text or rename the anchor",
                Position(node), what));
        }
    }
    return quoted;
}

common::Status RepairMisread(fy_node* node, Repair& repair);

// Replaces node by its repaired copy when libfyaml misread it, put placing the
// copy where node stands (an error when the place refuses it); else repairs
// what node holds.
template <typename Put>
common::Status RepairInPlace(fy_node* node, fy_node* key, bool item, Repair& repair, Put put) {
    LooseNode repaired = TRY(RepairedCopy(node, key, item, repair));
    if (!repaired) return RepairMisread(node, repair);
    TRY(put(repaired.get()));
    repair.rebuilt.insert(fy_node_get_scalar_token(repaired.release()));
    return {};
}

// Replaces every scalar under node that libfyaml misreads (see RepairedCopy).
// After an error the document is half repaired and must be dropped.
common::Status RepairMisread(fy_node* node, Repair& repair) {
    if (node == nullptr) return {};
    if (fy_node_is_mapping(node)) {
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            fy_node* key = fy_node_pair_key(pair);
            TRY(RepairInPlace(key, nullptr, false, repair, [&](fy_node* copy) -> common::Status {
                // libfyaml refuses a key equal to another key of the mapping.
                if (fy_node_pair_set_key(pair, copy) != 0) {
                    return common::Fail(common::Errorf("{}: duplicate key", Position(key)));
                }
                return {};
            }));
            // The key as it stands now: a repaired one replaced the first.
            fy_node* value = fy_node_pair_value(pair);
            TRY(RepairInPlace(value, fy_node_pair_key(pair), false, repair, [&](fy_node* copy) -> common::Status {
                if (fy_node_pair_set_value(pair, copy) != 0) {
                    return common::Fail(common::Errorf("{}: cannot hold a quoted text", Position(value)));
                }
                return {};
            }));
        }
        return {};
    }
    if (!fy_node_is_sequence(node)) return {};
    for (fy_node* item : SequenceItems(node)) {
        TRY(RepairInPlace(item, nullptr, true, repair, [&](fy_node* copy) -> common::Status {
            if (fy_node_sequence_insert_before(node, item, copy) != 0) {
                return common::Fail(common::Errorf("{}: cannot hold a quoted text", Position(item)));
            }
            fy_node_free(fy_node_sequence_remove(node, item));
            return {};
        }));
    }
    return {};
}

struct ParserDeleter {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};
struct DocumentDeleter {
    void operator()(fy_document* document) const { fy_document_destroy(document); }
};

// The refusal of a second document whose start event stood at line (0 when
// the start is implicit: it has no place of its own, and the next event's,
// its content's, is used).
common::Error SecondDocument(fy_parser* parser, int line) {
    if (line == 0) {
        if (fy_event* next = fy_parser_parse(parser)) {
            const fy_mark* content = fy_event_start_mark(next);
            line = content ? content->line + 1 : 0;
            fy_parser_event_free(parser, next);
        }
    }
    return common::Errorf("line {}: a second YAML document starts here; the manifest must be a single document", line);
}

// The one document of text, nullptr when the text holds none (only blank
// lines, comments or directives). The document points into text and reports
// to kept, which must both outlive it. A second document, or anything the parser stops at, is an
// error; every object of the parser is freed on every way out.
Result<fy_document*> LoadSingle(const std::string& text, bool allow_duplicates, std::shared_ptr<fy_diag>& kept,
                                std::unordered_set<const fy_token*>& rebuilt) {
    kept = std::shared_ptr<fy_diag>(QuietDiag().release(), DiagDeleter());
    const std::shared_ptr<fy_diag>& diag = kept;
    fy_parse_cfg config = ParseConfig(diag.get());
    if (!allow_duplicates) {
        config.flags = static_cast<fy_parse_cfg_flags>(config.flags & ~FYPCF_ALLOW_DUPLICATE_KEYS);
    }
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&config));
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
        return common::Fail(common::Error("cannot start the YAML parser"));
    }
    std::unique_ptr<fy_document, DocumentDeleter> document(fy_parse_load_document(parser.get()));
    if (fy_parser_get_stream_error(parser.get())) return common::Fail(common::Error(FirstError(diag.get())));
    if (!document) return nullptr;
    // What follows the document must be the end of the stream.
    fy_event* event = fy_parser_parse(parser.get());
    if (event == nullptr) {
        if (fy_parser_get_stream_error(parser.get())) return common::Fail(common::Error(FirstError(diag.get())));
        return common::Fail(common::Error("the YAML parser stopped before the end of the file"));
    }
    const fy_event_type type = event->type;
    const fy_mark* mark = fy_event_start_mark(event);
    const int line = mark ? mark->line + 1 : 0;
    fy_parser_event_free(parser.get(), event);
    if (type == FYET_DOCUMENT_START) return common::Fail(SecondDocument(parser.get(), line));
    if (type != FYET_STREAM_END) {
        return common::Fail(common::Errorf("line {}: unexpected content after the document", line));
    }
    rebuilt.clear();
    Repair repair{text, rebuilt, std::nullopt};
    // A scalar standing alone is repaired too: it is the root.
    fy_node* root = fy_document_root(document.get());
    TRY(RepairInPlace(root, nullptr, false, repair, [&](fy_node* copy) -> common::Status {
        if (fy_document_set_root(document.get(), copy) != 0) {
            return common::Fail(common::Errorf("{}: cannot hold a quoted text", Position(root)));
        }
        return {};
    }));
    return document.release();
}

bool IsBlankOrComment(std::string_view line) {
    std::string_view content = common::TrimLeft(line, " \t\r\n");
    return content.empty() || content.starts_with('#');
}

// Appends the comment and blank lines of text to out.
void KeepComments(std::string_view text, std::string& out) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (IsBlankOrComment(line)) out += line;
    }
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

bool IsBlockScalar(fy_node* node);

// Where the top-level entries of a block mapping at column 0 lie in text.
std::optional<Layout> FindLayout(const std::string& text, fy_document* document) {
    fy_node* root = fy_document_root(document);
    if (!IsMapping(root) || fy_node_get_style(root) != FYNS_BLOCK) return std::nullopt;
    fy_document_state* state = fy_document_get_document_state(document);
    if (state == nullptr || fy_document_state_tags_explicit(state)) return std::nullopt;
    Layout layout;
    std::vector<size_t> starts;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        if (!IsScalar(key) || fy_node_get_anchor(key) != nullptr) return std::nullopt;
        // A literal or folded key's place is that of its text, below "? |".
        if (IsBlockScalar(key)) return std::nullopt;
        fy_node* value = fy_node_pair_value(pair);
        if (value != nullptr && fy_node_get_anchor(value) != nullptr) return std::nullopt;
        fy_token* token = fy_node_get_scalar_token(key);
        const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
        if (mark == nullptr || mark->column != 0 || mark->input_pos >= text.size()) return std::nullopt;
        const size_t start = mark->input_pos;
        if (start > 0 && text[start - 1] != '\n') return std::nullopt;
        if (!starts.empty() && start <= starts.back()) return std::nullopt;
        starts.push_back(start);
        layout.entries.emplace_back(std::string(ScalarText(key)), std::string_view());
    }
    if (starts.empty()) return std::nullopt;
    // The content ends at the end of the text, or at the line of an explicit
    // document end marker, after which only comments may follow.
    size_t end = text.size();
    if (!fy_document_state_end_implicit(state)) {
        const fy_mark* mark = fy_document_state_end_mark(state);
        if (mark == nullptr || mark->input_pos == 0 || mark->input_pos > text.size()) return std::nullopt;
        size_t marker = text.rfind('\n', mark->input_pos - 1);
        end = marker == std::string::npos ? 0 : marker + 1;
        if (end <= starts.back()) return std::nullopt;
        size_t after = text.find('\n', end);
        if (after != std::string::npos) KeepComments(std::string_view(text).substr(after + 1), layout.footer);
    }
    std::string_view whole(text);
    const size_t skip = whole.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    KeepComments(whole.substr(skip, starts.front() - skip), layout.header);
    // Each entry takes the comment lines directly above its key.
    std::vector<size_t> begins = starts;
    for (size_t i = 1; i < begins.size(); ++i) {
        size_t begin = begins[i];
        while (begin > starts[i - 1] + 1) {
            size_t previous = whole.rfind('\n', begin - 2);
            size_t line_start = previous == std::string_view::npos ? 0 : previous + 1;
            if (line_start <= starts[i - 1] || whole[line_start] != '#') break;
            begin = line_start;
        }
        begins[i] = begin;
    }
    for (size_t i = 0; i < begins.size(); ++i) {
        size_t stop = i + 1 < begins.size() ? begins[i + 1] : end;
        layout.entries[i].second = whole.substr(begins[i], stop - begins[i]);
    }
    return layout;
}

bool IsPlainWithFlowIndicator(fy_node* node);
bool IsPlainStartingWithColon(fy_node* node);
void QuoteScalars(fy_node* node, bool (*test)(fy_node*), bool keys);

// Whether the one-line flow form of a scalar, as libfyaml writes it, may read
// back as another text: a literal or folded one (it is written quoted, with a
// line break added to a kept one that ends the input without one, or with
// each of two quotes side by side doubled twice over when single-quoted), a
// single-quoted one holding two quotes side by side (see
// IsSingleQuotedWithQuotePair), a plain or single-quoted one holding a line
// break (an empty line inside it): the one-line form writes what stands
// before the break and drops the rest, or breaks the line.
bool IsMisquotedInFlow(fy_node* node) {
    const fy_node_style style = fy_node_get_style(node);
    if (style == FYNS_LITERAL || style == FYNS_FOLDED) return true;
    if (style != FYNS_SINGLE_QUOTED && style != FYNS_PLAIN) return false;
    const std::string_view text = ScalarText(node);
    if (text.find_first_of("\n\r") != std::string_view::npos) return true;
    return style == FYNS_SINGLE_QUOTED && text.find("''") != std::string_view::npos;
}

// The one-line flow form of a node as libfyaml writes it, styles and tags
// kept.
std::string OneLineFlow(fy_node* node) {
    char* text = fy_emit_node_to_string(node, static_cast<fy_emitter_cfg_flags>(FYECF_MODE_FLOW_ONELINE |
                                                                              FYECF_NO_ENDING_NEWLINE));
    if (text == nullptr) return "";
    std::string result(text);
    std::free(text);
    return result;
}

// Appends the name of a node inside a key that is a collection (see KeyText).
void AppendKeyName(fy_node* node, std::string& out) {
    if (node == nullptr) {
        out += "null";
        return;
    }
    if (fy_node_is_scalar(node)) {
        const std::string_view text = ScalarText(node);
        const ScalarKind kind = Resolve(node);
        switch (kind) {
            case ScalarKind::Null:
                out += "null";
                return;
            case ScalarKind::Bool: {
                bool value = false;
                ParseBool(text, value);
                out += value ? "true" : "false";
                return;
            }
            case ScalarKind::Int:
            case ScalarKind::Float:
                // A number keeps its text (0x10 and 16 are other keys); one
                // that reads so only by its tag keeps the tag.
                if (ResolvePlain(text) == kind) {
                    out += text;
                } else {
                    out += kind == ScalarKind::Int ? "!!int " : "!!float ";
                    out += DoubleQuoted(text);
                }
                return;
            case ScalarKind::String:
                out += ScalarSource(text);
                return;
        }
    }
    const bool sequence = fy_node_is_sequence(node);
    out += sequence ? '[' : '{';
    void* iterator = nullptr;
    bool first = true;
    if (sequence) {
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) {
            if (!first) out += ", ";
            first = false;
            AppendKeyName(item, out);
        }
    } else {
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            if (!first) out += ", ";
            first = false;
            AppendKeyName(fy_node_pair_key(pair), out);
            out += ": ";
            AppendKeyName(fy_node_pair_value(pair), out);
        }
    }
    out += sequence ? ']' : '}';
}

// Replaces each mapping key that is a collection by the same key parsed from
// its one-line flow form: the emitter writes a block collection as a key in a
// form that does not read back.
void FlowKeys(fy_node* node) {
    if (node == nullptr) return;
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) FlowKeys(item);
        return;
    }
    if (!fy_node_is_mapping(node)) return;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        FlowKeys(fy_node_pair_value(pair));
        if (key == nullptr || fy_node_is_scalar(key) || fy_node_is_alias(key)) continue;
        // The one-line form leaves an empty item out, or writes nothing after its comma.
        SpellOutEmptyItems(key);
        QuoteScalars(key, IsPlainWithFlowIndicator, true);
        QuoteScalars(key, IsMisquotedInFlow, true);
        // After a tag, libfyaml reads ":" in the one-line form as a value
        // indicator ("{! :!b: c}" is the empty key under "!").
        QuoteScalars(key, IsPlainStartingWithColon, true);
        std::string flow = OneLineFlow(key);
        // The node keeps pointing into its text, which the document frees.
        char* copy = flow.empty() ? nullptr : MallocCopy(flow);
        fy_node* rebuilt = copy ? fy_node_build_from_malloc_string(fy_node_document(node), copy, flow.size()) : nullptr;
        if (rebuilt == nullptr) continue;
        if (fy_node_pair_set_key(pair, rebuilt) != 0) fy_node_free(rebuilt);
    }
}

// The text as a reader sees it: the invisible forms of null and booleans.
bool SameScalar(fy_node* left, fy_node* right) {
    ScalarKind kind = Resolve(left);
    if (kind != Resolve(right)) return false;
    if (kind == ScalarKind::Null) return true;
    std::string_view left_text = ScalarText(left);
    std::string_view right_text = ScalarText(right);
    if (kind == ScalarKind::Bool) {
        bool left_value = false;
        bool right_value = false;
        ParseBool(left_text, left_value);
        ParseBool(right_text, right_value);
        return left_value == right_value;
    }
    return left_text == right_text;
}

// text as a YAML double-quoted scalar. Everything YAML reads as a line break
// or does not allow raw (control characters, DEL, the C1 range, U+2028,
// U+2029, a byte-order mark, non-characters) is escaped; bytes that are not
// UTF-8 cannot be written and become U+FFFD.
std::string DoubleQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\x{:02X}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        char32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        bool valid = length > 1 && c >= 0xC2 && c <= 0xF4 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (valid && ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                      (code >= 0xD800 && code <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            out += "\\uFFFD";
            ++i;
            continue;
        }
        if (code < 0xA0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(code));
        } else if (code == 0x2028 || code == 0x2029 || code == 0xFEFF || code == 0xFFFE || code == 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

// Whether a scalar is a literal or folded one.
bool IsBlockScalar(fy_node* node) {
    fy_node_style style = fy_node_get_style(node);
    return style == FYNS_LITERAL || style == FYNS_FOLDED;
}

// Whether a scalar is plain and holds a flow indicator (",[]{}"): fine in a
// block collection, but the one-line flow form writes it plain too, where
// the indicator ends it.
bool IsPlainWithFlowIndicator(fy_node* node) {
    return fy_node_get_style(node) == FYNS_PLAIN && ScalarText(node).find_first_of(",[]{}") != std::string_view::npos;
}

// Whether a scalar is single-quoted and its text holds two quotes side by
// side: libfyaml writes each of them doubled twice over ('x''' for x'' comes
// out as 'x''''''', which reads as x''').
bool IsSingleQuotedWithQuotePair(fy_node* node) {
    return fy_node_get_style(node) == FYNS_SINGLE_QUOTED && ScalarText(node).find("''") != std::string_view::npos;
}

// Whether a scalar is plain and starts with "---" or "..." and a blank (or
// is just that): written at the start of a line, as a top-level key is, it
// reads as the start or the end of a document.
bool IsPlainDocumentMarker(fy_node* node) {
    if (fy_node_get_style(node) != FYNS_PLAIN) return false;
    std::string_view text = ScalarText(node);
    if (!text.starts_with("---") && !text.starts_with("...")) return false;
    return text.size() == 3 || text[3] == ' ' || text[3] == '\t';
}

// Whether a scalar is plain and opens with "-", "?" or ":" and a blank (or is
// just that): YAML reads no plain text so, but libfyaml reads one after a tab
// ("a:\n \t-" is the text "-"), and written plain it reads as an entry, a
// key or a value indicator, or does not read.
bool IsPlainIndicator(fy_node* node) {
    if (fy_node_get_style(node) != FYNS_PLAIN) return false;
    std::string_view text = ScalarText(node);
    if (text.empty() || std::string_view("-?:").find(text.front()) == std::string_view::npos) return false;
    return text.size() == 1 || text[1] == ' ' || text[1] == '\t';
}

// Whether a plain or quoted scalar holds a line break. The emitter writes
// such a text over lines: plain, a later line that opens with an indicator
// (":", "- ", "? ", "#") reads as one or does not read ("{r\n\n:: v}" has the
// key "r\n:"); quoted, it follows the lines of its source, where it counts a
// "\r\n" as two line breaks ("'\r\n\r\n '" is "\n" and read back with more).
// Rebuilt, it is written double-quoted on one line, its breaks escaped.
bool IsFlowScalarOverLines(fy_node* node) {
    const fy_node_style style = fy_node_get_style(node);
    return (style == FYNS_PLAIN || style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED) &&
           ScalarText(node).find('\n') != std::string_view::npos;
}

// Whether a scalar is plain and starts with ":" (":b", "::1"). libfyaml
// takes a line that opens with such a key into a plain text spanning lines
// right before it ("a: x\n\n  y\n:b: 1" does not read), and the emitter
// writes a text holding a line break over lines when it is plain.
bool IsPlainStartingWithColon(fy_node* node) {
    return fy_node_get_style(node) == FYNS_PLAIN && ScalarText(node).starts_with(':');
}

// A double-quoted copy of a scalar that passes test (tag kept), else null.
// The copy keeps pointing at the tag text it is given, and the text libfyaml
// formats for the scalar's own tag is freed with the scalar: the copy's tag
// points into the copy's own source instead, behind a comment, which lives as
// long as the copy.
fy_node* QuotedCopy(fy_node* node, bool (*test)(fy_node*)) {
    if (node == nullptr || !fy_node_is_scalar(node) || fy_node_is_alias(node) || !test(node)) return nullptr;
    std::string source = DoubleQuoted(ScalarText(node));
    const size_t text_size = source.size();
    size_t tag_length = 0;
    const char* tag = fy_node_get_tag(node, &tag_length);
    if (tag != nullptr) {
        std::string_view tag_text(tag, tag_length);
        if (tag_text.find_first_of("\n\r") != std::string_view::npos) return nullptr;
        source += " #";
        // libfyaml hands out the tags of the types YAML knows (!!null,
        // !!int...) in their long form, which it refuses to set: they are
        // set in their short form, which says the same.
        constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
        if (tag_text.starts_with(kLongPrefix)) {
            tag_text.remove_prefix(kLongPrefix.size());
            source += "!!";
        }
        source += tag_text;
        tag_length = source.size() - text_size - 2;
    }
    char* copy = MallocCopy(source);
    fy_node* quoted = copy ? fy_node_build_from_malloc_string(fy_node_document(node), copy, source.size()) : nullptr;
    if (quoted == nullptr) return nullptr;
    // libfyaml refuses some tags here (the non-specific "!", a tag a %TAG
    // directive names): the copy goes without, as a double-quoted text is a
    // string either way, and so is a text under such a tag.
    if (tag != nullptr) fy_node_set_tag(quoted, copy + text_size + 2, tag_length);
    return quoted;
}

// Rewrites every scalar under node that passes test as a double-quoted one;
// keys too when keys is true.
void QuoteScalars(fy_node* node, bool (*test)(fy_node*), bool keys) {
    if (node == nullptr) return;
    if (fy_node_is_mapping(node)) {
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
            fy_node* key = fy_node_pair_key(pair);
            fy_node* quoted_key = keys ? QuotedCopy(key, test) : nullptr;
            if (quoted_key == nullptr) {
                QuoteScalars(key, test, keys);
            } else if (fy_node_pair_set_key(pair, quoted_key) != 0) {
                fy_node_free(quoted_key);
            }
            fy_node* value = fy_node_pair_value(pair);
            if (fy_node* quoted = QuotedCopy(value, test)) {
                if (fy_node_pair_set_value(pair, quoted) != 0) fy_node_free(quoted);
            } else {
                QuoteScalars(value, test, keys);
            }
        }
        return;
    }
    if (!fy_node_is_sequence(node)) return;
    for (fy_node* item : SequenceItems(node)) {
        fy_node* quoted = QuotedCopy(item, test);
        if (quoted == nullptr) {
            QuoteScalars(item, test, keys);
            continue;
        }
        if (fy_node_sequence_insert_before(node, item, quoted) != 0) {
            fy_node_free(quoted);
            continue;
        }
        fy_node_free(fy_node_sequence_remove(node, item));
    }
}

// Rewrites every mapping key under node that passes test as a double-quoted
// one; values stay as they are.
void QuoteKeys(fy_node* node, bool (*test)(fy_node*)) {
    if (node == nullptr) return;
    if (fy_node_is_sequence(node)) {
        void* iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(node, &iterator)) QuoteKeys(item, test);
        return;
    }
    if (!fy_node_is_mapping(node)) return;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        if (fy_node* quoted = QuotedCopy(key, test)) {
            if (fy_node_pair_set_key(pair, quoted) != 0) fy_node_free(quoted);
        } else {
            QuoteKeys(key, test);
        }
        QuoteKeys(fy_node_pair_value(pair), test);
    }
}

// Rewrites every literal and folded scalar (keys too) as a double-quoted one:
// the emitter writes some of them (keep chomping at the end of the text, say)
// in a form that reads back with another value.
void QuoteBlockScalars(fy_node* node) { QuoteScalars(node, IsBlockScalar, true); }

// Rewrites, inside each flow collection under node, every plain scalar that
// holds a flow indicator as a double-quoted one. Such a text is plain only in
// block form, but an alias brings it into a flow collection as it stands
// ("l: &l a, b]" then "f: [*l]"), where the emitter writes it plain too and
// the indicator ends it.
void QuoteInFlow(fy_node* node) {
    if (node == nullptr || fy_node_is_scalar(node)) return;
    if (fy_node_get_style(node) == FYNS_FLOW) {
        QuoteScalars(node, IsPlainWithFlowIndicator, true);
        return;
    }
    if (fy_node_is_sequence(node)) {
        for (fy_node* item : SequenceItems(node)) QuoteInFlow(item);
        return;
    }
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        QuoteInFlow(fy_node_pair_key(pair));
        QuoteInFlow(fy_node_pair_value(pair));
    }
}

}  // namespace

Document::Document(Document&& other) noexcept
    : document_(std::exchange(other.document_, nullptr)),
      diag_(std::move(other.diag_)),
      text_(std::move(other.text_)),
      layout_(std::move(other.layout_)),
      touched_(std::move(other.touched_)),
      rebuilt_(std::move(other.rebuilt_)) {}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        if (document_) fy_document_destroy(document_);
        document_ = std::exchange(other.document_, nullptr);
        diag_ = std::move(other.diag_);
        text_ = std::move(other.text_);
        layout_ = std::move(other.layout_);
        touched_ = std::move(other.touched_);
        rebuilt_ = std::move(other.rebuilt_);
    }
    return *this;
}

Document::~Document() {
    if (document_) fy_document_destroy(document_);
}

namespace {

// Inside a key ("? k:\t|"), a ":" followed by blanks holding a tab, then a
// literal or folded text, a list entry, a "?" or another ":": libfyaml stops
// at it ("cannot use tab for indentation of block entry") and then crashes as
// it frees its parser. Refused before libfyaml reads the text. The same tab outside a key
// reads fine, so where such a tab stands is learnt from a copy of the text
// with those tabs made spaces, which libfyaml reads without crashing.
common::Status CheckTabsBeforeBlocks(const std::string& text) {
    std::string copy;
    std::unordered_set<size_t> indicators;
    // The start of such a literal or folded text's lines, and its header.
    std::unordered_map<size_t, size_t> blocks;
    for (size_t i = text.find(':'); i != std::string::npos; i = text.find(':', i + 1)) {
        size_t j = i + 1;
        bool tab = false;
        for (; j < text.size() && (text[j] == ' ' || text[j] == '\t'); ++j) {
            if (text[j] == '\t') tab = true;
        }
        if (!tab || j >= text.size() || std::string_view("|>-?:").find(text[j]) == std::string_view::npos) continue;
        if (copy.empty()) copy = text;
        std::replace(copy.begin() + static_cast<std::ptrdiff_t>(i + 1), copy.begin() + static_cast<std::ptrdiff_t>(j),
                     '\t', ' ');
        // A literal or folded text starts where its lines do, after the
        // header's line break ("\n", "\r\n" or a lone "\r"), or at the end
        // of the text when none follows.
        if (text[j] != '|' && text[j] != '>') {
            indicators.insert(j);
        } else {
            size_t lines = text.find_first_of("\r\n", j);
            if (lines == std::string::npos) lines = text.size();
            else if (text[lines] == '\r' && lines + 1 < text.size() && text[lines + 1] == '\n') lines += 2;
            else ++lines;
            blocks.emplace(lines, j);
        }
    }
    if (indicators.empty() && blocks.empty()) return {};
    DiagPointer diag = QuietDiag();
    fy_parse_cfg config = ParseConfig(diag.get());
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&config));
    if (!parser || fy_parser_set_string(parser.get(), copy.data(), copy.size()) != 0) {
        return common::Fail(common::Error("cannot start the YAML parser"));
    }
    // Per open collection: a mapping whose next node is a key, and whether
    // the collection lies inside a key.
    struct Level {
        bool mapping = false;
        bool key_next = false;
        bool in_key = false;
    };
    std::vector<Level> levels;
    // A second document is refused anyway, and libfyaml crashes on such a tab
    // there too: the check ends at it.
    int documents = 0;
    while (fy_event* event = fy_parser_parse(parser.get())) {
        const fy_event_type type = event->type;
        const fy_mark* mark = fy_event_start_mark(event);
        const size_t at = mark ? mark->input_pos : std::string::npos;
        if (type == FYET_DOCUMENT_START && ++documents > 1) {
            const int line = mark ? mark->line + 1 : 0;
            fy_parser_event_free(parser.get(), event);
            return common::Fail(SecondDocument(parser.get(), line));
        }
        fy_token* value = type == FYET_SCALAR ? event->scalar.value : nullptr;
        const fy_scalar_style style = value ? fy_token_scalar_style(value) : FYSS_ANY;
        const bool block = style == FYSS_LITERAL || style == FYSS_FOLDED;
        fy_parser_event_free(parser.get(), event);
        if (type == FYET_SEQUENCE_END || type == FYET_MAPPING_END) {
            if (!levels.empty()) levels.pop_back();
            if (!levels.empty() && levels.back().mapping) levels.back().key_next = !levels.back().key_next;
            continue;
        }
        if (type != FYET_SCALAR && type != FYET_ALIAS && type != FYET_SEQUENCE_START && type != FYET_MAPPING_START) {
            continue;
        }
        const bool in_key = !levels.empty() && (levels.back().in_key || (levels.back().mapping && levels.back().key_next));
        const auto header = block ? blocks.find(at) : blocks.end();
        if (in_key && (header != blocks.end() || (!block && indicators.contains(at)))) {
            auto [line, column] = TextPosition(text, header != blocks.end() ? header->second : at);
            return common::Fail(common::Errorf(
                "line {}, column {}: a tab before a literal or folded text (| or >), a list entry (-) or a \"?\" or "
                "\":\" inside a key cannot be read; write spaces there",
                line, column));
        }
        if (type == FYET_SEQUENCE_START || type == FYET_MAPPING_START) {
            levels.push_back({type == FYET_MAPPING_START, true, in_key});
        } else if (!levels.empty() && levels.back().mapping) {
            levels.back().key_next = !levels.back().key_next;
        }
    }
    // The copy does not read: the text would not either, and might crash.
    if (fy_parser_get_stream_error(parser.get())) return common::Fail(common::Error(FirstError(diag.get())));
    return {};
}

// Makes each carriage return that no line feed follows a line feed. YAML
// reads such a lone one as a line break, as it reads "\n", and so does
// libfyaml mostly; but the reading again of literal and folded texts, the
// layout of the top-level entries and the copies of untouched entries split
// lines at "\n" only (a folded text whose lines a lone one parts came back
// with its tail bytes unset). One byte for another: every place in the text
// stays where it was, and the document is the same.
void LoneCarriageReturnsAsLineFeeds(std::string& text) {
    for (size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1)) {
        if (i + 1 == text.size() || text[i + 1] != '\n') text[i] = '\n';
    }
}

}  // namespace

Result<Document> Document::Parse(std::string text) {
    // The parser mis-reads what is not UTF-8 (a Latin-1 byte ends the
    // document early without an error, some bytes after "%" make it spin):
    // such text never reaches it.
    TRY(CheckEncoding(text));
    LoneCarriageReturnsAsLineFeeds(text);
    TRY(CheckTabsBeforeBlocks(text));
    auto owned = std::make_unique<std::string>(std::move(text));
    std::shared_ptr<fy_diag> diag;
    std::unordered_set<const fy_token*> rebuilt;
    fy_document* parsed = TRY(LoadSingle(*owned, true, diag, rebuilt));
    if (parsed == nullptr) return Create();
    Document result(parsed);
    result.rebuilt_ = std::move(rebuilt);
    result.diag_ = std::move(diag);
    result.text_ = std::move(owned);
    TreeFacts facts;
    facts.text = *result.text_;
    facts.rebuilt = &result.rebuilt_;
    TRY(CheckTree(result.Root(), facts));
    if (!facts.needs_resolve) {
        result.layout_ = FindLayout(*result.text_, result.Get());
        return result;
    }
    TRY(CheckAliases(result.Root(), facts));
    // Aliases and merge keys are rare in a manifest: resolve them on a fresh
    // parse with libfyaml's own key checks, which merging relies on.
    Document resolved(TRY(LoadSingle(*result.text_, false, diag, rebuilt)));
    resolved.diag_ = std::move(diag);
    resolved.rebuilt_ = std::move(rebuilt);
    resolved.text_ = std::move(result.text_);
    if (resolved.Get() == nullptr) return Create();
    if (fy_document_resolve(resolved.Get()) != 0) {
        return common::Fail(common::Error(DocumentError(resolved.Get())));
    }
    return resolved;
}

std::string_view Document::ParsedText(fy_node* node) const {
    if (text_ == nullptr || node == nullptr || fy_node_get_type(node) != FYNT_SCALAR) return ScalarText(node);
    const fy_node_style style = fy_node_get_style(node);
    if (style != FYNS_PLAIN && style != FYNS_DOUBLE_QUOTED) return ScalarText(node);
    fy_token* token = fy_node_get_scalar_token(node);
    // A scalar the load built afresh has its marks in a text of its own.
    if (rebuilt_.contains(token)) return ScalarText(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
    const std::string& text = *text_;
    if (start == nullptr || end == nullptr || start->line != end->line || start->input_pos > end->input_pos ||
        end->input_pos > text.size()) {
        return ScalarText(node);
    }
    // A double-quoted token spans the text between the quotes.
    if (style == FYNS_DOUBLE_QUOTED && (start->input_pos == 0 || end->input_pos >= text.size() ||
                                        text[start->input_pos - 1] != '"' || text[end->input_pos] != '"')) {
        return ScalarText(node);
    }
    std::string_view inside = std::string_view(text).substr(start->input_pos, end->input_pos - start->input_pos);
    for (char c : inside) {
        if (c < 0x20 || c > 0x7E || c == '\\') return ScalarText(node);
    }
    if (style == FYNS_PLAIN && (inside.empty() || inside.front() == ' ' || inside.back() == ' ')) {
        return ScalarText(node);
    }
    return inside;
}

Document Document::Create() {
    DiagPointer diag = QuietDiag();
    fy_parse_cfg config = ParseConfig(diag.get());
    Document document(fy_document_create(&config));
    document.diag_ = std::shared_ptr<fy_diag>(diag.release(), DiagDeleter());
    return document;
}

fy_node* Document::Root() const { return document_ ? fy_document_root(document_) : nullptr; }

void Document::SetRoot(fy_node* node) { fy_document_set_root(document_, node); }

Result<fy_node*> Document::BuildNode(std::string_view text) {
    char* copy = MallocCopy(text);
    if (copy == nullptr) return common::Fail(common::Error("out of memory"));
    fy_node* node = fy_node_build_from_malloc_string(document_, copy, text.size());
    if (node == nullptr) return common::Fail(common::Error(DocumentError(document_)));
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
    std::string name;
    AppendKeyName(node, name);
    return name;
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
bool IsNull(fy_node* node) {
    if (node == nullptr) return true;
    return IsScalar(node) && IsNullScalar(node, ScalarText(node));
}

// Resolve's answer for null alone, without trying the other kinds.
bool IsNullScalar(fy_node* node, std::string_view text) {
    std::string_view tag = TagText(node);
    if (!tag.empty()) return tag == "null";
    return fy_node_get_style(node) == FYNS_PLAIN && IsNullText(text);
}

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
               std::string_view("_./@+-").find(c) != std::string_view::npos;
    };
    bool plain = !text.empty() && plain_start(text.front()) && std::all_of(text.begin(), text.end(), plain_rest);
    if (plain) {
        static constexpr std::string_view kWords[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
        std::string lower = common::ToLower(text);
        if (std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords)) plain = false;
    }
    if (plain) return std::string(text);
    return DoubleQuoted(text);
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

Result<std::string> Emit(fy_node* node, bool block, bool quote_blocks) {
    // The block mode writes every collection in block form but keeps each
    // scalar's style: the pretty mode turns a quoted text holding a carriage
    // return into a block scalar, which reads back without it.
    QuoteScalars(node, IsSingleQuotedWithQuotePair, true);
    FlowKeys(node);
    QuoteScalars(node, IsPlainDocumentMarker, true);
    QuoteScalars(node, IsPlainIndicator, true);
    QuoteScalars(node, IsFlowScalarOverLines, true);
    QuoteKeys(node, IsPlainStartingWithColon);
    SpellOutEmptyItems(node);
    if (quote_blocks) QuoteBlockScalars(node);
    if (!block) QuoteInFlow(node);
    auto flags = static_cast<fy_emitter_cfg_flags>((block ? FYECF_MODE_BLOCK : FYECF_MODE_ORIGINAL) |
                                                   FYECF_INDENT_2 | FYECF_WIDTH_INF | FYECF_DOC_START_MARK_OFF |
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

namespace {

// Line and column (from 1, in characters) of a byte offset of text.
std::pair<size_t, size_t> TextPosition(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

common::Status CheckEncoding(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    auto fail = [&](size_t offset, std::string_view what) {
        auto [line, column] = TextPosition(text, offset);
        return common::Fail(common::Errorf("line {}, column {}: {}", line, column, what));
    };
    if ((size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) ||
        (size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF)) {
        return common::Fail(common::Error("the file is UTF-16 or UTF-32 text; save the manifest as UTF-8"));
    }
    // Printable ASCII, tab and line breaks: nearly every byte of a manifest.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
        plain['\t'] = plain['\n'] = plain['\r'] = true;
        return plain;
    }();
    for (size_t i = 0; i < size;) {
        while (i + 8 <= size && (kPlain[bytes[i]] & kPlain[bytes[i + 1]] & kPlain[bytes[i + 2]] &
                                 kPlain[bytes[i + 3]] & kPlain[bytes[i + 4]] & kPlain[bytes[i + 5]] &
                                 kPlain[bytes[i + 6]] & kPlain[bytes[i + 7]])) {
            i += 8;
        }
        if (i == size) break;
        const unsigned char c = bytes[i];
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c == 0) return fail(i, "NUL byte; the manifest must be UTF-8 text");
        if (c < 0x80) return fail(i, fmt::format("control character U+{:04X} is not allowed in YAML", c));
        auto not_utf8 = [&] {
            return fail(i, fmt::format("byte 0x{:02X} is not UTF-8; save the manifest as UTF-8", c));
        };
        size_t length = 0;
        char32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return not_utf8();
        }
        if (i + length > size) return not_utf8();
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return not_utf8();
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return not_utf8();
        }
        if ((code < 0xA0 && code != 0x85) || code == 0xFFFE || code == 0xFFFF) {
            return fail(i, fmt::format("control character U+{:04X} is not allowed in YAML", static_cast<unsigned>(code)));
        }
        i += length;
    }
    return {};
}

bool SameTree(fy_node* left, fy_node* right) {
    if (left == nullptr || right == nullptr) return IsNull(left) && IsNull(right);
    if (fy_node_is_scalar(left) || fy_node_is_scalar(right)) {
        return fy_node_is_scalar(left) && fy_node_is_scalar(right) && SameScalar(left, right);
    }
    if (fy_node_is_sequence(left)) {
        if (!fy_node_is_sequence(right) || fy_node_sequence_item_count(left) != fy_node_sequence_item_count(right)) {
            return false;
        }
        void* left_iterator = nullptr;
        void* right_iterator = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(left, &left_iterator)) {
            if (!SameTree(item, fy_node_sequence_iterate(right, &right_iterator))) return false;
        }
        return true;
    }
    if (fy_node_is_mapping(left)) {
        if (!fy_node_is_mapping(right) || fy_node_mapping_item_count(left) != fy_node_mapping_item_count(right)) {
            return false;
        }
        void* left_iterator = nullptr;
        void* right_iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(left, &left_iterator)) {
            fy_node_pair* other = fy_node_mapping_iterate(right, &right_iterator);
            if (other == nullptr || !SameTree(fy_node_pair_key(pair), fy_node_pair_key(other)) ||
                !SameTree(fy_node_pair_value(pair), fy_node_pair_value(other))) {
                return false;
            }
        }
        return true;
    }
    return false;
}

}  // namespace tamberlode::manifest::yaml
