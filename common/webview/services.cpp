// The parts of the layer that need no window: origins, the system's opener,
// the fatal-message box and the clipboard commands.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/webview/internal.hpp"
#include "common/webview/webview.hpp"

namespace common::webview {
namespace {

// The environment of the clipboard commands: the text is UTF-8 whatever the
// user's locale.
Environment ClipboardEnvironment() {
    return MergeEnvironment(CurrentEnvironment(), {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"});
}

// zenity reads C escapes in its text ("\n"); doubled backslashes come out as
// the message had them.
std::string EscapeBackslashes(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::string OriginOf(std::string_view url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string scheme = ToLower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    std::string host = ToLower(authority);
    if (scheme != "http" && scheme != "https") return scheme + "://" + host;
    // A port is what follows the last ':' outside an IPv6 literal's brackets.
    size_t colon = host.rfind(':');
    bool has_port = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    if (!has_port) host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host;
}

Status OpenWithSystem(const std::string& url) {
    SpawnOptions spawn;
    spawn.argv = {"xdg-open", url};
    auto pid = Spawn(spawn);
    if (!pid) return Fail(pid.error());
    // Collect it when it ends, without holding anyone up.
    std::thread([child = *pid] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

void Fatal(std::string_view title, std::string_view message, const std::vector<std::string>& command) {
    std::string line = fmt::format("{}: {}\n", title, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) == 0 && S_ISCHR(info.st_mode)) return;
    if (command.empty()) return;
    RunOptions run;
    run.argv = command;
    run.argv.push_back(fmt::format("--title={}", title));
    run.argv.push_back(fmt::format("--text={}", EscapeBackslashes(message)));
    (void)RunProcess(run);  // waits until dismissed; a failure to show it changes nothing
}

Result<std::string> ClipboardCommand();

Status SetClipboardCommand(const std::string& text) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return Fail(LastSystemError("clipboard pipe"));
    SpawnOptions spawn;
    spawn.argv = {"xclip", "-selection", "clipboard", "-in"};
    spawn.environment = ClipboardEnvironment();
    spawn.stdin_fd = pipe_ends[0];
    auto pid = Spawn(spawn);
    ::close(pipe_ends[0]);
    if (!pid) {
        ::close(pipe_ends[1]);
        return Fail(pid.error());
    }
    // A command that ends early must not take this process down with SIGPIPE.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto written = WriteAll(pipe_ends[1], text, "writing to xclip");
    ::close(pipe_ends[1]);
    timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Fail(Errorf("xclip: {}", WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                          : fmt::format("signal: {}", WTERMSIG(status))));
    }
    if (!written) return Fail(written.error());
    // xclip hands the selection to a child of its own after it exits; until
    // that child owns it, a read still gets the previous text. Wait (briefly)
    // until the new text is what a reader gets.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto now = ClipboardCommand();
        if (now && *now == text) break;
        ::usleep(20 * 1000);
    }
    return {};
}

Result<std::string> ClipboardCommand() {
    RunOptions run;
    run.argv = {"xclip", "-selection", "clipboard", "-out"};
    run.environment = ClipboardEnvironment();
    run.timeout = std::chrono::seconds(10);
    auto result = TRY(RunProcess(run));
    if (!result.Success()) {
        std::string detail(TrimSpace(result.error_output));
        return Fail(Errorf("xclip: {}{}", result.Outcome(), detail.empty() ? "" : ": " + detail));
    }
    return std::move(result.output);
}

}  // namespace common::webview
