// The installers' own rules: default database names, the .env rewrite, the
// version lists (served on loopback), the empty-root test, the command
// runner and the refusals that come before any step.
#include "appinstall/appinstall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::appinstall {
namespace {

using common::http::testing::FixtureServer;
using common::testing::MakeFolder;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each row runs the one-argument overload and compares the exact name. Two properties are then
// checked apart from the row: at most 64 bytes, and nothing outside a-z, 0-9 and the underscore. A
// name that comes out as underscores alone is replaced by the fallback, which is why "---" and "é"
// give tamberlode_db while "Ш-1" keeps "__1".
TEST(DeriveDBName, Table) {
    // Long enough to pass the limit of 64. The db_ prefix goes on before the cut, so "9" plus
    // these hundred letters ends as "db_9" and 60 letters, 64 in all.
    const std::string hundred(100, 'a');
    const struct {
        std::string project, name;
    } cases[] = {
        {"My Site", "my_site"},
        {"2fast", "db_2fast"},
        {"Café", "caf_"},                       // one code point, one underscore
        {"Cafe\xCC\x81", "cafe_"},              // e and a combining accent
        {"", "tamberlode_db"},
        {"---", "tamberlode_db"},
        {"é", "tamberlode_db"},
        {"my-shop--v2", "my_shop__v2"},         // underscores neither merged nor trimmed
        {"_x_", "_x_"},
        {"ШОП", "tamberlode_db"},
        {"Ш-1", "__1"},
        {"\xE2\x84\xAA" "elvin", "kelvin"},     // the Kelvin sign lower-cases to k
        {"\xC4\xB0stanbul", "istanbul"},        // capital I with a dot
        {"shop\xF0\x9F\x9B\x92", "shop_"},      // a four-byte character
        {"bad\xFF\xFE" "bytes", "bad__bytes"},  // each stray byte is one _
        {"over\xC0\xAFlong", "over__long"},     // an overlong slash is two stray bytes
        {std::string("nul\0x", 5), "nul_x"},
        {"a'b`c\"d;e", "a_b_c_d_e"},
        {"../../etc", "______etc"},
        {hundred, std::string(64, 'a')},
        {"9" + hundred, "db_9" + std::string(60, 'a')},
    };
    for (const auto& test : cases) {
        const std::string name = DeriveDBName(test.project);
        EXPECT_EQ(name, test.name) << common::Quote(test.project);
        EXPECT_LE(name.size(), 64u);
        EXPECT_TRUE(!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos);
    }
}

// The two-argument overload adds a number only when the derived name itself is taken.
TEST(DeriveDBName, CollisionsWithExistingDatabases) {
    EXPECT_EQ(DeriveDBName("My Site", {}), "my_site");
    // A taken my_site_2 does not matter while my_site is free.
    EXPECT_EQ(DeriveDBName("My Site", {"other", "my_site_2"}), "my_site");
    EXPECT_EQ(DeriveDBName("my-site", {"my_site"}), "my_site_2");
    // Numbering starts at 2 and stops at the first free name: 2 and 3 are taken, so 4 is the
    // answer.
    EXPECT_EQ(DeriveDBName("My Site", {"my_site", "my_site_2", "my_site_3"}), "my_site_4");
    EXPECT_EQ(DeriveDBName("MY_SITE", {"My_Site"}), "my_site") << "names are compared exactly";
    EXPECT_EQ(DeriveDBName("", {"tamberlode_db"}), "tamberlode_db_2");
    // At the length limit the name gives way to the number.
    const std::string long_name(100, 'b');
    // The base is cut to 64 letters, which this entry holds. The suffix "_2" needs two places, so
    // 62 letters stay.
    std::vector<std::string> existing = {std::string(64, 'b')};
    EXPECT_EQ(DeriveDBName(long_name, existing), std::string(62, 'b') + "_2");
    // Takes every one-digit suffix, so the next try is "_10". It is three characters long and
    // leaves room for 61 letters, which shows that the cut follows the length of the number.
    for (int number = 2; number <= 9; ++number) existing.push_back(std::string(62, 'b') + "_" + std::to_string(number));
    EXPECT_EQ(DeriveDBName(long_name, existing), std::string(61, 'b') + "_10");
}

// Runs configureEnv on a real .env in a temporary folder, so the tests compare whole files, blank
// lines and the final line feed included.
class LaravelEnv : public ::testing::Test {
protected:
    // Replaces the .env, rewrites it and returns the result. An unreadable file comes back as "?",
    // which matches none of the expected texts.
    std::string Rewrite(std::string_view text) {
        WriteFile(temp_ / ".env", text);
        auto done = configureEnv(options_);
        EXPECT_TRUE(done) << done.error().Message();
        return common::ReadFile(temp_ / ".env").value_or("?");
    }
    TempFolder temp_;
    // Must stay below temp_: members are initialised in order of declaration, and Root is read
    // from temp_. Scheme is left at its default, which the expected addresses show to be https.
    Options options_{.Root = temp_.path(), .Host = "shop.test", .DBName = "shop", .MariaDBPort = 3307};
};

TEST_F(LaravelEnv, WantedKeysReplaceTheirFirstLineAndLaterCopiesGo) {
    // The commented-out DB_HOST line comes first and so becomes the live one, and the later
    // DB_HOST=x is dropped. Only one # is taken off before the key is read, so "##DB_HOST=y" is an
    // ordinary comment and stays. The carriage returns go, and as no key is missing nothing is
    // appended and the final line feed survives.
    EXPECT_EQ(Rewrite("APP_NAME=Laravel\r\nAPP_URL=http://localhost\r\nDB_CONNECTION=sqlite\n# DB_HOST=127.0.0.1\n"
                      "#DB_PORT=3306\n  # DB_DATABASE = laravel\nDB_USERNAME=root\nDB_PASSWORD=secret\n\nDB_HOST=x\n"
                      "##DB_HOST=y\n# a comment\nno equals sign\nREDIS_HOST=127.0.0.1\n"),
              "APP_NAME=Laravel\nAPP_URL=https://shop.test\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3307\n"
              "DB_DATABASE=shop\nDB_USERNAME=root\nDB_PASSWORD=\n\n##DB_HOST=y\n# a comment\nno equals sign\n"
              "REDIS_HOST=127.0.0.1\n");
}

TEST_F(LaravelEnv, MissingKeysAreAppendedSorted) {
    // APP_URL and DB_PORT are missing. The text's last line feed turns into one blank line before
    // them, not two, and the new end of the file has no line feed.
    EXPECT_EQ(Rewrite("DB_CONNECTION=sqlite\nDB_HOST=a\nDB_DATABASE=b\nDB_USERNAME=c\nDB_PASSWORD=d\n"),
              "DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=shop\nDB_USERNAME=root\nDB_PASSWORD=\n\n"
              "APP_URL=https://shop.test\nDB_PORT=3307");
    // Without a final line feed the result is laid out the same way: one blank line, then all
    // seven keys in alphabetical order.
    EXPECT_EQ(Rewrite("X=1"), "X=1\n\nAPP_URL=https://shop.test\nDB_CONNECTION=mysql\nDB_DATABASE=shop\n"
                              "DB_HOST=127.0.0.1\nDB_PASSWORD=\nDB_PORT=3307\nDB_USERNAME=root");
    // The scheme reaches the file through APP_URL alone. All keys are present here, so they keep
    // their own order and no blank line is added.
    options_.Scheme = "http";
    EXPECT_EQ(Rewrite("APP_URL=\nDB_CONNECTION=\nDB_HOST=\nDB_PORT=\nDB_DATABASE=\nDB_USERNAME=\nDB_PASSWORD="),
              "APP_URL=http://shop.test\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3307\nDB_DATABASE=shop\n"
              "DB_USERNAME=root\nDB_PASSWORD=");

    // configureEnv does not create a missing .env. The error names the file and still answers to
    // IsNotExist after being wrapped.
    std::filesystem::remove(temp_ / ".env");
    auto missing = configureEnv(options_);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("reading " + temp_ / ".env" + ": "));
    EXPECT_TRUE(common::IsNotExist(missing.error()));
}

