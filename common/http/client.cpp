#include "common/http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/http/status.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "common/text.hpp"

namespace common::http {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    const FetchOptions* options = nullptr;
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;
    std::uint64_t received = 0;
    bool too_large = false;
    bool head_reported = false;
    std::optional<Error> sink_error;
};

std::string FindHeaderValue(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualFold(key, name)) return value;
    }
    return {};
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    line = TrimSpace(line);
    if (line.starts_with("HTTP/")) {
        // A new answer (an interim 100 or the next hop): start over.
        exchange.headers.clear();
        exchange.reason.clear();
        auto fields = Split(line, ' ');
        if (fields.size() >= 2) exchange.status = std::atoi(fields[1].c_str());
        auto second_space = line.find(' ', line.find(' ') + 1);
        if (second_space != std::string_view::npos) exchange.reason = std::string(TrimSpace(line.substr(second_space + 1)));
        return size * count;
    }
    if (line.empty()) {
        // The end of a head: report a final answer's head to the caller.
        bool redirect = exchange.status >= 300 && exchange.status < 400 && exchange.status != 304 &&
                        !FindHeaderValue(exchange.headers, "Location").empty();
        bool interim = exchange.status >= 100 && exchange.status < 200;
        if (!redirect && !interim && !exchange.head_reported && exchange.options->on_head) {
            exchange.head_reported = true;
            exchange.options->on_head(exchange.status, exchange.headers);
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                      std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * count;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
    exchange.received += length;
    if (exchange.received > exchange.options->max_body) {
        exchange.too_large = true;
        return 0;
    }
    bool success = exchange.status >= 200 && exchange.status < 300;
    if (success && exchange.options->on_data) {
        auto sunk = exchange.options->on_data(std::string_view(data, length));
        if (!sunk) {
            exchange.sink_error = sunk.error();
            return 0;
        }
        return length;
    }
    exchange.body.append(data, length);
    return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(user);
    return exchange.options->cancelled && exchange.options->cancelled() ? 1 : 0;
}

CURLcode OnSSLContext(CURL*, void* ssl_context, void* user) {
    const auto& file = *static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

std::string Scheme(std::string_view url) {
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : ToLower(url.substr(0, colon));
}

// scheme://host:port of an absolute URL, with the port filled in from the
// scheme; empty when the URL cannot be read.
std::string Origin(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return {};
    std::string origin;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = ToLower(scheme) + "://" + ToLower(host) + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}

// Headers that carry the caller's credentials: never sent on to another origin.
bool IsCredentialHeader(std::string_view name) {
    return EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "Proxy-Authorization");
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string FetchResponse::Status() const {
    std::string text = std::to_string(status);
    std::string phrase = reason;
    if (phrase.empty()) phrase = std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    if (!phrase.empty() && phrase != "<unknown-status>") text += " " + phrase;
    return text;
}

std::string FetchResponse::Header(std::string_view name) const { return FindHeaderValue(headers, name); }

Result<FetchResponse> Fetch(std::string_view url_text, const FetchOptions& options) {
    GlobalInit();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Fail(Error("cannot start an HTTP exchange"));
    CURL* curl = handle.get();

    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;

    for (const auto& [name, value] : options.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            return Fail(Errorf("invalid header {}", Quote(name)));
        }
    }
    // The request headers; credentials are left out once a redirect has led
    // to another origin than the one the caller named.
    auto build_headers = [&](bool with_credentials) {
        std::unique_ptr<curl_slist, ListDeleter> list;
        for (const auto& [name, value] : options.headers) {
            if (!with_credentials && IsCredentialHeader(name)) continue;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list.reset(curl_slist_append(list.release(), line.c_str()));
        }
        // libcurl adds an Accept of its own unless told otherwise.
        bool has_accept = false;
        for (const auto& header : options.headers) has_accept = has_accept || EqualFold(header.first, "Accept");
        if (!has_accept) list.reset(curl_slist_append(list.release(), "Accept:"));
        list.reset(curl_slist_append(list.release(), "Expect:"));
        return list;
    };
    std::unique_ptr<curl_slist, ListDeleter> header_list = build_headers(true);

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
    if (!options.extra_ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
    }

    std::string url(url_text);
    const std::string first_origin = Origin(url);
    bool credentials_dropped = false;
    std::string method = options.method;
    std::string body = options.body;
    for (int hop = 0;; ++hop) {
        Exchange exchange;
        exchange.options = &options;
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
        if (method == "GET" || method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
        }
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                return Fail(Error(fmt::format("time limit of {} reached", FormatDuration(options.timeout)), &ErrTimeout));
            }
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        error_buffer[0] = '\0';
        CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) {
            if (exchange.sink_error) return Fail(*exchange.sink_error);
            if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) {
                return Fail(Error(fmt::format("response body exceeds {} bytes", options.max_body), &ErrBodyTooLarge));
            }
            if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(ErrCancelled);
            if (code == CURLE_OPERATION_TIMEDOUT) {
                return Fail(Error(fmt::format("time limit of {} reached", FormatDuration(options.timeout)), &ErrTimeout));
            }
            std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
            return Fail(Error(std::string(TrimRight(detail, "\n"))));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location;
        if (!redirect) {
            FetchResponse response;
            response.status = static_cast<int>(status);
            response.reason = std::move(exchange.reason);
            response.headers = std::move(exchange.headers);
            response.body = std::move(exchange.body);
            response.url = url;
            return response;
        }
        if (hop >= options.max_redirects) {
            return Fail(Error(fmt::format("stopped after {} redirects", options.max_redirects), &ErrTooManyRedirects));
        }
        std::string next = location;
        if (Scheme(url) == "https" && Scheme(next) != "https") {
            return Fail(Error(fmt::format("redirect from https to http refused: {}", next), &ErrInsecureRedirect));
        }
        if (options.check_redirect) TRY(options.check_redirect(next));
        // As browsers do: 303, and 301/302 after a POST, continue as a GET.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            body.clear();
        }
        url = std::move(next);
        if (!credentials_dropped && (first_origin.empty() || Origin(url) != first_origin)) {
            credentials_dropped = true;
            header_list = build_headers(false);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
        }
    }
}

}  // namespace common::http
