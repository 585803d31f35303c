// Fuzzes the agents' WP-CLI command classification. The input is the
// argument list, one argument per line. Property: whenever the classifier
// lets a command run unasked (classed as reading), the command path WP-CLI
// itself reads from those arguments is on the reading table, which is kept
// here as a second copy and read independently:
//  - WP-CLI's own split of the arguments: "--name", "--no-name" and
//    "--name=value" are options, everything else ("-x", "--", "--=x"
//    included) is a positional word; the command path is the first
//    positional words, each one whole (a word holding a space is not two);
//  - a path is on the table when its first one to three words are an entry,
//    compared without regard to ASCII case (WP-CLI itself finds no command
//    spelt otherwise, so that only widens what may read);
//  - db: only size, tables, columns, prefix, and check without any option;
//    help; search-replace only with a final bare --dry-run and neither
//    --export nor --log in any form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webui/mcp_tools.hpp"

namespace {

[[noreturn]] void Fail(const char* what, const std::vector<std::string>& args) {
    std::fprintf(stderr, "property broken: %s\nargs:", what);
    for (const auto& argument : args) std::fprintf(stderr, " [%s]", argument.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
}

// The table, as the tool's description promises it to the user.
const std::set<std::vector<std::string>>& ReadingPaths() {
    static const std::set<std::vector<std::string>> paths = [] {
        const char* const entries[] = {
            "core version", "core is-installed", "core check-update", "core verify-checksums",
            "plugin list", "plugin get", "plugin status", "plugin is-installed", "plugin is-active", "plugin path",
            "plugin verify-checksums", "theme list", "theme get", "theme status", "theme is-installed",
            "theme is-active", "theme path", "theme mod get", "theme mod list",
            "option get", "option list", "option pluck", "transient get", "transient type", "cache get",
            "cache type", "config get", "config list", "config path", "config has",
            "post list", "post get", "post exists", "post meta get", "post meta list", "post-type list",
            "post-type get", "taxonomy list", "taxonomy get", "term list", "term get", "comment list",
            "comment get", "comment count", "menu list", "menu item list", "widget list", "sidebar list",
            "media image-size",
            "user list", "user get", "user meta get", "user meta list", "role list", "role exists", "cap list",
            "site list", "cron event list", "cron schedule list", "rewrite list", "maintenance-mode status",
            "maintenance-mode is-active", "language core list", "language plugin list", "language theme list",
            // quick changes that undo themselves
            "cache flush", "rewrite flush", "transient delete",
            // database reports
            "db size", "db tables", "db columns", "db prefix",
        };
        std::set<std::vector<std::string>> out;
        for (std::string_view entry : entries) {
            std::vector<std::string> words;
            size_t start = 0;
            while (true) {
                size_t space = entry.find(' ', start);
                words.emplace_back(entry.substr(start, space - start));
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
            out.insert(words);
        }
        return out;
    }();
    return paths;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// WP-CLI's option forms; nullopt for a positional word.
struct Option {
    std::string name;
    std::optional<std::string> value;  // nullopt: the bare flag (true)
    bool negated = false;
};
std::optional<Option> AsOption(std::string_view argument) {
    if (!argument.starts_with("--")) return std::nullopt;
    std::string_view rest = argument.substr(2);
    size_t equals = rest.find('=');
    if (equals == 0 || rest.empty()) return std::nullopt;  // "--", "--=x"
    if (equals != std::string_view::npos) return Option{std::string(rest.substr(0, equals)),
                                                        std::string(rest.substr(equals + 1))};
    if (rest.starts_with("no-") && rest.size() > 3) return Option{std::string(rest.substr(3)), std::nullopt, true};
    return Option{std::string(rest), std::nullopt};
}

bool ReferenceReads(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::vector<Option> options;
    for (const auto& argument : args) {
        if (auto option = AsOption(argument)) {
            options.push_back(*option);
        } else {
            words.push_back(Lower(argument));
        }
    }
    if (words.empty()) return false;
    if (words[0] == "help") return true;
    if (words[0] == "db" && words.size() >= 2 && words[1] == "check") return options.empty();
    if (words[0] == "search-replace") {
        std::map<std::string, Option> last;
        for (const auto& option : options) last[option.name] = option;
        auto dry = last.find("dry-run");
        bool bare_dry = dry != last.end() && !dry->second.negated && !dry->second.value;
        return bare_dry && !last.contains("export") && !last.contains("log");
    }
    for (size_t length = 1; length <= 3 && length <= words.size(); ++length) {
        if (ReadingPaths().contains(std::vector<std::string>(words.begin(), words.begin() + length))) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    size_t start = 0;
    while (true) {
        size_t newline = text.find('\n', start);
        args.emplace_back(text.substr(start, newline - start));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    auto classed = tamberlode::webui::classifyWP(args);
    if (classed && !*classed && !ReferenceReads(args)) Fail("classed as reading, but its path is not on the table", args);
    return 0;
}
