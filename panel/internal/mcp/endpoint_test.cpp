/*
 * Drives an MCP endpoint with hand-built HTTP requests and checks the status, the JSON-RPC reply,
 * the number of tool runs and the activity log after each. Most tests build a Fixture, start from
 * a well-formed request made by post() and call(), spoil one thing and pass it to Serve() on the
 * test's own thread. The two approval tests use extra threads instead, because a tool waiting on a
 * question blocks its request until somebody answers, the caller leaves or the endpoint stops. The
 * log file is the shared evidence: it tells apart outcomes that look the same in the reply.
 */
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "mcp/mcp.hpp"

namespace tamberlode::mcp {
namespace {

using common::http::Request;
using common::testing::TempFolder;

// Same-length wrong tokens are easy to derive from this: dropping one byte and adding a "b" gives
// 64 bytes that differ only in the last.
const std::string kToken(64, 'a');

// An empty record still refuses unknown arguments, and it accepts both {} and null.
const Record kNoInput{};
// The fourth value marks a member as optional. Only "name" lacks it, so it is the one entry the
// schema test expects under "required".
const Record kProbeInput{{
    {"name", Kind::String, "a name"},
    {"lines", Kind::Integer, "how many", true},
    {"light", Kind::Boolean, "", true},
    {"tags", Kind::StringList, "", true},
}};
// The order here is visible in replies: version comes before running, whatever order the tool
// filled them in.
const Record kPair{{{"version", Kind::String}, {"running", Kind::Boolean}}};
// Tools refer to these records by address, so they live at namespace scope and outlast every
// endpoint built from them. "steps" is not optional and "note" is, which decides what happens when
// a tool leaves them out: steps is sent as an empty list and note is dropped.
const Record kProbeOutput{{
    {"name", Kind::String},
    {"php", Kind::RecordList, "pools", false, false, &kPair},
    {"steps", Kind::StringList},
    {"note", Kind::String, "", true},
}};

// Member order matters: log needs the path from temp, and endpoint needs log, so each must be
// declared after what it uses. The tool handlers capture this and read output and runs through it,
// so a Fixture has to stay where it was built.
struct Fixture {
    TempFolder temp;
    ActivityLog log{temp / "mcp.log"};
    // Counted on entry to a handler, before it can fail, so a run that ends in an error still
    // counts as one.
    std::atomic<int> runs{0};
    // Deliberately sparse and with running ahead of version, so a reply shows the output record
    // filling in steps and setting the order. A test may replace it between calls, since the
    // handlers read it at each run.
    Json output = Json{{"name", "x"}, {"php", Json::array({Json{{"running", true}, {"version", "8.2"}}})}};
    Endpoint endpoint{kToken, Identity{"tamberlode", "Tamberlode", "0.17.0", "Use the tools."},
                      {Tool{"probe", "Probe.", ReadOnly(), &kProbeInput, &kProbeOutput,
                            [this](const Json& args, const Call&) -> common::Result<Json> {
                                ++runs;
                                // This name passes the argument check, which gives the tests an
                                // error raised by the tool itself rather than by its record.
                                if (ArgString(args, "name") == "fail") {
                                    return common::Fail(common::Errorf("it failed \u2014 try again"));
                                }
                                Json out = output;
                                out["name"] = ArgString(args, "name");
                                return out;
                            }},
                       Tool{"stop_all", "Stop.", Annotations{.destructive = true, .idempotent = true},
                            &kNoInput, &kProbeOutput,
                            [this](const Json&, const Call&) -> common::Result<Json> {
                                ++runs;
                                return output;
                            }}},
                      log};

