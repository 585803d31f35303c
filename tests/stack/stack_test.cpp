// The first real stack: one project served over HTTPS by Caddy with the local
// CA's certificate, PHP 8.2 through its FPM pool, MariaDB through its socket,
// and Redis; then everything stops without leftovers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "stack_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using common::testing::ProcessesMentioning;

std::string Logs(const stacktest::Stack& stack) {
    std::string text;
    for (std::string name : {"php-8.2", "mariadb", "redis", "caddy"}) {
        text += "== " + name + "\n" +
                common::ReadFile(tamberlode::paths::LogFile(stack.manifest, name)).value_or("(no log)") + "\n";
    }
    return text;
}

TEST(Stack, OneProjectEndToEnd) {
    common::testing::TempFolder home;
    auto prepared = stacktest::Prepare(home.path());
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const stacktest::Stack& stack = *prepared;

    auto started = stacktest::StartThroughLaunchers(stack);
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs(stack);
    ASSERT_TRUE(stacktest::WaitReady(stack, 60s)) << Logs(stack);

    // The project over HTTPS, accepted with the local CA alone.
    auto page = stacktest::Fetch(stack, "https://shop.test/");
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(page->body.starts_with("php 8.2.")) << page->body;
    EXPECT_NE(page->body.find("db 42 via Localhost via UNIX socket"), std::string::npos) << page->body;

    // Plain HTTP redirects to HTTPS.
    auto plain = stacktest::Fetch(stack, "http://shop.test/some/page?x=1");
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_TRUE(plain->status == 301 || plain->status == 308) << plain->status;
    EXPECT_EQ(plain->location, "https://shop.test/some/page?x=1");

    // A PHP warning lands in the site's own error log.
    auto warned = stacktest::Fetch(stack, "https://shop.test/?warn=1");
    ASSERT_TRUE(warned);
    const std::string error_log = tamberlode::paths::SitePHPErrorLog(stack.manifest, "shop");
    bool logged = common::testing::WaitFor(
        [&] {
            return common::ReadFile(error_log).value_or("").find(
                       "Undefined variable $undefined_variable_for_the_log") != std::string::npos;
        },
        2s);
    EXPECT_TRUE(logged) << common::ReadFile(error_log).value_or("(no log at " + error_log + ")");

    // PHP's mail() goes to Mailpit's sendmail mode, whose path the pool quotes.
    auto mailed = stacktest::Fetch(stack, "https://shop.test/?mail=1");
    ASSERT_TRUE(mailed);
    EXPECT_NE(mailed->body.find("mail sent"), std::string::npos) << mailed->body;
    auto sent = common::ReadFile(stack.sent_mail);
    ASSERT_TRUE(sent) << sent.error().Message() << "\n" << Logs(stack);
    EXPECT_TRUE(sent->starts_with("sendmail\n--smtp-addr=127.0.0.1:1025\n-f\ntamberlode@localhost\n")) << *sent;
    EXPECT_NE(sent->find("Subject: Hello from shop"), std::string::npos) << *sent;

    // Redis and MariaDB through the linked socket.
    auto pong = common::RunProcess({.argv = {"redis-cli", "-p", "6379", "ping"}});
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->output, "PONG\n");
    auto query = common::RunProcess(
        {.argv = {"mariadb", "--socket=" + stack.mysql_socket_link, "-uroot", "-N", "-e", "SELECT 'through the link'"}});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->output, "through the link\n") << query->error_output;

    // Stopping every tracked process leaves nothing behind.
    auto stopped = stacktest::StopTracked(stack);
    EXPECT_TRUE(stopped) << stopped.error().Message();
    bool gone = common::testing::WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 15s);
    EXPECT_TRUE(gone) << ProcessesMentioning(home.path());
    for (const auto& entry : std::filesystem::directory_iterator(tamberlode::paths::Runtime(stack.manifest))) {
        EXPECT_NE(entry.path().extension(), ".pid") << entry.path();
    }
    EXPECT_FALSE(common::Exists(stack.mysql_socket_link));
}

// What the packages' services look like to the script that stops them: their
// program's name run as the package's account, and PHP-FPM's master with the
// package's configuration in its title. Started from copies of sleep.
std::vector<pid_t> StartPackagedLookalikes(const std::string& folder) {
    std::vector<pid_t> started;
    for (auto [name, account] : {std::pair{"caddy", "caddy"}, {"mariadbd", "mysql"}, {"redis-server", "redis"}}) {
        const std::string program = folder + "/" + name;
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        auto pid = common::Spawn({.argv = {"setpriv", "--reuid=" + std::string(account),
                                           "--regid=" + std::string(account), "--clear-groups", program, "600"}});
        if (pid) started.push_back(*pid);
    }
    auto master = common::Spawn(
        {.argv = {"bash", "-c", "exec -a 'php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)' sleep 600"}});
    if (master) started.push_back(*master);
    return started;
}

bool Ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Setting up the machine again (make build, make test, make demo) stops the
// services the packages started, and leaves a running stack alone: it runs
// the same programs, as this account and on its own configuration.
TEST(Stack, SettingUpAgainLeavesARunningStackUp) {
    common::testing::TempFolder home;
    auto prepared = stacktest::Prepare(home.path());
    ASSERT_TRUE(prepared) << prepared.error().Message();
    const stacktest::Stack& stack = *prepared;
    ASSERT_TRUE(stacktest::StartThroughLaunchers(stack));
    ASSERT_TRUE(stacktest::WaitReady(stack, 60s)) << Logs(stack);

    const std::string folder = home / "packaged";
    std::filesystem::create_directories(folder);
    ::chmod(home.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    std::vector<pid_t> packaged = StartPackagedLookalikes(folder);
    ASSERT_EQ(packaged.size(), 4u);

    auto stopped = common::RunProcess(
        {.argv = {"bash", std::string(TL_SOURCE_DIR) + "/scripts/stop-packaged-services"}, .timeout = 120s});
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_TRUE(stopped->Success()) << stopped->Outcome();

    for (pid_t pid : packaged) {
        EXPECT_TRUE(common::testing::WaitFor([&] { return Ended(pid); }, 30s)) << "pid " << pid << " still runs";
    }
    // Each service would have logged a stop signal: PHP-FPM "Terminating",
    // Caddy and Redis "SIGTERM", MariaDB "Normal shutdown".
    const std::string logs = Logs(stack);
    for (std::string stop : {"Terminating", "SIGTERM", "Normal shutdown"}) {
        EXPECT_EQ(logs.find(stop), std::string::npos) << stop << "\n" << logs;
    }
    EXPECT_TRUE(stacktest::Ready(stack)) << stacktest::Describe(stack) << "\n" << logs;
    (void)stacktest::StopTracked(stack);
    for (pid_t pid : packaged) {
        if (!Ended(pid)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

}  // namespace
