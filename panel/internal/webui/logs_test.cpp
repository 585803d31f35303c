// The log readers: counts, line endings, cut lines, and a tail of a large
// log that reads only the end of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

void WriteText(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> Split(const std::string& content) {
    std::vector<std::string> lines;
    if (content.empty()) return lines;
    std::size_t from = 0;
    while (true) {
        std::size_t end = content.find('\n', from);
        lines.push_back(content.substr(from, end - from));
        if (end == std::string::npos) return lines;
        from = end + 1;
    }
}

// The tail as a reader of the whole file would give it.
std::string Reference(const std::string& text, std::size_t lines, const std::function<bool(std::string_view)>& keep) {
    std::vector<std::string> all;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (line.size() > kLongestLogLine) {
            line.resize(kLongestLogLine);
            line += kLineCutMarker;
        } else if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!keep || keep(line)) all.push_back(line);
        from = end + 1;
    }
    if (all.size() > lines) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(lines));
    return common::Join(all, "\n");
}

class LogsTest : public ::testing::Test {
protected:
    common::testing::TempFolder home;
    Server server;
    common::http::Router router;
    std::string manifest;

    void SetUp() override {
        manifest = common::path::Join(home.path(), "config/tamberlode.yaml");
        server.ManifestPath = manifest;
        WriteText(manifest,
                  "projects:\n"
                  "  blog: {root: www/blog, host: blog.test, php: \"8.3\"}\n"
                  "  api: {root: www/api, host: api.test, php: \"8.4\"}\n"
                  "  cms: {root: www/cms, host: cms.test, php: \"8.3\"}\n");
        router = server.Handler();
    }

    std::pair<int, common::Json> Get(const std::string& target) {
        Request request = Request::Make("GET", target);
        request.headers.emplace_back("Host", "127.0.0.1:47000");
        Response response = router.Serve(std::move(request));
        return {response.status, common::Json::parse(response.body)};
    }
};

TEST_F(LogsTest, NamesAndUnknownLogs) {
    auto loaded = manifest::LoadOrInit(manifest);
    ASSERT_TRUE(loaded);
    std::vector<std::string> names{"caddy", "mariadb", "mailpit", "redis", "php-8.4", "php-8.3"};
    EXPECT_EQ(LogNames(*loaded), names);
    // The MCP log is offered once its file exists, even with MCP off.
    WriteText(paths::LogFile(manifest, "mcp"), "{}\n");
    names.push_back("mcp");
    EXPECT_EQ(LogNames(*loaded), names);

    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"/api/logs?name=php-8.2", 500, "unknown log \"php-8.2\""},
        {"/api/logs?name=..%2Fconfig%2Ftamberlode.yaml", 500, "unknown log \"../config/tamberlode.yaml\""},
        {"/api/logs?name=Caddy", 500, "unknown log \"Caddy\""},
        {"/api/logs?name=redis", 200, ""},  // no file yet: empty
        {"/api/project-logs?name=shop", 500, "no project named \"shop\""},
        {"/api/project-logs", 500, "no project named \"\""},
        {"/api/project-logs?name=blog&source=debug", 500,
         "project \"blog\" has no \"debug\" log \u2014 it has php, requests"},
    };
    for (const auto& item : cases) {
        auto [status, body] = Get(item.target);
        EXPECT_EQ(status, item.status) << item.target;
        if (item.status == 200) EXPECT_EQ(body, (common::Json{{"content", ""}})) << item.target;
        else EXPECT_EQ(body["error"], item.error) << item.target;
    }
    // Without a source only the sources come back; a WordPress root adds debug.log.
    WriteText(common::path::Join(home.path(), "www/api/wp-config.php"), "<?php\n");
    auto [status, body] = Get("/api/project-logs?name=api");
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(body.contains("content"));
    ASSERT_EQ(body["sources"].size(), 3u);
    EXPECT_EQ(body["sources"][0]["path"], paths::SitePHPErrorLog(manifest, "api"));
    EXPECT_EQ(body["sources"][2]["id"], "debug");
    EXPECT_EQ(body["sources"][2]["available"], false);
}

