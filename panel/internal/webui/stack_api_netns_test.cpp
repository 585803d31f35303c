// The status document, the stack actions and the project routes against the
// real stack (Caddy, PHP-FPM 8.2, MariaDB, Redis) in a private network
// namespace, through the route table as the window calls it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "proc/proc.hpp"
#include "reconcile/reconcile.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

using common::path::Join;

// Percent-encodes each byte outside letters, digits and "-_.", so a project name can stand as one
// segment of a request path. "with space" becomes "with%20space". The loop variable is unsigned
// because std::isalnum is undefined for negative values, and because a byte of a multi-byte
// character must print as two hex digits, such as %C3.
std::string Escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Gives each test its own home folder, stack and server. Requests go straight into the router in
// this process, while the services behind them are real processes that TearDown has to stop.
class StackAPITest : public ::testing::Test {
protected:
    // Prepare comes first because every later step takes its paths from stack_. A failed assertion
    // here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        auto prepared = stacktest::Prepare(home_.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack_ = *prepared;
        std::remove(paths::Caddyfile(stack_.manifest).c_str());
        reconcile::Platform platform;
        platform.mysql_socket_link = stack_.mysql_socket_link;
        reconcile::SetPlatform(platform);
        server_.ManifestPath = stack_.manifest;
    }
    // Runs after a failed assertion too, so services a test left up are stopped while home_ still
    // exists. A manifest that doesn't load leaves nothing to stop by, and the result of Stop is
    // ignored.
    void TearDown() override {
        auto manifest = manifest::Load(stack_.manifest);
        if (manifest) (void)reconcile::Stop(*manifest);
    }

    // Sends one request and returns its body as JSON. The status check is an EXPECT because ASSERT
    // can't be used in a function that returns a value, so the caller still gets the body after a
    // mismatch. Parsing is told not to throw: a body that isn't JSON comes back as a JSON string
    // holding the raw text.
    common::Json Call(std::string_view method, std::string_view target, std::string body = {}, int want = 200) {
        Response response = router_.Serve(Request::Make(method, target, std::move(body)));
        EXPECT_EQ(response.status, want) << method << " " << target << ": " << response.body;
        auto parsed = common::Json::parse(response.body, nullptr, false);
        return parsed.is_discarded() ? common::Json(response.body) : parsed;
    }

    // A failed ASSERT here returns only from this helper; the calling test goes on.
    void Sync() {
        auto reply = Call("POST", "/api/sync");
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        ASSERT_EQ(reply["steps"].back(), "Sync complete.") << reply.dump();
    }

    // Compares as raw bytes, so even a rewrite that only changed the formatting would show.
    std::string ManifestBytes() { return common::ReadFile(stack_.manifest).value_or("<unreadable>"); }

    common::testing::TempFolder home_;
    stacktest::Stack stack_;
    Server server_;
    // Must stay declared after server_, since members are initialised in declaration order and
    // this one calls server_.Handler(). It is built before SetUp assigns ManifestPath.
    common::http::Router router_ = server_.Handler();
};

