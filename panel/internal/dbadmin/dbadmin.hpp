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
#include <cstdint>
#include <initializer_list>
#include <iterator>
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
// A run ended by a stop request before it finished; its output is discarded.
inline const common::Sentinel ErrStopped{"stopped before it finished"};

// ---- Administration ------------------------------------------------------------

// MariaDB's own schemas (information_schema, performance_schema, mysql, sys),
// compared after lower-casing. Dropping or filling one breaks the server for
// every project, so no path that names a database takes one.
bool IsSystemDatabase(std::string_view name);
// "%s is one of MariaDB's own system databases and can't be used here" (the
// name as given) for a system database, else success.
common::Status CheckNotSystemDatabase(std::string_view name);
// The name check of create, drop, import and export: "database name %q is
// invalid (letters, digits, underscore only)" unless it matches
// ^[A-Za-z0-9_]+$, then CheckNotSystemDatabase.
common::Status CheckUserDatabase(std::string_view name);

// One database's tables (and views) and the sum of their data and index
// lengths. JSON keys: "tables", "bytes".
struct Stats {
    int Tables = 0;
    int64_t Bytes = 0;
    bool operator==(const Stats&) const = default;
};
common::Json ToJson(const Stats& stats);

// The user databases, sorted ascending (byte order); the system schemas are left out.
// A stop request on stop kills the client and gives an error wrapping ErrStopped.
common::Result<std::vector<std::string>> ListDatabases(std::string_view mariadb_root, int port,
                                                        std::stop_token stop = {});
// Tables and bytes per user database; a database without tables has no entry.
// Stops like ListDatabases.
common::Result<std::map<std::string, Stats>> DatabaseStats(std::string_view mariadb_root, int port,
                                                           std::stop_token stop = {});
// Creates the database unless it exists. Stops like ListDatabases, as do
// the drop, the import and the export.
common::Status CreateDatabase(std::string_view mariadb_root, int port, std::string_view name,
                              std::stop_token stop = {});
// Drops the database and its import account; a missing database is an
// error (its account then stays).
common::Status DropDatabase(std::string_view mariadb_root, int port, std::string_view name,
                            std::stop_token stop = {});
// Imports a dump into the existing database: plain SQL, gzip (".gz") or zip
// (".zip"), chosen by upload_name's suffix in any letter case, decompressed
// as it streams into the client (never into a file). Statements that select,
// create or drop a database are left out, so the dump lands in name. The
// client runs as the database's own account, which has every privilege on
// that database and none elsewhere, so the server refuses whatever the dump
// tries beyond it; every DEFINER clause is rewritten to that account. The
// account is created on the first import, unlocked only while an import
// runs, and dropped with the database. The client runs in sandbox mode
// without local infile, so a dump cannot run shell commands or read this
// user's files. Imports into one database wait for each other.
common::Status ImportDatabase(std::string_view mariadb_root, int port, std::string_view name,
                              std::string_view upload_name, const std::string& upload_path,
                              std::stop_token stop = {});

// Where an export goes, chunk by chunk; an error stops the dump.
using Writer = std::function<common::Status(std::string_view chunk)>;
// Writes a dump of the database to writer: format "gz" gzip-compressed, "zip"
// a zip archive with the one entry "<name>.sql", anything else plain SQL.
// After an error the written content is incomplete: discard it.
common::Status ExportDatabase(std::string_view mariadb_root, int port, std::string_view name,
                              std::string_view format, const Writer& writer, std::stop_token stop = {});

// How long a client run may take before its process group is killed.
inline constexpr std::chrono::seconds kClientTimeLimit{60};
// The same for a dump's import or export.
inline constexpr std::chrono::hours kTransferTimeLimit{2};

// ---- Read-only queries --------------------------------------------------------------

inline constexpr std::string_view kReadOnlyUser = "tamberlode_ro";
inline constexpr int kDefaultRowLimit = 100;
inline constexpr std::chrono::seconds kDefaultTimeLimit{15};
inline constexpr int kDefaultCellLimit = 2000;