// A project's folder is the user's content (a cloned repository, say): its
// debug.log is read only as a regular file really inside the project, and a
// named pipe there is refused at once instead of stalling the reader.
TEST_F(LogsTest, ProjectLogsReadOnlyRegularFilesInsideTheProject) {
    namespace fs = std::filesystem;
    const std::string root = common::path::Join(home.path(), "www/blog");
    const std::string content = common::path::Join(root, "wp-content");
    const std::string debug = common::path::Join(content, "debug.log");
    const std::string secret = common::path::Join(home.path(), "ssl/ca.key");
    const std::string outside = common::path::Join(home.path(), "elsewhere");
    WriteText(common::path::Join(root, "wp-config.php"), "<?php\n");
    WriteText(secret, "-----BEGIN PRIVATE KEY-----\nsecret\n");
    WriteText(common::path::Join(outside, "debug.log"), "outside the project\n");
    WriteText(common::path::Join(root, "logs/debug.log"), "kept inside\n");
    auto loaded = manifest::LoadOrInit(manifest);
    ASSERT_TRUE(loaded);

    auto reset = [&] {
        fs::remove_all(content);
        fs::create_directories(content);
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string content;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"regular file", [&] { WriteText(debug, "line one\nline two\n"); }, "line one\nline two"},
        {"link to the key", [&] { fs::create_symlink(secret, debug); }, ""},
        {"relative link to the key", [&] { fs::create_symlink("../../../ssl/ca.key", debug); }, ""},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(debug.c_str(), 0600), 0); }, ""},
        {"folder on the way leads out",
         [&] {
             fs::remove_all(content);
             fs::create_directory_symlink(outside, content);
         },
         ""},
        {"folder on the way stays inside",
         [&] {
             fs::remove_all(content);
             fs::create_directory_symlink(common::path::Join(root, "logs"), content);
         },
         "kept inside"},
    };
    for (const auto& item : cases) {
        reset();
        item.arrange();
        // Run aside, so that a reader stuck on the pipe fails the test
        // instead of hanging it.
        auto reading = std::async(std::launch::async, [&] {
            return tailProjectLogMatching(*loaded, "blog", "debug", 100, "");
        });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << item.name << ": the reader waits";
            int writer = ::open(debug.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
            reading.wait();
            if (writer >= 0) ::close(writer);
            continue;
        }
        auto read = reading.get();
        auto [status, body] = Get("/api/project-logs?name=blog&source=debug");
        if (item.content.empty()) {
            EXPECT_FALSE(read) << item.name << ": " << (read ? *read : "");
            EXPECT_EQ(status, 500) << item.name;
            EXPECT_EQ(body.dump().find("secret"), std::string::npos) << item.name;
            EXPECT_EQ(body.dump().find("outside the project"), std::string::npos) << item.name;
        } else {
            ASSERT_TRUE(read) << item.name << ": " << read.error().Message();
            EXPECT_EQ(*read, item.content) << item.name;
            EXPECT_EQ(status, 200) << item.name;
            EXPECT_EQ(body["content"], item.content) << item.name;
        }
    }
    // A link is not offered as an available log either.
    reset();
    fs::create_symlink(secret, debug);
    auto sources = ProjectLogSources(*loaded, "blog");
    ASSERT_TRUE(sources);
    EXPECT_EQ((*sources)[2]["available"], false);
}

TEST_F(LogsTest, LineCounts) {
    std::string text;
    for (int i = 0; i < 12000; ++i) text += "line " + std::to_string(i) + "\r\n";
    WriteText(paths::LogFile(manifest, "caddy"), text);
    WriteText(paths::SiteAccessLog(manifest, "blog"), text);
    struct Case {
        std::string target;
        std::size_t lines;
    };
    const Case cases[] = {
        {"/api/logs?name=caddy", 200},
        {"/api/logs?name=caddy&lines=abc", 200},
        {"/api/logs?name=caddy&lines=0", 200},
        {"/api/logs?name=caddy&lines=-3", 200},
        {"/api/logs?name=caddy&lines=12x", 200},
        {"/api/logs?name=caddy&lines=9223372036854775808", 200},  // does not fit
        {"/api/logs?name=caddy&lines=9223372036854775807", 12000},
        {"/api/logs?name=caddy&lines=9999", 9999},
        {"/api/logs?name=caddy&lines=1", 1},
        {"/api/project-logs?name=blog&source=requests", 1000},
        {"/api/project-logs?name=blog&source=requests&lines=abc", 1000},
        {"/api/project-logs?name=blog&source=requests&lines=9999", 5000},
        {"/api/project-logs?name=blog&source=requests&lines=9223372036854775808", 1000},
        {"/api/project-logs?name=blog&source=requests&lines=7", 7},
    };
    for (const auto& item : cases) {
        auto [status, body] = Get(item.target);
        ASSERT_EQ(status, 200) << item.target << body.dump();
        auto lines = Split(body["content"].get<std::string>());
        ASSERT_EQ(lines.size(), item.lines) << item.target;
        // The newest lines, in order, without their carriage returns.
        EXPECT_EQ(lines.back(), "line 11999") << item.target;
        EXPECT_EQ(lines.front(), "line " + std::to_string(12000 - item.lines)) << item.target;
    }
}

