#include "manifest/manifest.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/file.hpp"
#include "common/text.hpp"
#include "manifest/internal.hpp"

namespace tamberlode::manifest {
namespace {

using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;

constexpr std::string_view kVersionHint = R"((expected a branch like "8.4" or exact version like "8.4.2"))";
constexpr std::string_view kProxyExample = "https://example.com";

// ^\d+\.\d+(\.\d+)?$
bool IsVersion(std::string_view text) {
    std::vector<std::string> parts = common::Split(text, '.');
    if (parts.size() < 2 || parts.size() > 3) return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

// Labels of letters, digits, '_' and '-' (never first or last), joined by
// single dots.
bool IsHost(std::string_view text) {
    if (text.empty()) return false;
    for (const std::string& label : common::Split(text, '.')) {
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
            if (!allowed) return false;
        }
    }
    return true;
}

bool IsDatabaseName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool IsReservedHost(std::string_view host) { return common::ToLower(host) == "localhost"; }

bool IsKnownPreset(std::string_view preset) {
    return preset.empty() || preset == "wordpress" || preset == "laravel" || preset == "plain";
}

Status CheckWorkers(std::string_view name, int value) {
    if (value < 0 || value > kMaxWorkers) {
        return Fail(Errorf("{} must be between 1 and {}, got {}", name, kMaxWorkers, value));
    }
    return {};
}

// The parts of a URL that the uploads-proxy rule looks at.
struct URLParts {
    bool valid = true;
    std::string scheme;
    bool has_user = false;
    std::string host;
    std::string path;
    bool has_query = false;  // includes a lone trailing '?'
    bool has_fragment = false;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Characters a host may hold besides letters, digits and bytes above 0x7f.
bool ValidHost(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = name.substr(close + 1);
        if (!after.empty() && (after.front() != ':' ||
                               !std::all_of(after.begin() + 1, after.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
            return false;
        }
        name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        name = name.substr(0, colon);
    }
    if (!ValidEscapes(name)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
    });
}

URLParts ParseURL(std::string_view text) {
    URLParts parts;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            parts.valid = false;
            return parts;
        }
    }
    if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        text = text.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        std::string_view scheme = text.substr(0, colon);
        bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front()));
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') is_scheme = false;
        }
        if (colon == 0) {
            parts.valid = false;
            return parts;
        }
        if (is_scheme) {
            parts.scheme = common::ToLower(scheme);
            text = text.substr(colon + 1);
        }
    }
    if (size_t question = text.find('?'); question != std::string_view::npos) {
        parts.has_query = true;
        text = text.substr(0, question);
    }
    if (!text.starts_with("//")) {
        parts.path = std::string(text);
        return parts;
    }
    text.remove_prefix(2);
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_user = true;
        authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) {
        parts.valid = false;
        return parts;
    }
    parts.host = std::string(authority);
    return parts;
}

Status CheckRules(const std::string& name, const Project& project) {
    const Rules& rules = project.rules;
    if (project.preset != "wordpress") {
        return Fail(Errorf("project {}: rules require preset \"wordpress\", got {}", Quote(name), Quote(project.preset)));
    }
    if (!rules.uploads_proxy.empty()) {
        URLParts url = ParseURL(rules.uploads_proxy);
        if (!url.valid || url.scheme.empty() || url.host.empty()) {
            return Fail(Errorf("project {}: rules.uploads-proxy must be an absolute URL, got {}", Quote(name),
                               Quote(rules.uploads_proxy)));
        }
        if (url.has_user) {
            return Fail(Errorf("project {}: rules.uploads-proxy must not contain credentials — use "
                               "uploads-proxy-user and uploads-proxy-password",
                               Quote(name)));
        }
        if ((!url.path.empty() && url.path != "/") || url.has_query || url.has_fragment) {
            return Fail(Errorf("project {}: rules.uploads-proxy must be just scheme and host (e.g. {}), got {}",
                               Quote(name), kProxyExample, Quote(rules.uploads_proxy)));
        }
    }
    if (rules.uploads_proxy_user.empty() && rules.uploads_proxy_password.empty()) return {};
    if (rules.uploads_proxy.empty()) {
        return Fail(Errorf("project {}: rules.uploads-proxy-user/password require rules.uploads-proxy", Quote(name)));
    }
    if (rules.uploads_proxy_user.find(':') != std::string::npos) {
        return Fail(Errorf("project {}: rules.uploads-proxy-user must not contain \":\"", Quote(name)));
    }
    if (rules.uploads_proxy_user.empty()) {
        return Fail(Errorf("project {}: rules.uploads-proxy-password requires rules.uploads-proxy-user", Quote(name)));
    }
    return {};
}

