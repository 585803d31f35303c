// Both installers end to end with the real parts, in a private network
// namespace: a MariaDB server of the test on 3306, the distribution's PHP
// 8.2 as the project's PHP, the distribution's WordPress zipped by the test
// and served as the core download with a WP-CLI stand-in that runs
// WordPress's own installer, and the distribution's Composer creating a
// project from a tiny skeleton in a local path repository (no network).

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appinstall/appinstall.hpp"
#include "appinstall/test_release.hpp"
#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/test_server.hpp"
#include "proc/locations.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall {
namespace {

using common::http::testing::FixtureServer;
using common::http::testing::HexDigest;
using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The expected wp-config.php and .env texts below spell this port out as 3306, so they have to
// change together with it.
constexpr int kPort = 3306;
const std::string kTestData = TL_SOURCE_DIR "/panel/internal/appinstall/testdata";

// Plain pointers, because both objects are made when the test run starts and not during static
// initialisation. The fixture asks g_server for its root while it is being constructed, so the
// server must exist by then.
TempFolder* g_home = nullptr;
dbadmin::testing::TestServer* g_server = nullptr;

// Starts one MariaDB server for the whole run instead of one for each test. Databases therefore
// outlive the test that made them, which is why the installs below use names of their own, such as
// my_shop_, it_s_new and broken.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_home = new TempFolder();
        g_server = new dbadmin::testing::TestServer();
        auto started = g_server->Start(g_home->path(), kPort);
        // A fatal failure here makes googletest skip the tests, so none of them runs against a
        // server that did not start.
        ASSERT_TRUE(started) << started.error().Message();
    }
    void TearDown() override {
        // The server is stopped and deleted before g_home, the folder it was started in, goes
        // away.
        EXPECT_TRUE(g_server->Stop());
        delete g_server;
        delete g_home;
    }
};
// Initialising this variable registers the environment before main runs. googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Runs statements as root and returns the trimmed output, columns parted by tabs. A failing
// statement marks the test as failed and yields an empty string, so the checks after it still run.
std::string SQL(const std::string& statements) {
    auto output = g_server->RootSQL(statements);
    EXPECT_TRUE(output) << statements << ": " << output.error().Message();
    return std::string(common::TrimSpace(output.value_or("")));
}

// The names directly in folder.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // directory_iterator promises no order. Sorted by bytes, dot names come first and capitals
    // precede small letters, and the ElementsAre lists below are written in that order.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a log with one JSON value on each line. A line that does not parse becomes null instead of
// vanishing, so the checks on the number of runs still count it.
std::vector<common::Json> Records(const std::string& log) {
    std::vector<common::Json> records;
    for (const std::string& line : common::SplitLines(common::ReadFile(log).value_or(""))) {
        records.push_back(common::ParseJson(line).value_or(nullptr));
    }
    return records;
}

// A home of the test: the MariaDB server's root, the distribution's PHP 8.2
// as version 8.2, tools fetched from the fixture server.
class RealInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
        // Gives the PHP root the layout version/bin/php, so "8.2" in the options leads to the
        // distribution's binary.
        MakeLink(temp_ / "php/8.2/bin/php", "/usr/bin/php8.2");
    }
    // Copies each line, since the view may not outlive the call. Lines of successive installs pile
    // up in lines_, so a test clears it before it checks a later install on its own.
    Progress Collect() {
        return [this](std::string_view line) { lines_.emplace_back(line); };
    }

    // The order of these members matters: the endpoints and environment variables below are built
    // from temp_ and server_, which therefore come first and are destroyed last.
    TempFolder temp_;
    FixtureServer server_;
    std::vector<std::string> lines_;
    runtime::ScopedEndpoints endpoints_{[this](runtime::Endpoints& e) {
        testing::PointAtWordPressRelease(e, server_);
        e.composer = server_.URL("/composer");
        e.packagist = server_.URL("/packagist");
    }};
    ScopedEnv home_{"TAMBERLODE_HOME", temp_.path()};
    ScopedEnv php_root_{"TAMBERLODE_PHP_ROOT", temp_ / "php"};
    ScopedEnv mariadb_root_{"TAMBERLODE_MARIADB_ROOT", g_server->Root()};
    // The WP-CLI and Composer roots lie in the fresh temporary folder, so a test starts with
    // neither tool installed and the installers have to fetch them, unless the test puts one
    // there.
    ScopedEnv wpcli_root_{"TAMBERLODE_WPCLI_ROOT", temp_ / "wp-cli"};
    ScopedEnv composer_root_{"TAMBERLODE_COMPOSER_ROOT", temp_ / "composer"};
};

