/*
 * Turns a YAML manifest into typed settings, checks them, and turns them back into YAML. Reading
 * goes from file bytes to a parsed document, to Decode, to Validate, and the first failure ends
 * the chain with its message. Writing goes the other way: EncodeChecked has Encode produce a text,
 * reads that text back through Decode, and returns it only when nothing has changed. Top-level
 * keys outside the typed ones are carried along as YAML, so they survive a rewrite. The checks run
 * over projects in turn and share one table of hosts, which is how a host claimed twice is found.
 */
#include "manifest/manifest.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/caddytoken.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "manifest/internal.hpp"
#include "paths/paths.hpp"

namespace tamberlode::manifest {
namespace {

using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;

// The outer parentheses belong to the raw string syntax; the inner pair is part of the text, so
// the hint can follow a quoted version directly in a message.
constexpr std::string_view kVersionHint = R"((expected a branch like "8.4" or exact version like "8.4.2"))";
constexpr std::string_view kProxyExample = "https://example.com";

// Bounds that keep every file name derived from a project name or a version
// ("tunnel-<name>.old.log", "php-fpm-<version>.conf", their temporary files)
// well under the 255 bytes a file name may have.
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxVersionBytes = 32;
// Node.js pins and Python folder names name folders too.
constexpr size_t kMaxPinBytes = 64;
// Host names follow the limits of DNS.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// ^\d+\.\d+(\.\d+)?$, at most kMaxVersionBytes long.
bool IsVersion(std::string_view text) {
    // The pattern puts no bound on the digits in a part, so this test is the only limit: "8."
    // followed by 31 digits is 33 bytes and is refused.
    if (text.size() > kMaxVersionBytes) return false;
    size_t parts = 1;
    size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    // "8.4.2" ends with parts 3 and digits 1. "8" has one part, "8." ends with digits 0, and
    // "8..4" has already failed at its second dot, where digits was 0.
    return digits > 0 && parts >= 2 && parts <= 3;
}

// Written as ASCII ranges, so the answer does not change with the C locale and bytes from 0x80 up
// are refused.
bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Labels of letters, digits, '_' and '-' (never first or last), joined by
// single dots.
bool IsHostSyntax(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), IsLabelCharacter)) return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot, start equals text.size(); the next pass then finds an empty label,
        // so "shop.test." is refused.
        start = dot + 1;
    }
}

// Within the length limits of DNS: 253 characters, 63 per label.
bool HostFitsDNS(std::string_view text) {
    if (text.size() > kMaxHostBytes) return false;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        // For "shop.test" this gives 4 - 0 = 4 and then 9 - 5 = 4. Empty labels pass here, so
        // callers run IsHostSyntax first.
        size_t length = (dot == std::string_view::npos ? text.size() : dot) - start;
        if (length > kMaxLabelBytes) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A host for messages: cut short when it is very long.
std::string QuoteHost(std::string_view host) {
    // Counted in bytes. CheckProject also uses this function for names and versions, which can be
    // just as long when they are wrong.
    constexpr size_t kShown = 80;
    if (host.size() <= kShown) return Quote(host);
    return Quote(std::string(host.substr(0, kShown)) + "…");
}

// "" when host is a valid host name, else the message naming it.
std::string HostProblem(std::string_view project, std::string_view what, std::string_view host) {
    // Syntax is tested before length, so a host that breaks both rules is reported for its
    // characters, and the message with the limits appears only for a host that is otherwise well
    // formed.
    if (!IsHostSyntax(host)) return fmt::format("project {}: invalid {} {}", Quote(project), what, QuoteHost(host));
    if (!HostFitsDNS(host)) {
        return fmt::format("project {}: invalid {} {} (at most {} characters, {} per dot-separated label)",
                           Quote(project), what, QuoteHost(host), kMaxHostBytes, kMaxLabelBytes);
    }
    return {};
}

// "" for UTF-8 text without control characters, else what it holds.
std::string_view TextProblem(std::string_view text) {
    // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and
    // count as below 0x20, so all non-ASCII text would be refused.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return "control characters";
    }
    // This has to come before the loop below. In valid UTF-8 the byte 0xC2 can only start a
    // two-byte character, so the loop cannot mistake the middle of another character for a C1
    // control.
    if (!common::IsValidUTF8(text)) return "bytes that are not UTF-8";
    // The C1 controls U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        // The byte after 0xC2 is already known to lie in 0x80 to 0xBF, so one upper bound is
        // enough: 0xC2 0x85 is refused, while 0xC2 0xA0, the no-break space, passes.
        if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return "control characters";
        }
    }
    return {};
}

// The message names the field and the kind of problem but does not show the value. This matters
// for the proxy password, which is checked here too.
Status CheckText(std::string_view project, std::string_view field, std::string_view value) {
    if (std::string_view problem = TextProblem(value); !problem.empty()) {
        return Fail(Errorf("project {}: {} must not hold {}", Quote(project), field, problem));
    }
    return {};
}

bool IsDatabaseName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// ASCII letters compared without case, as host names are.
bool EqualFold(std::string_view left, std::string_view right) {
    // The form of std::equal with both ends returns false for texts of different length instead of
    // reading past the shorter one.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    });
}

// FNV-1a over the bytes with A to Z lowered. It must fold exactly as EqualFold does: keys that
// compare equal need equal hashes, or "Shop.test" and "shop.test" could sit in the table side by
// side.
struct FoldHash {
    size_t operator()(std::string_view text) const {
        size_t hash = 14695981039346656037ULL;
        for (char c : text) {
            hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            hash *= 1099511628211ULL;
        }
        return hash;
    }
};

