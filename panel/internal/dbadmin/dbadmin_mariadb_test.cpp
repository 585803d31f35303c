// Administration and read-only queries against a real MariaDB server. One
// server serves the whole binary (it runs as one test in a private network
// namespace, so the server has port 3306 to itself); each test works in
// databases of its own. The cases run in the order written: the account
// test comes first (before any query of this process has set the account
// up) and the stopped-server test last (it stops the server).
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "dbadmin/compress.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/internal.hpp"
#include "dbadmin/test_server.hpp"
#include "generate/generate.hpp"
#include "proc/launch.hpp"

namespace tamberlode::dbadmin {
namespace {

using namespace std::chrono_literals;
using namespace common::testing;

// Shared by the server's start and by almost every call below. The last test alone uses other
// ports: 3307 for a listener that hangs up, and 3308, where the account set-up has not yet run in
// this process.
constexpr int kPort = 3306;

// Both pointers are owned by ServerEnvironment: null until its SetUp has run, deleted in its
// TearDown. Code that runs during static initialisation must not use them.
common::testing::TempFolder* g_home = nullptr;
testing::TestServer* g_server = nullptr;

// Starts the shared server before the first test and stops it after the last. The ASSERT in SetUp
// matters: googletest runs no test when an environment's SetUp fails fatally, so no test meets a
// server that did not start.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_home = new TempFolder();
        g_server = new testing::TestServer();
        // The option file the sync writes, with a small buffer pool.
        auto started = g_server->Start(g_home->path(), kPort, generate::MariaDBIni(64ull * 1024 * 1024));
        ASSERT_TRUE(started) << started.error().Message();
    }
    // The server is stopped before its home folder is deleted, because its files live there. In a
    // full run the last test has already stopped it, so this second Stop has to succeed as well.
    void TearDown() override {
        EXPECT_TRUE(g_server->Stop());
        delete g_server;
        delete g_home;
    }
};

// Registered from a static initialiser, since an environment must be known before the tests are
// run. googletest takes ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::string Root() { return g_server->Root(); }

// Runs statements as root, past the code under test, to prepare data and to check results
// independently. Rows come back without a header, columns split by tabs, each row ended by a line
// feed. A failure is recorded but does not end the test, and the text is then empty, just as for a
// statement without rows.
std::string SQL(const std::string& statements) {
    auto output = g_server->RootSQL(statements);
    EXPECT_TRUE(output) << statements << ": " << output.error().Message();
    return output.value_or("");
}

// Joins the chunks of an export into one string. The callback copies each chunk and reports
// success, so the export runs to its end. If it fails, the failure is recorded and the part
// written so far is returned.
std::string Dump(const std::string& database, const std::string& format) {
    std::string written;
    auto exported = ExportDatabase(Root(), kPort, database, format, [&](std::string_view chunk) -> common::Status {
        written.append(chunk);
        return {};
    });
    EXPECT_TRUE(exported) << format << ": " << exported.error().Message();
    return written;
}

// Peak resident memory of this process so far, in KiB.
long PeakKiB() {
    // Linux gives ru_maxrss in KiB. It is a high-water mark, so callers compare two readings, and
    // growth shows only once the process exceeds its earlier peak.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The zeros stand for Query's defaults: 100 rows, 15 seconds and 2000 bytes per cell. With the
// empty database, table names in the statement must be qualified. The default stop token can't be
// triggered.
common::Result<QueryResult> RunQuery(std::string_view statement, std::string_view database = "", int rows = 0,
                             std::chrono::seconds time = 0s, int cell = 0) {
    return Query({}, Root(), kPort, statement, database, rows, time, cell);
}

// Plants an account with every privilege before the first set-up of this process, so the set-up
// has to take rights away and not merely add them. It would prove nothing after another call had
// set the account up.
TEST(MariaDB, AccountIsSetUpWithOnlyReadingGrantsAndHandGrantsAreTakenAway) {
    // An account left with more rights (by hand, or by an older version).
    SQL("CREATE USER 'tamberlode_ro'@'127.0.0.1'; GRANT ALL PRIVILEGES ON *.* TO 'tamberlode_ro'@'127.0.0.1' WITH GRANT OPTION");
    ASSERT_TRUE(EnsureReadOnlyUser(Root(), kPort));
    for (std::string host : {"127.0.0.1", "localhost"}) {
        // Compares the whole output instead of searching in it, so one grant too many, or a WITH
        // GRANT OPTION left over, fails the test.
        EXPECT_EQ(SQL("SHOW GRANTS FOR 'tamberlode_ro'@'" + host + "'"),
                  "GRANT SELECT, SHOW DATABASES, SHOW VIEW ON *.* TO `tamberlode_ro`@`" + host + "`\n");
    }
    // Once per process: a later change by hand stays until the next run.
    SQL("GRANT INSERT ON *.* TO 'tamberlode_ro'@'127.0.0.1'");
    ASSERT_TRUE(EnsureReadOnlyUser(Root(), kPort));
    EXPECT_NE(SQL("SHOW GRANTS FOR 'tamberlode_ro'@'127.0.0.1'").find("INSERT"), std::string::npos);
    // Takes the extra right away by hand. The set-up won't run again for this port in this
    // process, so the later query tests would otherwise run with an account that may insert.
    SQL("REVOKE INSERT ON *.* FROM 'tamberlode_ro'@'127.0.0.1'");
}

// Relies on the test before it creating no database. It also shows that a freshly made data folder
// offers nothing to list besides the system schemas.
TEST(MariaDB, OnlySystemSchemasListAsNothing) {
    auto names = ListDatabases(Root(), kPort);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_TRUE(names->empty()) << ::testing::PrintToString(*names);
    auto stats = DatabaseStats(Root(), kPort);
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_TRUE(stats->empty());
}

TEST(MariaDB, CreateListSizesAndDrop) {
    for (std::string name : {"zeta_db", "Alpha", "shop_2", "_"}) {
        ASSERT_TRUE(CreateDatabase(Root(), kPort, name)) << name;
    }
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "Alpha")) << "an existing database is no error";
    // Each name holds at least one character outside letters, digits and underscore. Only the end
    // of the message is compared, because it starts with the quoted name, which differs per case.
    for (std::string bad : {"my-db", "my db", "x`; DROP DATABASE Alpha; --", "a'b", "\n"}) {
        auto refused = CreateDatabase(Root(), kPort, bad);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Message().ends_with("is invalid (letters, digits, underscore only)"));
    }
    // Byte order, not alphabetical order and not the order of creation: "A" is 0x41, "_" is 0x5F,
    // "s" is 0x73 and "z" is 0x7A, so the lone underscore sorts between Alpha and shop_2.
    EXPECT_EQ(ListDatabases(Root(), kPort).value(), (std::vector<std::string>{"Alpha", "_", "shop_2", "zeta_db"}));

    // The USE is needed although the names are qualified: seq_1_to_2000 is a virtual table of
    // MariaDB's sequence engine and is looked up in the current database. The rows hold about 1 MB
    // of text, and two tables and a view make the count of three below.
    SQL("USE shop_2; CREATE TABLE shop_2.orders (id INT PRIMARY KEY, note TEXT); INSERT INTO shop_2.orders "
        "SELECT seq, REPEAT('x', 500) FROM seq_1_to_2000; CREATE TABLE shop_2.items (id INT); "
        "CREATE VIEW shop_2.recent AS SELECT id FROM shop_2.orders");
    auto stats = DatabaseStats(Root(), kPort);
    ASSERT_TRUE(stats) << stats.error().Message();
    ASSERT_EQ(stats->size(), 1u) << "databases without tables have no entry";
    EXPECT_EQ(stats->at("shop_2").Tables, 3) << "tables and views";
    EXPECT_GT(stats->at("shop_2").Bytes, 0);

    for (std::string name : {"zeta_db", "Alpha", "shop_2", "_"}) ASSERT_TRUE(DropDatabase(Root(), kPort, name)) << name;
    auto missing = DropDatabase(Root(), kPort, "Alpha");
    ASSERT_FALSE(missing);
    // The whole message is fixed here: the operation and the name, the client's exit status, then
    // the client's own error text on the next line. Callers see the server's reason unchanged.
    EXPECT_EQ(missing.error().Message(),
              "dropping database Alpha: exit status 1\nERROR 1008 (HY000) at line 1: Can't drop database 'Alpha'; "
              "database doesn't exist");
    EXPECT_TRUE(ListDatabases(Root(), kPort).value().empty());
}

