// The user's git configuration as the page shows it: the managed global keys,
// the global trust list and the switch that keeps the projects' repositories
// case-sensitive. Every git call goes through gitcfg, which runs git with the
// user's global configuration and never inside a project's repository.
#include <functional>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "gitcfg/gitcfg.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

using Check = std::function<bool(std::string_view value)>;

bool hasLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// The limit counts bytes, not characters: a name of two-byte UTF-8 letters reaches 100 after 50 of
// them. The limit is captured by value because the check outlives this call.
Check singleLine(std::size_t max) {
    return [max](std::string_view value) { return value.size() <= max && !hasLineBreak(value); };
}

// The match is exact, case included, so "True" is refused where "true" is listed. The check keeps
// views, not copies of the words, so they must live as long as it does; string literals do.
Check oneOf(std::vector<std::string_view> words) {
    return [words = std::move(words)](std::string_view value) {
        return std::ranges::find(words, value) != words.end();
    };
}

// White space as \s means it: tab, line feed, form feed, carriage return, space.
bool isSpace(char character) { return std::string_view("\t\n\f\r ").find(character) != std::string_view::npos; }

// At most 200 bytes and ^[^\s@]+@[^\s@]+$.
bool validEmail(std::string_view value) {
    if (value.size() > 200) return false;
    auto at = value.find('@');
    // Something must stand on both sides: "@host" has the sign at 0, and "ada@" has it at 3 with a
    // size of 4.
    if (at == std::string_view::npos || at == 0 || at + 1 == value.size()) return false;
    // In "a@b@c" the first sign is at 1 and this search finds the next at 3, so the value is
    // refused.
    if (value.find('@', at + 1) != std::string_view::npos) return false;
    return std::ranges::none_of(value, isSpace);
}

// ^[A-Za-z0-9][A-Za-z0-9._/-]{0,99}$
bool validBranch(std::string_view value) {
    auto alphanumeric = [](char character) {
        return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
               (character >= '0' && character <= '9');
    };
    // The first character is held to the narrower set, which keeps out "-main", a value that git
    // could read as an option. The limit of 100 is that character plus the 99 of the pattern.
    if (value.empty() || value.size() > 100 || !alphanumeric(value.front())) return false;
    return std::ranges::all_of(value, [&](char character) {
        return alphanumeric(character) || std::string_view("._/-").find(character) != std::string_view::npos;
    });
}

// Keys are written in lower case, because handleGitPut lowers the requested key before the lookup
// and gitState compares them exactly with the names git lists.
struct ManagedKey {
    std::string_view key;
    Check check;
};

// The managed keys in the page's order, each with the check of its values.
const std::vector<ManagedKey>& managedKeys() {
    // Built on the first call and unchanged after that, so the references and iterators that
    // callers take from it stay valid.
    static const std::vector<ManagedKey> table = {
        {"user.name", singleLine(100)},
        {"user.email", validEmail},
        {"init.defaultbranch", validBranch},
        {"core.editor", singleLine(300)},
        {"core.autocrlf", oneOf({"true", "input", "false"})},
        {"core.longpaths", oneOf({"true", "false"})},
        {"merge.conflictstyle", oneOf({"merge", "diff3", "zdiff3"})},
        {"rerere.enabled", oneOf({"true", "false"})},
        {"diff.algorithm", oneOf({"myers", "minimal", "patience", "histogram"})},
    };
    return table;
}

// The body of a route as one record, or the decoding error.
common::Status decodeBody(const Request& request, std::string_view field,
                          std::initializer_list<common::JsonMember> members) {
    // An error from reading the body is passed on as it is; only an error in the record's members
    // gets the "decoding request" prefix. The decoded values land in the variables the caller
    // named in members.
    auto body = TRY(decodeRequest(request));
    if (auto decoded = common::DecodeRecord(body, field, members); !decoded) {
        return common::Fail(common::Wrap("decoding request", decoded.error()));
    }
    return {};
}

}  // namespace