// A project's name becomes part of paths (its logs, its tunnel's pid file):
// it must name one folder entry and hold nothing a terminal or log would
// misread.
bool IsSafeProjectName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Status CheckProject(const std::string& name, const Project& project, std::map<std::string, std::string>& seen) {
    const std::string quoted = Quote(name);
    if (!IsSafeProjectName(name)) {
        return Fail(Errorf("project {}: invalid name (no \"/\", \"\\\", \"..\" or control characters)", quoted));
    }
    if (project.root.empty()) return Fail(Errorf("project {}: root is required", quoted));
    if (project.host.empty()) return Fail(Errorf("project {}: host is required", quoted));
    if (!IsHost(project.host)) return Fail(Errorf("project {}: invalid host {}", quoted, Quote(project.host)));
    if (IsReservedHost(project.host)) {
        return Fail(Errorf("project {}: host {} is reserved by Tamberlode", quoted, Quote(project.host)));
    }
    if (project.php.empty()) return Fail(Errorf("project {}: php version is required", quoted));
    if (!IsVersion(project.php)) {
        return Fail(Errorf("project {}: invalid php version {} {}", quoted, Quote(project.php), kVersionHint));
    }
    if (!IsKnownPreset(project.preset)) {
        return Fail(Errorf("project {}: unknown preset {}", quoted, Quote(project.preset)));
    }
    if (!project.db.empty() && !IsDatabaseName(project.db)) {
        return Fail(Errorf("project {}: invalid db name {} (letters, digits, underscore only)", quoted,
                           Quote(project.db)));
    }
    if (project.rules.IsSet()) TRY(CheckRules(name, project));
    for (const std::string& alias : project.aliases) {
        if (alias.empty()) return Fail(Errorf("project {}: alias must not be empty", quoted));
        if (!IsHost(alias)) return Fail(Errorf("project {}: invalid alias {}", quoted, Quote(alias)));
        if (IsReservedHost(alias)) {
            return Fail(Errorf("project {}: alias {} is reserved by Tamberlode", quoted, Quote(alias)));
        }
    }
    for (const std::string& host : project.Hosts()) {
        auto [entry, inserted] = seen.emplace(common::ToLower(host), name);
        if (inserted) continue;
        if (entry->second == name) {
            return Fail(Errorf("project {}: host {} listed more than once", quoted, Quote(host)));
        }
        return Fail(Errorf("host {} used by both {} and {}", Quote(host), Quote(entry->second), quoted));
    }
    return {};
}

// Typed decoding of the parsed document. Texts come from the scalar's own
// text, so "8.40" stays "8.40" and never passes through a float.

std::string Where(fy_node* node, std::string_view field) {
    int line = yaml::Line(node);
    return line > 0 ? fmt::format("line {}: {}", line, field) : std::string(field);
}

Result<std::string> DecodeText(fy_node* node, std::string_view field) {
    if (yaml::IsNull(node)) return std::string();
    if (!yaml::IsScalar(node)) return Fail(Errorf("{}: expected a text", Where(node, field)));
    return std::string(yaml::ScalarText(node));
}

