// Test support for everything that talks HTTP or unpacks downloads. Test code
// only (target common_http_testing).
//
//   common::http::testing::FixtureServer server;          // 127.0.0.1, ephemeral port
//   server.Text("/releases/latest", R"({"tag_name": "v1.2.3"})", "application/json");
//   server.Bytes("/dist/app.tar.gz", MakeTarGz({{"app-1.2.3/app", "#!/bin/sh\n", 0755}}));
//   server.Redirect("/old", "/new");
//   server.Slow("/slow", body, std::chrono::milliseconds(200));   // one chunk per pause
//   server.Truncated("/cut", body, body.size() * 2);              // promises more than it sends
//   Fetch(server.URL("/releases/latest"));
//
// Routes can be added and replaced while the server runs; each path answers
// GET and HEAD (Handle takes any method). Hits() counts requests per path.
// With FixtureOptions::tls the server speaks https with a certificate for
// 127.0.0.1 and localhost; CAFile() is the file a client must trust.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http/server.hpp"

namespace common::http::testing {

struct FixtureOptions {
    bool tls = false;
};

class FixtureServer {
public:
    explicit FixtureServer(FixtureOptions options = {});
    ~FixtureServer();

    // The full address of a path ("/x" → "http://127.0.0.1:port/x").
    std::string URL(std::string_view path = "") const;
    std::uint16_t Port() const;
    // The PEM certificate to trust (tls only).
    std::string CAFile() const;

    // Every method; the handler sees the request as served.
    void Handle(std::string path, Handler handler);
    void Serve(std::string path, Response response);
    void Text(std::string path, std::string body, std::string content_type = "text/plain; charset=utf-8");
    void Bytes(std::string path, std::string body);
    void Status(std::string path, int status, std::string body = {});
    // A redirect to an absolute URL or a path of this server.
    void Redirect(std::string path, std::string location, int status = 302);
    // Sends the body in chunks of chunk_size with a pause before each.
    void Slow(std::string path, std::string body, std::chrono::milliseconds pause, std::size_t chunk_size = 1024);
    // Declares declared_length in Content-Length but sends only body, then closes.
    void Truncated(std::string path, std::string body, std::uint64_t declared_length);
    void Remove(const std::string& path);

    int Hits(const std::string& path) const;
    // The last request served on that path (empty method when none).
    Request LastRequest(const std::string& path) const;

    void Shutdown();

private:
    Response Dispatch(const Request& request);

    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, Request> last_;
    std::string folder_;
    std::string ca_file_;
    std::unique_ptr<Server> server_;
};

// Archives built in memory for tests (and for hostile-input tests: nothing is
// checked, names and links are written as given).
struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink };
    std::string name;
    std::string content;  // the data, or the link target for links
    mode_t mode = 0644;
    Type type = Type::File;
};

std::string MakeZip(const std::vector<ArchiveEntry>& entries);
std::string MakeTarGz(const std::vector<ArchiveEntry>& entries);
std::string MakeTar(const std::vector<ArchiveEntry>& entries);
std::string Gzip(std::string_view data);
// The lower-case hex digest of data, as checksum files publish it;
// algorithm is an OpenSSL digest name ("sha1", "sha256", "sha512").
std::string HexDigest(std::string_view algorithm, std::string_view data);

// Writes a self-signed certificate for 127.0.0.1 and localhost with its key
// into folder ("cert.pem", "key.pem"); returns their paths.
struct CertificateFiles {
    std::string certificate;
    std::string key;
};
CertificateFiles MakeLoopbackCertificate(const std::string& folder);

}  // namespace common::http::testing