TEST(AppVersions, Parts) {
    EXPECT_THAT(parseVersion("6.5.3"), ElementsAre(6, 5, 3));
    // An empty result means "not a version". The last entry is made of digits only and is refused
    // for its size.
    for (const char* bad : {"", "6.5-beta", "6..5", "v6", " 6", "6.", "99999999999"}) EXPECT_TRUE(parseVersion(bad).empty()) << bad;
    // Parts are compared as numbers: 10 is above 9, although "6.10" sorts before "6.9" as text.
    EXPECT_EQ(compareVersions("6.10", "6.9"), 1);
    // Missing parts count as zero, and so does a text that is no version: "x" equals "0" and is
    // below "1".
    EXPECT_EQ(compareVersions("6.4", "6.4.0"), 0);
    EXPECT_EQ(compareVersions("x", "0"), 0);
    EXPECT_EQ(compareVersions("1", "x"), 1);
}

// Points the release feeds at a loopback server. server_ is declared first because the endpoint
// addresses are built from it, and members are destroyed in reverse order, so it also outlives the
// override.
class AppVersionFeeds : public ::testing::Test {
protected:
    FixtureServer server_;
    runtime::ScopedEndpoints endpoints_{[this](runtime::Endpoints& e) {
        e.wordpress_api = server_.URL("/wp");
        e.packagist = server_.URL("/packagist");
    }};
};

