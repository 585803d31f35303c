/*
 * Checks the home package against real files in a temporary folder, real shells, git and busybox.
 * Each test builds its own Layout or ResolveInputs, calls Resolve, Prepare or LinkApplets, and
 * then looks at the disk or at a shell's output. Several tests call the same function twice,
 * changing files in between, to show what a later start restores and what it leaves alone. The
 * machine must have bash, zsh and busybox under /usr/bin as well as git, and the ownership cases
 * need the right to give files away.
 */
#include "home/home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "config/config.hpp"

namespace quilloven::home {
namespace {

namespace path = common::path;
using common::testing::WriteFile;

// GoogleTest builds a new fixture object for each test, so no files or paths are shared between
// tests.
class HomeTest : public ::testing::Test {
protected:
    // Only builds the path; nothing is created, so it also serves for files that are expected to
    // be absent.
    std::string In(std::string_view name) const { return folder_ / name; }

    // An unreadable file yields "<missing>", so a comparison fails with a readable text instead of
    // stopping the test.
    static std::string Read(const std::string& file) { return common::ReadFile(file).value_or("<missing>"); }

    static mode_t ModeOf(const std::string& file) {
        // Zeroed first, so a failed stat gives mode 0, which matches neither of the modes expected
        // below.
        struct stat info{};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }

    // Runs a shell command line with exactly the given environment.
    static common::RunResult Shell(const std::vector<std::string>& argv, const common::Environment& environment,
                                   const std::string& folder = "") {
        auto result = common::RunProcess(
            {.argv = argv, .environment = environment, .working_folder = folder, .merge_output = true});
        // A program that cannot be started is recorded as a failure, and the caller goes on with
        // an empty result instead of reading a missing one.
        EXPECT_TRUE(result);
        return result ? *result : common::RunResult{};
    }

