#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/file.hpp"

namespace quilloven::logging {
namespace {

std::mutex mu;
int file_descriptor = -1;  // -1: standard error

std::string Stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

// Every process that logs into the file holds a shared lock on it for as long
// as it has it open; only a process that can take the lock exclusively (no
// other is writing there) empties the file first. The exclusive lock is held
// only around the truncation, so waiting for a shared one is short; a file
// that someone else keeps locked is appended to without a lock of our own.
void LockSharedTruncatingWhenAlone(int descriptor) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            // Nothing useful can be done when emptying fails: the lines append.
            (void)::ftruncate(descriptor, 0);
            // Another process may take the lock while it changes to shared;
            // it then finds the file empty already and empties it again.
            if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) return;
        } else if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void Print(std::string_view message) {
    std::string line = Stamp();
    line += message;
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(mu);
    // A log line that cannot be written has nowhere else to go.
    (void)common::WriteAll(file_descriptor >= 0 ? file_descriptor : STDERR_FILENO, line, "writing the log");
}

common::Status OpenFile(const std::string& path) {
    int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (opened < 0) return common::Fail(common::LastSystemError("open " + path));
    std::lock_guard lock(mu);
    // The old file is closed first, so reopening the same file in this
    // process does not count as another writer.
    if (file_descriptor >= 0) ::close(file_descriptor);
    LockSharedTruncatingWhenAlone(opened);
    file_descriptor = opened;
    return {};
}

void Close() {
    std::lock_guard lock(mu);
    if (file_descriptor >= 0) ::close(file_descriptor);
    file_descriptor = -1;
}

}  // namespace quilloven::logging