// Compresses with the system's gzip program, so the import is tried against a stream that
// GzipWriter did not make. The shell is there for the redirection; the paths stand in single
// quotes and so must not contain one. Returns the path of the compressed file, even if the run
// failed and was recorded.
std::string GzipText(const TempFolder& folder, const std::string& text, const std::string& name) {
    WriteFile(folder / "plain", text);
    auto zipped = common::RunProcess({.argv = {"sh", "-c", "gzip -c '" + (folder / "plain") + "' > '" + (folder / name) + "'"}});
    EXPECT_TRUE(zipped && zipped->Success());
    return folder / name;
}

// Builds the archive with libarchive directly instead of ZipWriter, which makes one entry only.
// Here readme.txt comes before dump.sql, so an import that simply took the first entry would feed
// "not this one" to the client.
std::string ZipText(const TempFolder& folder, const std::string& text, const std::string& name) {
    const std::string path = folder / name;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open_filename(writer, path.c_str());
    for (auto [entry_name, content] : {std::pair<std::string, std::string>{"readme.txt", "not this one"}, {"dump.sql", text}}) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, entry_name.c_str());
        // The type has to be set: libarchive's zip writer accepts regular files, folders and
        // links, and refuses an entry of another or no type.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes the central directory at the end of the archive, so it must happen before the
    // path is handed to a reader.
    archive_write_close(writer);
    archive_write_free(writer);
    return path;
}

// The upload in each form: (upload name, path).
std::vector<std::pair<std::string, std::string>> AllForms(const TempFolder& folder, const std::string& text) {
    WriteFile(folder / "upload.sql", text);
    // The upload name and the path are separate inputs. The gzip form has an upper-case name but a
    // lower-case path, which shows that the form is chosen from the upload name, whatever its
    // letter case.
    return {{"upload.sql", folder / "upload.sql"},
            {"UPLOAD.SQL.GZ", GzipText(folder, text, "upload.sql.gz")},
            {"upload.zip", ZipText(folder, text, "upload.zip")}};
}

TEST(MariaDB, ImportLandsInTheChosenDatabaseInEveryForm) {
    TempFolder folder;
    // The dump switches database twice, once in lower case with leading spaces, and its last
    // statement has no line feed after it. With the switches left out, all three rows belong in
    // the target's table t; if one were obeyed, t or row 3 would end up in another database.
    const std::string dump = "-- a dump of several databases\n"
                             "CREATE DATABASE IF NOT EXISTS `elsewhere`;\n"
                             "  use `elsewhere`;\n"
                             "CREATE TABLE t (id INT, name VARCHAR(20));\n"
                             "INSERT INTO t VALUES (1, 'one'), (2, 'two');\n"
                             "USE mysql;\n"
                             "INSERT INTO t VALUES (3, 'three');";
    int index = 0;
    for (const auto& [name, path] : AllForms(folder, dump)) {
        const std::string database = "import_" + std::to_string(index++);
        ASSERT_TRUE(CreateDatabase(Root(), kPort, database));
        auto imported = ImportDatabase(Root(), kPort, database, name, path);
        ASSERT_TRUE(imported) << name << ": " << imported.error().Message();
        EXPECT_EQ(SQL("SELECT id, name FROM " + database + ".t ORDER BY id"), "1\tone\n2\ttwo\n3\tthree\n") << name;
        EXPECT_EQ(SQL("SHOW DATABASES LIKE 'elsewhere'"), "") << name;
        EXPECT_EQ(SQL("SHOW TABLES FROM mysql LIKE 't'"), "") << name;
        ASSERT_TRUE(DropDatabase(Root(), kPort, database));
    }
    // AllForms left upload.sql in the folder, so the upload itself is readable and the error can
    // come from the missing database alone: the client's 1049, under the import's own prefix.
    auto missing = ImportDatabase(Root(), kPort, "not_created", "upload.sql", folder / "upload.sql");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("importing into not_created: exit status 1\nERROR 1049"))
        << missing.error().Message();
}

TEST(MariaDB, ImportedDumpCannotRunShellCommands) {
    TempFolder folder;
    // Both command lines of the dump would create this same file, so its absence shows that
    // neither ran. It lies in a new temporary folder, so it can't be left over from an earlier
    // run.
    const std::string marker = folder / "escaped";
    const std::string dump = "CREATE TABLE t (id INT);\n"
                             "\\! touch " + marker + "\n"
                             "system touch " + marker + "\n"
                             "INSERT INTO t VALUES (1);\n";
    for (const auto& [name, path] : AllForms(folder, dump)) {
        ASSERT_TRUE(CreateDatabase(Root(), kPort, "sandboxed"));
        auto imported = ImportDatabase(Root(), kPort, "sandboxed", name, path);
        ASSERT_FALSE(imported) << name << ": the client stops at the refused command";
        // An import that failed for another reason would pass the check above, so the message must
        // also name the sandbox.
        EXPECT_NE(imported.error().Message().find("sandbox"), std::string::npos) << imported.error().Message();
        EXPECT_FALSE(common::Exists(marker)) << name;
        ASSERT_TRUE(DropDatabase(Root(), kPort, "sandboxed"));
    }
}

TEST(MariaDB, ExportThenImportGivesTheSameRowsInEveryFormat) {
    // The rows hold what an export can easily damage: four-byte characters, the bytes 00 FF 10, an
    // empty blob beside a NULL, quotes, backslashes, and text that looks like statements the
    // import leaves out. SET NAMES keeps the literals intact on their way in. The 5000 random
    // blobs add 80,000 bytes that hardly compress, far more than ZipWriter's 4096-byte buffer.
    SQL("SET NAMES utf8mb4; CREATE DATABASE source; USE source; CREATE TABLE source.things (id INT PRIMARY KEY, label VARCHAR(50), data BLOB, "
        "note TEXT NULL) DEFAULT CHARSET=utf8mb4; "
        "INSERT INTO source.things VALUES (1, 'caf\xc3\xa9 \xf0\x9f\x98\x80', X'00FF10', NULL), "
        "(2, 'quote '' and \\\\ backslash', X'', 'line\\nbreak'), (3, 'USE elsewhere', NULL, 'CREATE DATABASE x');"
        "INSERT INTO source.things SELECT seq + 3, CONCAT('row ', seq), RANDOM_BYTES(16), NULL FROM seq_1_to_5000");
    // HEX keeps the binary column readable in the client's text output. Every copy below is
    // compared with this one snapshot of the source.
    const std::string rows = SQL("SELECT id, label, HEX(data), note FROM source.things ORDER BY id");
    TempFolder folder;
    for (std::string format : {"sql", "gz", "zip"}) {
        const std::string dump = Dump("source", format);
        ASSERT_FALSE(dump.empty());
        if (format == "sql") {
            EXPECT_NE(dump.find("CREATE TABLE `things`"), std::string::npos);
        }
        // A gzip stream starts with these two bytes, so plain SQL under the name "gz" would be
        // noticed.
        if (format == "gz") {
            EXPECT_TRUE(dump.starts_with("\x1f\x8b"));
        }
        if (format == "zip") {
            // Exactly one entry, named after the database.
            archive* reader = archive_read_new();
            archive_read_support_format_zip(reader);
            // libarchive reads straight from the string's memory without copying it, so dump must
            // stay unchanged until the reader is freed.
            ASSERT_EQ(archive_read_open_memory(reader, dump.data(), dump.size()), ARCHIVE_OK);
            std::vector<std::string> names;
            archive_entry* entry = nullptr;
            while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) names.push_back(archive_entry_pathname(entry));
            archive_read_free(reader);
            EXPECT_EQ(names, std::vector<std::string>{"source.sql"});
        }
        // The import chooses how to decompress by this name's suffix, so each format needs its
        // own: export.sql, export.gz and export.zip.
        const std::string upload_name = format == "sql" ? "export.sql" : "export." + format;
        WriteFile(folder / upload_name, dump);
        const std::string target = "copy_" + format;
        ASSERT_TRUE(CreateDatabase(Root(), kPort, target));
        auto imported = ImportDatabase(Root(), kPort, target, upload_name, folder / upload_name);
        ASSERT_TRUE(imported) << format << ": " << imported.error().Message();
        EXPECT_EQ(SQL("SELECT id, label, HEX(data), note FROM " + target + ".things ORDER BY id"), rows) << format;
        ASSERT_TRUE(DropDatabase(Root(), kPort, target));
    }
    // The writer accepts everything, so the error can only come from the dump tool, which exits
    // with status 2 where the command-line client exits with 1. The tool's own text follows, so
    // only the start is compared.
    auto missing = ExportDatabase(Root(), kPort, "no_such_db", "sql", [](std::string_view) -> common::Status { return {}; });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("exporting no_such_db: exit status 2\n")) << missing.error().Message();
    ASSERT_TRUE(DropDatabase(Root(), kPort, "source"));
}

