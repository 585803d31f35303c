// The home layout's inputs on Linux: the running program from /proc/self/exe,
// the per-user data folder from the XDG base-directory rules.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/path.hpp"
#include "common/self.hpp"
#include "home/home.hpp"
#include "home/home_platform.hpp"

namespace quilloven::home {
namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string UserHome() {
    if (std::string home = Variable("HOME"); !home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

}  // namespace

ResolveInputs CurrentInputs() {
    ResolveInputs inputs;
    inputs.quilloven_home = Variable("QUILLOVEN_HOME");
    if (auto executable = common::StartupExecutablePath()) inputs.executable = *executable;
    if (auto working_folder = common::path::Abs(".")) inputs.working_folder = *working_folder;
    inputs.user_home = UserHome();
    inputs.data_home = Variable("XDG_DATA_HOME");
    return inputs;
}

std::string UserDataFolder(const ResolveInputs& inputs) {
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (common::path::IsAbs(inputs.data_home)) return common::path::Join(inputs.data_home, "quilloven");
    if (inputs.user_home.empty()) return "";
    return common::path::Join(inputs.user_home, ".local/share/quilloven");
}

namespace platform {

std::string ExecutableName(std::string_view name) { return std::string(name); }

}  // namespace platform
}  // namespace quilloven::home
