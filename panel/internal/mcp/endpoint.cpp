// The endpoint: the request chain, JSON-RPC 2.0 and the four methods served.
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json_builder.hpp"
#include "common/text.hpp"
#include "mcp/mcp.hpp"

namespace tamberlode::mcp {

using common::http::Request;
using common::http::Response;

namespace {

// Oldest first. The refusal text in Serve picks these entries by index and through data(), so a
// fourth version must be added there too, and the entries must stay string literals, which end in
// a NUL.
constexpr std::string_view kProtocols[] = {"2025-03-26", "2025-06-18", "2025-11-25"};

// Equal bytes compared in constant time for a given length; a length
// mismatch fails at once.
bool sameBytes(std::string_view given, std::string_view expected) {
    // An empty expected value matches nothing, not even an empty given one.
    if (given.size() != expected.size() || expected.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // A differing bit stays set in diff for the rest of the loop: 'a' against 'b' gives 0x61 ^
        // 0x62 = 0x03. There is no early exit, so the time does not tell where the first
        // difference lies.
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return diff == 0;
}

bool loopbackHost(std::string_view host) {
    if (host.empty()) return false;
    std::string_view name = host;
    if (name.front() == '[') {
        auto end = name.find(']');
        if (end == std::string_view::npos) return false;
        std::string_view rest = name.substr(end + 1);
        // After the bracket only a port may follow: "[::1]:80" goes on to the comparison, "[::1]x"
        // does not.
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, end - 1);
        return name == "::1";
    }
    // Cuts at the last colon to drop the port. An IPv6 address without brackets is therefore
    // refused: "::1" is cut to ":", which matches neither form below.
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    std::string lower = common::ToLower(name);
    if (lower == "localhost") return true;
    return lower.starts_with("127.") && lower.find_first_not_of("0123456789.") == std::string::npos;
}

// Bytes that are not UTF-8 are written as the replacement character. With the default handler dump
// would throw instead, and text from tools or callers can reach this point.
Response jsonReply(int status, const Json& body) {
    return Response::JSON(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Callers pass nullptr as id, written as null, where the request's id could not be read or is not
// usable.
Json rpcError(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

// A parse that also tells whether an object repeats a member, and whether
// that object is the tools/call arguments (params.arguments) or inside them,
// and whether an object has more members than kMaxMembers (those beyond are
// left out, so the message's id can still be answered).
struct Parsed {
    Json value;
    bool duplicate = false;
    bool duplicate_in_arguments = false;
    bool too_many_members = false;
};

// Builds the document in time linear in its size: members are appended to
// the ordered object's list (its own insertion searches that list for the
// name, which makes a large object quadratic), and repeated names are found
// through a hashed set per open object.
class MessageBuilder : public common::JsonValueEvents<MessageBuilder> {
public:
    explicit MessageBuilder(Parsed& parsed) : parsed_(parsed) {}

    // Checks the limit before recording the name, so the set of an open object never holds more
    // than kMaxMembers names. Repeated names count as members too.
    bool key(string_t& name) {
        if (skipped_depth_ > 0) return true;
        Frame& frame = frames_.back();
        if (frame.members == kMaxMembers) {
            parsed_.too_many_members = true;
            // The value has not been read yet; the next value event finds this flag through
            // skipping() and drops the value.
            skip_next_ = true;
            return true;
        }
        ++frame.members;
        if (!frame.keys.insert(name).second) {
            parsed_.duplicate = true;
            if (frame.in_arguments) parsed_.duplicate_in_arguments = true;
        }
        key_ = std::move(name);
        return true;
    }
    // Returning false makes sax_parse report failure, which parseMessage turns into nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    friend class common::JsonValueEvents<MessageBuilder>;

    struct Frame {
        // Points into the tree being built. It stays valid because values are added only to the
        // innermost open container: a parent's list cannot grow, and so cannot move this node,
        // until this frame is closed.
        Json* node;
        bool in_params = false;     // params, the top level's member
        bool in_arguments = false;  // params.arguments, or inside it
        std::size_t members = 0;
        std::unordered_set<std::string> keys;
    };

    bool Add(Json value) {
        if (skipping()) return true;
        place(std::move(value));
        return true;
    }
    bool Open(Json container) {
        if (skipping()) {
            // Counts the containers open inside a dropped value. For {"a":[1]} the depth goes 1,
            // 2, 1, 0, and the member after it is handled normally again.
            ++skipped_depth_;
            return true;
        }
        Frame frame;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            // Inside an array key_ still holds the last name read, so it means something only when
            // the parent is an object. In "params":[{"arguments":1},{"x":1}] the second object
            // would otherwise be taken for the arguments.
            bool object = parent.node->is_object();
            frame.in_params = frames_.size() == 1 && object && key_ == "params";
            frame.in_arguments = parent.in_arguments || (parent.in_params && object && key_ == "arguments");
        }
        // Must come before the push: place adds to frames_.back(), which has to be the parent
        // still.
        frame.node = place(std::move(container));
        frames_.push_back(std::move(frame));
        return true;
    }
    bool Close() {
        if (skipped_depth_ > 0) {
            --skipped_depth_;
            return true;
        }
        frames_.pop_back();
        return true;
    }
    // A value of a member beyond the limit is read and dropped, containers
    // with all they hold.
    bool skipping() {
        if (skipped_depth_ > 0) return true;
        if (!skip_next_) return false;
        skip_next_ = false;
        return true;
    }
    // The first value becomes the root; later ones go into the innermost open container, under
    // key_ if that is an object. Returns where the value now lives, for Open to keep in its frame.
    Json* place(Json value) {
        if (frames_.empty()) {
            parsed_.value = std::move(value);
            return &parsed_.value;
        }
        return common::AppendJsonValue(*frames_.back().node, key_, std::move(value));
    }

    Parsed& parsed_;
    std::vector<Frame> frames_;
    std::string key_;
    bool skip_next_ = false;
    std::size_t skipped_depth_ = 0;
};

// Returns nullopt for text that is not JSON and for exceptions thrown while the tree is built.
// Repeated or surplus members are no failure here: they come back as flags, so that message can
// answer them with the request's own id.
std::optional<Parsed> parseMessage(std::string_view text) {
    // The parser takes a NUL byte for the end of the message and would
    // accept whatever follows it; JSON has no place for one.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Parsed parsed;
    MessageBuilder builder(parsed);
    try {
        if (!Json::sax_parse(text, &builder)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return parsed;
}

// Looks for clientInfo in the parameters themselves first, then under _meta. Returns "" when
// neither is an object; a missing name or version leaves no stray space, as the joined text is
// trimmed.
std::string clientName(const Json& params) {
    const Json* info = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("clientInfo"); it != params.end() && it->is_object()) info = &*it;
        if (!info) {
            if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
                auto it = meta->find("io.modelcontextprotocol/clientInfo");
                if (it != meta->end() && it->is_object()) info = &*it;
            }
        }
    }
    if (!info) return {};
    auto text = [&](const char* key) {
        auto it = info->find(key);
        return it != info->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return std::string(common::TrimSpace(text("name") + " " + text("version")));
}

// Joins the text blocks of a tool result into one line for the log; blocks of other types are
// passed over.
std::string resultText(const Json& result) {
    std::vector<std::string> texts;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
        for (const auto& block : *content) {
            if (block.value("type", "") == "text") texts.push_back(block.value("text", ""));
        }
    }
    return common::Join(texts, " ");
}

// isError is written only when true. Readers take its absence as false, as dispatch does when it
// picks the log level.
Json textResult(std::string text, bool error) {
    Json result = Json::object();
    result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    if (error) result["isError"] = true;
    return result;
}

}  // namespace

bool SupportedProtocol(std::string_view version) {
    for (auto known : kProtocols) {
        if (known == version) return true;
    }
    return false;
}

// Scans the raw text, so the depth is known before a tree is built from it. With depth 2, "[[1]]"
// passes and "[[[" fails at its third bracket. Whether brackets pair up is not checked; message
// leaves that to the parser.
bool NestingWithin(std::string_view text, int depth) {
    int level = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string and
                // brackets after it are still read as text.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++level > depth) return false;
                break;
            case ']':
            case '}': --level; break;
            default: break;
        }
    }
    return true;
}

