// A tab's shell as the terminal starts it: the built-in profile's command for
// the login shell, run through the pseudo-terminal with the start-up files of
// a prepared layout, under folders whose names need quoting.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "config/config.hpp"
#include "envutil/envutil.hpp"
#include "home/home.hpp"
#include "pty/pty.hpp"

namespace quilloven {
namespace {

using namespace std::chrono_literals;
namespace path = common::path;
using common::testing::WriteFile;

// Collects a PTY's output on a thread of its own.
class Transcript {
public:
    explicit Transcript(pty::PTY& terminal) : terminal_(terminal), reader_([this] { ReadLoop(); }) {}
    ~Transcript() { Finish(); }

    // Waits until text appears after the previous match; false on timeout or
    // when the output ended first.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        size_t found = std::string::npos;
        changed_.wait_for(lock, timeout, [&] {
            found = text_.find(text, cursor_);
            return found != std::string::npos || ended_;
        });
        if (found == std::string::npos) found = text_.find(text, cursor_);
        if (found == std::string::npos) return false;
        cursor_ = found + text.size();
        return true;
    }

    // The text after the last match up to the next end of line.
    std::string RestOfLine() {
        WaitFor("\n");
        std::lock_guard lock(mutex_);
        size_t end = cursor_ - 1;
        size_t begin = text_.rfind(kMarkerEnd, end);
        begin = begin == std::string::npos ? 0 : begin + kMarkerEnd.size();
        std::string line = text_.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    std::string All() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    void Finish() {
        terminal_.Close();
        if (reader_.joinable()) reader_.join();
    }

    // What a result line starts with (typed as R%s, so the echoed command
    // line never matches).
    static constexpr std::string_view kMarkerEnd = "RESULT:";

private:
    void ReadLoop() {
        char buffer[4096];
        while (true) {
            auto count = terminal_.Read(buffer);
            std::lock_guard lock(mutex_);
            if (!count || *count == 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buffer, *count);
            changed_.notify_all();
        }
    }

    pty::PTY& terminal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    size_t cursor_ = 0;
    bool ended_ = false;
    std::thread reader_;
};

std::string FolderReport(std::string_view folder) { return "\x1b]9;9;\"" + std::string(folder) + "\"\a"; }

class ShellsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every folder the shells see has a quote and a space in its name.
        root_ = base_ / "it's a root";
        layout_ = home::Layout{.root = root_,
                               .bin = path::Join(root_, "bin"),
                               .config = path::Join(root_, "con'fig"),
                               .addons = path::Join(root_, "addons")};
        ASSERT_TRUE(home::Prepare(layout_));
        home_ = path::Join(root_, "home");
        work_ = path::Join(root_, "work dir");
        shims_ = path::Join(root_, "shims");
        for (const auto& folder : {home_, work_ + "/sub folder", shims_, path::Join(root_, "shell's folder")}) {
            ASSERT_TRUE(common::MkdirAll(folder));
        }
        WriteFile(path::Join(layout_.config, "user_profile.sh"), "export FROM_USER_PROFILE=yes\n");
    }
    // The shell, reached through a link in a folder whose name holds a quote.
    std::string ShellLink(std::string_view name) {
        std::string link = path::Join(root_, "shell's folder", name);
        EXPECT_EQ(::symlink(("/usr/bin/" + std::string(name)).c_str(), link.c_str()), 0);
        return link;
    }

    // The variables a tab gets that matter here, with the launcher's shims
    // and the user's bin folder in front of PATH.
    envutil::Env TabEnvironment(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> entries{"HOME=" + home_, "PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8"};
        entries.insert(entries.end(), extra.begin(), extra.end());
        envutil::Env env = envutil::Env::New(entries);
        env.Set("QUILLOVEN_CONFIG", layout_.config);
        env.Set("QUILLOVEN_INIT", layout_.InitDir());
        env.AppendPath({layout_.InitBin()});
        env.PrependPath({shims_, layout_.UserBin()});
        env.Set("QUILLOVEN_PATH_PREPEND", shims_ + ":" + layout_.UserBin());
        return env;
    }

