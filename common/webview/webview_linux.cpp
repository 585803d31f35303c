// The layer over GTK3 and WebKit2GTK-4.1: the loop, the window with its web
// view, the asset server (a custom URI scheme), the bridge (a script world of
// its own with a message handler that replies) and the navigation guard.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/webview/internal.hpp"
#include "common/webview/webview.hpp"

// ---- a stream fed by another thread, that can end in an error ----

namespace common::webview {
namespace {

// Joins a StreamWriter on a worker thread to the ShellStream that WebKit reads. The mutex guards
// every other field, and the one condition variable serves both directions: the reader waits for
// data or the end, the writer for room or a closed reader.
struct StreamShared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> chunks;
    // The bytes held in chunks. Write adds to it and shell_stream_read subtracts what it hands
    // out, so both must change it together with the deque.
    size_t buffered = 0;
    // Set once by Finish. Chunks still queued are read out before the reader looks at failed.
    bool done = false;
    bool failed = false;
    std::string error;
    bool closed = false;  // the reader has gone
};

}  // namespace
}  // namespace common::webview

extern "C" {
// GLib allocates this as plain zeroed memory and runs no C++ constructor or destructor. The
// shared_ptr is therefore kept behind a pointer, created in FinishWithStream and deleted in
// finalize. The parent must stay the first member for the GObject casts to work.
typedef struct {
    GInputStream parent;
    std::shared_ptr<common::webview::StreamShared>* shared;
} ShellStream;
typedef struct {
    GInputStreamClass parent_class;
} ShellStreamClass;
}

// Generates shell_stream_get_type and shell_stream_parent_class, and expects the init and
// class_init functions under exactly these names.
G_DEFINE_TYPE(ShellStream, shell_stream, G_TYPE_INPUT_STREAM)

static gssize shell_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto& shared = **reinterpret_cast<ShellStream*>(stream)->shared;
    std::unique_lock lock(shared.mutex);
    // Blocks until there is a chunk or the writer has finished. GIO's default asynchronous read
    // calls this from a pool thread, so the wait does not hold up the main loop.
    shared.changed.wait(lock, [&] { return !shared.chunks.empty() || shared.done; });
    // Reached only when everything written has been consumed. A failed reply then gives -1 with
    // the error, a complete one gives 0, which means end of stream.
    if (shared.chunks.empty()) {
        if (shared.failed) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", shared.error.c_str());
            return -1;
        }
        return 0;
    }
    std::string& front = shared.chunks.front();
    // One read takes from one chunk at most, and short reads are allowed. With a chunk of 100000
    // bytes and a count of 65536, the first read returns 65536 and leaves 34464 for the next.
    size_t taken = std::min<size_t>(count, front.size());
    std::memcpy(buffer, front.data(), taken);
    front.erase(0, taken);
    shared.buffered -= taken;
    if (front.empty()) shared.chunks.pop_front();
    // A writer may be waiting for buffered to fall below kStreamBuffer.
    shared.changed.notify_all();
    return static_cast<gssize>(taken);
}

static gboolean shell_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto& shared = **reinterpret_cast<ShellStream*>(stream)->shared;
    std::lock_guard lock(shared.mutex);
    // Tells the writer that nobody reads any more. Without the wake-up a Write blocked on a full
    // buffer would keep its worker thread forever.
    shared.closed = true;
    shared.changed.notify_all();
    return TRUE;
}

static void shell_stream_finalize(GObject* object) {
    auto* stream = reinterpret_cast<ShellStream*>(object);
    // The pointer is null when the object was created but never given its shared state. Closing a
    // second time only sets the same flag again, and a stream dropped without a close still
    // releases its writer.
    if (stream->shared) {
        shell_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
        delete stream->shared;
    }
    G_OBJECT_CLASS(shell_stream_parent_class)->finalize(object);
}

static void shell_stream_class_init(ShellStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = shell_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = shell_stream_close;
    G_OBJECT_CLASS(klass)->finalize = shell_stream_finalize;
}

static void shell_stream_init(ShellStream* stream) { stream->shared = nullptr; }

namespace common::webview {
namespace {

constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{64} << 20;
// The mark at which a writer starts to wait, 1 MiB. It is tested before a chunk is added, so a
// single large Write can take the buffer past it.
constexpr size_t kStreamBuffer = 1 << 20;

// The body writer of a streamed reply: blocks while the reader is behind.
class StreamWriter : public http::BodyWriter {
public:
    explicit StreamWriter(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}
    bool Write(std::string_view data) override {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->buffered < kStreamBuffer || shared_->closed; });
        // False tells the reply's producer to stop, because the reader has closed. Data already
        // queued stays where it is and goes away with the shared state.
        if (shared_->closed) return false;
        shared_->chunks.emplace_back(data);
        shared_->buffered += data.size();
        // Counts the bytes accepted, not the bytes read. RunHandler compares the total with the
        // announced Content-Length.
        written_ += data.size();
        shared_->changed.notify_all();
        return true;
    }
    // Must be called once the producer is through, whatever the outcome: the reader leaves its
    // wait on an empty queue only when done is set.
    void Finish(bool failed, std::string error) {
        std::lock_guard lock(shared_->mutex);
        shared_->done = true;
        shared_->failed = failed;
        shared_->error = std::move(error);
        shared_->changed.notify_all();
    }
    size_t written() const { return written_; }

private:
    std::shared_ptr<StreamShared> shared_;
    size_t written_ = 0;
};

}  // namespace