struct FoldEqual {
    bool operator()(std::string_view left, std::string_view right) const { return EqualFold(left, right); }
};

// Host (any case) → the project that names it. The views point into the
// projects validated.
using SeenHosts = std::unordered_map<std::string_view, std::string_view, FoldHash, FoldEqual>;

// Only the whole name is reserved, in any case: "LocalHost" is refused, "app.localhost" is not.
bool IsReservedHost(std::string_view host) { return EqualFold(host, "localhost"); }

bool IsKnownPreset(std::string_view preset) {
    return preset.empty() || preset == "wordpress" || preset == "laravel" || preset == "plain";
}

// Zero passes, because it is what a setting left out decodes to; WorkersFor then falls back to the
// next level.
Status CheckWorkers(std::string_view name, int value) {
    if (value < 0 || value > kMaxWorkers) {
        return Fail(Errorf("{} must be between 1 and {}, got {}", name, kMaxWorkers, value));
    }
    return {};
}

// The parts of a URL that the uploads-proxy rule looks at.
struct URLParts {
    // Must be looked at first: when it is false, ParseURL stopped early and the other fields are
    // only partly filled.
    bool valid = true;
    std::string scheme;
    // Only the presence of a user part is noted; its text is dropped from host and not kept
    // elsewhere.
    bool has_user = false;
    std::string host;
    std::string path;
    bool has_query = false;  // includes a lone trailing '?'
    bool has_fragment = false;
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both digits must exist: in "a%2F" the '%' is at 1 and the last digit at 3, below the
        // size of 4. In "a%2" that index would be 3 with a size of 3, so it is refused before
        // anything is read past the end.
        if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Characters a URL's host part may hold at all (else the URL does not parse);
// which of them make a host is checked apart.
bool ValidHost(std::string_view host) {
    std::string_view name = host;
    // "[::1]:443" is split into the name "::1" and the rest ":443". An empty port, as in "[::1]:",
    // still parses here; IsProxyHost is the one that refuses it.
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = name.substr(close + 1);
        if (!after.empty() && (after.front() != ':' ||
                               !std::all_of(after.begin() + 1, after.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
            return false;
        }
        // The last colon splits off the port, so "a:b:80" leaves the name "a:b", which passes
        // because ':' is in the set below. IsProxyHost splits at the first colon and refuses it
        // there.
        name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        name = name.substr(0, colon);
    }
    if (!ValidEscapes(name)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
    });
}

// The host part of a URL as the web server takes it: a host name within the
// limits of DNS or a bracketed IPv6 address, then an optional port 1 to
// 65535. Percent escapes, quotes and anything else are refused.
bool IsProxyHost(std::string_view authority) {
    std::string_view name = authority;
    std::string_view port;
    bool has_port = false;
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        // At least two characters must stand between the brackets: in the shortest address,
        // "[::]", the closing bracket is at index 3.
        if (close == std::string_view::npos || close < 3) return false;
        std::string_view address = name.substr(1, close - 1);
        if (!std::all_of(address.begin(), address.end(), [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; }) ||
            address.find(':') == std::string_view::npos) {
            return false;
        }
        std::string_view after = name.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            has_port = true;
            port = after.substr(1);
        }
    } else {
        // Outside brackets a host name has no colon, so everything after the first one must be the
        // port: "a:b:80" gives the port "b:80", which does not parse.
        if (size_t colon = name.find(':'); colon != std::string_view::npos) {
            has_port = true;
            port = name.substr(colon + 1);
            name = name.substr(0, colon);
        }
        if (!IsHostSyntax(name) || !HostFitsDNS(name)) return false;
    }
    if (has_port) {
        int number = 0;
        auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
        // Each test catches something of its own: end short of the last byte refuses "80x", the
        // size limit refuses padded forms such as "000080", and the range refuses "0", "-1" and
        // "65536". The failure test comes before the range, since number is only set by a
        // successful parse.
        if (port.empty() || port.size() > 5 || failure != std::errc() || end != port.data() + port.size() ||
            number < 1 || number > 65535) {
            return false;
        }
    }
    return true;
}

URLParts ParseURL(std::string_view text) {
    URLParts parts;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            parts.valid = false;
            return parts;
        }
    }
    // The fragment goes first because a '?', '/' or ':' after the '#' belongs to it and must not
    // be taken for a query, path or scheme.
    if (size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        text = text.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        std::string_view scheme = text.substr(0, colon);
        bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front()));
        for (char c : scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') is_scheme = false;
        }
        // A text that starts with a colon is malformed. One whose colon follows something that is
        // no scheme, as in "1a:80", goes on with an empty scheme instead, and CheckRules refuses
        // it for that.
        if (colon == 0) {
            parts.valid = false;
            return parts;
        }
        if (is_scheme) {
            parts.scheme = common::ToLower(scheme);
            text = text.substr(colon + 1);
        }
    }
    if (size_t question = text.find('?'); question != std::string_view::npos) {
        parts.has_query = true;
        text = text.substr(0, question);
    }
    // Without "//" there is no host: "mailto:x" ends with path "x" and an empty host, so
    // CheckRules reports it as not absolute.
    if (!text.starts_with("//")) {
        parts.path = std::string(text);
        return parts;
    }
    text.remove_prefix(2);
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_user = true;
        authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) {
        parts.valid = false;
        return parts;
    }
    parts.host = std::string(authority);
    return parts;
}

