// Test support: a served terminal server over a temporary layout, and a
// small WebSocket client. Test code only.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "common/http/client.hpp"
#include "common/json_decode.hpp"
#include "common/testing.hpp"
#include "server/server.hpp"

namespace quilloven::server::testing {

inline const common::EmbeddedFile kAssets[] = {
    {"app.js", "console.log('page')\n"},
    {"index.html", "<!doctype html><title>page</title>\n"},
    {"vendor/lib.mjs", "export {}\n"},
};

// A server on a temporary layout, listening and serving until destroyed.
class ServedServer {
public:
    explicit ServedServer(std::vector<config::Profile> profiles = {}, config::Settings settings = {}) {
        server.layout.root = folder.path();
        server.layout.bin = folder / "bin";
        server.layout.config = folder / "config";
        server.layout.addons = folder / "addons";
        common::testing::MakeFolder(server.layout.config);
        if (profiles.empty()) {
            config::Profile shell;
            shell.name = "sh";
            shell.command = "/bin/sh";
            profiles.push_back(shell);
        }
        if (settings.default_profile == config::Settings{}.default_profile) settings.default_profile = profiles[0].name;
        server.SetConfig(settings, profiles);
        auto listened = server.Listen(kAssets);
        EXPECT_TRUE(listened) << (listened ? "" : listened.error().Message());
        // Requests, the page's own included, are answered from Listen on.
        serving = std::thread([this] { (void)server.Serve(); });
    }
    ~ServedServer() {
        server.Shutdown();
        serving.join();
    }

    std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server.Port(), path); }

    common::http::FetchResponse Fetch(std::string_view path, std::string method = "GET", std::string body = {},
                                      common::http::Headers headers = {}, int redirects = 0) const {
        common::http::FetchOptions options;
        options.method = std::move(method);
        options.body = std::move(body);
        options.headers = std::move(headers);
        options.timeout = std::chrono::seconds(30);
        options.max_redirects = redirects;
        auto response = common::http::Fetch(URL(path), options);
        EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error().Message());
        return response ? *response : common::http::FetchResponse{};
    }
    // The path with the token added to its query.
    std::string WithToken(std::string_view path) const {
        return std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") + "token=" + server.Token();
    }

    common::testing::TempFolder folder;
    Server server;
    std::thread serving;
};

// A blocking WebSocket client with a receive time limit. The shells of the
// process's panes are its children: their SIGCHLD is blocked for the thread
// that makes the client, so it never cuts a blocking read short.
class SocketClient {
public:
    SocketClient() {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &child, nullptr);
    }

    // Connects and performs the handshake; the error text when that fails.
    std::string Connect(int port, const std::string& target, const std::string& origin = "") {
        namespace beast = boost::beast;
        try {
            boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                    static_cast<unsigned short>(port));
            socket_.next_layer().connect(endpoint);
            // Keys go out at once, as a browser sends them.
            socket_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
            timeval limit{30, 0};
            ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            socket_.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& request) {
                if (!origin.empty()) request.set(beast::http::field::origin, origin);
            }));
            socket_.handshake(response_, fmt::format("127.0.0.1:{}", port), target);
            socket_.read_message_max(64 << 20);
            return "";
        } catch (const beast::system_error& error) {
            return error.code().message();
        }
    }
    int Status() const { return response_.result_int(); }
    std::string Body() const { return response_.body(); }

    struct Message {
        bool binary = false;
        bool closed = false;
        int close_code = 0;
        std::string data;
    };
    Message Read() {
        Message message;
        buffer_.consume(buffer_.size());
        boost::beast::error_code error;
        socket_.read(buffer_, error);
        if (error) {
            message.closed = true;
            message.close_code = socket_.reason().code;
            message.data = error.message();
            return message;
        }
        message.binary = socket_.got_binary();
        message.data = boost::beast::buffers_to_string(buffer_.data());
        return message;
    }
    // The next text message, skipping output.
    common::Json ReadControl() {
        while (true) {
            Message message = Read();
            if (message.closed) return common::Json{{"closed", message.close_code}, {"error", message.data}};
            if (!message.binary) return *common::ParseJson(message.data);
        }
    }
    bool Send(std::string_view data, bool binary = true) {
        boost::beast::error_code error;
        socket_.binary(binary);
        socket_.write(boost::asio::buffer(data), error);
        return !error;
    }
    void SendResize(int cols, int rows) {
        Send(fmt::format(R"({{"t":"resize","cols":{},"rows":{}}})", cols, rows), false);
    }
    // Output until text appears (true) or the socket sends a text message or closes.
    bool ReadUntil(std::string_view text, std::string* seen = nullptr) {
        std::string output;
        while (true) {
            Message message = Read();
            if (message.closed || !message.binary) {
                if (seen) *seen = output;
                return false;
            }
            output += message.data;
            if (output.find(text) != std::string::npos) {
                if (seen) *seen = output;
                return true;
            }
        }
    }

private:
    boost::asio::io_context context_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_{context_};
    boost::beast::websocket::response_type response_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace quilloven::server::testing