// ---- Loop ----

struct Loop::State {
    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    // These flags are atomic because Quit, Dispatch, Running and Ended are called from other
    // threads while Run changes them on the main thread.
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    // Remembers a quit asked before Run, which would otherwise be lost because g_main_loop_run
    // starts the loop afresh.
    std::atomic<bool> quit{false};
};

namespace {

struct Queued {
    std::function<void()> function;
    // Borrowed from the Loop, which therefore has to outlive the functions queued on it.
    Loop::State* state;
};

gboolean RunQueued(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    // Dispatch tested this too, but the loop may have ended between queueing and now. The function
    // is freed by FreeQueued whether it ran or not.
    if (!queued->state->ended.load()) queued->function();
    return G_SOURCE_REMOVE;
}

void FreeQueued(gpointer data) { delete static_cast<Queued*>(data); }

}  // namespace

Loop::Loop(std::unique_ptr<State> state) : state_(std::move(state)) {}

Loop::~Loop() {
    if (state_->loop) g_main_loop_unref(state_->loop);
}

Result<std::unique_ptr<Loop>> Loop::Start() {
    // Unlike gtk_init, this returns false when there is no display instead of ending the process,
    // so the caller can report the failure.
    if (!gtk_init_check(nullptr, nullptr)) return Fail(Error("the display cannot be opened"));
    auto state = std::make_unique<State>();
    state->main_thread = std::this_thread::get_id();
    // A null context means the default one, the same context g_idle_add_full attaches to. With
    // another context the dispatched functions would not be run by this loop.
    state->loop = g_main_loop_new(nullptr, FALSE);
    return std::unique_ptr<Loop>(new Loop(std::move(state)));
}

void Loop::Run() {
    // Cleared first so that Dispatch accepts functions again on a second run.
    state_->ended = false;
    // Reads and clears the flag in one step. If a quit was already asked, the loop is not entered
    // and Run goes straight to the ended state.
    if (!state_->quit.exchange(false)) {
        state_->running = true;
        g_main_loop_run(state_->loop);
        state_->running = false;
        state_->quit = false;
    }
    // Set on both paths. From here Dispatch drops new functions, and threads waiting in
    // callAndWait notice within their next timeout and give up.
    state_->ended = true;
}

void Loop::Quit() {
    // The flag covers a quit before Run, the queued source one during it. The source holds its own
    // reference on the GMainLoop, so it stays valid until the source is freed, and its high
    // priority puts it ahead of functions waiting from Dispatch.
    state_->quit = true;
    GMainLoop* loop = state_->loop;
    // Queued, so a quit asked before the loop runs still ends it.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }, g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

void Loop::Dispatch(std::function<void()> function) {
    // Before the first Run ended is still false, so functions can be queued ahead of the loop and
    // run once it starts. Sources of equal priority run in the order they were added, which keeps
    // calls such as Present and then Eval in sequence.
    if (state_->ended.load()) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new Queued{std::move(function), state_.get()}, FreeQueued);
}

bool Loop::OnMainThread() const { return std::this_thread::get_id() == state_->main_thread; }
bool Loop::Running() const { return state_->running.load() && !state_->ended.load(); }
bool Loop::Ended() const { return state_->ended.load(); }

void Loop::callAndWait(std::function<void()> function) {
    // The mutex, condition and flag live on the heap because this method can return while its
    // lambda is still queued. Locals would then be gone when the lambda or its copy is used or
    // freed.
    auto mutex = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::condition_variable>();
    auto finished = std::make_shared<bool>(false);
    Dispatch([=] {
        function();
        // Taken only after function has run, so the main thread does not hold the lock during the
        // work. Setting the flag under the lock keeps the waiter from missing the notification.
        std::lock_guard lock(*mutex);
        *finished = true;
        done->notify_all();
    });
    std::unique_lock lock(*mutex);
    // The loop can end with the request still queued.
    while (!*finished) {
        // Nothing signals the condition when the loop ends, so the wait wakes every 200 ms to test
        // ended. A caller can thus wait up to about that long after the end before Call returns
        // on_ended.
        if (done->wait_for(lock, std::chrono::milliseconds(200), [&] { return *finished; })) break;
        if (state_->ended.load()) return;
    }
}