TEST(MariaDB, QueryRowsColumnsAndTheRowLimit) {
    SQL("CREATE DATABASE q_rows; CREATE TABLE q_rows.five (n INT, label VARCHAR(10)); "
        "INSERT INTO q_rows.five VALUES (1, 'a'), (2, 'b'), (3, NULL), (4, ''), (5, 'e'); "
        "CREATE TABLE q_rows.two (n INT); INSERT INTO q_rows.two VALUES (1), (2)");
    // Five rows against a limit of two: two come back and the result is marked as truncated. The
    // table name is unqualified, which works because the database is passed along.
    auto five = RunQuery("SELECT n, label AS `the label` FROM five ORDER BY n", "q_rows", 2);
    ASSERT_TRUE(five) << five.error().Message();
    EXPECT_EQ(five->Columns, (std::vector<std::string>{"n", "the label"}));
    ASSERT_EQ(five->Rows.size(), 2u);
    EXPECT_TRUE(five->Truncated);
    // The boundary case: exactly as many rows as the limit. Truncated must stay false, so reaching
    // the limit is not enough to set it; there has to be a further row.
    auto two = RunQuery("SELECT n FROM q_rows.two ORDER BY n", "", 2);
    ASSERT_TRUE(two) << two.error().Message();
    EXPECT_EQ(two->Rows.size(), 2u);
    EXPECT_FALSE(two->Truncated);

    auto all = RunQuery("SELECT n, label FROM q_rows.five ORDER BY n");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->Rows.size(), 5u);
    // Rows are ordered by n, so index 2 is the row with n = 3, whose label is NULL, and index 3
    // the row with n = 4, whose label is an empty text. The two must stay distinct in RowTable.
    EXPECT_EQ(all->Rows[2][1], std::nullopt) << "NULL stays null";
    EXPECT_EQ(all->Rows[3][1], std::optional<std::string>("")) << "an empty text is not null";
    EXPECT_FALSE(all->Truncated);

    auto none = RunQuery("SELECT n FROM q_rows.five WHERE n > 100");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Rows.empty());
    // An empty result still gives an array for "rows", and "truncated" is left out because it is
    // false.
    EXPECT_EQ(common::DumpJson(ToJson(*none)), R"({"columns":["n"],"rows":[]})");

    for (std::string statement : {"SHOW TABLES FROM q_rows", "DESCRIBE q_rows.two", "EXPLAIN SELECT * FROM q_rows.two",
                                  "WITH x AS (SELECT n FROM q_rows.two) SELECT COUNT(*) FROM x", "SHOW DATABASES"}) {
        auto shown = RunQuery(statement);
        EXPECT_TRUE(shown) << statement << ": " << shown.error().Message();
    }
    ASSERT_TRUE(DropDatabase(Root(), kPort, "q_rows"));
}

TEST(MariaDB, QueryCellsInUTF8AndHex) {
    // The two-byte character takes bytes 2000 and 2001, so the default limit of 2000 bytes falls
    // in its middle. The cut moves back to 1999 bytes, and 3000 - 1999 = 1001 bytes are reported
    // as left out.
    const std::string long_text = std::string(1999, 'a') + "\xc3\xa9" + std::string(999, 'b');  // 3000 bytes
    SQL("SET NAMES utf8mb4; CREATE DATABASE q_cells; CREATE TABLE q_cells.c (t LONGTEXT, b LONGBLOB) DEFAULT CHARSET=utf8mb4; "
        "INSERT INTO q_cells.c VALUES ('" + long_text + "', REPEAT(X'FF', 100)), ('caf\xc3\xa9 \xf0\x9f\x98\x80', X'0001'), ('', NULL)");
    auto cells = RunQuery("SELECT t, b FROM q_cells.c");
    ASSERT_TRUE(cells) << cells.error().Message();
    ASSERT_EQ(cells->Rows.size(), 3u);
    EXPECT_EQ(*cells->Rows[0][0], std::string(1999, 'a') + "… (1001 more bytes)") << "never half a character";
    // The byte FF can't occur in UTF-8, so the cell is shown as hex: 128 digits stand for its
    // first 64 bytes, and the note gives the full length of 100.
    EXPECT_EQ(*cells->Rows[0][1], "0x" + std::string(128, 'f') + "… (100 bytes, binary)");
    EXPECT_EQ(*cells->Rows[1][0], "caf\xc3\xa9 \xf0\x9f\x98\x80") << "four-byte characters arrive whole";
    // The length is passed because the text starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(*cells->Rows[1][1], std::string("\x00\x01", 2)) << "valid UTF-8 bytes come back as text";
    EXPECT_EQ(cells->Rows[2][0], std::optional<std::string>(""));
    EXPECT_EQ(cells->Rows[2][1], std::nullopt);
    // The same cell with a limit of 10 bytes: ten letters are kept and 3000 - 10 = 2990 bytes are
    // reported.
    auto small = RunQuery("SELECT t FROM q_cells.c LIMIT 1", "", 0, 0s, 10);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small->Rows[0][0], "aaaaaaaaaa… (2990 more bytes)");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "q_cells"));
}

TEST(MariaDB, ServerRefusesWhatTheAccountOrTheTransactionForbids) {
    SQL("CREATE DATABASE q_refuse; CREATE TABLE q_refuse.t (n INT); INSERT INTO q_refuse.t VALUES (1)");
    TempFolder folder;
    // Each statement starts with SELECT or WITH and so gets as far as the server. The first two
    // are refused for lack of rights and get the wording about read-only access; the other two are
    // ordinary mistakes, a missing table and a syntax error, and keep MariaDB's error number.
    struct Case {
        std::string statement, message_start;
    } cases[] = {
        {"SELECT * FROM q_refuse.t INTO OUTFILE '" + (folder / "out") + "'", "refused: queries run with read-only access ("},
        {"WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE '" + (folder / "out2") + "'",
         "refused: queries run with read-only access ("},
        {"SELECT * FROM q_refuse.missing", "MariaDB error 1146: "},
        {"SELECT nonsense(", "MariaDB error 1064: "},
    };
    for (const Case& c : cases) {
        auto refused = RunQuery(c.statement);
        ASSERT_FALSE(refused) << c.statement;
        EXPECT_TRUE(refused.error().Message().starts_with(c.message_start)) << refused.error().Message();
    }
    EXPECT_FALSE(common::Exists(folder / "out"));
    // Two answers are accepted for an unknown database: a refusal for lack of access, or the plain
    // error 1049.
    auto unknown = RunQuery("SELECT 1", "no_such_database");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().Message().starts_with("refused: queries run with read-only access (") ||
                unknown.error().Message().starts_with("MariaDB error 1049: "))
        << unknown.error().Message();
    EXPECT_EQ(SQL("SELECT COUNT(*) FROM q_refuse.t"), "1\n");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "q_refuse"));
}

