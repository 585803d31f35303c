// The command line against the real stack, each case in a private network and
// mount namespace (its own ports, /etc/hosts and trust store).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "certs/certs.hpp"
#include "cli_support.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "common/testing.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"

namespace {

using namespace std::chrono_literals;
using cli_test::Home;
using common::testing::PortAccepts;
using common::testing::ProcessesMentioning;
using common::testing::WaitFor;
using common::testing::WriteFile;

// What curl gets from the URL with the home's CA, or "" when it fails.
std::string Fetch(const Home& home, const std::string& url) {
    // With -f curl fails on an HTTP error status, so an error page counts as no page. Curl's own
    // limit of 5 seconds ends before the 10 given to the process, so a slow server normally shows
    // up as a curl failure.
    auto fetched = common::RunProcess(
        {.argv = {"curl", "-fsS", "--max-time", "5", "--cacert", home / "ssl/ca.crt", url}, .timeout = 10s});
    // An empty page looks the same as a failed fetch, so the pages that tests serve must print
    // something.
    return fetched && fetched->Success() ? fetched->output : "";
}

TEST(StackCommands, InvalidManifestsAreRefusedBeforeAnythingStarts) {
    // These fields are complete, so in the cases that use them the fault lies around them: the
    // same host in two projects, a name that climbs out of its folder, an unknown preset, a worker
    // count, or one key given twice.
    const std::string project = "    root: www/a\n    host: a.test\n    php: \"8.2\"\n";
    // The doubled backslash in the host with "\\n" leaves an escape for YAML to turn into a real
    // line break. Copied as it is into the hosts file or the Caddyfile, that one value would
    // become two lines.
    const std::string texts[] = {
        "projects:\n  a:\n    root: www/a\n    php: \"8.2\"\n",
        "projects:\n  a:\n    root: www/a\n    host: \"a b.test\"\n    php: \"8.2\"\n",
        "projects:\n  a:\n    root: www/a\n    host: \"a.test\\n127.0.0.1 evil.test\"\n    php: \"8.2\"\n",
        "projects:\n  a:\n    root: www/a\n    host: \"a.test {\"\n    php: \"8.2\"\n",
        "projects:\n  a:\n" + project + "  b:\n" + project,
        "projects:\n  a:\n    root: www/a\n    host: a.test\n    php: \"8.x; id\"\n",
        "projects:\n  \"../a\":\n" + project,
        "projects:\n  a:\n" + project + "    preset: \"drupal\"\n",
        "php_workers: 99\nprojects:\n  a:\n" + project,
        "projects: [broken\n",
        "projects:\n  a:\n" + project + "  a:\n" + project,
    };
    for (const std::string& text : texts) {
        Home home;
        const std::string path = home / "config/tamberlode.yaml";
        WriteFile(path, text);
        // The test asks the loader itself for the message, so the command has to print the
        // loader's own words and the wording lives in one place. A text the loader accepts stops
        // the test here, because there would be no error to compare with.
        auto expected = tamberlode::manifest::LoadWithoutMigration(path);
        ASSERT_FALSE(expected) << text;

        auto ran = home.Run({"-m", path, "sync", "--skip-hosts"});
        EXPECT_EQ(ran.exit_code, 1) << text;
        EXPECT_EQ(ran.output, "") << text;
        EXPECT_TRUE(ran.error_output.ends_with("\nerror: " + expected.error().Message() + "\n"))
            << text << "\n" << ran.error_output;
        EXPECT_EQ(common::ReadFile(path).value_or(""), text) << "the manifest stays as it was";
        // Each case has a home of its own, so a process found by that path belongs to this run.
        // The ports checked next are those of Caddy and MariaDB.
        EXPECT_EQ(ProcessesMentioning(home.path()), "") << text;
        EXPECT_FALSE(common::Exists(home / "runtime/caddy.pid")) << text;
        EXPECT_FALSE(PortAccepts(443));
        EXPECT_FALSE(PortAccepts(3306));
    }
}

TEST(StackCommands, ElevatedHostsTaskReadsTheManifestAndWritesOnlyTheHostsFile) {
    Home home;
    const std::string path = home / "config/tamberlode.yaml";
    const std::string text = "projects:\n  shop:\n    root: www/shop\n    host: shop.test\n    aliases: [\"a.shop.test\"]\n"
                             "    php: \"8.2\"\n";
    WriteFile(path, text);
    WriteFile(home / "config/settings.json", R"({"defaultPHP": "8.2"})");  // a legacy file: never migrated here

    auto ran = home.Run({"__hosts-sync", path});
    EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ran.error_output, "");
    const std::string hosts = common::ReadFile("/etc/hosts").value();
    // The first line was there before the run, so finding it still in front shows that the entries
    // were added to the file and did not replace it.
    EXPECT_TRUE(hosts.starts_with("127.0.0.1 localhost\n")) << hosts;
    EXPECT_NE(hosts.find("shop.test"), std::string::npos) << hosts;
    EXPECT_NE(hosts.find("a.shop.test"), std::string::npos) << hosts;
    // This task is meant for elevated rights, so it must leave the home alone: the manifest stays
    // byte for byte the same, the settings file stays in place and no archive folder appears.
    EXPECT_EQ(common::ReadFile(path).value(), text);
    EXPECT_TRUE(common::Exists(home / "config/settings.json"));
    EXPECT_FALSE(common::Exists(home / "config/archive"));