// Builds the name index and the serialised tools/list result once, from the same list. Both
// describe the tools as they are now, so tools_ must not change afterwards.
Endpoint::Endpoint(std::string token, Identity identity, std::vector<Tool> tools, std::optional<ActivityLog> log)
    : expected_("Bearer " + token), identity_(std::move(identity)), tools_(std::move(tools)), log_(std::move(log)) {
    Json list = Json::array();
    for (const auto& tool : tools_) {
        // Points into tools_, so adding to or reordering that vector would leave these pointers
        // wrong. When two tools share a name, the later one is the one called.
        by_name_[tool.name] = &tool;
        Json entry = Json::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = tool.input->Schema();
        entry["outputSchema"] = tool.output->Schema();
        Json hints = tool.annotations.ToJson();
        if (!hints.empty()) entry["annotations"] = std::move(hints);
        list.push_back(std::move(entry));
    }
    // Holds the complete result object, {"tools":[...]}, so that message can put it behind
    // "result": without further wrapping.
    tools_list_ = Json{{"tools", std::move(list)}}.dump();
}

// The limiter affects the log only: the refusal is sent whether or not an entry is written. When
// an entry is admitted after others were held back, their number goes into it as "suppressed".
Response Endpoint::refuse(int status, std::string_view reason, std::string msg, Json extras, std::string body,
                          bool challenge) {
    std::uint64_t suppressed = 0;
    if (log_ && limiter_.Admit(reason, suppressed)) {
        if (suppressed > 0) extras["suppressed"] = suppressed;
        log_->Write("warn", "auth", msg, extras);
    }
    Response response = Response::Text(status, std::move(body));
    if (challenge) response.SetHeader("WWW-Authenticate", std::string(kChallenge));
    return response;
}

