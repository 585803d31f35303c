// The concrete command line, folder and environment of a pane.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "envutil/envutil.hpp"
#include "server/server.hpp"

namespace quilloven::server {

// Cuts the text at "@", appends ".UTF-8" and keeps the result when the callback accepts it;
// otherwise the fallback comes back unchecked. The text must carry no codeset: "de_DE.utf8" would
// be tried as "de_DE.utf8.UTF-8", which is why ComputeSystemLocale cuts at the dot first.
std::string UTF8Locale(std::string_view text, const std::function<bool(const std::string&)>& exists,
                       std::string_view fallback) {
    std::string_view trimmed = common::TrimSpace(text);
    trimmed = trimmed.substr(0, trimmed.find('@'));
    // Blank text and text that starts with "@" both end here; without this the candidate would be
    // a bare ".UTF-8".
    if (trimmed.empty()) return std::string(fallback);
    std::string candidate = std::string(trimmed) + ".UTF-8";
    return exists(candidate) ? candidate : std::string(fallback);
}

namespace {

// "de_DE.UTF-8" and "de_DE.utf8" name the same locale.
std::string NormalizeLocale(std::string_view name) {
    std::string normalized;
    for (char character : name) {
        if (character == '-') continue;
        normalized.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(character))));
    }
    return normalized;
}

// This platform has no user-defaults tool: the locale comes from the
// program's own LC_ALL, LC_CTYPE or LANG, kept when it is generated on the
// machine (locale -a); the fallback is en_US.UTF-8 when generated, else
// C.UTF-8.
std::string ComputeSystemLocale() {
    // Stays empty when the tool is missing, fails or takes over five seconds. Then no name counts
    // as generated and the result is C.UTF-8.
    std::vector<std::string> available;
    common::RunOptions options;
    options.argv = {"locale", "-a"};
    options.timeout = std::chrono::seconds(5);
    if (auto run = common::RunProcess(options); run && run->Success()) {
        for (const auto& line : common::SplitLines(run->output)) available.push_back(NormalizeLocale(line));
    }
    auto exists = [&](const std::string& name) {
        return std::find(available.begin(), available.end(), NormalizeLocale(name)) != available.end();
    };
    std::string fallback = exists("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    std::string current;
    // The first non-empty variable wins, in the order in which POSIX lets one override the next;
    // an empty one counts as unset.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            current = value;
            break;
        }
    }
    // Just the bare names stop here. "C.UTF-8" goes on, is cut to "C" and is kept when the machine
    // lists it.
    if (current == "C" || current == "POSIX") return fallback;
    // A codeset is replaced by UTF-8; a variant after "@" is dropped.
    std::string_view base = current;
    // "de_DE.ISO-8859-15@euro" becomes "de_DE". The view points into current, which has to outlive
    // it.
    base = base.substr(0, base.find('@'));
    base = base.substr(0, base.find('.'));
    return UTF8Locale(base, exists, fallback);
}

// An empty result means that no home is known; Command then refuses it as a folder that is not
// absolute.
std::string UserHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "";
}

}  // namespace

const std::string& SystemLocale() {
    // Finding the locale starts a child process, so it happens once per process and concurrent
    // first callers wait for it. Later changes to the environment have no effect on the answer.
    static std::once_flag once;
    static std::string locale;
    std::call_once(once, [] { locale = ComputeSystemLocale(); });
    return locale;
}

// Builds the environment first, because the folder and the command line are expanded against it. A
// later Set replaces an earlier one, so the order of the steps is the precedence: base
// environment, the program's own variables, the profile's, then the launch's.
common::Result<TabCommand> Server::Command(const Launch& launch, int cols, int rows) const {
    Snapshot snapshot = TakeSnapshot();
    const config::Settings& settings = snapshot.settings;
    config::Profile profile = TRY(config::Find(*snapshot.profiles, launch.profile, settings.default_profile));

    // An empty base_env means "inherit this process's environment", not "start with nothing".
    envutil::Env env = envutil::Env::New(launch.base_env.empty() ? common::CurrentEnvironment() : launch.base_env);
    env.Set("QUILLOVEN", "1");
    env.Set("QUILLOVEN_ROOT", layout.root);
    env.Set("QUILLOVEN_BIN", layout.bin);
    env.Set("QUILLOVEN_CONFIG", layout.config);
    env.Set("QUILLOVEN_INIT", layout.InitDir());
    env.Set("QUILLOVEN_UTF8", settings.utf8 ? "1" : "0");
    env.Set("QUILLOVEN_PROMPT_SYMBOL", settings.prompt_symbol);
    env.Set("TERM_PROGRAM", "quilloven");
    env.Set("TERM_PROGRAM_VERSION", version);
    env.Set("COLORTERM", "truecolor");
    env.Set("TERM", "xterm-256color");
    // An environment that already names a locale keeps it, even one that is not UTF-8.
    if (env.Get("LANG").empty() && env.Get("LC_ALL").empty() && env.Get("LC_CTYPE").empty()) {
        env.Set("LANG", SystemLocale());
    }
    env.Set("QUILLOVEN_GIT_PROMPT_DIRTY", settings.git_prompt_dirty ? "1" : "0");
    if (env.Get("HOME").empty()) env.Set("HOME", env.Get("USERPROFILE"));
    env.AppendPath({layout.InitBin()});
    env.Set("QUILLOVEN_ADDONS", layout.addons);
    env.Set("QUILLOVEN_CLINK", settings.clink ? "1" : "0");
    if (std::string git = common::path::Join(layout.addons, "git", "cmd"); common::IsDir(git)) env.AppendPath({git});
    if (common::Exists(layout.Busybox())) env.AppendPath({layout.bin});
    // The launch's folders come before the user's bin folder, and both before the inherited PATH;
    // the AppendPath calls above add to its end, where earlier programs of the same name win.
    std::vector<std::string> prepend = launch.path_prepend;
    prepend.push_back(layout.UserBin());
    env.PrependPath(prepend);
    env.Set("QUILLOVEN_PATH_PREPEND", common::Join(prepend, ":"));
    // Values are expanded against what is set so far: "hi %USER%" with USER=ann gives "hi ann".
    for (const auto& [name, value] : profile.env) env.Set(name, env.Expand(value));
    for (const auto& entry : launch.env) {
        // The search starts at index 1 so that a name may itself begin with "=": "=A=1" sets "=A"
        // to "1". "B" has no equals sign and is skipped, "X=" sets an empty value. Values are
        // taken literally, without expansion.
        size_t equals = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
        if (equals == std::string::npos) continue;
        env.Set(std::string_view(entry).substr(0, equals), std::string_view(entry).substr(equals + 1));
    }

    std::string dir = launch.dir;
    if (dir.empty()) dir = env.Expand(profile.dir);
    if (dir.empty()) dir = UserHome();
    // A relative folder would depend on the working directory of the server process, so it is
    // refused.
    if (dir.empty() || dir.front() != '/') {
        return common::Fail(common::Errorf("starting directory \"{}\" is not an absolute path", dir));
    }
    if (!common::IsDir(dir)) return common::Fail(common::Errorf("starting directory \"{}\" does not exist", dir));

    TabCommand result;
    // Expanded last, so the command line can use the variables of the profile and of the launch
    // too.
    result.command_line = env.Expand(launch.command.empty() ? profile.command : launch.command);
    result.dir = common::path::Clean(dir);
    result.environment = env.Entries();
    result.cols = cols;
    result.rows = rows;
    return result;
}

}  // namespace quilloven::server
