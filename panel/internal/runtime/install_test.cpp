// Installers against a loopback fixture server with real archives: release
// feeds, checksum files and archives are built here the way the publishers
// lay them out, and the installed programs are run for real.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/http/testing.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::runtime {
namespace {

using common::http::testing::ArchiveEntry;
using common::http::testing::FixtureServer;
using common::http::testing::HexDigest;
using common::http::testing::MakeTarGz;
using common::http::testing::MakeZip;
using common::testing::ScopedEnv;
using common::testing::TempFolder;


// A file that can't be read becomes the text "<missing>", so a failed comparison prints something
// readable. Two unreadable paths would compare equal, so when two files are compared one of them
// must be known to exist.
std::string Read(const std::string& path) { return common::ReadFile(path).value_or("<missing>"); }

// An error from RunProcess is returned as its message in angle brackets, so the comparing test
// prints the reason. The twenty second limit keeps a hanging program from stalling the suite.
std::string RunOutput(std::vector<std::string> argv) {
    common::RunOptions options;
    options.argv = std::move(argv);
    options.merge_output = true;
    options.timeout = std::chrono::seconds(20);
    auto result = common::RunProcess(options);
    if (!result) return "<" + result.error().Message() + ">";
    return result->output;
}

// Tells whether two paths name one file: hard links share an inode number, a file put in place by
// rename has its own. A failed stat gives 0.
ino_t Inode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A release on the code host: the JSON of its API plus the assets served.
struct Release {
    // Written as the publisher tags it, with a leading v for Mailpit ("v1.20.0") and without one
    // for cloudflared ("2024.1.0"). It becomes both tag_name and a segment of the download paths.
    std::string tag;
    // The order is kept in the published JSON, so a test can list files that must be passed over
    // ahead of the wanted one.
    std::vector<std::pair<std::string, std::string>> assets;  // name, bytes
};

// Registers each asset at the same path its browser_download_url names, then points
// releases/latest at this tag. Publishing again for a repository makes the newer tag the latest,
// which is how the tests stage an update.
void Publish(FixtureServer& server, const std::string& repository, const Release& release) {
    common::Json assets = common::Json::array();
    for (const auto& [name, bytes] : release.assets) {
        std::string path = "/download/" + repository + "/" + release.tag + "/" + name;
        server.Bytes(path, bytes);
        assets.push_back({{"name", name}, {"browser_download_url", server.URL(path)}});
    }
    common::Json body = {{"tag_name", release.tag}, {"draft", false}, {"prerelease", false}, {"assets", assets}};
    server.Text("/api/repos/" + repository + "/releases/latest", body.dump(), "application/json");
}

// Members are built in declaration order and destroyed in reverse. The folder must come before the
// variable that holds its path, and the server before the endpoints that ask it for URLs;
// reordering them would use an object before it exists.
class InstallTest : public ::testing::Test {
protected:
    TempFolder home;
    ScopedEnv home_variable{"TAMBERLODE_HOME", home.path()};
    FixtureServer server;
    // Each publisher gets its own path prefix, so one server can answer for all of them. The
    // Mailpit owner is replaced too, which is why its repository is "fixture/mailpit" below while
    // cloudflared keeps its usual owner.
    ScopedEndpoints endpoints{[this](Endpoints& e) {
        e.github_api = server.URL("/api");
        e.github_raw = server.URL("/raw");
        e.mailpit_owner = "fixture";
        e.composer = server.URL("/composer");
        e.phpmyadmin_web = server.URL("/pma-web");
        e.phpmyadmin_download = server.URL("/pma-files");
        e.wordpress = server.URL("/wp");
        e.mariadb_api = server.URL("/mariadb");
    }};
    std::vector<std::string> lines;
    // Keeps the progress lines in order for exact comparison. Each view is copied into a string,
    // since it need not outlive the call. Tests that don't look at progress pass {}, so installers
    // have to accept an empty callback.
    Progress progress = [this](std::string_view line) { lines.emplace_back(line); };