    // Runs the profile's command and checks what every shell tab promises:
    // the folder report before the prompt, the user's scripts, and the
    // launcher's folders ahead of what the login files put on PATH.
    void CheckTab(const std::string& command, const envutil::Env& env, const std::string& check_variables) {
        auto started = pty::Start(env.Expand(command), work_, env.Entries(), 120, 30);
        ASSERT_TRUE(started) << started.error().Message();
        std::unique_ptr<pty::PTY> terminal = std::move(*started);
        Transcript transcript(*terminal);

        ASSERT_TRUE(transcript.WaitFor(FolderReport(work_))) << transcript.All();
        ASSERT_TRUE(terminal->Write("cd 'sub folder'\n"));
        ASSERT_TRUE(transcript.WaitFor(FolderReport(work_ + "/sub folder"))) << transcript.All();

        ASSERT_TRUE(terminal->Write("printf 'R%s%s\\n' ESULT: \"$PATH\"\n"));
        ASSERT_TRUE(transcript.WaitFor(Transcript::kMarkerEnd)) << transcript.All();
        std::string expected_front = shims_ + ":" + layout_.UserBin() + ":";
        std::string path_value = transcript.RestOfLine();
        EXPECT_EQ(path_value.rfind(expected_front, 0), 0u) << path_value;
        EXPECT_EQ(path_value.find(shims_, expected_front.size()), std::string::npos) << "once only: " << path_value;

        ASSERT_TRUE(terminal->Write("printf 'R%s%s\\n' ESULT: \"" + check_variables + "\"\n"));
        ASSERT_TRUE(transcript.WaitFor(Transcript::kMarkerEnd)) << transcript.All();
        results_ = transcript.RestOfLine();

        ASSERT_TRUE(terminal->Write("exit 0\n"));
        auto code = terminal->Wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0) << transcript.All();
        transcript.Finish();
    }

    common::testing::TempFolder base_;
    std::string root_, home_, work_, shims_;
    home::Layout layout_;
    std::string results_;
};

TEST_F(ShellsTest, Bash) {
    // A login file that rebuilds PATH, as login files do.
    WriteFile(path::Join(home_, ".bash_profile"), "export FROM_LOGIN=yes\nPATH=/usr/bin:/bin\n");
    WriteFile(path::Join(home_, ".profile"), "export FROM_PLAIN_PROFILE=yes\n");
    std::string command = config::BuiltinForShell(ShellLink("bash"))[0].command;
    envutil::Env env = TabEnvironment({"PROMPT_COMMAND=echo own-hook"});
    CheckTab(command, env, "$FROM_LOGIN|${FROM_PLAIN_PROFILE-unset}|$FROM_USER_PROFILE|$PROMPT_COMMAND|${__qv_file-unset}");
    EXPECT_EQ(results_, "yes|unset|yes|__qv_cwd; echo own-hook|unset");
}

TEST_F(ShellsTest, Zsh) {
    struct Case {
        const char* name;
        bool own_zdotdir;  // the user keeps the zsh files in a folder of their own
    };
    for (const auto& c : {Case{"files in HOME", false}, Case{"files in ZDOTDIR", true}}) {
        SCOPED_TRACE(c.name);
        std::string user_folder = c.own_zdotdir ? path::Join(root_, "z dot") : home_;
        for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
            WriteFile(path::Join(user_folder, file),
                      std::string("ORDER=\"$ORDER ") + file + "\"\nPATH=/usr/bin:/bin\n");
        }
        std::string link = path::Join(root_, "shell's folder", "zsh");
        std::string command = config::BuiltinForShell(common::Exists(link) ? link : ShellLink("zsh"))[0].command;
        std::vector<std::string> extra;
        if (c.own_zdotdir) extra.push_back("ZDOTDIR=" + user_folder);
        CheckTab(command, TabEnvironment(extra),
                 "$ORDER|${ZDOTDIR-unset}|${QUILLOVEN_USER_ZDOTDIR-unset}|${__qv_zdotdir-unset}|$FROM_USER_PROFILE|"
                 "$precmd_functions");
        std::string zdotdir = c.own_zdotdir ? user_folder : "unset";
        EXPECT_EQ(results_, " .zshenv .zprofile .zshrc .zlogin|" + zdotdir + "|unset|unset|yes|__qv_cwd");
    }
}

}  // namespace
}  // namespace quilloven
