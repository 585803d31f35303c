// WordPress sites of the projects: running WP-CLI for a site under the PHP
// version the project uses (with that version's php.ini), the site's
// version, its plug-ins, and the generated must-use plug-ins with the git
// exclude block that keeps them out of the site's repository.
//
// Secrets never reach a command line or a message: an --admin_password=
// argument is handed to WP-CLI on its standard input (through its --prompt
// option) instead of its command line, and the value of every argument named
// like a secret (pass, password, secret, token, apikey, api_key) is shown as
// its bare "--name=" prefix in messages and replaced by "********" wherever it
// shows up in WP-CLI's output, errors and progress lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::wp {

// One row of WP-CLI's plug-in list.
struct Plugin {
    std::string Name;     // the slug
    std::string Title;    // display name
    std::string Status;   // active, inactive, active-network, must-use, dropin, ...
    std::string Version;

    // active, active-network, must-use or dropin.
    bool Active() const;
    // WordPress cannot switch must-use and dropin plug-ins.
    bool Toggleable() const;
    bool operator==(const Plugin&) const = default;
};
// Title, Status and Version are loose: null and false read as "", a string as
// itself, anything else (a number, true) as its JSON text.
common::Status DecodeJson(const common::Json& json, Plugin& plugin, std::string_view field);

// wp-includes/version.php exists in folder (links followed) and is no folder.
bool IsSite(std::string_view folder);
// The $wp_version assigned in wp-includes/version.php; "" when unknown or
// when the file is not a regular file (its first 64 KiB are read).
std::string SiteVersion(std::string_view folder);

// The plug-ins in WP-CLI's order (45-second limit).
common::Result<std::vector<Plugin>> ListPlugins(const std::string& site, const std::string& php_version);
// Activates or deactivates one plug-in; the slug must look like one
// ("invalid plugin name %q" otherwise, and nothing is run).
common::Status SetPluginActive(const std::string& site, const std::string& php_version, std::string_view slug,
                               bool active);

using Progress = std::function<void(std::string_view line)>;
// Runs WP-CLI with the caller's limit, handing every non-blank output line
// (standard output and error interleaved) to progress as it comes. No check
// for a WordPress install first. Errors: "wp <args> timed out after <limit>",
// "wp <args>: <cause>\n<last error line or output>".
common::Status RunStream(const std::string& site, const std::string& php_version, std::chrono::milliseconds timeout,
                         const Progress& progress, const std::vector<std::string>& arguments);

// What RunCapture gives: the tails of both outputs (at most limit bytes each),
// the exit code (-1 for a process ended by a signal, a stop included), whether
// anything was cut, and an error only when the command could not run or ran
// past its limit.
struct Capture {
    std::string Stdout;
    std::string Stderr;
    int ExitCode = 0;
    bool Cut = false;
    std::optional<common::Error> Err;
};
Capture RunCapture(std::stop_token stop, const std::string& site, const std::string& php_version,
                   std::chrono::milliseconds timeout, size_t limit, const std::vector<std::string>& arguments);

// ---- Generated must-use plug-ins -----------------------------------------------
// Written atomically (0644) into <site>/wp-content/mu-plugins, the folder made
// when missing (0755); WordPress loads them on every request.

inline constexpr std::string_view kMailPlugin = "tamberlode-mail.php";
inline constexpr std::string_view kTunnelPlugin = "tamberlode-tunnel.php";
// The domain the quick tunnels are served under.
inline constexpr std::string_view kTunnelDomain = "trycloudflare.com";

// Sends every mail of the site to Mailpit on 127.0.0.1:port, or into an .eml
// file in spool (an absolute folder) when Mailpit does not answer (port 0:
// never tried). Errors: "mail spool directory must be absolute, got %q",
// "invalid Mailpit SMTP port %d", "creating mu-plugins dir: %w", "writing mail
// plugin: %w".
common::Status WriteMailPlugin(const std::string& site, int port, const std::string& spool);
common::Status RemoveMailPlugin(const std::string& site);
// Makes requests that arrive through the tunnel see the site under url
// ("https://<label>.<kTunnelDomain>" and nothing else; anything else is
// refused before the site is touched).
common::Status WriteTunnelPlugin(const std::string& site, const std::string& url);
common::Status RemoveTunnelPlugin(const std::string& site);
// Lists both plug-in files in the managed block of the repository's
// info/exclude when the site lies in a git working tree (written only when the
// text changes). Folders are created only inside a real git folder: a gitdir
// pointer naming anything else is left alone.
common::Status HideGeneratedFromGit(const std::string& site);

// ---- Pieces with rules of their own ------------------------------------------

// text for a PHP single-quoted literal: every backslash doubled, every quote escaped.
std::string phpSingleQuoted(std::string_view text);
// The exclude text with the managed block (re)placed: old text kept around it.
std::string replaceExcludeBlock(std::string_view old_text, const std::vector<std::string>& entries);

// WP-CLI's error output as one message: "(no output)", the database hint, the
// last "Error:" line, or the text cut to 500 bytes with "...".
std::string cleanErr(std::string_view text);
// The JSON array of output that may begin with PHP notices.
std::string_view jsonArrayLine(std::string_view output);
common::Status validateSlug(std::string_view slug);
// The arguments as messages show them: secret values left out.
std::string displayArguments(const std::vector<std::string>& arguments);

// Keeps only the last max bytes written (max 0: everything).
class TailBuffer {
public:
    explicit TailBuffer(size_t max) : max_(max) {}
    void Write(std::string_view bytes);
    const std::string& String() const { return buffer_; }
    bool Cut() const { return cut_; }

private:
    std::string buffer_;
    size_t max_;
    bool cut_ = false;
};

}  // namespace tamberlode::wp
