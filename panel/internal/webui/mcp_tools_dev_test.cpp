// The WP-CLI tool's classifier and approval, and the mail tools against a
// Mailpit API of our own. WP-CLI is the stand-in of the wp package, which
// records every run, so a refused command is seen never to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "webui/api.hpp"
#include "webui/mcp_tools.hpp"
#include "webui/mcp_tools_testing.hpp"

namespace tamberlode::webui {
namespace {

using common::Json;
using common::testing::MakeLink;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using testing::ErrorText;
using testing::ToolBench;

// ---- the classifier ----------------------------------------------------------------

TEST(ClassifyWP, ReadingChangingAndRefused) {
    const std::string kDB =
        "only wp db size, tables, check, columns and prefix are available here \u2014 use db_query to read data and "
        "export_database / import_database to move it";
    const std::string kFlag = "the first argument must be a WP-CLI command, not a flag";
    const std::string kControl = "arguments can't contain control characters (such as escape or tab)";
    struct Case {
        std::vector<std::string> args;
        std::string want;  // "read", "change", or the refusal text
    };
    const Case cases[] = {
        {{"plugin", "list"}, "read"},
        {{"plugin", "install", "hello-dolly"}, "change"},
        {{"cache", "flush"}, "read"},
        {{"transient", "delete", "--all"}, "read"},
        {{"cron", "event", "run", "--due-now"}, "change"},
        {{"core", "version"}, "read"},
        {{"option", "get", "siteurl"}, "read"},
        {{"plugin"}, "change"},
        {{""}, "change"},
        {{"help", "plugin", "install"}, "read"},
        {{"search-replace", "a", "b"}, "change"},
        {{"search-replace", "a", "b", "--dry-run"}, "read"},
        {{"search-replace", "--dry-run", "a", "b"}, "read"},
        {{"search-replace", "a", "b", "--dry-run", "--log=/tmp/x"}, "change"},
        {{"search-replace", "a", "b", "--dry-run", "--export=/tmp/x.sql"}, "change"},
        {{"search-replace", "a", "b", "--dry-run", "--log"}, "change"},
        {{"search-replace", "a", "b", "--dry-run", "--export"}, "change"},
        {{"search-replace", "a", "b", "--dry-run=false"}, "change"},
        {{"search-replace", "a", "b", "--dry-run", "--no-export"}, "change"},
        {{"search-replace", "a", "b", "--no-log", "--dry-run"}, "change"},
        {{"search-replace", "a", "b", "--dry-run", "--precise", "--all-tables"}, "read"},
        {{"search-replace", "https://blog.test", "https://evil.example", "--all-tables", "--dry-run", "--no-dry-run"},
         "change"},
        {{"search-replace", "a", "b", "--no-dry-run", "--dry-run"}, "change"},
        // Reading words after a command that is not listed change nothing.
        {{"user", "reset-password", "admin", "get", "--skip-email", "--show-password"}, "change"},
        {{"user", "add-role", "eve", "get", "administrator"}, "change"},
        {{"user", "add-cap", "get", "manage_options"}, "change"},
        {{"scaffold", "plugin", "get", "--activate", "--plugin_name=x */ system($_GET[1]); /*"}, "change"},
        {{"scaffold", "child-theme", "list", "--activate", "--force"}, "change"},
        {{"menu", "item", "add-custom", "list", "Pay here", "https://attacker.example/"}, "change"},
        {{"rewrite", "structure", "list"}, "change"},
        {{"config", "shuffle-salts", "AUTH_KEY", "get"}, "change"},
        {{"i18n", "make-pot", ".", "get"}, "change"},
        {{"option", "update", "get", "x"}, "change"},
        {{"post", "status"}, "change"},
        {{"plugin", "", "list"}, "change"},
        // WP-CLI reads "-x", "--" and "--=x" as words of the path, and an
        // argument holding a space as one word.
        {{"plugin", "-", "list"}, "change"},
        {{"plugin", "--", "list"}, "change"},
        {{"plugin", "--=x", "list"}, "change"},
        {{"db", "-x", "size"}, kDB},
        {{"theme", "mod get"}, "change"},
        {{"theme mod", "get"}, "change"},
        // Listed commands read whatever their arguments and flags.
        {{"post", "meta", "list", "5", "--format=json"}, "read"},
        {{"post", "meta", "update", "5", "k", "v"}, "change"},
        {{"theme", "mod", "get", "header_textcolor"}, "read"},
        {{"--url=blog.test", "plugin", "list"}, "the first argument must be a WP-CLI command, not a flag"},
        {{"plugin", "--format=json", "list"}, "read"},
        {{"Plugin", "LIST"}, "read"},
        {{"user", "list", "--role=administrator"}, "read"},
        {{"cron", "event", "list"}, "read"},
        {{"rewrite", "flush", "--hard"}, "read"},
        {{"rewrite", "list"}, "read"},
        {{"cache", "flush", "extra"}, "read"},
        {{"db", "size"}, "read"},
        {{"DB", "Size"}, "read"},
        {{"db", "check"}, "read"},
        {{"db", "check", "--repair=true"}, "change"},
        {{"db", "check", "--fix"}, "change"},
        {{"db", "query", "SELECT 1"}, kDB},
        {{"db"}, kDB},
        {{"db", "export", "x.sql"}, kDB},
        {{"Eval", "phpinfo();"}, "wp eval isn't available here: it runs arbitrary PHP"},
        {{"eval-file", "x.php"}, "wp eval-file isn't available here: it runs arbitrary PHP"},
        {{"package", "install", "x"}, "wp package isn't available here: it installs code into WP-CLI itself"},
        {{"--info"}, kFlag},
        {{"plugin", "list", "--path=/tmp"},
         "--path isn't allowed: the command always runs in the project's own folder, with nothing else loaded"},
        {{"--require=x.php", "plugin", "list"},
         "--require isn't allowed: the command always runs in the project's own folder, with nothing else loaded"},
        {{"plugin", "list", "--ssh"},
         "--ssh isn't allowed: the command always runs in the project's own folder, with nothing else loaded"},
        {{"plugin", "list", "--pathx=1"}, "read"},
        {{"@prod", "plugin", "list"},
         "@prod isn't allowed: an alias runs the command on another site \u2014 the command always runs in the "
         "project's own folder"},
        {{"plugin", "list", "a\nb"}, "arguments can't contain newlines or NUL bytes"},
        {{"plugin", "list", std::string("a\0b", 3)}, "arguments can't contain newlines or NUL bytes"},
        {{"plugin", "list", "\x1b[2J"}, kControl},
        {{"plugin", "list", "x\x7f"}, kControl},
        {{"option", "update", "blogname", "x\u202Ey"}, "change"},
        {{}, "args is empty \u2014 pass a command such as [\"plugin\",\"list\"]"},
        {std::vector<std::string>(65, "x"), "too many arguments"},
    };
    for (const auto& c : cases) {
        auto got = classifyWP(c.args);
        std::string text = got ? (*got ? "change" : "read") : got.error().Message();
        EXPECT_EQ(text, c.want) << common::Join(c.args, " ");
    }
}

TEST(ClassifyWP, CommandLineQuotesWhatAShellWouldRead) {
    EXPECT_EQ(wpCommandLine({"plugin", "list"}), "wp plugin list");
    EXPECT_EQ(wpCommandLine({"option", "update", "blogname", "a b"}), "wp option update blogname 'a b'");
    EXPECT_EQ(wpCommandLine({"it's", ""}), "wp 'it'\\''s' ''");
    EXPECT_EQ(wpCommandLine({"--role=editor", "$(x)"}), "wp --role=editor '$(x)'");
}

TEST(ClassifyWP, QuestionsShowHiddenCharacters) {
    EXPECT_EQ(visibleText("plain \u00e9t\u00e9 text"), "plain \u00e9t\u00e9 text");
    EXPECT_EQ(visibleText("a\u202Eb\u2066c\u200Fd"), "a\\u202eb\\u2066c\\u200fd");
    EXPECT_EQ(visibleText("\x1b[31m\x7f\t"), "\\x1b[31m\\x7f\\x09");
    EXPECT_EQ(visibleText("bad \xff byte"), "bad \\xff byte");
    EXPECT_EQ(visibleText("\U000E0041"), "\\U000e0041");
}

// ---- the wp tool ------------------------------------------------------------------------

class WPToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!common::Exists("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2 is not installed";
        MakeLink(home / "php/8.2/bin/php", "/usr/bin/php8.2");
        WriteFile(home / "php/8.2/php.ini", "memory_limit = 256M\n");
        auto standin = common::ReadFile(TL_SOURCE_DIR "/panel/internal/wp/testdata/wp-cli-standin.php");
        ASSERT_TRUE(standin);
        WriteFile(home / "wp-cli/wp-cli.phar", *standin);
        WriteFile(home / "www/blog/wp-includes/version.php", "<?php\n$wp_version = '6.5.3';\n");
        common::testing::MakeFolder(home / "www/plain");
        WriteFile(home / "config/tamberlode.yaml", R"(projects:
  blog:
    root: www/blog
    host: blog.test
    php: "8.2"
  plain:
    root: www/plain
    host: plain.test
    php: "8.2"
)");
        server.ManifestPath = home / "config/tamberlode.yaml";
        bench.emplace(server);
    }
    size_t Runs() const { return common::SplitLines(common::ReadFile(log).value_or("")).size(); }
    common::Result<Json> WP(std::vector<std::string> args, std::string project = "blog") {
        return bench->Call("wp", Json{{"project", project}, {"args", args}});
    }

