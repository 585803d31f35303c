// Administration through MariaDB's command-line client and dump tool.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "common/process.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "dbadmin/compress.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/internal.hpp"
#include "proc/locations.hpp"

namespace tamberlode::dbadmin {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace internal {

namespace {

constexpr std::string_view kSystemSchemas[] = {"information_schema", "performance_schema", "mysql", "sys"};
// The import account's host: the client reaches the server over TCP there.
constexpr std::string_view kImportHost = "127.0.0.1";
// The longest database name (and grant pattern) the server takes.
constexpr size_t kMaxNameLength = 64;
// A dump is read in pieces gathered this long (about 250 KB at the tool's
// pace) rather than in its own 4 KB writes: one wake-up and one write to the
// download per piece instead of per write.
constexpr std::chrono::milliseconds kExportGather{2};

}  // namespace

Status validateDBName(std::string_view name) {
    static const RE2 kPattern("^[A-Za-z0-9_]+$");
    if (!RE2::FullMatch(name, kPattern)) {
        return Fail(common::Errorf("database name {} is invalid (letters, digits, underscore only)", common::Quote(name)));
    }
    return {};
}

bool isSystemSchema(std::string_view name) {
    return std::find(std::begin(kSystemSchemas), std::end(kSystemSchemas), name) != std::end(kSystemSchemas);
}

}  // namespace internal

bool IsSystemDatabase(std::string_view name) {
    return std::any_of(std::begin(internal::kSystemSchemas), std::end(internal::kSystemSchemas),
                       [&](std::string_view system) { return common::EqualFold(name, system); });
}

Status CheckNotSystemDatabase(std::string_view name) {
    if (!IsSystemDatabase(name)) return {};
    return Fail(common::Errorf("{} is one of MariaDB's own system databases and can't be used here", name));
}

Status CheckUserDatabase(std::string_view name) {
    TRY(internal::validateDBName(name));
    return CheckNotSystemDatabase(name);
}

namespace internal {

std::vector<std::string> clientArgs(int port, const std::vector<std::string>& operation) {
    std::vector<std::string> arguments{"-h", "127.0.0.1", "-P", std::to_string(port), "-u", "root"};
    arguments.insert(arguments.end(), operation.begin(), operation.end());
    return arguments;
}

Error clientError(std::string_view action, const Error& run_error, std::string_view error_output) {
    // The client repeats a failed statement between two lines of dashes
    // before its error line; for an import that can be a huge INSERT, so the
    // repetition is left out of the detail.
    constexpr std::string_view kEchoFence = "--------------";
    const std::vector<std::string> lines = common::Split(error_output, '\n');
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view trimmed = common::TrimSpace(lines[i]);
        if (trimmed == kEchoFence) {
            auto fence = std::find_if(lines.begin() + static_cast<long>(i) + 1, lines.end(),
                                      [&](const std::string& line) { return common::TrimSpace(line) == kEchoFence; });
            if (fence != lines.end()) {
                i = static_cast<size_t>(fence - lines.begin());
                continue;
            }
        }
        if (trimmed.empty() || trimmed.starts_with("WARNING:")) continue;
        kept.emplace_back(trimmed);
    }
    const std::string detail = common::Join(kept, "\n");
    // The client writes "ERROR 2003 (HY000): …", the dump tool "Got error:
    // 2003: …" or "Error 2013: …".
    static const RE2 kConnectionFailure("(?:ERROR|Error|error:) (?:2002|2003|2006|2013)\\b");
    const Error cause = RE2::PartialMatch(detail, kConnectionFailure) ? Error(ErrNotAccepting) : run_error;
    Error wrapped = common::Wrap(action, cause);
    if (detail.empty()) return wrapped;
    return Error(wrapped.Message() + "\n" + detail, wrapped.Root(), wrapped.SystemError());
}

std::vector<std::string> parseDatabaseList(std::string_view output) {
    std::vector<std::string> names;
    for (const std::string& line : common::Split(output, '\n')) {
        std::string_view name = common::TrimSpace(line);
        if (name.empty() || isSystemSchema(name)) continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, Stats> parseDatabaseStats(std::string_view output) {
    std::map<std::string, Stats> stats;
    for (const std::string& line : common::Split(output, '\n')) {
        std::string_view row = line;
        if (row.ends_with('\r')) row.remove_suffix(1);
        const std::vector<std::string> fields = common::Split(row, '\t');
        if (fields.size() != 3 || isSystemSchema(fields[0])) continue;
        Stats entry;
        auto whole = [](const std::string& text, auto& value) {
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            return error == std::errc() && end == text.data() + text.size() && !text.empty();
        };
        if (!whole(fields[1], entry.Tables) || !whole(fields[2], entry.Bytes)) continue;
        stats[fields[0]] = entry;
    }
    return stats;
}

Result<std::string> runClient(const std::string& program, int port, std::string_view action, const ClientRun& run) {
    if (run.stop.stop_requested()) return Fail(common::Wrap(action, Error(ErrStopped)));
    std::vector<std::string> argv{program};
    common::Environment environment{std::string("MYSQL_PWD=") + common::build::kMariaDBRootPassword};
    if (run.option_file.empty()) {
        for (std::string& argument : clientArgs(port, run.arguments)) argv.push_back(std::move(argument));
    } else {
        // The option file must come first; the account is its, not root's.
        argv.insert(argv.end(), {"--defaults-file=" + run.option_file, "-h", "127.0.0.1", "-P", std::to_string(port)});
        argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
        environment.clear();
    }
    auto ran = common::RunProcess({
        .argv = std::move(argv),
        .environment_overrides = std::move(environment),
        .stdin_data = run.input,
        .stdin_fd = run.stdin_fd,
        .output_sink = run.output,
        .gather_output = run.gather_output,
        .timeout = run.time_limit,
        .stop = run.stop,
    });
    if (!ran) return Fail(clientError(action, ran.error(), ""));
    if (ran->cancelled) return Fail(common::Wrap(action, Error(ErrStopped)));
    if (ran->timed_out) {
        Error limit = common::Errorf("timed out after {}", common::FormatDuration(run.time_limit));
        return Fail(clientError(action, limit, ran->error_output));
    }
    if (!ran->Success()) return Fail(clientError(action, Error(ran->Outcome()), ran->error_output));
    return std::move(ran->output);
}

std::string importUser(std::string_view name) { return "tamberlode_db_" + std::string(name); }

std::string importAccount(std::string_view name) { return fmt::format("'{}'@'{}'", importUser(name), kImportHost); }

std::string importDefiner(std::string_view name) { return fmt::format("`{}`@`{}`", importUser(name), kImportHost); }

std::string grantPattern(std::string_view name) {
    std::string pattern;
    for (char c : name) {
        if (c == '_' || c == '%' || c == '\\') pattern.push_back('\\');
        pattern.push_back(c);
    }
    return pattern;
}

std::string openImportAccountSQL(std::string_view name, std::string_view password) {
    const std::string account = importAccount(name);
    return fmt::format(
        "CREATE USER IF NOT EXISTS {0} ACCOUNT LOCK;\n"
        "REVOKE ALL PRIVILEGES, GRANT OPTION FROM {0};\n"
        "GRANT ALL PRIVILEGES ON `{1}`.* TO {0};\n"
        "ALTER USER {0} IDENTIFIED BY '{2}' ACCOUNT UNLOCK;\n",
        account, grantPattern(name), password);
}

std::string closeImportAccountSQL(std::string_view name, std::string_view password) {
    return fmt::format("ALTER USER {} IDENTIFIED BY '{}' ACCOUNT LOCK;\n", importAccount(name), password);
}

}  // namespace internal

using namespace internal;

namespace {

// Imports into one database run one after the other: each sets the
// account's password and locks it when it ends.
class ImportTurns {
public:
    // Waits for the database's turn; false when stop was requested first.
    bool Take(std::string_view name, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return !busy_.contains(std::string(name)); })) return false;
        busy_.insert(std::string(name));
        return true;
    }
    void Give(std::string_view name) {
        {
            std::lock_guard lock(mutex_);
            busy_.erase(std::string(name));
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::set<std::string> busy_;
};

ImportTurns g_import_turns;

// Runs statements as root, handed over on standard input (never on the
// command line, where other accounts could read a password).
Status RootStatements(const std::string& client, int port, std::string_view action, std::string statements,
                      std::stop_token stop = {}) {
    TRY(runClient(client, port, action, {.input = std::move(statements), .stop = std::move(stop)}));
    return {};
}

}  // namespace

common::Json ToJson(const Stats& stats) { return common::Json{{"tables", stats.Tables}, {"bytes", stats.Bytes}}; }

Result<std::vector<std::string>> ListDatabases(std::string_view mariadb_root, int port, std::stop_token stop) {
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    const std::string output = TRY(runClient(client, port, "listing databases",
                                             {.arguments = {"-N", "-e", "SHOW DATABASES"}, .stop = std::move(stop)}));
    return parseDatabaseList(output);
}

Result<std::map<std::string, Stats>> DatabaseStats(std::string_view mariadb_root, int port, std::stop_token stop) {
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    const std::string output = TRY(runClient(
        client, port, "reading database sizes",
        {.arguments = {"-N", "-B", "-e",
                       "SELECT table_schema, COUNT(*), COALESCE(SUM(data_length + index_length), 0) "
                       "FROM information_schema.tables GROUP BY table_schema"},
         .stop = std::move(stop)}));
    return parseDatabaseStats(output);
}

Status CreateDatabase(std::string_view mariadb_root, int port, std::string_view name, std::stop_token stop) {
    TRY(CheckUserDatabase(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    TRY(runClient(client, port, fmt::format("creating database {}", name),
                  {.arguments = {"-e", fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", name)}, .stop = std::move(stop)}));
    return {};
}

Status DropDatabase(std::string_view mariadb_root, int port, std::string_view name, std::stop_token stop) {
    TRY(CheckUserDatabase(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    TRY(runClient(client, port, fmt::format("dropping database {}", name),
                  {.arguments = {"-e", fmt::format("DROP DATABASE `{}`; DROP USER IF EXISTS {}", name, importAccount(name))},
                   .stop = std::move(stop)}));
    return {};
}

Status ImportDatabase(std::string_view mariadb_root, int port, std::string_view name, std::string_view upload_name,
                      const std::string& upload_path, std::stop_token stop) {
    TRY(CheckUserDatabase(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    std::unique_ptr<UploadReader> upload = TRY(decompressUpload(upload_name, upload_path));
    FilteredDump dump(*upload, importDefiner(name));
    const Error nothing_to_import(
        "the uploaded file had no SQL to import — it may be empty, or only contained CREATE DATABASE/USE statements");
    if (!TRY(dump.HasStatements())) return Fail(nothing_to_import);
    if (grantPattern(name).size() > kMaxNameLength) {
        // The server keeps a grant's pattern in as many characters as a name.
        return Fail(common::Errorf(
            "can't import into {}: with each \"_\" escaped for its account's grant, the name is longer than MariaDB's {} "
            "characters — use a shorter name or fewer underscores",
            name, kMaxNameLength));
    }
    const std::string action = fmt::format("importing into {}", name);
    if (!g_import_turns.Take(name, stop)) return Fail(common::Wrap(action, Error(ErrStopped)));
    struct TurnEnd {
        std::string_view name;
        ~TurnEnd() { g_import_turns.Give(name); }
    } turn_end{name};

    // The account is opened with a password of this import's own and locked
    // again, with a password no one keeps, however the import ends.
    const std::string password = TRY(common::RandomHex(24));
    TRY(RootStatements(client, port, fmt::format("opening the import account of {}", name),
                       openImportAccountSQL(name, password), stop));
    Status imported = [&]() -> Status {
        const AccountOptionFile options = TRY(writeAccountOptionFile(importUser(name), password));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(common::Wrap(action, common::LastSystemError("pipe")));
        common::Descriptor read_end(ends[0]), write_end(ends[1]);
        // A stop request, or an upload that breaks off, kills the client: it
        // must not take a dump cut short for a whole one.
        std::stop_source abort;
        std::stop_callback forward(stop, [&] { abort.request_stop(); });
        std::optional<Error> upload_error;
        std::thread feeder([&] {
            // A client that stops reading (it failed) must not kill us with
            // SIGPIPE: blocked in this thread, the write fails with EPIPE.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            bool client_gone = false;
            Status fed = dump.WriteTo([&](std::string_view piece) -> Status {
                Status written = common::WriteAll(write_end.Get(), piece, "write");
                client_gone = !written;
                return written;
            });
            if (!fed && !client_gone) {
                upload_error = fed.error();
                abort.request_stop();
                return;  // the write end stays open until the client is gone
            }
            write_end.Reset();  // the end of the dump
        });
        // Sandbox mode refuses the client's own commands that reach the file
        // system or a shell (\! and the like), so a dump runs SQL only; without
        // local infile, its LOAD DATA LOCAL cannot read this user's files either.
        auto ran = runClient(client, port, action,
                             {.arguments = {"--sandbox", "--local-infile=0", std::string(name)},
                              .time_limit = kTransferTimeLimit,
                              .stdin_fd = read_end.Get(),
                              .stop = abort.get_token(),
                              .option_file = options.Path()});
        read_end.Reset();  // a feeder still writing fails now instead of waiting
        feeder.join();
        if (upload_error) return Fail(*upload_error);
        if (!ran) return Fail(ran.error());
        return {};
    }();
    const std::string next_password = TRY(common::RandomHex(24));
    Status locked = RootStatements(client, port, fmt::format("locking the import account of {}", name),
                                   closeImportAccountSQL(name, next_password));
    TRY(imported);
    TRY(locked);
    // A dump whose first statement lay further than the look ahead reaches.
    if (!dump.HadStatements()) return Fail(nothing_to_import);
    return {};
}

Status ExportDatabase(std::string_view mariadb_root, int port, std::string_view name, std::string_view format,
                      const Writer& writer, std::stop_token stop) {
    TRY(CheckUserDatabase(name));
    const std::string dump = TRY(proc::MariaDBDumpBinaryPath(mariadb_root));
    const std::string action = fmt::format("exporting {}", name);
    auto run_dump = [&](const Writer& output) -> Status {
        TRY(runClient(dump, port, action,
                      {.arguments = {std::string(name)},
                       .time_limit = kTransferTimeLimit,
                       .output = output,
                       .gather_output = kExportGather,
                       .stop = stop}));
        return {};
    };
    if (format == "gz") {
        GzipWriter gzip(writer);
        TRY(run_dump([&](std::string_view chunk) { return gzip.Write(chunk); }));
        return gzip.Close();
    }
    if (format == "zip") {
        ZipWriter zip(writer);
        TRY(zip.Begin(std::string(name) + ".sql"));
        TRY(run_dump([&](std::string_view chunk) { return zip.Write(chunk); }));
        return zip.Close();
    }
    return run_dump(writer);
}

}  // namespace tamberlode::dbadmin
