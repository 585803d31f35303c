#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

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
    int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (opened < 0) return common::Fail(common::LastSystemError("open " + path));
    std::lock_guard lock(mu);
    if (file_descriptor >= 0) ::close(file_descriptor);
    file_descriptor = opened;
    return {};
}

void Close() {
    std::lock_guard lock(mu);
    if (file_descriptor >= 0) ::close(file_descriptor);
    file_descriptor = -1;
}

}  // namespace quilloven::logging
