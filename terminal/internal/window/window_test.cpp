// The window's rules that need no display: hot-key texts, the saved frame
// against monitor layouts, coordinate conversions, the dropdown frame, the
// native configuration and the state file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/testing.hpp"
#include "window/internal.hpp"
#include "window/native.hpp"
#include "window/window.hpp"

// Last: the X headers define short macro names (None) that others use.
#include <X11/X.h>
#include <X11/keysym.h>

namespace quilloven::window {
namespace {

struct HotkeyCase {
    std::string text;
    unsigned modifiers;  // without the no-repeat flag
    unsigned key;
};

TEST(WindowParseHotkey, AcceptsModifierWordsAndKeyNames) {
    const HotkeyCase cases[] = {
        {"ctrl + shift + t", kModControl | kModShift, 'T'},
        {"Win+T", kModWin, 'T'},
        {"Cmd+T", kModWin, 'T'},
        {"meta+super+command+windows+t", kModWin, 'T'},
        {"Opt+Option+Alt+1", kModAlt, '1'},
        {"Ctrl++", kModControl, 187},
        {"Ctrl+=", kModControl, 187},
        {"F12", 0, 123},
        {"f1", 0, 112},
        {"F24", 0, 135},
        {"Shift+F12", kModShift, 123},
        {"Ctrl+`", kModControl, 192},
        {"Ctrl+Grave", kModControl, 192},
        {"Ctrl+backtick", kModControl, 192},
        {"Ctrl+\\", kModControl, 220},
        {"Ctrl+Space", kModControl, 32},
        {"Ctrl+PgDn", kModControl, 34},
        {"Ctrl+ScrollLock", kModControl, 145},
        {"Ctrl+Pause", kModControl, 19},
        {"Ctrl+Return", kModControl, 13},
        {"Control+Control+Del", kModControl, 46},
        {"  Alt+F  ", kModAlt, 'F'},
        {"Alt+ f4 ", kModAlt, 115},
    };
    for (const auto& test : cases) {
        auto parsed = ParseHotkey(test.text);
        ASSERT_TRUE(parsed) << test.text << ": " << parsed.error().Message();
        EXPECT_EQ(parsed->modifiers, test.modifiers | kModNoRepeat) << test.text;
        EXPECT_EQ(parsed->key, test.key) << test.text;
    }
}

TEST(WindowParseHotkey, RefusesWithTheTextInTheMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"T", R"(hotkey "T": needs a modifier (Ctrl, Alt, Shift or Win; Cmd and Option on macOS))"},
        {"Ctrl+Alt", R"(hotkey "Ctrl+Alt": missing a key after the modifiers)"},
        {"Ctrl+X+Y", R"(hotkey "Ctrl+X+Y": "X" is not a modifier)"},
        {"Hyper+T", R"(hotkey "Hyper+T": "Hyper" is not a modifier)"},
        {"Ctrl+ Hyper +T", R"(hotkey "Ctrl+ Hyper +T": " Hyper " is not a modifier)"},
        {"Ctrl+F25", R"(hotkey "Ctrl+F25": unknown key "F25")"},
        {"Ctrl+F01", R"(hotkey "Ctrl+F01": unknown key "F01")"},
        {"Ctrl+F+1", R"(hotkey "Ctrl+F+1": "F" is not a modifier)"},
        {"Ctrl+f0", R"(hotkey "Ctrl+f0": unknown key "F0")"},
        {"Ctrl+page up", R"(hotkey "Ctrl+page up": unknown key "PAGE UP")"},
        {"Ctrl++ ", R"(hotkey "Ctrl++ ": "" is not a modifier)"},
        {"++", R"(hotkey "++": "" is not a modifier)"},
        {"", R"(hotkey "": unknown key "")"},
        {"Ctrl+\n", R"(hotkey "Ctrl+\n": unknown key "")"},
        {"Ctrl+\xff", R"(hotkey "Ctrl+\xff": unknown key "\xff")"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = ParseHotkey(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().Message(), message);
    }
}

TEST(WindowParseHotkey, MapsEveryKeyToAnX11Keysym) {
    const std::tuple<std::string, unsigned long, unsigned> cases[] = {
        {"ctrl + shift + t", XK_t, ControlMask | ShiftMask},
        {"Win+T", XK_t, Mod4Mask},
        {"Alt+0", XK_0, Mod1Mask},
        {"Ctrl++", XK_equal, ControlMask},
        {"F12", XK_F12, 0},
        {"Ctrl+F21", XK_F21, ControlMask},
        {"Ctrl+`", XK_grave, ControlMask},
        {"Ctrl+Pause", XK_Pause, ControlMask},
        {"Ctrl+ScrollLock", XK_Scroll_Lock, ControlMask},
        {"Ctrl+Ins", XK_Insert, ControlMask},
        {"Ctrl+PgUp", XK_Prior, ControlMask},
        {"Ctrl+'", XK_apostrophe, ControlMask},
    };
    for (const auto& [text, keysym, mask] : cases) {
        auto hotkey = x11Hotkey(text);
        ASSERT_TRUE(hotkey) << text;
        EXPECT_EQ(hotkey->keysym, keysym) << text;
        EXPECT_EQ(hotkey->modifiers, mask) << text;
    }
    // Every named key has a keysym.
    for (std::string name : {"`", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "SPACE", "TAB", "ENTER", "ESC",
                             "BACKSPACE", "INSERT", "DELETE", "HOME", "END", "PAGEUP", "PAGEDOWN", "LEFT", "UP",
                             "RIGHT", "DOWN", "PAUSE", "SCROLLLOCK"}) {
        EXPECT_TRUE(x11Hotkey("Ctrl+" + name)) << name;
    }
    EXPECT_EQ(x11Hotkey("T").error().Message(), ParseHotkey("T").error().Message());
}

// ---- frames ----

Monitor MakeMonitor(qv_rect geometry, qv_rect workarea, bool primary = false) { return {geometry, workarea, primary}; }

TEST(WindowFrames, ConvertsAgainstThePrimaryMonitorsCorner) {
    struct Case {
        std::string name;
        std::vector<Monitor> monitors;
        qv_rect system;
        qv_rect top_left;
    };
    const Case cases[] = {
        {"one screen", {MakeMonitor({0, 0, 1440, 900}, {0, 0, 1440, 900}, true)}, {100, 100, 800, 600}, {100, 100, 800, 600}},
        {"primary on the right",
         {MakeMonitor({1920, 0, 1440, 900}, {1920, 0, 1440, 900}, true), MakeMonitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080})},
         {100, 50, 800, 600},
         {-1820, 50, 800, 600}},
        {"screen above the primary",
         {MakeMonitor({0, 1080, 1440, 900}, {0, 1080, 1440, 900}, true), MakeMonitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080})},
         {10, 20, 300, 200},
         {10, -1060, 300, 200}},
        {"no monitor marked primary: the first", {MakeMonitor({50, 60, 800, 600}, {50, 60, 800, 600})}, {50, 60, 10, 10}, {0, 0, 10, 10}},
        {"no monitors", {}, {5, 6, 7, 8}, {5, 6, 7, 8}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ToTopLeft(test.system, test.monitors), test.top_left) << test.name;
        EXPECT_EQ(FromTopLeft(test.top_left, test.monitors), test.system) << test.name;
    }
}

