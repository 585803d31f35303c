// The fix-ups that never end a sync: the hosts ladder over an injected
// writer, hook and elevator (and a real permission failure), PHP healing, and
// the service-name check of the single-service actions.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs/certs.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"
#include "paths/paths.hpp"
#include "reconcile/internal.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::path::Join;
using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WriteFile;

// Runs the reconcile steps that keep a sync going against a throwaway home folder and checks the
// progress lines, returned errors and files they leave behind. Each fixture loads a manifest from
// disk, and most tests that would reach the system install a Platform whose writer, paths or
// elevation runner are replaced before the call. That Platform and the hosts approval hook are
// state shared by the whole process, so they must be set before the call under test and are reset
// afterwards. Permission cases come in two kinds: errors handed in by a fake writer, and real
// refusals met while running as nobody. The derived fixtures add fake PHP installs and a fake
// trust store.
constexpr std::string_view kManifest = R"yaml(projects:
  shop:
    root: www/shop
    host: shop.test
    php: "8.2"
)yaml";

// Members are initialised in declaration order, and each later one builds on home_: the
// environment variable points at it and manifest_path_ lies inside it. Moving home_ below them
// would make them read an unconstructed folder. On the way out the order reverses, so the
// variable's guard is destroyed before the folder is.
class FixupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(manifest_path_, kManifest);
        auto loaded = manifest::Load(manifest_path_);
        // ASSERT returns from SetUp at once, so a manifest that fails to load never reaches the
        // dereference on the next line.
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
    }
    // The installed platform and hook outlive a test body, while their lambdas capture that body's
    // locals by reference. Clearing both here keeps the next test from calling into a dead stack
    // frame.
    void TearDown() override {
        SetPlatform({});
        HostsApprovalHook = nullptr;
    }
    std::string ManifestText() { return common::ReadFile(manifest_path_).value_or("<none>"); }

    TempFolder home_;
    ScopedEnv home_env_{"TAMBERLODE_HOME", home_.path()};
    std::string manifest_path_ = home_ / "config/tamberlode.yaml";
    manifest::Manifest manifest_;
};

