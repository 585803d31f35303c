/*
 * Turns tab requests, queued tabs and saved sessions into JSON, and reads requests and sessions
 * back. Encoders build a value key by key in a fixed order, mostly leaving empty fields out, and
 * the text functions then dump it, escape HTML characters and add a newline. Loading a session
 * runs the other way, from file to parsed document to record, and stops at the first failure. The
 * functions share no state.
 */
#include "server/tabs.hpp"

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "server/merge.hpp"

namespace quilloven::server {

using common::Json;

namespace {

// Writes whole numbers without a fraction, so 1.0 becomes 1 while 0.5 stays a double. The limit
// lies just under 2^53, about 9.007e15, where doubles still hold each integer exactly, so the cast
// neither overflows nor rounds.
Json NumberJson(double value) {
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        return Json(static_cast<int64_t>(value));
    }
    return Json(value);
}

Json StringList(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

}  // namespace

// The order of these calls is the order of keys in the output, which the tests compare as text.
Json ToJson(const Launch& launch) {
    Json record = Json::object();
    common::SetOmitEmpty(record, "profile", launch.profile);
    common::SetOmitEmpty(record, "dir", launch.dir);
    common::SetOmitEmpty(record, "command", launch.command);
    common::SetOmitEmpty(record, "title", launch.title);
    common::SetOmitEmpty(record, "baseEnv", StringList(launch.base_env));
    common::SetOmitEmpty(record, "pathPrepend", StringList(launch.path_prepend));
    common::SetOmitEmpty(record, "env", StringList(launch.env));
    common::SetOmitEmpty(record, "task", launch.task);
    common::SetOmitEmpty(record, "elevated", launch.elevated);
    return record;
}

// The key names must match those ToJson writes, since a launch is encoded and decoded with this
// pair. Unknown keys are ignored, letter case does not matter, and a value of the wrong type is an
// error.
common::Status DecodeJson(const Json& value, Launch& launch, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("profile", launch.profile), Member("dir", launch.dir),
                                 Member("command", launch.command), Member("title", launch.title),
                                 Member("baseEnv", launch.base_env), Member("pathPrepend", launch.path_prepend),
                                 Member("env", launch.env), Member("task", launch.task),
                                 Member("elevated", launch.elevated)});
}

// Calls itself for each child, so the output is nested as deeply as the tree. A leaf gets no
// "panes" key, and its zero ratio is left out too.
Json ToJson(const PaneNode& node) {
    Json record = Json::object();
    common::SetOmitEmpty(record, "id", node.id);
    common::SetOmitEmpty(record, "title", node.title);
    common::SetOmitEmpty(record, "focused", node.focused);
    common::SetOmitEmpty(record, "split", node.split);
    common::SetOmitEmpty(record, "ratio", NumberJson(node.ratio));
    if (!node.panes.empty()) {
        Json panes = Json::array();
        for (const auto& pane : node.panes) panes.push_back(ToJson(pane));
        record["panes"] = std::move(panes);
    }
    return record;
}

Json ToJson(const PendingTab& tab) {
    Json record = Json::object();
    // Title and root are written even when empty, unlike the two flags, which appear only when
    // set.
    record["title"] = tab.title;
    common::SetOmitEmpty(record, "fixed", tab.fixed);
    common::SetOmitEmpty(record, "active", tab.active);
    record["root"] = ToJson(tab.root);
    return record;
}

common::Status DecodeJson(const Json& value, Session& session, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field, {Member("active", session.active), Member("tabs", session.tabs)});
}

std::string EncodeSession(const Session& session) {
    Json record = Json::object();
    // Both keys are written in every case: a first active tab gives 0 and a session without tabs
    // gives an empty list.
    record["active"] = session.active;
    Json tabs = Json::array();
    for (const auto& tab : session.tabs) tabs.push_back(config::ToJson(tab));
    record["tabs"] = std::move(tabs);
    return EscapeHTMLInJSON(common::DumpJson(record, 2)) + "\n";
}

common::Result<Session> LoadSession(const std::string& path) {
    std::string content = TRY(common::ReadFile(path));
    // Parsing is limited to kMaxJsonDepth levels of nesting. TRY returns the error to the caller,
    // so a partly decoded session is never handed out.
    Json document = TRY(common::ParseJsonMembers(content, common::kMaxJsonDepth));
    Session session;
    TRY(DecodeJson(document, session, "Session"));
    return session;
}

std::string EncodeReply(const Json& value) { return EscapeHTMLInJSON(common::DumpJson(value)) + "\n"; }

}  // namespace quilloven::server
