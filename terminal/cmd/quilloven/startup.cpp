/*
 * Turns the command line into one of several outcomes: a printed answer, an add-on operation, the
 * administrator helper, a launch handed to a running instance, or a new instance run to its end.
 * Arguments are first rewritten from console style, then parsed into plain options, and from these
 * a launch request is built with absolute paths and the caller's environment. The one-shot modes
 * return as early as they can, so the later steps see only requests to open something. Settings
 * must be loaded before a task name can be resolved, and the request must be complete before it is
 * judged plain or forwarded.
 */
#include "startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "common/path.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"

namespace quilloven::app {

// The text leaves out --cmder-task, --elevated-host, --port and --ticket, though the parser
// accepts them.
const std::string_view kUsage =
    R"(Quilloven - a small, portable terminal

Usage:
  quilloven [options] [dir]

Options:
  -d, --dir DIR            start in DIR (default: the profile's dir, else your home)
  -p, --profile NAME       shell profile: cmd, powershell, pwsh, bash, git-bash, wsl,
                           or one from settings.json (default: settings' defaultProfile)
  -c, --command CMDLINE    run CMDLINE instead of the profile's command line
  -t, --title TITLE        tab title
      --task NAME          open the tabs of a task from settings.json
      --path-prepend DIR   put DIR in front of PATH for this tab (repeatable)
      --env KEY=VALUE      set an environment variable for this tab (repeatable)
      --new-window         open a new window even if Quilloven is already running
      --version            print the version and exit
      --debug              enable the WebView2 devtools
      --register           add "Open Quilloven here" to Explorer's folder menu
      --unregister         remove it again
      --admin              run the tab as administrator (asks through UAC)
      --addon list|install NAME|update NAME|remove NAME
                           manage add-ons: clink (better cmd) and git (MinGit) on
                           Windows, fonts

Without --new-window, a running Quilloven opens the tab instead of a new
window. The tab inherits the environment Quilloven was launched with.

Cmder-style /START DIR and /TASK NAME are accepted too (/TASK opens a task
with that name, else a profile).
)";

// Only the switch word is replaced, and the argument after it stays where it is, so it becomes the
// option's value: {"/start", "C:\x"} turns into {"--dir", "C:\x"}. This has to run before
// ParseCommandLine, which would take "/START" for the first non-option and stop there.
std::vector<std::string> CmderArgs(const std::vector<std::string>& args) {
    std::vector<std::string> rewritten;
    rewritten.reserve(args.size());
    for (const std::string& arg : args) {
        if (common::EqualFold(arg, "/START")) {
            rewritten.emplace_back("--dir");
        } else if (common::EqualFold(arg, "/TASK")) {
            rewritten.emplace_back("--cmder-task");
        } else if (!common::EqualFold(arg, "/SINGLE")) {
            rewritten.push_back(arg);
        }
    }
    return rewritten;
}

namespace {

// The switch values the conventional syntax accepts after "=".
std::optional<bool> ParseBool(std::string_view text) {
    // Only these exact spellings count. "yes" or "tRUE" gives nullopt, which ParseCommandLine
    // reports as an invalid boolean value.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// Underscores are allowed only between digits, or right after a base prefix.
bool UnderscoresPlaced(std::string_view text) {
    // ParseInteger passes the text with its sign still on, so the sign is skipped here to bring a
    // base prefix to the front.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    char previous = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    bool hex = false;
    if (text.size() >= 2 && text[0] == '0') {
        char base = static_cast<char>(text[1] | 0x20);
        if (base == 'x' || base == 'o' || base == 'b') {
            hex = base == 'x';
            // A base prefix counts as a digit, which lets "0x_1F" through, while "_1" fails
            // because nothing precedes the underscore.
            previous = '0';
            text.remove_prefix(2);
        }
    }
    for (char character : text) {
        bool digit = (character >= '0' && character <= '9') ||
                     (hex && ((character | 0x20) >= 'a' && (character | 0x20) <= 'f'));
        if (digit) {
            previous = '0';
        } else if (character == '_') {
            // An underscore needs a digit or prefix directly before it, so "1__2" fails at the
            // second one. The check in the other branch rejects an underscore followed by a
            // non-digit, and the final return rejects a trailing one, as in "1_".
            if (previous != '0') return false;
            previous = '_';
        } else {
            if (previous == '_') return false;
            previous = '!';
        }
    }
    return previous != '_';
}

// An integer in the forms the conventional syntax accepts: an optional sign,
// then decimal, 0x hexadecimal, 0o or a leading 0 octal, 0b binary, with
// underscores between digits. "parse error" or "value out of range".
common::Result<int64_t> ParseInteger(std::string_view text) {
    // Works on sign, prefix and digits in turn, collecting an unsigned magnitude and applying the
    // sign last. For example "-0x1_0" gives negative, base 16, digits "10", magnitude 16 and the
    // result -16.
    auto parse_error = [] { return common::Fail(common::Errorf("parse error")); };
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return parse_error();
    int base = 10;
    bool prefixed = false;
    // Two characters are required, so a lone "0" stays decimal. Setting bit 0x20 lowers the
    // letter, so "0X1F" works too. With any other second character the leading zero means octal:
    // "017" is 15, and "08" is a parse error because 8 is no octal digit.
    if (rest.size() >= 2 && rest[0] == '0') {
        switch (rest[1] | 0x20) {
            case 'x': base = 16; prefixed = true; break;
            case 'o': base = 8; prefixed = true; break;
            case 'b': base = 2; prefixed = true; break;
            default: base = 8; break;
        }
    }
    if (prefixed) rest.remove_prefix(2);
    bool has_underscore = rest.find('_') != std::string_view::npos;
    // The whole text goes in, not the stripped rest, since the underscore rule depends on whether
    // a prefix was there.
    if (has_underscore && !UnderscoresPlaced(text)) return parse_error();
    std::string digits;
    for (char character : rest) {
        if (character != '_') digits += character;
    }
    if (digits.empty()) return parse_error();
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // For an unsigned target from_chars takes no minus sign, so a second sign as in "--5" fails
    // here. It also stops at the first character that doesn't fit the base, hence the check that
    // everything was consumed. This comes before the range test, so a huge number with trailing
    // junk is a parse error.
    if (error == std::errc::invalid_argument || end != digits.data() + digits.size()) return parse_error();
    // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
    // +9223372036854775808 is out of range.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (error == std::errc::result_out_of_range || magnitude > limit) {
        return common::Fail(common::Errorf("value out of range"));
    }
    // Negating while still unsigned wraps instead of overflowing, which matters for a magnitude of
    // 2^63, whose positive value has no int64_t form.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

enum class Kind { text, list, flag, integer };

// The target is untyped, so the kind must match the field it points to: text a std::string, list a
// vector of strings, flag a bool, integer an int64_t. ParseCommandLine casts by kind alone, and a
// mismatched table entry would still compile.
struct Definition {
    Kind kind;
    void* target;
};

}  // namespace

common::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    // The targets point into the local line, so the table is built anew for each call. Short and
    // long names share a target, so whichever comes last wins.
    const std::map<std::string_view, Definition> definitions = {
        {"d", {Kind::text, &line.dir}},
        {"dir", {Kind::text, &line.dir}},
        {"p", {Kind::text, &line.profile}},
        {"profile", {Kind::text, &line.profile}},
        {"c", {Kind::text, &line.command}},
        {"command", {Kind::text, &line.command}},
        {"t", {Kind::text, &line.title}},
        {"title", {Kind::text, &line.title}},
        {"task", {Kind::text, &line.task}},
        {"cmder-task", {Kind::text, &line.cmder_task}},
        {"path-prepend", {Kind::list, &line.path_prepend}},
        {"env", {Kind::list, &line.env}},
        {"admin", {Kind::flag, &line.admin}},
        {"new-window", {Kind::flag, &line.new_window}},
        {"version", {Kind::flag, &line.version}},
        {"debug", {Kind::flag, &line.debug}},
        {"register", {Kind::flag, &line.register_menu}},
        {"unregister", {Kind::flag, &line.unregister_menu}},
        {"addon", {Kind::text, &line.addon}},
        {"elevated-host", {Kind::flag, &line.elevated_host}},
        {"port", {Kind::integer, &line.port}},
        {"ticket", {Kind::text, &line.ticket}},
    };

    size_t index = 0;
    while (index < args.size()) {
        const std::string& arg = args[index];
        // A lone "-" is too short to be an option, so it ends the options and stays as the first
        // positional argument.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++index;
                break;
            }
        }
        ++index;
        std::string_view name = std::string_view(arg).substr(dashes);
        // Rejects forms such as "---dir" and "-=x", which have no usable name after the dashes.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return common::Fail(common::Errorf("bad flag syntax: {}", arg));
        }
        // The optional tells "--title=", an empty value, from "--title", which takes the next
        // argument. Splitting at the first "=" keeps later ones in the value: "--env=A=B" yields
        // the name env and the value "A=B".
        std::optional<std::string_view> value;
        if (size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        auto found = definitions.find(name);
        if (found == definitions.end()) {
            // Help is recognised only when parsing gets this far, so an error in an earlier
            // argument is reported instead.
            if (name == "help" || name == "h") return common::Fail(ErrHelp);
            return common::Fail(common::Errorf("flag provided but not defined: -{}", name));
        }
        const Definition& definition = found->second;
        // A switch never consumes the next argument. In "--admin false" the switch is turned on
        // and "false" becomes the first positional argument.
        if (definition.kind == Kind::flag) {
            bool on = true;
            if (value) {
                auto parsed = ParseBool(*value);
                if (!parsed) {
                    return common::Fail(common::Errorf("invalid boolean value {} for -{}: parse error",
                                                       common::Quote(*value), name));
                }
                on = *parsed;
            }
            *static_cast<bool*>(definition.target) = on;
            continue;
        }
        if (!value) {
            // The next argument is taken whatever it looks like, so "--title --admin" sets the
            // title to "--admin".
            if (index >= args.size()) return common::Fail(common::Errorf("flag needs an argument: -{}", name));
            value = args[index++];
        }
        switch (definition.kind) {
            // A repeated text option replaces the earlier value, while a repeated list option
            // appends to it.
            case Kind::text: *static_cast<std::string*>(definition.target) = std::string(*value); break;
            case Kind::list: static_cast<std::vector<std::string>*>(definition.target)->emplace_back(*value); break;
            case Kind::integer: {
                auto number = ParseInteger(*value);
                if (!number) {
                    return common::Fail(common::Errorf("invalid value {} for flag -{}: {}", common::Quote(*value),
                                                       name, number.error().Message()));
                }
                *static_cast<int64_t*>(definition.target) = *number;
                break;
            }
            case Kind::flag: break;
        }
    }
    line.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
    return line;
}

