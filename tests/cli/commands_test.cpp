// The command line through the built program: exit statuses and what lands on
// standard output and standard error, for the forms that start no service.
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "common/file.hpp"
#include "common/testing.hpp"

namespace {

using cli_test::Home;
using common::testing::WriteFile;

// The parser's report and the command's usage, then the program's line.
bool ReportsError(const std::string& error_output, const std::string& message, const std::string& usage) {
    // The message has to appear twice: "unknown flag: --bogus" opens the text as "Error: unknown
    // flag: --bogus" and closes it as "error: unknown flag: --bogus" on a line of its own. What
    // stands between them is left open apart from the usage. The space after the usage ends the
    // command's name, so a longer word that merely begins with it does not match.
    return error_output.starts_with("Error: " + message + "\n") &&
           error_output.find("Usage: " + usage + " ") != std::string::npos &&
           error_output.ends_with("\nerror: " + message + "\n");
}

TEST(Commands, ParserErrorsAndTheirReports) {
    // One home serves all the cases, so the check for a manifest after the loop covers every
    // command run here.
    Home home;
    const std::string unknown_shim = "unknown command \"__shim\" for \"tamberlode\"";
    struct Case {
        std::vector<std::string> arguments;
        std::string message, usage;
    } cases[] = {
        // Too few arguments for the hidden modes: the parser's, not theirs.
        {{"__shim"}, unknown_shim, "tamberlode"},
        {{"__trust-ca", "install"}, "unknown command \"__trust-ca\" for \"tamberlode\"", "tamberlode"},
        {{"__hosts-sync"}, "unknown command \"__hosts-sync\" for \"tamberlode\"", "tamberlode"},
        {{"frob"}, "unknown command \"frob\" for \"tamberlode\"", "tamberlode"},
        {{"start", "--skip-hosts"}, "unknown flag: --skip-hosts", "tamberlode start"},
        {{"up", "-x"}, "unknown shorthand flag: \"x\" in -x", "tamberlode up"},
        {{"--bogus"}, "unknown flag: --bogus", "tamberlode"},
        {{"add"}, "accepts 1 arg(s), received 0", "tamberlode add"},
        {{"add", "a", "b"}, "accepts 1 arg(s), received 2", "tamberlode add"},
        {{"remove"}, "accepts 1 arg(s), received 0", "tamberlode remove"},
        {{"remove", "a", "b", "c"}, "accepts 1 arg(s), received 3", "tamberlode remove"},
        {{"install", "php"}, "accepts 1 arg(s), received 0", "tamberlode install php"},
        {{"help", "nope"}, "unknown help topic \"nope\"", "tamberlode help"},
    };
    // Standard output has to stay empty because a script that captures it must not mistake a
    // report for an answer; the report is looked for on standard error alone.
    for (const auto& c : cases) {
        auto ran = home.Run(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(ran.exit_code, 1) << what;
        EXPECT_EQ(ran.output, "") << what;
        EXPECT_TRUE(ReportsError(ran.error_output, c.message, c.usage)) << what << "\n" << ran.error_output;
    }
    // The list holds add with too many names, a command that creates the manifest when it
    // succeeds. Its absence shows the argument count was refused before the command did any work.
    EXPECT_FALSE(common::Exists(home / "config")) << "no failed command created a manifest";
}

// The link gives the home a PHP 8.2 in its own bin folder, which the shim can find by the bare
// name "php". The test therefore needs /usr/bin/php8.2 on the machine.
TEST(Commands, ShimModeRunsTheToolWithItsArgumentsAndStatus) {
    Home home;
    common::testing::MakeLink(home / "bin/php/8.2/bin/php", "/usr/bin/php8.2");
    // Slicing off the first entry drops PHP's own $argv[0], and JSON keeps the borders between
    // arguments visible, so a joined, split or lost argument changes the output.
    const std::string print_arguments = "echo json_encode(array_slice($argv, 1));";
    // In the first case the shim drops the "--" after "php" and hands over the rest. PHP then
    // takes the second "--" as the end of its own options, which leaves "a" and "--" for the
    // script. With no "--" after the name, as in the second case, the arguments go through from
    // "-r" on.
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string output;
    } cases[] = {
        // Only the first "--" after the name is the shim's.
        {{"__shim", "php", "--", "-r", print_arguments, "--", "a", "--"}, 0, R"(["a","--"])"},
        {{"__shim", "php", "-r", print_arguments, "b"}, 0, R"(["b"])"},
        {{"__shim", "php", "-r", "exit(7);"}, 7, ""},
        {{"__shim", "php"}, 0, ""},  // no arguments: php reads its (empty) standard input
    };
    for (const auto& c : cases) {
        auto ran = home.Run(c.arguments);
        // The 7 from exit(7) has to come back as tamberlode's own status, since callers of a shim
        // see nothing else of the tool's result.
        EXPECT_EQ(ran.exit_code, c.exit_code) << ::testing::PrintToString(c.arguments) << ran.error_output;
        EXPECT_EQ(ran.output, c.output) << ::testing::PrintToString(c.arguments);
    }
}

TEST(Commands, HelpVersionAndTheDesktopWindow) {
    Home home;
    auto version = home.Run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.output.starts_with("tamberlode version 0.17.0")) << version.output;
    // The short flag is compared with the long one's whole output, so the two cannot drift apart
    // even in text the check above leaves open.
    EXPECT_EQ(home.Run({"-v"}).output, version.output);

