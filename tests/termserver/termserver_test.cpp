// The headless server program: it prints where it listens, serves the
// embedded page and its API, and stops on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/http/client.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace {

// The program runs as a real child process and is known only through its standard output: the test
// reads the three start-up lines from a pipe and takes every later address from them.
TEST(TermserverTest, PrintsItsAddressServesAndStops) {
    common::testing::TempFolder folder;
    int pipe_ends[2];
    // The close-on-exec flag drops both pipe ends when the server starts, while the dup2 copy on
    // descriptor 1 lacks the flag and stays open as its output.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_ends[1], 1);
        ::execl(TERMSERVER_PATH, "termserver", folder.path().c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string output;
    char buffer[512];
    // Counting lines ends the loop while the server still runs and holds its output open. If it
    // dies early, read returns 0 and the line count below fails.
    while (std::count(output.begin(), output.end(), '\n') < 3) {
        ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (count <= 0) break;
        output.append(buffer, static_cast<size_t>(count));
    }
    ::close(pipe_ends[0]);
    auto lines = common::SplitLines(output);
    ASSERT_EQ(lines.size(), 3u) << output;
    ASSERT_TRUE(lines[0].starts_with("url http://127.0.0.1:")) << output;
    // The prefix "url " is 4 characters long, and "token " further down is 6.
    std::string url = lines[0].substr(4);
    std::string token = lines[2].substr(6);
    EXPECT_EQ(token.size(), 48u);

    auto page = common::http::Fetch(url);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
    // Cutting at "/?" leaves scheme, host and port without a trailing slash, ready for "/api/..."
    // to be appended.
    std::string base = url.substr(0, url.find("/?"));
    auto pending = common::http::Fetch(base + "/api/pending?token=" + token);
    ASSERT_TRUE(pending);
    EXPECT_NE(pending->body.find(R"("id":"1")"), std::string::npos) << pending->body;  // the first tab
    EXPECT_EQ(common::http::Fetch(base + "/api/state")->status, 403);

    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(common::testing::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                         std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
