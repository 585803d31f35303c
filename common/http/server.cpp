/*
 * Routes HTTP requests to handlers and serves them on a loopback address, plain or over TLS, with
 * Boost.Asio and Beast. Router picks the most specific route; the file helpers build finished
 * answers. On the io thread a connection passes through Accept, OnAccept, Admit, Begin, ReadHead
 * and OnHead; ServeRequest then runs on a worker thread, and AfterRequest returns to the io thread
 * to wait for the next request or finish. The mutex in State guards phases, session lists and
 * counters. Shutdown closes waiting connections, lets requests end and joins the threads.
 */
#include "common/http/server.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/self.hpp"
#include "common/text.hpp"

namespace common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- values

namespace {

// The first field of that name wins when there are several. An absent header and an empty one both
// give an empty string, so callers cannot tell them apart.
std::string FindHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) return value;
    }
    return {};
}

// Gives 0 to 15 for a digit of either case and -1 for anything else, which lets PercentDecode tell
// a broken escape from a zero. For 'c' the result is 'c' - 'a' + 10 = 12.
int HexValue(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// In a query a plus sign stands for a space, in a path for itself, so only query parts come
// through here. The swap precedes the decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". The
// other order would turn the escaped plus into a space as well.
std::string DecodeQueryPart(std::string_view text) {
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return PercentDecode(plus_as_space);
}

// Cuts at the first question mark. The path is decoded, the query stays raw: decoding it before it
// is split at '&' and '=' would let an escaped separator act as a real one. "/a%20b?x=1%262" gives
// the path "/a b" and the query "x=1%262".
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
    auto question = target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole target.
    path = PercentDecode(target.substr(0, question));
    query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

}  // namespace

// Turns each well-formed %XX into one byte and copies everything else unchanged, so "%zz" or a
// final "%4" is kept, not rejected. "%41" is 4 * 16 + 1 = 65, the letter A. The result can hold
// any byte, even a NUL, which FileServer tests for.
std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        // Both digits must lie inside the text: in a text of three characters an escape at index 0
        // passes, since 0 + 2 < 3, and a percent sign at index 1 is copied as it is.
        if (text[index] == '%' && index + 2 < text.size()) {
            int high = HexValue(text[index + 1]);
            int low = HexValue(text[index + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Steps over the two digits, while the loop's own increment steps over the percent
                // sign. Output is never decoded again, so "%2541" becomes "%41".
                index += 2;
                continue;
            }
        }
        out.push_back(text[index]);
    }
    return out;
}

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name); }

// The names are those in the matched pattern. A name the pattern lacks gives an empty string, as
// does a {name...} part that captured nothing.
std::string Request::Param(std::string_view name) const {
    auto found = params.find(std::string(name));
    return found == params.end() ? std::string() : found->second;
}

// Takes the first pair whose decoded key matches: "x=1&x=2" gives "1" for x. A key without an
// equals sign and a missing key both give an empty string; HasQuery tells these two apart.
std::string Request::QueryValue(std::string_view key) const {
    for (const auto& pair : Split(query, '&')) {
        auto equals = pair.find('=');
        if (DecodeQueryPart(std::string_view(pair).substr(0, equals)) != key) continue;
        return equals == std::string::npos ? std::string() : DecodeQueryPart(std::string_view(pair).substr(equals + 1));
    }
    return {};
}

bool Request::HasQuery(std::string_view key) const {
    for (const auto& pair : Split(query, '&')) {
        if (DecodeQueryPart(std::string_view(pair).substr(0, pair.find('='))) == key) return true;
    }
    return false;
}

// Builds a request without a connection, which Router::Serve can then answer directly. The target
// is split and decoded as for a request from the network; headers and params stay empty, and the
// peer is given as loopback.
Request Request::Make(std::string_view method, std::string_view target, std::string body) {
    Request request;
    request.method = std::string(method);
    request.target = std::string(target);
    SplitTarget(target, request.path, request.query);
    request.body = std::move(body);
    request.remote_address = "127.0.0.1";
    return request;
}

std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

// Removes each field of that name, whatever its case, before adding the new one, so exactly one
// remains. The field moves to the end of the list.
void Response::SetHeader(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& header) { return EqualFold(header.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

// Error answers are made here too. The nosniff header tells browsers to keep to text/plain, so
// text that repeats part of a request is not taken for HTML.
Response Response::Text(int status, std::string text) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    response.body = std::move(text);
    return response;
}

Response Response::Error(int status, std::string_view text) { return Text(status, std::string(text) + "\n"); }

Response Response::JSON(int status, std::string body) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

// ---------------------------------------------------------------- router

namespace {

enum class SegmentKind { Literal, Parameter };
// What may follow the listed segments: nothing for Exact; at least one more segment, possibly an
// empty one, for Prefix ("/a/"); whatever remains, captured under a name, for Rest
// ("/a/{name...}").
enum class Ending { Exact, Prefix, Rest };

struct Segment {
    SegmentKind kind = SegmentKind::Literal;
    std::string text;  // the literal, or the parameter's name
};

// "GET /a/{id}/" is held as the method GET, the literal a, the parameter id and the ending Prefix.
struct ParsedPattern {
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    Ending ending = Ending::Exact;
    std::string rest_name;  // for Ending::Rest
};

// Reads an optional method, a space and a path. It throws std::invalid_argument when the path has
// no leading slash or {name...} is not at the end, so a mistaken route shows when it is registered
// and not when a request comes.
ParsedPattern ParsePattern(std::string_view pattern) {
    ParsedPattern parsed;
    auto space = pattern.find(' ');
    if (space != std::string_view::npos) {
        parsed.method = std::string(pattern.substr(0, space));
        pattern = TrimSpace(pattern.substr(space + 1));
    }
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /: " + std::string(pattern));
    auto parts = Split(pattern.substr(1), '/');
    // "/a/" splits into {"a", ""}: the empty last part means "and below".
    for (size_t index = 0; index < parts.size(); ++index) {
        const std::string& part = parts[index];
        bool last = index + 1 == parts.size();
        if (last && part.empty()) {
            parsed.ending = Ending::Prefix;
            break;
        }
        // A final {$} stands for the empty segment behind the last slash. "/a/{$}" therefore holds
        // the literals a and "", and with the ending left at Exact it matches "/a/" but not
        // "/a/b".
        if (last && part == "{$}") {
            parsed.segments.push_back({SegmentKind::Literal, ""});
            break;
        }
        // Braces need at least one character between them to count as a parameter; "{}" is kept as
        // literal text.
        if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
            std::string name = part.substr(1, part.size() - 2);
            if (name.ends_with("...")) {
                if (!last) throw std::invalid_argument("{name...} must end the pattern");
                parsed.ending = Ending::Rest;
                parsed.rest_name = name.substr(0, name.size() - 3);
                break;
            }
            parsed.segments.push_back({SegmentKind::Parameter, name});
            continue;
        }
        parsed.segments.push_back({SegmentKind::Literal, part});
    }
    return parsed;
}

// A GET route also answers HEAD, for which ServeRequest leaves the body out. Methods are compared
// exactly, case included.
bool MethodMatches(const std::string& pattern_method, std::string_view method) {
    if (pattern_method.empty() || pattern_method == method) return true;
    return pattern_method == "GET" && method == "HEAD";
}

// Matches the path's segments; fills params on success.
bool PathMatches(const ParsedPattern& pattern, const std::vector<std::string>& path, std::map<std::string, std::string>& params) {
    // Besides ruling out short paths, this makes path[index] in the loop below valid for each
    // pattern segment.
    if (path.size() < pattern.segments.size()) return false;
    if (pattern.ending == Ending::Exact && path.size() != pattern.segments.size()) return false;
    if (pattern.ending == Ending::Rest && path.size() < pattern.segments.size()) return false;
    // Captures are collected apart and handed over only on success, so a route that fails halfway
    // leaves the caller's map as it was.
    std::map<std::string, std::string> found;
    for (size_t index = 0; index < pattern.segments.size(); ++index) {
        const Segment& segment = pattern.segments[index];
        if (segment.kind == SegmentKind::Literal) {
            if (segment.text != path[index]) return false;
        } else {
            // A parameter needs at least one character: "/a/" does not match "/a/{id}".
            if (path[index].empty()) return false;
            found[segment.text] = path[index];
        }
    }
    if (pattern.ending == Ending::Prefix && path.size() == pattern.segments.size()) {
        // "/a/" needs the slash: the path "/a" has no segment after "a".
        return false;
    }
    if (pattern.ending == Ending::Rest) {
        // For "/f/{p...}" the path "/f/a/b" has the segments f, a and b. The one that the pattern
        // lists is skipped, and p becomes "a/b".
        std::vector<std::string> rest(path.begin() + static_cast<std::ptrdiff_t>(pattern.segments.size()), path.end());
        found[pattern.rest_name] = Join(rest, "/");
    }
    params = std::move(found);
    return true;
}

// Positive when left is more specific than right (both match one path).
int CompareSpecificity(const ParsedPattern& left, const ParsedPattern& right) {
    // The first position where a literal meets a parameter decides. For the path "/a/b" the route
    // "/a/{id}" beats "/{x}/b", because it has the literal at the first segment.
    size_t common_length = std::min(left.segments.size(), right.segments.size());
    for (size_t index = 0; index < common_length; ++index) {
        auto left_kind = left.segments[index].kind;
        auto right_kind = right.segments[index].kind;
        if (left_kind != right_kind) return left_kind == SegmentKind::Literal ? 1 : -1;
    }
    // With the same kinds so far, the longer pattern wins: for "/a/b/c" the route "/a/b/" beats
    // "/a/".
    if (left.segments.size() != right.segments.size()) return left.segments.size() > right.segments.size() ? 1 : -1;
    auto rank = [](Ending ending) { return ending == Ending::Exact ? 2 : ending == Ending::Prefix ? 1 : 0; };
    if (rank(left.ending) != rank(right.ending)) return rank(left.ending) - rank(right.ending);
    // A route for one method beats a route for all of them. A complete tie gives 0, and since Find
    // replaces its choice only on a positive result, the route earlier in the list stays.
    if (left.method.empty() != right.method.empty()) return left.method.empty() ? -1 : 1;
    return 0;
}

// Drops the leading slash just as ParsePattern does, so pattern and path split alike. "/a/b/"
// gives a, b and an empty last segment, the one that Prefix routes and {$} look for.
std::vector<std::string> PathSegments(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return Split(path, '/');
}

// The cleaned form of a request path, keeping a trailing slash.
std::string CleanRequestPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string cleaned = common::path::Clean(path.front() == '/' ? std::string(path) : "/" + std::string(path));
    // "/a/" and "/a" can select different routes, so a trailing slash must survive the cleaning.
    // The root already ends in one and gets no second.
    if (path.size() > 1 && path.back() == '/' && cleaned != "/") cleaned += '/';
    return cleaned;
}

}  // namespace