// Called only when some rule is set. The preset is checked first, then the URL, then the
// credentials, which make sense only beside a URL.
Status CheckRules(const std::string& name, const Project& project) {
    const Rules& rules = project.rules;
    if (project.preset != "wordpress") {
        return Fail(Errorf("project {}: rules require preset \"wordpress\", got {}", Quote(name), Quote(project.preset)));
    }
    if (!rules.uploads_proxy.empty()) {
        URLParts url = ParseURL(rules.uploads_proxy);
        if (!url.valid || url.scheme.empty() || url.host.empty()) {
            return Fail(Errorf("project {}: rules.uploads-proxy must be an absolute URL, got {}", Quote(name),
                               Quote(rules.uploads_proxy)));
        }
        // This message leaves the URL out, since quoting it would show the credentials it asks to
        // move. The flag can be relied on only after the validity test above.
        if (url.has_user) {
            return Fail(Errorf("project {}: rules.uploads-proxy must not contain credentials — use "
                               "uploads-proxy-user and uploads-proxy-password",
                               Quote(name)));
        }
        if ((!url.path.empty() && url.path != "/") || url.has_query || url.has_fragment) {
            return Fail(Errorf("project {}: rules.uploads-proxy must be just scheme and host (e.g. {}), got {}",
                               Quote(name), kProxyExample, Quote(rules.uploads_proxy)));
        }
        if (!IsProxyHost(url.host)) {
            return Fail(Errorf("project {}: rules.uploads-proxy host {} is not a host name (letters, digits, \"-\" "
                               "and \"_\" in dot-separated labels, or a bracketed IPv6 address, and an optional "
                               "port)",
                               Quote(name), QuoteHost(url.host)));
        }
    }
    // A user without a password is accepted. A password without a user gets past the next two
    // tests, as an empty user holds no colon, and is refused by the one after them.
    if (rules.uploads_proxy_user.empty() && rules.uploads_proxy_password.empty()) return {};
    if (rules.uploads_proxy.empty()) {
        return Fail(Errorf("project {}: rules.uploads-proxy-user/password require rules.uploads-proxy", Quote(name)));
    }
    if (rules.uploads_proxy_user.find(':') != std::string::npos) {
        return Fail(Errorf("project {}: rules.uploads-proxy-user must not contain \":\"", Quote(name)));
    }
    if (rules.uploads_proxy_user.empty()) {
        return Fail(Errorf("project {}: rules.uploads-proxy-password requires rules.uploads-proxy-user", Quote(name)));
    }
    TRY(CheckText(name, "rules.uploads-proxy-user", rules.uploads_proxy_user));
    TRY(CheckText(name, "rules.uploads-proxy-password", rules.uploads_proxy_password));
    return {};
}