TEST(WindowFrames, ListsWorkAreasUpToTheRoomGiven) {
    std::vector<Monitor> monitors;
    for (int i = 0; i < 20; ++i) {
        monitors.push_back(MakeMonitor({1000.0 * i, 0, 1000, 800}, {1000.0 * i, 30, 1000, 770}, i == 0));
    }
    qv_rect out[16];
    EXPECT_EQ(ScreensOf(monitors, out, 16), 16);
    EXPECT_EQ(out[3], (qv_rect{3000, 30, 1000, 770}));
    monitors.resize(2);
    EXPECT_EQ(ScreensOf(monitors, out, 16), 2);
}

TEST(WindowFrames, DropdownHangsFromTheTopOfTheMonitorUnderThePointer) {
    std::vector<Monitor> monitors = {
        MakeMonitor({0, 0, 1440, 900}, {0, 25, 1440, 875}, true),
        MakeMonitor({1440, 0, 1920, 1080}, {1440, 0, 1920, 1040}),
    };
    EXPECT_EQ(DropdownFrame(monitors, 10, 10, 50), (qv_rect{0, 25, 1440, 438}));  // 437.5 rounds up
    EXPECT_EQ(DropdownFrame(monitors, 2000, 500, 100), (qv_rect{1440, 0, 1920, 1040}));
    EXPECT_EQ(DropdownFrame(monitors, -5000, -5000, 10), (qv_rect{0, 25, 1440, 88}));  // 87.5: the primary
    // Overlapping monitors (mirrors): the last one listed that holds the pointer.
    monitors.push_back(MakeMonitor({0, 0, 1440, 900}, {0, 0, 1440, 900}));
    EXPECT_EQ(DropdownFrame(monitors, 10, 10, 20), (qv_rect{0, 0, 1440, 180}));
}