TEST_F(FixupsTest, HostsLadder) {
    // The two errors differ in what common::IsPermission makes of them: this one carries EACCES
    // and may climb the ladder to the hook and elevation, while the plain text error below must
    // stop at a warning even though hook and elevation are on offer.
    const common::Error denied = common::SystemError("writing hosts file /etc/hosts", EACCES);
    const common::Error broken = common::Error("reading hosts file /etc/hosts: line 3 is longer than 64 KiB");
    enum class Hook { Unset, True, False };
    // One row sets what the writer, the elevation check, the hook and the elevated copy answer,
    // and lists the complete progress output expected. The lines are compared as a whole, so an
    // extra or reordered line fails the row too.
    struct Case {
        std::string name;
        std::optional<common::Error> write;  // nullopt: the write succeeds
        bool supported;
        Hook hook;
        int elevated_exit;  // exit status of the elevated copy; -1: not expected to run
        std::vector<std::string> lines;
    };
    const std::string denied_text = denied.Message();
    // Rows go down the ladder rung by rung: the write works, it fails for another reason,
    // elevation is not supported, the hook accepts, and last the elevated copy runs. Exit status
    // 126 is what pkexec returns when the user dismisses the authentication dialog, so it reads as
    // a refusal and not as a broken command.
    std::vector<Case> cases = {
        {"writable", std::nullopt, true, Hook::Unset, -1, {}},
        {"other failure", broken, true, Hook::True, -1,
         {"Warning: could not update hosts file (" + broken.Message() + ") — continuing without it."}},
        {"permission without elevation", denied, false, Hook::True, -1,
         {"Warning: could not update hosts file (" + denied_text +
          ") — continuing without it. Sites will only resolve once you add the entries yourself or re-run with "
          "elevated/admin privileges."}},
        {"hook takes over", denied, true, Hook::True, -1,
         {"Hosts file needs administrator rights — sent a notification; click it to approve. Sites won't resolve "
          "until then."}},
        {"hook declines, elevation works", denied, true, Hook::False, 0,
         {"Hosts file needs administrator rights — asking for permission...", "Hosts file updated."}},
        {"no hook, elevation works", denied, true, Hook::Unset, 0,
         {"Hosts file needs administrator rights — asking for permission...", "Hosts file updated."}},
        {"declined", denied, true, Hook::Unset, 126,
         {"Hosts file needs administrator rights — asking for permission...",
          "Permission declined — continuing without updating the hosts file. Sites won't resolve until their entries "
          "are added."}},
        {"elevated copy fails", denied, true, Hook::False, 1,
         {"Hosts file needs administrator rights — asking for permission...",
          "Warning: could not update hosts file even with elevation (elevated command failed: exit status 1\n"
          "no luck) — continuing without it."}},
    };
    const std::string before = ManifestText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> hook_calls;
        // Fresh for each row, so a call left from an earlier row cannot satisfy or spoil the
        // checks below.
        std::vector<std::vector<std::string>> elevated;
        Platform platform;
        platform.write_hosts = [&](const manifest::Manifest&) -> common::Status {
            // Only the outcome is faked; the ladder sees the same Status a real writer would
            // return, and no hosts file is touched.
            if (c.write) return common::Fail(*c.write);
            return {};
        };
        platform.elevation_supported = [&] { return c.supported; };
        platform.elevation.executable = "/opt/tamberlode/tamberlode";
        platform.elevation.runner = [&](const std::vector<std::string>& argv) -> common::Result<common::RunResult> {
            elevated.push_back(argv);
            common::RunResult result;
            // For the row with status 1 the expected warning holds "exit status 1", a line break
            // and "no luck". The output given here ends in a newline that the warning must not
            // contain, so the row also pins down the trimming.
            result.exit_code = c.elevated_exit;
            result.output = "no luck\n";
            return result;
        };
        SetPlatform(platform);
        // Cleared before the choice below, because otherwise an Unset row would inherit the hook
        // of the row before it.
        HostsApprovalHook = nullptr;
        if (c.hook != Hook::Unset) {
            HostsApprovalHook = [&](const std::string& path) {
                hook_calls.push_back(path);
                return c.hook == Hook::True;
            };
        }
        std::vector<std::string> lines;
        SyncHosts(manifest_, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, c.lines);
        // The hook may be asked only for a permission error, on a system that supports elevation,
        // and when one is set. "other failure" and "permission without elevation" both have a
        // willing hook, yet must record no call.
        bool hook_expected = c.write && common::IsPermission(*c.write) && c.supported && c.hook != Hook::Unset;
        EXPECT_EQ(hook_calls, hook_expected ? std::vector<std::string>{manifest_path_} : std::vector<std::string>{});
        // A row with -1 proves that the runner was never reached; this includes "hook takes over",
        // where the accepted notification replaces the direct prompt.
        if (c.elevated_exit < 0) {
            EXPECT_TRUE(elevated.empty());
        } else {
            ASSERT_EQ(elevated.size(), 1u);
            // The whole command line is fixed, since the elevated copy depends on it: pkexec by
            // absolute path, this program, the internal subcommand, and the manifest path that
            // tells it which entries to write.
            EXPECT_EQ(elevated[0], (std::vector<std::string>{"/usr/bin/pkexec", "/opt/tamberlode/tamberlode",
                                                             "__hosts-sync", manifest_path_}));
        }
        // Hosts handling must leave the manifest file byte for byte as it was, whichever rung
        // ended the row.
        EXPECT_EQ(ManifestText(), before);
    }
}

TEST_F(FixupsTest, HostsStepLinesAndSkipping) {
    Platform platform;
    // Only the path is redirected here, so unlike in the ladder above the built-in writer does the
    // work.
    platform.hosts_file = home_ / "hosts";
    SetPlatform(platform);
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    syncHosts(manifest_, true, collect);
    EXPECT_EQ(lines, std::vector<std::string>{"Skipping hosts file (skip-hosts)"});
    // The skip line alone would not prove the skip; the missing file shows that the writer did not
    // run.
    EXPECT_FALSE(common::Exists(home_ / "hosts"));
    lines.clear();
    syncHosts(manifest_, false, collect);
    EXPECT_EQ(lines, std::vector<std::string>{"Syncing hosts file..."});
    // A search rather than a full comparison, because the test cares about the project's entry and
    // not about what else the writer puts around it.
    EXPECT_NE(common::ReadFile(home_ / "hosts").value_or("").find("127.0.0.1 shop.test"), std::string::npos);
}

