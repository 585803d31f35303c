// The control panel's MCP endpoint without the control panel: the activity
// log, the records that describe each tool's input and output, and the
// endpoint itself (JSON-RPC 2.0 over stateless streamable HTTP, answered as
// plain JSON).
//
// Records. A tool's input and output are each described once, as a table of
// fields; its JSON schema, the decoder that checks the arguments, the encoder
// of its result and the masking of its arguments in the activity log all come
// from that table.
//
// The endpoint. Endpoint::Serve is the whole request chain: Origin refused,
// bearer token, cross-site guard, the one path "/mcp", loopback Host, POST,
// body size, media type, protocol version, then one JSON-RPC message. It runs
// under a catch-all route, so its order holds for every request the listener
// takes; the steps up to the method (CheckHead) also run on the head alone,
// before the listener reads a body. Tool handlers get a stop token that is signalled when the listener
// stops or the caller's connection closes; a question to the user waits on
// it and is withdrawn by it (Confirm).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http/server.hpp"
#include "common/json.hpp"

namespace tamberlode::mcp {

using common::Json;

// ---- activity log -----------------------------------------------------------

inline constexpr std::string_view kMask = "\u2022\u2022\u2022";
inline constexpr std::uint64_t kRotateAbove = 5 << 20;
// The longest line the activity log writes (its newline aside).
inline constexpr std::size_t kMaxLogLine = 16 << 10;

// text unchanged up to n bytes, else its first n bytes and "… (%d more bytes)".
std::string clip(std::string_view text, std::size_t n);
// text unchanged up to head + tail bytes (and a little more), else its first
// head and last tail bytes, cut back to whole UTF-8 characters, around
// "… (%d bytes left out) …" with the count of bytes between them.
std::string clipMiddle(std::string_view text, std::size_t head, std::size_t tail);
// Adds a member to an object without looking for one of that name first
// (object[name] = value searches the members, so building a large object
// that way takes quadratic time). The caller knows name is new, or keeps
// the object's own repeats.
void appendMember(Json& object, const std::string& name, Json value);
// A key naming a secret (pass, secret, token, apikey, api_key, any case).
bool secretKey(std::string_view key);
// The value as the log shows it: secrets masked, flags with secret values
// masked, long texts clipped at 300 bytes.
Json redactValue(std::string_view key, const Json& value);
// Arguments as the log shows them; nothing for "", "null" and "{}".
std::optional<Json> redactArgs(std::string_view raw);
// Each "--name=value" whose name holds a secret word becomes "--name=•••".
std::vector<std::string> maskSecretArgs(const std::vector<std::string>& args);
// 0s, 15ms, 1.5s, 1m2.5s, 1h0m3s.
std::string compactDuration(std::chrono::milliseconds duration);

// Appends JSON lines to one file (the "mcp" log). Every append and the
// rotation of every ActivityLog in the process share one lock, so lines never
// interleave. Failures never reach the caller.
class ActivityLog {
public:
    explicit ActivityLog(std::string path);
    const std::string& Path() const { return path_; }

    // One line: extras, then level, ts, logger and msg over them; keys sorted.
    // A line longer than kMaxLogLine is clipped as a whole, largest extras
    // first, and stays one JSON object.
    void Write(std::string_view level, std::string_view logger, std::string_view msg,
               const Json& extras = Json::object()) const;
    // Moves the file to "<path>.1" when it is larger than limit bytes.
    void Rotate(std::uint64_t limit = kRotateAbove) const;

private:
    std::string path_;
};

// Lines about refused requests: at most one per reason per second; the next
// line of a reason carries "suppressed" with the count left out before it.
class RefusalLimiter {
public:
    // Whether to write now; suppressed receives the count to report. now is
    // the moment of the refusal (a test passes its own clock).
    bool Admit(std::string_view reason, std::uint64_t& suppressed,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    struct Slot {
        std::chrono::steady_clock::time_point last{};
        std::uint64_t dropped = 0;
        bool used = false;
    };
    std::mutex mu_;
    std::map<std::string, Slot, std::less<>> slots_;
};

// ---- records ----------------------------------------------------------------

enum class Kind {
    String,
    Boolean,
    Integer,     // a JSON integer within int32
    Int64,       // a JSON integer
    StringList,
    Record,      // a nested record (Field::record)
    RecordList,  // a list of nested records
    Object,      // any JSON object (no schema of its members)
    StringMap,   // an object whose members are all strings
    Rows,        // a list of rows, each a list of cells (a string or null)
};

struct Record;

struct Field {
    std::string_view name;
    Kind kind = Kind::String;
    std::string_view description;
    bool optional = false;  // left out when empty; not required in the schema
    bool secret = false;    // masked in the activity log
    const Record* record = nullptr;
    bool nullable = false;  // null accepted as "not given"
};

struct Record {
    std::vector<Field> fields;

