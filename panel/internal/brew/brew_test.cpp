/*
 * Drives the brew package against a shell script that stands in for brew inside a temporary
 * prefix, so no real Homebrew command runs. A test builds its world on disk first (the script,
 * formula files, kegs with their links, a mode for the script), then calls the package and
 * compares the returned values, the progress lines and the arguments the script recorded. The
 * fixed prefixes, the linker and the update limit are settings shared by the whole process: a test
 * that changes them has to put them back, and two such tests can't overlap in one process.
 */
#include "panel/internal/brew/brew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "panel/internal/proc/locations.hpp"

namespace tamberlode::brew {
namespace {

using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::TempFolder;
using common::testing::WriteFile;

// A stand-in for brew: records its arguments and environment next to its
// prefix, then behaves as the prefix's "mode" file says.
constexpr std::string_view kFakeBrew = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
printf '%s\n' "$*" >> "$here/calls"
env > "$here/env"
mode=$(cat "$here/mode" 2>/dev/null)
case "$mode" in
colour)
  printf '\033[34m==>\033[0m \033[1mDownloading php\033[0m   \r\n'
  printf '\033[0m  \033[1;32m \033[0m \r\n'
  printf '\n'
  printf 'Warning: plain line\n'
  printf 'last line without newline'
  ;;
error)
  echo '==> Installing php@8.4'
  printf '\033[31mError:\033[0m  no bottle available!  \n'
  echo 'Error: a second error'
  exit 1 ;;
plain)
  echo 'something went wrong'
  exit 3 ;;
long)
  echo before
  head -c 2000000 /dev/zero | tr '\0' x
  echo
  echo after
  head -c 3000000 /dev/zero
  exit 0 ;;
block)
  echo started
  : > "$here/said-started"
  exec sleep 100000 ;;
wait)
  echo waiting
  while [ ! -e "$here/release" ]; do sleep 0.05; done ;;
keg)
  mkdir -p "$here/Cellar/php@8.4/8.4.3/sbin"
  printf '#!/bin/sh\n' > "$here/Cellar/php@8.4/8.4.3/sbin/php-fpm"
  printf '{"source":{"tap":"tamberlode/php"}}' > "$here/Cellar/php@8.4/8.4.3/INSTALL_RECEIPT.json"
  echo '==> Pouring php@8.4' ;;
esac
exit 0
)sh";

// Member order matters: prefix and root are built from temp, and the environment overrides from
// those two, so temp has to come first. Destruction runs the other way, after the destructor's
// body has reset the shared settings.
struct Fixture {
    TempFolder temp;
    std::string prefix = temp / "prefix";
    std::string root = temp / "php";
    common::testing::ScopedEnv homebrewPrefix{"HOMEBREW_PREFIX", prefix};
    common::testing::ScopedEnv phpRoot{"TAMBERLODE_PHP_ROOT", root};
    // Set on purpose, so that RunHandlesBrewOutput can show the variable being dropped from the
    // environment brew receives.
    common::testing::ScopedEnv ask{"HOMEBREW_ASK", "1"};

    // An empty list of fixed prefixes leaves HOMEBREW_PREFIX as the place to find brew; otherwise
    // a Homebrew installed on the test machine could be picked up. The script isn't written here,
    // so a test can start without brew.
    Fixture() {
        proc::SetFixedHomebrewPrefixes(std::vector<std::string>{});
        SetLinker([] {});  // the real discovery would also touch other roots
        MakeFolder(root);
    }
    // Here nullopt brings back the built-in prefixes, which an empty list would not; the empty
    // function and the zero limit likewise restore the defaults.
    ~Fixture() {
        proc::SetFixedHomebrewPrefixes(std::nullopt);
        SetLinker({});
        SetUpdateTimeout({});
    }
    // The execute bit is needed, as findBrew passes over a brew file without it.
    void InstallBrew() { WriteFile(prefix + "/bin/brew", kFakeBrew, 0755); }
    // The script reads this file at every start, so the mode can change between commands. With no
    // mode file it prints nothing and exits with 0.
    void Mode(std::string_view mode) { WriteFile(prefix + "/mode", mode); }
    // One line per run of the script, its arguments joined by spaces. The file doesn't exist until
    // the first run, which reads as an empty string here.
    std::string Calls() { return common::ReadFile(prefix + "/calls").value_or(""); }
    // The tap tamberlode/php lives on disk as tamberlode/homebrew-php, following Homebrew's folder
    // naming.
    std::string Formula(std::string_view name) const {
        return prefix + "/Library/Taps/tamberlode/homebrew-php/Formula/" + std::string(name) + ".rb";
    }
    // A keg of formula at folder linked as the PHP root's version folder.
    void Keg(std::string_view formula, std::string_view folder, std::string_view version, std::string_view tap) {
        // The Cellar folder may carry a revision that the version folder lacks: folder "8.4.2_0"
        // goes with version "8.4.2".
        const std::string keg = prefix + "/Cellar/" + std::string(formula) + "/" + std::string(folder);
        WriteFile(keg + "/sbin/php-fpm", "#!/bin/sh\n", 0755);
        // With an empty tap no receipt is written, which gives a keg of unknown origin. The
        // doubled braces are fmt's escape for literal ones.
        if (!tap.empty()) WriteFile(keg + "/INSTALL_RECEIPT.json", fmt::format(R"({{"source":{{"tap":"{}"}}}})", tap));
        // The link is the php-fpm file inside the version folder, not the folder itself; following
        // it leads back to the keg.
        MakeLink(root + "/" + std::string(version) + "/sbin/php-fpm", keg + "/sbin/php-fpm");
    }
};