    common::testing::TempFolder folder_;
    // Initialised from folder_, so it must stay declared after it: members are built in the order
    // of declaration.
    const std::string root_ = folder_.path();
};

TEST_F(HomeTest, LayoutPaths) {
    // root, config and addons share no prefix, so a path joined to the wrong folder shows up. None
    // of them needs to exist, because only text is joined.
    Layout layout{.root = "/r", .bin = "/r/bin", .config = "/c", .addons = "/a"};
    EXPECT_EQ(layout.Settings(), "/c/settings.json");
    EXPECT_EQ(layout.InitDir(), "/c/.init");
    EXPECT_EQ(layout.InitBin(), "/c/.init/bin");
    EXPECT_EQ(layout.UserBin(), "/c/bin");
    EXPECT_EQ(layout.ProfileD(), "/c/profile.d");
    EXPECT_EQ(layout.HistoryDir(), "/c/history");
    EXPECT_EQ(layout.FontsDir(), "/c/fonts");
    EXPECT_EQ(layout.WebViewDir(), "/c/.webview");
    EXPECT_EQ(layout.Busybox(), "/r/bin/busybox");
}

TEST_F(HomeTest, Resolve) {
    const std::string user_home = In("home");
    const std::string data = In("home/.local/share/quilloven");
    // An executable reached through a link counts where the link points.
    WriteFile(In("real/quilloven"), "");
    // Resolve follows this link to real/quilloven, which is why the table expects the root "real"
    // and not the folder holding the link.
    ASSERT_EQ(::symlink(In("real/quilloven").c_str(), In("linked").c_str()), 0);
    // A root whose config folder cannot be created.
    WriteFile(In("blocked/config"), "a file, not a folder");
    // Portable copies in shared folders: a config folder that is not this
    // user's alone is not used.
    auto shared = [&](const std::string& name, mode_t mode, uid_t owner) {
        common::testing::MakeFolder(In(name + "/config"));
        // Set after creation because the umask could take bits away: 0775 under umask 022 would
        // end up as 0755, and the case would test nothing.
        EXPECT_EQ(::chmod(In(name + "/config").c_str(), mode), 0);
        // A group of -1 leaves the group alone. Giving a folder to another user needs privileges,
        // which an ordinary user does not have on Linux.
        EXPECT_EQ(::chown(In(name + "/config").c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    const uid_t me = ::geteuid();
    // Any id but our own will do: 65534, or 65533 when the test itself runs as 65534.
    const uid_t someone_else = me == 65534 ? 65533 : 65534;
    shared("foreign", 0755, someone_else);
    shared("group-writable", 0775, me);
    shared("world-writable", 0777, me);
    // Sticky stops others from deleting files here, but they can still add their own, so this
    // folder has to be refused as well.
    shared("sticky", 01777, me);
    shared("private", 0700, me);
    common::testing::MakeFolder(In("elsewhere/mine"));
    common::testing::MakeFolder(In("linked-mine"));
    // Here config itself is the link. The link and its target both belong to this user, so Private
    // accepts the pair.
    ASSERT_EQ(::symlink(In("elsewhere/mine").c_str(), In("linked-mine/config").c_str()), 0);
    shared("elsewhere/theirs", 0755, someone_else);
    common::testing::MakeFolder(In("linked-theirs"));
    // The link is ours and only the target is foreign, so this case fails if Private looks at the
    // link's owner alone.
    ASSERT_EQ(::symlink(In("elsewhere/theirs/config").c_str(), In("linked-theirs/config").c_str()), 0);

    struct Case {
        const char* name;
        ResolveInputs inputs;
        std::string root, config, addons;
    };
    // Inputs a case leaves out stay empty. The first case also names an executable, to show that
    // QUILLOVEN_HOME wins. Most executables here do not exist, so their paths are used unresolved:
    // x/Quilloven.AppDir/usr/bin/quilloven goes up past bin, usr and the bundle to x. "blocked"
    // fails because a file stands where the config folder belongs; its last variant has no data
    // folder to move to and therefore keeps root/config.
    const Case cases[] = {
        {"QUILLOVEN_HOME", {.quilloven_home = In("t"), .executable = In("x/quilloven"), .user_home = user_home},
         In("t"), In("t/config"), In("t/addons")},
        {"relative QUILLOVEN_HOME", {.quilloven_home = "rel/../t2", .working_folder = root_, .user_home = user_home},
         In("t2"), In("t2/config"), In("t2/addons")},
        {"bundle in /Applications",
         {.executable = "/Applications/Quilloven.AppDir/usr/bin/quilloven", .user_home = user_home},
         "/Applications", data + "/config", data + "/addons"},
        {"bundle in the user's Applications",
         {.executable = user_home + "/Applications/Quilloven.AppDir/usr/bin/quilloven", .user_home = user_home},
         user_home + "/Applications", data + "/config", data + "/addons"},
        {"bundle elsewhere", {.executable = In("x/Quilloven.AppDir/usr/bin/quilloven"), .user_home = user_home},
         In("x"), In("x/config"), In("x/addons")},
        {"upper-case .APPDIR is no application folder",
         {.executable = In("y/X.APPDIR/usr/bin/quilloven"), .user_home = user_home}, In("y/X.APPDIR/usr/bin"),
         In("y/X.APPDIR/usr/bin/config"), In("y/X.APPDIR/usr/bin/addons")},
        {"the macOS bundle form is no application folder",
         {.executable = In("z/Q.app/Contents/MacOS/quilloven"), .user_home = user_home}, In("z/Q.app/Contents/MacOS"),
         In("z/Q.app/Contents/MacOS/config"), In("z/Q.app/Contents/MacOS/addons")},
        {"executable through a link", {.executable = In("linked"), .user_home = user_home}, In("real"),
         In("real/config"), In("real/addons")},
        {"unknown executable", {.working_folder = In("w"), .user_home = user_home}, In("w"), In("w/config"),
         In("w/addons")},
        {"config not writable", {.quilloven_home = In("blocked"), .user_home = user_home}, In("blocked"),
         data + "/config", data + "/addons"},
        {"config not writable, XDG_DATA_HOME",
         {.quilloven_home = In("blocked"), .user_home = user_home, .data_home = In("xdg")}, In("blocked"),
         In("xdg/quilloven/config"), In("xdg/quilloven/addons")},
        {"config not writable, relative XDG_DATA_HOME ignored",
         {.quilloven_home = In("blocked"), .user_home = user_home, .data_home = "xdg"}, In("blocked"),
         data + "/config", data + "/addons"},
        {"config not writable, no home", {.quilloven_home = In("blocked")}, In("blocked"), In("blocked/config"),
         In("blocked/addons")},
        {"config owned by another user", {.quilloven_home = In("foreign"), .user_home = user_home}, In("foreign"),
         data + "/config", data + "/addons"},
        {"config writable by the group", {.quilloven_home = In("group-writable"), .user_home = user_home},
         In("group-writable"), data + "/config", data + "/addons"},
        {"config writable by everyone", {.quilloven_home = In("world-writable"), .user_home = user_home},
         In("world-writable"), data + "/config", data + "/addons"},
        {"config writable by everyone, sticky", {.quilloven_home = In("sticky"), .user_home = user_home},
         In("sticky"), data + "/config", data + "/addons"},
        {"config this user's alone", {.quilloven_home = In("private"), .user_home = user_home}, In("private"),
         In("private/config"), In("private/addons")},
        {"config a link to a folder of this user", {.quilloven_home = In("linked-mine"), .user_home = user_home},
         In("linked-mine"), In("linked-mine/config"), In("linked-mine/addons")},
        {"config a link to a folder of another user", {.quilloven_home = In("linked-theirs"), .user_home = user_home},
         In("linked-theirs"), data + "/config", data + "/addons"},
        {"shared portable copy", {.executable = In("foreign/quilloven"), .user_home = user_home}, In("foreign"),
         data + "/config", data + "/addons"},
    };
    for (const auto& c : cases) {
        Layout layout = Resolve(c.inputs);
        EXPECT_EQ(layout.root, c.root) << c.name;
        // bin is expected under root in each case, also in those where config and addons move
        // away.
        EXPECT_EQ(layout.bin, path::Join(c.root, "bin")) << c.name;
        EXPECT_EQ(layout.config, c.config) << c.name;
        EXPECT_EQ(layout.addons, c.addons) << c.name;
    }
    // The writability probe leaves the folder created and nothing in it.
    EXPECT_TRUE(common::IsDir(In("t/config")));
    // The probe's name starts with a dot, so ls needs -A to show one that was left behind.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + In("t/config") + "')\"").c_str()), 0);
    // Neither the data folder nor /Applications was touched for the bundle cases.
    EXPECT_FALSE(common::Exists(data));
}

// The process's own inputs: the variables, the running test program and the
// working folder.
TEST_F(HomeTest, ResolveReadsThisProcess) {
    using common::testing::ScopedEnv;
    char executable[4096];
    // readlink does not end the text with a NUL, so the returned length is needed to build the
    // string compared below.
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    ASSERT_GT(length, 0);
    {
        // The block limits these values to the first half; the second half sets up its own.
        ScopedEnv quilloven_home("QUILLOVEN_HOME", In("t"));
        ScopedEnv user_home("HOME", In("home"));
        ScopedEnv data_home("XDG_DATA_HOME", In("xdg"));
        // The variables are read during this call, so it has to come after they are set.
        ResolveInputs inputs = CurrentInputs();
        EXPECT_EQ(inputs.quilloven_home, In("t"));
        EXPECT_EQ(inputs.executable.value_or("<none>"), std::string(executable, static_cast<size_t>(length)));
        EXPECT_EQ(inputs.working_folder, std::filesystem::current_path().string());
        EXPECT_EQ(inputs.user_home, In("home"));
        EXPECT_EQ(inputs.data_home, In("xdg"));
        EXPECT_EQ(UserDataFolder(inputs), In("xdg/quilloven"));
        // Reads the process inputs again and probes t/config. The probe creates it with at most
        // 0755, which passes the ownership check, so config stays under the root.
        Layout layout = Resolve();
        EXPECT_EQ(layout.root, In("t"));
        EXPECT_EQ(layout.config, In("t/config"));
    }
    // No value means the variable is removed. CurrentInputs reports that as an empty string, the
    // same as a variable set to nothing.
    ScopedEnv quilloven_home("QUILLOVEN_HOME", std::nullopt);
    ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    ScopedEnv user_home("HOME", In("home"));
    ResolveInputs inputs = CurrentInputs();
    EXPECT_EQ(inputs.quilloven_home, "");
    EXPECT_EQ(inputs.data_home, "");
    // With no XDG_DATA_HOME the folder is derived from HOME.
    EXPECT_EQ(UserDataFolder(inputs), In("home/.local/share/quilloven"));
}

TEST_F(HomeTest, PrepareInstallsAndRestoresStartUpFilesAndKeepsTheUsersFiles) {
    // Filled in by hand, so the test does not depend on Resolve or on the environment.
    Layout layout{.root = root_, .bin = In("bin"), .config = In("config"), .addons = In("addons")};
    ASSERT_TRUE(Prepare(layout));
    for (const auto& folder :
         {layout.InitDir(), layout.UserBin(), layout.ProfileD(), layout.HistoryDir(), layout.FontsDir()}) {
        EXPECT_TRUE(common::IsDir(folder)) << folder;
    }
    for (const auto& file : InitFiles()) {
        std::string target = path::Join(layout.InitDir(), file.name);
        EXPECT_EQ(Read(target), file.data) << file.name;
        // New files get 0644; the second Prepare below shows that an existing file keeps its own
        // mode.
        EXPECT_EQ(ModeOf(target), 0644u) << file.name;
    }
    for (const auto& file : UserFiles()) EXPECT_EQ(Read(path::Join(layout.config, file.name)), file.data);
    // Every start-up and starter file of the layout, the other platforms' plain-text ones included.
    for (const char* name : {"zsh/.zshenv", "zsh/.zprofile", "zsh/.zshrc", "zsh/.zlogin", "bash/bashrc", "unix.sh",
                             "init.sh", "init.cmd", "bin/alias.cmd", "clink/quilloven.lua", "init.ps1"}) {
        // The names are spelled out because the loops above compare the embedded set with itself
        // and would not notice a file dropped from it.
        EXPECT_TRUE(common::IsRegularFile(path::Join(layout.InitDir(), name))) << name;
    }
    for (const char* name : {"settings.json", "user_profile.sh", "bin/README.txt", "profile.d/README.txt",
                             "user_aliases.cmd", "user_profile.cmd", "user_profile.ps1"}) {
        EXPECT_TRUE(common::IsRegularFile(path::Join(layout.config, name))) << name;
    }

    // The user edits a start-up file (and its mode), edits settings.json and
    // deletes user_profile.sh; a folder stands where a starter file would go.
    const std::string unix_sh = path::Join(layout.InitDir(), "unix.sh");
    // Different content makes Prepare write the file again, while 0600 must survive, since
    // WriteKeepingMode takes the mode from the existing file.
    WriteFile(unix_sh, "edited", 0600);
    WriteFile(layout.Settings(), "{\"fontSize\": 20}\n");
    ASSERT_EQ(::unlink(path::Join(layout.config, "user_profile.sh").c_str()), 0);
    ASSERT_EQ(::unlink(path::Join(layout.ProfileD(), "README.txt").c_str()), 0);
    // Prepare only asks whether something of that name exists, so the folder counts and no write
    // is tried.
    ASSERT_TRUE(common::MkdirAll(path::Join(layout.ProfileD(), "README.txt")));

    ASSERT_TRUE(Prepare(layout));
    EXPECT_EQ(Read(unix_sh), common::FindEmbeddedFile(InitFiles(), "unix.sh")->data);
    EXPECT_EQ(ModeOf(unix_sh), 0600u);
    // Starter files belong to the user once they exist: the edit stays, although it differs from
    // the built-in text.
    EXPECT_EQ(Read(layout.Settings()), "{\"fontSize\": 20}\n");
    EXPECT_EQ(Read(path::Join(layout.config, "user_profile.sh")),
              common::FindEmbeddedFile(UserFiles(), "user_profile.sh")->data);
    EXPECT_TRUE(common::IsDir(path::Join(layout.ProfileD(), "README.txt")));
}

TEST_F(HomeTest, PrepareReportsTheFirstFailure) {
    // config/.init cannot be created below a regular file, so Prepare stops at its first folder.
    WriteFile(In("config"), "a file where the config folder belongs");
    Layout layout{.root = root_, .bin = In("bin"), .config = In("config"), .addons = In("addons")};
    auto prepared = Prepare(layout);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().Message().find(In("config")), std::string::npos) << prepared.error().Message();

    // A folder where a start-up file belongs cannot be replaced.
    std::system(("rm -f '" + In("config") + "'").c_str());
    // Reading a folder as a file gives no matching content, so Prepare goes on to write and fails
    // there. The message names the target, which is what the check looks for.
    ASSERT_TRUE(common::MkdirAll(In("config/.init/unix.sh/inside")));
    prepared = Prepare(layout);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().Message().find("unix.sh"), std::string::npos) << prepared.error().Message();
}

TEST_F(HomeTest, StarterSettingsHoldTheDefaultsInOrder) {
    const auto* starter = common::FindEmbeddedFile(UserFiles(), "settings.json");
    ASSERT_NE(starter, nullptr);
    auto parsed = config::Parse(starter->data);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Both sides go through the same conversion, so this compares the settings and not the layout
    // of the text.
    EXPECT_EQ(common::DumpJson(config::ToJson(*parsed)), common::DumpJson(config::ToJson(config::Settings{})));

    auto document = common::ParseJsonMembers(starter->data);
    ASSERT_TRUE(document);
    std::vector<std::string> names;
    for (const auto& [name, value] : document->items()) names.push_back(name);
    // A key added to the starter file has to be added here at the same position.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "defaultProfile", "fontFamily", "fontSize", "copyOnSelect", "trimPaste", "scrollback",
                         "utf8", "promptSymbol", "colorScheme", "warnMultilinePaste", "backgroundImage",
                         "backgroundImageOpacity", "gitPromptDirty", "hotkey", "quakeMode", "quakeHeight",
                         "minimizeToTray", "backdrop", "opacity", "restoreSession", "startupTask", "tasks", "clink",
                         "profiles"}));
    // The file must equal its own dump byte for byte: two spaces of indentation and one final
    // newline. An edit that only changes spacing fails here.
    EXPECT_EQ(common::DumpJson(*document, 2) + "\n", starter->data);
}

