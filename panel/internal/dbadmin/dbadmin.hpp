// Administration of the stack's MariaDB databases (list, sizes, create, drop,
// import, export) through MariaDB's own command-line client and dump tool, and
// read-only SQL queries for AI agents through Connector/C as an account that
// can only read.
//
// Every operation takes the MariaDB root (where its programs are looked for)
// and the server's TCP port on 127.0.0.1 first. A server that cannot be
// reached gives an error that wraps ErrNotAccepting, whatever the operation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::dbadmin {

inline const common::Sentinel ErrNotAccepting{"MariaDB isn't accepting connections yet"};

// ---- Administration ------------------------------------------------------------

// One database's tables (and views) and the sum of their data and index
// lengths. JSON keys: "tables", "bytes".
struct Stats {
    int Tables = 0;
    int64_t Bytes = 0;
    bool operator==(const Stats&) const = default;
};
common::Json ToJson(const Stats& stats);

// The user databases, sorted ascending (byte order); the system schemas are left out.
common::Result<std::vector<std::string>> ListDatabases(std::string_view mariadb_root, int port);
// Tables and bytes per user database; a database without tables has no entry.
common::Result<std::map<std::string, Stats>> DatabaseStats(std::string_view mariadb_root, int port);
// Creates the database unless it exists.
common::Status CreateDatabase(std::string_view mariadb_root, int port, std::string_view name);
// Drops the database; a missing one is an error.
common::Status DropDatabase(std::string_view mariadb_root, int port, std::string_view name);
// Imports a dump into the existing database: plain SQL, gzip (".gz") or zip
// (".zip"), chosen by upload_name's suffix in any letter case. Statements
// that select, create or drop a database are left out, so the dump lands in
// name. The client runs in sandbox mode without local infile, so a dump
// cannot run shell commands or read this user's files.
common::Status ImportDatabase(std::string_view mariadb_root, int port, std::string_view name,
                              std::string_view upload_name, const std::string& upload_path);

// Where an export goes, chunk by chunk; an error stops the dump.
using Writer = std::function<common::Status(std::string_view chunk)>;
// Writes a dump of the database to writer: format "gz" gzip-compressed, "zip"
// a zip archive with the one entry "<name>.sql", anything else plain SQL.
// After an error the written content is incomplete: discard it.
common::Status ExportDatabase(std::string_view mariadb_root, int port, std::string_view name,
                              std::string_view format, const Writer& writer);

// How long a client run may take before its process group is killed.
inline constexpr std::chrono::seconds kClientTimeLimit{60};
// The same for a dump's import or export.
inline constexpr std::chrono::hours kTransferTimeLimit{2};

// ---- Read-only queries --------------------------------------------------------------

inline constexpr std::string_view kReadOnlyUser = "tamberlode_ro";
inline constexpr int kDefaultRowLimit = 100;
inline constexpr std::chrono::seconds kDefaultTimeLimit{15};
inline constexpr int kDefaultCellLimit = 2000;

// JSON keys: "columns", "rows" (never null), "truncated" (left out when false).
struct QueryResult {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::optional<std::string>>> Rows;  // nullopt: SQL NULL
    bool Truncated = false;
};
common::Json ToJson(const QueryResult& result);

// The lexical check alone: a single SELECT, SHOW, DESCRIBE, DESC, EXPLAIN or
// WITH statement, no executable comments, quotes and comments terminated.
common::Status CheckReadOnlySQL(std::string_view statement);

// Creates or repairs the read-only account once per port and process: it may
// SELECT, SHOW VIEW and SHOW DATABASES, nothing else.
common::Status EnsureReadOnlyUser(std::string_view mariadb_root, int port);

// Runs one read-only statement as the read-only account inside a read-only
// transaction that is always rolled back. database may be empty (names must
// then be qualified). Zero or negative limits take the defaults. The result
// is read as a stream, so a huge result never sits in memory; the statement
// is stopped by the server at the time limit and, should that not happen, by
// a kill from a second connection. A stop request on stop ends it early.
common::Result<QueryResult> Query(std::stop_token stop, std::string_view mariadb_root, int port,
                                  std::string_view statement, std::string_view database, int row_limit,
                                  std::chrono::seconds time_limit, int cell_limit);

}  // namespace tamberlode::dbadmin