// Runs the checks from cheap to costly: the head, the body's size, its media type and the protocol
// version, and only then is the body scanned and parsed in message. The first check that fails
// gives the answer.
Response Endpoint::Serve(const Request& request) {
    if (auto refused = CheckHead(request)) return std::move(*refused);
    if (request.body.size() > kMaxBody) return Response::Error(413, "Request Entity Too Large");
    // Parameters and letter case do not matter: "Application/JSON; charset=utf-8" becomes
    // "application/json".
    std::string type = common::ToLower(common::TrimSpace(common::Split(request.Header("Content-Type"), ';')[0]));
    if (type != "application/json") {
        return Response::Error(415, "Unsupported Media Type: Content-Type must be application/json");
    }
    // A request without this header is let through; only a version that is named and unknown is
    // refused.
    if (std::string version = request.Header("MCP-Protocol-Version");
        !version.empty() && !SupportedProtocol(version)) {
        return Response::Error(400, fmt::format("Bad Request: Unsupported protocol version (supported versions: {})",
                                                common::Join({kProtocols[0].data(), kProtocols[1].data(),
                                                              kProtocols[2].data()},
                                                             ", ")));
    }
    return message(request);
}

// Returns the refusal, or nullopt to go on. It reads the method, path and headers but not the
// body. The token is checked before the path, so a caller without it gets 401 for an unknown path
// as well, not 404.
std::optional<Response> Endpoint::CheckHead(const Request& request) {
    std::string user_agent = clip(request.Header("User-Agent"), 300);
    // Browsers are kept out whatever they carry.
    if (std::string origin = request.Header("Origin"); !origin.empty()) {
        return refuse(403, "browser", "Refused a browser request",
                      Json{{"origin", clip(origin, 300)}, {"userAgent", user_agent}}, std::string(kBrowserRefused),
                      false);
    }
    std::string authorization = request.Header("Authorization");
    if (!sameBytes(authorization, expected_)) {
        // The two reasons are also the limiter's keys, so missing and wrong tokens are admitted to
        // the log separately.
        std::string reason = authorization.empty() ? "no access token" : "wrong access token";
        return refuse(401, reason, "Refused a request: " + reason, Json{{"userAgent", user_agent}},
                      std::string(kTokenRefused), true);
    }
    // The cross-site guard for requests a browser would send without Origin.
    if (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS") {
        std::string site = request.Header("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            return Response::Error(403, "cross-origin request detected from Sec-Fetch-Site header");
        }
    }
    if (request.path != "/mcp") return Response::Error(404, "404 page not found");
    if (!loopbackHost(request.Header("Host"))) return Response::Error(403, "Forbidden: invalid Host header");
    if (request.method != "POST") {
        Response response = Response::Error(405, "Method Not Allowed");
        response.SetHeader("Allow", "POST");
        return response;
    }
    return std::nullopt;
}

