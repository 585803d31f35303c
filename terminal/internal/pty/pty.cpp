#include "pty/pty.hpp"

namespace quilloven::pty {

int ExitCode(int wait_status) {
    int signal = wait_status & 0x7f;
    if (signal == 0) return (wait_status >> 8) & 0xff;
    if (signal == 0x7f) return -1;
    return 128 + signal;
}

}  // namespace quilloven::pty