// A hosts file the user may not write, for real: the ladder runs as nobody.
TEST_F(FixupsTest, RealPermissionFailureWithoutElevation) {
    std::string hosts = home_ / "etc/hosts";
    WriteFile(hosts, "127.0.0.1 localhost\n");
    // Nobody must be able to pass through the temporary folder. Without search permission on it
    // the attempt would fail on the way to the hosts file and not on writing that file, which is
    // the case meant here.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    Platform platform;
    platform.hosts_file = hosts;
    platform.elevation_supported = [] { return false; };
    SetPlatform(platform);
    // The checks are folded into an exit-style number, 0 for a match and 1 otherwise, and the
    // expectation on it is made after the call returns.
    int outcome = common::testing::RunAsNobody([&] {
        std::vector<std::string> lines;
        SyncHosts(manifest_, [&](std::string_view line) { lines.emplace_back(line); });
        return lines.size() == 1 && lines[0].starts_with("Warning: could not update hosts file (writing hosts file " +
                                                         hosts) &&
                       lines[0].ends_with("Sites will only resolve once you add the entries yourself or re-run with "
                                          "elevated/admin privileges.")
                   ? 0
                   : 1;
    });
    EXPECT_EQ(outcome, 0);
    // A refused write must not have truncated or partly rewritten the file.
    EXPECT_EQ(common::ReadFile(hosts).value_or(""), "127.0.0.1 localhost\n");
}

// Its SetUp replaces the base one without calling it, so manifest_ stays default-constructed until
// a test calls Load. Installed versions are just empty folders under php_root_: 8.3 and 8.4 exist,
// and 8.1, used by the projects below, does not.
class HealTest : public FixupsTest {
protected:
    void SetUp() override {
        common::testing::MakeFolder(php_root_ + "/8.3");
        common::testing::MakeFolder(php_root_ + "/8.4");
    }
    std::vector<std::string> Heal() {
        std::vector<std::string> lines;
        // Healing edits manifest_ in place, so a second call in the same test starts from the
        // already healed state.
        EXPECT_TRUE(healPHPVersions(manifest_, [&](std::string_view line) { lines.emplace_back(line); }));
        return lines;
    }
    // Writes the text first and then loads it from that path, so the file and the copy in memory
    // agree when healing begins.
    void Load(std::string_view text) {
        WriteFile(manifest_path_, text);
        auto loaded = manifest::Load(manifest_path_);
        ASSERT_TRUE(loaded) << loaded.error().Message();
        manifest_ = *loaded;
    }

    std::string php_root_ = home_ / "php";
    ScopedEnv php_env_{"TAMBERLODE_PHP_ROOT", php_root_};
};

TEST_F(HealTest, ProjectsOnAVanishedVersionMoveWithTheirWorkerCount) {
    Load(R"yaml(projects:
  alpha:
    root: www/alpha
    host: alpha.test
    php: "8.1"
  beta:
    root: www/beta
    host: beta.test
    php: "8.1"
  gamma:
    root: www/gamma
    host: gamma.test
    php: "8.3"
php:
  "8.1":
    workers: 8
)yaml");
    // Both projects on 8.1 go to 8.4, the higher of the two installed versions. gamma sits on 8.3,
    // which is installed, and so gets neither a line nor a move, although 8.4 is newer.
    EXPECT_EQ(Heal(), (std::vector<std::string>{"PHP 8.1 is no longer installed — switching alpha to PHP 8.4.",
                                                "PHP 8.1 is no longer installed — switching beta to PHP 8.4."}));
    auto saved = manifest::Load(manifest_path_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->projects.at("alpha").php, "8.4");
    EXPECT_EQ(saved->projects.at("beta").php, "8.4");
    EXPECT_EQ(saved->projects.at("gamma").php, "8.3");
    EXPECT_FALSE(saved->php.contains("8.1"));
    // The count of 8 belonged to 8.1 and has to follow the projects; the entry under the old
    // version is gone, as the line above checks.
    EXPECT_EQ(saved->php.at("8.4").workers, 8);
    EXPECT_TRUE(Heal().empty());  // nothing left to heal, nothing written
}

