// The MCP tools that work inside a site: db_query (one read-only statement),
// wp (WP-CLI behind a classifier and the user's approval), and list_mail and
// get_mail (what Mailpit caught).
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/http/client.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "proc/locations.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"
#include "wp/wp.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Field;
using mcp::Kind;
using mcp::Record;

// mailpitGet appends its path directly, as in "messages?limit=20", so the value must end in a
// slash. It is neither const nor local to this file, so other code can point it elsewhere.
std::string mailpitAPIBase = fmt::format("http://127.0.0.1:{}{}api/v1/", 8025, "/mailpit/");

// ---- texts shown to the user --------------------------------------------------

namespace {

// Characters that change the order or the look of the text around them
// without showing themselves.
bool invisibleRune(char32_t rune) {
    // The first range takes in newline and tab, so a value passed through visibleText can't add
    // lines of its own to a message shown to the user.
    if (rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune < 0xA0)) return true;
    if (rune == 0xAD || rune == 0x061C || rune == 0x180E || rune == 0xFEFF) return true;
    if (rune >= 0x200B && rune <= 0x200F) return true;  // zero widths, LRM, RLM
    if (rune >= 0x2028 && rune <= 0x202E) return true;  // separators, embeddings, overrides
    if (rune >= 0x2060 && rune <= 0x206F) return true;  // joiners, isolates, deprecated formats
    if (rune >= 0xFFF9 && rune <= 0xFFFB) return true;
    if (rune >= 0xE0000 && rune <= 0xE007F) return true;  // tags
    return false;
}

}  // namespace

// Decodes UTF-8 by hand and copies ordinary characters byte for byte. Bytes that don't decode and
// characters that invisibleRune names come out as escapes, so the user sees that something is
// there.
std::string visibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t index = 0;
    while (index < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[index]);
        // The top bits of the lead byte give the sequence length: 0xE2 >> 4 is 0xE, so three
        // bytes. A stray continuation byte or a lead of 0xF8 and above gives 0, which marks the
        // byte invalid.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t rune = 0;
        // A sequence cut off by the end of the text is invalid, which also keeps the loop below
        // from reading past the end.
        bool valid = length != 0 && index + length <= text.size();
        if (valid) {
            // The mask strips the length bits from the lead: for three bytes 0xFF >> 4 leaves
            // 0x0F, the four payload bits.
            rune = length == 1 ? lead : lead & (0xFF >> (length + 1));
            for (size_t i = 1; i < length && valid; ++i) {
                unsigned char next = static_cast<unsigned char>(text[index + i]);
                if ((next & 0xC0) != 0x80) valid = false;
                // Each continuation byte adds six bits. E2 80 AE goes 0x2, then 0x80, then 0x202E,
                // which invisibleRune reports.
                rune = (rune << 6) | (next & 0x3F);
            }
            // Indexed by sequence length: the smallest code point that needs that many bytes. C0
            // AF decodes to 0x2F, below the 0x80 that two bytes require, so this overlong spelling
            // is rejected, as are surrogates and values past 0x10FFFF.
            static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && (rune < kMinimum[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))) {
                valid = false;
            }
        }
        if (!valid) {
            // Escapes one byte and moves on by one, so decoding picks up again at the next byte:
            // C3 28 becomes "\xc3" followed by "(".
            out += fmt::format("\\x{:02x}", lead);
            ++index;
            continue;
        }
        if (invisibleRune(rune)) {
            auto code = static_cast<unsigned>(rune);
            out += rune < 0x80     ? fmt::format("\\x{:02x}", code)
                   : rune <= 0xFFFF ? fmt::format("\\u{:04x}", code)
                                    : fmt::format("\\U{:08x}", code);
        } else {
            out.append(text.substr(index, length));
        }
        index += length;
    }
    return out;
}

// ---- the WP-CLI classifier ------------------------------------------------------