// ---- View ----

struct View::State : std::enable_shared_from_this<View::State> {
    // Borrowed: the Loop must outlive the view and the worker threads that dispatch through it.
    Loop* loop = nullptr;
    ViewOptions options;
    GtkWidget* window = nullptr;   // weak: cleared when destroyed
    WebKitWebView* view = nullptr;  // weak
    WebKitWebContext* context = nullptr;
    std::string origin;  // the page's own
    // Filled in Create before any handler is connected and only looked up afterwards. When two
    // bindings share a name, the later one wins.
    std::map<std::string, Method> methods;
    // The latest state reported by the window-state-event handler, read by Iconified and Focused.
    GdkWindowState window_state = static_cast<GdkWindowState>(0);

    void Log(std::string_view line) const {
        if (options.log) options.log(line);
        else fmt::print(stderr, "{}\n", line);
    }
    bool AllowedOrigin(const std::string& target) const {
        // An address without an authority has an empty origin. Refusing it first keeps it from
        // matching a page origin that is empty for the same reason.
        if (target.empty()) return false;
        if (target == origin) return true;
        for (const auto& allowed : options.frame_origins) {
            if (OriginOf(allowed) == target) return true;
        }
        return false;
    }
};

namespace {

using StatePtr = std::shared_ptr<View::State>;

// ---- the asset server ----

SoupMessageHeaders* ResponseHeaders(const http::Headers& headers) {
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appended, not replaced, so a header that occurs several times, such as Set-Cookie, keeps all
    // its values.
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    return soup;
}

// Answers request with reply, given the response's status, type and headers.
void FinishWithReply(WebKitURISchemeRequest* request, WebKitURISchemeResponse* reply, const http::Response& response) {
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    std::string type = response.Header("Content-Type");
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(reply, type.c_str());
    // The response takes ownership of the header object, so it is not freed here. The function
    // also consumes the caller's reference on reply, which callers must not touch afterwards.
    webkit_uri_scheme_response_set_http_headers(reply, ResponseHeaders(response.headers));
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

void FinishWithBody(WebKitURISchemeRequest* request, const http::Response& response) {
    // Copies the body, so the response may be destroyed as soon as this function returns while
    // WebKit is still reading the stream.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    g_object_unref(stream);
    FinishWithReply(request, reply, response);
}

void FinishWithStream(WebKitURISchemeRequest* request, const http::Response& response,
                      std::shared_ptr<StreamShared> shared) {
    auto* stream = static_cast<ShellStream*>(g_object_new(shell_stream_get_type(), nullptr));
    // Has to be in place before the stream is handed to WebKit, because reading and closing
    // dereference it without a test.
    stream->shared = new std::shared_ptr<StreamShared>(std::move(shared));
    // -1 tells WebKit that the length is unknown. A reply that declares Content-Length gives the
    // number instead.
    gint64 length = -1;
    if (std::string declared = response.Header("Content-Length"); !declared.empty()) {
        length = std::strtoll(declared.c_str(), nullptr, 10);
    }
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), length);
    g_object_unref(stream);
    FinishWithReply(request, reply, response);
}

// One request on its way: read body, handle on a worker, finish on the main thread.
struct SchemeCall {
    // Keeps the options, and with them the handler, alive while a worker uses them, even if the
    // View is deleted meanwhile. The call itself is a bare heap object that passes from step to
    // step; whoever finishes the request deletes it.
    StatePtr state;
    WebKitURISchemeRequest* request = nullptr;  // referenced
    GInputStream* body_stream = nullptr;        // referenced, may be null
    http::Request value;
    SchemeOptions::BodyLimit limit{kDefaultMaxBody, false};
    // Part of the object because the asynchronous read fills it after the function that started
    // the read has returned.
    char buffer[65536];

    ~SchemeCall() {
        if (body_stream) g_object_unref(body_stream);
        g_object_unref(request);
    }
};

// Runs on the main thread and ends the call: the pointer is invalid afterwards, so callers return
// at once.
void Answer(SchemeCall* call, http::Response response) {
    FinishWithBody(call->request, response);
    delete call;
}

