/*
 * Runs one expression in a page through its inspector, blocking the calling thread. An HTTP
 * request fetches the target list, whose socket path the WebSocket handshake then uses. The page
 * has to announce a target id before the call can be sent, since the call is wrapped in a message
 * addressed to that id. The answer comes back nested the same way, and exceptions from the socket
 * or from JSON access become an error result.
 */
#include "page_remote.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/http/client.hpp"

namespace desktopwindow {

namespace beast = boost::beast;
namespace asio = boost::asio;
using nlohmann::json;

common::Result<std::string> EvaluateInPage(int inspector_port, const std::string& expression,
                                           std::chrono::milliseconds limit) {
    // The target list names the page's socket: /socket/<connection>/<target>/WebPage.
    std::string base = "127.0.0.1:" + std::to_string(inspector_port);
    common::http::FetchOptions fetch;
    fetch.timeout = limit;
    auto listing = common::http::Fetch("http://" + base + "/", fetch);
    if (!listing) return common::Fail(listing.error());
    std::smatch found;
    // The match holds iterators into the listing's body, not a copy, so the listing must stay
    // alive until the handshake has taken the path. With several pages listed, the first match
    // wins.
    static const std::regex kSocket(R"(/socket/\d+/\d+/WebPage)");
    if (!std::regex_search(listing->body, found, kSocket)) {
        return common::Fail(common::Errorf("no page in the inspector's list: {}", listing->body));
    }
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        beast::websocket::stream<asio::ip::tcp::socket> socket(io);
        asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(inspector_port)));
        timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(socket.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        socket.handshake(base, found.str());
        auto read = [&]() -> json {
            beast::flat_buffer buffer;
            socket.read(buffer);
            // Text that isn't JSON gives a discarded value instead of an exception, and the
            // is_object checks below skip it.
            return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        };
        // The page's target first; then the call, wrapped for that target.
        std::string target;
        // Both loops share this deadline, so time spent waiting for the target shortens the wait
        // for the answer.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (target.empty()) {
            if (std::chrono::steady_clock::now() > deadline) return common::Fail(common::Error("no page target"));
            json message = read();
            if (message.is_object() && message.value("method", "") == "Target.targetCreated") {
                target = message["params"]["targetInfo"].value("targetId", "");
            }
        }
        json call = {{"id", 1},
                     {"method", "Runtime.evaluate"},
                     {"params", {{"expression", expression}, {"returnByValue", true}}}};
        // The inner call travels as a string, not as an object. Both levels can use id 1: a direct
        // reply to the wrapper lacks the dispatch method name and is skipped below.
        json wrapped = {{"id", 1},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target}, {"message", call.dump()}}}};
        socket.write(asio::buffer(wrapped.dump()));
        while (std::chrono::steady_clock::now() < deadline) {
            json message = read();
            if (!message.is_object() || message.value("method", "") != "Target.dispatchMessageFromTarget") continue;
            json answer = json::parse(message["params"].value("message", ""), nullptr, false);
            if (!answer.is_object() || answer.value("id", 0) != 1) continue;
            beast::error_code ignored;
            socket.close(beast::websocket::close_code::normal, ignored);
            if (answer.contains("error")) return common::Fail(common::Error(answer["error"].dump()));
            const json& result = answer["result"];
            if (result.value("wasThrown", false)) return common::Fail(common::Error(result["result"].dump()));
            // The value is returned as JSON text, so a string keeps its quotes. An undefined
            // result has no value field and gives the bare word undefined.
            return result["result"].contains("value") ? result["result"]["value"].dump() : std::string("undefined");
        }
        return common::Fail(common::Error("no answer from the page"));
    } catch (const std::exception& failure) {
        return common::Fail(common::Errorf("inspector: {}", failure.what()));
    }
}

}  // namespace desktopwindow
