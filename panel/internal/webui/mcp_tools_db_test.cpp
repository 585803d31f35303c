// The database tools against a MariaDB client of our own that hangs: the
// listener stopping ends list_databases at once with an error, never with the
// names read so far. The tools against a real server are in tests/mcp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/file.hpp"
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

// The client hangs on the listing itself, or lists at once and hangs on the
// sizes (whose answer would otherwise show every size as zero).
TEST(MCPDatabaseTools, ListingEndsPromptlyWhenTheListenerStops) {
    const std::string hangs_listing = "#!/bin/sh\nprintf 'shop\\n'\nexec sleep 30\n";
    const std::string hangs_sizes =
        "#!/bin/sh\ncase \"$*\" in *'SHOW DATABASES'*) printf 'shop\\n'; exit 0;; esac\nexec sleep 30\n";
    struct Case {
        const std::string& client;
        std::string error;
    } cases[] = {{hangs_listing, "listing databases: stopped before it finished"},
                 {hangs_sizes, "reading database sizes: stopped before it finished"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TempFolder home;
        WriteFile(home / "mariadb/bin/mariadb", c.client, 0755);
        WriteFile(home / "config/tamberlode.yaml", "projects: {}\n");
        ScopedEnv mariadb_root{"TAMBERLODE_MARIADB_ROOT", home / "mariadb"};
        Server server;
        server.ManifestPath = home / "config/tamberlode.yaml";
        ToolBench bench(server);
        bench.stop_after = std::chrono::milliseconds(300);

        const auto start = std::chrono::steady_clock::now();
        auto listed = bench.Call("list_databases");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(ErrorText(listed), c.error);
    }
}

}  // namespace
}  // namespace tamberlode::webui
