// Writing the manifest: the locked read-modify-write step, the atomic
// replace, the free-form sections by key path and the one-time migration of
// the legacy settings files.
#include <dirent.h>
#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "manifest/internal.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"

namespace tamberlode::manifest {
namespace {

using common::Errorf;
using common::Fail;
using common::Json;
using common::Result;
using common::Status;

constexpr int kRenameRetries = 20;
constexpr std::chrono::milliseconds kRenameDelay{25};

// Serialises writers inside the process; the file lock serialises processes.
std::mutex update_mutex;

std::mutex log_mutex;
std::function<void(std::string_view)> log_sink;

void Log(std::string_view line) {
    std::lock_guard lock(log_mutex);
    if (log_sink) {
        log_sink(line);
        return;
    }
    std::string stamped = common::FormatLocalDateTime(std::chrono::system_clock::now()) + " " + std::string(line) + "\n";
    std::fwrite(stamped.data(), 1, stamped.size(), stderr);
}

std::string LockPath(const std::string& path) { return common::path::Join(paths::Runtime(path), "manifest.lock"); }

// The lock creates the runtime folder it lives in, private.
Result<common::FileLock> LockFile(const std::string& path) {
    TRY_WRAP("locking manifest", common::MkdirPrivate(paths::Runtime(path)));
    return TRY_WRAP("locking manifest", common::FileLock::Acquire(LockPath(path)));
}

constexpr std::string_view kTemporaryPrefix = ".tamberlode-manifest-";
constexpr std::string_view kTemporarySuffix = ".tmp";
// The random part the atomic writer puts in place of the star.
constexpr size_t kTemporaryRandom = 6;

// Whether name is one of our temporary files: the prefix, six letters or
// digits, the suffix.
bool IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + kTemporaryRandom + kTemporarySuffix.size()) return false;
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    std::string_view random = name.substr(kTemporaryPrefix.size(), kTemporaryRandom);
    return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the temporary files of saves that were killed midway. Only a writer
// holding the manifest locks calls this, so no save is using one of them.
void RemoveOrphans(const std::string& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = ::readdir(listing)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

// The atomic replace: encode (checked to read back), write a temporary file
// beside the manifest, set it to 0600 and rename it over the manifest,
// retrying the rename. original is the typed part as read, when there was one.
Status WriteFile(const std::string& path, const Manifest& typed, const yaml::Document& document,
                 const Manifest* original) {
    std::string text = TRY_WRAP("encoding manifest", EncodeChecked(typed, document, original));
    const std::string folder = common::path::Dir(path);
    TRY_WRAP("creating manifest directory", common::MkdirPrivate(folder));
    RemoveOrphans(folder);
    const std::string pattern = fmt::format("{}*{}", kTemporaryPrefix, kTemporarySuffix);
    TRY_WRAP("writing manifest", common::WriteFileAtomic(path, text,
                                                         {.mode = 0600,
                                                          .rename_retries = kRenameRetries,
                                                          .retry_delay = kRenameDelay,
                                                          .temporary_pattern = pattern}));
    Remember(path, std::move(text));
    return {};
}

using Change = std::function<Status(Manifest& typed, yaml::Document& document)>;
// Returns whether it changed anything; nothing is written when it did not.
using ChangeIf = std::function<Result<bool>(Manifest& typed, yaml::Document& document)>;

// The read-modify-write step under both locks. A missing manifest starts
// from an empty one.
Status UpdateDocumentIf(const std::string& path, const ChangeIf& change) {
    std::lock_guard lock(update_mutex);
    common::FileLock file_lock = TRY(LockFile(path));
    yaml::Document document;
    auto text = common::ReadFile(path);
    if (text) {
        document = TRY_WRAP("parsing manifest", yaml::Document::Parse(std::move(*text)));
    } else if (common::IsNotExist(text.error())) {
        document = yaml::Document::Create();
    } else {
        return Fail(common::Wrap("reading manifest", text.error()));
    }
    Manifest typed = TRY_WRAP("parsing manifest", Decode(document));
    Access::Path(typed) = path;
    const Manifest original = typed;
    bool changed = TRY(change(typed, document));
    if (!changed) return {};
    return WriteFile(path, typed, document, &original);
}

Status UpdateDocument(const std::string& path, const Change& change) {
    return UpdateDocumentIf(path, [&](Manifest& typed, yaml::Document& document) -> Result<bool> {
        TRY(change(typed, document));
        return true;
    });
}

// The node at keys, or nullptr; found tells a present key with an empty value
// from a missing one. The first key must be a free-form section.
fy_node* SectionNode(const yaml::Document& document, const KeyPath& keys, bool& found) {
    found = false;
    if (keys.empty() || IsTypedKey(keys.front())) return nullptr;
    fy_node* node = document.Root();
    for (const std::string& key : keys) {
        bool present = false;
        node = yaml::Lookup(node, key, &present);  // nullptr unless node is a mapping
        if (!present) return nullptr;
    }
    found = true;
    return node;
}

bool HasEntries(fy_node* mapping) { return fy_node_mapping_item_count(mapping) > 0; }

// Stores value (a node of document, or nullptr to delete) under key of mapping.
Status Store(yaml::Document& document, fy_node* mapping, const std::string& key, fy_node* value) {
    fy_node_pair* pair = yaml::FindPair(mapping, key);
    if (value == nullptr) {
        if (pair == nullptr) return {};
        // Frees the pair and its key and hands back the value to free.
        fy_node* old = fy_node_mapping_remove_by_key(mapping, fy_node_pair_key(pair));
        if (old != nullptr) fy_node_free(old);
        return {};
    }
    if (pair != nullptr) {
        if (fy_node_pair_value(pair) == value) return {};
        if (fy_node_pair_set_value(pair, value) != 0) return Fail(Errorf("cannot set {}", common::Quote(key)));
        return {};
    }
    fy_node* key_node = TRY(document.BuildNode(yaml::ScalarSource(key)));
    if (fy_node_mapping_append(mapping, key_node, value) != 0) {
        return Fail(Errorf("cannot add {}", common::Quote(key)));
    }
    return {};
}

// The refusal to write a section at a typed key (or at no key at all).
common::Error NotASection(std::string_view key) {
    return Errorf("section {} cannot be written: it is a typed key of the manifest", common::Quote(key));
}

// A copy of source inside document (nullptr stays nullptr).
Result<fy_node*> CopyInto(yaml::Document& document, fy_node* source) {
    if (source == nullptr) return nullptr;
    fy_node* copy = fy_node_copy(document.Get(), source);
    if (copy == nullptr) return Fail(Errorf("cannot copy a section value"));
    return copy;
}

// The mapping under key to descend into: the existing value when it is a
// mapping, else a new empty one.
fy_node* ChildMapping(yaml::Document& document, fy_node* mapping, const std::string& key, bool& attached) {
    fy_node_pair* pair = yaml::FindPair(mapping, key);
    fy_node* existing = pair ? fy_node_pair_value(pair) : nullptr;
    attached = yaml::IsMapping(existing);
    return attached ? existing : document.NewMapping();
}

Status SetIn(yaml::Document& document, fy_node* mapping, const KeyPath& keys, size_t index, fy_node* source) {
    const std::string& key = keys[index];
    if (index + 1 < keys.size()) {
        bool attached = false;
        fy_node* child = ChildMapping(document, mapping, key, attached);
        TRY(SetIn(document, child, keys, index + 1, source));
        if (HasEntries(child)) return Store(document, mapping, key, child);
        if (!attached) fy_node_free(child);
        return Store(document, mapping, key, nullptr);
    }
    return Store(document, mapping, key, TRY(CopyInto(document, source)));
}

// Sets (or with source nullptr deletes) the node at keys. Deleting the last
// entry of a mapping removes the mapping too, up to the top-level section.
Status SetSection(yaml::Document& document, const KeyPath& keys, fy_node* source) {
    if (keys.empty()) return {};
    document.Touch(keys.front());
    fy_node* root = document.Root();
    if (!yaml::IsMapping(root)) {
        root = document.NewMapping();
        document.SetRoot(root);
    }
    return SetIn(document, root, keys, 0, source);
}

// The value as a node of its own document: JSON-shaped values go through
// YAML flow text, which keeps texts that look like other types quoted.
Result<yaml::Document> ToNode(const Json& value) {
    yaml::Document document = yaml::Document::Create();
    fy_node* node = TRY(document.BuildNode(yaml::FlowSource(value)));
    document.SetRoot(node);
    return document;
}

struct LegacyFile {
    std::string_view name;
    KeyPath keys;
};

const std::vector<LegacyFile>& LegacyConfigFiles() {
    static const std::vector<LegacyFile> files = {
        {"settings.json", {"settings"}},
        {"php-settings.json", {"php_ini"}},
        {"statusbar.json", {"dock"}},
        {"php-ports.json", {"state", "php_ports"}},
        {"update-check.json", {"state", "update_check"}},
        {"last-version.json", {"state", "last_version"}},
    };
    return files;
}

// settings.json → settings.YYYYMMDD-hhmmss.json
std::string StampedName(std::string_view name) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string extension = common::path::Ext(name);
    std::string_view stem = name.substr(0, name.size() - extension.size());
    return fmt::format("{}.{}{}", stem, stamp, extension);
}

Status Migrate(const std::string& path) {
    const std::string config = paths::Config(path);
    std::vector<const LegacyFile*> found;
    for (const LegacyFile& file : LegacyConfigFiles()) {
        if (common::Exists(common::path::Join(config, file.name))) found.push_back(&file);
    }
    if (found.empty()) return {};

    TRY(UpdateDocument(path, [&](Manifest&, yaml::Document& document) -> Status {
        for (const LegacyFile* file : found) {
            auto text = common::ReadFile(common::path::Join(config, file->name));
            if (!text) continue;
            bool present = false;
            SectionNode(document, file->keys, present);
            if (present) continue;
            auto value = common::ParseJson(*text);
            if (!value || value->is_null()) {
                std::string cause = value ? "the file holds null" : value.error().Message();
                Log(fmt::format("config migration: {} isn't valid JSON, archiving it without copying ({})",
                                file->name, cause));
                continue;
            }
            auto node = ToNode(*value);
            if (!node) return Fail(common::Wrapf(node.error(), "converting {}", file->name));
            TRY(SetSection(document, file->keys, node->Root()));
        }
        return {};
    }));

    const std::string archive = common::path::Join(config, "archive");
    TRY(common::MkdirPrivate(archive));
    std::vector<std::string> names;
    for (const LegacyFile* file : found) {
        std::string destination = common::path::Join(archive, file->name);
        if (common::Exists(destination)) destination = common::path::Join(archive, StampedName(file->name));
        std::string source = common::path::Join(config, file->name);
        if (std::rename(source.c_str(), destination.c_str()) != 0) {
            return Fail(common::Wrapf(common::LastSystemError(fmt::format("rename {} {}", source, destination)),
                                      "archiving {}", file->name));
        }
        names.emplace_back(file->name);
    }
    Log(fmt::format("config migration: moved {} into {}; originals are in {}", common::Join(names, ", "),
                    common::path::Base(path), archive));
    return {};
}

}  // namespace