// Runs body with a Progress that gathers the lines. The lock is there because brew's output
// arrives on a reading thread, while other lines can come from the caller's. The command must have
// ended when body returns, as the result is then read without the lock.
std::vector<std::string> Collect(const std::function<void(const Progress&)>& body) {
    std::vector<std::string> lines;
    std::mutex mutex;
    body([&](std::string_view line) {
        std::lock_guard guard(mutex);
        // The view is valid only during the call, so the text is copied.
        lines.emplace_back(line);
    });
    return lines;
}

// The prefixes are tried in order: a holds a folder named brew, b a file that can't be executed,
// so c wins although d would do too. The repository is c/Homebrew because that has a Library
// folder; d has none and is its own repository.
TEST(BrewTest, FindBrewSkipsFoldersAndFilesWithoutExecuteBit) {
    TempFolder temp;
    MakeFolder(temp / "a/bin/brew");
    WriteFile(temp / "b/bin/brew", "#!/bin/sh\n", 0644);
    WriteFile(temp / "c/bin/brew", "#!/bin/sh\n", 0755);
    MakeFolder(temp / "c/Homebrew/Library");
    WriteFile(temp / "d/bin/brew", "#!/bin/sh\n", 0755);
    // Unset, so that a value from the developer's shell can't add a prefix to the list under test.
    common::testing::ScopedEnv prefix{"HOMEBREW_PREFIX", std::nullopt};
    proc::SetFixedHomebrewPrefixes(std::vector<std::string>{temp / "a", temp / "b", temp / "c", temp / "d"});
    Homebrew found = findBrew();
    EXPECT_EQ(found.brew, temp / "c/bin/brew");
    EXPECT_EQ(found.repository, temp / "c/Homebrew");
    proc::SetFixedHomebrewPrefixes(std::vector<std::string>{temp / "d"});
    EXPECT_EQ(findBrew().repository, temp / "d");
    proc::SetFixedHomebrewPrefixes(std::vector<std::string>{temp / "a", temp / "b"});
    EXPECT_TRUE(findBrew().brew.empty());
    // There is no Fixture in this test to restore the built-in prefixes.
    proc::SetFixedHomebrewPrefixes(std::nullopt);
}

// Without brew the commands fail with ErrNoBrew, but Update counts as success because it has
// nothing to do.
TEST(BrewTest, NoBrewAnywhere) {
    Fixture f;
    EXPECT_EQ(StatusJSON(GetStatus()), R"({"supported":true,"brew":false,"tapped":false})");
    EXPECT_TRUE(Is(Releases().error(), ErrNoBrew));
    EXPECT_TRUE(Is(Tap({}).error(), ErrNoBrew));
    EXPECT_TRUE(Is(InstallPHP("8.4", {}).error(), ErrNoBrew));
    EXPECT_TRUE(Is(UninstallPHP("8.4", {}).error(), ErrNoBrew));
    EXPECT_TRUE(Update().has_value());
}

TEST(BrewTest, TapStates) {
    Fixture f;
    f.InstallBrew();
    EXPECT_TRUE(Is(Releases().error(), ErrNotTapped));
    EXPECT_EQ(Releases().error().Message(), "the tamberlode/php tap isn't added yet");
    EXPECT_TRUE(Update().has_value());
    EXPECT_EQ(f.Calls(), "");  // no tap folder: update runs nothing
    MakeFolder(f.prefix + "/Library/Taps/tamberlode/homebrew-php");
    // A tap folder without its Formula folder is a state of its own: not tapped for GetStatus, yet
    // Releases reports a read error rather than ErrNotTapped.
    EXPECT_FALSE(GetStatus().Tapped);
    auto missing = Releases();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("reading the tamberlode/php tap: ")) << missing.error().Message();
    MakeFolder(f.prefix + "/Library/Taps/tamberlode/homebrew-php/Formula");
    EXPECT_TRUE(GetStatus().Tapped);
}