// One long test, because its stages build on each other: a successful install, a refusal of the
// now filled root, two failing installs with their clean-up, and retries that meet the databases
// left behind.
TEST_F(RealInstall, WordPressSiteWithItsDatabaseAndThePasswordOnlyOnStandardInput) {
    if (!testing::HaveWordPress()) GTEST_SKIP() << "wordpress is not installed";
    // WP-CLI is fetched first: the stand-in is what the code host serves.
    const std::string wp_version = testing::ServeWordPressRelease(server_);
    ASSERT_FALSE(wp_version.empty()) << "the distribution's WordPress version is unreadable";
    ScopedEnv log{"WP_STANDIN_LOG", temp_ / "wp-runs.jsonl"};

    // Mixes a space, both kinds of quotes and characters special to a shell, so quoting or
    // splitting anywhere on the way would alter it and the hash check below would fail.
    const std::string password = "Pa ss'\"$(id)`;\\word";
    const std::string root = temp_ / "www/My \"Shop\" 's";
    // The root exists already but holds just a hidden entry, which checkEmptyRoot accepts.
    MakeFolder(root + "/.git");
    Options options{.App = "wordpress", .Root = root, .Host = "my-shop.test", .PHPVersion = "8.2",
                    .DBName = DeriveDBName("My Shop!"), .MariaDBPort = kPort, .AdminUser = "boss",
                    .AdminPassword = password};
    auto installed = Install(Collect(), options);
    ASSERT_TRUE(installed) << installed.error().Message() << "\n" << common::Join(lines_, "\n");

    // "My Shop!" is lower-cased, then the space and the exclamation mark each become "_", giving
    // "my_shop_".
    EXPECT_EQ(options.DBName, "my_shop_");
    // An underscore matches any single character in LIKE, so each is escaped; the backslash is
    // doubled for the C++ literal.
    EXPECT_EQ(SQL("SHOW DATABASES LIKE 'my\\_shop\\_'"), "my_shop_");
    // No AdminEmail was set, so the address is the default one. Likewise the https address and the
    // title checked next come from the empty Scheme and SiteTitle.
    EXPECT_EQ(SQL("SELECT user_login, user_email FROM my_shop_.wp_users"), "boss\tadmin@example.test");
    EXPECT_EQ(SQL("SELECT option_value FROM my_shop_.wp_options WHERE option_name IN ('siteurl') "),
              "https://my-shop.test");
    EXPECT_EQ(SQL("SELECT option_value FROM my_shop_.wp_options WHERE option_name = 'blogname'"), "my-shop.test");
    // The password arrived whole: WordPress's own check accepts it.
    const std::string hash = SQL("SELECT user_pass FROM my_shop_.wp_users WHERE user_login = 'boss'");
    // The script takes the password from standard input and the stored hash as an argument. It
    // exits with 0 on a match and 3 on a mismatch, which keeps a wrong password apart from PHP's
    // own failures.
    auto checked = common::RunProcess(
        {.argv = {"/usr/bin/php8.2", "-r",
                  "require $argv[1]; $h = new PasswordHash(8, true); exit($h->CheckPassword(stream_get_contents(STDIN), $argv[2]) ? 0 : 3);",
                  root + "/wp-includes/class-phpass.php", hash},
         .stdin_data = password});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_code, 0) << checked->output;

    // WP-CLI was installed and recorded, the core unpacked beside .git.
    EXPECT_EQ(proc::InstalledVersions()["wp-cli"], "latest");
    EXPECT_TRUE(common::IsDir(root + "/.git"));
    EXPECT_TRUE(common::IsRegularFile(root + "/wp-config.php"));
    EXPECT_TRUE(common::IsRegularFile(root + "/wp-includes/version.php"));
    EXPECT_THAT(common::ReadFile(root + "/wp-config.php").value_or(""), HasSubstr("define('DB_HOST', '127.0.0.1:3306');"));

    const auto runs = Records(temp_ / "wp-runs.jsonl");
    // Stops the test before runs is indexed. Exactly two runs are expected, the configuration
    // first and the installer second.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["args"], common::Json({"--path=" + root, "--skip-packages", "--allow-root", "config", "create",
                                             "--dbname=my_shop_", "--dbuser=root", "--dbpass=", "--dbhost=127.0.0.1:3306",
                                             "--skip-check"}));
    EXPECT_EQ(runs[1]["args"], common::Json({"--path=" + root, "--skip-packages", "--allow-root", "core", "install",
                                             "--url=https://my-shop.test", "--title=my-shop.test", "--admin_user=boss",
                                             "--admin_email=admin@example.test", "--skip-email", "--prompt=admin_password"}));
    // The password answers the --prompt=admin_password option and ends with a newline; the
    // configuration run gets nothing on standard input.
    EXPECT_EQ(runs[1]["stdin"], password + "\n");
    EXPECT_EQ(runs[0]["stdin"], "");

    EXPECT_THAT(lines_, Contains("WP-CLI is not installed yet — installing it first..."));
    EXPECT_THAT(lines_, Contains("Creating database my_shop_..."));
    EXPECT_THAT(lines_, Contains("Looking up the newest WordPress release..."));
    EXPECT_THAT(lines_, Contains(fmt::format("Downloading WordPress {}...", wp_version)));
    EXPECT_THAT(lines_, Contains("Writing wp-config.php..."));
    EXPECT_THAT(lines_, Contains("Running the WordPress installer..."));
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[lines_.size() - 2], "WordPress is installed at https://my-shop.test");
    EXPECT_EQ(lines_.back(), "Log in at https://my-shop.test/wp-admin as boss");
    for (const std::string& line : lines_) EXPECT_THAT(line, Not(HasSubstr(password)));

    // The filled root is refused the next time.
    EXPECT_EQ(Install({}, options).error().Message(), root + " is not empty — install only into a new or empty project");

    // A failing installer that repeats the password: the error and the lines hide it.
    auto fail = std::make_optional<ScopedEnv>("WP_STANDIN_FAIL", "1");
    lines_.clear();
    options.Root = temp_ / "www/second";
    // Naming the version makes the lookup of the newest release unnecessary, and the check below
    // that its progress line is absent relies on this.
    options.Version = wp_version;
    options.Scheme = "http";
    options.DBName = "second";
    auto failed = Install(Collect(), options);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), HasSubstr("--admin_password= "));
    EXPECT_THAT(failed.error().Message(), HasSubstr("********"));
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr(password)));
    for (const std::string& line : lines_) EXPECT_THAT(line, Not(HasSubstr(password)));
    EXPECT_THAT(lines_, Not(Contains("Looking up the newest WordPress release...")));
    EXPECT_EQ(SQL("SHOW DATABASES LIKE 'second'"), "second");
    // back() is the installer run of the failed attempt. Index 5 follows --path, --skip-packages,
    // --allow-root, core and install.
    EXPECT_EQ(Records(temp_ / "wp-runs.jsonl").back()["args"][5], "--url=http://my-shop.test");

    // The failed install took back what it had made: the root it created is
    // gone, nothing is left beside it; the database stays.
    EXPECT_FALSE(common::Exists(options.Root));
    EXPECT_THAT(Names(temp_ / "www"), ::testing::ElementsAre("My \"Shop\" 's"));
    // A root that held only the user's hidden entries keeps exactly those.
    const std::string third = temp_ / "www/third";
    WriteFile(third + "/.git/HEAD", "ref: refs/heads/main\n");
    WriteFile(third + "/.editorconfig", "root = true\n");
    // The copy keeps the version, the http scheme and the password; just the root and the database
    // differ.
    Options again = options;
    again.Root = third;
    again.DBName = "third";
    ASSERT_FALSE(Install({}, again));
    EXPECT_THAT(Names(third), ::testing::ElementsAre(".editorconfig", ".git"));
    EXPECT_THAT(Names(third + "/.git"), ::testing::ElementsAre("HEAD"));
    EXPECT_EQ(common::ReadFile(third + "/.git/HEAD").value_or(""), "ref: refs/heads/main\n");
    EXPECT_EQ(common::ReadFile(third + "/.editorconfig").value_or(""), "root = true\n");

    // Once the installer works, the next attempts succeed, reusing the
    // databases the failed ones created.
    fail.reset();
    // The two cases differ in their start: the root of options was removed by the clean-up, while
    // that of again still holds its hidden entries.
    for (const Options& retry : {options, again}) {
        auto retried = Install({}, retry);
        ASSERT_TRUE(retried) << retry.Root << ": " << retried.error().Message();
        EXPECT_EQ(SQL(fmt::format("SELECT user_login FROM {}.wp_users", retry.DBName)), "boss") << retry.Root;
        EXPECT_TRUE(common::IsRegularFile(retry.Root + "/wp-config.php")) << retry.Root;
    }
    EXPECT_EQ(common::ReadFile(third + "/.editorconfig").value_or(""), "root = true\n");
}