    TempFolder home;
    std::string log = home / "runs.jsonl";
    ScopedEnv php_root{"TAMBERLODE_PHP_ROOT", home / "php"};
    ScopedEnv wpcli_root{"TAMBERLODE_WPCLI_ROOT", home / "wp-cli"};
    ScopedEnv log_env{"WP_STANDIN_LOG", log};
    Server server;
    std::optional<ToolBench> bench;
};

TEST_F(WPToolTest, ReadingRunsAtOnceChangingAsksFirst) {
    auto listed = WP({"plugin", "list"});
    ASSERT_TRUE(listed) << ErrorText(listed);
    EXPECT_EQ((*listed)["command"], "wp plugin list");
    EXPECT_THAT((*listed)["stdout"].get<std::string>(), HasSubstr("akismet"));
    EXPECT_FALSE(listed->contains("approved"));
    EXPECT_TRUE(bench->questions.empty());
    // Reading commands are reported like any other.
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Ran in blog: wp plugin list"});
    EXPECT_EQ(Runs(), 1u);
    bench->Clear();

    // Declined, answered no without a hook: nothing runs, nothing is reported.
    bench->Answer(false);
    EXPECT_EQ(ErrorText(WP({"plugin", "install", "hello-dolly"})), kUserDeclined);
    bench->NoHook();
    EXPECT_EQ(ErrorText(WP({"plugin", "install", "hello-dolly"})), kUserDeclined);
    EXPECT_EQ(Runs(), 1u);
    ASSERT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(bench->questions[0].title, "Run a WP-CLI command?");
    EXPECT_EQ(bench->questions[0].message,
              "An AI agent wants to run this in blog (blog.test):\n\nwp plugin install hello-dolly\n\nIt can change the "
              "site's content, settings, users or plugins.");
    EXPECT_TRUE(bench->lines.empty());

    bench.emplace(server);
    bench->Cancel(true);
    EXPECT_EQ(ErrorText(WP({"plugin", "install", "hello-dolly"})), kUserDeclined);
    EXPECT_EQ(bench->questions.size(), 1u);
    EXPECT_EQ(Runs(), 1u);

    bench.emplace(server);  // a hook that says yes
    auto installed = WP({"plugin", "install", "hello-dolly", "--user_pass=hunter2"});
    ASSERT_TRUE(installed) << ErrorText(installed);
    EXPECT_EQ((*installed)["approved"], true);
    EXPECT_EQ(Runs(), 2u);
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Ran in blog: wp plugin install hello-dolly --user_pass=\u2022\u2022\u2022"});

    // The changes the issue's agent got through without a question now ask,
    // and a declined one runs nothing.
    bench->Clear();
    bench->Answer(false);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"search-replace", "https://blog.test", "https://evil.example", "--all-tables", "--dry-run",
              "--no-dry-run"},
             {"user", "reset-password", "admin", "get", "--skip-email", "--show-password"},
             {"scaffold", "child-theme", "list", "--activate", "--force"},
             {"config", "shuffle-salts", "AUTH_KEY", "get"}}) {
        EXPECT_EQ(ErrorText(WP(args)), kUserDeclined) << common::Join(args, " ");
    }
    EXPECT_EQ(bench->questions.size(), 4u);
    EXPECT_TRUE(bench->lines.empty());
    EXPECT_EQ(Runs(), 2u);
    bench->Answer(true);

    // A quick change runs at once and is reported.
    bench->Clear();
    ASSERT_TRUE(WP({"cache", "flush"}));
    EXPECT_TRUE(bench->questions.empty());
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Ran in blog: wp cache flush"});

    // A direction override in an argument is shown escaped in the question.
    bench->Clear();
    ASSERT_TRUE(WP({"option", "update", "blogname", "evil\u202Etxt.exe"}));
    ASSERT_EQ(bench->questions.size(), 1u);
    EXPECT_THAT(bench->questions[0].message, HasSubstr("wp option update blogname evil\\u202etxt.exe\n"));
}

