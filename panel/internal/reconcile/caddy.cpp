// Caddyfile validation and the configuration-problem record.
//
// A new Caddyfile is written beside the old one as Caddyfile.pending and
// checked by `caddy validate`; only an accepted text is moved over the file
// Caddy runs with. A rejected text is kept as Caddyfile.rejected and described
// in runtime/caddy-config-error.json until the next accepted Caddyfile.

#include <cstdio>
#include <chrono>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "reconcile/internal.hpp"

namespace tamberlode::reconcile {
namespace {

using common::Fail;
using common::Status;

// Decides whether a newly generated Caddyfile replaces the running one, and keeps a JSON record of
// the last refusal for later display. installCaddyfile drives the flow: it writes the text, has
// validateCaddyfile run Caddy on it, then either renames it into place or turns Caddy's output
// into a masked message, a line number and a site name. The state shared between calls lives only
// in files found from the manifest path, so reading and dismissing a problem work without a
// preceding install in the same process. Dismissal is a flag inside that record and outlasts a
// repeat of the same failure.
constexpr std::string_view kProblemFileName = "caddy-config-error.json";

// The number right after the message's last colon.
const re2::RE2& LineNumberPattern() {
    // The tail [^:]*$ forbids any further colon, so "Caddyfile:12 near foo" gives 12, while
    // "Caddyfile:3: unrecognized directive: foo" gives no match.
    static const re2::RE2 pattern(R"(:(\d+)\b[^:]*$)");
    return pattern;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position, hence the early return.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string Base64(std::string_view data) {
    // EVP_EncodeBlock also writes a terminating NUL, which its returned length leaves out. Five
    // input bytes need 4 * (7 / 3) + 1 = 9 bytes here, and the resize below trims them to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

// Local time as RFC 3339 with the fraction of the second, trailing zeros
// dropped ("2026-12-17T06:01:02.5+01:00").
std::string LocalTimeWithFraction(std::chrono::system_clock::time_point now) {
    std::string text = common::FormatRFC3339(now, false);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
                       1'000'000'000;
    // The remainder of a time before 1970 is negative: -250,000,000 becomes 750,000,000, the
    // fraction counted forward from the whole second below.
    if (nanoseconds < 0) nanoseconds += 1'000'000'000;
    // With a zero fraction there is nothing to insert. Leaving here also guarantees that the loop
    // below meets a nonzero digit and stops before it eats the point.
    if (nanoseconds == 0 || text.size() < 19) return text;
    std::string fraction = fmt::format(".{:09d}", nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    // "2026-12-17T06:01:02" is 19 characters long, so the fraction lands between the seconds and
    // the zone offset.
    text.insert(19, fraction);
    return text;
}

}  // namespace

std::string caddyProblemFile(std::string_view manifest_path) {
    return common::path::Join(paths::Runtime(manifest_path), kProblemFileName);
}

// Works in two passes: first the exact encoded user:password pair of each project, wherever it
// stands in the message, then anything that follows the word "basic". The second pass leaves
// "Basic ****" alone, since an asterisk is not in its character set.
std::string maskCredentials(const manifest::Manifest& manifest, std::string message) {
    for (const auto& [name, project] : manifest.projects) {
        const auto& rules = project.rules;
        // A project with only one of the two set is still masked. With both empty the encoded text
        // would be that of a bare ":", which belongs to no credential.
        if (rules.uploads_proxy_user.empty() && rules.uploads_proxy_password.empty()) continue;
        message = ReplaceAll(std::move(message), Base64(rules.uploads_proxy_user + ":" + rules.uploads_proxy_password),
                             "****");
    }
    // Whatever Basic credential Caddy quotes, even one cut short.
    static const re2::RE2 basic(R"((?i)(basic\s+)[A-Za-z0-9+/=]+)");
    // Group 1 puts the scheme word back with its own case and spacing, so the message still shows
    // that a credential stood there.
    re2::RE2::GlobalReplace(&message, basic, R"(\1****)");
    return message;
}

// Searches the output from the end for the last JSON log line of level "error" and joins its
// parts: msg "adapting" with error "bad token" gives "adapting: bad token". Lines that are not
// JSON objects are passed over. Without such an entry the last line of output is used as it is,
// and a fixed sentence if that is blank.
std::string caddyErrorMessage(std::string_view output) {
    auto lines = common::Split(common::TrimSpace(output), '\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto parsed = common::ParseJson(*line);
        if (!parsed || !parsed->is_object()) continue;
        auto level = parsed->find("level");
        if (level == parsed->end() || !level->is_string() || level->get<std::string>() != "error") continue;
        std::string message;
        if (auto msg = parsed->find("msg"); msg != parsed->end() && msg->is_string()) message = msg->get<std::string>();
        if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
            std::string text = error->get<std::string>();
            if (!text.empty()) message += ": " + text;
        }
        return message;
    }
    if (!lines.empty()) {
        std::string_view last = common::TrimSpace(lines.back());
        if (!last.empty()) return std::string(last);
    }
    return "Caddy rejected the config";
}

// Returns a line number counted from 1, or 0 when the message names none; siteAtLine answers 0
// with an empty site.
int errorLine(std::string_view message, std::string_view file) {
    int line = 0;
    // Caddy names the place as "<file>:<line>" and may go on with more colons
    // ("…/Caddyfile.pending:3: unrecognized directive: foo").
    if (!file.empty()) {
        // The path is quoted because its dots would otherwise match any character. This search
        // comes first since the fallback fails once more colons follow the number.
        re2::RE2 at(re2::RE2::QuoteMeta(file) + R"(:(\d+)\b)");
        if (re2::RE2::PartialMatch(message, at, &line)) return line;
    }
    if (re2::RE2::PartialMatch(message, LineNumberPattern(), &line)) return line;
    return 0;
}

std::string siteAtLine(std::string_view text, int line) {
    auto lines = common::Split(text, '\n');
    if (line < 1 || static_cast<size_t>(line) > lines.size()) return "";
    for (int index = line - 1; index >= 0; --index) {
        std::string_view candidate = lines[static_cast<size_t>(index)];
        if (candidate.empty() || candidate.front() == '\t' || candidate.front() == ' ' ||
            !candidate.ends_with('{')) {
            continue;
        }
        std::string_view address = common::TrimSpace(candidate.substr(0, candidate.size() - 1));
        // A bare "{" opens the global options and "(name) {" a snippet; neither is a site, so the
        // search ends without a name.
        if (address.empty() || address.front() == '(') return "";
        return std::string(address);
    }
    return "";
}

// An empty result means "not rejected", which covers both an accepting Caddy and one that could
// not be run. Callers test the rejected flag, not the message.
Validation validateCaddyfile(const manifest::Manifest& manifest, const std::string& file) {
    auto caddy = proc::CaddyBinaryPath();
    if (!caddy) return {};
    std::string runtime = paths::Runtime(manifest.Path());
    (void)common::MkdirPrivate(runtime);
    const auto limit = CurrentPlatform().caddy_validate_limit;
    auto ran = common::RunProcess({
        .argv = {*caddy, "validate", "--config", file, "--adapter", "caddyfile"},
        // Caddy keeps its data, configuration and anything it would put in
        // the user's home inside the runtime folder.
        .environment_overrides = {"HOME=" + runtime, "XDG_DATA_HOME=" + runtime, "XDG_CONFIG_HOME=" + runtime},
        .merge_output = true,
        .timeout = limit,
    });
    if (!ran) return {};  // Caddy could not be started: the text goes through unchecked.
    // A check that never finished has not accepted the text.
    if (ran->timed_out) {
        return {fmt::format("Caddy did not finish checking the config within {}",
                            common::FormatDuration(limit)),
                true};
    }
    // Timeout and signal are looked at before the exit code, so a run that was cut off cannot pass
    // as accepted through an exit code of 0.
    if (ran->signal != 0) return {"Caddy stopped while checking the config (" + ran->Outcome() + ")", true};
    if (ran->exit_code == 0) return {};
    return {caddyErrorMessage(ran->output), true};
}

// A rejection is a failure only when no earlier Caddyfile exists. With one in place the result is
// success, and the caller learns of the rejection through progress and the saved record.
Status installCaddyfile(const manifest::Manifest& manifest, const std::string& text, const Progress& progress) {
    const std::string caddyfile = paths::Caddyfile(manifest.Path());
    const std::string pending = caddyfile + ".pending";
    const std::string rejected = caddyfile + ".rejected";
    // The file in place was accepted when it was installed: the same text
    // again needs no second check (and a light sync no Caddy run).
    if (auto current = common::ReadFile(caddyfile); current && *current == text) {
        // Going back to the installed text also ends an earlier rejection, so its record and the
        // rejected copy must go here too.
        clearCaddyProblem(manifest.Path());
        return {};
    }
    if (auto written = common::WriteFileAtomic(pending, text, {.mode = 0600}); !written) {
        return Fail(common::Wrap("writing Caddyfile", written.error()));
    }
    auto validation = validateCaddyfile(manifest, pending);
    if (!validation.rejected) {
        if (std::rename(pending.c_str(), caddyfile.c_str()) != 0) {
            // The system error is captured before the cleanup, because std::remove may overwrite
            // errno.
            auto error = common::LastSystemError("rename " + pending + " " + caddyfile);
            std::remove(pending.c_str());
            return Fail(common::Wrap("writing Caddyfile", error));
        }
        clearCaddyProblem(manifest.Path());
        return {};
    }

    (void)std::rename(pending.c_str(), rejected.c_str());
    // Masking comes before everything else done with the message, since it goes into the record,
    // the progress report and the returned error.
    std::string message = maskCredentials(manifest, validation.message);
    // Only the stored copy has the pending path shortened, to "Caddyfile:3: ..." for example;
    // errorLine needs the full path still present in message. Exists sees the earlier accepted
    // file, as a rejected text never reaches that name.
    CaddyConfigProblem problem{
        .Error = ReplaceAll(message, pending, "Caddyfile"),
        .Site = siteAtLine(text, errorLine(message, pending)),
        .KeptPrevious = common::Exists(caddyfile),
        .At = LocalTimeWithFraction(std::chrono::system_clock::now()),
        .Dismissed = false,
    };
    recordCaddyProblem(manifest.Path(), problem);
    std::string site = problem.Site.empty() ? "" : " (" + problem.Site + ")";
    if (problem.KeptPrevious) {
        Report(progress, fmt::format("Caddy rejected the new config{} — keeping the last working one: {}", site,
                                     message));
        return {};
    }
    return Fail(common::Errorf("Caddy rejected the generated config{}: {}", site, message));
}

// The keys must match those in readCaddyProblem, which decodes this record.
common::Json ToJson(const CaddyConfigProblem& problem) {
    common::Json record = common::Json::object();
    record["error"] = problem.Error;
    if (!problem.Site.empty()) record["site"] = problem.Site;
    record["keptPrevious"] = problem.KeptPrevious;
    record["at"] = problem.At;
    record["dismissed"] = problem.Dismissed;
    return record;
}

Status saveCaddyProblem(std::string_view manifest_path, const CaddyConfigProblem& problem) {
    std::string text = common::DumpJson(ToJson(problem), 2);
    TRY(common::MkdirPrivate(paths::Runtime(manifest_path)));
    return common::WriteFileAtomic(caddyProblemFile(manifest_path), text, {.mode = 0600});
}

// Carries a dismissal over when error text and keptPrevious are unchanged, so repeated syncs of
// the same bad config do not bring the notice back. The time is not compared because it differs on
// each attempt. A failed save is ignored and leaves the outcome of the install as it is.
void recordCaddyProblem(std::string_view manifest_path, CaddyConfigProblem problem) {
    if (auto old = readCaddyProblem(manifest_path);
        old && old->Dismissed && old->Error == problem.Error && old->KeptPrevious == problem.KeptPrevious) {
        problem.Dismissed = true;
    }
    (void)saveCaddyProblem(manifest_path, problem);
}

std::optional<CaddyConfigProblem> readCaddyProblem(std::string_view manifest_path) {
    auto text = common::ReadFile(caddyProblemFile(manifest_path));
    if (!text) return std::nullopt;
    auto parsed = common::ParseJsonMembers(*text);
    if (!parsed) return std::nullopt;
    CaddyConfigProblem problem;
    auto decoded = common::DecodeRecord(*parsed, "CaddyConfigProblem",
                                        {common::Member("error", problem.Error), common::Member("site", problem.Site),
                                         common::Member("keptPrevious", problem.KeptPrevious),
                                         common::Member("at", problem.At),
                                         common::Member("dismissed", problem.Dismissed)});
    // A record without an error text counts as no problem, just like a missing or undecodable
    // file.
    if (!decoded || problem.Error.empty()) return std::nullopt;
    return problem;
}

// Results are ignored because usually neither file exists.
void clearCaddyProblem(std::string_view manifest_path) {
    std::remove(caddyProblemFile(manifest_path).c_str());
    std::remove((paths::Caddyfile(manifest_path) + ".rejected").c_str());
}

std::optional<CaddyConfigProblem> CaddyConfigProblemFor(const manifest::Manifest& manifest) {
    return readCaddyProblem(manifest.Path());
}

// Succeeds without writing when there is no problem or it is already dismissed. Otherwise the
// record is saved again with its original time and only the flag changed.
Status DismissCaddyConfigProblem(const manifest::Manifest& manifest) {
    auto problem = readCaddyProblem(manifest.Path());
    if (!problem || problem->Dismissed) return {};
    problem->Dismissed = true;
    return saveCaddyProblem(manifest.Path(), *problem);
}

}  // namespace tamberlode::reconcile