    // The folder a component is expected in: Root("mailpit") is bin/mailpit under the temporary
    // home.
    std::string Root(std::string_view name) { return home / ("bin/" + std::string(name)); }
};

// ---- Mailpit ------------------------------------------------------------------------

std::string MailpitScript(std::string_view version) {
    // A real shell script, so running the installed file proves its content and its execute bit
    // together. An argument other than version exits with 1.
    return fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo \"mailpit {}\"; exit 0; fi\nexit 1\n", version);
}

// Packs the same three files in either format, so an update can switch from tar.gz to zip while
// the expected result stays the same.
std::string MailpitArchive(std::string_view version, bool zip = false) {
    std::vector<ArchiveEntry> entries = {{"mailpit", MailpitScript(version), 0755},
                                         {"LICENSE", "MIT", 0644},
                                         {"README.md", std::string("release ") + std::string(version), 0644}};
    return zip ? MakeZip(entries) : MakeTarGz(entries);
}

// The checksum file lists the other platform first, so an installer that took the first digest
// instead of the one beside its archive's name would fail. Each line is the digest, two spaces and
// the name.
Release MailpitRelease(const std::string& tag, const std::string& archive_name, const std::string& archive) {
    return {tag,
            {{"mailpit-darwin-arm64.tar.gz", "other platform"},
             {archive_name, archive},
             {"checksums.txt", HexDigest("sha256", "other platform") + "  mailpit-darwin-arm64.tar.gz\n" + HexDigest("sha256", archive) + "  " +
                                   archive_name + "\n"}}};
}

