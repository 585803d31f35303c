/*
 * Tests the webhook receiver over real loopback connections. The fixture starts a receiver for
 * each test and collects the callback's arguments under a mutex; a test posts, checks the status
 * and then takes the collected calls, which empties the list for the next step. Ordinary requests
 * go through the HTTP client, while oversized bodies are written to a raw socket so that the test
 * controls the announced length and the chunks.
 */
#include "mailhook/mailhook.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include "common/http/client.hpp"
#include "common/testing.hpp"

namespace tamberlode::mailhook {
namespace {

using Call = std::tuple<std::string, std::string, std::string>;

class MailHook : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs on request threads and uses the fixture's members through this, so the receiver is
        // closed in TearDown, before those members are destroyed.
        auto served = Serve([this](const std::string& sender, const std::string& subject, const std::string& id) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(sender, subject, id);
        });
        // A failure here skips the test's body, but TearDown still runs.
        ASSERT_TRUE(served) << served.error().Message();
        receiver_ = std::move(*served);
    }
    void TearDown() override {
        // Empty when Serve failed or when a test has already closed the receiver; calling an empty
        // std::function would throw.
        if (receiver_.close) receiver_.close();
    }

    std::vector<Call> TakeCalls() {
        std::lock_guard lock(mutex_);
        // Taking and emptying happen under one lock, so the next call returns only what arrived
        // since this one.
        return std::exchange(calls_, {});
    }

    // Posts to the receiver's own path ("/") or to another one of its port.
    common::http::FetchResponse Post(std::string_view path, std::string body,
                                     common::http::Headers headers = {{"Content-Type", "application/json"}}) {
        std::string target = path == "/" ? receiver_.address : Origin() + std::string(path);
        auto response = common::http::Fetch(target, {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a good response.
        EXPECT_TRUE(response) << response.error().Message();
        return response ? *response : common::http::FetchResponse{};
    }

    // "http://127.0.0.1:<port>" and the receiver's path.
    std::string Origin() const { return receiver_.address.substr(0, receiver_.address.find('/', 7)); }
    std::string Path() const { return receiver_.address.substr(Origin().size()); }
    int Port() const { return std::stoi(Origin().substr(Origin().rfind(':') + 1)); }

    Receiver receiver_;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(MailHook, AddressIsLoopbackWithTheChosenPortAndARandomPath) {
    EXPECT_TRUE(receiver_.address.starts_with("http://127.0.0.1:")) << receiver_.address;
    const std::string path = Path();
    // One slash and two digits for each byte: 1 + 2 * 16 = 33 characters.
    ASSERT_EQ(path.size(), 1 + 2 * kPathBytes) << receiver_.address;
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 1), std::string::npos) << path;
    // An empty callback is allowed, since Receive checks it before calling.
    auto other = Serve({});
    ASSERT_TRUE(other);
    EXPECT_NE(other->address.substr(other->address.find('/', 7)), path) << "a new path at each start";
    other->close();
}

// Another local process knows the port (it can list the listening sockets)
// but not the path: a post anywhere else reaches nobody.
TEST_F(MailHook, AnswersOnlyAtItsOwnPath) {
    const std::string body = R"({"ID":"a1","From":{"Name":"Ann"},"Subject":"New email"})";
    std::string near_miss = Path();
    // Changes only the last digit, so this path has the right length and alphabet and still must
    // not match.
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    std::string upper = Path();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& path : {std::string("/"), std::string("/hooks/mail"), std::string("/index.html"),
                                    Path() + "/", Path() + "/x", Path() + "x", near_miss, upper,
                                    Path().substr(0, Path().size() - 1)}) {
        if (path == Path()) continue;  // the upper-case form of a path of digits only
        // Calls Fetch directly because Post would turn "/" into the receiver's own path, and here
        // "/" must really be asked for.
        auto response = common::http::Fetch(Origin() + path, {.method = "POST",
                                                              .headers = {{"Content-Type", "application/json"}},
                                                              .body = body});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404) << path;
    }
    EXPECT_TRUE(TakeCalls().empty());
    // The same body does arrive at the right path, so the 404 answers above were due to the path
    // alone.
    EXPECT_EQ(Post("/", body).status, 204);
    EXPECT_EQ(TakeCalls(), (std::vector<Call>{{"Ann", "New email", "a1"}}));
}

