// The MCP PHP tools: get_php_settings, set_php_settings and set_xdebug, on
// the same settings record, php.ini writers and Xdebug switch as the control
// API's PHP routes. registerMCPPHPTools adds the app, job and tunnel tools
// after them.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "phpconf/phpconf.hpp"
#include "phpconf/tables.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "reconcile/reconcile.hpp"
#include "settings/settings.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Field;
using mcp::Kind;
using mcp::Record;

// Joins the keys in Whitelist order for the refusals of set_php_settings. The tool descriptions
// and kSetSettingsInput spell the same keys out by hand, so a key added to the table belongs there
// too.
std::string mcpPHPSettingKeys() {
    std::vector<std::string> keys;
    for (const auto& setting : phpconf::Whitelist) keys.emplace_back(setting.Key);
    return common::Join(keys, ", ");
}

namespace {

constexpr std::string_view kVersionText =
    "an installed PHP version, e.g. 8.4.23, or a branch like 8.4 for its newest installed patch";

const Record kVersionInput{{
    {"version", Kind::String,
     "an installed PHP version, e.g. 8.4.23, or a branch like 8.4 for its newest installed patch (status lists them)"},
}};
// The empty string is a value here, not a missing one: it is stored over the old override, and
// mcpPHPSettingsView then falls through to the global default.
const Record kSetSettingsInput{{
    {"version", Kind::String, kVersionText},
    {"values", Kind::StringMap,
     "php.ini values to set for this version only, keyed by setting: memory_limit, upload_max_filesize, "
     "post_max_size, max_execution_time, max_input_vars, display_errors. Only keys you pass change. An empty string "
     "clears this version's override so it inherits the global default again."},
}};
const Record kSetXdebugInput{{
    {"version", Kind::String, kVersionText},
    {"enabled", Kind::Boolean,
     "true to turn Xdebug on (step debugging on every request, client port 9003), false to turn it off"},
}};
// One row of mcpPHPSettingsView, which fills in all of these keys. An override or default that
// comes out empty doesn't reach the caller: the test expects a builtin row without either.
const Record kSetting{{
    {"key", Kind::String},
    {"label", Kind::String},
    {"hint", Kind::String, "", true},
    {"value", Kind::String, "effective value in php.ini; empty means PHP's own built-in default"},
    {"source", Kind::String,
     "override (set for this version only), default (inherited from the global defaults in Settings \u203a PHP) or "
     "builtin (neither is set, so PHP's own default applies)"},
    {"override", Kind::String, "this version's own value, if it has one", true},
    {"default", Kind::String, "the global default this version inherits when it has no override", true},
}};
const Record kXdebugState{{
    {"supported", Kind::Boolean, "Xdebug 3 can be installed for this PHP branch (7.2 and newer)"},
    {"installed", Kind::Boolean, "the extension has been downloaded; set_xdebug downloads it on first enable"},
    {"enabled", Kind::Boolean},
    {"mode", Kind::String, "xdebug.mode", true},
    {"startWithRequest", Kind::String, "xdebug.start_with_request", true},
    {"port", Kind::Integer, "xdebug.client_port the IDE listens on", true},
}};
const Field kSettingsFields[] = {
    {"version", Kind::String, "the installed version these settings belong to"},
    {"iniPath", Kind::String, "absolute path of this version's php.ini"},
    {"running", Kind::Boolean, "a PHP pool for this version is running"},
    {"settings", Kind::RecordList, "", false, false, &kSetting},
    {"xdebug", Kind::Record, "", false, false, &kXdebugState},
};
const Field kSetSettingsTail[] = {
    {"restarted", Kind::Boolean,
     "the running PHP pool was restarted so the change is live; a stopped pool picks it up when it next starts"},
    {"warning", Kind::String, "", true},
};
const Record kSettingsOut{mcp::Fields({kSettingsFields})};
const Record kSetSettingsOut{mcp::Fields({kSettingsFields, kSetSettingsTail})};
const Record kSetXdebugOut{{
    {"version", Kind::String},
    {"enabled", Kind::Boolean},
    {"downloaded", Kind::String, "Xdebug version downloaded just now, on first enable", true},
    {"disabledOn", Kind::StringList,
     "other PHP versions Xdebug was turned off on \u2014 only one version can have it at a time", true},
    {"restarted", Kind::Boolean, "the running PHP pool was restarted so the change is live"},
    {"steps", Kind::StringList, "", true},
    {"warning", Kind::String, "", true},
    {"note", Kind::String, "", true},
}};

}  // namespace

