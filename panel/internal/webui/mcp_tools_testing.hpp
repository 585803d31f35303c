// For the MCP tools' unit tests: one tool called the way the endpoint calls
// it (arguments checked against its input record, the answer encoded through
// its output record), with the questions asked and the activity lines sent
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/http/server.hpp"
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
            std::lock_guard lock(mu_);
            questions.push_back({title, message});
            return answer;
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
        auto result = tool->handler(*args, mcp::Call{request, {}});
        if (!result) return result;
        auto encoded = tool->output->Encode(*result);
        EXPECT_TRUE(encoded) << name << ": " << (encoded ? "" : encoded.error().Message());
        return encoded;
    }
    // Answers the next questions with yes (true) or no; without a hook the
    // server declines by itself.
    void Answer(bool yes) { answer = yes; }
    void NoHook() { server_.ConfirmMCP = nullptr; }
    void Clear() {
        lines.clear();
        questions.clear();
    }

    std::vector<std::string> lines;
    std::vector<Question> questions;
    bool answer = true;

private:
    Server& server_;
    std::vector<mcp::Tool> tools_;
    std::mutex mu_;
};

// The error text of a failed call ("" when it succeeded).
inline std::string ErrorText(const common::Result<common::Json>& result) {
    return result ? std::string() : result.error().Message();
}

}  // namespace tamberlode::webui::testing
