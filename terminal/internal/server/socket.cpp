// The WebSocket of one pane (GET /ws) and the endpoint of administrator
// helpers (GET /elevated).
//
// A pane's socket runs on its own io_context on the connection's thread, so
// every write to the socket happens on that one thread, one at a time. Three
// more threads serve the pane: the output copier (reads the pseudo-terminal
// into the pending output), the exit waiter, and the input writer (writes the
// page's keys the pseudo-terminal did not take at once, so a terminal that
// does not take input never stalls the socket).
//
// Output is coalesced: the copier reads straight into a frame of its own
// (frames hold at most kFrame bytes) and hands each full frame over whole,
// without copying it; the socket's thread takes the oldest pending frame
// whenever it is ready to write. When the terminal has nothing more at once,
// the copier hands over what it has (joining the last pending frame if that
// has room) before it waits. It wakes the socket's thread only when that has
// gone idle, and then only once the terminal pauses or kWakeAfter bytes are
// pending: a fast producer costs one frame per 32 KiB and one wake-up per
// several frames instead of one of each per read, and output keeps its
// order. The copier stops reading while more than kMaxQueued bytes wait for
// a slow page, and the socket stops reading while more than kMaxInput bytes
// wait for the terminal: memory stays bounded both ways.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "pty/pty.hpp"
#include "server/merge.hpp"
#include "server/server.hpp"