// Files mixing line endings, empty lines, lines over the longest kept and
// files with and without a final line feed, read back with the budget over
// the whole file: the same lines a reader of the whole file gives.
TEST_F(LogsTest, TailMatchesWholeFileReader) {
    std::mt19937 random(7);
    const std::string path = common::path::Join(home.path(), "mixed.log");
    auto piece = [&](std::size_t length) {
        std::string text(length, 'a');
        for (auto& c : text) c = static_cast<char>('a' + random() % 26);
        return text;
    };
    std::vector<std::string> texts = {"", "\n", "\n\n", "x", "x\n\n", "\r\n", "a\rb\r\n", "\n\nlast"};
    for (int round = 0; round < 6; ++round) {
        std::string text;
        int count = 50 + static_cast<int>(random() % 400);
        for (int i = 0; i < count; ++i) {
            switch (random() % 10) {
                case 0: text += "\n"; break;
                case 1: text += piece(random() % 70000) + "\r\n"; break;
                case 2:
                    if (round % 2 == 0 && random() % 8 == 0) text += piece(kLongestLogLine + random() % 300000) + "\n";
                    break;
                default: text += "ERROR " + piece(random() % 200) + (random() % 3 ? "\n" : "\r\n");
            }
        }
        if (round % 3 == 0) text += "tail without a line feed";
        texts.push_back(text);
    }
    texts.push_back(std::string(kLongestLogLine, 'q') + "\r\n" + std::string(kLongestLogLine + 1, 'r'));
    auto errors = [](std::string_view line) { return line.find("ERROR") != std::string_view::npos; };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        WriteText(path, texts[i]);
        for (std::int64_t lines : {1, 5, 100, 1000000}) {
            for (bool filtered : {false, true}) {
                std::function<bool(std::string_view)> keep;
                if (filtered) keep = errors;
                auto got = tailFileCounted(path, lines, keep, nullptr, 1ull << 40);
                ASSERT_TRUE(got) << got.error().Message();
                ASSERT_EQ(*got, Reference(texts[i], static_cast<std::size_t>(lines), keep))
                    << "text " << i << ", " << lines << " lines, filtered " << filtered;
            }
        }
    }
    EXPECT_EQ(*tailFileCounted(common::path::Join(home.path(), "missing.log"), 10), "");
}

TEST_F(LogsTest, LargeLogReadsOnlyItsEnd) {
    // 100 MiB of numbered lines of 100 bytes each.
    const std::string path = paths::LogFile(manifest, "mariadb");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    constexpr int kLines = (100 << 20) / 100;
    {
        std::string block;
        std::ofstream out(path, std::ios::binary);
        char line[101];
        for (int i = 0; i < kLines; ++i) {
            std::snprintf(line, sizeof line, "%09d %089d\n", i, 0);
            block.append(line, 100);
            if (block.size() >= (1 << 20)) out << block, block.clear();
        }
        out << block;
    }
    // A few hundred lines cost one small read.
    std::uint64_t read = 0;
    auto tail = tailFileCounted(path, 300, {}, &read);
    ASSERT_TRUE(tail);
    auto lines = Split(*tail);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.front().substr(0, 9), fmt::format("{:09d}", kLines - 300));
    EXPECT_LE(read, 64u << 10);

    // Asking for every line reads the budget and no more; the line cut by
    // the budget's start is left out.
    tail = tailFileCounted(path, std::numeric_limits<std::int64_t>::max(), {}, &read);
    ASSERT_TRUE(tail);
    EXPECT_EQ(read, kLogBudget);
    lines = Split(*tail);
    const std::size_t whole = kLogBudget / 100;
    ASSERT_EQ(lines.size(), whole);
    EXPECT_EQ(lines.front(), fmt::format("{:09d} {:089d}", kLines - whole, 0));
    EXPECT_EQ(lines.back(), fmt::format("{:09d} {:089d}", kLines - 1, 0));

    // The same through the route, with a search that matches nothing.
    tail = tailFileCounted(path, 10, [](std::string_view line) { return line.starts_with("x"); }, &read);
    EXPECT_EQ(*tail, "");
    EXPECT_EQ(read, kLogBudget);
    auto [status, body] = Get("/api/logs?name=mariadb&lines=2");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["content"], fmt::format("{:09d} {:089d}\n{:09d} {:089d}", kLines - 2, 0, kLines - 1, 0));
}

}  // namespace
}  // namespace tamberlode::webui
