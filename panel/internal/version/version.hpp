// The control panel's release version and the version text shown by
// --version and the control panel's status.
#pragma once

#include <string>
#include <string_view>

namespace tamberlode::version {

// The release version, used alone wherever the running version is compared.
extern const std::string_view Version;
// Short identifier of the source commit; may be empty.
extern const std::string_view Commit;

// Version followed by " (" and the first seven characters of the commit (or
// of the revision recorded at build time when Commit is empty) and ")".
std::string String();
// The same rule over given values.
std::string Format(std::string_view version, std::string_view commit, std::string_view vcs_revision);

}  // namespace tamberlode::version