    // Asking for help is a success, so these exit with 0. So does install with a part it does not
    // know: it shows its own help, whereas an unknown command at the top level is an error with
    // status 1.
    struct Case {
        std::vector<std::string> arguments;
        std::string usage;
    } helps[] = {{{"--help"}, "Usage: tamberlode [OPTIONS] [SUBCOMMAND]"},
                 {{"help", "sync"}, "Usage: tamberlode sync "},
                 {{"help", "install", "php"}, "Usage: tamberlode install php "},
                 {{"doctor", "-h"}, "Usage: tamberlode doctor "},
                 {{"install"}, "Usage: tamberlode install "},
                 {{"install", "unknown-part"}, "Usage: tamberlode install "}};
    for (const auto& c : helps) {
        auto ran = home.Run(c.arguments);
        EXPECT_EQ(ran.exit_code, 0) << ::testing::PrintToString(c.arguments);
        EXPECT_NE(ran.output.find(c.usage), std::string::npos) << ran.output;
    }
    auto root_help = home.Run({"--help"}).output;
    for (const char* line : {"Regenerate Caddyfile + hosts entries and restart processes from tamberlode.yaml",
                             "Diagnose the environment, then fully reconcile it from tamberlode.yaml (crash recovery)",
                             "Stop all tracked Tamberlode processes (Caddy, PHP, MariaDB)", "path to tamberlode.yaml"}) {
        EXPECT_NE(root_help.find(line), std::string::npos) << line;
    }
    // Bash runs the printed script to register completion. The line looked for ties the function
    // _tamberlode to the command name, and without it the script would define a function that is
    // never called.
    auto completion = home.Run({"completion", "bash"});
    EXPECT_EQ(completion.exit_code, 0);
    EXPECT_NE(completion.output.find("complete -F _tamberlode tamberlode"), std::string::npos);

    // Without a display the window cannot open: the bare program, ui, and a
    // link say so (and so show that they lead to the window).
    const std::string window = "running desktop window: ";
    // Both display variables are set to empty to mask the ones of the session running the tests.
    // GDK_BACKEND pins GDK to X11, so it cannot fall back to another backend and open a window
    // after all.
    const common::Environment no_display{"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"};
    // The first element spells out its type because the list's element type is deduced from it;
    // bare braces could not supply one.
    for (std::vector<std::string> arguments : {std::vector<std::string>{}, {"ui", "-m", "other.yaml"}}) {
        auto ran = home.Run(arguments, no_display);
        EXPECT_EQ(ran.exit_code, 1);
        // The window's own program reports it, without the command's usage.
        EXPECT_TRUE(ran.error_output.starts_with("error: " + window)) << ran.error_output;
    }
    // Caddy, PHP and MariaDB come from the distribution's packages here: their
    // installs say so.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"install", "caddy"}, {"install", "php", "8.4"}, {"install", "mariadb"}}) {
        // Unlike the window's failures above, the error is searched for anywhere in the text, so a
        // report or usage may come before it.
        auto ran = home.Run(arguments);
        const std::string what = ::testing::PrintToString(arguments);
        EXPECT_EQ(ran.exit_code, 1) << what;
        EXPECT_NE(ran.error_output.find("error: automatic install not yet supported on linux"), std::string::npos)
            << what << ": " << ran.error_output;
    }
    // The blanks before the link must not keep it from being recognised, and "-m" after it must
    // not reach the parser. Either slip would put the parser's "Error:" report first instead of
    // the window's line.
    auto link = home.Run({"  tamberlode://open/projects", "-m", "ignored.yaml"}, no_display);
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_TRUE(link.error_output.starts_with("error: " + window)) << "no parser output: " << link.error_output;
}

