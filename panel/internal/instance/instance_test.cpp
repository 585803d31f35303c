/*
 * Drives real Acquire calls on temporary folders, with live sockets and threads. Two launches can
 * share one process, because flock belongs to the open file and a second open of it is refused
 * like another process's. A forked child stands for a killed instance, and a callback run as
 * another user tests the peer check. Received gathers what on_second gets, and the tests wait for
 * it, since the sender is answered before that callback runs. The later tests cover folder choice
 * and the JSON form.
 */
#include "instance/instance.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "common/testing.hpp"

namespace tamberlode::instance {
namespace {

using common::testing::ScopedEnv;
using common::testing::TempFolder;
using common::testing::WaitFor;

constexpr const char* kId = "com.tamberlode.test";

// Filled on the lock's thread and read by the test, hence the mutex. The handler keeps a pointer
// to this object, so tests declare it before the Acquired that uses it and it is destroyed after
// the thread has been joined.
class Received {
public:
    SecondLaunch Handler() {
        return [this](const Handover& handover) {
            std::lock_guard lock(mutex_);
            items_.push_back(handover);
        };
    }
    // Returns a copy, so the caller can look at it without holding the mutex.
    std::vector<Handover> Items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::vector<Handover> items_;
};

TEST(Instance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    TempFolder folder;
    Received received;
    auto first = Acquire({kId, folder.path(), received.Handler(), {{"ui"}, "/"}});
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_FALSE(first->forwarded());

    // Hostile text survives as data: quotes, new lines, invalid UTF-8 is replaced.
    Handover second{{"tamberlode://mail/abc", "a \"quoted\"\nline"}, "/work folder"};
    // No handler is needed: this call finds the lock taken and only sends.
    auto forwarded = Acquire({kId, folder.path(), nullptr, second});
    ASSERT_TRUE(forwarded) << forwarded.error().Message();
    EXPECT_TRUE(forwarded->forwarded());
    // Acquire may return before the handler has stored the item, so its arrival is waited for.
    ASSERT_TRUE(WaitFor([&] { return received.Items().size() == 1; }));
    EXPECT_EQ(received.Items()[0], second);

    // Once the first has gone, the next launch becomes the instance.
    first->lock.reset();
    // Destroying the lock joins the thread and unlinks the socket before it lets the lock go, so
    // both have happened by now.
    EXPECT_FALSE(common::Exists(folder / (std::string(kId) + ".sock")));
    auto next = Acquire({kId, folder.path(), nullptr, {}});
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_FALSE(next->forwarded());
}

TEST(Instance, ASocketLeftByAKilledInstanceIsReplaced) {
    TempFolder folder;
    // The child reports through this pipe once Acquire has returned, so it is not killed before it
    // holds the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Stays in scope while the child pauses, which keeps the lock held and the socket bound.
        auto held = Acquire({kId, folder.path(), nullptr, {}});
        char flag = held && !held->forwarded() ? 'y' : 'n';
        (void)!::write(ready[1], &flag, 1);
        ::pause();
        ::_exit(0);
    }
    char flag = 0;
    ASSERT_EQ(::read(ready[0], &flag, 1), 1);
    ASSERT_EQ(flag, 'y');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // SIGKILL runs no destructor, so nothing unlinked the socket, while the kernel dropped the
    // flock as the process ended.
    ASSERT_TRUE(common::Exists(folder / (std::string(kId) + ".sock")));  // left behind

    Received received;
    // The lock is free, so Listen removes the old socket file first; bind would fail on an
    // existing path.
    auto next = Acquire({kId, folder.path(), received.Handler(), {}});
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_FALSE(next->forwarded());
    // Shows that the new socket is live, not just that a file is there.
    auto again = Acquire({kId, folder.path(), nullptr, {{"x"}, "/"}});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->forwarded());
    EXPECT_TRUE(WaitFor([&] { return received.Items().size() == 1; }));
}

TEST(Instance, AnotherUsersClientIsNotHeard) {
    TempFolder folder;
    Received received;
    auto first = Acquire({kId, folder.path(), received.Handler(), {}});
    ASSERT_TRUE(first && !first->forwarded());
    // Lets other users pass through the folder to a name they already know, though not list it.
    EXPECT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    std::string socket_path = first->lock->socket_path();
    struct stat info {};
    ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
    // This mode comes from the umask that Listen sets around bind.
    EXPECT_EQ(info.st_mode & 077, 0u) << "the socket is the user's own";
    // Opened up on purpose, so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);

    // The callback's codes: 0 no answer, 1 an answer came, 3 still root, 4 could not connect. A 0
    // thus also proves that the connection was made.
    int code = common::testing::RunAsNobody([&] {
        if (::geteuid() == 0) return 3;
        int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
        // A well-formed message, so silence cannot come from a failed Decode.
        std::string text = Encode({{"tamberlode://hosts"}, "/"});
        (void)!::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        ::shutdown(socket, SHUT_WR);
        char answer[8];
        // Handle closes without reading, so read gives 0 or an error; both count as no answer.
        return ::read(socket, answer, sizeof answer) > 0 ? 1 : 0;  // no answer expected
    });
    if (code == common::testing::kCouldNotDropRights || code == 3) GTEST_SKIP() << "cannot run as another user";
    EXPECT_EQ(code, 0);
    // Something that must not arrive cannot be waited for, so a wrongly accepted message gets a
    // moment to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(received.Items().empty());
}

