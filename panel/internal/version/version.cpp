/*
 * Builds the displayed version text from build-time constants, preferring the commit over the
 * recorded revision and giving the bare version when both are empty.
 */
#include "version/version.hpp"

#include "common/build_settings.hpp"

namespace tamberlode::version {

const std::string_view Version = common::build::kTamberlodeVersion;
const std::string_view Commit = common::build::kTamberlodeCommit;

std::string Format(std::string_view version, std::string_view commit, std::string_view vcs_revision) {
    std::string_view revision = commit.empty() ? vcs_revision : commit;
    if (revision.empty()) return std::string(version);
    // substr stops at the end, so "abc" is kept whole.
    return std::string(version) + " (" + std::string(revision.substr(0, 7)) + ")";
}

std::string String() { return Format(Version, Commit, common::build::kVcsRevision); }

}  // namespace tamberlode::version