void RunHandler(SchemeCall* call) {
    // The handler may block, so it gets a thread of its own, while everything that touches the
    // WebKit request is dispatched back to the main thread.
    std::thread([call] {
        http::Response response;
        try {
            // An exception leaving a thread function would terminate the process, so one from the
            // handler becomes a 500 reply.
            response = call->state->options.scheme->handler(call->value);
        } catch (const std::exception& error) {
            response = http::Response::Error(500, error.what());
        }
        Loop* loop = call->state->loop;
        if (!response.stream) {
            // std::function needs a copyable lambda. The shared pointer lets the response be moved
            // to the main thread without copying its body.
            auto shared = std::make_shared<http::Response>(std::move(response));
            loop->Dispatch([call, shared] { Answer(call, std::move(*shared)); });
            return;
        }
        auto stream_state = std::make_shared<StreamShared>();
        // Status and headers go out at once through this copy, so the page sees the reply begin
        // while the body is still being produced. The worker keeps the original for its stream
        // function and Content-Length.
        auto head = std::make_shared<http::Response>(response);
        head->stream = nullptr;
        loop->Dispatch([call, head, stream_state] {
            FinishWithStream(call->request, *head, stream_state);
            delete call;
        });
        // From the dispatch above on, call belongs to the main thread and may already be deleted.
        // The rest uses only locals and the shared stream state.
        StreamWriter writer(stream_state);
        bool failed = false;
        std::string error = "the reply broke off";
        try {
            response.stream(writer);
        } catch (const std::exception& thrown) {
            failed = true;
            error = thrown.what();
        }
        // A reply shorter than it announced broke off as well.
        if (std::string declared = response.Header("Content-Length"); !declared.empty() &&
                                                                      std::to_string(writer.written()) != declared) {
            // With "1000" announced and 400 bytes written, the page still receives the 400 and
            // then a read error instead of a normal end. A reply without Content-Length skips this
            // test.
            failed = true;
        }
        writer.Finish(failed, error);
    }).detach();
}

// Runs on the main thread once for each finished read and starts the next one itself. The chain
// ends at end of body, on an error or past the limit, and each ending passes call on to Answer or
// RunHandler.
void OnBodyRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<SchemeCall*>(data);
    GError* error = nullptr;
    gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (got < 0) {
        std::string message = error ? error->message : "read failed";
        g_clear_error(&error);
        Answer(call, http::Response::Error(400, "reading request body: " + message));
        return;
    }
    // Zero bytes mark the end of the body, so it is complete and the handler can start.
    if (got == 0) {
        RunHandler(call);
        return;
    }
    call->value.body.append(call->buffer, static_cast<size_t>(got));
    if (call->value.body.size() > call->limit.max) {
        // Nothing past the cap is read.
        if (call->limit.handler_decides) {
            // One byte more than allowed is kept so that the handler can tell a body over the
            // limit from one exactly at it. With a limit of 100 and reads of 60 and 60, the 120
            // bytes are cut to 101.
            call->value.body.resize(call->limit.max + 1);
            RunHandler(call);
        } else {
            Answer(call, http::Response::Error(413, "request body too large"));
        }
        return;
    }
    g_input_stream_read_async(call->body_stream, call->buffer, sizeof call->buffer, G_PRIORITY_DEFAULT, nullptr,
                              OnBodyRead, call);
}

void CollectHeader(const char* name, const char* value, gpointer data) {
    static_cast<http::Headers*>(data)->emplace_back(name, value);
}

// Whether a request that may change something comes from the page itself.
// The web engine sends no Origin with the page's own requests to its scheme,
// so the handler's Origin check alone would pass an embedded frame's request
// sent without one (a no-cors POST). The page's requests always carry its
// address as Referer, which a frame can leave out but not forge: a changing
// request passes only when its Origin, or failing that its Referer, is the
// page's origin.
bool FromThePage(const View::State& state, const std::string& method, WebKitURISchemeRequest* request) {
    if (method == "GET" || method == "HEAD") return true;
    // Without an origin of its own the page cannot be recognised, and comparing two empty origins
    // would let any unparsable header pass.
    if (state.origin.empty()) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    // An Origin that is present decides alone, with no fallback to Referer. The value "null" holds
    // no "://", so OriginOf gives an empty text and the request is refused.
    if (origin && *origin) return OriginOf(origin) == state.origin;
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referer && OriginOf(referer) == state.origin;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    // The web context owns this weak pointer and can outlive the view's state. A request that
    // arrives after that is ended with an error instead of being left open.
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state || !state->options.scheme) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window has gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const SchemeOptions& scheme = *state->options.scheme;
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string method = method_text ? method_text : "GET";
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string path = path_text && *path_text ? path_text : "/";

    std::string_view rest = std::string_view(uri).substr(uri.find("://") + 3);
    std::string authority(rest.substr(0, rest.find_first_of("/?#")));
    std::string_view target = rest.substr(authority.size());
    target = target.substr(0, target.find('#'));
    std::string query;
    if (auto mark = target.find('?'); mark != std::string_view::npos) query = std::string(target.substr(mark + 1));

    if ((method == "GET" || method == "HEAD") && scheme.file) {
        // The page's own files are answered right here, without a worker thread. When file gives
        // nothing for the path, the request goes on to the handler like any other.
        if (auto content = scheme.file(path == "/" ? "/index.html" : path)) {
            auto value = http::Request::Make(method, std::string(target.empty() ? "/" : target));
            std::string name = path == "/" ? "index.html" : path;
            FinishWithBody(request, http::ServeContent(value, name, std::chrono::system_clock::time_point{}, *content));
            return;
        }
    }

    // Tested before the body is read and before the handler is involved, so a refused request
    // costs no thread and has no effect.
    if (!FromThePage(*state, method, request)) {
        FinishWithBody(request, http::Response::Error(403, "cross-origin request rejected"));
        return;
    }

    auto* call = new SchemeCall;
    call->state = state;
    // The request is finished after this callback has returned, so it needs a reference of its
    // own, released in the destructor of SchemeCall.
    call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    call->value.method = method;
    call->value.target = std::string(target.empty() ? "/" : target);
    call->value.path = path;
    call->value.query = query;
    call->value.remote_address = "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(headers, CollectHeader, &call->value.headers);
    }
    // The web engine sends no Host: the address's authority stands in, so the
    // handler's cross-origin guard compares the page's Origin against it.
    std::erase_if(call->value.headers, [](const auto& header) { return EqualFold(header.first, "Host"); });
    // Any Host already there was removed first, so the handler finds exactly one.
    call->value.headers.emplace_back("Host", authority);
    // When max_body is unset, the limit keeps its default of 64 MiB with the 413 answer.
    if (scheme.max_body) call->limit = scheme.max_body(method, path);
    // The stream comes with a reference that SchemeCall releases. It is null for a request without
    // a body, which then goes to the handler with an empty one.
    call->body_stream = webkit_uri_scheme_request_get_http_body(request);
    if (!call->body_stream) {
        RunHandler(call);
        return;
    }
    g_input_stream_read_async(call->body_stream, call->buffer, sizeof call->buffer, G_PRIORITY_DEFAULT, nullptr,
                              OnBodyRead, call);
}