    // A manifest that does not validate changes nothing.
    WriteFile(path, "projects:\n  x:\n    root: www/x\n    host: \"x.test\\n1.2.3.4 bank.test\"\n    php: \"8.2\"\n");
    // Once YAML has read the escape, the host holds a line break and would add a second hosts
    // line, mapping bank.test to another address. Comparing with the text saved above shows that
    // the refusal comes before any write.
    auto refused = home.Run({"__hosts-sync", path});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.error_output.starts_with("error: ")) << refused.error_output;
    EXPECT_EQ(common::ReadFile("/etc/hosts").value(), hosts);
}

TEST(StackCommands, TrustAndTheElevatedRemoval) {
    Home home;
    WriteFile(home / "config/tamberlode.yaml", "projects: {}\n");
    const std::string ca = home / "ssl/ca.crt";

    // Only a manifest was written to this home, so the certificate checked below has to come from
    // this run, which creates it and adds it to the trust store.
    auto trusted = home.Run({"trust"});
    EXPECT_EQ(trusted.exit_code, 0) << trusted.error_output;
    EXPECT_EQ(trusted.output, "Tamberlode CA installed. Browsers will now trust *.test sites.\n");
    EXPECT_TRUE(tamberlode::certs::IsTrusted(ca));

    // The elevated task takes a relative path as it is given.
    auto removed = home.Run({"__trust-ca", "remove", "ssl/ca.crt"});
    EXPECT_EQ(removed.exit_code, 0) << removed.error_output;
    // The two streams are joined so that one check demands silence on both.
    EXPECT_EQ(removed.output + removed.error_output, "");
    EXPECT_FALSE(tamberlode::certs::IsTrusted(ca));
}

