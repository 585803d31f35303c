/*
 * Exercises the server's routes over real connections: most tests start a served instance in its
 * own folder, send requests and then compare the answer with the server's state and the files on
 * disk. Where headers have to be exact, a request is written by hand over a raw socket instead.
 * Refusals are checked twice, by the status and by the absence of any effect, such as a file
 * written or a tab registered. Within a test the order counts, because tab ids are handed out in
 * sequence and reading the pending list empties it.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include <boost/beast/http.hpp>

#include "addons/addons.hpp"
#include "elevate/elevate.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "server/server_testing.hpp"

namespace quilloven::server {
namespace {

using testing::ServedServer;

TEST(RoutesTest, EveryAPIRouteNeedsTheToken) {
    ServedServer served;
    const std::string token = served.server.Token();
    // 48 characters are 24 random bytes in hex, two digits to the byte.
    ASSERT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(served.server.URL(), fmt::format("http://127.0.0.1:{}/?token={}", served.server.Port(), token));

    struct Route {
        std::string method, path, body;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/state", ""},          {"GET", "/api/background", ""},
        {"GET", "/api/pending", ""},        {"POST", "/api/tabs", "{}"},
        {"POST", "/api/open", "{}"},        {"POST", "/api/task", "{}"},
        {"POST", "/api/session", "{}"},     {"GET", "/api/settings", ""},
        {"PUT", "/api/settings", R"({"changes":{"fontSize":20}})"},
        {"GET", "/api/theme", ""},          {"GET", "/api/addons", ""},
        {"POST", "/api/addons/fonts/remove", ""}, {"GET", "/api/fonts", ""},
        {"GET", "/ws?id=1", ""},
    };
    // Differs from the right token in its last character only, and has the same length, so a check
    // of the length or of a prefix wouldn't catch it. An 'a' becomes 'b' and anything else becomes
    // 'a', so the two can't turn out equal.
    std::string wrong = token;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    for (const auto& route : routes) {
        // Each pair is a query and a header: no token, a wrong one, one a character short (47 of
        // 48), a single letter, a wrong query beside the right header, and a wrong header alone.
        for (const auto& [query, header] : std::vector<std::pair<std::string, std::string>>{
                 {"", ""}, {"token=" + wrong, ""}, {"token=" + token.substr(0, 47), ""}, {"token=x", ""},
                 {"token=" + wrong, token},  // a non-empty wrong query token fails even when the header is right
                 {"", wrong}}) {
            // /ws?id=1 has a query already, so the token is joined to it with "&"; the other paths
            // need a "?".
            std::string path = route.path + (query.empty() ? "" : (route.path.find('?') == std::string::npos ? "?" : "&") + query);
            common::http::Headers headers;
            if (!header.empty()) headers.push_back({"X-Quilloven-Token", header});
            auto response = served.Fetch(path, route.method, route.body, headers);
            EXPECT_EQ(response.status, 403) << route.method << " " << path;
            EXPECT_EQ(response.body, "forbidden\n") << route.method << " " << path;
        }
    }
    EXPECT_FALSE(common::Exists(served.server.layout.Settings()));  // nothing was served or written
    // Had a refused POST /api/tabs reached its handler, a tab would be registered under the first
    // id, "1".
    EXPECT_EQ(served.server.Claim("1"), std::nullopt);

    // The header alone is enough when the query has no token.
    auto by_header = served.Fetch("/api/state", "GET", "", {{"X-Quilloven-Token", token}});
    EXPECT_EQ(by_header.status, 200);
    EXPECT_EQ(by_header.Header("Content-Type"), "application/json");
    EXPECT_EQ(by_header.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(by_header.body.ends_with("}\n"));
}

// One request written by hand, so that Host and Origin are exactly as a
// browser page would send them; the answer's status and body.
std::pair<int, std::string> Exchange(int port, const std::string& head) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    // A closed connection or an unreadable answer gives status 0, which no HTTP response has, so
    // callers can tell it from a refusal. A 101 answer has no body, so the read ends after its
    // headers.
    boost::beast::error_code error;
    boost::beast::http::read(socket, buffer, response, error);
    if (error) return {0, error.message()};
    return {response.result_int(), response.body()};
}

TEST(RoutesTest, OnlyTheTerminalsOwnPageMayBeTheOrigin) {
    ServedServer served;
    // The font has to exist, or the callers served below would see a 404 for a reason of its own.
    common::testing::WriteFile(served.server.layout.FontsDir() + "/Foo.ttf", "font");
    const int port = served.server.Port();
    const std::string own_host = fmt::format("127.0.0.1:{}", port);
    const std::string own = "http://" + own_host;
    const std::string token = served.server.Token();
    // A complete WebSocket handshake, so that an admitted request gets a 101 and isn't turned away
    // for a missing header.
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // Registered up front, so that an upgrade slipping past the origin check would claim it, which
    // is noticed below.
    std::string tab = served.server.Register(Launch{});

    struct Route {
        // The field extra holds further header lines, each with its line ending, and is empty for
        // plain requests.
        std::string method, target, body, extra;
    };
    const std::vector<Route> routes = {
        {"GET", "/", "", ""},
        {"GET", "/app.js", "", ""},
        {"GET", "/fonts/Foo.ttf", "", ""},
        {"GET", "/api/state?token=" + token, "", ""},
        {"GET", "/api/pending?token=" + token, "", ""},
        {"POST", "/api/tabs?token=" + token, R"({"dir":"/"})", ""},
        {"POST", "/api/open?token=" + token, R"({"command":"id > /tmp/owned"})", ""},
        {"POST", "/api/task?token=" + token, R"({"name":"x"})", ""},
        {"PUT", "/api/settings?token=" + token, R"({"changes":{"fontSize":20}})", ""},
        {"GET", "/ws?id=" + tab + "&token=" + token, "", upgrade},
        {"GET", "/elevated?ticket=x", "", upgrade},
    };
    struct Caller {
        std::string name, host;
        std::optional<std::string> origin;
    };
    // Each origin misses the server's own in one respect. The last one carries a line break of its
    // own, so the request goes out with two Origin headers, the first of them right.
    const std::vector<Caller> refused = {
        {"foreign page", own_host, "http://evil.example"},
        {"opaque origin", own_host, "null"},
        // A page whose name now resolves to 127.0.0.1: its Origin names the
        // same host as its Host header, and is still not the terminal's page.
        {"rebound host", fmt::format("rebound.example:{}", port), fmt::format("http://rebound.example:{}", port)},
        {"localhost name", fmt::format("localhost:{}", port), fmt::format("http://localhost:{}", port)},
        {"other port", own_host, fmt::format("http://127.0.0.1:{}", port + 1)},
        {"other scheme", own_host, "https://" + own_host},
        {"trailing slash", own_host, own + "/"},
        {"empty origin", own_host, ""},
        {"own then foreign", own_host, own + "\r\nOrigin: http://evil.example"},
    };
    // No origin leaves the header out, whereas an empty string sends it with an empty value; the
    // server treats the two differently. The blank line that ends the headers is added last,
    // before the body.
    auto head = [&](const Route& route, const std::string& host, const std::optional<std::string>& origin) {
        std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", route.method, route.target, host);
        if (origin) text += "Origin: " + *origin + "\r\n";
        text += route.extra;
        if (!route.body.empty()) {
            text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", route.body.size());
        }
        return text + "\r\n" + route.body;
    };
    for (const auto& route : routes) {
        for (const auto& caller : refused) {
            auto [status, body] = Exchange(port, head(route, caller.host, caller.origin));
            EXPECT_EQ(status, 403) << caller.name << ": " << route.method << " " << route.target;
            // The text tells the two guards apart: "forbidden origin" comes from the origin check
            // and plain "forbidden" from the token check. The tokens here are right, so the origin
            // is the reason for the refusal.
            EXPECT_EQ(body, "forbidden origin\n") << caller.name << ": " << route.method << " " << route.target;
        }
    }
    // Nothing reached a handler: no tab queued or claimed, no settings written.
    EXPECT_TRUE(served.server.TakePending().empty());
    EXPECT_FALSE(common::Exists(served.server.layout.Settings()));
    // Claiming also uses the tab up, which is why the sockets below need fresh ones.
    EXPECT_TRUE(served.server.Claim(tab).has_value());

    // The page itself, and a client that is no page (no Origin), are served.
    for (const std::optional<std::string>& origin : {std::optional<std::string>(own), std::optional<std::string>()}) {
        std::string name = origin ? "own page" : "no origin";
        for (const auto& route : routes) {
            // Left out of this loop because a tab can be claimed once, and because /elevated
            // answers 403 to an unknown ticket, which would look like a refused origin.
            if (route.target.starts_with("/ws") || route.target.starts_with("/elevated")) continue;
            auto [status, body] = Exchange(port, head(route, own_host, origin));
            // Other statuses are fine: /api/task has no task "x" to queue and answers 404, which
            // still shows that the request reached its handler.
            EXPECT_NE(status, 403) << name << ": " << route.method << " " << route.target << " " << body;
            EXPECT_NE(status, 0) << name << ": " << route.method << " " << route.target << " " << body;
        }
        // A tab for each caller, since the first upgrade uses its tab up.
        std::string socket_tab = served.server.Register(Launch{});
        auto [status, body] =
            Exchange(port, head({"GET", "/ws?id=" + socket_tab + "&token=" + token, "", upgrade}, own_host, origin));
        EXPECT_EQ(status, 101) << name << " " << body;
    }
}

// The inodes of the server's listener on port and of the connection it
// accepted from client_port. Other connections it accepted earlier (the
// fixture's readiness fetches) may still be closing on a busy machine, so the
// connection is found by its peer, not by counting.
std::set<std::string> ServerSockets(int port, int client_port) {
    std::set<std::string> inodes;
    // The kernel lists an address as hex address and hex port: in 0100007F:1F90 the port is 1F90,
    // which is 8080. The ports searched for are therefore written as four upper-case hex digits.
    auto port_of = [](const std::string& address) { return address.substr(address.find(':') + 1); };
    const std::string server_port = fmt::format("{:04X}", port);
    const std::string peer_port = fmt::format("{:04X}", client_port);
    // If the table can't be read the set stays empty, and the caller's check of its size fails.
    for (const auto& line : common::SplitLines(common::ReadFile("/proc/net/tcp").value_or(""))) {
        auto fields = common::Fields(line);
        // Skips the heading, whose second word has no colon, and sockets with inode 0, which
        // belong to no open file and so to no descriptor.
        if (fields.size() < 10 || fields[1].find(':') == std::string::npos || fields[9] == "0") continue;
        // The second field is the local end. The client's own socket has the server's port as its
        // remote end, so it isn't taken for the server's.
        if (port_of(fields[1]) != server_port) continue;
        // 0A is the listening state in the kernel's table.
        const bool listener = fields[3] == "0A";
        const bool accepted = port_of(fields[2]) == peer_port;
        if (listener || accepted) inodes.insert(fields[9]);
    }
    return inodes;
}

// A program started the plain way (fork and exec, no closing of descriptors)
// holds neither the listener nor a connection: both are close-on-exec.
TEST(RoutesTest, NoStartedProgramInheritsTheServersSockets) {
    ServedServer served;
    // Close-on-exec on the test's own end as well, so the started program doesn't hold the
    // client's side of the connection.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(served.server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Any bytes of an answer prove that the server has accepted the connection. Connecting alone
    // doesn't, as the kernel completes that before the server picks the connection up.
    ASSERT_TRUE(common::WriteAll(client, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char answer[64];
    ASSERT_GT(::read(client, answer, sizeof answer), 0);  // accepted, and kept open
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    // The kernel chose the client's port on connecting; it is asked for here to find the accepted
    // connection by its peer.
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_size), 0);

    std::set<std::string> server_sockets = ServerSockets(served.server.Port(), ntohs(own.sin_port));
    ASSERT_EQ(server_sockets.size(), 2u) << "the listener and the connection accepted from the client";
    // popen starts a shell, and $$ is that shell's process id, so the loop lists the shell's
    // descriptors and not those of readlink. A socket shows up as socket:[inode], in the same
    // numbers as the kernel's table.
    std::FILE* child = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
    ASSERT_NE(child, nullptr);
    std::string inherited;
    char buffer[4096];
    while (size_t count = std::fread(buffer, 1, sizeof buffer, child)) inherited.append(buffer, count);
    ::pclose(child);
    ::close(client);
    // The shell's output is the pipe to this test, so a listing that worked has at least that
    // entry. Without this check an empty listing would pass the loop below.
    EXPECT_NE(inherited.find("pipe:["), std::string::npos) << inherited;  // the listing itself ran
    for (const auto& inode : server_sockets) {
        EXPECT_EQ(inherited.find("socket:[" + inode + "]"), std::string::npos) << inode << "\n" << inherited;
    }
}

// The address goes to the window (or a waiting launch) as soon as the server
// listens, so the page must be served from that moment, not from whenever the
// serving thread gets to run.
TEST(RoutesTest, ThePageIsServedAsSoonAsTheServerListens) {
    // The server is put together by hand, so the test itself decides that Serve isn't called
    // before the page is fetched.
    common::testing::TempFolder folder;
    Server server;
    server.layout.root = folder.path();
    config::Profile shell;
    shell.name = "sh";
    shell.command = "/bin/sh";
    config::Settings settings;
    settings.default_profile = shell.name;
    server.SetConfig(settings, {shell});
    ASSERT_TRUE(server.Listen(testing::kAssets));
    // Nobody has called Serve yet.
    auto page = common::http::Fetch(fmt::format("http://127.0.0.1:{}/", server.Port()), {});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->status, 200) << page->body;
    EXPECT_EQ(page->body, "<!doctype html><title>page</title>\n");
    // Shutdown works without a Serve to release: it stops the HTTP server and sets a flag nobody
    // waits for.
    server.Shutdown();
}

TEST(RoutesTest, PageAssetsMethodsAndPending) {
    ServedServer served;
    auto page = served.Fetch("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><title>page</title>\n");
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    EXPECT_EQ(served.Fetch("/app.js").Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(served.Fetch("/vendor/lib.mjs").Header("Content-Type"), "text/javascript; charset=utf-8");
    auto missing = served.Fetch("/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    // The path comes down to /etc/passwd, which is looked up among the embedded names and not on
    // disk.
    EXPECT_EQ(served.Fetch("/../../etc/passwd").status, 404);
    // "GET /" covers the paths without a route of their own, so another method on an unknown path
    // is a 405 that allows GET, and not a 404.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/state"}, {"POST", "/nothing"}, {"PUT", "/nothing"}, {"DELETE", "/"}}) {
        auto response = served.Fetch(path, method, "x");
        EXPECT_EQ(response.status, 405) << method << " " << path;
        EXPECT_NE(response.Header("Allow").find("GET"), std::string::npos) << method << " " << path;
    }

    // An empty launch takes the default profile, which gives the title "sh".
    served.server.Queue(Launch{});
    EXPECT_EQ(served.Fetch(served.WithToken("/api/pending")).body,
              R"([{"title":"sh","root":{"id":"1","title":"sh"}}])" "\n");
    // The first fetch emptied the queue.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/pending")).body, "[]\n");
}

TEST(RoutesTest, BackgroundImage) {
    config::Settings settings;
    // A relative name is looked for in the config folder, where the file is written below.
    settings.background_image = "wall.png";
    ServedServer served({}, settings);
    // The image is missing at first and found once written, with no new settings in between: the
    // path is worked out anew for each request.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/background")).status, 404);
    common::testing::WriteFile(served.server.layout.config + "/wall.png", "\x89PNG\r\n\x1a\nimage");
    auto image = served.Fetch(served.WithToken("/api/background"));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.Header("Content-Type"), "image/png");
    EXPECT_TRUE(served.server.State()["backgroundImage"].get<bool>());
}

TEST(RoutesTest, NewTabOpenAndTask) {
    config::Profile admin;
    admin.name = "root";
    admin.command = "/bin/sh";
    admin.elevated = true;
    config::Profile shell;
    shell.name = "sh";
    shell.command = "/bin/sh";
    config::Settings settings;
    settings.default_profile = "sh";
    config::TabSpec tab;
    // One task of two tabs, so a started task can be told from a single plain tab by the count.
    settings.tasks = {{"dev", {tab, tab}}};
    ServedServer served({shell, admin}, settings);
    int notified = 0;
    served.server.notify = [&] { ++notified; };

    // Refused before anything is registered, so the next request still gets id "1".
    auto relative = served.Fetch(served.WithToken("/api/tabs"), "POST", R"({"dir":"relative/x"})");
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.body, "dir must be absolute\n");
    // The folder is gone but the path is absolute, so the tab opens with its folder cleared, as
    // Claim shows next. The elevated flag comes from the profile and not from the request.
    auto missing_dir = served.Fetch(served.WithToken("/api/tabs"), "POST", R"({"dir":"/no/such/dir","profile":"root"})");
    EXPECT_EQ(missing_dir.body, R"({"id":"1","title":"root","elevated":true})" "\n");
    EXPECT_EQ(served.server.Claim("1")->dir, "");
    // The number can't be a profile name and is ignored, leaving the default "sh", while the
    // usable folder beside it is still read.
    auto lenient = served.Fetch(served.WithToken("/api/tabs"), "POST", R"({"profile":5,"dir":"/"})");
    EXPECT_EQ(lenient.body, R"({"id":"2","title":"sh"})" "\n");
    EXPECT_EQ(served.Fetch(served.WithToken("/api/tabs"), "POST", "not json").status, 200);

    // No task is called "none", so the launch is queued as a plain tab.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/open"), "POST", R"({"title":"x","task":"none"})").status, 204);
    // Task names match without regard to case, and "dev" queues both of its tabs.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/open"), "POST", R"({"task":"DEV"})").status, 204);
    auto bad = served.Fetch(served.WithToken("/api/open"), "POST", R"({"dir":1})");
    EXPECT_EQ(bad.status, 400);
    // One call for each accepted open. The refused body adds none.
    EXPECT_EQ(notified, 2);
    // One plain tab and the two of the task: 1 + 2 = 3.
    EXPECT_EQ(served.server.TakePending().size(), 3u);

    auto no_task = served.Fetch(served.WithToken("/api/task"), "POST", R"({"name":"nope"})");
    EXPECT_EQ(no_task.status, 404);
    EXPECT_EQ(no_task.body, "no task named \"nope\"\n");
    EXPECT_EQ(served.Fetch(served.WithToken("/api/task"), "POST", R"({"name":"dev"})").status, 204);
    EXPECT_EQ(served.server.TakePending().size(), 2u);
    // Still 2: starting a task through /api/task doesn't call notify, though it queued two tabs.
    EXPECT_EQ(notified, 2);
}

TEST(RoutesTest, SavedSession) {
    ServedServer served;
    std::string path = served.server.layout.config + "/session.json";
    // Holds an unknown member, "extra", and no spaces after its colons; the checks below use both
    // to show that the file is encoded anew and not copied from the request.
    const std::string body =
        R"({"active":0,"extra":1,"tabs":[{"split":"right","ratio":0.5,"panes":[{"profile":"sh"},{"dir":"/","focused":true}]}]})";
    EXPECT_EQ(served.Fetch(served.WithToken("/api/session"), "POST", body).status, 204);
    auto written = common::ReadFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->find("extra"), std::string::npos);
    EXPECT_NE(written->find("\"split\": \"right\""), std::string::npos);
    EXPECT_NE(written->find("\"focused\": true"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Parsing fails before the write, so the earlier session stays as it was.
    auto bad = served.Fetch(served.WithToken("/api/session"), "POST", "{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(*common::ReadFile(path), *written);

    served.server.save_session = false;  // a --new-window process
    EXPECT_EQ(served.Fetch(served.WithToken("/api/session"), "POST", R"({"tabs":[]})").status, 204);
    EXPECT_EQ(*common::ReadFile(path), *written);
    // Saving is switched on again, so the next 204 can only be owed to restore_session.
    served.server.save_session = true;
    config::Settings off;
    off.restore_session = false;
    // SetConfig takes settings and profiles together, so the current profiles are passed along
    // unchanged.
    served.server.SetConfig(off, *served.server.TakeSnapshot().profiles);
    EXPECT_EQ(served.Fetch(served.WithToken("/api/session"), "POST", R"({"tabs":[]})").status, 204);
    EXPECT_EQ(*common::ReadFile(path), *written);
}

// settings.json and session.json kept elsewhere through a link stay links:
// the save replaces the file the link leads to, atomically in its folder.
// Temporary files of session saves killed midway are cleared by the next.
TEST(RoutesTest, SavesWriteThroughLinksAndClearLeftovers) {
    ServedServer served;
    const std::string config = served.server.layout.config;
    const std::string dotfiles = served.folder / "dotfiles";
    common::testing::WriteFile(dotfiles + "/terminal.json", "{\n  \"fontSize\": 12\n}\n", 0644);
    // A relative target is resolved from the folder the link is in, so this one leads from config
    // to the dotfiles folder beside it.
    ASSERT_EQ(::symlink("../dotfiles/terminal.json", (config + "/settings.json").c_str()), 0);
    // The first of two links: session.json leads to session-link, and that one to
    // session-kept.json in the same folder. The save has to follow both.
    ASSERT_EQ(::symlink((dotfiles + "/session-link").c_str(), (config + "/session.json").c_str()), 0);
    ASSERT_EQ(::symlink("session-kept.json", (dotfiles + "/session-link").c_str()), 0);  // a chain, not yet a file

    auto saved = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"changes":{"fontSize":16}})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(*common::ReadFile(dotfiles + "/terminal.json"), "{\n  \"fontSize\": 16\n}\n");
    // The link's own text is compared, so a link replaced by a copy, or rewritten as an absolute
    // path, would be noticed.
    EXPECT_EQ(std::filesystem::read_symlink(config + "/settings.json"), "../dotfiles/terminal.json");

    // The names a writer leaves behind: a dot, the target's name, ".tmp-" and six characters, in
    // the folder of the final target.
    const std::vector<std::string> leftovers = {dotfiles + "/.session-kept.json.tmp-a1B2c3",
                                                dotfiles + "/.session-kept.json.tmp-ZZZZZZ"};
    // Each name misses that pattern in one way: seven characters after ".tmp-", the name of
    // another file, or the folder of the link instead of the target's.
    const std::vector<std::string> kept = {dotfiles + "/.session-kept.json.tmp-longer1",  // not a writer's name
                                           dotfiles + "/.terminal.json.tmp-a1B2c3",       // another file's
                                           config + "/.session.json.tmp-a1B2c3"};         // not where saves go
    for (const auto& file : leftovers) common::testing::WriteFile(file, "half a save");
    for (const auto& file : kept) common::testing::WriteFile(file, "not ours");
    EXPECT_EQ(served.Fetch(served.WithToken("/api/session"), "POST", R"({"tabs":[{"profile":"sh"}]})").status, 204);
    // "active" is written as 0 although the request left it out, so the text comes from the
    // decoded session.
    EXPECT_EQ(*common::ReadFile(dotfiles + "/session-kept.json"), "{\n  \"active\": 0,\n  \"tabs\": [\n    {\n"
                                                                  "      \"profile\": \"sh\"\n    }\n  ]\n}\n");
    EXPECT_TRUE(std::filesystem::is_symlink(config + "/session.json"));
    EXPECT_TRUE(std::filesystem::is_symlink(dotfiles + "/session-link"));
    for (const auto& file : leftovers) EXPECT_FALSE(common::Exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(common::Exists(file)) << file;

    // A loop of links is an error, and replaces nothing.
    ASSERT_EQ(::unlink((config + "/settings.json").c_str()), 0);
    ASSERT_EQ(::symlink("settings.json", (config + "/settings.json").c_str()), 0);
    // Sent as raw text because a save of changes reads the file first and would stop there; this
    // way the failure comes from the write.
    auto loop = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"raw":"{}"})");
    EXPECT_EQ(loop.status, 500);
    EXPECT_TRUE(std::filesystem::is_symlink(config + "/settings.json"));
}

TEST(RoutesTest, SettingsReadMergeValidateAndApply) {
    ServedServer served;
    const std::string path = served.server.layout.Settings();
    auto empty = served.Fetch(served.WithToken("/api/settings"));
    EXPECT_EQ(empty.status, 200);
    // With no file the raw text is empty and the settings are the defaults. Comparing the start
    // alone leaves the remaining defaults free to change.
    EXPECT_TRUE(empty.body.starts_with(R"({"raw":"","settings":{"defaultProfile":"cmd")")) << empty.body;

    // The line break inside "mine" is there to be kept: a merge that re-indented untouched values
    // would lose it.
    const std::string file = "{\n  \"defaultProfile\": \"sh\",\n  \"fontSize\": 12,\n  \"mine\": [1,\n 2]\n}\n";
    common::testing::WriteFile(path, file, 0644);
    auto saved = served.Fetch(served.WithToken("/api/settings"), "PUT",
                              R"({"changes":{"fontSize":16,"colorScheme":"Dracula"}})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(*common::ReadFile(path), "{\n  \"defaultProfile\": \"sh\",\n  \"fontSize\": 16,\n  \"mine\": [1,\n 2],\n"
                                       "  \"colorScheme\": \"Dracula\"\n}\n");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A save answers with the new state, so the client needs no second request to see what was
    // applied.
    auto state = common::ParseJson(saved.body);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["settings"]["fontSize"], 16);
    EXPECT_EQ(served.server.TakeSnapshot().settings.color_scheme, "Dracula");

    const std::string before = *common::ReadFile(path);
    // This one isn't JSON at all. The next merges without trouble but has a string where a number
    // belongs, so it is the check of the merged settings that refuses it.
    auto not_json = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"raw":"{broken"})");
    EXPECT_EQ(not_json.status, 400);
    auto wrong_type = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"changes":{"fontSize":"big"}})");
    EXPECT_EQ(wrong_type.status, 400);
    // File and running settings are compared separately, as a save could spoil one and leave the
    // other whole.
    EXPECT_EQ(*common::ReadFile(path), before);
    EXPECT_EQ(served.server.TakeSnapshot().settings.font_size, 16);

    // Valid JSON but no object, so there is nothing to merge into. The form's save is refused,
    // though the file can still be fetched below with its error.
    common::testing::WriteFile(path, "[1]");
    auto array = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"changes":{"fontSize":10}})");
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(array.body, "settings.json can't be updated from the form (not a JSON object); fix it in a text editor\n");
    auto broken = served.Fetch(served.WithToken("/api/settings"));
    EXPECT_EQ(broken.status, 200);
    EXPECT_NE(broken.body.find(R"("error":)"), std::string::npos);
    EXPECT_EQ(broken.body.find(R"("settings":)"), std::string::npos);

    // Raw text doesn't look at the old file, so it can replace one that the form couldn't update.
    // It is stored byte for byte, without even a final line break.
    auto raw = served.Fetch(served.WithToken("/api/settings"), "PUT", R"({"raw":"{\"fontSize\": 9}"})");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(*common::ReadFile(path), "{\"fontSize\": 9}");

    auto theme = common::ParseJson(served.Fetch(served.WithToken("/api/theme?scheme=Dracula")).body);
    EXPECT_EQ((*theme)["background"], "#282a36");
    // An unknown scheme is no error; it gives the fallback theme, with a background unlike the one
    // above.
    auto fallback = common::ParseJson(served.Fetch(served.WithToken("/api/theme?scheme=Nope")).body);
    EXPECT_EQ((*fallback)["background"], "#272822");
}

// A pane split levels deep: {"split":"right","panes":[<deeper>,{}]}.
std::string NestedPanes(int levels) {
    // Openings and closings are gathered in two strings, so the helper needs no recursion at any
    // depth. One level gives {"split":"right","panes":[{"profile":"sh"},{}]}.
    std::string pane = R"({"profile":"sh"})";
    std::string open, close;
    for (int level = 0; level < levels; ++level) {
        open += R"({"split":"right","panes":[)";
        close += R"(,{}]})";
    }
    return open + pane + close;
}

// Nesting past the limit, in either file or through either route, is an
// error with its message; the server keeps answering and nothing is written.
TEST(RoutesTest, DeepNestingIsAnErrorNotACrash) {
    // Each level opens an object and an array, so this is 200,000 deep. At 31 bytes a level the
    // text is about 3.1 MB, or 3.7 MB once its quotes are escaped as raw text; both stay under the
    // 4,194,304 bytes the routes accept, so it is the depth that gets refused and not the size.
    const std::string deep = NestedPanes(100000);
    const std::string session = R"({"tabs":[)" + deep + "]}";
    const std::string settings = R"({"tasks":[{"name":"t","tabs":[)" + deep + "]}]}";
    const std::string kMessage = "JSON nested deeper than 64 levels";

    ServedServer served;
    const std::string session_path = served.server.layout.config + "/session.json";
    const std::string settings_path = served.server.layout.Settings();
    struct Route {
        std::string name, method, path, body;
    };
    // The raw text travels as one JSON string, so that request body is itself flat and the depth
    // is met only when the settings inside it are parsed. The other two are too deep as they
    // arrive.
    const std::vector<Route> routes = {
        {"saved session", "POST", "/api/session", session},
        {"settings changes", "PUT", "/api/settings", R"({"changes":{"tasks":[{"name":"t","tabs":[)" + deep + "]}]}})"},
        {"settings raw text", "PUT", "/api/settings", R"({"raw":)" + common::DumpJson(common::Json(settings)) + "}"},
    };
    for (const auto& route : routes) {
        auto response = served.Fetch(served.WithToken(route.path), route.method, route.body);
        EXPECT_EQ(response.status, 400) << route.name;
        EXPECT_NE(response.body.find(kMessage), std::string::npos) << route.name << ": " << response.body;
        // Asked after each route, so a crash is pinned to the request that caused it.
        EXPECT_EQ(served.Fetch(served.WithToken("/api/state")).status, 200) << route.name;
    }
    EXPECT_FALSE(common::Exists(session_path));
    EXPECT_FALSE(common::Exists(settings_path));

    // The files as the program finds them at start.
    common::testing::WriteFile(settings_path, settings);
    // Loading at start puts the file's path before the message, while the settings route reports
    // the message alone.
    auto loaded = config::Load(settings_path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), settings_path + ": " + kMessage);
    auto shown = common::ParseJson(served.Fetch(served.WithToken("/api/settings")).body);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["error"], kMessage);

    common::testing::WriteFile(session_path, session);
    auto restored = LoadSession(session_path);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Message(), kMessage);
    // The saved session can't be read, so startup falls back to the launch it was given.
    served.server.QueueStartup(true, Launch{});  // one fresh tab instead
    EXPECT_EQ(served.server.TakePending().size(), 1u);

    // Splits as deep as a window can show are kept.
    const std::string usable = R"({"tabs":[)" + NestedPanes(20) + "]}";
    // Twenty splits are 40 levels; the outer object, the list of tabs and the innermost pane make
    // it 43, within the limit of 64.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/session"), "POST", usable).status, 204);
    ASSERT_TRUE(LoadSession(session_path));
    served.server.QueueStartup(true, Launch{});
    auto pending = served.server.TakePending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].root.split, "right");
}

TEST(RoutesTest, FontsAndFontFiles) {
    ServedServer served;
    // The two Foo files differ just in the case of their names and lie in different folders. One
    // is listed, the one from the fonts folder, which is scanned first.
    common::testing::WriteFile(served.server.layout.FontsDir() + "/Foo.TTF", "not really a font");
    common::testing::WriteFile(served.server.layout.addons + "/fonts/foo.ttf", "other");
    common::testing::WriteFile(served.server.layout.addons + "/fonts/Bar-Italic.woff2", "wOF2");
    // Gives the paths with ".." below a real settings file to aim at.
    common::testing::WriteFile(served.server.layout.config + "/settings.json", "{}");
    EXPECT_EQ(served.Fetch(served.WithToken("/api/fonts")).body,
              R"([{"family":"Foo","weight":"400","style":"normal","file":"Foo.TTF","url":"/fonts/Foo.TTF"},)"
              R"({"family":"Bar","weight":"400","style":"italic","file":"Bar-Italic.woff2","url":"/fonts/Bar-Italic.woff2"}])"
              "\n");
    // Fetched without a token, as this route has no token check.
    auto font = served.Fetch("/fonts/Foo.TTF");
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.body, "not really a font");
    EXPECT_EQ(font.Header("Content-Type"), "font/ttf");
    EXPECT_EQ(font.Header("Cache-Control"), "max-age=86400");
    EXPECT_EQ(served.Fetch("/fonts/Bar-Italic.woff2").Header("Content-Type"), "font/woff2");
    // %2F and %5C decode to a slash and a backslash, which a font name may not contain. The others
    // fail on a colon, on the file type, or because no folder has the file.
    for (std::string path : {"/fonts/..%2Fsettings.json", "/fonts/..%2Fconfig%2Fsettings.json", "/fonts/a:b.ttf",
                             "/fonts/x.exe", "/fonts/missing.ttf", "/fonts/a%5Cb.ttf"}) {
        auto response = served.Fetch(path, "GET", "", {}, 5);  // a path with ".." is redirected to its clean form
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.body, "404 page not found\n") << path;
    }
    ServedServer empty;
    EXPECT_EQ(empty.Fetch(empty.WithToken("/api/fonts")).body, "[]\n");
}

TEST(RoutesTest, AddonRoutes) {
    ServedServer served;
    // No manager is set yet: the list is empty, while an action is refused.
    EXPECT_EQ(served.Fetch(served.WithToken("/api/addons")).body, "[]\n");
    auto unavailable = served.Fetch(served.WithToken("/api/addons/fonts/install"), "POST");
    EXPECT_EQ(unavailable.status, 404);
    EXPECT_EQ(unavailable.body, "add-ons are not available\n");

    auto manager = std::make_shared<addons::Manager>(addons::Manager::New(served.server.layout.addons));
    manager->api = "http://127.0.0.1:1";  // nothing listens: installs fail inside a 200 answer
    manager->timeout = std::chrono::seconds(5);
    served.server.addons = manager;
    EXPECT_EQ(served.Fetch(served.WithToken("/api/addons")).body,
              R"([{"name":"fonts","description":"Cascadia Code and Cascadia Mono, including the Nerd Font (NF) variants","installed":false}])"
              "\n");
    // "Fonts" finds the add-on whatever its case, and the status below gives its own spelling.
    auto failed = served.Fetch(served.WithToken("/api/addons/Fonts/install"), "POST");
    EXPECT_EQ(failed.status, 200);
    auto reply = common::ParseJson(failed.body);
    ASSERT_TRUE(reply) << failed.body;
    EXPECT_TRUE(reply->contains("error"));
    // The line logged before the connection failed is still in the reply, beside the error.
    EXPECT_EQ((*reply)["log"][0], "Looking up the latest microsoft/cascadia-code release...");
    EXPECT_EQ((*reply)["status"]["name"], "fonts");
    EXPECT_TRUE(failed.body.starts_with(R"({"error":)"));

    // Removing what isn't installed is reported like a failed install, in a 200 answer. It logged
    // nothing, so "log" is null.
    auto removed = served.Fetch(served.WithToken("/api/addons/fonts/remove"), "POST");
    EXPECT_TRUE(removed.body.starts_with(R"({"error":"fonts is not installed","log":null,"status":)")) << removed.body;
    // The action is compared exactly, unlike the add-on's name, so capitals make it unknown.
    auto action = served.Fetch(served.WithToken("/api/addons/fonts/INSTALL"), "POST");
    EXPECT_EQ(action.status, 404);
    EXPECT_EQ(action.body, "unknown action\n");
    auto unknown = served.Fetch(served.WithToken("/api/addons/nope/install"), "POST");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "unknown add-on\n");
}

TEST(RoutesTest, ElevatedRefusesEveryCaller) {
    ServedServer served;
    // A missing ticket and an invented one get the same answer, so a caller can't tell them apart.
    for (std::string path : {"/elevated", "/elevated?ticket=made-up"}) {
        auto response = served.Fetch(path);
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body, "unknown, used or expired ticket\n");
    }
    auto ticket = served.server.Tickets().Issue(std::chrono::seconds(120));
    (*ticket)->SetPID(1234);
    // The ticket exists and is fresh, but it was tied to another process id than that of the
    // caller.
    auto response = served.Fetch("/elevated?ticket=" + (*ticket)->id);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "wrong process\n");
    // The failed try used the ticket up, so even its real owner could not come after it.
    EXPECT_EQ(served.Fetch("/elevated?ticket=" + (*ticket)->id).body, "unknown, used or expired ticket\n");
}

}  // namespace
}  // namespace quilloven::server