TEST(BrewTest, SplitRevision) {
    struct Case {
        std::string folder, version;
        int revision;
    };
    // The version ends at the first underscore, and what follows counts only if it is one whole
    // number that fits an int. So "8.4.2_1_2" gives 8.4.2 with revision 0, and so does the
    // twenty-digit suffix.
    for (const Case& c : std::vector<Case>{{"8.4.2_1", "8.4.2", 1},
                                           {"8.4.2", "8.4.2", 0},
                                           {"8.4.2_x", "8.4.2", 0},
                                           {"8.4.2_99999999999999999999", "8.4.2", 0},
                                           {"8.4.2_1_2", "8.4.2", 0}}) {
        auto [version, revision] = splitRevision(c.folder);
        EXPECT_EQ(version, c.version) << c.folder;
        EXPECT_EQ(revision, c.revision) << c.folder;
    }
}

TEST(BrewTest, ReleasesJoinTapAndKegs) {
    Fixture f;
    f.InstallBrew();
    // The unversioned formula sits on 8.5, which a versioned one also has.
    WriteFile(f.Formula("php"), "class Php < Formula\n  url \"https://x/php-8.5.1.tar.xz\"\nend\n");
    // The versioned formula wins the branch: the row shows 8.5.0RC1, not the 8.5.1 of php. Branch
    // 8.6 lies above php's 8.5 and is the one expected as dev.
    WriteFile(f.Formula("php@8.5"), "class PhpAT85 < Formula\n  url \"https://x/php-8.5.0RC1.tar.xz\"\n");
    WriteFile(f.Formula("php@8.6"), "  version \"8.6.0\"\n  deprecate! date: \"2030\"\n");
    // The version inside the bottle block must be ignored, giving 8.4.2 and not 9.9.9. Revision 1
    // against the keg's 0 is what makes this row a rebuild at an equal version.
    WriteFile(f.Formula("php@8.4"), "  bottle do\n    version \"9.9.9\"\n  end\n  version \"8.4.2\"\n  revision 1\n");
    WriteFile(f.Formula("php@8.3"), "  version \"8.3.9\"\n  disable! date: \"2030\"\n");
    WriteFile(f.Formula("php@8.2"), "  version \"8.2.30\"\n");
    WriteFile(f.Formula("php@8.1"), "  url \"https://x/php-8.1.0.zip\"\n");  // no version: left out
    WriteFile(f.Formula("php@8.0"), "  version \"8.0.30\"\n");
    WriteFile(f.Formula("phpunit"), "  version \"1.0\"\n");
    f.Keg("php@8.4", "8.4.2_0", "8.4.2", "tamberlode/php");       // rebuild
    f.Keg("php", "8.3.1", "8.3.1", "tamberlode/php");             // leftover
    f.Keg("php@8.2", "8.2.31", "8.2.31", "homebrew/core");        // external (core)
    f.Keg("php@8.0", "8.0.29", "8.0.29", "tamberlode/php");       // outdated
    f.Keg("php@7.4", "7.4.33_2", "7.4.33", "");                   // no formula
    MakeFolder(f.root + "/8.1.5");                                // not a keg

    auto releases = Releases();
    ASSERT_TRUE(releases) << releases.error().Message();
    EXPECT_EQ(ReleasesJSON(*releases),
              R"([{"branch":"8.6","version":"8.6.0","formula":"tamberlode/php/php@8.6","installed":"","outdated":false,"dev":true,"deprecated":true},)"
              R"({"branch":"8.5","version":"8.5.0RC1","formula":"tamberlode/php/php@8.5","installed":"","outdated":false},)"
              R"({"branch":"8.4","version":"8.4.2","formula":"tamberlode/php/php@8.4","installed":"8.4.2","provider":"tamberlode/php/php@8.4","outdated":true,"rebuild":true},)"
              R"({"branch":"8.3","version":"8.3.9","formula":"tamberlode/php/php@8.3","installed":"8.3.1","provider":"tamberlode/php/php","outdated":true,"leftover":true,"deprecated":true},)"
              R"({"branch":"8.2","version":"8.2.30","formula":"tamberlode/php/php@8.2","installed":"8.2.31","provider":"php@8.2","outdated":false,"external":true},)"
              R"({"branch":"8.0","version":"8.0.30","formula":"tamberlode/php/php@8.0","installed":"8.0.29","provider":"tamberlode/php/php@8.0","outdated":true},)"
              R"({"branch":"7.4","version":"","formula":"","installed":"7.4.33","provider":"php@7.4","outdated":false,"external":true}])");
    EXPECT_EQ(InstalledPHP("8.4"), "8.4.2");
    EXPECT_EQ(InstalledPHP("8.1"), "");

    // Installing picks the command the row calls for.
    std::vector<std::string> lines = Collect([](const Progress& p) { EXPECT_EQ(InstallPHP("8.3", p).value_or(""), "8.3.1"); });
    // The script has no mode here and changes no keg, so the install above still reports the
    // linked 8.3.1. The size is checked before lines are indexed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "PHP 8.3 came from Homebrew's `php` formula, which has moved on to a newer PHP. Installing PHP 8.3 on its own.");
    EXPECT_EQ(lines[1], "$ brew install tamberlode/php/php@8.3");
    auto refused = UninstallPHP("8.3", {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("`brew cleanup` deletes it"), std::string::npos);
    EXPECT_EQ(UninstallPHP("8.5", {}).error().Message(), "PHP 8.5 isn't installed with Homebrew");
    EXPECT_EQ(InstallPHP("9.9", {}).error().Message(), "the tamberlode/php tap doesn't offer PHP 9.9");
    // The script leaves the keg in place, so the install of 8.2 that follows still finds it. That
    // one runs an upgrade although 8.2.31 is ahead of the tap's 8.2.30, since an external keg is
    // left to its own provider.
    ASSERT_TRUE(UninstallPHP("8.2", {}));
    (void)InstallPHP("8.2", {});  // external: upgrade of its provider
    (void)InstallPHP("8.0", {});
    // The refused calls for 8.3, 8.5 and 9.9 leave no entry, which shows they were turned down
    // before brew was started.
    EXPECT_EQ(f.Calls(),
              "install tamberlode/php/php@8.3\nuninstall php@8.2\nupgrade php@8.2\nupgrade tamberlode/php/php@8.0\n");
}

TEST(BrewTest, InstallLinksTheNewKegAndReportsItsVersion) {
    Fixture f;
    f.InstallBrew();
    f.Mode("keg");
    WriteFile(f.Formula("php@8.4"), "  version \"8.4.3\"\n");
    // Plays the part of discovery: it runs after brew has poured the keg and makes the link by
    // which the version is found. It holds f by reference, which is fine because the fixture's
    // destructor replaces it.
    SetLinker([&] {
        MakeLink(f.root + "/8.4.3/sbin/php-fpm", f.prefix + "/Cellar/php@8.4/8.4.3/sbin/php-fpm");
    });
    auto lines = Collect([](const Progress& p) {
        auto installed = InstallPHP("8.4", p);
        ASSERT_TRUE(installed) << installed.error().Message();
        EXPECT_EQ(*installed, "8.4.3");
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"$ brew install tamberlode/php/php@8.4", "==> Pouring php@8.4"}));
    // The linked keg now matches the formula, so no command line appears, just the notice.
    lines = Collect([](const Progress& p) { EXPECT_EQ(InstallPHP("8.4", p).value_or(""), "8.4.3"); });
    EXPECT_EQ(lines, (std::vector<std::string>{"PHP 8.4 is already up to date (8.4.3)."}));

    SetLinker([] {});
    // Removes the link and its folder but not the keg in the Cellar. Brew then succeeds again, and
    // with a linker that does nothing the missing php-fpm has to surface as an error.
    std::filesystem::remove_all(f.root + "/8.4.3");
    EXPECT_EQ(InstallPHP("8.4", {}).error().Message(), "Homebrew finished, but Tamberlode can't find PHP 8.4's php-fpm");
}