    // A log that cannot be read gives an empty list, so a test for "nothing logged" also holds
    // when the file was never created. Each line must be a complete JSON value of its own, or
    // parsing it fails the test.
    std::vector<Json> logLines() {
        std::vector<Json> out;
        auto content = common::ReadFile(log.Path());
        if (!content) return out;
        for (const auto& line : common::SplitLines(*content)) {
            if (!line.empty()) out.push_back(Json::parse(line));
        }
        return out;
    }
};

// Removes every header of that name, ignoring case, and does nothing if there is none.
void del(Request& request, std::string_view name) {
    std::erase_if(request.headers, [&](const auto& header) { return common::EqualFold(header.first, name); });
}

// Replaces rather than adds, so a changed request carries one header of the name and not the good
// value beside the bad one.
void set(Request& request, std::string_view name, std::string value) {
    del(request, name);
    request.headers.emplace_back(std::string(name), std::move(value));
}

// Makes a request that passes all the header checks, so a test that changes one part of it knows
// which part caused the refusal.
Request post(std::string body) {
    Request request = Request::Make("POST", "/mcp", std::move(body));
    set(request, "Host", "127.0.0.1:47800");
    set(request, "Content-Type", "application/json");
    set(request, "Authorization", "Bearer " + kToken);
    set(request, "User-Agent", "agent/1");
    return request;
}

// The arguments go in as raw JSON text, unescaped. That lets a test send what a JSON object could
// not hold, such as a member given twice, or a bare string in place of an object. The doubled
// braces are fmt's escape for single ones, and the fixed id 7 is what replies are compared with.
std::string call(std::string_view tool, std::string_view args) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       tool, args);
}

// Most rows break a single thing. Rows that break several pin the order of the checks: origin
// first, then the token, then the path.
TEST(EndpointTest, RefusalsRunInChainOrderAndNoToolRuns) {
    // Stays good up to its end, so the batch row and the NUL row fail only for what they add. The
    // NUL row gives its suffix an explicit length of 2, as a plain literal would end at the NUL
    // and add nothing.
    const std::string valid = call("probe", R"({"name":"n"})");
    // 200,000 bytes in all, well under the body cap, so the refusal must come from the depth of
    // 100,000 and not from the size.
    std::string nested(100000, '[');
    nested += std::string(100000, ']');
    struct Row {
        const char* name;
        std::function<void(Request&)> change;
        int status;
        const char* logged;  // message of the log line; "" for none
    } rows[] = {
        {"no token", [](Request& r) { del(r, "Authorization"); }, 401, "Refused a request: no access token"},
        {"empty token", [](Request& r) { set(r, "Authorization", ""); }, 401,
         "Refused a request: no access token"},
        {"lower-case scheme", [](Request& r) { set(r, "Authorization", "bearer " + kToken); }, 401,
         "Refused a request: wrong access token"},
        {"two spaces", [](Request& r) { set(r, "Authorization", "Bearer  " + kToken); }, 401,
         "Refused a request: wrong access token"},
        {"trailing space", [](Request& r) { set(r, "Authorization", "Bearer " + kToken + " "); }, 401,
         "Refused a request: wrong access token"},
        {"one byte changed",
         [](Request& r) { set(r, "Authorization", "Bearer " + kToken.substr(1) + "b"); }, 401,
         "Refused a request: wrong access token"},
        {"origin with a good token", [](Request& r) { set(r, "Origin", "http://127.0.0.1:47800"); }, 403,
         "Refused a browser request"},
        {"origin before the token",
         [](Request& r) {
             set(r, "Origin", "https://evil.example");
             // Three faults at once: a foreign origin, no token and a wrong path. The 403 shows
             // that the origin is judged before the other two.
             del(r, "Authorization");
             r.path = "/elsewhere";
         },
         403, "Refused a browser request"},
        {"token before the path", [](Request& r) { del(r, "Authorization"); r.path = "/x"; }, 401,
         "Refused a request: no access token"},
        {"cross-site fetch", [](Request& r) { set(r, "Sec-Fetch-Site", "cross-site"); }, 403, ""},
        {"foreign host", [](Request& r) { set(r, "Host", "evil.example:47800"); }, 403, ""},
        {"rebinding to a name", [](Request& r) { set(r, "Host", "localhost.evil.example"); }, 403, ""},
        {"GET", [](Request& r) { r.method = "GET"; }, 405, ""},
        {"trailing slash", [](Request& r) { r.path = "/mcp/"; }, 404, ""},
        {"other path", [](Request& r) { r.path = "/other"; }, 404, ""},
        {"4 MiB and one byte", [](Request& r) { r.body.assign(kMaxBody + 1, ' '); }, 413, ""},
        {"text/plain", [](Request& r) { set(r, "Content-Type", "text/plain"); }, 415, ""},
        {"bad version header", [](Request& r) { set(r, "MCP-Protocol-Version", "2024-01-01"); }, 400, ""},
        {"malformed version header", [](Request& r) { set(r, "MCP-Protocol-Version", "x\"y"); }, 400, ""},
        {"batch", [&](Request& r) { r.body = "[" + valid + "]"; }, 400, ""},
        {"deep array", [&](Request& r) { r.body = nested; }, 400, ""},
        {"not JSON", [](Request& r) { r.body = "{"; }, 400, ""},
        {"text after a NUL byte", [&](Request& r) { r.body = valid + std::string("\0{", 2); }, 400, ""},
        {"duplicate member outside the arguments",
         [](Request& r) {
             // A repeated member in the envelope fails the whole message with 400. Inside the
             // arguments the same mistake is a tool error with status 200.
             r.body = R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":{"name":"probe","arguments":{"name":"a"}}})";
         },
         400, ""},
    };
    for (const auto& row : rows) {
        // A new fixture for each row, so the run count and the log lines belong to this row alone.
        Fixture f;
        Request request = post(valid);
        row.change(request);
        auto response = f.endpoint.Serve(request);
        EXPECT_EQ(response.status, row.status) << row.name << ": " << response.body;
        EXPECT_EQ(f.runs, 0) << row.name;
        auto lines = f.logLines();
        // True unless the text is "", whose first character is the terminating NUL.
        if (*row.logged) {
            ASSERT_EQ(lines.size(), 1u) << row.name;
            EXPECT_EQ(lines[0]["msg"], row.logged) << row.name;
            EXPECT_EQ(lines[0]["logger"], "auth");
        } else {
            EXPECT_TRUE(lines.empty()) << row.name;
        }
        // A missing token and a wrong one get the same body and challenge, so the caller cannot
        // tell them apart. Only the log line says which it was.
        if (row.status == 401) {
            EXPECT_EQ(response.Header("WWW-Authenticate"), kChallenge);
            EXPECT_EQ(response.body, kTokenRefused);
        }
        // -32600 is JSON-RPC's code for an invalid request.
        if (std::string_view(row.name) == "batch") {
            EXPECT_EQ(Json::parse(response.body)["error"]["code"], -32600);
        }
    }
}