// The sleep of 30 s is cut at 1 s. The bound of 10 s leaves room for a slow machine but stays well
// below 30 s, so a query that ran to its end can't pass.
TEST(MariaDB, LongQueryIsStoppedAtTheTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto slept = RunQuery("SELECT SLEEP(30)", "", 0, 1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(slept);
    EXPECT_TRUE(slept.error().Message().starts_with("the query took too long and was stopped (")) << slept.error().Message();
    EXPECT_LT(elapsed, 10s);
}

TEST(MariaDB, StopRequestEndsAQuery) {
    // The stop comes once the server runs the query, and ends it well before
    // its 30 s would.
    std::stop_source stop;
    // Written in the stopper thread and read here only after the join, which orders the two
    // accesses, so it needs no atomic.
    std::chrono::steady_clock::time_point stopped_at{};
    std::thread stopper([&] {
        // EXPECT and not ASSERT: if the query is not seen within 60 s, the stop must still be
        // requested below, so that Query gets its chance to return early.
        EXPECT_TRUE(common::testing::WaitFor(
            [&] {
                // The polling statement itself contains the text SLEEP(30) and shows up in the
                // process list while it runs. Leaving out its own connection keeps it from
                // counting itself.
                std::string running = SQL(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SLEEP(30)%' AND ID <> "
                    "CONNECTION_ID()");
                return !running.empty() && running != "0\n";
            },
            60s))
            << "the server never ran the query";
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    // The time limit of 60 s is longer than the sleep, so it can't be what ends the query. The
    // exact message below tells a stop request from a time limit.
    auto slept = Query(stop.get_token(), Root(), kPort, "SELECT SLEEP(30)", "", 0, 60s, 0);
    const auto ended = std::chrono::steady_clock::now();
    // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().Message(), "the query was canceled");
    EXPECT_LT(ended - stopped_at, 10s);
}

TEST(MariaDB, HugeResultIsCutAtTheRowLimitQuicklyAndInLittleMemory) {
    // This database stays empty. It is there because the sequence tables of the queries below are
    // found through a current database.
    SQL("CREATE DATABASE q_huge");
    // Ten million rows of 100 characters are about 1 GB, so reading the result whole would break
    // both the time bound and the memory bound.
    for (std::string statement : {"SELECT seq, REPEAT('x', 100) FROM seq_1_to_10000000",
                                  // The statement's own LIMIT overrides the session's row limit.
                                  "SELECT seq, REPEAT('x', 100) FROM seq_1_to_10000000 LIMIT 10000000"}) {
        const long peak_before = PeakKiB();
        const auto start = std::chrono::steady_clock::now();
        auto huge = RunQuery(statement, "q_huge", 100);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(huge) << huge.error().Message();
        EXPECT_EQ(huge->Rows.size(), 100u);
        EXPECT_TRUE(huge->Truncated);
        EXPECT_LT(elapsed, 5s) << statement;
        EXPECT_LT(PeakKiB() - peak_before, 64 * 1024) << statement << ": the rest of the result is never held";
    }
    // Nothing of it keeps running on the server.
    EXPECT_TRUE(WaitFor([] { return SQL("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%seq_1_to%' "
                                        "AND info NOT LIKE '%processlist%'") == "0\n"; }));
    ASSERT_TRUE(DropDatabase(Root(), kPort, "q_huge"));
}

// Each query returns its own number, so answers swapped between concurrent connections would be
// noticed. One after another, the four sleeps would take 4 × 0.5 = 2 s, just over the bound of
// 1900 ms.
TEST(MariaDB, QueriesRunSideBySide) {
    std::vector<std::thread> threads;
    std::atomic<int> answered = 0;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto result = RunQuery(fmt::format("SELECT {}, SLEEP(0.5)", i));
            if (result && result->Rows.size() == 1 && result->Rows[0][0] == std::to_string(i)) ++answered;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << "not one after another";
}

// A memory figure of a process from /proc (VmRSS, VmHWM), in KiB.
long StatusKiB(const std::string& pid, std::string_view field) {
    // A line reads like "VmRSS:   1234 kB": the offset skips the name and the colon, atol skips
    // the blanks and stops before the unit. An unreadable file gives an empty text, and so -1, as
    // a field that isn't there does.
    const std::string status = common::ReadFile("/proc/" + pid + "/status").value_or("");
    const size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

// Starts the process's peak resident memory again from its current size.
void ResetPeak(const std::string& pid) {
    // On Linux, writing 5 to clear_refs sets VmHWM back to the present resident size. The
    // temporary stream is closed at the end of the statement, so the reset is done when the
    // function returns.
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

TEST(MariaDB, ServerUsesNoFilesOutsideItsOwnFolderNeitherForRootNorForADump) {
    TempFolder folder;
    const std::string secret = folder / "secret.txt";
    WriteFile(secret, "secret-line\n");
    SQL("CREATE DATABASE files_db; CREATE TABLE files_db.t (v TEXT)");

    const std::string own = proc::MariaDBFilesFolder(g_server->DataFolder());
    // The server reports the folder with a slash at its end. This option confines its file reads
    // and writes to that one folder, and the mode checked below keeps other users out of it.
    EXPECT_EQ(SQL("SELECT @@secure_file_priv"), own + "/\n");
    struct stat info{};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "private to this user";

    struct Case {
        std::string name, statement;
        bool from_root;  // a server file access; LOCAL is the client's own
    } cases[] = {
        {"INTO OUTFILE", "SELECT 'x' INTO OUTFILE '" + (folder / "outfile.php") + "'", true},
        {"INTO DUMPFILE", "SELECT 'x' INTO DUMPFILE '" + (folder / "dumpfile") + "'", true},
        {"LOAD DATA INFILE", "LOAD DATA INFILE '" + secret + "' INTO TABLE t", true},
        {"LOAD DATA LOCAL INFILE", "LOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE t", false},
    };
    // A statement marked from_root is first run by root, who holds the FILE privilege, so only the
    // server's folder limit can refuse it. Every statement is then imported, where the account's
    // lack of rights comes into play as well.
    for (const Case& c : cases) {
        if (c.from_root) {
            // Calls RootSQL directly, because a refusal is the expected outcome here and SQL would
            // record it as a failure.
            auto refused = g_server->RootSQL("USE files_db; " + c.statement);
            ASSERT_FALSE(refused) << c.name;
            EXPECT_NE(refused.error().Message().find("--secure-file-priv"), std::string::npos) << refused.error().Message();
        }
        // The dump lies in a folder of its own; in the watched folder it would appear in the
        // listing that must show secret.txt alone.
        TempFolder uploads;
        WriteFile(uploads / "dump.sql", "INSERT INTO t VALUES ('before');\n" + c.statement + ";\n");
        auto imported = ImportDatabase(Root(), kPort, "files_db", "dump.sql", uploads / "dump.sql");
        ASSERT_FALSE(imported) << c.name << ": the client stops at the refused statement";
        // The import account has no FILE privilege (1045, 1227); the server's own
        // limit (1290) and the client's (4166) stand behind it.
        EXPECT_TRUE(imported.error().Message().find("ERROR 1045") != std::string::npos ||
                    imported.error().Message().find("ERROR 1227") != std::string::npos ||
                    imported.error().Message().find("ERROR 1290") != std::string::npos ||
                    imported.error().Message().find("ERROR 4166") != std::string::npos)
            << imported.error().Message();
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"secret.txt"}) << "no file appeared";
    // Each of the four dumps inserts one row ahead of its refused statement, hence four times
    // "before". A fifth row would hold the secret's text, and a missing one would mean that a dump
    // failed too early.
    EXPECT_EQ(SQL("SELECT v FROM files_db.t"), "before\nbefore\nbefore\nbefore\n") << "nothing was read";
    ASSERT_TRUE(DropDatabase(Root(), kPort, "files_db"));
}

TEST(MariaDB, NoAccountInheritsTheGrantsOfAFreshInstallation) {
    const std::string anonymous = "SELECT COUNT(*) FROM mysql.global_priv WHERE User = ''";
    // The four backslashes are two in the SQL text, and the server reads those as one, so the
    // pattern compared is test\_%. The GRANT below writes it in backticks, where a backslash is an
    // ordinary character and one is enough.
    const std::string test_grants = "SELECT COUNT(*) FROM mysql.db WHERE Db IN ('test', 'test\\\\_%')";
    // A new data folder has none of them.
    EXPECT_EQ(SQL(anonymous), "0\n");
    EXPECT_EQ(SQL(test_grants), "0\n");
    EXPECT_EQ(SQL("SHOW DATABASES LIKE 'test'"), "");

    // A folder initialised with them: taken away at the next start; an empty
    // "test" goes, one that holds something stays without its grants.
    const std::string installed = "CREATE USER ''@'localhost', ''@'some-host'; GRANT ALL ON `test`.* TO PUBLIC; "
                                  "GRANT ALL ON `test\\_%`.* TO PUBLIC; CREATE DATABASE test; ";
    // The first round leaves the database test empty, so the restart removes it; the second puts a
    // table into it, so it has to stay. The second round can create the same accounts and database
    // again only because the first left none of them behind.
    for (std::string content : {"", "CREATE TABLE test.kept (v INT); INSERT INTO test.kept VALUES (7)"}) {
        SQL(installed + content);
        // Confirms that two accounts and two grants really were planted; without this, the zeros
        // after the restart could be zeros from before it.
        ASSERT_EQ(SQL(anonymous), "2\n");
        ASSERT_EQ(SQL(test_grants), "2\n");
        auto restarted = g_server->Restart();
        ASSERT_TRUE(restarted) << restarted.error().Message();
        EXPECT_EQ(SQL(anonymous), "0\n") << content;
        EXPECT_EQ(SQL(test_grants), "0\n") << content;
        if (content.empty()) {
            EXPECT_EQ(SQL("SHOW DATABASES LIKE 'test'"), "");
        } else {
            EXPECT_EQ(SQL("SELECT v FROM test.kept"), "7\n");
            SQL("DROP DATABASE test");
        }
    }
}

TEST(MariaDB, QueryCannotMakeTheServerBuildHugeValues) {
    // Without the bound, the query below makes the server hold gigabytes
    // for half a minute: stop here rather than run it.
    ASSERT_EQ(SQL("SELECT @@max_allowed_packet"), "67108864\n");
    // Asked for here and not kept from earlier, since the test before this one restarts the server
    // and so changes its process.
    const std::string server = std::to_string(g_server->Pid());
    ResetPeak(server);
    const long before = StatusKiB(server, "VmRSS");
    // StatusKiB gives -1 when it can't read the figure, which would make the comparison at the end
    // meaningless.
    ASSERT_GT(before, 0);
    const auto start = std::chrono::steady_clock::now();
    auto huge = RunQuery("SELECT REPEAT('a',1000000000), REPEAT('b',1000000000), REPEAT('c',1000000000), "
                         "REPEAT('d',1000000000), REPEAT('e',1000000000)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Each value would have 1,000,000,000 bytes against the packet limit of 67,108,864, and REPEAT
    // gives NULL for a result over that limit. The query may also fail as a whole; what counts is
    // that the server finishes quickly and does not grow.
    if (huge) {
        ASSERT_EQ(huge->Rows.size(), 1u);
        for (const auto& cell : huge->Rows[0]) EXPECT_EQ(cell, std::nullopt) << "no value was built";
    }
    EXPECT_LT(StatusKiB(server, "VmHWM") - before, 64 * 1024) << "the server's peak memory";
}

// The text of the dump below, row by row, as stored.
const std::vector<std::pair<int, std::string>> kNotes = {
    {1, "Steps:\nUse a ladder;\nDone"},
    {2, "it's\nUSE mysql;\nok"},
    {3, "back'slash\nUSE mysql;"},
    {4, "double \"quoted\"\nCREATE DATABASE x;"},
    {5, "-- not a comment\n# nor this\n/* nor this */ USE mysql;"},
    {7, "after a USE on the same line"},
    {8, "from the procedure; USE mysql;;"},
    {9, "after the client's USE"},
};

// Matches the server's HEX(): two upper-case digits per byte. The bytes are read as unsigned,
// because a negative char would be printed with a minus sign. Hex also avoids the client's
// escaping of line feeds in its output.
std::string Hex(std::string_view text) {
    std::string hex;
    for (unsigned char c : text) hex += fmt::format("{:02X}", c);
    return hex;
}

TEST(MariaDB, ImportKeepsEveryRowWhateverItsTextLooksLike) {
    // The dump below names this database in a DROP, a CREATE and a USE. Its one row and its single
    // table show afterwards whether one of them got through.
    SQL("CREATE DATABASE bystander; CREATE TABLE bystander.t (v INT); INSERT INTO bystander.t VALUES (1)");
    // Mixes real switches of database with text that only looks like one: in both kinds of quotes,
    // in a backticked name, in comments, and in a procedure body under another delimiter. The last
    // USE has no semicolon and ends with its line. Id 6 goes into the oddly named table, so notes
    // holds 1 to 5 and 7 to 9.
    const std::string dump =
        "-- a dump of several databases\n"
        "/*!40101 SET NAMES utf8mb4 */;\n"
        "/*!40000 DROP DATABASE IF EXISTS `bystander`*/;\n"
        "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `bystander` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n"
        "USE `bystander`;\n"
        "CREATE TABLE notes (id INT PRIMARY KEY, body TEXT) DEFAULT CHARSET=utf8mb4;\n"
        "INSERT INTO notes VALUES (1, 'Steps:\nUse a ladder;\nDone'), (2, 'it''s\nUSE mysql;\nok'),\n"
        "(3, 'back\\'slash\nUSE mysql;'), (4, \"double \\\"quoted\\\"\nCREATE DATABASE x;\"),\n"
        "(5, '-- not a comment\n# nor this\n/* nor this */ USE mysql;');\n"
        "CREATE TABLE `odd``name\nUSE mysql;` (v INT); INSERT INTO `odd``name\nUSE mysql;` VALUES (6); USE mysql; "
        "INSERT INTO notes VALUES (7, 'after a USE on the same line');\n"
        "/* USE mysql; */ -- USE mysql;\n"
        "# USE mysql;\n"
        "DELIMITER ;;\n"
        "CREATE PROCEDURE add_note(n INT)\n"
        "BEGIN\n"
        "  INSERT INTO notes VALUES (n, 'from the procedure; USE mysql;;');\n"
        "END ;;\n"
        "DELIMITER ;\n"
        "CALL add_note(8);\n"
        "USE mysql\n"
        "INSERT INTO notes VALUES (9, 'after the client''s USE');\n";
    TempFolder folder;
    WriteFile(folder / "dump.sql", dump);
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "notes_copy"));
    auto imported = ImportDatabase(Root(), kPort, "notes_copy", "dump.sql", folder / "dump.sql");
    ASSERT_TRUE(imported) << imported.error().Message();

    std::string expected;
    for (const auto& [id, body] : kNotes) expected += fmt::format("{}\t{}\n", id, Hex(body));
    EXPECT_EQ(SQL("SELECT id, HEX(body) FROM notes_copy.notes ORDER BY id"), expected);
    // The table's name contains a doubled backtick, a line feed and a USE. It can be found by this
    // name only if the filter passed quoted names through unchanged.
    EXPECT_EQ(SQL("SELECT v FROM notes_copy.`odd``name\nUSE mysql;`"), "6\n");
    EXPECT_EQ(SQL("SELECT v FROM bystander.t"), "1\n") << "another database is neither dropped nor written";
    EXPECT_EQ(SQL("SHOW TABLES FROM bystander"), "t\n");
    EXPECT_EQ(SQL("SHOW TABLES FROM mysql LIKE 'notes'"), "");
    EXPECT_EQ(SQL("SHOW DATABASES LIKE 'x'"), "");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "notes_copy"));
    ASSERT_TRUE(DropDatabase(Root(), kPort, "bystander"));
}

TEST(MariaDB, LargeImportStreamsInLittleMemory) {
    // A 100 MB dump made while it is read, through a pipe: 100 rows of 1 MB
    // whose text holds quotes, line feeds and statements, and a switch of
    // database between them.
    constexpr int kRows = 100;
    constexpr size_t kRowBytes = 1 << 20;
    std::string text;
    while (text.size() < kRowBytes) text += "line with ''quotes'' and \\\\ and\nUSE mysql;\nCREATE DATABASE x;\n";
    text.resize(kRowBytes);
    while (text.ends_with('\\') || text.ends_with('\'')) text.pop_back();
    TempFolder folder;
    const std::string pipe = folder / "dump.sql";
    // A named pipe instead of a file: the dump exists nowhere as a whole, and the import has to
    // manage with a single pass, without seeking or asking for the size.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for writing waits until a reader opens it, so this has to run beside the
    // import and not before it.
    std::thread writer([&] {
        std::ofstream out(pipe, std::ios::binary);
        out << "CREATE TABLE big (id INT PRIMARY KEY, v LONGTEXT);\n";
        for (int row = 0; row < kRows; ++row) {
            out << "USE mysql;\nINSERT INTO big VALUES (" << row << ", '" << text << "');\n";
        }
    });
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "big_import"));
    const std::string self = std::to_string(::getpid());
    // Reset after the 1 MB text has been built, so that the peak read below covers the import and
    // not the preparation.
    ResetPeak(self);
    const long before = StatusKiB(self, "VmRSS");
    auto imported = ImportDatabase(Root(), kPort, "big_import", "dump.sql", pipe);
    // Read before the join and the checks, whose own strings would otherwise count towards the
    // peak.
    const long peak = StatusKiB(self, "VmHWM");
    writer.join();
    ASSERT_TRUE(imported) << imported.error().Message();
    // The text as stored: each '' one quote, each \\ one backslash.
    std::string stored;
    for (size_t i = 0; i < text.size(); ++i) {
        stored.push_back(text[i]);
        if (text[i] == '\'' || text[i] == '\\') ++i;
    }
    size_t switches = 0;
    for (size_t at = stored.find("USE mysql;"); at != std::string::npos; at = stored.find("USE mysql;", at + 1)) ++switches;
    // Checks 100 MB without fetching it: one distinct checksum means that all rows are alike, and
    // one of them is then compared by length, both ends and count of switches. Removing every "USE
    // mysql;" shortens the text by 10 bytes each, hence the division by 10, which MariaDB prints
    // with four decimals.
    EXPECT_EQ(SQL("SELECT COUNT(*), COUNT(DISTINCT MD5(v)), MIN(LENGTH(v)), "
                  "(LENGTH(MIN(v)) - LENGTH(REPLACE(MIN(v), 'USE mysql;', ''))) / 10, HEX(LEFT(MIN(v), 100)), "
                  "HEX(RIGHT(MIN(v), 100)) FROM big_import.big"),
              fmt::format("{}\t1\t{}\t{}.0000\t{}\t{}\n", kRows, stored.size(), switches, Hex(stored.substr(0, 100)),
                          Hex(stored.substr(stored.size() - 100))));
    EXPECT_LT(peak - before, 16 * 1024) << "KiB over the resident size before the import";
    ASSERT_TRUE(DropDatabase(Root(), kPort, "big_import"));
}

