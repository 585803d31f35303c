/*
 * Turns the words after the program's name into one command, runs it and returns the exit status.
 * Execute binds the parser's options to a single Values object, splits the words at the command's
 * name and parses the two parts separately: the root's flags first, then the command's own words.
 * The chosen command's function reads Values, loads the manifest where it needs one, hands the
 * work on and returns a Status. A parse error or a failed Status ends in Report, which gives exit
 * status 1; help, version and success give 0.
 */
#include "cli.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "diagnose/diagnose.hpp"
#include "manifest/manifest.hpp"
#include "operations.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"
#include "version/version.hpp"

namespace tamberlode::cli {
namespace {

using common::Error;
using common::Fail;
using common::Status;

constexpr std::string_view kProgram = "tamberlode";

// A command's failure: the text, and the command whose usage follows the report.
struct Failure {
    std::string message;
    // Not owned: it points at a parser that lives in Execute. Null leaves the usage out of the
    // report.
    const CLI::App* command;
};

// Each line on its own line of standard output, at once.
void PrintLine(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

// Everything a command reads from the parser.
struct Values {
    std::string manifest = "config/tamberlode.yaml";
    // The sync and doctor commands each have their own --skip-hosts flag, bound to a field of its
    // own.
    bool sync_skip_hosts = false;
    bool doctor_skip_hosts = false;
    // The name, branch and shell lists are vectors so that the parser accepts a wrong number of
    // words and ExactlyOne can report it in its own wording.
    std::vector<std::string> add_names;
    // These stay empty when the option is not given, and Add passes them on that way.
    std::string root, host, php, preset;
    std::vector<std::string> aliases;
    std::vector<std::string> remove_names;
    std::vector<std::string> php_branches;
    std::vector<std::string> help_topic;
    std::vector<std::string> completion_shell;
    std::vector<std::string> ignored;  // extra arguments of commands without an argument rule
};

// The exact-count rule of commands with one argument.
Status ExactlyOne(const std::vector<std::string>& given) {
    // No argument is an error too: `add` alone reports "accepts 1 arg(s), received 0". Callers
    // check this before they call front(), which is undefined on an empty vector.
    if (given.size() == 1) return {};
    return Fail(Error(fmt::format("accepts 1 arg(s), received {}", given.size())));
}

// The manifest option as an absolute path (relative to the working folder),
// so that nothing later depends on the folder the process runs in.
std::string ManifestPath(const Values& values) {
    auto absolute = common::path::Abs(values.manifest);
    // If no absolute path can be formed, the path goes on as it was typed instead of ending the
    // command here.
    return absolute ? *absolute : values.manifest;
}

// Serves sync, start and up. The hosts choice is a parameter because start and up have no such
// flag and pass false.
Status Sync(const Values& values, bool skip_hosts) {
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    return FullSync(loaded, skip_hosts, PrintLine);
}

// The checks are only printed: a FAIL does not stop the sync that follows, and once the manifest
// has loaded only the sync's result decides the exit status.
Status Doctor(const Values& values) {
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    fmt::print("Diagnostics:\n");
    for (const auto& check : diagnose::Run(loaded)) {
        fmt::print("  [{}] {}: {}\n", check.OK ? " OK " : "FAIL", check.Name, check.Detail);
    }
    fmt::print("\n");
    // Flushed so the whole diagnosis is visible before the sync starts its work.
    std::fflush(stdout);
    return FullSync(loaded, values.doctor_skip_hosts, PrintLine);
}

// Uses LoadOrInit where the other commands here use Load. The confirmation reads host and root
// back from the manifest after AddProject, so it shows what was stored, not what was typed.
Status Add(const Values& values) {
    TRY(ExactlyOne(values.add_names));
    const std::string& name = values.add_names.front();
    manifest::Manifest loaded = TRY(manifest::LoadOrInit(ManifestPath(values)));
    projects::Spec spec{.root = values.root,
                        .host = values.host,
                        .aliases = values.aliases,
                        .php = values.php,
                        .preset = values.preset};
    bool created = TRY(projects::AddProject(loaded, name, spec));
    // at() throws if the key is absent, so this relies on AddProject having stored the project
    // under exactly this name.
    const manifest::Project& added = loaded.projects.at(name);
    fmt::print("Added {} ({} -> {}). Run `tamberlode sync` to apply.\n", common::Quote(name), added.host, added.root);
    if (created) fmt::print("Created empty directory {} — add your site's files there.\n", added.root);
    return {};
}

// The name is checked and the manifest loaded before anything changes; a failed removal returns
// before either message is printed.
Status Remove(const Values& values) {
    TRY(ExactlyOne(values.remove_names));
    const std::string& name = values.remove_names.front();
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    // Read before the removal: the sync adds such a folder back on its own.
    std::optional<std::string> folder = projects::ReAddedFolder(loaded, name);
    TRY(projects::RemoveProject(loaded, name));
    fmt::print("Removed {}. Run `tamberlode sync` to apply.\n", common::Quote(name));
    if (folder) {
        fmt::print("Its folder {} is still in www/, so the next sync adds it back as a project with default "
                   "settings unless you move the folder out of www/ first.\n",
                   *folder);
    }
    return {};
}

// The manifest is loaded first, so one that fails to load ends the command before any process is
// stopped.
Status Stop(const Values& values) {
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    TRY(StopAll(loaded));
    fmt::print("Stopped.\n");
    return {};
}

Status Trust(const Values& values) {
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    TRY(TrustCA(loaded));
    fmt::print("Tamberlode CA installed. Browsers will now trust *.test sites.\n");
    return {};
}

// Runs the installers one after another and stops at the first failure; what was installed before
// it stays. The manifest is loaded first, so a bad one fails before any installer starts.
Status InstallAll(const Values& values) {
    manifest::Manifest loaded = TRY(manifest::Load(ManifestPath(values)));
    TRY(InstallCaddy(PrintLine));
    TRY(InstallMariaDB(PrintLine));
    TRY(InstallPhpMyAdmin(PrintLine));
    TRY(InstallMailpit(PrintLine));
    std::set<std::string> done;
    for (const auto& name : loaded.SortedNames()) {
        const std::string& php = loaded.projects.at(name).php;
        // Projects without a PHP version are skipped, and each version is handled once: two
        // projects on 8.4 lead to one install. The insert comes before the dot test, so the
        // skipping message also appears once per version.
        if (php.empty() || !done.insert(php).second) continue;
        // One dot means a branch that can be installed: "8.4" passes, while "8.4.2" with two dots
        // only gets the message. A skipped version is not a failure, and the loop goes on.
        if (std::count(php.begin(), php.end(), '.') == 1) {
            TRY(InstallPHP(php, PrintLine));
        } else {
            fmt::print("Skipping PHP {}: exact patch pins aren't auto-installable, install it by hand into {}/{}\n", php,
                       proc::PHPRoot(), php);
        }
    }
    fmt::print("All done.\n");
    return {};
}

// The outcome of an installer without its version.
Status Outcome(const common::Result<std::string>& installed) {
    if (!installed) return Fail(installed.error());
    return {};
}

// A small completion script for bash (zsh reads it through bashcompinit).
std::string CompletionScript(const CLI::App& root, const CLI::App& install) {
    std::vector<std::string> commands;
    // The filter that accepts everything is needed: without one, get_subcommands returns only the
    // sub-commands that were parsed. The root's entries are the listing ones that Execute adds for
    // each command.
    for (const CLI::App* command : root.get_subcommands([](const CLI::App*) { return true; })) {
        commands.push_back(command->get_name());
    }
    std::vector<std::string> installs;
    for (const CLI::App* command :
         install.get_subcommands([](const CLI::App*) { return true; })) {
        installs.push_back(command->get_name());
    }
    // Doubled braces come out as single ones in the script. {0} is the program, {1} the words
    // offered first and {2} those offered after `install`; anywhere else the script completes file
    // names.
    return fmt::format(
        "# {0} completion for bash; in zsh run `autoload -U bashcompinit && bashcompinit` first.\n"
        "_{0}() {{\n"
        "  local current=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
        "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "    COMPREPLY=($(compgen -W \"{1}\" -- \"$current\"))\n"
        "  elif [ \"$COMP_CWORD\" -eq 2 ] && [ \"${{COMP_WORDS[1]}}\" = install ]; then\n"
        "    COMPREPLY=($(compgen -W \"{2}\" -- \"$current\"))\n"
        "  else\n"
        "    COMPREPLY=($(compgen -f -- \"$current\"))\n"
        "  fi\n"
        "}}\n"
        "complete -F _{0} {0}\n",
        kProgram, common::Join(commands, " "), common::Join(installs, " "));
}

// The usage of a command under its full name ("tamberlode install php").
std::string Usage(const CLI::App& command) {
    std::string name = command.get_name();
    const CLI::App* top = &command;
    for (const CLI::App* parent = command.get_parent(); parent; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
        top = parent;
    }
    // Commands are parsers without a parent, so the walk up never reaches the root and the
    // program's name is added here. For install's php it goes "php", "install php", "tamberlode
    // install php"; the root already bears the name and is left alone.
    if (top->get_name() != kProgram) name = std::string(kProgram) + " " + name;
    return command.get_formatter()->make_help(&command, name, CLI::AppFormatMode::Normal);
}

// The report of a failure: the parser's own lines and the command's usage,
// then the program's "error:" line.
int Report(const Failure& failure) {
    fmt::print(stderr, "Error: {}\n", failure.message);
    if (failure.command) fmt::print(stderr, "{}", Usage(*failure.command));
    fmt::print(stderr, "error: {}\n", failure.message);
    return 1;
}

}  // namespace

int Execute(const std::vector<std::string>& arguments) {
    // Declared before the parsers because their options keep references to its fields.
    Values values;
    CLI::App root("Local dev environment manager — Caddy + PHP + hosts, generated from tamberlode.yaml",
                  std::string(kProgram));
    root.set_version_flag("-v,--version", fmt::format("{} version {}", kProgram, version::String()));
    // The manifest option is taken by every command, before or after its name.
    auto manifest_option = [&](CLI::App* command) {
        // All these options write the same field, and only when given. The root is parsed before
        // the command, so in `-m a.yaml sync -m b.yaml` the second path wins.
        command->add_option("-m,--manifest", values.manifest, "path to tamberlode.yaml");
        return command;
    };
    manifest_option(&root);
    // Unknown words are collected (every command inherits this) and reported
    // below in the program's own terms.
    root.allow_extras();

    // Each command parses its own arguments as an application of its own, so
    // a word after it (a project named "sync") is never taken for another
    // command; the root lists them for its help.
    std::vector<std::unique_ptr<CLI::App>> commands;
    auto command = [&](std::string name, std::string short_text) {
        // This entry only feeds the root's help and the completion script; it has no options, and
        // the root never parses a command's name.
        root.add_subcommand(name, short_text);
        // Held by pointer, so the addresses handed out stay valid as the vector grows. The App
        // constructor takes the description first and the name second, the reverse of
        // add_subcommand.
        auto& made = commands.emplace_back(std::make_unique<CLI::App>(std::move(short_text), std::move(name)));
        // A parser without a parent inherits nothing from the root, so this is set again;
        // install's sub-commands then inherit it from install.
        made->allow_extras();
        return manifest_option(made.get());
    };
    // Searches the parsers that carry the options, not the root's listing entries. The name must
    // match exactly; null means there is no such command.
    auto find_command = [&](std::string_view name) -> CLI::App* {
        for (const auto& made : commands) {
            if (made->get_name() == name) return made.get();
        }
        return nullptr;
    };
    auto ignores_arguments = [&](CLI::App* sub) {
        // Takes any number of plain words, so `stop now` runs like `stop`. Nothing reads them, and
        // the empty group hides the option from the help. Unknown flags are not taken here and are
        // still reported.
        sub->add_option("ignored", values.ignored)->expected(0, -1)->group("");
        return sub;
    };

    CLI::App* sync = ignores_arguments(
        command("sync", "Regenerate Caddyfile + hosts entries and restart processes from tamberlode.yaml"));
    sync->add_flag("--skip-hosts", values.sync_skip_hosts, "don't touch the OS hosts file");
    CLI::App* doctor = ignores_arguments(
        command("doctor", "Diagnose the environment, then fully reconcile it from tamberlode.yaml (crash recovery)"));
    doctor->add_flag("--skip-hosts", values.doctor_skip_hosts, "don't touch the OS hosts file");
    CLI::App* add = command("add", "Add a project to tamberlode.yaml");
    add->add_option("name", values.add_names, "project name")->expected(0, -1);
    add->add_option("--root", values.root, "project root, e.g. www/acme-shop (default www/<name>)");
    add->add_option("--host", values.host, "host name, e.g. acme-shop.test (default <name>.test)");
    // The second policy replaces the first, so every --alias is kept: `--alias a.test --alias
    // b.test` gives both names.
    add->add_option("--alias", values.aliases, "extra local-only host name, e.g. shop.acme.test (repeatable)")
        ->take_last()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    add->add_option("--php", values.php, "PHP version (default: newest installed version, else 8.4)");
    add->add_option("--preset", values.preset, "preset: wordpress, laravel, or plain");
    CLI::App* remove = command("remove", "Remove a project from tamberlode.yaml");
    remove->add_option("name", values.remove_names, "project name")->expected(0, -1);
    CLI::App* start = ignores_arguments(command("start", "Alias for sync: generate config and start Caddy + PHP"));
    CLI::App* stop =
        ignores_arguments(command("stop", "Stop all tracked Tamberlode processes (Caddy, PHP, MariaDB)"));
    CLI::App* up = ignores_arguments(command("up", "Alias for sync: generate config and start Caddy + PHP"));
    CLI::App* trust = ignores_arguments(command(
        "trust", "Install the Tamberlode local CA into the OS trust store (run once, may need admin/root)"));
    CLI::App* ui = ignores_arguments(command("ui", "Open the Tamberlode control panel window"));
    // Has no positional option of its own, so a word that is no sub-command, as in `install foo`,
    // is left over and leads to the usage below.
    CLI::App* install = command("install", "Download and install Caddy, PHP, or MariaDB");
    CLI::App* install_caddy = ignores_arguments(install->add_subcommand("caddy", "Download and install Caddy"));
    CLI::App* install_php =
        install->add_subcommand("php", "Download and install a PHP version, e.g. `tamberlode install php 8.4`");
    install_php->add_option("branch", values.php_branches, "PHP branch")->expected(0, -1);
    CLI::App* install_mariadb = ignores_arguments(install->add_subcommand("mariadb", "Download and install MariaDB"));
    CLI::App* install_phpmyadmin = ignores_arguments(install->add_subcommand(
        "phpmyadmin", "Download and install phpMyAdmin (served at /phpmyadmin on every vhost)"));
    CLI::App* install_mailpit = ignores_arguments(install->add_subcommand(
        "mailpit", "Download and install Mailpit (catches all mail PHP's mail() sends; UI at /mailpit on every vhost)"));
    CLI::App* install_all = ignores_arguments(
        install->add_subcommand("all", "Install Caddy, MariaDB, and every PHP version referenced in tamberlode.yaml"));
    // install's sub-commands do not pass through command(), so they get the manifest option here.
    // This must come after the last of them is added, or a later one would reject -m.
    for (CLI::App* sub : install->get_subcommands([](const CLI::App*) { return true; })) manifest_option(sub);
    CLI::App* help = command("help", "Help about any command");
    help->add_option("command", values.help_topic, "command")->expected(0, -1);
    CLI::App* completion = command("completion", "Generate the autocompletion script for bash or zsh");
    completion->add_option("shell", values.completion_shell, "bash or zsh")->expected(0, -1);

    // The words before the command's name are the root's: its flags, and
    // the manifest option with its value.
    size_t command_at = 0;
    // For `-m dev.yaml sync` this stops at 2, the index of "sync". Without skipping the value,
    // "dev.yaml" would be taken for the command.
    while (command_at < arguments.size()) {
        const std::string& word = arguments[command_at];
        if (word == "-m" || word == "--manifest") {
            // Only the two-word form skips a value; `--manifest=dev.yaml` is one word and falls to
            // the next branch. A trailing -m moves past the end, which the clamp after the loop
            // corrects, and the root's parse then reports the absent value.
            command_at += 2;
        } else if (word.size() > 1 && word.starts_with("-")) {
            command_at += 1;
        } else {
            break;
        }
    }
    command_at = std::min(command_at, arguments.size());
    CLI::App* entered = &root;
    if (command_at < arguments.size()) {
        entered = find_command(arguments[command_at]);
        if (!entered) {
            return Report({fmt::format("unknown command {} for {}", common::Quote(arguments[command_at]),
                                       common::Quote(kProgram)),
                           &root});
        }
    }

    // The deepest command chosen, for its usage in a report.
    auto chosen = [&]() -> const CLI::App* {
        const CLI::App* current = entered;
        while (true) {
            // Without a filter this returns only the sub-commands met in parsing, so the walk is
            // meaningful after a parse: `install php 8.4` ends at php, a bare `install` at
            // install.
            auto parsed = current->get_subcommands();
            if (parsed.empty()) return current;
            current = parsed.front();
        }
    };

    // Returns an exit status when the program is done (help, version or an error) and nullopt when
    // it should go on.
    auto parse = [&](CLI::App& app, std::vector<std::string> words) -> std::optional<int> {
        // CLI11's parse of a vector takes the words from its back, so they must be in reverse
        // order.
        std::reverse(words.begin(), words.end());
        try {
            app.parse(words);
        } catch (const CLI::CallForHelp&) {
            // chosen() starts from the command entered, which is already set while the root is
            // parsed. Testing for the root makes `-h sync` print the program's usage and not that
            // of sync.
            fmt::print("{}", Usage(&app == &root ? root : *chosen()));
            return 0;
        } catch (const CLI::CallForAllHelp&) {
            fmt::print("{}", Usage(root));
            return 0;
        } catch (const CLI::CallForVersion& version) {
            fmt::print("{}\n", version.what());
            // The help and version exceptions derive from ParseError, so their handlers must stay
            // above the one for it; otherwise they would be reported as failures.
            return 0;
        } catch (const CLI::ParseError& error) {
            return Report({error.what(), &app == &root ? &root : chosen()});
        }
        return std::nullopt;
    };
    auto unknown = [&](const std::string& word, const CLI::App* command) {
        if (word.starts_with("--")) return Report({fmt::format("unknown flag: {}", word), command});
        // Names just the first letter: `-xy` is reported as the flag x in -xy.
        return Report(
            {fmt::format("unknown shorthand flag: {} in {}", common::Quote(word.substr(1, 1)), word), command});
    };
    // A lone "-" counts as a plain word, the same rule as in the scan for the command.
    auto is_flag = [](const std::string& word) { return word.size() > 1 && word.starts_with("-"); };

    if (auto done = parse(root, {arguments.begin(), arguments.begin() + static_cast<long>(command_at)})) return *done;
    for (const auto& word : root.remaining(true)) {
        if (is_flag(word)) return unknown(word, &root);
    }
    if (entered != &root) {
        if (auto done = parse(*entered, {arguments.begin() + static_cast<long>(command_at) + 1, arguments.end()})) {
            return *done;
        }
        // Words no command took: an unknown flag, or words after a command
        // that only has sub-commands (its help).
        auto extras = entered->remaining(true);
        // Flags are looked for first, so `install foo --bar` is an error, while `install foo`
        // prints the usage and returns 0.
        for (const auto& word : extras) {
            if (is_flag(word)) return unknown(word, chosen());
        }
        if (!extras.empty()) {
            fmt::print("{}", Usage(*chosen()));
            return 0;
        }
    }

    const CLI::App* selected = chosen();
    Status status;
    // No command at all opens the window just as `ui` does. The window gets the full argument list
    // as typed, along with the resolved manifest path.
    if (selected == &root || selected == ui) {
        status = RunDesktop(ManifestPath(values), arguments);
    } else if (selected == sync) {
        status = Sync(values, values.sync_skip_hosts);
    } else if (selected == start || selected == up) {
        status = Sync(values, false);
    } else if (selected == doctor) {
        status = Doctor(values);
    } else if (selected == add) {
        status = Add(values);
    } else if (selected == remove) {
        status = Remove(values);
    } else if (selected == stop) {
        status = Stop(values);
    } else if (selected == trust) {
        status = Trust(values);
    } else if (selected == install) {
        // The status keeps its default, success, so a bare `install` returns 0.
        fmt::print("{}", Usage(*install));
    } else if (selected == install_caddy) {
        status = Outcome(InstallCaddy(PrintLine));
    } else if (selected == install_php) {
        status = ExactlyOne(values.php_branches);
        if (status) status = Outcome(InstallPHP(values.php_branches.front(), PrintLine));
    } else if (selected == install_mariadb) {
        status = Outcome(InstallMariaDB(PrintLine));
    } else if (selected == install_phpmyadmin) {
        auto installed = InstallPhpMyAdmin(PrintLine);
        if (installed) {
            fmt::print("Installed phpMyAdmin {}. Run `tamberlode sync` to route /phpmyadmin on every vhost.\n",
                       *installed);
        }
        status = Outcome(installed);
    } else if (selected == install_mailpit) {
        auto installed = InstallMailpit(PrintLine);
        if (installed) {
            fmt::print(
                "Installed Mailpit {}. Run `tamberlode sync` to start catching mail and route /mailpit on every "
                "vhost.\n",
                *installed);
        }
        status = Outcome(installed);
    } else if (selected == install_all) {
        status = InstallAll(values);
    } else if (selected == help) {
        const CLI::App* topic = &root;
        for (const auto& word : values.help_topic) {
            const CLI::App* next = nullptr;
            // The first word is looked up among the separate parsers, later ones among that
            // command's sub-commands: `help install php` goes from the root to install to php. No
            // words leave the topic at the root.
            if (topic == &root) {
                next = find_command(word);
            } else {
                try {
                    next = topic->get_subcommand(word);
                } catch (const CLI::OptionNotFound&) {
                }
            }
            if (!next) return Report({fmt::format("unknown help topic {}", common::Quote(word)), help});
            topic = next;
        }
        fmt::print("{}", Usage(*topic));
    } else if (selected == completion) {
        status = ExactlyOne(values.completion_shell);
        // The status is tested first, so front() is reached only when there is exactly one word.
        if (status && values.completion_shell.front() != "bash" && values.completion_shell.front() != "zsh") {
            status = Fail(Error(fmt::format("unsupported shell {}: bash or zsh",
                                            common::Quote(values.completion_shell.front()))));
        }
        if (status) fmt::print("{}", CompletionScript(root, *install));
    }
    // Flushed before a possible report, so that what the command printed comes ahead of the error
    // lines when both streams go to the same place.
    std::fflush(stdout);
    if (!status) return Report({status.error().Message(), selected});
    return 0;
}

}  // namespace tamberlode::cli
