// The listener, the token guard and the HTTP routes of the terminal server.
#include "addons/addons.hpp"
#include "common/file.hpp"
#include "common/json_decode.hpp"
#include "common/path.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "elevate/elevate.hpp"
#include "fonts/fonts.hpp"
#include "server/merge.hpp"
#include "server/server.hpp"

namespace quilloven::server {

using common::Json;
using common::http::Request;
using common::http::Response;

namespace {

// For the routes whose body carries a few short fields at most: a new tab, a task name, an add-on
// action.
constexpr uint64_t kSmallBody = 64 << 10;  // 65,536 bytes
// For bodies that grow with the user's data, such as a whole settings file or a saved session.
constexpr uint64_t kLargeBody = 4 << 20;   // 4,194,304 bytes

Response Reply(const Json& value) { return Response::JSON(200, EncodeReply(value)); }

Response NotFound() { return Response::Error(404, "404 page not found"); }

Response NoContent() {
    Response response;
    response.status = 204;
    return response;
}

// Decodes one member of a lenient body into target, ignoring a wrong type.
template <typename T>
void DecodeLenient(const Json& document, std::string_view name, T& target) {
    // A body that is JSON but no object, such as [1], leaves target at its default instead of
    // failing the request.
    if (!document.is_object()) return;
    // The loop doesn't stop at the first match: each matching member that decodes overwrites
    // target, so the last one wins. One that is null or of the wrong type is passed over and
    // leaves the earlier value standing.
    for (const auto& [key, value] : document.items()) {
        if (!common::EqualFold(key, name)) continue;
        // Decoding goes into a fresh value, so a decode that fails partway can't leave target half
        // changed.
        T decoded{};
        if (!value.is_null() && common::DecodeJson(value, decoded, name)) target = decoded;
    }
}

}  // namespace

// The query comes first, and the header is looked at only when the query token is missing or
// empty. A wrong query token therefore fails the request even if the header holds the right one.
bool Authorized(const Request& request, std::string_view token) {
    std::string given = request.QueryValue("token");
    if (given.empty()) given = request.Header("X-Quilloven-Token");
    return common::TokenMatches(given, token);
}

static bool OriginAllowed(const Request& request, int port) {
    const std::string own = fmt::format("http://127.0.0.1:{}", port);
    for (const auto& [name, value] : request.headers) {
        if (common::EqualFold(name, "Origin") && value != own) return false;
    }
    return true;
}

// Sets the token and the assets before the HTTP server starts, because a request can arrive as
// soon as it does and the handlers read both. If the random bytes or the start fail, TRY returns
// that error to the caller.
common::Status Server::Listen(common::EmbeddedFiles assets) {
    // 24 random bytes written in hex make a token of 48 characters.
    token_ = TRY(common::RandomHex(24));
    {
        std::lock_guard lock(serve_mu_);
        assets_ = assets;
    }
    common::http::ServerOptions options;
    options.address = "127.0.0.1";
    options.shutdown_grace = std::chrono::seconds(1);
    http_ = TRY(common::http::Server::Start(Routes(), options));
    // The options name no port, so the number is taken from the running server. Port(), URL() and
    // the origin check read it from here.
    port_.store(http_->Port());
    return {};
}

int Server::Port() const { return port_.load(); }

// Of use only after Listen has succeeded, which sets both the port and the token.
std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}/?token={}", Port(), token_); }

// Answers no requests itself; the HTTP server does that from Listen on. This call just blocks
// until Shutdown. Since the wait tests shut_down_, a Shutdown that came first makes it return at
// once, and a spurious wakeup changes nothing.
common::Status Server::Serve() {
    std::unique_lock lock(serve_mu_);
    serve_done_.wait(lock, [this] { return shut_down_; });
    return {};
}

// The HTTP server stops before Serve is released, so the thread in Serve doesn't go on while
// requests are still being taken. The flag is set under the mutex: otherwise Serve could test it,
// miss the change and then sleep through the notification. http_ is null if Listen never got that
// far.
void Server::Shutdown() {
    if (http_) http_->Shutdown();
    {
        std::lock_guard lock(serve_mu_);
        shut_down_ = true;
    }
    serve_done_.notify_all();
}

