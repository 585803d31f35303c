/*
 * Makes commands such as php, composer, node and pip run the version that the project around the
 * working folder asks for. Ensure writes one small shell script per command, which starts the
 * program again with the command's name and arguments. Run hands these to Prepare, which finds the
 * project and the matching binary and builds the argument list and environment, and then replaces
 * the process with that binary. The manifest is loaded again on each run, so a changed pin counts
 * from the next command.
 */
#include "shim/shim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/discovery.hpp"
#include "proc/locations.hpp"
#include "projects/projects.hpp"

namespace tamberlode::shim {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;
namespace path = common::path;

// wp and composer belong here because they are run by the php binary and so follow the same choice
// of version.
bool IsPHPShim(std::string_view name) {
    return name == "php" || name == "php-cgi" || name == "wp" || name == "composer";
}

// With a null second argument realpath allocates the result, which must be freed here. A path that
// doesn't exist or can't be resolved gives nullopt.
std::optional<std::string> RealPath(const std::string& file) {
    char* resolved = ::realpath(file.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// Compares device and inode, so two paths that reach one folder through different links count as
// the same. If either can't be read, the answer is false.
bool SameFile(const std::string& left, const std::string& right) {
    struct stat a{}, b{};
    return ::stat(left.c_str(), &a) == 0 && ::stat(right.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The folder itself and its links resolved.
std::set<std::string> Spellings(const std::string& folder) {
    std::set<std::string> spellings{folder};
    if (auto real = RealPath(folder)) spellings.insert(*real);
    return spellings;
}

bool IsWithin(std::string_view folder, std::string_view root) {
    if (folder == root) return true;
    // The root folder needs its own case: the test below looks for a slash just after the root,
    // but in /srv that place holds an s.
    if (root == "/") return folder.starts_with('/');
    // The slash after the prefix keeps /www/shop-old out of /www/shop. A root with a trailing
    // slash would fail here, so both paths must come in cleaned.
    return folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/';
}

Result<std::string> statBinary(const std::string& file) {
    if (common::Exists(file)) return file;
    return Fail(Errorf("{} not found", file));
}

// The PHP version folder: the project's pin, else the newest installed branch.
Result<std::string> phpVersionDir(const std::optional<FoundProject>& found) {
    std::string version = found ? found->project.php : std::string();
    // A project without a pin is treated like no project at all.
    if (version.empty()) version = proc::LatestInstalledPHPBranch(proc::PHPRoot());
    if (version.empty()) return Fail(Error("no PHP install found (run `apt install php8.2-fpm`)"));
    return proc::ResolvePHPVersionDir(proc::PHPRoot(), version);
}

Result<std::string> phpBinary(const std::string& folder, bool cgi) {
    // php is checked even when php-cgi is wanted, since the linked case below starts from its real
    // path. If bin/php leads to /usr/bin/php8.2, the file looked for is /usr/bin/php-cgi.
    const std::string php = TRY(statBinary(path::Join(folder, "bin", "php")));
    if (!cgi) return php;
    const std::string own = path::Join(folder, "bin", "php-cgi");
    if (common::Exists(own)) return own;
    // Linked PHP: the package's php-cgi stands beside the real php.
    if (auto real = RealPath(php)) return statBinary(path::Join(path::Dir(*real), "php-cgi"));
    // Reached only when php's real path can't be resolved. The file is known to be absent, so this
    // yields the "not found" error with the path in the version folder.
    return statBinary(own);
}

// The leading arguments go between the executable and the user's own, for example the path of
// WP-CLI, which php is to run.
struct Tool {
    std::string executable;
    std::vector<std::string> leading;
    common::Environment environment;  // added to the process's own
};

Result<Tool> resolveBinary(std::string_view name) {
    const std::string folder = TRY(workingFolder());
    std::optional<FoundProject> found;
    // Any failure to load means no manifest, hence no project.
    if (auto loaded = manifest::Load(manifestPath())) found = findProject(*loaded, folder);

    if (IsPHPShim(name)) {
        // Settled before the checks for WP-CLI and Composer, so a missing PHP is reported first.
        const std::string version_dir = TRY(phpVersionDir(found));
        Tool tool{.executable = TRY(phpBinary(version_dir, name == "php-cgi")), .leading = {}, .environment = {}};
        if (name == "wp") {
            if (!proc::WPCLIInstalled()) {
                return Fail(Error("WP-CLI isn't installed (install it from the dashboard's Settings › Components)"));
            }
            tool.leading = {proc::WPCLIPath()};
        } else if (name == "composer") {
            if (!proc::ComposerInstalled()) {
                return Fail(Error("Composer isn't installed (install it from the dashboard's Settings › Components)"));
            }
            tool.leading = {proc::ComposerPath()};
        }
        // The last part of the folder's path serves as the version for the environment.
        tool.environment = proc::PHPCLIEnv(path::Base(version_dir));
        return tool;
    }
    if (name == "node" || name == "npm" || name == "npx") {
        // The pin is empty both outside a project and in a project that sets none; it is checked
        // and passed on in either case.
        const std::string pin = found ? found->project.node : std::string();
        TRY(projects::validateNodePin(pin));
        const std::string version_dir = TRY(proc::ResolveNodeVersionDir(proc::NodeRoot(), pin));
        // The command's name is used as the file name, which works because the condition above
        // admits just these three names.
        return Tool{.executable = TRY(statBinary(path::Join(version_dir, "bin", std::string(name)))),
                    .leading = {},
                    .environment = {}};
    }
    if (name == "python" || name == "pip") {
        std::string version = found ? found->project.python : std::string();
        // The pin becomes part of a path: only a version may.
        TRY(projects::validatePythonPin(version));
        if (version.empty()) {
            std::vector<std::string> installed = proc::ListInstalledPython(proc::PythonRoot());
            if (installed.empty()) {
                return Fail(Error("no Python install found (install it from the dashboard's Settings › Components)"));
            }
            // Without a pin the first listed version is used, so the choice rests on the order of
            // that list.
            version = installed.front();
        }
        Tool tool{.executable = TRY(statBinary(path::Join(proc::PythonRoot(), version, "bin", "python3"))),
                  .leading = {},
                  .environment = {}};
        // Running pip as a module ties it to the chosen interpreter: pip install x becomes python3
        // -m pip install x.
        if (name == "pip") tool.leading = {"-m", "pip"};
        return tool;
    }
    return Fail(Errorf("unknown shim {}", Quote(name)));
}

// Goes to stderr, so output piped from the command never contains the message.
void Report(const Error& error) {
    std::string line = "tamberlode shim: " + error.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Ensure compares this text with the file on disk, so any change to it rewrites the shims at the
// next Ensure. The exec leaves no shell waiting behind the command, and "$@" passes arguments with
// spaces on unchanged. The name isn't quoted, so it must be a plain word.
std::string shimScript(std::string_view executable, std::string_view name) {
    return "#!/bin/sh\n"
           "# Tamberlode version-switching shim (see internal/shim); rewritten by Tamberlode.\n"
           "exec " +
           common::ShellQuote(executable) + " __shim " + std::string(name) + " \"$@\"\n";
}

// Stops at the first failure and leaves the shims already written; a later call goes over each
// name again.
Status Ensure() {
    const std::string folder = proc::ShimsDir();
    TRY_WRAP("creating shims dir", common::MkdirAll(folder, 0755));
    std::string executable = TRY_WRAP("locating tamberlode", proc::ExecutablePath());
    // The smaller program beside the main one is preferred when it is a regular file that may be
    // executed; otherwise the scripts start the main one.
    if (const std::string lean = path::Join(path::Dir(executable), kShimProgram);
        common::IsRegularFile(lean) && ::access(lean.c_str(), X_OK) == 0) {
        executable = lean;
    }
    for (std::string_view name : kShimNames) {
        const std::string file = path::Join(folder, name);
        const std::string script = shimScript(executable, name);
        auto current = common::ReadFile(file);
        if (!current || *current != script) {
            TRY_WRAP("writing " + file, common::WriteFileAtomic(file, script, {.mode = 0755}));
        }
        // Done even when the text was already right, so a shim that lost its execute permission
        // gets it back.
        if (::chmod(file.c_str(), 0755) != 0) {
            return Fail(common::Wrap("making " + file + " executable", common::LastSystemError("chmod")));
        }
    }
    return {};
}

std::string manifestPath() {
    // A variable that is set but empty counts as not set.
    const char* configured = std::getenv("TAMBERLODE_MANIFEST");
    if (configured && *configured) return configured;
    return path::Join(proc::Home(), "config", "tamberlode.yaml");
}

Result<std::string> workingFolder() {
    std::string real = TRY(path::Abs("."));
    const char* pwd = std::getenv("PWD");
    // PWD keeps the path as the user entered it, links included. It may be stale or inherited, so
    // it is used only when absolute and still the same folder as the current one.
    if (pwd && path::IsAbs(pwd) && SameFile(pwd, ".")) return path::Clean(pwd);
    return real;
}

// The deepest matching root wins. With roots /www/shop and /www/shop/blog, a folder
// /www/shop/blog/src lies in both, and the second is chosen because 14 characters beat 9.
std::optional<FoundProject> findProject(const manifest::Manifest& manifest, std::string_view working_folder) {
    std::string folder(working_folder);
    if (auto absolute = path::Abs(folder)) {
        folder = *absolute;
    } else {
        folder = path::Clean(folder);
    }
    // Folder and root are each compared as given and with links resolved, so a project is found
    // when only one side goes through a link.
    const std::set<std::string> folders = Spellings(folder);
    std::optional<FoundProject> best;
    size_t best_length = 0;
    for (const auto& [name, project] : manifest.projects) {
        auto root = path::Abs(projects::ProjectFolder(manifest.Path(), project.root));
        if (!root) continue;
        for (const std::string& spelling : Spellings(*root)) {
            const bool matches = std::ranges::any_of(folders, [&](const std::string& f) { return IsWithin(f, spelling); });
            // The comparison is strict, so between spellings of equal length the one met first is
            // kept.
            if (matches && (!best || spelling.size() > best_length)) {
                best = FoundProject{.name = name, .project = project};
                best_length = spelling.size();
            }
        }
    }
    return best;
}

Result<Command> Prepare(std::string_view name, const std::vector<std::string>& arguments) {
    Tool tool = TRY(resolveBinary(name));
    Command command{.executable = tool.executable, .argv = {tool.executable}, .environment = {}};
    command.argv.insert(command.argv.end(), tool.leading.begin(), tool.leading.end());
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.environment = common::MergeEnvironment(common::CurrentEnvironment(), tool.environment);
    return command;
}

// Returns only on failure, with 1; on success the process has become the command and its exit
// status is the command's own.
int Run(std::string_view name, const std::vector<std::string>& arguments) {
    auto command = Prepare(name, arguments);
    if (!command) {
        Report(command.error());
        return 1;
    }
    // The pointers refer to strings owned by command, which must stay alive and unchanged until
    // execve. Both lists end in a null pointer, as execve requires.
    std::vector<char*> argv;
    for (std::string& argument : command->argv) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (std::string& entry : command->environment) environment.push_back(entry.data());
    environment.push_back(nullptr);
    // execve discards whatever is still buffered in stdio, so it must be written out first.
    std::fflush(stdout);
    ::execve(command->executable.c_str(), argv.data(), environment.data());
    // No check is needed before this line, because execve comes back only when it fails.
    Report(common::LastSystemError("running " + command->executable));
    return 1;
}

}  // namespace tamberlode::shim
