/*
 * Keeps each variable as one KEY=VALUE string and splits it at its first "=" whenever it is read.
 * New and both PATH edits write through Set, which looks the name up with Find first, so a name
 * given to New twice ends up in one entry. Expand only reads, through the same lookup. Lookups
 * scan the list from the front.
 */
#include "envutil/envutil.hpp"

#include "common/text.hpp"

namespace quilloven::envutil {
namespace {

std::string_view KeyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Joins the folders with ":", each stripped of ":" at both ends, empty ones left out.
std::string JoinPath(const std::vector<std::string>& elements) {
    std::string joined;
    for (const auto& element : elements) {
        // Only the ends are stripped: "/x:" gives "/x", while "/a::/b" passes unchanged. Skipping
        // empty folders matters because an empty PATH element means the current folder.
        std::string_view folder = common::TrimRight(common::TrimLeft(element, ":"), ":");
        if (folder.empty()) continue;
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

}  // namespace

Env Env::New(const std::vector<std::string>& entries) {
    Env env;
    for (const auto& entry : entries) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        // These bypass Set: their key would be empty, so "=C:=x" and "=D:=y" would overwrite one
        // another.
        if (equals == 0) {
            env.entries_.push_back(entry);
            continue;
        }
        env.Set(std::string_view(entry).substr(0, equals), std::string_view(entry).substr(equals + 1));
    }
    return env;
}

long Env::Find(std::string_view key) const {
    for (size_t index = 0; index < entries_.size(); ++index) {
        if (KeyOf(entries_[index]) == key) return static_cast<long>(index);
    }
    return -1;
}

std::string Env::Get(std::string_view key) const {
    long index = Find(key);
    if (index < 0) return "";
    const std::string& entry = entries_[index];
    return entry.substr(entry.find('=') + 1);
}

void Env::Set(std::string_view key, std::string_view value) {
    long index = Find(key);
    if (index >= 0) {
        std::string& entry = entries_[index];
        entry.erase(entry.find('=') + 1);
        entry += value;
        return;
    }
    std::string entry(key);
    entry += '=';
    entry += value;
    entries_.push_back(std::move(entry));
}

void Env::PrependPath(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    std::vector<std::string> elements = folders;
    // The old PATH joins as a single element; when unset it is "" and JoinPath leaves it out.
    elements.push_back(Get("PATH"));
    Set("PATH", JoinPath(elements));
}

void Env::AppendPath(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    std::vector<std::string> elements{Get("PATH")};
    elements.insert(elements.end(), folders.begin(), folders.end());
    Set("PATH", JoinPath(elements));
}

std::string Env::Expand(std::string_view text) const {
    std::string result;
    size_t position = 0;
    while (true) {
        size_t open = text.find('%', position);
        if (open == std::string_view::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view name = text.substr(open + 1, close - open - 1);
        // "%%" is not looked up, since an empty key would match an entry that begins with "=".
        long index = name.empty() ? -1 : Find(name);
        if (index >= 0) {
            result.append(text.substr(position, open - position));
            const std::string& entry = entries_[index];
            result.append(entry, entry.find('=') + 1);
            position = close + 1;
        } else {
            // The closing sign may open the next reference.
            result.append(text.substr(position, close - position));
            // With only HOME=/u set, "%NOPE%HOME%" first yields "%NOPE" and resumes at the second
            // sign, which then opens %HOME%; the result is "%NOPE/u".
            position = close;
        }
    }
    // Also carries an unpaired "%", as in "100%".
    result.append(text.substr(position));
    return result;
}

}  // namespace quilloven::envutil