TEST(Instance, FoldersAndPathsAreChecked) {
    TempFolder folder;
    // A socket path past the address's limit is an error, not a cut path.
    std::string deep = folder / std::string(100, 'd');
    common::testing::MakeFolder(deep);
    // The folder name, a slash and "com.tamberlode.test.sock" make 100 + 1 + 24 = 125 bytes, over
    // the 107 allowed even without the temporary folder's own path.
    auto long_path = Acquire({kId, deep, nullptr, {}});
    ASSERT_FALSE(long_path);
    EXPECT_NE(long_path.error().Message().find("too long"), std::string::npos);

    // The runtime folder is used when it is the user's own and closed to others.
    std::string runtime = folder / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    {
        ScopedEnv variable("XDG_RUNTIME_DIR", runtime);
        auto chosen = DefaultFolder();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, runtime);
    }
    // A runtime folder others may write into is passed over for the /tmp one.
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    {
        ScopedEnv variable("XDG_RUNTIME_DIR", runtime);
        // Called without an argument, so this uses the real folder under /tmp, which stays there
        // after the test.
        auto chosen = DefaultFolder();
        ASSERT_TRUE(chosen) << chosen.error().Message();
        EXPECT_EQ(*chosen, "/tmp/tamberlode-" + std::to_string(::geteuid()));
        struct stat info {};
        ASSERT_EQ(::lstat(chosen->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// The /tmp folder another account made first (or a link or file in its
// place) is refused with its owner named, never used or passed over.
TEST(Instance, AForeignTemporaryFolderIsRefused) {
    TempFolder root;
    // With the variable unset, the choice has to fall on the folder under root.
    ScopedEnv variable("XDG_RUNTIME_DIR", std::nullopt);
    const std::string folder = root / ("tamberlode-" + std::to_string(::geteuid()));
    auto made = DefaultFolder(root.path());
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(*made, folder);
    // Clears the name so that the cases can put their own object there.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);

    const std::string elsewhere = root / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // arrange puts something at the folder's path; mention is the part of the message that tells
    // this refusal from the others.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string mention;
    };
    // "uid 65534" matches both forms of UserName, with an account name and without. The file also
    // gets mode 0777 below, but CheckOwnFolder tests the type before the mode, so it is refused as
    // not a folder.
    const std::vector<Case> cases = {
        {"another account's folder",
         [&] {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
         },
         "uid 65534"},
        {"another account's link",
         [&] {
             // The target belongs to this user, so following the link would show the right owner;
             // lchown changes the link itself, which is what lstat reports.
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
             ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
         },
         "uid 65534"},
        {"a folder open to others", [&] { ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0); }, "open to other users"},
        {"a file", [&] { common::testing::WriteFile(folder, ""); }, "is not a folder"},
    };
    for (const auto& item : cases) {
        item.arrange();
        ::chmod(folder.c_str(), 0777);  // mkdir's mode passes through the umask
        // mkdir finds the name taken and goes on to the checks instead of failing.
        auto chosen = DefaultFolder(root.path());
        ASSERT_FALSE(chosen) << item.name;
        EXPECT_TRUE(common::Is(chosen.error(), ErrFolderNotPrivate)) << item.name;
        EXPECT_NE(chosen.error().Message().find(folder), std::string::npos) << chosen.error().Message();
        EXPECT_NE(chosen.error().Message().find(item.mention), std::string::npos) << chosen.error().Message();
        // Removes the link and not its target, leaving the path free for the next case.
        std::filesystem::remove(folder);
    }
}

TEST(Instance, MalformedHandOversAreRefused) {
    // The empty text and "not json" do not parse, "[]" parses but is no object, and the other two
    // hold arguments of the wrong type.
    for (std::string_view text : {"", "[]", "{\"arguments\": \"ui\"}", "{\"arguments\": [1]}", "not json"}) {
        EXPECT_FALSE(Decode(text)) << text;
    }
    // An empty argument must come back as an entry of its own, since dropping it would shift those
    // after it.
    auto decoded = Decode(Encode({{"a", ""}, "/x"}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments, (std::vector<std::string>{"a", ""}));
}

}  // namespace
}  // namespace tamberlode::instance
