/*
 * Runs WP-CLI for a site and turns its output into plug-in lists, progress lines or captured text.
 * commandArgs builds an Invocation from the caller's arguments, Options turns it into process
 * options, and three runners use them: run for short queries, RunStream for output line by line,
 * RunCapture for the last bytes of both streams. The Invocation also carries the secret values
 * found in the arguments, which Scrub needs to mask them in text handed on. IsSite and SiteVersion
 * look at the site's files directly and start no process.
 */
#include "wp/wp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <algorithm>
#include <deque>
#include <utility>

#include <re2/re2.h>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"

namespace tamberlode::wp {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Json;
using common::Quote;
using common::Result;
using common::Status;
namespace path = common::path;

// Applies to run alone; the callers of RunStream and RunCapture bring their own limits.
constexpr std::chrono::seconds kQueryTimeout{45};
constexpr size_t kErrorCut = 500;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr size_t kKeptLines = 20;
constexpr std::string_view kHidden = "********";
// WP-CLI reads the arguments named by --prompt from standard input, one line each.
constexpr std::string_view kPromptedArgument = "admin_password";

// Compiled once, on first use. From $wp_version = '6.5.2'; the group takes 6.5.2, and either kind
// of quote is accepted.
const RE2& VersionPattern() {
    static const RE2 pattern(R"re(\$wp_version\s*=\s*['"]([^'"]+)['"])re");
    return pattern;
}

// The first character must be a letter or digit, so "--all" cannot pass as a plug-in name and
// reach WP-CLI as an option.
const RE2& SlugPattern() {
    static const RE2 pattern(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
    return pattern;
}

// "--name=value" split at the first "=", or nothing.
std::optional<std::pair<std::string_view, std::string_view>> Option(std::string_view argument) {
    if (!argument.starts_with("--")) return std::nullopt;
    size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // The argument starts with "--", so equals is at least 2 and the length cannot wrap. "--a=b=c"
    // gives "a" and "b=c". Both views point into the argument, which must outlive them.
    return std::pair{argument.substr(2, equals - 2), argument.substr(equals + 1)};
}

// Matches anywhere in the name and in any case, so "dbpass" counts and so does "bypass"; a match
// too many only hides more than needed.
bool IsSecretName(std::string_view name) {
    const std::string lower = common::ToLower(name);
    for (std::string_view word : {"pass", "secret", "token", "apikey", "api_key"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Secrets must not be empty: an empty string is found at every position, and the loop would insert
// masks without end. commandArgs keeps empty values out of the list. Moving past the inserted mask
// stops a secret such as "*" from matching the mask itself.
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), kHidden);
            at += kHidden.size();
        }
    }
    return text;
}

// One WP-CLI command, ready to run.
struct Invocation {
    std::vector<std::string> argv;
    common::Environment environment;  // over the program's own
    std::string input;                // standard input
    std::vector<std::string> secrets;
    std::string shown;                // the caller's arguments as messages show them
};

Result<Invocation> commandArgs(const std::string& site, const std::string& php_version,
                               const std::vector<std::string>& arguments) {
    // Both lookups come before any argument is examined, so a missing tool is reported ahead of a
    // bad password.
    if (!proc::WPCLIInstalled()) return Fail(Error("WP-CLI is not installed — install it from Settings › Components"));
    auto php = proc::PHPCLIBinaryPath(proc::PHPRoot(), php_version);
    if (!php) return Fail(common::Wrapf(php.error(), "PHP {} command line binary not found", php_version));
    Invocation invocation;
    // PHP's own messages go to standard error, which keeps standard output fit for parsing. WP-CLI
    // refuses to run as root without --allow-root.
    invocation.argv = {*php, "-d", "display_errors=stderr", proc::WPCLIPath(), "--path=" + site, "--skip-packages",
                       "--allow-root"};
    bool prompted = false;
    for (const std::string& argument : arguments) {
        auto option = Option(argument);
        if (option && IsSecretName(option->first) && !option->second.empty()) {
            invocation.secrets.emplace_back(option->second);
        }
        // The password leaves argv and travels on standard input: "core install
        // --admin_password=s3" runs as "core install --prompt=admin_password" with the input "s3"
        // and a newline. An empty password is sent as an empty line.
        if (option && option->first == kPromptedArgument) {
            // WP-CLI takes one line for the prompted argument, so a line break inside the value
            // would cut the password short. A second password would have no prompt to answer.
            if (prompted || option->second.find_first_of("\r\n") != std::string_view::npos) {
                return Fail(Error("the administrator password must be one line, given once"));
            }
            prompted = true;
            invocation.input = std::string(option->second) + "\n";
            continue;
        }
        invocation.argv.push_back(argument);
    }
    if (prompted) invocation.argv.push_back("--prompt=" + std::string(kPromptedArgument));
    invocation.environment = proc::PHPCLIEnv(php_version);
    // Made from the original arguments, not from argv, so messages show the command as the caller
    // gave it, without the PHP options or the prompt.
    invocation.shown = displayArguments(arguments);
    return invocation;
}

common::RunOptions Options(const std::string& site, const Invocation& invocation, std::chrono::milliseconds timeout) {
    return {.argv = invocation.argv,
            .environment_overrides = invocation.environment,
            .working_folder = site,
            .stdin_data = invocation.input,
            .timeout = timeout};
}

// The standard output of a short query, or its error.
Result<std::string> run(const std::string& site, const std::string& php_version,
                        const std::vector<std::string>& arguments) {
    if (!IsSite(site)) return Fail(Errorf("no WordPress install found at {}", site));
    Invocation invocation = TRY(commandArgs(site, php_version, arguments));
    auto result = common::RunProcess(Options(site, invocation, kQueryTimeout));
    if (!result) {
        // The process did not run, so there is no error output to quote, and cleanErr turns the
        // empty text into "(no output)".
        return Fail(Error(Scrub(
            fmt::format("wp {}: {}\n{}", invocation.shown, result.error().Message(), cleanErr("")), invocation.secrets)));
    }
    // Tested before Success, so a run that hit the limit gets this message and not the outcome of
    // the killed process.
    if (result->timed_out) {
        return Fail(Errorf("WP-CLI timed out after {} — a plugin may be hanging on boot",
                           common::FormatDuration(kQueryTimeout)));
    }
    if (!result->Success()) {
        return Fail(Error(Scrub(fmt::format("wp {}: {}\n{}", invocation.shown, result->Outcome(),
                                            cleanErr(result->error_output)),
                                invocation.secrets)));
    }
    return std::move(result->output);
}

// Loose text: null and false are "", a string itself, anything else its JSON text.
Status DecodeLoose(const Json& json, std::string& out, std::string_view) {
    // Only false joins null here: true becomes "true" and a number such as 6.5 becomes "6.5".
    if (json.is_null() || (json.is_boolean() && !json.get<bool>())) {
        out.clear();
    } else if (json.is_string()) {
        out = json.get<std::string>();
    } else {
        out = json.dump();
    }
    return {};
}

}  // namespace