TEST(StackCommands, DoctorPrintsTheDiagnosticsBeforeTheSyncEvenWhenItFails) {
    Home home;
    WriteFile(home / "config/tamberlode.yaml", "projects:\n  a:\n    root: www/a\n    host: a.test\n    php: \"8.2\"\n");
    // With a plain file at this path the runtime folder cannot be made, so the sync fails in the
    // same way each time, while the diagnostics have nothing to trip over.
    WriteFile(home / "runtime", "a file where the runtime folder belongs");
    auto ran = home.Run({"doctor", "--skip-hosts"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_TRUE(ran.output.starts_with("Diagnostics:\n  [ OK ] caddy: found at ")) << ran.output;
    EXPECT_NE(ran.output.find("\n  [ OK ] PHP 8.2: found at "), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("\n  [ OK ] mariadbd: found at "), std::string::npos) << ran.output;
    // The blank line after the hosts entry closes the block, so this also shows that the
    // diagnostics were printed to the end before the failure. The entry is there even with
    // --skip-hosts.
    const size_t block_end = ran.output.find("\n  [ OK ] hosts file: /etc/hosts is writable\n\n");
    EXPECT_NE(block_end, std::string::npos) << ran.output;
    EXPECT_NE(ran.error_output.find("\nerror: "), std::string::npos) << ran.error_output;
    EXPECT_EQ(ProcessesMentioning(home.path()), "");
}

TEST(StackCommands, AddSyncServeRemoveSyncStop) {
    Home home;
    // Outside www, so the sync's scan of www does not bring it back after the removal.
    auto added = home.Run({"add", "shop", "--php", "8.2", "--root", "sites/shop"});
    ASSERT_EQ(added.exit_code, 0) << added.error_output;
    WriteFile(home / "sites/shop/index.php", "<?php echo 'shop on PHP ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION;\n");

    auto synced = home.Run({"sync"});
    ASSERT_EQ(synced.exit_code, 0) << synced.output << synced.error_output;
    EXPECT_TRUE(synced.output.ends_with("Sync complete.\n")) << synced.output;
    EXPECT_NE(common::ReadFile("/etc/hosts").value().find("shop.test"), std::string::npos);
    std::string page;
    // The condition stores each answer in page, so the text that ended the wait is the one
    // compared below. If no page comes in 30 seconds, Caddy's log is shown.
    EXPECT_TRUE(WaitFor([&] { return !(page = Fetch(home, "https://shop.test/")).empty(); }, 30s))
        << common::ReadFile(home / "logs/caddy.log").value_or("");
    // PHP prints the version it runs as, so this proves that the project was given the 8.2 asked
    // for in add and not just some PHP.
    EXPECT_EQ(page, "shop on PHP 8.2");

    // doctor: the diagnostics, then a sync of its own.
    auto doctor = home.Run({"doctor", "--skip-hosts"});
    EXPECT_EQ(doctor.exit_code, 0) << doctor.error_output;
    EXPECT_TRUE(doctor.output.starts_with("Diagnostics:\n  [ OK ] caddy: ")) << doctor.output;
    EXPECT_LT(doctor.output.find("\n\n"), doctor.output.find("Sync complete."));

    auto removed = home.Run({"remove", "shop"});
    EXPECT_EQ(removed.exit_code, 0) << removed.error_output;
    // Removing a project changes the manifest alone; the hosts entry and the Caddyfile block go
    // with the sync that follows. That is why both are checked after it.
    auto resynced = home.Run({"sync"});
    EXPECT_EQ(resynced.exit_code, 0) << resynced.error_output;
    EXPECT_EQ(common::ReadFile("/etc/hosts").value().find("shop.test"), std::string::npos);
    EXPECT_EQ(common::ReadFile(home / "config/Caddyfile").value_or("").find("shop.test"), std::string::npos);

    auto stopped = home.Run({"stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.error_output;
    EXPECT_EQ(stopped.output, "Stopped.\n");
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 30s))
        << ProcessesMentioning(home.path());
    EXPECT_FALSE(PortAccepts(443));
    EXPECT_FALSE(PortAccepts(3306));
    EXPECT_TRUE(common::IsRegularFile(home / "sites/shop/index.php")) << "the project's files stay";
}

// What curl gets over HTTPS from url with its host name resolved to address,
// checked with the home's CA, or "error".
std::string FetchAt(const Home& home, const std::string& url, const std::string& resolve) {
    // Without -f, a page sent with an HTTP error status comes back as its body, so "error" means
    // that the connection, the TLS check or the time limit failed. --resolve pins the name to an
    // address but keeps it in the URL, so the certificate is still checked against the name and no
    // hosts entry is needed.
    auto fetched = common::RunProcess({.argv = {"curl", "-sS", "--max-time", "5", "--cacert", home / "ssl/ca.crt",
                                                "--resolve", resolve, url},
                                       .timeout = 10s});
    return fetched && fetched->Success() ? fetched->output : "error";
}

bool Accepts(const char* address, int port) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, address, &remote.sin_addr);
    // A completed connect is enough and nothing is sent. Any failure, a refusal or an unusable
    // descriptor alike, gives false.
    bool accepted = ::connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
    ::close(descriptor);
    return accepted;
}

