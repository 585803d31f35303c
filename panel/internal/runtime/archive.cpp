// Extraction of downloaded archives, the binary lookup, and the staging
// folders installs are unpacked into.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_internal.hpp"

namespace tamberlode::runtime {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
namespace path = common::path;

namespace {

// The deleter lets a Reader release its libarchive handle on every return path, early failures
// included; archive_read_free also closes an archive that is still open.
struct ReaderDeleter {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

// Besides picking the libarchive modules in Open, the kind sets path rules in Extract: a zip entry
// must land strictly below the destination, while a tar entry may name the destination itself.
// Symlink entries differ too: a tar gets real links, a zip gets plain files.
enum class Kind { Zip, Tar };

Error ArchiveError(struct archive* reader) {
    // libarchive returns null when it has recorded no message, hence the fallback text.
    const char* text = archive_error_string(reader);
    return Error(text ? text : "unknown archive error");
}

// libarchive reads straight from data without copying it, so the buffer must outlive the returned
// Reader. Support is registered per kind, so a tar passed in as a zip is rejected instead of
// unpacked.
Result<Reader> Open(Kind kind, std::string_view data) {
    Reader reader(archive_read_new());
    if (kind == Kind::Zip) {
        archive_read_support_format_zip_seekable(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
    }
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return Fail(ArchiveError(reader.get()));
    }
    return reader;
}

std::string EntryName(struct archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // The plain accessor gives null when the stored name cannot be converted to the current
    // locale, so the UTF-8 form is tried next. If both fail the name is empty, and Extract skips
    // such an entry.
    if (!name) name = archive_entry_pathname_utf8(entry);
    return name ? name : "";
}

// The archive's common top folder followed by "/", or "" when there is none.
std::string TopPrefix(Kind kind, std::string_view data) {
    // Reading headers moves a reader forward, so this pass uses its own reader and leaves
    // Extract's at the first entry. A failure here just yields "", and Extract meets the broken
    // archive itself.
    auto reader = Open(kind, data);
    if (!reader) return {};
    std::string first;
    bool any = false;
    struct archive_entry* entry = nullptr;
    for (;;) {
        int read = archive_read_next_header(reader->get(), &entry);
        if (read == ARCHIVE_EOF) break;
        // libarchive's codes get lower as they get more severe: warnings pass, failed and fatal
        // reads do not.
        if (read < ARCHIVE_WARN) return {};
        const std::string stored = EntryName(entry);
        std::string_view name = stored;
        if (name.starts_with('/')) name.remove_prefix(1);
        // "pkg-1.0/index.php" gives "pkg-1.0". Without a slash find returns npos and the whole
        // name is the top, so an archive holding just "binary" yields the prefix "binary/".
        std::string_view top = name.substr(0, name.find('/'));
        if (top.empty()) return {};
        if (!any) {
            first = std::string(top);
            any = true;
        } else if (top != first) {
            return {};
        }
    }
    return any ? first + "/" : std::string();
}

// Compares text alone, so callers must pass cleaned or resolved paths. The byte after the folder
// has to be a slash: "/srv/app2" is not within "/srv/app". The root needs its own case because it
// already ends in that slash.
bool Within(std::string_view candidate, std::string_view folder) {
    if (folder == "/") return true;
    return candidate == folder || (candidate.starts_with(folder) && candidate.size() > folder.size() && candidate[folder.size()] == '/');
}

// Returns "" on failure and leaves errno set, which Extract relies on for its "resolving" error.
// The path must exist, as realpath fails on a missing component.
std::string RealPath(const std::string& name) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) return {};
    std::string out = resolved;
    ::free(resolved);
    return out;
}

// The nearest existing folder on the way to target, links resolved, lies in
// the real destination: nothing is written through a link leading out.
bool StaysOnDisk(const std::string& start, const std::string& real_destination, const std::string& clean_destination) {
    // For a start of /d/a/b/c where just /d/a exists, the probe climbs to /d/a and that folder is
    // resolved. The climb stops at the destination, and at "/" or "." so that it ends in any case.
    // A probe that cannot be resolved counts as leading out.
    std::string probe = start;
    while (!common::Exists(probe)) {
        if (probe == clean_destination || probe == "/" || probe == ".") break;
        probe = path::Dir(probe);
    }
    std::string real = RealPath(probe);
    return !real.empty() && Within(real, real_destination);
}

// Writes one entry's content to a new file. The budget is passed by reference and shared by the
// whole extraction, so each entry lowers what is left for the later ones. Going over the limit
// removes the partial file; a read or write error leaves it in place.
Status WriteEntryData(struct archive* reader, const std::string& target, mode_t mode, std::string_view link_text,
                      bool data_is_link, std::uint64_t& budget) {
    // O_EXCL makes the open fail if the name exists, even as a link, so prepareExtractTarget has
    // to run first. The mode is still subject to the umask.
    common::Descriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.Get() < 0) return Fail(common::LastSystemError("open " + target));
    auto over = [&] {
        ::unlink(target.c_str());
        return Fail(Error(fmt::format("{} unpacks to more than the extraction limit", target), &ErrArchiveTooLarge));
    };
    if (data_is_link) {
        if (link_text.size() > budget) return over();
        budget -= link_text.size();
        TRY(common::WriteAll(file.Get(), link_text, "write " + target));
        return file.Close("close " + target);
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return Fail(ArchiveError(reader));
        // Checked before the write, so a block that would pass the limit is not written even in
        // part. This also covers entries whose header gave no size or too small a one.
        if (size > budget) {
            file.Reset();
            return over();
        }
        budget -= size;
        // Sparse entries give offsets: seek so holes stay holes.
        if (::lseek(file.Get(), offset, SEEK_SET) < 0) return Fail(common::LastSystemError("seek " + target));
        TRY(common::WriteAll(file.Get(), std::string_view(static_cast<const char*>(block), size), "write " + target));
    }
    // Closing can report a delayed write error, so its status becomes the result.
    return file.Close("close " + target);
}

