// Linux: /proc/<pid>/stat for the start time and state, /proc/self/exe for the
// executable.
#include "proc/platform.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "common/file.hpp"
#include "common/self.hpp"
#include "common/text.hpp"

namespace tamberlode::proc::platform {

std::optional<ProcessState> ReadProcessState(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = common::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses itself:
    // the fields that follow start after the last ')'.
    size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    for (auto& field : common::Split(common::TrimSpace(std::string_view(*text).substr(close + 1)), ' ')) {
        if (!field.empty()) fields.push_back(std::move(field));
    }
    // fields[0] is the state (field 3 of the line); the start time is field 22.
    constexpr size_t kStartTimeIndex = 22 - 3;
    if (fields.size() <= kStartTimeIndex) return std::nullopt;
    unsigned long long ticks = 0;
    const std::string& start = fields[kStartTimeIndex];
    auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), ticks);
    if (error != std::errc() || end != start.data() + start.size()) return std::nullopt;
    long hertz = ::sysconf(_SC_CLK_TCK);
    if (hertz <= 0) return std::nullopt;
    ProcessState state;
    if (1000000 % hertz == 0) {
        state.start_time = static_cast<int64_t>(ticks * static_cast<unsigned long long>(1000000 / hertz));
    } else {
        state.start_time = static_cast<int64_t>(static_cast<__int128>(ticks) * 1000000 / hertz);
    }
    state.zombie = fields[0] == "Z" || fields[0] == "X";
    return state;
}

common::Result<std::string> ExecutablePath() { return common::ProgramPath(); }

}  // namespace tamberlode::proc::platform