// All messages go to one endpoint, so the log lines at the end stand in the order of the requests.
TEST(EndpointTest, ServedMessages) {
    Fixture f;
    // A tool call without any initialize is served.
    auto response = f.endpoint.Serve(post(call("probe", R"({"name":"n","lines":3})")));
    ASSERT_EQ(response.status, 200) << response.body;
    Json body = Json::parse(response.body);
    EXPECT_EQ(body["id"], 7);
    Json result = body["result"];
    EXPECT_EQ(result["structuredContent"]["name"], "n");
    // The text block is the same JSON; records come out in table order.
    EXPECT_EQ(result["content"][0]["text"], R"({"name":"n","php":[{"version":"8.2","running":true}],"steps":[]})");
    // Success is shown by leaving the member out, not by a false value.
    EXPECT_FALSE(result.contains("isError"));

    // A notification is taken without an answer.
    auto note = f.endpoint.Serve(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_EQ(note.status, 202);
    EXPECT_TRUE(note.body.empty());

    // A known protocol version is echoed. For an unknown one, older or nonsense alike, the answer
    // is 2025-11-25 and not an error, which leaves the client to decide whether to go on.
    struct Version {
        const char* asked;
        const char* answered;
    } versions[] = {{"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
                    {"2024-11-05", "2025-11-25"}, {"junk", "2025-11-25"}};
    for (const auto& v : versions) {
        auto init = f.endpoint.Serve(post(fmt::format(
            R"({{"jsonrpc":"2.0","id":"a","method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"agent","version":"1.2"}}}}}})",
            v.asked)));
        ASSERT_EQ(init.status, 200);
        Json answer = Json::parse(init.body)["result"];
        EXPECT_EQ(answer["protocolVersion"], v.answered) << v.asked;
        EXPECT_EQ(answer["serverInfo"]["name"], "tamberlode");
        EXPECT_EQ(answer["instructions"], "Use the tools.");
    }
    auto unknown = Json::parse(f.endpoint.Serve(post(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})")).body);
    EXPECT_EQ(unknown["error"]["code"], -32601);
    auto ping = Json::parse(f.endpoint.Serve(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).body);
    EXPECT_EQ(ping["result"], Json::object());

    auto lines = f.logLines();
    // Only the first two lines are pinned: the probe call and the first initialize, which asked
    // for 2025-03-26. The later messages are free to log more.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], "probe");
    // The logged arguments come out sorted by name, although the request gave name before lines.
    EXPECT_EQ(lines[0]["args"].dump(), R"({"lines":3,"name":"n"})");
    EXPECT_EQ(lines[0]["userAgent"], "agent/1");
    EXPECT_EQ(lines[1]["msg"], "Connected: agent 1.2");
    EXPECT_EQ(lines[1]["method"], "initialize");
    EXPECT_EQ(lines[1]["protocol"], "2025-03-26");
}