Result<int> DecodeInt(fy_node* node, std::string_view field) {
    if (yaml::IsNull(node)) return 0;
    long long value = 0;
    if (!yaml::IsScalar(node) || yaml::Resolve(node) != yaml::ScalarKind::Int ||
        !yaml::ParseInt(yaml::ScalarText(node), value)) {
        return Fail(Errorf("{}: expected an integer, got {}", Where(node, field),
                           yaml::IsScalar(node) ? Quote(yaml::ScalarText(node)) : std::string("a collection")));
    }
    if (value < INT_MIN || value > INT_MAX) {
        return Fail(Errorf("{}: {} is out of range", Where(node, field), yaml::ScalarText(node)));
    }
    return static_cast<int>(value);
}

Result<bool> DecodeBool(fy_node* node, std::string_view field) {
    if (yaml::IsNull(node)) return false;
    bool value = false;
    if (!yaml::IsScalar(node) || yaml::Resolve(node) != yaml::ScalarKind::Bool ||
        !yaml::ParseBool(yaml::ScalarText(node), value)) {
        return Fail(Errorf("{}: expected true or false", Where(node, field)));
    }
    return value;
}

// Calls visit(key text, value) for each pair of a mapping; null is
// an empty mapping, anything else an error.
template <typename Visit>
Status ForEachPair(fy_node* node, std::string_view field, Visit&& visit) {
    if (yaml::IsNull(node)) return {};
    if (!yaml::IsMapping(node)) return Fail(Errorf("{}: expected a mapping", Where(node, field)));
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        if (key != nullptr && !yaml::IsScalar(key)) {
            return Fail(Errorf("{}: a key must be a scalar", Where(key, field)));
        }
        TRY(visit(std::string(yaml::ScalarText(key)), fy_node_pair_value(pair)));
    }
    return {};
}

Result<Rules> DecodeRules(fy_node* node, const std::string& field) {
    Rules rules;
    TRY(ForEachPair(node, field, [&](const std::string& key, fy_node* value) -> Status {
        std::string name = field + "." + key;
        if (key == "wp-rocket") rules.wp_rocket = TRY(DecodeBool(value, name));
        else if (key == "imagify-webp") rules.imagify_webp = TRY(DecodeBool(value, name));
        else if (key == "uploads-proxy") rules.uploads_proxy = TRY(DecodeText(value, name));
        else if (key == "uploads-proxy-user") rules.uploads_proxy_user = TRY(DecodeText(value, name));
        else if (key == "uploads-proxy-password") rules.uploads_proxy_password = TRY(DecodeText(value, name));
        return {};
    }));
    return rules;
}

Result<Project> DecodeProject(fy_node* node, const std::string& field) {
    Project project;
    TRY(ForEachPair(node, field, [&](const std::string& key, fy_node* value) -> Status {
        std::string name = field + "." + key;
        if (key == "root") project.root = TRY(DecodeText(value, name));
        else if (key == "host") project.host = TRY(DecodeText(value, name));
        else if (key == "php") project.php = TRY(DecodeText(value, name));
        else if (key == "node") project.node = TRY(DecodeText(value, name));
        else if (key == "python") project.python = TRY(DecodeText(value, name));
        else if (key == "preset") project.preset = TRY(DecodeText(value, name));
        else if (key == "db") project.db = TRY(DecodeText(value, name));
        else if (key == "rules") project.rules = TRY(DecodeRules(value, name));
        else if (key == "aliases") {
            if (yaml::IsNull(value)) return {};
            if (!yaml::IsSequence(value)) return Fail(Errorf("{}: expected a list", Where(value, name)));
            void* iterator = nullptr;
            while (fy_node* item = fy_node_sequence_iterate(value, &iterator)) {
                project.aliases.push_back(TRY(DecodeText(item, name)));
            }
        }
        return {};
    }));
    return project;
}

void AppendField(std::string& out, std::string_view indent, std::string_view key, std::string_view value) {
    out += indent;
    out += key;
    out += ": ";
    out += yaml::ScalarSource(value);
    out += '\n';
}

}  // namespace

