// The issued files in real use: Caddy serves a site with the site
// certificate, curl accepts it with the local CA, PHP accepts it with the CA
// bundle, and the system's own store tool takes the CA in and out again
// (pointed at folders of the test).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "certs/certs.hpp"
#include "certs/test_support.hpp"
#include "common/file.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"

namespace tamberlode::certs {
namespace {

using namespace std::chrono_literals;
using test_support::kSystemRoots;
using common::testing::FreePort;
using common::testing::ServerProcess;
using common::testing::TempFolder;

// Runs argv with a 20 second limit and hands back whatever the program did. A program that cannot
// be run is recorded as a test failure but does not stop the test: the caller then gets an empty
// result. A non-zero exit code is no failure here, since several callers expect one.
common::RunResult RunCommand(std::vector<std::string> argv) {
    auto result = common::RunProcess({.argv = argv, .timeout = 20s});
    EXPECT_TRUE(result) << argv[0] << ": " << result.error().Message();
    return result ? *result : common::RunResult{};
}

TEST(ServedSite, CaddyServesTheLeafAndCurlAndPHPAcceptIt) {
    TempFolder home;
    std::string ssl = home / "ssl";
    auto ca = EnsureCA(ssl);
    ASSERT_TRUE(ca) << ca.error().Message();
    auto leaf = EnsureLeaf(ssl, *ca, {"site.test", "www.site.test"});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    // The new home has no cached roots, so the downloader is called; it ignores the URL and
    // returns the system's roots, which keeps the test off the network. EnsureCA must have run
    // before, because the bundle takes in ca.crt only when it exists.
    auto bundle = EnsureBundle(ssl, [](const std::string&) { return common::ReadFile(kSystemRoots); });
    ASSERT_TRUE(bundle) << bundle.error().Message();

    int port = FreePort();
    std::string caddyfile = home / "Caddyfile";
    // The text is a format string, so doubled braces become Caddy's own single ones. The global
    // options keep Caddy from opening its admin endpoint, listening for HTTP redirects, or putting
    // a root of its own into the system's trust store.
    ASSERT_TRUE(common::WriteFileAtomic(caddyfile, fmt::format(R"({{
	admin off
	auto_https disable_redirects
	skip_install_trust
}}

https://site.test:{0}, https://localhost:{0} {{
	tls "{1}" "{2}"
	respond "served with the local CA" 200
}}
)",
                                                               port, leaf->certificate, leaf->key)));
    ServerProcess caddy;
    ASSERT_TRUE(caddy.Start({"caddy", "run", "--config", caddyfile, "--adapter", "caddyfile"}, home / "caddy.log",
                            common::MergeEnvironment(common::CurrentEnvironment(),
                                                     {"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data",
                                                      "XDG_CONFIG_HOME=" + home / "config"})));

    std::string site = fmt::format("https://site.test:{}/", port);
    // Maps the name to the loopback address without DNS, while curl still checks the certificate
    // against site.test.
    std::string resolve = fmt::format("site.test:{}:127.0.0.1", port);
    auto curl = [&](const std::string& trusted) {
        return RunCommand({"curl", "--silent", "--show-error", "--max-time", "5", "--resolve", resolve, "--cacert", trusted,
                    site});
    };
    common::RunResult served;
    // Retries only while the connection is refused. Any other exit code, a certificate error
    // included, ends the loop at once, and if the deadline passes the last result remains for the
    // assertion below to report.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        served = curl(ssl + "/ca.crt");
        // 7: nothing listens yet.
        if (served.exit_code != 7) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(served.exit_code, 0) << served.error_output << "\n"
                                   << common::ReadFile(home / "caddy.log").value_or("");
    EXPECT_EQ(served.output, "served with the local CA");
    EXPECT_NE(curl(kSystemRoots).exit_code, 0) << "the public roots alone must not accept the site";

    // PHP connects to localhost every time, and peer_name replaces the name the certificate is
    // checked against, so one address can test every name. -n skips php.ini, leaving cafile as the
    // configured root list.
    auto php = [&](const std::string& cafile, const std::string& peer_name) {
        std::string script = fmt::format(
            R"(echo file_get_contents("https://localhost:{}/", false, stream_context_create(["ssl" => ["peer_name" => "{}"]]));)",
            port, peer_name);
        return RunCommand({"php8.2", "-n", "-d", "openssl.cafile=" + cafile, "-d", "default_socket_timeout=5", "-r", script});
    };
    for (const char* name : {"localhost", "site.test", "www.site.test"}) {
        auto fetched = php(*bundle, name);
        EXPECT_EQ(fetched.exit_code, 0) << name << ": " << fetched.output << fetched.error_output;
        EXPECT_EQ(fetched.output, "served with the local CA") << name;
    }
    // The output is compared, not the exit code: a failed file_get_contents only warns and returns
    // false, so the script can still exit with 0.
    auto untrusted = php(kSystemRoots, "site.test");
    EXPECT_NE(untrusted.output, "served with the local CA") << "PHP must need the bundle's local CA";
    auto wrong_name = php(*bundle, "other.test");
    EXPECT_NE(wrong_name.output, "served with the local CA") << "a name outside the certificate must be refused";
}