// unix.sh in both shells that read it: the user's scripts in order, then the
// launcher's folders back in front of PATH, each once.
TEST_F(HomeTest, UnixScriptRunsTheUsersScriptsAndRestoresThePathOrder) {
    // The apostrophe and the space break a script that expands the config path without quoting it.
    Layout layout{.root = root_, .bin = In("bin"), .config = In("it's config"), .addons = In("addons")};
    ASSERT_TRUE(Prepare(layout));
    // b.sh is written before a.sh, so the expected "a b" proves order by name, not by creation.
    // c.txt must not run, as it does not end in .sh.
    WriteFile(path::Join(layout.ProfileD(), "b.sh"), "order=\"$order b\"\n");
    WriteFile(path::Join(layout.ProfileD(), "a.sh"), "order=\"$order a\"\n");
    WriteFile(path::Join(layout.ProfileD(), "c.txt"), "order=\"$order wrong\"\n");
    // Replaces the starter file that Prepare installed. "user" is expected last, so this script
    // has to run after those in profile.d.
    WriteFile(path::Join(layout.config, "user_profile.sh"), "order=\"$order user\"\n");
    const std::string unix_sh = path::Join(layout.InitDir(), "unix.sh");

    struct Case {
        const char* prepend;
        const char* path;
        const char* expected;
    };
    // In the first case /s and /c go to the front and both later copies of /s are dropped from
    // /usr/bin:/s:/bin:/s, leaving /s:/c:/usr/bin:/bin. An empty entry in the prepended list is
    // kept, only whole entries match (/s does not remove /s/x), and an empty list leaves PATH as
    // it was.
    const Case cases[] = {
        {"/s:/c", "/usr/bin:/s:/bin:/s", "/s:/c:/usr/bin:/bin"},
        {"/s:/c", "/s:/c", "/s:/c"},
        {"/s::/c", "/c:/usr/bin:/c", "/s::/c:/usr/bin"},
        {"/s", "/s/x:/usr/bin", "/s:/s/x:/usr/bin"},
        {"/a b", "/usr/bin:/a b", "/a b:/usr/bin"},
        {"", "/usr/bin:/s", "/usr/bin:/s"},
    };
    for (const char* shell : {"/usr/bin/bash", "/usr/bin/zsh"}) {
        for (const auto& c : cases) {
            common::Environment environment{"QUILLOVEN_CONFIG=" + layout.config,
                                            std::string("QUILLOVEN_PATH_PREPEND=") + c.prepend,
                                            std::string("PATH=") + c.path, "UNIX_SH=" + unix_sh};
            // Prints PATH, the order in which the scripts ran, and "unset" if unix.sh has left no
            // __qv_rest variable behind in the user's shell.
            std::string script = R"(. "$UNIX_SH"; printf '%s|%s|%s' "$PATH" "$order" "${__qv_rest-unset}")";
            std::vector<std::string> argv{shell};
            if (std::string_view(shell).ends_with("zsh")) {
                // -f keeps zsh from reading the user's own start-up files, which could change PATH
                // or the options.
                argv.push_back("-f");
                // With this option a pattern that matches nothing is passed on as it stands, as
                // bash does by default, instead of being an error.
                script = "setopt no_nomatch; " + script;
            }
            argv.insert(argv.end(), {"-c", script});
            auto result = Shell(argv, environment);
            // order starts out unset and each script appends a space and its name, hence the
            // leading space.
            EXPECT_EQ(result.output, std::string(c.expected) + "| a b user|unset") << shell << " " << c.path;
        }
    }
}

