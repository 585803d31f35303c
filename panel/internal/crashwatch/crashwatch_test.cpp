/*
 * Passes run over temporary folders of pid files, and the crashes reported are compared with the
 * expected ones. The scenario table fakes death with a set of pids and calls Tick directly, so it
 * needs neither processes nor waiting. The last test kills real children while Run works on a
 * thread of its own, and orders events with a latch and a count of aliveness checks. The message
 * test needs no watcher.
 */
#include "crashwatch/crashwatch.hpp"

#include <signal.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.hpp"

namespace tamberlode::crashwatch {
namespace {

using common::testing::TempFolder;
using common::testing::WaitFor;

// One pass of a scenario: files written (content) or deleted (nullopt) before
// it, the pids dead during it, and the reports it must make.
struct Pass {
    // A file not named here stays as the pass before left it.
    std::map<std::string, std::optional<std::string>> files;
    // Replaces the set of the pass before, so a pid that stays dead is listed again in each pass.
    std::set<int> dead;
    // No pass expects more than one report, so the order in which the folder lists its files
    // doesn't matter.
    std::vector<Crash> reports;
};

struct Scenario {
    std::string name;
    std::vector<Pass> passes;
};

TEST(CrashWatchTick, ReportsASecondDeadSightingOnceAndNothingElse) {
    // The first number of a line is the pid that the dead sets refer to.
    const std::string caddy = "101,11,443\n";
    const std::string php = "201,21,9084\n202,22,9085\n";
    // In the restart case, 501 is suspected in pass 2, but pass 3 writes new content whose process
    // 502 is alive, which clears the suspicion. 502 then has to be seen dead in passes 5 and 6
    // before its one report.
    const std::vector<Scenario> scenarios = {
        {"dead once then alive",
         {{{{"caddy.pid", caddy}}, {}, {}}, {{}, {101}, {}}, {{}, {}, {}}, {{}, {}, {}},
          // The suspicion was forgotten: a later death starts over.
          {{}, {101}, {}}, {{}, {101}, {{"caddy", 1, 1}}}}},
        {"dead twice",
         {{{{"caddy.pid", caddy}}, {}, {}}, {{}, {101}, {}}, {{}, {101}, {{"caddy", 1, 1}}}, {{}, {101}, {}},
          {{}, {101}, {}}}},
        {"already dead at the first pass",
         {{{{"caddy.pid", caddy}}, {101}, {}}, {{}, {101}, {}}, {{}, {101}, {}}, {{}, {101}, {}}}},
        {"some of many workers dead",
         {{{{"php-8.4.pid", php}, {"caddy.pid", caddy}}, {}, {}}, {{}, {202}, {}}, {{}, {202}, {{"php-8.4", 1, 2}}},
          // The other one going too is the same content: already dealt with.
          {{}, {201, 202}, {}}}},
        {"tunnel",
         {{{{"tunnel-shop.pid", "301,31,0\n"}}, {}, {}}, {{}, {301}, {}}, {{}, {301}, {{"tunnel-shop", 1, 1}}}}},
        {"stopped in order between two passes",
         {{{{"redis.pid", "401,41,6379\n"}}, {}, {}}, {{}, {401}, {}}, {{{"redis.pid", std::nullopt}}, {401}, {}},
          {{}, {401}, {}}}},
        {"restarted between two passes",
         {{{{"mariadb.pid", "501,51,3306\n"}}, {}, {}},
          {{}, {501}, {}},
          {{{"mariadb.pid", "502,52,3306\n"}}, {501}, {}},
          {{}, {501}, {}},
          {{}, {502}, {}},
          {{}, {502}, {{"mariadb", 1, 1}}}}},
        {"dead before watching, then restarted and dead again",
         {{{{"mailpit.pid", "601,61,0\n"}}, {601}, {}},
          {{{"mailpit.pid", "602,62,0\n"}}, {601}, {}},
          {{}, {602}, {}},
          {{}, {602}, {{"mailpit", 1, 1}}}}},
        {"files that are not pid files, empty or unreadable",
         {{{{"caddy.pid.old", caddy}, {"empty.pid", ""}, {"junk.pid", "no entries here\n"}, {".pid", caddy}},
           {},
           {}},
          {{}, {101}, {}},
          {{}, {101}, {}}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        TempFolder folder;
        std::set<int> dead;
        std::vector<Crash> reports;
        // Both lambdas hold references, so assigning dead or clearing reports below takes effect
        // without a new watcher. The watcher itself lasts for the whole scenario because its
        // memory of earlier passes is what is tested.
        Watcher watcher(folder.path(), [&](const Crash& crash) { reports.push_back(crash); },
                        [&](const proc::Tracked& entry) { return !dead.contains(entry.pid); });
        for (std::size_t index = 0; index < scenario.passes.size(); ++index) {
            SCOPED_TRACE("pass " + std::to_string(index + 1));
            const Pass& pass = scenario.passes[index];
            for (const auto& [name, content] : pass.files) {
                // An empty string is not a deletion: it leaves a file without entries, as
                // "empty.pid" needs.
                if (content) {
                    common::testing::WriteFile(folder / name, *content);
                } else {
                    std::filesystem::remove(folder / name);
                }
            }
            dead = pass.dead;
            // Without this, a crash reported in an earlier pass would count again in this one.
            reports.clear();
            watcher.Tick();
            EXPECT_EQ(reports, pass.reports);
        }
    }
}

TEST(CrashWatchTick, AMissingFolderIsAPassOverNothing) {
    TempFolder folder;
    int reports = 0;
    // Every process counts as dead here, so an entry read by mistake would lead to a report.
    Watcher watcher(folder / "absent", [&](const Crash&) { ++reports; }, [](const proc::Tracked&) { return false; });
    // This pass over nothing still counts as the first, so the two passes after it would be enough
    // to confirm a crash.
    watcher.Tick();
    // A folder named like a pid file is not one.
    common::testing::MakeFolder(folder / "absent/caddy.pid");
    watcher.Tick();
    watcher.Tick();
    EXPECT_EQ(reports, 0);
}

TEST(CrashWatchMessage, TextsAndLabels) {
    struct Case {
        Crash crash;
        std::string title;
        std::string body;
    };
    const std::string single = "It was running and has exited. Its log on the Logs page may show why; Sync starts it again.";
    const std::string partial =
        "The rest are still serving sites. The log on the Logs page may show why; Sync starts the missing ones again.";
    const std::string tunnel = "The site is no longer shared. Share it again to get a new link.";
    // "tunnel-shop" with 1 of 3 dead checks that the tunnel text wins over the workers text.
    // "Caddy" matches no known name, as matching is case-sensitive, and comes back unchanged.
    const std::vector<Case> cases = {
        {{"caddy", 1, 1}, "Caddy stopped unexpectedly", single},
        {{"redis", 1, 1}, "Redis stopped unexpectedly", single},
        {{"mailpit", 1, 1}, "Mailpit stopped unexpectedly", single},
        {{"mariadb", 1, 1}, "MariaDB stopped unexpectedly", single},
        {{"php-8.4", 2, 2}, "PHP 8.4 stopped unexpectedly", single},
        {{"php-8.4", 1, 2}, "PHP 8.4: 1 of 2 workers stopped unexpectedly", partial},
        {{"tunnel-shop", 1, 1}, "The public link for shop stopped unexpectedly", tunnel},
        {{"tunnel-shop", 1, 3}, "The public link for shop stopped unexpectedly", tunnel},
        {{"worker", 1, 1}, "worker stopped unexpectedly", single},
        {{"Caddy", 1, 1}, "Caddy stopped unexpectedly", single},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.crash.service);
        const Notification message = Message(item.crash);
        EXPECT_EQ(message.title, item.title);
        EXPECT_EQ(message.body, item.body);
    }
    // A bare prefix leaves an empty version after the space, while "phpx" lacks the dash and is
    // returned as it is.
    EXPECT_EQ(Label("php-"), "PHP ");
    EXPECT_EQ(Label("phpx"), "phpx");
}

// Real processes: a killed child is reported within two passes of its death,
// and a report that blocks does not stop the passes.
TEST(CrashWatchRun, ReportsARealCrashWhileAnEarlierReportBlocks) {
    TempFolder folder;
    const std::string first_pid = folder / "php-8.2.pid";
    const std::string second_pid = folder / "caddy.pid";
    auto first = proc::Start("/bin/sleep", {"1000"}, first_pid, "", false, {});
    ASSERT_TRUE(first) << first.error().Message();
    auto second = proc::Start("/bin/sleep", {"1000"}, second_pid, "", false, {});
    ASSERT_TRUE(second) << second.error().Message();

    // Run's thread raises this count and the delivering thread fills reports, hence an atomic here
    // and a mutex there.
    std::atomic<int> looks{0};
    std::mutex mutex;
    std::vector<Crash> reports;
    std::latch release(1);
    std::atomic<int> looks_at_report{0};
    Watcher watcher(
        folder.path(),
        [&](const Crash& crash) {
            {
                std::lock_guard lock(mutex);
                reports.push_back(crash);
            }
            if (crash.service == "php-8.2") looks_at_report = looks.load();
            // Holds the delivering thread, not Run's, until the latch is released.
            if (crash.service == "php-8.2") release.wait();
        },
        [&](const proc::Tracked& entry) {
            ++looks;
            return proc::IsAlive(entry.pid, entry.start_time);
        });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    // Declared after everything the lambdas refer to, so it is joined before any of that is
    // destroyed.
    std::jthread runner([&](std::stop_token stop) { watcher.Run(stop, std::chrono::milliseconds(50)); });
    // Lets the first pass look at both children before the kill; one already dead in that pass
    // would never be reported.
    ASSERT_TRUE(WaitFor([&] { return looks >= 2; }));

    // Each pass looks at both entries once.
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    const int looks_at_kill = looks;
    ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
    // The pass under way at the kill, then two passes that see it dead.
    EXPECT_LE(looks_at_report - looks_at_kill, 6);

    // The first report is still blocked; the second crash is reported anyway
    // only once it returns, but the passes go on meanwhile.
    ASSERT_EQ(::kill(*second, SIGKILL), 0);
    const int looks_at_second_kill = looks;
    // Dead entries are still looked at, so 8 looks at 2 per pass make about four passes, more than
    // the two needed to confirm the second crash while the first report blocks.
    ASSERT_TRUE(WaitFor([&] { return looks >= looks_at_second_kill + 8; }));
    release.count_down();
    ASSERT_TRUE(WaitFor([&] { return count() == 2; }));

    runner.request_stop();
    runner.join();
    // The queue hands crashes over in the order they were confirmed, so "php-8.2" must come first.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports[0], (Crash{"php-8.2", 1, 1}));
    EXPECT_EQ(reports[1], (Crash{"caddy", 1, 1}));
}

}  // namespace
}  // namespace tamberlode::crashwatch