bool Rules::IsSet() const { return *this != Rules{}; }

std::vector<std::string> Project::Hosts() const {
    std::vector<std::string> hosts;
    hosts.reserve(aliases.size() + 1);
    hosts.push_back(host);
    hosts.insert(hosts.end(), aliases.begin(), aliases.end());
    return hosts;
}

Status Manifest::Validate() const {
    TRY(CheckWorkers("php_workers", php_workers));
    for (const auto& [version, config] : php) {
        if (!IsVersion(version)) return Fail(Errorf("php: invalid version key {} {}", Quote(version), kVersionHint));
        TRY(CheckWorkers("php." + version + ".workers", config.workers));
    }
    std::map<std::string, std::string> seen;
    for (const auto& [name, project] : projects) TRY(CheckProject(name, project, seen));
    return {};
}

std::vector<std::string> Manifest::SortedNames() const {
    std::vector<std::string> names;
    names.reserve(projects.size());
    for (const auto& entry : projects) names.push_back(entry.first);
    return names;
}

int Manifest::WorkersFor(std::string_view version) const {
    if (auto entry = php.find(std::string(version)); entry != php.end() && entry->second.workers > 0) {
        return entry->second.workers;
    }
    return php_workers > 0 ? php_workers : kDefaultWorkers;
}

bool IsTypedKey(std::string_view key) { return key == "projects" || key == "php_workers" || key == "php"; }

Result<Manifest> Decode(const yaml::Document& document) {
    Manifest manifest;
    fy_node* root = document.Root();
    if (yaml::IsNull(root)) return manifest;
    if (!yaml::IsMapping(root)) return Fail(Errorf("{}: the manifest must be a mapping", Where(root, "top level")));
    auto& sections = Access::Sections(manifest);
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        fy_node* value = fy_node_pair_value(pair);
        std::string name = yaml::KeyText(key);
        if (!yaml::IsScalar(key) || !IsTypedKey(name)) {
            sections[name] = value ? TRY(yaml::Emit(value)) : "null\n";
            continue;
        }
        if (name == "php_workers") {
            manifest.php_workers = TRY(DecodeInt(value, name));
        } else if (name == "projects") {
            TRY(ForEachPair(value, name, [&](const std::string& project, fy_node* body) -> Status {
                manifest.projects[project] = TRY(DecodeProject(body, "project " + Quote(project)));
                return {};
            }));
        } else {
            TRY(ForEachPair(value, name, [&](const std::string& version, fy_node* body) -> Status {
                PHPVersionConfig config;
                std::string field = "php." + version;
                TRY(ForEachPair(body, field, [&](const std::string& key, fy_node* entry) -> Status {
                    if (key == "workers") config.workers = TRY(DecodeInt(entry, field + ".workers"));
                    return {};
                }));
                manifest.php[version] = config;
                return {};
            }));
        }
    }
    return manifest;
}