// A project's name becomes part of paths (its logs, its tunnel's pid file):
// it must name one folder entry and hold nothing a terminal or log would
// misread.
bool IsSafeProjectName(std::string_view name) {
    // Only the whole names "." and ".." are special; "a..b" still names a single folder entry and
    // passes.
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Leaves views of name and of the project's hosts in seen, so both arguments must be the stored
// objects and not temporaries: later projects are compared with these views after this call has
// returned.
Status CheckProject(const std::string& name, const Project& project, SeenHosts& seen) {
    // A lambda, so that the name is quoted only when a message is built, not for each valid
    // project.
    auto quoted = [&] { return Quote(name); };
    if (!IsSafeProjectName(name)) {
        return Fail(Errorf("project {}: invalid name (no \"/\", \"\\\", \"..\" or control characters)", quoted()));
    }
    if (name.size() > kMaxNameBytes) {
        return Fail(Errorf("project {}: the name is longer than {} bytes", QuoteHost(name), kMaxNameBytes));
    }
    TRY(CheckText(name, "the name", name));
    if (project.root.empty()) return Fail(Errorf("project {}: root is required", quoted()));
    TRY(CheckText(name, "root", project.root));
    if (project.host.empty()) return Fail(Errorf("project {}: host is required", quoted()));
    if (std::string problem = HostProblem(name, "host", project.host); !problem.empty()) {
        return Fail(common::Error(std::move(problem)));
    }
    if (IsReservedHost(project.host)) {
        return Fail(Errorf("project {}: host {} is reserved by Tamberlode", quoted(), Quote(project.host)));
    }
    if (project.php.empty()) return Fail(Errorf("project {}: php version is required", quoted()));
    if (!IsVersion(project.php)) {
        return Fail(Errorf("project {}: invalid php version {} {}", quoted(), QuoteHost(project.php), kVersionHint));
    }
    // Both fields are optional and free in form: an empty value passes both tests. The explicit
    // pair type holds a reference, so the values are not copied.
    for (const auto& [field, value] : {std::pair<std::string_view, const std::string&>{"node", project.node},
                                       {"python", project.python}}) {
        TRY(CheckText(name, field, value));
        if (value.size() > kMaxPinBytes) {
            return Fail(Errorf("project {}: {} is longer than {} bytes", quoted(), field, kMaxPinBytes));
        }
    }
    if (!IsKnownPreset(project.preset)) {
        return Fail(Errorf("project {}: unknown preset {}", quoted(), Quote(project.preset)));
    }
    if (!project.db.empty() && !IsDatabaseName(project.db)) {
        return Fail(Errorf("project {}: invalid db name {} (letters, digits, underscore only)", quoted(),
                           Quote(project.db)));
    }
    // A rules section with nothing but defaults counts as not set, so it does not demand the
    // "wordpress" preset.
    if (project.rules.IsSet()) TRY(CheckRules(name, project));
    for (const std::string& alias : project.aliases) {
        if (alias.empty()) return Fail(Errorf("project {}: alias must not be empty", quoted()));
        if (std::string problem = HostProblem(name, "alias", alias); !problem.empty()) {
            return Fail(common::Error(std::move(problem)));
        }
        if (IsReservedHost(alias)) {
            return Fail(Errorf("project {}: alias {} is reserved by Tamberlode", quoted(), Quote(alias)));
        }
    }
    // Index 0 stands for the main host and index i for alias i - 1, so two aliases give three
    // rounds. This runs after the loop above, so that only hosts already found valid enter the
    // table.
    for (size_t i = 0; i <= project.aliases.size(); ++i) {
        const std::string& host = i == 0 ? project.host : project.aliases[i - 1];
        // emplace leaves an existing entry alone and returns it, so entry->second is the project
        // that claimed the host first. Keys ignore case: an alias "Shop.test" beside the host
        // "shop.test" is reported as listed twice.
        auto [entry, inserted] = seen.emplace(host, name);
        if (inserted) continue;
        if (entry->second == name) {
            return Fail(Errorf("project {}: host {} listed more than once", quoted(), Quote(host)));
        }
        return Fail(Errorf("host {} used by both {} and {}", Quote(host), Quote(entry->second), quoted()));
    }
    return {};
}

// The Caddyfile names the document root as one token (common/caddytoken.hpp);
// the few paths no token can carry are refused here rather than written.
// scratch is reused from project to project.
Status CheckCaddyfileRoot(const std::string& name, const Project& project, std::string_view home,
                          std::string& scratch) {
    // The token is appended, so the text left from the previous project has to go first. Only
    // whether a token could be made counts here; the token itself is not used.
    scratch.clear();
    if (common::AppendCaddyToken(scratch, DocumentRoot(home, project), common::CaddyUse::Replaced)) return {};
    return Fail(Errorf("project {}: root {} cannot be written into the Caddyfile: it holds a backquote and "
                       "also a backslash before a double quote or at its end",
                       Quote(name), Quote(project.root)));
}

// Typed decoding of the parsed document. Texts come from the scalar's own
// text, so "8.40" stays "8.40" and never passes through a float.

// The name of a field in messages ("project \"a\".rules.wp-rocket"), put
// together only when a message needs it.
struct Field {
    // Points at a Field on the stack of an enclosing decode call and is not owned; key is likewise
    // only a view. A Field must therefore not outlive the call that built it.
    const Field* parent = nullptr;
    std::string_view key;
    // Written as: project "key".
    bool project = false;

    std::string Text() const {
        // Parents are written first and joined by dots: the workers of version 8.3 form a chain of
        // three and read "php.8.3.workers".
        std::string out = parent ? parent->Text() + "." : std::string();
        if (project) {
            out += "project ";
            out += Quote(key);
        } else {
            out += key;
        }
        return out;
    }
};

std::string Where(fy_node* node, const Field& field) {
    int line = yaml::Line(node);
    return line > 0 ? fmt::format("line {}: {}", line, field.Text()) : field.Text();
}

// A missing value and a YAML null both become an empty text, the same as a key that is not there.
// Required fields left blank are therefore reported by Validate, not here.
Result<std::string> DecodeText(const yaml::Document& document, fy_node* node, const Field& field) {
    if (node == nullptr) return std::string();
    if (!yaml::IsScalar(node)) return Fail(Errorf("{}: expected a text", Where(node, field)));
    std::string_view text = document.ParsedText(node);
    if (yaml::IsNullScalar(node, text)) return std::string();
    return std::string(text);
}

Result<int> DecodeInt(fy_node* node, const Field& field) {
    if (yaml::IsNull(node)) return 0;
    long long value = 0;
    if (!yaml::IsScalar(node) || yaml::Resolve(node) != yaml::ScalarKind::Int ||
        !yaml::ParseInt(yaml::ScalarText(node), value)) {
        return Fail(Errorf("{}: expected an integer, got {}", Where(node, field),
                           yaml::IsScalar(node) ? Quote(yaml::ScalarText(node)) : std::string("a collection")));
    }
    // The value is parsed as long long and only then narrowed, so 3000000000 gets a message about
    // its range instead of being changed by the cast.
    if (value < INT_MIN || value > INT_MAX) {
        return Fail(Errorf("{}: {} is out of range", Where(node, field), yaml::ScalarText(node)));
    }
    return static_cast<int>(value);
}

Result<bool> DecodeBool(fy_node* node, const Field& field) {
    if (yaml::IsNull(node)) return false;
    bool value = false;
    if (!yaml::IsScalar(node) || yaml::Resolve(node) != yaml::ScalarKind::Bool ||
        !yaml::ParseBool(yaml::ScalarText(node), value)) {
        return Fail(Errorf("{}: expected true or false", Where(node, field)));
    }
    return value;
}

// Calls visit(key text, value) for each pair of a mapping; null is
// an empty mapping, anything else an error.
template <typename Visit>
Status ForEachPair(fy_node* node, const Field& field, Visit&& visit) {
    if (yaml::IsNull(node)) return {};
    if (!yaml::IsMapping(node)) return Fail(Errorf("{}: expected a mapping", Where(node, field)));
    // libfyaml keeps its place in this pointer; it must start as null and be handed back unchanged
    // on each call. An error returned by visit ends the walk at once.
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        if (key != nullptr && !yaml::IsScalar(key)) {
            return Fail(Errorf("{}: a key must be a scalar", Where(key, field)));
        }
        TRY(visit(yaml::ScalarText(key), fy_node_pair_value(pair)));
    }
    return {};
}

