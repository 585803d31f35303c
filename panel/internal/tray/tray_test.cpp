// The status item against a stand-in status-item watcher on a private
// session bus, under a private X server.
#include "tray/tray.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "fakedesktop/fake_desktop.hpp"
#include "icon/icon.hpp"
#include "common/webview/xvfb_testing.hpp"

namespace tamberlode::tray {
namespace {

using common::testing::TempFolder;
using fakedesktop::FakeDesktop;

// Runs the loop until condition holds or the limit passes.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Handles everything that is ready without blocking, so the deadline is still checked when
        // no event arrives.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// Counts calls and notes whether one ran on the loop thread. The fields are atomic because the
// callbacks run on other threads, and the object must outlive them since the lambda keeps its
// address.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<bool> on_loop_thread{false};
    std::function<void()> Callback(std::thread::id loop_thread) {
        return [this, loop_thread] {
            if (std::this_thread::get_id() == loop_thread) on_loop_thread = true;
            ++count;
        };
    }
};

// 100 x 100 pixels of 4 bytes each, deliberately not 64 wide, so the width check on the written
// file proves that scaling took place.
std::string IconPng() {
    icon::Image image;
    image.width = image.height = 100;
    image.pixels.assign(100 * 100 * 4, 200);
    return *icon::Encode(image);
}

TEST(Tray, OpenAndQuitReachTheirCallbacksOffTheLoop) {
    common::webview::testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.problem();
    xvfb.Apply();
    {
        // Confined to this block, so the desktop without a watcher is gone before the full one
        // starts. Asking twice in one process works because HostAvailable looks up the bus address
        // on each call.
        FakeDesktop bare({"", true, false});
        ASSERT_TRUE(bare.ok());
        bare.Apply();
        EXPECT_FALSE(HostAvailable()) << "no watcher, no host";
    }
    FakeDesktop desktop({"", true, true});
    ASSERT_TRUE(desktop.ok());
    desktop.Apply();
    EXPECT_TRUE(HostAvailable());
    // Comes after both Apply calls, as GTK picks its display when it is initialised.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    TempFolder folder;
    auto loop_thread = std::this_thread::get_id();
    Calls first_open, open, quit;
    tray::Run({"Tamberlode", IconPng(), folder / "runtime", first_open.Callback(loop_thread), nullptr});
    ASSERT_TRUE(PumpUntil([&] { return !desktop.Events("item").empty(); }));
    auto written = common::ReadFile(folder / "runtime/tamberlode-tray.png");
    ASSERT_TRUE(written);
    auto decoded = icon::Decode(*written);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);

    // A second Run replaces the callbacks and makes no second item.
    tray::Run({"Tamberlode", IconPng(), folder / "runtime", open.Callback(loop_thread), quit.Callback(loop_thread)});
    desktop.Command("menu-labels");
    ASSERT_TRUE(PumpUntil([&] { return !desktop.Events("menu").empty(); }));
    EXPECT_EQ(desktop.Events("menu")[0]["labels"], (nlohmann::json{"Open", "Quit"}));
    EXPECT_EQ(desktop.Events("item").size(), 1u);

    desktop.Command("menu-click Open");
    ASSERT_TRUE(PumpUntil([&] { return open.count == 1; }));
    desktop.Command("menu-click Quit");
    ASSERT_TRUE(PumpUntil([&] { return quit.count == 1; }));
    // The first callback was replaced before any click, so it must not have run.
    EXPECT_EQ(first_open.count, 0);
    EXPECT_FALSE(open.on_loop_thread || quit.on_loop_thread);

    Stop();
    // The test thread is the loop thread here, so removal is only certain once the loop has been
    // given its turns.
    ASSERT_TRUE(PumpUntil([] { return !Shown(); }));

    // An icon that cannot be decoded: logged, and the item still comes.
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    SetLog([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    tray::Run({"Tamberlode", "not a png", folder / "runtime", nullptr, nullptr});
    ASSERT_TRUE(PumpUntil([] { return Shown(); }));
    std::lock_guard lock(lines_mutex);
    // Exactly one line: the decoding failure is logged once, and nothing else in Run reports it
    // again.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("tray: could not prepare icon: ")) << lines[0];
    // The log function refers to the local lines and lines_mutex, so it is taken out before they
    // are destroyed.
    SetLog(nullptr);
}

}  // namespace
}  // namespace tamberlode::tray