TEST_F(HomeTest, LinkAppletsWithTheRealBusybox) {
    Layout layout{.root = root_, .bin = In("bin"), .config = In("config"), .addons = In("addons")};
    EXPECT_TRUE(LinkApplets(layout));  // no busybox: nothing to do
    EXPECT_FALSE(common::Exists(layout.bin));

    ASSERT_TRUE(common::MkdirAll(layout.bin));
    // A copy, not a link: the touch further down must change only this file, and the applet links
    // have to be on its own file system.
    ASSERT_EQ(std::system(("cp /usr/bin/busybox '" + layout.Busybox() + "'").c_str()), 0);
    // A stale applet from an older busybox, and an old record naming a path outside bin.
    WriteFile(In("bin/oldapplet"), "");
    WriteFile(In("outside"), "keep");
    // The stamp "0 0" cannot match the real program, whose size is not zero, so the links are
    // rebuilt. oldapplet is no longer listed and goes; ../outside is refused before unlink.
    WriteFile(In("bin/.applets"), "0 0\noldapplet\n../outside\n");

    ASSERT_TRUE(LinkApplets(layout));
    struct stat busybox{}, applet{};
    ASSERT_EQ(::stat(layout.Busybox().c_str(), &busybox), 0);
    for (const char* name : {"ls", "sh", "echo"}) {
        ASSERT_EQ(::stat(In(std::string("bin/") + name).c_str(), &applet), 0) << name;
        // The same inode number shows a hard link and not a copy.
        EXPECT_EQ(applet.st_ino, busybox.st_ino) << name;
    }
    EXPECT_FALSE(common::Exists(In("bin/[")));
    EXPECT_FALSE(common::Exists(In("bin/[[")));
    EXPECT_FALSE(common::Exists(In("bin/oldapplet")));
    EXPECT_EQ(Read(In("outside")), "keep");
    // busybox chooses the applet from the name it is started under, so running the link proves
    // that it works.
    auto echo = Shell({In("bin/echo"), "linked"}, {});
    EXPECT_EQ(echo.output, "linked\n");

    // Built as LinkApplets builds it: size, a space, then the modification time in nanoseconds.
    // Adding hard links does not alter that time, so a stat taken afterwards still agrees.
    std::string stamp = fmt::format("{} {}", static_cast<long long>(busybox.st_size),
                                    static_cast<long long>(busybox.st_mtim.tv_sec) * 1000000000LL +
                                        busybox.st_mtim.tv_nsec);
    std::vector<std::string> record = common::SplitLines(Read(In("bin/.applets")));
    // Guards the index below and shows that names were recorded besides the stamp.
    ASSERT_GT(record.size(), 10u);
    EXPECT_EQ(record[0], stamp);
    EXPECT_NE(std::find(record.begin(), record.end(), "ls"), record.end());

    // With the record current nothing runs: a removed link stays removed.
    ASSERT_EQ(::unlink(In("bin/ls").c_str()), 0);
    ASSERT_TRUE(LinkApplets(layout));
    EXPECT_FALSE(common::Exists(In("bin/ls")));
    // A changed busybox (a new time) is listed and linked again.
    ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06' '" + layout.Busybox() + "'").c_str()), 0);
    ASSERT_TRUE(LinkApplets(layout));
    EXPECT_TRUE(common::Exists(In("bin/ls")));
}