TEST_F(HealTest, AnExistingCountOfTheReplacementWins) {
    Load(R"yaml(projects:
  alpha:
    root: www/alpha
    host: alpha.test
    php: "8.1"
php:
  "8.1":
    workers: 8
  "8.4":
    workers: 3
)yaml");
    Heal();
    auto saved = manifest::Load(manifest_path_);
    ASSERT_TRUE(saved);
    // One entry remains: the 8 of the vanished version is dropped and does not overwrite the 3
    // already set for 8.4.
    EXPECT_EQ(saved->php.size(), 1u);
    EXPECT_EQ(saved->php.at("8.4").workers, 3);
}

TEST_F(HealTest, AFailedSaveIsAWarningAndTheSwitchHoldsInMemory) {
    Load(R"yaml(projects:
  alpha:
    root: www/alpha
    host: alpha.test
    php: "8.1"
)yaml");
    std::string text = ManifestText();
    // The manifest lock cannot be taken where a file stands for the runtime folder.
    WriteFile(paths::Runtime(manifest_path_), "not a folder");
    auto lines = Heal();
    // The first line announces the switch and the second reports the failed save. Heal itself
    // still expects success, which is what keeps a failed save from ending the sync.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("Warning: switched PHP version(s) for this session, but could not save the "
                                     "manifest ("))
        << lines[1];
    EXPECT_EQ(manifest_.projects.at("alpha").php, "8.4");
    // Memory and disk now differ on purpose: the session runs on 8.4 while the file still says
    // 8.1.
    EXPECT_EQ(ManifestText(), text);
}

TEST_F(FixupsTest, ServiceNamesAreCheckedBeforeTheyBecomePaths) {
    // The names try path climbing, a missing version, a trailing newline, four version parts, an
    // empty part and an unknown prefix. Each must be refused by the check itself and by all three
    // actions built on it, with the name quoted in the error.
    for (std::string name : {"../caddy", "php-../../x", "php-", "php-8.4/../x", "caddy\n", "", "php-8.4.1.2", "tunnel-x",
                             "php-8..4"}) {
        EXPECT_FALSE(IsServiceName(name)) << name;
        EXPECT_FALSE(ServiceRunning(manifest_, name));
        auto stopped = StopService(manifest_, name);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().Message(), "unknown service " + common::Quote(name));
        auto started = StartService(manifest_, name, {});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().Message(), "unknown service " + common::Quote(name));
    }
    for (std::string name : {"caddy", "mariadb", "mailpit", "redis", "php-8.4", "php-8", "php-8.4.2"}) {
        EXPECT_TRUE(IsServiceName(name)) << name;
    }
    // No lock file exists after all the refused calls, which shows that a bad name is turned away
    // before the sync lock is taken.
    EXPECT_FALSE(common::Exists(paths::Runtime(manifest_path_) + "/sync.lock"));
}

TEST_F(FixupsTest, StartingWhatIsNotThere) {
    // Both roots and PATH point at folders that do not exist, so a Mailpit or Redis installed on
    // the machine running the tests cannot be found and change the outcome.
    ScopedEnv mailpit("TAMBERLODE_MAILPIT_ROOT", home_ / "no-mailpit");
    ScopedEnv redis("TAMBERLODE_REDIS_ROOT", home_ / "no-redis");
    ScopedEnv path("PATH", home_ / "no-programs");
    auto started = StartService(manifest_, "mailpit", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "Mailpit isn't installed");
    started = StartService(manifest_, "redis", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "Redis isn't installed");
    // The loaded manifest has one project, on 8.2, so 7.4 is a well-formed name with no pool to
    // start. The error speaks of use by projects and not of installation.
    started = StartService(manifest_, "php-7.4", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "PHP 7.4 isn't used by any project, so there's nothing to start");
    // An error message could still leave a process behind, so the process list is searched for the
    // temporary home's path.
    EXPECT_TRUE(common::testing::ProcessesMentioning(home_.path()).empty());
}