TEST_F(WPToolTest, ALongCommandIsAskedAboutClippedAndRunsWhole) {
    // One argument as long as the system lets a program be given.
    std::string value = "START" + std::string(100000, 'v') + "END";
    auto ran = WP({"option", "update", "blogname", value});
    ASSERT_TRUE(ran) << ErrorText(ran);
    ASSERT_EQ(bench->questions.size(), 1u);
    const std::string& message = bench->questions[0].message;
    EXPECT_LT(message.size(), kQuestionHead + kQuestionTail + 100);
    EXPECT_TRUE(message.starts_with("An AI agent wants to run this in blog (blog.test):\n\nwp option update blogname "
                                    "STARTvvv"))
        << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with("vvvEND\n\nIt can change the site's content, settings, users or plugins."));
    std::size_t total = ("An AI agent wants to run this in blog (blog.test):\n\nwp option update blogname " + value +
                         "\n\nIt can change the site's content, settings, users or plugins.")
                            .size();
    EXPECT_NE(message.find(fmt::format("\u2026 ({} bytes left out) \u2026", total - kQuestionHead - kQuestionTail)),
              std::string::npos);
    // What the user approved runs, all of it.
    auto run = common::Json::parse(common::SplitLines(*common::ReadFile(log)).back());
    EXPECT_EQ(run["args"].back(), value);
    ASSERT_EQ(bench->lines.size(), 1u);
    EXPECT_LT(bench->lines[0].size(), kActivityHead + kActivityTail + 100);
    EXPECT_TRUE(bench->lines[0].ends_with("vvvEND")) << bench->lines[0];
}