TEST_F(AppVersionFeeds, WordPress) {
    server_.Text("/wp/core/stable-check/1.0/",
                 R"({"3.7": "insecure", "6.4.1": "insecure", "6.4.4": "outdated", "6.5.2": "outdated", "6.5.3": "latest"})");
    // Insecure releases are left out, and each branch of two numbers gives only its newest
    // release: 6.5.3 stands for 6.5.2 as well, and 6.4.4 is the only 6.4 left.
    EXPECT_THAT(AvailableWordPress({}).value_or(std::vector<std::string>{}), ElementsAre("6.5.3", "6.4.4"));
    EXPECT_EQ(server_.LastRequest("/wp/core/stable-check/1.0/").Header("User-Agent"), "tamberlode");

    // Fifteen branches, 5.0 to 5.14, with two releases each. The three extra entries must not show
    // up: "6" has a single part, 6.0-beta is not numeric and 5.20.1 is insecure. The newest twelve
    // branches run from 5.14.1 down to 5.3.1.
    std::string many = "{";
    for (int minor = 0; minor < 15; ++minor) many += fmt::format(R"("5.{}": "outdated", "5.{}.1": "outdated", )", minor, minor);
    many += R"("6": "latest", "6.0-beta": "outdated", "5.20.1": "insecure"})";
    server_.Text("/wp/core/stable-check/1.0/", many);
    auto twelve = AvailableWordPress({});
    ASSERT_TRUE(twelve) << twelve.error().Message();
    ASSERT_EQ(twelve->size(), 12u);
    EXPECT_EQ(twelve->front(), "5.14.1");
    EXPECT_EQ(twelve->back(), "5.3.1");

    const std::string url = server_.URL("/wp/core/stable-check/1.0/");
    // An empty document and a document with nothing to offer give different messages. In the
    // second, "6" is too short and 6.1 is insecure.
    server_.Text("/wp/core/stable-check/1.0/", "{}");
    EXPECT_EQ(AvailableWordPress({}).error().Message(), "no WordPress versions found in release info");
    server_.Text("/wp/core/stable-check/1.0/", R"({"6": "latest", "6.1": "insecure"})");
    EXPECT_EQ(AvailableWordPress({}).error().Message(), "no installable WordPress versions found");
    // Errors of parsing and of fetching both carry the full address, so a user can tell which feed
    // failed.
    server_.Text("/wp/core/stable-check/1.0/", "<html>");
    EXPECT_THAT(AvailableWordPress({}).error().Message(), ::testing::StartsWith("parsing " + url + ": "));
    server_.Status("/wp/core/stable-check/1.0/", 404);
    EXPECT_THAT(AvailableWordPress({}).error().Message(), ::testing::StartsWith("fetching " + url + ": unexpected status 404"));
}