// The runner that Store builds captures this, so every copy of the Platform records into elevated_
// and answers with elevated_exit_ as it stands at the time of the call. Set the exit status before
// calling Trust.
class TrustTest : public FixupsTest {
protected:
    // A store of stand-ins: an anchors folder, a command that succeeds, and
    // an empty bundle to verify against (so nothing is trusted yet).
    Platform Store(const std::string& anchors) {
        WriteFile(home_ / "empty-bundle.pem", "");
        Platform platform;
        platform.trust_store.anchors_folder = anchors;
        platform.trust_store.update_command = {"/bin/true"};
        platform.trust_store.refresh_command = {"/bin/true"};
        platform.trust_store.verify_file = home_ / "empty-bundle.pem";
        platform.elevation.executable = "/opt/tamberlode/tamberlode";
        platform.elevation.runner = [this](const std::vector<std::string>& argv) -> common::Result<common::RunResult> {
            elevated_.push_back(argv);
            common::RunResult result;
            result.exit_code = elevated_exit_;
            return result;
        };
        return platform;
    }

    std::vector<std::vector<std::string>> elevated_;
    int elevated_exit_ = 0;
};

TEST_F(TrustTest, InstallsIntoTheStoreOrReportsWhyNot) {
    SetPlatform(Store(home_ / "anchors"));
    ASSERT_TRUE(Trust(manifest_));
    auto anchors = common::RunProcess({.argv = {"ls", home_ / "anchors"}});
    // The certificate's file name is left open; only its .crt ending matters here.
    EXPECT_NE(anchors->output.find(".crt"), std::string::npos);
    EXPECT_TRUE(elevated_.empty());

    // As root no elevation is possible: a refusing store is the error.
    WriteFile(home_ / "not-a-folder", "");
    auto platform = Store(home_ / "not-a-folder/anchors");
    // Elevation counts as possible only for a non-root user, so under root the ladder has no
    // further rung and must return the store's own error.
    platform.elevation_supported = [] { return ::geteuid() != 0; };
    SetPlatform(platform);
    auto trusted = Trust(manifest_);
    ASSERT_FALSE(trusted);
    EXPECT_TRUE(trusted.error().Message().starts_with("installing CA into OS trust store: creating " + home_ /
                                                      "not-a-folder/anchors"))
        << trusted.error().Message();
    EXPECT_TRUE(elevated_.empty());
}

// A store this user may not write, for real, with the elevated copy standing in.
TEST_F(TrustTest, PermissionFailureGoesThroughElevation) {
    // The CA is made up front, while the files can still be written, so that Trust as nobody finds
    // one and fails only at the store.
    ASSERT_TRUE(certs::EnsureCA(paths::SSL(manifest_path_)));
    common::testing::MakeFolder(home_ / "anchors");
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    // User and group 65534 are nobody's, which lets the lowered process use the CA files. The
    // anchors folder is left with its present owner, and that is what makes the write to it fail.
    ASSERT_EQ(common::RunProcess({.argv = {"chown", "-R", "65534:65534", paths::SSL(manifest_path_)}})->exit_code, 0);
    std::string certificate = certs::CAPaths(paths::SSL(manifest_path_)).certificate;
    struct Case {
        int exit;
        std::string error;  // "" success; else the start of the message
    } cases[] = {
        {0, ""},
        {126, "installing CA into OS trust store: permission declined"},
        {1, "installing CA into OS trust store (even with elevation): elevated command failed: exit status 1"},
    };
    for (const auto& c : cases) {
        elevated_exit_ = c.exit;
        auto platform = Store(home_ / "anchors");
        platform.elevation_supported = [] { return true; };
        SetPlatform(platform);
        // Trust runs as nobody and each check has its own number: 2 for the wrong elevated
        // command, 3 for a failure where success was due, 4 for a wrong message, 5 for a refusal
        // that is not ErrDeclined. elevated_ is not cleared between cases, so the size check of 1
        // relies on calls recorded in here not carrying over to the next case.
        int outcome = common::testing::RunAsNobody([&] {
            auto trusted = Trust(manifest_);
            if (elevated_.size() != 1 ||
                elevated_[0] != std::vector<std::string>{"/usr/bin/pkexec", "/opt/tamberlode/tamberlode", "__trust-ca",
                                                         "install", certificate}) {
                return 2;
            }
            if (c.error.empty()) return trusted ? 0 : 3;
            if (trusted || !trusted.error().Message().starts_with(c.error)) return 4;
            // Callers tell a refusal by its error identity, so for status 126 matching text is not
            // enough.
            if (c.exit == 126 && !common::Is(trusted.error(), elevate::ErrDeclined)) return 5;
            return 0;
        });
        EXPECT_EQ(outcome, 0) << "elevated exit " << c.exit;
    }
}

