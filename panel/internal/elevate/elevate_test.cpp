/*
 * Checks what reaches the elevated copy and how its outcome is reported, without showing a real
 * administrator prompt. A Runner passed in the options takes the prompt's place: it either runs
 * the rest of the vector directly, returns a fixed answer or just notes the vector. Where a
 * program really runs, it is a small shell script that writes its arguments to a file, which the
 * test reads back and compares. The AdminScript tests check the quoted text and then run it
 * through a shell.
 */
#include "elevate/elevate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"

namespace tamberlode::elevate {
namespace {

using namespace std::chrono_literals;

using common::testing::TempFolder;

// A stand-in for the elevated copy: records its arguments, NUL-terminated,
// and exits with the status and message it is given.
std::string RecordingProgram(const TempFolder& folder, int exit_status = 0, std::string_view message = "") {
    // The space in the name shows that the program's path travels as one entry and is not split.
    std::string path = folder / "elevated copy";
    // Arguments may hold spaces and line feeds but never a NUL, so NUL is the one separator that
    // cannot be mistaken for content. The redirection covers the whole loop and truncates the
    // file, so each run replaces the record of the one before.
    std::string script = "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > '" +
                         folder / "arguments" + "'\n";
    // The message is placed between single quotes in the script, so it must not contain one
    // itself. It goes to standard error to show that this stream is captured too.
    if (!message.empty()) script += "echo '" + std::string(message) + "' >&2\n";
    script += "exit " + std::to_string(exit_status) + "\n";
    EXPECT_TRUE(common::WriteFileAtomic(path, script, {.mode = 0755}));
    return path;
}

// Splits at each NUL, so an empty argument survives: a, NUL, NUL gives "a" and "". A missing file
// gives an empty list, which makes a comparison fail when the copy did not run.
std::vector<std::string> RecordedArguments(const TempFolder& folder) {
    std::string text = common::ReadFile(folder / "arguments").value_or("");
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        arguments.push_back(text.substr(start, end - start));
    }
    return arguments;
}

// Plays the prompt program as an approving administrator would: checks that
// the prompt is asked for, then runs the rest of the vector directly.
struct ApprovingPrompt {
    std::vector<std::vector<std::string>> commands;
    // The returned function holds a pointer to this object, so the object has to outlive it.
    Runner runner() {
        return [this](const std::vector<std::string>& argv) -> common::Result<common::RunResult> {
            commands.push_back(argv);
            if (argv.empty() || argv[0] != kPromptProgram) return common::Fail(common::Error("prompt not used"));
            // Drops the prompt program and runs the remaining entries as they are, with no shell
            // between that could alter them.
            return common::RunProcess(
                {.argv = {argv.begin() + 1, argv.end()}, .merge_output = true, .timeout = 20s});
        };
    }
};

// The code and output are copied into the function, so it stays valid after this call returns.
Runner Answering(int exit_code, std::string output = "") {
    return [=](const std::vector<std::string>&) -> common::Result<common::RunResult> {
        return common::RunResult{.exit_code = exit_code, .output = output};
    };
}

// Awkward characters a home folder may hold, in a path relative to the
// working folder.
const std::string kAwkward = "it's a \\ \"home\" $(id) `id` & ; *";

TEST(Elevation, ArgumentsReachTheElevatedCopyUnchangedAndAbsolute) {
    TempFolder folder;
    // The expected paths are joined from the working folder by hand, independently of the code
    // that makes them absolute.
    std::string working = std::filesystem::current_path().string();
    std::string relative = kAwkward + "/ssl/ca.crt";
    // Two cases pass a relative path and expect the working folder in front; the third passes an
    // absolute one and expects it back unchanged.
    struct Case {
        std::string what;
        std::function<common::Status(const Options&)> call;
        std::vector<std::string> want;
    } cases[] = {
        {"hosts", [&](const Options& o) { return SyncHosts(kAwkward + "/config/tamberlode.yaml", o); },
         {"__hosts-sync", working + "/" + kAwkward + "/config/tamberlode.yaml"}},
        {"trust", [&](const Options& o) { return TrustCA(relative, o); },
         {"__trust-ca", "install", working + "/" + relative}},
        {"untrust", [&](const Options& o) { return UntrustCA("/abs/" + kAwkward + "/ca.crt", o); },
         {"__trust-ca", "remove", "/abs/" + kAwkward + "/ca.crt"}},
    };
    for (const auto& c : cases) {
        ApprovingPrompt prompt;
        // Written again for each case; its run overwrites the recorded arguments, so one folder
        // serves all three.
        std::string program = RecordingProgram(folder);
        auto status = c.call({.executable = program, .runner = prompt.runner()});
        ASSERT_TRUE(status) << c.what << ": " << status.error().Message();
        EXPECT_EQ(RecordedArguments(folder), c.want) << c.what;
        ASSERT_EQ(prompt.commands.size(), 1u) << c.what << ": one prompt per call";
        EXPECT_EQ(prompt.commands[0][1], program) << c.what;
    }
}

TEST(Elevation, DeclinedIsRecognisedByThePromptsOwnStatusOnly) {
    TempFolder folder;
    std::string program = RecordingProgram(folder);
    auto status = TrustCA("/ssl/ca.crt", {.executable = program, .runner = Answering(126)});
    ASSERT_FALSE(status);
    EXPECT_TRUE(common::Is(status.error(), ErrDeclined));
    EXPECT_EQ(status.error().Message(), "elevation was declined");
    // Callers add their own context to the error, and must still be able to tell a dismissed
    // prompt from a failure.
    common::Error wrapped = common::Wrap("installing CA into OS trust store", status.error());
    EXPECT_TRUE(common::Is(wrapped, ErrDeclined)) << "through wrapping";

    // 127 is not authorised or no prompt at all: the user must see the prompt's own reason.
    auto refused = TrustCA("/ssl/ca.crt", {.executable = program,
                                           .runner = Answering(127, "Error executing command as another user: "
                                                                    "No authentication agent found.\n")});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(common::Is(refused.error(), ErrDeclined));
    EXPECT_EQ(refused.error().Message(),
              "elevated command failed: exit status 127\n"
              "Error executing command as another user: No authentication agent found.");

    // A "-128" in the output of a failed run is no refusal of the prompt.
    auto failed = SyncHosts("/m.yaml", {.executable = program, .runner = Answering(1, "  error: code -128\n")});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(common::Is(failed.error(), ErrDeclined));
    EXPECT_EQ(failed.error().Message(), "elevated command failed: exit status 1\nerror: code -128");
}

TEST(Elevation, FailuresCarryTheStatusAndTheElevatedCopysMessage) {
    TempFolder folder;
    ApprovingPrompt prompt;
    std::string program = RecordingProgram(folder, 1, "error: writing /etc/hosts: read-only file system");
    auto failed = SyncHosts("/home/config/tamberlode.yaml", {.executable = program, .runner = prompt.runner()});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(common::Is(failed.error(), ErrDeclined));
    EXPECT_EQ(failed.error().Message(),
              "elevated command failed: exit status 1\nerror: writing /etc/hosts: read-only file system");

    // Stands for a prompt program that could not be started, which is an error from the runner
    // itself and not a result with a status.
    Runner unavailable = [](const std::vector<std::string>&) -> common::Result<common::RunResult> {
        return common::Fail(common::SystemError("spawn /usr/bin/pkexec", ENOENT));
    };
    auto not_started = TrustCA("/ssl/ca.crt", {.executable = program, .runner = unavailable});
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().Message(),
              "elevated command failed: spawn /usr/bin/pkexec: No such file or directory\n")
        << "the output line stays, empty";

