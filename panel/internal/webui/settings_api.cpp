// The application settings and the status bar layout, two sections of the
// manifest. Saving the settings applies the two that act at once: the
// WordPress mail capture and the MCP listener.
#include <set>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

// Serves two independent parts of the manifest over HTTP: the application settings and the status
// bar layout. The PUT handlers resolve the manifest, decode the body and only then write, so a
// body that does not decode returns an error with nothing stored. A layout goes from JSON into
// typed records, through validate, and back out through ToJson, so what is written is rebuilt from
// known fields rather than copied from the request. Settings are loaded and saved by the settings
// module, and only a successful save reaches the running parts of the server.
const manifest::KeyPath kDockSection{"dock"};

// Bounds the top level only. Children are counted per group, so 64 groups of 32 children each,
// 2048 children in all, still pass.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxHidden = 64;
constexpr std::size_t kMaxChildren = 32;
constexpr std::size_t kMaxLabel = 40;
constexpr std::size_t kMaxIcon = 8;

// ^[a-z0-9][a-z0-9-]{0,39}$
bool validEntryID(std::string_view id) {
    // The loop accepts a dash at any position, so a leading one must be refused here; a trailing
    // one, as in "a-", passes. The empty test has to come before front(), which needs at least one
    // character.
    if (id.empty() || id.size() > 40 || id.front() == '-') return false;
    for (char character : id) {
        bool allowed = (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9') || character == '-';
        if (!allowed) return false;
    }
    return true;
}

// Unicode characters of a UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) {
        // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them. The two bytes
        // C3 A9 of an accented e count once: C3 masks to C0, A9 masks to 80. The result is code
        // points, not visible symbols.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Empty optional fields are left out, so a label sent as "" and one not sent at all are stored
// alike. Children are plain ids, which keeps the layout one level deep.
common::Json ToJson(const statusBarNode& node) {
    common::Json out = common::Json::object();
    out["type"] = node.type;
    out["id"] = node.id;
    if (!node.label.empty()) out["label"] = node.label;
    if (!node.icon.empty()) out["icon"] = node.icon;
    if (!node.children.empty()) out["children"] = node.children;
    return out;
}

}  // namespace

common::Status DecodeJson(const common::Json& json, statusBarNode& node, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(json, field,
                                {Member("type", node.type), Member("id", node.id), Member("label", node.label),
                                 Member("icon", node.icon), Member("children", node.children)});
}

// Only moves keys into fields; limits and id rules are left to validate, which the PUT handler
// calls and the GET handler does not. A missing or null items leaves the list empty.
common::Status DecodeJson(const common::Json& json, statusBarLayout& layout, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(json, field, {Member("items", layout.items), Member("hidden", layout.hidden)});
}

// items is [] when empty: a saved layout the user emptied stays empty, where
// null would read as "no layout" and bring the defaults back.
common::Json ToJson(const statusBarLayout& layout) {
    common::Json out = common::Json::object();
    common::Json items = common::Json::array();
    for (const auto& node : layout.items) items.push_back(ToJson(node));
    out["items"] = std::move(items);
    if (!layout.hidden.empty()) out["hidden"] = layout.hidden;
    return out;
}