namespace {

// classifyWP refuses these in any position, bare or with "=value". They would move the command to
// another site, load other code or wait for input.
constexpr std::array<std::string_view, 6> kRefusedFlags = {"--path", "--require", "--exec", "--ssh", "--http", "--prompt"};

// The reason completes the sentence "wp eval isn't available here: ...", so it is worded as a
// clause. Commands are stored in lower case because classifyWP lowers the word before comparing.
struct RefusedCommand {
    std::string_view command, reason;
};
constexpr RefusedCommand kRefusedCommands[] = {
    {"eval", "it runs arbitrary PHP"},
    {"eval-file", "it runs arbitrary PHP"},
    {"shell", "it opens an interactive PHP shell"},
    {"package", "it installs code into WP-CLI itself"},
    {"cli", "it changes WP-CLI itself"},
    {"server", "it starts a web server"},
};

// Must match the list spelled out in classifyWP's error text. The entries are lower case, like the
// words they are compared with.
const std::set<std::string, std::less<>> kDBReadSubcommands = {"size", "tables", "check", "columns", "prefix"};

// The commands that run without a question: each is a whole command path (the
// command and its sub-commands, no arguments), and each names a command that
// has no sub-commands of its own, so whatever follows it is an argument.
// Anything not listed asks, whatever its words look like.
const std::set<std::string, std::less<>> kReadingCommands = {
    // WordPress itself
    "core version", "core is-installed", "core check-update", "core verify-checksums",
    // plugins and themes
    "plugin list", "plugin get", "plugin status", "plugin is-installed", "plugin is-active", "plugin path",
    "plugin verify-checksums", "theme list", "theme get", "theme status", "theme is-installed", "theme is-active",
    "theme path", "theme mod get", "theme mod list",
    // options, settings and the cache
    "option get", "option list", "option pluck", "transient get", "transient type", "cache get", "cache type",
    "config get", "config list", "config path", "config has",
    // content
    "post list", "post get", "post exists", "post meta get", "post meta list", "post-type list", "post-type get",
    "taxonomy list", "taxonomy get", "term list", "term get", "comment list", "comment get", "comment count",
    "menu list", "menu item list", "widget list", "sidebar list", "media image-size",
    // users
    "user list", "user get", "user meta get", "user meta list", "role list", "role exists", "cap list",
    // the rest of the site
    "site list", "cron event list", "cron schedule list", "rewrite list", "maintenance-mode status",
    "maintenance-mode is-active", "language core list", "language plugin list", "language theme list",
};
// Changes that are quick and undo themselves, run without a question too.
const std::set<std::string, std::less<>> kQuickChanges = {"cache flush", "rewrite flush", "transient delete"};
// The longest command path in either table, in words.
constexpr size_t kLongestPath = 3;

// Looks at bytes, so characters beyond ASCII pass: all their UTF-8 bytes are 0x80 or higher.
bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// search-replace only reports with "--dry-run", and only when nothing turns
// that off again ("--no-dry-run", "--dry-run=<value>": the last one wins) or
// names a file to write ("--export", "--log", with or without a value, or
// negated: WP-CLI takes "--no-log" as a log given).
bool searchReplaceReads(const std::vector<std::string>& args) {
    // Starts as false, so a search-replace without the flag counts as a change and asks. The loop
    // starts at 1 to skip the command itself.
    bool dry = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view argument = args[i];
        // The bare flag is handled before the list below, which holds "--dry-run" as well, to
        // catch its "=value" form.
        if (argument == "--dry-run") {
            dry = true;
            continue;
        }
        for (std::string_view flag : {"--dry-run", "--no-dry-run", "--export", "--log", "--no-export", "--no-log"}) {
            // If the argument starts with the flag but isn't equal to it, it is longer, so the
            // index is in range. "--log=x" ends the scan with false; "--logs" doesn't match.
            if (argument == flag || (argument.starts_with(flag) && argument[flag.size()] == '=')) return false;
        }
    }
    // For example, search-replace old new --dry-run gives true, and adding --export=x.sql gives
    // false.
    return dry;
}

}  // namespace

