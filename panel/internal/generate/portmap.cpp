// The stored PHP port table (manifest section state/php_ports).
#include <set>

#include "generate/generate.hpp"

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

BasePortMap loadPortAssignments(const std::string& manifest_path) {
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

// Reads, extends and writes back the stored table in the manifest's locked
// update step, so two callers (threads or processes) never hand two versions
// one block. The file is written only when a version got a new block.
// loaded is the table as read without the lock: when the locked step cannot
// run at all (the lock or the manifest cannot be opened), the blocks are
// assigned on top of it, so stored versions keep their ports.
BasePortMap savePortAssignments(const std::string& manifest_path,
                                const std::set<std::string, std::less<>>& versions,
                                BasePortMap loaded) {
    BasePortMap table;
    bool decoded = false;
    auto updated = manifest::UpdateSection(manifest_path, kPortTableKeys,
                                           [&](common::Json& section) -> common::Result<bool> {
                                               table = DecodeTable(section);
                                               decoded = true;
                                               if (!AssignMissing(table, versions)) return false;
                                               section = EncodeTable(table);
                                               return true;
                                           });
    // A failed write is ignored: the next call assigns the same blocks.
    if (!updated && !decoded) {
        table = std::move(loaded);
        AssignMissing(table, versions);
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
        table = loadPortAssignments(manifest.Path());
        if (!AllAssigned(table, versions)) table = savePortAssignments(manifest.Path(), versions, std::move(table));
    }

    BasePortMap in_use;
    for (const std::string& version : versions) {
        if (auto entry = table.find(version); entry != table.end()) in_use.insert(*entry);
    }
    return in_use;
}

}  // namespace tamberlode::generate
