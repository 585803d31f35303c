// The stored PHP port table (manifest section state/php_ports).
#include <mutex>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "generate/generate.hpp"
#include "paths/paths.hpp"

namespace tamberlode::generate {
namespace {

const manifest::KeyPath kPortTableKeys = {"state", "php_ports"};

// The stored table as written, or empty when it is missing, null, not a
// mapping of texts to whole numbers, or holds a value that is not a multiple
// of 16 (then the whole table is stale).
BasePortMap DecodeTable(const common::Json& section) {
    BasePortMap table;
    if (!section.is_object()) return {};
    for (const auto& [version, value] : section.items()) {
        if (!value.is_number_integer()) return {};
        long long base = value.get<long long>();
        if (base % kPortsPerVersion != 0) return {};
        if (base < kFirstBasePort || base > kLastBasePort) continue;  // unassigned
        table.emplace(version, static_cast<int>(base));
    }
    // A block held twice (a hand edit) stays with the version that sorts first.
    std::set<int> held;
    for (auto entry = table.begin(); entry != table.end();) {
        entry = held.insert(entry->second).second ? std::next(entry) : table.erase(entry);
    }
    return table;
}

BasePortMap LoadTable(const std::string& manifest_path) {
    common::Json section;
    manifest::SectionRead read = manifest::ReadSection(manifest_path, section, kPortTableKeys);
    if (!read.found || read.error) return {};
    return DecodeTable(section);
}

common::Json EncodeTable(const BasePortMap& table) {
    common::Json section = common::Json::object();
    for (const auto& [version, base] : table) section[version] = base;
    return section;
}

// Gives every version without a base the lowest free block; true when any
// was given one. A version finds no block only when all are taken.
bool AssignMissing(BasePortMap& table, const std::set<std::string, std::less<>>& versions) {
    std::set<int> used;
    for (const auto& entry : table) used.insert(entry.second);
    bool assigned = false;
    for (const std::string& version : versions) {
        if (table.contains(version)) continue;
        for (int base = kFirstBasePort; base <= kLastBasePort; base += kPortsPerVersion) {
            if (used.insert(base).second) {
                table.emplace(version, base);
                assigned = true;
                break;
            }
        }
    }
    return assigned;
}

bool AllAssigned(const BasePortMap& table, const std::set<std::string, std::less<>>& versions) {
    for (const std::string& version : versions) {
        if (!table.contains(version)) return false;
    }
    return true;
}

// Serialises assignments between threads and, through a lock file in the
// runtime folder, between processes: the table is read, extended and written
// back by one caller at a time.
std::mutex assignment_mutex;

BasePortMap AssignAndStore(const std::string& manifest_path, const std::set<std::string, std::less<>>& versions) {
    std::lock_guard guard(assignment_mutex);
    auto lock = common::FileLock::Acquire(common::path::Join(paths::Runtime(manifest_path), "php-ports.lock"));
    BasePortMap table = LoadTable(manifest_path);
    if (AssignMissing(table, versions) && lock) {
        // A failed write is ignored: the next call assigns the same blocks.
        (void)manifest::WriteSection(manifest_path, EncodeTable(table), kPortTableKeys);
    }
    return table;
}

}  // namespace

BasePortMap PortMap(const manifest::Manifest& manifest, const std::vector<std::string>& extra_versions) {
    std::set<std::string, std::less<>> versions;
    for (const auto& entry : manifest.projects) versions.insert(entry.second.php);
    for (const std::string& extra : extra_versions) {
        if (!extra.empty()) versions.insert(extra);
    }

    BasePortMap table;
    if (manifest.Path().empty()) {
        AssignMissing(table, versions);
    } else {
        table = LoadTable(manifest.Path());
        if (!AllAssigned(table, versions)) table = AssignAndStore(manifest.Path(), versions);
    }

    BasePortMap in_use;
    for (const std::string& version : versions) {
        if (auto entry = table.find(version); entry != table.end()) in_use.insert(*entry);
    }
    return in_use;
}

}  // namespace tamberlode::generate