TEST(SystemStoreTool, InstallAndUninstallThroughUpdateCACertificates) {
    const std::string tool = "/usr/sbin/update-ca-certificates";
    if (!common::IsRegularFile(tool)) GTEST_SKIP() << "ca-certificates is not installed";
    TempFolder home;
    std::string ssl = home / "ssl";
    ASSERT_TRUE(EnsureCA(ssl));
    std::string ca = ssl + "/ca.crt";

    // One public root stands for the distribution's list, so the tool always
    // has a bundle to rebuild.
    std::string public_root;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        public_root = "mozilla/" + entry.path().filename().string();
        break;
    }
    ASSERT_FALSE(public_root.empty());
    // Entries in this list are relative to the --certsdir folder, hence the mozilla/ prefix.
    ASSERT_TRUE(common::WriteFileAtomic(home / "ca-certificates.conf", public_root + "\n"));
    ASSERT_TRUE(common::MkdirAll(home / "etc-certs"));
    ASSERT_TRUE(common::MkdirAll(home / "hooks"));
    // Every folder the tool reads or writes is redirected, and the empty hooks folder keeps the
    // system's hooks from running. The anchors folder is not created here because Install makes
    // it.
    std::vector<std::string> base = {tool,
                                     "--certsconf", home / "ca-certificates.conf",
                                     "--certsdir", "/usr/share/ca-certificates",
                                     "--localcertsdir", home / "anchors",
                                     "--etccertsdir", home / "etc-certs",
                                     "--hooksdir", home / "hooks"};
    TrustStore store{.anchors_folder = home / "anchors",
                     .update_command = base,
                     .refresh_command = base,
                     .verify_file = home / "etc-certs/ca-certificates.crt",
                     .verify_folder = home / "etc-certs"};
    store.refresh_command.push_back("--fresh");

    EXPECT_FALSE(IsTrusted(ca, store));
    auto installed = Install(ca, store);
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_TRUE(IsTrusted(ca, store));
    std::string bundle = common::ReadFile(store.verify_file).value_or("");
    EXPECT_NE(bundle.find(common::ReadFile(ca).value_or("-")), std::string::npos);

    // Trusted through the hashed folder alone as well.
    TrustStore by_folder = store;
    // A verify file that does not exist is skipped when the store is loaded, which leaves only the
    // folder to verify against.
    by_folder.verify_file = home / "none.pem";
    EXPECT_TRUE(IsTrusted(ca, by_folder));

    // A second home's CA has the same subject: both are trusted, and removing
    // one leaves the other.
    TempFolder other_home;
    ASSERT_TRUE(EnsureCA(other_home / "ssl"));
    std::string other = other_home / "ssl/ca.crt";
    // Sharing a subject with the installed CA is not enough: the key differs, so the signature
    // check fails.
    EXPECT_FALSE(IsTrusted(other, store));
    auto other_installed = Install(other, store);
    ASSERT_TRUE(other_installed) << other_installed.error().Message();
    for (const auto& trusted : {ca, other}) {
        EXPECT_TRUE(IsTrusted(trusted, store)) << trusted;
        EXPECT_TRUE(IsTrusted(trusted, by_folder)) << trusted;
    }

    // Uninstall deletes only the anchor named by this certificate's fingerprint, then rebuilds
    // with --fresh. Its success covers the store it was given, so the folder-only view is checked
    // separately.
    auto removed = Uninstall(ca, store);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_FALSE(IsTrusted(ca, store));
    EXPECT_FALSE(IsTrusted(ca, by_folder));
    EXPECT_TRUE(IsTrusted(other, store));
    EXPECT_TRUE(IsTrusted(other, by_folder));
    // exists follows links, so a link whose anchor was removed counts as missing even though the
    // iterator still lists it.
    for (const auto& entry : std::filesystem::directory_iterator(home / "etc-certs")) {
        EXPECT_TRUE(std::filesystem::exists(entry.path())) << "dangling link left: " << entry.path();
    }
}

}  // namespace
}  // namespace tamberlode::certs
