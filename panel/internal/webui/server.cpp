// The handler around the route table: the cross-origin guard, body caps, the
// reply helpers and the manifest loader every handler starts with.
#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "webui/api.hpp"
#include "webui/routes.hpp"

namespace tamberlode::webui {

namespace {

bool IsControl(char character) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    auto byte = static_cast<unsigned char>(character);
    return byte < 0x20 || byte == 0x7f;
}

// True for an empty text as well, so an origin with no port, or with a bare colon after the host,
// passes the port check.
bool IsDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char character) { return character >= '0' && character <= '9'; });
}

// Judges one character at a time: a percent sign is accepted as it stands and escapes are not
// decoded.
bool IsHostCharacter(char character) {
    if ((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') || IsDigits({&character, 1})) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=%").find(character) != std::string_view::npos ||
           static_cast<unsigned char>(character) >= 0x80;
}

// The host part ("host:port" as written) of an origin URL; nothing when the
// text is not a URL. A text without "//" (such as "null") has an empty host.
std::optional<std::string> OriginHost(std::string_view origin) {
    if (std::any_of(origin.begin(), origin.end(), IsControl)) return std::nullopt;
    auto colon = origin.find(':');
    auto slash = origin.find('/');
    if (colon == 0) return std::nullopt;  // missing scheme
    std::string_view rest = origin;
    // A colon ends a scheme only if it comes before the first slash. In "//host:80" it belongs to
    // the port, and the text is kept whole.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = origin.substr(0, colon);
        // front() is valid because a colon at position 0 has already returned.
        bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char character) {
                         return std::isalnum(static_cast<unsigned char>(character)) || character == '+' ||
                                character == '-' || character == '.';
                     });
        if (!valid) return std::nullopt;
        rest = origin.substr(colon + 1);
    }
    if (!rest.starts_with("//")) return std::string();
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so its brackets decide where the port begins:
    // "[::1]:47000" gives host "::1" and port "47000".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && (after.front() != ':')) return std::nullopt;
        port = after.empty() ? after : after.substr(1);
        host = authority.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char character) {
                return std::isxdigit(static_cast<unsigned char>(character)) || character == ':' || character == '.' ||
                       character == '%';
            })) {
            return std::nullopt;
        }
    } else {
        if (auto last = authority.rfind(':'); last != std::string_view::npos) {
            host = authority.substr(0, last);
            port = authority.substr(last + 1);
        }
        if (!std::all_of(host.begin(), host.end(), IsHostCharacter)) return std::nullopt;
    }
    if (!IsDigits(port)) return std::nullopt;
    // Host and port were split only to check them. The result keeps brackets and port, the form in
    // which a Host header writes them.
    return std::string(authority);
}

// Refuses a changing request sent by a page of another origin.
std::optional<Response> CrossOriginRefusal(const Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return std::nullopt;
    std::string origin = request.Header("Origin");
    // Requests without an Origin header pass; the guard judges only those that name one.
    if (origin.empty()) return std::nullopt;
    auto host = OriginHost(origin);
    // A plain text comparison, so the port counts: an origin on 47001 does not match a Host on
    // 47000. An origin that could not be parsed is refused too.
    if (host && *host == request.Header("Host")) return std::nullopt;
    return Response::Error(403, "cross-origin request rejected");
}

// The origin check comes first, so a refused request never reaches the handler. Exceptions become
// a JSON 500, but only those thrown before the handler returns: a response's stream function runs
// later, outside this try.
Response Guarded(Server& server, RouteHandler handler, const Request& request) {
    if (auto refused = CrossOriginRefusal(request)) return *refused;
    try {
        return handler(server, request);
    } catch (const std::exception& failure) {
        return writeError(fmt::format("internal error: {}", failure.what()));
    } catch (...) {
        return writeError("internal error: unknown failure");
    }
}

}  // namespace