// Expects a full installed version, not a branch, since the overrides are looked up by that exact
// text. Both callers in this file hold mutateMu around the call, so the manifest is read in one
// state; the function takes no lock itself.
common::Result<Json> mcpPHPSettingsView(Server& server, const std::string& version) {
    std::string ini = TRY(phpIniPathFor(version));
    auto manifest = TRY(server.loadManifest());
    settings::PHP php = TRY(reconcile::PHPVersionSettings(manifest, version));
    // Points into the local php, so it is valid only while php lives and keeps its map; null
    // stands for a version without overrides.
    const settings::PHPValues* overrides = nullptr;
    if (auto it = php.Overrides.find(version); it != php.Overrides.end()) overrides = &it->second;
    // Gives an empty string for no map, no key and an empty value alike, which makes a cleared
    // override read the same as one never set.
    auto lookup = [](const settings::PHPValues* values, std::string_view key) {
        if (!values) return std::string();
        auto it = values->find(std::string(key));
        return it == values->end() ? std::string() : it->second;
    };
    Json rows = Json::array();
    for (const auto& setting : phpconf::Whitelist) {
        std::string own = lookup(overrides, setting.Key);
        std::string fallback = lookup(&php.Defaults, setting.Key);
        Json row = Json::object();
        row["key"] = setting.Key;
        row["label"] = setting.Label;
        row["hint"] = setting.Hint;
        // An override wins over the default: own 512M over 256M gives 512M with source override;
        // own empty gives 256M with source default; both empty give an empty value with source
        // builtin.
        row["value"] = own.empty() ? fallback : own;
        row["source"] = !own.empty() ? "override" : !fallback.empty() ? "default" : "builtin";
        row["override"] = own;
        row["default"] = fallback;
        rows.push_back(std::move(row));
    }
    // A failed read doesn't fail the whole answer; the settings rows are still returned beside a
    // default-constructed Xdebug state.
    auto xdebug = phpconf::ReadXdebug(ini);
    phpconf::XdebugConfig config = xdebug ? *xdebug : phpconf::XdebugConfig{};
    Json state = Json::object();
    // Compares the branch, not the patch: 8.4.23 is judged as 8.4 and passes, 7.1.33 as 7.1 and
    // doesn't.
    state["supported"] = common::CompareVersions(proc::PHPBranch(version), "7.2") >= 0;
    state["installed"] = proc::XdebugInstalled(proc::PHPRoot(), version);
    state["enabled"] = config.Enabled;
    if (config.Enabled) {
        state["mode"] = config.Mode;
        state["startWithRequest"] = config.StartWithRequest;
        // A port of zero counts as not set; 9003 is the port Xdebug 3 uses then, and the one
        // set_xdebug asks for.
        state["port"] = config.Port == 0 ? 9003 : config.Port;
    }
    Json out = Json::object();
    out["version"] = version;
    out["iniPath"] = ini;
    out["running"] = mcpPHPRunning(server, version);
    out["settings"] = std::move(rows);
    out["xdebug"] = std::move(state);
    return out;
}

