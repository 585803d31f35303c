// The MCP tools that need the real stack (MariaDB on its port, Caddy, PHP),
// called the way the endpoint calls them, with a scripted approval hook that
// records every question: the read-only query tool, and the database tools
// with their questions answered yes, no, cancelled and without a hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace {

using common::Json;
using tamberlode::webui::testing::ErrorText;
using tamberlode::webui::testing::ToolBench;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Calls the MCP tools in-process through a ToolBench, which holds the scripted answers and records
// questions and activity lines, while the databases live in a real MariaDB. Each test gets its own
// stack in a temporary folder; SetUp waits until it is ready, then points the server at its
// manifest and builds the bench on that server. Results are checked twice where it matters: in the
// tool's reply, and in the database or file it was to change or leave alone. Tests that stop
// MariaDB do so as their last step, since everything before needs it.
class MCPToolsOnTheStack : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    std::optional<stacktest::Stack> stack;
    tamberlode::webui::Server server;
    // Optional so that it can be built after the server has its manifest, and built anew within a
    // test to start with empty records.
    std::optional<ToolBench> bench;

    void SetUp() override {
        auto prepared = stacktest::Prepare(home.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack = *prepared;
        auto started = stacktest::StartThroughLaunchers(*stack);
        ASSERT_TRUE(started) << started.error().Message();
        ASSERT_TRUE(stacktest::WaitReady(*stack, 60s)) << stacktest::Describe(*stack);
        server.ManifestPath = stack->manifest;
        bench.emplace(server);
    }
    void TearDown() override {
        // SetUp can fail before the stack exists, and TearDown still runs then.
        if (stack) (void)stacktest::StopTracked(*stack);
    }
    // A database with a table of n rows, made through the import the tools use.
    void MakeTable(const std::string& db, int rows) {
        std::string sql = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20));\n";
        // Row i holds (i, 'row i'), so three rows give (1, 'row 1') to (3, 'row 3'), the values
        // QueriesOnlyRead expects.
        for (int i = 1; i <= rows; ++i) sql += fmt::format("INSERT INTO t VALUES ({}, 'row {}');\n", i, i);
        std::string dump = home / (db + ".sql");
        ASSERT_TRUE(common::WriteFileAtomic(dump, sql));
        // The database has to exist before the import, which is given it by name. Both go straight
        // to dbadmin, past the tools, so the bench records nothing for them.
        ASSERT_TRUE(tamberlode::dbadmin::CreateDatabase(tamberlode::proc::MariaDBRoot(), 3306, db));
        auto imported = tamberlode::dbadmin::ImportDatabase(tamberlode::proc::MariaDBRoot(), 3306, db, db + ".sql", dump);
        ASSERT_TRUE(imported) << imported.error().Message();
    }
};

TEST_F(MCPToolsOnTheStack, QueriesOnlyRead) {
    MakeTable("shopdb", 3);
    // The spaces around shopdb check that the tool trims the database name. In the reply the
    // integer ids come back as strings, and an SQL NULL becomes a JSON null, not the text "NULL".
    auto rows = bench->Call("db_query", Json{{"sql", "SELECT id, name, NULL AS n FROM t ORDER BY id"}, {"database", " shopdb "}});
    ASSERT_TRUE(rows) << ErrorText(rows);
    EXPECT_EQ(*rows, Json::parse(R"({"columns":["id","name","n"],"rows":[["1","row 1",null],["2","row 2",null],["3","row 3",null]],"rowCount":3})"));

    // Writes never reach the server, or are refused by it.
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "DELETE FROM t"}, {"database", "shopdb"}})),
              "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run");
    // Each half would be allowed alone; it is the second statement that is refused. The next call
    // shows that a single trailing semicolon does not count as one.
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "SELECT 1; SELECT 2"}})),
              "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run");
    ASSERT_TRUE(bench->Call("db_query", Json{{"sql", "SELECT 1;"}}));
    // Begins with SELECT, so it gets past the check on the kind of statement and is stopped by the
    // read-only access, with a different message. The missing file proves that nothing was
    // written.
    auto outfile = bench->Call("db_query", Json{{"sql", "SELECT * FROM t INTO OUTFILE '/tmp/mcp-out.txt'"}, {"database", "shopdb"}});
    EXPECT_THAT(ErrorText(outfile), StartsWith("refused: queries run with read-only access"));
    EXPECT_FALSE(common::Exists("/tmp/mcp-out.txt"));
    // LOAD_FILE gives NULL, not an error, when the account may not read files, so the call
    // succeeds and the null is what shows the refusal.
    auto file = bench->Call("db_query", Json{{"sql", "SELECT LOAD_FILE('/etc/passwd') AS f"}});
    ASSERT_TRUE(file) << ErrorText(file);
    EXPECT_EQ((*file)["rows"], Json::parse("[[null]]"));
    // The sleep of five seconds is well over the limit of one, so the query can only end by being
    // stopped.
    auto slow = bench->Call("db_query", Json{{"sql", "SELECT SLEEP(5)"}, {"timeoutSeconds", 1}});
    EXPECT_THAT(ErrorText(slow), StartsWith("the query took too long and was stopped"));

    // seq_1_to_1500 is a virtual table of MariaDB's Sequence engine with 1500 rows. The request
    // for 5000 is cut to the maximum of 1000, so 1000 rows come back and the other 500 make
    // truncated true.
    auto capped = bench->Call("db_query", Json{{"sql", "SELECT seq FROM seq_1_to_1500"}, {"database", "shopdb"}, {"maxRows", 5000}});
    ASSERT_TRUE(capped) << ErrorText(capped);
    EXPECT_EQ((*capped)["rowCount"], 1000);
    EXPECT_EQ((*capped)["truncated"], true);
    EXPECT_EQ((*capped)["note"], "More rows exist; only the first 1000 are shown. Narrow the query or raise maxRows (max 1000).");
    // Reading sends no activity lines, whether the query worked or was refused. Checked before
    // stop_service, which is not a query.
    EXPECT_TRUE(bench->lines.empty());

    // Last, as no query can run afterwards.
    ASSERT_TRUE(bench->Call("stop_service", Json{{"name", "mariadb"}}));
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "SELECT 1"}})),
              "MariaDB isn't running \u2014 start_service mariadb first");
}

