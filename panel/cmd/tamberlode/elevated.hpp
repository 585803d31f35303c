// The two single tasks this program runs with administrator rights when the
// elevation prompt re-runs it: rewriting the hosts block and adding or
// removing the local CA. Each checks what it was handed, prints at most one
// "error: …" line and returns the exit status.
#pragma once

#include <string>

namespace tamberlode::cli {

// Loads the manifest at path without migrating or writing it and rewrites the
// managed block of /etc/hosts.
int RunElevatedHostsSync(const std::string& manifest_path);
// "install" adds the CA certificate at path to the system trust store, "remove"
// takes it out; either only for a CA certificate of this program's own form.
int RunElevatedTrustCA(const std::string& action, const std::string& certificate_path);

}  // namespace tamberlode::cli
