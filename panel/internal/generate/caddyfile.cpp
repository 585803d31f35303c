#include <charconv>
#include <initializer_list>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "common/caddytoken.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"

namespace tamberlode::generate {

bool PerSitePHPErrorLogs = true;

namespace {

using common::CaddyQuotes;
using common::CaddyUse;

// The text being built: lines indented by tabs, each ended by a line feed.
class Writer {
public:
    explicit Writer(size_t expected_size) { text_.reserve(expected_size); }

    void Line(int tabs, std::string_view text) {
        text_.append(static_cast<size_t>(tabs), '\t');
        text_.append(text);
        text_.push_back('\n');
    }
    void Blank() { text_.push_back('\n'); }

    // A line built piece by piece: Start, then Put and Token, then End.
    void Start(int tabs) {
        line_start_ = text_.size();
        line_tabs_ = tabs;
        text_.append(static_cast<size_t>(tabs), '\t');
    }
    Writer& Put(std::string_view text) {
        text_.append(text);
        return *this;
    }
    Writer& Put(char character) {
        text_.push_back(character);
        return *this;
    }
    Writer& Number(int number) {
        char digits[16];
        auto [end, error] = std::to_chars(digits, digits + sizeof(digits), number);
        text_.append(digits, end);
        return *this;
    }
    // Appends value as one token; false when no token can carry it.
    bool Token(std::string_view value, CaddyUse use, CaddyQuotes preferred = CaddyQuotes::Double) {
        return common::AppendCaddyToken(text_, value, use, preferred);
    }
    void End() { text_.push_back('\n'); }
    // In place of the line begun by Start, whose value no token can carry: a
    // line Caddy refuses ("unrecognized directive" or "subdirective"), so the
    // file never loads with a changed value and the sync keeps the old one.
    void RefuseLine(std::string_view what) {
        text_.resize(line_start_);
        Line(line_tabs_, fmt::format("# {} cannot be written as one Caddyfile token", what));
        Line(line_tabs_, "unwritable_value");
    }

    std::string Finish() && {
        while (!text_.empty() && text_.back() == '\n') text_.pop_back();
        text_.push_back('\n');
        return std::move(text_);
    }

private:
    std::string text_;
    size_t line_start_ = 0;
    int line_tabs_ = 0;
};

std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((data.size() + 2) / 3 * 4);
    for (size_t index = 0; index < data.size(); index += 3) {
        size_t available = std::min<size_t>(3, data.size() - index);
        unsigned value = static_cast<unsigned char>(data[index]) << 16;
        if (available > 1) value |= static_cast<unsigned char>(data[index + 1]) << 8;
        if (available > 2) value |= static_cast<unsigned char>(data[index + 2]);
        encoded.push_back(kAlphabet[(value >> 18) & 63]);
        encoded.push_back(kAlphabet[(value >> 12) & 63]);
        encoded.push_back(available > 1 ? kAlphabet[(value >> 6) & 63] : '=');
        encoded.push_back(available > 2 ? kAlphabet[value & 63] : '=');
    }
    return encoded;
}

// Letters, digits, '_' and '-' in labels joined by single dots: the host names
// validation admits, which need no quoting in a site address.
bool IsHostName(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = '.';
    for (char character : text) {
        bool label = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                     (character >= '0' && character <= '9') || character == '_' || character == '-';
        if (!label && !(character == '.' && previous != '.')) return false;
        previous = character;
    }
    return true;
}

// Text that Caddy reads as it stands when written bare, and in which the
// replacer finds no placeholder.
bool IsPlainWord(std::string_view text) {
    if (text.empty()) return false;
    for (char character : text) {
        bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                     (character >= '0' && character <= '9') || character == '.' || character == '-' ||
                     character == '_' || character == ':' || character == '/' || character == '[' ||
                     character == ']';
        if (!plain) return false;
    }
    return true;
}

// One file name under a folder: no separator, not "." or "..", not empty.
bool IsSimpleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// What every site of one Caddyfile shares, worked out once.
struct Shared {
    const manifest::Manifest& manifest;
    const std::optional<TLSFiles>& tls;
    std::string home;         // the home folder; empty without a manifest path
    std::string site_logs;    // "<home>/logs/sites/"; empty without a manifest path
};

// A socket path written bare as an upstream: absolute, and only letters,
// digits and "/._-", so that neither the lexer nor the placeholder replacer
// nor the address parser reads anything into it.
bool IsSocketPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (char character : path) {
        bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                     (character >= '0' && character <= '9') || character == '/' || character == '.' ||
                     character == '_' || character == '-';
        if (!plain) return false;
    }
    return true;
}

// The PHP_VALUE of the tool sites (localhost, phpMyAdmin).
std::string_view ToolPHPValue() { return PerSitePHPErrorLogs ? "log_errors=Off" : ""; }