TEST(StackCommands, ProjectsServeNoneOfTheHomesOwnFilesAndOnlyOnLoopback) {
    // An address of this machine other machines would reach.
    ASSERT_EQ(std::system("ip addr add 192.0.2.1/32 dev lo"), 0);
    Home home;
    ASSERT_EQ(home.Run({"add", "shop", "--php", "8.2"}).exit_code, 0);
    WriteFile(home / "www/shop/index.php", "<?php echo 'shop';\n");
    common::testing::MakeLink(home / "www/shop/logo.txt", "../../ssl/ca.key");  // out of the project's folder
    // A root below this link leads into ssl although its text does not say so. "linked/x" in the
    // list of refused roots uses it.
    common::testing::MakeLink(home / "linked", home / "ssl");
    const std::string manifest = home / "config/tamberlode.yaml";
    // Used twice: to show that refused adds change nothing, and as the base for an entry appended
    // by hand. The appended text is indented as a child of projects, so it works only while
    // projects is the last block of the stored file.
    const std::string stored = common::ReadFile(manifest).value_or("");

    // The list reaches the same places by several routes: "www/../ssl" becomes ssl once the dots
    // are resolved, the home's parent would serve the home inside it, and "linked/x" passes
    // through the link.
    const std::string refused[] = {"ssl",     "www/../ssl", "config",    "data/mysql", "logs",
                                   "runtime", home.path(),  common::path::Dir(home.path()), "/", "linked/x"};
    for (const std::string& root : refused) {
        auto added = home.Run({"add", "x", "--root", root});
        EXPECT_EQ(added.exit_code, 1) << root;
        EXPECT_EQ(added.output, "") << root;
        EXPECT_NE(added.error_output.find("\nerror: project \"x\": root " + common::Quote(root) + " is not allowed"),
                  std::string::npos)
            << added.error_output;
        EXPECT_TRUE(added.error_output.ends_with(
            ": a project's root may not be /, the home or a folder that holds it, or lie inside the home's config, "
            "runtime, ssl, data, bin or logs folder\n"))
            << added.error_output;
        EXPECT_EQ(common::ReadFile(manifest).value_or(""), stored) << root;
    }

    // A root typed into the manifest by hand keeps its entry but gets no site.
    WriteFile(manifest, stored + "  keys:\n    root: ssl\n    host: keys.test\n    php: \"8.2\"\n");
    // The same root that add refuses with status 1 is only a warning here: the sync goes on, so
    // one bad entry does not take the other projects down.
    auto synced = home.Run({"sync", "--skip-hosts"});
    ASSERT_EQ(synced.exit_code, 0) << synced.output << synced.error_output;
    EXPECT_NE(synced.output.find("Warning: project \"keys\" is not served: root \"ssl\" is not allowed"),
              std::string::npos)
        << synced.output;
    EXPECT_TRUE(synced.output.ends_with("Sync complete.\n")) << synced.output;
    EXPECT_TRUE(tamberlode::manifest::Load(manifest).value().projects.contains("keys"));

    // On loopback, the way a quick tunnel reaches Caddy, the project answers
    // and so do the localhost blocks; nothing answers on the other address.
    EXPECT_EQ(FetchAt(home, "https://shop.test/", "shop.test:443:127.0.0.1"), "shop")
        << common::ReadFile(home / "logs/caddy.log").value_or("");
    EXPECT_NE(FetchAt(home, "https://localhost/", "localhost:443:[::1]").find("shop"), std::string::npos);
    // Any answer will do, an error included, as long as it does not carry the key.
    EXPECT_EQ(FetchAt(home, "https://keys.test/ca.key", "keys.test:443:127.0.0.1").find("PRIVATE KEY"),
              std::string::npos);
    EXPECT_FALSE(Accepts("192.0.2.1", 443));
    EXPECT_FALSE(Accepts("192.0.2.1", 80));
    // FetchAt returns the body even for an HTTP error, so "error" shows that no server took the
    // request at all.
    EXPECT_EQ(FetchAt(home, "https://shop.test/logo.txt", "shop.test:443:192.0.2.1"), "error");

    // The sync adopts a folder of www again: the removal says so.
    auto removed = home.Run({"remove", "shop"});
    EXPECT_EQ(removed.exit_code, 0) << removed.error_output;
    // The shop lies in www, which the sync scans, so the removal adds a warning about its folder.
    // The keys entry below has its root outside www and gets the short answer.
    EXPECT_EQ(removed.output, "Removed \"shop\". Run `tamberlode sync` to apply.\nIts folder " + home / "www/shop" +
                                  " is still in www/, so the next sync adds it back as a project with default "
                                  "settings unless you move the folder out of www/ first.\n");
    auto keys = home.Run({"remove", "keys"});
    EXPECT_EQ(keys.output, "Removed \"keys\". Run `tamberlode sync` to apply.\n");

    EXPECT_EQ(home.Run({"stop"}).exit_code, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 30s));
}

