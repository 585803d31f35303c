// The terminal's server without a window, for tests and the page's browser
// tests: serves the embedded page and real shells for a layout rooted in the
// given folder until SIGINT or SIGTERM.
//
//   termserver <root> [--no-tabs]
//
// Prints "url <page address with token>", "port <port>" and "token <token>",
// one a line, once it listens.
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "addons/addons.hpp"
#include "common/path.hpp"
#include "config/config.hpp"
#include "elevate/elevate.hpp"
#include "home/home.hpp"
#include "server/server.hpp"

namespace quilloven {
common::EmbeddedFiles Assets();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: termserver <root> [--no-tabs]\n");
        return 2;
    }
    bool tabs = !(argc > 2 && std::string_view(argv[2]) == "--no-tabs");
    auto root = common::path::Abs(argv[1]);
    if (!root) {
        std::fprintf(stderr, "termserver: %s\n", root.error().what());
        return 1;
    }
    quilloven::home::ResolveInputs inputs;
    inputs.quilloven_home = *root;
    inputs.working_folder = *root;
    quilloven::home::Layout layout = quilloven::home::Resolve(inputs);
    if (auto prepared = quilloven::home::Prepare(layout); !prepared) {
        std::fprintf(stderr, "termserver: %s\n", prepared.error().what());
        return 1;
    }
    auto settings = quilloven::config::Load(layout.Settings());
    if (!settings) {
        std::fprintf(stderr, "termserver: Ignoring settings.json, using defaults: %s\n", settings.error().what());
        settings = quilloven::config::Settings{};
    }

    // SIGINT and SIGTERM are taken by a waiting thread, which stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    quilloven::server::Server server;
    server.layout = layout;
    auto profiles = quilloven::config::MergeProfiles(quilloven::config::Builtin(layout.Busybox()), settings->profiles);
    server.SetConfig(*settings, std::move(profiles));
    server.addons = std::make_shared<quilloven::addons::Manager>(quilloven::addons::Manager::New(layout.addons));
    server.elevate = quilloven::elevate::Start;
    if (auto listened = server.Listen(quilloven::Assets()); !listened) {
        std::fprintf(stderr, "termserver: starting the UI server: %s\n", listened.error().what());
        return 1;
    }
    if (tabs) server.QueueStartup(true, quilloven::server::Launch{});
    std::printf("url %s\nport %d\ntoken %s\n", server.URL().c_str(), server.Port(), server.Token().c_str());
    std::fflush(stdout);

    std::thread stopper([&server, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.Shutdown();
    });
    stopper.detach();
    auto served = server.Serve();
    return served ? 0 : 1;
}
