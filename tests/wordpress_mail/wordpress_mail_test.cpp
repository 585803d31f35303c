// A WordPress site on the real stack (Caddy, PHP-FPM 8.2, MariaDB) in a
// private network namespace: mail the site sends goes through the generated
// mail plug-in into the spool folder when no Mailpit answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "stack_fixture.hpp"
#include "wp/wp.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace path = common::path;

constexpr std::string_view kConfig = R"php(<?php
define('DB_NAME', 'wp_mail_test');
define('DB_USER', 'root');
define('DB_PASSWORD', '');
define('DB_HOST', 'localhost');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
$table_prefix = 'wp_';
if (!defined('ABSPATH')) {
    define('ABSPATH', __DIR__ . '/');
}
require_once ABSPATH . 'wp-settings.php';
)php";

// Sends one mail from inside WordPress (the tables need not exist: the site
// is loaded as during its installation).
constexpr std::string_view kSend = R"php(<?php
$db = new mysqli('localhost', 'root', '');
$db->query('CREATE DATABASE IF NOT EXISTS wp_mail_test');
define('WP_INSTALLING', true);
require __DIR__ . '/wp-load.php';
echo wp_mail('dev@example.test', 'Hello from WordPress', "Body line\n") ? 'sent' : 'failed';
)php";

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    if (!common::IsDir(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(WordPressMail, MailFromTheSiteLandsInTheSpool) {
    if (!common::IsRegularFile("/usr/share/wordpress/wp-load.php")) GTEST_SKIP() << "wordpress is not installed";
    common::testing::TempFolder home;
    auto prepared = stacktest::Prepare(home.path());
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const stacktest::Stack& stack = *prepared;

    // WordPress core of the distribution as the project "shop" (the fixture's
    // own index.php stays: it is how the stack tells it is ready).
    const std::string site = path::Join(stack.home, "www/shop");
    std::filesystem::copy("/usr/share/wordpress", site,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    std::filesystem::remove(path::Join(site, ".htaccess"));
    ASSERT_TRUE(common::WriteFileAtomic(path::Join(site, "wp-config.php"), kConfig));
    ASSERT_TRUE(common::WriteFileAtomic(path::Join(site, "send-mail.php"), kSend));
    ASSERT_TRUE(tamberlode::wp::IsSite(site));
    const std::string spool = tamberlode::paths::EmailSpool(stack.manifest);
    ASSERT_TRUE(tamberlode::wp::WriteMailPlugin(site, 0, spool));

    struct Stop {
        const stacktest::Stack& stack;
        ~Stop() { (void)stacktest::StopTracked(stack); }
    } stop{stack};
    auto started = stacktest::StartThroughLaunchers(stack);
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(stacktest::WaitReady(stack, 60s)) << stacktest::Describe(stack);

    auto response = stacktest::Fetch(stack, "https://shop.test/send-mail.php");
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "sent");
    std::vector<std::string> messages = Files(spool);
    ASSERT_EQ(messages.size(), 1u) << response->body;
    const std::string text = common::ReadFile(path::Join(spool, messages[0])).value_or("");
    EXPECT_THAT(text, HasSubstr("\r\nTo: dev@example.test\r\nSubject: Hello from WordPress\r\n"));
    EXPECT_THAT(text, HasSubstr("From: WordPress <wordpress@"));
    EXPECT_THAT(text, HasSubstr("X-Tamberlode-Note: Mailpit was not reachable when this message was sent.\r\n\r\nBody line\n"));
}

}  // namespace