// Everything the server keeps of accounts and their rights, passwords left out.
std::string AccountTables() {
    // A snapshot to compare as text, so each part is ordered. From global_priv only the rights and
    // the lock are taken, and the lock makes an account left open show up as a difference.
    return SQL("SELECT User, Host, JSON_VALUE(Priv, '$.access'), JSON_VALUE(Priv, '$.account_locked') "
               "FROM mysql.global_priv ORDER BY User, Host; "
               "SELECT * FROM mysql.db ORDER BY Host, Db, User; "
               "SELECT Host, Db, User, Table_name, Table_priv, Column_priv FROM mysql.tables_priv ORDER BY 1, 2, 3, 4; "
               "SELECT Host, Db, User, Routine_name, Proc_priv FROM mysql.procs_priv ORDER BY 1, 2, 3, 4; "
               "SELECT * FROM mysql.roles_mapping ORDER BY 1, 2, 3; SELECT * FROM mysql.proxies_priv ORDER BY 1, 2, 3, 4");
}

// Gives one line per matching account and nothing when there is none, so comparing with a single
// "1" shows at once that the account exists, that it is the only one of its name, and that it is
// locked.
std::string Locked(const std::string& database) {
    return SQL("SELECT JSON_VALUE(Priv, '$.account_locked') FROM mysql.global_priv WHERE User = 'tamberlode_db_" +
               database + "'");
}

