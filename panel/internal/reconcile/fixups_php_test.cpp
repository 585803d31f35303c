// The php.ini fix-ups against the distribution's real php8.2: what PHP
// reports after them, not what the file says.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/discovery.hpp"
#include "proc/launch.hpp"
#include "proc/locations.hpp"
#include "reconcile/internal.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::path::Join;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Applies the php.ini repairs in a temporary home and then asks a real PHP process for its
// settings, so a block that is written but not read by PHP would be caught. The fixture registers
// the distribution's PHP 8.2 under a private root, supplies the public certificates from a cached
// file and makes downloads fail. Tests call a repair, compare its progress lines and often follow
// with a PHP snippet run against the same php.ini. The platform is shared by the whole process, so
// it is set before and reset after a test.
class PHPFixupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(manifest_path_, "projects: {}\n");
        auto loaded = manifest::Load(manifest_path_);
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
        // Registers only the distribution's PHP: the prefixes are empty and the root lies in the
        // temporary home. The php.ini lookup below depends on this having run.
        proc::DetectSystemPHP({.prefixes = {}, .php_root = php_root_, .python_root = home_ / "python",
                               .distribution = proc::DistributionPHP{}});
        auto ini = proc::PHPIniPath(php_root_, "8.2");
        ASSERT_TRUE(ini) << ini.error().Message();
        ini_ = *ini;
        // A fresh cached copy of the public roots stands in for the download.
        auto roots = common::ReadFile("/etc/ssl/certs/ca-certificates.crt");
        ASSERT_TRUE(roots);
        WriteFile(Join(paths::SSL(manifest_path_), "mozilla-roots.pem"), *roots);
        ASSERT_TRUE(certs::EnsureCA(paths::SSL(manifest_path_)));
        Platform platform;
        // Keeps the link inside the temporary home, so the test does not touch the machine's
        // default MySQL socket path.
        platform.mysql_socket_link = home_ / "tmp/mysql.sock";
        // Makes a step that tries to download fail at once with a known error instead of reaching
        // for the network.
        platform.download = [](const std::string& url) -> common::Result<std::string> {
            return common::Fail(common::Errorf("GET {}: no network here", url));
        };
        SetPlatform(platform);
    }
    void TearDown() override { SetPlatform({}); }

    // What php8.2 run with the version's php.ini reports.
    std::string PHP(const std::string& code) {
        auto php = proc::PHPCLIBinaryPath(php_root_, "8.2");
        // ASSERT_TRUE can't be used here, because it returns without a value and this method
        // returns a string; value_or below covers the failure.
        EXPECT_TRUE(php);
        // PHPRC makes PHP read the php.ini under test. Error output is merged in, so a startup
        // warning from a bad ini line spoils the exact comparisons instead of going unseen.
        auto ran = common::RunProcess({.argv = {php.value_or("php"), "-r", code},
                                       .environment_overrides = {"PHPRC=" + ini_, "PHP_INI_SCAN_DIR="},
                                       .merge_output = true,
                                       .timeout = std::chrono::seconds(20)});
        if (!ran) return "error: " + ran.error().Message();
        return ran->output;
    }

    // Declared first since the paths below are built from it, and destroyed last.
    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    std::string php_root_ = home_ / "bin/php";
    std::string manifest_path_ = home_ / "config/tamberlode.yaml";
    manifest::Manifest manifest_;
    std::string ini_;
};

