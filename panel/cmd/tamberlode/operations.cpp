/*
 * Forwards the sync, stop, trust and install commands one to one to the reconcile and runtime
 * packages, whose results and errors come back unchanged. RunDesktop is different: it builds an
 * argument list and turns the process into another program, so coming back at all means failure.
 */
#include "operations.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/path.hpp"
#include "common/self.hpp"
#include "desktop_program.hpp"
#include "reconcile/reconcile.hpp"
#include "runtime/runtime.hpp"

namespace tamberlode::cli {
common::Status FullSync(manifest::Manifest& manifest, bool skip_hosts, const Progress& progress) {
    return reconcile::Run(manifest, skip_hosts, progress);
}

common::Status StopAll(const manifest::Manifest& manifest) { return reconcile::Stop(manifest); }

common::Status TrustCA(const manifest::Manifest& manifest) { return reconcile::Trust(manifest); }

common::Result<std::string> InstallCaddy(const Progress& progress) { return runtime::InstallCaddy(progress); }

common::Result<std::string> InstallPHP(const std::string& version, const Progress& progress) {
    return runtime::InstallPHP(version, progress);
}

common::Result<std::string> InstallMariaDB(const Progress& progress) { return runtime::InstallMariaDB(progress); }

common::Result<std::string> InstallPhpMyAdmin(const Progress& progress) { return runtime::InstallPhpMyAdmin(progress); }

common::Result<std::string> InstallMailpit(const Progress& progress) { return runtime::InstallMailpit(progress); }

common::Status RunDesktop(const std::string& manifest_path, const std::vector<std::string>& arguments) {
    // The window is a program of its own beside this one; it takes this
    // process's place, so the pid, the standard streams and the exit status
    // stay those of the command the user ran.
    auto self = common::StartupExecutablePath();
    if (!self) return common::Fail(common::Wrap("running desktop window", self.error()));
    const std::string program = common::path::Join(common::path::Dir(*self), kDesktopProgram);
    // The program's own path stands first as its argv[0], then the manifest, then the caller's
    // words: with {"ui"} the list is program, manifest_path, "ui".
    std::vector<std::string> words = {program, manifest_path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not grow or change from here
    // until execv.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A successful execv discards this process's stdio buffers, so output still held in them would
    // be lost without this flush.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return common::Fail(common::Wrap("running desktop window", common::LastSystemError("starting " + program)));
}

}  // namespace tamberlode::cli
