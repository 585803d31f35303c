// Who listens where: the listening sockets of this network namespace and the
// processes holding them. A start checks that its ports are free (and names
// the program holding one that is not); the syncs wait until a started service
// listens before they call the stack ready.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tamberlode::proc {

// The error of a start whose port another program holds.
inline const common::Sentinel ErrPortTaken{"port already taken"};

// A process holding a listening socket.
struct SocketHolder {
    int pid = 0;
    std::string command;  // its command line, printable ASCII only, clipped

    bool operator==(const SocketHolder&) const = default;
};

// The processes holding a listening TCP socket on port (any address), in pid
// order. A process whose descriptors this user may not read is missing.
std::vector<SocketHolder> PortHolders(int port);

// "pid 4242 (nc -l 3306)", several joined with ", " (the first three, then
// "and N more"); "another program" when nobody is known.
std::string DescribeHolders(const std::vector<SocketHolder>& holders);

// Succeeds when a server can listen on port at each address (127.0.0.1, ::1;
// an address this machine lacks counts as free). A port in use is polled
// until release_wait passes (a program stopped a moment ago may still be
// leaving), then fails with ErrPortTaken: "port %d is already taken by
// <holders>". A check the system refuses (a low port without the right to
// bind it) counts as free: the service's own start says why.
common::Status CheckPortFree(int port, const std::vector<std::string>& addresses = {"127.0.0.1"},
                             std::chrono::milliseconds release_wait = std::chrono::seconds(2));

// The processes holding a listening Unix socket bound at path, in pid order.
std::vector<SocketHolder> SocketHolders(std::string_view path);

// Succeeds when no server accepts connections on the Unix socket at path: a
// connection is tried, since a socket file whose server is gone is only a
// leftover that a new server removes before it binds. A socket that accepts
// is polled until release_wait passes, then fails with ErrPortTaken:
// "socket %s is already taken by <holders>".
common::Status CheckSocketFree(std::string_view path,
                               std::chrono::milliseconds release_wait = std::chrono::seconds(2));

// True when process pid holds a listening TCP socket on port (any address).
bool ListensOnPort(int pid, int port);
// True when process pid holds a listening Unix socket bound at path.
bool ListensOnSocket(int pid, std::string_view path);

}  // namespace tamberlode::proc