// Bad arguments are answered with status 200 and a result marked isError, not with a JSON-RPC
// error.
TEST(EndpointTest, ArgumentsFailingTheirRecordAreToolErrors) {
    struct Row {
        const char* tool;
        const char* args;
        // The number rows separate two refusals: 1e21 and 1.5 are not taken as integers at all,
        // while 99999999999 is an integer that is too large for the member.
        const char* error;  // start of the error text
    } rows[] = {
        {"probe", R"({})", "invalid arguments: missing required argument \"name\""},
        {"probe", R"({"name":1})", "invalid arguments: name: must be a string"},
        {"probe", R"({"name":"n","force":true})", "invalid arguments: unknown argument \"force\""},
        {"probe", R"({"name":"n","lines":"3"})", "invalid arguments: lines: must be an integer"},
        {"probe", R"({"name":"n","lines":1.5})", "invalid arguments: lines: must be an integer"},
        {"probe", R"({"name":"n","lines":1e21})", "invalid arguments: lines: must be an integer"},
        {"probe", R"({"name":"n","lines":-1e300})", "invalid arguments: lines: must be an integer"},
        {"probe", R"({"name":"n","lines":99999999999})", "invalid arguments: lines: out of range"},
        {"probe", R"({"name":"n","light":"yes"})", "invalid arguments: light: must be a boolean"},
        {"probe", R"({"name":"n","tags":[1]})", "invalid arguments: tags: must be a list of strings"},
        {"probe", R"({"name":"a","name":"b"})", "invalid arguments: a member is given twice"},
        {"probe", R"("n")", "invalid arguments: arguments must be an object"},
        {"stop_all", R"({"force":true})", "invalid arguments: unknown argument \"force\""},
        {"probe", R"({"name":"fail"})", "it failed \u2014 try again"},
    };
    for (const auto& row : rows) {
        Fixture f;
        auto response = f.endpoint.Serve(post(call(row.tool, row.args)));
        ASSERT_EQ(response.status, 200) << row.args;
        Json result = Json::parse(response.body)["result"];
        EXPECT_EQ(result["isError"], true) << row.args;
        EXPECT_FALSE(result.contains("structuredContent"));
        // Searching backwards from position 0 can match only at the start, so this compares a
        // prefix and lets the message go on after it.
        EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind(row.error, 0), 0u)
            << row.args << " gave " << result["content"][0]["text"];
        // The "fail" row is the only one whose arguments satisfy the record, so it alone reaches
        // the handler.
        EXPECT_EQ(f.runs, std::string_view(row.args) == R"({"name":"fail"})" ? 1 : 0) << row.args;
        auto lines = f.logLines();
        ASSERT_EQ(lines.size(), 1u);
        // A tool error is logged as a warning. Protocol errors, further down, are logged as
        // errors.
        EXPECT_EQ(lines[0]["level"], "warn");
        EXPECT_EQ(lines[0]["msg"], std::string(row.tool) + " returned an error");
    }
    // Tools without input take no arguments or an empty object.
    for (const char* args : {"{}", "null"}) {
        Fixture f;
        Json result = Json::parse(f.endpoint.Serve(post(call("stop_all", args))).body)["result"];
        EXPECT_FALSE(result.contains("isError")) << args;
        // An empty object and null both leave args out of the log line altogether.
        EXPECT_FALSE(f.logLines()[0].contains("args"));
    }
    // An unknown tool and output the record refuses are protocol errors.
    Fixture f;
    Json unknown = Json::parse(f.endpoint.Serve(post(call("nope", "{}"))).body);
    EXPECT_EQ(unknown["error"]["code"], -32602);
    // Lacks the required php and carries a member the record does not know. The stop_all handler
    // returns it unchanged, so it is the endpoint that turns it into an internal error, -32603.
    f.output = Json{{"name", "x"}, {"extra", 1}};
    Json bad = Json::parse(f.endpoint.Serve(post(call("stop_all", "{}"))).body);
    EXPECT_EQ(bad["error"]["code"], -32603);
    auto lines = f.logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["msg"], "nope failed");
}