// Covers a first install and then an update over it, with a second hard link to the old binary
// showing whether the update wrote into the old file or replaced it.
TEST_F(InstallTest, MailpitInstallsVerifiedAndReplacesTheBinaryByRename) {
    std::string archive = MailpitArchive("v1.20.0");
    Publish(server, "fixture/mailpit", MailpitRelease("v1.20.0", "mailpit-linux-amd64.tar.gz", archive));
    auto version = InstallMailpit(progress);
    ASSERT_TRUE(version) << version.error().Message();
    // The tag is v1.20.0; the reported version drops the v.
    EXPECT_EQ(*version, "1.20.0");
    // Comparing the whole list fixes the order of the steps as well: the checksum is verified
    // before anything is extracted.
    EXPECT_EQ(lines, (std::vector<std::string>{"Fetching latest Mailpit release info...", "Downloading mailpit-linux-amd64.tar.gz...",
                                               "Verifying checksum...", "Extracting..."}));
    const std::string binary = Root("mailpit") + "/mailpit";
    EXPECT_EQ(RunOutput({binary, "version"}), "mailpit v1.20.0\n");
    // GitHub's API turns away requests that carry no User-Agent, so the header is part of what
    // makes the look-up work.
    EXPECT_EQ(server.LastRequest("/api/repos/fixture/mailpit/releases/latest").Header("User-Agent"), "tamberlode");

    // An update: files only the old release had stay; the binary is a new
    // file (a running copy keeps its own), spelled here with capitals.
    ASSERT_TRUE(common::WriteFileAtomic(Root("mailpit") + "/old-only.txt", "keep"));
    // The link keeps the old inode alive under a second name, as a running process would. Had the
    // update written into the existing file, this name would show the v1.21.0 script too.
    ASSERT_EQ(::link(binary.c_str(), (home / "running-copy").c_str()), 0);
    std::string newer = MailpitArchive("v1.21.0", true);
    Publish(server, "fixture/mailpit", MailpitRelease("v1.21.0", "Mailpit-Linux-AMD64.zip", newer));
    ASSERT_TRUE(InstallMailpit({})) << "update";
    EXPECT_EQ(RunOutput({binary, "version"}), "mailpit v1.21.0\n");
    EXPECT_EQ(Read(Root("mailpit") + "/old-only.txt"), "keep");
    EXPECT_EQ(Read(home / "running-copy"), MailpitScript("v1.20.0"));
    EXPECT_NE(Inode(binary), Inode(home / "running-copy"));
    // No staging folder is left beside the root.
    for (const auto& entry : std::filesystem::directory_iterator(home / "bin")) {
        // Names starting with a dot are taken as staging leftovers; only component folders may
        // remain in bin.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// Every case offers a faulty v2.0.0 over a working v1.0.0 and then compares the installed binary
// byte for byte with what was there before.
TEST_F(InstallTest, MailpitFailuresLeaveThePreviousInstallUntouched) {
    std::string good = MailpitArchive("v1.0.0");
    Publish(server, "fixture/mailpit", MailpitRelease("v1.0.0", "mailpit-linux-amd64.tar.gz", good));
    ASSERT_TRUE(InstallMailpit({}));
    const std::string binary = Root("mailpit") + "/mailpit";
    const std::string before = Read(binary);

    std::string bad = MailpitArchive("v2.0.0");
    struct Case {
        std::string label;
        Release release;
        std::string error;  // prefix
        std::function<void()> arrange;
    };
    const std::string name = "mailpit-linux-amd64.tar.gz";
    // Each case breaks one step. "wrong digest" lists the digest of the v1.0.0 archive beside the
    // v2.0.0 bytes, so only the comparison can fail. The last two carry correct digests, so they
    // get past verification and must be stopped by the search for the binary and by the unpacker.
    std::vector<Case> cases = {
        {"wrong digest", {"v2.0.0", {{name, bad}, {"checksums.txt", HexDigest("sha256", good) + "  " + name + "\n"}}}, "checksum mismatch: got "},
        {"no line for the archive", {"v2.0.0", {{name, bad}, {"checksums.txt", HexDigest("sha256", bad) + "  other.tar.gz\n"}}},
         "no checksum found for " + name},
        {"no checksums file", {"v2.0.0", {{name, bad}}}, "no checksums file in mailpit release v2.0.0"},
        {"only another platform", {"v2.0.0", {{"mailpit-linux-arm64.tar.gz", bad}}},
         "no mailpit release asset found for linux/amd64 in release v2.0.0"},
        {"archive without the binary",
         {"v2.0.0", {{name, MakeTarGz({{"README.md", "x"}})}, {"checksums.txt", HexDigest("sha256", MakeTarGz({{"README.md", "x"}})) + "  " + name}}},
         "locating mailpit binary after extraction: mailpit not found anywhere under "},
        {"hostile archive",
         {"v2.0.0", {{name, MakeTarGz({{"../../escape", "x"}})}, {"checksums.txt", HexDigest("sha256", MakeTarGz({{"../../escape", "x"}})) + "  " + name}}},
         "tar entry escapes destination: ../../escape"},
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.label);
        Publish(server, "fixture/mailpit", item.release);
        auto result = InstallMailpit({});
        ASSERT_FALSE(result);
        // Only the start is compared, because some messages go on with a digest or a temporary
        // path that changes from run to run.
        EXPECT_TRUE(result.error().Message().starts_with(item.error)) << result.error().Message();
        EXPECT_EQ(Read(binary), before);
    }
    // A download cut short.
    Publish(server, "fixture/mailpit", MailpitRelease("v2.0.0", name, bad));
    // Sends half of the bytes while announcing the full length. It has to follow Publish, which
    // registers the whole archive at this same path. The checksums are right, so the failure comes
    // from the read itself.
    server.Truncated("/download/fixture/mailpit/v2.0.0/" + name, bad.substr(0, bad.size() / 2), bad.size());
    auto truncated = InstallMailpit({});
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().Message().starts_with("reading response from ")) << truncated.error().Message();
    EXPECT_EQ(Read(binary), before);
    // From a staging folder inside bin, "../../escape" would land directly in the home folder, so
    // that is where the stray file is looked for.
    EXPECT_FALSE(common::Exists(home / "escape"));
    for (const auto& entry : std::filesystem::directory_iterator(home / "bin")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

// ---- cloudflared ----------------------------------------------------------------------

TEST_F(InstallTest, CloudflaredTakesTheArchiveOrTheBareBinary) {
    std::string script = "#!/bin/sh\necho 'cloudflared version 2024.1.0'\n";
    std::string tgz = MakeTarGz({{"cloudflared", script, 0755}});
    // The archive and the bare file are both offered, after a package that must be passed over.
    // The bare asset holds just the text "bare", so the version printed below proves that the
    // archive was chosen.
    Publish(server, "cloudflare/cloudflared",
            {"2024.1.0",
             {{"cloudflared-linux-amd64.pkg", "installer"}, {"cloudflared-linux-amd64.tgz", tgz}, {"cloudflared-linux-amd64", "bare"}}});
    auto version = InstallCloudflared(progress);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "2024.1.0");
    EXPECT_EQ(lines.back(), "Installing...");
    EXPECT_EQ(RunOutput({Root("cloudflared") + "/cloudflared"}), "cloudflared version 2024.1.0\n");

    std::string bare = "#!/bin/sh\necho 'cloudflared version 2024.2.0'\n";
    // Without an archive the bare file is the program itself. A plain download carries no mode
    // bits, so running it also proves that the installer made it executable. The .deb comes first
    // and must not match on its shared beginning.
    Publish(server, "cloudflare/cloudflared",
            {"2024.2.0", {{"cloudflared-linux-amd64.deb", "package"}, {"cloudflared-linux-amd64", bare}}});
    ASSERT_TRUE(InstallCloudflared({}));
    EXPECT_EQ(RunOutput({Root("cloudflared") + "/cloudflared"}), "cloudflared version 2024.2.0\n");

    // System packages alone don't count as an installable asset, so the look-up ends in an error
    // that names the platform and the tag.
    Publish(server, "cloudflare/cloudflared", {"2024.3.0", {{"cloudflared-linux-amd64.rpm", "package"}}});
    auto none = InstallCloudflared({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no cloudflared release asset found for linux/amd64 in release 2024.3.0");
}

// ---- Composer and WP-CLI ----------------------------------------------------------------

TEST_F(InstallTest, ComposerPharIsCheckedAgainstItsPublishedDigest) {
    const std::string phar = "<?php echo \"Composer version 2.7.1\\n\";\n";
    server.Bytes("/composer/download/latest-stable/composer.phar", phar);
    server.Text("/composer/download/latest-stable/composer.phar.sha256sum", HexDigest("sha256", phar) + "  composer.phar\n");
    // The version comes from a feed separate from the phar, which is why the two can fail
    // independently further down.
    server.Text("/composer/versions", R"({"stable":[{"path":"/download/2.7.1/composer.phar","version":"2.7.1"}],"preview":[]})");
    auto version = InstallComposer(progress);
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "2.7.1");
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloading composer.phar...", "Verifying checksum..."}));
    const std::string installed = Root("composer") + "/composer.phar";
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    // The phar arrives as plain bytes, so 0755 is a mode the installer has to set itself.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(RunOutput({"php8.2", installed}), "Composer version 2.7.1\n");

    // The feed unreachable: still installed, as "latest".
    server.Status("/composer/versions", 500);
    // An error would turn into an empty string here, so the comparison also proves that the
    // install succeeded.
    EXPECT_EQ(InstallComposer({}).value_or(""), "latest");

    // A tampered phar never replaces the installed one.
    server.Bytes("/composer/download/latest-stable/composer.phar", "<?php system('evil');");
    auto tampered = InstallComposer({});
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().Message().starts_with("checksum mismatch: ")) << tampered.error().Message();
    EXPECT_EQ(Read(installed), phar);
    // With the checksum file gone the server answers 404. That has to fail the install rather than
    // skip the check.
    server.Remove("/composer/download/latest-stable/composer.phar.sha256sum");
    auto unsummed = InstallComposer({});
    ASSERT_FALSE(unsummed);
    EXPECT_TRUE(unsummed.error().Message().find("unexpected status 404 Not Found") != std::string::npos);
}

// Separates two kinds of failure: a well-formed feed that names no version, whether the list is
// empty, absent or has a blank version, and a feed that can't be decoded because of a wrong type
// or invalid JSON.
TEST_F(InstallTest, ComposerVersionFeedErrors) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"stable":[]})", "no Composer version found in release info"},
        {R"({"stable":[{"version":""}]})", "no Composer version found in release info"},
        {R"({})", "no Composer version found in release info"},
        {R"({"stable":"2.7.1"})", "parsing Composer release info: "},
        {R"(not json)", "parsing Composer release info: "},
    };
    for (const auto& item : cases) {
        server.Text("/composer/versions", item.body);
        // The look-up reports feed trouble as an error, whereas InstallComposer carries on and
        // answers "latest".
        auto result = LatestComposer({});
        ASSERT_FALSE(result) << item.body;
        EXPECT_TRUE(result.error().Message().starts_with(item.error)) << result.error().Message();
    }
}

