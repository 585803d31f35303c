// Test and fuzz support: one hostile value in one field that reaches the
// Caddyfile, checked against what Caddy 2.6 reads from the generated text
// (common/caddytoken_model.hpp). The same Caddyfile is generated with a benign
// stand-in in that field; the two must read as the same tokens, except that
// each token carrying the stand-in carries the hostile value instead, exactly.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caddytoken.hpp"
#include "common/caddytoken_model.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"

namespace tamberlode::generate::oracle {

enum class Field { Root, Name, Host, Alias, Proxy, ProxyUser, ProxyPassword, LocalhostRoot, PhpMyAdminRoot, TLSFile };
inline constexpr Field kFields[] = {Field::Root,      Field::Name,          Field::Host,
                                    Field::Alias,     Field::Proxy,         Field::ProxyUser,
                                    Field::ProxyPassword, Field::LocalhostRoot, Field::PhpMyAdminRoot,
                                    Field::TLSFile};

inline std::string_view FieldName(Field field) {
    constexpr std::string_view kNames[] = {"root",          "name",         "host",
                                           "alias",         "uploads-proxy", "uploads-proxy-user",
                                           "uploads-proxy-password", "localhost root", "phpMyAdmin root",
                                           "TLS file"};
    return kNames[static_cast<int>(field)];
}

inline constexpr std::string_view kBenignName = "benign-name";
inline constexpr std::string_view kBenignRoot = "/benign-root";
inline constexpr std::string_view kBenignHost = "benign.test";
inline constexpr std::string_view kBenignAlias = "alias.benign.test";
inline constexpr std::string_view kBenignProxy = "https://benign.example";
inline constexpr std::string_view kBenignUser = "benign-user";
inline constexpr std::string_view kBenignPassword = "benign-password";
inline constexpr std::string_view kBenignWWW = "/benign-www";
inline constexpr std::string_view kBenignPMA = "/benign-pma";
inline constexpr std::string_view kBenignCert = "/benign.crt";

inline std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t index = 0; index < data.size(); index += 3) {
        unsigned value = static_cast<unsigned char>(data[index]) << 16;
        if (index + 1 < data.size()) value |= static_cast<unsigned char>(data[index + 1]) << 8;
        if (index + 2 < data.size()) value |= static_cast<unsigned char>(data[index + 2]);
        encoded.push_back(kAlphabet[(value >> 18) & 63]);
        encoded.push_back(kAlphabet[(value >> 12) & 63]);
        encoded.push_back(index + 1 < data.size() ? kAlphabet[(value >> 6) & 63] : '=');
        encoded.push_back(index + 2 < data.size() ? kAlphabet[value & 63] : '=');
    }
    return encoded;
}

// Host syntax: labels of letters, digits, '_' and '-' joined by single dots.
inline bool IsHostSyntax(std::string_view text) {
    if (text.empty()) return false;
    for (const std::string& label : common::Split(text, '.')) {
        if (label.empty()) return false;
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
                return false;
            }
        }
    }
    return true;
}

