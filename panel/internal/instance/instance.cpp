/*
 * Decides whether this process becomes the running instance or passes its arguments to the one
 * that is. Acquire opens the lock file and tries flock: the winner binds the socket in Listen and
 * starts a thread in State::Serve, the loser calls Forward and tries again until it is answered or
 * time runs out. A message is one JSON text ended by closing the writing side, and "ok\n" is the
 * answer. The flock alone settles who is the instance, so the socket file is replaced or removed
 * only while it is held. State owns the descriptors and the thread.
 */
#include "instance/instance.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"

namespace tamberlode::instance {
namespace {

// 1 MiB, the most Handle accepts in one message.
constexpr size_t kMaxMessage = 1 << 20;
// How long Acquire keeps trying; it is checked after an attempt, so the last one may run past it.
constexpr auto kForwardLimit = std::chrono::seconds(5);
constexpr int kIoTimeoutMs = 2000;

uid_t PeerUser(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, not the peer's message. On failure the result is -1,
    // which matches no real user, so the callers' comparison fails too.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return static_cast<uid_t>(-1);
    return credentials.uid;
}

void SetTimeouts(int socket) {
    // 2000 ms becomes 2 s and 0 us; 2500 would become 2 s and 500000 us. The limit holds for each
    // recv or send, not for the whole exchange.
    timeval limit{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reads until the peer stops writing, at most limit bytes.
common::Result<std::string> ReadAll(int socket, size_t limit) {
    std::string text;
    char buffer[4096];
    while (true) {
        ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero means the peer has closed its writing side, which is the only end mark a message
        // has.
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return common::Fail(common::LastSystemError("reading the hand-over"));
        }
        text.append(buffer, static_cast<size_t>(got));
        // Tested after appending, so text holds at most one buffer more than limit before the read
        // is given up.
        if (text.size() > limit) return common::Fail(common::Error("reading the hand-over: message too long"));
    }
}

// Like WriteAll, but a peer that has gone is an error, never SIGPIPE.
common::Status SendAll(int socket, std::string_view content, std::string_view what) {
    while (!content.empty()) {
        ssize_t sent = ::send(socket, content.data(), content.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return common::Fail(common::LastSystemError(what));
        }
        // send may take only part of the text; the loop goes on with the rest.
        content.remove_prefix(static_cast<size_t>(sent));
    }
    return {};
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the NUL too, so path may be at most 107 bytes for the 108 of sun_path. Acquire checks
    // this against kMaxSocketPath before any Address call.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Checks that folder is a real folder of this user that nobody else may
// write (others: not even read when strict).
common::Status CheckOwnFolder(const std::string& folder, mode_t forbidden) {
    struct stat info {};
    // lstat looks at a link itself, so a link to a proper folder is refused below as not a folder.
    if (::lstat(folder.c_str(), &info) != 0) return common::Fail(common::LastSystemError(folder));
    if (!S_ISDIR(info.st_mode)) return common::Fail(common::Errorf("{} is not a folder", folder));
    if (info.st_uid != ::geteuid()) return common::Fail(common::Errorf("{} belongs to another user", folder));
    // Mode 0755 passes with forbidden 022, but fails with 077, which leaves 055.
    if (info.st_mode & forbidden) return common::Fail(common::Errorf("{} is open to other users", folder));
    return {};
}

}  // namespace

// A descriptor of -1 is one not opened yet, so a State can be destroyed at any stage of Acquire.
struct Lock::State {
    std::string socket_path;
    int lock_fd = -1;
    int listen_fd = -1;
    int wake_fd = -1;
    SecondLaunch on_second;
    std::thread thread;

    // The order matters. The thread is woken and joined before its descriptors close, which also
    // waits for a running on_second to return. The socket file goes while the lock is still held;
    // otherwise a new instance could bind its own socket and have it removed here.
    ~State() {
        if (wake_fd >= 0) {
            // An eventfd takes writes of exactly eight bytes.
            std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        // Still -1 in a process that only forwarded, so the running instance's socket stays in
        // place.
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
        }
        if (wake_fd >= 0) ::close(wake_fd);
        if (lock_fd >= 0) ::close(lock_fd);  // lets the lock go
    }

    void Serve() {
        while (true) {
            pollfd waits[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a stop wins over a client that is waiting.
            if (waits[1].revents) return;
            if (!(waits[0].revents & POLLIN)) continue;
            int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Runs on this thread: while on_second is busy, further clients wait in the listen
            // queue.
            Handle(client);
        }
    }

    void Handle(int client) {
        common::Descriptor closer(client);
        if (PeerUser(client) != ::geteuid()) return;  // another user's process: no answer
        SetTimeouts(client);
        auto text = ReadAll(client, kMaxMessage);
        // Giving up without an answer makes the sender read an empty reply, which Forward reports
        // as a failure.
        if (!text) return;
        auto handover = Decode(*text);
        if (!handover) return;
        // Answer first, so the second launch can end while this one acts.
        (void)SendAll(client, "ok\n", "answering the hand-over");
        // Forward reads until the stream ends, so "ok\n" alone does not release it; the connection
        // has to be finished with before on_second runs.
        closer.Reset();
        // An empty on_second is allowed: the hand-over is answered and then dropped.
        if (on_second) on_second(*handover);
    }
};

Lock::Lock(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr can destroy State only where the type is complete.
Lock::~Lock() = default;
const std::string& Lock::socket_path() const { return state_->socket_path; }

std::string Encode(const Handover& handover) {
    common::Json json = common::Json::object();
    json["arguments"] = handover.arguments;
    json["workingFolder"] = handover.working_folder;
    return common::DumpJson(json);
}

common::Result<Handover> Decode(std::string_view text) {
    auto json = TRY_WRAP("decoding the hand-over", common::ParseJson(text));
    Handover handover;
    // Tested before the members are read, since valid JSON such as "[]" has none.
    if (!json.is_object()) return common::Fail(common::Error("decoding the hand-over: not an object"));
    TRY_WRAP("decoding the hand-over",
             common::DecodeRecord(json, "Handover",
                                  {common::Member("arguments", handover.arguments),
                                   common::Member("workingFolder", handover.working_folder)}));
    return handover;
}

namespace {

// "name (uid N)", or "uid N" for an account without a name.
std::string UserName(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // For an unknown account the call may return 0 and leave found null. The name points into
    // buffer, so it is formatted before buffer goes.
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        return fmt::format("{} (uid {})", found->pw_name, user);
    }
    return fmt::format("uid {}", user);
}

}  // namespace

common::Result<std::string> DefaultFolder(const std::string& temporary_root) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && common::path::IsAbs(runtime)) {
        // A runtime folder that fails the check is no error; the choice falls through to the
        // temporary folder.
        if (CheckOwnFolder(runtime, 022)) return std::string(runtime);
    }
    std::string folder = common::path::Join(temporary_root, "tamberlode-" + std::to_string(::geteuid()));
    // A folder that already exists goes through the same checks as a new one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return common::Fail(common::LastSystemError("creating " + folder));
    }
    // Another account may make the folder (or a link, or a file of that
    // name) first: running without the lock would start a second instance.
    struct stat info {};
    // The owner is tested apart from CheckOwnFolder so that the message can name the account, for
    // a link as well. If lstat fails, CheckOwnFolder meets the failure again and reports it.
    if (::lstat(folder.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
        return common::Fail(common::Error(
            fmt::format("the single-instance folder {} belongs to {}, not to {}: another account made it. Remove "
                        "it, or set XDG_RUNTIME_DIR to a folder of your own, and start again",
                        folder, UserName(info.st_uid), UserName(::geteuid())),
            &ErrFolderNotPrivate));
    }
    // Stricter than for the runtime folder: 077 forbids others any access, not just writing.
    if (auto own = CheckOwnFolder(folder, 077); !own) {
        return common::Fail(common::Error(
            fmt::format("the single-instance folder {} is not private: {}. Remove it, or set XDG_RUNTIME_DIR to a "
                        "folder of your own, and start again",
                        folder, own.error().Message()),
            &ErrFolderNotPrivate));
    }
    return folder;
}

namespace {

// One attempt to hand over to the instance listening at path.
common::Status Forward(const std::string& path, const Handover& handover) {
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return common::Fail(common::LastSystemError("socket"));
    common::Descriptor closer(socket);
    sockaddr_un address = Address(path);
    // Fails when the socket is not there yet, or when a killed instance left it and nobody
    // listens. Acquire takes either as a reason to try again.
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return common::Fail(common::LastSystemError("connecting to the running instance"));
    }
    // Comes before sending, so the arguments never reach another user's process.
    if (PeerUser(socket) != ::geteuid()) {
        return common::Fail(common::Error("the single-instance socket belongs to another user"));
    }
    SetTimeouts(socket);
    // The shutdown after it marks the end of the text; without it the other side would keep
    // waiting for more until its timeout.
    TRY(SendAll(socket, Encode(handover), "handing over"));
    ::shutdown(socket, SHUT_WR);
    auto answer = TRY(ReadAll(socket, 64));
    if (answer != "ok\n") return common::Fail(common::Error("the running instance did not take the hand-over"));
    return {};
}

// Call only with the flock held: it removes whatever socket is at the path, which would otherwise
// cut off a running instance.
common::Result<std::unique_ptr<Lock::State>> Listen(std::unique_ptr<Lock::State> state) {
    ::unlink(state->socket_path.c_str());  // a socket left by an instance that was killed
    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0) return common::Fail(common::LastSystemError("socket"));
    sockaddr_un address = Address(state->socket_path);
    // bind creates the socket file with the umask applied, so this keeps group and others out from
    // the start. The umask belongs to the whole process and is put back right after.
    mode_t previous = ::umask(077);
    int bound = ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(state->listen_fd, 8) != 0) {
        // Taken before close, which may change errno.
        auto error = common::LastSystemError("listening on " + state->socket_path);
        ::close(state->listen_fd);
        // Keeps ~State from closing the number again and from unlinking the path.
        state->listen_fd = -1;
        return common::Fail(error);
    }
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (state->wake_fd < 0) return common::Fail(common::LastSystemError("eventfd"));
    return state;
}

}  // namespace