    // Output of blanks only is trimmed to nothing, but the line feed after the status remains.
    auto silent = TrustCA("/ssl/ca.crt", {.executable = program, .runner = Answering(2, " \n")});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().Message(), "elevated command failed: exit status 2\n");
}

TEST(Elevation, RunsThisProgramThroughThePromptByDefault) {
    std::vector<std::string> seen;
    Runner record = [&](const std::vector<std::string>& argv) -> common::Result<common::RunResult> {
        seen = argv;
        return common::RunResult{.exit_code = 0};
    };
    // No executable is given, so RunSelf has to find its own; /proc/self/exe supplies the expected
    // path separately.
    ASSERT_TRUE(RunSelf({"__trust-ca", "remove", "/x/ca.crt"}, {.runner = record}));
    std::string own = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/pkexec", own, "__trust-ca", "remove", "/x/ca.crt"}));
}

// Set in a copy of this test program that the test below runs: the path the
// copy is moved to while it runs.
constexpr const char* kMovedToVariable = "TL_ELEVATE_TEST_MOVED_TO";

// This test runs in two roles. The outer run copies the test program, starts the copy with the
// variable set and judges its result; the copy finds the variable and takes the first branch,
// which does the actual check.
TEST(Elevation, ReRunsTheProgramInstalledWhereThisOneStarted) {
    if (const char* moved_to = ::getenv(kMovedToVariable)) {
        // In the copy: swap the program at its path, as an update does, then
        // ask which program elevation would run.
        std::string started = std::filesystem::read_symlink("/proc/self/exe").string();
        // The path was read before this step because /proc/self/exe follows a renamed file and
        // would afterwards name the new place. The running copy is not disturbed by the rename.
        std::filesystem::rename(started, moved_to);
        ASSERT_TRUE(common::WriteFileAtomic(started, "#!/bin/sh\n", {.mode = 0755}));
        std::vector<std::string> seen;
        Runner record = [&](const std::vector<std::string>& argv) -> common::Result<common::RunResult> {
            seen = argv;
            return common::RunResult{.exit_code = 0};
        };
        ASSERT_TRUE(RunSelf({"__hosts-sync", "/m.yaml"}, {.runner = record}));
        // The prompt program, the program to elevate and its two arguments.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[1], started);
        return;
    }
    TempFolder folder;
    std::string copy = folder / "bin/tamberlode";
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    // The filter limits the copy to this one test, and the variable keeps it from making yet
    // another copy of itself.
    auto ran = common::RunProcess({.argv = {copy, "--gtest_filter=Elevation.ReRunsTheProgramInstalledWhereThisOneStarted"},
                                   .environment_overrides = {std::string(kMovedToVariable) + "=" + folder / "old"},
                                   .merge_output = true,
                                   .timeout = 60s});
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_TRUE(ran->Success()) << ran->output;
    // The exit status alone is not enough, since a filter that matches no test can also end with
    // 0.
    EXPECT_NE(ran->output.find("[  PASSED  ] 1 test"), std::string::npos) << ran->output;
}

