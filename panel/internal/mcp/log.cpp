// The activity log: masking, clipping, appending and rotation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "mcp/mcp.hpp"

namespace tamberlode::mcp {

namespace {

// Every append and rotation of the process.
std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}

const RE2& flagPattern() {
    // The group runs through the first "=", as the name part admits none. ".+" asks for at least
    // one character of value, so "--token=" does not match and comes back unchanged.
    static const RE2 pattern("(?i)^(--?[a-z0-9_-]*(?:pass|secret|token|apikey|api_key)[a-z0-9_-]*=).+$");
    return pattern;
}

std::string maskFlag(const std::string& text) {
    std::string flag;
    if (RE2::FullMatch(text, flagPattern(), &flag)) return flag + std::string(kMask);
    return text;
}

}  // namespace

std::string clip(std::string_view text, std::size_t n) {
    // The cut is by bytes and may split a UTF-8 character; the dumps in Write turn the broken
    // piece into U+FFFD. The note comes on top of n bytes.
    if (text.size() <= n) return std::string(text);
    return fmt::format("{}\u2026 ({} more bytes)", text.substr(0, n), text.size() - n);
}

void appendMember(Json& object, const std::string& name, Json value) {
    // An object here is a vector of pairs underneath, and appending to that base skips the key
    // search. get_ptr gives null for any other kind of value, so the caller must pass an object.
    auto& members = static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
    members.emplace_back(name, std::move(value));
}

std::string clipMiddle(std::string_view text, std::size_t head, std::size_t tail) {
    // Below this much more, the note would be longer than what it replaces.
    constexpr std::size_t kSlack = 64;
    if (text.size() <= head + tail + kSlack) return std::string(text);
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // The left cut moves back and the right cut forward, so neither part exceeds what was asked
    // for. A tail of 0 puts start at the end, where its loop reads nothing.
    std::size_t end = head;
    while (end > 0 && continuation(end)) --end;
    std::size_t start = text.size() - tail;
    while (start < text.size() && continuation(start)) ++start;
    return fmt::format("{}\u2026 ({} bytes left out) \u2026{}", text.substr(0, end), start - end, text.substr(start));
}

bool secretKey(std::string_view key) {
    if (key.empty()) return false;
    std::string lower = common::ToLower(key);
    for (std::string_view word : {"pass", "secret", "token", "apikey", "api_key"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

Json redactValue(std::string_view key, const Json& value) {
    // The key is tested before the type, so a secret object or array becomes one mask and none of
    // its members are visited.
    if (secretKey(key)) return std::string(kMask);
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) appendMember(out, name, redactValue(name, member));
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(redactValue("", element));
        return out;
    }
    if (value.is_string()) return clip(maskFlag(value.get<std::string>()), 300);
    return value;
}

std::optional<Json> redactArgs(std::string_view raw) {
    if (raw.empty() || raw == "null" || raw == "{}") return std::nullopt;
    // redactValue recurses once per level, so depth is checked before parsing. Text that is too
    // deep or does not parse is shown as a plain string instead.
    if (NestingWithin(raw, kMaxDepth)) {
        auto parsed = common::ParseJson(raw);
        if (parsed) return redactValue("", *parsed);
    }
    return Json(clip(raw, 500));
}

std::vector<std::string> maskSecretArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args) out.push_back(maskFlag(arg));
    return out;
}

std::string compactDuration(std::chrono::milliseconds duration) { return common::FormatDuration(duration); }

ActivityLog::ActivityLog(std::string path) : path_(std::move(path)) {}

