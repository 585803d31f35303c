/*
 * Starts the local server on its own thread, publishes the single-instance record, opens the
 * window on the server's address and blocks until that window closes. Bridge carries traffic both
 * ways: page messages become clipboard, title, close or program-start actions, and tabs queued on
 * the server become a script that makes the page collect them. The order matters: callbacks are
 * set before listening, port and token are read after it, and the bridge gets its surface last. On
 * the way out the server stops before the window is destroyed.
 */
#include "run.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include <thread>

#include "addons/addons.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/self.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "instance/instance.hpp"
#include "logging/logging.hpp"
#include "server/merge.hpp"

namespace quilloven::app {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which hexColor uses to fall back.
int HexDigit(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// The script that makes the page collect queued tabs.
constexpr std::string_view kDrain = "window.quilloven && quilloven.drain()";

// The page's message: every key optional, all text.
struct PageMessage {
    std::string type;
    std::string title;
    std::string url;
    std::string text;
    std::string tab;
};

// A known key holding something other than text fails the whole message, even if the action would
// not use that key.
common::Status DecodeJson(const common::Json& value, PageMessage& message, std::string_view field) {
    return common::DecodeRecord(value, field,
                                {common::Member("t", message.type), common::Member("title", message.title),
                                 common::Member("url", message.url), common::Member("text", message.text),
                                 common::Member("tab", message.tab)});
}

}  // namespace

window::RGB hexColor(std::string_view text, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // Only one '#' goes, so "##1E1E1E" still has seven characters and gives the fallback.
    if (text.starts_with('#')) text.remove_prefix(1);
    window::RGB fallback{red, green, blue};
    if (text.size() != 6) return fallback;
    std::uint8_t bytes[3];
    for (int index = 0; index < 3; ++index) {
        int high = HexDigit(text[2 * index]);
        int low = HexDigit(text[2 * index + 1]);
        if (high < 0 || low < 0) return fallback;
        // Two digits make one byte: "1E" is 1 * 16 + 14 = 30, and "FF" gives the largest value,
        // 255.
        bytes[index] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return {bytes[0], bytes[1], bytes[2]};
}

RunHooks SystemRunHooks() {
    RunHooks hooks;
    hooks.start = [](const std::vector<std::string>& argv) -> common::Result<pid_t> {
        pid_t pid = TRY(common::Spawn({.argv = argv}));
        // Without a wait the ended child would stay as a zombie. The wait blocks until the child
        // exits, so it has a thread of its own, and the pid is copied because this lambda has
        // returned by then.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return pid;
    };
    hooks.executable = [] { return common::StartupExecutablePath(); };
    return hooks;
}

void Bridge::OnMessage(const std::string& text) {
    // Read once into a local, so the check and the later uses see the same pointer.
    Surface* surface = surface_.load();
    if (surface == nullptr) return;
    auto document = common::ParseJsonMembers(text, common::kMaxJsonDepth);
    if (!document || !document->is_object()) return;
    PageMessage message;
    if (!DecodeJson(*document, message, "message")) return;

    if (message.type == "copy") {
        if (auto copied = hooks_.set_clipboard(message.text); !copied) {
            logging::Printf("copy: {}", copied.error().Message());
        }
    } else if (message.type == "paste") {
        auto pasted = hooks_.clipboard();
        if (!pasted) {
            logging::Printf("paste: {}", pasted.error().Message());
            return;
        }
        // Both texts go into a script, so they are quoted as JSON strings; a quote or line break
        // in the clipboard then stays data and cannot end the literal.
        surface->Eval(fmt::format("quilloven.paste({}, {})", server::QuoteJSON(message.tab), server::QuoteJSON(*pasted)));
    } else if (message.type == "open") {
        // The prefix has to match at the very start and in lower case. This keeps out file and
        // javascript links, and text beginning with a dash that xdg-open would take for an option.
        if (message.url.starts_with("http://") || message.url.starts_with("https://")) {
            if (auto opened = openURL(message.url); !opened) {
                logging::Printf("open {}: {}", common::Quote(message.url), opened.error().Message());
            }
        }
    } else if (message.type == "close") {
        surface->Close();
    } else if (message.type == "title") {
        surface->SetTitle(message.title);
    } else if (message.type == "newWindow") {
        if (auto started = openNewWindow(); !started) logging::Printf("new window: {}", started.error().Message());
    }
}

void Bridge::Notify() {
    Surface* surface = surface_.load();
    if (surface == nullptr) return;
    // The script checks for the page's object first, so it does nothing on a page that has not
    // loaded yet.
    surface->Eval(std::string(kDrain));
    surface->Activate();
}

void Bridge::NewTab() {
    // Queued before the script runs, since the page collects what is waiting at that moment.
    // Without a window the tab simply stays in the queue.
    server_.Queue(server::Launch{});
    if (Surface* surface = surface_.load()) surface->Eval(std::string(kDrain));
}

common::Result<pid_t> Bridge::Elevate(const std::string& ticket) {
    // The path is not used, only its failure: that error is returned ahead of the one from
    // elevate::Start.
    TRY(hooks_.executable());
    return elevate::Start(ticket);
}

common::Status Bridge::openNewWindow() {
    // Inside an application folder too, the program itself starts the new
    // instance: there is no launcher to go through.
    std::string executable = TRY(hooks_.executable());
    TRY(hooks_.start({executable, "--new-window"}));
    return {};
}

common::Status Bridge::openURL(const std::string& url) {
    TRY(hooks_.start({"xdg-open", url}));
    return {};
}

common::Status run(const home::Layout& layout, bool plain, const config::Settings& settings,
                   const server::Launch& launch, bool new_window, bool debug, const RunHooks& hooks) {
    // Missing links do not stop the program; they are only logged.
    if (auto linked = home::LinkApplets(layout); !linked) {
        logging::Printf("busybox applet links: {}", linked.error().Message());
    }
    auto profiles = config::MergeProfiles(config::Builtin(layout.Busybox()), settings.profiles);

    auto manager = std::make_shared<addons::Manager>(addons::Manager::New(layout.addons));
    manager->timeout = std::chrono::minutes(30);

    server::Server server;
    server.version = "0.1.0";
    server.layout = layout;
    server.SetConfig(settings, std::move(profiles));
    // Only a window started normally keeps the session; one opened beside it does not save its
    // tabs.
    server.save_session = !new_window;
    server.addons = std::move(manager);

    // The callbacks are in place before the first request; they act only once
    // the window exists.
    Bridge bridge(server, hooks);
    server.notify = [&bridge] { bridge.Notify(); };
    server.elevate = [&bridge](const std::string& ticket) { return bridge.Elevate(ticket); };

    // Returning here needs no cleanup, as neither the thread nor the record exists yet.
    if (auto listened = server.Listen(hooks.assets); !listened) return common::Fail(common::Wrap("starting the UI server", listened.error()));
    // The window goes after the server has stopped, so no request reaches it late.
    std::unique_ptr<Surface> surface;
    std::thread serving([&server] {
        if (auto served = server.Serve(); !served) logging::Printf("UI server: {}", served.error().Message());
    });
    // The server outlives nothing it serves: stopped and joined on every way out.
    struct StopServing {
        server::Server& server;
        std::thread& thread;
        // Shutdown has to come first: it makes Serve return, and join would otherwise wait
        // forever. Being declared after the surface, this object is destroyed before it, also when
        // window creation fails.
        ~StopServing() {
            server.Shutdown();
            thread.join();
        }
    } stop_serving{server, serving};
    if (hooks.listening) hooks.listening(server);

    server.QueueStartup(plain, launch);

    // Later launches go to the window that keeps the session. A window opened
    // beside it leaves the record alone: taking it over would hand those
    // launches to a window whose tabs are not kept, and removing it at the
    // end would let the next launch become a second session-keeping instance.
    instance::Registration registration{[] {}, {}};
    // For a new window the cleanup stays the empty function from above, so the calls further down
    // need no test of their own.
    if (!new_window) {
        registration = instance::Register(layout.config, server.Port(), server.Token());
        if (!registration.status) logging::Printf("single-instance record: {}", registration.status.error().Message());
    }

    window::Options options;
    options.title = "Quilloven";
    options.width = 960;
    options.height = 600;
    options.url = server.URL();
    options.data_path = layout.WebViewDir();
    options.debug = debug;
    auto theme = config::ResolveTheme(settings);
    auto background = theme.find("background");
    // A theme without a background passes an empty text, which hexColor turns into the fallback
    // 39, 40, 34, just as it does for a malformed colour.
    options.background = hexColor(background == theme.end() ? "" : background->second, 39, 40, 34);
    options.state_path = common::path::Join(layout.config, ".window.json");
    options.hotkey = settings.hotkey;
    options.quake_mode = settings.quake_mode;
    options.quake_height = settings.quake_height;
    options.minimize_to_tray = settings.minimize_to_tray;
    options.backdrop = settings.backdrop;
    options.translucent = config::Translucent(settings);
    options.on_message = [&bridge](const std::string& message) { bridge.OnMessage(message); };
    options.on_new_tab = [&bridge] { bridge.NewTab(); };

    auto created = hooks.new_window(std::move(options));
    if (!created) {
        // The record already names this server, so it has to go before the failed start returns;
        // otherwise later launches would look for an instance that has ended.
        registration.cleanup();
        return common::Fail(created.error());
    }
    surface = std::move(*created);
    // Only now can Notify and NewTab reach the window; tabs queued earlier wait on the server
    // until the page collects them.
    bridge.Attach(surface.get());
    // Blocks until the window has closed.
    surface->Run();
    registration.cleanup();
    return {};
}

}  // namespace quilloven::app