bool Plugin::Active() const {
    return Status == "active" || Status == "active-network" || Status == "must-use" || Status == "dropin";
}

// Names the two exceptions, so an unknown or empty status counts as toggleable although Active
// says no to it.
bool Plugin::Toggleable() const { return Status != "must-use" && Status != "dropin"; }

// Only name is decoded strictly, since it is the slug passed back to SetPluginActive; the other
// three are for display or comparison and take loose values.
Status DecodeJson(const Json& json, Plugin& plugin, std::string_view field) {
    // Null fields are skipped by the record decoder, so they keep "".
    return common::DecodeRecord(json, field,
                                {
                                    common::Member("name", plugin.Name),
                                    {"title", [&](const Json& v, std::string_view f) { return DecodeLoose(v, plugin.Title, f); }},
                                    {"status", [&](const Json& v, std::string_view f) { return DecodeLoose(v, plugin.Status, f); }},
                                    {"version", [&](const Json& v, std::string_view f) { return DecodeLoose(v, plugin.Version, f); }},
                                });
}

namespace {

// The version file when it is a regular file, read up to 64 KiB. It is opened
// without waiting (a named pipe answers at once) and checked before it is read,
// so a link to a device or a pipe in a cloned folder never stalls the caller.
std::optional<std::string> ReadVersionFile(std::string_view folder) {
    if (folder.empty()) return std::nullopt;
    const std::string file = path::Join(folder, "wp-includes", "version.php");
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat info{};
    // fstat looks at the file already opened, so a path swapped after the open cannot get around
    // the check.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        constexpr std::size_t kMost = 64 << 10;
        // Room for the file as it stands and one byte more, so its end is
        // seen without a second round; a file that grows meanwhile gets more.
        const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
        // A file of 1000 bytes gets 1001: the first read can fill 1000, and the next finds room
        // for one byte and returns 0 at the end. A reported size of 0 starts with one byte and
        // doubles as data comes.
        std::string buffer(std::min(kMost, size + 1), '\0');
        std::size_t got = 0;
        while (got < kMost) {
            if (got == buffer.size()) buffer.resize(std::min(kMost, buffer.size() * 2));
            ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // A read error ends the loop just like the end of the file, so the bytes read so far
            // are returned as the text.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        buffer.resize(got);
        text = std::move(buffer);
    }
    ::close(fd);
    return text;
}

}  // namespace