void ActivityLog::Write(std::string_view level, std::string_view logger, std::string_view msg,
                        const Json& extras) const {
    // nlohmann::json keeps object keys sorted, as the lines want them.
    nlohmann::json line = nlohmann::json::object();
    if (extras.is_object()) {
        for (const auto& [key, value] : extras.items()) {
            // The extras keep their own order while the line sorts, so each value crosses over as
            // text. Replacing bad UTF-8 in the dump is what lets the parse below accept it.
            std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
            // One that could never fit is clipped here already, without
            // being read back.
            if (text.size() > kMaxLogLine) {
                line[key] = clip(value.is_string() ? value.get<std::string>() : text, kMaxLogLine / 4);
            } else {
                line[key] = nlohmann::json::parse(text);
            }
        }
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    line["level"] = std::string(level);
    line["ts"] = static_cast<double>(now) / 1000.0;
    line["logger"] = std::string(logger);
    line["msg"] = std::string(msg);
    // Bytes that are not UTF-8 (a client's header) become U+FFFD rather
    // than losing the line.
    auto encode = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string text;
    try {
        text = encode(line);
        // A line over the limit gives way from its largest extra down: each
        // becomes the start of its own JSON text, clipped, until it fits.
        for (int round = 0; text.size() > kMaxLogLine && round < 64; ++round) {
            std::string largest;
            std::size_t largest_size = 0;
            for (const auto& [key, value] : line.items()) {
                if (key == "level" || key == "ts" || key == "logger" || key == "msg") continue;
                std::size_t size = encode(value).size();
                if (size > largest_size) {
                    largest = key;
                    largest_size = size;
                }
            }
            // With no extra above 64 bytes left, clipping them gains next to nothing, so the
            // message itself gives way, once.
            if (largest_size <= 64) {
                line["msg"] = clip(line["msg"].get<std::string>(), kMaxLogLine / 2);
                text = encode(line);
                break;
            }
            // Each keeps at most a quarter of the line, so that several
            // large ones all show how they began.
            nlohmann::json& value = line[largest];
            std::string shown = value.is_string() ? value.get<std::string>() : encode(value);
            std::size_t excess = text.size() - kMaxLogLine;
            // In a line of 17000 bytes the excess is 616, so a largest extra of 4000 gets 4000 -
            // 616 - 64 = 3320; the 64 leave room for the note. One of 5000 gets 4096, and one no
            // larger than the excess plus 64 keeps only its note.
            std::size_t target = largest_size > kMaxLogLine / 4 ? kMaxLogLine / 4
                                 : largest_size > excess + 64  ? largest_size - excess - 64
                                                               : 0;
            // Bytes of the text to keep for that many in the line, where
            // escapes make some bytes longer.
            std::size_t written = encode(nlohmann::json(shown)).size();
            // For 5000 quote marks, written is 10002 with escapes and outer quotes; a target of
            // 4096 keeps 5000 * 4096 / 10002 = 2047 of them, which is 4094 bytes once escaped.
            value = clip(shown, written == 0 ? 0 : shown.size() * target / written);
            text = encode(line);
        }
    } catch (const std::exception&) {
        return;
    }
    text += '\n';
    std::lock_guard lock(logMutex());
    auto made = common::MkdirPrivate(std::string(common::path::Dir(path_)));
    if (!made) {
        std::fprintf(stderr, "mcp log: %s\n", made.error().Message().c_str());
        return;
    }
    // Opened anew for each line: after Rotate renames the file, the next line starts a fresh one
    // instead of following the old file.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "mcp log: %s\n", common::LastSystemError("open " + path_).Message().c_str());
        return;
    }
    // The mode given to open applies only to a file it creates; this narrows one that already
    // existed with wider permissions.
    common::CloseToOthers(fd);
    (void)common::WriteAll(fd, text);
    ::close(fd);
}

void ActivityLog::Rotate(std::uint64_t limit) const {
    // Under the same lock as Write, the rename cannot fall between another thread's open and its
    // write.
    std::lock_guard lock(logMutex());
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return;
    // A file of exactly limit bytes stays. The rename replaces an earlier ".1", so one old
    // generation is kept at most.
    if (static_cast<std::uint64_t>(info.st_size) <= limit) return;
    ::rename(path_.c_str(), (path_ + ".1").c_str());
}

bool RefusalLimiter::Admit(std::string_view reason, std::uint64_t& suppressed,
                           std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(reason);
    if (it == slots_.end()) it = slots_.emplace(std::string(reason), Slot{}).first;
    Slot& slot = it->second;
    // used marks a slot that has admitted before, so the first refusal of a reason passes whatever
    // now is. A dropped one leaves last alone, so a steady stream still gets a line each second,
    // and suppressed is not written.
    if (slot.used && now - slot.last < std::chrono::seconds(1)) {
        ++slot.dropped;
        return false;
    }
    slot.used = true;
    slot.last = now;
    suppressed = slot.dropped;
    slot.dropped = 0;
    return true;
}

}  // namespace tamberlode::mcp
