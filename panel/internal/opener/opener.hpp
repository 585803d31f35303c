// Hands folders, addresses and terminals to the desktop: the page cannot open
// them itself and asks the control API (POST /api/open), the desktop opens a
// caught mail in the browser. Every opener starts a program in a session of
// its own with standard input and output on /dev/null and does not wait for
// it; a thread of its own collects it when it ends, so no opener leaves a
// zombie behind. An error means the program could not be started (or, for a
// folder, that there is no such folder or that nothing could open it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::opener {

struct Launch {
    std::vector<std::string> argv;
    std::string working_folder;  // empty: this process's
    bool operator==(const Launch&) const = default;
};
// Starts one program. The default starts it detached as described above.
using Starter = std::function<common::Status(const Launch&)>;
// Replaces the starter (tests); an empty one restores the default.
void SetStarter(Starter starter);
// The default starter.
common::Status StartDetached(const Launch& launch);

// The file manager on path (xdg-open); a missing folder is an error, and so
// is xdg-open ending with a failure within a few seconds (nothing could open
// the folder).
common::Status OpenFolder(const std::string& path);
// The user's browser, or the handler registered for the address's scheme.
common::Status OpenURL(const std::string& url);
// The same as OpenURL.
common::Status OpenAppWindow(const std::string& url);
// A terminal in dir with the shims folder first on its PATH: the installed
// terminal program (its application folder's executable, else the bare
// executable in its root) with "--dir" dir "--path-prepend" shims; when it is
// not installed or cannot be started, the system's terminal emulator
// (x-terminal-emulator) in dir. The shims are brought up to date first.
common::Status openTerminal(const std::string& dir);

// The POST /api/open action: target is one of "root", "project", "terminal",
// "project-terminal", "mailpit", "phpmyadmin"; name picks the project.
// https_trusted chooses the scheme of the two local addresses. A manifest
// that cannot be loaded is an error of its own (the route answers 500).
struct OpenRequest {
    std::string manifest_path;
    std::string target;
    std::string name;
    bool https_trusted = false;
};
struct OpenOutcome {
    common::Status opened;  // the action's own failure, for the reply's "error"
};
common::Result<OpenOutcome> OpenTarget(const OpenRequest& request);

}  // namespace tamberlode::opener