TEST_F(MailHook, PassesSenderSubjectAndIdentifier) {
    struct Case {
        std::string path;
        std::string body;
        Call call;
    };
    const std::vector<Case> cases = {
        {"/",
         R"({"ID":"4oRBnPtCXgAqZniRhzLNmS","MessageID":"x@y","From":{"Name":"Ann Lee","Address":"ann@example.test"},)"
         R"("To":[{"Name":"","Address":"bob@example.test"}],"Subject":"Order #12","Size":1234,"Tags":[]})",
         {"Ann Lee", "Order #12", "4oRBnPtCXgAqZniRhzLNmS"}},
        {"/", R"({"ID":"a1","From":{"Name":"","Address":"ann@example.test"},"Subject":"Hi"})", {"ann@example.test", "Hi", "a1"}},
        {"/", R"({"ID":"a1","Subject":"No sender"})", {"", "No sender", "a1"}},
        {"/", R"({"ID":"a1","From":null,"Subject":"Null sender"})", {"", "Null sender", "a1"}},
        // Undecodable or oddly typed bodies are no error: what cannot be read is empty.
        {"/", "this is not json", {"", "", ""}},
        {"/", "", {"", "", ""}},
        {"/", R"({"ID":"a1","Subject":"cut)", {"", "", ""}},
        {"/", R"({"ID":7,"From":"ann","Subject":["x"]})", {"", "", ""}},
        {"/", R"(["ID","a1"])", {"", "", ""}},
        {"/", "{\"ID\":\"a1\",\"Subject\":\"caf\xc3\xa9 \\u2603\"}", {"", "caf\xc3\xa9 \xe2\x98\x83", "a1"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.body);
        auto response = Post(item.path, item.body);
        EXPECT_EQ(response.status, 204);
        EXPECT_TRUE(response.body.empty());
        // No waiting is needed: Receive runs the callback before it returns the response. An
        // unreadable body still makes exactly one call.
        EXPECT_EQ(TakeCalls(), std::vector<Call>{item.call});
    }
}

TEST_F(MailHook, HostileIdentifiersAreNotPassedOn) {
    // One character more than IsPlainIdentifier allows.
    const std::string long_id(65, 'a');
    for (std::string id : {"../../etc/passwd", "a/b", "a b", "a\\nb", "a\\u0000b", "%2e%2e", "a?b=c", "a#b",
                           "x\\\"><script>", "caf\xc3\xa9", "a.b", long_id.c_str()}) {
        SCOPED_TRACE(id);
        auto response = Post("/", R"({"ID":")" + id + R"(","From":{"Name":"Ann"},"Subject":"S"})");
        EXPECT_EQ(response.status, 204);
        // The message is still reported with its sender and subject; only the identifier is
        // blanked.
        EXPECT_EQ(TakeCalls(), (std::vector<Call>{{"Ann", "S", ""}}));
    }
    EXPECT_TRUE(IsPlainIdentifier(std::string(64, 'a')));
    EXPECT_TRUE(IsPlainIdentifier("Ab_9-z"));
}

TEST_F(MailHook, RefusesWhatTheMailCatcherNeverSends) {
    const std::string body = R"({"ID":"a1","Subject":"S"})";
    struct Case {
        std::string name;
        common::http::Headers headers;
        int status;
    };
    // Each case breaks one rule. The origin "null" is refused like a real one because the header's
    // presence counts, not its value.
    const std::vector<Case> cases = {
        {"a page's origin", {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}}, 403},
        {"a null origin", {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
        {"form content", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {"plain text", {{"Content-Type", "text/plain"}}, 415},
        {"no content type", {{"Content-Type", ""}}, 415},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(Post("/", body, item.headers).status, item.status);
    }
    // The media type is compared without regard to case and without its parameters, so this
    // spelling is accepted.
    EXPECT_EQ(Post("/", body, {{"Content-Type", "Application/JSON; charset=utf-8"}}).status, 204);
    // Discards the call of the accepted post, so that the check at the end is not upset by it.
    TakeCalls();

    auto get = common::http::Fetch(receiver_.address);
    ASSERT_TRUE(get);
    // The path is right but its route is registered for POST only, hence 405 and not 404.
    EXPECT_EQ(get->status, 405);
    EXPECT_TRUE(TakeCalls().empty());
}

// Sends raw bytes and returns the first line of the answer.
std::string RawExchange(int port, const std::string& bytes) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each read to 20 seconds, so a server that waited for the rest of the body would fail
    // the test instead of hanging it.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return "connect failed";
    }
    (void)::write(socket, bytes.data(), bytes.size());
    std::string answer;
    char buffer[4096];
    // TCP may deliver the status line in pieces, so reading goes on until a line end is there. If
    // the connection closes or times out first, whatever has arrived is returned.
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t got = ::read(socket, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(socket);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(MailHook, RefusesABodyAboveOneMebibyteWithoutReadingIt) {
    // Two MiB announced, a few bytes sent: the answer comes without the rest.
    const std::string head = "POST " + Path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2097152\r\n\r\n{\"ID\":\"a1\"";
    EXPECT_EQ(RawExchange(Port(), head), "HTTP/1.1 413 Payload Too Large");
    // Without a length, the body is cut at the cap.
    std::string chunked = "POST " + Path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 10000 is 65,536 bytes. Seventeen chunks make 1,088 KiB, one
    // chunk above the cap of 1,024 KiB. The closing zero-length chunk is never sent, so the
    // refusal cannot depend on reaching the end of the body.
    const std::string chunk(64 * 1024, ' ');
    for (int index = 0; index < 17; ++index) chunked += "10000\r\n" + chunk + "\r\n";
    EXPECT_EQ(RawExchange(Port(), chunked), "HTTP/1.1 413 Payload Too Large");
    // Exactly the cap is accepted.
    std::string full = R"({"ID":"a1","Subject":"S","Pad":")";
    // The 2 leaves room for the closing quote and brace, which brings the body to exactly
    // 1,048,576 bytes.
    full += std::string(kMaxBody - full.size() - 2, 'x') + "\"}";
    EXPECT_EQ(Post("/", full).status, 204);
    EXPECT_EQ(TakeCalls(), (std::vector<Call>{{"", "S", "a1"}}));
}

TEST_F(MailHook, CloseStopsListening) {
    const int port = Port();
    receiver_.close();
    // Keeps TearDown from closing the receiver a second time.
    receiver_.close = nullptr;
    EXPECT_FALSE(common::testing::PortAccepts(port));
}

}  // namespace
}  // namespace tamberlode::mailhook
