// The database tools against a MariaDB client of our own that hangs: the
// listener stopping ends list_databases at once with an error, never with the
// names read so far. The tools against a real server are in tests/mcp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using testing::ErrorText;
using testing::ToolBench;

// A stand-in's script with @MARK@ made the quoted path of its mark.
std::string Marked(std::string script, const std::string& mark) {
    for (auto at = script.find("@MARK@"); at != std::string::npos; at = script.find("@MARK@", at)) {
        script.replace(at, 6, common::ShellQuote(mark));
    }
    return script;
}

// The client hangs on the listing itself, or lists at once and hangs on the
// sizes (whose answer would otherwise show every size as zero).
TEST(MCPDatabaseTools, ListingEndsPromptlyWhenTheListenerStops) {
    // Each stand-in leaves a mark (@MARK@, a file in the home) just before
    // it hangs; the listener stops once the mark is there.
    const std::string hangs_listing = "#!/bin/sh\nprintf 'shop\\n'\ntouch @MARK@\nexec sleep 30\n";
    const std::string hangs_sizes =
        "#!/bin/sh\ncase \"$*\" in *'SHOW DATABASES'*) printf 'shop\\n'; exit 0;; esac\ntouch @MARK@\nexec sleep 30\n";
    struct Case {
        const std::string& client;
        std::string error;
    } cases[] = {{hangs_listing, "listing databases: stopped before it finished"},
                 {hangs_sizes, "reading database sizes: stopped before it finished"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TempFolder home;
        WriteFile(home / "mariadb/bin/mariadb", Marked(c.client, home / "hanging"), 0755);
        WriteFile(home / "config/tamberlode.yaml", "projects: {}\n");
        ScopedEnv mariadb_root{"TAMBERLODE_MARIADB_ROOT", home / "mariadb"};
        Server server;
        server.ManifestPath = home / "config/tamberlode.yaml";
        ToolBench bench(server);
        bench.stop_when = [&] { return common::Exists(home / "hanging"); };

        auto listed = bench.Call("list_databases");
        EXPECT_LT(std::chrono::steady_clock::now() - bench.stopped_at, std::chrono::seconds(10));
        EXPECT_EQ(ErrorText(listed), c.error);
    }
}

// Every database tool that runs the client or the dump tool, stopped while
// one of its runs hangs: the answer is an error soon after the stop, whether
// the hang is in a check before the work or in the work itself. A stopped
// export leaves neither its target nor a temporary file (an existing target
// keeps its content), and a stopped set_project_db leaves the manifest as
// it was.
TEST(MCPDatabaseTools, EveryToolEndsPromptlyWhenTheListenerStops) {
    struct Case {
        std::string tool;
        Json args;       // "<out>" in a path is the export folder
        std::string hang;  // the client hangs on a command line holding this; the dump tool always hangs
        std::string error;
    } cases[] = {
        {"create_database", {{"name", "fresh"}}, "SHOW DATABASES", "listing databases: stopped before it finished"},
        {"create_database", {{"name", "fresh"}}, "CREATE DATABASE", "creating database fresh: stopped before it finished"},
        {"drop_database", {{"name", "shop"}}, "information_schema", "reading database sizes: stopped before it finished"},
        {"drop_database", {{"name", "shop"}}, "DROP DATABASE", "dropping database shop: stopped before it finished"},
        {"import_database", {{"name", "shop"}, {"path", "<out>/../dump.sql"}}, "information_schema",
         "reading database sizes: stopped before it finished"},
        {"import_database", {{"name", "fresh"}, {"path", "<out>/../dump.sql"}}, "CREATE DATABASE",
         "creating database fresh: stopped before it finished"},
        {"import_database", {{"name", "shop"}, {"path", "<out>/../dump.sql"}}, "--sandbox",
         "importing into shop: stopped before it finished"},
        {"export_database", {{"name", "shop"}, {"path", "<out>/new.sql"}}, "SHOW DATABASES",
         "listing databases: stopped before it finished"},
        {"export_database", {{"name", "shop"}, {"path", "<out>/new.sql"}}, "(dump)", "exporting shop: stopped before it finished"},
        {"export_database", {{"name", "shop"}, {"path", "<out>/kept.sql.gz"}, {"overwrite", true}}, "(dump)",
         "exporting shop: stopped before it finished"},
        {"export_database", {{"name", "shop"}, {"path", "<out>/new.sql.zip"}}, "(dump)", "exporting shop: stopped before it finished"},
        {"set_project_db", {{"name", "blog"}, {"db", "shop"}}, "SHOW DATABASES",
         "listing databases: stopped before it finished"},
    };
    const std::string manifest_text = "projects:\n  blog:\n    root: www/blog\n    host: blog.test\n    php: \"8.2\"\n";
    for (Case& c : cases) {
        SCOPED_TRACE(c.tool + " hanging on " + c.hang);
        TempFolder home;
        WriteFile(home / "mariadb/bin/mariadb", Marked(
                  "#!/bin/sh\ncase \"$*\" in\n  *'" + c.hang +
                      "'*) touch @MARK@; exec sleep 30;;\n  *'SHOW DATABASES'*) printf 'shop\\n';;\n"
                      "  *information_schema*) printf 'shop\\t2\\t4096\\n';;\nesac\nexit 0\n",
                  home / "hanging"), 0755);
        WriteFile(home / "mariadb/bin/mariadb-dump",
                  Marked("#!/bin/sh\nprintf -- '-- dump of shop\\n'\ntouch @MARK@\nexec sleep 30\n", home / "hanging"), 0755);
        WriteFile(home / "config/tamberlode.yaml", manifest_text);
        WriteFile(home / "dump.sql", "CREATE TABLE t (id INT);\n");
        WriteFile(home / "out/kept.sql.gz", "old export");
        ScopedEnv mariadb_root{"TAMBERLODE_MARIADB_ROOT", home / "mariadb"};
        if (c.args.contains("path")) {
            std::string path = c.args["path"];
            c.args["path"] = common::path::Clean(home / "out" + path.substr(std::string("<out>").size()));
        }
        Server server;
        server.ManifestPath = home / "config/tamberlode.yaml";
        ToolBench bench(server);
        bench.stop_when = [&] { return common::Exists(home / "hanging"); };

        auto answer = bench.Call(c.tool, c.args);
        EXPECT_LT(std::chrono::steady_clock::now() - bench.stopped_at, std::chrono::seconds(10));
        EXPECT_EQ(ErrorText(answer), c.error);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(home / "out")) {
            left.push_back(entry.path().filename());
        }
        EXPECT_THAT(left, ::testing::ElementsAre("kept.sql.gz"));
        EXPECT_EQ(common::ReadFile(home / "out/kept.sql.gz").value_or(""), "old export");
        EXPECT_EQ(common::ReadFile(home / "config/tamberlode.yaml").value_or(""), manifest_text);
    }
}

}  // namespace
}  // namespace tamberlode::webui