TEST_F(PHPFixupsTest, BlocksReachPHPAndAreWrittenOnlyOnChange) {
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_TRUE(ensureCABundle(manifest_, collect));
    EXPECT_TRUE(ensureOPcache(collect));
    EXPECT_TRUE(ensureMySQLSocket(manifest_, collect));
    EXPECT_EQ(lines, (std::vector<std::string>{"Configured the CA bundle for PHP 8.2.",
                                               "Applied OPcache defaults for PHP 8.2.",
                                               "Pointed PHP 8.2 at MariaDB's socket."}));

    std::string bundle = certs::BundlePath(paths::SSL(manifest_path_));
    std::string socket = phpMySQLSocket(manifest_);
    // Six values joined by bars: two for the bundle, two for the socket, then the OPcache
    // extension being loaded and enabled. Asking PHP for them proves that the extension really
    // loads.
    EXPECT_EQ(PHP(R"(echo ini_get('curl.cainfo'), "|", ini_get('openssl.cafile'), "|",
                     ini_get('mysqli.default_socket'), "|", ini_get('pdo_mysql.default_socket'), "|",
                     (int)extension_loaded('Zend OPcache'), "|", ini_get('opcache.enable');)"),
              bundle + "|" + bundle + "|" + socket + "|" + socket + "|1|1");
    // Nothing changed: no line, no restart wanted.
    lines.clear();
    // The second round finds its blocks in place and returns false, so a repeated sync would not
    // call for a restart.
    EXPECT_FALSE(ensureCABundle(manifest_, collect));
    EXPECT_FALSE(ensureMySQLSocket(manifest_, collect));
    EXPECT_FALSE(ensureOPcache(collect));
    EXPECT_TRUE(lines.empty()) << common::Join(lines, "\n");
}

TEST_F(PHPFixupsTest, WithoutABundleOnlyTheCAStepIsSkipped) {
    // Without the cached copy the step has to download, and the fixture's download fails.
    std::remove(Join(paths::SSL(manifest_path_), "mozilla-roots.pem").c_str());
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_FALSE(ensureCABundle(manifest_, collect));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Skipping PHP CA bundle: ")) << lines[0];
    // The php.ini must not name a bundle that was never made.
    EXPECT_EQ(PHP("echo ini_get('curl.cainfo');"), "");
    // The skipped step leaves the others working on the same php.ini.
    EXPECT_TRUE(ensureMySQLSocket(manifest_, collect));
}

TEST_F(PHPFixupsTest, ABrokenPhpIniIsALineAndTheNextVersionGoesOn) {
    // A folder where php.ini should be: the version is reported and skipped.
    std::remove(ini_.c_str());
    // A folder passes as an existing php.ini, so the failure only comes when the block is applied.
    // That is why the expected line speaks of the socket and not of writing php.ini.
    common::testing::MakeFolder(ini_);
    std::vector<std::string> lines;
    EXPECT_FALSE(ensureMySQLSocket(manifest_, [&](std::string_view line) { lines.emplace_back(line); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Could not set the MariaDB socket for PHP 8.2: ")) << lines[0];
}

TEST_F(PHPFixupsTest, SocketLinkPointsPHPsDefaultPathAtOurMariaDB) {
    // A listener at our socket path stands in for MariaDB.
    std::string socket = phpMySQLSocket(manifest_);
    // The server can't create its socket in a folder that does not exist, and no MariaDB has run
    // here to make it.
    common::testing::MakeFolder(common::path::Dir(socket));
    common::testing::ServerProcess server;
    ASSERT_TRUE(server.Start({"/usr/bin/php8.2", "-r",
                              "$s = stream_socket_server('unix://" + socket + "'); while ($c = stream_socket_accept($s, "
                              "-1)) { fwrite($c, \"hello from mariadb\"); fclose($c); }"},
                             home_ / "server.log"));
    // The server starts in the background, so the test waits for its socket before linking to it.
    ASSERT_TRUE(common::testing::WaitFor([&] { return common::Exists(socket); }));
    common::testing::MakeFolder(home_ / "tmp");
    std::vector<std::string> lines;
    linkMySQLSocket(manifest_, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(lines.empty()) << common::Join(lines, "\n");
    const std::string link = CurrentPlatform().mysql_socket_link;
    // PHP connects through the link and not the socket's own path, so the greeting shows that the
    // link leads to the listener.
    EXPECT_EQ(PHP("$c = stream_socket_client('unix://" + link + "'); echo fread($c, 100);"), "hello from mariadb");
    unlinkMySQLSocket(manifest_);
    // Unlinking is given the same socket path as linking was, and the link is gone even though the
    // server still runs.
    EXPECT_FALSE(common::Exists(link));
}

}  // namespace
}  // namespace tamberlode::reconcile