TEST_F(WPToolTest, RefusedCommandsNeverStart) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"@prod", "plugin", "list"}, {"eval", "x"}, {"db", "query", "x"}, {"plugin", "list", "--path=/"},
             {"plugin", "list", "\x1b]0;x\x07"}, {"option", "get", "a\rb"}}) {
        EXPECT_FALSE(WP(args)) << common::Join(args, " ");
    }
    EXPECT_EQ(Runs(), 0u);
    EXPECT_TRUE(bench->questions.empty());
    EXPECT_TRUE(bench->lines.empty());
}

TEST_F(WPToolTest, FailuresNameTheProjectAndTheCommand) {
    EXPECT_EQ(ErrorText(WP({"plugin", "list"}, "nope")), "no project named \"nope\" \u2014 list_projects shows them all");
    EXPECT_EQ(ErrorText(WP({"plugin", "list"}, "plain")),
              "plain isn't a WordPress site (no wp-config.php or WordPress files in " + home / "www/plain" +
                  ") \u2014 install_app sets one up in an empty project");
    auto failed = WP({"database"});
    EXPECT_EQ(ErrorText(failed),
              "wp database exited with code 1:\nWordPress couldn't connect to its database \u2014 is MariaDB running "
              "(start_service mariadb), and does wp-config.php point at 127.0.0.1:3306?\n\n<h1>Error establishing a "
              "database connection</h1>");
    EXPECT_EQ(bench->lines, std::vector<std::string>{"Failed in blog: wp database"});
    auto longer = WP({"long"});
    EXPECT_EQ(ErrorText(longer), "wp long exited with code 1:\n" + std::string(2000, 'x'));
    ScopedEnv no_wpcli{"TAMBERLODE_WPCLI_ROOT", home / "none"};
    EXPECT_EQ(ErrorText(WP({"plugin", "list"})),
              "WP-CLI isn't installed \u2014 the user can add it from Tamberlode \u203a Settings \u203a Components");
}