// Answers the faults of the JSON-RPC envelope itself and passes the rest to dispatch. The order
// matters: the id is settled before the member checks, so that those errors can carry it.
Response Endpoint::message(const Request& request) {
    if (!NestingWithin(request.body, kMaxDepth)) {
        return jsonReply(400, rpcError(nullptr, -32700, "Parse error: nested too deeply"));
    }
    auto parsed = parseMessage(request.body);
    if (!parsed) return jsonReply(400, rpcError(nullptr, -32700, "Parse error"));
    Json& body = parsed->value;
    if (body.is_array()) return jsonReply(400, rpcError(nullptr, -32600, "Invalid Request: batches are not accepted"));
    if (!body.is_object() || body.value("jsonrpc", "") != "2.0") {
        return jsonReply(400, rpcError(nullptr, -32600, "Invalid Request"));
    }
    auto id = body.find("id");
    // Strings and integers count as ids. An id of null or 1.5 is present but not usable, which
    // leads to "bad id" below and not to the notification case.
    bool has_id = id != body.end() && (id->is_string() || id->is_number_integer() || id->is_number_unsigned());
    auto method = body.find("method");
    if (method == body.end()) {
        // A client's reply to a request of ours: we send none, so just take it.
        if (has_id && (body.contains("result") || body.contains("error"))) return Response{.status = 202};
        return jsonReply(400, rpcError(nullptr, -32600, "Invalid Request"));
    }
    if (!method->is_string()) return jsonReply(400, rpcError(nullptr, -32600, "Invalid Request"));
    // Whatever its method, a message without an id is accepted and not carried out: even a
    // tools/call runs nothing.
    if (id == body.end()) return Response{.status = 202};  // a notification
    if (!has_id) return jsonReply(400, rpcError(nullptr, -32600, "Invalid Request: bad id"));
    if (parsed->too_many_members) {
        return jsonReply(200, rpcError(*id, -32602,
                                       fmt::format("Invalid params: an object has more than {} members", kMaxMembers)));
    }
    // Repeats within the arguments are let past here, because callTool reports them as a tool
    // result and not as a protocol error.
    if (parsed->duplicate && !parsed->duplicate_in_arguments) {
        return jsonReply(400, rpcError(*id, -32600, "Invalid Request: a member is given twice"));
    }
    // The id is dumped as JSON, so a string keeps its quotes and escapes. Id 7 gives
    // {"jsonrpc":"2.0","id":7,"result":{"tools":[...]}}.
    if (*method == "tools/list") {
        // The list was serialised once for the listener: spliced in as text,
        // never parsed and written again.
        return Response::JSON(200, R"({"jsonrpc":"2.0","id":)" +
                                       id->dump(-1, ' ', false, Json::error_handler_t::replace) +
                                       R"(,"result":)" + tools_list_ + "}");
    }
    bool ok = true;
    // The parameters are moved, not copied: they may be megabytes.
    Json params = Json::object();
    // Only the member's value is moved out; body keeps its members, so the id and method iterators
    // are still good below.
    if (auto found = body.find("params"); found != body.end()) params = std::move(*found);
    // Carries the parser's finding to callTool within the parameters, under a name that starts
    // with a control character to keep it apart from ordinary members.
    if (parsed->duplicate_in_arguments) params["\x01duplicate"] = true;
    Json message = Json::object();
    message["id"] = *id;
    message["method"] = *method;
    message["params"] = std::move(params);
    Json reply = dispatch(message, request, ok);
    // Errors from dispatch go out with status 200 as well: the failure is told in the JSON-RPC
    // body.
    return jsonReply(200, reply);
}

