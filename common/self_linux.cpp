// Linux: /proc/self/exe, read when the program loads.
#include <climits>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "common/self.hpp"

namespace common {
namespace {

Result<std::string> ReadExecutableLink() {
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating null, so the returned length alone marks the end of the path.
    ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length < 0) return Fail(LastSystemError("reading /proc/self/exe"));
    return std::string(buffer, static_cast<size_t>(length));
}

const Result<std::string>& StartPath() {
    // Initialised once, by whichever call comes first, even one from another static initialiser; a
    // failure is kept too and returned by later calls.
    static const Result<std::string> path = ReadExecutableLink();
    return path;
}
// Read during start-up, before anything can move the program.
[[maybe_unused]] const bool kStartPathRead = (StartPath(), true);

std::mutex program_mutex;
std::optional<std::string> named_program;

}  // namespace

Result<std::string> StartupExecutablePath() { return StartPath(); }

Result<std::string> ProgramPath() {
    // The copy is made under the lock, so a concurrent SetProgramPath cannot change the string
    // halfway.
    std::lock_guard lock(program_mutex);
    if (named_program) return *named_program;
    return StartPath();
}

void SetProgramPath(std::string path) {
    std::lock_guard lock(program_mutex);
    named_program = std::move(path);
}

}  // namespace common
