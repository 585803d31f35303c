// Helpers of the package's tests beyond the shared fixtures of
// common/testing.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "common/text.hpp"

namespace tamberlode::proc::testing {

// The target a symbolic link holds, "" when path is not a link.
inline std::string LinkTarget(const std::string& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
}

// Pids of the processes of a group that have not exited (zombies do not count).
inline std::vector<int> LivingMembersOfGroup(int group) {
    std::vector<int> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        auto text = common::ReadFile("/proc/" + name + "/stat");
        if (!text || text->rfind(')') == std::string::npos) continue;
        // After the command name: the state, the parent and the process group.
        auto fields = common::Split(common::TrimSpace(std::string_view(*text).substr(text->rfind(')') + 1)), ' ');
        if (fields.size() > 2 && fields[2] == std::to_string(group) && fields[0] != "Z" && fields[0] != "X") {
            members.push_back(std::stoi(name));
        }
    }
    return members;
}

}  // namespace tamberlode::proc::testing