TEST(Commands, ElevatedModesCheckWhatTheyAreGiven) {
    Home home;
    // The file has the frame of a PEM certificate around a body far too short to be one, so a
    // check that looked at the BEGIN and END lines alone would let it through.
    WriteFile(home / "not-a-ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    // A bare "error: " stands where the exact wording is left open. With an action and a file,
    // __trust-ca reaches its own mode, whereas the one-argument form in the parser test is
    // reported as an unknown command.
    struct Case {
        std::vector<std::string> arguments;
        std::string error_start;
    } cases[] = {
        {{"__trust-ca", "bogus", home / "not-a-ca.crt"}, "error: unknown trust-ca action \"bogus\"\n"},
        {{"__trust-ca", "install", home / "not-a-ca.crt"}, "error: "},
        {{"__trust-ca", "remove", home / "not-a-ca.crt"}, "error: "},
        {{"__trust-ca", "install", "/etc/hostname"}, "error: "},
        {{"__hosts-sync", "missing.yaml"},
         "error: no manifest found at missing.yaml — run `tamberlode add <name>` to create one\n"},
    };
    for (const auto& c : cases) {
        auto ran = home.Run(c.arguments);
        const std::string what = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(ran.exit_code, 1) << what;
        EXPECT_EQ(ran.output, "") << what;
        EXPECT_TRUE(ran.error_output.starts_with(c.error_start)) << what << ": " << ran.error_output;
        // One newline together with the expected start means the whole text is a single line. The
        // parser's report would add its own "Error:" and usage lines and raise the count.
        EXPECT_EQ(std::count(ran.error_output.begin(), ran.error_output.end(), '\n'), 1)
            << what << ": only the error line, never the parser's report: " << ran.error_output;
    }
}

TEST(Commands, AddAndRemoveWithARelativeManifestPath) {
    Home home;
    // Home runs commands in its own folder, so conf/site.yaml lands at the home's conf folder,
    // which does not exist beforehand. With no --root, the name gives both the host shop.test and
    // the folder www/shop; that folder is placed under the home, not beside the manifest.
    auto added = home.Run({"-m", "conf/site.yaml", "add", "shop", "--php", "8.2", "--alias", "a.shop.test", "--alias",
                           "b.shop.test"});
    EXPECT_EQ(added.exit_code, 0) << added.error_output;
    EXPECT_EQ(added.output,
              "Added \"shop\" (shop.test -> www/shop). Run `tamberlode sync` to apply.\n"
              "Created empty directory www/shop — add your site's files there.\n");
    // A manifest that was not written reads as empty text, so the three searches below fail with a
    // message instead of the test breaking off.
    const std::string manifest = common::ReadFile(home / "conf/site.yaml").value_or("");
    EXPECT_NE(manifest.find("shop:"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("a.shop.test"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("b.shop.test"), std::string::npos) << manifest;
    EXPECT_TRUE(common::IsDir(home / "www/shop"));
    EXPECT_FALSE(common::Exists(home / "config/tamberlode.yaml")) << "-m chose the file";

    // The option after the command works the same; an existing folder is not announced.
    auto again = home.Run({"add", "shop", "-m", "conf/site.yaml"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(again.error_output.ends_with("error: project \"shop\" already exists\n")) << again.error_output;
    // The root www/shop exists since the first add, so the "Created empty directory" line must be
    // missing. It is also the first project's root: two projects may share a folder, while a name
    // may be used once.
    auto second = home.Run({"add", "sync", "-m", "conf/site.yaml", "--root", "www/shop"});
    EXPECT_EQ(second.exit_code, 0) << second.error_output;
    EXPECT_EQ(second.output, "Added \"sync\" (sync.test -> www/shop). Run `tamberlode sync` to apply.\n")
        << "a project may be named like a command";

    auto removed = home.Run({"-m", "conf/site.yaml", "remove", "shop"});
    EXPECT_EQ(removed.exit_code, 0) << removed.error_output;
    EXPECT_EQ(removed.output, "Removed \"shop\". Run `tamberlode sync` to apply.\n");
    EXPECT_TRUE(common::IsDir(home / "www/shop")) << "the folder stays";
    // Each run is a new process, so "not found" here also shows that the first removal was saved
    // to the file.
    auto missing = home.Run({"-m", "conf/site.yaml", "remove", "shop"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.error_output.ends_with("error: project \"shop\" not found\n")) << missing.error_output;

    // Commands that load the manifest do not create it.
    auto sync = home.Run({"sync"});
    // All runs so far named their manifest with -m, so the home's default one was never created.
    // Without the option, sync looks for that default and reports its full path.
    EXPECT_EQ(sync.exit_code, 1);
    EXPECT_TRUE(sync.error_output.ends_with("error: no manifest found at " + (home / "config/tamberlode.yaml") +
                                            " — run `tamberlode add <name>` to create one\n"))
        << sync.error_output;
    EXPECT_FALSE(common::Exists(home / "config/tamberlode.yaml"));
}

}  // namespace
