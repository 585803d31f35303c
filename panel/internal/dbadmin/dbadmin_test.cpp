// The steps that need no server: names, client errors and output, uploads,
// the import filter, the export forms, the statement check and cell texts.
// The operations against a real server are in dbadmin_mariadb_test.cpp.
#include <sys/stat.h>

#include <archive.h>
#include <malloc.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "common/testing.hpp"
#include "common/text.hpp"
#include "dbadmin/compress.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/dump_filter.hpp"
#include "dbadmin/internal.hpp"

namespace tamberlode::dbadmin {
namespace {

using namespace common::testing;
using namespace internal;

// Bytes the heap hands out right now (small blocks and mapped ones).
size_t HeapInUse() {
    // The two figures don't overlap: uordblks covers what malloc carved from its arenas, hblkhd
    // the large blocks it mapped one by one. Leaving out hblkhd would make a table stored in big
    // blocks look almost free in RowTableCostsLittleMoreThanItsText.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A MariaDB root whose client and dump tool only record that they ran.
struct RecordingRoot {
    TempFolder folder;
    RecordingRoot() {
        for (const char* program : {"mariadb", "mariadb-dump"}) {
            // Both scripts append to the same file, so Ran() turns true as soon as either of them
            // starts, even once. The path sits in single quotes inside the script, so the folder's
            // path must not hold a single quote itself.
            WriteFile(folder / (std::string("bin/") + program), "#!/bin/sh\necho ran >> '" + (folder / "ran") + "'\n", 0755);
        }
    }
    std::string Root() const { return folder / ""; }
    bool Ran() const { return common::Exists(folder / "ran"); }
};

TEST(Names, OnlyLettersDigitsAndUnderscorePassAndNothingRunsForTheRest) {
    for (std::string_view good : {"shop", "Shop_2", "_", "0", "a_very_long_database_name_with_digits_123"}) {
        EXPECT_TRUE(validateDBName(good)) << good;
    }
    // One root serves the whole loop: a program started for any of the names leaves its mark in
    // the folder, and the single check at the end sees it.
    RecordingRoot root;
    // The explicit length 5 keeps the NUL and the x behind it. Built from the bare literal, the
    // string would end at the NUL and become "nul", which is a valid name. The accented and 0xff
    // entries show that letters means ASCII letters only.
    const std::string bad_names[] = {"",         "my-db",       "my db",        "a`b",   "a'b",        "a\"b",
                                     "x;DROP",   "../etc",      "a/b",          "a\nb",  "tab\t",      std::string("nul\0x", 5),
                                     "caf\xc3\xa9", "bad\xff",  "${HOME}",      "{x}",   "-e",         std::string(300, '-')};
    for (const std::string& bad : bad_names) {
        auto refused = validateDBName(bad);
        ASSERT_FALSE(refused) << common::Quote(bad);
        EXPECT_EQ(refused.error().Message(),
                  "database name " + common::Quote(bad) + " is invalid (letters, digits, underscore only)");
        EXPECT_FALSE(CreateDatabase(root.Root(), 3306, bad));
        EXPECT_FALSE(DropDatabase(root.Root(), 3306, bad));
        EXPECT_FALSE(ImportDatabase(root.Root(), 3306, bad, "dump.sql", root.folder / "missing.sql"));
        EXPECT_FALSE(ExportDatabase(root.Root(), 3306, bad, "sql", [](std::string_view) -> common::Status { return {}; }));
        // Query is left out for the empty name, which the tests also pass to it where no database
        // matters. SELECT 1 satisfies the read-only check, so the statement is not what gets
        // refused here.
        if (!bad.empty()) {
            EXPECT_FALSE(Query({}, root.Root(), 3306, "SELECT 1", bad, 0, {}, 0));
        }
    }
    EXPECT_FALSE(root.Ran()) << "no program runs for a refused name";
}

// MariaDB's own schemas in any letter case: one message, and nothing runs.
TEST(Names, SystemDatabasesAreRefusedByEveryOperation) {
    RecordingRoot root;
    for (std::string_view name : {"mysql", "MySQL", "sys", "SYS", "information_schema", "Performance_Schema"}) {
        // The message repeats the name as the caller typed it, so MySQL stays MySQL although the
        // comparison ignores letter case.
        const std::string message = std::string(name) + " is one of MariaDB's own system databases and can't be used here";
        EXPECT_TRUE(IsSystemDatabase(name)) << name;
        // missing.sql does not exist, so the shared message also fixes an order: the import has to
        // check the name before it opens the upload, or its result would speak of a missing file.
        const common::Status results[] = {
            CheckUserDatabase(name),
            CreateDatabase(root.Root(), 3306, name),
            DropDatabase(root.Root(), 3306, name),
            ImportDatabase(root.Root(), 3306, name, "dump.sql", root.folder / "missing.sql"),
            ExportDatabase(root.Root(), 3306, name, "sql", [](std::string_view) -> common::Status { return {}; }),
        };
        for (const common::Status& result : results) {
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error().Message(), message);
        }
    }
    // Near misses: a system name with something added or changed. A comparison by prefix would
    // refuse mysql2 and sys_, so whole names must be compared.
    for (std::string_view name : {"mysql2", "my_sql", "system", "sys_"}) {
        EXPECT_FALSE(IsSystemDatabase(name)) << name;
        EXPECT_TRUE(CheckUserDatabase(name)) << name;
    }
    EXPECT_FALSE(root.Ran()) << "no program runs for a system database";
}

TEST(Client, ConnectionArgumentsComeFirst) {
    // The numeric address matters: the client tools take the host name localhost as a request for
    // the Unix socket and would then ignore the port. The caller's arguments follow in their given
    // order.
    EXPECT_EQ(clientArgs(3306, {"-N", "-e", "SHOW DATABASES"}),
              (std::vector<std::string>{"-h", "127.0.0.1", "-P", "3306", "-u", "root", "-N", "-e", "SHOW DATABASES"}));
}

// clientError builds the message from the action, a reason and the client's trimmed output.
// WARNING lines and blank lines go first, then a statement echoed between two dashed lines. If
// what is left reports 2002, 2003, 2006 or 2013, the reason becomes ErrNotAccepting's text;
// otherwise it stays the exit status.
TEST(Client, ErrorsKeepTheDetailAndTellAServerThatIsNotAccepting) {
    const common::Error exit1("exit status 1");
    // The cases mark the limits of that search. 2013 inside an echoed statement is data and
    // doesn't count, because the fenced part is removed first. 20030 only begins like 2003, so the
    // whole number has to match. A fence that is not closed stays in the message, so no output
    // gets lost.
    struct Case {
        std::string output;
        std::string message;
        bool not_accepting;
    } cases[] = {
        {"ERROR 2002 (HY000): Can't connect to local server through socket '/x' (2)\n",
         "listing databases: MariaDB isn't accepting connections yet\nERROR 2002 (HY000): Can't connect to local "
         "server through socket '/x' (2)",
         true},
        {"  ERROR 2003 (HY000): Can't connect to server on '127.0.0.1' (111)  \r\n\n",
         "listing databases: MariaDB isn't accepting connections yet\nERROR 2003 (HY000): Can't connect to server on "
         "'127.0.0.1' (111)",
         true},
        {"ERROR 2006 (HY000) at line 1: Server has gone away\n",
         "listing databases: MariaDB isn't accepting connections yet\nERROR 2006 (HY000) at line 1: Server has gone away",
         true},
        {"ERROR 2013 (HY000): Lost connection\n",
         "listing databases: MariaDB isn't accepting connections yet\nERROR 2013 (HY000): Lost connection", true},
        {"WARNING: option deprecated\n\n  WARNING: another\n", "listing databases: exit status 1", false},
        {"", "listing databases: exit status 1", false},
        {"WARNING: x\nERROR 1008 (HY000) at line 1: Can't drop database 'nope'; database doesn't exist\n",
         "listing databases: exit status 1\nERROR 1008 (HY000) at line 1: Can't drop database 'nope'; database doesn't "
         "exist",
         false},
        {"mariadb-dump: Got error: 2002: \"Can't connect to server on '127.0.0.1' (115)\" when trying to connect\n",
         "listing databases: MariaDB isn't accepting connections yet\nmariadb-dump: Got error: 2002: \"Can't connect to "
         "server on '127.0.0.1' (115)\" when trying to connect",
         true},
        {"mariadb-dump: Error 2013: Lost connection to server during query when dumping table `t`\n",
         "listing databases: MariaDB isn't accepting connections yet\nmariadb-dump: Error 2013: Lost connection to server "
         "during query when dumping table `t`",
         true},
        {"--------------\nINSERT INTO t VALUES\n('ERROR 2013 inside the data')\n--------------\n\n"
         "ERROR 1064 (42000) at line 2: syntax\n",
         "listing databases: exit status 1\nERROR 1064 (42000) at line 2: syntax", false},
        {"--------------\nan unclosed fence\n", "listing databases: exit status 1\n--------------\nan unclosed fence",
         false},
        {"ERROR 20030 (HY000): not a connection error\n",
         "listing databases: exit status 1\nERROR 20030 (HY000): not a connection error", false},
    };
    for (const Case& c : cases) {
        // exit1 stands for what running the program reported. It shows up in the message only when
        // the output names no connection error; with empty output it is all the detail there is.
        common::Error error = clientError("listing databases", exit1, c.output);
        EXPECT_EQ(error.Message(), c.message) << c.output;
        EXPECT_EQ(common::Is(error, ErrNotAccepting), c.not_accepting) << c.output;
    }
}

TEST(Client, OutputOfListingAndSizes) {
    // Names are trimmed and blank lines dropped before sorting. Byte order puts Blog (B is 0x42)
    // ahead of alpha (a is 0x61), where an order that ignores case would put alpha first.
    EXPECT_EQ(parseDatabaseList("mysql\n  shop \ninformation_schema\n\nBlog\nperformance_schema\nsys\nalpha\n"),
              (std::vector<std::string>{"Blog", "alpha", "shop"}))
        << "byte order, system schemas left out";
    // A server holding only its own schemas gives an empty list, which is a normal answer and not
    // an error.
    EXPECT_TRUE(parseDatabaseList("information_schema\nmysql\nperformance_schema\nsys\n").empty());

    // A row counts only with exactly three fields split by tabs and with two numbers that parse to
    // their last character, so 12abc is refused and not read as 12. Rows that don't fit are
    // skipped without an error, and a carriage return at the line's end is tolerated. The mysql
    // row is well formed and goes because it is a system schema.
    auto stats = parseDatabaseStats(
        "table_schema\tCOUNT(*)\tbytes\n"  // a header: numbers do not parse
        "shop\t3\t49152\r\n"
        "mysql\t31\t2000000\n"
        "blog\t1\n"                        // two fields
        "wide\t1\t2\t3\n"                  // four fields
        "big\t2\t9000000000000\n"          // beyond 32 bits
        "odd\tx\t1\n"
        "neg\t1\t12abc\n");
    // 9000000000000 is far above 4294967295, so the byte count must be kept and parsed in 64 bits.
    EXPECT_EQ(stats, (std::map<std::string, Stats>{{"big", {2, 9000000000000}}, {"shop", {3, 49152}}}));
}

// A client that writes one name and then hangs, as one stuck on a server
// that stopped answering would: a stop ends the listing and the sizes at
// once with ErrStopped, never with the name seen so far; a stop raised
// before the call runs nothing.
TEST(Client, AStopEndsAHangingListingPromptly) {
    TempFolder folder;
    // Each start appends "ran" and a newline, 4 bytes, which is what the counting below divides
    // by. exec replaces the shell with sleep, so the process that was started is the one that
    // hangs; a sleep run as a child could outlive a killed shell and hold the output pipe open.
    WriteFile(folder / "bin/mariadb", "#!/bin/sh\necho ran >> '" + (folder / "ran") + "'\nprintf 'shop\\t1\\t2\\n'\nexec sleep 30\n", 0755);
    const std::string root = folder / "";
    using Clock = std::chrono::steady_clock;
    // The stop is raised once the client has started (its line is in "ran")
    // and hangs; the call must end well before the client's 30 s sleep would.
    auto stopped_within = [&](auto&& call, std::string_view action) {
        // This is the number of starts to wait for: one more than the file shows now. Before the
        // first call the file is missing, giving 0 / 4 + 1 = 1; before the second it holds 4
        // bytes, giving 4 / 4 + 1 = 2.
        const size_t runs = common::ReadFile(folder / "ran").value_or("").size() / 4 + 1;
        std::stop_source stop;
        std::atomic<bool> raised{false};
        Clock::time_point raised_at{};
        // The call blocks this thread, so a second one has to raise the stop. It waits for the new
        // line in "ran" first; a stop raised sooner could hit the call before its client exists
        // and would only test the case at the end of this test.
        std::jthread raise([&] {
            bool started = common::testing::WaitFor(
                [&] { return common::ReadFile(folder / "ran").value_or("").size() / 4 >= runs; }, std::chrono::seconds(60));
            // EXPECT and not ASSERT: the thread goes on to raise the stop even when the client was
            // not seen to start, so the call under test is still told to end.
            EXPECT_TRUE(started) << action << ": the client never started";
            // The time is taken before the stop is requested, so the measured span includes all of
            // the call's reaction. raised_at is a plain variable, and the test thread may read it
            // only after the join below.
            raised_at = Clock::now();
            raised = true;
            stop.request_stop();
        });
        auto result = call(stop.get_token());
        // Taken before the join, so waiting for the helper thread doesn't count against the call.
        const auto ended = Clock::now();
        // The join orders the helper's write of raised_at before the read below; without it the
        // two threads would race on that variable.
        raise.join();
        ASSERT_TRUE(raised);
        // 10 s lies well between a prompt end and the client's 30 s sleep, so a slow machine
        // passes but a call that waits for the client does not.
        EXPECT_LT(ended - raised_at, std::chrono::seconds(10)) << action << " did not end promptly after the stop";
        // An ASSERT in this lambda leaves only the lambda, so the second operation is still tried
        // after the first one fails.
        ASSERT_FALSE(result) << action << " gave an answer after the stop";
        EXPECT_TRUE(common::Is(result.error(), ErrStopped)) << result.error().Message();
        EXPECT_EQ(result.error().Message(), std::string(action) + ": stopped before it finished");
    };
    stopped_within([&](std::stop_token stop) { return ListDatabases(root, 3306, stop); }, "listing databases");
    stopped_within([&](std::stop_token stop) { return DatabaseStats(root, 3306, stop); }, "reading database sizes");
    // Exactly two lines for two calls: each operation starts its client once, and a stop does not
    // lead to another try.
    EXPECT_EQ(common::ReadFile(folder / "ran").value_or(""), "ran\nran\n");

    std::stop_source raised;
    // The token is already stopped when the call gets it, so the operation must look at it before
    // it starts the client. The unchanged two lines in "ran" prove that it does.
    raised.request_stop();
    auto listed = ListDatabases(root, 3306, raised.get_token());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(common::Is(listed.error(), ErrStopped));
    EXPECT_EQ(common::ReadFile(folder / "ran").value_or(""), "ran\nran\n") << "nothing starts after a stop";
}

// ---- Uploads and the import filter -------------------------------------------------

std::string ReadAll(UploadReader& reader) {
    std::string all;
    // The buffer is small on purpose: longer content needs many reads, so a reader has to keep its
    // place between calls. A count of 0 marks the end.
    char buffer[1000];
    while (true) {
        auto count = reader.Read(buffer, sizeof buffer);
        EXPECT_TRUE(count) << count.error().Message();
        // A failed read ends the loop too and returns what came before it. The expectation above
        // has already recorded the failure, and reading on could go round without end.
        if (!count || *count == 0) return all;
        all.append(buffer, *count);
    }
}

std::string Gzip(const TempFolder& folder, std::string_view content, std::string_view name) {
    // Each call overwrites the same plain file, which is fine because gzip has finished with it by
    // the time the function returns. The name goes into a shell command in single quotes, so it
    // must not contain one.
    WriteFile(folder / "plain", content);
    auto zipped = common::RunProcess({.argv = {"sh", "-c", "gzip -c '" + (folder / "plain") + "' > '" + (folder / name) + "'"}});
    EXPECT_TRUE(zipped && zipped->Success());
    return folder / name;
}

// A zip built by libarchive directly, entries in the given order.
std::string Zip(const TempFolder& folder, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = folder / name;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& [entry_name, content] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, entry_name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size has to be set before the header is written, as libarchive takes the entry's
        // length from there.
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory. With no entries this still leaves a well-formed
    // archive, which BrokenUploadsFailWithTheirPhrase needs for its empty case.
    archive_write_close(writer);
    archive_write_free(writer);
    return path;
}

TEST(Uploads, FormIsChosenByTheNameInAnyLetterCase) {
    TempFolder folder;
    const std::string sql = "INSERT INTO t VALUES (1);\n";
    WriteFile(folder / "plain.sql", sql);
    // The file on disk is called upload.bin while the upload is called dump.sql.gz: the form has
    // to come from the name the user gave, not from the path.
    const std::string gz = Gzip(folder, sql, "upload.bin");
    const std::string zip = Zip(folder, "upload.zip", {{"dump.sql", sql}});

    // dump.txt stands for any other ending: such a file is read as plain SQL and not refused.
    struct Case {
        std::string name, path;
    } cases[] = {{"dump.sql", folder / "plain.sql"}, {"DUMP.SQL.GZ", gz}, {"dump.sql.gz", gz},
                 {"Dump.Zip", zip},                  {"dump.txt", folder / "plain.sql"}};
    for (const Case& c : cases) {
        auto reader = decompressUpload(c.name, c.path);
        ASSERT_TRUE(reader) << c.name << ": " << reader.error().Message();
        EXPECT_EQ(ReadAll(**reader), sql) << c.name;
    }
    // A gzip file of several members reads as their concatenation, as gzip -d does.
    const std::string first = Gzip(folder, "SELECT 1;\n", "a.gz");
    const std::string second = Gzip(folder, "SELECT 2;\n", "b.gz");
    // Two complete gzip members back to back. A reader that stops at the first end marker would
    // return SELECT 1 alone and silently lose the rest of the dump.
    WriteFile(folder / "joined.gz", common::ReadFile(first).value() + common::ReadFile(second).value());
    auto joined = decompressUpload("joined.gz", folder / "joined.gz");
    ASSERT_TRUE(joined);
    EXPECT_EQ(ReadAll(**joined), "SELECT 1;\nSELECT 2;\n");
    // A large upload streams through in pieces.
    std::string large;
    // This comes to about 6 MB of text, which ReadAll takes in steps of at most 1000 bytes, so the
    // reader crosses its own buffer borders many times.
    for (int i = 0; i < 200000; ++i) large += fmt::format("INSERT INTO t VALUES ({});\n", i);
    auto big = decompressUpload("big.sql.gz", Gzip(folder, large, "big.sql.gz"));
    ASSERT_TRUE(big);
    EXPECT_EQ(ReadAll(**big), large);
}

TEST(Uploads, ZipTakesTheFirstSqlEntryElseTheFirstEntry) {
    TempFolder folder;
    auto read_zip = [&](const std::string& path) {
        auto reader = decompressUpload("upload.zip", path);
        EXPECT_TRUE(reader) << reader.error().Message();
        // An upload that can't be opened yields an empty text, so the comparison fails as well and
        // the error result is not dereferenced.
        return reader ? ReadAll(**reader) : "";
    };
    // README.txt comes first but has no .sql ending. data/Dump.SQL wins although it lies in a
    // folder and is in capitals, and b.sql loses because it comes later.
    EXPECT_EQ(read_zip(Zip(folder, "a.zip", {{"README.txt", "read me"}, {"data/Dump.SQL", "SQL"}, {"b.sql", "B"}})), "SQL");
    EXPECT_EQ(read_zip(Zip(folder, "b.zip", {{"notes.txt", "only text"}, {"more.txt", "more"}})), "only text");
}

TEST(Uploads, BrokenUploadsFailWithTheirPhrase) {
    TempFolder folder;
    WriteFile(folder / "text", "SELECT 1;\n");
    WriteFile(folder / "empty", "");
    // These two bytes are the gzip signature with the rest of the header missing. That is why the
    // phrase is "unexpected EOF" here, while a file without any bytes gives plain "EOF".
    WriteFile(folder / "short", "\x1f\x8b");
    const std::string zero_entries = Zip(folder, "none.zip", {});
    struct Case {
        std::string name, path, message_start;
    } cases[] = {
        {"dump.sql.gz", folder / "text", "reading gzip upload: gzip: invalid header"},
        {"dump.sql.gz", folder / "empty", "reading gzip upload: EOF"},
        {"dump.sql.gz", folder / "short", "reading gzip upload: unexpected EOF"},
        {"dump.zip", folder / "text", "reading zip upload: "},
        {"dump.zip", zero_entries, "zip archive is empty"},
        {"dump.sql", folder / "missing", "open " + (folder / "missing") + ": No such file or directory"},
        {"dump.zip", folder / "missing", "open " + (folder / "missing") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        auto reader = decompressUpload(c.name, c.path);
        ASSERT_FALSE(reader) << c.name << " " << c.path;
        // Only the start is compared, because for a broken zip the words after the prefix come
        // from the library.
        EXPECT_TRUE(reader.error().Message().starts_with(c.message_start)) << reader.error().Message();
    }
    // A gzip stream cut short fails while it is read.
    std::string whole = common::ReadFile(Gzip(folder, std::string(100000, 'x'), "cut.gz")).value();
    // The first half still has its whole header, so opening succeeds and the damage shows only
    // when the data runs out. Import code must therefore expect an error in the middle of a dump,
    // after part of it has been handed on.
    WriteFile(folder / "cut.gz", whole.substr(0, whole.size() / 2));
    auto cut = decompressUpload("cut.gz", folder / "cut.gz");
    ASSERT_TRUE(cut);
    FilteredDump filtered(**cut, "");
    std::string written;
    auto fed = filtered.WriteTo([&](std::string_view piece) -> common::Status {
        written.append(piece);
        return {};
    });
    ASSERT_FALSE(fed);
    // FilteredDump puts "reading upload: " before errors of its reader. Errors of the output
    // function pass unchanged, as StreamsTheFilteredDumpInBoundedPieces shows, so the two sides
    // can be told apart.
    EXPECT_TRUE(fed.error().Message().starts_with("reading upload: gzip: ")) << fed.error().Message();
}

// What is left in a temporary folder after an import.
std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename());
    return found;
}

// The dump through the filter, handed over in pieces of the given size.
std::string Filtered(std::string_view dump, size_t piece, int64_t* statement_bytes = nullptr,
                     const std::string& definer = "") {
    DumpFilter filter(definer);
    std::string out;
    // The filter carries its state from one piece to the next. piece must not be 0, or the loop
    // would stand still.
    for (size_t at = 0; at < dump.size(); at += piece) filter.Feed(dump.substr(at, piece), out);
    // Finish gives out what the filter still holds back while it decides about a statement.
    // Without it, text at the end of a dump could be missing, and the byte count read below could
    // be short.
    filter.Finish(out);
    if (statement_bytes) *statement_bytes = filter.StatementBytes();
    return out;
}

// A dropped statement takes its delimiter with it, but the blanks and line ends around it stay:
// "SELECT 1; USE mysql; SELECT 2;" keeps both blanks and becomes "SELECT 1;  SELECT 2;". Only a
// USE that ends with its line, having no delimiter, takes the line end along.
TEST(ImportFilter, LeavesOutOnlyWholeStatementsThatSwitchDatabases) {
    const std::string long_text(200000, 'v');
    // The comment alone is longer than the filter's limit for a statement's head. CREATE and
    // DATABASE are therefore too far apart to be judged together, and the statement must pass
    // unchanged instead of being held without bound.
    const std::string long_comment = "/*" + std::string(DumpFilter::kHeadLimit + 10, 'c') + "*/";
    struct Case {
        std::string name, dump, kept;
    } cases[] = {
        // What the dump tool writes for several databases.
        {"dump tool's switch",
         "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n\n"
         "USE `shop`;\nCREATE TABLE t (v TEXT);\n",
         "\n\n\nCREATE TABLE t (v TEXT);\n"},
        {"its drop of the database", "/*!40000 DROP DATABASE IF EXISTS `shop`*/;\nSELECT 1;\n", "\nSELECT 1;\n"},
        {"any case and spacing", "  create   schema IF not EXISTS `a b`;\r\n\tuse\tshop ;\r\nDrop Database x;",
         "  \r\n\t\r\n"},
        {"the client's USE ends with its line", "use shop\nSELECT 1;\n  USE shop -- go there\nSELECT 2;\n",
         "SELECT 1;\n  SELECT 2;\n"},
        {"several statements on a line", "SELECT 1; USE mysql; SELECT 2;CREATE DATABASE x;SELECT 3;\n",
         "SELECT 1;  SELECT 2;SELECT 3;\n"},
        {"executable comments are SQL", "/*!40101 SET NAMES utf8mb4 */;\n/*!USE other*/;\n/*M!100101 USE other */;\n",
         "/*!40101 SET NAMES utf8mb4 */;\n\n\n"},
        {"last statement without its delimiter", "SELECT 1;\nUSE x", "SELECT 1;\n"},
        // Where a statement starts, the client takes -- for a comment
        // whatever follows; inside one, only before a blank.
        {"-- at a statement's start", "--x\nUSE a;\nSELECT 1; --y\n  --z\nUSE b;\nSELECT 2\n--w\nUSE c;\n",
         "--x\n\nSELECT 1; --y\n  --z\n\nSELECT 2\n--w\nUSE c;\n"},
        // -- before another control byte is a comment to the server only:
        // the client still ends the statement at its delimiter, and the
        // server does not read the words after it.
        {"-- before a control byte",
         "SELECT 1 --\x01; USE a;\nUSE b --\x02 c;\nCREATE --\x01 x\nDATABASE y;\nDROP --\x01 z;\n"
         "USE d --\x01 'e\n;' ;\nSELECT 2;\n",
         "SELECT 1 --\x01; \n\n\nDROP --\x01 z;\nUSE d --\x01 'e\n;' ;\nSELECT 2;\n"},
        {"-- before DEL", "USE a --\x7f b;\nCREATE --\x7f x\nDATABASE y;\nSELECT 1 --\x7f; USE c;\n", "\n\nSELECT 1 --\x7f; \n"},

        // Text that only looks like those statements stays, byte for byte.
        {"in quotes",
         "INSERT INTO t VALUES ('Steps:\nUse a ladder;\nDone'), ('it''s\nUSE x;\n'), ('back\\'slash\nUSE x;\n'),\n"
         "(\"say \\\"hi\\\"\nUSE x;\nCREATE DATABASE y;\n\"), ('\\\\');\nCREATE TABLE `odd``\nUSE x;\n` (v INT);\n",
         ""},
        {"in comments", "/* USE x; */ SELECT 1;\n-- USE y;\n# CREATE DATABASE z;\nSELECT 2 /* ; USE q; */, 3;\n"
                        "INSERT INTO t VALUES (1) -- first; USE x;\n, (2);\n",
         ""},
        // Inside a comment the client reads /* as a pair, so /*/ ends nothing.
        {"/*/ inside a comment", "SELECT 1 /* a /*/ , 2; USE x; */ , 3;\nUSE y;\n", "SELECT 1 /* a /*/ , 2; USE x; */ , 3;\n\n"},
        {"look-alike words",
         "CREATE TABLE `database` (v INT);\nSELECT 1 AS use_;\nUSER_VARIABLE;\nCREATE TABLE database_list (v INT);\n"
         "USEFUL x;\nDROP TABLE schema1;\n",
         ""},
        {"not a statement of that form",
         "USE a b;\nUSE `a`.`b`;\nSELECT 1; use imp\nINSERT INTO t VALUES (1);\nCREATE DATABASE x\nINSERT INTO t VALUES (2);\n",
         ""},
        {"DELIMITER only where the client reads it", "SELECT 1; DELIMITER //\nUSE x;\n", ""},
        {"an executable comment's version ends at the delimiter", "/*!40;000 DROP DATABASE x*/;\nSELECT 1;\n", ""},
        {"an executable comment's version ends at a blank", "/*M!1\n00101 USE other */;\nSELECT 1;\n", ""},
        // The server takes five digits after the marker as the version, and a
        // sixth if there is one; fewer are the comment's content, so 03 USE x
        // is no USE, nor is 2 USE z after a six-digit version.
        {"an executable comment's version is five or six digits",
         "/*!03 */ USE x;\n/*!40101 */ USE y;\n/*!0000012 USE z */;\n/*!100000 USE z */;\n/*M!4010 DROP DATABASE y*/;\n",
         "/*!03 */ USE x;\n\n/*!0000012 USE z */;\n\n/*M!4010 DROP DATABASE y*/;\n"},
        // The client sends the statement ended inside the comment on its
        // own: the server reads */ USE x as it stands, no USE.
        {"a delimiter inside an executable comment closes it", "/*!40101 SET @a = 1; */ USE x;\nSELECT 1;\n", ""},
        // The client ends an executable comment at the * of its */ and reads
        // the / afresh: */* opens a comment, and what it holds is no
        // statement (nor is */ USE y one to the server, which gets a *).
        {"*/* ends an executable comment and opens another",
         "SELECT 1 /*!40101 + 2*/*;\nUSE x;\n*/;\nCREATE --\x01 /*!40101 */*;\nUSE x;*/;\n/*!40101 */*c*/ USE y;\n"
         "SELECT 3;\n",
         ""},
        {"a long statement streams through", "INSERT INTO t VALUES ('" + long_text + "');\nUSE x;\n",
         "INSERT INTO t VALUES ('" + long_text + "');\n\n"},
        {"words decided too late are kept", "CREATE " + long_comment + " DATABASE x;\n", ""},

        // A procedure with its own delimiter.
        {"procedure",
         "DELIMITER ;;\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 'USE x;;';\n  INSERT INTO t VALUES (1);\nEND ;;\n"
         "DELIMITER ;\nUSE y;\nSELECT 1;\n",
         "DELIMITER ;;\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 'USE x;;';\n  INSERT INTO t VALUES (1);\nEND ;;\n"
         "DELIMITER ;\n\nSELECT 1;\n"},
        {"switches under another delimiter", "DELIMITER //\nUSE x//\nCREATE DATABASE y//\nSELECT 1//\ndelimiter '$$'\nUSE z$$\n",
         "DELIMITER //\n\n\nSELECT 1//\ndelimiter '$$'\n\n"},
    };
    for (const Case& c : cases) {
        // An empty expectation: the dump stays as it is.
        const std::string& kept = c.kept.empty() ? c.dump : c.kept;
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.dump.size()}) {
            EXPECT_EQ(Filtered(c.dump, piece), kept) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(ImportFilter, CountsOnlyTheStatementsKept) {
    // Starting at -1 tells a count of 0 apart from a value that was not written at all.
    int64_t bytes = -1;
    // Comments, blank lines, DELIMITER lines and dropped switches all count as nothing, even
    // though some of them stay in the output. Dumps of this kind are what ImportDatabase refuses
    // as having no SQL.
    Filtered("-- a dump\nCREATE DATABASE x;\n\nUSE x;\n/* nothing */\nDELIMITER ;;\n", 4, &bytes);
    EXPECT_EQ(bytes, 0);
    Filtered("USE x;\nSELECT 1;\n", 4, &bytes);
    // "SELECT 1;" is 9 bytes: the delimiter counts, the line end after it does not.
    EXPECT_EQ(bytes, 9);
}

// MariaDB asks for a global privilege before an account may name another one as DEFINER, and the
// import account has rights on one database only. The filter therefore replaces the clause in
// CREATE and ALTER statements, but only where it stands before the object's own keyword; later
// text with the same word belongs to the body.
TEST(ImportFilter, DefinersNameTheImportAccount) {
    const std::string account = "`tamberlode_db_shop`@`127.0.0.1`";
    // The whole clause is replaced, not just the account: "definer = 'admin'@'%'" comes out in
    // this one spelling, with the blanks around the equals sign gone.
    const std::string rewritten = "DEFINER=" + account;
    struct Case {
        std::string name, dump, kept;
    } cases[] = {
        // What the dump tool writes.
        {"trigger", "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON a "
                    "FOR EACH ROW SET NEW.v = 1 */;;\n",
         "/*!50003 CREATE*/ /*!50017 " + rewritten + "*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.v = 1 */;;\n"},
        {"view", "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
                 "/*!50001 VIEW `v` AS select 1 AS `one` */;\n",
         "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 " + rewritten + " SQL SECURITY DEFINER */\n"
         "/*!50001 VIEW `v` AS select 1 AS `one` */;\n"},
        {"procedure", "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nBEGIN SELECT 1; END ;;\n",
         "CREATE " + rewritten + " PROCEDURE `p`()\nBEGIN SELECT 1; END ;;\n"},
        {"event", "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1 */ ;;\n",
         "/*!50106 CREATE*/ /*!50117 " + rewritten + "*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1 */ ;;\n"},
        // Written by hand, any way the server reads it.
        {"quotes, case and spacing", "create or replace definer = 'admin'@'%' sql security invoker view v as select 1;\n",
         "create or replace " + rewritten + " sql security invoker view v as select 1;\n"},
        {"bare names", "CREATE DEFINER=root@localhost FUNCTION f() RETURNS INT RETURN 1;\n",
         "CREATE " + rewritten + " FUNCTION f() RETURNS INT RETURN 1;\n"},
        {"current user", "CREATE DEFINER = CURRENT_USER() TRIGGER t AFTER INSERT ON a FOR EACH ROW SET @x = 1;\n"
                         "ALTER DEFINER=CURRENT_USER VIEW v AS SELECT 2;\n",
         "CREATE " + rewritten + " TRIGGER t AFTER INSERT ON a FOR EACH ROW SET @x = 1;\nALTER " + rewritten +
             " VIEW v AS SELECT 2;\n"},
        {"a role", "CREATE DEFINER=`admin_role` PROCEDURE p() SELECT 1;\n", "CREATE " + rewritten + " PROCEDURE p() SELECT 1;\n"},
        {"quotes inside the name", "CREATE DEFINER='a''b\\'c'@'h' VIEW v AS SELECT 1;\n",
         "CREATE " + rewritten + " VIEW v AS SELECT 1;\n"},

        // Anything else that says DEFINER stays as it is.
        {"after the object's keyword", "CREATE PROCEDURE p() BEGIN UPDATE t SET definer = 'root'@'x'; END;\n", ""},
        {"in data", "INSERT INTO t (definer) VALUES ('DEFINER=`root`@`localhost`');\nUPDATE t SET definer = 'x';\n", ""},
        {"in a table", "CREATE TABLE t (definer VARCHAR(10) DEFAULT 'DEFINER=root');\n", ""},
        {"in a comment", "CREATE /* DEFINER=root@localhost */ VIEW v AS SELECT 1;\n"
                         "CREATE /* a /*/ DEFINER=root@localhost */ VIEW w AS SELECT 1;\n", ""},
        {"not a statement that defines", "SELECT 1 AS definer; DROP TRIGGER /*!50017 DEFINER=`root`@`h` */ t;\n", ""},
    };
    for (const Case& c : cases) {
        const std::string& kept = c.kept.empty() ? c.dump : c.kept;
        for (size_t piece : {size_t{1}, size_t{3}, c.dump.size()}) {
            EXPECT_EQ(Filtered(c.dump, piece, nullptr, account), kept) << c.name << ", pieces of " << piece;
        }
        // An empty account turns the rewriting off. The dumps in this table hold no USE or CREATE
        // DATABASE, so the filter then has to return them byte for byte.
        EXPECT_EQ(Filtered(c.dump, 5), c.dump) << c.name << ": without an account nothing changes";
    }
}

TEST(ImportFilter, StreamsTheFilteredDumpInBoundedPieces) {
    TempFolder folder;
    std::string dump = "-- leading comment\nUSE other;\n";
    // This makes about 1.7 MB between a switch at the start and another at the end, so both ends
    // of the stream have something to drop.
    for (int i = 0; i < 20000; ++i) dump += fmt::format("INSERT INTO t VALUES ({}, '{}');\n", i, std::string(50, 'x'));
    dump += "CREATE DATABASE x;\n";
    // The expected text comes from DumpFilter alone, so the comparison shows that FilteredDump
    // neither loses nor repeats anything around it.
    const std::string expected = Filtered(dump, 4096);
    for (auto [name, path] : {std::pair<std::string, std::string>{"dump.sql", folder / "dump.sql"},
                              {"dump.sql.gz", Gzip(folder, dump, "dump.sql.gz")}}) {
        WriteFile(folder / "dump.sql", dump);
        auto reader = decompressUpload(name, path);
        ASSERT_TRUE(reader);
        FilteredDump filtered(**reader, "");
        // HasStatements has to read ahead, past the comment and the dropped USE, to find the first
        // INSERT. WriteTo must then give out what was read ahead as well, or the start of the dump
        // would be missing from the comparison below.
        auto has = filtered.HasStatements();
        ASSERT_TRUE(has && *has) << name;
        std::string written;
        size_t largest = 0;
        ASSERT_TRUE(filtered.WriteTo([&](std::string_view piece) -> common::Status {
            written.append(piece);
            largest = std::max(largest, piece.size());
            return {};
        }));
        EXPECT_EQ(written, expected) << name;
        // The bound has no part that grows with the dump: what was looked at in advance, one
        // statement head held back, and 64 KiB. A change that collects the whole dump before
        // writing would break it for large uploads.
        EXPECT_LE(largest, FilteredDump::kLookLimit + DumpFilter::kHeadLimit + 64 * 1024) << name;
    }
    // A failing output stops the stream with its own error.
    WriteFile(folder / "dump.sql", dump);
    auto reader = decompressUpload("dump.sql", folder / "dump.sql");
    ASSERT_TRUE(reader);
    // Here WriteTo runs without HasStatements before it; asking first is not required.
    FilteredDump filtered(**reader, "");
    int calls = 0;
    auto refused = filtered.WriteTo([&](std::string_view) -> common::Status {
        ++calls;
        return common::Fail(common::Error("write: Broken pipe"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "write: Broken pipe");
    // After the first refusal the output function must not be called again, as its target is
    // already gone.
    EXPECT_EQ(calls, 1);
}

// In GRANT the database name is a pattern in which an underscore matches any one character.
// Unescaped, a grant on a_b would also cover a database axb, so each underscore gets a backslash.
// The account and definer names are no patterns and keep the plain name.
TEST(ImportAccount, GrantsOneDatabaseByItsEscapedName) {
    struct Case {
        std::string name, pattern;
    } cases[] = {{"shop", "shop"}, {"a_b", "a\\_b"}, {"_", "\\_"}, {"__x__", "\\_\\_x\\_\\_"}, {"Shop_2", "Shop\\_2"}};
    for (const Case& c : cases) {
        EXPECT_EQ(grantPattern(c.name), c.pattern) << c.name;
        EXPECT_EQ(importAccount(c.name), "'tamberlode_db_" + c.name + "'@'127.0.0.1'");
        EXPECT_EQ(importDefiner(c.name), "`tamberlode_db_" + c.name + "`@`127.0.0.1`");
        const std::string opened = openImportAccountSQL(c.name, "pw0123");
        const std::string account = importAccount(c.name);
        // The order matters. The account is created locked, loses any rights it kept from an
        // earlier run, gets the one database, and only then receives a password and is unlocked.
        // Unlocking sooner would open it while old rights might still apply.
        EXPECT_EQ(opened, "CREATE USER IF NOT EXISTS " + account + " ACCOUNT LOCK;\n"
                          "REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + account + ";\n"
                          "GRANT ALL PRIVILEGES ON `" + c.pattern + "`.* TO " + account + ";\n"
                          "ALTER USER " + account + " IDENTIFIED BY 'pw0123' ACCOUNT UNLOCK;\n");
        // Closing replaces the password and locks the account but does not drop it: imported
        // views, triggers and routines name it as their DEFINER and need it to exist.
        EXPECT_EQ(closeImportAccountSQL(c.name, "pw4567"), "ALTER USER " + account + " IDENTIFIED BY 'pw4567' ACCOUNT LOCK;\n");
    }
}

TEST(ImportAccount, OptionFileIsPrivateAndGoesWithItsValue) {
    TempFolder folder;
    // Pointing TMPDIR into the test's own folder makes it possible to check where the file is
    // created and that nothing stays behind.
    ScopedEnv temporary("TMPDIR", folder.path());
    std::string path;
    {
        auto options = writeAccountOptionFile("tamberlode_db_shop", "secret0123");
        ASSERT_TRUE(options) << options.error().Message();
        path = options->Path();
        EXPECT_EQ(common::ReadFile(path).value(), "[client]\nuser=tamberlode_db_shop\npassword=secret0123\n");
        struct stat file_info{}, folder_info{};
        ASSERT_EQ(::stat(path.c_str(), &file_info), 0);
        ASSERT_EQ(::stat(common::path::Dir(path).c_str(), &folder_info), 0);
        // The mask keeps the permission bits together with setuid, setgid and sticky and drops the
        // file type, which would otherwise make the comparison fail. The file holds a password, so
        // neither the group nor others may read it.
        EXPECT_EQ(file_info.st_mode & 07777, 0600u);
        EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
        // Two steps up from the file lead to TMPDIR: the file lies in a folder of its own, and
        // that folder has to be removed along with it.
        EXPECT_EQ(common::path::Dir(common::path::Dir(path)), folder.path());
    }
    EXPECT_FALSE(common::Exists(path));
    EXPECT_TRUE(Leftovers(folder.path()).empty()) << "the folder goes too";
}

TEST(ImportFilter, NothingToImportIsAnErrorBeforeTheClientStarts) {
    RecordingRoot root;
    ScopedEnv temporary("TMPDIR", root.folder.path());
    WriteFile(root.folder / "empty.sql", "");
    // Three switches in different letter case, the last one without a line end: the filter has to
    // reach the end of the file before it can tell that nothing remains.
    WriteFile(root.folder / "only.sql", "CREATE DATABASE x;\nuse x;\n   USE y;");
    WriteFile(root.folder / "comments.sql", "-- MariaDB dump\n/* nothing else */\n");
    const std::string gz = Gzip(root.folder, "USE x;\n", "only.sql.gz");
    // Each file has nothing to run for a different reason: no bytes, only switches, only comments,
    // and switches that appear only after unpacking.
    for (auto [name, path] : {std::pair<std::string, std::string>{"empty.sql", root.folder / "empty.sql"},
                              {"only.sql", root.folder / "only.sql"},
                              {"comments.sql", root.folder / "comments.sql"},
                              {"only.sql.gz", gz}}) {
        auto imported = ImportDatabase(root.Root(), 3306, "shop", name, path);
        ASSERT_FALSE(imported) << name;
        EXPECT_EQ(imported.error().Message(),
                  "the uploaded file had no SQL to import — it may be empty, or only contained CREATE DATABASE/USE "
                  "statements");
    }
    // The check for statements has to come before the client starts; otherwise a run with empty
    // input would end well and look like a successful import.
    EXPECT_FALSE(root.Ran());
}

// ---- Export forms --------------------------------------------------------------------

TEST(ExportForms, GzipAndZipReadBackWithOtherTools) {
    TempFolder folder;
    std::string content;
    for (int i = 0; i < 50000; ++i) content += fmt::format("INSERT INTO t VALUES ({}, 'caf\xc3\xa9');\n", i);

    std::string gz;
    {
        GzipWriter gzip([&](std::string_view chunk) -> common::Status {
            gz.append(chunk);
            return {};
        });
        // 7000 is no multiple of the line length, so the writes cut through lines. substr shortens
        // the last piece by itself.
        for (size_t at = 0; at < content.size(); at += 7000) ASSERT_TRUE(gzip.Write(std::string_view(content).substr(at, 7000)));
        // Close writes the data still held by the compressor and the gzip trailer. Without it gzip
        // -dc would report an early end of the file.
        ASSERT_TRUE(gzip.Close());
    }
    WriteFile(folder / "out.sql.gz", gz);
    auto unzipped = common::RunProcess({.argv = {"gzip", "-dc", folder / "out.sql.gz"}});
    ASSERT_TRUE(unzipped && unzipped->Success());
    EXPECT_EQ(unzipped->output, content);

    std::string zip;
    {
        ZipWriter writer([&](std::string_view chunk) -> common::Status {
            zip.append(chunk);
            return {};
        });
        // Begin opens the entry under the name seen in the archive, so it has to come before the
        // first Write. Close then completes the archive with its directory.
        ASSERT_TRUE(writer.Begin("shop.sql"));
        for (size_t at = 0; at < content.size(); at += 7000) ASSERT_TRUE(writer.Write(std::string_view(content).substr(at, 7000)));
        ASSERT_TRUE(writer.Close());
    }
    WriteFile(folder / "out.zip", zip);
    auto listed = common::RunProcess({.argv = {"busybox", "unzip", "-l", folder / "out.zip"}});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->output.find("shop.sql"), std::string::npos) << listed->output << listed->error_output;
    // The zip also goes back through the upload reader, so an exported database can be imported
    // again in the same form.
    auto reader = decompressUpload("out.zip", folder / "out.zip");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadAll(**reader), content);
}

TEST(ExportForms, AFailingWriterStopsTheExport) {
    RecordingRoot root;
    // The source doesn't end by itself, so only the writer's failure can finish the export. Random
    // bytes barely compress, so the gz and zip forms keep calling the writer as well and reach the
    // failing call.
    WriteFile(root.folder / "bin/mariadb-dump", "#!/bin/sh\nexec cat /dev/urandom\n", 0755);
    for (std::string format : {"sql", "gz", "zip"}) {
        size_t calls = 0;
        auto exported = ExportDatabase(root.Root(), 3306, "shop", format, [&](std::string_view) -> common::Status {
            // Three calls succeed first, so the failure comes in the middle of the stream and not
            // at the opening bytes of the gz or zip form.
            if (++calls > 3) return common::Fail(common::Error("no space left on device"));
            return {};
        });
        ASSERT_FALSE(exported) << format;
        // The writer's own error must win. The dump tool also ends abnormally once nobody takes
        // its output, and that exit would hide the real cause from the user.
        EXPECT_EQ(exported.error().Message(), "exporting shop: no space left on device") << format;
    }
}

// ---- Queries --------------------------------------------------------------------------

TEST(ReadOnlyCheck, StatementsThatMayRun) {
    // The check skips comments, blanks and opening brackets up to the first word, and a word ends
    // at any byte that can't belong to it. After the statement only semicolons, blanks and
    // comments may follow. A backslash escapes inside quotes but not inside backquotes, so `odd\`
    // is closed. The \xa0 literal is split because the 1 would otherwise be read as part of the
    // hex escape.
    for (std::string_view statement : {
             "select 1",
             "SELECT 1;",
             "SELECT 1; -- trailing comment",
             "SELECT 1;;  /* c */ ; # more\n",
             "(SELECT 1) UNION (SELECT 2)",
             "((SELECT 1))",
             "SELECT ';' AS semicolon",
             "SELECT 'it''s'",
             "SELECT 'it\\'s'",
             "SELECT \"a\"\"b\"",
             "SELECT `odd\\`",
             "SELECT `a``b` FROM t",
             "/* leading */ SELECT 1",
             "-- leading\nSELECT 1",
             "--\nSELECT 1",
             "# leading\nSELECT 1",
             "  \n\tSHOW TABLES  \n",
             "DESCRIBE t",
             "desc t",
             "EXPLAIN SELECT 1",
             "WITH x AS (SELECT 1) SELECT * FROM x",
             "SELECT/* c */1",
             "SELECT\xa0" "1",
         }) {
        // gtest evaluates the streamed message only after a failure, so error() is not asked of a
        // successful check.
        EXPECT_TRUE(CheckReadOnlySQL(statement)) << statement << ": " << CheckReadOnlySQL(statement).error().Message();
    }
}

TEST(ReadOnlyCheck, StatementsThatAreRefused) {
    const std::string single = "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run";
    // Unclosed quotes, unclosed comments and executable comments are reported even after a first
    // complete statement: "SELECT 1; 'abc" names the quote, not the second statement. In the two
    // cases with -- and a control character, treating the quote after it as text would hide ";
    // DELETE FROM t" inside a string that closes at the very end.
    struct Case {
        std::string statement, message;
    } cases[] = {
        {"", "the query is empty"},
        {" \n\t ", "the query is empty"},
        {"SELECT 1; SELECT 2", single},
        {"SELECT 1;'x'", single},
        {"SELECT 1; `t`", single},
        {"1", single},
        {"123 SELECT", single},
        {"UPDATE t SET a = 1", single},
        {"INSERT INTO t VALUES (1)", single},
        {"DELETE FROM t", single},
        {"SET @a = 1", single},
        {"CALL p()", single},
        {"GRANT ALL ON *.* TO x", single},
        {"CREATE TABLE t (a INT)", single},
        {"SELECTX 1", single},
        {"SEL-ECT 1", single},
        {"'SELECT' 1", single},
        {"SELECT 1; DROP TABLE t", single},
        {"SELECT 1;\nDELETE FROM t", single},
        // "--" and a control character start a comment for the server too.
        {"SELECT 1 --\x01'\n; DELETE FROM t -- '", single},
        {"SELECT 1 --\t'\n; DELETE FROM t -- '", single},
        {"SELECT 'abc", "the query has an unterminated quote"},
        {"SELECT 'abc\\'", "the query has an unterminated quote"},
        {"SELECT \"abc", "the query has an unterminated quote"},
        {"SELECT `abc", "the query has an unterminated quote"},
        {"SELECT 1; 'abc", "the query has an unterminated quote"},
        {"SELECT /*! 1 */", "executable comments (/*! … */) aren't allowed"},
        {"SELECT /*!50000 SLEEP(1) */", "executable comments (/*! … */) aren't allowed"},
        {"SELECT /*M! 1 */", "executable comments (/*! … */) aren't allowed"},
        {"SELECT 1; /*!DELETE FROM t*/", "executable comments (/*! … */) aren't allowed"},
        {"SELECT /* open", "the query has an unterminated comment"},
        {"SELECT 1 /*", "the query has an unterminated comment"},
    };
    for (const Case& c : cases) {
        auto checked = CheckReadOnlySQL(c.statement);
        ASSERT_FALSE(checked) << common::Quote(c.statement);
        EXPECT_EQ(checked.error().Message(), c.message) << common::Quote(c.statement);
    }
}

TEST(ReadOnlyCheck, RefusalsHappenBeforeAnyProgramRuns) {
    RecordingRoot root;
    auto refused = Query({}, root.Root(), 3306, "DELETE FROM t", "", 0, {}, 0);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(root.Ran());
}

TEST(Cells, TextIsCutAtACharacterAndBinaryShownInHex) {
    const std::string text3000(3000, 'a');
    EXPECT_EQ(cellText(text3000, 2000), std::string(2000, 'a') + "… (1000 more bytes)");
    EXPECT_EQ(cellText(std::string(2000, 'a'), 2000), std::string(2000, 'a')) << "exactly the limit";
    EXPECT_EQ(cellText("", 2000), "");
    // "é" is two bytes: a limit inside it keeps the whole characters before it.
    EXPECT_EQ(cellText("a\xc3\xa9\xc3\xa9", 2), "a… (4 more bytes)");
    EXPECT_EQ(cellText("a\xc3\xa9\xc3\xa9", 3), "a\xc3\xa9… (2 more bytes)");
    EXPECT_EQ(cellText("\xf0\x9f\x98\x80z", 3), "… (5 more bytes)") << "a four-byte character is not split";
    std::string binary(100, '\xff');
    binary[0] = '\x00';
    // Binary content shows at most 64 bytes, whatever the text limit: 00 and then 63 times ff,
    // which is 126 hex digits. The length in the note is the full 100 bytes and not the number
    // left out, unlike in the note for text.
    EXPECT_EQ(cellText(binary, 2000), "0x00" + std::string(126, 'f') + "… (100 bytes, binary)");
    // The explicit length keeps the leading NUL in the view. The byte 0xfe makes this binary, as
    // it can't occur in UTF-8; the NUL would not.
    EXPECT_EQ(cellText(std::string_view("\x00\xfe\x10", 3), 2000), "0x00fe10") << "NUL is valid UTF-8";
    std::string hex64;
    for (int i = 0; i < 64; ++i) hex64 += "80";
    EXPECT_EQ(cellText(std::string(64, '\x80'), 2000), "0x" + hex64)
        << "64 bytes: all shown, no length";
}

TEST(Cells, ResultJsonKeepsEmptyRowsAndNulls) {
    QueryResult empty{.Columns = {"a"}};
    // A result without rows still writes its rows as an empty list, so a reader can go through it
    // without asking first. The truncated key appears only when it is true.
    EXPECT_EQ(common::DumpJson(ToJson(empty)), R"({"columns":["a"],"rows":[]})");
    QueryResult some{.Columns = {"a", "b"}, .Rows = {{"1", std::nullopt}}, .Truncated = true};
    EXPECT_EQ(common::DumpJson(ToJson(some)), R"({"columns":["a","b"],"rows":[["1",null]],"truncated":true})");
    EXPECT_EQ(common::DumpJson(ToJson(Stats{3, 49152})), R"({"tables":3,"bytes":49152})");
}

// Every cell reads back as it went in, whatever the mix of sizes: texts that
// fill blocks to the last byte, a row that has to move to a fresh block, a
// cell larger than any block, empty texts and nulls side by side.
TEST(Cells, RowTableKeepsEveryCell) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (size_t i = 0; i < 40000; ++i) {
        // Lengths run from 0 to 96 and then start again, so the rows meet the end of a block at
        // many different offsets.
        std::string text(i % 97, static_cast<char>('a' + i % 26));
        // Row 20000 gets 3 MiB. 20000 % 7 is 1, so the text is stored and not replaced by a null
        // in the next line; keep that in mind when changing the index.
        if (i == 20000) text.assign(3 << 20, 'z');
        rows.push_back({std::to_string(i), i % 7 == 0 ? std::nullopt : std::optional(text), std::string()});
    }
    RowTable table;
    for (const auto& row : rows) {
        for (const auto& cell : row) table.Add(cell ? RowTable::Cell(*cell) : std::nullopt);
        table.EndRow();
    }
    // All checks below read the copy, so they cover copying and access through a const table
    // together with the storage itself.
    const RowTable copy = table;
    ASSERT_EQ(copy.size(), rows.size());
    size_t row_index = 0, mismatches = 0;
    for (const auto& row : copy) {
        ASSERT_EQ(row.size(), 3u);
        size_t column = 0;
        for (const auto& cell : row) {
            // Differences are counted rather than expected one by one, since a broken table would
            // otherwise print up to 120000 failures.
            if (cell != rows[row_index][column]) ++mismatches;
            ++column;
        }
        ++row_index;
    }
    EXPECT_EQ(mismatches, 0u);
    // Each row and cell reached directly, too (rows between the noted ones
    // are walked to, across the blocks a row moved into).
    for (size_t row = 0; row < rows.size(); ++row) {
        for (size_t column = 0; column < 3; ++column) {
            if (copy[row][column] != rows[row][column]) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(copy[20000][1]->size(), 3u << 20);
    EXPECT_EQ(copy[7][1], std::nullopt) << "a null stays null";
    EXPECT_EQ(copy[8][2], std::optional<std::string>("")) << "an empty text is not null";

    // The braces make one row of two cells, and this fixes the width for later rows.
    RowTable uneven{{"a", "b"}};
    uneven.Add("c");
    // A row of one cell does not fit the width of two. EndRow throws and also discards the pending
    // cell, so the next Add begins a new row.
    EXPECT_THROW(uneven.EndRow(), std::invalid_argument);
    uneven.Add("c");
    uneven.Add(std::nullopt);
    uneven.EndRow();  // the failed row left nothing behind
    ASSERT_EQ(uneven.size(), 2u);
    EXPECT_EQ(uneven[1][0], "c");
    EXPECT_EQ(uneven[1][1], std::nullopt);
}

// Many rows of small cells (as a large SELECT keeps them) cost little more
// than their text: no per-row or per-cell record beside it, no regrown copy.
TEST(Cells, RowTableCostsLittleMoreThanItsText) {
    constexpr size_t kRows = 300000;
    size_t text = 0;
    // Measured before the table exists; the difference taken below is then what the table holds,
    // as the short-lived strings of the loop are gone by that time.
    const size_t before = HeapInUse();
    {
        RowTable table;
        for (size_t i = 1; i <= kRows; ++i) {
            const std::string cells[] = {std::to_string(i), "row number " + std::to_string(i),
                                         fmt::format("{:.4f}", static_cast<double>(i) / 7)};
            for (const std::string& cell : cells) {
                table.Add(cell);
                text += cell.size();
            }
            table.EndRow();
        }
        const size_t kept = HeapInUse() - before;
        // The text is about 9.6 MB in 900000 cells, so 30 percent leaves roughly 3.2 bytes for
        // each cell. A single 8-byte pointer or length per cell would add 7.2 MB and fail, as
        // would a buffer that doubles and ends up half empty.
        EXPECT_LE(static_cast<double>(kept), 1.3 * static_cast<double>(text))
            << kept << " bytes held for " << text << " bytes of text";
        ASSERT_EQ(table.size(), kRows);
        EXPECT_EQ(table[kRows - 1][1], "row number " + std::to_string(kRows));
    }
}

TEST(Cells, LibraryErrorsInWords) {
    // stopped_for_time tells whether the query was ended because its time was up. It decides two
    // numbers: 1317 means "took too long" only with it, and 2013 means a server that isn't
    // accepting connections only without it. 1969 reads as a timeout by itself.
    struct Case {
        unsigned number;
        bool stopped_for_time;
        std::string message;
        bool not_accepting;
    } cases[] = {
        {1044, false, "refused: queries run with read-only access (m)", false},
        {1045, false, "refused: queries run with read-only access (m)", false},
        {1142, false, "refused: queries run with read-only access (m)", false},
        {1143, false, "refused: queries run with read-only access (m)", false},
        {1227, false, "refused: queries run with read-only access (m)", false},
        {1792, false, "refused: queries run in a read-only transaction (m)", false},
        {1969, false, "the query took too long and was stopped (m)", false},
        {1317, true, "the query took too long and was stopped (m)", false},
        {1317, false, "MariaDB error 1317: m", false},
        {1064, false, "MariaDB error 1064: m", false},
        {2002, false, "MariaDB isn't accepting connections yet: m", true},
        {2003, false, "MariaDB isn't accepting connections yet: m", true},
        {2006, false, "MariaDB isn't accepting connections yet: m", true},
        {2013, false, "MariaDB isn't accepting connections yet: m", true},
        {2013, true, "m", false},
        {2026, false, "m", false},
    };
    for (const Case& c : cases) {
        // "m" stands for the server's text. Numbers without wording of their own get "MariaDB
        // error N: " before it, as 1064 does, while 2026 passes the text on bare.
        common::Error error = queryError(c.number, "m", c.stopped_for_time);
        EXPECT_EQ(error.Message(), c.message) << c.number;
        EXPECT_EQ(common::Is(error, ErrNotAccepting), c.not_accepting) << c.number;
    }
}

}  // namespace
}  // namespace tamberlode::dbadmin
