// The embedded page folder, the application icon and the component logos,
// answered the way a plain file server answers.
#include <set>

#include "common/embed.hpp"
#include "common/path.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

// Generated from static/ and assets/ (see CMakeLists.txt).
common::EmbeddedFiles StaticFiles();
common::EmbeddedFiles AssetFiles();

namespace {

std::string EscapeHTML(std::string_view text) {
    std::string out;
    for (char character : text) {
        switch (character) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += character;
        }
    }
    return out;
}

// Serves the files of the table whose names begin with prefix, by path (the
// request path with strip cut off): a file as it is, a folder as its
// index.html or else a listing of its entries, anything else 404.
Response ServeEmbedded(const Request& request, common::EmbeddedFiles files, std::string_view prefix,
                       std::string_view strip) {
    std::string_view requested = request.path;
    if (!requested.starts_with(strip)) return Response::Error(404, "404 page not found");
    requested.remove_prefix(strip.size());
    std::string relative = common::path::Clean("/" + std::string(requested)).substr(1);
    std::string name = std::string(prefix) + relative;
    if (!relative.empty()) {
        if (const auto* file = common::FindEmbeddedFile(files, name)) {
            return common::http::ServeContent(request, file->name, {}, std::string(file->data));
        }
        name += "/";
    }
    if (const auto* index = common::FindEmbeddedFile(files, name + "index.html")) {
        return common::http::ServeContent(request, index->name, {}, std::string(index->data));
    }
    std::set<std::string> entries;
    for (const auto& file : files) {
        if (!file.name.starts_with(name)) continue;
        std::string_view rest = file.name.substr(name.size());
        auto slash = rest.find('/');
        entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    if (entries.empty()) return Response::Error(404, "404 page not found");
    if (!request.path.ends_with('/')) {
        Response moved;
        moved.status = 301;
        moved.SetHeader("Location", common::path::Base(request.path) + "/");
        return moved;
    }
    std::string listing = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : entries) listing += "<a href=\"" + EscapeHTML(entry) + "\">" + EscapeHTML(entry) + "</a>\n";
    listing += "</pre>\n";
    Response response = Response::Text(200, std::move(listing));
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    return response;
}

// The page runs only its own files: no inline script or style, no other
// origin but the local web server's Mailpit pages in the inline pane.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-src http://localhost https://localhost; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

Response handleStatic(Server&, const Request& request) {
    Response response = ServeEmbedded(request, StaticFiles(), "", "");
    response.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
    return response;
}

Response handleLogos(Server&, const Request& request) { return ServeEmbedded(request, AssetFiles(), "logos/", "/logos/"); }

Response handleIcon(Server&, const Request& request) {
    const auto* icon = common::FindEmbeddedFile(AssetFiles(), "appicon.png");
    Response response = common::http::ServeContent(request, "appicon.png", {}, std::string(icon->data));
    response.SetHeader("Content-Type", "image/png");
    response.SetHeader("Cache-Control", "public, max-age=86400");
    return response;
}

}  // namespace tamberlode::webui