// The loop both formats share. Entries are handled in archive order: strip, check the path, then
// create. The first error stops it, and what was already unpacked stays on disk.
Status Extract(Kind kind, std::string_view data, const std::string& destination, bool strip, const ExtractLimits& limits) {
    const char* kind_name = kind == Kind::Zip ? "zip" : "tar";
    // libarchive also accepts an unfiltered tar, so the gzip magic bytes are required here before
    // it sees the data.
    if (kind == Kind::Tar && !(data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
                               static_cast<unsigned char>(data[1]) == 0x8b)) {
        return Fail(Error("reading gzip: gzip: invalid header"));
    }
    auto opened = Open(kind, data);
    if (!opened) return Fail(common::Wrap(kind == Kind::Zip ? "reading zip" : "reading tar", opened.error()));
    Reader reader = std::move(*opened);
    std::string prefix = strip ? TopPrefix(kind, data) : std::string();

    if (auto made = common::MkdirAll(destination, 0755); !made) {
        return Fail(common::Wrapf(made.error(), "creating {}", destination));
    }
    // Two forms of the destination are kept: the cleaned one for building and comparing entry
    // names, the resolved one for comparing against paths whose links have been followed.
    const std::string clean_destination = path::Clean(destination);
    const std::string real_destination = RealPath(clean_destination);
    if (real_destination.empty()) return Fail(common::LastSystemError("resolving " + destination));

    std::uint64_t entries = 0;
    std::uint64_t budget = limits.max_total_bytes;
    struct archive_entry* entry = nullptr;
    for (;;) {
        int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF) return {};
        if (read < ARCHIVE_WARN) {
            return Fail(common::Wrap(kind == Kind::Zip ? "reading zip" : "reading tar", ArchiveError(reader.get())));
        }
        // Counts each header read, including entries skipped further down. With a limit of 3 the
        // fourth header fails.
        if (++entries > limits.max_entries) {
            return Fail(Error(fmt::format("archive holds more than {} entries", limits.max_entries), &ErrArchiveTooLarge));
        }
        const std::string stored = EntryName(entry);
        std::string name = stored;
        // With the prefix "pkg-1.0/", "pkg-1.0/lib/a.php" becomes "lib/a.php", and the top
        // folder's own entry is dropped.
        if (!prefix.empty()) {
            if (kind == Kind::Zip && name == prefix) continue;
            if (!name.starts_with(prefix)) continue;
            name.erase(0, prefix.size());
        }
        if (name.empty()) continue;
        const std::string target = path::Join(clean_destination, name);
        // The name check comes before any disk access for the entry. A destination of "/" would
        // make the zip test look for "//", so the next statement decides that case instead.
        bool inside = kind == Kind::Zip ? target.starts_with(clean_destination + "/") && clean_destination != "/"
                                        : Within(target, clean_destination);
        if (kind == Kind::Zip && clean_destination == "/") inside = target != "/";
        if (!inside) return Fail(Errorf("{} entry escapes destination: {}", kind_name, stored));

        const mode_t type = archive_entry_filetype(entry);
        const bool hard_link = archive_entry_hardlink(entry) != nullptr;
        const bool folder = type == AE_IFDIR;
        // A folder is checked at its own path because MkdirAll would follow a link there. Other
        // entries are checked at their parent, since whatever sits at the target is replaced, not
        // followed.
        if (!StaysOnDisk(folder ? target : path::Dir(target), real_destination, clean_destination)) {
            return Fail(Errorf("{} entry escapes destination: {}", kind_name, stored));
        }
        // Skipped after the path checks, so a hard link whose name leaves the destination still
        // fails the extraction.
        if (hard_link) continue;
        if (folder) {
            TRY(common::MkdirAll(target, 0755));
            continue;
        }
        const bool symlink = type == AE_IFLNK;
        if (symlink && kind == Kind::Tar) {
            TRY(common::MkdirAll(path::Dir(target), 0755));
            const char* link = archive_entry_symlink(entry);
            std::string link_text = link ? link : "";
            std::string real_parent = RealPath(path::Dir(target));
            // The link text is resolved from the real parent, not the written one. With "self"
            // linking to ".", an entry "self/up" linking to ".." has the destination as its real
            // parent, so it points above it and is refused; by spelling alone it would appear to
            // stay inside.
            bool stays = !link_text.empty() && !path::IsAbs(link_text) && !real_parent.empty() &&
                         Within(path::Join(real_parent, link_text), real_destination);
            if (!stays) return Fail(Errorf("tar entry escapes destination: {}", stored));
            ::unlink(target.c_str());
            if (::symlink(link_text.c_str(), target.c_str()) != 0) {
                return Fail(common::Wrapf(common::LastSystemError("symlink " + target), "symlinking {}", stored));
            }
            continue;
        }
        if (type != AE_IFREG && !symlink) continue;  // devices, FIFOs, sockets

        // A claimed size over the remaining budget fails before the old target is removed. Testing
        // for a positive size first keeps a negative value from turning huge in the cast.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > budget) {
            return Fail(Error(fmt::format("{} entry {} claims {} bytes, more than the extraction limit allows", kind_name,
                                          stored, archive_entry_size(entry)),
                              &ErrArchiveTooLarge));
        }
        TRY(common::MkdirAll(path::Dir(target), 0755));
        if (auto cleared = prepareExtractTarget(target); !cleared) {
            return Fail(common::Wrapf(cleared.error(), "extracting {}", stored));
        }
        // Links in a zip become files holding the link text; no set-id or
        // sticky bits ever reach the disk.
        const mode_t mode = symlink ? 0644 : (archive_entry_perm(entry) & 0777);
        const char* link = symlink ? archive_entry_symlink(entry) : nullptr;
        auto written = WriteEntryData(reader.get(), target, mode, link ? link : "", symlink, budget);
        if (!written) {
            // Limit errors go out unchanged, while others gain the entry's stored name.
            if (common::Is(written.error(), ErrArchiveTooLarge)) return written;
            return Fail(common::Wrapf(written.error(), "extracting {}", stored));
        }
    }
}

}  // namespace

