// Administration through MariaDB's command-line client and dump tool.
#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "common/process.hpp"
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
    for (std::string& argument : clientArgs(port, run.arguments)) argv.push_back(std::move(argument));
    auto ran = common::RunProcess({
        .argv = std::move(argv),
        .environment_overrides = {std::string("MYSQL_PWD=") + common::build::kMariaDBRootPassword},
        .stdin_fd = run.stdin_fd,
        .output_sink = run.output,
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

}  // namespace internal

using namespace internal;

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
    TRY(validateDBName(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    TRY(runClient(client, port, fmt::format("creating database {}", name),
                  {.arguments = {"-e", fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", name)}, .stop = std::move(stop)}));
    return {};
}

Status DropDatabase(std::string_view mariadb_root, int port, std::string_view name, std::stop_token stop) {
    TRY(validateDBName(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    TRY(runClient(client, port, fmt::format("dropping database {}", name),
                  {.arguments = {"-e", fmt::format("DROP DATABASE `{}`", name)}, .stop = std::move(stop)}));
    return {};
}

Status ImportDatabase(std::string_view mariadb_root, int port, std::string_view name, std::string_view upload_name,
                      const std::string& upload_path, std::stop_token stop) {
    TRY(validateDBName(name));
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    // Declared in this order so the buffer is deleted before the upload is released.
    std::unique_ptr<UploadReader> upload = TRY(decompressUpload(upload_name, upload_path));
    BufferedSQL buffered = TRY(bufferFilteredSQL(*upload));
    if (buffered.Bytes() == 0) {
        return Fail(Error(
            "the uploaded file had no SQL to import — it may be empty, or only contained CREATE DATABASE/USE statements"));
    }
    // Sandbox mode refuses the client's own commands that reach the file
    // system or a shell (\! and the like), so a dump runs SQL only; without
    // local infile, its LOAD DATA LOCAL cannot read this user's files either.
    TRY(runClient(client, port, fmt::format("importing into {}", name),
                  {.arguments = {"--sandbox", "--local-infile=0", std::string(name)},
                   .time_limit = kTransferTimeLimit,
                   .stdin_fd = buffered.Descriptor(),
                   .stop = std::move(stop)}));
    return {};
}

Status ExportDatabase(std::string_view mariadb_root, int port, std::string_view name, std::string_view format,
                      const Writer& writer, std::stop_token stop) {
    TRY(validateDBName(name));
    const std::string dump = TRY(proc::MariaDBDumpBinaryPath(mariadb_root));
    const std::string action = fmt::format("exporting {}", name);
    auto run_dump = [&](const Writer& output) -> Status {
        TRY(runClient(dump, port, action,
                      {.arguments = {std::string(name)}, .time_limit = kTransferTimeLimit, .output = output, .stop = stop}));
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