std::string SitePHPErrorLog(const Shared& shared, const std::string& project) {
    if (IsSimpleName(project)) return shared.site_logs + project + "/php-errors.log";
    return paths::SitePHPErrorLog(shared.manifest.Path(), project);
}

std::string SiteAccessLog(const Shared& shared, const std::string& project) {
    if (IsSimpleName(project)) return shared.site_logs + project + "/access.log";
    return paths::SiteAccessLog(shared.manifest.Path(), project);
}

// The PHP_VALUE of a project site: its own error log. A path holding a double
// quote writes it as a single-quoted "'\"'" between two double-quoted parts
// when the usual \" could not be carried by a Caddyfile token (the path also
// holds a backquote); php.ini reads adjacent strings as one.
std::string phpErrorLogValue(const Shared& shared, const std::string& project, bool joined_quotes = false) {
    if (!PerSitePHPErrorLogs || shared.manifest.Path().empty()) return "";
    std::string log = SitePHPErrorLog(shared, project);
    if (log.find_first_of("\"\\$") == std::string::npos) return "log_errors=On\nerror_log=\"" + log + "\"";
    if (!joined_quotes) return "log_errors=On\nerror_log=" + phpconf::QuoteIniValue(log);
    std::string value = "log_errors=On\nerror_log=\"";
    for (char character : log) {
        if (character == '"') {
            value += "\"'\"'\"";
            continue;
        }
        if (character == '\\' || character == '$') value.push_back('\\');
        value.push_back(character);
    }
    value.push_back('"');
    return value;
}

// The FastCGI upstream is the pool's Unix socket: nothing but this user (and
// root) can reach it. No socket gives a line without a target.
void writePHPFastCGI(Writer& out, int tabs, const std::string& socket, std::string_view php_value,
                     std::string_view php_value_fallback = {}) {
    out.Start(tabs);
    out.Put("php_fastcgi ");
    if (!socket.empty() && !IsSocketPath(socket)) {
        out.RefuseLine("the PHP socket path");
        return;
    }
    out.Put(PHPTarget(socket));
    if (php_value.empty()) {
        out.End();
        return;
    }
    out.Put(" {").End();
    if (!php_value.empty()) {
        out.Start(tabs + 1);
        out.Put("env PHP_VALUE ");
        if (out.Token(php_value, CaddyUse::Replaced, CaddyQuotes::Back) ||
            (!php_value_fallback.empty() && out.Token(php_value_fallback, CaddyUse::Replaced))) {
            out.End();
        } else {
            out.RefuseLine("the PHP error log path");
        }
    }
    out.Line(tabs, "}");
}

void writeTLS(Writer& out, const TLSFiles& tls) {
    out.Start(1);
    out.Put("tls ");
    if (out.Token(tls.CertFile, CaddyUse::Literal) && out.Put(' ').Token(tls.KeyFile, CaddyUse::Literal)) {
        out.End();
    } else {
        out.RefuseLine("a TLS file path");
    }
}

void writeRoot(Writer& out, int tabs, std::string_view root) {
    out.Start(tabs);
    out.Put("root * ");
    if (out.Token(root, CaddyUse::Replaced)) {
        out.End();
    } else {
        out.RefuseLine("the document root");
    }
}

// Clients other than the loopback interface get 403 for everything the block
// serves. A handle runs before handle_path and the proxied paths of the same
// block when written first.
void writeLoopbackOnly(Writer& out) {
    out.Line(1, "@not_loopback not remote_ip 127.0.0.0/8 ::1");
    out.Line(1, "handle @not_loopback {");
    out.Line(2, "respond 403");
    out.Line(1, "}");
}

void writePhpMyAdmin(Writer& out, const PhpMyAdminConfig& phpmyadmin) {
    out.Line(1, "redir /phpmyadmin /phpmyadmin/ permanent");
    out.Line(1, "handle_path /phpmyadmin/* {");
    writeRoot(out, 2, phpmyadmin.Root);
    out.Line(2, "encode gzip");
    out.Line(2, "file_server");
    writePHPFastCGI(out, 2, phpmyadmin.Socket, ToolPHPValue());
    out.Line(1, "}");
}

void writeMailpit(Writer& out, int web_port) {
    out.Line(1, "redir /mailpit /mailpit/ permanent");
    out.Line(1, "handle /mailpit/* {");
    out.Start(2);
    out.Put("reverse_proxy 127.0.0.1:").Number(web_port).End();
    out.Line(1, "}");
}

