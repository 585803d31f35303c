// The MCP database tools: create_database, drop_database, import_database and
// export_database, on the stack's own MariaDB (127.0.0.1:3306) through the
// same administration and import/export helpers as the control API; each
// change refreshes the saved database list the panel shows. They
// refuse MariaDB's own schemas, check every path for the agent, and ask the
// user before data is destroyed or a file is replaced.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/path.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "proc/locations.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"

namespace tamberlode::webui {

using common::Json;
using mcp::Kind;
using mcp::Record;

// Runs before a handler touches the server or the disk. The syntax check comes first, so the
// system-schema check sees only well-formed names, and TRY hands the first failure straight back
// to the agent.
common::Status mcpCheckUserDB(std::string_view name) {
    TRY(mcpCheckDBName(name));
    return dbadmin::CheckNotSystemDatabase(name);
}

// Picks the format from the last suffix, ignoring case: "Shop.SQL.GZ" gives "gz", and so does
// "shop.gz" without the .sql. Import uses the result only as a yes or no; export passes the value
// on as the format to write. Any other ending gives nullopt, which both callers refuse.
std::optional<std::string> mcpDumpExt(std::string_view path) {
    std::string lower = common::ToLower(path);
    if (lower.ends_with(".gz")) return "gz";
    if (lower.ends_with(".zip")) return "zip";
    if (lower.ends_with(".sql")) return "sql";
    return std::nullopt;
}

namespace {

// Shared by create_database and drop_database. Registration stores the addresses of these records,
// so they must stay at namespace scope and outlive the tool list.
const Record kDBNameInput{{{"name", Kind::String, "database name: letters, digits, underscore"}}};
const Record kImportInput{{
    {"name", Kind::String, "database to import into (letters, digits, underscore); created if it doesn't exist"},
    {"path", Kind::String, "absolute path of a dump on this machine: .sql, .sql.gz / .gz, or .sql.zip / .zip"},
}};
const Record kExportInput{{
    {"name", Kind::String, "database to export"},
    {"path", Kind::String,
     "absolute destination path; the extension picks the format: .sql, .sql.gz (or .gz), .sql.zip (or .zip). Its "
     "folder must exist"},
    {"overwrite", Kind::Boolean,
     "replace the file if it already exists (default false: refuse; true asks the user first)", true},
}};
// An existing database is a success with alreadyExists set, not an error, so an agent can repeat
// the call without special handling.
const Record kCreateOut{{
    {"name", Kind::String},
    {"alreadyExists", Kind::Boolean, "it was there already and was left untouched"},
}};
// Dropping a database doesn't edit the manifest, so projects lists the names that still point at
// it after the drop.
const Record kDropOut{{
    {"dropped", Kind::String},
    {"projects", Kind::StringList, "projects whose db field still names it; set_project_db can unlink them", true},
}};
const Record kImportOut{{
    {"name", Kind::String},
    {"path", Kind::String},
    {"created", Kind::Boolean, "the database didn't exist and was created"},
    {"tables", Kind::Integer, "tables in the database after the import"},
}};
// The format field carries the short value from mcpDumpExt: "gz" for a path ending in .sql.gz.
const Record kExportOut{{
    {"name", Kind::String},
    {"path", Kind::String},
    {"format", Kind::String},
    {"bytes", Kind::Int64},
}};

common::Error declined() { return common::Error(std::string(kUserDeclined)); }

// Each handler's first contact with the server, so this is where a stopped MariaDB turns into
// advice the agent can act on. Other errors, a stop request among them, pass through with their
// own text.
common::Result<std::vector<std::string>> databaseNames(std::stop_token stop) {
    auto names = dbadmin::ListDatabases(proc::MariaDBRoot(), 3306, std::move(stop));
    if (!names) {
        if (common::Is(names.error(), dbadmin::ErrNotAccepting)) {
            return common::Fail(common::Errorf("MariaDB isn't running \u2014 start_service mariadb first"));
        }
        return common::Fail(names.error());
    }
    return *names;
}

// Compares whole names byte for byte, so "Shop" doesn't match "shop".
bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Tables of the database: 0 when it has none, -1 when unknown; a reading
// cut short by a stop request is an error.
common::Result<int> tableCount(std::string_view name, std::stop_token stop) {
    auto stats = dbadmin::DatabaseStats(proc::MariaDBRoot(), 3306, std::move(stop));
    if (!stats && common::Is(stats.error(), dbadmin::ErrStopped)) return common::Fail(stats.error());
    // Failures other than a stop don't end the handler. Drop then leaves the number out of its
    // question, and import asks without a number instead of assuming the database is empty.
    if (!stats) return -1;
    auto it = stats->find(std::string(name));
    return it == stats->end() ? 0 : it->second.Tables;
}

// Lists the projects whose db field equals the name, in sorted order. A manifest that can't be
// loaded gives an empty list and doesn't block the drop, because the list only informs the user
// and the agent.
std::vector<std::string> dbUsers(Server& server, std::string_view name) {
    std::vector<std::string> users;
    auto manifest = server.loadManifest();
    if (!manifest) return users;
    for (const auto& project : manifest->SortedNames()) {
        if (manifest->projects.at(project).db == name) users.push_back(project);
    }
    return users;
}

// For drop and export, which need an existing database; create and import accept a missing one.
common::Error noDatabase(std::string_view name) {
    return common::Errorf("no database named {} \u2014 list_databases shows them all", common::Quote(name));
}

// A relative path would resolve against the panel's own working directory, which the agent doesn't
// know. An empty path and one starting with "~" fail here too.
common::Status checkAbsolute(std::string_view path) {
    if (!path.starts_with("/")) return common::Fail(common::Errorf("path {} must be absolute", common::Quote(path)));
    return {};
}

// Keeps a notice to one line, while the agent still gets the whole error. Text without a newline
// comes back whole, since substr accepts npos as a length.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// ---- handlers ---------------------------------------------------------------------

common::Result<Json> toolCreateDatabase(Server& server, const Json& args, const mcp::Call& call) {
    std::string name = mcp::ArgString(args, "name");
    TRY(mcpCheckUserDB(name));
    auto names = TRY(databaseNames(call.stop));
    // Nothing has changed at this point, so the answer goes out without a notice or a refresh of
    // the saved list.
    if (contains(names, name)) return Json{{"name", name}, {"alreadyExists", true}};
    if (auto made = dbadmin::CreateDatabase(proc::MariaDBRoot(), 3306, name, call.stop); !made) {
        server.notifyMCP(fmt::format("Couldn't create database {}: {}", name, made.error().Message()));
        return common::Fail(made.error());
    }
    refreshDatabasesCache(server);
    server.notifyMCP("Created database " + name);
    return Json{{"name", name}, {"alreadyExists", false}};
}

// Gathers what the question needs (that the database exists, who uses it, how many tables it has)
// before asking, and changes nothing until the user agrees. The missing-database check comes first
// so the user isn't asked about a name that isn't there.
common::Result<Json> toolDropDatabase(Server& server, const Json& args, const mcp::Call& call) {
    std::string name = mcp::ArgString(args, "name");
    TRY(mcpCheckUserDB(name));
    auto names = TRY(databaseNames(call.stop));
    if (!contains(names, name)) return common::Fail(noDatabase(name));
    auto users = dbUsers(server, name);
    int count = TRY(tableCount(name, call.stop));
    std::string message = fmt::format("An AI agent wants to permanently delete the database {}", common::Quote(name));
    // Skips both 0 and the -1 of an unknown count. With 2 tables the message reads "delete the
    // database ... and its 2 tables. This can't be undone."
    if (count > 0) message += fmt::format(" and its {} tables", count);
    message += ". This can't be undone.";
    if (!users.empty()) message += "\n\nUsed by: " + common::Join(users, ", ") + ".";
    if (!server.confirmMCP("Drop database " + name + "?", message, call.stop)) return common::Fail(declined());
    if (auto dropped = dbadmin::DropDatabase(proc::MariaDBRoot(), 3306, name, call.stop); !dropped) {
        server.notifyMCP(fmt::format("Couldn't drop database {}: {}", name, dropped.error().Message()));
        return common::Fail(dropped.error());
    }
    refreshDatabasesCache(server);
    server.notifyMCP("Dropped database " + name);
    return Json{{"dropped", name}, {"projects", users}};
}

// Checks the name, the path and the file before contacting the server, then asks only if the
// target may already hold tables. The database itself is created inside importDumpFile when it is
// missing.
common::Result<Json> toolImportDatabase(Server& server, const Json& args, const mcp::Call& call) {
    std::string name = mcp::ArgString(args, "name");
    TRY(mcpCheckUserDB(name));
    std::string given = mcp::ArgString(args, "path");
    TRY(checkAbsolute(given));
    // Folds "." and ".." away, so "/srv/out/../dump.sql" becomes "/srv/dump.sql". The checks, the
    // import and the answer all use this one spelling.
    std::string path = common::path::Clean(given);
    if (!mcpDumpExt(path)) {
        return common::Fail(common::Errorf(
            "{} isn't a dump Tamberlode can import \u2014 expected a .sql, .sql.gz/.gz or .sql.zip/.zip file", path));
    }
    struct stat info{};
    // stat follows symbolic links, so a link to a regular dump is accepted, while a folder named
    // "x.sql" fails the next check.
    if (::stat(path.c_str(), &info) != 0) {
        return common::Fail(common::Errorf("can't read {}: {}", path, std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) return common::Fail(common::Errorf("{} isn't a regular file", path));
    auto names = TRY(databaseNames(call.stop));
    // Taken before the import, which may create the database; looked up afterwards, "created"
    // could no longer be told apart.
    bool exists = contains(names, name);
    std::string base = common::path::Base(path);
    if (exists) {
        int count = TRY(tableCount(name, call.stop));
        // Zero tables means nothing can be overwritten, so no question. An unknown count (-1) does
        // ask, with the plain word "tables" in place of a number.
        if (count != 0) {
            std::string tables = count < 0 ? "tables" : fmt::format("{} tables", count);
            // The file name comes from the agent, so visibleText spells out hidden characters
            // before the user reads it.
            std::string message = fmt::format(
                "An AI agent wants to import {} into the database {}, which already has {}. Tables the dump also "
                "contains will be replaced and their current data lost.",
                visibleText(base), common::Quote(name), tables);
            if (!server.confirmMCP("Import into " + name + "?", message, call.stop)) return common::Fail(declined());
        }
    }
    auto imported = importDumpFile(name, base, path, call.stop);
    // Runs before the result is checked, because a failed or stopped import may already have
    // created the database.
    refreshDatabasesCache(server);
    notifyImportDone(server, name, base, true, imported);
    if (!imported) {
        server.notifyMCP(fmt::format("Import of {} into {} failed: {}", base, name, firstLine(imported.error().Message())));
        return common::Fail(imported.error());
    }
    server.notifyMCP(fmt::format("Imported {} into database {}", base, name));
    // The dump is in; a count cut short by a stop says so rather than zero.
    auto tables = tableCount(name, call.stop);
    if (!tables) return common::Fail(common::Wrap(fmt::format("imported into {}", name), tables.error()));
    return Json{{"name", name}, {"path", path}, {"created", !exists}, {"tables", std::max(*tables, 0)}};
}

// Settles the format, the folder, the target file and the database, in that order, and asks about
// replacing a file only once the rest has passed.
common::Result<Json> toolExportDatabase(Server& server, const Json& args, const mcp::Call& call) {
    std::string name = mcp::ArgString(args, "name");
    TRY(mcpCheckUserDB(name));
    std::string given = mcp::ArgString(args, "path");
    TRY(checkAbsolute(given));
    std::string path = common::path::Clean(given);
    auto format = mcpDumpExt(path);
    if (!format) {
        return common::Fail(
            common::Errorf("can't tell the format from {} \u2014 end the path in .sql, .sql.gz or .sql.zip", path));
    }
    std::string folder = common::path::Dir(path);
    struct stat info{};
    // info is read only when stat succeeded, thanks to the short-circuit. The folder isn't created
    // here; a missing one is an error.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return common::Fail(
            common::Errorf("folder {} doesn't exist \u2014 create it first or pick another path", folder));
    }
    bool replacing = false;
    // lstat looks at the path itself, not at what a link points to. A symbolic link, even a
    // dangling one, therefore counts as existing and is refused as not a regular file; stat would
    // report a dangling link as a free path.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return common::Fail(common::Errorf("{} exists and isn't a regular file \u2014 pick another path", path));
        }
        if (!mcp::ArgBool(args, "overwrite")) {
            return common::Fail(common::Errorf(
                "{} already exists \u2014 pick another path, or pass overwrite: true to replace it", path));
        }
        // Only remembered here. The question waits until the database is known to exist, so the
        // user isn't asked about an export that can't happen.
        replacing = true;
    }
    auto names = TRY(databaseNames(call.stop));
    if (!contains(names, name)) return common::Fail(noDatabase(name));
    if (replacing) {
        std::string message = fmt::format(
            "An AI agent wants to export the database {} to {}, replacing the file that is there now. Its current "
            "content will be lost.",
            common::Quote(name), visibleText(path));
        if (!server.confirmMCP("Replace " + visibleText(common::path::Base(path)) + "?", message, call.stop)) {
            return common::Fail(declined());
        }
    }
    auto bytes = exportDatabaseToFile(name, *format, path, call.stop);
    if (!bytes) {
        server.notifyMCP(fmt::format("Couldn't export database {}: {}", name, bytes.error().Message()));
        return common::Fail(bytes.error());
    }
    server.notifyMCP(fmt::format("Exported database {} to {}", name, path));
    return Json{{"name", name}, {"path", path}, {"format", *format}, {"bytes", *bytes}};
}

}  // namespace