TEST_F(StackAPITest, SyncThenStatusFollowsTheProcesses) {
    Sync();
    for (std::string service : {"caddy", "mariadb", "redis", "php-8.2"}) {
        EXPECT_TRUE(proc::IsAlive(stacktest::ServicePID(stack_, service), 0)) << service;
    }
    auto status = Call("GET", "/api/status");
    for (const char* key : {"caddy", "mariadb", "redis"}) EXPECT_TRUE(status[key].get<bool>()) << key;
    ASSERT_TRUE(status["projects"].is_array());
    EXPECT_EQ(status["projects"][0]["name"], "shop");
    EXPECT_TRUE(status["projects"][0]["running"].get<bool>()) << status.dump();
    EXPECT_EQ(status["projects"][0]["url"], "https://shop.test");
    EXPECT_EQ(status["mailpitURL"], "http://localhost/mailpit/");
    ASSERT_TRUE(status["php"].is_array());
    // readServices marks an installed version as running either through its own pool or through a
    // running pin that resolves to it; this row covers the second way.
    EXPECT_TRUE(status["php"][0]["running"].get<bool>()) << "the pool pinned to the branch runs the version";
    EXPECT_TRUE(server_.AnyRunning());

    // A pid file that names a live process started at another time is stale.
    const std::string pool_file = paths::PIDFile(stack_.manifest, "php-8.2");
    const std::string saved = common::ReadFile(pool_file).value_or("");
    // The test's own pid is certainly alive, but 1 is not its start time, so a check of the pid
    // alone would wrongly report the pool as running.
    common::testing::WriteFile(pool_file, std::to_string(::getpid()) + " 1\n");
    status = Call("GET", "/api/status");
    EXPECT_FALSE(status["projects"][0]["running"].get<bool>()) << status.dump();
    // The real record has to be back before the kill below, or the project would already read as
    // stopped and the wait would prove nothing.
    common::testing::WriteFile(pool_file, saved);

    // The pool killed: the project stops running while Caddy stays up.
    ::kill(stacktest::ServicePID(stack_, "php-8.2"), SIGKILL);
    // Polled because kill returns before the process is gone. A project counts as running only
    // when both Caddy and its pool run, so the Caddy check that follows shows the pool was the
    // cause.
    ASSERT_TRUE(common::testing::WaitFor([&] { return !Call("GET", "/api/status")["projects"][0]["running"].get<bool>(); }));
    status = Call("GET", "/api/status");
    EXPECT_TRUE(status["caddy"].get<bool>());
    EXPECT_FALSE(status["php"][0]["running"].get<bool>());

    auto stopped = Call("POST", "/api/stop");
    EXPECT_EQ(stopped, common::Json::parse(R"({"steps":["Stopping tracked processes...","Stopped."]})"));
    // AnyRunning also answers true when the manifest can't be loaded, so false here means it
    // loaded and no service was found alive.
    EXPECT_FALSE(server_.AnyRunning());
}

TEST_F(StackAPITest, APortHeldElsewhereEndsTheSyncWithItsSteps) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening matters: on Linux two sockets that both set SO_REUSEADDR may bind the same port as
    // long as neither listens.
    ASSERT_EQ(::listen(holder, 1), 0);
    // Call's default of 200 applies here as well: a failed sync reports its error inside the body,
    // next to the steps it reached.
    auto reply = Call("POST", "/api/sync");
    ::close(holder);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    ASSERT_TRUE(reply["steps"].is_array());
    EXPECT_EQ(reply["steps"].back(), "Starting Caddy...") << reply.dump();
    EXPECT_TRUE(proc::IsAlive(stacktest::ServicePID(stack_, "php-8.2"), 0)) << "services started before stay up";
}