// The sync says "Sync complete." only once what it started answers: a page
// that asks MariaDB is served the moment the first sync of a new home ends.
TEST(StackCommands, TheFirstSyncOfANewHomeEndsWithTheDatabaseAnswering) {
    Home home;
    ASSERT_EQ(home.Run({"add", "shop", "--php", "8.2"}).exit_code, 0);
    // The server works out the 42, so the page cannot show it unless the query really reached
    // MariaDB and came back.
    WriteFile(home / "www/shop/index.php",
              "<?php $db = new mysqli('localhost', 'root', '');\n"
              "echo 'db ', $db->query('SELECT 6*7')->fetch_row()[0];\n");
    auto synced = home.Run({"sync"});
    ASSERT_EQ(synced.exit_code, 0) << synced.output << synced.error_output;
    EXPECT_TRUE(synced.output.ends_with("Sync complete.\n")) << synced.output;
    // Fetched once and without waiting, on purpose: a retry would hide a sync that reports
    // completion before the database answers.
    EXPECT_EQ(Fetch(home, "https://shop.test/"), "db 42")
        << common::ReadFile(home / "www/shop/logs/php-error.log").value_or("")
        << common::ReadFile(home / "logs/mariadb.log").value_or("");
    // The stack goes with the test: its processes would outlive the private
    // namespace and the deleted home.
    EXPECT_EQ(home.Run({"stop"}).exit_code, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning(home.path()).empty(); }, 30s))
        << ProcessesMentioning(home.path());
}