    // {"type":"object","properties":…,"required":[…],"additionalProperties":false}
    Json Schema() const;
    // The call's arguments checked against the table: an object (absent or
    // null is {}), only known members, each of its exact type. The result
    // holds only the members given. The error names the member at fault.
    common::Result<Json> Decode(const Json& arguments) const;
    // value's members in table order; optional empty ones left out, a
    // required list that is null written as []. A missing required member or
    // a value of the wrong type is an error (a fault of the handler).
    common::Result<Json> Encode(const Json& value) const;
    // The arguments for the log: members marked secret masked, the rest as
    // redactValue shows them.
    Json Redact(const Json& arguments) const;
};

// Fields of several records one after another (an embedded record).
std::vector<Field> Fields(std::initializer_list<std::span<const Field>> parts);

// Readers of decoded arguments: the zero value when absent.
std::string ArgString(const Json& args, std::string_view name);
bool ArgBool(const Json& args, std::string_view name);
std::int64_t ArgInt(const Json& args, std::string_view name);
bool ArgHas(const Json& args, std::string_view name);

// ---- tools --------------------------------------------------------------------

struct Annotations {
    std::optional<bool> readOnly, destructive, idempotent, openWorld;
    Json ToJson() const;
};
// readOnlyHint true, openWorldHint false.
Annotations ReadOnly();
// destructiveHint false, idempotentHint true, openWorldHint false.
Annotations Idempotent();

// What a tool handler gets besides its arguments. stop is signalled when the
// listener stops or the caller's connection closes: nobody takes the answer
// then, so the work should end without further effects.
struct Call {
    const common::http::Request& request;
    std::stop_token stop;
};

// A handler's failure text reaches the agent as an error result.
using ToolHandler = std::function<common::Result<Json>(const Json& args, const Call& call)>;

struct Tool {
    std::string name;
    std::string description;
    Annotations annotations;
    const Record* input;
    const Record* output;
    ToolHandler handler;
};

// ---- endpoint -----------------------------------------------------------------

inline constexpr std::size_t kMaxBody = 4 << 20;
// How long the listener waits for a body once the head (with the token) is
// in; 4 MiB on loopback takes milliseconds.
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(10);
inline constexpr int kMaxDepth = 64;
// Members of one object in a message; a message with a larger object is
// refused (-32602).
inline constexpr std::size_t kMaxMembers = 10000;
inline constexpr std::string_view kNewestProtocol = "2025-11-25";
bool SupportedProtocol(std::string_view version);

// Whether text is JSON nested at most depth levels deep (strings skipped);
// a linear scan that never recurses.
bool NestingWithin(std::string_view text, int depth);

struct Identity {
    std::string name, title, version, instructions;
};

class Endpoint {
public:
    // token: the access token this listener accepts ("Bearer <token>").
    Endpoint(std::string token, Identity identity, std::vector<Tool> tools, std::optional<ActivityLog> log);

    // The whole chain for one HTTP request.
    common::http::Response Serve(const common::http::Request& request);
    // The part of the chain that needs only the request's head (Origin,
    // token, cross-site guard, path, Host, method): the refusal, or nothing
    // when the request may go on. The listener runs it before it reads any
    // of the body, and before it would clean the path.
    std::optional<common::http::Response> CheckHead(const common::http::Request& request);

    // Signals every tool call in progress (and later ones) to give up.
    void Stop() { stop_.request_stop(); }
    std::stop_token StopToken() const { return stop_.get_token(); }

    // A question to the user; withdrawn is signalled when nobody waits for
    // the answer any more, and the question should then be taken down.
    using Ask = std::function<bool(const std::string& title, const std::string& message, std::stop_token withdrawn)>;
    // Asks through ask on a thread of its own and waits for the answer or the
    // stop signal (false: declined; the signal also withdraws the question).
    // An empty ask declines.
    static bool Confirm(const Ask& ask, const std::string& title, const std::string& message, std::stop_token stop);
    // For a question that cannot be taken down: only the caller stops waiting.
    static bool Confirm(const std::function<bool(const std::string&, const std::string&)>& ask,
                        const std::string& title, const std::string& message, std::stop_token stop);

    const Identity& identity() const { return identity_; }

private:
    common::http::Response refuse(int status, std::string_view reason, std::string msg, Json extras,
                                  std::string body, bool challenge);
    common::http::Response message(const common::http::Request& request);
    Json dispatch(const Json& request_message, const common::http::Request& http, bool& ok);
    Json callTool(const Json& params, const common::http::Request& http, bool& protocol_error,
                  std::string& error_text);

    std::string expected_;
    Identity identity_;
    std::vector<Tool> tools_;
    std::map<std::string, const Tool*, std::less<>> by_name_;
    std::string tools_list_;  // the tools/list result, serialised once
    std::optional<ActivityLog> log_;
    RefusalLimiter limiter_;
    std::stop_source stop_;
};

// "Bearer realm=\"Tamberlode\"" and friends, for tests.
inline constexpr std::string_view kChallenge = "Bearer realm=\"Tamberlode\"";
inline constexpr std::string_view kBrowserRefused = "browser requests are not accepted";
inline constexpr std::string_view kTokenRefused =
    "missing or wrong access token \u2014 copy it from Tamberlode \u203a Settings \u203a MCP";

}  // namespace tamberlode::mcp
