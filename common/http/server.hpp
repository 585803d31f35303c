// The HTTP server layer of both programs, over Boost.Beast, for loopback use.
//
// Handlers are plain functions from a Request to a Response, so a test calls
// them (or a whole Router, through Router::Serve) without a socket:
//
//   common::http::Router router;
//   router.Handle("GET /api/projects/{name}", [](const Request& request) {
//       return Response::JSON(200, Describe(request.Param("name")));
//   });
//   router.Handle("/", FileServer("/srv/page"));                // every other path
//   router.Handle("POST /api/upload", Upload, {.max_body = 1 << 20});
//   router.Upgrade("GET /ws", [](UpgradeRequest upgrade) { ... });  // WebSocket
//   auto server = TRY(Server::Start(std::move(router)));         // 127.0.0.1, ephemeral port
//   server->Port(); ... server->Shutdown();
//
// Patterns are "[METHOD ]/path". A segment "{name}" matches one segment, a
// last segment "{name...}" the rest of the path, a trailing "/" every path
// below it, and "/{$}" only the path ending in that slash. The most specific
// matching pattern wins (literal segments beat parameters, a longer match
// beats a prefix, a pattern with a method beats one without). A GET pattern
// also answers HEAD. A path that matches only under other methods is answered
// 405 with "Allow"; no match at all is "404 page not found".
//
// Bodies: each route has a cap (the server's default otherwise); a request
// whose body exceeds it is answered 413 without reading the body (the route's
// too_large answer when it has one), or, for a route with truncate_body, is
// handed on with only the first max_body bytes (the rest is never read and
// the connection closes after the answer). Router::Serve applies a route's
// cap the same way to the body it is given.
//
// Upgrades: an Upgrade route takes over the connection. Its handler runs on
// the connection's own thread with the socket, the parsed Beast request and a
// stop token that is signalled when the server shuts down; it may serve the
// connection there (return when done) or move the socket elsewhere and
// return at once. A handler that blocks must return soon after the stop is
// signalled (close its socket from a std::stop_callback), since Shutdown
// waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.hpp"
#include "common/http/client.hpp"

namespace common::http {

struct Request {
    std::string method;  // upper case as sent
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded
    std::string query;   // raw text after "?"
    Headers headers;
    std::string body;
    std::string remote_address;
    // Filled by the router from "{name}" segments (decoded).
    std::map<std::string, std::string> params;
    // Signalled when the client closes or resets the connection while the
    // handler runs (a client that only half-closes counts as gone), so work
    // nobody waits for can give up. The server watches for it without
    // reading from the connection. Router::Serve and Make leave it unset
    // (never signalled) unless a test sets one.
    std::stop_token closed;

    std::string Header(std::string_view name) const;
    std::string Param(std::string_view name) const;
    // First value of a query key, decoded; empty when absent.
    std::string QueryValue(std::string_view key) const;
    bool HasQuery(std::string_view key) const;

    // A request value for in-process tests: "GET /path?query".
    static Request Make(std::string_view method, std::string_view target, std::string body = {});
};

// Writes body bytes straight to the connection; false once the peer is gone.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual bool Write(std::string_view data) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the server sends status and headers, then lets this write the
    // body and closes the connection afterwards (it decides about
    // Content-Length itself). For long or deliberately slow answers. A stream
    // that fails midway throws: the server then resets the connection, so the
    // client sees an error instead of a clean end.
    std::function<void(BodyWriter&)> stream;

    std::string Header(std::string_view name) const;
    // Replaces every header of that name.
    void SetHeader(std::string_view name, std::string value);

