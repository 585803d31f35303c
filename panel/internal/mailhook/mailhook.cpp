/*
 * Listens on a loopback port and turns each accepted POST into one callback. Serve makes the
 * random path, registers a single route for it and returns the full address with a function that
 * closes the server. For each request, Receive checks the headers, reads what it can from the JSON
 * body, and answers 204 even if nothing in it was readable.
 */
#include "mailhook/mailhook.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/http/server.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace tamberlode::mailhook {

namespace {

using common::http::Request;
using common::http::Response;

// A missing member and one of another type both give an empty string, so {"ID":7} reads as no
// identifier.
std::string StringMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool IsJSONContentType(std::string_view value) {
    // Cuts off parameters such as "; charset=utf-8". Without a semicolon, find returns npos and
    // substr keeps the whole value.
    const auto semicolon = value.find(';');
    const std::string media = common::ToLower(common::TrimSpace(value.substr(0, semicolon)));
    return media == "application/json";
}

// The sender, subject and identifier of a message summary; whatever cannot be
// read stays empty.
struct Summary {
    std::string sender;
    std::string subject;
    std::string id;
};

Summary Decode(const std::string& body) {
    Summary summary;
    // With exceptions off, malformed text gives a discarded value, which is not an object; the
    // next check therefore covers broken text as well as arrays and plain values.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return summary;
    summary.id = StringMember(document, "ID");
    summary.subject = StringMember(document, "Subject");
    if (auto from = document.find("From"); from != document.end() && from->is_object()) {
        summary.sender = StringMember(*from, "Name");
        if (summary.sender.empty()) summary.sender = StringMember(*from, "Address");
    }
    return summary;
}

Response Receive(const Callback& callback, const Request& request) {
    // Present at all, even empty: the mail catcher never sends one.
    const bool has_origin = std::ranges::any_of(
        request.headers, [](const auto& header) { return common::ToLower(header.first) == "origin"; });
    if (has_origin) {
        return Response::Error(403, "cross-origin requests are not accepted");
    }
    if (!IsJSONContentType(request.Header("Content-Type"))) {
        return Response::Error(415, "the body must be JSON (Content-Type: application/json)");
    }
    Summary summary = Decode(request.body);
    if (!IsPlainIdentifier(summary.id)) summary.id.clear();
    if (callback) callback(summary.sender, summary.subject, summary.id);
    return Response{.status = 204};
}

}  // namespace

bool IsPlainIdentifier(std::string_view id) {
    // FullMatch must consume the whole text, so one foreign character, a 65th character or an
    // empty text fails. The pattern is compiled once, on the first call.
    static const RE2 pattern("[A-Za-z0-9_-]{1,64}");
    return RE2::FullMatch(id, pattern);
}

common::Result<Receiver> Serve(Callback callback) {
    // Any local process can reach the port; only the one given the address
    // (the mail catcher, through its environment) knows this path.
    std::string secret = TRY_WRAP("making the webhook path", common::RandomHex(kPathBytes));
    common::http::Router router;
    router.Handle(
        "POST /" + secret, [callback = std::move(callback)](const Request& request) { return Receive(callback, request); },
        {.max_body = kMaxBody});
    auto server = common::http::Server::Start(std::move(router), {.address = "127.0.0.1", .port = 0, .shutdown_grace = std::chrono::milliseconds(0)});
    if (!server) return common::Fail(common::Wrap("listening on 127.0.0.1", server.error()));
    // std::function takes only copyable callables, so close captures a shared pointer. After Serve
    // returns, the copies of close are what owns the server.
    std::shared_ptr<common::http::Server> shared(std::move(*server));
    return Receiver{.address = shared->URL() + "/" + secret, .close = [shared] { shared->Shutdown(); }};
}

}  // namespace tamberlode::mailhook