// Has three outcomes: an error means refused, true means ask the user first, false means run at
// once. The refusals that concern any argument come first, then those about the command, then the
// rules for db, help and search-replace, and last the tables. What no rule recognises falls
// through to true.
common::Result<bool> classifyWP(const std::vector<std::string>& args) {
    if (args.empty()) {
        return common::Fail(common::Errorf("args is empty \u2014 pass a command such as [\"plugin\",\"list\"]"));
    }
    if (args.size() > 64) return common::Fail(common::Errorf("too many arguments"));
    for (const auto& argument : args) {
        // The explicit length 3 matters: built from the plain literal, the string_view would end
        // at the leading NUL and match nothing.
        if (argument.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            return common::Fail(common::Errorf("arguments can't contain newlines or NUL bytes"));
        }
        // Newline, carriage return and NUL were answered above with their own message; this takes
        // the remaining control bytes.
        if (hasControl(argument)) {
            return common::Fail(common::Errorf("arguments can't contain control characters (such as escape or tab)"));
        }
        for (std::string_view flag : kRefusedFlags) {
            // The "=" test keeps longer names apart: "--path=/tmp" is refused, "--paths" isn't.
            if (argument == flag || (argument.starts_with(flag) && argument.size() > flag.size() &&
                                     argument[flag.size()] == '=')) {
                return common::Fail(common::Errorf(
                    "{} isn't allowed: the command always runs in the project's own folder, with nothing else loaded",
                    flag));
            }
        }
    }
    // Lowered for comparison only, so "Eval" is refused like "eval"; toolWP still runs the
    // arguments as they were given.
    std::string command = common::ToLower(args[0]);
    // WP-CLI accepts global flags ahead of the command. The real command would then not be
    // args[0], and the checks below would judge the wrong word.
    if (command.starts_with("-")) {
        return common::Fail(common::Errorf("the first argument must be a WP-CLI command, not a flag"));
    }
    if (command.starts_with("@")) {
        return common::Fail(common::Errorf(
            "{} isn't allowed: an alias runs the command on another site \u2014 the command always runs in the "
            "project's own folder",
            visibleText(args[0])));
    }
    for (const auto& refused : kRefusedCommands) {
        if (command == refused.command) {
            return common::Fail(common::Errorf("wp {} isn't available here: {}", command, refused.reason));
        }
    }
    // The positional words as WP-CLI reads them: only "--name", "--no-name"
    // and "--name=value" are options; "-x", "--" and "--=x" are words.
    std::vector<std::string> words;
    // Leaving options out lets them stand anywhere: plugin --format=json list still yields the
    // path "plugin list". Since "-x" counts as a word, plugin -x list builds "plugin -x", which
    // isn't in the tables, and so asks.
    for (size_t i = 1; i < args.size(); ++i) {
        bool option = args[i].size() > 2 && args[i].starts_with("--") && args[i][2] != '=';
        if (!option) words.push_back(common::ToLower(args[i]));
    }
    if (command == "db") {
        // Other db subcommands are refused outright, not put to the user, and so is a bare "wp
        // db".
        if (words.empty() || !kDBReadSubcommands.contains(words[0])) {
            return common::Fail(common::Errorf(
                "only wp db size, tables, check, columns and prefix are available here \u2014 use db_query to read "
                "data and export_database / import_database to move it"));
        }
        // db check hands its flags to the repair tool, which can change tables.
        if (words[0] == "check") {
            // Goes through args, not words, because options were left out of words.
            for (size_t i = 1; i < args.size(); ++i) {
                if (args[i].starts_with("-")) return true;
            }
        }
        return false;
    }
    if (command == "help") return false;
    // Reversed on purpose: a run that only reports needs no question.
    if (command == "search-replace") return !searchReplaceReads(args);
    // The command path runs unasked only when it is listed exactly. Each
    // word is one argument: one holding a space is no path of the table
    // (WP-CLI looks it up whole), and so ends the path.
    if (command.find(' ') != std::string::npos) return true;
    // Grows the path one word at a time and checks it after each. post meta get 5 tries "post
    // meta", then finds "post meta get" and runs unasked; post delete 5 finds neither "post
    // delete" nor "post delete 5" and asks.
    std::string path = command;
    for (size_t i = 0; i < words.size() && i < kLongestPath; ++i) {
        // Without this, the two arguments "theme" and "mod get" would join into the listed path
        // "theme mod get", though WP-CLI reads them differently.
        if (words[i].find(' ') != std::string::npos) break;
        path += ' ';
        path += words[i];
        if (kReadingCommands.contains(path) || kQuickChanges.contains(path)) return false;
    }
    return true;
}

// Builds text for people and for the answer; it isn't what gets executed, since toolWP passes the
// argument list itself. Quoting keeps the argument boundaries visible, and an empty argument shows
// as ''.
std::string wpCommandLine(const std::vector<std::string>& args) {
    std::string line = "wp";
    for (const auto& argument : args) {
        line += ' ';
        if (argument.empty() || argument.find_first_of(" \t'\"$`\\|&;<>(){}*?!#") != std::string::npos) {
            line += '\'';
            for (char c : argument) {
                if (c == '\'') {
                    // A single quote can't be escaped inside single quotes, so this closes the
                    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
                    line += "'\\''";
                } else {
                    line += c;
                }
            }
            line += '\'';
        } else {
            line += argument;
        }
    }
    return line;
}