// The requests carry 1000 times 64 KiB of user agent, about 62 MiB, and the log must still stay
// under 4 KiB. That takes both shortened fields and fewer lines than refusals.
TEST(EndpointTest, RefusalsKeepTheLogBounded) {
    Fixture f;
    for (int i = 0; i < 1000; ++i) {
        Request request = post("{}");
        set(request, "Authorization", "Bearer nope");
        set(request, "User-Agent", std::string(64 << 10, 'u'));
        EXPECT_EQ(f.endpoint.Serve(request).status, 401);
    }
    auto size = common::ReadFile(f.log.Path())->size();
    EXPECT_LT(size, 4096u);
    auto lines = f.logLines();
    ASSERT_GE(lines.size(), 1u);
    // The bound leaves room for a cut value of a few hundred bytes in place of the 65,536 sent.
    EXPECT_LE(lines[0]["userAgent"].get<std::string>().size(), 330u);
}

// Processor time of the calling thread only. Both readings of an interval must come from the same
// thread, and work handed to another thread or time spent asleep is not counted.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// An object of count members named k0, k1, …; each value is value.
std::string manyMembers(std::size_t count, std::string_view value = "0") {
    std::string text = "{";
    // A count of 2 gives {"k0":0,"k1":0} and a count of 0 gives {}. The value is inserted as raw
    // JSON.
    for (std::size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(text), "{}\"k{}\":{}", i ? "," : "", i, value);
    return text + "}";
}

// The member limit applies to each object on its own, at any depth. Objects within the limit must
// also decode quickly when many of them share one body.
TEST(EndpointTest, LargeObjectsAreRefusedAndDecodedInLinearTime) {
    struct Case {
        std::string name;
        std::string args;
        bool refused;  // -32602 for the member count
        // Far below what a decoding of quadratic cost takes (minutes for
        // 160,000 members, several seconds for the forty objects).
        std::chrono::milliseconds limit;
    };
    // A list of objects at the limit, nearly filling the body cap: each
    // object taken alone is allowed.
    std::string at_limit = "[";
    // With 10,000 members an object takes 98,891 bytes, so forty of them with commas and brackets
    // make 3,955,681 bytes.
    for (int i = 0; i < 40; ++i) at_limit += (i ? "," : "") + manyMembers(kMaxMembers);
    at_limit += "]";
    // These two checks guard the test itself: if a limit changes, the body must still be large
    // enough to mean something and still fit under the cap. The 200 bytes leave room for the
    // envelope that call() adds.
    ASSERT_GT(at_limit.size(), 3u << 20);
    ASSERT_LT(at_limit.size() + 200, kMaxBody);
    const Case cases[] = {
        {"160,000 members", manyMembers(160000), true, std::chrono::seconds(1)},
        {"one over the limit, deep down", R"({"name":"n","tags":[)" + manyMembers(kMaxMembers + 1) + "]}", true,
         std::chrono::seconds(1)},
        {"exactly the limit", manyMembers(kMaxMembers), false, std::chrono::seconds(1)},
        {"forty objects at the limit", R"({"name":"n","tags":)" + at_limit + "}", false, std::chrono::seconds(3)},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The work it took, as this thread's processor time, which other
        // tests running beside this one do not stretch.
        auto started = threadTime();
        // Building the request text falls inside the measured span too, so the limits have to
        // cover it.
        auto response = f.endpoint.Serve(post(call("probe", c.args)));
        auto took = threadTime() - started;
        EXPECT_LT(took, c.limit) << c.name;
        ASSERT_EQ(response.status, 200) << c.name;
        Json reply = Json::parse(response.body);
        // Even a refusal for the member count carries the id of the request, so the client can
        // match it to its call.
        EXPECT_EQ(reply["id"], 7) << c.name;
        if (c.refused) {
            EXPECT_EQ(reply["error"]["code"], -32602) << c.name;
            EXPECT_EQ(reply["error"]["message"], "Invalid params: an object has more than 10000 members") << c.name;
            // Refused before it counts as a tool call, so there is no activity line.
            EXPECT_TRUE(f.logLines().empty()) << c.name;
        } else {
            // Decoded, then refused by the tool's record; the activity line
            // about it stays one bounded line.
            EXPECT_EQ(reply["result"]["isError"], true) << c.name;
            auto content = common::ReadFile(f.log.Path()).value_or("");
            // The extra byte is for the end of the line.
            EXPECT_LE(content.size(), kMaxLogLine + 1) << c.name;
            auto lines = f.logLines();
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0]["msg"], "probe returned an error");
            // Arguments too large for a line are logged as a string, where small ones are logged
            // as an object.
            EXPECT_TRUE(lines[0]["args"].is_string()) << c.name;
        }
        EXPECT_EQ(f.runs, 0) << c.name;
    }
    // Repeated members are still found, in the arguments and elsewhere.
    Fixture f;
    // 5000 members is under the limit, so the count cannot be what refuses this object.
    std::string repeated = manyMembers(5000);
    // Inserts before the closing brace, which makes "k17" appear twice, far apart.
    repeated.insert(repeated.size() - 1, R"(,"k17":1)");
    Json inner = Json::parse(f.endpoint.Serve(post(call("probe", R"({"name":"n","tags":[)" + repeated + "]}"))).body);
    EXPECT_EQ(inner["result"]["content"][0]["text"], "invalid arguments: a member is given twice");
    Json outer = Json::parse(
        f.endpoint.Serve(post(R"({"jsonrpc":"2.0","id":7,"id":8,"method":"tools/call","params":{}})")).body);
    EXPECT_EQ(outer["error"]["code"], -32600);
}