Result<Rules> DecodeRules(const yaml::Document& document, fy_node* node, const Field& field) {
    Rules rules;
    // Keys not listed are skipped without an error. A new rule has to be read here and written in
    // EncodeProjects; if it is only read and takes part in the comparison of projects, ReadsBack
    // will refuse each encoding that has it set.
    TRY(ForEachPair(node, field, [&](std::string_view key, fy_node* value) -> Status {
        const Field name{&field, key};
        if (key == "wp-rocket") rules.wp_rocket = TRY(DecodeBool(value, name));
        else if (key == "imagify-webp") rules.imagify_webp = TRY(DecodeBool(value, name));
        else if (key == "uploads-proxy") rules.uploads_proxy = TRY(DecodeText(document, value, name));
        else if (key == "uploads-proxy-user") rules.uploads_proxy_user = TRY(DecodeText(document, value, name));
        else if (key == "uploads-proxy-password") rules.uploads_proxy_password = TRY(DecodeText(document, value, name));
        return {};
    }));
    return rules;
}

// Decodes into project, which starts empty.
Status DecodeProject(const yaml::Document& document, fy_node* node, const Field& field, Project& project) {
    TRY(ForEachPair(node, field, [&](std::string_view key, fy_node* value) -> Status {
        const Field name{&field, key};
        if (key == "root") project.root = TRY(DecodeText(document, value, name));
        else if (key == "host") project.host = TRY(DecodeText(document, value, name));
        else if (key == "php") project.php = TRY(DecodeText(document, value, name));
        else if (key == "node") project.node = TRY(DecodeText(document, value, name));
        else if (key == "python") project.python = TRY(DecodeText(document, value, name));
        else if (key == "preset") project.preset = TRY(DecodeText(document, value, name));
        else if (key == "db") project.db = TRY(DecodeText(document, value, name));
        else if (key == "rules") project.rules = TRY(DecodeRules(document, value, name));
        else if (key == "aliases") {
            // A null leaves the list empty, but a single text such as "aliases: a.test" is an
            // error and is not taken as a list of one.
            if (yaml::IsNull(value)) return {};
            if (!yaml::IsSequence(value)) return Fail(Errorf("{}: expected a list", Where(value, name)));
            project.aliases.reserve(fy_node_sequence_item_count(value));
            void* iterator = nullptr;
            while (fy_node* item = fy_node_sequence_iterate(value, &iterator)) {
                // A blank list item becomes an empty alias here and is kept, so that CheckProject
                // can refuse it by name instead of it vanishing unnoticed.
                project.aliases.push_back(TRY(DecodeText(document, item, name)));
            }
        }
        return {};
    }));
    return {};
}

// Writes the field even when value is empty; leaving out optional fields is up to the caller.
// yaml::ScalarSource supplies the YAML spelling of the value, so it must not be appended raw.
void AppendField(std::string& out, std::string_view indent, std::string_view key, std::string_view value) {
    out += indent;
    out += key;
    out += ": ";
    out += yaml::ScalarSource(value);
    out += '\n';
}

}  // namespace

bool Rules::IsSet() const { return *this != Rules{}; }

// The main host comes first, then the aliases in their written order. Nothing is removed here:
// Validate is what refuses repeats.
std::vector<std::string> Project::Hosts() const {
    std::vector<std::string> hosts;
    hosts.reserve(aliases.size() + 1);
    hosts.push_back(host);
    hosts.insert(hosts.end(), aliases.begin(), aliases.end());
    return hosts;
}

// Stops at the first problem, so a manifest with several mistakes shows them one at a time.
// Projects are checked in the map's order, which also decides which one a shared host is said to
// belong to first.
Status Manifest::Validate() const {
    TRY(CheckWorkers("php_workers", php_workers));
    for (const auto& [version, config] : php) {
        if (!IsVersion(version)) {
            return Fail(Errorf("php: invalid version key {} {}", QuoteHost(version), kVersionHint));
        }
        TRY(CheckWorkers("php." + version + ".workers", config.workers));
    }
    SeenHosts seen;
    // Room for the host and one alias per project; with more aliases the table just grows.
    seen.reserve(projects.size() * 2);
    std::string token;
    // Without a path, as for a manifest straight from Decode, home is empty and the roots are
    // checked as they are written, not joined to a folder.
    const std::string home = path_.empty() ? std::string() : paths::Root(path_);
    for (const auto& [name, project] : projects) {
        TRY(CheckProject(name, project, seen));
        TRY(CheckCaddyfileRoot(name, project, home, token));
    }
    return {};
}