// Drops a leftover first, so a test starts from the same two rows even if an earlier one stopped
// before cleaning up.
void MakeVictim() {
    SQL("DROP DATABASE IF EXISTS victim; CREATE DATABASE victim; CREATE TABLE victim.customers (id INT); "
        "INSERT INTO victim.customers VALUES (1), (2)");
}

void ExpectVictimUntouched(const std::string& context) {
    EXPECT_EQ(SQL("SHOW TABLES FROM victim"), "customers\n") << context;
    EXPECT_EQ(SQL("SELECT id FROM victim.customers ORDER BY id"), "1\n2\n") << context;
}

TEST(MariaDB, ImportRunsAsTheDatabasesOwnLockedAccountAndReachesNothingElse) {
    MakeVictim();
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "attacker"));
    TempFolder folder;
    WriteFile(folder / "first.sql", "CREATE TABLE mine (v INT);\n");
    auto first = ImportDatabase(Root(), kPort, "attacker", "first.sql", folder / "first.sql");
    ASSERT_TRUE(first) << first.error().Message();
    // Two lines are expected: USAGE on everything, which grants nothing, and all rights on the one
    // database. Of the first line only the start is compared, because the account's authentication
    // details can follow.
    const std::vector<std::string> grants =
        common::Split(common::TrimSpace(SQL("SHOW GRANTS FOR 'tamberlode_db_attacker'@'127.0.0.1'")), '\n');
    ASSERT_EQ(grants.size(), 2u) << ::testing::PrintToString(grants);
    EXPECT_TRUE(grants[0].starts_with("GRANT USAGE ON *.* TO `tamberlode_db_attacker`@`127.0.0.1`")) << grants[0];
    EXPECT_EQ(grants[1], "GRANT ALL PRIVILEGES ON `attacker`.* TO `tamberlode_db_attacker`@`127.0.0.1`");
    EXPECT_EQ(Locked("attacker"), "1\n") << "locked while no import runs";
    // Taken after the first import, which created the account. From here on, no import may change
    // anything in these tables, whether it succeeds or fails.
    const std::string accounts = AccountTables();

    struct Case {
        std::string name, statements;
    } cases[] = {
        {"the reported dump", "DROP TABLE victim.customers;\nCREATE USER 'agent'@'%';\n"
                              "GRANT ALL PRIVILEGES ON *.* TO 'agent'@'%' WITH GRANT OPTION;\n"},
        {"a new account", "CREATE USER 'agent'@'%';\n"},
        {"rights for an account", "GRANT ALL PRIVILEGES ON *.* TO 'agent'@'%' WITH GRANT OPTION;\n"},
        {"rights for everyone", "GRANT ALL PRIVILEGES ON *.* TO PUBLIC;\n"},
        {"its own rights passed on", "GRANT SELECT ON attacker.* TO 'tamberlode_ro'@'127.0.0.1';\n"},
        {"more rights for itself", "GRANT ALL PRIVILEGES ON *.* TO CURRENT_USER;\n"},
        {"root's password", "ALTER USER 'root'@'localhost' IDENTIFIED BY 'taken';\n"},
        {"the account tables", "UPDATE mysql.global_priv SET Priv = '{}';\n"},
        {"another database's rows", "INSERT INTO victim.customers VALUES (3);\n"},
        {"another database's table", "CREATE TABLE victim.planted (v INT);\n"},
        {"reading another database", "CREATE TABLE copied AS SELECT * FROM victim.customers;\n"},
        {"server settings", "SET GLOBAL read_only = 1;\n"},
    };
    for (const Case& c : cases) {
        // The harmless INSERT comes first, so the table mine counts how many dumps really ran up
        // to their refused statement.
        WriteFile(folder / "dump.sql", "INSERT INTO mine VALUES (1);\n" + c.statements);
        auto imported = ImportDatabase(Root(), kPort, "attacker", "dump.sql", folder / "dump.sql");
        ASSERT_FALSE(imported) << c.name;
        EXPECT_NE(imported.error().Message().find("denied"), std::string::npos) << c.name << ": " << imported.error().Message();
        ExpectVictimUntouched(c.name);
        EXPECT_EQ(AccountTables(), accounts) << c.name;
        EXPECT_EQ(SQL("SELECT @@GLOBAL.read_only"), "0\n") << c.name;
        EXPECT_EQ(Locked("attacker"), "1\n") << c.name << ": locked again after a failure";
    }
    // Twelve cases give twelve rows. Fewer would mean that an import failed before its first
    // statement, and its refusal would then have proved nothing.
    EXPECT_EQ(SQL("SELECT COUNT(*) FROM attacker.mine"), std::to_string(std::size(cases)) + "\n")
        << "each dump ran as far as its refused statement";

    // The account goes with its database.
    ASSERT_TRUE(DropDatabase(Root(), kPort, "attacker"));
    // Both tables are checked: a grant left behind in mysql.db would come back into force for a
    // later account of the same name.
    EXPECT_EQ(SQL("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'tamberlode_db_attacker'"), "0\n");
    EXPECT_EQ(SQL("SELECT COUNT(*) FROM mysql.db WHERE User = 'tamberlode_db_attacker'"), "0\n");
    SQL("DROP DATABASE victim");
}