common::http::Router Server::Routes() {
    common::http::Router router;
    // A browser names the page that sent a request in "Origin": only the
    // terminal's own page may drive it. Comparing with "Host" would let a page
    // whose name was rebound to 127.0.0.1 through; a client that sends no
    // Origin is not a page and answers to the token alone.
    router.Admit([this](const Request& request) -> std::optional<Response> {
        if (OriginAllowed(request, Port())) return std::nullopt;
        return Response::Error(403, "forbidden origin");
    });
    // Wraps a member function so that the token is checked before the handler runs; a refused
    // request thus has no side effects. A new /api route has to be registered through it to get
    // that check.
    auto guarded = [this](Response (Server::*handler)(const Request&)) {
        return [this, handler](const Request& request) {
            if (!Authorized(request, token_)) return Response::Error(403, "forbidden");
            Response response = (this->*handler)(request);
            // Requested with the token in the address: never kept by a cache.
            if (response.Header("Cache-Control").empty()) response.SetHeader("Cache-Control", "no-store");
            return response;
        };
    };
    // Also receives the GET paths that no other route matches, such as /app.js. Assets, font files
    // and the two upgrades are registered without guarded, so the token check above doesn't run
    // for them.
    router.Handle("GET /", [this](const Request& request) { return HandleAsset(request); });
    router.Handle("GET /api/state", guarded(&Server::HandleState));
    router.Handle("GET /api/background", guarded(&Server::HandleBackground));
    router.Handle("GET /api/pending", guarded(&Server::HandlePending));
    router.Handle("POST /api/tabs", guarded(&Server::HandleNewTab), {.max_body = kSmallBody});
    router.Handle("POST /api/open", guarded(&Server::HandleOpen), {.max_body = kLargeBody});
    router.Handle("POST /api/task", guarded(&Server::HandleTask), {.max_body = kSmallBody});
    router.Handle("POST /api/session", guarded(&Server::HandleSession), {.max_body = kLargeBody});
    router.Handle("GET /api/settings", guarded(&Server::HandleGetSettings));
    router.Handle("PUT /api/settings", guarded(&Server::HandlePutSettings), {.max_body = kLargeBody});
    router.Handle("GET /api/theme", guarded(&Server::HandleTheme));
    router.Handle("GET /api/addons", guarded(&Server::HandleAddons));
    router.Handle("POST /api/addons/{name}/{action}", guarded(&Server::HandleAddonAction), {.max_body = kSmallBody});
    router.Handle("GET /api/fonts", guarded(&Server::HandleFonts));
    router.Handle("GET /fonts/{file}", [this](const Request& request) { return HandleFontFile(request); });
    router.Upgrade("GET /ws", [this](common::http::UpgradeRequest upgrade) { HandleSocket(std::move(upgrade)); });
    router.Upgrade("GET /elevated",
                   [this](common::http::UpgradeRequest upgrade) { HandleElevated(std::move(upgrade)); });
    return router;
}

// ---- page assets ----

Response Server::HandleAsset(const Request& request) {
    // The asset list is copied out under the lock, so the mutex isn't held while the response is
    // built.
    common::EmbeddedFiles assets;
    {
        std::lock_guard lock(serve_mu_);
        assets = assets_;
    }
    // Cleaning a path that starts with "/" resolves its ".." parts without climbing above the
    // root. The result is only looked up among the embedded names, without its leading slash: "/"
    // becomes "/index.html" and then "index.html".
    std::string name = common::path::Clean("/" + request.path);
    if (name == "/") name = "/index.html";
    const common::EmbeddedFile* file = common::FindEmbeddedFile(assets, std::string_view(name).substr(1));
    if (file == nullptr) return NotFound();
    Response response = common::http::ServeContent(request, file->name, {}, std::string(file->data));
    // The page is loaded from an address holding the session token, which a
    // cache would keep on disk as the entry's key.
    response.SetHeader("Cache-Control", "no-store");
    return response;
}