namespace {

// One file name under a folder: no separator, not "." or "..", not empty.
bool IsPlainSegment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A relative path that joining leaves as it is: no empty, "." or ".."
// segment, no leading or trailing slash.
bool IsCleanRelative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    // In "www/shop" the segments are bytes 0 to 3 and 4 to 8, then start becomes 9 and the loop
    // ends. In "www//shop" the second segment is empty and fails. std::min turns "no more slashes"
    // into the end of the text.
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        if (!IsPlainSegment(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// A relative root is taken from home and an absolute one stands alone; the "laravel" preset adds
// its public folder to either. Home "/srv" with root "www/shop" gives "/srv/www/shop", or
// "/srv/www/shop/public" for laravel.
std::string DocumentRoot(std::string_view home, const Project& project) {
    const bool laravel = project.preset == "laravel";
    if (!home.empty() && IsCleanRelative(project.root)) {
        // The common case without the cost of cleaning.
        std::string root;
        // The 8 extra bytes are one for the slash after home and seven for "/public", so the
        // appends below need no second allocation.
        root.reserve(home.size() + project.root.size() + 8);
        root.append(home);
        if (root.back() != '/') root.push_back('/');
        root.append(project.root);
        if (laravel) root.append("/public");
        return root;
    }
    std::string root = project.root;
    // Done before the test for an absolute path, because absolute roots get the public folder as
    // well.
    if (laravel) root = common::path::Join(root, "public");
    if (home.empty() || root.starts_with('/')) return root;
    return common::path::Join(home, root);
}

// The order is that of the projects map; nothing is sorted here.
std::vector<std::string> Manifest::SortedNames() const {
    std::vector<std::string> names;
    names.reserve(projects.size());
    for (const auto& entry : projects) names.push_back(entry.first);
    return names;
}

// The version's own count wins, then the general php_workers, then the built-in default; zero at a
// level means "ask the next one". With php_workers 4, a version listed with 0 workers gets 4.
int Manifest::WorkersFor(std::string_view version) const {
    if (auto entry = php.find(std::string(version)); entry != php.end() && entry->second.workers > 0) {
        return entry->second.workers;
    }
    return php_workers > 0 ? php_workers : kDefaultWorkers;
}

// Splits the top level between typed fields and sections, for Decode and for SortedSections. A key
// added here also needs its own branch in Decode, whose last branch treats what is left as "php",
// and its own output in Encode, which would otherwise drop it.
bool IsTypedKey(std::string_view key) { return key == "projects" || key == "php_workers" || key == "php"; }

Result<Manifest> Decode(const yaml::Document& document) {
    Manifest manifest;
    fy_node* root = document.Root();
    // An empty document is a valid manifest with everything at its default, not an error.
    if (yaml::IsNull(root)) return manifest;
    if (!yaml::IsMapping(root)) {
        return Fail(Errorf("{}: the manifest must be a mapping", Where(root, Field{.key = "top level"})));
    }
    auto& sections = Access::Sections(manifest);
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        fy_node* value = fy_node_pair_value(pair);
        std::string name = yaml::KeyText(key);
        // A key that is a collection is kept as a section even if its text happens to match a
        // typed name. SortedSections makes the same test; the two must agree on what a section is.
        if (!yaml::IsScalar(key) || !IsTypedKey(name)) {
            sections[name] = value ? TRY(yaml::Emit(value)) : "null\n";
            continue;
        }
        const Field field{.key = name};
        if (name == "php_workers") {
            manifest.php_workers = TRY(DecodeInt(value, field));
        } else if (name == "projects") {
            auto& projects = manifest.projects;
            TRY(ForEachPair(value, field, [&](std::string_view name, fy_node* body) -> Status {
                // Projects are mostly written in order: the end is the place.
                const size_t before = projects.size();
                // The end position is only a hint that saves a search: a name out of order still
                // lands in its sorted place.
                Project& project = projects.try_emplace(projects.end(), std::string(name))->second;
                // A name given twice: the later entry holds.
                if (projects.size() == before) project = Project{};
                // The Field is given no parent, so messages start with the project itself instead
                // of "projects.".
                return DecodeProject(document, body, Field{.key = name, .project = true}, project);
            }));
        } else {
            TRY(ForEachPair(value, field, [&](std::string_view version, fy_node* body) -> Status {
                // Built afresh for each entry and assigned whole, so a version given twice keeps
                // nothing of its first entry.
                PHPVersionConfig config;
                const Field entry_field{&field, version};
                TRY(ForEachPair(body, entry_field, [&](std::string_view key, fy_node* entry) -> Status {
                    if (key == "workers") config.workers = TRY(DecodeInt(entry, Field{&entry_field, "workers"}));
                    return {};
                }));
                manifest.php[std::string(version)] = config;
                return {};
            }));
        }
    }
    return manifest;
}

namespace {

// Writes the projects in a fixed layout and field order from the typed values alone, so comments
// inside the old entry are not carried over. Encode therefore tries to copy the old bytes first.
void EncodeProjects(const Manifest& typed, std::string& out) {
    if (typed.projects.empty()) {
        out += "projects: {}\n";
        return;
    }
    out += "projects:\n";
    for (const auto& [name, project] : typed.projects) {
        out += "  ";
        out += yaml::ScalarSource(name);
        out += ":\n";
        AppendField(out, "    ", "root", project.root);
        AppendField(out, "    ", "host", project.host);
        if (!project.aliases.empty()) {
            out += "    aliases:\n";
            for (const std::string& alias : project.aliases) {
                out += "      - ";
                out += yaml::ScalarSource(alias);
                out += '\n';
            }
        }
        AppendField(out, "    ", "php", project.php);
        // Optional fields are left out when empty, and the rule flags below when false. Decode
        // gives a missing key the same value, so nothing is lost.
        if (!project.node.empty()) AppendField(out, "    ", "node", project.node);
        if (!project.python.empty()) AppendField(out, "    ", "python", project.python);
        if (!project.preset.empty()) AppendField(out, "    ", "preset", project.preset);
        if (!project.db.empty()) AppendField(out, "    ", "db", project.db);
        const Rules& rules = project.rules;
        if (rules.IsSet()) {
            out += "    rules:\n";
            if (rules.wp_rocket) out += "      wp-rocket: true\n";
            if (rules.imagify_webp) out += "      imagify-webp: true\n";
            if (!rules.uploads_proxy.empty()) AppendField(out, "      ", "uploads-proxy", rules.uploads_proxy);
            if (!rules.uploads_proxy_user.empty()) {
                AppendField(out, "      ", "uploads-proxy-user", rules.uploads_proxy_user);
            }
            if (!rules.uploads_proxy_password.empty()) {
                AppendField(out, "      ", "uploads-proxy-password", rules.uploads_proxy_password);
            }
        }
    }
}

void EncodePHP(const Manifest& typed, std::string& out) {
    if (typed.php.empty()) return;
    out += "php:\n";
    for (const auto& [version, config] : typed.php) {
        out += "  ";
        out += yaml::ScalarSource(version);
        // A version without a worker count is still written, as "{}". Dropping it would make the
        // php map read back with one entry fewer, and ReadsBack would refuse the text.
        if (config.workers != 0) {
            out += fmt::format(":\n    workers: {}\n", config.workers);
        } else {
            out += ": {}\n";
        }
    }
}

// The entry's bytes in the parsed text, when it may be copied.
std::optional<std::string_view> CopiedEntry(const yaml::Document& document, const EncodeOptions& options,
                                            std::string_view key) {
    // Nothing is returned when copying is off, when the document has no layout, when the key was
    // touched, or when no entry has that name; the caller then writes the entry anew. The view
    // points into the document's text and must not outlive it.
    const yaml::Layout* layout = options.copy_unchanged ? document.Entries() : nullptr;
    if (layout == nullptr || document.Touched(key)) return std::nullopt;
    for (const auto& [name, bytes] : layout->entries) {
        if (name == key) return bytes;
    }
    return std::nullopt;
}

void AppendCopy(std::string& out, std::string_view bytes) {
    out += bytes;
    // The last entry of a file may lack its newline, and the copy may now be followed by another
    // entry, which would otherwise run on in the same line.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

// One top-level pair of document emitted as YAML.
Result<std::string> EmitEntry(fy_node_pair* pair, const EncodeOptions& options) {
    // The pair is copied into a document of its own, since a node belongs to the document it was
    // made in. The original tree stays as it was, and key and value are emitted together as one
    // entry.
    yaml::Document scratch = yaml::Document::Create();
    fy_node* mapping = scratch.NewMapping();
    fy_node* key = fy_node_copy(scratch.Get(), fy_node_pair_key(pair));
    fy_node* value = fy_node_pair_value(pair);
    fy_node* value_copy = value ? fy_node_copy(scratch.Get(), value) : nullptr;
    if (mapping == nullptr || key == nullptr || (value != nullptr && value_copy == nullptr) ||
        fy_node_mapping_append(mapping, key, value_copy) != 0) {
        return Fail(Errorf("cannot copy section {}", Quote(yaml::KeyText(fy_node_pair_key(pair)))));
    }
    scratch.SetRoot(mapping);
    return yaml::Emit(mapping, options.block, options.quote_blocks);
}

// The sections of a document (every top-level pair but the typed keys) by
// key text, in ascending order.
std::vector<std::pair<std::string, fy_node_pair*>> SortedSections(const yaml::Document& document) {
    // The pairs belong to document, so the result is usable only while document lives and its tree
    // is not changed.
    std::vector<std::pair<std::string, fy_node_pair*>> entries;
    fy_node* root = document.Root();
    if (!yaml::IsMapping(root)) return entries;
    void* iterator = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
        fy_node* key = fy_node_pair_key(pair);
        std::string name = yaml::KeyText(key);
        if (yaml::IsScalar(key) && IsTypedKey(name)) continue;
        entries.emplace_back(std::move(name), pair);
    }
    // Stable, so that keys with the same text, such as a collection key and a scalar that reads
    // like it, keep their order in the file and the output does not vary from run to run.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    return entries;
}

// Whether text reads back as typed and the sections of document.
Status ReadsBack(const std::string& text, const Manifest& typed, const yaml::Document& document) {
    auto parsed = yaml::Document::Parse(text);
    if (!parsed) return Fail(common::Wrap("it does not parse", parsed.error()));
    auto decoded = Decode(*parsed);
    if (!decoded) return Fail(common::Wrap("it does not decode", decoded.error()));
    // Typed values are compared as values and not as text, so a different quoting or layout does
    // not count as a change.
    if (decoded->projects != typed.projects) return Fail(Errorf("the projects read back differently"));
    if (decoded->php_workers != typed.php_workers || decoded->php != typed.php) {
        return Fail(Errorf("the PHP settings read back differently"));
    }
    auto want = SortedSections(document);
    auto got = SortedSections(*parsed);
    if (want.size() != got.size()) return Fail(Errorf("{} sections read back as {}", want.size(), got.size()));
    // Matched by their trees, not by their names' order: a key that is a
    // collection may be written with some of its texts quoted, which changes
    // its name but not what it reads as.
    std::vector<bool> used(got.size(), false);
    // Each section of the document takes the first unused match in the new text. As the counts are
    // already equal, finding one for each also proves that the new text holds nothing extra.
    for (size_t i = 0; i < want.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < got.size() && !found; ++j) {
            if (used[j] || !yaml::SameTree(fy_node_pair_key(want[i].second), fy_node_pair_key(got[j].second)) ||
                !yaml::SameTree(fy_node_pair_value(want[i].second), fy_node_pair_value(got[j].second))) {
                continue;
            }
            used[j] = true;
            found = true;
        }
        if (!found) return Fail(Errorf("section {} reads back differently", Quote(want[i].first)));
    }
    return {};
}

}  // namespace

// Typed keys come from typed and everything else from document, so a change to a section has to be
// made in the document's tree. Does not check its own result; EncodeChecked does.
Result<std::string> Encode(const Manifest& typed, const yaml::Document& document, const EncodeOptions& options) {
    std::string out;
    out.reserve(128 + typed.projects.size() * 96);
    const yaml::Layout* layout = options.copy_unchanged ? document.Entries() : nullptr;
    if (layout != nullptr) out += layout->header;
    const Manifest* original = options.original;

    // Appends the old bytes to out and reports whether it did. Without an original there is
    // nothing to show that a typed value is unchanged, so typed keys are then written anew, though
    // sections may still be copied.
    auto copied = [&](std::string_view key, bool unchanged) -> bool {
        if (original == nullptr || !unchanged) return false;
        auto bytes = CopiedEntry(document, options, key);
        if (!bytes) return false;
        AppendCopy(out, *bytes);
        return true;
    };
    if (!copied("projects", original && original->projects == typed.projects)) EncodeProjects(typed, out);
    // copied has to run before the test for zero, as it does the writing: an unchanged
    // "php_workers: 0" stays in the file, while a count newly set to zero drops the key.
    if (!copied("php_workers", original && original->php_workers == typed.php_workers) && typed.php_workers != 0) {
        out += fmt::format("php_workers: {}\n", typed.php_workers);
    }
    if (!copied("php", original && original->php == typed.php)) EncodePHP(typed, out);

    // The sections: every other top-level key in ascending key order, each
    // copied when unchanged, else emitted.
    for (const auto& [name, pair] : SortedSections(document)) {
        if (auto bytes = CopiedEntry(document, options, name)) {
            AppendCopy(out, *bytes);
            continue;
        }
        out += TRY(EmitEntry(pair, options));
    }
    if (layout != nullptr) out += layout->footer;
    return out;
}

// Tries the forms from the closest to the old text down to the plainest and returns the first that
// reads back the same. An error from Encode itself is returned at once, without trying the forms
// that are left.
Result<std::string> EncodeChecked(const Manifest& typed, const yaml::Document& document, const Manifest* original) {
    std::vector<EncodeOptions> forms;
    // Without a layout there are no bytes to copy and this form would equal the next one, so it is
    // left out: four attempts at most, otherwise three.
    if (document.Entries() != nullptr) forms.push_back({.original = original, .copy_unchanged = true});
    forms.push_back({.original = original, .copy_unchanged = false});
    forms.push_back({.original = original, .copy_unchanged = false, .block = false});
    forms.push_back({.original = original, .copy_unchanged = false, .block = false, .quote_blocks = true});
    std::optional<common::Error> first_failure;
    for (const EncodeOptions& form : forms) {
        std::string text = TRY(Encode(typed, document, form));
        auto same = ReadsBack(text, typed, document);
        if (same) return text;
        // The first failure is the one reported, as it concerns the preferred form. It is set
        // whenever the loop runs out, because forms is never empty.
        if (!first_failure) first_failure = same.error();
    }
    return Fail(common::Wrap("the text written would not read back the same", *first_failure));
}

Result<Manifest> Load(const std::string& path) {
    // Has to come before the read, so that any change it makes to the file is part of what is
    // loaded.
    MigrateOnce(path);
    return LoadWithoutMigration(path);
}

Result<Manifest> LoadWithoutMigration(const std::string& path) {
    auto text = common::ReadFile(path);
    if (!text) {
        // A missing file gets advice instead of a bare system error; other failures, such as a
        // folder in its place, keep their cause behind "reading manifest".
        if (common::IsNotExist(text.error())) {
            return Fail(Errorf("no manifest found at {} — run `tamberlode add <name>` to create one", path));
        }
        return Fail(common::Wrap("reading manifest", text.error()));
    }
    auto document = yaml::Document::Parse(std::move(*text));
    if (!document) return Fail(common::Wrap("parsing manifest", document.error()));
    Manifest manifest = TRY_WRAP("parsing manifest", Decode(*document));
    // Must be set before Validate, which derives the home folder from it; without it the document
    // roots would be checked unjoined.
    Access::Path(manifest) = path;
    TRY(manifest.Validate());
    return manifest;
}

Result<Manifest> LoadOrInit(const std::string& path) {
    if (common::Exists(path)) return Load(path);
    static std::mutex creation;
    std::lock_guard lock(creation);
    // Asked again under the lock, because another thread may have created the file since the first
    // look. The mutex orders only the threads of this process, and it is not taken at all when the
    // file already exists.
    if (!common::Exists(path)) {
        if (auto created = CreateIfMissing(path); !created) {
            return Fail(common::Wrapf(created.error(), "creating empty manifest at {}", path));
        }
    }
    return Load(path);
}

}  // namespace tamberlode::manifest