TEST(BrewTest, RunHandlesBrewOutput) {
    Fixture f;
    f.InstallBrew();
    struct Case {
        std::string mode;
        std::chrono::milliseconds limit;
        std::vector<std::string> lines;
        std::string error;  // empty: success
    };
    // In "colour" the escape codes, trailing blanks and empty lines go, and an unfinished last
    // line still arrives. In "error" the first Error line supplies the message, trimmed; "plain"
    // has none, so the exit status does. "long" succeeds because the script itself exits with 0.
    const std::vector<Case> cases = {
        {"colour", {}, {"$ brew install x", "==> Downloading php", "Warning: plain line", "last line without newline"}, ""},
        {"error", {}, {"$ brew install x", "==> Installing php@8.4", "Error:  no bottle available!", "Error: a second error"},
         "brew install failed: no bottle available!"},
        {"plain", {}, {"$ brew install x", "something went wrong"}, "brew install failed: exit status 3"},
        // A line over 1 MiB ends the delivery; the rest is drained.
        {"long", {}, {"$ brew install x", "before"}, ""},
        // Killed at its limit; what it printed before is delivered.
        {"block", std::chrono::milliseconds(1000), {"$ brew install x", "started"}, "brew install failed: signal: 9"},
    };
    const std::string brewPath = f.prefix + "/bin/brew";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        f.Mode(c.mode);
        common::Status status;
        auto lines = Collect([&](const Progress& p) { status = run(brewPath, {"install", "x"}, p, c.limit); });
        if (c.mode == "block" && !common::Exists(f.prefix + "/said-started")) {
            // A starved machine can reach the limit before the stand-in has
            // said anything: then nothing of it can be delivered, or its line
            // is all there is.
            std::vector<std::string> said_nothing(c.lines.begin(), c.lines.end() - 1);
            EXPECT_TRUE(lines == said_nothing || lines == c.lines) << common::Join(lines, "\n");
        } else {
            EXPECT_EQ(lines, c.lines);
        }
        if (c.error.empty()) {
            EXPECT_TRUE(status) << status.error().Message();
        } else {
            ASSERT_FALSE(status);
            EXPECT_TRUE(status.error().Message().starts_with(c.error)) << status.error().Message();
        }
    }
    // The environment: HOMEBREW_ASK dropped, the non-interactive settings added.
    const std::string env = common::ReadFile(f.prefix + "/env").value_or("");
    // The script rewrites this file at every run, so it shows the last case. HOMEBREW_NO_ASK
    // doesn't contain the text searched for.
    EXPECT_EQ(env.find("HOMEBREW_ASK="), std::string::npos);
    for (const char* entry : {"HOMEBREW_NO_ASK=1\n", "NONINTERACTIVE=1\n", "HOMEBREW_NO_ENV_HINTS=1\n", "HOMEBREW_NO_COLOR=1\n"}) {
        EXPECT_NE(env.find(entry), std::string::npos) << entry;
    }
    // A program that can't be started gets the prefix "running brew: ", unlike one that ran and
    // failed.
    EXPECT_EQ(run(f.temp / "missing", {"tap"}, {}).error().Message().rfind("running brew: ", 0), 0u);
}

