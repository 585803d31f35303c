/*
 * Generates Caddyfiles from manifests and checks them against stored fixtures, with the real
 * `caddy validate`, and by reading back the JSON that `caddy adapt` prints. Most cases load a
 * manifest into a temporary home, build the TLS, localhost, phpMyAdmin and Mailpit inputs for that
 * home, and generate the text from both. The certificate files named by those inputs have to be
 * created before `validate` runs, because it loads them. The programs caddy and openssl must be
 * installed, and php too for the cases that read error log paths back.
 */
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "generate/caddy_support.hpp"
#include "generate/generate.hpp"
#include "generate/test_support.hpp"
#include "paths/paths.hpp"

namespace tamberlode::generate {
namespace {

using testing::MakeProject;
using testing::LoadManifestIn;
using testing::SocketsIn;
using common::testing::TempFolder;

// The build has to define TL_SOURCE_DIR as a string literal, since it is joined to the next
// literal at compile time. Updating fixtures writes into this same folder.
const std::string kFixtures = TL_SOURCE_DIR "/panel/internal/generate/testdata/";

// from must not be empty: an empty search text matches at each position, so the loop would keep
// inserting and never end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" in "a" gives "aa", and the next search starts at 2 and finds
    // nothing.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares text, with the home folder written as @HOME@, against a fixture;
// TL_UPDATE_FIXTURES=1 rewrites the fixture instead.
void ExpectFixture(const std::string& name, const std::string& text, const std::string& home) {
    // The temporary home differs from run to run, so its path cannot stand in a stored fixture. An
    // empty home has nothing to replace and must not reach ReplaceAll.
    std::string portable = home.empty() ? text : ReplaceAll(text, home, "@HOME@");
    const std::string path = kFixtures + name;
    // Just the exact value "1" turns updating on. The comparison below still runs afterwards and
    // reads back what was written. A failed ASSERT leaves this helper, not the test that called
    // it.
    if (const char* update = std::getenv("TL_UPDATE_FIXTURES"); update && std::string_view(update) == "1") {
        ASSERT_TRUE(common::WriteFileAtomic(path, portable));
    }
    auto expected = common::ReadFile(path);
    ASSERT_TRUE(expected) << expected.error().Message();
    EXPECT_EQ(portable, *expected) << "fixture " << name;
}

// folder receives both Caddyfile.test and Caddy's own state. On failure the whole text is printed,
// so that the line Caddy names can be looked up in the log.
void ExpectCaddyAccepts(const std::string& folder, const std::string& text) {
    common::RunResult result = testing::RunCaddyOn("validate", folder, text);
    EXPECT_TRUE(result.Success()) << result.output << result.error_output << "\n--- Caddyfile:\n" << text;
}

// A home with config/tamberlode.yaml holding yaml, loaded for real.
constexpr std::string_view kFullManifest = R"(projects:
  Alpha:
    root: www/alpha
    host: alpha.test
    php: "8.3"
    preset: laravel
  shop:
    root: www/shop
    host: shop.test
    aliases: [api.shop.test, www.shop.test]
    php: "8.4"
    preset: wordpress
    rules:
      wp-rocket: true
      imagify-webp: true
      uploads-proxy: https://live.example.com:8443
      uploads-proxy-user: deploy
      uploads-proxy-password: s3cret
  tools:
    root: /srv/tools
    host: tools.test
    php: "8.4"
    preset: wordpress
    rules:
      uploads-proxy: http://media.example.com/
)";

// The inputs a sync hands over for a home: TLS files, the www folder and the
// phpMyAdmin folder served on the highest version, Mailpit on 8025.
struct SyncInputs {
    std::optional<TLSFiles> tls;
    // phpMyAdmin and Mailpit are written inside the localhost blocks, so without this they leave
    // no trace in the text.
    std::optional<LocalhostConfig> localhost;
    std::optional<PhpMyAdminConfig> phpmyadmin;
    std::optional<int> mailpit = 8025;
};

// The pools' sockets of a home whose path may stand in the Caddyfile bare.
std::string SocketFolder(const std::string& home) { return common::path::Join(home, "runtime/php-fpm"); }

// Builds paths and creates no files; a test that validates the result calls MakeCertificate on
// them first. Both tool sites share tool_socket.
SyncInputs InputsFor(const std::string& home, const std::string& tool_socket) {
    SyncInputs inputs;
    inputs.tls = TLSFiles{common::path::Join(home, "ssl/site.crt"), common::path::Join(home, "ssl/site.key")};
    inputs.localhost = LocalhostConfig{common::path::Join(home, "www"), tool_socket};
    inputs.phpmyadmin = PhpMyAdminConfig{common::path::Join(home, "bin/phpmyadmin"), tool_socket};
    return inputs;
}

// Leaves the IPv6 loopback choice at its default; the listening test calls Caddyfile directly to
// vary it.
std::string Generate(const manifest::Manifest& manifest, const std::string& sockets, const SyncInputs& inputs) {
    return Caddyfile(manifest, SocketsIn(sockets), inputs.tls, inputs.localhost, inputs.phpmyadmin, inputs.mailpit);
}

// The root /srv/tools lies outside the home, so it stays in the fixture as it is, while paths
// under the home become @HOME@.
TEST(Caddyfile, FullProjectFixtureIsAcceptedByCaddy) {
    TempFolder home;
    manifest::Manifest manifest = LoadManifestIn(home.path(), std::string(kFullManifest));
    SyncInputs inputs = InputsFor(home.path(), SocketFolder(home.path()) + "/php-8.4.sock");
    std::string text = Generate(manifest, SocketFolder(home.path()), inputs);

    ExpectFixture("full.Caddyfile", text, home.path());
    ASSERT_TRUE(testing::MakeCertificate(inputs.tls->CertFile, inputs.tls->KeyFile));
    ExpectCaddyAccepts(home.path(), text);
}

// With no projects the localhost blocks remain, one for https and one for http. The 8.2 socket
// shows that the tool sites take the socket handed in, not one derived from a project.
TEST(Caddyfile, EmptyManifestFixtureIsAcceptedByCaddy) {
    TempFolder home;
    manifest::Manifest manifest = LoadManifestIn(home.path(), "projects: {}\n");
    SyncInputs inputs = InputsFor(home.path(), SocketFolder(home.path()) + "/php-8.2.sock");
    std::string text = Generate(manifest, SocketFolder(home.path()), inputs);

    ExpectFixture("empty.Caddyfile", text, home.path());
    ASSERT_TRUE(testing::MakeCertificate(inputs.tls->CertFile, inputs.tls->KeyFile));
    ExpectCaddyAccepts(home.path(), text);
}

// Without a manifest path there is no home to log into, so the sites get neither an access log nor
// a PHP_VALUE. shop is added first, yet blog is written first, because projects come out in order
// of name.
TEST(Caddyfile, ManifestWithoutPathFixtureIsAcceptedByCaddy) {
    manifest::Manifest manifest;
    manifest.projects["shop"] = MakeProject("shop.test", "8.4", {"api.shop.test"});
    manifest.projects["blog"] = MakeProject("blog.test", "8.3");
    manifest.projects["blog"].preset = "laravel";
    std::string text = Caddyfile(manifest, SocketsIn("/run/user/1000/tamberlode-php-0123456789abcdef"), std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt);

    ExpectFixture("nopath.Caddyfile", text, "");
    TempFolder folder;
    ExpectCaddyAccepts(folder.path(), text);
}

// Walks the whole tree and keeps duplicates, so callers need not know where Caddy nests a setting.
// The price is that a string under the same key anywhere else is collected too.
std::vector<std::string> CollectValues(const common::Json& node, std::string_view key) {
    std::vector<std::string> found;
    if (node.is_object()) {
        for (const auto& [name, value] : node.items()) {
            if (name == key && value.is_string()) found.push_back(value.get<std::string>());
            auto deeper = CollectValues(value, key);
            found.insert(found.end(), deeper.begin(), deeper.end());
        }
    } else if (node.is_array()) {
        for (const auto& value : node) {
            auto deeper = CollectValues(value, key);
            found.insert(found.end(), deeper.begin(), deeper.end());
        }
    }
    return found;
}

bool Contains(const std::vector<std::string>& values, const std::string& wanted) {
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

// Caddy's own reading of the file: where its servers listen, that its admin
// endpoint is off, and that PHP is reached on the pools' sockets only.
TEST(Caddyfile, EverySiteListensOnLoopbackOnly) {
    TempFolder home;
    manifest::Manifest manifest = LoadManifestIn(home.path(), std::string(kFullManifest));
    const std::string sockets = SocketFolder(home.path());
    SyncInputs inputs = InputsFor(home.path(), sockets + "/php-8.4.sock");
    ASSERT_TRUE(testing::MakeCertificate(inputs.tls->CertFile, inputs.tls->KeyFile));
    for (bool ipv6 : {true, false}) {
        std::string text = Caddyfile(manifest, SocketsIn(sockets), inputs.tls, inputs.localhost, inputs.phpmyadmin,
                                     inputs.mailpit, ipv6);
        // `adapt` prints the JSON configuration without starting a server, so ports 80 and 443
        // need not be free.
        common::RunResult adapted = testing::RunCaddyOn("adapt", home.path(), text);
        ASSERT_TRUE(adapted.Success()) << adapted.error_output;
        auto config = common::ParseJson(adapted.output);
        ASSERT_TRUE(config);
        EXPECT_EQ((*config)["admin"]["disabled"], true) << adapted.output;
        std::set<std::string> dials;
        for (const auto& dial : CollectValues(*config, "dial")) dials.insert(dial);
        // The uploads proxies and Mailpit aside, every upstream is a pool's socket.
        EXPECT_EQ(dials, (std::set<std::string>{"127.0.0.1:8025", "live.example.com:8443", "media.example.com:80",
                                                "unix/" + sockets + "/php-8.3.sock",
                                                "unix/" + sockets + "/php-8.4.sock"}))
            << adapted.output;
        std::set<std::string> listen;
        for (const auto& [name, server] : (*config)["apps"]["http"]["servers"].items()) {
            for (const auto& address : server["listen"]) listen.insert(address.get<std::string>());
        }
        // The https sites listen on 443; the http localhost block and the redirects listen on 80.
        // A missing default_bind would show up here as addresses without a host.
        std::set<std::string> wanted = {"127.0.0.1:443", "127.0.0.1:80"};
        if (ipv6) wanted.insert({"[::1]:443", "[::1]:80"});
        EXPECT_EQ(listen, wanted) << adapted.output;
    }
}

// Generates the full project for a home at that awkward path; Caddy must
// accept it and read every path back exactly, and PHP must read the error log
// path back exactly from PHP_VALUE.
void ExpectPathsSurvive(const std::string& home) {
    manifest::Manifest manifest = LoadManifestIn(home, std::string(kFullManifest));
    // Such a home's sockets lie in the short private folder.
    const std::string sockets = paths::PHPSocketsFor(common::path::Join(home, "runtime"), "", 1000);
    // A socket path under the awkward home would fail the generator's check for plain characters
    // and be replaced by a line Caddy refuses, so the cases depend on this short folder.
    ASSERT_TRUE(sockets.starts_with("/tmp/tamberlode-php-1000-")) << sockets;
    SyncInputs inputs = InputsFor(home, sockets + "/php-8.4.sock");
    ASSERT_TRUE(testing::MakeCertificate(inputs.tls->CertFile, inputs.tls->KeyFile));
    std::string text = Generate(manifest, sockets, inputs);
    // Caddy's file and state go into the parent, so the awkward path reaches Caddy through the
    // generated text alone.
    const std::string folder = common::path::Dir(home);

    ExpectCaddyAccepts(folder, text);
    common::RunResult adapted = testing::RunCaddyOn("adapt", folder, text);
    ASSERT_TRUE(adapted.Success()) << adapted.error_output;
    auto config = common::ParseJson(adapted.output);
    ASSERT_TRUE(config);

    std::vector<std::string> roots = CollectValues(*config, "root");
    EXPECT_TRUE(Contains(roots, home + "/www/shop")) << adapted.output;
    // The laravel preset serves the project's public folder, hence the extra part after www/alpha.
    EXPECT_TRUE(Contains(roots, home + "/www/alpha/public"));
    EXPECT_TRUE(Contains(roots, home + "/www"));
    EXPECT_TRUE(Contains(roots, home + "/bin/phpmyadmin"));
    EXPECT_TRUE(Contains(CollectValues(*config, "certificate"), inputs.tls->CertFile));
    EXPECT_TRUE(Contains(CollectValues(*config, "key"), inputs.tls->KeyFile));
    EXPECT_TRUE(Contains(CollectValues(*config, "filename"), home + "/logs/sites/shop/access.log"));
    EXPECT_TRUE(Contains(CollectValues(*config, "dial"), "unix/" + sockets + "/php-8.4.sock"));

    // PHP-FPM reads PHP_VALUE with the php.ini parser, as parse_ini_string does.
    std::vector<std::string> logs;
    for (const std::string& value : CollectValues(*config, "PHP_VALUE")) {
        // The tool sites switch logging off and name no file, so there is no error_log entry to
        // read.
        if (value == "log_errors=Off") continue;
        // The value goes in through standard input, which spares it another round of argument
        // quoting, and -n keeps the machine's php.ini out of the result.
        auto parsed = common::RunProcess({
            .argv = {"php", "-n", "-r", "echo parse_ini_string(stream_get_contents(STDIN))['error_log'];"},
            .stdin_data = value,
            .timeout = std::chrono::seconds(30),
        });
        ASSERT_TRUE(parsed && parsed->Success()) << value;
        logs.push_back(parsed->output);
    }
    EXPECT_TRUE(Contains(logs, home + "/logs/sites/shop/php-errors.log")) << adapted.output;
    EXPECT_TRUE(Contains(logs, home + "/logs/sites/Alpha/php-errors.log"));
}

// This path has double quotes, a backslash and a dollar sign but no backquote, so writeSite
// prepares no fallback for PHP_VALUE.
TEST(Caddyfile, HomeWithSpaceQuotesAndBackslashSurvivesCaddyAndPHP) {
    TempFolder parent;
    ExpectPathsSurvive(parent / R"(my "odd" \dir $x)");
}

// The backquote in the path meets the double quotes around the error_log value, so neither kind of
// Caddyfile quote is free of a clash. This is the case for which writeSite also builds the
// fallback value.
TEST(Caddyfile, HomeWithBackquoteSurvivesCaddyAndPHP) {
    TempFolder parent;
    ExpectPathsSurvive(parent / R"(tick`s \dir $x)");
}

}  // namespace
}  // namespace tamberlode::generate