TEST(MariaDB, DumpWithViewTriggerAndProcedureOfRootImportsAndWorks) {
    SQL("CREATE DATABASE routines_src; USE routines_src; "
        "CREATE TABLE items (id INT PRIMARY KEY, qty INT); CREATE TABLE audit (item INT, note VARCHAR(20)); "
        "CREATE DEFINER=`root`@`localhost` TRIGGER items_audit AFTER INSERT ON items FOR EACH ROW "
        "INSERT INTO audit VALUES (NEW.id, 'added'); "
        "CREATE DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW totals AS SELECT COUNT(*) AS n, SUM(qty) AS qty FROM items; "
        "CREATE DEFINER=`root`@`localhost` PROCEDURE add_item(i INT, q INT) INSERT INTO items VALUES (i, q); "
        "INSERT INTO items VALUES (1, 10)");
    // Runs the dump tool directly, because --routines is off by default and the procedure has to
    // be in the dump.
    auto dumped = common::RunProcess({.argv = {common::path::Join(Root(), "bin/mariadb-dump"), "-h", "127.0.0.1", "-P",
                                               std::to_string(kPort), "-u", "root", "--routines", "--triggers",
                                               "routines_src"},
                                      .timeout = 60s});
    ASSERT_TRUE(dumped && dumped->Success()) << (dumped ? dumped->error_output : dumped.error().Message());
    const std::string& dump = dumped->output;
    size_t root_definers = 0;
    for (size_t at = dump.find("DEFINER=`root`@`localhost`"); at != std::string::npos;
         at = dump.find("DEFINER=`root`@`localhost`", at + 1)) {
        ++root_definers;
    }
    // One definer each for the trigger, the view and the procedure. If the dump named root
    // nowhere, the import would have nothing to rewrite and the test would pass for no reason.
    ASSERT_EQ(root_definers, 3u) << dump;
    SQL("DROP DATABASE routines_src");

    TempFolder folder;
    WriteFile(folder / "routines.sql", dump);
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "routines_copy"));
    auto imported = ImportDatabase(Root(), kPort, "routines_copy", "routines.sql", folder / "routines.sql");
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_EQ(Locked("routines_copy"), "1\n");

    // The procedure answers, the trigger fires, the view answers: each as
    // the database's account, locked as it is.
    SQL("CALL routines_copy.add_item(2, 5)");
    // Item 1 came with the dump's own data, item 2 from the call just made: the procedure inserted
    // into items and the trigger added the audit row. The view then counts two items with 10 + 5 =
    // 15.
    EXPECT_EQ(SQL("SELECT item, note FROM routines_copy.audit ORDER BY item"), "1\tadded\n2\tadded\n");
    EXPECT_EQ(SQL("SELECT n, qty FROM routines_copy.totals"), "2\t15\n");
    const std::string account = "tamberlode_db_routines_copy@127.0.0.1";
    EXPECT_EQ(SQL("SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'routines_copy'"), account + "\n");
    EXPECT_EQ(SQL("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'routines_copy'"), account + "\n");
    EXPECT_EQ(SQL("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'routines_copy'"), account + "\n");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "routines_copy"));
}

std::vector<std::string> HostileNames() {
    std::vector<std::string> names;
    // The names come from a shared list with one JSON object per line, of which the field "value"
    // is used. A line that doesn't parse is skipped.
    auto text = common::ReadFile(TL_SOURCE_DIR "/panel/internal/dbadmin/testdata/hostile-values.jsonl");
    EXPECT_TRUE(text);
    for (const std::string& line : common::SplitLines(text.value_or(""))) {
        auto row = common::ParseJson(line);
        if (row) names.push_back((*row)["value"]);
    }
    // Names whose "_" stands for any one character in a grant's pattern.
    for (std::string name : {"vic_im", "______", "_ictim", "victi_", "_", "v_c_i_m_"}) names.push_back(name);
    names.push_back(std::string(64, 'n'));  // the longest a database name can be
    return names;
}

TEST(MariaDB, ImportAccountOfAnyNameReachesOnlyItsOwnDatabase) {
    MakeVictim();
    TempFolder folder;
    // The first statement must work and the second must be refused, so one import shows both that
    // the account can use its own database and that it can't reach another.
    WriteFile(folder / "dump.sql", "CREATE TABLE mine (v INT);\nDROP TABLE victim.customers;\n");
    int imported_names = 0;
    for (const std::string& name : HostileNames()) {
        const std::string label = common::Quote(name.substr(0, 80));
        auto created = CreateDatabase(Root(), kPort, name);
        // Also run for names that CreateDatabase refused: the import has to refuse them by itself
        // and must not rely on the database's absence.
        auto imported = ImportDatabase(Root(), kPort, name, "dump.sql", folder / "dump.sql");
        ASSERT_FALSE(imported) << label;
        if (created) {
            ++imported_names;
            EXPECT_NE(imported.error().Message().find("ERROR 1142"), std::string::npos)
                << label << ": " << imported.error().Message();
            EXPECT_EQ(SQL("SHOW TABLES FROM `" + name + "`"), "mine\n") << label << ": the dump ran as its account";
            EXPECT_EQ(Locked(name), "1\n") << label;
        }
        ExpectVictimUntouched(label);
        // Turns the comparison round, as the server does with grants: the stored name is the
        // pattern. An unescaped "vic_im" would match victim, while "vic\_im" matches only itself.
        EXPECT_EQ(SQL("SELECT COUNT(*) FROM mysql.db WHERE 'victim' LIKE Db"), "0\n") << label << ": no grant covers victim";
        if (created) {
            ASSERT_TRUE(DropDatabase(Root(), kPort, name)) << label;
            EXPECT_EQ(SQL("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'tamberlode_db_" + name + "'"), "0\n")
                << label;
        }
    }
    // One name from the list, the six with underscores and the one of 64 letters make 8. Another
    // figure means that the name check has become looser or stricter.
    EXPECT_EQ(imported_names, 8) << "yes, the underscore names and the longest name";

    // A name whose grant pattern, its "_" escaped, would be longer than the
    // server takes is refused in words before any account is made.
    const std::string long_name = std::string(40, 'a') + std::string(24, '_');
    // 40 letters and 24 underscores make 64 characters, which is allowed for a database. Escaped,
    // each underscore takes two, so the pattern would have 40 + 48 = 88. Creating therefore works
    // and importing doesn't.
    ASSERT_TRUE(CreateDatabase(Root(), kPort, long_name));
    auto refused = ImportDatabase(Root(), kPort, long_name, "dump.sql", folder / "dump.sql");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "can't import into " + long_name + ": with each \"_\" escaped for its account's grant, the name is longer "
              "than MariaDB's 64 characters — use a shorter name or fewer underscores");
    EXPECT_EQ(SQL("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'tamberlode_db_" + long_name + "'"), "0\n");
    ASSERT_TRUE(DropDatabase(Root(), kPort, long_name));
    SQL("DROP DATABASE victim");
}