TEST(WindowFrames, FitsASavedFrameToTheScreens) {
    struct Case {
        std::string name;
        std::vector<Rect> screens;
        State state;
        bool usable;
        Rect rect;
    };
    const std::vector<Rect> one = {{0, 0, 1440, 900}};
    const std::vector<Rect> two = {{0, 0, 1000, 800}, {1000, 0, 2000, 800}};
    const Case cases[] = {
        {"inside", one, {100, 100, 800, 600}, true, {100, 100, 900, 700}},
        {"wholly outside", one, {5000, 5000, 800, 600}, false, {}},
        {"zero width", one, {100, 100, 0, 600}, false, {}},
        {"negative height", one, {100, 100, 800, -1}, false, {}},
        {"wider than the screen", one, {-200, 100, 3000, 600}, true, {0, 100, 1440, 700}},
        {"taller than the screen", one, {100, -50, 800, 2000}, true, {100, 0, 900, 900}},
        {"overlaps 99 across", one, {1341, 100, 800, 600}, false, {}},
        {"overlaps 100 across", one, {1340, 100, 800, 600}, true, {1340, 100, 2140, 700}},
        {"overlaps 49 down", one, {100, 851, 800, 600}, false, {}},
        {"overlaps 50 down", one, {100, 850, 800, 600}, true, {100, 850, 900, 1450}},
        {"top 51 above", one, {100, -51, 800, 600}, false, {}},
        {"top 50 above", one, {100, -50, 800, 600}, true, {100, -50, 900, 550}},
        {"equal overlap: the first screen", two, {900, 100, 200, 300}, true, {900, 100, 1100, 400}},
        {"far out values", one, {2147483600, 2147483600, 2147483600, 2147483600}, false, {}},
        {"far out negative", one, {-2147483647, 0, 2147483647, 600}, false, {}},
    };
    for (const auto& test : cases) {
        auto fitted = test.state.Fit([&](const Rect& rect) { return screenFor(rect, test.screens); });
        EXPECT_EQ(fitted.usable, test.usable) << test.name;
        if (test.usable) {
            EXPECT_EQ(fitted.rect, test.rect) << test.name;
        }
    }
}

TEST(WindowFrames, ScreenForPicksTheLargestOverlapAndTheFirstOnATie) {
    const std::vector<Rect> screens = {{0, 0, 100, 100}, {100, 0, 200, 100}, {0, 100, 100, 200}};
    auto tie = screenFor({50, 50, 150, 100}, screens);  // 50x50 on each of the first two
    ASSERT_TRUE(tie.found);
    EXPECT_EQ(tie.area, screens[0]);
    auto larger = screenFor({60, 0, 200, 10}, screens);
    EXPECT_EQ(larger.area, screens[1]);
    EXPECT_FALSE(screenFor({500, 500, 600, 600}, screens).found);
    EXPECT_FALSE(screenFor({100, 0, 100, 50}, screens).found);  // no width: no overlap
}

// ---- the native configuration ----