void MigrateOnce(const std::string& path) {
    static std::mutex migration_mutex;
    static std::set<std::string> migrated;
    std::lock_guard lock(migration_mutex);
    if (migrated.contains(path)) return;
    if (!common::Exists(path)) return;
    migrated.insert(path);
    if (auto status = Migrate(path); !status) Log("config migration: " + status.error().Message());
}

Status CreateIfMissing(const std::string& path) {
    std::lock_guard lock(update_mutex);
    common::FileLock file_lock = TRY(LockFile(path));
    if (common::Exists(path)) return {};
    return WriteFile(path, Manifest{}, yaml::Document::Create(), nullptr);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

Status Update(const std::string& path, const std::function<Status(Manifest& fresh)>& change) {
    return UpdateDocument(path, [&](Manifest& typed, yaml::Document&) { return change(typed); });
}

Status Manifest::Save(const std::string& path) {
    const std::string target = path.empty() ? path_ : path;
    if (target.empty()) return Fail(Errorf("saving manifest: no path to save to"));
    std::map<std::string, std::string> sections;
    TRY(UpdateDocument(target, [&](Manifest& fresh, yaml::Document&) -> Status {
        fresh.projects = projects;
        fresh.php_workers = php_workers;
        fresh.php = php;
        sections = Access::Sections(fresh);
        return {};
    }));
    sections_ = std::move(sections);
    path_ = target;
    return {};
}

SectionRead ReadSection(const std::string& path, const KeyPath& keys,
                        const std::function<Status(const Json&)>& decode) {
    MigrateOnce(path);
    auto text = common::ReadFile(path);
    if (!text) {
        if (common::IsNotExist(text.error())) return {};
        return {.found = false, .error = text.error()};
    }
    auto document = yaml::Document::Parse(std::move(*text));
    if (!document) return {.found = false, .error = common::Wrap("parsing manifest", document.error())};
    bool found = false;
    fy_node* node = SectionNode(*document, keys, found);
    if (!found) return {};
    auto value = yaml::ToJson(node);
    if (!value) return {.found = true, .error = value.error()};
    if (auto decoded = decode(*value); !decoded) return {.found = true, .error = decoded.error()};
    return {.found = true};
}

SectionRead ReadSection(const Manifest& manifest, const KeyPath& keys,
                        const std::function<Status(const Json&)>& decode) {
    if (keys.empty() || IsTypedKey(keys.front())) return {};
    auto section = manifest.Sections().find(keys.front());
    if (section == manifest.Sections().end()) return {};
    auto document = yaml::Document::Parse(std::string(section->second));
    if (!document) return {.found = false, .error = common::Wrap("parsing manifest", document.error())};
    fy_node* node = document->Root();
    for (size_t i = 1; i < keys.size(); ++i) {
        bool present = false;
        node = yaml::Lookup(node, keys[i], &present);  // nullptr unless node is a mapping
        if (!present) return {};
    }
    auto value = yaml::ToJson(node);
    if (!value) return {.found = true, .error = value.error()};
    if (auto decoded = decode(*value); !decoded) return {.found = true, .error = decoded.error()};
    return {.found = true};
}

SectionRead ReadSection(const std::string& path, Json& target, const KeyPath& keys) {
    return ReadSection(path, keys, [&](const Json& value) -> Status {
        target = value;
        return {};
    });
}

Status WriteSection(const std::string& path, const Json& value, const KeyPath& keys) {
    if (!keys.empty() && IsTypedKey(keys.front())) return Fail(NotASection(keys.front()));
    MigrateOnce(path);
    yaml::Document node;
    if (!value.is_null()) node = TRY(ToNode(value));
    return UpdateDocument(path, [&](Manifest&, yaml::Document& document) {
        return SetSection(document, keys, node.Root());
    });
}

Status UpdateSection(const std::string& path, const KeyPath& keys,
                     const std::function<Result<bool>(Json& value)>& change) {
    if (keys.empty() || IsTypedKey(keys.front())) return Fail(NotASection(keys.empty() ? "" : keys.front()));
    MigrateOnce(path);
    return UpdateDocumentIf(path, [&](Manifest&, yaml::Document& document) -> Result<bool> {
        bool found = false;
        fy_node* node = SectionNode(document, keys, found);
        Json value;
        if (found) value = TRY(yaml::ToJson(node));
        if (!TRY(change(value))) return false;
        yaml::Document replacement;
        if (!value.is_null()) replacement = TRY(ToNode(value));
        TRY(SetSection(document, keys, replacement.Root()));
        return true;
    });
}

}  // namespace tamberlode::manifest
