// The socket tables of /proc: /proc/<pid>/net/{tcp,tcp6,unix} list the
// sockets of the process's network namespace with their inodes, and
// /proc/<pid>/fd links name "socket:[<inode>]" for each socket a process holds.

#include "proc/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/text.hpp"

namespace tamberlode::proc {
namespace {

using Inodes = std::set<std::string, std::less<>>;

constexpr std::string_view kListenState = "0A";        // TCP_LISTEN in the tcp tables
constexpr unsigned long kAcceptingConnections = 1 << 16;  // __SO_ACCEPTCON in the unix table
constexpr size_t kCommandShown = 120;
constexpr size_t kHoldersShown = 3;
constexpr auto kPortPollInterval = std::chrono::milliseconds(10);

// Inodes of the listening TCP sockets on port in the tables under net_folder
// (/proc/<pid>/net).
Inodes ListeningTCPInodes(const std::string& net_folder, int port) {
    Inodes inodes;
    const std::string port_hex = fmt::format(":{:04X}", port);
    for (const char* table : {"tcp", "tcp6"}) {
        auto text = common::ReadFile(net_folder + "/" + table);
        if (!text) continue;
        for (const auto& line : common::Split(*text, '\n')) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            auto fields = common::Fields(line);
            if (fields.size() < 10 || fields[3] != kListenState || !fields[1].ends_with(port_hex)) continue;
            if (fields[9] != "0") inodes.emplace(fields[9]);
        }
    }
    return inodes;
}

// Inodes of the listening Unix sockets bound at path, from net_folder/unix.
Inodes ListeningUnixInodes(const std::string& net_folder, std::string_view path) {
    Inodes inodes;
    auto text = common::ReadFile(net_folder + "/unix");
    if (!text) return inodes;
    for (const auto& line : common::Split(*text, '\n')) {
        // Num RefCount Protocol Flags Type St Inode Path; the path (which may
        // hold blanks) follows the seventh field after one blank.
        std::string_view rest = line;
        std::vector<std::string_view> fields;
        while (fields.size() < 7) {
            size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            size_t end = std::min(rest.find(' '), rest.size());
            fields.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (fields.size() < 7 || !rest.starts_with(' ') || rest.substr(1) != path) continue;
        unsigned long flags = 0;
        auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16);
        if (error != std::errc() || (flags & kAcceptingConnections) == 0) continue;
        inodes.emplace(fields[6]);
    }
    return inodes;
}

// True when process pid holds a socket among inodes.
bool HoldsAny(int pid, const Inodes& inodes) {
    if (inodes.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        std::error_code link_error;
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (link_error || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
        if (inodes.contains(std::string_view(target).substr(8, target.size() - 9))) return true;
    }
    return false;
}

// The process's command line as one printable line: arguments joined by
// blanks, anything but printable ASCII shown as "?", clipped.
std::string CommandOf(int pid) {
    std::string command;
    auto text = common::ReadFile(fmt::format("/proc/{}/cmdline", pid));
    if (text) command = *text;
    while (!command.empty() && command.back() == '\0') command.pop_back();
    if (command.empty()) {
        auto name = common::ReadFile(fmt::format("/proc/{}/comm", pid));
        if (name) command = "[" + std::string(common::TrimSpace(*name)) + "]";
    }
    for (char& c : command) {
        if (c == '\0') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    if (command.size() > kCommandShown) command = command.substr(0, kCommandShown) + "...";
    return command;
}

enum class BindOutcome { Free, Taken, Unknown };

// Tries to bind a listening-style socket (address reuse on, as servers set it,
// so leftovers of closed connections do not count) at address:port.
BindOutcome TryBind(const std::string& address, int port) {
    const bool six = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return BindOutcome::Unknown;
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) return BindOutcome::Unknown;
        length = sizeof(sockaddr_in);
    }
    int descriptor = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return BindOutcome::Unknown;
    int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (six) ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    BindOutcome outcome = BindOutcome::Free;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        outcome = errno == EADDRINUSE ? BindOutcome::Taken : BindOutcome::Unknown;
    }
    ::close(descriptor);
    return outcome;
}

// True when a server accepts a connection on the Unix socket at path.
bool SocketAccepts(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    path.copy(address.sun_path, path.size());
    // Without waiting: a server that never accepts fills its backlog, and a
    // blocking connect would then wait for it.
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return false;
    bool accepted = ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                    errno == EAGAIN;  // a full backlog: a server is there
    ::close(descriptor);
    return accepted;
}

// The processes of /proc holding a socket among inodes, in pid order.
std::vector<SocketHolder> HoldersOf(const Inodes& inodes) {
    std::vector<SocketHolder> holders;
    if (inodes.empty()) return holders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (HoldsAny(pid, inodes)) holders.push_back(SocketHolder{pid, CommandOf(pid)});
    }
    std::ranges::sort(holders, {}, &SocketHolder::pid);
    return holders;
}

bool AnyTaken(int port, const std::vector<std::string>& addresses) {
    return std::ranges::any_of(addresses, [port](const std::string& a) { return TryBind(a, port) == BindOutcome::Taken; });
}

// Polls taken() until it turns false or release_wait has passed; past the
// wait the failure carries message(), built only then, so it names whoever
// holds the place at that moment.
template <typename Taken, typename Message>
common::Status WaitUntilFree(std::chrono::milliseconds release_wait, Taken taken, Message message) {
    const auto deadline = std::chrono::steady_clock::now() + release_wait;
    while (taken()) {
        if (std::chrono::steady_clock::now() >= deadline) return common::Fail(common::Error(message(), &ErrPortTaken));
        std::this_thread::sleep_for(kPortPollInterval);
    }
    return {};
}

}  // namespace

std::vector<SocketHolder> PortHolders(int port) { return HoldersOf(ListeningTCPInodes("/proc/self/net", port)); }

std::vector<SocketHolder> SocketHolders(std::string_view path) {
    return HoldersOf(ListeningUnixInodes("/proc/self/net", path));
}

common::Status CheckSocketFree(std::string_view path, std::chrono::milliseconds release_wait) {
    return WaitUntilFree(
        release_wait, [path] { return SocketAccepts(path); },
        [path] { return fmt::format("socket {} is already taken by {}", path, DescribeHolders(SocketHolders(path))); });
}

std::string DescribeHolders(const std::vector<SocketHolder>& holders) {
    if (holders.empty()) return "another program";
    std::vector<std::string> parts;
    for (size_t index = 0; index < holders.size() && index < kHoldersShown; ++index) {
        parts.push_back(fmt::format("pid {} ({})", holders[index].pid, holders[index].command));
    }
    if (holders.size() > kHoldersShown) parts.push_back(fmt::format("and {} more", holders.size() - kHoldersShown));
    return common::Join(parts, ", ");
}

common::Status CheckPortFree(int port, const std::vector<std::string>& addresses,
                             std::chrono::milliseconds release_wait) {
    return WaitUntilFree(
        release_wait, [port, &addresses] { return AnyTaken(port, addresses); },
        [port] { return fmt::format("port {} is already taken by {}", port, DescribeHolders(PortHolders(port))); });
}

bool ListensOnPort(int pid, int port) {
    return HoldsAny(pid, ListeningTCPInodes(fmt::format("/proc/{}/net", pid), port));
}

bool ListensOnSocket(int pid, std::string_view path) {
    return HoldsAny(pid, ListeningUnixInodes(fmt::format("/proc/{}/net", pid), path));
}

}  // namespace tamberlode::proc
