// The records of tab requests and of the queue the page collects: what a
// pane should run (Launch), queued tabs and their pane trees, and the saved
// session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"

namespace quilloven::server {

// One request for a tab or pane; also the body of POST /api/open between two
// processes of the program.
struct Launch {
    std::string profile;                // empty: the default profile
    std::string dir;                    // absolute starting folder
    std::string command;                // command line instead of the profile's
    std::string title;                  // a fixed tab title
    std::vector<std::string> base_env;  // the requester's whole environment; empty: this process's
    std::vector<std::string> path_prepend;
    std::vector<std::string> env;  // KEY=VALUE entries to set
    std::string task;              // a task to open instead of a single tab
    bool elevated = false;
};
// Every key is left out when empty.
common::Json ToJson(const Launch& launch);
common::Status DecodeJson(const common::Json& value, Launch& launch, std::string_view field);

// A node of a queued pane tree.
struct PaneNode {
    std::string id;  // tab id of a leaf
    std::string title;
    bool focused = false;
    std::string split;  // "right" or "down"
    double ratio = 0;
    std::vector<PaneNode> panes;
};
common::Json ToJson(const PaneNode& node);

// One queued tab as the page receives it.
struct PendingTab {
    std::string title;
    bool fixed = false;
    bool active = false;
    PaneNode root;
};
common::Json ToJson(const PendingTab& tab);

// Config/session.json: the window's tabs and the active one.
struct Session {
    int active = 0;
    std::vector<config::TabSpec> tabs;
};
common::Status DecodeJson(const common::Json& value, Session& session, std::string_view field);
// The file form: two-space indented, keys in record order, one final newline.
std::string EncodeSession(const Session& session);
// Reads and decodes the file; every failure (missing file included) is an error.
common::Result<Session> LoadSession(const std::string& path);

// A JSON reply body: compact, <, > and & escaped, a final newline.
std::string EncodeReply(const common::Json& value);

}  // namespace quilloven::server
