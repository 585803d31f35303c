#include "instance/instance.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace quilloven::instance {
namespace {

std::string RecordPath(const std::string& config_folder) { return common::path::Join(config_folder, ".instance.json"); }

// The launch lock this process holds between Forward and Register.
std::mutex launch_lock_mutex;
common::FileLock launch_lock;
std::string launch_lock_path;

void HoldLaunchLock(const std::string& config_folder) {
    std::string path = common::path::Join(config_folder, ".instance.lock");
    std::lock_guard lock(launch_lock_mutex);
    if (launch_lock.Held() && launch_lock_path == path) return;
    launch_lock.Release();
    auto deadline = std::chrono::steady_clock::now() + kLaunchLockWait;
    while (true) {
        auto taken = common::FileLock::TryAcquire(path);
        if (taken) {
            launch_lock = std::move(*taken);
            launch_lock_path = path;
            return;
        }
        // Another launch is starting: wait for its record. A lock file that
        // cannot be made at all is no reason to refuse the start.
        if (taken.error().SystemError() != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ReleaseLaunchLock() {
    std::lock_guard lock(launch_lock_mutex);
    launch_lock.Release();
    launch_lock_path.clear();
}

struct Record {
    int64_t pid = 0;
    int port = 0;
    std::string token;
};

common::Status DecodeJson(const common::Json& value, Record& record, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("pid", record.pid), Member("port", record.port), Member("token", record.token)});
}

// The process's state letter from /proc/<pid>/stat (after the last ')').
char ProcessState(pid_t pid) {
    auto stat = common::ReadFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) return '\0';
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return '\0';
    return (*stat)[close + 2];
}

}  // namespace

std::string EncodeRecord(pid_t pid, int port, const std::string& token) {
    common::Json record = common::Json::object();
    record["pid"] = pid;
    record["port"] = port;
    record["token"] = token;
    return common::DumpJson(record);
}

Registration Register(const std::string& config_folder, int port, const std::string& token) {
    std::string path = RecordPath(config_folder);
    std::string bytes = EncodeRecord(::getpid(), port, token);
    auto written = common::WriteFileAtomic(path, bytes, {.mode = 0600});
    ReleaseLaunchLock();
    if (!written) return {[] {}, common::Fail(written.error())};
    return {[path, bytes] {
                auto current = common::ReadFile(path);
                if (current && *current == bytes) ::unlink(path.c_str());
            },
            {}};
}

bool IsThisProgram(pid_t pid) {
    if (pid <= 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    char state = ProcessState(pid);
    if (state == '\0' || state == 'Z' || state == 'X') return false;
    struct stat theirs{}, ours{};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) != 0) return false;
    if (::stat("/proc/self/exe", &ours) != 0) return false;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

bool HoldsListener(pid_t pid, int port) {
    // The listening sockets on that port, by inode (state 0A is LISTEN).
    const std::string local = fmt::format("0100007F:{:04X}", port);
    std::set<std::string> listeners;
    for (const auto& line : common::SplitLines(common::ReadFile("/proc/net/tcp").value_or(""))) {
        auto fields = common::Fields(line);
        if (fields.size() >= 10 && fields[1] == local && fields[3] == "0A" && fields[9] != "0") {
            listeners.insert("socket:[" + fields[9] + "]");
        }
    }
    if (listeners.empty()) return false;
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return false;
    bool held = false;
    while (dirent* entry = ::readdir(listing)) {
        char target[64];
        ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
        if (length > 0 && listeners.contains(std::string(target, static_cast<size_t>(length)))) {
            held = true;
            break;
        }
    }
    ::closedir(listing);
    return held;
}

common::Result<bool> Forward(const std::string& config_folder, const server::Launch& launch) {
    HoldLaunchLock(config_folder);
    auto content = common::ReadFile(RecordPath(config_folder));
    if (!content) return false;
    auto document = common::ParseJsonMembers(*content, common::kMaxJsonDepth);
    if (!document) return false;
    Record record;
    if (!DecodeJson(*document, record, "record") || record.port <= 0 || record.port > 65535) return false;
    // A record left behind by a process that died, or whose pid now belongs
    // to another program, must not receive the launch (and its environment).
    if (record.pid <= 1 || record.pid > INT32_MAX || !IsThisProgram(static_cast<pid_t>(record.pid))) return false;
    // The launch carries this process's whole environment: it goes only to a
    // process of this user that itself listens on the recorded port, not to
    // whatever a forged record points at.
    const pid_t pid = static_cast<pid_t>(record.pid);
    struct stat owner{};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
    if (!HoldsListener(pid, record.port)) return false;

    // The token becomes a header line: nothing but printable characters.
    for (unsigned char character : record.token) {
        if (character < 0x21 || character > 0x7e) return false;
    }

    std::string body = common::DumpJson(server::ToJson(launch));
    common::http::FetchOptions options;
    options.method = "POST";
    options.body = std::move(body);
    options.headers = {{"Content-Type", "application/json"}, {"X-Quilloven-Token", record.token}};
    options.timeout = std::chrono::seconds(3);
    options.max_redirects = 0;
    options.max_body = 1 << 20;
    auto response = common::http::Fetch(fmt::format("http://127.0.0.1:{}/api/open", record.port), options);
    if (!response) return false;
    bool taken = response->status >= 200 && response->status <= 299;
    if (taken) ReleaseLaunchLock();
    return taken;
}

}  // namespace quilloven::instance