namespace quilloven::server {

bool Authorized(const common::http::Request& request, std::string_view token);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using common::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = 32 * 1024;        // largest output frame
constexpr size_t kReadLimit = 1 << 20;      // largest message from the page
constexpr size_t kMaxQueued = 1 << 20;      // output waiting for the page before the terminal is no longer read
constexpr size_t kMaxInput = 1 << 20;       // input waiting for the terminal before the page is no longer read
constexpr size_t kWakeAfter = 4 * kFrame;   // output pending before a busy terminal's copier wakes an idle socket thread
constexpr auto kHoldWindow = std::chrono::seconds(3);
constexpr auto kHelperValidity = std::chrono::seconds(120);

std::string ControlText(const Json& message) { return EscapeHTMLInJSON(common::DumpJson(message)); }

Json ErrorMessage(std::string_view text) { return Json{{"t", "error"}, {"msg", std::string(text)}}; }

void WriteHTTPError(asio::ip::tcp::socket& socket, const common::http::BeastRequest& request, int status,
                    std::string_view text) {
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(text) + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ignored;
    http::write(socket, response, ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

int SizeParameter(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return 0;
    return value;
}

struct Control {
    std::string t;
    int cols = 0;
    int rows = 0;
};

common::Status DecodeJson(const Json& value, Control& control, std::string_view field) {
    using common::Member;
    return common::DecodeRecord(value, field,
                                {Member("t", control.t), Member("cols", control.cols), Member("rows", control.rows)});
}

class PaneSocket {
public:
    PaneSocket(Server& server, common::http::UpgradeRequest& upgrade, Launch launch)
        : server_(server),
          request_(upgrade.request),
          value_(upgrade.value),
          launch_(std::move(launch)),
          work_(asio::make_work_guard(context_)),
          socket_(MakeStream(context_, upgrade)),
          timer_(context_) {}

    ~PaneSocket() {
        {
            std::lock_guard lock(mu_);
            stop_copier_ = true;
            stop_input_ = true;
        }
        queue_space_.notify_all();
        input_ready_.notify_all();
        if (pty_) pty_->Close();
        if (waiter_.joinable()) waiter_.join();
        if (input_writer_.joinable()) input_writer_.join();
        if (elevator_.joinable()) elevator_.join();
        if (ticket_) server_.Tickets().Drop(ticket_->id);
    }

    void Run(std::stop_token stop) {
        std::stop_callback on_stop(stop, [this] {
            asio::post(context_, [this] {
                beast::error_code ignored;
                beast::get_lowest_layer(socket_).socket().close(ignored);
                if (pty_) pty_->Close();
            });
        });
        socket_.read_message_max(kReadLimit);
        socket_.auto_fragment(false);  // one output frame per message, as the copier cut it
        socket_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
        socket_.async_accept(request_, [this](beast::error_code error) {
            if (error) {
                Finish();
                return;
            }
            Start();
            ReadNext();
        });
        context_.run();
    }

private:
    static websocket::stream<beast::tcp_stream> MakeStream(asio::io_context& context,
                                                           common::http::UpgradeRequest& upgrade);

    // ---- socket writes (io thread) ----
    struct Outgoing {
        bool binary;
        std::string data;
    };

    // A control message goes after all output read so far.
    void SendControl(const Json& message) {
        if (failed_ || read_ended_) return;
        TakeOutput(true);
        outgoing_.push_back({false, ControlText(message)});
        if (!writing_) WriteNext();
    }
    void RequestClose() {
        close_requested_ = true;
        if (!writing_ && outgoing_.empty()) StartClose();
    }
    void WriteNext() {
        if (failed_ || read_ended_) {
            DropOutput();
            return;
        }
        if (outgoing_.empty()) TakeOutput(false);
        if (outgoing_.empty()) {
            if (close_requested_) StartClose();
            return;
        }
        writing_ = true;
        socket_.binary(outgoing_.front().binary);
        socket_.async_write(asio::buffer(outgoing_.front().data), [this](beast::error_code error, size_t) {
            writing_ = false;
            if (outgoing_.front().binary) Released(outgoing_.front().data.size());
            outgoing_.pop_front();
            if (error) {
                failed_ = true;
                DropOutput();
                StopCopier();
                return;
            }
            WriteNext();
        });
    }
    // Moves pending output into the write queue: every frame (before a
    // control message) or the oldest one. With nothing pending the writer is
    // idle, and the copier's next read wakes it.
    void TakeOutput(bool all) {
        std::lock_guard lock(mu_);
        while (!output_.empty()) {
            pending_ -= output_.front().size();
            outgoing_.push_back({true, std::move(output_.front())});
            output_.pop_front();
            if (!all) return;
        }
        if (!all) writer_awake_ = false;
    }
    // Output that will never be written: its bytes are released (a write
    // under way keeps its message until it completes).
    void DropOutput() {
        size_t bytes = 0;
        while (outgoing_.size() > (writing_ ? 1u : 0u)) {
            if (outgoing_.back().binary) bytes += outgoing_.back().data.size();
            outgoing_.pop_back();
        }
        {
            std::lock_guard lock(mu_);
            for (const auto& frame : output_) bytes += frame.size();
            output_.clear();
            pending_ = 0;
            writer_awake_ = false;
        }
        Released(bytes);
    }
    void StartClose() {
        if (closing_ || failed_ || read_ended_) return;
        closing_ = true;
        socket_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    }

    // Output bytes read and not yet written, shared with the copier.
    void Released(size_t bytes) {
        {
            std::lock_guard lock(mu_);
            queued_ -= std::min(queued_, bytes);
        }
        queue_space_.notify_all();
    }
    void StopCopier() {
        {
            std::lock_guard lock(mu_);
            stop_copier_ = true;
        }
        queue_space_.notify_all();
    }

    // ---- page reads (io thread) ----
    void ReadNext() {
        if (reading_) return;
        reading_ = true;
        socket_.async_read(incoming_, [this](beast::error_code error, size_t) {
            reading_ = false;
            if (error) {
                OnReadEnd();
                return;
            }
            std::string data = beast::buffers_to_string(incoming_.data());
            incoming_.consume(incoming_.size());
            if (socket_.got_binary()) {
                if (!Input(std::move(data))) {
                    OnReadEnd();
                    return;
                }
            } else {
                Resize(data);
            }
            if (!input_paused_) ReadNext();
        });
    }
    void Resize(std::string_view text) {
        auto document = common::ParseJsonMembers(text, common::kMaxJsonDepth);
        if (!document || !document->is_object()) return;
        Control control;
        if (!DecodeJson(*document, control, "control")) return;
        if (control.t == "resize" && pty_) (void)pty_->Resize(control.cols, control.rows);
    }
    // Input for the terminal; false once writing has failed. Keys go
    // straight to the terminal while nothing waits for the writer thread (one
    // thread fewer between a key and its echo); what the terminal does not
    // take at once waits for the writer, in order.
    bool Input(std::string data) {
        if (!pty_) return true;
        bool direct = false;
        {
            std::lock_guard lock(mu_);
            if (input_failed_) return false;
            // The writer holds nothing, and only this thread gives it more:
            // no write of its own can be under way.
            direct = input_bytes_ == 0;
        }
        if (direct) {
            auto written = pty_->WriteNow(data);
            if (!written) {
                std::lock_guard lock(mu_);
                input_failed_ = true;
                return false;
            }
            if (*written == data.size()) return true;
            data.erase(0, *written);
        }
        std::lock_guard lock(mu_);
        if (input_failed_) return false;
        input_bytes_ += data.size();
        input_.push_back(std::move(data));
        if (input_bytes_ > kMaxInput) input_paused_ = true;
        input_ready_.notify_one();
        return true;
    }
    void OnReadEnd() {
        read_ended_ = true;
        // The page is gone or the closing handshake is over: nothing more is
        // read or written (a pending close would otherwise wait out its timeout).
        beast::get_lowest_layer(socket_).close();
        if (pty_) pty_->Close();
        {
            std::lock_guard lock(mu_);
            stop_input_ = true;
        }
        input_ready_.notify_all();
        StopCopier();
        DropOutput();
        timer_.cancel();
        MaybeFinish();
    }

    // ---- the session (io thread) ----
    void Start() {
        auto command = server_.Command(launch_, SizeParameter(value_.QueryValue("cols")),
                                       SizeParameter(value_.QueryValue("rows")));
        if (!command) return Fail(command.error().Message());
        Json started = Json{{"t", "started"}};
        common::SetOmitEmpty(started, "dir", command->dir);
        auto snapshot = server_.TakeSnapshot();
        auto profile = config::Find(*snapshot.profiles, launch_.profile, snapshot.settings.default_profile);
        if (profile) common::SetOmitEmpty(started, "profile", profile->name);
        common::SetOmitEmpty(started, "command", launch_.command);
        if (launch_.elevated || (profile && profile->elevated)) return RelayElevated();

        started_at_ = Clock::now();
        auto pty = pty::Start(command->command_line, command->dir, command->environment, command->cols, command->rows);
        if (!pty) return Fail(pty.error().Message());
        pty_ = std::move(*pty);
        SendControl(started);
        copier_ = std::thread([this] { CopyOutput(); });
        waiter_ = std::thread([this] { WaitForExit(); });
        input_writer_ = std::thread([this] { WriteInput(); });
    }
    // A tab that cannot start: one error message, then a normal close.
    void Fail(std::string_view text) {
        SendControl(ErrorMessage(text));
        RequestClose();
        session_done_ = true;
        MaybeFinish();
    }
    void MaybeFinish() {
        if (read_ended_ && session_done_) Finish();
    }
    // Both sides are done: stop at once instead of waiting out the socket's
    // own timers (a close the page never answered keeps one running).
    void Finish() {
        work_.reset();
        context_.stop();
    }

    // ---- the other threads ----
    void CopyOutput() {
        std::string frame;  // being filled; handed over whole
        while (true) {
            if (frame.empty()) {
                std::unique_lock lock(mu_);
                queue_space_.wait(lock, [this] { return queued_ <= kMaxQueued || stop_copier_; });
                if (stop_copier_) break;
            }
            auto count = ReadInto(frame, false);
            if (count && !*count) {
                // Nothing more at once: what was read goes to the socket
                // before this thread waits for more.
                HandOver(frame, true);
                {
                    std::unique_lock lock(mu_);
                    queue_space_.wait(lock, [this] { return queued_ <= kMaxQueued || stop_copier_; });
                    if (stop_copier_) break;
                }
                count = ReadInto(frame, true);
            }
            if (!count || !*count || **count == 0) break;
            if (frame.size() == kFrame) HandOver(frame, false);
        }
        HandOver(frame, true);
    }
    // Reads into the free end of frame: the count read, 0 once the output is
    // over, nullopt when nothing is there yet (only without waiting).
    common::Result<std::optional<size_t>> ReadInto(std::string& frame, bool wait) {
        if (frame.capacity() < kFrame) frame.reserve(kFrame);
        const size_t had = frame.size();
        common::Result<std::optional<size_t>> count = size_t{0};
        frame.resize_and_overwrite(kFrame, [&](char* bytes, size_t size) {
            std::span<char> free(bytes + had, size - had);
            if (wait) {
                auto got = pty_->Read(free);
                count = got ? common::Result<std::optional<size_t>>(*got) : common::Fail(got.error());
            } else {
                count = pty_->ReadNow(free);
            }
            return had + (count && *count ? **count : 0);
        });
        return count;
    }
    // Moves the frame read so far to the pending output: whole, or into the
    // last pending frame when that has room for it. Wakes the socket's
    // thread if it is idle and either the terminal paused or enough waits.
    void HandOver(std::string& frame, bool paused) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            if (!frame.empty()) {
                queued_ += frame.size();
                pending_ += frame.size();
                if (!output_.empty() && output_.back().size() + frame.size() <= kFrame) {
                    output_.back().append(frame);
                    frame.clear();
                } else {
                    output_.push_back(std::move(frame));
                    frame = std::string();
                }
            }
            if (!writer_awake_ && !output_.empty() && (paused || pending_ >= kWakeAfter)) {
                writer_awake_ = true;
                wake = true;
            }
        }
        if (wake) asio::post(context_, [this] { if (!writing_) WriteNext(); });
    }
    void WaitForExit() {
        copier_.join();  // the exit message always follows the last output frame (posted after the last batch)
        auto code = pty_->Wait();
        bool own_command = !launch_.command.empty();
        auto elapsed = Clock::now() - started_at_;
        asio::post(context_, [this, code, own_command, elapsed] {
            int exit_code = -1;
            if (code) {
                exit_code = *code;
            } else {
                SendControl(ErrorMessage(code.error().Message()));
            }
            Json exit = Json{{"t", "exit"}, {"code", exit_code}};
            if (exit_code != 0 && (own_command || elapsed < kHoldWindow)) exit["hold"] = true;
            SendControl(exit);
            RequestClose();
            session_done_ = true;
            MaybeFinish();
        });
    }
    void WriteInput() {
        while (true) {
            std::string data;
            {
                std::unique_lock lock(mu_);
                input_ready_.wait(lock, [this] { return !input_.empty() || stop_input_; });
                if (stop_input_) return;
                data = std::move(input_.front());
                input_.pop_front();
            }
            bool written = static_cast<bool>(pty_->Write(data));
            bool resume = false;
            {
                std::lock_guard lock(mu_);
                input_bytes_ -= data.size();
                if (!written) input_failed_ = true;
                if (input_paused_ && input_bytes_ <= kMaxInput / 2) {
                    input_paused_ = false;
                    resume = true;
                }
            }
            if (!written) {
                // A failed write ends the read loop.
                asio::post(context_, [this] {
                    beast::error_code ignored;
                    beast::get_lowest_layer(socket_).socket().cancel(ignored);
                    if (!reading_) OnReadEnd();
                });
                return;
            }
            if (resume) asio::post(context_, [this] { if (!read_ended_) ReadNext(); });
        }
    }

    // ---- administrator tabs ----
    void RelayElevated() {
        if (!server_.elevate) return Fail("admin tabs are not available");
        auto ticket = server_.Tickets().Issue(kHelperValidity);
        if (!ticket) return Fail(ticket.error().Message());
        ticket_ = *ticket;
        SendControl(Json{{"t", "elevating"}});
        elevator_ = std::thread([this, ticket = ticket_] {
            auto pid = server_.elevate(ticket->id);
            if (pid) ticket->SetPID(*pid);
            asio::post(context_, [this, error = pid ? std::optional<common::Error>() : pid.error()] {
                if (read_ended_) {
                    session_done_ = true;
                    return MaybeFinish();
                }
                if (error) return Fail(error->Message());
                // The helper connects back on GET /elevated; this platform
                // refuses every such connection, so the ticket runs out.
                timer_.expires_at(std::chrono::steady_clock::now() + kHelperValidity);
                timer_.async_wait([this](beast::error_code error) {
                    if (error || read_ended_) {
                        session_done_ = true;
                        return MaybeFinish();
                    }
                    Fail("the administrator helper did not connect");
                });
            });
        });
    }

    Server& server_;
    common::http::BeastRequest& request_;
    const common::http::Request& value_;
    Launch launch_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    websocket::stream<beast::tcp_stream> socket_;
    asio::steady_timer timer_;
    beast::flat_buffer incoming_;

    // io thread only
    std::deque<Outgoing> outgoing_;
    bool writing_ = false, reading_ = false, close_requested_ = false, closing_ = false, failed_ = false;
    bool read_ended_ = false, session_done_ = false;

    std::unique_ptr<pty::PTY> pty_;
    Clock::time_point started_at_;
    std::thread copier_, waiter_, input_writer_, elevator_;
    std::shared_ptr<elevate::Ticket> ticket_;

    std::mutex mu_;  // queued_, stop_copier_, output_, pending_, writer_awake_, input_*
    std::condition_variable queue_space_, input_ready_;
    size_t queued_ = 0;
    bool stop_copier_ = false;
    std::deque<std::string> output_;  // frames read, not yet handed to the socket; each at most kFrame bytes
    size_t pending_ = 0;              // bytes in output_
    bool writer_awake_ = false;       // the socket's thread will take output_ without being woken
    std::deque<std::string> input_;
    size_t input_bytes_ = 0;
    bool input_paused_ = false, input_failed_ = false, stop_input_ = false;
};

websocket::stream<beast::tcp_stream> PaneSocket::MakeStream(asio::io_context& context,
                                                             common::http::UpgradeRequest& upgrade) {
    // The connection moves onto this session's own io_context.
    auto protocol = upgrade.socket.local_endpoint().protocol();
    int descriptor = upgrade.socket.release();
    return websocket::stream<beast::tcp_stream>(asio::ip::tcp::socket(context, protocol, descriptor));
}

}  // namespace

