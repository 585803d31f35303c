/*
 * Runs a real loopback HTTP or HTTPS server whose answers tests can change while it runs, and
 * builds archives, certificates and digests as test data. Requests enter through the one "/" route
 * and reach Dispatch, which records them and picks a handler from a table by path. Helpers such as
 * Text, Redirect and Slow build a handler and store it through Handle. The route table, hit counts
 * and last requests are shared between test and server, so each access holds mutex_. The archive
 * makers share one libarchive writer that appends its output to a string.
 */
#include "common/http/testing.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/path.hpp"

namespace common::http::testing {

// The folder must exist before the certificate is written into it, and the certificate before the
// server starts. If the start fails, the test is marked failed, server_ stays null, and URL, Port
// and Shutdown each handle that case.
FixtureServer::FixtureServer(FixtureOptions options) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/tl-fixture-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) folder_ = made;
    ServerOptions server_options;
    server_options.shutdown_grace = std::chrono::milliseconds(200);
    if (options.tls) {
        auto files = MakeLoopbackCertificate(folder_);
        server_options.tls_certificate_file = files.certificate;
        server_options.tls_key_file = files.key;
        // The certificate is self-signed, so the file the server presents is also the one a client
        // trusts. A non-empty ca_file_ is also what makes URL answer with https.
        ca_file_ = files.certificate;
    }
    Router router;
    // The handler keeps a pointer to this object, which therefore has to stay at its address; the
    // mutex member already rules out copying and moving.
    router.Handle("/", [this](const Request& request) { return Dispatch(request); });
    auto started = Server::Start(std::move(router), server_options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
    if (started) server_ = std::move(*started);
}

// Shutdown runs before the folder is removed. server_ is declared last and so destroyed first,
// while the mutex and maps its handler uses still exist. The error_code overload reports a failed
// removal without throwing, since an exception leaving a destructor would end the test program.
FixtureServer::~FixtureServer() {
    Shutdown();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// server_ is kept rather than reset, so after a test calls this the destructor calls the server's
// Shutdown a second time.
void FixtureServer::Shutdown() {
    if (server_) server_->Shutdown();
}

std::string FixtureServer::URL(std::string_view path) const {
    if (!server_) return "http://127.0.0.1:1" + std::string(path);
    std::string base = server_->URL();
    if (!ca_file_.empty()) base = fmt::format("https://localhost:{}", server_->Port());
    return base + std::string(path);
}

std::uint16_t FixtureServer::Port() const { return server_ ? server_->Port() : 0; }
std::string FixtureServer::CAFile() const { return ca_file_; }

Response FixtureServer::Dispatch(const Request& request) {
    Handler handler;
    {
        // The lock covers only the bookkeeping and the copy of the handler. Running the handler
        // after release lets a slow one leave other requests unblocked, lets a handler call Handle
        // or Hits without deadlock, and keeps it alive if its route is replaced meanwhile.
        std::lock_guard lock(mutex_);
        // Counting comes before the lookup, so a path that ends in 404 also has hits and a last
        // request.
        hits_[request.path]++;
        last_[request.path] = request;
        auto found = routes_.find(request.path);
        if (found != routes_.end()) handler = found->second;
    }
    if (!handler) return Response::Error(404, "404 page not found");
    return handler(request);
}

void FixtureServer::Handle(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replacing a route leaves its hit count and last request as they were; Remove does the same.
    routes_[std::move(path)] = std::move(handler);
}

void FixtureServer::Serve(std::string path, Response response) {
    Handle(std::move(path), [response = std::move(response)](const Request&) { return response; });
}

void FixtureServer::Text(std::string path, std::string body, std::string content_type) {
    Response response;
    response.body = std::move(body);
    response.SetHeader("Content-Type", std::move(content_type));
    Serve(std::move(path), std::move(response));
}

void FixtureServer::Bytes(std::string path, std::string body) {
    Text(std::move(path), std::move(body), "application/octet-stream");
}

void FixtureServer::Status(std::string path, int status, std::string body) {
    Response response = Response::Text(status, std::move(body));
    Serve(std::move(path), std::move(response));
}

void FixtureServer::Redirect(std::string path, std::string location, int status) {
    // A local path becomes absolute when the route is registered, so "/new" is stored with this
    // server's scheme, host and port.
    if (location.starts_with("/")) location = URL(location);
    Response response;
    response.status = status;
    response.SetHeader("Location", std::move(location));
    Serve(std::move(path), std::move(response));
}

void FixtureServer::Slow(std::string path, std::string body, std::chrono::milliseconds pause, std::size_t chunk_size) {
    // The handler and each response stream share one copy of the body, which stays alive until the
    // last of them is gone, even if the route is removed during sending.
    auto shared = std::make_shared<const std::string>(std::move(body));
    Handle(std::move(path), [shared, pause, chunk_size](const Request&) {
        Response response;
        response.SetHeader("Content-Type", "application/octet-stream");
        response.SetHeader("Content-Length", std::to_string(shared->size()));
        response.stream = [shared, pause, chunk_size](BodyWriter& writer) {
            // A body of 2500 bytes with chunks of 1024 goes out as 1024, 1024 and 452 bytes after
            // three pauses. chunk_size must be above zero, or offset would never advance; an empty
            // body writes nothing.
            for (std::size_t offset = 0; offset < shared->size(); offset += chunk_size) {
                std::this_thread::sleep_for(pause);
                if (!writer.Write(std::string_view(*shared).substr(offset, chunk_size))) return;
            }
        };
        return response;
    });
}

void FixtureServer::Truncated(std::string path, std::string body, std::uint64_t declared_length) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    Handle(std::move(path), [shared, declared_length](const Request&) {
        Response response;
        response.SetHeader("Content-Type", "application/octet-stream");
        response.SetHeader("Content-Length", std::to_string(declared_length));
        // With a 100-byte body and a declared length of 200, the client is left 100 bytes short.
        response.stream = [shared](BodyWriter& writer) { writer.Write(*shared); };
        return response;
    });
}