// The reverse-proxy target and Host value of an uploads-proxy URL.
inline std::pair<std::string, std::string> ProxyParts(const std::string& url) {
    size_t separator = url.find("://");
    bool scheme = separator != std::string::npos && separator > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (size_t index = 1; scheme && index < separator; ++index) {
        char c = url[index];
        scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return {url, ""};
    std::string authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return {common::ToLower(url.substr(0, separator)) + "://" + authority, authority};
}

// The error_log path in a PHP_VALUE as php.ini reads it: double-quoted parts
// (\" \\ \$ read as the character) and single-quoted raw parts, adjacent.
inline std::string IniErrorLog(std::string_view value) {
    constexpr std::string_view kKey = "error_log=";
    size_t at = value.find(kKey);
    if (at == std::string_view::npos) return "<no error_log>";
    std::string out;
    for (size_t index = at + kKey.size(); index < value.size();) {
        char quote = value[index++];
        if (quote != '"' && quote != '\'') return out + "<bad ini text>";
        while (index < value.size() && value[index] != quote) {
            if (quote == '"' && value[index] == '\\' && index + 1 < value.size() &&
                (value[index + 1] == '"' || value[index + 1] == '\\' || value[index + 1] == '$')) {
                ++index;
            }
            out.push_back(value[index++]);
        }
        if (index >= value.size()) return out + "<unclosed>";
        ++index;
    }
    return out;
}

struct Setup {
    manifest::Manifest manifest;  // loaded from <home>/config/tamberlode.yaml
    std::string home;
    // The benign Caddyfile's tokens, read on first use: every check compares
    // against the same ones.
    mutable std::optional<std::vector<std::string>> benign_tokens = std::nullopt;
};

// The Caddyfile of one WordPress project with every rule, the localhost and
// phpMyAdmin sites, Mailpit and TLS, with value in field (stand-ins elsewhere).
inline std::string Generate(const Setup& setup, Field field, const std::string& value, bool with_project = true) {
    auto pick = [&](Field which, std::string_view benign) { return field == which ? value : std::string(benign); };
    manifest::Manifest manifest = setup.manifest;
    manifest.projects.clear();
    if (with_project) {
        manifest::Project project;
        project.root = pick(Field::Root, kBenignRoot);
        project.host = pick(Field::Host, kBenignHost);
        project.aliases = {pick(Field::Alias, kBenignAlias)};
        project.php = "8.4";
        project.preset = "wordpress";
        project.rules = {.wp_rocket = true,
                         .imagify_webp = true,
                         .uploads_proxy = pick(Field::Proxy, kBenignProxy),
                         .uploads_proxy_user = pick(Field::ProxyUser, kBenignUser),
                         .uploads_proxy_password = pick(Field::ProxyPassword, kBenignPassword)};
        manifest.projects[pick(Field::Name, kBenignName)] = project;
    }
    return Caddyfile(manifest, [](std::string_view) { return std::string("/benign/runtime/php-fpm/php-8.4.sock"); },
                     TLSFiles{pick(Field::TLSFile, kBenignCert), "/benign.key"},
                     LocalhostConfig{pick(Field::LocalhostRoot, kBenignWWW), "/benign/runtime/php-fpm/php-8.4.sock"},
                     PhpMyAdminConfig{pick(Field::PhpMyAdminRoot, kBenignPMA), "/benign/runtime/php-fpm/php-8.4.sock"},
                     8025);
}

// The value as the field hands it on: a relative root is made absolute, a name
// that is no single file name gets a prefix (validation refuses such names).
inline std::string Normalise(Field field, std::string value) {
    if (field == Field::Root && !value.starts_with('/')) value.insert(0, "/");
    if (field == Field::Name && (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos)) {
        value.insert(0, "n");
        for (char& c : value) c = c == '/' ? '_' : c;
    }
    return value;
}

// "" when Caddy would read the hostile Caddyfile as the benign one with the
// value in place; "refused" when the generator wrote "unwritable_value" for a
// value no token can carry, or left out a project whose host name is not one;
// otherwise a description of the fault.
inline std::string Check(const Setup& setup, Field field, const std::string& raw_value) {
    using common::caddymodel::ReadTokens;
    using common::caddymodel::Replace;
    const std::string value = Normalise(field, raw_value);
    // An empty proxy or user leaves its lines out by design.
    if (value.empty() && (field == Field::Proxy || field == Field::ProxyUser)) return "";
    const std::string valid = common::ToValidUTF8(value);
    const std::string hostile_text = Generate(setup, field, value);
    std::vector<std::string> hostile = ReadTokens(hostile_text);
    if (!setup.benign_tokens) setup.benign_tokens = ReadTokens(Generate(setup, Field::Root, std::string(kBenignRoot)));
    const std::vector<std::string>& benign = *setup.benign_tokens;

    if ((field == Field::Host || field == Field::Alias) && !IsHostSyntax(value)) {
        if (hostile != ReadTokens(Generate(setup, field, value, false))) return "a project with a bad host name was written";
        return "refused";
    }
    const bool refused = std::find(hostile.begin(), hostile.end(), "unwritable_value") != hostile.end();

    const std::string site_log_dir = setup.home + "/logs/sites/";
    auto substitute = [&](const std::string& text, std::string_view from, const std::string& to) {
        std::string out = text;
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
            out.replace(at, from.size(), to);
        }
        return out;
    };
    auto [target, host] = ProxyParts(valid);
    // What the token carrying a stand-in must carry instead, and whether Caddy
    // fills it in.
    auto expected = [&](const std::string& token, bool& literal) -> std::string {
        literal = false;
        switch (field) {
            case Field::Root: return token == kBenignRoot ? valid : token;
            case Field::Name: return substitute(token, "/" + std::string(kBenignName) + "/", "/" + valid + "/");
            case Field::Host: return substitute(token, "//" + std::string(kBenignHost), "//" + valid);
            case Field::Alias: return substitute(token, "//" + std::string(kBenignAlias), "//" + valid);
            case Field::Proxy:
                if (token == kBenignProxy) return target;
                if (token == "benign.example") return host;
                return token;
            case Field::ProxyUser:
            case Field::ProxyPassword:
                if (token.starts_with("Basic ")) {
                    return "Basic " + Base64(field == Field::ProxyUser ? value + ":" + std::string(kBenignPassword)
                                                                        : std::string(kBenignUser) + ":" + value);
                }
                return token;
            case Field::LocalhostRoot: return token == kBenignWWW ? valid : token;
            case Field::PhpMyAdminRoot: return token == kBenignPMA ? valid : token;
            case Field::TLSFile:
                literal = token == kBenignCert;
                return literal ? valid : token;
        }
        return token;
    };

    // The reading the value should give; a value that merely looks like a
    // refusal line passes here.
    auto compare = [&]() -> std::string {
        if (hostile.size() != benign.size()) {
            return "token count " + std::to_string(hostile.size()) + " instead of " + std::to_string(benign.size());
        }
        for (size_t index = 0; index < benign.size(); ++index) {
            bool literal = false;
            std::string want = expected(benign[index], literal);
            std::string got = literal ? hostile[index] : Replace(hostile[index]);
            if (benign[index].starts_with("log_errors=On")) {
                want = IniErrorLog(benign[index]);
                if (field == Field::Name) want = substitute(want, "/" + std::string(kBenignName) + "/", "/" + valid + "/");
                got = IniErrorLog(got);
            } else if (want == benign[index]) {
                // A token of the generator's own: it must stand as it is.
                want = benign[index];
                got = hostile[index];
            }
            if (got != want) {
                return "token " + std::to_string(index) + " reads " + common::Quote(got) + " instead of " +
                       common::Quote(want);
            }
        }
        return "";
    };
    std::string fault = compare();
    if (fault.empty() || !refused) return fault;
    // Only a value no token can carry may be refused.
    for (const std::string& token : benign) {
        bool literal = false;
        std::string want = expected(token, literal);
        if (want == token) continue;
        if (token.starts_with("log_errors=On")) continue;  // the error log has a second form
        if (!common::CaddyToken(want, literal ? common::CaddyUse::Literal : common::CaddyUse::Replaced)) {
            return "refused";
        }
    }
    return "refused a value a token can carry (" + fault + ")";
}

}  // namespace tamberlode::generate::oracle
