// Hostile document roots, project names and a hostile home served by the real
// Caddy over HTTPS (local CA) in a private namespace: every site must serve
// exactly the folder its value names. `caddy adapt` alone would not show it:
// braces pass it unchanged and are filled in only while serving. One Caddy
// serves every case at once.
#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"

namespace tamberlode {
namespace {

using namespace std::chrono_literals;
using common::testing::ServerProcess;
using common::testing::TempFolder;
using common::testing::WaitFor;

bool InPrivateNamespace() {
    const char* flag = std::getenv("TL_IN_NETNS");
    return flag != nullptr && std::string_view(flag) == "1";
}

size_t Collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

struct Response {
    long status = 0;
    std::string body;
    std::string error;
};

// GET https://<host><path> through 127.0.0.1, checked against the CA.
Response Fetch(const std::string& ca, const std::string& host, const std::string& path,
               const std::vector<std::string>& headers = {}) {
    Response response;
    CURL* curl = curl_easy_init();
    if (!curl) return {.error = "curl_easy_init failed"};
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":443:127.0.0.1").c_str());
    curl_slist* header_list = nullptr;
    for (const std::string& header : headers) header_list = curl_slist_append(header_list, header.c_str());
    const std::string url = "https://" + host + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return response;
}

// Folder names (under <home>/sites/<index>) that Caddy's reading would change if they
// were written as they stand. The home holds a backquote, so the ones with \"
// have no white space (they become bare words). Control characters are
// refused by validation.
const std::vector<std::string> kRoots = {
    "a{b}c",                       // served as …/ac when braces are filled in
    "{http.request.header.x}",     // a request header would choose the folder
    "{env.HOME}",
    "{$HOME}",                     // read from the environment while parsing
    "{$NOPE:x}",
    "{$",                          // would swallow the file up to the next }
    "a`b\\\"c",                    // backquote and \" in one root
    "q\"uote",
    "tick`s",
    "back\\slash",
    "odd\\\\\"three",
    "hash #x",
    "sp ace",
    "}",
    "\\{esc\\}",
    "a}b",
    "a\\}b",
    "caf\xc3\xa9",
    "line\xe2\x80\xa8sep",
    "x\" } :9999 {",            // a quote, a brace and a new site
    "<<EOF",
    "import x",
};

// Project names (their access logs live in folders named after them).
const std::vector<std::string> kNameSuffixes = {"{$HOME}", "\"`", "{x}", "}", "{env.HOME}", " sp", "#c", ""};

TEST(CaddyfileValues, RealCaddyServesExactlyTheFolderEachValueNames) {
    if (!InPrivateNamespace()) GTEST_SKIP() << "runs only inside tests/netns-run";
    TempFolder parent;
    const std::string home = parent / "h`o{$HOME}m\"e{x}{env.HOME}";
    const std::string manifest_path = common::path::Join(home, "config", "tamberlode.yaml");
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(manifest_path)));
    ASSERT_TRUE(common::WriteFileAtomic(manifest_path, "projects: {}\n"));
    auto loaded = manifest::Load(manifest_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    manifest::Manifest manifest = std::move(*loaded);

    std::vector<std::string> names;
    for (size_t index = 0; index < kRoots.size(); ++index) {
        // One parent each: Caddy 2.6 globs the root when php_fastcgi looks for
        // files, so a sibling such as a}b would answer for a\}b.
        const std::string folder = common::path::Join(home, "sites", std::to_string(index)) + "/" + kRoots[index];
        ASSERT_TRUE(common::MkdirAll(folder)) << common::Quote(folder);
        ASSERT_TRUE(common::WriteFileAtomic(folder + "/index.txt", fmt::format("site {}\n", index)));
        manifest::Project project;
        project.root = folder;
        project.host = fmt::format("p{}.test", index);
        project.php = "8.4";
        names.push_back(fmt::format("p{}{}", index, kNameSuffixes[index % kNameSuffixes.size()]));
        manifest.projects[names.back()] = project;
    }
    // The folders a wrong reading would serve instead hold something else.
    ASSERT_TRUE(common::MkdirAll(common::path::Join(home, "sites/0/ac")));
    ASSERT_TRUE(common::WriteFileAtomic(common::path::Join(home, "sites/0/ac/index.txt"), "wrong\n"));
    ASSERT_TRUE(common::MkdirAll(common::path::Join(home, "www")));
    ASSERT_TRUE(common::WriteFileAtomic(common::path::Join(home, "www/hello.txt"), "www\n"));
    ASSERT_TRUE(common::MkdirAll(common::path::Join(home, "bin/phpmyadmin")));
    ASSERT_TRUE(common::WriteFileAtomic(common::path::Join(home, "bin/phpmyadmin/readme.txt"), "pma\n"));
    auto valid = manifest.Validate();
    ASSERT_TRUE(valid) << valid.error().Message();

    const std::string ssl = paths::SSL(manifest_path);
    auto ca = certs::EnsureCA(ssl);
    ASSERT_TRUE(ca) << ca.error().Message();
    auto leaf = certs::EnsureLeaf(ssl, *ca, manifest);
    ASSERT_TRUE(leaf) << leaf.error().Message();

    std::string text = generate::Caddyfile(
        manifest, [&](std::string_view version) { return paths::PHPSocket(manifest_path, version); },
        generate::TLSFiles{leaf->certificate, leaf->key}, generate::LocalhostConfig{paths::WWW(manifest_path), ""},
        generate::PhpMyAdminConfig{common::path::Join(home, "bin/phpmyadmin"), ""}, std::nullopt);
    ASSERT_EQ(text.find("unwritable_value"), std::string::npos) << text;
    const std::string caddyfile = paths::Caddyfile(manifest_path);
    ASSERT_TRUE(common::WriteFileAtomic(caddyfile, text));

    const std::string state = parent / "caddy-state";
    ServerProcess caddy;
    ASSERT_TRUE(caddy.Start({"caddy", "run", "--adapter", "caddyfile", "--config", caddyfile}, parent / "caddy.log",
                            common::MergeEnvironment(common::CurrentEnvironment(),
                                                     {"HOME=" + home, "XDG_DATA_HOME=" + state,
                                                      "XDG_CONFIG_HOME=" + state})));
    const std::string ca_file = certs::CAPaths(ssl).certificate;
    bool up = WaitFor([&] { return Fetch(ca_file, "localhost", "/hello.txt").status == 200; }, 30s);
    ASSERT_TRUE(up) << common::ReadFile(parent / "caddy.log").value_or("") << "\n--- Caddyfile:\n" << text;

    for (size_t index = 0; index < kRoots.size(); ++index) {
        const std::string host = fmt::format("p{}.test", index);
        Response response = Fetch(ca_file, host, "/index.txt", {"X: ..", "Y: /"});
        EXPECT_EQ(response.status, 200) << common::Quote(kRoots[index]) << " " << response.error;
        EXPECT_EQ(response.body, fmt::format("site {}\n", index))
            << common::Quote(kRoots[index]) << "\n"
            << text.substr(text.find("https://" + host + " {"), 600);
        const std::string access_log = paths::SiteAccessLog(manifest_path, names[index]);
        EXPECT_TRUE(common::IsRegularFile(access_log)) << common::Quote(access_log);
    }
    EXPECT_EQ(Fetch(ca_file, "localhost", "/phpmyadmin/readme.txt").body, "pma\n");
}

}  // namespace
}  // namespace tamberlode