TEST_F(AppVersionFeeds, Laravel) {
    server_.Text("/packagist/p2/laravel/laravel.json",
                 R"({"packages": {"laravel/laravel": [{"version": "v11.2.0-beta1"}, {"version": "v11.1.0"},
                     {"version": "v11.0.9"}, {"version": "v10.3.2"}, {"version": "dev-master"}, {"version": "v9.0.0+build"}],
                     "other/package": [{"version": "v99.0.0"}]}})");
    // Laravel gives one release per major number, with the leading v removed. 11.1.0 wins over
    // 11.0.9, the beta, the branch and the build-tagged release are skipped, and other packages in
    // the document are ignored.
    EXPECT_THAT(AvailableLaravel({}).value_or(std::vector<std::string>{}), ElementsAre("11.1.0", "10.3.2"));

    std::string many = R"({"packages": {"laravel/laravel": [)";
    // These versions have no leading v, which is accepted too. The doubled braces are fmt's way to
    // write a single one.
    for (int major = 1; major <= 14; ++major) many += fmt::format(R"({{"version": "{}.0.0"}}, )", major);
    // A newer 14 placed last in the list still replaces 14.0.0, so the result does not depend on
    // the order of the feed. Twelve of the fourteen majors remain, 14 down to 3.
    many += R"({"version": "v14.0.1"}]}})";
    server_.Text("/packagist/p2/laravel/laravel.json", many);
    auto twelve = AvailableLaravel({});
    ASSERT_TRUE(twelve) << twelve.error().Message();
    ASSERT_EQ(twelve->size(), 12u);
    EXPECT_EQ(twelve->front(), "14.0.1");
    EXPECT_EQ(twelve->back(), "3.0.0");

    // An empty list and an absent package give the same message; a list with only a development
    // branch gives the other one.
    server_.Text("/packagist/p2/laravel/laravel.json", R"({"packages": {"laravel/laravel": []}})");
    EXPECT_EQ(AvailableLaravel({}).error().Message(), "no Laravel versions found in release info");
    server_.Text("/packagist/p2/laravel/laravel.json", R"({"packages": {}})");
    EXPECT_EQ(AvailableLaravel({}).error().Message(), "no Laravel versions found in release info");
    server_.Text("/packagist/p2/laravel/laravel.json", R"({"packages": {"laravel/laravel": [{"version": "dev-main"}]}})");
    EXPECT_EQ(AvailableLaravel({}).error().Message(), "no installable Laravel versions found");
}

TEST(AppInstallRoot, OnlyHiddenEntriesAreAllowed) {
    TempFolder temp;
    // A root that does not exist yet counts as empty.
    EXPECT_TRUE(checkEmptyRoot(temp / "missing"));
    MakeFolder(temp / "root/.git");
    WriteFile(temp / "root/.env", "X=1\n");
    EXPECT_TRUE(checkEmptyRoot(temp / "root"));
    // One visible entry is enough to refuse, even beside hidden ones.
    WriteFile(temp / "root/index.php", "<?php\n");
    EXPECT_EQ(checkEmptyRoot(temp / "root").error().Message(),
              temp / "root" + " is not empty — install only into a new or empty project");
    // A root that is a plain file is reported as a reading error, not taken for an empty folder.
    WriteFile(temp / "file", "");
    EXPECT_THAT(checkEmptyRoot(temp / "file").error().Message(), ::testing::StartsWith("reading " + temp / "file" + ": "));
}