// ---- state ----

Response Server::HandleState(const Request&) { return Reply(State()); }

Response Server::HandleBackground(const Request& request) {
    // The path comes from the current settings and not from the request, so a caller can't choose
    // the file.
    std::string path = BackgroundPath(TakeSnapshot().settings);
    if (path.empty()) return NotFound();
    return common::http::ServeFile(request, path);
}

// A GET that changes state: TakePending empties the queue, so each waiting tab is handed out once
// and a second call gets [].
Response Server::HandlePending(const Request&) {
    Json list = Json::array();
    for (const auto& tab : TakePending()) list.push_back(ToJson(tab));
    return Reply(list);
}

// ---- tabs ----

Response Server::HandleNewTab(const Request& request) {
    // Lenient throughout: a body that can't be parsed, or a field of the wrong type, leaves the
    // defaults, and the caller still gets a tab.
    Launch launch;
    if (auto document = common::ParseJsonMembers(request.body, common::kMaxJsonDepth)) {
        DecodeLenient(*document, "profile", launch.profile);
        DecodeLenient(*document, "dir", launch.dir);
        DecodeLenient(*document, "elevated", launch.elevated);
    }
    if (!launch.dir.empty()) {
        // A relative folder would depend on the server's own working directory, so it is refused.
        // An absolute one that isn't a folder now is merely cleared, and the tab opens without it.
        if (launch.dir.front() != '/') return Response::Error(400, "dir must be absolute");
        if (!common::IsDir(launch.dir)) launch.dir.clear();
    }
    // Registering keeps the launch under the new id, by which Claim later hands it out.
    std::string id = Register(launch);
    Json info = Json::object();
    info["id"] = id;
    info["title"] = Title(launch);
    if (Elevated(launch)) info["elevated"] = true;
    return Reply(info);
}

// Strict where HandleNewTab is lenient: a broken body or a wrong type is a 400, and nothing is
// queued.
Response Server::HandleOpen(const Request& request) {
    Launch launch;
    auto document = common::ParseJsonMembers(request.body, common::kMaxJsonDepth);
    if (!document) return Response::Error(400, document.error().Message());
    if (auto decoded = DecodeJson(*document, launch, "Launch"); !decoded) {
        return Response::Error(400, decoded.error().Message());
    }
    // A launch whose task can't be queued falls back to a plain tab: {"title":"x","task":"none"}
    // queues one tab when there is no task "none".
    if (launch.task.empty() || !QueueTask(launch.task, launch)) Queue(launch);
    // Called after queueing, so whoever is woken finds the tabs already waiting.
    if (notify) notify();
    return NoContent();
}

Response Server::HandleTask(const Request& request) {
    std::string name;
    if (auto document = common::ParseJsonMembers(request.body, common::kMaxJsonDepth)) {
        DecodeLenient(*document, "name", name);
    }
    // An unreadable body leaves the name empty, and QueueTask then decides. Unlike HandleOpen, an
    // unknown task is an error here, and notify isn't called.
    if (auto queued = QueueTask(name, Launch{}); !queued) return Response::Error(404, queued.error().Message());
    return NoContent();
}

Response Server::HandleSession(const Request& request) {
    // With saving switched off, by this window or in the settings, the answer is 204 before the
    // body is even parsed, so the caller need not know.
    if (!save_session || !TakeSnapshot().settings.restore_session) return NoContent();
    auto document = common::ParseJsonMembers(request.body, common::kMaxJsonDepth);
    if (!document) return Response::Error(400, document.error().Message());
    // Decoding into Session and encoding it again drops members the program doesn't know and
    // refuses wrong types before the saved file is touched.
    Session session;
    if (auto decoded = DecodeJson(*document, session, "Session"); !decoded) {
        return Response::Error(400, decoded.error().Message());
    }
    std::string encoded = EncodeSession(session);
    // Held over both the cleanup and the write: a second save running in between could have its
    // temporary file removed under it.
    std::lock_guard lock(save_mu);
    const std::string path = common::path::Join(layout.config, "session.json");
    // Only the main window saves the session, and its saves take turns.
    RemoveLeftoverTemporaries(path);
    if (auto written = WriteFileAtomic(path, encoded); !written) {
        return Response::Error(500, written.error().Message());
    }
    return NoContent();
}

