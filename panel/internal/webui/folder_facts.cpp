// The facts the status shows of each project folder, kept between polls.
//
// A kept fact is used again only while what it was read from is as it was:
// the version file's device, inode, type, size and modification and change
// times with nanoseconds (a write in place of the same size still moves the
// change time, which cannot be set back by hand), and for the folder's
// emptiness the folder's own (adding, removing or renaming an entry moves
// them; a folder put in its place, or a link turned elsewhere, is another
// inode). A file's times are only as fine as the clock the file system stamps
// them with, so a change right after a read may leave the same times: a fact
// read less than FileKey::kSettleNanoseconds after its file's last stamp is
// read again at every call until it has settled.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "common/file_key.hpp"
#include "common/path.hpp"
#include "webui/api.hpp"
#include "webui/folder_facts.hpp"
#include "wp/wp.hpp"

namespace tamberlode::webui {
namespace {

common::FileClock file_clock;

struct Kept {
    std::uint64_t pass = 0;  // the last pass that asked
    bool has_version = false;
    common::FileKey version_key;
    std::string version;
    bool has_empty = false;
    common::FileKey folder_key;
    bool empty = false;
};

std::mutex kept_mutex;
std::unordered_map<std::string, Kept> kept;  // by the folder as the manifest names it
std::uint64_t passes = 0;

}  // namespace

void SetFolderFactsClockForTesting(long long step, long long ahead) {
    file_clock.SetForTesting(step, ahead);
    std::lock_guard lock(kept_mutex);
    kept.clear();
}

FolderFactsPass::FolderFactsPass() {
    {
        std::lock_guard lock(kept_mutex);
        number_ = ++passes;
    }
    looked_at_ = file_clock.Now();
}

FolderFactsPass::~FolderFactsPass() {
    std::lock_guard lock(kept_mutex);
    // Folders no longer shown (a project removed or moved) are let go once
    // they are more than a few.
    if (folders_ == 0 || kept.size() <= 2 * folders_ + 16) return;
    std::erase_if(kept, [this](const auto& entry) { return entry.second.pass != number_; });
}

std::string FolderFactsPass::VersionFile(const std::string& root) {
    return common::path::Join(root, "wp-includes", "version.php");
}

FolderFacts FolderFactsPass::Of(const std::string& root, const std::string& version_file) {
    ++folders_;
    FolderFacts facts;
    if (root.empty()) {
        facts.empty = rootIsEmpty(root);
        return facts;
    }
    Kept found;
    {
        std::lock_guard lock(kept_mutex);
        Kept& entry = kept[root];
        entry.pass = number_;
        found = entry;
    }
    Kept fresh = found;
    bool read = false;  // a fact was read afresh: keep it
    struct stat info{};
    if (::stat(version_file.c_str(), &info) == 0) {
        // The folder holds wp-includes, so it is not empty (nor is it when it
        // cannot be listed).
        facts.empty = false;
        facts.wordpress = !S_ISDIR(info.st_mode);
        if (facts.wordpress) {
            const common::FileKey key = file_clock.KeyOf(info);
            if (found.has_version && found.version_key == key && key.SettledAt(looked_at_)) {
                facts.wordpress_version = found.version;
            } else {
                // Only a regular file is read.
                facts.wordpress_version = S_ISREG(info.st_mode) ? wp::SiteVersion(root) : std::string();
                read = true;
                fresh.has_version = true;
                fresh.version_key = key;
                fresh.version = facts.wordpress_version;
            }
        }
    } else if (::stat(root.c_str(), &info) != 0) {
        // Nothing below a folder that cannot be reached can be read either.
        facts.empty = errno == ENOENT;
    } else if (!S_ISDIR(info.st_mode)) {
        facts.empty = false;  // it cannot be listed
    } else {
        const common::FileKey key = file_clock.KeyOf(info);
        if (found.has_empty && found.folder_key == key && key.SettledAt(looked_at_)) {
            facts.empty = found.empty;
        } else {
            facts.empty = rootIsEmpty(root);
            read = true;
            fresh.has_empty = true;
            fresh.folder_key = key;
            fresh.empty = facts.empty;
        }
    }
    if (read) {
        std::lock_guard lock(kept_mutex);
        Kept& entry = kept[root];
        entry = std::move(fresh);
        entry.pass = number_;
    }
    return facts;
}

}  // namespace tamberlode::webui
