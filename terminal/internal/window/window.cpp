// The parts of the window that need no display: the state file, the native
// configuration, the fatal-message box, the log and the link opener, and the
// command-line clipboard.
#include "window/window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "window/internal.hpp"

namespace quilloven::window {
namespace {

std::mutex settings_mutex;
std::function<void(std::string_view)> log_function;
std::function<void(const std::string&)> link_opener;
std::vector<std::string> fatal_command = {"zenity", "--error", "--no-markup"};

common::Status DecodeJson(const common::Json& value, State& state, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("x", state.x), Member("y", state.y), Member("width", state.width),
                                 Member("height", state.height), Member("dpi", state.dpi),
                                 Member("maximized", state.maximized)});
}

// The environment of the clipboard commands: the text is UTF-8 whatever the
// user's locale.
common::Environment ClipboardEnvironment() {
    return common::MergeEnvironment(common::CurrentEnvironment(), {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"});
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

void DefaultOpen(const std::string& url) {
    common::SpawnOptions spawn;
    spawn.argv = {"xdg-open", url};
    auto pid = common::Spawn(spawn);
    if (!pid) {
        Logf("open {}: {}", common::Quote(url), pid.error().Message());
        return;
    }
    // Collect it when it ends, without holding anyone up.
    std::thread([child = *pid] { ::waitpid(child, nullptr, 0); }).detach();
}

}  // namespace

void Log(std::string_view line) {
    std::function<void(std::string_view)> log;
    {
        std::lock_guard lock(settings_mutex);
        log = log_function;
    }
    if (log) {
        log(line);
        return;
    }
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void SetLog(std::function<void(std::string_view line)> log) {
    std::lock_guard lock(settings_mutex);
    log_function = std::move(log);
}

void SetLinkOpener(std::function<void(const std::string& url)> opener) {
    std::lock_guard lock(settings_mutex);
    link_opener = std::move(opener);
}

void OpenLink(const std::string& url) {
    std::function<void(const std::string&)> opener;
    {
        std::lock_guard lock(settings_mutex);
        opener = link_opener;
    }
    if (opener) opener(url);
    else DefaultOpen(url);
}

void SetFatalCommand(std::vector<std::string> argv) {
    std::lock_guard lock(settings_mutex);
    fatal_command = std::move(argv);
}

void Fatal(std::string_view title, std::string_view message) {
    std::string line = fmt::format("{}: {}\n", title, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) == 0 && S_ISCHR(info.st_mode)) return;
    common::RunOptions run;
    {
        std::lock_guard lock(settings_mutex);
        run.argv = fatal_command;
    }
    if (run.argv.empty()) return;
    run.argv.push_back(fmt::format("--title={}", title));
    run.argv.push_back(fmt::format("--text={}", EscapeBackslashes(message)));
    (void)common::RunProcess(run);  // waits until dismissed; a failure to show it changes nothing
}

qv_config MakeConfig(const Options& options) {
    qv_config config;
    config.r = options.background.red / 255.0;
    config.g = options.background.green / 255.0;
    config.b = options.background.blue / 255.0;
    config.translucent = options.translucent;
    std::string backdrop = common::ToLower(options.backdrop);
    config.backdrop = backdrop == "mica" ? 1 : backdrop == "acrylic" ? 2 : 0;
    config.quake = options.quake_mode;
    config.quake_height = options.quake_height < 10 || options.quake_height > 100 ? 50 : options.quake_height;
    config.tray = options.minimize_to_tray;
    return config;
}

std::string OriginOf(std::string_view url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string scheme = common::ToLower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return {};
    std::string host = common::ToLower(authority);
    // A port is what follows the last ':' outside an IPv6 literal's brackets.
    size_t colon = host.rfind(':');
    bool has_port = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    if (!has_port) host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host;
}

Loaded LoadState(const std::string& path) {
    auto text = common::ReadFile(path);
    if (!text) return {};
    auto json = common::ParseJsonMembers(*text);
    if (!json) return {};
    Loaded loaded;
    if (!DecodeJson(*json, loaded.state, "State") || !json->is_object()) return {};
    loaded.found = true;
    return loaded;
}

common::Status State::Save(const std::string& path) const {
    common::Json json = common::Json::object();
    json["x"] = x;
    json["y"] = y;
    json["width"] = width;
    json["height"] = height;
    json["dpi"] = dpi;
    json["maximized"] = maximized;
    return common::WriteFileAtomic(path, common::DumpJson(json, 2), {.mode = 0644});
}

common::Status SetClipboardCommand(const std::string& text) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return common::Fail(common::LastSystemError("clipboard pipe"));
    common::SpawnOptions spawn;
    spawn.argv = {"xclip", "-selection", "clipboard", "-in"};
    spawn.environment = ClipboardEnvironment();
    spawn.stdin_fd = pipe_ends[0];
    auto pid = common::Spawn(spawn);
    ::close(pipe_ends[0]);
    if (!pid) {
        ::close(pipe_ends[1]);
        return common::Fail(pid.error());
    }
    // A command that ends early must not take this process down with SIGPIPE.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto written = common::WriteAll(pipe_ends[1], text, "writing to xclip");
    ::close(pipe_ends[1]);
    timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return common::Fail(common::Errorf("xclip: {}", WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                                           : fmt::format("signal: {}", WTERMSIG(status))));
    }
    if (!written) return common::Fail(written.error());
    return {};
}

common::Result<std::string> ClipboardCommand() {
    common::RunOptions run;
    run.argv = {"xclip", "-selection", "clipboard", "-out"};
    run.environment = ClipboardEnvironment();
    run.timeout = std::chrono::seconds(10);
    auto result = TRY(common::RunProcess(run));
    if (!result.Success()) {
        std::string detail(common::TrimSpace(result.error_output));
        return common::Fail(common::Errorf("xclip: {}{}", result.Outcome(), detail.empty() ? "" : ": " + detail));
    }
    return std::move(result.output);
}

}  // namespace quilloven::window