Result<std::string> Encode(const Manifest& typed, const yaml::Document& document) {
    std::string out;
    out.reserve(128 + typed.projects.size() * 96);
    if (typed.projects.empty()) {
        out += "projects: {}\n";
    } else {
        out += "projects:\n";
        for (const auto& [name, project] : typed.projects) {
            out += "  ";
            out += yaml::ScalarSource(name);
            out += ":\n";
            AppendField(out, "    ", "root", project.root);
            AppendField(out, "    ", "host", project.host);
            if (!project.aliases.empty()) {
                out += "    aliases:\n";
                for (const std::string& alias : project.aliases) out += "      - " + yaml::ScalarSource(alias) + "\n";
            }
            AppendField(out, "    ", "php", project.php);
            if (!project.node.empty()) AppendField(out, "    ", "node", project.node);
            if (!project.python.empty()) AppendField(out, "    ", "python", project.python);
            if (!project.preset.empty()) AppendField(out, "    ", "preset", project.preset);
            if (!project.db.empty()) AppendField(out, "    ", "db", project.db);
            const Rules& rules = project.rules;
            if (rules.IsSet()) {
                out += "    rules:\n";
                if (rules.wp_rocket) out += "      wp-rocket: true\n";
                if (rules.imagify_webp) out += "      imagify-webp: true\n";
                if (!rules.uploads_proxy.empty()) AppendField(out, "      ", "uploads-proxy", rules.uploads_proxy);
                if (!rules.uploads_proxy_user.empty()) {
                    AppendField(out, "      ", "uploads-proxy-user", rules.uploads_proxy_user);
                }
                if (!rules.uploads_proxy_password.empty()) {
                    AppendField(out, "      ", "uploads-proxy-password", rules.uploads_proxy_password);
                }
            }
        }
    }
    if (typed.php_workers != 0) out += fmt::format("php_workers: {}\n", typed.php_workers);
    if (!typed.php.empty()) {
        out += "php:\n";
        for (const auto& [version, config] : typed.php) {
            out += "  ";
            out += yaml::ScalarSource(version);
            if (config.workers != 0) {
                out += fmt::format(":\n    workers: {}\n", config.workers);
            } else {
                out += ": {}\n";
            }
        }
    }

    // The sections: every other top-level key, copied into a fresh mapping
    // in ascending key order and emitted after the typed keys.
    fy_node* root = document.Root();
    if (!yaml::IsMapping(root)) return out;
    struct Entry {
        std::string key;
        fy_node_pair* pair;
    };
    std::vector<Entry> entries;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        std::string name = yaml::KeyText(key);
        if (yaml::IsScalar(key) && IsTypedKey(name)) continue;
        entries.push_back({std::move(name), pair});
    }
    if (entries.empty()) return out;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& left, const Entry& right) { return left.key < right.key; });
    yaml::Document sections = yaml::Document::Create();
    fy_node* mapping = sections.NewMapping();
    if (mapping == nullptr) return Fail(Errorf("cannot build the sections"));
    for (const Entry& entry : entries) {
        fy_node* key = fy_node_copy(sections.Get(), fy_node_pair_key(entry.pair));
        fy_node* value = fy_node_pair_value(entry.pair);
        fy_node* value_copy = value ? fy_node_copy(sections.Get(), value) : nullptr;
        if (key == nullptr || (value != nullptr && value_copy == nullptr) ||
            fy_node_mapping_append(mapping, key, value_copy) != 0) {
            return Fail(Errorf("cannot copy section {}", Quote(entry.key)));
        }
    }
    sections.SetRoot(mapping);
    out += TRY(yaml::Emit(mapping));
    return out;
}

Result<Manifest> Load(const std::string& path) {
    MigrateOnce(path);
    return LoadWithoutMigration(path);
}

Result<Manifest> LoadWithoutMigration(const std::string& path) {
    auto text = common::ReadFile(path);
    if (!text) {
        if (common::IsNotExist(text.error())) {
            return Fail(Errorf("no manifest found at {} — run `tamberlode add <name>` to create one", path));
        }
        return Fail(common::Wrap("reading manifest", text.error()));
    }
    auto document = yaml::Document::Parse(*text);
    if (!document) return Fail(common::Wrap("parsing manifest", document.error()));
    Manifest manifest = TRY_WRAP("parsing manifest", Decode(*document));
    Access::Path(manifest) = path;
    TRY(manifest.Validate());
    return manifest;
}

Result<Manifest> LoadOrInit(const std::string& path) {
    if (common::Exists(path)) return Load(path);
    static std::mutex creation;
    std::lock_guard lock(creation);
    if (!common::Exists(path)) {
        if (auto created = CreateIfMissing(path); !created) {
            return Fail(common::Wrapf(created.error(), "creating empty manifest at {}", path));
        }
    }
    return Load(path);
}

}  // namespace tamberlode::manifest