// ---- the bridge ----

gboolean OnBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // Takes a call from the relay script, runs the method on a worker and answers on the main
    // thread. Returning TRUE tells WebKit that the reply is or will be given; FALSE leaves the
    // message unhandled.
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state) return FALSE;
    char* text = jsc_value_to_string(value);
    auto parsed = ParseJson(text ? text : "");
    g_free(text);
    // The object test comes first because indexing by name is only valid on an object. A missing
    // key reads as null and so fails its type test.
    if (!parsed || !parsed->is_object() || !(*parsed)["id"].is_number_integer() || !(*parsed)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "malformed call");
        return TRUE;
    }
    std::int64_t id = (*parsed)["id"];
    std::string name = (*parsed)["name"];
    Json arguments = parsed->contains("args") && (*parsed)["args"].is_array() ? (*parsed)["args"] : Json::array();
    // The context and the reply are used after this callback returns, so each gets an extra
    // reference. The deliver function gives both back.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);

    Method method;
    if (name == "shell.openURL") {
        method = [state](const Json& args) -> Result<Json> {
            std::string url = args.size() == 1 && args[0].is_string() ? std::string(args[0]) : "";
            std::string lower = ToLower(url.substr(0, 8));
            if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
                return Fail(Errorf("refused to open {}", Quote(url)));
            }
            // Methods run on a worker, but on_external_link is promised the main thread. The
            // page's promise resolves without waiting for the address to be opened.
            state->loop->Dispatch([state, url] {
                if (state->options.on_external_link) state->options.on_external_link(url);
                else (void)OpenWithSystem(url);
            });
            return Json(nullptr);
        };
    } else if (auto found = state->methods.find(name); found != state->methods.end()) {
        method = found->second;
    }
    // A method may wait for the main thread, for example through Loop::Call. Run directly in this
    // callback it would block the very loop it waits for.
    std::thread([state, method, arguments, id, name, context, reply] {
        Json answer = Json::object();
        answer["id"] = id;
        // An unknown name is answered too, so the page's promise is rejected and does not stay
        // pending.
        if (!method) {
            answer["error"] = fmt::format("no such method {}", Quote(name));
        } else {
            Result<Json> result = Fail(Error("the method failed"));
            try {
                result = method(arguments);
            } catch (const std::exception& error) {
                result = Fail(Error(error.what()));
            }
            if (result) answer["result"] = *result;
            else answer["error"] = result.error().Message();
        }
        std::string reply_text = DumpJson(answer);
        // JavaScript values may only be made on the main thread, so the worker prepares plain text
        // and this function turns it into a value there.
        auto deliver = [context, reply, reply_text] {
            JSCValue* result = jsc_value_new_string(context, reply_text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (state->loop->Ended()) return;  // nobody left to answer
        state->loop->Dispatch(deliver);
    }).detach();
    return TRUE;
}

void OnPlainMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state || !state->options.on_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // As bytes: a message may hold NUL characters.
    std::string message;
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
        gsize size = 0;
        const char* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // The data pointer may be null for an empty message, which then stays an empty string.
        if (raw) message.assign(raw, size);
        g_bytes_unref(bytes);
    }
    state->options.on_message(message);
}