// Only asks for the file's type and does not open it. An unreadable file or a named pipe therefore
// still makes a site, while SiteVersion gives "" for it.
bool IsSite(std::string_view folder) {
    if (folder.empty()) return false;
    struct stat info{};
    const std::string file = path::Join(folder, "wp-includes", "version.php");
    return ::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string SiteVersion(std::string_view folder) {
    auto text = ReadVersionFile(folder);
    if (!text) return "";
    std::string version;
    if (!RE2::PartialMatch(*text, VersionPattern(), &version)) return "";
    return version;
}

// The order sets the priority: the database hint wins over an "Error:" line, and the last such
// line wins over the full text. "Warning: x" followed by "Error: y" gives "Error: y". Text of
// exactly 500 bytes is kept whole; 501 bytes become 500 and the dots.
std::string cleanErr(std::string_view text) {
    std::string_view trimmed = common::TrimSpace(text);
    if (trimmed.empty()) return "(no output)";
    if (trimmed.find("Error establishing a database connection") != std::string_view::npos) {
        return "Could not connect to the database — start MariaDB and check the site's wp-config.php credentials.";
    }
    std::vector<std::string> lines = common::Split(trimmed, '\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view candidate = common::TrimSpace(*line);
        if (candidate.starts_with("Error:")) return std::string(candidate);
    }
    if (trimmed.size() <= kErrorCut) return std::string(trimmed);
    return std::string(trimmed.substr(0, kErrorCut)) + "...";
}

// "Notice: x", a newline and "[{}]" give "[{}]". The search runs from the end, so notices before
// the array are passed over; this relies on the array standing on one line. Output without an
// array comes back unchanged and is left for the JSON parser to refuse.
std::string_view jsonArrayLine(std::string_view output) {
    if (output.starts_with('[')) return output;
    size_t at = output.rfind("\n[");
    if (at == std::string_view::npos) return output;
    return output.substr(at + 1);
}

// The pattern allows single dots, as in "hello.php", so ".." needs a test of its own: "a..b"
// matches the pattern and is still refused.
Status validateSlug(std::string_view slug) {
    if (RE2::FullMatch(slug, SlugPattern()) && slug.find("..") == std::string_view::npos) return {};
    return Fail(Errorf("invalid plugin name {}", Quote(slug)));
}

// "--admin_password=s3" is shown as "--admin_password=". Arguments are joined with plain spaces
// and no quoting, so the text is for reading, not for running.
std::string displayArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> shown;
    for (const std::string& argument : arguments) {
        auto option = Option(argument);
        if (option && IsSecretName(option->first)) {
            shown.push_back("--" + std::string(option->first) + "=");
        } else {
            shown.push_back(argument);
        }
    }
    return common::Join(shown, " ");
}

// With a limit of 4, "abc" and then "def" leave "cdef" and set the cut mark, which stays set. The
// whole piece is appended before the front is dropped, so the buffer briefly holds more than the
// limit.
void TailBuffer::Write(std::string_view bytes) {
    buffer_.append(bytes);
    if (max_ > 0 && buffer_.size() > max_) {
        buffer_.erase(0, buffer_.size() - max_);
        cut_ = true;
    }
}

Result<std::vector<Plugin>> ListPlugins(const std::string& site, const std::string& php_version) {
    // Without the update check WP-CLI need not ask the network about new versions, which helps the
    // query stay within its limit.
    std::string output = TRY(run(site, php_version,
                                 {"plugin", "list", "--format=json", "--fields=name,title,status,version",
                                  "--skip-update-check"}));
    std::string_view trimmed = common::TrimSpace(output);
    // No output means no plug-ins; the JSON parser would report the empty text as an error.
    if (trimmed.empty()) return std::vector<Plugin>{};
    auto parsed = common::ParseJson(jsonArrayLine(trimmed));
    if (!parsed) return Fail(common::Wrap("parsing plugin list", parsed.error()));
    std::vector<Plugin> plugins;
    TRY_WRAP("parsing plugin list", common::DecodeJson(*parsed, plugins, "plugins"));
    return plugins;
}

