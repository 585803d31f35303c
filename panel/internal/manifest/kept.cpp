// The manifest kept between reads (LoadKept), and what a write of this
// process leaves in it (Remember).
//
// A kept copy is used again only while the file's key (common::FileKey:
// device, inode, type, size, and the modification and change times with
// nanoseconds; the change time moves with every write and cannot be set back
// by hand) is what it was when it was read. A file's times are only as fine
// as the clock the file system stamps them with, so two writes close together
// may leave the same times: a copy read less than
// FileKey::kSettleNanoseconds after the file's last stamp is confirmed by
// comparing the file's bytes with the kept text before it is used again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/file.hpp"
#include "common/file_key.hpp"
#include "manifest/internal.hpp"

namespace tamberlode::manifest {
namespace {

using common::Errorf;
using common::Fail;
using common::Result;

// How fine the file times are taken: every nanosecond, unless a test makes
// it coarser to stand for a file system with a coarse clock.
common::FileClock file_clock;

struct Kept {
    common::FileKey key;
    long long looked_at = 0;  // when the key was taken (before the bytes were read)
    std::string text;
    // Parsed on first use: a write of ours keeps only its text, since most
    // processes that write never read the manifest again.
    std::shared_ptr<const Manifest> manifest;

    // True when no write since the file's last stamp can have kept the key.
    bool Settled() const { return key.SettledAt(looked_at); }
};

std::mutex kept_mutex;
std::map<std::string, Kept> kept;  // by the path as callers name it

// The file's key and bytes, the key taken on the descriptor read.
struct Read {
    common::FileKey key;
    long long looked_at = 0;
    std::string text;
};

Result<Read> ReadKeyed(const std::string& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return Fail(common::LastSystemError("open " + path));
    Read read;
    read.looked_at = file_clock.Now();
    struct stat info{};
    if (::fstat(descriptor, &info) != 0) {
        auto error = common::LastSystemError("stat " + path);
        ::close(descriptor);
        return Fail(error);
    }
    read.key = file_clock.KeyOf(info);
    read.text.resize(static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 1);
    size_t filled = 0;
    while (true) {
        if (filled == read.text.size()) read.text.resize(read.text.size() * 2);
        ssize_t got = ::read(descriptor, read.text.data() + filled, read.text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            auto error = common::LastSystemError("read " + path);
            ::close(descriptor);
            return Fail(error);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    ::close(descriptor);
    read.text.resize(filled);
    return read;
}

Result<std::shared_ptr<const Manifest>> Parse(const std::string& path, std::string text) {
    auto document = yaml::Document::Parse(std::move(text));
    if (!document) return Fail(common::Wrap("parsing manifest", document.error()));
    Manifest manifest = TRY_WRAP("parsing manifest", Decode(*document));
    Access::Path(manifest) = path;
    TRY(manifest.Validate());
    return std::make_shared<const Manifest>(std::move(manifest));
}

void Store(const std::string& path, Read read, std::shared_ptr<const Manifest> manifest) {
    std::lock_guard lock(kept_mutex);
    kept[path] = Kept{.key = read.key, .looked_at = read.looked_at, .text = std::move(read.text),
                      .manifest = std::move(manifest)};
}

void Forget(const std::string& path) {
    std::lock_guard lock(kept_mutex);
    kept.erase(path);
}

}  // namespace

Result<std::shared_ptr<const Manifest>> LoadKept(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        // Missing (or unreadable): LoadOrInit creates it or says why.
        Forget(path);
        auto loaded = TRY(LoadOrInit(path));
        return std::make_shared<const Manifest>(std::move(loaded));
    }
    MigrateOnce(path);
    const common::FileKey key = file_clock.KeyOf(info);
    std::shared_ptr<const Manifest> previous;  // the kept copy, used again when its text is still the file's
    std::string previous_text;
    std::optional<Read> unparsed;  // a write of ours, settled since, not parsed yet
    {
        std::lock_guard lock(kept_mutex);
        if (auto entry = kept.find(path); entry != kept.end() && entry->second.key == key) {
            const Kept& found = entry->second;
            if (found.Settled() && found.manifest) return found.manifest;
            if (found.Settled()) {
                unparsed = Read{.key = found.key, .looked_at = found.looked_at, .text = found.text};
            } else if (found.manifest) {
                previous = found.manifest;
                previous_text = found.text;
            }
        }
    }
    Read read;
    if (unparsed) {
        read = std::move(*unparsed);
    } else {
        auto fresh = ReadKeyed(path);
        if (!fresh) {
            Forget(path);
            return Fail(common::Wrap("reading manifest", fresh.error()));
        }
        read = std::move(*fresh);
        if (read.text != previous_text) previous = nullptr;
    }
    std::shared_ptr<const Manifest> manifest = std::move(previous);
    if (!manifest) {
        auto parsed = Parse(path, read.text);
        if (!parsed) {
            Forget(path);
            return Fail(parsed.error());
        }
        manifest = std::move(*parsed);
    }
    Store(path, std::move(read), manifest);
    return manifest;
}

void SetStampStepForTesting(long long nanoseconds) { file_clock.SetForTesting(nanoseconds, 0); }

void Remember(const std::string& path, std::string text) {
    struct stat info{};
    Read read;
    read.looked_at = file_clock.Now();
    if (::stat(path.c_str(), &info) != 0) return Forget(path);
    read.key = file_clock.KeyOf(info);
    read.text = std::move(text);
    Store(path, std::move(read), nullptr);
}

}  // namespace tamberlode::manifest