// Looks at the finished launch, not the raw options, so Start must call it after the console-style
// task name has become a task or a profile. The base environment and the debug switch don't count.
bool IsPlain(const CommandLine& line, const server::Launch& launch) {
    return !line.new_window && launch.dir.empty() && launch.profile.empty() && launch.command.empty() &&
           launch.title.empty() && launch.task.empty() && launch.path_prepend.empty() && launch.env.empty() &&
           !launch.elevated;
}

namespace {

// The settings' task of that name, compared without regard to case.
bool HasTask(const config::Settings& settings, std::string_view name) {
    return std::any_of(settings.tasks.begin(), settings.tasks.end(),
                       [&](const config::Task& task) { return common::EqualFold(task.name, name); });
}

// In "--addon install clink" the option holds "install" and the add-on name is the first
// positional argument. Returns 2 for wrong usage and 1 when the manager fails.
int AddonCommand(const CommandLine& line, const home::Layout& layout, const StartHooks& hooks) {
    const std::string& command = line.addon;
    std::string name = line.positional.empty() ? "" : line.positional.front();
    if (command != "list" && name.empty()) {
        fmt::print(hooks.err, "quilloven: --addon {} needs an add-on name (see --addon list)\n", command);
        return 2;
    }
    if (command != "list" && command != "install" && command != "update" && command != "remove") {
        fmt::print(hooks.err, "quilloven: --addon takes list, install, update or remove\n");
        return 2;
    }
    addons::Manager manager = addons::Manager::New(layout.addons);
    manager.timeout = std::chrono::minutes(30);
    // The hook runs after the timeout is set, so it can replace that as well.
    if (hooks.configure_addons) hooks.configure_addons(manager);

    if (command == "list") {
        for (const addons::Status& status : manager.List()) {
            std::string state = "not installed";
            if (status.installed) {
                state = "installed " + status.version;
                if (!status.verified) state += " (unverified)";
            }
            // The widths are minimums: a longer name or state is printed in full and pushes the
            // description to the right.
            fmt::print(hooks.out, "{:<6}  {:<28} {}\n", status.name, state, status.description);
        }
        return 0;
    }
    if (command == "remove") {
        if (auto removed = manager.Remove(name); !removed) {
            fmt::print(hooks.err, "quilloven: {}\n", removed.error().Message());
            return 1;
        }
        fmt::print(hooks.out, "Removed {}.\n", name);
        return 0;
    }
    // Install and update share this call and differ only in the flag.
    auto installed = manager.Install(name, command == "update", [&](std::string_view progress) {
        fmt::print(hooks.out, "{}\n", progress);
        // Flushed so that each progress line shows at once, even when the output is buffered.
        std::fflush(hooks.out);
    });
    if (!installed) {
        fmt::print(hooks.err, "quilloven: {}\n", installed.error().Message());
        return 1;
    }
    return 0;
}

}  // namespace