void Server::HandleSocket(common::http::UpgradeRequest upgrade) {
    if (!Authorized(upgrade.value, token_)) return WriteHTTPError(upgrade.socket, upgrade.request, 403, "forbidden");
    auto launch = Claim(upgrade.value.QueryValue("id"));
    if (!launch) return WriteHTTPError(upgrade.socket, upgrade.request, 404, "unknown tab");
    if (!websocket::is_upgrade(upgrade.request)) {
        return WriteHTTPError(upgrade.socket, upgrade.request, 426, "WebSocket protocol violation: not an upgrade request");
    }
    // The page's Origin was checked by the route table's gate.
    PaneSocket session(*this, upgrade, std::move(*launch));
    session.Run(upgrade.stop);
}

void Server::HandleElevated(common::http::UpgradeRequest upgrade) {
    auto ticket = tickets_->Claim(upgrade.value.QueryValue("ticket"));
    if (!ticket) return WriteHTTPError(upgrade.socket, upgrade.request, 403, ticket.error().Message());
    pid_t want = (*ticket)->WaitPID(std::chrono::seconds(10));
    if (want < 0) return WriteHTTPError(upgrade.socket, upgrade.request, 403, "helper not expected");
    beast::error_code local_error, remote_error;
    upgrade.socket.local_endpoint(local_error);
    upgrade.socket.remote_endpoint(remote_error);
    auto owner = elevate::ConnOwner(!local_error, !remote_error);
    if (!owner || *owner != want) {
        fmt::print(stderr, "admin tab: rejected helper connection from pid {} (want {}): {}\n", owner ? *owner : 0, want,
                   owner ? "" : owner.error().Message());
        return WriteHTTPError(upgrade.socket, upgrade.request, 403, "wrong process");
    }
    // Unreachable on this platform: no connection owner is ever known.
    WriteHTTPError(upgrade.socket, upgrade.request, 403, "wrong process");
}

}  // namespace quilloven::server
