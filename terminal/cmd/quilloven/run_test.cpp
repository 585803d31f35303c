/*
 * Exercises hexColor, Bridge and the whole run sequence without a display, a clipboard or a
 * desktop. Recorder supplies the outside hooks and FakeSurface takes the window's place; its Run
 * calls a scenario, so a test's checks execute in the middle of run, while the server is
 * listening. The server, the HTTP requests, the log file and the forwarding between launches are
 * real, so some effects arrive on another thread and have to be waited for. Pointers to servers
 * and surfaces are picked up inside run and are valid only until it returns.
 */
#include "run.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/file.hpp"
#include "common/http/client.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/testing.hpp"
#include "instance/instance.hpp"
#include "logging/logging.hpp"

namespace quilloven::app {
namespace {

// A window that records what it is asked; Run plays the test's scenario.
class FakeSurface : public Surface {
public:
    std::function<void()> scenario;

    // Returning from here is what closes the window as far as run is concerned; without a scenario
    // that happens at once.
    void Run() override {
        if (scenario) scenario();
    }
    // Locked because Notify can come from a server thread while the test's own thread reads the
    // lists.
    void Eval(std::string script) override {
        std::lock_guard lock(mu);
        evals.push_back(std::move(script));
    }
    void Activate() override {
        std::lock_guard lock(mu);
        ++activations;
    }
    void Close() override {
        std::lock_guard lock(mu);
        closed = true;
    }
    // Needs no lock: titles arrive only through OnMessage, which the tests call on their own
    // thread.
    void SetTitle(const std::string& title) override { titles.push_back(title); }

    // Returns a copy made under the lock, so the caller can compare it while new scripts arrive.
    std::vector<std::string> Evals() {
        std::lock_guard lock(mu);
        return evals;
    }
    int Activations() {
        std::lock_guard lock(mu);
        return activations;
    }

    std::mutex mu;
    std::vector<std::string> evals;
    int activations = 0;
    bool closed = false;
    std::vector<std::string> titles;
};

// Hooks that record started programs and keep a clipboard in memory.
struct Recorder {
    // The lambdas in it capture this object, so a Recorder must stay where it was built and
    // outlive the Bridge or run that uses it.
    RunHooks hooks;
    std::vector<std::vector<std::string>> started;
    std::string clipboard;
    // Read at the time of each call, so a test can turn failures on halfway through; the same
    // holds for executable_fails.
    bool clipboard_fails = false;
    std::string executable = "/opt/Quilloven.AppDir/usr/bin/quilloven";
    bool executable_fails = false;

    Recorder() {
        hooks.set_clipboard = [this](const std::string& text) -> common::Status {
            if (clipboard_fails) return common::Fail(common::Errorf("no clipboard"));
            clipboard = text;
            return {};
        };
        hooks.clipboard = [this]() -> common::Result<std::string> {
            if (clipboard_fails) return common::Fail(common::Errorf("no clipboard"));
            return clipboard;
        };
        hooks.start = [this](const std::vector<std::string>& argv) -> common::Result<pid_t> {
            started.push_back(argv);
            // An invented process id: nothing is started, and the callers under test only look at
            // success or failure.
            return 4242;
        };
        hooks.executable = [this]() -> common::Result<std::string> {
            if (executable_fails) return common::Fail(common::Errorf("readlink /proc/self/exe: gone"));
            return executable;
        };
    }
};

// The log of a test, read back.
class LogFile {
public:
    LogFile() { EXPECT_TRUE(logging::OpenFile(folder_ / "quilloven.log")); }
    // The log is closed in the destructor's body, before the member folder holding the file is
    // removed.
    ~LogFile() { logging::Close(); }
    std::string Text() { return common::ReadFile(folder_ / "quilloven.log").value_or(""); }

private:
    common::testing::TempFolder folder_;
};

home::Layout MakeLayout(const std::string& root) {
    home::Layout layout{.root = root,
                        .bin = root + "/bin",
                        .config = root + "/config",
                        .addons = root + "/addons"};
    // Creates the folders first, since run writes its record into the config folder.
    EXPECT_TRUE(home::Prepare(layout));
    return layout;
}

TEST(HexColorTest, SixDigitsOrTheFallback) {
    struct Case {
        std::string_view text;
        int red, green, blue;
    };
    // "#fFa001" mixes cases: ff is 255, a0 is 10 * 16 = 160, 01 is 1. The rest miss by length
    // (three, eight or seven characters after one '#'), by the last digit G, or by being empty or
    // another notation.
    for (const Case& c : std::vector<Case>{{"#1E1E1E", 30, 30, 30},
                                           {"1e1e1e", 30, 30, 30},
                                           {"#fFa001", 255, 160, 1},
                                           {"#123", 39, 40, 34},
                                           {"#1E1E1E80", 39, 40, 34},
                                           {"##1E1E1E", 39, 40, 34},
                                           {"#1E1E1G", 39, 40, 34},
                                           {"", 39, 40, 34},
                                           {"rgb(1,2,3)", 39, 40, 34}}) {
        // The fallback differs from the valid colours in the table, so a wrong fallback cannot
        // pass for a parsed value.
        window::RGB color = hexColor(c.text, 39, 40, 34);
        EXPECT_EQ(color.red, c.red) << c.text;
        EXPECT_EQ(color.green, c.green) << c.text;
        EXPECT_EQ(color.blue, c.blue) << c.text;
    }
}

// One bridge and one surface serve the whole test, so the expected counts of scripts and started
// programs add up from step to step.
TEST(BridgeTest, PageMessages) {
    server::Server server;
    Recorder recorder;
    Bridge bridge(server, recorder.hooks);
    FakeSurface surface;
    LogFile log;

    // Before the window exists nothing happens.
    bridge.OnMessage(R"({"t":"close"})");
    // The surface exists but is not attached, so the close message and the notification are
    // dropped, not kept for later.
    bridge.Notify();
    EXPECT_FALSE(surface.closed);
    bridge.Attach(&surface);

    // The escapes are JSON ones: the clipboard gets real quotes and a real line break.
    bridge.OnMessage(R"({"t":"copy","text":"a \"quoted\" line\n"})");
    EXPECT_EQ(recorder.clipboard, "a \"quoted\" line\n");