TEST_F(InstallTest, WPCLIPharIsCheckedAgainstItsPublishedDigest) {
    const std::string phar = "<?php echo \"WP-CLI 2.10.0\\n\";\n";
    server.Bytes("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar", phar);
    // This publisher uses SHA-512 and its file holds the digest alone, with no file name after it,
    // so the digest can't be found by name as it is for Composer.
    server.Text("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512", HexDigest("sha512", phar) + "\n");
    auto version = InstallWPCLI(progress);
    ASSERT_TRUE(version) << version.error().Message();
    // No version feed is set up for WP-CLI; the install reports "latest" even when everything
    // succeeds.
    EXPECT_EQ(*version, "latest");
    EXPECT_EQ(lines.front(), "Downloading wp-cli.phar...");
    const std::string installed = Root("wp-cli") + "/wp-cli.phar";
    EXPECT_EQ(RunOutput({"php8.2", installed}), "WP-CLI 2.10.0\n");

    // The published digest and the phar both change here, but they still don't belong together, so
    // the old phar must stay.
    server.Text("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512", HexDigest("sha512", "other") + "\n");
    server.Bytes("/raw/wp-cli/builds/gh-pages/phar/wp-cli.phar", "<?php // changed");
    auto tampered = InstallWPCLI({});
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().Message().starts_with("checksum mismatch: "));
    EXPECT_EQ(Read(installed), phar);
}

