#include "instance/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"

namespace quilloven::instance {
namespace {

using common::http::Response;
using common::http::testing::FixtureServer;
using common::testing::TempFolder;

const std::string kToken(48, 'a');

TEST(RegisterTest, WritesTheRecordAndCleansUpOnlyItsOwn) {
    EXPECT_EQ(EncodeRecord(7, 80, "t"), R"({"pid":7,"port":80,"token":"t"})");
    TempFolder folder;
    auto first = Register(folder.path(), 1234, kToken);
    ASSERT_TRUE(first.status);
    std::string path = folder / ".instance.json";
    EXPECT_EQ(*common::ReadFile(path), EncodeRecord(::getpid(), 1234, kToken));
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second window publishes its own record; the first one's clean-up leaves it.
    auto second = Register(folder.path(), 5678, kToken);
    first.cleanup();
    EXPECT_TRUE(common::Exists(path));
    second.cleanup();
    EXPECT_FALSE(common::Exists(path));

    auto failed = Register(folder / "missing/folder", 1, kToken);
    EXPECT_FALSE(failed.status);
    failed.cleanup();  // usable, does nothing
}

class ForwardTest : public ::testing::Test {
protected:
    void Record(int64_t pid, int port, const std::string& token = kToken) {
        common::testing::WriteFile(folder / ".instance.json",
                                   fmt::format(R"({{"pid":{},"port":{},"token":"{}"}})", pid, port, token));
    }
    void Answer(int status) {
        fixture.Handle("/api/open", [status](const common::http::Request&) {
            Response response;
            response.status = status;
            return response;
        });
    }
    TempFolder folder;
    FixtureServer fixture;
};

TEST_F(ForwardTest, HandsTheLaunchToALiveInstanceOfThisProgram) {
    Answer(204);
    Record(::getpid(), fixture.Port());
    server::Launch launch;
    launch.dir = "/srv";
    launch.base_env = {"A=1"};
    auto taken = Forward(folder.path(), launch);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    auto request = fixture.LastRequest("/api/open");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("X-Quilloven-Token"), kToken);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"dir":"/srv","baseEnv":["A=1"]})");

    for (int status : {403, 500, 302}) {
        Answer(status);
        EXPECT_FALSE(*Forward(folder.path(), launch)) << status;
    }
}

TEST_F(ForwardTest, StaleOrBrokenRecordsAreNotForwardedTo) {
    Answer(204);
    server::Launch launch;
    EXPECT_FALSE(*Forward(folder.path(), launch));  // no record

    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    Record(dead, fixture.Port());
    EXPECT_FALSE(*Forward(folder.path(), launch));

    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(common::testing::WaitFor([&] {
        auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", other));
        return exe.filename() == "sleep";
    }));
    Record(other, fixture.Port());
    EXPECT_FALSE(IsThisProgram(other));
    EXPECT_FALSE(*Forward(folder.path(), launch));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    for (int64_t pid : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{1} << 40}) {
        Record(pid, fixture.Port());
        EXPECT_FALSE(*Forward(folder.path(), launch)) << pid;
    }
    Record(::getpid(), 0);
    EXPECT_FALSE(*Forward(folder.path(), launch));
    Record(::getpid(), fixture.Port(), "evil\\r\\nX-Other: 1");
    EXPECT_FALSE(*Forward(folder.path(), launch));
    common::testing::WriteFile(folder / ".instance.json", "not json");
    EXPECT_FALSE(*Forward(folder.path(), launch));
    EXPECT_EQ(fixture.Hits("/api/open"), 0);

    // A live instance that no longer listens: not taken over, at once.
    Record(::getpid(), common::testing::FreePort());
    EXPECT_FALSE(*Forward(folder.path(), launch));
}

}  // namespace
}  // namespace quilloven::instance
