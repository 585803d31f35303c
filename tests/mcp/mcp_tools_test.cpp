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

class MCPToolsOnTheStack : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    std::optional<stacktest::Stack> stack;
    tamberlode::webui::Server server;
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
        if (stack) (void)stacktest::StopTracked(*stack);
    }
    // A database with a table of n rows, made through the import the tools use.
    void MakeTable(const std::string& db, int rows) {
        std::string sql = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20));\n";
        for (int i = 1; i <= rows; ++i) sql += fmt::format("INSERT INTO t VALUES ({}, 'row {}');\n", i, i);
        std::string dump = home / (db + ".sql");
        ASSERT_TRUE(common::WriteFileAtomic(dump, sql));
        ASSERT_TRUE(tamberlode::dbadmin::CreateDatabase(tamberlode::proc::MariaDBRoot(), 3306, db));
        auto imported = tamberlode::dbadmin::ImportDatabase(tamberlode::proc::MariaDBRoot(), 3306, db, db + ".sql", dump);
        ASSERT_TRUE(imported) << imported.error().Message();
    }
};

TEST_F(MCPToolsOnTheStack, QueriesOnlyRead) {
    MakeTable("shopdb", 3);
    auto rows = bench->Call("db_query", Json{{"sql", "SELECT id, name, NULL AS n FROM t ORDER BY id"}, {"database", " shopdb "}});
    ASSERT_TRUE(rows) << ErrorText(rows);
    EXPECT_EQ(*rows, Json::parse(R"({"columns":["id","name","n"],"rows":[["1","row 1",null],["2","row 2",null],["3","row 3",null]],"rowCount":3})"));

    // Writes never reach the server, or are refused by it.
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "DELETE FROM t"}, {"database", "shopdb"}})),
              "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run");
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "SELECT 1; SELECT 2"}})),
              "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run");
    ASSERT_TRUE(bench->Call("db_query", Json{{"sql", "SELECT 1;"}}));
    auto outfile = bench->Call("db_query", Json{{"sql", "SELECT * FROM t INTO OUTFILE '/tmp/mcp-out.txt'"}, {"database", "shopdb"}});
    EXPECT_THAT(ErrorText(outfile), StartsWith("refused: queries run with read-only access"));
    EXPECT_FALSE(common::Exists("/tmp/mcp-out.txt"));
    auto file = bench->Call("db_query", Json{{"sql", "SELECT LOAD_FILE('/etc/passwd') AS f"}});
    ASSERT_TRUE(file) << ErrorText(file);
    EXPECT_EQ((*file)["rows"], Json::parse("[[null]]"));
    auto slow = bench->Call("db_query", Json{{"sql", "SELECT SLEEP(5)"}, {"timeoutSeconds", 1}});
    EXPECT_THAT(ErrorText(slow), StartsWith("the query took too long and was stopped"));

    auto capped = bench->Call("db_query", Json{{"sql", "SELECT seq FROM seq_1_to_1500"}, {"database", "shopdb"}, {"maxRows", 5000}});
    ASSERT_TRUE(capped) << ErrorText(capped);
    EXPECT_EQ((*capped)["rowCount"], 1000);
    EXPECT_EQ((*capped)["truncated"], true);
    EXPECT_EQ((*capped)["note"], "More rows exist; only the first 1000 are shown. Narrow the query or raise maxRows (max 1000).");
    EXPECT_TRUE(bench->lines.empty());

    ASSERT_TRUE(bench->Call("stop_service", Json{{"name", "mariadb"}}));
    EXPECT_EQ(ErrorText(bench->Call("db_query", Json{{"sql", "SELECT 1"}})),
              "MariaDB isn't running \u2014 start_service mariadb first");
}

}  // namespace