// ---- navigation ----

bool IsWebLink(std::string_view uri) {
    std::string lower = ToLower(uri.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;  // the default (responses)
    }
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    std::string target = uri ? uri : "";
    bool blank = target == "about:blank" || target == "about:srcdoc";  // an empty frame
    // This test serves the top frame and sub-frames alike, so it lets frame origins through for
    // both; OnLoadChanged then holds the top frame to the page's origin. The exact comparison with
    // the page's address covers one that has no origin.
    if (!new_window && (blank || target == state->options.url || state->AllowedOrigin(OriginOf(target)))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    bool user_link =
        new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A new window is not opened in the application: an http or https target goes outside,
    // anything else is logged. Redirects and script navigations to foreign addresses are logged
    // too, as no link was followed.
    if (user_link && IsWebLink(target)) {
        if (state->options.on_external_link) state->options.on_external_link(target);
        else (void)OpenWithSystem(target);
    } else {
        state->Log(fmt::format("refused navigation to {}", Quote(target)));
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The top frame stays on the page's own origin; a frame origin is for frames.
        const char* uri = webkit_web_view_get_uri(view);
        std::string current = uri ? uri : "";
        // OnDecidePolicy accepts frame origins without knowing which frame asks, so the top frame
        // is checked once its new address is known. The foreign load is stopped before the page is
        // loaded again.
        if (current != state->options.url && OriginOf(current) != state->origin) {
            state->Log(fmt::format("refused navigation to {}", Quote(current)));
            webkit_web_view_stop_loading(view);
            webkit_web_view_load_uri(view, state->options.url.c_str());
        }
    }
    if (event == WEBKIT_LOAD_FINISHED && state->options.on_page_ready) {
        const char* uri = webkit_web_view_get_uri(view);
        // A finished load of some other address, such as about:blank, does not count as the page
        // being ready.
        if (uri && (state->options.url == uri || OriginOf(uri) == state->origin)) state->options.on_page_ready();
    }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    if (!state || !state->options.on_close_request) return FALSE;
    // TRUE stops GTK's default action for the event, which is to destroy the window.
    return state->options.on_close_request() ? TRUE : FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    if (StatePtr state = weak->lock()) state->window_state = event->new_window_state;
    return FALSE;
}

void OnDestroy(GtkWidget*, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<View::State>*>(data);
    StatePtr state = weak->lock();
    // The View still holds the state while its destructor destroys the window, so on_destroyed can
    // be called from inside that destructor.
    if (state && state->options.on_destroyed) state->options.on_destroyed();
}

void FreeWeak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<View::State>*>(data); }

// Each signal connection gets its own heap copy, deleted by FreeWeak when the connection goes. The
// pointers are weak so that GTK objects do not keep the state alive after the View and its pending
// work are gone.
gpointer Weak(const StatePtr& state) { return new std::weak_ptr<View::State>(state); }

void AddScript(WebKitUserContentManager* content, const std::string& source, const char* world) {
    // Both kinds run at document start, before the page's own scripts, and in the top frame only.
    // A null world means the page's main world; a named one shares the DOM but has separate
    // globals.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// The folder made when missing (its parents 0755) and narrowed to 0700: the
// page's storage is readable by nobody else. A link or anything but a folder
// there is refused.
Status PrivateFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    // A folder that already exists is fine here; its type and mode are checked next. An error from
    // creating the parents is not read, because this call then fails and reports it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(LastSystemError("web view data folder " + folder));
    }
    struct stat info{};
    // lstat looks at a link itself, where stat would report the folder it points to. The check has
    // to come before chmod, which follows links.
    if (::lstat(folder.c_str(), &info) != 0) return Fail(LastSystemError("web view data folder " + folder));
    if (!S_ISDIR(info.st_mode)) return Fail(Errorf("web view data folder {}: not a folder", folder));
    // The mask includes the set-id and sticky bits, so 0755 and 01700 both lead to a chmod, while
    // an exact 0700 is left alone.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return Fail(LastSystemError("web view data folder " + folder));
    }
    return {};
}

// A pixbuf of PNG bytes; null when they do not decode.
GdkPixbuf* PixbufFromPNG(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf, so a reference is taken before the loader is released. The
        // caller has to drop it.
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Only the page's own document gets the bridge, whatever the top frame shows.
std::string OnlyOnOrigin(const std::string& origin, const std::string& script) {
    if (origin.empty()) return script;
    Json accepted = Json::array({origin});
    for (std::string_view port : {":80", ":443"}) {
        if (origin.ends_with(port)) accepted.push_back(origin.substr(0, origin.size() - port.size()));
    }
    return "if (" + DumpJson(accepted) + ".includes((location.protocol + '//' + location.host).toLowerCase())) {" +
           script + "}";
}

}  // namespace

