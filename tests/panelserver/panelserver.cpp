// The control API over a loopback socket, for tests only: the product serves
// it in-process to its window and never on a TCP port.
//
//   panelserver <manifest path>
//
// Serves the control API's handler on 127.0.0.1 at an ephemeral port. Every
// request must carry the per-run token in the header "X-Tamberlode-Token"
// (else 401) and a loopback Host (else 403), so neither another local user
// nor a page that rebinds a name of its own to 127.0.0.1 reaches it. Prints
// "url <address>", "port <port>" and "token <token>", one a line, once it
// listens; prints "quit" when the API's quit runs, then ends, as it does on
// SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/http/server.hpp"
#include "common/secret.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: panelserver <manifest path>\n");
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
