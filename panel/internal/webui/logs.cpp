// Read access to the stack's logs: the service logs under the home's "logs"
// folder and each project's own logs. Every log is read from its end within
// a byte budget, so a poll of a log that grows all day costs the same as the
// first one; nothing is cached or followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <charconv>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

constexpr std::uint64_t kFirstChunk = 64 << 10;
constexpr std::uint64_t kLargestChunk = 4 << 20;

std::function<bool(std::string_view)> textFilter(std::string_view contains) {
    if (contains.empty()) return {};
    return [needle = common::ToLower(contains)](std::string_view line) {
        return common::ToLower(line).find(needle) != std::string::npos;
    };
}

// A decimal count; fallback for text that does not parse or is not positive.
std::int64_t lineCount(const Request& request, std::int64_t fallback) {
    std::string text = request.QueryValue("lines");
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
    return value;
}

}  // namespace

namespace {

// The folder with its links resolved, or "" when it cannot be resolved.
std::string resolvedFolder(std::string_view folder) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(folder)), error);
    return error ? std::string() : resolved.string();
}

}  // namespace

common::Result<common::Descriptor> openLogFile(const std::string& path, std::string_view within) {
    // Never through a link at the last step, and never waiting: a named pipe
    // or a device opens at once and is then refused as no regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return common::Descriptor();
        if (errno == ELOOP) return common::Fail(common::Errorf("{} is a link, not a regular file", path));
        return common::Fail(common::LastSystemError("open " + path));
    }
    common::Descriptor owner(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return common::Fail(common::LastSystemError("stat " + path));
    if (!S_ISREG(info.st_mode)) return common::Fail(common::Errorf("{} is not a regular file", path));
    if (!within.empty()) {
        // Where the opened file really is: a linked folder on the way may lead
        // anywhere, so the descriptor's own path is compared.
        std::string root = resolvedFolder(within);
        std::error_code error;
        std::string opened = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).string();
        if (error || root.empty() || !opened.starts_with(root + "/")) {
            return common::Fail(common::Errorf("{} lies outside {}", path, within));
        }
    }
    return owner;
}

common::Result<std::string> tailFileCounted(const std::string& path, std::int64_t lines,
                                            const std::function<bool(std::string_view)>& keep,
                                            std::uint64_t* bytes_read, std::uint64_t budget, std::string_view within) {
    if (bytes_read != nullptr) *bytes_read = 0;
    common::Descriptor owner = TRY(openLogFile(path, within));
    if (owner.Get() < 0) return std::string();
    const int fd = owner.Get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return common::Fail(common::LastSystemError("stat " + path));

    // The file is read backwards in chunks; kept holds the chosen lines
    // newest first; carry is the part of a line whose start has not been
    // read yet (at most kLongestLogLine bytes of it, the front-most ones).
    std::vector<std::string> kept;
    std::string carry;
    std::uint64_t carry_length = 0;  // the line's whole length so far
    bool at_end = true;              // nothing after carry: the file's last piece
    std::uint64_t position = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t read_total = 0;
    std::uint64_t chunk = kFirstChunk;
    std::string buffer;
    bool cut_short = false;
    const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(lines, 0));

    auto emit = [&](std::string line, std::uint64_t length) {
        if (length > kLongestLogLine) {
            line.resize(kLongestLogLine);
            line += kLineCutMarker;
        } else if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!keep || keep(line)) kept.push_back(std::move(line));
    };
    // Puts bytes in front of carry, keeping its first kLongestLogLine bytes.
    auto prepend = [&](std::string_view piece) {
        carry_length += piece.size();
        if (piece.size() >= kLongestLogLine) {
            carry.assign(piece.substr(0, kLongestLogLine));
            return;
        }
        std::size_t room = kLongestLogLine - piece.size();
        if (carry.size() > room) carry.resize(room);
        carry.insert(0, piece);
    };

    while (position > 0 && read_total < budget && kept.size() < wanted) {
        std::uint64_t size = std::min({chunk, position, budget - read_total});
        position -= size;
        buffer.resize(size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(position + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return common::Fail(common::LastSystemError("read " + path));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < size) {
            // Cut short while it was read: what was chosen so far stands.
            cut_short = true;
            break;
        }
        read_total += size;
        chunk = std::min(chunk * 2, kLargestChunk);

        std::string_view data(buffer);
        std::size_t end = data.size();
        while (kept.size() < wanted) {
            std::size_t newline = end == 0 ? std::string_view::npos : data.rfind('\n', end - 1);
            if (newline == std::string_view::npos) break;
            prepend(data.substr(newline + 1, end - newline - 1));
            // The empty piece after a final line feed is not a line.
            if (!(at_end && carry_length == 0)) emit(std::move(carry), carry_length);
            carry.clear();
            carry_length = 0;
            at_end = false;
            end = newline;
        }
        if (kept.size() >= wanted) break;
        prepend(data.substr(0, end));
    }
    // At the file's start the carried piece is its first line; elsewhere it
    // may be the end of a line cut by the budget, and is left out.
    if (position == 0 && !cut_short && kept.size() < wanted && !(at_end && carry_length == 0)) emit(std::move(carry), carry_length);
    if (bytes_read != nullptr) *bytes_read = read_total;

    std::reverse(kept.begin(), kept.end());
    return common::Join(kept, "\n");
}