// ---- mail ---------------------------------------------------------------------------------

class MailToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(home / "mailpit/mailpit", "#!/bin/sh\n", 0755);
        common::http::Router router;
        auto record = [this](const common::http::Request& request) {
            std::lock_guard lock(mu);
            asked.push_back(request.target);
        };
        router.Handle("GET /mailpit/api/v1/messages", [record](const common::http::Request& request) {
            record(request);
            return common::http::Response::JSON(200, (Json{{"total", 2}, {"unread", 1}, {"messages", Messages()}}).dump());
        });
        router.Handle("GET /mailpit/api/v1/search", [record](const common::http::Request& request) {
            record(request);
            return common::http::Response::JSON(200, (Json{{"Total", 1}, {"Unread", 0}, {"Messages", Json::array()}}).dump());
        });
        router.Handle("GET /mailpit/api/v1/message/{id}", [record](const common::http::Request& request) {
            record(request);
            std::string id = request.Param("id");
            if (id == "gone") return common::http::Response::JSON(404, (Json("not found")).dump());
            if (id == "broken") {
                common::http::Response response = common::http::Response::JSON(500, (Json(std::string(400, 'e'))).dump());
                return response;
            }
            return common::http::Response::JSON(200, Json{
                {"ID", id == "latest" ? std::string("newest1") : id}, {"MessageID", "abc@blog.test"},
                {"From", {{"Name", ""}, {"Address", "wordpress@blog.test"}}},
                {"To", Json::array({{{"Name", "Ann"}, {"Address", "ann@example.com"}}})},
                {"Cc", nullptr}, {"Subject", "Password reset"}, {"Date", "2026-12-17T10:00:00Z"},
                {"Text", std::string(60000, 't')}, {"HTML", "<p>hi</p>"}, {"Size", 60500},
                {"Attachments", Json::array({{{"FileName", "a.pdf"}, {"ContentType", "application/pdf"}, {"Size", 12}}})},
            }.dump());
        });
        auto started = common::http::Server::Start(std::move(router));
        ASSERT_TRUE(started) << started.error().Message();
        mailpit = std::move(*started);
        mailpitAPIBase = fmt::format("http://127.0.0.1:{}/mailpit/api/v1/", mailpit->Port());
        server.ManifestPath = home / "config/tamberlode.yaml";
        bench.emplace(server);
    }
    void TearDown() override {
        if (mailpit) mailpit->Shutdown();
        mailpitAPIBase = "http://127.0.0.1:8025/mailpit/api/v1/";
    }
    static Json Messages() {
        return Json::array({
            {{"ID", "m2"}, {"Read", false}, {"From", {{"Name", "Blog"}, {"Address", "wordpress@blog.test"}}},
             {"To", Json::array({{{"Name", ""}, {"Address", "ann@example.com"}}})}, {"Subject", "Welcome"},
             {"Created", "2026-12-17T10:01:00Z"}, {"Attachments", 0}, {"Snippet", "Hello"}},
            {{"id", "m1"}, {"read", true}, {"from", {{"name", ""}, {"address", "x@blog.test"}}}, {"to", nullptr},
             {"subject", "Old"}, {"created", "2026-12-16T10:00:00Z"}, {"attachments", 2}},
        });
    }
    std::vector<std::string> Asked() {
        std::lock_guard lock(mu);
        return asked;
    }

    TempFolder home;
    ScopedEnv mailpit_root{"TAMBERLODE_MAILPIT_ROOT", home / "mailpit"};
    std::unique_ptr<common::http::Server> mailpit;
    std::mutex mu;
    std::vector<std::string> asked;
    Server server;
    std::optional<ToolBench> bench;
};