void writeLocalhostBlock(Writer& out,
                         std::string_view address,
                         const TLSFiles* tls,
                         const LocalhostConfig& localhost,
                         const std::optional<PhpMyAdminConfig>& phpmyadmin,
                         std::optional<int> mailpit_web_port) {
    out.Start(0);
    out.Put(address).Put(" {").End();
    if (tls) writeTLS(out, *tls);
    writeLoopbackOnly(out);
    writeRoot(out, 1, localhost.Root);
    out.Line(1, "encode gzip");
    if (phpmyadmin) writePhpMyAdmin(out, *phpmyadmin);
    if (mailpit_web_port) writeMailpit(out, *mailpit_web_port);
    out.Line(1, "file_server browse");
    if (!localhost.Socket.empty()) writePHPFastCGI(out, 1, localhost.Socket, ToolPHPValue());
    out.Line(0, "}");
    out.Blank();
}

void writeLocalhostSite(Writer& out,
                        const std::optional<TLSFiles>& tls,
                        const LocalhostConfig& localhost,
                        const std::optional<PhpMyAdminConfig>& phpmyadmin,
                        std::optional<int> mailpit_web_port) {
    if (tls) writeLocalhostBlock(out, "https://localhost", &*tls, localhost, phpmyadmin, mailpit_web_port);
    writeLocalhostBlock(out, "http://localhost", nullptr, localhost, phpmyadmin, mailpit_web_port);
}

// The host, then the aliases, each after scheme, joined by ", "; then " {".
void siteAddresses(Writer& out, const manifest::Project& project, std::string_view scheme) {
    out.Start(0);
    out.Put(scheme).Put(project.host);
    for (const std::string& alias : project.aliases) out.Put(", ").Put(scheme).Put(alias);
    out.Put(" {").End();
}

void writeAccessLog(Writer& out, const std::string& log_path) {
    out.Line(1, "log {");
    out.Start(2);
    out.Put("output file ");
    if (out.Token(log_path, CaddyUse::Replaced)) {
        out.Put(" {").End();
        out.Line(3, "roll_size 10MiB");
        out.Line(3, "roll_keep 3");
        out.Line(2, "}");
    } else {
        out.RefuseLine("the access log path");
    }
    out.Line(2, "format json");
    out.Line(1, "}");
}

// After a blank line, the named matcher "@<name>" of the site, one condition a
// line.
void writeMatcher(Writer& out, std::string_view name, std::initializer_list<std::string_view> conditions) {
    out.Blank();
    out.Start(1);
    out.Put('@').Put(name).Put(" {").End();
    for (std::string_view condition : conditions) out.Line(2, condition);
    out.Line(1, "}");
}

void writeWPRocket(Writer& out) {
    writeMatcher(out, "rocket_cache",
                 {"method GET", "not header_regexp Cookie \"wordpress_logged_in|wp-postpass\"",
                  "expression {query} == \"\"", "file /wp-content/cache/wp-rocket/{host}{uri}/index-https.html"});
    out.Line(1, "rewrite @rocket_cache /wp-content/cache/wp-rocket/{host}{uri}/index-https.html");
}

void writeImagifyWebP(Writer& out) {
    writeMatcher(out, "webp", {"header Accept *image/webp*", "path *.jpg *.jpeg *.png", "file {path}.webp"});
    out.Line(1, "rewrite @webp {path}.webp");
}

struct ProxyTarget {
    std::string target;
    std::string host;
};

// scheme "://" host[:port] of an absolute URL, without user information, path,
// query or fragment; a text that is no such URL is used as it stands.
ProxyTarget ParseProxyTarget(const std::string& url) {
    size_t separator = url.find("://");
    bool scheme_ok = separator != std::string::npos && separator > 0 &&
                     std::isalpha(static_cast<unsigned char>(url[0]));
    for (size_t index = 1; scheme_ok && index < separator; ++index) {
        char character = url[index];
        scheme_ok = std::isalnum(static_cast<unsigned char>(character)) || character == '+' ||
                    character == '-' || character == '.';
    }
    if (!scheme_ok) return {url, ""};
    std::string_view authority = std::string_view(url).substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host(authority);
    // Schemes are case-insensitive; the target names it in its canonical
    // lower case.
    return {common::ToLower(url.substr(0, separator)) + "://" + host, host};
}

// A value the running server fills in: written bare when it is a plain word,
// else as a token.
bool PutValue(Writer& out, std::string_view value) {
    if (IsPlainWord(value)) {
        out.Put(value);
        return true;
    }
    return out.Token(value, CaddyUse::Replaced);
}