// ---- phpMyAdmin ------------------------------------------------------------------------

// Debian's phpMyAdmin tree, links followed, as the release zip lays it out.
std::string PhpMyAdminZip(const std::string& top) {
    std::vector<ArchiveEntry> entries;
    // The whole tree sits under one top folder, which the installer has to drop when it unpacks.
    entries.push_back({top + "/", "", 0755, ArchiveEntry::Type::Folder});
    const std::filesystem::path tree = "/usr/share/phpmyadmin";
    // Without following links, a linked folder would be listed but its files would be left out of
    // the zip.
    for (auto it = std::filesystem::recursive_directory_iterator(tree, std::filesystem::directory_options::follow_directory_symlink);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Works on the path text alone, so a file reached through a link keeps the name it has
        // inside the tree instead of the link's target.
        std::string relative = it->path().lexically_relative(tree).string();
        if (it->is_directory()) {
            entries.push_back({top + "/" + relative + "/", "", 0755, ArchiveEntry::Type::Folder});
        } else if (it->is_regular_file()) {
            entries.push_back({top + "/" + relative, Read(it->path().string()), 0644});
        }
    }
    return MakeZip(entries);
}

TEST_F(InstallTest, PhpMyAdminFromTheDistributionTreeKeepsItsConfiguration) {
    // The tree is read from the installed package, so the test is skipped on a machine that lacks
    // it.
    if (!common::IsRegularFile("/usr/share/phpmyadmin/index.php")) GTEST_SKIP() << "phpmyadmin package missing";
    const std::string version = "5.2.1";
    const std::string name = "phpMyAdmin-5.2.1-all-languages.zip";
    const std::string zip = PhpMyAdminZip("phpMyAdmin-5.2.1-all-languages");
    server.Text("/pma-web/home_page/version.json", R"({"version": "5.2.1", "date": "2023-02-08"})");
    server.Bytes("/pma-files/phpMyAdmin/5.2.1/" + name, zip);
    server.Text("/pma-files/phpMyAdmin/5.2.1/" + name + ".sha256", HexDigest("sha256", zip) + "  " + name + "\n");

    const std::string root = Root("phpmyadmin");
    ASSERT_TRUE(common::MkdirAll(root));
    // The configuration exists before the first install, so the installer has to merge into a
    // folder that is already there instead of swapping it for a new one.
    ASSERT_TRUE(common::WriteFileAtomic(root + "/config.inc.php", "<?php // generated\n"));
    auto installed = InstallPhpMyAdmin(progress);
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_EQ(*installed, version);
    EXPECT_EQ(lines, (std::vector<std::string>{"Fetching phpMyAdmin release info...", "Downloading phpMyAdmin 5.2.1...",
                                               "Verifying checksum...", "Extracting..."}));
    EXPECT_EQ(Read(root + "/index.php"), Read("/usr/share/phpmyadmin/index.php"));
    EXPECT_TRUE(common::IsDir(root + "/libraries"));
    EXPECT_EQ(Read(root + "/config.inc.php"), "<?php // generated\n");
    // index.php belongs directly in the root; a folder with the archive's own name there would
    // mean that the top level was kept.
    EXPECT_FALSE(common::Exists(root + "/phpMyAdmin-5.2.1-all-languages"));
    // Position 0 requires the output to begin with the success message, so a warning printed
    // before it fails the test as well.
    EXPECT_EQ(RunOutput({"php8.2", "-l", root + "/index.php"}).find("No syntax errors"), 0u);

    // A reinstall with a wrong digest changes nothing; a hostile version never becomes a URL.
    server.Text("/pma-files/phpMyAdmin/5.2.1/" + name + ".sha256", HexDigest("sha256", "x") + "  " + name + "\n");
    // The marker makes a rewrite visible: if the files were unpacked before the digest was
    // compared, the distribution's index.php would be back.
    ASSERT_TRUE(common::WriteFileAtomic(root + "/index.php", "<?php // marker\n"));
    auto mismatch = InstallPhpMyAdmin({});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().Message().starts_with("checksum mismatch: "));
    EXPECT_EQ(Read(root + "/index.php"), "<?php // marker\n");
    server.Text("/pma-web/home_page/version.json", R"({"version": "../../5.2.1"})");
    auto hostile = InstallPhpMyAdmin({});
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().Message(), "invalid phpMyAdmin version \"../../5.2.1\"");
    // A blank version gets the "no version" error, distinct from the one for a malformed version
    // above.
    server.Text("/pma-web/home_page/version.json", R"({"version": ""})");
    EXPECT_EQ(LatestPhpMyAdmin({}).error().Message(), "no phpMyAdmin version found in release info");
}