View::View(std::shared_ptr<State> state) : state_(std::move(state)) {}

View::~View() {
    // Destroying the window clears state_->window and state_->view through their weak pointers.
    // Functions still queued hold the state themselves, find null and do nothing.
    if (state_->window) gtk_widget_destroy(state_->window);
    if (state_->context) g_object_unref(state_->context);
}

Result<std::unique_ptr<View>> View::Create(Loop& loop, ViewOptions options) {
    auto state = std::make_shared<State>();
    state->loop = &loop;
    state->options = std::move(options);
    state->origin = OriginOf(state->options.url);
    for (const auto& binding : state->options.bindings) state->methods[binding.name] = binding.method;
    const ViewOptions& opts = state->options;

    if (opts.data_folder.empty()) {
        // Nothing of the page is kept on disk (no cache, history or storage).
        state->context = webkit_web_context_new_ephemeral();
    } else {
        // Checked before WebKit is given the path, so a folder that is refused ends Create before
        // any storage is written.
        TRY(PrivateFolder(opts.data_folder));
        const std::string cache = opts.data_folder + "/cache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", opts.data_folder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        state->context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // The page's storage is kept; no HTTP disk cache is.
        webkit_web_context_set_cache_model(state->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    }
    if (opts.scheme) {
        const char* name = opts.scheme->scheme.c_str();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
        // Secure, so the page is a secure context; not open to cross-origin
        // requests, so another origin's frame cannot even send one.
        webkit_security_manager_register_uri_scheme_as_secure(security, name);
        webkit_web_context_register_uri_scheme(state->context, name, OnSchemeRequest, Weak(state),
                                               [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The context and content manager can only be set while the view is being constructed. Scripts
    // and handlers may still be added to the manager later, as long as the page has not been
    // loaded.
    auto* view_widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context, "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    if (!view_widget) return Fail(Error("could not create the web view"));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view_widget);
    state->window = window;
    state->view = WEBKIT_WEB_VIEW(view_widget);
    // GObject sets these fields to null when the widgets go, which the dispatched functions and
    // NativeWindow rely on. The addresses stay valid because the state lives on the heap and does
    // not move.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&state->window));
    g_object_add_weak_pointer(G_OBJECT(view_widget), reinterpret_cast<gpointer*>(&state->view));

    WebKitSettings* settings = webkit_web_view_get_settings(state->view);
    webkit_settings_set_enable_developer_extras(settings, opts.debug);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    if (!opts.icon_png.empty()) {
        if (GdkPixbuf* icon = PixbufFromPNG(opts.icon_png)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        } else if (opts.log) {
            opts.log("window icon: not a readable PNG");
        }
    }
    // The size is applied only when both values are given; otherwise GTK chooses one from the
    // content.
    if (opts.width > 0 && opts.height > 0) gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
    if (opts.min_width > 0 || opts.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = opts.min_width;
        hints.min_height = opts.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // GTK wants each channel from 0 to 1, so 255 becomes 1.0. Dividing by a floating-point number
    // avoids integer division, which would give 0 for every smaller value.
    GdkRGBA background{opts.background.red / 255.0, opts.background.green / 255.0, opts.background.blue / 255.0,
                       opts.background.alpha / 255.0};
    webkit_web_view_set_background_color(state->view, &background);

    if (opts.on_message) {
        // Connected before the handler is registered, so no message can arrive unheard. The part
        // after "::" must equal the registered name.
        g_signal_connect_data(content, "script-message-received::__quillovenPost", G_CALLBACK(OnPlainMessage),
                              Weak(state), FreeWeak, GConnectFlags(0));
        if (!webkit_user_content_manager_register_script_message_handler(content, "__quillovenPost")) {
            gtk_widget_destroy(window);
            return Fail(Error("binding the page's message channel failed"));
        }
        AddScript(content,
                  "window.__quillovenPost = (m) => window.webkit.messageHandlers.__quillovenPost.postMessage(String(m));"
                  "window.chrome = window.chrome || {};"
                  "window.chrome.webview = { postMessage: (m) => window.__quillovenPost(String(m)) };",
                  nullptr);
    }
    if (!opts.bindings.empty()) {
        std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
        g_signal_connect_data(content, signal.c_str(), G_CALLBACK(OnBridgeMessage), Weak(state), FreeWeak,
                              GConnectFlags(0));
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                                    kBridgeWorld)) {
            gtk_widget_destroy(window);
            return Fail(Error("binding the page's bridge failed"));
        }
        std::vector<std::string> names;
        for (const auto& binding : opts.bindings) names.push_back(binding.name);
        // The two halves meet only through DOM events: the page's half runs in the main world, the
        // relay in the world where the handler is registered.
        AddScript(content, OnlyOnOrigin(state->origin, PageBridgeScript(names)), nullptr);
        AddScript(content, OnlyOnOrigin(state->origin, RelayScript()), kBridgeWorld);
    }

    // Connected before the page is loaded below, so the first navigation already passes through
    // the guard.
    g_signal_connect_data(view_widget, "decide-policy", G_CALLBACK(OnDecidePolicy), Weak(state), FreeWeak,
                          GConnectFlags(0));
    g_signal_connect_data(view_widget, "load-changed", G_CALLBACK(OnLoadChanged), Weak(state), FreeWeak,
                          GConnectFlags(0));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(OnDelete), Weak(state), FreeWeak, GConnectFlags(0));
    g_signal_connect_data(window, "window-state-event", G_CALLBACK(OnWindowState), Weak(state), FreeWeak,
                          GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(OnDestroy), Weak(state), FreeWeak, GConnectFlags(0));
    // Shows only the web view inside its window. The window itself stays hidden until Present.
    gtk_widget_show(view_widget);
    webkit_web_view_load_uri(state->view, opts.url.c_str());
    return std::unique_ptr<View>(new View(std::move(state)));
}

void* View::NativeWindow() const { return state_->window; }
void* View::NativeWebView() const { return state_->view; }

void View::Eval(std::string script) {
    // The lambda holds the state, not the View, so a script still queued when the View is deleted
    // finds a null view. Results and script errors are not reported back.
    state_->loop->Dispatch([state = state_, script = std::move(script)] {
        if (!state->view) return;
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void View::Emit(const std::string& event, Json arguments) {
    // The page spreads the array over the listener's parameters. A single value such as 5 becomes
    // [5] and arrives as one argument.
    if (!arguments.is_array()) arguments = Json::array({arguments});
    Json message = Json::object();
    message["name"] = event;
    message["args"] = std::move(arguments);
    // The inner dump makes the JSON text, the outer one turns that text into a JavaScript string
    // literal, which the page's script parses again. The test in front makes this a no-op where
    // the relay is not installed, as in a view without bindings.
    std::string script = "window.__shellDeliver && window.__shellDeliver(" + DumpJson(DumpJson(message)) + ");";
    state_->loop->Dispatch([state = state_, script] {
        if (!state->view) return;
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()),
                                            kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    });
}

void View::Present() {
    state_->loop->Dispatch([state = state_] {
        if (!state->window) return;
        gtk_window_deiconify(GTK_WINDOW(state->window));
        gtk_widget_show(state->window);
        gtk_window_present(GTK_WINDOW(state->window));
    });
}

void View::Hide() {
    state_->loop->Dispatch([state = state_] {
        if (state->window) gtk_widget_hide(state->window);
    });
}

void View::Iconify() {
    state_->loop->Dispatch([state = state_] {
        if (state->window) gtk_window_iconify(GTK_WINDOW(state->window));
    });
}

void View::Close() {
    state_->loop->Dispatch([state = state_] {
        // Sends the window a delete-event, which leads to OnDelete and on_close_request. Destroy
        // skips that event and so cannot be refused.
        if (state->window) gtk_window_close(GTK_WINDOW(state->window));
    });
}

void View::Destroy() {
    state_->loop->Dispatch([state = state_] {
        if (state->window) gtk_widget_destroy(state->window);
    });
}

bool View::Visible() const { return state_->window && gtk_widget_get_visible(state_->window); }
bool View::Iconified() const { return state_->window_state & GDK_WINDOW_STATE_ICONIFIED; }
bool View::Focused() const {
    return state_->window && (gtk_window_is_active(GTK_WINDOW(state_->window)) ||
                              (state_->window_state & GDK_WINDOW_STATE_FOCUSED));
}
void View::SetTitle(const std::string& title) {
    if (state_->window) gtk_window_set_title(GTK_WINDOW(state_->window), title.c_str());
}

// ---- the clipboard ----

Status SetClipboard(Loop* loop, const std::string& text) {
    // GTK serves the clipboard's content to other programs from the main loop, so without a
    // running loop the work is left to xclip.
    if (!loop || !loop->Running()) return SetClipboardCommand(text);
    return loop->Call<Status>(
        [text]() -> Status {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return {};
        },
        Fail(Error("the window has closed")));
}

Result<std::string> Clipboard(Loop* loop) {
    if (!loop || !loop->Running()) return ClipboardCommand();
    return loop->Call<Result<std::string>>(
        []() -> Result<std::string> {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            // Runs the main loop internally until the clipboard's owner answers, so other
            // callbacks can run during this call. Null means there is no text to be had, which is
            // given as an empty string.
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            if (!text) return std::string();
            std::string copy(text);
            g_free(text);
            return copy;
        },
        Fail(Error("the window has closed")));
}

}  // namespace common::webview