TEST(EndpointTest, ToolsListSchemas) {
    Fixture f;
    Json tools = Json::parse(f.endpoint.Serve(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).body);
    Json probe = tools["result"]["tools"][0];
    EXPECT_EQ(probe["annotations"], (Json{{"readOnlyHint", true}, {"openWorldHint", false}}));
    Json input = probe["inputSchema"];
    EXPECT_EQ(input["additionalProperties"], false);
    EXPECT_EQ(input["required"], Json::array({"name"}));
    // An optional argument may be sent as null as well as left out, so its type is a pair.
    EXPECT_EQ(input["properties"]["tags"]["type"], Json::array({"array", "null"}));
    EXPECT_FALSE(input.contains("$schema"));
    EXPECT_EQ(probe["outputSchema"]["properties"]["php"]["items"]["required"], Json::array({"version", "running"}));
    // With no members there is no "required" list at all, rather than an empty one.
    EXPECT_EQ(tools["result"]["tools"][1]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()},
                                                                {"additionalProperties", false}}));
}

// Runs a real server, with a tool that waits on a question nobody answers. Stopping the endpoint
// must end that wait, although the hook itself is still blocked.
TEST(EndpointTest, StoppingAListenerEndsAWaitingApprovalPromptly) {
    TempFolder temp;
    std::atomic<bool> release{false};
    std::atomic<int> asked{0};
    // Takes no stop token and watches only release, so Confirm cannot count on it to return.
    auto hook = [&](const std::string&, const std::string&) {
        ++asked;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    std::shared_ptr<Endpoint> endpoint;
    endpoint = std::make_shared<Endpoint>(
        kToken, Identity{"tamberlode", "Tamberlode", "0", ""},
        std::vector<Tool>{Tool{"ask", "Asks.", Annotations{}, &kNoInput, &kProbeOutput,
                               [&](const Json&, const Call& call) -> common::Result<Json> {
                                   if (!Endpoint::Confirm(hook, "t", "m", call.stop)) {
                                       return common::Fail(common::Errorf("declined"));
                                   }
                                   return Json{{"name", "x"}};
                               }}},
        ActivityLog(temp / "mcp.log"));
    common::http::Router router;
    // The handler holds its own share of the endpoint, which keeps it alive for as long as the
    // router may call it.
    router.Handle("/", [endpoint](const Request& request) { return endpoint->Serve(request); });
    // The grace period equals the time allowed below, so a shutdown that had to wait it out would
    // fail the test.
    auto server = common::http::Server::Start(std::move(router), {.shutdown_grace = std::chrono::seconds(2)});
    ASSERT_TRUE(server);
    // The request blocks until the tool is done, so it needs a thread of its own. The loop after
    // it waits until the question is really up before stopping anything.
    std::thread client([&] {
        common::http::FetchOptions options;
        options.method = "POST";
        options.body = call("ask", "{}");
        options.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kToken}};
        (void)common::http::Fetch((*server)->URL() + "/mcp", options);
    });
    while (asked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto started = std::chrono::steady_clock::now();
    // Comes before the server's shutdown, so that the pending request can finish and need not use
    // up the grace period.
    endpoint->Stop();
    (*server)->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Joined before release is set: the client has to get away while the hook is still waiting.
    client.join();
    release = true;
    auto lines = common::ReadFile(temp / "mcp.log");
    ASSERT_TRUE(lines);
    // A question cut short counts as declined, so the tool fails and the log says so.
    EXPECT_NE(lines->find("ask returned an error"), std::string::npos) << *lines;
}

