// A WordPress install through the control API on real parts: a MariaDB
// server of the test on 3306, the distribution's PHP 8.2 and WordPress
// (served by the fixture server as the release) and the WP-CLI stand-in
// that runs WordPress's own installer. The checks before the job, one
// install per project, the database name, and the job followed to its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "appinstall/test_release.hpp"
#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "dbadmin/test_server.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"
#include "webui/api.hpp"
#include "webui/install_api.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Answer {
    int status = 0;
    Json json;
    std::string body;
};

Answer Call(const common::http::Router& router, std::string_view method, std::string_view target, std::string body = {}) {
    Response response = router.Serve(Request::Make(method, target, std::move(body)));
    return {response.status, common::ParseJson(response.body).value_or(Json()), response.body};
}

TEST(AppInstallTest, WordPressThroughTheAPI) {
    if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
    if (!appinstall::testing::HaveWordPress()) GTEST_SKIP() << "wordpress is not installed";
    TempFolder temp;
    ScopedEnv home{"TAMBERLODE_HOME", temp.path()};
    ScopedEnv php_root{"TAMBERLODE_PHP_ROOT", temp / "php"};
    ScopedEnv wpcli_root{"TAMBERLODE_WPCLI_ROOT", temp / "wp-cli"};
    MakeLink(temp / "php/8.2/bin/php", "/usr/bin/php8.2");
    const std::string manifest = temp / "config/tamberlode.yaml";
    WriteFile(manifest, "projects:\n"
                        "  my-blog:\n    root: www/my-blog\n    host: my-blog.test\n    php: \"8.2\"\n"
                        "  notes:\n    root: www/notes\n    host: notes.test\n    php: \"8.2\"\n    preset: plain\n"
                        "  my_blog:\n    root: www/my_blog\n    host: my_blog.test\n    php: \"8.2\"\n    db: my_blog_2\n");
    const std::string root = temp / "www/my-blog";

    // The release feeds: WP-CLI (the stand-in), WordPress and its checksum.
    common::http::testing::FixtureServer fixtures;
    runtime::ScopedEndpoints endpoints{[&](runtime::Endpoints& e) { appinstall::testing::PointAtWordPressRelease(e, fixtures); }};
    const std::string version = appinstall::testing::ServeWordPressRelease(fixtures);
    ASSERT_FALSE(version.empty()) << "the distribution's WordPress version is unreadable";

    Server server;
    server.ManifestPath = manifest;
    const common::http::Router router = server.Handler();
    const auto install = [&](std::string_view project, const Json& body) {
        return Call(router, "POST", fmt::format("/api/projects/{}/install", project), body.dump());
    };

    // MariaDB is checked first, before the root.
    WriteFile(root + "/index.html", "mine");
    Answer stopped = install("my-blog", {{"app", "wordpress"}});
    EXPECT_EQ(stopped.status, 500);
    EXPECT_EQ(stopped.json["error"], "MariaDB is not running — start it from the control panel before installing");

    dbadmin::testing::TestServer mariadb;
    ASSERT_TRUE(mariadb.Start(temp.path(), 3306));
    WriteFile(paths::PIDFile(manifest, "mariadb"), common::ReadFile(temp / "run/mariadb.pid").value());
    ASSERT_TRUE(mariadb.RootSQL("CREATE DATABASE my_blog; CREATE TABLE my_blog.posts (id INT)"));

    struct Refusal {
        std::string project;
        Json body;
        std::string error;
    };
    const Refusal refusals[] = {
        {"my-blog", {{"app", "wordpress"}}, root + " is not empty — install only into a new or empty project"},
        {"nobody", Json::object(), "project \"nobody\" not found"},
        {"notes", Json::object(), "project \"notes\" has preset \"plain\" — set it to wordpress or laravel to install an app"},
        {"notes", {{"app", "drupal"}}, "project \"notes\" has preset \"plain\" — set it to wordpress or laravel to install an app"},
        {"notes", {{"app", "laravel"}, {"version", "latest"}}, "invalid Laravel version \"latest\""},
        {"notes", {{"app", "wordpress"}, {"version", "6.4/../x"}}, "invalid WordPress version \"6.4/../x\""},
        {"notes", {{"app", "wordpress"}, {"db", "my_blog"}}, "database \"my_blog\" already holds tables"},
        {"notes", {{"app", "wordpress"}, {"db", "x`; DROP DATABASE my_blog; --"}}, "database name \"x`; DROP"},
        {"notes", {{"app", "wordpress"}, {"db", "mysql"}}, "mysql is one of MariaDB's own system databases and can't be used here"},
        {"notes", {{"app", "wordpress"}, {"db", "my_blog_2"}}, "database \"my_blog_2\" belongs to project \"my_blog\""},
        {"notes", {{"app", 5}}, "decoding request: "},
    };
    for (const Refusal& refusal : refusals) {
        Answer refused = install(refusal.project, refusal.body);
        EXPECT_EQ(refused.status, 500) << refusal.body;
        ASSERT_TRUE(refused.json.is_object()) << refused.body;
        EXPECT_THAT(refused.json.value("error", ""), ::testing::StartsWith(refusal.error)) << refusal.body;
    }
    EXPECT_EQ(Call(router, "POST", "/api/projects/notes/install", "{").status, 500);
    EXPECT_TRUE(common::IsRegularFile(root + "/index.html"));
    fs::remove(root + "/index.html");
    common::testing::MakeFolder(root + "/.git");

    // A job followed from cursor 0 with each answer's next until done.
    const auto follow = [&](const std::string& job, std::vector<std::string>& lines) {
        int64_t since = 0;
        Json last = Json::object();
        for (int round = 0; round < 6000 && last.value("done", false) != true; ++round) {
            if (round > 0) std::this_thread::sleep_for(20ms);
            Answer poll = Call(router, "GET", fmt::format("/api/jobs/{}?since={}", job, since));
            EXPECT_EQ(poll.status, 200) << poll.body;
            if (poll.json["lines"].is_array()) {
                for (const Json& line : poll.json["lines"]) lines.push_back(line.get<std::string>());
            }
            EXPECT_EQ(poll.json["next"].get<int64_t>(), static_cast<int64_t>(lines.size()));
            since = poll.json["next"].get<int64_t>();
            last = poll.json;
        }
        return last;
    };

    // Failed installs (a release that is not there) leave no empty database
    // behind, so each try derives the same name; a database that was there
    // before the install stays.
    ASSERT_TRUE(mariadb.RootSQL("CREATE DATABASE kept"));
    for (std::string db : {"", "", "kept"}) {
        Json body = {{"app", "wordpress"}, {"version", "9.9.9"}};
        if (!db.empty()) body["db"] = db;
        Answer started = install("my-blog", body);
        ASSERT_EQ(started.status, 200) << started.body;
        std::vector<std::string> failed_lines;
        Json failed = follow(started.json["jobId"].get<std::string>(), failed_lines);
        ASSERT_EQ(failed["done"], true);
        EXPECT_NE(failed["error"], "") << common::Join(failed_lines, "\n");
        EXPECT_THAT(failed_lines, ::testing::Contains("Creating database " + (db.empty() ? "my_blog_3" : db) + "..."));
        EXPECT_EQ(common::TrimSpace(mariadb.RootSQL("SHOW DATABASES LIKE 'my\\_blog\\_%'").value_or("?")), "")
            << common::Join(failed_lines, "\n");
    }
    EXPECT_EQ(common::TrimSpace(mariadb.RootSQL("SHOW DATABASES LIKE 'kept'").value_or("")), "kept");

    // Two installs into one project at once: one starts, the other is refused.
    std::vector<Answer> answers(2);
    {
        std::vector<std::jthread> callers;
        for (Answer& answer : answers) callers.emplace_back([&] { answer = install("my-blog", Json::object({{"app", "wordpress"}})); });
    }
    std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.status < b.status; });
    ASSERT_EQ(answers[0].status, 200) << answers[0].body << answers[1].body;
    EXPECT_EQ(answers[1].status, 500);
    EXPECT_EQ(answers[1].json["error"], "an install into \"my-blog\" is already running — wait until it finishes");
    const std::string password = answers[0].json.value("adminPassword", "");
    EXPECT_TRUE(RE2::FullMatch(password, "[A-Za-z0-9]{16}")) << answers[0].body;

    // Followed from cursor 0 with each answer's next until done.
    std::vector<std::string> lines;
    Json last = follow(answers[0].json["jobId"].get<std::string>(), lines);
    ASSERT_EQ(last["done"], true);
    EXPECT_EQ(last["error"], "") << common::Join(lines, "\n");
    EXPECT_THAT(lines, ::testing::Contains("Creating database my_blog_3..."));
    EXPECT_EQ(lines.back(), "Log in at http://my-blog.test/wp-admin as admin");
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(password)));

    // The site landed in its own database (my_blog exists, my_blog_2 is
    // another project's), which the project now records; the other
    // database is untouched.
    EXPECT_EQ(common::TrimSpace(mariadb.RootSQL("SELECT user_login FROM my_blog_3.wp_users").value_or("")), "admin");
    EXPECT_EQ(common::TrimSpace(mariadb.RootSQL("SHOW TABLES FROM my_blog").value_or("")), "posts");
    EXPECT_EQ(manifest::Load(manifest).value().projects.at("my-blog").db, "my_blog_3");
    EXPECT_TRUE(common::IsRegularFile(root + "/wp-config.php"));

    // Once the job ended, the project is free again: the next try meets the filled root.
    Answer again = install("my-blog", {{"app", "wordpress"}, {"adminPassword", "given"}});
    EXPECT_EQ(again.json["error"], root + " is not empty — install only into a new or empty project");
    EXPECT_TRUE(mariadb.Stop());
}

}  // namespace
}  // namespace tamberlode::webui
