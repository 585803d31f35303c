/*
 * Tests the job table: cursors, error texts, dropped lines, concurrent pollers and the sweep of
 * finished jobs. Each test builds its own table, so no job is shared between them. Promises hold a
 * job at a known point while the test looks at it, and an injected clock moves time forward
 * without waiting. Small helpers poll a job and wait for its end.
 */
#include "jobs/jobs.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.hpp"

namespace tamberlode::jobs {
namespace {

using namespace std::chrono_literals;

// An unknown id is recorded as a failure and gives an empty Status, so the caller can go on
// comparing without reading an empty optional.
Status Poll(const Table& table, const std::string& id, int64_t since) {
    auto status = table.Get(id, since);
    EXPECT_TRUE(status) << id;
    return status.value_or(Status{});
}

// If the wait fails, ASSERT_TRUE leaves only this helper; the calling test continues.
void WaitDone(const Table& table, const std::string& id) {
    ASSERT_TRUE(common::testing::WaitFor([&] { return Poll(table, id, 0).Done; }));
}

TEST(JobsTest, APollAnswersFromItsCursor) {
    Table table;
    std::promise<void> release;
    // The job captures this future by value, and std::function takes only copyable callables; a
    // plain std::future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> written;
    std::string id = table.Start([&, released](const Progress& progress) -> common::Status {
        progress("one");
        progress("two");
        progress("three");
        // From here on all three lines are stored but the job cannot end, so the cases below can
        // expect a fixed Next of 3 and Done still false.
        written.set_value();
        released.wait();
        return {};
    });
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    written.get_future().wait();

    const std::vector<std::string> all = {"one", "two", "three"};
    struct Case {
        std::string since;  // as the query gives it
        std::vector<std::string> lines;
    };
    // Each text passes through ParseSince and then Get. "-1" parses and is then taken as the end;
    // "8" and the largest 64-bit value lie past 3 and are clamped to it, so they give no lines.
    const Case cases[] = {
        {"-1", {}},
        {"0", all},
        {"", all},
        {"1", {"two", "three"}},
        {"3", {}},
        {"8", {}},
        {"text", all},
        {"1x", all},
        {"9223372036854775808", all},  // 2^63 does not fit: malformed, so 0
        {"9223372036854775807", {}},
    };
    for (const auto& item : cases) {
        Status status = Poll(table, id, ParseSince(item.since));
        EXPECT_EQ(status.Lines, item.lines) << "since " << item.since;
        EXPECT_EQ(status.Next, 3) << "since " << item.since;
        EXPECT_FALSE(status.Done);
    }
    EXPECT_EQ(common::DumpJson(ToJson(Poll(table, id, 3))), R"({"lines":null,"next":3,"done":false,"error":""})");
    EXPECT_EQ(common::DumpJson(Started(id)), R"({"jobId":")" + id + R"("})");
    release.set_value();
    WaitDone(table, id);
    EXPECT_EQ(common::DumpJson(ToJson(Poll(table, id, 2))), R"({"lines":["three"],"next":3,"done":true,"error":""})");
    EXPECT_FALSE(table.Get("no-such-job", 0));
}

TEST(JobsTest, FailuresEndTheJobWithTheirText) {
    Table table;
    std::string failed = table.Start([](const Progress& progress) -> common::Status {
        progress("Downloading WordPress...");
        return common::Fail(common::Error("downloading WordPress: 404 Not Found"));
    });
    // Throws after writing a line, to show that lines written before a failure stay readable next
    // to the error.
    std::string threw = table.Start([](const Progress& progress) -> common::Status {
        progress("Unpacking...");
        throw std::runtime_error("vector::at out of range");
    });
    WaitDone(table, failed);
    WaitDone(table, threw);
    Status status = Poll(table, failed, 0);
    EXPECT_EQ(status.Lines, std::vector<std::string>{"Downloading WordPress..."});
    EXPECT_EQ(status.Error, "downloading WordPress: 404 Not Found");
    status = Poll(table, threw, 0);
    EXPECT_EQ(status.Lines, std::vector<std::string>{"Unpacking..."});
    EXPECT_EQ(status.Error, "internal error: vector::at out of range");
}

TEST(JobsTest, OldLinesAreDroppedBehindAbsoluteCursors) {
    struct Case {
        Limits limits;
        int written;
        int64_t since;
        std::vector<std::string> lines;
    };
    auto numbered = [](int from, int to) {
        std::vector<std::string> lines;
        for (int number = from; number < to; ++number) lines.push_back(fmt::format("line {:04}", number));
        return lines;
    };
    // The gap line stands in front of the kept lines but is not counted by Next: 25 written lines
    // with ten kept give 11 entries and a Next of 25.
    auto with_gap = [&](int dropped, int from, int to) {
        auto lines = numbered(from, to);
        lines.insert(lines.begin(), fmt::format("… {} lines dropped", dropped));
        return lines;
    };
    // With ten of 25 lines kept, the first kept number is 15. Cursor 14 misses one line, while 15
    // is the edge at which no gap line appears. Ten lines under a limit of ten drop nothing.
    const Case cases[] = {
        {{.max_lines = 10}, 25, 0, with_gap(15, 15, 25)},
        {{.max_lines = 10}, 25, 14, with_gap(1, 15, 25)},
        {{.max_lines = 10}, 25, 15, numbered(15, 25)},
        {{.max_lines = 10}, 25, 20, numbered(20, 25)},
        {{.max_lines = 10}, 10, 0, numbered(0, 10)},
        {{.max_bytes = 45}, 12, 0, with_gap(7, 7, 12)},  // 9 bytes a line: 5 fit
    };
    for (const auto& item : cases) {
        Table table(item.limits);
        std::string id = table.Start([&](const Progress& progress) -> common::Status {
            for (const auto& line : numbered(0, item.written)) progress(line);
            return {};
        });
        // The dropped count is final only once all lines are written. The job also refers to item
        // and numbered on this stack, so it must have returned from its function before they go.
        WaitDone(table, id);
        Status status = Poll(table, id, item.since);
        EXPECT_EQ(status.Lines, item.lines) << item.written << " lines, since " << item.since;
        EXPECT_EQ(status.Next, item.written);
    }
}

// Pollers that follow `next` while the job writes see every line once, in
// order. (Run under the thread sanitizer once as well.)
TEST(JobsTest, PollersFollowingNextSeeExactlyTheWrittenLines) {
    constexpr int kLines = 100000;
    // The limits hold the whole output, so no gap line can upset the count: the numbers 0 to 99999
    // take 488,890 bytes.
    Table table({.max_lines = kLines, .max_bytes = size_t{64} << 20});
    std::string id = table.Start([](const Progress& progress) -> common::Status {
        for (int number = 0; number < kLines; ++number) progress(std::to_string(number));
        return {};
    });
    std::vector<std::thread> pollers;
    // Sized before the threads start, with one element for each: a poller writes only its own, so
    // no lock is needed, and the expectations run on the test's thread after the joins.
    std::vector<std::string> failures(8);
    for (int index = 0; index < 8; ++index) {
        pollers.emplace_back([&, index] {
            int64_t next = 0;
            int expected = 0;
            for (;;) {
                auto status = table.Get(id, next);
                if (!status) {
                    failures[index] = "job vanished";
                    return;
                }
                for (const auto& line : status->Lines) {
                    if (line != std::to_string(expected)) {
                        failures[index] = "line " + std::to_string(expected) + " read as " + line;
                        return;
                    }
                    ++expected;
                }
                // Lines and Next come from one locked snapshot, so Next must equal the number of
                // lines this poller has read so far.
                if (status->Next != expected) {
                    failures[index] = "next " + std::to_string(status->Next) + " after " + std::to_string(expected);
                    return;
                }
                next = status->Next;
                // Looked at only after the lines are consumed: the job is marked done after its
                // last line, so a snapshot that says done also carries the remaining lines.
                if (status->Done) break;
            }
            if (expected != kLines) failures[index] = "saw " + std::to_string(expected) + " lines";
        });
    }
    for (auto& poller : pollers) poller.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST(JobsTest, FinishedJobsAreSweptByAStartAfterThirtyMinutes) {
    // Atomic because job threads read it through the clock when they finish, while the test's
    // thread changes it.
    std::atomic<int64_t> minutes{0};
    Table table({}, [&] { return std::chrono::system_clock::time_point{} + std::chrono::minutes(minutes.load()); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string running = table.Start([released](const Progress&) -> common::Status {
        released.wait();
        return {};
    });
    std::string finished = table.Start([](const Progress&) -> common::Status { return {}; });
    WaitDone(table, finished);  // finished at minute 0

    auto nothing = [](const Progress&) -> common::Status { return {}; };
    minutes = 30;
    // The cutoff is now minute 0, equal to the finish time and not later, so the job stays. The
    // Start at minute 31 moves the cutoff to minute 1 and removes it.
    std::string second = table.Start(nothing);
    EXPECT_TRUE(table.Get(finished, 0)) << "kept for 30 minutes";
    minutes = 31;
    EXPECT_TRUE(table.Get(finished, 0)) << "only a Start sweeps";
    std::string third = table.Start(nothing);
    EXPECT_FALSE(table.Get(finished, 0));
    EXPECT_TRUE(table.Get(running, 0)) << "a job that has not ended stays";
    release.set_value();
    // The job threads' clocks refer to minutes on this stack, so the jobs must be done before the
    // test returns.
    for (const auto& id : {running, second, third}) WaitDone(table, id);
}

}  // namespace
}  // namespace tamberlode::jobs
