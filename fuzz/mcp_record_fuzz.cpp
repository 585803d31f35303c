// Fuzzes the MCP endpoint's message reading and the record decoder with the
// tools' own tables. The first byte picks a tool (and a mode); the rest is
// the call's arguments as JSON text, or, with the top bit set, a prefix, a
// NUL, a piece repeated 64 times the second byte, a NUL and a suffix (up to
// kLargest bytes in all), so large objects, long lists and deep nesting are
// cheap to reach.
// Properties:
//  - a message nested deeper than kMaxDepth is refused before any tool
//    runs; one with an object of more than kMaxMembers members is refused
//    with that reason, and no tool runs;
//  - the arguments a tool gets, encoded by its input record and decoded
//    again, are what it got, and encoding those again gives the same text;
//    a result accepted by a tool's output record decodes and encodes back to
//    itself;
//  - the endpoint's time grows linearly with the message: the CPU time of a
//    call stays under a generous linear bound of the message's size.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/server.hpp"
#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "mcp/mcp.hpp"
#include "webui/mcp_tools.hpp"

namespace {

using common::Json;
using tamberlode::mcp::Record;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

struct State {
    std::vector<tamberlode::mcp::Tool> tools;
    std::unique_ptr<tamberlode::mcp::Endpoint> endpoint;
    bool called = false;
};

void CheckRoundTrip(const Record& record, const Json& value, bool decoded) {
    auto encoded = record.Encode(value);
    if (!encoded) {
        if (decoded) Fail("decoded arguments do not encode");
        return;
    }
    auto again = record.Decode(*encoded);
    if (!again) Fail("an encoded record does not decode");
    auto twice = record.Encode(*again);
    if (!twice) Fail("a decoded record does not encode again");
    if (common::DumpJson(*twice) != common::DumpJson(*encoded)) Fail("encode, decode, encode is not stable");
    if (decoded) {
        auto redecoded = record.Decode(value);
        if (!redecoded || *redecoded != value) Fail("decoding decoded arguments changes them");
    }
}

State& Setup() {
    static State* state = [] {
        auto* made = new State;
        // The tables only: the handlers are replaced before any runs, so the
        // server they were bound to is never used.
        alignas(tamberlode::webui::Server) static unsigned char storage[sizeof(tamberlode::webui::Server)];
        made->tools = tamberlode::webui::mcpTools(*reinterpret_cast<tamberlode::webui::Server*>(storage));
        for (auto& tool : made->tools) {
            const Record* input = tool.input;
            tool.handler = [made, input](const Json& args, const tamberlode::mcp::Call&) -> common::Result<Json> {
                made->called = true;
                CheckRoundTrip(*input, args, true);
                return common::Fail(common::Error("checked"));
            };
        }
        // MCP_RECORD_SEEDS=<file>: "<tool> <arguments>" lines to turn into
        // seed files beside it ("<file>.<n>"), the tool's number in front.
        if (const char* lines = std::getenv("MCP_RECORD_SEEDS")) {
            std::ifstream in(lines);
            std::string line;
            int count = 0;
            while (std::getline(in, line)) {
                size_t space = line.find(' ');
                for (size_t i = 0; i < made->tools.size(); ++i) {
                    if (made->tools[i].name != line.substr(0, space)) continue;
                    std::ofstream out(std::string(lines) + "." + std::to_string(count++), std::ios::binary);
                    out << static_cast<char>(i) << line.substr(space + 1);
                }
            }
            std::exit(0);
        }
        made->endpoint = std::make_unique<tamberlode::mcp::Endpoint>(
            "token", tamberlode::mcp::Identity{"fuzz", "fuzz", "1", ""}, made->tools, std::nullopt);
        return made;
    }();
    return *state;
}

// The deepest nesting and the largest object of valid JSON, counted from
// the parser's events.
struct Shape : nlohmann::json_sax<Json> {
    int depth = 0, deepest = 0;
    std::vector<size_t> members;
    size_t most = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        deepest = std::max(deepest, ++depth);
        members.push_back(0);
        return true;
    }
    bool key(string_t&) override {
        most = std::max(most, ++members.back());
        return true;
    }
    bool end_object() override {
        --depth;
        members.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        deepest = std::max(deepest, ++depth);
        members.push_back(0);
        return true;
    }
    bool end_array() override {
        --depth;
        members.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

constexpr size_t kLargest = 256 << 10;

long CPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    State& state = Setup();
    const uint8_t choice = data[0];
    const auto& tool = state.tools[(choice & 0x3f) % state.tools.size()];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string arguments;
    if (choice & 0x80) {
        size_t count = static_cast<size_t>(static_cast<uint8_t>(rest[0])) * 64;
        rest.remove_prefix(1);
        size_t first = rest.find('\0');
        size_t second = first == std::string_view::npos ? first : rest.find('\0', first + 1);
        if (second == std::string_view::npos) return 0;
        std::string_view piece = rest.substr(first + 1, second - first - 1);
        // Large enough for every cap (ten thousand members, 64 levels) and
        // for a quadratic reading to stand out; larger only slows the runs.
        if (first + piece.size() * count + rest.size() > kLargest) return 0;
        arguments = std::string(rest.substr(0, first));
        arguments.reserve(arguments.size() + piece.size() * count + rest.size());
        for (size_t i = 0; i < count; ++i) arguments += piece;
        arguments += rest.substr(second + 1);
    } else {
        arguments = std::string(rest);
    }

    if (choice & 0x40) {
        // A result through the tool's output record.
        auto value = common::ParseJsonMembers(arguments, tamberlode::mcp::kMaxDepth);
        if (value) CheckRoundTrip(*tool.output, *value, false);
        return 0;
    }

    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" +
                       common::DumpJson(Json(tool.name)) + R"(,"arguments":)" + arguments + "}}";
    auto request = common::http::Request::Make("POST", "/mcp", body);
    request.headers = {{"Host", "127.0.0.1:47800"}, {"Content-Type", "application/json"},
                       {"Authorization", "Bearer token"}};
    state.called = false;
    long started = CPUNanoseconds();
    auto response = state.endpoint->Serve(request);
    long spent = CPUNanoseconds() - started;
    // Linear: 20 ms and 2 µs a byte is far above what a linear reading
    // takes under the sanitizers; a second, quiet run must also exceed it.
    long bound = 20000000L + 2000L * static_cast<long>(body.size());
    if (spent > bound) {
        started = CPUNanoseconds();
        state.endpoint->Serve(request);
        if (CPUNanoseconds() - started > bound) Fail("a call took more than linear time");
    }

    Shape shape;
    if (Json::sax_parse(body, &shape)) {
        if (shape.deepest > tamberlode::mcp::kMaxDepth) {
            if (state.called || response.status != 400) Fail("a message nested over the cap was taken");
        } else if (shape.most > tamberlode::mcp::kMaxMembers) {
            if (state.called || response.body.find("more than 10000 members") == std::string::npos) {
                Fail("a message with an object over the member cap was taken");
            }
        }
    } else if (state.called) {
        Fail("a tool ran on a message that is not JSON");
    }
    return 0;
}