Status SetPluginActive(const std::string& site, const std::string& php_version, std::string_view slug, bool active) {
    // Must come first, because the slug goes to WP-CLI as a bare argument.
    TRY(validateSlug(slug));
    TRY(run(site, php_version, {"plugin", active ? "activate" : "deactivate", std::string(slug)}));
    return {};
}

Status RunStream(const std::string& site, const std::string& php_version, std::chrono::milliseconds timeout,
                 const Progress& progress, const std::vector<std::string>& arguments) {
    Invocation invocation = TRY(commandArgs(site, php_version, arguments));
    std::deque<std::string> kept;
    auto deliver = [&](std::string_view line) {
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (common::TrimSpace(line).empty()) return;
        // Masked once, before the line goes either to progress or into kept, so neither receives
        // the raw text.
        std::string scrubbed = Scrub(std::string(line), invocation.secrets);
        if (progress) progress(scrubbed);
        kept.push_back(std::move(scrubbed));
        // Only the last 20 lines are held, enough for the error text below however long the
        // command runs.
        if (kept.size() > kKeptLines) kept.pop_front();
    };
    common::RunOptions options = Options(site, invocation, timeout);
    // Both streams share one sink, so progress lines and errors reach the caller in one sequence,
    // and the error text is drawn from both.
    options.merge_output = true;
    common::LineSplitter lines(deliver, kMaxLine);
    options.output_sink = [&](std::string_view piece) -> Status {
        lines.Add(piece);
        return {};
    };
    auto result = common::RunProcess(options);
    if (!result) return Fail(Error(Scrub(fmt::format("wp {}: {}", invocation.shown, result.error().Message()), invocation.secrets)));
    // Comes before kept is read, so a line delivered at this point still counts in the error text.
    lines.Finish();
    if (result->timed_out) return Fail(Errorf("wp {} timed out after {}", invocation.shown, common::FormatDuration(timeout)));
    if (!result->Success()) {
        // This vector hides the splitter of the same name, which has done its work by now.
        std::vector<std::string> lines(kept.begin(), kept.end());
        return Fail(Error(Scrub(fmt::format("wp {}: {}\n{}", invocation.shown, result->Outcome(),
                                            cleanErr(common::Join(lines, "\n"))),
                                invocation.secrets)));
    }
    return {};
}

Capture RunCapture(std::stop_token stop, const std::string& site, const std::string& php_version,
                   std::chrono::milliseconds timeout, size_t limit, const std::vector<std::string>& arguments) {
    Capture capture;
    if (!IsSite(site)) {
        capture.Err = Errorf("no WordPress install found at {}", site);
        return capture;
    }
    auto invocation = commandArgs(site, php_version, arguments);
    if (!invocation) {
        capture.Err = invocation.error();
        return capture;
    }
    // The limit holds for each stream separately, so a flood on one does not push out the other.
    TailBuffer output(limit), error_output(limit);
    common::RunOptions options = Options(site, *invocation, timeout);
    options.output_sink = [&](std::string_view piece) -> Status {
        output.Write(piece);
        return {};
    };
    options.error_output_sink = [&](std::string_view piece) -> Status {
        error_output.Write(piece);
        return {};
    };
    options.stop = std::move(stop);
    auto result = common::RunProcess(options);
    if (!result) {
        capture.Err = Error(Scrub("running wp: " + result.error().Message(), invocation->secrets));
        return capture;
    }
    // Masking waits until the pieces are joined, so a secret that arrives split over two of them
    // is still found.
    capture.Stdout = Scrub(output.String(), invocation->secrets);
    capture.Stderr = Scrub(error_output.String(), invocation->secrets);
    capture.Cut = output.Cut() || error_output.Cut();
    // The outputs are already filled in, so a caller sees how far the command got. ExitCode keeps
    // its 0 on this path and on the earlier error returns, so Err has to be checked before the
    // code is trusted.
    if (result->timed_out) {
        capture.Err = Errorf("wp {} timed out after {}", invocation->shown, common::FormatDuration(timeout));
        return capture;
    }
    // A non-zero code is a result here and leaves Err empty, unlike in run and RunStream, where it
    // becomes an error.
    capture.ExitCode = result->signal != 0 || result->cancelled ? -1 : result->exit_code;
    return capture;
}

}  // namespace tamberlode::wp