// One registered pattern. Handle fills handler and options, Upgrade fills upgrade, and Find tells
// the two kinds of route apart by which of them is set. text is the pattern as written and serves
// as the key when a route is replaced.
struct Router::Route {
    std::string text;
    ParsedPattern pattern;
    Handler handler;
    UpgradeHandler upgrade;
    RouteOptions options;
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Registering the same pattern text again replaces the earlier route. The pattern is parsed before
// anything is erased, so a throw from ParsePattern leaves the table unchanged. Texts are compared
// as written: "/a/{x}" and "/a/{y}" are two routes.
void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
    auto route = std::make_unique<Route>();
    route->text = std::string(pattern);
    route->pattern = ParsePattern(pattern);
    route->handler = std::move(handler);
    route->options = options;
    std::erase_if(routes_, [&](const auto& existing) { return existing->text == route->text; });
    routes_.push_back(std::move(route));
}

// Shares the list and the replacement rule with Handle, so an upgrade route takes the place of an
// ordinary one with the same pattern text. Its options keep their defaults.
void Router::Upgrade(std::string_view pattern, UpgradeHandler handler) {
    auto route = std::make_unique<Route>();
    route->text = std::string(pattern);
    route->pattern = ParsePattern(pattern);
    route->upgrade = std::move(handler);
    std::erase_if(routes_, [&](const auto& existing) { return existing->text == route->text; });
    routes_.push_back(std::move(route));
}

// There is one gate for the whole router, and a second call replaces the first. It is asked only
// after a route has been found, so unknown paths and wrong methods are answered without it.
void Router::Admit(Gate gate) { gate_ = std::move(gate); }

// An empty result lets the request pass. Both callers fill params beforehand, so the gate can
// decide by captured values too.
std::optional<Response> Router::Refusal(const Request& request) const {
    if (!gate_) return std::nullopt;
    return gate_(request);
}

// Looks at each route and keeps the most specific one that fits path and method. Routes that fit
// the path alone contribute their method to the Allow list, which is used only if no route fits
// both. The pointers in the result lead into the chosen route, so they hold only as long as the
// router keeps it.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
    Match match;
    auto segments = PathSegments(path);
    const Route* best = nullptr;
    // A set lists each method once and in sorted order: a GET and a POST route on one path give
    // "GET, HEAD, POST".
    std::set<std::string> allowed;
    bool any_method = false;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!PathMatches(route->pattern, segments, params)) continue;
        if (!MethodMatches(route->pattern.method, method)) {
            allowed.insert(route->pattern.method);
            if (route->pattern.method == "GET") allowed.insert("HEAD");
            continue;
        }
        any_method = true;
        if (best == nullptr || CompareSpecificity(route->pattern, best->pattern) > 0) {
            best = route.get();
            match.params = std::move(params);
        }
    }
    if (best != nullptr) {
        match.status = 200;
        match.handler = best->handler ? &best->handler : nullptr;
        match.upgrade = best->upgrade ? &best->upgrade : nullptr;
        match.max_body = best->options.max_body;
        match.truncate_body = best->options.truncate_body;
        match.too_large = &best->options.too_large;
        return match;
    }
    if (!any_method && !allowed.empty()) {
        match.status = 405;
        match.allow = Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", ");
    }
    return match;
}

namespace {

Response NotFound() { return Response::Error(404, "404 page not found"); }

// A route can bring its own answer for an oversized body; the plain 413 is for those that do not.
Response BodyTooLarge(const Router::Match& match) {
    if (match.too_large != nullptr && match.too_large->has_value()) return **match.too_large;
    return Response::Error(413, "http: request body too large");
}

Response MethodNotAllowed(const std::string& allow) {
    Response response = Response::Error(405, "Method Not Allowed");
    response.SetHeader("Allow", allow);
    return response;
}

// A request path with "." or ".." segments or doubled slashes is sent to its
// cleaned form, so no handler ever sees one.
std::optional<Response> CleanPathRedirect(const Request& request) {
    std::string cleaned = CleanRequestPath(request.path);
    if (cleaned == request.path) return std::nullopt;
    Response response;
    response.status = 301;
    std::string location = cleaned;
    if (!request.query.empty()) location += "?" + request.query;
    response.SetHeader("Location", location);
    return response;
}

}  // namespace

// Routes a request without a socket: path cleaning, lookup, gate, upgrade, body cap, handler.
// ServeRequest keeps the same order for real connections, so a change to one usually concerns the
// other. An exception from the handler reaches the caller here, whereas ServeRequest turns a
// std::exception into a 500.
Response Router::Serve(Request request) const {
    if (auto redirect = CleanPathRedirect(request)) return *redirect;
    Match match = Find(request.method, request.path);
    if (match.status == 405) return MethodNotAllowed(match.allow);
    if (match.status != 200) return NotFound();
    request.params = match.params;
    if (auto refusal = Refusal(request)) return *refusal;
    // An upgrade handler takes over a connection, and here there is none to give it.
    if (match.upgrade) return Response::Error(426, "Upgrade Required");
    // Only the route's own cap counts here; the server-wide one is applied in ServeRequest. With
    // truncate_body and a cap of 10, a body of 25 bytes is cut to its first 10 and still handled.
    if (match.max_body && request.body.size() > *match.max_body) {
        if (!match.truncate_body) return BodyTooLarge(match);
        request.body.resize(*match.max_body);
    }
    request.params = std::move(match.params);
    return (*match.handler)(request);
}

