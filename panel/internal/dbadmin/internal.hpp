// The steps behind the package's operations, open to its tests; not part of
// the package's contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "dbadmin/dbadmin.hpp"

namespace tamberlode::dbadmin::internal {

// ---- Names and client runs ------------------------------------------------------

// "database name %q is invalid (letters, digits, underscore only)" unless name
// matches ^[A-Za-z0-9_]+$, a form safe inside back-quotes and on a command line.
common::Status validateDBName(std::string_view name);
bool isSystemSchema(std::string_view name);
// "-h", "127.0.0.1", "-P", port, "-u", "root", then the operation's arguments.
std::vector<std::string> clientArgs(int port, const std::vector<std::string>& operation);
// The error of a failed run: "<action>: <cause>" and, when the error output
// holds more than blank and "WARNING:" lines (and the client's repetition of
// the failed statement), a line feed and those lines, trimmed. The cause is
// ErrNotAccepting when the output names a connection error (2002, 2003, 2006,
// 2013) in the client's or the dump tool's form, else run_error.
common::Error clientError(std::string_view action, const common::Error& run_error, std::string_view error_output);

struct ClientRun {
    std::vector<std::string> arguments;  // the operation's own
    std::chrono::milliseconds time_limit = kClientTimeLimit;
    int stdin_fd = -1;  // -1: no input
    Writer output;      // when set, standard output streams here instead of being returned
    std::stop_token stop;  // a stop request kills the program
};
// Runs program (the client or the dump tool) with clientArgs under the run's
// time limit; a failure is clientError's with action. A run ended (or never
// started) for a stop request is "<action>: " ErrStopped, whatever it wrote. The root password
// reaches the program through its environment, never its command line.
common::Result<std::string> runClient(const std::string& program, int port, std::string_view action,
                                      const ClientRun& run);

// The database names of "SHOW DATABASES" output, system schemas left out, sorted.
std::vector<std::string> parseDatabaseList(std::string_view output);
// "schema<TAB>tables<TAB>bytes" lines; malformed lines and system schemas skipped.
std::map<std::string, Stats> parseDatabaseStats(std::string_view output);

// ---- Uploads ---------------------------------------------------------------------

// An opened upload, read front to back; destroying it releases its files.
class UploadReader {
public:
    virtual ~UploadReader() = default;
    // Up to size bytes into buffer; 0 at the end of the upload.
    virtual common::Result<size_t> Read(char* buffer, size_t size) = 0;
};
// Opens the upload by its name's suffix, in any letter case: ".gz" through a
// gzip decompressor, ".zip" its first ".sql" entry (else its first entry),
// anything else as plain SQL.
common::Result<std::unique_ptr<UploadReader>> decompressUpload(std::string_view upload_name,
                                                               const std::string& upload_path);

// The filtered dump in a temporary file, positioned at its start; the file is
// closed and deleted with this value.
class BufferedSQL {
public:
    BufferedSQL(common::Descriptor file, std::string path, int64_t bytes)
        : file_(std::move(file)), path_(std::move(path)), bytes_(bytes) {}
    BufferedSQL(BufferedSQL&& other) noexcept
        : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})), bytes_(other.bytes_) {}
    BufferedSQL& operator=(BufferedSQL&&) = delete;
    ~BufferedSQL();
    int Descriptor() const { return file_.Get(); }
    const std::string& Path() const { return path_; }
    int64_t Bytes() const { return bytes_; }
    void SetBytes(int64_t bytes) { bytes_ = bytes; }

private:
    common::Descriptor file_;
    std::string path_;
    int64_t bytes_ = 0;
};
// Copies the upload into "tamberlode-import-*.sql" in the temporary folder
// (TMPDIR, else /tmp) as it streams by, leaving out the statements that
// choose, create or drop a database (DumpFilter). Bytes() counts the bytes of
// the statements kept: 0 when nothing but those, blank space and comments.
common::Result<BufferedSQL> bufferFilteredSQL(UploadReader& upload);

// ---- Queries ---------------------------------------------------------------------------

// A cell's text: valid UTF-8 up to cell_limit bytes (cut at a character
// boundary, with "… (N more bytes)"), anything else as "0x" and the hex of
// its first 64 bytes (with "… (N bytes, binary)" when longer).
std::string cellText(std::string_view bytes, size_t cell_limit);
// A failure of the client library as the query's error: server refusals and
// limits in words, connection failures wrapping ErrNotAccepting. stopped_for_time:
// the statement was killed by our own time limit (the server reports an
// interruption then).
common::Error queryError(unsigned number, std::string_view message, bool stopped_for_time = false);

}  // namespace tamberlode::dbadmin::internal
