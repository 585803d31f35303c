// The control API over a loopback socket, for tests only: the product serves
// it in-process to its window and never on a TCP port.
//
//   panelserver <manifest path> [--feeds http://127.0.0.1:<port>]
//
// Serves the control API's handler on 127.0.0.1 at an ephemeral port. Every
// request must carry the per-run token in the header "X-Tamberlode-Token"
// (else 401) and a loopback Host (else 403), so neither another local user
// nor a page that rebinds a name of its own to 127.0.0.1 reaches it. Prints
// "url <address>", "port <port>" and "token <token>", one a line, once it
// listens; prints "quit" when the API's quit runs, then ends, as it does on
// SIGINT or SIGTERM.
//
// With --feeds, every release feed and download site of the installers and
// the update checks is a folder of that loopback address named after its
// field of runtime::Endpoints ("<address>/github_api", "<address>/node_dist",
// "<address>/node_schedule", ...), so a test's own server stands in for the
// internet. Nothing but this command line sets them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/http/server.hpp"
#include "common/secret.hpp"
#include "runtime/runtime.hpp"
#include "webui/webui.hpp"

namespace {

using common::http::Request;
using common::http::Response;

constexpr std::string_view kTokenHeader = "X-Tamberlode-Token";

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool LoopbackHost(std::string_view host) {
    std::string_view name = host;
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        name = host.substr(0, colon);
    }
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// Points every outside address of the installers at folders of base.
bool UseFeeds(std::string_view base) {
    constexpr std::string_view kLoopback = "http://127.0.0.1:";
    if (!base.starts_with(kLoopback) || base.size() == kLoopback.size() ||
        base.find_first_not_of("0123456789", kLoopback.size()) != std::string_view::npos) {
        return false;
    }
    tamberlode::runtime::Endpoints endpoints = tamberlode::runtime::DefaultEndpoints();
    const auto folder = [&](std::string_view name) { return std::string(base) + "/" + std::string(name); };
    endpoints.github_api = folder("github_api");
    endpoints.github_raw = folder("github_raw");
    endpoints.composer = folder("composer");
    endpoints.phpmyadmin_web = folder("phpmyadmin_web");
    endpoints.phpmyadmin_download = folder("phpmyadmin_download");
    endpoints.wordpress = folder("wordpress");
    endpoints.wordpress_api = folder("wordpress_api");
    endpoints.packagist = folder("packagist");
    endpoints.mariadb_api = folder("mariadb_api");
    endpoints.node_dist = folder("node_dist");
    endpoints.node_schedule = folder("node_schedule");
    endpoints.xdebug = folder("xdebug");
    tamberlode::runtime::SetEndpoints(std::move(endpoints));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool feeds = argc == 4 && std::string_view(argv[2]) == "--feeds";
    if (argc != 2 && !feeds) {
        std::fprintf(stderr, "usage: panelserver <manifest path> [--feeds http://127.0.0.1:<port>]\n");
        return 2;
    }
    if (feeds && !UseFeeds(argv[3])) {
        std::fprintf(stderr, "panelserver: --feeds takes http://127.0.0.1:<port>\n");
        return 2;
    }
    auto token = common::RandomHex(24);
    if (!token) {
        std::fprintf(stderr, "panelserver: %s\n", token.error().what());
        return 1;
    }

    // SIGINT and SIGTERM are taken by sigwait below, which ends the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tamberlode::webui::Server api;
    api.ManifestPath = argv[1];
    api.Quit = [] {
        std::printf("quit\n");
        std::fflush(stdout);
        ::kill(::getpid(), SIGTERM);
    };
    auto guard = [token = *token](const Request& request, const common::http::Handler& next) {
        if (!common::TokenMatches(request.Header(kTokenHeader), token)) return Response::Error(401, "missing or wrong token");
        if (!LoopbackHost(request.Header("Host"))) return Response::Error(403, "host not allowed");
        return next(request);
    };
    auto server = common::http::Server::Start(api.Handler(guard), {.address = "127.0.0.1"});
    if (!server) {
        std::fprintf(stderr, "panelserver: %s\n", server.error().what());
        return 1;
    }
    std::printf("url %s\nport %d\ntoken %s\n", (*server)->URL().c_str(), (*server)->Port(), token->c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    (*server)->Shutdown();
    return 0;
}