// Composer of the distribution, configured through a home of the test to
// know only the skeleton's path repository.
class RealLaravel : public RealInstall {
protected:
    void SetUp() override {
        RealInstall::SetUp();
        // GTEST_SKIP in the base class leaves only the base SetUp, so without this test the set-up
        // here would carry on.
        if (IsSkipped()) return;
        if (!common::Exists("/usr/bin/composer")) GTEST_SKIP() << "composer is not installed";
        fs::copy(kTestData + "/laravel-skeleton", temp_ / "skeleton", fs::copy_options::recursive);
        // With "symlink" false Composer copies the skeleton into the project. A link would make
        // the project and the skeleton the same files, and the install would write into the
        // repository itself.
        WriteFile(temp_ / "composer-home/config.json",
                  common::DumpJson(common::Json{
                      {"repositories", {{{"type", "path"}, {"url", temp_ / "skeleton"}, {"options", {{"symlink", false}}}},
                                        {{"packagist.org", false}}}}}));
        // Composer is fetched first: the distribution's, its library path made absolute.
        std::string composer = common::ReadFile("/usr/bin/composer").value();
        // This path is relative to the script's own folder, so it would lead nowhere once the file
        // is stored under the test's Composer root.
        const std::string relative = "__DIR__ . '/../share/php/Composer/autoload.php'";
        // Stops here if the distribution's script looks different; replace with npos as its
        // position would throw.
        ASSERT_NE(composer.find(relative), std::string::npos);
        composer.replace(composer.find(relative), relative.size(), "'/usr/share/php/Composer/autoload.php'");
        server_.Bytes("/composer/download/latest-stable/composer.phar", composer);
        // The digest is taken after the replacement, so it matches the bytes served. The line has
        // the sha256sum form: digest, two spaces, file name.
        server_.Text("/composer/download/latest-stable/composer.phar.sha256sum",
                     HexDigest("sha256", composer) + "  composer.phar\n");
        // The install below is expected to record this same version, 2.5.5.
        server_.Text("/composer/versions", R"({"stable": [{"version": "2.5.5"}]})");
    }
    // Leaves Version and Scheme empty, so progress speaks of Laravel "latest" and the site address
    // begins with https.
    Options For(std::string root, std::string database) {
        return {.App = "laravel", .Root = std::move(root), .Host = "app.test", .PHPVersion = "8.2",
                .DBName = std::move(database), .MariaDBPort = kPort};
    }

