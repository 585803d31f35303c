/*
 * Checks the fetch routine, digests, checksum lookup, release queries and version comparison
 * against local fixture servers, so no public host is contacted. Requests run through the real
 * HTTP client; the release test redirects the API address with a scoped endpoint override, which
 * is shared process state and is put back when the test ends. Failures are compared by message
 * prefix where the tail comes from the transport or the JSON parser, and by full text elsewhere
 * where the wording is fixed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/http/testing.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::FixtureServer;
using namespace std::chrono_literals;

// Covers the three kinds of failure fetchWith words differently: a complete reply with another
// status, a body that breaks off after a 200, and no reply at all. A URL refused before sending is
// the fourth case.
TEST(FetchTest, OnlyStatus200SucceedsAndErrorsNameTheURL) {
    FixtureServer server;
    server.Text("/ok", "body");
    server.Redirect("/moved", "/ok");
    server.Status("/gone", 404, "nope");
    server.Status("/empty", 204);
    server.Status("/cached", 304);
    server.Truncated("/cut", "half", 100);

    // Asking for /moved and getting the body of /ok shows that redirects are followed; the header
    // check below shows that the User-Agent survives the hop.
    auto ok = downloadBytes(server.URL("/moved"));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(*ok, "body");
    EXPECT_EQ(server.LastRequest("/ok").Header("User-Agent"), "tamberlode");

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/gone", "fetching " + server.URL("/gone") + ": unexpected status 404 Not Found"},
        {"/empty", "fetching " + server.URL("/empty") + ": unexpected status 204 No Content"},
        {"/cached", "fetching " + server.URL("/cached") + ": unexpected status 304 Not Modified"},
        {"/cut", "reading response from " + server.URL("/cut") + ": "},
    };
    // The /cut entry ends in ": " because the reason after it is the transport's own text, hence
    // the prefix comparison.
    for (const auto& item : cases) {
        auto failed = downloadBytes(server.URL(item.path));
        ASSERT_FALSE(failed) << item.path;
        EXPECT_TRUE(failed.error().Message().starts_with(item.message)) << failed.error().Message();
    }
    std::uint16_t closed_port = 0;
    {
        // The server is destroyed at the end of the block, which leaves a port number that was
        // just valid but has no listener, so the connection is refused.
        FixtureServer gone;
        closed_port = gone.Port();
    }
    std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    auto refused = fetchMeta({}, refused_url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("fetching " + refused_url + ": ")) << refused.error().Message();
    // Fails on both tests of the URL check, the blanks and the missing "://", so no connection is
    // tried.
    auto bad = fetchMeta({}, "no url at all");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("building request for no url at all: "));
}

// The stop comes after 200 ms. Finishing below 8 s, well under the client's 20 s timeout, shows
// that the stop ended the request and not the timeout.
TEST(FetchTest, MetadataRequestsFollowTheirContext) {
    FixtureServer server;
    server.Slow("/feed", std::string(100, 'x'), 100ms, 1);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = fetchMeta(stop.get_token(), server.URL("/feed"));
    // Joined before the first assertion: ASSERT_FALSE returns from the test on failure, and
    // destroying a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(MetadataClient().timeout, 20s);
    EXPECT_EQ(DownloadClient().timeout, 300s);
}

TEST(DigestTest, ComparesHexIgnoringCase) {
    const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string sha1_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    EXPECT_TRUE(verifySHA256("abc", sha256_abc));
    std::string upper = sha256_abc;
    // The cast to unsigned char is required, since toupper is undefined for negative values other
    // than EOF.
    for (char& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    EXPECT_TRUE(verifySHA256("abc", upper));
    EXPECT_TRUE(verifySHA1("abc", sha1_abc));
    auto wrong = verifySHA256("abd", sha256_abc);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(),
              "checksum mismatch: got a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9, want " + sha256_abc);
    // No trimming: a trailing space is a different text.
    EXPECT_FALSE(verifySHA1("abc", sha1_abc + " "));
    // A SHA-1 digest is 40 hex digits and the expected text has 64, so a length difference alone
    // is a mismatch.
    EXPECT_FALSE(verifySHA1("abc", sha256_abc));
}

TEST(ChecksumFileTest, FindsTheFirstTwoFieldLineForTheName) {
    const std::string text =
        "1111  other.tar.gz\n"
        "  AAAA   app.tar.gz  \n"
        "bbbb  app.tar.gz\n"
        "cccc *star.zip\n"
        "dddd three fields here\n"
        "lonely\n";
    // Two lines name app.tar.gz; the earlier one wins, its outer blanks are trimmed and its
    // upper-case digest comes back unchanged.
    EXPECT_EQ(findChecksum(text, "app.tar.gz").value_or(""), "AAAA");
    EXPECT_EQ(findChecksum(text, "other.tar.gz").value_or(""), "1111");
    auto star = findChecksum(text, "star.zip");
    ASSERT_FALSE(star);
    EXPECT_EQ(star.error().Message(), "no checksum found for star.zip");
    // "three" is the second word of a four-field line, which the two-field rule skips.
    EXPECT_FALSE(findChecksum(text, "three"));
    EXPECT_FALSE(findChecksum("", "app.tar.gz"));
}

TEST(GitHubTest, LatestReleaseListAndTag) {
    FixtureServer server;
    // Declared after the server, so it is destroyed first and the old address is back before the
    // server goes away. This also holds when an ASSERT leaves early.
    ScopedEndpoints endpoints([&](Endpoints& e) { e.github_api = server.URL("/api"); });
    server.Text("/api/repos/owner/tool/releases/latest", R"({
        "tag_name": "v1.4.0", "draft": false, "prerelease": false, "body": "ignored",
        "assets": [{"name": "tool-linux-amd64.tar.gz", "browser_download_url": "http://x/a", "size": 3},
                   {"name": "checksums.txt", "browser_download_url": "http://x/c"}]})");
    server.Text("/api/repos/owner/tool/releases", R"([
        {"tag_name": "v2.0.0-rc1", "prerelease": true},
        {"tag_name": "v1.5.0", "draft": true},
        {"tag_name": "v1.4.0"},
        {"tag_name": "v1.3.0"}])");
    server.Text("/api/repos/owner/untagged/releases/latest", R"({"tag_name": ""})");
    server.Text("/api/repos/owner/broken/releases/latest", R"({"tag_name": 7})");

    auto release = latestGitHubRelease({}, "owner/tool");
    ASSERT_TRUE(release) << release.error().Message();
    EXPECT_EQ(release->tag_name, "v1.4.0");
    ASSERT_EQ(release->assets.size(), 2u);
    EXPECT_EQ(release->findAsset(".tar.gz")->browser_download_url, "http://x/a");
    EXPECT_EQ(release->findAsset("checksums.txt")->name, "checksums.txt");
    // The asset is named checksums.txt; an upper-case suffix does not match.
    EXPECT_FALSE(release->findAsset(".TXT"));
    EXPECT_EQ(latestGitHubTag({}, "owner/tool").value_or(""), "1.4.0");

    auto list = listGitHubReleases({}, "owner/tool");
    ASSERT_TRUE(list) << list.error().Message();
    // Four releases are served; the release candidate and the draft are dropped, and the other two
    // keep their order.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].tag_name, "v1.4.0");
    EXPECT_EQ(server.LastRequest("/api/repos/owner/tool/releases").query, "per_page=100");

    EXPECT_EQ(latestGitHubRelease({}, "owner/untagged").error().Message(), "no release tag found for owner/untagged");
    auto broken = latestGitHubRelease({}, "owner/broken");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Message().starts_with("parsing GitHub release info for owner/broken: "));
    // Replaces the earlier reply for this path, so it has to come after the list checks above.
    server.Text("/api/repos/owner/tool/releases", "{not json");
    EXPECT_TRUE(listGitHubReleases({}, "owner/tool").error().Message().starts_with("parsing GitHub release list for owner/tool: "));
}

TEST(CompareVersionsTest, LeadingDigitsOfEachPartCount) {
    struct Case {
        const char* left;
        const char* right;
        int sign;
    };
    // Cases worth knowing: "v2" has no leading digits and counts as 0, so it sorts below "1";
    // "3.2.0beta.1" reads as 3, 2, 0, 1; "..1" reads as 0, 0, 1.
    const Case cases[] = {
        {"1.10", "1.9", 1},    {"8.4", "8.4.0", 0}, {"3.1.6", "3.2", -1}, {"1.2.3-rc1", "1.2.3", 0},
        {"10.0", "9.9", 1},    {"", "0.0", 0},      {"v2", "1", -1},      {"3.2.0beta.1", "3.2.0.1", 0},
        {"20.11.1", "20.9", 1}, {"..1", "0.0.1", 0},
    };
    for (const auto& item : cases) {
        int result = CompareVersions(item.left, item.right);
        // Reduces the result to -1, 0 or 1, because CompareVersions promises a sign and not a
        // fixed magnitude.
        EXPECT_EQ((result > 0) - (result < 0), item.sign) << item.left << " vs " << item.right;
    }
    EXPECT_EQ(CompareVersions("1.10", "1.9"), 1);
}

TEST(NotSupportedTest, NamesThisPlatform) {
    EXPECT_EQ(notSupported().Message(),
              "automatic install not yet supported on linux; install the binary manually and set the matching "
              "TAMBERLODE_*_ROOT env var");
}

}  // namespace
}  // namespace tamberlode::runtime