    // The paste reply carries both texts as JSON strings.
    recorder.clipboard = "say \"hi\"\\\n</script>&";
    // The key is written "T" here and is still taken, so the case of a key does not matter.
    bridge.OnMessage(R"({"T":"paste","tab":"3"})");
    ASSERT_EQ(surface.Evals().size(), 1u);
    EXPECT_EQ(surface.Evals()[0], R"(quilloven.paste("3", "say \"hi\"\\\n\u003c/script\u003e\u0026"))");

    // Bytes that are not UTF-8 arrive replaced; U+2028 is a valid character of a script's string.
    recorder.clipboard = "\xff\xfe \u2028";
    bridge.OnMessage(R"({"t":"paste","tab":"</script>"})");
    ASSERT_EQ(surface.Evals().size(), 2u);
    // The bytes ff and fe each become U+FFFD, written here as EF BF BD. The tab name is escaped in
    // the same way as the clipboard text.
    EXPECT_EQ(surface.Evals()[1], "quilloven.paste(\"\\u003c/script\\u003e\", \"\xEF\xBF\xBD\xEF\xBF\xBD \u2028\")");

    bridge.OnMessage(R"({"t":"open","url":"https://example.test/a?b=c"})");
    bridge.OnMessage(R"({"t":"open","url":"http://127.0.0.1:1/"})");
    // This link and the next two start nothing: two other schemes, and a web address hidden behind
    // a dash.
    bridge.OnMessage(R"({"t":"open","url":"file:///etc/passwd"})");
    bridge.OnMessage(R"({"t":"open","url":"javascript:void 0"})");
    bridge.OnMessage(R"({"t":"open","url":"-https://x"})");
    bridge.OnMessage(R"({"t":"newWindow"})");
    // Two web links and the new window make three; a fourth entry would mean that a refused link
    // got through.
    ASSERT_EQ(recorder.started.size(), 3u);
    EXPECT_EQ(recorder.started[0], (std::vector<std::string>{"xdg-open", "https://example.test/a?b=c"}));
    EXPECT_EQ(recorder.started[1], (std::vector<std::string>{"xdg-open", "http://127.0.0.1:1/"}));
    // Inside an application folder too, the program itself is started again.
    EXPECT_EQ(recorder.started[2], (std::vector<std::string>{recorder.executable, "--new-window"}));

    bridge.OnMessage(R"({"t":"title","title":"vim — notes.txt"})");
    EXPECT_EQ(surface.titles, std::vector<std::string>{"vim — notes.txt"});

    // Not a message: ignored.
    for (std::string_view text : {"", "close", "[\"close\"]", R"({"t":1})", R"({"t":"close","text":5})",
                                  R"({"t":"frob"})", "{\"t\":\"close\""}) {
        // The list covers empty text, bare words, an array, a number as the type, a number in a
        // key that "close" does not use, an unknown type and a missing brace. Two of them say
        // "close", so the check below shows that a faulty message is dropped as a whole.
        bridge.OnMessage(std::string(text));
    }
    EXPECT_FALSE(surface.closed);
    bridge.OnMessage(R"({"t":"close"})");
    EXPECT_TRUE(surface.closed);

    // Failures are logged and change nothing else.
    recorder.clipboard_fails = true;
    recorder.executable_fails = true;
    bridge.OnMessage(R"({"t":"copy","text":"x"})");
    bridge.OnMessage(R"({"t":"paste","tab":"1"})");
    bridge.OnMessage(R"({"t":"newWindow"})");
    // Still the two earlier paste replies: a failed paste sends no script to the page.
    EXPECT_EQ(surface.Evals().size(), 2u);
    std::string text = log.Text();
    EXPECT_NE(text.find(" copy: no clipboard\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" paste: no clipboard\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" new window: readlink /proc/self/exe: gone\n"), std::string::npos) << text;
}

TEST(BridgeTest, NotifyNewTabAndElevate) {
    server::Server server;
    Recorder recorder;
    Bridge bridge(server, recorder.hooks);
    FakeSurface surface;
    bridge.Attach(&surface);

    bridge.Notify();
    EXPECT_EQ(surface.Evals(), std::vector<std::string>{"window.quilloven && quilloven.drain()"});
    EXPECT_EQ(surface.Activations(), 1);

    bridge.NewTab();
    EXPECT_EQ(surface.Evals().size(), 2u);
    EXPECT_EQ(surface.Activations(), 1);  // the window is not brought forward
    // NewTab also queues on the server, and Notify does not, so exactly one tab is waiting.
    auto pending = server.TakePending();
    ASSERT_EQ(pending.size(), 1u);
    // The launch behind a tab is claimed with the id of its root pane.
    auto launch = server.Claim(pending[0].root.id);
    ASSERT_TRUE(launch);
    // Empty folder, profile and environment mean the defaults.
    EXPECT_TRUE(launch->dir.empty() && launch->profile.empty() && launch->base_env.empty());

    auto elevated = bridge.Elevate("ticket");
    ASSERT_FALSE(elevated);
    EXPECT_EQ(elevated.error().Message(), "admin tabs are only available on Windows");
    recorder.executable_fails = true;
    // The failing executable hides the platform message seen above, which shows that it is asked
    // first.
    EXPECT_EQ(bridge.Elevate("ticket").error().Message(), "readlink /proc/self/exe: gone");
}

// Most checks sit in the scenario, which run reaches through the surface's Run; the options are
// checked afterwards from a copy.
TEST(RunTest, ServesQueuesPublishesAndWiresTheWindow) {
    common::testing::TempFolder root;
    home::Layout layout = MakeLayout(root.path());
    config::Settings settings;
    settings.theme["background"] = "#1E1E1E";
    settings.opacity = 0.9;
    settings.hotkey = "Ctrl+F12";
    settings.quake_mode = true;
    settings.quake_height = 40;
    settings.minimize_to_tray = true;
    settings.backdrop = "acrylic";
    server::Launch launch;
    launch.dir = root.path();

    Recorder recorder;
    // Stays empty if run never asks for a window, which the assertion after run reports.
    std::optional<window::Options> given;
    server::Server* running = nullptr;
    // The server is a local of run, so this hook is the way to its port and token; it is called
    // before the window is made.
    recorder.hooks.listening = [&](server::Server& server) { running = &server; };
    FakeSurface* surface = nullptr;
    recorder.hooks.new_window = [&](window::Options options) -> common::Result<std::unique_ptr<Surface>> {
        // The scenario calls the callbacks in this copy. They refer to the bridge inside run, so
        // after run has returned only the plain values may be read.
        given = options;
        auto made = std::make_unique<FakeSurface>();
        // run takes ownership of the surface, and the raw pointer serves the scenario until then.
        surface = made.get();
        surface->scenario = [&] {
            // A failed ASSERT in here leaves only this lambda; run still goes on to its normal
            // end.
            ASSERT_NE(running, nullptr);
            // The record names this server.
            auto record = common::ReadFile(layout.config + "/.instance.json");
            ASSERT_TRUE(record);
            EXPECT_EQ(*record, instance::EncodeRecord(::getpid(), running->Port(), running->Token()));
            // The first tab waits for the page.
            std::string base = fmt::format("http://127.0.0.1:{}", running->Port());
            auto pending = common::http::Fetch(base + "/api/pending?token=" + running->Token());
            ASSERT_TRUE(pending);
            // The tab queued by QueueStartup has id 1 and stays pending until a page asks for it,
            // as this request does.
            EXPECT_NE(pending->body.find(R"("id":"1")"), std::string::npos) << pending->body;
            EXPECT_EQ(common::ParseJson(common::http::Fetch(base + "/api/state?token=" + running->Token())->body)
                          ->at("saveSession"),
                      true);

            // A second launch hands its tab over: the page drains, the window comes forward.
            server::Launch second;
            second.dir = "/tmp";
            auto forwarded = instance::Forward(layout.config, second);
            ASSERT_TRUE(forwarded);
            // Two answers are checked: the call did not fail, and a running instance took the
            // launch.
            EXPECT_TRUE(*forwarded);
            // The notification comes from the server's thread, so it may lag behind Forward.
            // Notify sends the script before it activates, so once the count is 1 the script is
            // there too.
            EXPECT_TRUE(common::testing::WaitFor([&] { return surface->Activations() == 1; }));
            EXPECT_EQ(surface->Evals(), std::vector<std::string>{"window.quilloven && quilloven.drain()"});

            // The tray's new tab and the page's messages reach the window.
            given->on_new_tab();
            // Called directly on this thread, so the second script is there without waiting.
            EXPECT_EQ(surface->Evals().size(), 2u);
            given->on_message(R"({"t":"title","title":"htop"})");
            EXPECT_EQ(surface->titles, std::vector<std::string>{"htop"});
        };
        return std::unique_ptr<Surface>(std::move(made));
    };

    // The two flags at the end are new_window, false, and debug, true, which is checked below.
    ASSERT_TRUE(run(layout, false, settings, launch, false, true, recorder.hooks));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->title, "Quilloven");
    EXPECT_EQ(given->width, 960);
    EXPECT_EQ(given->height, 600);
    EXPECT_TRUE(given->url.starts_with("http://127.0.0.1:")) << given->url;
    EXPECT_NE(given->url.find("/?token="), std::string::npos);
    EXPECT_EQ(given->data_path, layout.config + "/.webview");
    EXPECT_TRUE(given->debug);
    // 1E from the theme is 1 * 16 + 14 = 30, not a part of the fallback 39, 40, 34.
    EXPECT_EQ(given->background.red, 30);
    EXPECT_EQ(given->background.green, 30);
    EXPECT_EQ(given->background.blue, 30);
    EXPECT_EQ(given->state_path, layout.config + "/.window.json");
    EXPECT_EQ(given->hotkey, "Ctrl+F12");
    EXPECT_TRUE(given->quake_mode);
    EXPECT_EQ(given->quake_height, 40);
    EXPECT_TRUE(given->minimize_to_tray);
    EXPECT_EQ(given->backdrop, "acrylic");
    // Follows from the opacity and backdrop set above; the next test finds it false with default
    // settings.
    EXPECT_TRUE(given->translucent);
    // The window closed: the record is gone.
    EXPECT_FALSE(common::Exists(layout.config + "/.instance.json"));
}

TEST(RunTest, AFailedWindowRemovesTheRecordAndANewWindowKeepsNoSessionAndNoRecord) {
    // Both passes fail at the window, so the same early return is tested with and without a record
    // to remove.
    for (bool new_window : {false, true}) {
        SCOPED_TRACE(new_window ? "--new-window" : "plain");
        common::testing::TempFolder root;
        home::Layout layout = MakeLayout(root.path());
        config::Settings settings;  // opaque, the default scheme
        Recorder recorder;
        std::optional<window::Options> given;
        bool record_was_there = false;
        common::Json state;
        // Copied while the server is alive, since it is gone once run returns.
        recorder.hooks.listening = [&](server::Server& server) { state = server.State(); };
        recorder.hooks.new_window = [&](window::Options options) -> common::Result<std::unique_ptr<Surface>> {
            given = options;
            // Looked up at the moment the window is requested, because after run the record is
            // gone in both passes.
            record_was_there = common::Exists(layout.config + "/.instance.json");
            return common::Fail(common::Errorf("window: could not create the web view"));
        };
        auto ran = run(layout, true, settings, server::Launch{}, new_window, false, recorder.hooks);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().Message(), "window: could not create the web view");
        EXPECT_EQ(record_was_there, !new_window);
        EXPECT_FALSE(common::Exists(layout.config + "/.instance.json"));
        EXPECT_EQ(state.at("saveSession"), !new_window);
        ASSERT_TRUE(given);
        EXPECT_FALSE(given->translucent);
        EXPECT_FALSE(given->debug);
        // The default scheme's background.
        auto theme = config::ResolveTheme(settings);
        // Worked out from the resolved theme as run does it, so the test holds whatever colour the
        // default scheme has.
        window::RGB want = hexColor(theme["background"], 39, 40, 34);
        EXPECT_EQ(given->background.red, want.red);
        EXPECT_EQ(given->background.green, want.green);
        EXPECT_EQ(given->background.blue, want.blue);
    }
}

// A second window (the page's "new window") runs beside the first: later
// launches still reach the first one, while the second runs and after it closed.
TEST(RunTest, AWindowOpenedBesideTheRunningOneLeavesItTheLaterLaunches) {
    common::testing::TempFolder root;
    home::Layout layout = MakeLayout(root.path());
    config::Settings settings;
    std::string record_path = layout.config + "/.instance.json";
    // Acts as a later launch without options. An error and "no instance took it" both count as not
    // taken.
    auto plain_launch_taken = [&] {
        auto forwarded = instance::Forward(layout.config, server::Launch{});
        return forwarded && *forwarded;
    };

    Recorder main_recorder;
    server::Server* main_server = nullptr;
    main_recorder.hooks.listening = [&](server::Server& server) { main_server = &server; };
    FakeSurface* main_surface = nullptr;
    // Set only after the inner run, so it stays false if a failed assertion leaves the outer
    // scenario early.
    bool beside_ran = false;
    main_recorder.hooks.new_window = [&](window::Options) -> common::Result<std::unique_ptr<Surface>> {
        auto made = std::make_unique<FakeSurface>();
        main_surface = made.get();
        // The second run is nested in the first one's scenario, on the same thread. The first
        // window is thus still open and its server goes on answering on its own thread.
        main_surface->scenario = [&] {
            ASSERT_NE(main_server, nullptr);
            std::string main_record = instance::EncodeRecord(::getpid(), main_server->Port(), main_server->Token());
            ASSERT_EQ(common::ReadFile(record_path).value_or(""), main_record);

            Recorder beside_recorder;
            FakeSurface* beside_surface = nullptr;
            beside_recorder.hooks.new_window = [&](window::Options) -> common::Result<std::unique_ptr<Surface>> {
                auto beside = std::make_unique<FakeSurface>();
                beside_surface = beside.get();
                beside_surface->scenario = [&] {
                    EXPECT_EQ(common::ReadFile(record_path).value_or(""), main_record);
                    // The launch has to reach the first window even while the second is open,
                    // which the two activation counts below confirm.
                    ASSERT_TRUE(plain_launch_taken());
                    EXPECT_TRUE(common::testing::WaitFor([&] { return main_surface->Activations() == 1; }));
                    EXPECT_EQ(beside_surface->Activations(), 0);
                };
                return std::unique_ptr<Surface>(std::move(beside));
            };
            // Same layout and so the same record path; the true is new_window, which keeps this
            // run from writing or removing the record.
            EXPECT_TRUE(run(layout, false, settings, server::Launch{}, true, false, beside_recorder.hooks));
            // Only compared with null: the second surface was destroyed when the inner run
            // returned.
            beside_ran = beside_surface != nullptr;

            // The second window has closed: the record still names the first,
            // and the next launch becomes a tab there, not a window of its own.
            EXPECT_EQ(common::ReadFile(record_path).value_or(""), main_record);
            ASSERT_TRUE(plain_launch_taken());
            // The count adds up over the test: one launch during the second window and one after
            // it make 2.
            EXPECT_TRUE(common::testing::WaitFor([&] { return main_surface->Activations() == 2; }));
        };
        return std::unique_ptr<Surface>(std::move(made));
    };
    ASSERT_TRUE(run(layout, true, settings, server::Launch{}, false, false, main_recorder.hooks));
    EXPECT_TRUE(beside_ran);
    // The first instance wrote the record and removes it when its own window closes.
    EXPECT_FALSE(common::Exists(record_path));
}

}  // namespace
}  // namespace quilloven::app
