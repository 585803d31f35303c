// Closing the home's own folders to other accounts before every sync.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "reconcile/reconcile.hpp"

namespace tamberlode::reconcile {
namespace {

using common::testing::MakeFolder;
using common::testing::MakeLink;
using common::testing::TempFolder;
using common::testing::WriteFile;

// The mode bits of path itself (a link not followed), or -1.
int ModeOf(const std::string& path) {
    // The -1 for a path that cannot be read equals no real mode, so a missing folder fails a
    // comparison instead of passing it.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A manifest as a user keeps it by hand: comments, odd spacing, no final
// line end.
constexpr std::string_view kHandEdited =
    "# mine, with   spacing kept\n"
    "projects:\n"
    "  blog:   {root: www/blog, host: blog.test, php: \"8.2\"}   # the blog\n"
    "\n"
    "uploads-proxy-password: s3cret";

// One situation of the table. What arrange returns is the text after "Closed to other accounts: ",
// and check runs after the first SecureHome call, before the second.
struct Case {
    std::string name;
    // Changes the home after every own folder was made 0700 and the manifest
    // written 0600; returns what the line must name, "" for no line.
    std::function<std::string(const TempFolder& home, const std::string& manifest)> arrange;
    // Checks the home afterwards.
    std::function<void(const TempFolder& home, const std::string& manifest)> check;
};

TEST(SecureHome, ClosesOwnFoldersAndTheManifestOnlyAndSaysSo) {
    // The mode is set outright, so the umask has no say in it. A failed assertion leaves just this
    // lambda, not the test.
    auto chmod = [](const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
    const std::vector<Case> cases = {
        {"an open folder is closed",
         [&](const TempFolder& home, const std::string&) {
             // 0755 & 077 is 055, so the folder counts as open, and 0755 & 0700 gives the 0700
             // checked below.
             chmod(home / "logs", 0755);
             return home / "logs" + " (was 0755)";
         },
         [](const TempFolder& home, const std::string&) { EXPECT_EQ(ModeOf(home / "logs"), 0700); }},
        {"a folder open to its group only is closed, the owner's bits kept",
         [&](const TempFolder& home, const std::string&) {
             // 0570 & 0700 is 0500: the group's bits go, but the owner is not given the write bit
             // that was missing.
             chmod(home / "data", 0570);
             return home / "data" + " (was 0570)";
         },
         [](const TempFolder& home, const std::string&) { EXPECT_EQ(ModeOf(home / "data"), 0500); }},
        {"every open folder on one line",
         [&](const TempFolder& home, const std::string&) {
             for (const char* name : {"config", "runtime", "data", "logs", "ssl"}) chmod(home / name, 0755);
             // One folder gets a different mode, to show that each is reported with its own.
             // Search permission alone is enough to count as open: 0711 & 077 is 011.
             chmod(home / "ssl", 0711);
             std::vector<std::string> named;
             // The names stand in the order in which PrivateFolders lists them, and the expected
             // line depends on it.
             for (const char* name : {"config", "runtime", "data", "logs"}) named.push_back(home / name + " (was 0755)");
             named.push_back(home / "ssl" + " (was 0711)");
             return common::Join(named, ", ");
         },
         [](const TempFolder& home, const std::string&) {
             for (const char* name : {"config", "runtime", "data", "logs", "ssl"}) {
                 EXPECT_EQ(ModeOf(home / name), 0700) << name;
             }
         }},
        {"private folders are left without a line",
         [](const TempFolder&, const std::string&) { return std::string(); },
         [](const TempFolder& home, const std::string&) {
             for (const char* name : {"config", "runtime", "data", "logs", "ssl"}) {
                 EXPECT_EQ(ModeOf(home / name), 0700) << name;
             }
         }},
        {"a missing folder is made private without a line",
         [](const TempFolder& home, const std::string&) {
             // SecureHome makes the folder 0700 with mkdir and goes straight on to the next, so it
             // never joins the list of closed ones.
             EXPECT_EQ(::rmdir((home / "runtime").c_str()), 0);
             return std::string();
         },
         [](const TempFolder& home, const std::string&) { EXPECT_EQ(ModeOf(home / "runtime"), 0700); }},
        {"a linked folder is left and its target not changed",
         [&](const TempFolder& home, const std::string&) {
             // The empty folder makes way for a link of the same name, whose target is open to
             // others. Following the link would change that target to 0700.
             EXPECT_EQ(::rmdir((home / "data").c_str()), 0);
             MakeFolder(home / "elsewhere");
             chmod(home / "elsewhere", 0755);
             MakeLink(home / "data", home / "elsewhere");
             return std::string();
         },
         [](const TempFolder& home, const std::string&) {
             struct stat info {};
             // lstat looks at the link itself. With stat, a link and a real folder would look the
             // same here.
             ASSERT_EQ(::lstat((home / "data").c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
             EXPECT_EQ(ModeOf(home / "elsewhere"), 0755);
         }},
        {"a hand-edited manifest keeps its content, its mode becomes 0600",
         [&](const TempFolder&, const std::string& manifest) {
             // The config folder around it stays 0700, so the manifest is the one thing the line
             // names.
             WriteFile(manifest, kHandEdited, 0644);
             return manifest + " (was 0644)";
         },
         [](const TempFolder&, const std::string& manifest) {
             EXPECT_EQ(ModeOf(manifest), 0600);
             // The comments, the spacing and the missing final line end would not survive the
             // manifest being parsed and written anew, so equal text shows that it was left alone.
             EXPECT_EQ(common::ReadFile(manifest).value_or(""), kHandEdited);
         }},
        {"a folder and the manifest on one line",
         [&](const TempFolder& home, const std::string& manifest) {
             chmod(home / "config", 0750);
             chmod(manifest, 0640);
             // The manifest comes last because it is looked at after all the folders.
             return home / "config" + " (was 0750), " + manifest + " (was 0640)";
         },
         [](const TempFolder& home, const std::string& manifest) {
             EXPECT_EQ(ModeOf(home / "config"), 0700);
             EXPECT_EQ(ModeOf(manifest), 0600);
         }},
        {"a linked manifest is left, and so is what it names",
         [&](const TempFolder& home, const std::string& manifest) {
             // The real file lies in a folder that is not one of the five, and the manifest's path
             // becomes a link to it. SecureHome wants a regular file there, so it passes over the
             // link and 0644 stays.
             WriteFile(home / "dotfiles/tamberlode.yaml", kHandEdited, 0644);
             EXPECT_EQ(::unlink(manifest.c_str()), 0);
             MakeLink(manifest, home / "dotfiles/tamberlode.yaml");
             return std::string();
         },
         [](const TempFolder& home, const std::string&) {
             EXPECT_EQ(ModeOf(home / "dotfiles/tamberlode.yaml"), 0644);
         }},
        {"www, the projects and the home stay as they are",
         [&](const TempFolder& home, const std::string&) {
             // All three are open to others in some way, and the home is even the parent of the
             // folders being closed, yet none is on the list.
             chmod(home / "www", 0755);
             chmod(home / "www/blog", 0775);
             chmod(home.path(), 0751);
             return std::string();
         },
         [](const TempFolder& home, const std::string&) {
             EXPECT_EQ(ModeOf(home / "www"), 0755);
             EXPECT_EQ(ModeOf(home / "www/blog"), 0775);
             EXPECT_EQ(ModeOf(home.path()), 0751);
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TempFolder home;
        const std::string manifest = home / "config/tamberlode.yaml";
        // The starting point is a home with nothing to close, so whatever the line names comes
        // from the case's own change.
        WriteFile(manifest, "projects: {}\n", 0600);
        for (const char* name : {"config", "runtime", "data", "logs", "ssl"}) {
            MakeFolder(home / name);
            ASSERT_EQ(::chmod((home / name).c_str(), 0700), 0);
        }
        MakeFolder(home / "www/blog");
        // The change has to come after the modes above are set, which would otherwise undo it.
        const std::string named = each.arrange(home, manifest);
        std::vector<std::string> lines;
        auto secured = SecureHome(manifest, [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(secured) << secured.error().Message();
        if (named.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            // Comparing the whole list also shows that there is exactly one line, however many
            // paths were closed.
            EXPECT_EQ(lines, std::vector<std::string>{"Closed to other accounts: " + named});
        }
        each.check(home, manifest);
        // Once closed, a second run finds nothing to say.
        lines.clear();
        ASSERT_TRUE(SecureHome(manifest, [&](std::string_view line) { lines.emplace_back(line); }));
        EXPECT_EQ(lines, std::vector<std::string>{});
    }
}

// A file where one of the folders belongs stops the sync: nothing could be
// kept private in it.
TEST(SecureHome, AFileInPlaceOfAFolderIsRefused) {
    TempFolder home;
    const std::string manifest = home / "config/tamberlode.yaml";
    WriteFile(manifest, "projects: {}\n", 0600);
    // The folder's name is taken by a file, so mkdir fails with EEXIST, and lstat then shows
    // something that is neither a link nor a folder.
    WriteFile(home / "logs", "", 0644);
    // The missing progress function plays no part: the error returns before the closing line is
    // put together.
    auto secured = SecureHome(manifest, {});
    ASSERT_FALSE(secured);
    EXPECT_EQ(secured.error().Message(), home / "logs" + " is not a folder");
}

}  // namespace
}  // namespace tamberlode::reconcile