// The hooks fatal, run_host, forward and run have no default, and calling an empty std::function
// throws, so the caller must set those its path can reach. Only configure_addons is tested before
// use.
int Start(const std::vector<std::string>& args, const StartHooks& hooks) {
    auto parsed = ParseCommandLine(CmderArgs(args));
    if (!parsed) {
        if (common::Is(parsed.error(), ErrHelp)) {
            fmt::print(hooks.out, "{}", kUsage);
            return 0;
        }
        fmt::print(hooks.err, "quilloven: {}\n\n{}", parsed.error().Message(), kUsage);
        return 2;
    }
    CommandLine& line = *parsed;

    // The version answers before any file is touched.
    if (line.version) {
        fmt::print(hooks.out, "{}\n", kVersion);
        return 0;
    }
    // The helper mode returns before the environment is captured or the home layout is resolved.
    if (line.elevated_host) {
        // Out-of-range ports reach the helper as 0, which it cannot connect to.
        int port = line.port >= 0 && line.port <= 65535 ? static_cast<int>(line.port) : 0;
        return hooks.run_host(port, line.ticket) ? 0 : 1;
    }
    if (line.register_menu || line.unregister_menu) {
        fmt::print(hooks.err, "quilloven: {}\n", "--register is only available on Windows");
        return 1;
    }
    if (line.positional.size() > 1) {
        fmt::print(hooks.err, "quilloven: expected at most one directory argument\n\n{}", kUsage);
        return 2;
    }
    // An explicit --dir wins over the positional folder.
    if (line.positional.size() == 1 && line.dir.empty()) line.dir = line.positional.front();

    server::Launch launch;
    // An empty folder is left empty, because that is how the launch says none was asked for.
    // Others are made absolute here, since a relative path depends on this process's current
    // directory and the launch may go to another process.
    if (!line.dir.empty()) {
        // A folder written as "C:\x\" reaches a program as C:\x" on some
        // consoles; the quote stands for the backslash.
        if (line.dir.back() == '"') line.dir.back() = '\\';
        auto absolute = common::path::Abs(line.dir);
        if (!absolute) {
            fmt::print(hooks.err, "quilloven: {}\n", absolute.error().Message());
            return 2;
        }
        launch.dir = *absolute;
    }
    // Unlike the start folder, an entry that can't be made absolute is kept as written and doesn't
    // stop the start.
    for (const std::string& entry : line.path_prepend) {
        auto absolute = common::path::Abs(entry);
        launch.path_prepend.push_back(absolute ? *absolute : entry);
    }
    launch.profile = line.profile;
    launch.command = line.command;
    launch.title = line.title;
    launch.task = line.task;
    launch.env = line.env;
    launch.elevated = line.admin;
    // Taken from this process and carried in the launch, so a forwarded request brings its own
    // environment along.
    launch.base_env = hooks.environment();

    home::Layout layout = home::Resolve(hooks.resolve_inputs());
    // Comes before everything that uses the layout: the add-on manager, the settings, the
    // forwarding and the log file.
    if (auto prepared = home::Prepare(layout); !prepared) {
        hooks.fatal("Quilloven", fmt::format("Could not set up {}:\n{}", layout.config, prepared.error().Message()));
        return 1;
    }
    if (!line.addon.empty()) return AddonCommand(line, layout, hooks);

    config::Settings settings;
    std::optional<common::Error> settings_error;
    if (auto loaded = config::Load(layout.Settings())) {
        settings = std::move(*loaded);
    } else {
        // Kept for later instead of reported now. The start goes on with default settings, and the
        // message appears only if this process becomes the instance.
        settings_error = loaded.error();
    }

    // A matching task takes precedence over --task. Otherwise the name serves as a profile unless
    // --profile was given: "/TASK pwsh" without a task of that name sets the profile to pwsh.
    if (!line.cmder_task.empty()) {
        if (HasTask(settings, line.cmder_task)) {
            launch.task = line.cmder_task;
        } else if (line.profile.empty()) {
            launch.profile = line.cmder_task;
        }
    }
    // A name from the block above has already been found in the settings, so only one given
    // through --task can fail here.
    if (!launch.task.empty() && !HasTask(settings, launch.task)) {
        fmt::print(hooks.err, "quilloven: no task named {} in {}\n", common::Quote(launch.task), layout.Settings());
        return 2;
    }
    bool plain = IsPlain(line, launch);

    if (!line.new_window) {
        auto forwarded = hooks.forward(layout.config, launch);
        // The first test is for the call itself, the second for its answer. An error and a refusal
        // are treated alike: this process carries on as an instance of its own.
        if (forwarded && *forwarded) return 0;
    }

    // Opened only once no other instance has taken the launch. Failing to open the log doesn't
    // prevent the start.
    if (auto opened = logging::OpenFile(common::path::Join(layout.config, "quilloven.log")); !opened) {
        logging::Print(opened.error().Message());
    }
    if (settings_error) {
        hooks.fatal("Quilloven", "Ignoring settings.json, using defaults:\n" + settings_error->Message());
    }
    auto ran = hooks.run(layout, plain, settings, launch, line.new_window, line.debug);
    if (!ran) {
        // Logged before the log is closed, and then shown to the user as well.
        logging::Print(ran.error().Message());
        hooks.fatal("Quilloven", ran.error().Message());
        logging::Close();
        return 1;
    }
    logging::Close();
    return 0;
}

}  // namespace quilloven::app