Status extractZip(std::string_view data, const std::string& destination, bool strip, const ExtractLimits& limits) {
    return Extract(Kind::Zip, data, destination, strip, limits);
}

Status extractTarGz(std::string_view data, const std::string& destination, bool strip, const ExtractLimits& limits) {
    return Extract(Kind::Tar, data, destination, strip, limits);
}

// Removes a file, a link itself or an empty folder; a missing target counts as success. A folder
// with content makes it fail, so an archive entry cannot wipe a populated folder.
Status prepareExtractTarget(const std::string& target) {
    if (::remove(target.c_str()) == 0 || errno == ENOENT) return {};
    return Fail(common::LastSystemError("remove " + target));
}

// chmod ignores the umask, so the mode ends up exactly 0755.
Status makeExecutable(const std::string& target) {
    if (::chmod(target.c_str(), 0755) != 0) {
        return Fail(common::Wrapf(common::LastSystemError("chmod " + target), "marking {} executable", target));
    }
    return {};
}

namespace internal {

// Returns a full snapshot in byte order, hidden names included. MoveInto can therefore rename
// entries while looping over it, and Walk finds the same match on each run.
Result<std::vector<std::string>> SortedNames(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return Fail(common::LastSystemError("open " + folder));
    std::vector<std::string> names;
    while (struct dirent* item = ::readdir(directory)) {
        std::string_view entry = item->d_name;
        if (entry != "." && entry != "..") names.emplace_back(entry);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace internal

namespace {

using internal::SortedNames;

// Depth first, names in lexical order, the folder's own entries before the
// next folder's; links are not followed.
Status Walk(const std::string& folder, std::string_view name, std::string& found) {
    // Once found is set, later matches are ignored, but the walk goes on, so an unreadable folder
    // further along still fails the lookup.
    for (const auto& entry : TRY(SortedNames(folder))) {
        std::string full = path::Join(folder, entry);
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0) return Fail(common::LastSystemError("lstat " + full));
        if (S_ISDIR(info.st_mode)) {
            TRY(Walk(full, name, found));
        } else if (found.empty() && entry == name) {
            found = full;
        }
    }
    return {};
}

}  // namespace

Result<std::string> locateAndFlatten(const std::string& folder, std::string_view name) {
    const std::string wanted = path::Join(folder, name);
    struct stat info {};
    // Whatever already has the name at the top is returned as it is, without a search.
    if (::lstat(wanted.c_str(), &info) == 0) return wanted;
    std::string found;
    TRY(Walk(folder, name, found));
    if (found.empty()) return Fail(Errorf("{} not found anywhere under {}", name, folder));
    if (found != wanted && ::rename(found.c_str(), wanted.c_str()) != 0) {
        return Fail(common::Wrapf(common::LastSystemError("rename"), "moving {} to {}", found, wanted));
    }
    return wanted;
}

// ---- Staging ------------------------------------------------------------------

namespace internal {

// For "/srv/app" this makes a hidden sibling such as "/srv/.app.new-" plus six generated
// characters. Sharing the parent folder is what normally lets MoveInto use plain renames, which
// cannot cross filesystems.
Result<Staging> Staging::Beside(const std::string& root) {
    std::string clean = path::Clean(root);
    std::string parent = path::Dir(clean);
    if (auto made = common::MkdirAll(parent, 0755); !made) return Fail(common::Wrapf(made.error(), "creating {}", parent));
    std::string pattern = path::Join(parent, "." + path::Base(clean) + ".new-XXXXXX");
    // mkdtemp fills in the X characters in place and creates the folder with mode 0700, which the
    // chmod then widens.
    if (!::mkdtemp(pattern.data())) return Fail(common::LastSystemError("creating a folder beside " + clean));
    ::chmod(pattern.c_str(), 0755);
    return Staging(pattern);
}

// Emptying the source's path leaves one owner; otherwise the moved-from object's destructor would
// delete the folder still in use.
Staging::Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

Staging::~Staging() {
    if (!path_.empty()) RemoveTree(path_);
}

// Links inside the tree are deleted, not followed. Errors are dropped, as the destructor has no
// way to report them.
void RemoveTree(const std::string& target) {
    std::error_code ignored;
    std::filesystem::remove_all(target, ignored);
}

// Merges from into to: folders present on both sides are merged recursively, and entries found
// just in to are kept. A failure leaves earlier moves done. Merged source folders stay behind for
// the caller to remove.
Status MoveInto(const std::string& from, const std::string& to) {
    if (auto made = common::MkdirAll(to, 0755); !made) return Fail(common::Wrapf(made.error(), "creating {}", to));
    for (const auto& name : TRY(SortedNames(from))) {
        std::string source = path::Join(from, name);
        std::string target = path::Join(to, name);
        struct stat source_info {}, target_info {};
        if (::lstat(source.c_str(), &source_info) != 0) return Fail(common::LastSystemError("lstat " + source));
        bool target_exists = ::lstat(target.c_str(), &target_info) == 0;
        bool source_folder = S_ISDIR(source_info.st_mode);
        bool target_folder = target_exists && S_ISDIR(target_info.st_mode);
        if (source_folder && target_folder) {
            TRY(MoveInto(source, target));
            continue;
        }
        // rename refuses to put a file over a folder or a folder over a file, so these pairs are
        // exchanged.
        if (target_folder || (source_folder && target_exists)) {
            // Different kinds under one name: swap them in one step, then
            // drop the old one (now at source).
            if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
                return Fail(common::LastSystemError("replace " + target));
            }
            RemoveTree(source);
            continue;
        }
        // Here rename either replaces a non-folder in one step or moves a whole new folder without
        // visiting its content.
        if (::rename(source.c_str(), target.c_str()) != 0) return Fail(common::LastSystemError("rename " + target));
    }
    return {};
}

Status WriteExecutable(const std::string& target, std::string_view data) {
    common::AtomicWriteOptions options;
    options.mode = 0755;
    return common::WriteFileAtomic(target, data, options);
}

// An empty callback is allowed, and the line is then dropped.
void Report(const Progress& progress, std::string_view line) {
    if (progress) progress(line);
}

}  // namespace internal

}  // namespace tamberlode::runtime