namespace {

// ---- records ------------------------------------------------------------------------

const Record kDBQueryInput{{
    {"sql", Kind::String, "one SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement"},
    {"database", Kind::String,
     "database to run it in (e.g. a project's db from get_project); omit to qualify table names yourself", true},
    {"maxRows", Kind::Integer, "rows to return (default 100, max 1000)", true},
    {"timeoutSeconds", Kind::Integer, "stop the query after this long (default 15, max 60)", true},
}};
// toolDBQuery adds rowCount and, when rows were cut, note; the other fields come from
// dbadmin::ToJson.
const Record kDBQueryOut{{
    {"columns", Kind::StringList, "column names in result order"},
    {"rows", Kind::Rows, "cells as text; SQL NULL is null"},
    {"truncated", Kind::Boolean, "more rows existed than were returned", true},
    {"rowCount", Kind::Integer, "number of rows returned"},
    {"note", Kind::String, "", true},
}};
const Record kWPInput{{
    {"project", Kind::String, "WordPress project name, as list_projects returns it"},
    {"args", Kind::StringList,
     "the WP-CLI command and its arguments, one per item, without the leading wp, e.g. "
     "[\"user\",\"list\",\"--role=administrator\"]"},
    {"timeoutSeconds", Kind::Integer, "give up after this long (default 120, max 600)", true},
}};
// A successful answer has exitCode 0, because toolWP turns any other code into an error. The 200
// KB in the description is the 204800 passed to RunCapture.
const Record kWPOut{{
    {"command", Kind::String},
    {"exitCode", Kind::Integer},
    {"stdout", Kind::String},
    {"stderr", Kind::String, "", true},
    {"truncated", Kind::Boolean, "output was longer than 200 KB; only its end is kept", true},
    {"approved", Kind::Boolean, "the user approved this command in Tamberlode", true},
}};

constexpr std::string_view kExampleRecipient = "to:someone@example.com";

const Record kListMailInput{{
    {"query", Kind::String,
     "Mailpit search, e.g. to:someone@example.com subject:reset is:unread; omit for all mail", true},
    {"limit", Kind::Integer, "how many, newest first (default 20, max 100)", true},
}};
const Record kMailSummary{{
    {"id", Kind::String},
    {"date", Kind::String},
    {"from", Kind::String},
    {"to", Kind::StringList},
    {"subject", Kind::String},
    {"snippet", Kind::String, "", true},
    {"read", Kind::Boolean},
    {"attachments", Kind::Integer, "", true},
}};
// total and unread are taken from Mailpit's answer, not counted from messages, so total can be 57
// while messages holds 20.
const Record kListMailOut{{
    {"total", Kind::Integer, "messages matching (or in the mailbox, without a query)"},
    {"unread", Kind::Integer},
    {"messages", Kind::RecordList, "", false, false, &kMailSummary},
}};
const Record kGetMailInput{{{"id", Kind::String, "message id from list_mail, or latest"}}};
const Record kAttachment{{
    {"fileName", Kind::String},
    {"contentType", Kind::String},
    {"size", Kind::Int64},
}};
// The 50 KB in the descriptions is clipBody's limit.
const Record kMailOut{{
    {"id", Kind::String},
    {"messageId", Kind::String, "", true},
    {"date", Kind::String},
    {"from", Kind::String},
    {"to", Kind::StringList},
    {"cc", Kind::StringList, "", true},
    {"bcc", Kind::StringList, "", true},
    {"replyTo", Kind::StringList, "", true},
    {"subject", Kind::String},
    {"text", Kind::String, "plain-text body (clipped at 50 KB)"},
    {"html", Kind::String, "HTML body (clipped at 50 KB)", true},
    {"attachments", Kind::RecordList, "", true, false, &kAttachment},
    {"viewUrl", Kind::String, "where the user can see it in Mailpit"},
}};

common::Error declined() { return common::Error(std::string(kUserDeclined)); }

common::Error noProject(std::string_view name) {
    return common::Errorf("no project named {} \u2014 list_projects shows them all", common::Quote(name));
}

// ---- db_query ---------------------------------------------------------------------------

common::Result<Json> toolDBQuery(const Json& args, const mcp::Call& call) {
    // A missing or blank name becomes an empty string, which leaves the statement without a chosen
    // database.
    std::string database(common::TrimSpace(mcp::ArgString(args, "database")));
    std::int64_t max_rows = mcp::ArgInt(args, "maxRows");
    // Zero and negative values take the default, and larger ones are cut to the limit instead of
    // refused: 0 becomes 100 and 5000 becomes 1000. The timeout works the same way with 15 and 60.
    if (max_rows <= 0) max_rows = 100;
    if (max_rows > 1000) max_rows = 1000;
    std::int64_t seconds = mcp::ArgInt(args, "timeoutSeconds");
    if (seconds <= 0) seconds = 15;
    if (seconds > 60) seconds = 60;
    auto result = dbadmin::Query(call.stop, proc::MariaDBRoot(), 3306, mcp::ArgString(args, "sql"), database,
                                 static_cast<int>(max_rows), std::chrono::seconds(seconds), 0);
    if (!result) {
        // The same advice as the database tools give; other errors, such as a refused statement,
        // keep their own text.
        if (common::Is(result.error(), dbadmin::ErrNotAccepting)) {
            return common::Fail(common::Errorf("MariaDB isn't running \u2014 start_service mariadb first"));
        }
        return common::Fail(result.error());
    }
    Json out = dbadmin::ToJson(*result);
    out["rowCount"] = result->Rows.size();
    if (result->Truncated) {
        // Quotes max_rows after clamping, so the number is the cap that was really applied.
        out["note"] = fmt::format(
            "More rows exist; only the first {} are shown. Narrow the query or raise maxRows (max 1000).", max_rows);
    }
    return out;
}

// ---- wp ----------------------------------------------------------------------------------

// text with every masked argument's original replaced by its masked form.
std::string maskedText(std::string text, const std::vector<std::string>& args, const std::vector<std::string>& masked) {
    // The two lists go together by index, so masked must have an entry for each entry of args.
    for (size_t i = 0; i < args.size(); ++i) {
        // Equal entries had nothing to hide. An empty argument must be skipped because find would
        // match it at every position.
        if (args[i] == masked[i] || args[i].empty()) continue;
        // Resumes after the inserted mask, not at its start, so a mask that contains the original
        // text can't be matched again and the loop ends.
        for (size_t at = text.find(args[i]); at != std::string::npos; at = text.find(args[i], at + masked[i].size())) {
            text.replace(at, args[i].size(), masked[i]);
        }
    }
    return text;
}

// Classifies the command first, so a refused one fails whatever the project is. The project, the
// site and WP-CLI are checked before the question, so the user is asked only about a command that
// can be started.
common::Result<Json> toolWP(Server& server, const Json& args, const mcp::Call& call) {
    std::vector<std::string> arguments;
    if (args.contains("args") && args["args"].is_array()) arguments = args["args"].get<std::vector<std::string>>();
    bool changing = TRY(classifyWP(arguments));
    auto manifest = TRY(server.loadManifest());
    std::string name = mcp::ArgString(args, "project");
    auto it = manifest.projects.find(name);
    if (it == manifest.projects.end()) return common::Fail(noProject(name));
    const auto& project = it->second;
    std::string root = projectRoot(manifest, project);
    if (!wp::IsSite(root)) {
        return common::Fail(common::Errorf(
            "{} isn't a WordPress site (no wp-config.php or WordPress files in {}) \u2014 install_app sets one up in an "
            "empty project",
            name, root));
    }
    if (!proc::WPCLIInstalled()) {
        return common::Fail(common::Errorf(
            "WP-CLI isn't installed \u2014 the user can add it from Tamberlode \u203a Settings \u203a Components"));
    }
    std::string command = wpCommandLine(arguments);
    bool approved = false;
    if (changing) {
        // Shows the real arguments, unmasked, since the user has to judge the exact command;
        // visibleText spells out hidden characters in the name, the host and the command.
        std::string message = fmt::format(
            "An AI agent wants to run this in {} ({}):\n\n{}\n\nIt can change the site's content, settings, users or "
            "plugins.",
            visibleText(name), visibleText(project.host), visibleText(command));
        if (!server.confirmMCP("Run a WP-CLI command?", message, call.stop)) return common::Fail(declined());
        approved = true;
    }
    // The limit covers the run only: the wait for the user's answer is already over here.
    std::int64_t seconds = mcp::ArgInt(args, "timeoutSeconds");
    if (seconds <= 0) seconds = 120;
    if (seconds > 600) seconds = 600;
    // For the activity notice and the error texts. The question above and the answer's command
    // field keep the arguments as given.
    auto masked = mcp::maskSecretArgs(arguments);
    // Runs in the project's root with the project's own PHP version, and passes the arguments as a
    // list, so the quoting in wpCommandLine has no effect on what runs.
    auto ran = wp::RunCapture(call.stop, root, project.php, std::chrono::seconds(seconds), 204800, arguments);
    // Err is kept apart from a nonzero exit code, which is handled below. Its message could repeat
    // the arguments, so the secret ones are masked first.
    if (ran.Err) return common::Fail(common::Error(maskedText(ran.Err->Message(), arguments, masked)));
    std::string shown = wpCommandLine(masked);
    // Every command that ran is reported, reading ones included: the user
    // sees all an agent does with the site.
    server.notifyMCP(fmt::format("{} in {}: {}", ran.ExitCode == 0 ? "Ran" : "Failed", name,
                                 mcp::clipMiddle(visibleText(shown), kActivityHead, kActivityTail)));
    if (ran.ExitCode != 0) {
        std::string detail(common::TrimSpace(ran.Stderr));
        // Some failures write nothing to stderr; stdout is then the only explanation left.
        if (detail.empty()) detail = std::string(common::TrimSpace(ran.Stdout));
        if (detail.find("Error establishing a database connection") != std::string::npos) {
            detail = "WordPress couldn't connect to its database \u2014 is MariaDB running (start_service mariadb), and "
                     "does wp-config.php point at 127.0.0.1:3306?\n\n" +
                     detail;
        }
        // Clipped after the database hint was added, so the 4000 limit covers the hint too.
        detail = mcp::clip(detail, 4000);
        return common::Fail(common::Errorf("{} exited with code {}:\n{}", shown, ran.ExitCode, detail));
    }
    Json out = Json::object();
    out["command"] = command;
    // Nonzero codes returned above, so only 0 gets here.
    out["exitCode"] = 0;
    out["stdout"] = ran.Stdout;
    out["stderr"] = ran.Stderr;
    out["truncated"] = ran.Cut;
    out["approved"] = approved;
    return out;
}

// ---- mail -----------------------------------------------------------------------------------

// The member of a Mailpit record: the exact name first, then any letter case.
const Json& member(const Json& record, std::string_view name) {
    // A static null gives missing members something valid to refer to. Other results point into
    // the record itself, so the caller must keep the record alive while using them.
    static const Json kNull;
    if (!record.is_object()) return kNull;
    if (auto it = record.find(std::string(name)); it != record.end()) return *it;
    for (const auto& [key, value] : record.items()) {
        if (common::EqualFold(key, name)) return value;
    }
    return kNull;
}

// A missing member or one of another type reads as empty text, so the callers can fill their
// fields without checks.
std::string text(const Json& record, std::string_view name) {
    const Json& value = member(record, name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Only JSON numbers count: a number written as a string reads as 0, like a missing member.
std::int64_t number(const Json& record, std::string_view name) {
    const Json& value = member(record, name);
    return value.is_number() ? value.get<std::int64_t>() : 0;
}

// Gives "Ann <mail>" when there is a name and the bare address otherwise; a missing or null sender
// ends up as empty text.
std::string address(const Json& value) {
    std::string name = text(value, "Name");
    std::string mail = text(value, "Address");
    return name.empty() ? mail : fmt::format("{} <{}>", name, mail);
}

// A null or missing list becomes an empty array, so cc, bcc and replyTo keep the list type their
// record declares.
Json addressList(const Json& value) {
    Json out = Json::array();
    if (value.is_array()) {
        for (const auto& entry : value) out.push_back(address(entry));
    }
    return out;
}

// A query value as a form encoder writes it: unreserved bytes kept, space as
// "+", the rest as %XX.
std::string formEscape(std::string_view value) {
    std::string out;
    for (char c : value) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes of 0x80
        // and above, hence the cast.
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Works byte by byte: "to:a b" becomes "to%3Aa+b", and a two-byte UTF-8 character
            // becomes two %XX groups.
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Both mail tools fetch through here, so the advice for a missing or stopped Mailpit is worded in
// one place. A success is a JSON object, which the callers then read with member.
common::Result<Json> mailpitGet(std::stop_token stop, std::string_view path) {
    if (!proc::MailpitBinaryPath()) {
        return common::Fail(common::Errorf(
            "Mailpit isn't installed \u2014 the user can add it from Tamberlode \u203a Settings \u203a Components"));
    }
    common::http::FetchOptions options;
    options.timeout = std::chrono::seconds(10);
    // 20 shifted left by 20 is 20 MiB, or 20971520 bytes.
    options.max_body = std::uint64_t{20} << 20;
    options.max_redirects = 0;
    // The token is captured by value, so the callback keeps its own copy and a stop request can
    // end the transfer.
    options.cancelled = [stop] { return stop.stop_requested(); };
    auto response = common::http::Fetch(mailpitAPIBase + std::string(path), options);
    if (!response) {
        // A body that is too large shows that Mailpit did answer, so it must not turn into the
        // advice to start it.
        if (common::Is(response.error(), common::http::ErrBodyTooLarge)) return common::Fail(response.error());
        return common::Fail(common::Errorf("Mailpit isn't running \u2014 start_service mailpit first"));
    }
    if (response->status == 404) return common::Fail(common::Errorf("no such message \u2014 list_mail shows the ids"));
    if (response->status != 200) {
        return common::Fail(common::Errorf("Mailpit answered {}: {}", response->Status(),
                                           mcp::clip(common::TrimSpace(response->body), 300)));
    }
    auto decoded = common::ParseJson(response->body);
    if (!decoded) return common::Fail(decoded.error());
    // member returns null for anything but an object, so without this check a different kind of
    // answer would pass for an empty mailbox.
    if (!decoded->is_object()) return common::Fail(common::Errorf("Mailpit answered something other than a record"));
    return std::move(*decoded);
}

common::Result<Json> toolListMail(const Json& args, const mcp::Call& call) {
    // 0 or less, which includes an omitted limit, gives 20; 500 is cut to 100.
    std::int64_t limit = mcp::ArgInt(args, "limit");
    if (limit < 1) limit = 20;
    if (limit > 100) limit = 100;
    std::string query = mcp::ArgString(args, "query");
    // A blank query lists the mailbox; any other goes to the search endpoint, escaped so that "&"
    // or "=" inside it can't add parameters: is:unread is sent as is%3Aunread.
    std::string path = common::TrimSpace(query).empty()
                           ? fmt::format("messages?limit={}", limit)
                           : fmt::format("search?limit={}&query={}", limit, formEscape(query));
    Json list = TRY(mailpitGet(call.stop, path));
    Json messages = Json::array();
    // Refers into list, which therefore has to stay unchanged until the loop is done.
    const Json& found = member(list, "messages");
    if (found.is_array()) {
        for (const auto& message : found) {
            Json summary = Json::object();
            summary["id"] = text(message, "ID");
            summary["date"] = text(message, "Created");
            summary["from"] = address(member(message, "From"));
            summary["to"] = addressList(member(message, "To"));
            summary["subject"] = text(message, "Subject");
            summary["snippet"] = text(message, "Snippet");
            // The type is tested first because get<bool> throws on a value that isn't a boolean; a
            // missing Read counts as unread.
            summary["read"] = member(message, "Read").is_boolean() && member(message, "Read").get<bool>();
            // In a listing this member is a count, while toolGetMail reads the same name as a list
            // of files.
            summary["attachments"] = number(message, "Attachments");
            messages.push_back(std::move(summary));
        }
    }
    return Json{{"total", number(list, "total")}, {"unread", number(list, "unread")}, {"messages", std::move(messages)}};
}

// 51200 is 50 * 1024. The text and HTML bodies are clipped separately, so one message can return
// up to that much of each.
std::string clipBody(const std::string& body) { return mcp::clip(body, 51200); }

common::Result<Json> toolGetMail(const Json& args, const mcp::Call& call) {
    std::string given = mcp::ArgString(args, "id");
    std::string id(common::TrimSpace(given));
    // The id goes into the request path unescaped, so the pattern admits no slash, question mark
    // or percent sign and caps the length at 64. As a static, the pattern is compiled once.
    static const RE2 pattern("latest|[A-Za-z0-9_-]{1,64}");
    if (!RE2::FullMatch(id, pattern)) {
        return common::Fail(
            common::Errorf("{} isn't a message id \u2014 list_mail shows them, or pass latest", common::Quote(given)));
    }
    Json message = TRY(mailpitGet(call.stop, "message/" + id));
    Json out = Json::object();
    // Taken from the answer, not from the argument: after a call with "latest" the agent gets the
    // real id and can ask for the same message again.
    out["id"] = text(message, "ID");
    out["messageId"] = text(message, "MessageID");
    out["date"] = text(message, "Date");
    out["from"] = address(member(message, "From"));
    out["to"] = addressList(member(message, "To"));
    out["cc"] = addressList(member(message, "Cc"));
    out["bcc"] = addressList(member(message, "Bcc"));
    out["replyTo"] = addressList(member(message, "ReplyTo"));
    out["subject"] = text(message, "Subject");
    out["text"] = clipBody(text(message, "Text"));
    out["html"] = clipBody(text(message, "HTML"));
    Json attachments = Json::array();
    const Json& listed = member(message, "Attachments");
    // A message without a list of attachments gives an empty array, not an error.
    if (listed.is_array()) {
        for (const auto& attachment : listed) {
            attachments.push_back(Json{{"fileName", text(attachment, "FileName")},
                                       {"contentType", text(attachment, "ContentType")},
                                       {"size", number(attachment, "Size")}});
        }
    }
    out["attachments"] = std::move(attachments);
    // Uses the id set above, so the link stays on this message even when it was requested as
    // "latest".
    out["viewUrl"] = fmt::format("http://localhost{}view/{}", "/mailpit/", out["id"].get<std::string>());
    return out;
}

}  // namespace

// Only wp needs the server, for the manifest, the question and the notices; it captures a pointer,
// so the server must outlive the tools. The other handlers are passed as plain functions.
void registerMCPDevTools(Server& server, std::vector<mcp::Tool>& tools) {
    Server* s = &server;
    tools.push_back(
        {"db_query",
         "Run one read-only SQL statement (SELECT, SHOW, DESCRIBE, EXPLAIN or WITH) against MariaDB and get columns "
         "and rows back; null cells are SQL NULL. It runs as an account that can only read, inside a read-only "
         "transaction, with a row cap and a time limit, so writes are refused by the server. To change data, use the "
         "site's own tools (wp, or the app) instead.",
         {.readOnly = true, .openWorld = false}, &kDBQueryInput, &kDBQueryOut, toolDBQuery});
    // One tool covers both reading and changing commands, so the hints describe the widest case;
    // classifyWP decides for each call whether to ask.
    tools.push_back(
        {"wp",
         "Run a WP-CLI command in a WordPress project, with the PHP version the project uses, e.g. args "
         "[\"plugin\",\"list\"] or [\"option\",\"get\",\"siteurl\"]. Reading commands (list, get, status, \u2026) and "
         "cache/rewrite/transient flushes run at once; any other command asks the user in Tamberlode first, showing "
         "it exactly. eval, eval-file, shell, package, cli, server and most db subcommands are refused (use db_query "
         "or export_database), as are --path, --require, --exec, --ssh and --http.",
         {.destructive = true, .openWorld = true}, &kWPInput, &kWPOut,
         [s](const Json& args, const mcp::Call& call) { return toolWP(*s, args, call); }});
    tools.push_back({"list_mail",
                     fmt::format("Email caught by Mailpit (nothing Tamberlode's sites send leaves this machine), newest "
                                 "first. query uses Mailpit's search syntax, e.g. {}, subject:\"reset\", is:unread.",
                                 kExampleRecipient),
                     mcp::ReadOnly(), &kListMailInput, &kListMailOut, toolListMail});
    tools.push_back({"get_mail",
                     "One caught email: headers, plain-text body, HTML body and attachment list. Use list_mail for "
                     "ids, or \"latest\" for the newest. Opening it marks it read, as in Mailpit.",
                     mcp::ReadOnly(), &kGetMailInput, &kMailOut, toolGetMail});
}

}  // namespace tamberlode::webui
