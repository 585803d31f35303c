/*
 * Starts a second copy of this program behind the administrator prompt and turns its outcome into
 * a Status. The three task functions make their path absolute, append it to the words of a hidden
 * mode and hand over to RunSelf. RunSelf puts the prompt program in front, runs the vector and
 * sorts the result into success, declined or failed with output.
 */
#include "elevate/elevate.hpp"

#include "common/path.hpp"
#include "common/text.hpp"
#include "elevate/elevate_platform.hpp"

namespace tamberlode::elevate {

using common::Error;
using common::Fail;
using common::Status;

namespace {

// The elevated copy may start in another working folder, where a relative path would name a
// different file.
Status RunWithAbsolutePath(std::string_view path, std::string_view failure_phrase,
                           std::vector<std::string> arguments, const Options& options) {
    std::string absolute = TRY_WRAP(failure_phrase, common::path::Abs(path));
    arguments.push_back(std::move(absolute));
    return RunSelf(arguments, options);
}

// "elevated command failed: <cause>", a line feed, then the trimmed output
// (empty when there is none).
Error CommandFailed(const Error& cause, std::string_view output) {
    Error wrapped = common::Wrap("elevated command failed", cause);
    // Root and system error are passed on, so the cause can still be told after the message has
    // grown.
    return Error(wrapped.Message() + "\n" + std::string(common::TrimSpace(output)), wrapped.Root(),
                 wrapped.SystemError());
}

}  // namespace

Status SyncHosts(std::string_view manifest_path, const Options& options) {
    return RunWithAbsolutePath(manifest_path, "resolving manifest path", {"__hosts-sync"}, options);
}

Status TrustCA(std::string_view certificate_path, const Options& options) {
    return RunWithAbsolutePath(certificate_path, "resolving CA cert path", {"__trust-ca", "install"}, options);
}

Status UntrustCA(std::string_view certificate_path, const Options& options) {
    return RunWithAbsolutePath(certificate_path, "resolving CA cert path", {"__trust-ca", "remove"}, options);
}

Status RunSelf(const std::vector<std::string>& arguments, const Options& options) {
    std::string executable = options.executable;
    if (executable.empty()) executable = TRY_WRAP("locating own executable", platform::OwnExecutable());
    std::vector<std::string> self_command = {executable};
    self_command.insert(self_command.end(), arguments.begin(), arguments.end());

    std::vector<std::string> command = PromptCommand(self_command);
    // Merged output brings the copy's standard error into the failure message.
    auto result = options.runner ? options.runner(command)
                                 : common::RunProcess({.argv = command, .merge_output = true});
    if (!result) return Fail(CommandFailed(result.error(), ""));
    if (result->Success()) return {};
    if (platform::IsDeclined(*result)) return Fail(ErrDeclined);
    return Fail(CommandFailed(Error(result->Outcome()), result->output));
}

std::string AdminScript(const std::vector<std::string>& arguments) {
    std::vector<std::string> quoted;
    quoted.reserve(arguments.size());
    for (const auto& argument : arguments) quoted.push_back(common::ShellQuote(argument));
    std::string line = common::Join(quoted, " ");
    std::string escaped;
    // Runs after the shell quoting: the argument a"b is first 'a"b' and then 'a\"b'. Escaping
    // quotes before backslashes in separate passes would double the backslashes just added.
    for (char character : line) {
        if (character == '\\' || character == '"') escaped += '\\';
        escaped += character;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

}  // namespace tamberlode::elevate
