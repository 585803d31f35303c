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
#include "common/webview/webview.hpp"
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
    else if (auto opened = common::webview::OpenWithSystem(url); !opened) {
        Logf("open {}: {}", common::Quote(url), opened.error().Message());
    }
}

void SetFatalCommand(std::vector<std::string> argv) {
    std::lock_guard lock(settings_mutex);
    fatal_command = std::move(argv);
}

void Fatal(std::string_view title, std::string_view message) {
    std::vector<std::string> command;
    {
        std::lock_guard lock(settings_mutex);
        command = fatal_command;
    }
    common::webview::Fatal(title, message, command);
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
    // Only web addresses have an origin the page may keep to.
    std::string lower = common::ToLower(url.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return {};
    return common::webview::OriginOf(url);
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

}  // namespace quilloven::window