Json Endpoint::dispatch(const Json& message, const Request& http, bool& ok) {
    const Json& id = message["id"];
    std::string method = message["method"].get<std::string>();
    const Json& params = message["params"];
    std::string user_agent = clip(http.Header("User-Agent"), 300);
    auto answer = [&](Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; };

    if (method == "initialize") {
        // A supported version is given back as asked; otherwise the newest is offered. A client
        // asking for "2025-06-18" gets just that.
        std::string version = std::string(kNewestProtocol);
        if (params.is_object()) {
            if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string() &&
                                                          SupportedProtocol(it->get<std::string>())) {
                version = it->get<std::string>();
            }
        }
        Json result = Json::object();
        result["protocolVersion"] = version;
        // The list is fixed when the endpoint is built, so no change notices are promised.
        result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
        result["serverInfo"] =
            Json{{"name", identity_.name}, {"title", identity_.title}, {"version", identity_.version}};
        result["instructions"] = identity_.instructions;
        if (log_) {
            std::string name = clientName(params);
            Json extras{{"method", method}};
            if (!user_agent.empty()) extras["userAgent"] = user_agent;
            if (params.is_object()) {
                if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
                    // Logs the version the client asked for, which can differ from the one it was
                    // given.
                    extras["protocol"] = clip(it->get<std::string>(), 100);
                }
            }
            log_->Write("info", "client", "Connected: " + (name.empty() ? std::string("unknown client") : name),
                        extras);
        }
        return answer(std::move(result));
    }
    if (method == "ping") return answer(Json::object());
    if (method == "tools/list") {
        // Serialised once for the listener; spliced in as it is.
        return answer(Json::parse(tools_list_));
    }
    if (method == "tools/call") {
        bool protocol_error = false;
        std::string error_text;
        auto started = std::chrono::steady_clock::now();
        Json result = callTool(params, http, protocol_error, error_text);
        if (log_) {
            // The cast cuts off fractions, so half a millisecond is added first to round to the
            // nearest: 1.6 ms becomes 2.1 and then 2, 1.4 ms becomes 1.9 and then 1.
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started + std::chrono::microseconds(500));
            std::string name = params.is_object() ? params.value("name", "") : "";
            if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) name = "";
            Json extras{{"duration", compactDuration(elapsed)}};
            if (params.is_object() && params.contains("arguments")) {
                const Json& arguments = params["arguments"];
                // Null and {} say nothing worth logging, so the entry then has no "args".
                if (!arguments.is_null() && !(arguments.is_object() && arguments.empty())) {
                    auto tool = by_name_.find(name);
                    // Arguments reach the log only through a redaction step: the called tool's
                    // own, or redactValue when the name matches no tool and there is no schema to
                    // go by.
                    extras["args"] =
                        tool != by_name_.end() ? tool->second->input->Redact(arguments) : redactValue("", arguments);
                }
            }
            if (std::string client = clientName(params); !client.empty()) extras["client"] = clip(client, 300);
            if (!user_agent.empty()) extras["userAgent"] = user_agent;
            std::string shown = clip(name, 100);
            if (protocol_error) {
                extras["error"] = error_text;
                log_->Write("error", "tool", shown + " failed", extras);
            } else if (result.value("isError", false)) {
                extras["error"] = clip(resultText(result), 1000);
                log_->Write("warn", "tool", shown + " returned an error", extras);
            } else {
                log_->Write("info", "tool", shown, extras);
            }
        }
        if (protocol_error) {
            ok = false;
            // The code is chosen by the start of callTool's text: "unknown tool" and "invalid" are
            // the caller's fault (-32602), while "output could not be encoded" is ours (-32603).
            // Rewording those texts changes the code sent.
            return rpcError(id, error_text.starts_with("unknown tool") || error_text.starts_with("invalid")
                                    ? -32602
                                    : -32603,
                            error_text);
        }
        return answer(std::move(result));
    }
    ok = false;
    return rpcError(id, -32601, "Method not found");
}

