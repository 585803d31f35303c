// Starts tests/panelserver for a test and reads where it listens.
//
//   auto panel = TRY(panelserver::Launch(PANELSERVER_PATH, manifest));
//   common::http::Fetch(panel.url + "/api/status", {.headers = panel.Headers()});
//
// The process gets SIGTERM and is waited for when the value goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/http/client.hpp"
#include "common/text.hpp"

namespace panelserver {

struct Process {
    pid_t pid = -1;
    std::string url;    // "http://127.0.0.1:<port>"
    int port = 0;
    std::string token;  // for the header X-Tamberlode-Token
    int output = -1;    // the rest of its standard output ("quit" lines)

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept {
        std::swap(pid, other.pid);
        std::swap(url, other.url);
        std::swap(port, other.port);
        std::swap(token, other.token);
        std::swap(output, other.output);
        return *this;
    }
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }

    // The token header, and a loopback Host naming the port.
    common::http::Headers Headers() const {
        return {{"X-Tamberlode-Token", token}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    }
};

inline common::Result<Process> Launch(const std::string& program, const std::string& manifest) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return common::Fail(common::LastSystemError("pipe"));
    Process process;
    process.pid = ::fork();
    if (process.pid == 0) {
        ::dup2(ends[1], 1);
        ::execl(program.c_str(), "panelserver", manifest.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(ends[1]);
    process.output = ends[0];
    std::string text;
    char character = 0;
    while (std::count(text.begin(), text.end(), '\n') < 3 && ::read(process.output, &character, 1) == 1) {
        text.push_back(character);
    }
    for (const auto& line : common::SplitLines(text)) {
        if (line.starts_with("url ")) process.url = line.substr(4);
        if (line.starts_with("port ")) process.port = std::stoi(line.substr(5));
        if (line.starts_with("token ")) process.token = line.substr(6);
    }
    if (process.url.empty() || process.token.empty()) {
        return common::Fail(common::Errorf("panelserver did not start: {}", common::Quote(text)));
    }
    return process;
}

}  // namespace panelserver