void FixtureServer::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

int FixtureServer::Hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // A lookup with find adds no entry for a path that was never requested.
    auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
}

Request FixtureServer::LastRequest(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = last_.find(path);
    return found == last_.end() ? Request{} : found->second;
}

// ---------------------------------------------------------------- archives

namespace {

// libarchive's write callback: user is the output string given to archive_write_open, and
// returning the full length reports the whole block as taken.
la_ssize_t AppendToString(struct archive*, void* user, const void* data, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
    return static_cast<la_ssize_t>(length);
}

// Test archives can carry whole programs (a real node is about 100 MB): the
// fastest level keeps their making from dominating a test on a busy machine.
void AddFastGzip(struct archive* writer) {
    archive_write_add_filter_gzip(writer);
    archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
}

// zip wins over gzip, which matters only for tar. Entries are written in the order given.
std::string WriteArchive(const std::vector<ArchiveEntry>& entries, bool zip, bool gzip) {
    std::string out;
    struct archive* writer = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(writer);
    } else {
        archive_write_set_format_pax_restricted(writer);
        if (gzip) AddFastGzip(writer);
    }
    // Stops libarchive from padding the final block, so the output ends with the archive's own
    // last byte.
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, AppendToString, nullptr);
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.type) {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs in the header, so it must be set before archive_write_header;
            // libarchive accepts no more data than it declares.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case ArchiveEntry::Type::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        case ArchiveEntry::Type::Hardlink:
            // A hard link has no file type of its own: it is a regular entry with a link target,
            // and no data follows.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.content.c_str());
            break;
        }
        archive_entry_set_perm(entry, item.mode);
        // Anything but ARCHIVE_OK fails the test, warnings included, but the loop goes on to the
        // next entry.
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        if (item.type == ArchiveEntry::Type::File && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Format and compressor may hold bytes back until close, so out is complete only after this
    // call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

}  // namespace

std::string MakeZip(const std::vector<ArchiveEntry>& entries) { return WriteArchive(entries, true, false); }
std::string MakeTarGz(const std::vector<ArchiveEntry>& entries) { return WriteArchive(entries, false, true); }
std::string MakeTar(const std::vector<ArchiveEntry>& entries) { return WriteArchive(entries, false, false); }

std::string Gzip(std::string_view data) {
    std::string out;
    struct archive* writer = archive_write_new();
    // The raw format writes the entry's bytes without any archive header, leaving a plain gzip
    // stream. It takes a single entry, which must be a regular file.
    archive_write_set_format_raw(writer);
    AddFastGzip(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, AppendToString, nullptr);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_pathname(entry, "data");
    archive_write_header(writer, entry);
    archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// ---------------------------------------------------------------- certificate

CertificateFiles MakeLoopbackCertificate(const std::string& folder) {
    CertificateFiles files{common::path::Join(folder, "cert.pem"), common::path::Join(folder, "key.pem")};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // An issuer equal to the subject makes the certificate self-signed. The name belongs to the
    // certificate and is not freed separately.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients match the host against the alternative names, so both the name and the address are
    // listed; CA:TRUE lets the certificate serve as its own trust root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // X509_add_ext stores a copy, so the extension is still freed here.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers the fields and extensions set above, so signing has to come after them.
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(files.certificate.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.key.c_str(), "w");
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

// An unknown algorithm marks the test failed and yields an empty string. The name is copied first
// because a string_view need not end in NUL.
std::string HexDigest(std::string_view algorithm, std::string_view data) {
    const EVP_MD* kind = EVP_get_digestbyname(std::string(algorithm).c_str());
    if (!kind) ADD_FAILURE() << "no digest named " << algorithm;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!kind || EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr) != 1) return {};
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a becomes "0a", and a 32-byte SHA-256 digest
    // gives 64 characters.
    for (unsigned int index = 0; index < length; ++index) hex += fmt::format("{:02x}", digest[index]);
    return hex;
}

}  // namespace common::http::testing