TEST(Elevation, SupportedNeedsAnOrdinaryUserAndThePrompt) {
    TempFolder folder;
    std::string prompt = folder / "pkexec";
    ASSERT_TRUE(common::WriteFileAtomic(prompt, "#!/bin/sh\n", {.mode = 0755}));
    EXPECT_TRUE(Supported(1000, prompt));
    EXPECT_FALSE(Supported(0, prompt)) << "the superuser is never prompted";
    EXPECT_FALSE(Supported(1000, folder / "missing"));
    EXPECT_FALSE(Supported(1000, folder.path())) << "a folder is no prompt program";
    // Only for the superuser is the answer known here; for other users it depends on whether the
    // machine has the prompt program.
    if (::geteuid() == 0) {
        EXPECT_FALSE(Supported());
    }
}

TEST(AdminScript, QuotesForTheShellThenForTheScriptString) {
    // The quote in o'b is closed, escaped and reopened for the shell, giving 'o'\''b'; the script
    // string then doubles that backslash to 'o'\\''b'.
    EXPECT_EQ(AdminScript({"/Applications/T.app/tamberlode", "__hosts-sync", "/Users/o'b/config/tamberlode.yaml"}),
              "do shell script \"'/Applications/T.app/tamberlode' '__hosts-sync' "
              "'/Users/o'\\\\''b/config/tamberlode.yaml'\" with administrator privileges");
    // Inside single quotes the shell needs no escape for these two characters, so each gains just
    // the one backslash of the script string.
    EXPECT_EQ(AdminScript({"a\"b", "c\\d"}), "do shell script \"'a\\\"b' 'c\\\\d'\" with administrator privileges");
}

TEST(AdminScript, TheScriptsCommandLineRunsWithTheArgumentsUnchanged) {
    TempFolder folder;
    std::string program = RecordingProgram(folder);
    // The line feed with a tab and the empty argument would vanish in the shell if they were left
    // unquoted.
    std::vector<std::string> arguments = {program, "__trust-ca", "install", "/Users/" + kAwkward + "/ca.crt", "\n\t", ""};
    std::string script = AdminScript(arguments);
    const std::string prefix = "do shell script \"", suffix = "\" with administrator privileges";
    ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(suffix));
    // Read the script string back as the script interpreter would.
    std::string body = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    std::string line;
    // A backslash is dropped and the character after it taken literally, so two backslashes become
    // one and an escaped quote becomes a plain one. What remains is the line the shell would
    // receive.
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            ++i;
        } else {
            ASSERT_NE(body[i], '"') << "an unescaped double quote would end the script string";
        }
        line += body[i];
    }
    auto ran = common::RunProcess({.argv = {"/bin/sh", "-c", line}, .merge_output = true, .timeout = 20s});
    ASSERT_TRUE(ran && ran->Success()) << (ran ? ran->output : ran.error().Message());
    // The program's own path is left out of the comparison, because "$@" in the script does not
    // include it.
    EXPECT_EQ(RecordedArguments(folder), std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

}  // namespace
}  // namespace tamberlode::elevate