TEST(BrewTest, OneCommandAtATime) {
    Fixture f;
    f.InstallBrew();
    MakeFolder(f.prefix + "/Library/Taps/tamberlode/homebrew-php/Formula");
    f.Mode("wait");
    // Atomic because the progress callback sets it on another thread; first needs no such care, as
    // it is read after the join.
    std::atomic<bool> started{false};
    common::Status first;
    std::thread tapper([&] { first = Tap([&](std::string_view line) { if (line == "waiting") started = true; }); });
    ASSERT_TRUE(common::testing::WaitFor([&] { return started.load(); }));
    // The tap is empty and nothing is installed, so ErrBusy here also shows that the running
    // command is checked for before the branch is looked up.
    EXPECT_TRUE(Is(InstallPHP("8.4", {}).error(), ErrBusy));
    EXPECT_TRUE(Is(UninstallPHP("8.4", {}).error(), ErrBusy));
    EXPECT_TRUE(Is(Tap({}).error(), ErrBusy));
    EXPECT_TRUE(Update().has_value());
    // Ends the script's waiting loop, and with it the tap command that kept the others out.
    WriteFile(f.prefix + "/release", "");
    tapper.join();
    EXPECT_TRUE(first);
    EXPECT_EQ(f.Calls(), "tap tamberlode/php\n");  // the update ran nothing

    // An update that outlives its limit is killed; a stop request does not end it early.
    f.Mode("block");
    SetUpdateTimeout(std::chrono::milliseconds(400));
    std::stop_source caller;
    // Stopped before Update even starts, the strictest case: the command must still last the full
    // 400 ms, which the elapsed time below confirms.
    caller.request_stop();
    const auto start = std::chrono::steady_clock::now();
    auto updated = Update(caller.get_token());
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().Message().starts_with("brew update failed: ")) << updated.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_NE(f.Calls().find("update --quiet\n"), std::string::npos);
}

}  // namespace
}  // namespace tamberlode::brew
