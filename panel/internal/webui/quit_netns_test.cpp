// Quitting with a running stack: the stop comes before the answer, the quit
// hook after it, and only once.
#include <gtest/gtest.h>

#include "common/path.hpp"
#include "common/testing.hpp"
#include "paths/paths.hpp"
#include "proc/launch.hpp"
#include "proc/proc.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

// Records each body write into the same list that the quit hook appends to, so one vector shows
// the order of answer and quit.
class Recorder : public common::http::BodyWriter {
public:
    explicit Recorder(std::vector<std::string>& events) : events_(events) {}
    bool Write(std::string_view data) override {
        events_.push_back("body " + std::string(data));
        return true;
    }

private:
    std::vector<std::string>& events_;
};

TEST(QuitTest, StopsTheStackThenQuitsOnce) {
    common::testing::TempFolder home;
    auto stack = stacktest::Prepare(home.path());
    ASSERT_TRUE(stack) << stack.error().Message();
    const std::string& m = stack->manifest;
    ASSERT_TRUE(proc::StartRedis(stack->redis_root, paths::StoreDir(m, "redis"), stacktest::kRedisPort,
                                 paths::PIDFile(m, "redis"), paths::LogFile(m, "redis")));
    // The process id is read while the service runs, because the checks after the stop still need
    // it.
    int redis = stacktest::ServicePID(*stack, "redis");
    ASSERT_GT(redis, 0);

    std::vector<std::string> events;
    Server server;
    server.ManifestPath = m;
    server.Quit = [&] { events.push_back("quit"); };
    auto router = server.Handler();
    // Both rounds use one Server, since the guard that lets the hook run once is a member of it.
    // The second round stops an already stopped stack and must still answer 200.
    for (int round = 0; round < 2; ++round) {
        Response response = router.Serve(Request::Make("POST", "/api/quit"));
        EXPECT_EQ(response.status, 200);
        EXPECT_FALSE(proc::IsAlive(redis, 0)) << "the stop comes before the answer";
        ASSERT_TRUE(response.stream);
        Recorder writer(events);
        // Running the stream stands in for sending the answer; until this call the hook has not
        // run.
        response.stream(writer);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"body {\"steps\":null}\n", "quit", "body {\"steps\":null}\n"}));
}

}  // namespace
}  // namespace tamberlode::webui