// Builds the whole state and has no failure of its own: without a manifest the case fields stay
// false and 0, and without git the values stay empty and the error says why. The handlers that
// change something call it again after the write, so their reply shows what git and the settings
// now hold.
common::Json gitState(const Server& server) {
    common::Json values = common::Json::object();
    common::Json trusted = common::Json::array();
    bool trust_all = false;
    bool case_sensitive = false;
    reconcile::GitCaseCounts counts;
    if (auto loaded = server.loadManifest()) {
        case_sensitive = settings::Load(loaded->Path()).GitCaseSensitive;
        counts = reconcile::GitCaseStatus(*loaded);
    }
    std::string error;
    std::string version;
    // Holds a failure until one of the two branches below replaces it. The listing is tried only
    // after git has told its version.
    common::Result<std::vector<gitcfg::Entry>> listed = common::Fail(common::Error("git isn't available"));
    if (auto found = gitcfg::Version(); !found) {
        listed = common::Fail(found.error());
    } else {
        version = *found;
        listed = gitcfg::List();
    }
    if (!listed) {
        error = listed.error().Message();
        // A version may have been found before the listing failed. It is dropped so that a state
        // with an error carries no version.
        version.clear();
    } else {
        for (const auto& row : managedKeys()) {
            // Null stands for "not set", which keeps it apart from a key that is set to an empty
            // value.
            common::Json global = nullptr;
            common::Json effective = nullptr;
            std::string scope;
            // Git lists its files from the weakest scope to the strongest, so the last match is
            // the one in effect. With "false" in the system file and "input" in the global one,
            // effective and global both end as "input" and scope as "global"; with the system
            // entry alone, global stays null.
            for (const auto& entry : *listed) {
                if (entry.Key != row.key) continue;
                effective = entry.Value;
                scope = entry.Scope;
                if (entry.Scope == "global") global = entry.Value;
            }
            common::Json value = common::Json::object();
            value["global"] = std::move(global);
            value["effective"] = std::move(effective);
            if (!scope.empty()) value["scope"] = scope;
            values[std::string(row.key)] = std::move(value);
        }
        // This key may occur many times, so its entries are collected instead of the last one
        // winning. Only global ones count, being the ones the page can change, and "*" becomes the
        // trustAll flag instead of a folder in the list.
        for (const auto& entry : *listed) {
            if (entry.Key != gitcfg::kSafeDirectory || entry.Scope != "global") continue;
            if (entry.Value == "*") {
                trust_all = true;
            } else if (!entry.Value.empty()) {
                trusted.push_back(entry.Value);
            }
        }
    }
    common::Json state = common::Json::object();
    state["available"] = static_cast<bool>(listed);
    if (!error.empty()) state["error"] = error;
    if (!version.empty()) state["version"] = version;
    state["values"] = std::move(values);
    state["trustAll"] = trust_all;
    state["trusted"] = std::move(trusted);
    state["caseSensitive"] = case_sensitive;
    state["repos"] = counts.repos;
    state["reposCaseSensitive"] = counts.case_sensitive;
    return state;
}

Response handleGitGet(Server& server, const Request&) { return writeJSON(gitState(server)); }

Response handleGitPut(Server& server, const Request& request) {
    std::string key;
    std::string value;
    if (auto decoded = decodeBody(request, "gitRequest", {common::Member("key", key), common::Member("value", value)});
        !decoded) {
        return writeError(decoded.error());
    }
    // Lowered so that "init.defaultBranch" finds its row. From here on the row's own key is used,
    // so only names from the table are ever written.
    const std::string wanted = common::ToLower(key);
    const auto& table = managedKeys();
    auto row = std::ranges::find_if(table, [&](const ManagedKey& candidate) { return candidate.key == wanted; });
    if (row == table.end()) return writeError(common::Errorf("{} isn't a setting Tamberlode manages", common::Quote(key)));
    const std::string trimmed(common::TrimSpace(value));
    common::Status changed;
    // An empty value means removal and must be handled before the check: singleLine would accept
    // it, while the other checks would refuse it.
    if (trimmed.empty()) {
        changed = gitcfg::UnsetGlobal(row->key);
    } else if (!row->check(trimmed)) {
        return writeError(common::Errorf("{} isn't a valid value for {}", common::Quote(trimmed), row->key));
    } else {
        changed = gitcfg::SetGlobal(row->key, trimmed);
    }
    if (!changed) return writeError(changed.error());
    return writeJSON(gitState(server));
}

// Adds or removes the "*" entry alone; folders trusted one by one stay in the list either way.
Response handleGitTrust(Server& server, const Request& request) {
    bool all = false;
    if (auto decoded = decodeBody(request, "gitTrustRequest", {common::Member("all", all)}); !decoded) {
        return writeError(decoded.error());
    }
    common::Json state = gitState(server);
    // Stops before any write when git cannot be used, with the same message the state carries.
    if (!state["available"].get<bool>()) return writeError(state.value("error", std::string("git isn't available")));
    common::Status changed;
    if (all) {
        // Tells AddGlobal whether "*" is already there, so switching on twice leaves one entry.
        std::vector<std::string> existing;
        if (state["trustAll"].get<bool>()) existing.emplace_back("*");
        changed = gitcfg::AddGlobal(gitcfg::kSafeDirectory, "*", existing);
    } else {
        changed = gitcfg::RemoveGlobalValue(gitcfg::kSafeDirectory, "*");
    }
    if (!changed) return writeError(changed.error());
    return writeJSON(gitState(server));
}

Response handleGitCase(Server& server, const Request& request) {
    bool enabled = false;
    if (auto decoded = decodeBody(request, "gitCaseRequest", {common::Member("enabled", enabled)}); !decoded) {
        return writeError(decoded.error());
    }
    auto loaded = server.loadManifest();
    if (!loaded) return writeError(loaded.error());
    // The settings are loaded whole and saved with one field changed, so the others keep their
    // values.
    settings::Settings config = settings::Load(loaded->Path());
    config.GitCaseSensitive = enabled;
    // Saved before a repository is touched: if this fails, the repositories stay as they were.
    if (auto saved = settings::Save(loaded->Path(), config); !saved) return writeError(saved.error());
    reconcile::GitCaseResult result;
    // Being case-sensitive means ignore-case is false, hence the inverted argument. Switching off
    // changes no repository, and the result then keeps its initial counts.
    if (enabled) result = reconcile::SetGitIgnoreCase(*loaded, false);
    common::Json reply = common::Json::object();
    reply["result"] = reconcile::ToJson(result);
    // Read back from the file, so the reply shows what was really stored.
    reply["settings"] = settings::Load(loaded->Path());
    reply["state"] = gitState(server);
    return writeJSON(reply);
}

}  // namespace tamberlode::webui