// Stops at the first broken rule, so the order of the checks decides which message the user sees.
common::Status statusBarLayout::validate() const {
    using common::Errorf;
    using common::Fail;
    using common::Quote;
    if (items.size() > kMaxEntries) return Fail(Errorf("too many entries ({}, max {})", items.size(), kMaxEntries));
    if (hidden.size() > kMaxHidden) {
        return Fail(Errorf("too many hidden entries ({}, max {})", hidden.size(), kMaxHidden));
    }
    // One set covers entries, children of every group and hidden ids, so an id may occur once in
    // the whole layout. An item "a" beside a group that lists "a" is refused.
    std::set<std::string> seen;
    for (const auto& node : items) {
        if (node.type != "item" && node.type != "group") {
            return Fail(Errorf("entry {}: unknown type {}", Quote(node.id), Quote(node.type)));
        }
        if (!validEntryID(node.id)) return Fail(Errorf("invalid entry id {}", Quote(node.id)));
        if (!seen.insert(node.id).second) return Fail(Errorf("duplicate entry id {}", Quote(node.id)));
        if (characters(node.label) > kMaxLabel) return Fail(Errorf("entry {}: label too long", Quote(node.id)));
        if (characters(node.icon) > kMaxIcon) return Fail(Errorf("entry {}: icon too long", Quote(node.id)));
        if (node.type == "item" && !node.children.empty()) {
            return Fail(Errorf("entry {}: only groups can have children", Quote(node.id)));
        }
        // Only a group can get here with children, as an item with any was refused just above.
        if (node.children.size() > kMaxChildren) {
            return Fail(Errorf("group {}: too many entries ({}, max {})", Quote(node.id), node.children.size(),
                               kMaxChildren));
        }
        for (const auto& child : node.children) {
            if (!validEntryID(child)) return Fail(Errorf("group {}: invalid entry id {}", Quote(node.id), Quote(child)));
            if (!seen.insert(child).second) return Fail(Errorf("duplicate entry id {}", Quote(child)));
        }
    }
    // Runs last, when seen already holds every placed id. An entry is therefore either placed or
    // hidden, never both.
    for (const auto& id : hidden) {
        if (!validEntryID(id)) return Fail(Errorf("invalid hidden entry id {}", Quote(id)));
        if (!seen.insert(id).second) return Fail(Errorf("duplicate entry id {}", Quote(id)));
    }
    return {};
}

// ---- settings ----

Response handleSettingsGet(Server& server, const Request&) {
    auto path = server.manifestPath();
    if (!path) return writeError(path.error());
    // Load returns plain settings rather than a result, so the only error reply here is for a
    // manifest path that cannot be resolved.
    return writeJSON(settings::Load(*path));
}

// The body is decoded over the defaults, not over what is stored: the page
// sends the whole record, and a key it leaves out takes its default.
Response handleSettingsPut(Server& server, const Request& request) {
    // Loads the whole manifest, not just its path, because the mail plug-ins are applied from it
    // after the save.
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    settings::Settings received = settings::Defaults();
    if (auto decoded = settings::DecodeJson(*body, received); !decoded) {
        return writeError(common::Wrap("decoding request", decoded.error()));
    }
    // A refused save must return before the two calls below, or values that were never stored
    // would change the running listener.
    if (auto saved = settings::Save(loaded->Path(), received); !saved) return writeError(saved.error());
    reconcile::ApplyMailPlugins(*loaded, {});
    server.ApplyMCP();
    // Echoes what was received, not what a later load gives: an empty updateChannel comes back as
    // "" here, while Load yields the default.
    return writeJSON(received);
}

// ---- status bar layout ----

Response handleStatusBarGet(Server& server, const Request&) {
    common::Json reply = common::Json::object();
    reply["layout"] = nullptr;
    auto path = server.manifestPath();
    if (!path) return writeError(path.error());
    statusBarLayout layout;
    manifest::SectionRead read = manifest::ReadSection(
        *path, kDockSection, [&](const common::Json& json) { return DecodeJson(json, layout, "statusBarLayout"); });
    // The preset null stays when the section is absent and also when it does not decode; both
    // answer with status 200.
    if (read.found && !read.error) reply["layout"] = ToJson(layout);
    return writeJSON(reply);
}

Response handleStatusBarPut(Server& server, const Request& request) {
    auto path = server.manifestPath();
    if (!path) return writeError(path.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    if (!body->is_object() && !body->is_null()) {
        return writeError(common::Wrap("decoding request", common::JsonTypeError(*body, "statusBarRequest", "object")));
    }
    // Keeps "no layout" apart from "an empty layout". A null body, a missing key and a null value
    // leave it unset; {"layout": {}} sets it to a layout with no items.
    std::optional<statusBarLayout> layout;
    if (body->is_object()) {
        if (auto found = body->find("layout"); found != body->end() && !found->is_null()) {
            layout.emplace();
            if (auto decoded = DecodeJson(*found, *layout, "statusBarRequest.layout"); !decoded) {
                return writeError(common::Wrap("decoding request", decoded.error()));
            }
        }
    }
    if (layout) {
        if (auto valid = layout->validate(); !valid) return writeError(valid.error());
    }
    // Writing null removes the section, which brings the default layout back.
    common::Json stored = layout ? ToJson(*layout) : common::Json(nullptr);
    if (auto written = manifest::WriteSection(*path, stored, kDockSection); !written) return writeError(written.error());
    return writeJSON(common::Json{{"ok", true}});
}

}  // namespace tamberlode::webui