void writeUploadsProxy(Writer& out, const manifest::Rules& rules) {
    ProxyTarget proxy = ParseProxyTarget(rules.uploads_proxy);
    writeMatcher(out, "uploads_missing", {"path /wp-content/uploads/*", "not file"});
    out.Start(1);
    out.Put("reverse_proxy @uploads_missing ");
    if (!PutValue(out, proxy.target)) {
        out.RefuseLine("the uploads proxy");
        return;
    }
    out.Put(" {").End();
    out.Start(2);
    out.Put("header_up Host ");
    if (PutValue(out, proxy.host)) {
        out.End();
    } else {
        out.RefuseLine("the uploads proxy host");
    }
    if (!rules.uploads_proxy_user.empty()) {
        // Holds the password in reversible form: this line goes into the
        // Caddyfile and nowhere else.
        out.Start(2);
        out.Put("header_up Authorization \"Basic ")
            .Put(Base64(rules.uploads_proxy_user + ":" + rules.uploads_proxy_password))
            .Put('"')
            .End();
    }
    out.Line(1, "}");
}

void writeHTTPRedirect(Writer& out, const manifest::Project& project) {
    siteAddresses(out, project, "http://");
    out.Line(1, "redir https://{host}{uri} permanent");
    out.Line(0, "}");
    out.Blank();
}

void writeSite(Writer& out, const Shared& shared, const std::string& name, const manifest::Project& project,
               const std::string& socket, const std::string& tls_line) {
    // Host names that validation would refuse could break the address line:
    // such a project gets no site at all.
    if (!IsHostName(project.host)) return;
    for (const std::string& alias : project.aliases) {
        if (!IsHostName(alias)) return;
    }
    siteAddresses(out, project, shared.tls ? "https://" : "http://");
    if (shared.tls) out.Put(tls_line);
    writeRoot(out, 1, manifest::DocumentRoot(shared.home, project));
    out.Line(1, "encode gzip");
    if (!shared.home.empty()) writeAccessLog(out, SiteAccessLog(shared, name));
    out.Line(1, "file_server");
    std::string php_value = phpErrorLogValue(shared, name);
    std::string fallback;
    if (php_value.find('`') != std::string::npos) {
        fallback = phpErrorLogValue(shared, name, true);
    }
    writePHPFastCGI(out, 1, socket, php_value, fallback);
    if (project.rules.wp_rocket) writeWPRocket(out);
    if (project.rules.imagify_webp) writeImagifyWebP(out);
    if (!project.rules.uploads_proxy.empty()) writeUploadsProxy(out, project.rules);
    out.Line(0, "}");
    out.Blank();
    if (shared.tls) writeHTTPRedirect(out, project);
}

}  // namespace

std::string PHPTarget(std::string_view socket) {
    if (socket.empty()) return "";
    return "unix/" + std::string(socket);
}

std::string quoteCaddyArg(std::string_view text) {
    return common::CaddyToken(text, CaddyUse::Literal).value_or("");
}

std::string Caddyfile(const manifest::Manifest& manifest,
                      const SocketFunction& sockets,
                      const std::optional<TLSFiles>& tls,
                      const std::optional<LocalhostConfig>& localhost,
                      const std::optional<PhpMyAdminConfig>& phpmyadmin,
                      std::optional<int> mailpit_web_port,
                      bool ipv6_loopback) {
    Shared shared{.manifest = manifest, .tls = tls};
    if (!manifest.Path().empty()) {
        shared.home = paths::Root(manifest.Path());
        shared.site_logs = common::path::Join(paths::Logs(manifest.Path()), "sites") + "/";
    }
    // The TLS line every site repeats.
    std::string tls_line;
    if (tls) {
        Writer line(256);
        writeTLS(line, *tls);
        tls_line = std::move(line).Finish();
    }

    Writer out(4096 + manifest.projects.size() * (1024 + 2 * shared.home.size()));
    out.Line(0, "# Generated by tamberlode — do not edit by hand.");
    out.Line(0, "# Run `tamberlode sync` after changing tamberlode.yaml.");
    out.Line(0, "{");
    // The admin endpoint would let any local process or page rewrite the
    // server; the stack restarts Caddy to change its configuration.
    out.Line(1, "admin off");
    out.Line(1, "auto_https off");
    // Sites answer this machine only: a project folder is nobody else's business.
    out.Line(1, ipv6_loopback ? "default_bind 127.0.0.1 ::1" : "default_bind 127.0.0.1");
    out.Line(0, "}");
    out.Blank();
    if (localhost) writeLocalhostSite(out, tls, *localhost, phpmyadmin, mailpit_web_port);
    // The map holds the projects in byte order of their names; the socket of
    // a version is asked for once.
    std::map<std::string_view, std::string> version_sockets;
    for (const auto& [name, project] : manifest.projects) {
        auto entry = version_sockets.find(project.php);
        if (entry == version_sockets.end()) entry = version_sockets.emplace(project.php, sockets(project.php)).first;
        writeSite(out, shared, name, project, entry->second, tls_line);
    }
    return std::move(out).Finish();
}

}  // namespace tamberlode::generate