namespace {

// Resolves the version first, 8.4 to 8.4.23 when that is the newest patch, then reads under
// mutateMu, the lock toolSetPHPSettings saves under, so the view doesn't mix values from before
// and after such a save.
common::Result<Json> toolGetPHPSettings(Server& server, const Json& args) {
    std::string version = TRY(mcpResolvePHP(mcp::ArgString(args, "version")));
    std::lock_guard lock(server.mutateMu);
    return mcpPHPSettingsView(server, version);
}

// Works in four steps: check the input, merge and save under the locks, restart the pool with the
// locks released, then read the view again for the answer. Refusals in the first step write
// nothing and send no activity line.
common::Result<Json> toolSetPHPSettings(Server& server, const Json& args) {
    std::string version = TRY(mcpResolvePHP(mcp::ArgString(args, "version")));
    settings::PHPValues values;
    if (args.contains("values") && args["values"].is_object()) {
        for (const auto& [key, value] : args["values"].items()) {
            // Trimmed before the checks, so " 512M " is saved as 512M, and a value of blanks alone
            // becomes empty and clears the override.
            values[key] = std::string(common::TrimSpace(value.get<std::string>()));
        }
    }
    if (values.empty()) {
        return common::Fail(common::Errorf(
            "nothing to change \u2014 pass values, e.g. {{\"memory_limit\": \"512M\"}}; settings: {}",
            mcpPHPSettingKeys()));
    }
    if (auto valid = settings::ValidatePHPValues(values); !valid) {
        return common::Fail(
            common::Errorf("{} \u2014 settings that can be changed: {}", valid.error().Message(), mcpPHPSettingKeys()));
    }
    // A second, stricter check: a value such as "1 G" for display_errors passes the one above and
    // is refused here for its characters, with the message handed on unchanged.
    TRY(settings::ValidatePHPValuesFromOutside(values));
    // Called for its failure alone; the path isn't used. A version it refuses is turned away
    // before the manifest is touched.
    TRY(phpIniPathFor(version));
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) keys.push_back(key);
    {
        // mutateMu is taken before phpIniMu; code that needs both must keep that order or two
        // threads can block each other. The block ends before restartPHPPools, so neither lock is
        // held here during the restart.
        std::lock_guard lock(server.mutateMu);
        std::lock_guard ini_lock(server.phpIniMu);
        // Called on the spot, so a TRY inside leaves this lambda rather than the tool, and its
        // failures reach the activity line below.
        auto saved = [&]() -> common::Status {
            auto manifest = TRY(server.loadManifest());
            settings::PHP php = TRY(reconcile::PHPVersionSettings(manifest, version));
            // Merged from what is stored now, under the lock, so keys that weren't passed survive:
            // stored 512M and On, with memory_limit passed as empty, gives an empty memory_limit
            // and display_errors still On. A version without overrides starts from the empty map
            // that operator[] creates.
            settings::PHPValues merged = php.Overrides[version];
            for (const auto& [key, value] : values) merged[key] = value;
            return reconcile::SetPHPVersionOverrides(manifest, version, merged);
        }();
        if (!saved) {
            server.notifyMCP(fmt::format("Couldn't save PHP {} settings: {}", version, saved.error().Message()));
            return common::Fail(saved.error());
        }
    }
    auto restart = restartPHPPools(server, version);
    std::string warning;
    // The values are already saved at this point, so a failed restart becomes a warning in a
    // successful answer instead of an error.
    if (!restart.status) {
        warning = fmt::format("saved, but restarting PHP {} failed: {} \u2014 read_log php-{}, or try start_service",
                              version, restart.status.error().Message(), version);
    }
    Json view;
    {
        std::lock_guard lock(server.mutateMu);
        view = TRY(mcpPHPSettingsView(server, version));
    }
    server.notifyMCP(fmt::format("Changed PHP {} settings ({}){}", version, common::Join(keys, ", "),
                                 restart.restarted ? " and restarted it" : ""));
    view["restarted"] = restart.restarted;
    view["warning"] = warning;
    return view;
}

