// The elevated host mode: the helper process of an administrator tab.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "pty/pty.hpp"

namespace quilloven::elevate {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using common::Json;

// Serves for both kinds of text message from the server: the first, with t "spec", uses the fields
// to start the program, and later ones with t "resize" use only cols and rows.
struct Spec {
    std::string t;
    std::string command_line;
    std::string dir;
    std::vector<std::string> env;
    int cols = 0;
    int rows = 0;
};

common::Status DecodeJson(const Json& value, Spec& spec, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("t", spec.t), Member("commandLine", spec.command_line), Member("dir", spec.dir),
                                 Member("env", spec.env), Member("cols", spec.cols), Member("rows", spec.rows)});
}

// Works byte by byte, so "a ticket&more" becomes "a+ticket%26more". The unsigned type keeps the
// argument of isalnum in range and gives bytes above 127 two hex digits.
std::string QueryEscape(std::string_view text) {
    std::string out;
    for (unsigned char character : text) {
        if (std::isalnum(character) || character == '-' || character == '_' || character == '.' || character == '~') {
            out.push_back(static_cast<char>(character));
        } else if (character == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", character);
        }
    }
    return out;
}

}  // namespace

common::Status RunHost(int port, const std::string& ticket) {
    asio::io_context context;
    websocket::stream<asio::ip::tcp::socket> socket(context);
    beast::error_code error;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    socket.next_layer().connect(endpoint, error);
    std::string target = "/elevated?ticket=" + QueryEscape(ticket);
    // Skipped when the connection failed, so the one check below reports whichever step went
    // wrong.
    if (!error) socket.handshake(fmt::format("127.0.0.1:{}", port), target, error);
    if (error) {
        return common::Fail(common::Wrap("connecting to Quilloven", common::Error(error.message())));
    }
    socket.read_message_max((1 << 20) + 1);

    beast::flat_buffer buffer;
    socket.read(buffer, error);
    if (error) return common::Fail(common::Error(error.message()));
    std::string first = beast::buffers_to_string(buffer.data());
    // The buffer is reused for each message; without this the next read would append to the old
    // bytes.
    buffer.consume(buffer.size());
    Spec spec;
    auto document = common::ParseJsonMembers(first);
    if (!document || !DecodeJson(*document, spec, "Spec") || spec.t != "spec") {
        return common::Fail(common::Errorf("unexpected first message {}", common::Quote(first)));
    }

    std::mutex write_mu;  // the output task and this thread both write
    // Write errors are dropped here; the loops below notice a broken connection by themselves.
    auto send_text = [&](const Json& message) {
        std::lock_guard lock(write_mu);
        beast::error_code ignored;
        // Text or binary is a setting of the stream, so it is chosen under the same lock as the
        // write it belongs to.
        socket.text(true);
        socket.write(asio::buffer(common::DumpJson(message)), ignored);
    };
    auto pty = pty::Start(spec.command_line, spec.dir, spec.env, spec.cols, spec.rows);
    if (!pty) {
        send_text(Json{{"t", "error"}, {"msg", pty.error().Message()}});
        return common::Fail(pty.error());
    }
    // Sent before the output thread exists, so it precedes all output.
    send_text(Json{{"t", "started"}});
    std::thread output([&] {
        std::vector<char> chunk(32 * 1024);
        while (true) {
            // May block for long, so the lock is taken only once there is something to send.
            auto count = (*pty)->Read(chunk);
            if (!count || *count == 0) break;
            std::lock_guard lock(write_mu);
            beast::error_code failed;
            socket.binary(true);
            socket.write(asio::buffer(chunk.data(), *count), failed);
            if (failed) break;
        }
        // Reached after the output has ended or a write failed, so "exit" follows the last chunk;
        // -1 stands for a failed Wait.
        auto code = (*pty)->Wait();
        send_text(Json{{"t", "exit"}, {"code", code ? *code : -1}});
        std::lock_guard lock(write_mu);
        beast::error_code ignored;
        // Wakes the other thread from its blocking read, which then fails and ends the loop below.
        socket.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    while (true) {
        socket.read(buffer, error);
        if (error) break;
        std::string data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Binary messages are raw input for the program, text messages are JSON. Text that does
        // not parse or is no object is skipped without ending the session.
        if (socket.got_binary()) {
            if (!(*pty)->Write(data)) break;
            continue;
        }
        auto message = common::ParseJsonMembers(data);
        if (!message || !message->is_object()) continue;
        // A fresh record each time, so no size is carried over from an earlier message.
        Spec resize;
        if (DecodeJson(*message, resize, "Message") && resize.t == "resize") (void)(*pty)->Resize(resize.cols, resize.rows);
    }
    (*pty)->Close();
    // The thread uses socket, pty and write_mu by reference, so it must end before they are
    // destroyed.
    output.join();
    return {};
}

}  // namespace quilloven::elevate