common::Result<std::string> tailFile(const std::string& path, int lines,
                                     const std::function<bool(std::string_view)>& keep) {
    return tailFileCounted(path, lines, keep);
}

bool mcpLogVisible(const manifest::Manifest& manifest) {
    return settings::Load(manifest).MCPEnabled || common::Exists(paths::LogFile(manifest.Path(), "mcp"));
}

std::vector<std::string> LogNames(const manifest::Manifest& manifest) {
    std::vector<std::string> names{"caddy", "mariadb", "mailpit", "redis"};
    std::set<std::string> seen;
    for (const auto& name : manifest.SortedNames()) {
        const std::string& php = manifest.projects.at(name).php;
        if (seen.insert(php).second) names.push_back("php-" + php);
    }
    if (mcpLogVisible(manifest)) names.push_back("mcp");
    return names;
}

common::Result<std::string> TailLogMatching(const manifest::Manifest& manifest, std::string_view name,
                                            std::int64_t lines, std::string_view contains) {
    auto names = LogNames(manifest);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return common::Fail(common::Errorf("unknown log {}", common::Quote(name)));
    }
    return tailFileCounted(paths::LogFile(manifest.Path(), name), lines, textFilter(contains));
}

common::Result<common::Json> ProjectLogSources(const manifest::Manifest& manifest, std::string_view project) {
    auto it = manifest.projects.find(std::string(project));
    if (it == manifest.projects.end()) return common::Fail(common::Errorf("no project named {}", common::Quote(project)));
    auto row = [](std::string_view id, std::string_view label, const std::string& path) {
        struct stat info {};
        bool available = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        return common::Json{{"id", id}, {"label", label}, {"path", path}, {"available", available}};
    };
    common::Json sources = common::Json::array();
    sources.push_back(row("php", "PHP errors", paths::SitePHPErrorLog(manifest.Path(), project)));
    sources.push_back(row("requests", "Requests", paths::SiteAccessLog(manifest.Path(), project)));
    std::string root = projectRoot(manifest, it->second);
    std::string debug = common::path::Join(root, "wp-content", "debug.log");
    if (common::Exists(debug) || common::IsRegularFile(common::path::Join(root, "wp-config.php")) ||
        common::IsRegularFile(common::path::Join(root, "wp-load.php"))) {
        sources.push_back(row("debug", "debug.log", debug));
    }
    return sources;
}

common::Result<std::string> tailProjectLogMatching(const manifest::Manifest& manifest, std::string_view project,
                                                   std::string_view source, std::int64_t lines,
                                                   std::string_view contains) {
    common::Json sources = TRY(ProjectLogSources(manifest, project));
    std::vector<std::string> ids;
    for (const auto& row : sources) {
        if (row["id"] == source) {
            // A file of the project's own folder is read only where it really
            // lies inside that folder (a cloned repository may hold links).
            std::string within;
            if (source == "debug") within = projectRoot(manifest, manifest.projects.at(std::string(project)));
            return tailFileCounted(row["path"].get<std::string>(), lines, textFilter(contains), nullptr, kLogBudget,
                                   within);
        }
        ids.push_back(row["id"].get<std::string>());
    }
    return common::Fail(common::Errorf("project {} has no {} log \u2014 it has {}", common::Quote(project),
                                       common::Quote(source), common::Join(ids, ", ")));
}

Response handleLogs(Server& server, const Request& request) {
    auto manifest = server.loadManifest();
    if (!manifest) return writeError(manifest.error());
    auto content = TailLogMatching(*manifest, request.QueryValue("name"), lineCount(request, 200), "");
    if (!content) return writeError(content.error());
    return writeJSON(common::Json{{"content", *content}});
}

Response handleProjectLogs(Server& server, const Request& request) {
    auto manifest = server.loadManifest();
    if (!manifest) return writeError(manifest.error());
    std::string project = request.QueryValue("name");
    auto sources = ProjectLogSources(*manifest, project);
    if (!sources) return writeError(sources.error());
    common::Json answer{{"sources", *sources}};
    std::string source = request.QueryValue("source");
    if (!source.empty()) {
        auto content = tailProjectLogMatching(*manifest, project, source, std::min<std::int64_t>(lineCount(request, 1000), 5000), "");
        if (!content) return writeError(content.error());
        answer["content"] = *content;
    }
    return writeJSON(answer);
}

}  // namespace tamberlode::webui
