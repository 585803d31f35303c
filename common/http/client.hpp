// The HTTP client of both programs, over libcurl.
//
//   common::http::FetchOptions options;
//   options.timeout = std::chrono::seconds(20);          // the whole exchange
//   options.headers = {{"User-Agent", "tamberlode"}};
//   auto response = TRY(common::http::Fetch(url, options));  // FetchResponse
//   if (response.status != 200) ... response.Status() reads "404 Not Found"
//
// Redirects are followed (at most max_redirects), never from https to http.
// The body is kept in memory up to max_body bytes, or handed to on_data piece
// by piece for large downloads (then response.body stays empty for a 2xx
// answer). The system trust store is used, plus extra_ca_file when given
// (tests trust their own loopback certificate that way). cancelled is polled
// during the exchange; returning true aborts it with ErrCancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace common::http {

inline const Sentinel ErrCancelled{"request cancelled"};
inline const Sentinel ErrTimeout{"time limit reached"};
inline const Sentinel ErrBodyTooLarge{"response body too large"};
inline const Sentinel ErrInsecureRedirect{"redirect from https to http refused"};
inline const Sentinel ErrTooManyRedirects{"too many redirects"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FetchOptions {
    std::string method = "GET";
    // Sent as given; names are not checked twice, so set each once.
    Headers headers;
    // Request body (sent for any method when not empty).
    std::string body;
    // Covers connecting, every redirect and reading the body. Zero: no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    // Largest body accepted (a larger Content-Length is refused before reading).
    std::uint64_t max_body = std::uint64_t{1} << 30;
    int max_redirects = 10;
    // Asked before each redirect is followed, with the absolute target; an
    // error refuses the redirect and is the fetch's error.
    std::function<Status(std::string_view next_url)> check_redirect;
    // A PEM file of certificates trusted in addition to the system store.
    std::string extra_ca_file;
    // Polled while the exchange runs; true aborts it with ErrCancelled.
    std::function<bool()> cancelled;
    // When set, the body of a 2xx answer goes here instead of into
    // Response::body; an error returned stops the transfer with that error.
    std::function<Status(std::string_view)> on_data;
    // Called once the head of the final answer (not a followed redirect) has
    // arrived, before its body: lets a caller tell a failure while reading the
    // body from one before any answer.
    std::function<void(int status, const Headers& headers)> on_head;
};

struct FetchResponse {
    int status = 0;
    std::string reason;  // as the server sent it, else the standard phrase
    Headers headers;     // of the final answer
    std::string body;
    std::string url;     // the final address after redirects

    // "200 OK", "404 Not Found".
    std::string Status() const;
    // First header of that name (case-insensitive), empty when absent.
    std::string Header(std::string_view name) const;
};

// One exchange. Transport failures, refused redirects, the time limit, the
// body cap and cancellation are errors; any HTTP status is a response.
Result<FetchResponse> Fetch(std::string_view url, const FetchOptions& options = {});

}  // namespace common::http
