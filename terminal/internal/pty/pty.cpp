/*
 * Turns a raw wait status into one number: SIGTERM (15) gives 128 + 15 = 143.
 */
#include "pty/pty.hpp"

#include <sys/wait.h>

namespace quilloven::pty {

int ExitCode(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

}  // namespace quilloven::pty