TEST_F(FixupsTest, UntrustWithoutACASucceedsWithoutRunningAnything) {
    Platform platform;
    platform.trust_store.anchors_folder = home_ / "anchors";
    // Every command is set to fail and the runner reports a test failure, so success is possible
    // only if Untrust returns before using any of them.
    platform.trust_store.update_command = {"/bin/false"};
    platform.trust_store.refresh_command = {"/bin/false"};
    platform.elevation.runner = [](const std::vector<std::string>&) -> common::Result<common::RunResult> {
        ADD_FAILURE() << "elevation ran";
        return common::RunResult{};
    };
    SetPlatform(platform);
    EXPECT_TRUE(Untrust(manifest_));
}

TEST_F(FixupsTest, SiteLogsRotateOnlyAboveTenMebibytes) {
    std::string log = home_ / "php-errors.log";
    // Exactly 10 MiB, 10485760 bytes, must stay in place; the later log of 10485761 bytes must
    // move. Together they fix the limit as "greater than".
    WriteFile(log, std::string(10 * 1024 * 1024, 'x'));
    rotateSiteLog(log);
    EXPECT_TRUE(common::Exists(log));
    EXPECT_FALSE(common::Exists(log + ".1"));
    // An earlier rotated log is put in the way to show that rotation replaces it; the size check
    // below would see 5 bytes if "older" had survived.
    WriteFile(log + ".1", "older");
    WriteFile(log, std::string(10 * 1024 * 1024 + 1, 'y'));
    rotateSiteLog(log);
    EXPECT_FALSE(common::Exists(log));
    EXPECT_EQ(common::ReadFile(log + ".1").value_or("").size(), 10u * 1024 * 1024 + 1);
    rotateSiteLog(home_ / "missing.log");  // nothing to do, nothing reported
}