// The handlers capture a plain pointer to the server, so it must outlive the tools in the list.
void registerMCPDatabaseTools(Server& server, std::vector<mcp::Tool>& tools) {
    Server* s = &server;
    tools.push_back({"create_database",
                     "Create an empty MariaDB database. Does nothing if it already exists. MariaDB must be running.",
                     mcp::Idempotent(), &kDBNameInput, &kCreateOut,
                     [s](const Json& args, const mcp::Call& call) { return toolCreateDatabase(*s, args, call); }});
    tools.push_back({"drop_database",
                     "Permanently delete a MariaDB database and all its data. Asks the user to approve. Consider "
                     "export_database first.",
                     {.destructive = true, .idempotent = true, .openWorld = false}, &kDBNameInput, &kDropOut,
                     [s](const Json& args, const mcp::Call& call) { return toolDropDatabase(*s, args, call); }});
    // Not idempotent: a second call runs the dump again on top of whatever the first one left.
    tools.push_back({"import_database",
                     "Import a SQL dump file (.sql, .gz or .zip) from this machine into a database, creating the "
                     "database if needed. If the database already has tables, the dump can overwrite them, so the user "
                     "is asked to approve first.",
                     {.destructive = true, .idempotent = false, .openWorld = false}, &kImportInput, &kImportOut,
                     [s](const Json& args, const mcp::Call& call) { return toolImportDatabase(*s, args, call); }});
    tools.push_back({"export_database",
                     "Dump a database to a file on this machine (.sql, .sql.gz or .sql.zip, chosen by the path's "
                     "extension). Refuses to replace an existing file unless overwrite is true, and then asks the "
                     "user first.",
                     {.destructive = false, .idempotent = true, .openWorld = false}, &kExportInput, &kExportOut,
                     [s](const Json& args, const mcp::Call& call) { return toolExportDatabase(*s, args, call); }});
}

}  // namespace tamberlode::webui