    // "text/plain; charset=utf-8" with the text as given.
    static Response Text(int status, std::string text);
    // Plain text followed by a newline, as error answers are written.
    static Response Error(int status, std::string_view text);
    static Response JSON(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct UpgradeRequest {
    boost::asio::ip::tcp::socket socket;
    BeastRequest request;
    // The routed view of the same request (path, query, params, headers).
    Request value;
    // Bytes the client sent after the request head, already read.
    boost::beast::flat_buffer leftover;
    std::stop_token stop;
};
using UpgradeHandler = std::function<void(UpgradeRequest)>;

struct RouteOptions {
    // Largest accepted request body; unset: the server's default.
    std::optional<std::uint64_t> max_body;
    // A longer body reaches the handler cut to max_body bytes instead of
    // being refused.
    bool truncate_body = false;
    // The answer to a refused body; unset: 413 "http: request body too large".
    std::optional<Response> too_large;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // A pattern registered twice replaces the first handler.
    void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
    void Upgrade(std::string_view pattern, UpgradeHandler handler);
    // A check every routed request passes once its head is read, before its
    // body is read and before an upgrade handler takes the connection; an
    // answer refuses the request (its body is never read and the connection
    // closes). Router::Serve runs
    // it the same way. Setting it again replaces the first.
    using Gate = std::function<std::optional<Response>(const Request&)>;
    void Admit(Gate gate);
    // The gate's answer to a request, or nothing when it passes.
    std::optional<Response> Refusal(const Request& request) const;

    struct Match {
        int status = 404;  // 200 when a route matched, else 404 or 405
        std::string allow;  // for 405
        const Handler* handler = nullptr;
        const UpgradeHandler* upgrade = nullptr;
        std::optional<std::uint64_t> max_body;
        bool truncate_body = false;
        const std::optional<Response>* too_large = nullptr;
        std::map<std::string, std::string> params;
    };
    Match Find(std::string_view method, std::string_view path) const;

    // Routes the request in-process (filling its params) and runs the handler,
    // or answers 404/405. An upgrade route answers 426 here.
    Response Serve(Request request) const;

private:
    struct Route;
    std::vector<std::unique_ptr<Route>> routes_;
    Gate gate_;
};

struct ServerOptions {
    // Must be a loopback address (127.0.0.0/8, ::1 or "localhost").
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port, read back with Port()
    std::uint64_t max_body = std::uint64_t{64} << 20;
    // Both set: the server speaks TLS with this PEM pair (tests of https).
    std::string tls_certificate_file;
    std::string tls_key_file;
    // How long Shutdown lets requests in progress finish before closing them.
    std::chrono::milliseconds shutdown_grace{std::chrono::seconds(5)};
    // Connections held at once: waiting for a request, serving one, or taken
    // over by an upgrade handler (a WebSocket counts until its handler
    // returns). When all are taken, a newcomer closes the connection that has
    // waited longest for a request; when every one is serving, newcomers wait
    // in the listen queue.
    std::size_t max_connections = 256;
    // Time a client has to send a request's head, from the connection (or,
    // on a kept-alive connection, from the first byte of the next request).
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // How long a kept-alive connection may wait for its next request. Upgraded
    // connections are their handler's and have no such limit.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // How long a request's body may take to arrive once its head is in; zero
    // means no limit. A body that is late is cut off: the connection closes
    // without an answer and the handler never runs.
    std::chrono::milliseconds body_timeout{0};
    // Looks at each request's head (Request without body or params) before
    // anything else is done with it: before its path is cleaned or routed and
    // before any of its body is read. An answer refuses the request: it is
    // sent at once, the body is never read and the connection closes, having
    // been held no longer than the head took (plus a moment to let the client
    // finish sending). Runs on the server's own thread, so it must not block.
    std::function<std::optional<Response>(const Request& head)> head_check;
    // Called at most once, on the server's own thread, when serving ends by
    // itself (the listening socket failed for good, or the server's thread
    // met an unexpected error) rather than through Shutdown. No connection is
    // taken afterwards; requests in progress still finish. It must not call
    // Shutdown or destroy the server (that waits for this very thread).
    std::function<void(const Error& failure)> on_failure;
};

class Server {
public:
    // Binds, listens and starts serving on threads of its own: one for every
    // connection's wait for a request, one more per request in progress.
    // Raises this process's soft descriptor limit to its hard limit first
    // (RaiseDescriptorLimit), so that a crowd of connections runs into the
    // connection cap rather than into the descriptor limit.
    static Result<std::unique_ptr<Server>> Start(Router router, ServerOptions options = {});
    ~Server();  // Shutdown()

    std::uint16_t Port() const;
    std::string Address() const;
    // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
    std::string URL() const;
    // Stops accepting, closes idle connections, lets requests in progress
    // finish within the grace time, then closes the rest and waits for every
    // connection thread. Safe to call more than once.
    void Shutdown();

    struct State;
    struct Session;

private:
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Static content, as a file server answers: Content-Type from the name's
// extension (else from the first bytes), Last-Modified, Accept-Ranges, a
// single byte range (206/416), If-Modified-Since (304), HEAD without body.
Response ServeContent(const Request& request, std::string_view name, std::chrono::system_clock::time_point modified,
                      std::string content);
// A file from disk through ServeContent; a missing file or a folder is 404.
Response ServeFile(const Request& request, const std::string& path);
// Serves the files below folder, by the request path with strip_prefix cut
// off; a folder path serves its "index.html". Paths are cleaned first, so
// nothing outside the folder is ever read.
Handler FileServer(std::string folder, std::string strip_prefix = {});

// "text/html; charset=utf-8" for ".html" and the like, else empty.
std::string ContentTypeByExtension(std::string_view name);
// A type for content without a known extension, from its first bytes.
std::string DetectContentType(std::string_view data);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);
std::string PercentDecode(std::string_view text);

}  // namespace common::http
