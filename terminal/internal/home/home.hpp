// Where the terminal keeps its files, and putting its working files in place:
// the folders, the built-in shell start-up files (rewritten at every start),
// the user's starter files (written only when missing) and the applet links
// of a busybox program kept in the layout's bin folder.
#pragma once

#include <optional>
#include <string>

#include "common/embed.hpp"
#include "common/error.hpp"

namespace quilloven::home {

// Four absolute folders.
struct Layout {
    std::string root;
    std::string bin;     // root/bin: a busybox program and its applet links
    std::string config;  // root/config, or the per-user data folder's config
    std::string addons;  // root/addons, or the per-user data folder's addons

    std::string Settings() const;    // config/settings.json
    std::string InitDir() const;     // config/.init: the built-in start-up files
    std::string InitBin() const;     // config/.init/bin: appended to every tab's PATH
    std::string UserBin() const;     // config/bin: put in front of every tab's PATH
    std::string ProfileD() const;    // config/profile.d: the user's start-up scripts
    std::string HistoryDir() const;  // config/history
    std::string FontsDir() const;    // config/fonts: the user's fonts
    std::string WebViewDir() const;  // config/.webview: the window's data folder
    std::string Busybox() const;     // bin/busybox
};

// What Resolve looks at, so tests can give their own.
struct ResolveInputs {
    std::string quilloven_home;             // QUILLOVEN_HOME; empty when unset
    std::optional<std::string> executable;  // the running program; none when unknown
    std::string working_folder;
    std::string user_home;  // empty when it cannot be determined
    std::string data_home;  // XDG_DATA_HOME; empty when unset
};

// The inputs of this process.
ResolveInputs CurrentInputs();
// The per-user data folder ("<XDG data folder>/quilloven"), or "" when there
// is none (no usable XDG_DATA_HOME and no home folder).
std::string UserDataFolder(const ResolveInputs& inputs);

// The root is QUILLOVEN_HOME, else the folder of the executable (the folder
// holding an X.AppDir application folder when the executable lies in
// X.AppDir/usr/bin),
// else the working folder. Config and addons move to the per-user data folder
// when the bundle sits in /Applications or HOME/Applications, when
// root/config is not writable (the probe creates it), or when it is not this
// user's alone (owned by another user, or writable by group or others).
// Never fails.
Layout Resolve();
Layout Resolve(const ResolveInputs& inputs);

// Creates the working folders, rewrites the built-in start-up files whose
// content differs and writes each starter file that does not exist yet.
// Returns the first error; nothing is rolled back.
common::Status Prepare(const Layout& layout);

// Keeps bin/<applet> hard links to bin/busybox for every applet it lists,
// removing links of applets it no longer has; does nothing when there is no
// busybox or bin/.applets records its current size and time.
common::Status LinkApplets(const Layout& layout);

// The built-in files: the start-up files installed into config/.init and the
// starter files installed into config.
common::EmbeddedFiles InitFiles();
common::EmbeddedFiles UserFiles();

}  // namespace quilloven::home