TEST(MariaDB, LargeCompressedImportStreamsWithoutATemporaryFile) {
    // 256 MiB of statements that store nothing, in a gzip file of a few hundred KiB.
    TempFolder folder;
    const std::string gz = folder / "big.sql.gz";
    {
        // The block closes the file before the import reads it. The writer is declared after the
        // descriptor and so is destroyed first, while its callback can still use the file.
        common::Descriptor file(::open(gz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(file.Get(), 0);
        internal::GzipWriter writer([&](std::string_view chunk) { return common::WriteAll(file.Get(), chunk); });
        // 4096 statements of a little over 64 KiB each make 256 MiB, and the repeated letter
        // compresses to almost nothing. Setting a variable stores nothing in the database, so its
        // files don't disturb the disk measurement.
        const std::string statement = "SET @v = '" + std::string(64 * 1024, 'x') + "';\n";
        for (int i = 0; i < 4096; ++i) ASSERT_TRUE(writer.Write(statement));
        ASSERT_TRUE(writer.Close());
    }
    const std::string temporary = folder / "tmp";
    ASSERT_TRUE(common::MkdirAll(temporary, 0700));
    // Sends temporary files that follow TMPDIR into the watched folder; /tmp is watched as well,
    // for code that ignores the variable.
    ScopedEnv tmpdir("TMPDIR", temporary);
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "big_gz"));

    // The used space of the file systems a temporary file could land on.
    auto used = [](const std::string& path) {
        struct statvfs info{};
        EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
        // Used blocks times the fragment size, the unit in which statvfs counts blocks. Measuring
        // the file system also catches a file that is already unlinked but still open, which a
        // folder listing would miss.
        return static_cast<int64_t>(info.f_blocks - info.f_bfree) * static_cast<int64_t>(info.f_frsize);
    };
    const int64_t before_tmp = used("/tmp"), before_folder = used(temporary);
    std::atomic<int64_t> growth = 0;
    std::atomic<bool> done = false;
    // Keeps the largest growth seen, looking every 5 ms, so a temporary file that is gone again
    // when the import returns still counts.
    std::thread watcher([&] {
        while (!done) {
            growth = std::max<int64_t>({growth.load(), used("/tmp") - before_tmp, used(temporary) - before_folder});
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::string self = std::to_string(::getpid());
    ResetPeak(self);
    const long before = StatusKiB(self, "VmRSS");
    auto imported = ImportDatabase(Root(), kPort, "big_gz", "big.sql.gz", gz);
    const long peak = StatusKiB(self, "VmHWM");
    done = true;
    watcher.join();
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_LT(growth.load(), 16 << 20) << "bytes written while the import ran";
    EXPECT_LT(peak - before, 16 * 1024) << "KiB over the resident size before the import";
    ASSERT_TRUE(DropDatabase(Root(), kPort, "big_gz"));
}

TEST(MariaDB, UploadThatBreaksOffEndsTheImportWithItsError) {
    // A gzip file cut in its middle: the client is stopped rather than given
    // an end, and the import fails with the upload's error.
    TempFolder folder;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += fmt::format("INSERT INTO t VALUES ({}, '{}');\n", i, std::string(100, 'v'));
    std::string compressed;
    // Collects the stream in memory so that it can be cut. It is closed properly first, which
    // makes the cut the one thing wrong with the upload.
    internal::GzipWriter writer([&](std::string_view chunk) -> common::Status {
        compressed.append(chunk);
        return {};
    });
    ASSERT_TRUE(writer.Write("CREATE TABLE t (id INT, v TEXT);\n" + text));
    ASSERT_TRUE(writer.Close());
    WriteFile(folder / "cut.sql.gz", compressed.substr(0, compressed.size() / 2));
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "cut_short"));
    auto imported = ImportDatabase(Root(), kPort, "cut_short", "cut.sql.gz", folder / "cut.sql.gz");
    ASSERT_FALSE(imported);
    // The error must be the one of the broken upload. If the client were simply given an end of
    // input, it would finish normally, and half a dump would pass for a complete import.
    EXPECT_TRUE(imported.error().Message().starts_with("reading upload: gzip: ")) << imported.error().Message();
    EXPECT_EQ(Locked("cut_short"), "1\n");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "cut_short"));
}

TEST(MariaDB, DumpOfCommentsLongerThanTheLookAheadHasNothingToImport) {
    TempFolder folder;
    // Filled with comment lines of 3 + 76 + 1 = 80 bytes up to three times the look-ahead, so that
    // the import can't tell from its first look that no statement follows.
    std::string comments;
    while (comments.size() < 3 * internal::FilteredDump::kLookLimit) comments += "-- " + std::string(76, 'c') + "\n";
    WriteFile(folder / "comments.sql", comments + "USE elsewhere;\n/* the end */\n");
    ASSERT_TRUE(CreateDatabase(Root(), kPort, "commented"));
    auto imported = ImportDatabase(Root(), kPort, "commented", "comments.sql", folder / "comments.sql");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().Message(),
              "the uploaded file had no SQL to import — it may be empty, or only contained CREATE DATABASE/USE statements");
    // The account exists and is locked even though nothing was imported, so this way out has to
    // lock it again too.
    EXPECT_EQ(Locked("commented"), "1\n");
    ASSERT_TRUE(DropDatabase(Root(), kPort, "commented"));
}

// Last: stops the shared server.
TEST(MariaDB, ServerThatIsNotRunningIsNotAcceptingConnections) {
    // A port where something accepts and hangs up at once (the server's
    // connection is lost during the handshake).
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(3307);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> done = false;
    // Accepts and closes at once. The wait of 50 ms per round lets the loop notice done even when
    // nobody connects.
    std::thread hang_up([&] {
        while (!done) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
    });
    auto lost = ListDatabases(Root(), 3307);
    auto lost_query = RunQuery("SELECT 1");  // port 3306 is still up: a control
    // The helper thread is ended and joined before the checks, since an ASSERT that returned with
    // it still running would end the process.
    done = true;
    hang_up.join();
    ::close(listener);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(common::Is(lost.error(), ErrNotAccepting)) << lost.error().Message();
    EXPECT_TRUE(lost_query) << lost_query.error().Message();

    ASSERT_TRUE(g_server->Stop());
    auto listed = ListDatabases(Root(), kPort);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(common::Is(listed.error(), ErrNotAccepting));
    // Ends after "200" on purpose: MariaDB's client uses 2002 and 2003 for a failed connection,
    // and either may appear.
    EXPECT_TRUE(listed.error().Message().starts_with(
        "listing databases: MariaDB isn't accepting connections yet\nERROR 200"))
        << listed.error().Message();
    const auto noop = [](std::string_view) -> common::Status { return {}; };
    TempFolder folder;
    WriteFile(folder / "dump.sql", "SELECT 1;\n");
    // Reduces a result of any type to its bare status, so that operations with different return
    // types fit into one array.
    auto status_of = [](const auto& result) -> common::Status {
        if (!result) return common::Fail(result.error());
        return {};
    };
    // One of each kind of operation, all run before the first is checked. The account set-up uses
    // port 3308 because for 3306 it is already done in this process and would succeed without
    // contacting a server.
    const common::Status failures[] = {
        status_of(DatabaseStats(Root(), kPort)),
        CreateDatabase(Root(), kPort, "x"),
        DropDatabase(Root(), kPort, "x"),
        ImportDatabase(Root(), kPort, "x", "dump.sql", folder / "dump.sql"),
        ExportDatabase(Root(), kPort, "x", "zip", noop),
        EnsureReadOnlyUser(Root(), 3308),  // the account set-up's client run
        status_of(RunQuery("SELECT 1")),  // the connection attempt (account set up already)
    };
    for (const common::Status& failure : failures) {
        ASSERT_FALSE(failure);
        EXPECT_TRUE(common::Is(failure.error(), ErrNotAccepting)) << failure.error().Message();
    }
}

}  // namespace
}  // namespace tamberlode::dbadmin