common::Result<Acquired> Acquire(Options options) {
    std::string folder = options.folder;
    if (folder.empty()) folder = TRY(DefaultFolder());
    auto state = std::make_unique<Lock::State>();
    state->socket_path = common::path::Join(folder, options.id + ".sock");
    if (state->socket_path.size() > kMaxSocketPath) {
        return common::Fail(common::Errorf("single-instance socket path is too long ({} bytes, at most {}): {}",
                                           state->socket_path.size(), kMaxSocketPath, state->socket_path));
    }
    std::string lock_path = common::path::Join(folder, options.id + ".lock");
    // Nothing here deletes the lock file: with a new file under the same name, two processes could
    // each lock their own. O_CLOEXEC matters because a started program that inherited the
    // descriptor would keep the lock alive.
    state->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lock_fd < 0) return common::Fail(common::LastSystemError("opening " + lock_path));
    state->on_second = std::move(options.on_second);

    auto deadline = std::chrono::steady_clock::now() + kForwardLimit;
    common::Error last("the running instance did not answer");
    while (true) {
        // Tried again in each round, so if the holder ends in the meantime this process becomes
        // the instance.
        if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) == 0) {
            state = TRY(Listen(std::move(state)));
            // The State stays at the same address when its unique_ptr moves into the Lock, so the
            // thread can keep this pointer. It starts after Listen, when both descriptors it polls
            // exist.
            Lock::State* raw = state.get();
            raw->thread = std::thread([raw] { raw->Serve(); });
            return Acquired{std::unique_ptr<Lock>(new Lock(std::move(state)))};
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return common::Fail(common::LastSystemError("locking " + lock_path));
        // The holder may still be starting up (locked, not yet listening).
        auto forwarded = Forward(state->socket_path, options.mine);
        // Leaving here destroys this State, which closes the lock file but has no socket or thread
        // to end.
        if (forwarded) return Acquired{};
        last = forwarded.error();
        // At 50 ms a round, attempts that fail at once are repeated about 100 times in the 5 s.
        if (std::chrono::steady_clock::now() >= deadline) return common::Fail(common::Wrap("single instance", last));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tamberlode::instance
