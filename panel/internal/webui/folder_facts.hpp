// What the status shows of a project's folder, kept between polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamberlode::webui {

// Whether the folder holds a WordPress site (wp::IsSite), the version that
// site names (wp::SiteVersion) and whether the folder is empty (rootIsEmpty).
// The facts are kept between calls with the identity and times of the file or
// folder they were read from, and read again as soon as those differ, so a
// call on an unchanged folder costs one stat (two when it holds no site).
struct FolderFacts {
    bool wordpress = false;
    std::string wordpress_version;
    bool empty = false;
};
// One status build: the facts of each project folder it shows, then the
// kept facts of folders no longer shown are let go.
class FolderFactsPass {
public:
    FolderFactsPass();
    ~FolderFactsPass();
    FolderFactsPass(const FolderFactsPass&) = delete;
    FolderFactsPass& operator=(const FolderFactsPass&) = delete;
    // version_file is VersionFile(root), worked out by the caller, which
    // may keep it.
    FolderFacts Of(const std::string& root, const std::string& version_file);
    static std::string VersionFile(const std::string& root);

private:
    std::uint64_t number_ = 0;
    long long looked_at_ = 0;  // ns, taken before any of the pass's stats
    std::size_t folders_ = 0;
};
// For tests: file times taken only to step nanoseconds (as a file system with
// a coarse clock stamps them), and the clock read ahead by ahead nanoseconds,
// as if every fact had been read that long after the file's last change.
void SetFolderFactsClockForTesting(long long step, long long ahead);

}  // namespace tamberlode::webui