// Each question answered yes, no, with no hook, and cancelled while shown:
// only yes changes anything, and only a change sends an activity line.
TEST_F(MCPToolsOnTheStack, DatabaseQuestions) {
    // One table with two rows; the drop question counts the table, not the rows.
    MakeTable("filled", 2);
    ASSERT_TRUE(bench->Call("create_database", Json{{"name", "empty_db"}}));
    std::string dump = home / "dump.sql";
    // DROP TABLE IF EXISTS lets the same dump be imported twice in a round, the second time over
    // its own table.
    ASSERT_TRUE(common::WriteFileAtomic(dump, "DROP TABLE IF EXISTS u;\nCREATE TABLE u (id INT);\nINSERT INTO u VALUES (7);\n"));
    std::string existing = home / "backup.sql";
    // Plain text that no export would produce, so comparing the content is enough to tell whether
    // the file was replaced.
    ASSERT_TRUE(common::WriteFileAtomic(existing, "my backup\n"));
    // Gives 0 both for a database that is missing and for statistics that could not be read, so
    // the check for 1 below passes only if the table was really found.
    auto tables = [](const std::string& db) {
        auto stats = tamberlode::dbadmin::DatabaseStats(tamberlode::proc::MariaDBRoot(), 3306);
        if (!stats || !stats->contains(db)) return 0;
        return stats->at(db).Tables;
    };
    auto exists = [](const std::string& db) {
        auto names = tamberlode::dbadmin::ListDatabases(tamberlode::proc::MariaDBRoot(), 3306);
        return names && std::find(names->begin(), names->end(), db) != names->end();
    };

    enum class Answer { No, NoHook, Cancelled, Yes };
    // Yes has to come last: it drops filled and replaces the backup, which the other three rounds
    // need untouched.
    for (Answer answer : {Answer::No, Answer::NoHook, Answer::Cancelled, Answer::Yes}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // A new bench drops the questions, lines and answers of the round before, so the counts
        // below are for one round.
        bench.emplace(server);
        // Cancelled and NoHook also set the answer to no, so in these rounds there is no yes for
        // the tool to find.
        bench->Answer(answer == Answer::Yes);
        bench->Cancel(answer == Answer::Cancelled);
        if (answer == Answer::NoHook) bench->NoHook();
        bool yes = answer == Answer::Yes;

        // The order is fixed by the checks below, which look at questions by index and at the
        // activity lines in sequence.
        auto dropped = bench->Call("drop_database", Json{{"name", "filled"}});
        auto imported = bench->Call("import_database", Json{{"name", "filled2"}, {"path", dump}});  // new: never asked
        auto over = bench->Call("import_database", Json{{"name", "filled2"}, {"path", dump}});     // now has a table
        auto exported = bench->Call("export_database", Json{{"name", "empty_db"}, {"path", existing}, {"overwrite", true}});
        // Holds for every answer: filled2 does not exist when a round starts, so the first import
        // creates it and needs no approval.
        ASSERT_TRUE(imported) << ErrorText(imported);
        EXPECT_EQ((*imported)["created"], true);
        EXPECT_EQ((*imported)["tables"], 1);
        if (yes) {
            ASSERT_TRUE(dropped) << ErrorText(dropped);
            ASSERT_TRUE(over) << ErrorText(over);
            ASSERT_TRUE(exported) << ErrorText(exported);
            EXPECT_FALSE(exists("filled"));
            // Only the change is checked, not the dump's content.
            EXPECT_NE(common::ReadFile(existing).value_or(""), "my backup\n");
            // The import line appears twice, once for the import that was never asked about and
            // once for the one that was approved.
            EXPECT_EQ(bench->lines, (std::vector<std::string>{
                                        "Dropped database filled", "Imported dump.sql into database filled2",
                                        "Imported dump.sql into database filled2",
                                        "Exported database empty_db to " + existing}));
        } else {
            // No, cancelled and no hook all end in the same text, so an agent cannot tell them
            // apart.
            for (const auto* refused : {&dropped, &over, &exported}) EXPECT_EQ(ErrorText(*refused), tamberlode::webui::kUserDeclined);
            EXPECT_EQ(tables("filled"), 1);
            EXPECT_EQ(common::ReadFile(existing).value_or(""), "my backup\n");
            // The one line is from the import that needs no approval; the three refused calls add
            // nothing.
            EXPECT_EQ(bench->lines, std::vector<std::string>{"Imported dump.sql into database filled2"});
        }
        if (answer == Answer::NoHook) {
            EXPECT_TRUE(bench->questions.empty());
        } else {
            // A cancelled question was still shown and counts, so No, Cancelled and Yes each
            // record three: drop, second import, export. The first import is not among them.
            ASSERT_EQ(bench->questions.size(), 3u);
            EXPECT_EQ(bench->questions[0].title, "Drop database filled?");
            EXPECT_EQ(bench->questions[0].message,
                      "An AI agent wants to permanently delete the database \"filled\" and its 1 tables. This can't be undone.");
            EXPECT_EQ(bench->questions[1].title, "Import into filled2?");
            EXPECT_EQ(bench->questions[1].message,
                      "An AI agent wants to import dump.sql into the database \"filled2\", which already has 1 tables. Tables "
                      "the dump also contains will be replaced and their current data lost.");
            EXPECT_EQ(bench->questions[2].title, "Replace backup.sql?");
        }
        // Put the starting state back for the next answer.
        (void)tamberlode::dbadmin::DropDatabase(tamberlode::proc::MariaDBRoot(), 3306, "filled2");
        // filled is gone after a yes, so no further round could start from the same state.
        if (yes) break;
    }
}