// ---- settings and theme ----

Response Server::HandleGetSettings(const Request&) {
    // The raw text is sent even when it doesn't parse, so a broken file can still be shown. The
    // parse error then takes the place of "settings" in an answer that is still a 200.
    Json reply = Json::object();
    auto content = common::ReadFile(layout.Settings());
    if (!content) {
        if (!common::IsNotExist(content.error())) return Response::Error(500, content.error().Message());
        content = std::string();
    }
    reply["raw"] = *content;
    if (auto parsed = config::Parse(*content)) {
        reply["settings"] = config::ToJson(*parsed);
    } else {
        reply["error"] = parsed.error().Message();
    }
    return Reply(reply);
}

Response Server::HandlePutSettings(const Request& request) {
    // Held from reading the file to applying the result. Otherwise two saves could both start from
    // the same old file, and the later one would undo the earlier one's change.
    std::lock_guard save(save_mu);
    // The request: {"changes": {key: any JSON}, "raw": text}; member names
    // match without regard to case, the last duplicate wins.
    auto document = common::ParseJsonMembers(request.body, common::kMaxJsonDepth);
    if (!document) return Response::Error(400, document.error().Message());
    if (!document->is_object()) {
        return Response::Error(400, common::JsonTypeError(*document, "", "main.settingsRequest").Message());
    }
    // The body is read a second time as raw text, because the parsed document no longer has the
    // values as they were written, and MergeJSON takes raw JSON.
    auto members = ReadRawMembers(request.body);
    if (!members) return Response::Error(400, members.error().Message());
    std::optional<std::string> raw;
    std::vector<RawMember> changes;
    for (const auto& member : *members) {
        if (common::EqualFold(member.key, "raw")) {
            auto value = common::ParseJson(member.value);
            // A null counts as absent and leaves an earlier "raw" in place.
            if (!value || value->is_null()) continue;
            if (!value->is_string()) return Response::Error(400, common::JsonTypeError(*value, "raw", "string").Message());
            raw = value->get<std::string>();
        } else if (common::EqualFold(member.key, "changes")) {
            std::string_view value = common::TrimSpace(member.value);
            if (value == "null") continue;
            // The body has parsed already, so a failure here usually means that "changes" is valid
            // JSON of another type. Parsing the value again tells which error to report.
            auto inner = ReadRawMembers(value);
            if (!inner) {
                auto parsed = common::ParseJson(value);
                return Response::Error(400, parsed ? common::JsonTypeError(*parsed, "changes", "map").Message()
                                                   : inner.error().Message());
            }
            // A later "changes" replaces the earlier set whole; the two aren't merged.
            changes = std::move(*inner);
        }
    }

    std::string content;
    // Raw text takes the place of the entire file as it was sent, without re-indenting, and any
    // "changes" in the same request are ignored.
    if (raw) {
        content = *raw;
    } else {
        auto file = common::ReadFile(layout.Settings());
        if (!file) {
            if (!common::IsNotExist(file.error())) return Response::Error(500, file.error().Message());
            file = std::string();
        }
        auto merged = MergeJSON(*file, changes);
        if (!merged) {
            return Response::Error(400, "settings.json can't be updated from the form (" + merged.error().Message() +
                                            "); fix it in a text editor");
        }
        content = std::move(*merged);
    }
    // Checked before the write, so text the program can't load reaches neither the file nor the
    // running settings.
    auto parsed = config::Parse(content);
    if (!parsed) return Response::Error(400, parsed.error().Message());
    // Written before it is applied: if the write fails, the running settings still agree with the
    // old file.
    if (auto written = WriteFileAtomic(layout.Settings(), content); !written) {
        return Response::Error(500, written.error().Message());
    }
    // Has to come before the next line, which moves parsed away.
    auto profiles = config::MergeProfiles(config::Builtin(layout.Busybox()), parsed->profiles);
    SetConfig(std::move(*parsed), std::move(profiles));
    return Reply(State());
}