// The rows of a query result: one text or null per column. Rows are kept in
// blocks of a fixed size, each made once and never regrown: every cell is
// its length (plus one, 0 for a null) as a variable-length number followed
// by its bytes, a row always within one block. Every kMarkEvery-th row's
// place is noted; the rows between are found by walking from there. So a
// result of many small values costs little more than their bytes. A cell is
// read as a view into its block, valid while the table lives and takes no
// more rows.
class RowTable {
public:
    using Cell = std::optional<std::string_view>;  // nullopt: SQL NULL

private:
    // Where a cell or row starts: a block and an offset in it.
    struct Place {
        size_t block = 0;
        size_t offset = 0;
    };

    // What the cell and row iterators share: the table, where the walk
    // stands and how many steps it has taken (two walks are equal at the
    // same step). Derived reads (*) and steps (prefix ++).
    template <typename Derived, typename Value>
    class Walk {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Value;
        Walk() = default;
        Walk(const RowTable* table, Place at, size_t index) : table_(table), at_(at), index_(index) {}
        Derived operator++(int) {
            Derived before = static_cast<Derived&>(*this);
            ++static_cast<Derived&>(*this);
            return before;
        }
        friend bool operator==(const Derived& a, const Derived& b) { return a.index_ == b.index_; }

    protected:
        const RowTable* table_ = nullptr;
        Place at_;
        size_t index_ = 0;
    };

public:
    class Row {
    public:
        // The cells of a row in order, each read where the one before ended.
        class Iterator : public Walk<Iterator, Cell> {
        public:
            using Walk::Walk;
            using Walk::operator++;
            Cell operator*() const {
                Place copy = at_;
                return table_->ReadCell(copy);
            }
            Iterator& operator++() {
                (void)table_->ReadCell(at_);
                ++index_;
                return *this;
            }
        };

        Row(const RowTable* table, Place start) : table_(table), start_(start) {}
        size_t size() const { return table_->width_; }
        bool empty() const { return table_->width_ == 0; }
        Cell operator[](size_t column) const;
        Iterator begin() const { return {table_, start_, 0}; }
        Iterator end() const { return {table_, start_, size()}; }

    private:
        const RowTable* table_;
        Place start_;
    };

    // The rows in order, each found where the one before ended.
    class Iterator : public Walk<Iterator, Row> {
    public:
        using Walk::Walk;
        using Walk::operator++;
        Row operator*() const { return Row(table_, table_->RowAt(at_)); }
        Iterator& operator++();
    };

    RowTable() = default;
    // Rows given whole (all of one width).
    RowTable(std::initializer_list<std::vector<std::optional<std::string>>> rows);

    size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    Row operator[](size_t row) const;
    Iterator begin() const { return {this, {}, 0}; }
    Iterator end() const { return {this, {}, rows_}; }

    // Building, one row at a time: its cells in order, then EndRow. Every
    // row has the width of the first; another width throws
    // std::invalid_argument.
    void Add(Cell cell);
    void EndRow();

private:
    static constexpr size_t kRowLimit = size_t{1} << 31;  // bytes of one row, encoded
    static constexpr size_t kFirstBlock = size_t{16} << 10;
    static constexpr size_t kBlock = size_t{1} << 20;
    static constexpr size_t kMarkEvery = 16;

    // The cell at `at`, moving `at` past it.
    Cell ReadCell(Place& at) const;
    // `at`, or the start of the next block when `at` is the end of its block
    // (a row that did not fit went on in a fresh block).
    Place RowAt(Place at) const;
    // Moves `at` from a row's start past the row.
    void SkipRow(Place& at) const;

    std::vector<std::string> blocks_;  // a block never grows past the capacity it was made with
    std::vector<uint64_t> marks_;      // start of rows 0, kMarkEvery, ...: block << 32 | offset
    size_t rows_ = 0;
    size_t width_ = 0;
    size_t open_offset_ = 0;  // start of the row being built in the last block
    size_t open_cells_ = 0;
};

// JSON keys: "columns", "rows" (never null), "truncated" (left out when false).
struct QueryResult {
    std::vector<std::string> Columns;
    RowTable Rows;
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
