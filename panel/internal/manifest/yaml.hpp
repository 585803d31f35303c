// A small RAII layer over libfyaml for the manifest: documents that own their
// text, scalar resolution by the YAML core schema, conversion to and from
// JSON-shaped values, and emission. Internal to the manifest package.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

struct fy_document;
struct fy_node;
struct fy_node_pair;

namespace tamberlode::manifest::yaml {

// One YAML document, destroyed with the object.
class Document {
public:
    Document() = default;
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    // Parses the first document of text (duplicate keys are an error), with
    // aliases and merge keys resolved. Errors read "line L, column C: what".
    static common::Result<Document> Parse(std::string_view text);
    // A document without content.
    static Document Create();

    fy_document* Get() const { return document_; }
    // The root node, nullptr for an empty document.
    fy_node* Root() const;
    void SetRoot(fy_node* node);
    // Parses text as one node owned by this document (for building content).
    common::Result<fy_node*> BuildNode(std::string_view text);
    fy_node* NewMapping();

private:
    explicit Document(fy_document* document) : document_(document) {}
    fy_document* document_ = nullptr;
};

// What a scalar node stands for under the YAML core schema: quoted scalars
// and "!!str" are texts; plain ones resolve to null, booleans and numbers.
enum class ScalarKind { Null, Bool, Int, Float, String };
ScalarKind Resolve(fy_node* node);

// The text of a scalar node as written (without quotes); "" for nullptr.
std::string_view ScalarText(fy_node* node);
// The text of a node used as a key: a scalar's text, else the node emitted.
std::string KeyText(fy_node* node);
// The line (1-based) where the node starts, 0 when unknown.
int Line(fy_node* node);

bool IsMapping(fy_node* node);
bool IsSequence(fy_node* node);
bool IsScalar(fy_node* node);
// nullptr, or a scalar resolving to null.
bool IsNull(fy_node* node);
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

// Block-style YAML text of a node with comments kept, ending in a line feed.
// Empty sequence items of the node are rewritten in place as "~" (the same
// null) so that the text reads back.
common::Result<std::string> Emit(fy_node* node);

}  // namespace tamberlode::manifest::yaml