    // These variables are set when the fixture is constructed, and child processes inherit them.
    // COMPOSER_HOME names the folder where SetUp writes config.json, and the last one names the
    // log that Records reads.
    ScopedEnv composer_home_{"COMPOSER_HOME", temp_ / "composer-home"};
    ScopedEnv composer_cache_{"COMPOSER_CACHE_DIR", temp_ / "composer-cache"};
    ScopedEnv superuser_{"COMPOSER_ALLOW_SUPERUSER", "1"};
    ScopedEnv artisan_log_{"ARTISAN_LOG", temp_ / "artisan.jsonl"};
};

TEST_F(RealLaravel, ProjectAppearsWholeAndAFailedCreateLeavesNothing) {
    // A root that does not exist yet.
    const std::string root = temp_ / "www/It's \"new\" app";
    auto installed = Install(Collect(), For(root, "it_s_new"));
    ASSERT_TRUE(installed) << installed.error().Message() << "\n" << common::Join(lines_, "\n");
    for (const char* file : {"composer.json", "composer.lock", "artisan", "vendor/autoload.php", "public/index.php", ".env",
                             "app/Application.php"}) {
        EXPECT_TRUE(common::Exists(root + "/" + file)) << file;
    }
    EXPECT_THAT(Names(temp_ / "www"), ::testing::ElementsAre("It's \"new\" app")) << "no staging folder is left";
    const std::string env = common::ReadFile(root + "/.env").value_or("");
    // The newlines on both sides make this match a whole line, so a commented-out or longer
    // setting would not pass.
    EXPECT_THAT(env, HasSubstr("\nAPP_URL=https://app.test\n"));
    EXPECT_THAT(env, HasSubstr("\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3306\nDB_DATABASE=it_s_new\n"
                               "DB_USERNAME=root\nDB_PASSWORD=\n"));
    // A key of 32 bytes takes 44 base64 characters: 11 groups of four, the last one padded.
    EXPECT_THAT(env, ::testing::ContainsRegex("\nAPP_KEY=base64:[A-Za-z0-9+/=]{44}\n"));
    // A row in the migrations table shows that the migration reached the project's own database,
    // not just that the command ran.
    EXPECT_EQ(SQL("SELECT migration FROM it_s_new.migrations"), "0001_01_01_000000_create_users_table");
    // The moved project still runs: its autoloader finds its classes.
    auto served = common::RunProcess({.argv = {"/usr/bin/php8.2", root + "/public/index.php"}});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->output, "skeleton");
    EXPECT_EQ(proc::InstalledVersions()["composer"], "2.5.5");
    const auto artisan = Records(temp_ / "artisan.jsonl");
    ASSERT_EQ(artisan.size(), 2u);
    EXPECT_EQ(artisan[0]["args"], common::Json({"key:generate", "--no-interaction"}));
    EXPECT_EQ(artisan[1]["args"], common::Json({"migrate", "--force", "--no-interaction"}));
    // The migration runs in the final root, so the move out of the hidden folder has already
    // happened by then.
    EXPECT_EQ(artisan[1]["cwd"], root);
    EXPECT_THAT(lines_, Contains("Composer is not installed yet — installing it first..."));
    EXPECT_THAT(lines_, Contains("Installing Laravel latest with Composer (this can take a few minutes)..."));
    EXPECT_THAT(lines_, Contains("Pointing .env at the project database..."));
    EXPECT_THAT(lines_, Contains("Generating the application key..."));
    EXPECT_THAT(lines_, Contains("Running database migrations..."));
    EXPECT_EQ(lines_.back(), "Laravel is installed at https://app.test");

    // A root holding only .git: the project's entries join it.
    const std::string existing = temp_ / "www/existing";
    MakeFolder(existing + "/.git/objects");
    lines_.clear();
    auto joined = Install(Collect(), For(existing, "existing"));
    ASSERT_TRUE(joined) << joined.error().Message() << "\n" << common::Join(lines_, "\n");
    // The list is exact: .git is still there, and no hidden creation folder remains inside the
    // root.
    EXPECT_THAT(Names(existing), ::testing::ElementsAre(".env", ".env.example", ".git", "app", "artisan", "composer.json",
                                                        "composer.lock", "public", "vendor"));

    // A version Composer cannot find: nothing is left, also not beside the root.
    const std::string missing = temp_ / "www/missing";
    // The lambda is called on the spot, just to change one field of what For returns.
    auto failed = Install(Collect(), [&] {
        Options options = For(missing, "missing");
        options.Version = "99.0.0";
        return options;
    }());
    ASSERT_FALSE(failed);
    // Only the beginning is compared, which leaves Composer's exit code and output open.
    EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("composer create-project: exit status "));
    EXPECT_FALSE(common::Exists(missing));
    const std::string kept = temp_ / "www/kept";
    MakeFolder(kept + "/.git");
    Options keptOptions = For(kept, "kept");
    keptOptions.Version = "99.0.0";
    EXPECT_FALSE(Install({}, keptOptions));
    EXPECT_THAT(Names(kept), ::testing::ElementsAre(".git"));
    // Neither "missing" nor a hidden folder appears, so both failed attempts cleaned up beside the
    // roots as well.
    EXPECT_THAT(Names(temp_ / "www"), ::testing::ElementsAre("It's \"new\" app", "existing", "kept"));

    // A dot-file of the user's that the project brings too is never replaced.
    const std::string clash = temp_ / "www/clash";
    WriteFile(clash + "/.env", "MINE=1\n");
    // A lone .env passes the check for an empty root, so the clash has to be found by comparing it
    // with what the project brings.
    auto refused = Install({}, For(clash, "clash"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              clash + " already holds .env, which the new project brings too — move it away and try again");
    EXPECT_THAT(Names(clash), ::testing::ElementsAre(".env"));
    EXPECT_EQ(common::ReadFile(clash + "/.env").value_or(""), "MINE=1\n");
}