TEST(WindowConfig, ClampsTheDropdownHeightAndNamesTheBackdrop) {
    const std::pair<int, int> heights[] = {{9, 50}, {10, 10}, {100, 100}, {101, 50}, {0, 50}, {-5, 50}, {75, 75}};
    for (auto [given, expected] : heights) {
        Options options;
        options.quake_height = given;
        EXPECT_EQ(MakeConfig(options).quake_height, expected) << given;
    }
    const std::pair<std::string, int> backdrops[] = {{"mica", 1}, {"MiCa", 1}, {"acrylic", 2}, {"ACRYLIC", 2},
                                                     {"AcRyLiC", 2}, {"none", 0}, {"blur", 0}, {"", 0}, {" mica", 0}};
    for (const auto& [name, expected] : backdrops) {
        Options options;
        options.backdrop = name;
        EXPECT_EQ(MakeConfig(options).backdrop, expected) << name;
    }
    Options options;
    options.background = {255, 0, 51};
    options.translucent = true;
    options.quake_mode = true;
    options.minimize_to_tray = true;
    qv_config config = MakeConfig(options);
    EXPECT_DOUBLE_EQ(config.r, 1.0);
    EXPECT_DOUBLE_EQ(config.g, 0.0);
    EXPECT_DOUBLE_EQ(config.b, 0.2);
    EXPECT_TRUE(config.translucent && config.quake && config.tray);
}

TEST(WindowConfig, ChoosesDarkBelowHalfLuminance) {
    EXPECT_FALSE(IsDark(1, 1, 1));
    EXPECT_TRUE(IsDark(39 / 255.0, 40 / 255.0, 34 / 255.0));
    EXPECT_FALSE(IsDark(0.5, 0.5, 0.5));  // exactly 0.5 is light
    EXPECT_TRUE(IsDark(0.4999, 0.4999, 0.4999));
}

TEST(WindowOrigin, ComparesSchemeHostAndPort) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:4321/?token=abc", "http://127.0.0.1:4321"},
        {"HTTP://LocalHost/x", "http://localhost:80"},
        {"https://example.com", "https://example.com:443"},
        {"http://user:pass@127.0.0.1:9/x", "http://127.0.0.1:9"},
        {"http://[::1]/", "http://[::1]:80"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"http:///x", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;
}

// ---- the state file ----

TEST(WindowState, SavesIndentedWithoutNewlineAndLoadsForgivingly) {
    common::testing::TempFolder folder;
    std::string path = folder / ".window.json";
    State state{12, -34, 800, 600, 0, false};
    ASSERT_TRUE(state.Save(path));
    EXPECT_EQ(*common::ReadFile(path),
              "{\n  \"x\": 12,\n  \"y\": -34,\n  \"width\": 800,\n  \"height\": 600,\n  \"dpi\": 0,\n  \"maximized\": false\n}");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    auto loaded = LoadState(path);
    ASSERT_TRUE(loaded.found);
    EXPECT_EQ(loaded.state.y, -34);
    EXPECT_EQ(loaded.state.width, 800);

    common::testing::WriteFile(path, R"({"X": 5, "Width": 300, "height": null, "dpi": 96, "extra": [1], "width": 400})");
    loaded = LoadState(path);
    ASSERT_TRUE(loaded.found);
    EXPECT_EQ(loaded.state.x, 5);
    EXPECT_EQ(loaded.state.width, 400);  // the exact name, given later, wins
    EXPECT_EQ(loaded.state.height, 0);

    for (std::string bad : {"", "{", "[1,2]", R"({"x": "12"})", R"({"x": 1.5})", R"({"x": 99999999999})", "\"text\""}) {
        common::testing::WriteFile(path, bad);
        EXPECT_FALSE(LoadState(path).found) << bad;
    }
    EXPECT_FALSE(LoadState(folder / "missing.json").found);
    EXPECT_FALSE(LoadState(folder.path()).found);  // a folder
}

TEST(WindowState, ASaveIntoAMissingFolderFailsAndLeavesNothing) {
    common::testing::TempFolder folder;
    EXPECT_FALSE(State{}.Save(folder / "missing/.window.json"));
    common::testing::WriteFile(folder / "file", "x");
    EXPECT_FALSE(State{}.Save(folder / "file/.window.json"));
}

}  // namespace
}  // namespace quilloven::window