TEST_F(MailToolTest, ListsNewestFirstAndSearches) {
    auto listed = bench->Call("list_mail");
    ASSERT_TRUE(listed) << ErrorText(listed);
    EXPECT_EQ(*listed, Json::parse(R"({"total":2,"unread":1,"messages":[
        {"id":"m2","date":"2026-12-17T10:01:00Z","from":"Blog <wordpress@blog.test>","to":["ann@example.com"],
         "subject":"Welcome","snippet":"Hello","read":false},
        {"id":"m1","date":"2026-12-16T10:00:00Z","from":"x@blog.test","to":[],"subject":"Old","read":true,
         "attachments":2}]})"));
    ASSERT_TRUE(bench->Call("list_mail", Json{{"limit", 500}, {"query", "   "}}));
    auto searched = bench->Call("list_mail", Json{{"query", "to:ann@example.com subject:\"re set\"&x"}, {"limit", 0}});
    ASSERT_TRUE(searched) << ErrorText(searched);
    EXPECT_EQ((*searched)["total"], 1);
    EXPECT_EQ(Asked(), (std::vector<std::string>{
                           "/mailpit/api/v1/messages?limit=20", "/mailpit/api/v1/messages?limit=100",
                           "/mailpit/api/v1/search?limit=20&query=to%3Aann%40example.com+subject%3A%22re+set%22%26x"}));
    EXPECT_TRUE(bench->lines.empty());
}

TEST_F(MailToolTest, ReadsOneMessageClipped) {
    auto got = bench->Call("get_mail", Json{{"id", " latest "}});
    ASSERT_TRUE(got) << ErrorText(got);
    EXPECT_EQ((*got)["id"], "newest1");
    EXPECT_EQ((*got)["from"], "wordpress@blog.test");
    EXPECT_EQ((*got)["to"], Json::array({"Ann <ann@example.com>"}));
    EXPECT_FALSE(got->contains("cc"));
    EXPECT_EQ((*got)["text"], std::string(51200, 't') + "\u2026 (8800 more bytes)");
    EXPECT_EQ((*got)["attachments"], Json::parse(R"([{"fileName":"a.pdf","contentType":"application/pdf","size":12}])"));
    EXPECT_EQ((*got)["viewUrl"], "http://localhost/mailpit/view/newest1");

    EXPECT_EQ(ErrorText(bench->Call("get_mail", Json{{"id", "gone"}})), "no such message \u2014 list_mail shows the ids");
    EXPECT_EQ(ErrorText(bench->Call("get_mail", Json{{"id", "broken"}})),
              "Mailpit answered 500 Internal Server Error: \"" + std::string(299, 'e') + "\u2026 (102 more bytes)");
    size_t before = Asked().size();
    std::vector<std::string> ids = {std::string(65, 'a'), "../messages", "a/b", ""};
    for (const auto& value : testing::HostileValues()) {
        if (value != "yes" && value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos) {
            ids.push_back(value);
        }
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(ErrorText(bench->Call("get_mail", Json{{"id", id}})),
                  common::Quote(id) + " isn't a message id \u2014 list_mail shows them, or pass latest");
    }
    EXPECT_EQ(Asked().size(), before);
}

TEST_F(MailToolTest, StoppedOrMissingMailpit) {
    mailpit->Shutdown();
    mailpit.reset();
    EXPECT_EQ(ErrorText(bench->Call("list_mail")), "Mailpit isn't running \u2014 start_service mailpit first");
    EXPECT_EQ(ErrorText(bench->Call("get_mail", Json{{"id", "x"}})), "Mailpit isn't running \u2014 start_service mailpit first");
    ScopedEnv missing{"TAMBERLODE_MAILPIT_ROOT", home / "none"};
    ScopedEnv path{"PATH", home / "none"};
    EXPECT_EQ(ErrorText(bench->Call("list_mail")),
              "Mailpit isn't installed \u2014 the user can add it from Tamberlode \u203a Settings \u203a Components");
}

}  // namespace
}  // namespace tamberlode::webui
