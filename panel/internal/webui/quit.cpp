// Quitting the application, the trusted-CA cache and the (empty) watchdog.
#include "certs/certs.hpp"
#include "paths/paths.hpp"
#include "reconcile/reconcile.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

std::string Server::stopStack() const {
    auto loaded = loadManifest();
    if (!loaded) return {};
    auto stopped = reconcile::Stop(*loaded);
    return stopped ? std::string() : stopped.error().Message();
}

void Server::runQuitOnce() {
    std::call_once(quitOnce, [this] {
        if (Quit) Quit();
    });
}

std::string Server::RequestQuit() {
    std::string error = stopStack();
    runQuitOnce();
    return error;
}

void Server::StartWatchdog() {
    std::call_once(wdOnce, [] {});
}

// The stop runs here, on the request's worker thread, before the answer; the
// quit hook only after the answer has been written, since the application
// ends with it.
Response handleQuit(Server& server, const Request& request) {
    if (request.method != "POST") return Response::Error(405, "POST only");
    actionResult result;
    result.error = server.stopStack();
    Response response = writeAction(result);
    response.SetHeader("Content-Length", std::to_string(response.body.size()));
    response.stream = [&server, body = std::move(response.body)](common::http::BodyWriter& writer) {
        writer.Write(body);
        server.runQuitOnce();
    };
    response.body.clear();
    return response;
}

// ---- trusted-CA cache ----

bool Server::computeCATrusted() const {
    auto loaded = loadManifest();
    if (!loaded) return false;
    std::string certificate = certs::CAPaths(paths::SSL(loaded->Path())).certificate;
    if (isTrusted) return isTrusted(certificate);
    return certs::IsTrusted(certificate, reconcile::CurrentPlatform().trust_store);
}

bool Server::caIsTrusted() {
    std::lock_guard lock(caTrustedMu);
    if (!caTrustedInit) {
        caTrusted = computeCATrusted();
        caTrustedInit = true;
    }
    return caTrusted;
}

void Server::setCATrusted(bool trusted) {
    std::lock_guard lock(caTrustedMu);
    caTrusted = trusted;
    caTrustedInit = true;
}

}  // namespace tamberlode::webui