// ---- WordPress core ------------------------------------------------------------------------

TEST_F(InstallTest, WordPressCoreIsCheckedBeforeItLands) {
    // The archive has no wp-config.php, so the site's own copy must survive the install.
    const std::string zip = MakeZip({{"wordpress/", "", 0755, ArchiveEntry::Type::Folder},
                                     {"wordpress/wp-load.php", "<?php // load", 0644},
                                     {"wordpress/wp-includes/version.php", "<?php $wp_version = '6.4.3';", 0644}});
    server.Bytes("/wp/wordpress-6.4.3.zip", zip);
    // Blanks before the digest and a newline after it must be trimmed, or a correct archive would
    // be refused.
    server.Text("/wp/wordpress-6.4.3.zip.sha1", "  " + HexDigest("sha1", zip) + "\n");
    const std::string site = home / "www/blog";
    ASSERT_TRUE(common::MkdirAll(site));
    ASSERT_TRUE(common::WriteFileAtomic(site + "/wp-config.php", "<?php // mine"));
    ASSERT_TRUE(InstallWordPressCore("6.4.3", site, progress));
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloading WordPress 6.4.3...", "Verifying checksum...", "Extracting WordPress..."}));
    EXPECT_EQ(Read(site + "/wp-load.php"), "<?php // load");
    EXPECT_EQ(Read(site + "/wp-config.php"), "<?php // mine");

    struct Case {
        std::string version;
        std::string error;
    };
    // The version becomes part of a URL, so a path, a query string or a fourth number is refused.
    // "6.4\n" catches a pattern whose end anchor also accepts a final newline, and the error shows
    // that newline escaped.
    const Case refused[] = {
        {"", "an exact WordPress version is required"},
        {"../../etc", "invalid WordPress version \"../../etc\""},
        {"6.4.3?x=1", "invalid WordPress version \"6.4.3?x=1\""},
        {"6.4.3.1", "invalid WordPress version \"6.4.3.1\""},
        {"6.4\n", "invalid WordPress version \"6.4\\n\""},
    };
    // Taken after the successful install, so an unchanged count after the loop proves that no
    // refused version led to a request for this archive.
    int hits = server.Hits("/wp/wordpress-6.4.3.zip");
    for (const auto& item : refused) {
        auto result = InstallWordPressCore(item.version, home / "www/other", {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), item.error);
    }
    EXPECT_EQ(server.Hits("/wp/wordpress-6.4.3.zip"), hits);
    EXPECT_FALSE(common::Exists(home / "www/other"));

    server.Text("/wp/wordpress-6.4.3.zip.sha1", HexDigest("sha1", "other") + "\n");
    auto mismatch = InstallWordPressCore("6.4.3", home / "www/other", {});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().Message().starts_with("checksum mismatch: "));
    // A mismatch is found before the site folder is created, so not even an empty folder is left.
    EXPECT_FALSE(common::Exists(home / "www/other"));
}