// Another program listening on a port of the stack: the sync (and doctor's)
// names it before starting the service, fails, and nothing of the stack
// sends it a request.
TEST(StackCommands, APortHeldByAnotherProgramIsNamedAndFailsTheSync) {
    Home home;
    ASSERT_EQ(home.Run({"add", "shop", "--php", "8.2"}).exit_code, 0);
    WriteFile(home / "www/shop/index.php", "<?php echo 'shop';\n");
    auto manifest = tamberlode::manifest::Load(home / "config/tamberlode.yaml");
    ASSERT_TRUE(manifest) << manifest.error().Message();
    const std::string php_socket = tamberlode::paths::PHPSocket(home / "config/tamberlode.yaml", "8.2");

    // Here listen is the address the other program opens, what is how the error names it, and
    // service is what was about to start. Both wildcard and loopback listeners appear, and the
    // last case takes the PHP socket by its path, so no port is involved.
    struct Case {
        std::string listen, what, command, service;
    } cases[] = {
        {"tcp://0.0.0.0:80", "port 80", "sync", "caddy"},
        {"tcp://127.0.0.1:443", "port 443", "doctor", "caddy"},
        {"tcp://127.0.0.1:3306", "port 3306", "sync", "mariadb"},
        {"tcp://0.0.0.0:6379", "port 6379", "sync", "redis"},
        {"unix://" + php_socket, "socket " + php_socket, "doctor", "PHP 8.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused sync may leave running what it started before the refusal, and such a service
        // could hold the very port the next case needs. For the first case it also shows that
        // stopping an idle home succeeds.
        ASSERT_EQ(home.Run({"stop"}).exit_code, 0);
        // This path is written when a request arrives; the same path with " listening" added tells
        // that the program is ready. For Caddy they are "reached caddy" and "reached caddy
        // listening" in the home.
        const std::string reached = home / fmt::format("reached {}", c.service);
        // Two cases share a service: the last one's mark must not stand for
        // this squatter listening.
        std::filesystem::remove(reached + " listening");
        // Spawn returns while the program keeps running, as it must during the sync. The "--" ends
        // PHP's own options, so $argv[1] is the address and $argv[2] the mark's path. Of each
        // connection it reads one byte for at most a second, and one that sends nothing leaves no
        // mark.
        auto squatter = common::Spawn({.argv = {"/usr/bin/php8.2", "-n", "-r", R"php(
if (str_starts_with($argv[1], "unix://")) {
  @mkdir(dirname(substr($argv[1], 7)), 0700, true);
  @unlink(substr($argv[1], 7));
}
// A process stopped a moment ago may still hold the port.
while (!($server = @stream_socket_server($argv[1]))) usleep(10000);
touch($argv[2] . " listening");
// Connections alone may be a held check's probes; what matters is a request.
while ($client = @stream_socket_accept($server, -1)) {
  stream_set_timeout($client, 1);
  $data = fread($client, 1);
  if ($data !== false && $data !== '') file_put_contents($argv[2], $data, FILE_APPEND);
  fclose($client);
}
)php", "--", c.listen, reached}});
        ASSERT_TRUE(squatter) << squatter.error().Message();
        // Starting the sync earlier would be a race: the stack could take the port first, and the
        // case would then test nothing.
        ASSERT_TRUE(WaitFor([&] { return common::Exists(reached + " listening"); }, 20s));

        auto ran = home.Run({c.command, "--skip-hosts"});
        EXPECT_EQ(ran.exit_code, 1) << ran.output;
        EXPECT_EQ(ran.output.find("Sync complete."), std::string::npos) << ran.output;
        // The message is matched up to the start of the script, which shows that the pid and the
        // command line belong to the program spawned above, as in "error: starting caddy: port 80
        // is already taken by pid ...".
        EXPECT_NE(ran.error_output.find(fmt::format("error: starting {}: {} is already taken by pid {} "
                                                    "(/usr/bin/php8.2 -n -r ",
                                                    c.service, c.what, *squatter)),
                  std::string::npos)
            << ran.error_output;
        // Nothing was started after the refused service; Caddy least of all.
        for (int port : {80, 443}) {
            // The other program itself accepts on the port under test, so that one is skipped:
            // with 80 taken only 443 is checked, with Redis's port taken both are.
            if (c.what == fmt::format("port {}", port)) continue;
            EXPECT_FALSE(PortAccepts(port)) << port;
        }
        ::kill(*squatter, SIGKILL);
        ::waitpid(*squatter, nullptr, 0);
        // Checked after the program has been killed and reaped, so no late write can add the mark
        // once this has passed.
        EXPECT_FALSE(common::Exists(reached)) << "the stack sent a request to the other program";
    }
    // The last case may also have left services running that were started before the refusal, and
    // they must not outlive the home.
    EXPECT_EQ(home.Run({"stop"}).exit_code, 0);
}

}  // namespace