// Paths and names an agent may send: every refusal before MariaDB is asked,
// nothing written; an import runs the client without its shell escape.
TEST_F(MCPToolsOnTheStack, DatabasePathsAndNames) {
    ASSERT_TRUE(bench->Call("create_database", Json{{"name", "shop"}}));
    // Creating a database that exists is a success with alreadyExists set, not an error, so an
    // agent can repeat the call.
    auto again = bench->Call("create_database", Json{{"name", "shop"}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["alreadyExists"], true);
    std::string folder = home / "dumps";
    common::testing::MakeFolder(folder);
    // A folder whose name ends in .sql passes the check on the ending and so reaches the check for
    // a regular file.
    common::testing::MakeFolder(folder + "/dir.sql");
    common::testing::WriteFile(folder + "/real.sql", "CREATE TABLE r (id INT);\n");
    common::testing::MakeLink(folder + "/link.sql", folder + "/real.sql");
    common::testing::WriteFile(folder + "/UPPER.SQL.GZ", "not gzip");
    struct Case {
        std::string tool;
        Json args;
        std::string error;
    };
    // Each case is wrong in one way only, so the message shows which check refused it. "MySQL" in
    // mixed case shows that system names are compared without regard to case. The link is refused
    // as an export target even with overwrite set, while real.sql without overwrite is refused
    // just for existing.
    const Case cases[] = {
        {"create_database", {{"name", "MySQL"}}, "MySQL is one of MariaDB's own system databases and can't be used here"},
        {"create_database", {{"name", "my-db"}}, "invalid database name \"my-db\" \u2014 use only letters, digits and underscore"},
        {"drop_database", {{"name", "sys"}}, "sys is one of MariaDB's own system databases and can't be used here"},
        {"drop_database", {{"name", "nope"}}, "no database named \"nope\" \u2014 list_databases shows them all"},
        {"import_database", {{"name", "shop"}, {"path", "dump.sql"}}, "path \"dump.sql\" must be absolute"},
        {"import_database", {{"name", "shop"}, {"path", folder + "/x.tar"}},
         folder + "/x.tar isn't a dump Tamberlode can import \u2014 expected a .sql, .sql.gz/.gz or .sql.zip/.zip file"},
        {"import_database", {{"name", "shop"}, {"path", folder + "/dir.sql"}}, folder + "/dir.sql isn't a regular file"},
        {"import_database", {{"name", "shop"}, {"path", folder + "/gone.sql"}},
         "can't read " + folder + "/gone.sql: No such file or directory"},
        {"export_database", {{"name", "shop"}, {"path", "out.sql"}}, "path \"out.sql\" must be absolute"},
        {"export_database", {{"name", "shop"}, {"path", folder + "/out.txt"}},
         "can't tell the format from " + folder + "/out.txt \u2014 end the path in .sql, .sql.gz or .sql.zip"},
        {"export_database", {{"name", "shop"}, {"path", home / "missing/out.sql"}},
         "folder " + home / "missing" + " doesn't exist \u2014 create it first or pick another path"},
        {"export_database", {{"name", "shop"}, {"path", folder + "/link.sql"}, {"overwrite", true}},
         folder + "/link.sql exists and isn't a regular file \u2014 pick another path"},
        {"export_database", {{"name", "shop"}, {"path", folder + "/real.sql"}},
         folder + "/real.sql already exists \u2014 pick another path, or pass overwrite: true to replace it"},
        {"export_database", {{"name", "nope"}, {"path", folder + "/n.sql"}}, "no database named \"nope\" \u2014 list_databases shows them all"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorText(bench->Call(c.tool, c.args)), c.error) << c.tool << " " << c.args.dump();
    // real.sql is the target of two refused exports, once by name and once through the link, and
    // must be unchanged after both.
    EXPECT_EQ(common::ReadFile(folder + "/real.sql").value_or(""), "CREATE TABLE r (id INT);\n");
    // No case got as far as asking the user, although the bench has a hook.
    EXPECT_TRUE(bench->questions.empty());

    // A link to a dump is read; an upper-case ending is recognised (and this
    // one is no gzip, so the import fails with its own error).
    ASSERT_TRUE(bench->Call("import_database", Json{{"name", "linked"}, {"path", folder + "/link.sql"}}));
    EXPECT_FALSE(ErrorText(bench->Call("import_database", Json{{"name", "shop"}, {"path", folder + "/UPPER.SQL.GZ"}})).empty());
    // The client's shell escape is off: the dump cannot run a command.
    std::string marker = home / "escaped";
    // The C++ literal "\\!" puts \! into the dump, the client's command to run a shell line. If it
    // were obeyed, touch would create the marker; the result of the import itself does not matter
    // here.
    common::testing::WriteFile(folder + "/shell.sql", "\\! touch " + marker + "\nCREATE TABLE s (id INT);\n");
    (void)bench->Call("import_database", Json{{"name", "shell"}, {"path", folder + "/shell.sql"}});
    EXPECT_FALSE(common::Exists(marker));
    // A dump that reaches for another database and the accounts, into a new
    // database (so nothing is asked): it runs as that database's own account
    // and the server refuses it.
    MakeTable("victim", 2);
    // The victim table must exist first, so that the refusal is about rights and not about a
    // missing table.
    common::testing::WriteFile(folder + "/hostile.sql", "DROP TABLE victim.t;\nCREATE USER 'agent'@'%';\n"
                                                        "GRANT ALL PRIVILEGES ON *.* TO 'agent'@'%' WITH GRANT OPTION;\n");
    EXPECT_THAT(ErrorText(bench->Call("import_database", Json{{"name", "fresh"}, {"path", folder + "/hostile.sql"}})),
                HasSubstr("DROP command denied"));
    // Looks at the server itself and not just at the error: victim still has its two rows, and
    // mysql.global_priv, MariaDB's table of accounts, has no agent. The counts come back as
    // strings, like other numbers from db_query.
    auto left = bench->Call("db_query", Json{{"sql", "SELECT (SELECT COUNT(*) FROM victim.t) AS victim_rows, "
                                                     "(SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'agent') AS agents"}});
    ASSERT_TRUE(left) << ErrorText(left);
    EXPECT_EQ((*left)["rows"], Json::parse(R"([["2","0"]])"));

    // The format is taken from the path's ending, so out.sql.gz reports "gz". The path is new, so
    // no overwrite is needed and nothing is asked.
    auto exported = bench->Call("export_database", Json{{"name", "linked"}, {"path", folder + "/out.sql.gz"}});
    ASSERT_TRUE(exported) << ErrorText(exported);
    EXPECT_EQ((*exported)["format"], "gz");
    EXPECT_GT((*exported)["bytes"].get<int64_t>(), 0);

    ASSERT_TRUE(bench->Call("stop_service", Json{{"name", "mariadb"}}));
    EXPECT_EQ(ErrorText(bench->Call("create_database", Json{{"name", "x"}})), "MariaDB isn't running \u2014 start_service mariadb first");
    // No database x exists, yet the message is about the stopped server: that check comes before
    // the one for the name.
    EXPECT_EQ(ErrorText(bench->Call("export_database", Json{{"name", "x"}, {"path", folder + "/x.sql"}})),
              "MariaDB isn't running \u2014 start_service mariadb first");
}

}  // namespace