// Fills in the same mode, start and port for both directions; Enabled alone differs. It takes no
// lock here and leaves the change to applyXdebug, whose result says what was installed and where
// else Xdebug was turned off.
common::Result<Json> toolSetXdebug(Server& server, const Json& args, bool enabled) {
    std::string version = TRY(mcpResolvePHP(mcp::ArgString(args, "version")));
    TRY(phpIniPathFor(version));
    phpconf::XdebugConfig config;
    config.Enabled = enabled;
    config.Mode = "debug";
    config.StartWithRequest = "yes";
    config.Port = 9003;
    XdebugChange change = applyXdebug(server, version, config);
    if (change.error) {
        server.notifyMCP(fmt::format("Couldn't {} Xdebug for PHP {}: {}", enabled ? "enable" : "disable", version,
                                     change.error->Message()));
        return common::Fail(*change.error);
    }
    auto restart = restartPHPPools(server, version);
    std::string warning;
    if (!restart.status) {
        warning = fmt::format("Xdebug was changed in php.ini, but restarting PHP {} failed: {} \u2014 read_log php-{}",
                              version, restart.status.error().Message(), version);
    }
    Json out = Json::object();
    out["version"] = version;
    out["enabled"] = enabled;
    out["downloaded"] = change.installedVersion;
    out["disabledOn"] = change.disabledOn;
    out["restarted"] = restart.restarted;
    out["steps"] = change.steps;
    out["warning"] = warning;
    if (enabled) {
        out["note"] = fmt::format(
            "PHP connects to the IDE on port {} for every request; the IDE must be listening there.", 9003);
        std::string line = "Enabled Xdebug for PHP " + version;
        if (!change.disabledOn.empty()) line += " (turned it off on PHP " + common::Join(change.disabledOn, ", ") + ")";
        server.notifyMCP(line);
    } else {
        server.notifyMCP("Disabled Xdebug for PHP " + version);
    }
    return out;
}

}  // namespace

void registerMCPPHPTools(Server& server, std::vector<mcp::Tool>& tools) {
    // The handlers keep this pointer and run after this function has returned, so the server must
    // outlive the tools. Capturing the reference by value would try to copy the Server.
    Server* s = &server;
    tools.push_back(
        {"get_php_settings",
         "A PHP version's form-managed php.ini values (memory_limit, upload_max_filesize, post_max_size, "
         "max_execution_time, max_input_vars, display_errors) \u2014 each with its effective value and whether it is "
         "this version's own override or inherited from the global defaults \u2014 plus its Xdebug state and php.ini "
         "path.",
         mcp::ReadOnly(), &kVersionInput, &kSettingsOut,
         [s](const Json& args, const mcp::Call&) { return toolGetPHPSettings(*s, args); }});
    tools.push_back(
        {"set_php_settings",
         "Change some of a PHP version's form-managed php.ini values, for that version only. Only the keys passed "
         "change; an empty string clears the override so the global default applies again. Restarts the version's "
         "PHP pool if it is running. Arbitrary php.ini directives can't be set here \u2014 the user can edit php.ini "
         "in Tamberlode.",
         mcp::Idempotent(), &kSetSettingsInput, &kSetSettingsOut,
         [s](const Json& args, const mcp::Call&) { return toolSetPHPSettings(*s, args); }});
    tools.push_back(
        {"set_xdebug",
         "Turn Xdebug on or off for a PHP version. Only one version can have it on at a time, so enabling it turns it "
         "off on any other version (reported in disabledOn). The first enable on a version downloads the extension, "
         "which can take a minute. Restarts the affected PHP pools if running.",
         {.destructive = false, .idempotent = true, .openWorld = true}, &kSetXdebugInput, &kSetXdebugOut,
         [s](const Json& args, const mcp::Call&) { return toolSetXdebug(*s, args, mcp::ArgBool(args, "enabled")); }});
    registerMCPAppTools(server, tools);
}

}  // namespace tamberlode::webui
