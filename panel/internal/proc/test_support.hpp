// Fixtures shared by the package's tests: temporary folders, scoped
// environment variables and small file builders.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace tamberlode::proc::testing {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tl-proc-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made ? made : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return common::path::Join(path_, name); }

private:
    std::string path_;
};

// Sets (or unsets, with nullopt) a variable for the scope, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes a file, creating its folders; mode 0755 makes it an executable script.
inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(path)));
    ASSERT_TRUE(common::WriteFileAtomic(path, content, {.mode = mode}));
}

inline void MakeFolder(const std::string& path) { ASSERT_TRUE(common::MkdirAll(path)); }

inline void MakeLink(const std::string& link, const std::string& target) {
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(link)));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Polls condition every 10 ms until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
