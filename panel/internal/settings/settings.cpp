/*
 * Loads, checks and stores two sections of the manifest: the panel's own settings and the PHP
 * values with their overrides per version. Reading is forgiving and writing is strict: a load puts
 * stored values over the defaults and drops what is invalid without reporting an error, while a
 * save validates first and writes nothing if a value is refused. Both directions use the same
 * checks for versions, ports, channels and PHP values, so what was saved is accepted again on the
 * next load. For one PHP version, Effective combines the stored defaults with that version's
 * override.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <utility>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "phpconf/tables.hpp"

namespace tamberlode::settings {
namespace {

using common::Errorf;
using common::Fail;
using common::Json;
using common::Quote;
using common::Status;

// Load and save share these keys. With a changed name, sections already stored under the old one
// would no longer be found and the defaults would apply.
const manifest::KeyPath kSettingsKey{"settings"};
const manifest::KeyPath kPHPKey{"php_ini"};

// ^\d+\.\d+(\.\d+)?$
bool IsVersion(std::string_view text) {
    std::vector<std::string> parts = common::Split(text, '.');
    if (parts.size() < 2 || parts.size() > 3) return false;
    return std::ranges::all_of(parts, [](const std::string& part) {
        // The test for an empty part is needed because all_of is true for a text without
        // characters.
        return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    });
}

// Ports below 1024 usually need privileges to listen on. Both ends of the range are included.
bool IsPort(int port) { return port >= 1024 && port <= 65535; }

bool IsChannel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

Status DecodeValues(const Json& json, PHPValues& values, std::string_view field) {
    return common::DecodeJson(json, values, field);
}

// version → values; a member that is null becomes an empty override.
Status DecodeOverrides(const Json& json, std::map<std::string, PHPValues>& overrides, std::string_view field) {
    if (json.is_null()) return {};
    if (!json.is_object()) return Fail(common::JsonTypeError(json, field, "object"));
    for (const auto& [version, values] : json.items()) {
        PHPValues decoded;
        // A failure stops here and leaves the versions decoded so far in the map, so a caller must
        // not use the map after an error. LoadPHP returns the built-in values in that case.
        TRY(DecodeValues(values, decoded, field));
        overrides[version] = std::move(decoded);
    }
    return {};
}

}  // namespace

// Stops at the first invalid value. An empty DefaultPHP is allowed and means that no version is
// preferred; the port and the channel have no such empty form.
Status Settings::Validate() const {
    if (!DefaultPHP.empty() && !IsVersion(DefaultPHP)) {
        return Fail(Errorf(R"(defaultPHP: invalid version {} (expected a branch like "8.4" or exact version like "8.4.23"))",
                           Quote(DefaultPHP)));
    }
    if (!IsPort(MCPPort)) return Fail(Errorf("mcpPort: {} is not a usable port (expected 1024–65535)", MCPPort));
    if (!IsChannel(UpdateChannel)) {
        return Fail(Errorf(R"(updateChannel: {} is not a channel (expected "stable" or "beta"))", Quote(UpdateChannel)));
    }
    return {};
}

// The preferred version counts only if exactly that text is installed: with "8.4" preferred and
// "8.4.23", "8.3.30" installed, the result is the first entry, "8.4.23", because of its position
// and not because the branch matches. The order of the list therefore matters, and the fallback is
// used only when it is empty.
std::string Settings::EffectivePHP(const std::vector<std::string>& installed, std::string_view fallback) const {
    if (!DefaultPHP.empty() && std::ranges::find(installed, DefaultPHP) != installed.end()) return DefaultPHP;
    if (!installed.empty()) return installed.front();
    return std::string(fallback);
}

void to_json(Json& json, const Settings& settings) {
    json = Json::object();
    json["checkComponentUpdates"] = settings.CheckComponentUpdates;
    json["checkSelfUpdates"] = settings.CheckSelfUpdates;
    json["updateChannel"] = settings.UpdateChannel;
    json["defaultPHP"] = settings.DefaultPHP;
    json["autostartMailpit"] = settings.AutostartMailpit;
    json["autostartRedis"] = settings.AutostartRedis;
    json["catchWordPressMail"] = settings.CatchWordPressMail;
    json["gitCaseSensitive"] = settings.GitCaseSensitive;
    json["mailpitInline"] = settings.MailpitInline;
    json["mcpEnabled"] = settings.MCPEnabled;
    json["mcpPort"] = settings.MCPPort;
}

// The member names have to stay the same as in to_json, or a saved value is not read back. Values
// go straight into the settings passed in, so the caller fills those with defaults first.
Status DecodeJson(const Json& json, Settings& settings, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(json, field,
                                {
                                    Member("checkComponentUpdates", settings.CheckComponentUpdates),
                                    Member("checkSelfUpdates", settings.CheckSelfUpdates),
                                    Member("updateChannel", settings.UpdateChannel),
                                    Member("defaultPHP", settings.DefaultPHP),
                                    Member("autostartMailpit", settings.AutostartMailpit),
                                    Member("autostartRedis", settings.AutostartRedis),
                                    Member("catchWordPressMail", settings.CatchWordPressMail),
                                    Member("gitCaseSensitive", settings.GitCaseSensitive),
                                    Member("mailpitInline", settings.MailpitInline),
                                    Member("mcpEnabled", settings.MCPEnabled),
                                    Member("mcpPort", settings.MCPPort),
                                });
}

Settings Defaults() { return Settings{}; }

namespace {

// The stored values of a read over the defaults; each invalid one falls back
// to its own default.
Settings checked(Settings settings) {
    // Each field is judged alone: a stored channel "nightly" and port 80 become the defaults,
    // while a valid "8.4" beside them is kept. An empty version is valid and stays.
    if (!settings.DefaultPHP.empty() && !IsVersion(settings.DefaultPHP)) settings.DefaultPHP.clear();
    if (!IsChannel(settings.UpdateChannel)) settings.UpdateChannel = kDefaultUpdateChannel;
    if (!IsPort(settings.MCPPort)) settings.MCPPort = kDefaultMCPPort;
    return settings;
}

}  // namespace

Settings Load(const std::string& manifest) {
    Settings settings = Defaults();
    manifest::SectionRead read = manifest::ReadSection(
        manifest, kSettingsKey, [&](const Json& json) { return DecodeJson(json, settings); });
    // A failed decode may already have changed some fields, so new defaults are returned and not
    // the half-filled object.
    if (read.error) return Defaults();
    return checked(std::move(settings));
}

Settings Load(const manifest::Manifest& manifest) {
    Settings settings = Defaults();
    manifest::SectionRead read = manifest::ReadSection(
        manifest, kSettingsKey, [&](const Json& json) { return DecodeJson(json, settings); });
    // If the manifest in memory gives an error, its file is read instead. That overload returns
    // defaults on its own error, so there is no second retry; without a path there is no file to
    // try.
    if (read.error) return manifest.Path().empty() ? Defaults() : Load(manifest.Path());
    return checked(std::move(settings));
}

Status Save(const std::string& manifest, Settings settings) {
    // An empty channel and port 0 mean "use the default" and have to be filled in before Validate,
    // which would refuse both. Port 80, in contrast, is an error. The settings are a copy, so the
    // caller's object does not change.
    if (settings.UpdateChannel.empty()) settings.UpdateChannel = kDefaultUpdateChannel;
    if (settings.MCPPort == 0) settings.MCPPort = kDefaultMCPPort;
    TRY(settings.Validate());
    return manifest::WriteSection(manifest, Json(settings), kSettingsKey);
}

// ---- PHP values ----

PHPValues PHP::Effective(std::string_view version) const {
    const PHPValues* override_values = nullptr;
    if (auto found = Overrides.find(std::string(version)); found != Overrides.end()) override_values = &found->second;
    PHPValues effective;
    // Going through the whitelist gives the result one entry for every known key, empty if no
    // value is stored, and leaves out keys that are not on it.
    for (const phpconf::Setting& setting : phpconf::Whitelist) {
        const std::string key(setting.Key);
        std::string value;
        if (auto found = Defaults.find(key); found != Defaults.end()) value = found->second;
        if (override_values) {
            // An empty override counts as not set: with a default of 256M, an override of "" gives
            // 256M and one of "512M" gives 512M.
            if (auto found = override_values->find(key); found != override_values->end() && !found->second.empty()) {
                value = found->second;
            }
        }
        effective[key] = std::move(value);
    }
    return effective;
}

void to_json(Json& json, const PHP& php) {
    json = Json::object();
    // Set to an object first, so that an empty map is written as {} and not left out.
    json["defaults"] = Json::object();
    for (const auto& [key, value] : php.Defaults) json["defaults"][key] = value;
    json["overrides"] = Json::object();
    for (const auto& [version, values] : php.Overrides) {
        // The assignment returns the stored element, so the loop fills it in place. A version
        // without values is kept as an empty object.
        Json& entry = json["overrides"][version] = Json::object();
        for (const auto& [key, value] : values) entry[key] = value;
    }
}

PHPValues DefaultPHP() { return phpconf::IniDefaults; }

PHP LoadPHP(const std::string& manifest) {
    PHP php{.Defaults = DefaultPHP(), .Overrides = {}};
    // Tells an absent "defaults" member from an empty one: absent keeps the built-in values, while
    // a stored {} passes validation and replaces them.
    bool has_defaults = false;
    // Decoded into separate maps, so an error halfway leaves the built-in values in php untouched.
    PHPValues stored_defaults;
    std::map<std::string, PHPValues> stored_overrides;
    manifest::SectionRead read = manifest::ReadSection(manifest, kPHPKey, [&](const Json& json) -> Status {
        return common::DecodeRecord(
            json, "PHP",
            {
                {"defaults",
                 [&](const Json& value, std::string_view field) {
                     has_defaults = true;
                     return DecodeValues(value, stored_defaults, field);
                 }},
                {"overrides",
                 [&](const Json& value, std::string_view field) { return DecodeOverrides(value, stored_overrides, field); }},
            });
    });
    if (read.error || !read.found) return php;
    // Stored defaults are taken or dropped as a whole: a single unknown key discards all of them.
    // The overrides below are judged version by version, so a bad one does not affect its
    // neighbours.
    if (has_defaults && ValidatePHPValues(stored_defaults)) php.Defaults = std::move(stored_defaults);
    for (auto& [version, values] : stored_overrides) {
        if (IsVersion(version) && ValidatePHPValues(values)) php.Overrides[version] = std::move(values);
    }
    return php;
}

// Checks everything before writing, and the first bad version or value is an error here, where
// LoadPHP would skip it.
Status SavePHP(const std::string& manifest, const PHP& php) {
    TRY(ValidatePHPValues(php.Defaults));
    for (const auto& [version, values] : php.Overrides) {
        if (!IsVersion(version)) return Fail(Errorf("invalid PHP version {}", Quote(version)));
        TRY(ValidatePHPValues(values));
    }
    return manifest::WriteSection(manifest, Json(php), kPHPKey);
}

Status ValidatePHPValues(const PHPValues& values) {
    for (const auto& [key, value] : values) {
        if (!phpconf::IsWhitelistKey(key)) return Fail(Errorf("unknown PHP setting {}", Quote(key)));
        // A line break would end the setting's line in the ini file and let the rest be read as
        // another setting. An empty value is allowed.
        if (value.find_first_of("\r\n") != std::string::npos) return Fail(Errorf("{}: value can't span lines", key));
    }
    return {};
}

// The stricter check for values that come from outside. The common one runs first, so unknown keys
// and line breaks get their own messages.
Status ValidatePHPValuesFromOutside(const PHPValues& values) {
    TRY(ValidatePHPValues(values));
    for (const auto& [key, value] : values) {
        // The ranges are spelled out because std::isalnum depends on the locale and is undefined
        // for negative char values, which UTF-8 bytes can be. Spaces, quotes and semicolons are
        // refused as well.
        auto bad = std::find_if(value.begin(), value.end(), [](char c) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            return !plain && c != '.' && c != '+' && c != '-';
        });
        if (bad == value.end()) continue;
        // The whole character, when it is one of several bytes.
        std::size_t at = static_cast<std::size_t>(bad - value.begin());
        std::size_t length = 1;
        auto lead = static_cast<unsigned char>(*bad);
        // A byte from 0xC0 up starts a character of several bytes, and the bytes after it have the
        // form 10xxxxxx. In "5€" the first bad byte is 0xE2 at position 1; 0x82 and 0xAC follow,
        // so length becomes 3 and the message shows the whole sign instead of a broken byte. For
        // ";" it stays 1. The limit of 4 is the longest UTF-8 character.
        if (lead >= 0xC0) {
            while (at + length < value.size() && length < 4 &&
                   (static_cast<unsigned char>(value[at + length]) & 0xC0) == 0x80) {
                ++length;
            }
        }
        std::string_view character = std::string_view(value).substr(at, length);
        return Fail(Errorf("{}: the character {} can't be used in a php.ini value \u2014 only letters, digits, "
                           "\".\", \"+\" and \"-\" (such as 512M, 300 or On)",
                           key, Quote(character)));
    }
    return {};
}

}  // namespace tamberlode::settings