// Fails in two ways. A bad name, an unknown tool or output that does not encode sets
// protocol_error and error_text, and the returned value is then unused. Bad arguments and failures
// of the handler come back as an ordinary result with isError.
Json Endpoint::callTool(const Json& params, const Request& http, bool& protocol_error, std::string& error_text) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        protocol_error = true;
        error_text = "invalid params: name must be a string";
        return {};
    }
    std::string name = params["name"].get<std::string>();
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
        protocol_error = true;
        error_text = fmt::format("unknown tool {}", common::Quote(clip(name, 100)));
        return {};
    }
    const Tool& tool = *it->second;
    if (params.contains("\x01duplicate")) {
        return textResult("invalid arguments: a member is given twice", true);
    }
    // Null stands in for missing arguments, so Decode sees null in both cases. Being static, it
    // can be bound by reference like a given value, without copying the arguments.
    static const Json kNone;
    auto given = params.find("arguments");
    const Json& arguments = given != params.end() ? *given : kNone;
    auto decoded = tool.input->Decode(arguments);
    if (!decoded) return textResult("invalid arguments: " + decoded.error().Message(), true);
    common::Result<Json> output = common::Fail(common::Errorf("no result"));
    // The call ends early when the listener stops or its caller leaves.
    std::stop_source stop;
    std::stop_callback on_listener(stop_.get_token(), [&stop] { stop.request_stop(); });
    std::stop_callback on_caller(http.closed, [&stop] { stop.request_stop(); });
    try {
        output = tool.handler(*decoded, Call{http, stop.get_token()});
    } catch (const std::exception& error) {
        return textResult(std::string("internal error: ") + error.what(), true);
    }
    if (!output) return textResult(output.error().Message(), true);
    auto encoded = tool.output->Encode(*output);
    if (!encoded) {
        protocol_error = true;
        error_text = "output could not be encoded: " + encoded.error().Message();
        return {};
    }
    Json result = Json::object();
    // The same output is sent twice, as text and as structured content. The dump has to come
    // before the move below, which empties encoded.
    result["content"] = Json::array({Json{{"type", "text"}, {"text", encoded->dump(-1, ' ', false,
                                                                                     Json::error_handler_t::replace)}}});
    result["structuredContent"] = std::move(*encoded);
    return result;
}

bool Endpoint::Confirm(const std::function<bool(const std::string&, const std::string&)>& ask,
                       const std::string& title, const std::string& message, std::stop_token stop) {
    // Has to be checked here: the lambda below would make a non-empty Ask even around an empty
    // function, and the other overload's check would not notice.
    if (!ask) return false;
    // This form of ask cannot be told to stop. On a stop the caller still returns at once, while
    // the question stays open on its thread.
    return Confirm(Ask([ask](const std::string& t, const std::string& m, std::stop_token) { return ask(t, m); }),
                   title, message, std::move(stop));
}

// Asks on a separate thread and waits for the answer or the stop, whichever comes first. An empty
// ask, a stop before an answer and an exception from ask all count as no.
bool Endpoint::Confirm(const Ask& ask, const std::string& title, const std::string& message, std::stop_token stop) {
    if (!ask || stop.stop_requested()) return false;
    struct Shared {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
        bool answer = false;
    };
    // Owned jointly by the waiting caller and the thread: after a stop the caller returns, and the
    // thread may still write its answer later.
    auto shared = std::make_shared<Shared>();
    // Captures by value throughout, since the detached thread can outlive this call and the
    // caller's arguments. An exception leaving it would end the process, which is why ask runs
    // inside a catch-all.
    std::thread([shared, ask, title, message, stop] {
        bool answer = false;
        try {
            answer = ask(title, message, stop);
        } catch (...) {
        }
        std::lock_guard lock(shared->mu);
        shared->done = true;
        shared->answer = answer;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mu);
    // Rechecks done after each wake-up and also returns when stop is requested, so done can still
    // be false afterwards.
    shared->cv.wait(lock, stop, [&] { return shared->done; });
    // An answer that is already in counts even if the stop came at the same moment; without one
    // the result is false.
    return shared->done && shared->answer;
}

}  // namespace tamberlode::mcp