// The handlers capture this, so the Server must outlive the router. A given outer wraps the
// guarded handler and thus runs before the origin check, deciding itself whether to call inner.
common::http::Router Server::Handler(Outer outer) {
    common::http::Router router;
    for (const Route& route : routeTable()) {
        std::string_view pattern = route.pattern;
        // The prefix is four characters long with its space; without it the router gets a bare
        // path, which takes every method.
        if (pattern.starts_with("any ")) pattern.remove_prefix(4);
        common::http::Handler inner = [this, handler = route.handler](const Request& request) {
            return Guarded(*this, handler, request);
        };
        common::http::Handler served = inner;
        // Captured by value, because inner is a local of this loop pass and the router keeps the
        // function beyond it.
        if (outer) served = [outer, inner](const Request& request) { return outer(request, inner); };
        // The refusal is built once per route, and the router sends it without calling the
        // handler, so neither outer nor the guard sees an oversized body.
        common::http::RouteOptions options{.max_body = route.cap.bytes,
                                           .truncate_body = route.cap.truncate,
                                           .too_large = writeError("http: request body too large", 413)};
        router.Handle(pattern, std::move(served), std::move(options));
    }
    return router;
}

common::Result<manifest::Manifest> Server::loadManifest() const { return manifest::LoadOrInit(ManifestPath); }

// Hands out a shared, read-only manifest, where loadManifest gives each caller a value of its own
// to change.
common::Result<std::shared_ptr<const manifest::Manifest>> Server::keptManifest() const {
    return manifest::LoadKept(ManifestPath);
}

common::Result<std::string> Server::manifestPath() const {
    // A failed load returns from here with its error; the path then comes from the loaded
    // manifest, not from ManifestPath.
    auto loaded = TRY(loadManifest());
    return loaded.Path();
}

// ---- replies ----

Response writeJSON(const common::Json& value, int status) {
    return Response::JSON(status, common::DumpJson(value) + "\n");
}

Response writeError(std::string_view text, int status) {
    common::Json body = common::Json::object();
    body["error"] = std::string(text);
    return writeJSON(body, status);
}

Response writeError(const common::Error& error, int status) { return writeError(error.Message(), status); }

Progress actionResult::progress() {
    // The callback writes into this very object, so the result has to stay alive and in place
    // while an action may still report.
    return [this](std::string_view line) { steps.emplace_back(line); };
}

common::Json ToJson(const actionResult& result) {
    common::Json out = common::Json::object();
    // An empty list is sent as null, so clients have to accept null as well as an array.
    out["steps"] = result.steps.empty() ? common::Json(nullptr) : common::Json(result.steps);
    if (!result.error.empty()) out["error"] = result.error;
    return out;
}

Response writeAction(const actionResult& result) { return writeJSON(ToJson(result)); }

// A failing action keeps the steps it reported up to then; its error is added to the same result.
actionResult runAction(const std::function<common::Status(const Progress&)>& action) {
    actionResult result;
    auto done = action(result.progress());
    if (!done) result.error = done.error().Message();
    return result;
}

namespace {

// The parser's message quotes the token it was reading ("last read: '…'"),
// which for an unterminated string is the rest of the body: only its first
// bytes are kept, cut on a character boundary.
std::string clipLastRead(std::string message) {
    constexpr std::string_view kLastRead = "last read: '";
    constexpr std::size_t kKept = 32;
    const std::size_t start = message.find(kLastRead);
    if (start == std::string::npos) return message;
    const std::size_t token = start + kLastRead.size();
    // Searched from the back, since the token may itself contain single quotes.
    const std::size_t end = message.rfind('\'');
    if (end == std::string::npos || end < token || end - token <= kKept) return message;
    std::size_t cut = token + kKept;
    while (cut > token && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    // Replaces only up to the closing quote, which stays. With 2000 letters after an opening
    // double quote, that quote, 31 letters and the ellipsis remain.
    message.replace(cut, end - cut, "\u2026");
    return message;
}

}  // namespace

// Counts the nesting over the raw bytes before the parser sees the body. The scan checks nothing
// else: mismatched or stray brackets are left for the parser to reject.
common::Result<common::Json> decodeRequest(const Request& request) {
    constexpr int kMaxDepth = 64;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char character : request.body) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets after it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                in_string = false;
            }
            continue;
        }
        if (character == '"') {
            in_string = true;
        } else if (character == '{' || character == '[') {
            // Counts first and compares afterwards: the 64th open bracket passes, the 65th fails.
            if (++depth > kMaxDepth) return common::Fail(common::Error("decoding request: nesting deeper than 64 levels"));
        } else if (character == '}' || character == ']') {
            --depth;
        }
    }
    auto parsed = common::ParseJson(request.body);
    if (!parsed) return common::Fail(common::Error("decoding request: " + clipLastRead(parsed.error().Message())));
    return parsed;
}

}  // namespace tamberlode::webui