TEST_F(HomeTest, LinkAppletsRefusesNamesOutsideBinAndReportsFailures) {
    Layout layout{.root = root_, .bin = In("bin"), .config = In("config"), .addons = In("addons")};
    WriteFile(layout.Busybox(), "#!/bin/sh\necho 'ok ../evil a/b .. [ [[ busybox'\n", 0755);
    ASSERT_TRUE(LinkApplets(layout));
    EXPECT_TRUE(common::Exists(In("bin/ok")));
    EXPECT_FALSE(common::Exists(In("evil")));
    EXPECT_FALSE(common::Exists(In("bin/a")));
    std::vector<std::string> record = common::SplitLines(Read(In("bin/.applets")));
    // Skips the stamp in the first line; the rest must be the accepted names only.
    EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()), std::vector<std::string>{"ok"});

    // The shorter script changes the size and so the stamp; with an unchanged stamp LinkApplets
    // would return before running it.
    WriteFile(layout.Busybox(), "#!/bin/sh\nexit 3\n", 0755);
    auto failed = LinkApplets(layout);
    ASSERT_FALSE(failed);
    // The program ran but failed, so the message carries its exit status after the name of the
    // step.
    EXPECT_EQ(failed.error().Message(), "listing busybox applets: exit status 3");

    // A folder where a link belongs.
    WriteFile(layout.Busybox(), "#!/bin/sh\necho 'blocked'\n", 0755);
    // unlink cannot remove a folder, and its failure is ignored; link then finds the name taken
    // and reports the error.
    ASSERT_TRUE(common::MkdirAll(In("bin/blocked/inside")));
    failed = LinkApplets(layout);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix, so the system's own error text after the two paths
    // is not compared.
    EXPECT_EQ(failed.error().Message().rfind("linking blocked: link " + layout.Busybox() + " " + In("bin/blocked"), 0),
              0u)
        << failed.error().Message();
}

