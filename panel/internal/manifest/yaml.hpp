// A small RAII layer over libfyaml for the manifest: documents that own their
// text, scalar resolution by the YAML core schema, conversion to and from
// JSON-shaped values, and emission. Internal to the manifest package.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

struct fy_diag;
struct fy_document;
struct fy_node;
struct fy_node_pair;
struct fy_token;

namespace tamberlode::manifest::yaml {

// Where each top-level entry of a parsed document lies in its text, so that
// a write can copy the entries it does not change byte for byte (comments
// included) instead of emitting them again.
struct Layout {
    // Comment and blank lines before the first entry.
    std::string header;
    // Key text → the entry's bytes: the comment lines directly above its key,
    // the key, its value and what follows up to the next entry.
    std::vector<std::pair<std::string, std::string_view>> entries;
    // Comment lines after an explicit document end ("...").
    std::string footer;
};

// One YAML document, destroyed with the object.
class Document {
public:
    Document() = default;
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    // Parses text as one YAML document (duplicate keys are an error), with
    // aliases and merge keys resolved. Refused before the parser sees it:
    // text that is not UTF-8, NUL bytes and other characters YAML does not
    // allow in a stream. Refused after: a second document, aliases that would
    // expand past a small bound. Errors read "line L, column C: what" or
    // "line L: what".
    static common::Result<Document> Parse(std::string text);
    // A document without content.
    static Document Create();

    fy_document* Get() const { return document_; }
    // The root node, nullptr for an empty document.
    fy_node* Root() const;
    void SetRoot(fy_node* node);
    // Parses text as one node owned by this document (for building content).
    common::Result<fy_node*> BuildNode(std::string_view text);
    fy_node* NewMapping();

    // The layout of the text this document was parsed from; nullptr when the
    // entries cannot be copied apart (not a block mapping at column 0,
    // aliases, tag directives, a key that is not a scalar).
    const Layout* Entries() const { return layout_ ? &*layout_ : nullptr; }
    // The text of a scalar node of the text as parsed (not of a node added
    // since), as ScalarText gives it. A plain or double-quoted scalar of
    // printable ASCII on one line without escapes is read from the text
    // itself: libfyaml builds a copy of most scalars' text when asked for it.
    std::string_view ParsedText(fy_node* node) const;
    // Marks a top-level entry as changed: a write emits it afresh.
    void Touch(std::string_view key) { touched_.emplace(key); }
    bool Touched(std::string_view key) const { return touched_.contains(std::string(key)); }

private:
    explicit Document(fy_document* document) : document_(document) {}
    fy_document* document_ = nullptr;
    // Where the document reports errors; destroyed after it.
    std::shared_ptr<fy_diag> diag_;
    // The parsed text: the document's scalars point into it.
    std::unique_ptr<std::string> text_;
    std::optional<Layout> layout_;
    std::set<std::string> touched_;
    // The tokens of scalars the load built afresh (texts libfyaml misreads):
    // their text is not in text_.
    std::unordered_set<const fy_token*> rebuilt_;
};

// Checks that text is a YAML character stream: UTF-8 (a leading byte-order
// mark is fine) holding no NUL and no other control character YAML forbids.
// Errors read "line L, column C: what".
common::Status CheckEncoding(std::string_view text);

// Whether two trees hold the same data: the same kinds, scalars of the same
// resolved kind and text, items and pairs in the same order.
bool SameTree(fy_node* left, fy_node* right);

// What a scalar node stands for under the YAML core schema: quoted scalars
// and "!!str" are texts; plain ones resolve to null, booleans and numbers.
enum class ScalarKind { Null, Bool, Int, Float, String };
ScalarKind Resolve(fy_node* node);

// The text of a scalar node as written (without quotes); "" for nullptr.
std::string_view ScalarText(fy_node* node);
// The name of a node used as a key: a scalar's text; for a collection, its
// one-line flow form written from the data it holds (texts as ScalarSource
// writes them, null, booleans and numbers in one spelling each), so that
// two collections name the same key exactly when they hold the same data
// (SameTree), whatever styles they were written in.
std::string KeyText(fy_node* node);
// The line (1-based) where the node starts, 0 when unknown.
int Line(fy_node* node);

bool IsMapping(fy_node* node);
bool IsSequence(fy_node* node);
bool IsScalar(fy_node* node);
// nullptr, or a scalar resolving to null.
bool IsNull(fy_node* node);
// Whether a scalar node whose text (ScalarText) is text resolves to null.
bool IsNullScalar(fy_node* node, std::string_view text);
// The first pair of mapping whose key is a scalar with exactly this text, or
// nullptr (also when mapping is not a mapping).
fy_node_pair* FindPair(fy_node* mapping, std::string_view key);
// The value of that pair, or nullptr; pair_found tells a present key with an
// empty value from a missing key.
fy_node* Lookup(fy_node* mapping, std::string_view key, bool* pair_found = nullptr);

// Integer and boolean readings of a plain scalar's text, from the text itself.
bool ParseInt(std::string_view text, long long& value);
bool ParseBool(std::string_view text, bool& value);

// The JSON form of a node: mappings become objects (keys by their text),
// sequences arrays, scalars by their resolved kind.
common::Result<common::Json> ToJson(fy_node* node);

// A scalar as YAML source: plain when it can only read back as this text,
// else double-quoted with escapes.
std::string ScalarSource(std::string_view text);
// A JSON value as YAML flow source: object keys in ascending order, texts
// through ScalarSource.
std::string FlowSource(const common::Json& value);

// YAML text of a node, ending in a line feed. Block style writes every
// collection in block form; otherwise each keeps the style it was read with.
// Scalars keep their style either way, so texts holding line breaks or
// control characters stay quoted with escapes. Comments are not kept (the
// parser does not read them). Empty sequence
// items of the node are rewritten in place as "~" (the same null) and keys
// that are collections in flow form, so that the text reads back.
// With quote_blocks, literal and folded scalars are written double-quoted.
common::Result<std::string> Emit(fy_node* node, bool block = true, bool quote_blocks = false);

}  // namespace tamberlode::manifest::yaml
