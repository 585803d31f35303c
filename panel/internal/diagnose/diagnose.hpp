// Whether this machine is ready to run the stack: a fixed list of checks of
// the web server, the PHP-FPM of every PHP version in use, the database server
// and the hosts file. Shared by the command line, the control panel and the
// agent endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "manifest/manifest.hpp"

namespace tamberlode::diagnose {

// One result line.
struct Check {
    std::string Name;    // "caddy", "PHP <version>", "mariadbd" or "hosts file"
    bool OK = false;     // the check passed
    std::string Detail;  // where it was found, or what is wrong and what to do

    bool operator==(const Check&) const = default;
};

// {"name": …, "ok": …, "detail": …}, in that order.
common::Json ToJson(const Check& check);
common::Json ToJson(const std::vector<Check>& checks);

// What Run looks at outside the home; the defaults are the real machine.
struct Options {
    std::string hosts_file = "/etc/hosts";
    // Links the PHP versions of Homebrew and the distribution into the PHP
    // folder first; tests that bring their own PHP folder turn it off.
    bool detect_system_php = true;
};

// The checks in their fixed order: caddy, one per PHP version the manifest's
// projects use (ascending), mariadbd, hosts file. Never fails: every problem
// is a failed check. The hosts file is opened for appending without being
// created or truncated; nothing is written to it.
std::vector<Check> Run(const manifest::Manifest& manifest, const Options& options = {});

}  // namespace tamberlode::diagnose
