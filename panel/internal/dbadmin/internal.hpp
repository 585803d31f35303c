// The steps behind the package's operations, open to its tests; not part of
// the package's contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/dump_filter.hpp"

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
    std::optional<std::string> input;  // standard input, when set; else stdin_fd
    int stdin_fd = -1;  // -1: no input
    Writer output;      // when set, standard output streams here instead of being returned
    // Output into output gathers this long once the pipe ran dry (bulk
    // output: a dump), so it goes on in large pieces; zero: as it comes.
    std::chrono::milliseconds gather_output{0};
    std::stop_token stop;  // a stop request kills the program
    // When set, the account and its password come from this option file
    // alone (no other option file is read) instead of root's.
    std::string option_file;
};
// Runs program (the client or the dump tool) with clientArgs under the run's
// time limit; a failure is clientError's with action. A run ended (or never
// started) for a stop request is "<action>: " ErrStopped, whatever it wrote. The root password
// reaches the program through its environment, another account's through its
// option file, never the command line.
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

// The upload as the client reads it: through the statement filter, with
// every DEFINER clause naming definer, read piece by piece so that neither
// the upload nor its decompressed form is ever held whole or written to a
// file.
class FilteredDump {
public:
    // The filtered dump held back while looking for its first statement.
    static constexpr size_t kLookLimit = 1 << 20;

    FilteredDump(UploadReader& upload, std::string definer) : upload_(upload), filter_(std::move(definer)) {}

    // Reads on until the first statement kept (or kLookLimit bytes held back
    // before one, or the end of the upload); false when the upload ended
    // without one: nothing but statements left out, blank space and comments.
    common::Result<bool> HasStatements();
    // Hands the rest of the filtered dump to output in pieces of at most a
    // few hundred KiB, what was held back first. An upload that cannot be
    // read is "reading upload: …"; output's own failure is returned as it is.
    common::Status WriteTo(const Writer& output);
    // Whether a statement was kept so far (after WriteTo: in the whole dump).
    bool HadStatements() const { return filter_.StatementBytes() > 0; }

private:
    // Reads and filters the next piece into held_; false at the upload's end.
    common::Result<bool> ReadPiece();

    UploadReader& upload_;
    DumpFilter filter_;
    std::string held_;
    bool ended_ = false;
};

// ---- The import account ---------------------------------------------------------------

// An import into a database runs as that database's own account, which holds
// every privilege on that database and nothing else, and is locked while no
// import runs. "tamberlode_db_" and the database name, at 127.0.0.1.
std::string importUser(std::string_view name);
// The account as a statement names it ('user'@'host') and as a DEFINER
// clause names it (`user`@`host`).
std::string importAccount(std::string_view name);
std::string importDefiner(std::string_view name);
// The database name as the pattern of a GRANT … ON: "_" and "%" are
// wildcards there, so they (and the backslash) are escaped.
std::string grantPattern(std::string_view name);
// The statements, run as root, that create the account when missing, take
// away whatever else it was given, grant it the database, and unlock it with
// password; and those that lock it again with a password no one keeps.
std::string openImportAccountSQL(std::string_view name, std::string_view password);
std::string closeImportAccountSQL(std::string_view name, std::string_view password);

// The client's option file for the account (user and password), 0600 in a
// folder of its own (0700) in the temporary folder; both go with this value.
class AccountOptionFile {
public:
    AccountOptionFile(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
    AccountOptionFile(AccountOptionFile&& other) noexcept
        : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}
    AccountOptionFile& operator=(AccountOptionFile&&) = delete;
    ~AccountOptionFile();
    const std::string& Path() const { return path_; }

private:
    std::string folder_, path_;
};
common::Result<AccountOptionFile> writeAccountOptionFile(std::string_view user, std::string_view password);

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