TEST(AppInstallRunStream, LinesTheTailAndTheTimeLimit) {
    std::vector<std::string> lines;
    const Progress collect = [&](std::string_view line) { lines.emplace_back(line); };
    // Each round prints a line with a carriage return, an empty line, a line of blanks and a line
    // on standard error. The greeting shows that the extra environment reaches the command, and
    // its $(pwd) that an empty folder argument still gives a working directory.
    auto failed = runStream(collect, 30s, "", {"GREETING=hi"}, "/bin/sh",
                            {"-c", "echo \"$GREETING from $(pwd)\"; for i in $(seq 1 30); do printf 'line %s\\r\\n\\n  \\n' $i; "
                                   "echo err $i >&2; done; exit 3"});
    ASSERT_FALSE(failed);
    // One greeting plus thirty rounds of two lines. Blank lines are not passed on, and the
    // carriage return is cut off.
    ASSERT_EQ(lines.size(), 61u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("hi from /"));
    EXPECT_EQ(lines[1], "line 1");
    std::vector<std::string> tail;
    // The error holds only the last twenty lines, rounds 21 to 30, with both output streams in the
    // order they were written.
    for (int i = 21; i <= 30; ++i) {
        tail.push_back(fmt::format("line {}", i));
        tail.push_back(fmt::format("err {}", i));
    }
    EXPECT_EQ(failed.error().Message(), "exit status 3\n" + common::Join(tail, "\n"));

    TempFolder temp;
    lines.clear();
    EXPECT_TRUE(runStream(collect, 30s, temp.path(), {}, "/bin/sh", {"-c", "pwd"}));
    EXPECT_THAT(lines, ElementsAre(temp.path()));

    // With exec the shell becomes the sleep itself, so the time limit acts on the one process. An
    // empty Progress is accepted, and the message for a timeout does not repeat the output.
    auto slow = runStream({}, 300ms, "", {}, "/bin/sh", {"-c", "echo started; exec sleep 30"});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().Message(), "timed out after 300ms");
    // A program that cannot be started is a failure as well.
    EXPECT_FALSE(runStream({}, 1s, "", {}, temp / "no-such-program", {}));
}

TEST(AppInstall, RefusalsBeforeAnyStep) {
    TempFolder temp;
    // The tool folders and PATH all lead into the empty temporary folder. Nothing installed on the
    // machine can be found, and anything a step creates there is seen by the check at the end.
    ScopedEnv home{"TAMBERLODE_HOME", temp.path()};
    ScopedEnv wpcli{"TAMBERLODE_WPCLI_ROOT", temp / "wp-cli"};
    ScopedEnv composer{"TAMBERLODE_COMPOSER_ROOT", temp / "composer"};
    ScopedEnv path{"PATH", temp / "nothing"};
    const std::string root = temp / "site";
    // The starting point for the cases below. Each copies it again and spoils one field, so a
    // message can only come from that field.
    const Options good{.App = "wordpress", .Root = root, .Host = "shop.test", .PHPVersion = "8.2", .DBName = "shop",
                       .MariaDBPort = 3306, .AdminPassword = "s3cret"};
    // Returns the message and also checks that no progress line was sent, since a line would mean
    // a step had begun. GoogleTest evaluates the streamed part only on failure, so front() is not
    // called on an empty list.
    const auto refused = [](Options options) {
        std::vector<std::string> lines;
        auto result = Install([&](std::string_view line) { lines.emplace_back(line); }, options);
        EXPECT_TRUE(lines.empty()) << lines.front();
        return result ? std::string("no error") : result.error().Message();
    };
    Options options = good;
    options.Root.clear();
    EXPECT_EQ(refused(options), "project root is required");
    options = good;
    options.PHPVersion.clear();
    EXPECT_EQ(refused(options), "project PHP version is required");
    options = good;
    options.Root = "-rf";
    EXPECT_EQ(refused(options), "project root must be an absolute path, got \"-rf\"");
    options = good;
    options.App = "WordPress";
    EXPECT_EQ(refused(options), R"(cannot install "WordPress" — only "wordpress" and "laravel" are supported)");
    options = good;
    options.AdminPassword.clear();
    EXPECT_EQ(refused(options), "the WordPress administrator password is required");
    // The host ends up in addresses and in the APP_URL line of .env, where the first entry would
    // add a line of its own. The one with a NUL needs an explicit length, or the string would end
    // at "a". Both installers must refuse each host.
    for (const std::string& host : std::vector<std::string>{"a\nAPP_KEY=x", "a b", "a/b", std::string("a\0b", 3), "a\"b"}) {
        options = good;
        options.Host = host;
        EXPECT_EQ(refused(options), "invalid host name " + common::Quote(host));
        options.App = "laravel";
        EXPECT_EQ(refused(options), "invalid host name " + common::Quote(host));
    }
    options = good;
    options.Scheme = "ftp";
    EXPECT_EQ(refused(options), "invalid scheme \"ftp\" — use http or https");
    // The WordPress version becomes part of a download address and a path:
    // refused before WP-CLI, the database or the root.
    for (const std::string& version :
         std::vector<std::string>{"6.5/../../x", "../6.5", "6.5\n", "6.5.1.2", "6.5-beta", "latest", "6..5", "--path=/",
                                  std::string("6\0" "5", 3), "6.5 ", "\xff.1", "\xd9\xa6.5", "6.5?x=1#",
                                  "1234567890.0", std::string(100000, '9')}) {
        options = good;
        options.Version = version;
        EXPECT_EQ(refused(options), "invalid WordPress version " + common::Quote(version));
    }
    options = good;
    options.App = "laravel";
    // Only plain numbers of up to three parts pass, so Composer's ranges, options and branch names
    // are refused. Composer is absent here too, so a missing progress line shows that the check
    // comes before its installation.
    for (std::string version : {"11.*", "^11", "--prefer-source", "11.0.0.1", "dev-master"}) {
        options.Version = version;
        EXPECT_EQ(refused(options), "invalid Laravel version " + common::Quote(version));
    }
    // None of it touched the disk.
    for (const char* name : {"site", "wp-cli", "composer", "bin"}) EXPECT_FALSE(common::Exists(temp / name)) << name;
}

