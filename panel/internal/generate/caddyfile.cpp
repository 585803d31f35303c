#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "common/path.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "paths/paths.hpp"
#include "phpconf/phpconf.hpp"

namespace tamberlode::generate {

bool PerSitePHPErrorLogs = true;

namespace {

// Lines of the text being built, each indented by tabs and ended by a line feed.
class Writer {
public:
    void Line(int tabs, std::string_view text) {
        text_.append(static_cast<size_t>(tabs), '\t');
        text_.append(text);
        text_.push_back('\n');
    }
    void Blank() { text_.push_back('\n'); }
    std::string Finish() && {
        while (!text_.empty() && text_.back() == '\n') text_.pop_back();
        text_.push_back('\n');
        return std::move(text_);
    }

private:
    std::string text_;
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

// The PHP_VALUE of the tool sites (localhost, phpMyAdmin).
std::string ToolPHPValue() { return PerSitePHPErrorLogs ? "log_errors=Off" : ""; }

// The PHP_VALUE of a project site: its own error log.
std::string phpErrorLogValue(const manifest::Manifest& manifest, const std::string& project) {
    if (!PerSitePHPErrorLogs || manifest.Path().empty()) return "";
    return "log_errors=On\nerror_log=" +
           phpconf::QuoteIniValue(common::ToValidUTF8(paths::SitePHPErrorLog(manifest.Path(), project)));
}

// A Caddyfile token carrying the value as is: a backquoted token when the
// value holds no backquote (it may span lines), else a double-quoted one.
std::string RawCaddyArg(std::string_view value) {
    if (value.find('`') != std::string_view::npos) return quoteCaddyArg(value);
    return fmt::format("`{}`", value);
}

// One FastCGI upstream: a PHP-FPM pool on the loopback interface.
std::string PHPTarget(int port) { return fmt::format("127.0.0.1:{}", port); }

void writePHPFastCGI(Writer& out, int tabs, const std::vector<int>& ports, const std::string& php_value) {
    std::string targets = PHPTargets(ports);
    if (ports.size() <= 1 && php_value.empty()) {
        out.Line(tabs, "php_fastcgi " + targets);
        return;
    }
    out.Line(tabs, "php_fastcgi " + targets + " {");
    if (ports.size() > 1) {
        out.Line(tabs + 1, "lb_policy least_conn");
        out.Line(tabs + 1, "lb_try_duration 30s");
        out.Line(tabs + 1, "lb_try_interval 100ms");
        out.Line(tabs + 1, "dial_timeout 5s");
    }
    if (!php_value.empty()) out.Line(tabs + 1, "env PHP_VALUE " + RawCaddyArg(php_value));
    out.Line(tabs, "}");
}

void writeTLS(Writer& out, const TLSFiles& tls) {
    out.Line(1, fmt::format("tls {} {}", quoteCaddyArg(tls.CertFile), quoteCaddyArg(tls.KeyFile)));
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
    out.Line(2, "root * " + quoteCaddyArg(phpmyadmin.Root));
    out.Line(2, "encode gzip");
    out.Line(2, "file_server");
    writePHPFastCGI(out, 2, phpmyadmin.Ports, ToolPHPValue());
    out.Line(1, "}");
}

void writeMailpit(Writer& out, int web_port) {
    out.Line(1, fmt::format("redir {} {} permanent", "/mailpit", "/mailpit/"));
    out.Line(1, fmt::format("handle {}* {{", "/mailpit/"));
    out.Line(2, fmt::format("reverse_proxy 127.0.0.1:{}", web_port));
    out.Line(1, "}");
}

void writeLocalhostBlock(Writer& out,
                         std::string_view address,
                         const TLSFiles* tls,
                         const LocalhostConfig& localhost,
                         const std::optional<PhpMyAdminConfig>& phpmyadmin,
                         std::optional<int> mailpit_web_port) {
    out.Line(0, fmt::format("{} {{", address));
    if (tls) writeTLS(out, *tls);
    writeLoopbackOnly(out);
    out.Line(1, "root * " + quoteCaddyArg(localhost.Root));
    out.Line(1, "encode gzip");
    if (phpmyadmin) writePhpMyAdmin(out, *phpmyadmin);
    if (mailpit_web_port) writeMailpit(out, *mailpit_web_port);
    out.Line(1, "file_server browse");
    if (!localhost.Ports.empty()) writePHPFastCGI(out, 1, localhost.Ports, ToolPHPValue());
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

std::string siteAddresses(const std::vector<std::string>& hosts, std::string_view scheme) {
    std::string addresses;
    for (const std::string& host : hosts) {
        if (!addresses.empty()) addresses += ", ";
        addresses.append(scheme).append(host);
    }
    return addresses;
}

std::string documentRoot(const manifest::Manifest& manifest, const manifest::Project& project) {
    std::string root = project.root;
    if (project.preset == "laravel") root = common::path::Join(root, "public");
    if (manifest.Path().empty() || root.starts_with('/')) return root;
    return common::path::Join(paths::Root(manifest.Path()), root);
}

void writeAccessLog(Writer& out, const std::string& log_path) {
    out.Line(1, "log {");
    out.Line(2, fmt::format("output file {} {{", quoteCaddyArg(log_path)));
    out.Line(3, "roll_size 10MiB");
    out.Line(3, "roll_keep 3");
    out.Line(2, "}");
    out.Line(2, "format json");
    out.Line(1, "}");
}

// After a blank line, the named matcher "@<name>" of the site, one condition a
// line.
void writeMatcher(Writer& out, std::string_view name, std::initializer_list<std::string_view> conditions) {
    out.Blank();
    out.Line(1, fmt::format("@{} {{", name));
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

void writeUploadsProxy(Writer& out, const manifest::Rules& rules) {
    ProxyTarget proxy = ParseProxyTarget(rules.uploads_proxy);
    writeMatcher(out, "uploads_missing", {"path /wp-content/uploads/*", "not file"});
    out.Line(1, fmt::format("reverse_proxy @uploads_missing {} {{", proxy.target));
    out.Line(2, "header_up Host " + proxy.host);
    if (!rules.uploads_proxy_user.empty()) {
        // Holds the password in reversible form: this line goes into the
        // Caddyfile and nowhere else.
        out.Line(2, "header_up Authorization \"Basic " +
                        Base64(rules.uploads_proxy_user + ":" + rules.uploads_proxy_password) + "\"");
    }
    out.Line(1, "}");
}

void writeHTTPRedirect(Writer& out, const std::vector<std::string>& hosts) {
    out.Line(0, siteAddresses(hosts, "http://") + " {");
    out.Line(1, "redir https://{host}{uri} permanent");
    out.Line(0, "}");
    out.Blank();
}

void writeSite(Writer& out,
               const manifest::Manifest& manifest,
               const std::string& name,
               const manifest::Project& project,
               const std::vector<int>& ports,
               const std::optional<TLSFiles>& tls) {
    std::vector<std::string> hosts = project.Hosts();
    out.Line(0, siteAddresses(hosts, tls ? "https://" : "http://") + " {");
    if (tls) writeTLS(out, *tls);
    out.Line(1, "root * " + quoteCaddyArg(documentRoot(manifest, project)));
    out.Line(1, "encode gzip");
    if (!manifest.Path().empty()) writeAccessLog(out, paths::SiteAccessLog(manifest.Path(), name));
    out.Line(1, "file_server");
    writePHPFastCGI(out, 1, ports, phpErrorLogValue(manifest, name));
    if (project.rules.wp_rocket) writeWPRocket(out);
    if (project.rules.imagify_webp) writeImagifyWebP(out);
    if (!project.rules.uploads_proxy.empty()) writeUploadsProxy(out, project.rules);
    out.Line(0, "}");
    out.Blank();
    if (tls) writeHTTPRedirect(out, hosts);
}

}  // namespace

std::string PHPTargets(const std::vector<int>& ports) {
    std::string targets;
    for (int port : ports) {
        if (!targets.empty()) targets.push_back(' ');
        targets += PHPTarget(port);
    }
    return targets;
}

std::string quoteCaddyArg(std::string_view text) {
    std::string value = common::ToValidUTF8(text);
    // Inside double quotes Caddy reads \" as a quote and keeps every other
    // backslash as written, so a backslash is written as it is; one that ends
    // the value or stands before a quote cannot be, and such a value goes
    // between backquotes (raw text) when it holds no backquote.
    bool fits_double_quotes = true;
    for (size_t index = 0; index < value.size(); ++index) {
        if (value[index] == '\\' && (index + 1 == value.size() || value[index + 1] == '"')) {
            fits_double_quotes = false;
        }
    }
    if (!fits_double_quotes && value.find('`') == std::string::npos) return "`" + value + "`";
    std::string quoted = "\"";
    for (char character : value) {
        if (character == '"') quoted.push_back('\\');
        quoted.push_back(character);
    }
    quoted.push_back('"');
    return quoted;
}

std::string Caddyfile(const manifest::Manifest& manifest,
                      const PortFunction& ports,
                      const std::optional<TLSFiles>& tls,
                      const std::optional<LocalhostConfig>& localhost,
                      const std::optional<PhpMyAdminConfig>& phpmyadmin,
                      std::optional<int> mailpit_web_port) {
    Writer out;
    out.Line(0, "# Generated by tamberlode — do not edit by hand.");
    out.Line(0, "# Run `tamberlode sync` after changing tamberlode.yaml.");
    out.Line(0, "{");
    out.Line(1, "auto_https off");
    out.Line(0, "}");
    out.Blank();
    if (localhost) writeLocalhostSite(out, tls, *localhost, phpmyadmin, mailpit_web_port);
    for (const std::string& name : manifest.SortedNames()) {
        const manifest::Project& project = manifest.projects.at(name);
        writeSite(out, manifest, name, project, ports(project.php), tls);
    }
    return std::move(out).Finish();
}

}  // namespace tamberlode::generate
