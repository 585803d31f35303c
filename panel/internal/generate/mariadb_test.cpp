// The generated option file, given to a real MariaDB server.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "sysinfo/sysinfo.hpp"

namespace tamberlode::generate {
namespace {

using namespace std::chrono_literals;
using common::testing::ServerProcess;
using common::testing::TempFolder;

// -N leaves out the column names and -B separates columns with tabs, the form the test compares
// with. --no-defaults keeps option files of the machine from changing the client.
common::Result<common::RunResult> Query(const std::string& socket, const std::string& sql) {
    return common::RunProcess({
        .argv = {"mariadb", "--no-defaults", "--socket=" + socket, "-uroot", "-N", "-B", "-e", sql},
        .timeout = 10s,
    });
}

TEST(MariaDBIni, RealServerUsesTheBufferPoolSize) {
    TempFolder home;
    const std::string data = home / "data/mysql";
    const std::string socket = data + "/mysql.sock";
    const std::string ini = home / "config/my.ini";
    const std::string log = home / "mariadb.log";
    // The server refuses to run as root unless told so by name; any other user is passed as a
    // number.
    const std::string user = geteuid() == 0 ? "--user=root" : "--user=" + std::to_string(geteuid());

    // 3 GiB of memory gives an eighth, which differs from the server's own default of 128 MiB, so
    // an ignored option file would show.
    const std::uint64_t pool = sysinfo::RecommendInnoDBBufferPool(3ull << 30);  // 384 MiB
    ASSERT_TRUE(common::MkdirAll(home / "config"));
    ASSERT_TRUE(common::WriteFileAtomic(ini, MariaDBIni(pool)));
    ASSERT_TRUE(common::MkdirAll(data));

    auto installed = common::RunProcess({
        .argv = {"mariadb-install-db", "--no-defaults", "--datadir=" + data, user,
                 "--auth-root-authentication-method=normal", "--skip-test-db"},
        .merge_output = true,
        .timeout = 120s,
    });
    ASSERT_TRUE(installed && installed->Success()) << (installed ? installed->output : "");

    ServerProcess server;
    // --defaults-file has to be the first option, or the server rejects it.
    ASSERT_TRUE(server.Start({"mariadbd", "--defaults-file=" + ini, user, "--datadir=" + data, "--socket=" + socket,
                              "--skip-networking", "--pid-file=" + data + "/mariadb.pid", "--log-error=" + log},
                             log));
    std::string answer;
    // Queries fail until the server has finished starting, so they are repeated for up to 60
    // seconds. If none succeeds, answer stays empty and the comparison below fails with the log.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        auto result = Query(socket, "SELECT @@innodb_buffer_pool_size, @@max_allowed_packet, @@table_open_cache");
        if (result && result->Success()) {
            answer = std::string(common::TrimSpace(result->output));
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // One row of three tab-separated columns; 67108864 is 64 MiB (64 * 1024 * 1024).
    EXPECT_EQ(answer, std::to_string(pool) + "\t67108864\t4000") << *common::ReadFile(log);
    EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace tamberlode::generate