// The busybox sh prompt of init.sh: the branch read from the repository's HEAD.
TEST_F(HomeTest, InitScriptShowsTheGitBranch) {
    Layout layout{.root = root_, .bin = In("bin"), .config = In("config"), .addons = In("addons")};
    ASSERT_TRUE(Prepare(layout));
    const std::string repository = In("repo");
    // A HOME inside the test folder and GIT_CONFIG_NOSYSTEM keep the machine's git settings from
    // influencing the result.
    common::Environment environment{"HOME=" + In("home"), "PATH=/usr/bin:/bin", "QUILLOVEN_CONFIG=" + layout.config,
                                    "GIT_CONFIG_NOSYSTEM=1"};
    auto git = [&](const std::string& arguments) {
        // The identity is given on the command line because commit needs one. It covers only the
        // first git of a command, so a second one after && has to repeat it.
        return Shell({"/bin/sh", "-c", "git -c user.name=t -c user.email=t@t " + arguments}, environment, repository);
    };
    // Creates the repository folder as well, which must exist before git can be run in it.
    ASSERT_TRUE(common::MkdirAll(repository + "/sub/deeper"));
    // Naming the branch keeps the expected text independent of git's default branch name.
    ASSERT_TRUE(git("init -q -b main .").Success());
    WriteFile(repository + "/file", "one\n");
    ASSERT_TRUE(git("add file && git -c user.name=t -c user.email=t@t commit -q -m first").Success());

    // Loads init.sh in a fresh busybox shell and returns what __qv_branch prints when called in
    // the given folder.
    auto branch = [&](const std::string& folder, const std::string& dirty) {
        common::Environment with = environment;
        with.push_back("QUILLOVEN_GIT_PROMPT_DIRTY=" + dirty);
        with.push_back("INIT_SH=" + path::Join(layout.InitDir(), "init.sh"));
        return Shell({"/usr/bin/busybox", "sh", "-c", ". \"$INIT_SH\"; __qv_branch"}, with, folder).output;
    };
    // Two levels below the repository's top, so the search has to climb. The tree is clean, so no
    // star appears although the dirty check is on.
    EXPECT_EQ(branch(repository + "/sub/deeper", "1"), " (main)");
    // Changes a committed file. The star then shows with "1" and stays away with "0", which proves
    // that the variable switches it.
    WriteFile(repository + "/file", "two\n");
    EXPECT_EQ(branch(repository, "1"), " (main*)");
    EXPECT_EQ(branch(repository, "0"), " (main)");
    // Outside a repository the prompt part is empty, without even the leading space.
    EXPECT_EQ(branch(root_, "1"), "");
    std::string head(common::TrimSpace(git("rev-parse HEAD").output));
    // Detached, HEAD holds a commit id instead of a branch name, and the prompt shows the first
    // seven characters of that id.
    ASSERT_TRUE(git("checkout -q --detach").Success());
    EXPECT_EQ(branch(repository, "0"), " (" + head.substr(0, 7) + ")");
}

}  // namespace
}  // namespace quilloven::home
