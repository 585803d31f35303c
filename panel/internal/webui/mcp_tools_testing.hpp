// For the MCP tools' unit tests: one tool called the way the endpoint calls
// it (arguments checked against its input record, the answer encoded through
// its output record), with the questions asked and the activity lines sent
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/http/server.hpp"
#include "common/text.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui::testing {

struct Question {
    std::string title, message;
};

class ToolBench {
public:
    explicit ToolBench(Server& server) : server_(server) {
        server_.OnMCPActivity = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            lines.push_back(line);
        };
        server_.ConfirmMCP = [this](const std::string& title, const std::string& message) {
            {
                std::lock_guard lock(mu_);
                questions.push_back({title, message});
                if (!cancelled) return answer;
                // The listener stops while the user is still deciding; a
                // yes that comes after counts for nothing.
                stop_.request_stop();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return true;
        };
        tools_ = mcpTools(server_);
    }

    // The encoded answer, or the error text.
    common::Result<common::Json> Call(std::string_view name, const common::Json& arguments = common::Json::object()) {
        const mcp::Tool* tool = nullptr;
        for (const auto& candidate : tools_) {
            if (candidate.name == name) tool = &candidate;
        }
        if (!tool) return common::Fail(common::Errorf("no tool {}", name));
        auto args = tool->input->Decode(arguments);
        if (!args) return common::Fail(args.error());
        auto request = common::http::Request::Make("POST", "/mcp");
        stop_ = std::stop_source();
        std::optional<std::jthread> stopper;
        stopped_at = {};
        if (stop_when) {
            stopper.emplace([this, source = stop_, when = stop_when](std::stop_token over) mutable {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!when()) {
                    if (over.stop_requested()) return;
                    if (std::chrono::steady_clock::now() > deadline) {
                        ADD_FAILURE() << "the state the listener's stop waits for never came";
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                stopped_at = std::chrono::steady_clock::now();
                source.request_stop();
            });
        }
        auto result = tool->handler(*args, mcp::Call{request, stop_.get_token()});
        if (!result) return result;
        auto encoded = tool->output->Encode(*result);
        EXPECT_TRUE(encoded) << name << ": " << (encoded ? "" : encoded.error().Message());
        return encoded;
    }
    // Answers the next questions with yes (true) or no; without a hook the
    // server declines by itself.
    void Answer(bool yes) { answer = yes; }
    void NoHook() { server_.ConfirmMCP = nullptr; }
    // The call is cancelled (the listener stopping) while the question waits.
    void Cancel(bool yes) { cancelled = yes; }
    void Clear() {
        lines.clear();
        questions.clear();
    }

    std::vector<std::string> lines;
    std::vector<Question> questions;
    bool answer = true;
    bool cancelled = false;
    // When set, the listener stops as soon as this holds during a call
    // (the call is under way when it does), and stopped_at says when.
    std::function<bool()> stop_when;
    std::chrono::steady_clock::time_point stopped_at{};

private:
    Server& server_;
    std::vector<mcp::Tool> tools_;
    std::mutex mu_;
    std::stop_source stop_;
};

// The values of the shared hostile-values file (testdata/hostile-values.jsonl).
inline std::vector<std::string> HostileValues() {
    std::vector<std::string> values;
    auto text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/webui/testdata/hostile-values.jsonl");
    EXPECT_TRUE(text);
    for (const auto& line : common::SplitLines(text.value_or(""))) {
        if (!line.empty()) values.push_back(common::Json::parse(line)["value"].get<std::string>());
    }
    return values;
}

// The error text of a failed call ("" when it succeeded).
inline std::string ErrorText(const common::Result<common::Json>& result) {
    return result ? std::string() : result.error().Message();
}

}  // namespace tamberlode::webui::testing
