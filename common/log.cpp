/*
 * Writes dated lines to a single descriptor, standard error until SetLogFile puts a file in its
 * place; one mutex guards both the writing and the swap.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "common/file.hpp"

namespace common {
namespace {

std::mutex log_mutex;
int log_fd = STDERR_FILENO;

}  // namespace

std::string LogLineText(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string text = stamp + std::string(message);
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

void Log(std::string_view message) {
    std::string text = LogLineText(message);
    // Held through the write, so SetLogFile cannot close the descriptor while a line is going to
    // it.
    std::lock_guard lock(log_mutex);
    (void)!::write(log_fd, text.data(), text.size());
}

bool SetLogFile(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    // open() applies mode only to a file it creates, so an existing one needs this step. 0600 &
    // 077 is 0; 0644 & 077 is not.
    if ((mode & 077) == 0) CloseToOthers(fd);
    std::lock_guard lock(log_mutex);
    if (log_fd != STDERR_FILENO) ::close(log_fd);
    log_fd = fd;
    return true;
}

}  // namespace common