TEST_F(StackAPITest, StatusPollStaysCheapWithHostileFolders) {
    // Stand-ins that would leave a mark if the poll ran any tool.
    const std::string bin = Join(home_.path(), "marking-bin");
    const std::string mark = Join(home_.path(), "ran");
    for (std::string tool : {"caddy", "php", "php-fpm", "mariadb", "mariadbd", "redis-server", "mailpit", "git", "sh"}) {
        common::testing::WriteFile(Join(bin, tool), "#!/bin/sh\necho x >> " + mark + "\n", 0755);
    }
    for (std::string name : {"zero", "pipe"}) {
        ASSERT_TRUE(common::MkdirAll(Join(home_.path(), "www", name, "wp-includes")));
    }
    // Reading this file never reaches an end, and opening the pipe made next for reading blocks
    // while no writer has it open.
    ASSERT_EQ(::symlink("/dev/zero", Join(home_.path(), "www/zero/wp-includes/version.php").c_str()), 0);
    ASSERT_EQ(::mkfifo(Join(home_.path(), "www/pipe/wp-includes/version.php").c_str(), 0644), 0);
    // The reply lists the new folders by name, not in the order they were made, and leaves out
    // "shop", which the manifest already has.
    auto created = Call("POST", "/api/detect");
    ASSERT_EQ(created["added"], common::Json::array({"pipe", "zero"})) << created.dump();

    const char* old_path = ::getenv("PATH");
    // Copied because setenv may invalidate the pointer getenv returned. PATH is replaced only
    // after the detect call, so the marker speaks for the polls alone.
    std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", bin.c_str(), 1);
    for (int round = 0; round < 200; ++round) {
        auto started = std::chrono::steady_clock::now();
        Response response = router_.Serve(Request::Make("GET", "/api/status"));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(response.status, 200);
        // Not a speed check (the benchmark measures that): a reader stuck on
        // the pipe or reading /dev/zero would never answer at all.
        ASSERT_LT(took, std::chrono::seconds(5)) << round;
        if (round == 0) {
            auto status = common::Json::parse(response.body);
            for (const auto& project : status["projects"]) {
                if (project["name"] == "shop") continue;
                // The document leaves this member out when no version could be read, rather than
                // writing it empty.
                EXPECT_FALSE(project.contains("wordpressVersion")) << project.dump();
            }
        }
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_FALSE(common::Exists(mark)) << "the status poll ran a program";
}

TEST_F(StackAPITest, ParallelStartsLeaveOneMaster) {
    Sync();
    // This route flips the service's state: the pool is up after Sync, so the call stops it and
    // answers false.
    auto stopped = Call("POST", "/api/service?name=php-8.2");
    EXPECT_EQ(stopped["running"], false) << stopped.dump();
    ASSERT_EQ(stacktest::ServicePID(stack_, "php-8.2"), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread loads its own manifest and calls StartService directly, so all eight race
        // for the same stopped pool. An ASSERT in the lambda ends only that thread's work.
        threads.emplace_back([&] {
            auto manifest = manifest::Load(stack_.manifest);
            ASSERT_TRUE(manifest);
            ASSERT_TRUE(reconcile::StartService(*manifest, "php-8.2", {}));
        });
    }
    for (auto& thread : threads) thread.join();
    const int pid = stacktest::ServicePID(stack_, "php-8.2");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(proc::IsAlive(pid, 0));
    // The pid file can name just one process, so a second master would go unseen there. Listing
    // the processes that mention this test's home finds it and leaves unrelated pools out of the
    // count.
    auto masters = common::testing::ProcessesMentioning(home_.path());
    int count = 0;
    for (const auto& line : common::Split(masters, '\n')) {
        if (line.find("php-fpm: master") != std::string::npos) ++count;
    }
    EXPECT_EQ(count, 1) << masters;

    auto refused = Call("POST", "/api/service?name=nginx", {}, 500);
    EXPECT_EQ(refused["error"], "invalid service name \"nginx\"");
}

TEST_F(StackAPITest, ProjectNamesAndRoots) {
    const std::string before = ManifestBytes();
    struct Refused {
        std::string body;
        std::string why;
    };
    const std::vector<Refused> refused = {
        {R"({"name":"a/b"})", "path separator"},
        {R"({"name":".."})", "dot-dot"},
        {R"({"name":"bad\u0007bell"})", "control character"},
        {R"({"name":")" + std::string(129, 'n') + R"("})", "over 128 bytes"},
        {"{\"name\":\"bad\xff\"}", "invalid UTF-8"},
        {R"({"name":"r1","root":"ssl"})", "the home's ssl folder"},
        {R"({"name":"r2","root":"www/../ssl"})", "ssl through .."},
        {R"({"name":"r3","root":"/"})", "the file system root"},
        {R"({"name":"r4","root":")" + home_.path() + R"("})", "the home"},
        {R"({"name":"h1","host":"bad host.test"})", "host with a space"},
        {R"({"name":"h2","aliases":["a/b.test"]})", "alias with a slash"},
        {R"({"name":"shop"})", "existing name"},
        {R"({})", "no name"},
        {"not json", "not JSON"},
    };
    for (const auto& [body, why] : refused) {
        Response response = router_.Serve(Request::Make("POST", "/api/projects", body));
        EXPECT_EQ(response.status, 500) << why << ": " << response.body;
        EXPECT_EQ(ManifestBytes(), before) << why;
    }
    EXPECT_EQ(Call("POST", "/api/projects", "{}", 500)["error"], "project name is required");
    EXPECT_TRUE(Call("POST", "/api/projects", "x", 500)["error"].get<std::string>().starts_with("decoding request: "));
    EXPECT_EQ(Call("POST", "/api/projects", R"({"name":"shop"})", 500)["error"], "project \"shop\" already exists");
    EXPECT_EQ(Call("DELETE", "/api/projects/ghost", {}, 500)["error"], "project \"ghost\" not found");
    EXPECT_EQ(Call("PUT", "/api/projects/ghost", "{}", 500)["error"], "project \"ghost\" not found");

    // Names that are odd but harmless are stored and answered unchanged (the
    // default host name would not be a valid host, so each brings its own).
    for (std::string name : {"<b>markup<b>", "with space", "café", "a'b\"c"}) {
        // Every round uses the same host, and the project is deleted at the end of the round
        // before the next one claims it.
        common::Json body = {{"name", name}, {"host", "odd.test"}};
        auto reply = Call("POST", "/api/projects", body.dump());
        ASSERT_TRUE(reply.contains("project")) << name << ": " << reply.dump();
        bool listed = false;
        for (const auto& row : Call("GET", "/api/projects")) listed = listed || row["name"] == name;
        EXPECT_TRUE(listed) << name;
        Call("DELETE", "/api/projects/" + Escaped(name));
    }
}

TEST_F(StackAPITest, ProjectChangesApplyOneAfterAnother) {
    Sync();
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            Response response = router_.Serve(
                Request::Make("POST", "/api/projects", common::Json{{"name", fmt::format("site{}", i)}}.dump()));
            EXPECT_EQ(response.status, 200) << response.body;
        });
    }
    for (auto& thread : threads) thread.join();
    auto list = Call("GET", "/api/projects");
    // Ten new sites plus "shop". A create that overwrote another's manifest change would leave
    // fewer.
    EXPECT_EQ(list.size(), 11u) << list.dump();

    common::testing::WriteFile(Join(home_.path(), "www/site3/index.php"), "<?php echo 'site three';");
    EXPECT_TRUE(stacktest::WaitServed(stack_, "site3.test", "site three")) << stacktest::Page(stack_, "site3.test");

    // The list is sorted by name: shop, site0, site1, site2, site3, so index 4 is site3.
    auto created = Call("GET", "/api/projects")[4];
    ASSERT_EQ(created["name"], "site3");
    EXPECT_EQ(created["root"], "www/site3");
    EXPECT_EQ(created["host"], "site3.test");
    created["aliases"] = {"three.test"};
    // The path, not the body, decides which project is changed: the later calls still find it as
    // site3.
    created["name"] = "renamed";
    auto changed = Call("PUT", "/api/projects/site3", created.dump());
    EXPECT_EQ(changed["project"]["Aliases"], common::Json::array({"three.test"})) << changed.dump();
    EXPECT_FALSE(changed["sync"].contains("error")) << changed.dump();
    // A PUT without aliases clears them instead of keeping the stored ones.
    created.erase("aliases");
    changed = Call("PUT", "/api/projects/site3", created.dump());
    EXPECT_TRUE(changed["project"]["Aliases"].is_null()) << changed.dump();

    auto removed = Call("DELETE", "/api/projects/site3");
    EXPECT_EQ(removed["ok"], true);
    EXPECT_EQ(removed["sync"]["steps"].back(), "Sync complete.") << removed.dump();
}

TEST_F(StackAPITest, ACreateWhoseFolderCannotBeMadeSaysItWasSaved) {
    // With a regular file at "sites", the folder sites/blocked can't be created beneath it.
    common::testing::WriteFile(Join(home_.path(), "sites"), "a file where a folder goes");
    auto reply = Call("POST", "/api/projects", R"({"name":"blocked","root":"sites/blocked"})", 500);
    EXPECT_TRUE(reply.value("error", "").starts_with("project \"blocked\" was saved, but creating its folder failed: "))
        << reply.dump();
    // The refusal proves that the first request stored the project even though it answered 500.
    EXPECT_EQ(Call("POST", "/api/projects", R"({"name":"blocked"})", 500)["error"], "project \"blocked\" already exists");
}

}  // namespace
}  // namespace tamberlode::webui