// Here the hook takes a stop token, so the test can check both sides: the call ends as declined,
// and the question is told to go away.
TEST(EndpointTest, ACallerThatLeavesDeclinesAndWithdrawsItsQuestion) {
    TempFolder temp;
    // The question stays up until it is withdrawn; a yes never comes.
    std::atomic<int> asked{0};
    std::atomic<bool> withdrawn{false};
    std::atomic<bool> acted{false};
    Endpoint::Ask hook = [&](const std::string&, const std::string&, std::stop_token withdraw) {
        ++asked;
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        // Nothing notifies this condition and its predicate is always false, so the wait ends
        // either by the stop request or after ten seconds. It returns false both times, and
        // stop_requested() then tells which it was. A timeout would make the hook answer yes, and
        // acted would give it away.
        withdrawn = wake.wait_for(lock, withdraw, std::chrono::seconds(10), [] { return false; }) ||
                    withdraw.stop_requested();
        return !withdrawn;
    };
    Endpoint endpoint(kToken, Identity{"tamberlode", "Tamberlode", "0", ""},
                      std::vector<Tool>{Tool{"ask", "Asks.", Annotations{}, &kNoInput, &kProbeOutput,
                                             [&](const Json&, const Call& call) -> common::Result<Json> {
                                                 if (!Endpoint::Confirm(hook, "t", "m", call.stop)) {
                                                     return common::Fail(common::Errorf("declined"));
                                                 }
                                                 acted = true;
                                                 return Json{{"name", "x"}};
                                             }}},
                      ActivityLog(temp / "mcp.log"));
    std::stop_source connection;
    Request request = post(call("ask", "{}"));
    // Stands in for the connection: requesting a stop on its source is how the test plays a caller
    // hanging up.
    request.closed = connection.get_token();
    std::thread caller([&] { (void)endpoint.Serve(request); });
    while (asked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto left = std::chrono::steady_clock::now();
    connection.request_stop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
    // Serve may return before the hook has stored its result, so this polls for up to 6000 times 5
    // ms, 30 seconds, which is longer than the hook's own ten.
    for (int wait = 0; wait < 6000 && !withdrawn; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(withdrawn);
    EXPECT_FALSE(acted);
    auto lines = common::ReadFile(temp / "mcp.log");
    ASSERT_TRUE(lines);
    EXPECT_NE(lines->find("ask returned an error"), std::string::npos) << *lines;

    // A call whose caller has already gone asks nothing at all.
    asked = 0;
    (void)endpoint.Serve(request);
    // A stop token stays stopped once requested, so sending the same request again is a call from
    // a caller who is already gone.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(acted);
}

TEST(EndpointTest, ConfirmGivesUpWhenStopped) {
    std::stop_source stop;
    std::atomic<bool> release{false};
    // Ignores the stop, as a dialog without a way to close it would, so Confirm has to give up on
    // its own.
    auto ask = [&](const std::string&, const std::string&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    std::thread stopper([&] {
        // Long enough for Confirm to be waiting on the answer in the usual case when the stop
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Endpoint::Confirm(ask, "t", "m", stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    stopper.join();
    // Lets the abandoned question return. Its yes comes too late to change the answer already
    // given.
    release = true;
    // A default stop token can never be stopped, so the answer of the hook decides.
    EXPECT_TRUE(Endpoint::Confirm([](auto&, auto&) { return true; }, "t", "m", std::stop_token{}));
    // With no hook there is nobody to ask, and that counts as a no.
    EXPECT_FALSE(Endpoint::Confirm(Endpoint::Ask{}, "t", "m", std::stop_token{}));
}

}  // namespace
}  // namespace tamberlode::mcp