Response Server::HandleTheme(const Request& request) {
    // Works on a copy, so a scheme can be previewed without changing the running settings or the
    // file.
    config::Settings settings = TakeSnapshot().settings;
    settings.color_scheme = request.QueryValue("scheme");
    Json theme = Json::object();
    for (const auto& [key, value] : config::ResolveTheme(settings)) theme[key] = value;
    return Reply(theme);
}

// ---- fonts ----

std::vector<std::string> Server::FontFolders() const {
    // The order matters: HandleFontFile serves the first match, so a file in the fonts folder
    // hides one of the same name from the add-on.
    return {layout.FontsDir(), common::path::Join(layout.addons, "fonts")};
}

Response Server::HandleFonts(const Request&) {
    Json list = Json::array();
    for (const auto& face : fonts::Scan(FontFolders())) {
        Json row = fonts::ToJson(face);
        row["url"] = "/fonts/" + face.file;
        list.push_back(std::move(row));
    }
    return Reply(list);
}

Response Server::HandleFontFile(const Request& request) {
    std::string file = request.Param("file");
    // Accepts a bare file name only. A decoded "../settings.json" fails on its slash, "a:b.ttf" on
    // the colon and "x.exe" on its type.
    if (file.empty() || file.find_first_of("/\\:") != std::string::npos || file == "." || file == ".." ||
        !fonts::IsFontFile(file)) {
        return NotFound();
    }
    for (const auto& folder : FontFolders()) {
        std::string path = common::path::Join(folder, file);
        if (!common::IsRegularFile(path)) continue;
        Response response = common::http::ServeFile(request, path);
        // A day, in seconds. Font addresses carry no token, so unlike the page they may stay in a
        // cache.
        response.SetHeader("Cache-Control", "max-age=86400");
        return response;
    }
    return NotFound();
}

// ---- add-ons ----

Response Server::HandleAddons(const Request&) {
    Json list = Json::array();
    // With no add-on manager the list is empty and not an error, while an action on an add-on is a
    // 404.
    if (addons) {
        for (const auto& row : addons->List()) list.push_back(addons::ToJson(row));
    }
    return Reply(list);
}

Response Server::HandleAddonAction(const Request& request) {
    if (!addons) return Response::Error(404, "add-ons are not available");
    const addons::Spec* spec = addons::Find(request.Param("name"));
    if (spec == nullptr) return Response::Error(404, "unknown add-on");
    // One action at a time, so an install and a remove can't work on the same files together. It
    // is taken after the lookups, and an unknown add-on is refused without waiting.
    std::lock_guard lock(addon_mu_);
    std::string action = request.Param("action");
    Json log = Json::array();
    common::Status outcome;
    // Action names are matched exactly, so "INSTALL" is unknown. Install and update share one call
    // and differ in its flag.
    if (action == "install" || action == "update") {
        auto installed = addons->Install(spec->name, action == "update",
                                         [&log](std::string_view line) { log.push_back(std::string(line)); });
        // A failed action is still answered with 200: the error travels in the reply beside the
        // log lines gathered so far and the current status.
        if (!installed) outcome = common::Fail(installed.error());
    } else if (action == "remove") {
        outcome = addons->Remove(spec->name);
    } else {
        return Response::Error(404, "unknown action");
    }
    Json reply = Json::object();
    if (!outcome) reply["error"] = outcome.error().Message();
    // No lines give null and not []; a client has to expect both.
    reply["log"] = log.empty() ? Json(nullptr) : std::move(log);
    // Listed again after the action, so the status shows what it really left behind, failed or
    // not.
    for (const auto& row : addons->List()) {
        if (common::EqualFold(row.name, spec->name)) {
            reply["status"] = addons::ToJson(row);
            break;
        }
    }
    return Reply(reply);
}

}  // namespace quilloven::server