TEST_F(RealLaravel, AFailedMigrationShowsItsLastLines) {
    // Composer is there already: nothing is fetched.
    MakeLink(temp_ / "composer/composer.phar", "/usr/bin/composer");
    ScopedEnv fail{"ARTISAN_FAIL_MIGRATE", "1"};
    Options options = For(temp_ / "www/broken", "broken");
    options.Version = "11.1";
    auto failed = Install(Collect(), options);
    ASSERT_FALSE(failed);
    std::vector<std::string> tail;
    // Steps 11 to 30 are 20 lines, the number runStream keeps; the earlier steps have been pushed
    // out.
    for (int step = 11; step <= 30; ++step) tail.push_back(fmt::format("migration step {}", step));
    // Compared in full, so an eleventh-last line too many, a missing step or a prefix before the
    // exit status would fail the test.
    EXPECT_EQ(failed.error().Message(), "exit status 1\n" + common::Join(tail, "\n"));
    EXPECT_THAT(lines_, Contains("Installing Laravel 11.1 with Composer (this can take a few minutes)..."));
    EXPECT_THAT(lines_, Not(Contains("Composer is not installed yet — installing it first...")));
    // No request for the download shows that the Composer already in place was used.
    EXPECT_EQ(server_.Hits("/composer/download/latest-stable/composer.phar"), 0);
    // What the earlier steps made stays: the project and its database.
    EXPECT_TRUE(common::Exists(temp_ / "www/broken/artisan"));
    // The database remains after the failure, so a later attempt meets an existing one.
    EXPECT_EQ(SQL("SHOW DATABASES LIKE 'broken'"), "broken");
}

}  // namespace
}  // namespace tamberlode::appinstall