// ---------------------------------------------------------------- static files

namespace {

// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0. HTTP dates need the
// English names, while strftime would follow the process's locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Converts to UTC with gmtime_r, which fills the caller's own struct, so worker threads can format
// dates at the same time. The epoch itself gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[parts.tm_wday], parts.tm_mday, kMonths[parts.tm_mon],
                       parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
    // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
    auto fields = Fields(text);
    // Any other shape gives nullopt: for If-Modified-Since that means no condition, for If-Range
    // that the range is dropped. The weekday is not compared with the date.
    if (fields.size() != 6 || fields[5] != "GMT") return std::nullopt;
    std::tm parts{};
    parts.tm_mday = std::atoi(fields[1].c_str());
    parts.tm_mon = -1;
    for (int month = 0; month < 12; ++month) {
        if (fields[2] == kMonths[month]) parts.tm_mon = month;
    }
    // tm_year counts from 1900, so 1994 is stored as 94.
    parts.tm_year = std::atoi(fields[3].c_str()) - 1900;
    auto clock = Split(fields[4], ':');
    if (parts.tm_mon < 0 || clock.size() != 3 || parts.tm_mday < 1 || parts.tm_mday > 31) return std::nullopt;
    parts.tm_hour = std::atoi(clock[0].c_str());
    parts.tm_min = std::atoi(clock[1].c_str());
    parts.tm_sec = std::atoi(clock[2].c_str());
    // timegm reads the fields as UTC, where mktime would shift them by the local time zone. Its
    // error value -1 is also the second before 1970, which is thus refused as well.
    std::time_t seconds = timegm(&parts);
    if (seconds == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

// The table is built on the first call and only read afterwards; the language makes concurrent
// first calls wait for it. An unknown extension gives an empty string, and ServeContent then goes
// by the content.
std::string ContentTypeByExtension(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".css", "text/css; charset=utf-8"},  {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},             {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},               {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"}, {".otf", "font/otf"},
        {".pdf", "application/pdf"},          {".png", "image/png"},
        {".svg", "image/svg+xml"},            {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
        {".webp", "image/webp"},              {".woff", "font/woff"},
        {".woff2", "font/woff2"},             {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},          {".gz", "application/gzip"},
    };
    auto found = types.find(ToLower(common::path::Ext(name)));
    return found == types.end() ? std::string() : found->second;
}

// Judges by the first 512 bytes at most. HTML openings are tried first and may follow blanks; the
// file signatures must stand at the very start. What is left is plain text if it has no binary
// control bytes and is valid UTF-8, else application/octet-stream.
std::string DetectContentType(std::string_view data) {
    std::string_view head = TrimLeft(data.substr(0, 512), " \t\r\n");
    // Sixteen characters are enough for the longest opening tested, "<!doctype html" with its 14.
    std::string lowered = ToLower(head.substr(0, 16));
    if (lowered.starts_with("<!doctype html") || lowered.starts_with("<html") || lowered.starts_with("<head") ||
        lowered.starts_with("<body")) {
        return "text/html; charset=utf-8";
    }
    if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (data.starts_with("GIF8")) return "image/gif";
    if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (data.starts_with("PK\x03\x04")) return "application/zip";
    if (data.starts_with("\x1f\x8b")) return "application/x-gzip";
    if (data.starts_with("%PDF-")) return "application/pdf";
    std::string_view sample = data.substr(0, 512);
    // Tab, line feed, carriage return, form feed and escape occur in ordinary text, escape for
    // instance in coloured terminal output. Any other byte below 0x20 marks the content as binary.
    bool binary = std::any_of(sample.begin(), sample.end(), [](char character) {
        auto byte = static_cast<unsigned char>(character);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != 0x1b;
    });
    if (!binary && IsValidUTF8(sample)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Answers for content already in memory. If-Modified-Since is tested first and can end in a 304;
// then Range can lead to a 206 or a 416; everything else is a full 200. A modification time at or
// before the epoch counts as unknown: no Last-Modified is sent and no date condition can hold.
Response ServeContent(const Request& request, std::string_view name, std::chrono::system_clock::time_point modified,
                      std::string content) {
    // HTTP dates have whole seconds. With the fraction kept, content changed at 12:00:00.4 would
    // look newer than the 12:00:00 the client was told, and the 304 would never come.
    auto modified_seconds = std::chrono::time_point_cast<std::chrono::seconds>(modified);
    bool has_time = modified.time_since_epoch().count() > 0;
    // Under the HTTP standard If-None-Match takes precedence over If-Modified-Since, so its mere
    // presence turns the date test off. Entity tags themselves are not compared.
    if (has_time && request.Header("If-None-Match").empty() && (request.method == "GET" || request.method == "HEAD")) {
        if (auto since = ParseHTTPDate(request.Header("If-Modified-Since")); since && modified_seconds <= *since) {
            Response response;
            response.status = 304;
            response.SetHeader("Last-Modified", FormatHTTPDate(modified_seconds));
            return response;
        }
    }
    Response response;
    std::string type = ContentTypeByExtension(name);
    response.SetHeader("Content-Type", type.empty() ? DetectContentType(content) : type);
    response.SetHeader("Accept-Ranges", "bytes");
    if (has_time) response.SetHeader("Last-Modified", FormatHTTPDate(modified_seconds));

    std::string range = request.Header("Range");
    bool range_applies = !range.empty() && (request.method == "GET" || request.method == "HEAD");
    if (range_applies) {
        // If-Range asks for the part only if the content has not changed since the given date. A
        // value that is no date, such as an entity tag, drops the range, and the client gets the
        // whole content instead of a piece that may not fit what it has.
        if (auto if_range = request.Header("If-Range"); !if_range.empty()) {
            auto date = ParseHTTPDate(if_range);
            range_applies = has_time && date && modified_seconds <= *date;
        }
    }
    // One range is served as 206; a list of ranges gets the whole content.
    if (range_applies && range.starts_with("bytes=") && range.find(',') == std::string::npos) {
        std::string_view spec = TrimSpace(std::string_view(range).substr(6));
        auto dash = spec.find('-');
        const std::uint64_t size = content.size();
        auto number = [](std::string_view text, std::uint64_t& out) {
            // Nineteen digits stay below 2^64, about 1.8 * 10^19, so stoull cannot overflow and
            // throw. The digit test also rejects signs and blanks.
            if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
            out = std::stoull(std::string(text));
            return true;
        };
        std::uint64_t first = 0, last = 0;
        bool valid = dash != std::string_view::npos;
        // A leading dash asks for the last bytes. With a size of 1000, "-200" gives 800 to 999 and
        // "-5000" gives everything; "-0" is refused, as is any suffix of empty content.
        if (valid && dash == 0) {
            std::uint64_t suffix = 0;
            valid = number(spec.substr(1), suffix) && suffix > 0;
            if (valid) {
                first = suffix >= size ? 0 : size - suffix;
                last = size == 0 ? 0 : size - 1;
                valid = size > 0;
            }
        } else if (valid) {
            valid = number(spec.substr(0, dash), first);
            // "500-" runs to the end, while an end past the content is pulled back: "900-2000" of
            // 1000 bytes becomes 900 to 999.
            if (valid && dash + 1 < spec.size()) {
                valid = number(spec.substr(dash + 1), last) && last >= first;
                if (valid && last >= size) last = size - 1;
            } else {
                // For empty content the subtraction wraps round, but then first < size fails below
                // and the value is never used.
                last = size - 1;
            }
            valid = valid && first < size;
        }
        if (!valid) {
            Response refused = Response::Error(416, "invalid range: failed to overlap");
            // Gives the real size, from which the client can form a range that fits.
            refused.SetHeader("Content-Range", fmt::format("bytes */{}", size));
            return refused;
        }
        response.status = 206;
        response.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
        // Both positions are inclusive, hence the + 1: the range 0-0 is one byte.
        response.body = content.substr(first, last - first + 1);
        return response;
    }
    response.body = std::move(content);
    return response;
}

Response ServeFile(const Request& request, const std::string& path) {
    struct stat info {};
    // Anything but a regular file is a 404 as well. Opening a pipe, for example, could block the
    // thread for as long as nobody writes to it.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return NotFound();
    auto content = ReadFile(path);
    // The file can disappear between stat and the read, so a missing file is checked for a second
    // time here.
    if (!content) return IsNotExist(content.error()) ? NotFound() : Response::Error(500, "500 Internal Server Error");
    auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    return ServeContent(request, path, modified, std::move(*content));
}

// The returned handler owns both strings and does not depend on the caller's. It removes the
// prefix, cleans the rest and joins it to the folder; a path without the prefix is a 404.
Handler FileServer(std::string folder, std::string strip_prefix) {
    return [folder = std::move(folder), strip_prefix = std::move(strip_prefix)](const Request& request) -> Response {
        std::string_view path = request.path;
        if (!strip_prefix.empty()) {
            if (!path.starts_with(strip_prefix)) return NotFound();
            path.remove_prefix(strip_prefix.size());
        }
        // The slash in front makes the path absolute before it is cleaned, so a ".." has no level
        // above the folder to climb to.
        std::string relative = common::path::Clean("/" + std::string(path));
        // stat takes a C string and would stop at a NUL that came from "%00", looking up another
        // name than the one requested.
        if (relative.find('\0') != std::string::npos) return NotFound();
        std::string target = common::path::Join(folder, relative);
        // A folder is answered with its index.html; if it has none, ServeFile gives a 404 and not
        // a listing.
        if (IsDir(target)) target = common::path::Join(target, "index.html");
        return ServeFile(request, target);
    };
}

// ---------------------------------------------------------------- server
//
// One io thread accepts connections and reads each request's head
// asynchronously, under the head time limit (and, between requests of a kept
// alive connection, the idle limit): a client that connects and sends nothing,
// or sends slowly, costs a descriptor and a buffer but no thread. Once a head
// has arrived the request gets a thread of its own for its body, its handler
// and its answer, so handlers may block; a kept-alive connection then returns
// to the io thread to wait for its next request.
//
// At most max_connections connections are held at once. When all are taken,
// a newcomer closes the connection that has waited longest for a request;
// when every one is serving a request or an upgrade, newcomers wait in the
// listen queue. A thread that cannot be made is a 503 answer, never a crash.

namespace {

bool IsLoopback(const asio::ip::address& address) {
    return address.is_loopback() || (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127);
}

// StartRequest moves a session from Waiting to Busy and EndRequest moves it back. Upgraded means
// that a handler has taken the socket over, Closed that the session was evicted or finished. Only
// sessions in Waiting are in the waiting list.
enum class Phase { Waiting, Busy, Upgraded, Closed };

class StreamBodyWriter : public BodyWriter {
public:
    explicit StreamBodyWriter(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}
    // The comma expression records the outcome and then returns it. After one failed write, later
    // calls give false without touching the connection.
    bool Write(std::string_view data) override { return failed_ ? false : (failed_ = !write_(data), !failed_); }

private:
    std::function<bool(std::string_view)> write_;
    bool failed_ = false;
};

// Copies the head into plain strings, so the result does not depend on the parser. The body stays
// empty; head_check sees it that way, and ServeRequest fills it in later.
Request ToValue(const bhttp::request_header<>& header, const std::string& remote) {
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    SplitTarget(request.target, request.path, request.query);
    for (const auto& field : header) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.remote_address = remote;
    return request;
}

// A malformed head (as opposed to a peer that went away or ran out of time).
bool IsMalformed(const beast::error_code& error) {
    // Beast's HTTP errors share one category, while socket errors, TLS errors and timeouts have
    // others. The two values excluded belong to the HTTP category but mean that the peer stopped
    // sending, so there is nobody to send a 400 to.
    return error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Cuts a connection (shutdown of both directions, which ends a blocking read
// on it) when a time limit passes before Disarm. The timer runs on the io
// thread; the descriptor stays open until the owner closes it, after Disarm.
class BodyDeadline {
public:
    BodyDeadline(asio::io_context& context, int descriptor, std::chrono::milliseconds limit) {
        // Zero or less means no limit: shared_ stays null and Disarm then has nothing to stop.
        if (limit.count() <= 0) return;
        // The timer's handler owns a share of these flags, so it can still run after this object
        // is gone. It touches the descriptor only if disarmed is unset, because later the same
        // number may belong to another connection.
        shared_ = std::make_shared<Shared>();
        timer_.emplace(context, limit);
        timer_->async_wait([shared = shared_, descriptor](beast::error_code error) {
            if (error) return;
            std::lock_guard lock(shared->mu);
            if (shared->disarmed) return;
            shared->fired = true;
            ::shutdown(descriptor, SHUT_RDWR);
        });
    }
    BodyDeadline(const BodyDeadline&) = delete;
    BodyDeadline& operator=(const BodyDeadline&) = delete;
    ~BodyDeadline() { Disarm(); }

    // Stops the timer; false when it had already cut the connection.
    bool Disarm() {
        if (!shared_) return true;
        bool fired;
        {
            // Cancelling cannot recall a handler that is already queued, so the lock settles the
            // race: either the timer has cut the connection and fired says so, or disarmed is set
            // first and the late handler does nothing.
            std::lock_guard lock(shared_->mu);
            shared_->disarmed = true;
            fired = shared_->fired;
        }
        timer_->cancel();
        return !fired;
    }

private:
    struct Shared {
        std::mutex mu;
        bool disarmed = false;
        bool fired = false;
    };
    std::shared_ptr<Shared> shared_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace

// One connection. Phase and the list places are guarded by the server's
// mutex; the stream belongs to the io thread while the connection waits for a
// request and to its worker thread while a request is served.
struct Server::Session : std::enable_shared_from_this<Session> {
    explicit Session(Server::State& server, int descriptor, std::string remote)
        : server_(server), descriptor_(descriptor), remote_(std::move(remote)) {}
    // The last reference can be dropped on the worker thread itself, which cannot join itself and
    // is detached instead. Destroying a std::thread that is still joinable would end the program.
    virtual ~Session() {
        if (!worker_.joinable()) return;
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    // io thread: serve from the first request on.
    virtual void Begin() = 0;
    // io thread, while no worker uses the stream.
    virtual void CloseStream() = 0;

    Server::State& server_;
    // Kept beside the stream so that Shutdown, BodyDeadline and PeerWatch can act on the
    // connection without touching a stream that another thread is using.
    const int descriptor_;
    const std::string remote_;
    std::thread worker_;  // the thread of the request in progress, or of the last one
    Phase phase = Phase::Waiting;
    bool reset = false;  // close with a reset instead of an orderly end
    // The place in State::sessions, or end() once Finish has removed it. waiting_entry is valid
    // only while the phase is Waiting. List iterators survive the insertion and removal of other
    // sessions.
    std::list<std::shared_ptr<Session>>::iterator entry;
    std::list<Session*>::iterator waiting_entry;
};

// What the io thread, the workers and Shutdown share. It stays at one address from Start on, since
// sessions and queued handlers refer to it directly. The mutex guards the members from sessions to
// shut_down; stopping is atomic because it is also read without the lock.
struct Server::State {
    Router router;
    ServerOptions options;
    asio::io_context context;
    // Keeps context.run() from returning when no operation is pending, for example while accepting
    // is paused and each connection is with a worker.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    tcp::acceptor acceptor{context};
    asio::steady_timer accept_retry{context};
    std::optional<asio::ssl::context> tls;
    std::uint16_t port = 0;
    std::string address;
    std::thread io_thread;
    // Its token goes to each upgrade handler, which learns from it that the server is shutting
    // down.
    std::stop_source stop;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    // Signalled when busy falls or a session is removed, the two things Shutdown waits for.
    std::condition_variable changed;
    std::list<std::shared_ptr<Session>> sessions;  // every connection not finished yet
    std::list<Session*> waiting;                   // waiting for a request, longest first
    // Raised in Admit and lowered either by an eviction or by Finish. The phase Closed tells
    // Finish that the eviction has already done it.
    std::size_t held = 0;                          // connections counted against the cap
    std::size_t busy = 0;                          // connections serving a request
    bool accept_paused = false;
    std::optional<tcp::socket> parked;  // accepted while every connection was busy
    bool shut_down = false;

    // Connections whose handler runs, watched for the client leaving
    // (Request::closed): one thread waits on an epoll set for a hang-up, so
    // nothing is ever read from a connection a handler owns.
    struct PeerWatch {
        int poll = -1;
        int wake = -1;
        std::thread thread;
        std::mutex mu;
        std::map<std::uint64_t, std::stop_source> sources;
        std::uint64_t next = 0;

        // If a step fails no thread runs, and Add then returns 0 for each connection. Stop closes
        // whatever was opened.
        bool Start() {
            poll = ::epoll_create1(EPOLL_CLOEXEC);
            wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event event{};
            event.events = EPOLLIN;
            // Zero marks the wake-up descriptor. Add counts its keys from 1, so no connection can
            // be mistaken for it.
            event.data.u64 = 0;
            if (poll < 0 || wake < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &event) != 0) return false;
            try {
                thread = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                return false;
            }
            return true;
        }
        void Run() {
            epoll_event events[16];
            for (;;) {
                int count = ::epoll_wait(poll, events, 16, -1);
                // An interrupted wait also gives a negative count; the loop below then does
                // nothing and the wait starts again.
                if (count < 0 && errno != EINTR) return;
                for (int index = 0; index < count; ++index) {
                    if (events[index].data.u64 == 0) return;
                    std::stop_source source;
                    {
                        // The event carries a key and not a pointer, because the handler may end
                        // and call Forget after the event was reported. The key is then no longer
                        // in the map and the event is dropped.
                        std::lock_guard lock(mu);
                        auto found = sources.find(events[index].data.u64);
                        if (found == sources.end()) continue;
                        source = found->second;
                    }
                    // Outside the lock, because request_stop runs the registered callbacks on this
                    // thread, and Add and Forget would have to wait for them.
                    source.request_stop();
                }
            }
        }
        // The key to give Forget; 0 when the connection cannot be watched
        // (its token then never fires).
        std::uint64_t Add(int descriptor, std::stop_source source) {
            if (!thread.joinable()) return 0;
            // Held across both the epoll call and the insertion. If the client leaves in between,
            // Run waits for the lock and then finds the key.
            std::lock_guard lock(mu);
            std::uint64_t key = ++next;
            epoll_event event{};
            // One report is enough; the key is dropped when the handler ends.
            event.events = EPOLLRDHUP | EPOLLONESHOT;
            event.data.u64 = key;
            if (::epoll_ctl(poll, EPOLL_CTL_ADD, descriptor, &event) != 0) return 0;
            sources.emplace(key, std::move(source));
            return key;
        }
        // Must run while the descriptor is still open and before the connection serves another
        // request. A one-shot entry stays registered after it has reported, and adding the same
        // descriptor again would fail.
        void Forget(int descriptor, std::uint64_t key) {
            if (key == 0) return;
            std::lock_guard lock(mu);
            sources.erase(key);
            ::epoll_ctl(poll, EPOLL_CTL_DEL, descriptor, nullptr);
        }
        // Wakes the thread, joins it and only then closes the descriptors it waits on. They are
        // set to -1 afterwards, so the second call, from the destructor, closes nothing.
        void Stop() {
            if (thread.joinable()) {
                std::uint64_t one = 1;
                [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
                thread.join();
            }
            if (wake >= 0) ::close(wake);
            if (poll >= 0) ::close(poll);
            wake = poll = -1;
        }
        ~PeerWatch() { Stop(); }
    } peers;

    // io thread
    void Accept();
    void OnAccept(beast::error_code error);
    // A newcomer fits if a slot is free or a waiting connection can make room. Call it with the
    // mutex held. A maximum of 0 is treated as 1, since otherwise nothing could ever be served.
    bool CanAccept() const { return held < std::max<std::size_t>(options.max_connections, 1) || !waiting.empty(); }
    // Called when a request ends or a connection is finished, and has an effect only while
    // accepting is paused. The parked connection goes first, as it arrived first; Accept then
    // watches the listener again, or pauses anew if the slot is taken.
    void ResumeAccept() {
        std::optional<tcp::socket> waiting_socket;
        {
            std::lock_guard lock(mutex);
            if (!accept_paused || !CanAccept() || stopping) return;
            accept_paused = false;
            // Taken out under the lock but admitted after it, because Admit locks the same mutex,
            // which is not recursive.
            waiting_socket.swap(parked);
        }
        if (waiting_socket) Admit(std::move(*waiting_socket));
        Accept();
    }
    void Admit(tcp::socket socket);
    // io thread: serving ended by itself; reported once through on_failure.
    void ServeFailed(std::string text);
    bool failed = false;  // guarded by mutex
    // A request's head arrived: false when the connection was closed meanwhile.
    bool StartRequest(Session& session) {
        // Admit may have evicted this session while the completion of its read was still queued.
        // Its stream is closed by then, and the caller only has to finish it.
        std::lock_guard lock(mutex);
        if (session.phase != Phase::Waiting) return false;
        waiting.erase(session.waiting_entry);
        session.phase = Phase::Busy;
        ++busy;
        return true;
    }
    // Joins the list at the back, which keeps it in order of waiting time, so the front is the one
    // Admit evicts. Accepting may resume now, since there is a connection that can be evicted
    // again.
    void EndRequest(Session& session) {
        {
            std::lock_guard lock(mutex);
            if (session.phase == Phase::Busy) --busy;
            session.phase = Phase::Waiting;
            session.waiting_entry = waiting.insert(waiting.end(), &session);
            changed.notify_all();
        }
        ResumeAccept();
    }
    // Removes the session from the lists and counters whatever its phase. On a second call the
    // entry is end() and the phase Closed, so nothing is subtracted or erased twice. It closes the
    // stream and therefore belongs on the io thread.
    void Finish(Session& session) {
        // The list may hold the last reference, so it is kept here until the stream has been
        // closed, after the lock is released.
        std::shared_ptr<Session> keep;
        {
            std::lock_guard lock(mutex);
            if (session.phase == Phase::Waiting) waiting.erase(session.waiting_entry);
            if (session.phase == Phase::Busy) --busy;
            if (session.phase != Phase::Closed) --held;
            if (session.entry != sessions.end()) {
                keep = std::move(*session.entry);
                sessions.erase(session.entry);
                session.entry = sessions.end();
            }
            session.phase = Phase::Closed;
            changed.notify_all();
        }
        session.CloseStream();
        ResumeAccept();
    }

    // worker thread: one request whose head has been read; true to keep the
    // connection for another.
    template <typename Stream>
    bool ServeRequest(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& head,
                      const std::string& remote, Session& session);
};

namespace {

// One implementation for plain and TLS connections; if constexpr selects the few steps that
// differ. Each asynchronous operation captures Self(), which keeps the object alive until its last
// handler has run, even after Finish has taken it off the list.
template <typename Stream>
class StreamSession final : public Server::Session {
public:
    StreamSession(Server::State& server, int descriptor, std::string remote, Stream stream)
        : Session(server, descriptor, std::move(remote)), stream_(std::move(stream)) {}

    void Begin() override {
        // The head time limit runs from the connection on, handshake included.
        Lowest().expires_after(server_.options.header_timeout);
        if constexpr (std::is_same_v<Stream, TLSStream>) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = Self()](beast::error_code error) {
                                        if (error) return self->server_.Finish(*self);
                                        self->ReadHead();
                                    });
        } else {
            ReadHead();
        }
    }

    void CloseStream() override { Lowest().close(); }

private:
    std::shared_ptr<StreamSession> Self() { return std::static_pointer_cast<StreamSession>(shared_from_this()); }
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

    // Between requests: the idle limit until the next one begins.
    void AwaitNext() {
        // The client may have sent its next request along with the last one. Waiting for more
        // bytes would leave that request lying in the buffer.
        if (buffer_.size() > 0) {
            Lowest().expires_after(server_.options.header_timeout);
            return ReadHead();
        }
        Lowest().expires_after(server_.options.idle_timeout);
        // Reading the first bytes separately lets the idle limit cover silence and the
        // shorter-lived head limit start with the request. The bytes are committed to the buffer,
        // where the head parser finds them.
        stream_.async_read_some(buffer_.prepare(16 * 1024), [self = Self()](beast::error_code error, std::size_t size) {
            if (error) return self->server_.Finish(*self);
            self->buffer_.commit(size);
            self->Lowest().expires_after(self->server_.options.header_timeout);
            self->ReadHead();
        });
    }

    void ReadHead() {
        // A parser handles a single message, so each request gets a new one.
        head_.emplace();
        head_->header_limit(64 * 1024);
        // Beast's default limit could reject a large Content-Length as soon as the head is parsed,
        // before the route and its own cap are known. ServeRequest sets the real limit.
        head_->body_limit(boost::none);
        bhttp::async_read_header(stream_, buffer_, *head_,
                                 [self = Self()](beast::error_code error, std::size_t) { self->OnHead(error); });
    }

    void OnHead(beast::error_code error) {
        // Ends the limit for the head, so that it does not run on while a worker has the stream.
        Lowest().expires_never();
        if (error) {
            if (IsMalformed(error) && !server_.stopping) return Refuse(Response::Error(400, "400 Bad Request"));
            return server_.Finish(*this);
        }
        // Runs on the io thread before any worker is involved, so it must not block: all other
        // connections would wait. An exception becomes a 500, since one that escaped to the run
        // loop would end accepting altogether.
        if (server_.options.head_check) {
            std::optional<Response> refused;
            try {
                refused = server_.options.head_check(ToValue(head_->get(), remote_));
            } catch (const std::exception&) {
                refused = Response::Error(500, "500 Internal Server Error");
            }
            if (refused) return Refuse(std::move(*refused), head_->get().version(), true);
        }
        if (!server_.StartRequest(*this)) return server_.Finish(*this);
        try {
            // Assigning to a std::thread that is still joinable would end the program.
            if (worker_.joinable()) worker_.join();
            worker_ = std::thread([self = Self()] { self->Work(); });
        } catch (const std::system_error&) {
            // No thread to be had (a task limit, or memory): refuse this
            // request and keep serving the others.
            Refuse(Response::Error(503, "503 Service Unavailable: too many requests at once"));
        }
    }

    // Runs on the worker. The result is posted, so that bookkeeping, the next read and closing
    // happen on the io thread, after the worker is done with the stream.
    void Work() {
        bool keep = server_.ServeRequest(stream_, buffer_, *head_, remote_, *this);
        asio::post(server_.context, [self = Self(), keep] { self->AfterRequest(keep); });
    }

    // The join is short, as posting this call was the worker's last step. An upgraded session has
    // given its socket away and only leaves the lists; the others are closed or go back to
    // waiting.
    void AfterRequest(bool keep) {
        if (worker_.joinable()) worker_.join();
        Phase phase;
        {
            std::lock_guard lock(server_.mutex);
            phase = this->phase;
        }
        if (phase == Phase::Upgraded) return server_.Finish(*this);
        if (!keep || server_.stopping) return Close();
        server_.EndRequest(*this);
        AwaitNext();
    }

    // The end of a connection that still owns its stream: TLS says goodbye
    // first, unless the answer failed midway and the connection is reset.
    void Close() {
        if constexpr (std::is_same_v<Stream, TLSStream>) {
            // An orderly TLS end would make a cut-off answer look complete, so it is skipped.
            if (reset) return server_.Finish(*this);
            // The goodbye needs the client's cooperation; the limit keeps a silent client from
            // holding its slot.
            Lowest().expires_after(server_.options.header_timeout);
            stream_.async_shutdown([self = Self()](beast::error_code) { self->server_.Finish(*self); });
        } else {
            server_.Finish(*this);
        }
    }

    // An answer from the io thread itself, after which the connection closes.
    // The connection still counts as waiting for a request, so a newcomer
    // may take its place. With drain, whatever the client still sends (the
    // body of the refused request) is read and dropped for a moment after
    // the answer, so that closing does not reset the connection before the
    // client has read it.
    void Refuse(Response answer, unsigned version = 11, bool drain = false) {
        // Stored in a member because async_write uses the message until its handler runs, long
        // after this call has returned.
        refusal_.emplace(static_cast<bhttp::status>(answer.status), version);
        for (const auto& [name, value] : answer.headers) refusal_->insert(name, value);
        if (refusal_->find(bhttp::field::date) == refusal_->end()) {
            refusal_->set(bhttp::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
        }
        refusal_->set(bhttp::field::connection, "close");
        refusal_->body() = std::move(answer.body);
        refusal_->prepare_payload();
        Lowest().expires_after(server_.options.header_timeout);
        bhttp::async_write(stream_, *refusal_, [self = Self(), drain](beast::error_code error, std::size_t) {
            if (error) return self->server_.Finish(*self);
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                if (drain) {
                    beast::error_code ignored;
                    // Closes only the sending side: the client sees the end of the answer, while
                    // what it is still sending can be read.
                    self->Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                    self->Lowest().expires_after(std::min<std::chrono::milliseconds>(self->server_.options.header_timeout,
                                                                                     std::chrono::seconds(1)));
                    self->buffer_.clear();
                    return self->Drain(0);
                }
            }
            self->Close();
        });
    }

    // Reads and drops up to 1 MiB until the client ends or the time is up.
    void Drain(std::size_t dropped) {
        constexpr std::size_t kMaxDrain = 1 << 20;
        // Counted across reads of at most 16 KiB, so 64 full ones reach the 1 MiB. The time limit
        // that Refuse set is not renewed and thus covers all of them together.
        if (dropped >= kMaxDrain) return server_.Finish(*this);
        Lowest().async_read_some(buffer_.prepare(16 * 1024), [self = Self(), dropped](beast::error_code error,
                                                                                       std::size_t size) {
            if (error) return self->server_.Finish(*self);
            self->buffer_.clear();
            self->Drain(dropped + size);
        });
    }

    Stream stream_;
    // Lives as long as the connection, because a read can bring in bytes beyond the current
    // message, and these are the start of the next one.
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
    std::optional<bhttp::response<bhttp::string_body>> refusal_;
};

}  // namespace

// Serves one request with blocking calls on the worker. Routing, the gate and the declared length
// are checked before any body is read, then come the body, the handler and the answer. True means
// that the answer was written and the connection can take another request; a false result, such as
// after a failed read or a passed time limit, makes AfterRequest close it.
template <typename Stream>
bool Server::State::ServeRequest(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& head,
                                 const std::string& remote, Session& session) {
    beast::error_code error;
    Request request = ToValue(head.get(), remote);
    const unsigned version = head.get().version();
    bool keep_alive = head.get().keep_alive();

    // Writes one answer and says whether the connection can be used again. Content type, date and
    // length are added only where the handler did not set them. HEAD gets the length of a body
    // held in memory, but not the body.
    auto send = [&](Response response) -> bool {
        bool head_only = request.method == "HEAD";
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
        for (const auto& [name, value] : response.headers) out.insert(name, value);
        bool streamed = static_cast<bool>(response.stream) && !head_only;
        // No length is added to a streamed body, so the client recognises its end by the
        // connection closing. Such a connection cannot be kept.
        bool keep = keep_alive && !streamed && !stopping;
        out.keep_alive(keep);
        // By the HTTP standard these answers have no body, so neither a length nor a body is
        // written for them.
        bool no_body_status = response.status == 204 || response.status == 304 || response.status / 100 == 1;
        if (!response.body.empty() && out.find(bhttp::field::content_type) == out.end()) {
            out.set(bhttp::field::content_type, DetectContentType(response.body));
        }
        if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
        beast::error_code write_error;
        if (streamed) {
            // Sends the head by itself; the pieces the handler writes then follow directly on the
            // stream, without chunk framing.
            bhttp::response<bhttp::empty_body> header_only{out.base()};
            bhttp::response_serializer<bhttp::empty_body> serializer{header_only};
            bhttp::write_header(stream, serializer, write_error);
            if (write_error) return false;
            StreamBodyWriter writer([&](std::string_view data) {
                beast::error_code chunk_error;
                asio::write(stream, asio::buffer(data.data(), data.size()), chunk_error);
                return !chunk_error;
            });
            try {
                response.stream(writer);
            } catch (const std::exception&) {
                // A stream that fails midway resets the connection, so the
                // client sees an error rather than a short body that looks whole.
                struct linger abort_on_close{1, 0};
                ::setsockopt(session.descriptor_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                // Tells Close to leave out the TLS goodbye, which would announce a regular end.
                session.reset = true;
            }
            return false;
        }
        if (!no_body_status && out.find(bhttp::field::content_length) == out.end()) {
            out.content_length(response.body.size());
        }
        if (!head_only && !no_body_status) out.body() = std::move(response.body);
        bhttp::write(stream, out, write_error);
        return keep && !write_error;
    };

    if (auto redirect = CleanPathRedirect(request)) return send(*redirect);
    Router::Match match = router.Find(request.method, request.path);
    if (match.status == 405 || match.status == 404) {
        // The body of a refused request is never read: close afterwards.
        keep_alive = keep_alive && !head.get().has_content_length() && !head.get().chunked();
        return send(match.status == 405 ? MethodNotAllowed(match.allow) : NotFound());
    }
    request.params = match.params;
    if (auto refusal = router.Refusal(request)) {
        // The body of a refused request is never read: close afterwards.
        keep_alive = false;
        return send(std::move(*refusal));
    }
    if (match.upgrade) {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            {
                // Done before the socket is handed over: Shutdown then no longer counts this
                // connection as busy and does not cut a descriptor that now belongs to the
                // handler.
                std::lock_guard lock(mutex);
                session.phase = Phase::Upgraded;
                --busy;
                changed.notify_all();
            }
            // The buffer goes along because the client may already have sent the first bytes of
            // the new protocol behind the head. The handler runs on this thread, and the session
            // stays in the list until it returns.
            UpgradeRequest upgrade{stream.release_socket(), BeastRequest(std::move(head.release())), std::move(request),
                                   std::move(buffer), stop.get_token()};
            (*match.upgrade)(std::move(upgrade));
        } else {
            keep_alive = false;
            send(Response::Error(501, "upgrade not available over TLS"));
        }
        return false;
    }

    // The route's own limit comes first, the server's is the fallback.
    const std::uint64_t cap = match.max_body.value_or(options.max_body);
    // A declared length above the cap is refused before any of the body is read. A chunked body
    // declares none and is caught by body_limit during the read. Routes that truncate accept any
    // length, as they stop at the cap.
    if (!match.truncate_body && head.get().has_content_length() && head.content_length() && *head.content_length() > cap) {
        keep_alive = false;
        send(BodyTooLarge(match));
        return false;
    }
    // The body has its own time limit: past it the connection is cut, which
    // ends the read below with an error.
    BodyDeadline deadline(context, session.descriptor_, options.body_timeout);
    // Such a client holds its body back until it gets this go-ahead. It is sent only after all the
    // refusals above, so nobody is invited to send a body that will be refused.
    if (EqualFold(head.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
        bhttp::write(stream, proceed, error);
        if (error) return false;
    }
    if (match.truncate_body) {
        // Reads the body piece by piece up to the cap and no further.
        bhttp::request_parser<bhttp::buffer_body> partial{std::move(head)};
        partial.body_limit(boost::none);
        char piece[16384];
        while (!partial.is_done() && request.body.size() < cap) {
            partial.get().body().data = piece;
            partial.get().body().size = sizeof piece;
            bhttp::read_some(stream, buffer, partial, error);
            // This only reports that piece is full, which is the normal case for a longer body.
            if (error == bhttp::error::need_buffer) error = {};
            if (error) return false;
            // After the read, size holds the room left in piece, so the difference is what
            // arrived: 16384 - 6384 = 10000 bytes.
            request.body.append(piece, sizeof piece - partial.get().body().size);
        }
        // The last piece can go past the cap: with a cap of 20000, two full pieces make 32768
        // bytes, which are cut back to 20000.
        if (request.body.size() > cap) request.body.resize(cap);
        // The rest of the body is still on its way, and on a kept connection it would be read as
        // the head of the next request.
        if (!partial.is_done()) keep_alive = false;
    } else {
        bhttp::request_parser<bhttp::string_body> full{std::move(head)};
        full.body_limit(cap);
        if (!full.is_done()) bhttp::read(stream, buffer, full, error);
        // The cap was passed while reading, as happens with a chunked body.
        if (error == bhttp::error::body_limit) {
            keep_alive = false;
            send(BodyTooLarge(match));
            return false;
        }
        if (error) return false;
        request.body = std::move(full.get().body());
    }
    // If the timer fired, the connection is shut in both directions and no answer could leave,
    // even if the read had just succeeded. Disarming here also keeps the handler's running time
    // out of the limit.
    if (!deadline.Disarm()) return false;

    Response response;
    // g++ 12 takes the source's own constructor, which hands the new source to
    // its state, for a read before initialisation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source closed;
#pragma GCC diagnostic pop
    request.closed = closed.get_token();
    // The watch covers the handler alone: it starts once the body is in and ends before the answer
    // is sent. It fires too when the client closes just its sending side.
    std::uint64_t watched = peers.Add(session.descriptor_, closed);
    try {
        response = (*match.handler)(request);
    } catch (const std::exception& failure) {
        response = Response::Error(500, "500 Internal Server Error");
    }
    // Placed behind the try block so that it runs after a caught exception as well.
    peers.Forget(session.descriptor_, watched);
    return send(std::move(response));
}

// Only the first call gets past the check, and none does once stopping is set, so on_failure is
// called at most once. Connections already open are not closed here and go on being served.
void Server::State::ServeFailed(std::string text) {
    {
        std::lock_guard lock(mutex);
        if (stopping || failed) return;
        failed = true;
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    if (options.on_failure) options.on_failure(Errorf("accepting connections: {}", text));
}

void Server::State::Accept() {
    {
        std::lock_guard lock(mutex);
        if (stopping || failed) return;
        // While paused, nothing watches the listener and newcomers stay in the kernel's queue
        // until ResumeAccept.
        if (!CanAccept()) {
            accept_paused = true;
            return;
        }
    }
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) { OnAccept(error); });
}

void Server::State::OnAccept(beast::error_code error) {
    if (stopping) return;
    // The result of closing the acceptor in Shutdown or ServeFailed, so it is not a failure to
    // report.
    if (error == asio::error::operation_aborted) return;
    // accept4 rather than the acceptor's accept, which leaves the new
    // descriptor open across exec: no child may inherit a connection.
    int accepted = error ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        // These concern one attempt and not the listener: the client has left, a signal came in,
        // or there was nothing to take after all.
        if (!error && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) return Accept();
        // A listener that is no longer one (closed or shut down under us)
        // never recovers: serving ends here and the owner is told.
        if (error || errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EFAULT) {
            return ServeFailed(error ? error.message() : std::string(std::strerror(errno)));
        }
        // Out of descriptors or memory for a moment: try again shortly
        // instead of spinning on the same failure.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code waited) {
            if (!waited) Accept();
        });
        return;
    }
    tcp::socket socket(context);
    // On success the socket owns the descriptor; until then it has to be closed by hand.
    socket.assign(acceptor.local_endpoint().protocol(), accepted, error);
    if (error) {
        ::close(accepted);
        return Accept();
    }
    {
        std::lock_guard lock(mutex);
        if (!CanAccept()) {
            // Every connection became busy while this accept was pending:
            // this one waits, and no other is accepted, until a slot frees.
            parked.emplace(std::move(socket));
            accept_paused = true;
            return;
        }
    }
    Admit(std::move(socket));
    Accept();
}

// Makes a session of the socket, evicts the longest waiting one if the cap is reached, and starts
// reading. Callers have checked CanAccept on the io thread, the only one that changes the waiting
// list, so at the cap there is still a session to evict.
void Server::State::Admit(tcp::socket socket) {
    beast::error_code ignored;
    // Small answers (a keystroke's echo) go out at once, not after the
    // peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    // If the peer has already gone, the error is ignored and the address is the unspecified one;
    // the first read will then fail. Address and descriptor are taken before the socket is moved
    // into the stream.
    std::string remote = socket.remote_endpoint(ignored).address().to_string();
    int descriptor = socket.native_handle();
    std::shared_ptr<Session> session;
    if (tls) {
        session = std::make_shared<StreamSession<TLSStream>>(*this, descriptor, std::move(remote),
                                                             TLSStream(beast::tcp_stream(std::move(socket)), *tls));
    } else {
        session = std::make_shared<StreamSession<beast::tcp_stream>>(*this, descriptor, std::move(remote),
                                                                     beast::tcp_stream(std::move(socket)));
    }
    std::shared_ptr<Session> evicted;
    {
        std::lock_guard lock(mutex);
        if (held >= std::max<std::size_t>(options.max_connections, 1) && !waiting.empty()) {
            // The eviction is counted at once, so the newcomer gets the slot under the same lock.
            // The shared pointer keeps the evicted session alive until its stream is closed below.
            Session* oldest = waiting.front();
            waiting.pop_front();
            oldest->phase = Phase::Closed;
            --held;
            evicted = oldest->shared_from_this();
        }
        ++held;
        session->entry = sessions.insert(sessions.end(), session);
        session->waiting_entry = waiting.insert(waiting.end(), session.get());
    }
    // Its pending read ends with an error and finishes it.
    if (evicted) evicted->CloseStream();
    session->Begin();
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Shutdown(); }

// Checks the address, loads the certificate, opens the listener and starts the threads. Failures
// on the way come back as errors, and what was set up is released with state. The listener is
// already bound on return, so Port and URL are valid at once.
Result<std::unique_ptr<Server>> Server::Start(Router router, ServerOptions options) {
    RaiseDescriptorLimit();
    auto state = std::make_unique<State>();
    state->router = std::move(router);
    state->options = options;
    beast::error_code error;
    // make_address takes only numeric addresses, so this one name is translated by hand.
    std::string host = options.address == "localhost" ? "127.0.0.1" : options.address;
    auto address = asio::ip::make_address(host, error);
    if (error) return Fail(Errorf("listen address {}: not an IP address", Quote(options.address)));
    if (!IsLoopback(address)) return Fail(Errorf("listen address {} is not a loopback address", options.address));
    if (!options.tls_certificate_file.empty() || !options.tls_key_file.empty()) {
        state->tls.emplace(asio::ssl::context::tls_server);
        state->tls->use_certificate_chain_file(options.tls_certificate_file, error);
        if (!error) state->tls->use_private_key_file(options.tls_key_file, asio::ssl::context::pem, error);
        if (error) return Fail(Errorf("loading TLS certificate {}: {}", options.tls_certificate_file, error.message()));
    }
    tcp::endpoint endpoint(address, options.port);
    auto& acceptor = state->acceptor;
    // Opened close-on-exec from the start (the acceptor's own open is not),
    // so no program this process starts inherits the listener.
    int listener = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) {
        error.assign(errno, boost::system::system_category());
    } else {
        acceptor.assign(endpoint.protocol(), listener, error);
        if (error) ::close(listener);
    }
    // Allows a restart to bind while connections of the previous run are still in TIME_WAIT. Each
    // step runs only if the ones before it succeeded, so the first error is the one reported.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Accepts happen when the listener is ready and must never block the io
    // thread (a connection may be gone again before it is taken).
    if (!error) acceptor.non_blocking(true, error);
    if (error) {
        return Fail(Error(fmt::format("listening on {}: {}", (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(options.port),
                                      error.message()),
                          nullptr, error.value()));
    }
    // Without the watch a handler is never told its client left; the
    // server serves all the same.
    state->peers.Start();
    // Asked of the acceptor, because with port 0 the system chooses the number.
    state->port = acceptor.local_endpoint().port();
    state->address = address.to_string();
    // The unique_ptr moves into the Server, but the State it points to stays where it is. Shutdown
    // joins the thread before the state is destroyed.
    State* raw = state.get();
    try {
        state->io_thread = std::thread([raw] {
            raw->Accept();
            // A failure escaping a handler of this thread ends serving; the
            // loop goes on so the connections still open can finish.
            for (;;) {
                try {
                    // Returns normally once the context is stopped. After an exception Asio allows
                    // run to be called again without a restart.
                    raw->context.run();
                    return;
                } catch (const std::exception& failure) {
                    raw->ServeFailed(failure.what());
                }
            }
        });
    } catch (const std::system_error& failure) {
        return Fail(Errorf("starting the server's thread: {}", failure.what()));
    }
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::Port() const { return state_->port; }
std::string Server::Address() const { return state_->address; }

std::string Server::URL() const {
    bool v6 = state_->address.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", state_->tls ? "https" : "http", v6 ? "[" : "", state_->address, v6 ? "]" : "",
                       state_->port);
}

// Goes in stages: refuse new work, close waiting connections, give running requests shutdown_grace
// to end, cut the rest, wait for all sessions, then stop the threads. It relies on the io thread
// to finish the sessions and so must not be called from it. A repeated call returns at once.
void Server::Shutdown() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.shut_down) return;
        state.shut_down = true;
    }
    state.stopping = true;
    state.stop.request_stop();
    // Stops accepting and closes every connection waiting for a request;
    // their pending reads end and finish them.
    asio::post(state.context, [&state] {
        beast::error_code ignored;
        state.acceptor.close(ignored);
        state.accept_retry.cancel();
        std::vector<std::shared_ptr<Session>> idle;
        {
            std::lock_guard lock(state.mutex);
            state.parked.reset();
            // Shared pointers keep the sessions alive for the closing that follows outside the
            // lock.
            for (Session* session : state.waiting) idle.push_back(session->shared_from_this());
        }
        for (auto& session : idle) session->CloseStream();
    });
    {
        std::unique_lock lock(state.mutex);
        // Ends early when no request is running; otherwise the loop below cuts what remains after
        // the grace period. Upgraded connections are not in busy and do not prolong this wait.
        state.changed.wait_until(lock, std::chrono::steady_clock::now() + state.options.shutdown_grace,
                                 [&] { return state.busy == 0; });
        // Requests still in progress are cut off; upgraded connections
        // belong to their handlers, which the stop token has told.
        for (const auto& session : state.sessions) {
            if (session->phase == Phase::Busy) ::shutdown(session->descriptor_, SHUT_RDWR);
        }
        // Without a time limit, because a handler's thread uses this state until it returns;
        // destroying the state earlier would pull it from under the handler.
        state.changed.wait(lock, [&] { return state.sessions.empty(); });
    }
    // Workers use the watch until their sessions are gone, so it can stop only now. The context is
    // stopped before the join, as the io thread would otherwise not leave run.
    state.peers.Stop();
    state.work.reset();
    state.context.stop();
    if (state.io_thread.joinable()) state.io_thread.join();
}

}  // namespace common::http