// Whatever state a site's log folder and PHP error log were left in, the
// sync's log step leaves the folder and a log PHP-FPM can open, rotated when
// it outgrew 10 MiB; a log in place with its folder is left alone.
TEST_F(FixupsTest, EverySiteGetsItsLogFolderAndAPrivateErrorLog) {
    const std::string folder = paths::SiteLogDir(manifest_path_, "shop");
    const std::string log = paths::SitePHPErrorLog(manifest_path_, "shop");
    const std::string big(10 * 1024 * 1024 + 1, 'x');
    // A want_mode of 0 is no real mode here but marks the symbolic link row, which gets its own
    // checks and skips the rest. Rows without a want_rotated demand that no .1 file appeared.
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string want_log;  // the log's text afterwards
        std::optional<std::string> want_rotated;
        mode_t want_mode;
    } cases[] = {
        {"no logs folder at all", [&] { std::filesystem::remove_all(home_ / "logs"); }, "", std::nullopt, 0600},
        {"folder without the log", [&] { common::testing::MakeFolder(folder); }, "", std::nullopt, 0600},
        {"a log in place keeps its text and mode",
         [&] {
             WriteFile(log, "PHP Warning: kept\n");
             ::chmod(log.c_str(), 0640);
         },
         "PHP Warning: kept\n", std::nullopt, 0640},
        {"a log of exactly 10 MiB stays", [&] { WriteFile(log, std::string(10 * 1024 * 1024, 'y')); },
         std::string(10 * 1024 * 1024, 'y'), std::nullopt, 0644},
        {"a log over 10 MiB moves aside for a new one", [&] { WriteFile(log, big); }, "", big, 0600},
        {"a link where the log belongs is never followed",
         [&] {
             common::testing::MakeFolder(folder);
             WriteFile(home_ / "elsewhere", "theirs");
             ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), log.c_str()), 0);
         },
         "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything an earlier row left, the link's target included, is removed before the row
        // arranges its own state; otherwise a kept .1 file would break the rows that expect none.
        std::filesystem::remove_all(home_ / "logs");
        std::filesystem::remove(home_ / "elsewhere");
        common::testing::MakeFolder(home_ / "logs");
        c.arrange();
        ASSERT_TRUE(ensureSiteLogs(manifest_));
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        if (c.want_mode == 0) {
            // The target outside the log folder must keep its text, and the lstat below confirms
            // that the link was neither replaced nor removed.
            EXPECT_EQ(common::ReadFile(home_ / "elsewhere").value_or(""), "theirs");
            struct stat link {};
            ASSERT_EQ(::lstat(log.c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode));
            continue;
        }
        // lstat, not stat, so a link in place of the log would be seen as a link and fail the
        // regular-file check.
        ASSERT_EQ(::lstat(log.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask keeps the permission bits together with setuid, setgid and sticky. New logs are
        // 0600, while one already there keeps its mode, such as 0640.
        EXPECT_EQ(info.st_mode & 07777, c.want_mode);
        EXPECT_EQ(common::ReadFile(log).value_or("<none>"), c.want_log);
        if (c.want_rotated) {
            EXPECT_EQ(common::ReadFile(log + ".1").value_or("<none>"), *c.want_rotated);
        } else {
            EXPECT_FALSE(common::Exists(log + ".1"));
        }
    }

    // A file where the site's log folder belongs ends the step with the cause.
    std::filesystem::remove_all(home_ / "logs");
    WriteFile(folder, "not a folder");
    auto failed = ensureSiteLogs(manifest_);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find(folder), std::string::npos) << failed.error().Message();
}

TEST_F(FixupsTest, AnOldMyIniInTheDataFolderGoesOnlyWhenItHoldsNothingOfTheUsers) {
    // Sections, blank lines and the keys datadir, plugin-dir and max_allowed_packet do not save a
    // file from removal. One other key, such as innodb_buffer_pool_size, or even a single comment
    // does.
    struct Case {
        std::string text;
        bool removed;
    } cases[] = {
        {"[mysqld]\ndatadir=/x\n\n[client]\nplugin-dir = /y\n", true},
        {"  [mysqld]  \n max_allowed_packet=64M\n", true},
        {"\n\n", true},
        {"[mysqld]\ndatadir=/x\ninnodb_buffer_pool_size=1G\n", false},
        {"[mysqld]\n# a comment\n", false},
    };
    for (const auto& c : cases) {
        WriteFile(home_ / "data/my.ini", c.text);
        removeUnusedMariaDBIni(home_ / "data");
        EXPECT_EQ(!common::Exists(home_ / "data/my.ini"), c.removed) << c.text;
    }
}

TEST_F(FixupsTest, WithoutProjectsTheNewestInstalledBranchGetsAPool) {
    ScopedEnv php("TAMBERLODE_PHP_ROOT", home_ / "php");
    common::testing::MakeFolder(home_ / "php/8.3.9");
    common::testing::MakeFolder(home_ / "php/8.4.1");
    WriteFile(manifest_path_, "projects: {}\n");
    auto empty = manifest::Load(manifest_path_);
    ASSERT_TRUE(empty);
    // The installed folder is 8.4.1 but the pool is named after its branch, 8.4, and 8.3 gets
    // none.
    EXPECT_EQ(activeVersions(*empty), generate::PoolVersions{"8.4"});
    // With a project, only the versions the projects use.
    EXPECT_EQ(activeVersions(manifest_), generate::PoolVersions{"8.2"});
}

}  // namespace
}  // namespace tamberlode::reconcile