TEST(AppInstall, NoDatabaseNameOrServerEndsBeforeTheRoot) {
    TempFolder temp;
    ScopedEnv home{"TAMBERLODE_HOME", temp.path()};
    ScopedEnv wpcli{"TAMBERLODE_WPCLI_ROOT", temp / "wp-cli"};
    ScopedEnv mariadb{"TAMBERLODE_MARIADB_ROOT", temp / "mariadb"};
    // With this file in place the installer announces no WP-CLI step, so the first line it reports
    // is the one for the database.
    WriteFile(temp / "wp-cli/wp-cli.phar", "<?php\n");
    // A client that finds no server.
    WriteFile(temp / "mariadb/bin/mariadb", "#!/bin/sh\necho \"ERROR 2003 (HY000): Can't connect to MySQL server on '127.0.0.1' (111)\" >&2\nexit 1\n", 0755);
    Options options{.App = "wordpress", .Root = temp / "site", .Host = "shop.test", .PHPVersion = "8.2",
                    .MariaDBPort = 3306, .AdminPassword = "s3cret"};
    // DBName is still unset here, and its absence is reported without a running server.
    EXPECT_EQ(Install({}, options).error().Message(), "database name is required");
    options.DBName = "shop";
    std::vector<std::string> lines;
    auto failed = Install([&](std::string_view line) { lines.emplace_back(line); }, options);
    ASSERT_FALSE(failed);
    // The advice follows whatever the client printed, after a blank line.
    EXPECT_THAT(failed.error().Message(), ::testing::EndsWith("\n\nMariaDB must be running before installing — start it from the control panel"));
    EXPECT_THAT(lines, ElementsAre("Creating database shop..."));
    // The database step comes before the root is made, so a stopped server leaves no half-built
    // project behind.
    EXPECT_FALSE(common::Exists(temp / "site"));
    // The name is checked before it can become part of an SQL statement; a backtick would end the
    // quoted identifier.
    options.DBName = "shop`; DROP DATABASE x; --";
    EXPECT_THAT(Install({}, options).error().Message(), HasSubstr("is invalid (letters, digits, underscore only)"));
}

}  // namespace
}  // namespace tamberlode::appinstall