// ---- Not supported, version look-ups -----------------------------------------------------------

TEST_F(InstallTest, UnsupportedComponentsTouchNothing) {
    const std::string text =
        "automatic install not yet supported on linux; install the binary manually and set the matching TAMBERLODE_*_ROOT env var";
    // All five calls run while the list is being built, before the first check. The empty progress
    // list and the absent bin folder below therefore speak for all of them.
    for (auto result : {InstallCaddy(progress), InstallMariaDB(progress), InstallRedis(progress), InstallPHP("8.4", progress),
                        InstallPython("3.12", progress)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), text);
    }
    EXPECT_EQ(InstallCmder(progress).error().Message(), "Cmder is a Windows-only tool");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(common::Exists(home / "bin"));
}

TEST_F(InstallTest, LatestVersionsFromTheirFeeds) {
    // These releases have no assets, so the look-ups must get by with the tag alone. A leading v
    // is removed and a tag without one passes unchanged.
    Publish(server, "caddyserver/caddy", {"v2.8.4", {}});
    Publish(server, "fixture/mailpit", {"v1.21.0", {}});
    Publish(server, "cloudflare/cloudflared", {"2024.6.1", {}});
    EXPECT_EQ(LatestCaddy({}).value_or(""), "2.8.4");
    EXPECT_EQ(LatestMailpit({}).value_or(""), "1.21.0");
    EXPECT_EQ(LatestCloudflared({}).value_or(""), "2024.6.1");

    // Versions must be compared as numbers: as text "11.4.2" would sort above "11.4.10". 11.4.9
    // offers just a Linux archive and doesn't qualify, and the .msi entry, which has neither URL
    // nor checksum, must not break the decoding.
    server.Text("/mariadb/rest-api/mariadb/11.4/", R"({"releases": {
        "11.4.2": {"files": [{"file_name": "mariadb-11.4.2-winx64.zip", "file_download_url": "u2", "checksum": {"sha256sum": "aa"}},
                             {"file_name": "mariadb-11.4.2-winx64.msi"}]},
        "11.4.10": {"files": [{"file_name": "mariadb-11.4.10-winx64.zip", "file_download_url": "u10", "checksum": {"sha256sum": "bb"}}]},
        "11.4.9": {"files": [{"file_name": "mariadb-11.4.9-linux-x86_64.tar.gz"}]}}})");
    auto zip = latestMariaDBZip({});
    ASSERT_TRUE(zip) << zip.error().Message();
    EXPECT_EQ(zip->release, "11.4.10");
    EXPECT_EQ(zip->download_url, "u10");
    EXPECT_EQ(zip->sha256, "bb");
    EXPECT_EQ(LatestMariaDB({}).value_or(""), "11.4.10");
    // A file named x.zip isn't enough; the name has to end in winx64.zip for a release to count.
    EXPECT_EQ(highestMariaDBZip(R"({"releases": {"1": {"files": [{"file_name": "x.zip"}]}}})").error().Message(),
              "no winx64.zip release found for MariaDB 11.4");
    EXPECT_TRUE(highestMariaDBZip("[").error().Message().starts_with("parsing MariaDB release info: "));
}

}  // namespace
}  // namespace tamberlode::runtime
