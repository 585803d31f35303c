// The stack's MariaDB databases: the list with its saved copy and coalesced
// background refresh, create, drop, chunked imports staged in a private
// folder of the home, and exports as a streamed download or into a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "paths/paths.hpp"
#include "proc/locations.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {

namespace {

// MariaDB's default port, passed with proc::MariaDBRoot() to each dbadmin call that has to reach
// the server.
constexpr int kMariaDBPort = 3306;

// Yields the manifest's path, from which the paths helpers derive their folders. When
// manifestPath() fails, the configured value is used as it stands, so callers have no error to
// handle.
std::string home(const Server& server) { return server.manifestPath().value_or(server.ManifestPath); }

// The id becomes a file name in the staging folder. With neither dots nor slashes allowed, it
// can't name a place outside that folder, and the length cap leaves room for the suffix.
bool validUploadId(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

// The non-negative decimal of a query key; nullopt when missing or empty.
common::Result<std::optional<std::int64_t>> int64Query(const Request& request, std::string_view key) {
    std::string text = request.QueryValue(key);
    if (text.empty()) return std::optional<std::int64_t>();
    std::int64_t value = 0;
    // The whole text must be a number: "12x" stops early, "-1" parses but is negative, and twenty
    // nines overflow. All three are errors, so a damaged offset isn't mistaken for a missing one.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return common::Fail(common::Errorf("invalid {} {}", key, common::Quote(text)));
    }
    return std::optional<std::int64_t>(value);
}

// Serves both the API answer and the saved file. Flags, stats and the error are written only when
// set, so a reader must take a missing key as false or empty.
common::Json listingJson(const dbListing& listing) {
    common::Json out{{"databases", listing.databases}};
    if (!listing.stats.empty()) {
        common::Json stats = common::Json::object();
        for (const auto& [name, value] : listing.stats) stats[name] = dbadmin::ToJson(value);
        out["stats"] = stats;
    }
    if (listing.statsKnown) out["statsKnown"] = true;
    if (listing.cached) out["cached"] = true;
    if (listing.unreachable) out["unreachable"] = true;
    if (!listing.error.empty()) out["error"] = listing.error;
    return out;
}

// Reduces any other format, the empty one included, to "sql". The result is therefore one of three
// fixed words and can go into a file name or a header as it is.
std::string exportName(std::string_view format) {
    if (format == "gz" || format == "zip") return std::string(format);
    return "sql";
}

// "attachment; filename=\"…\"" with the name as a quoted string: a quote or
// backslash escaped, control characters left out.
std::string attachment(std::string_view filename) {
    std::string quoted;
    for (char c : filename) {
        const auto byte = static_cast<unsigned char>(c);
        // A line break in the name would end the header early and start another, so such bytes are
        // dropped rather than escaped.
        if (byte < 0x20 || byte == 0x7f) continue;
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return "attachment; filename=\"" + quoted + "\"";
}

// A database a download can start on: a user database's name, present in
// the running MariaDB.
common::Status checkExportable(const std::string& name) {
    // The name is checked before MariaDB is contacted, so a refused name gives the same error
    // whether or not the server runs.
    TRY(dbadmin::CheckUserDatabase(name));
    auto names = dbadmin::ListDatabases(proc::MariaDBRoot(), kMariaDBPort);
    if (!names) return common::Fail(common::Wrap(fmt::format("exporting {}", name), names.error()));
    if (std::find(names->begin(), names->end(), name) == names->end()) {
        return common::Fail(common::Errorf("exporting {}: there is no database {}", name, common::Quote(name)));
    }
    return {};
}

// ---- upload staging ----

// Uploads left untouched this long are removed.
constexpr std::time_t kStaleUpload = 24 * 60 * 60;

// Removes staged files not written to for a day. Only regular files named
// like uploads are touched; links are removed, never followed.
void sweepStaging(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    // No folder means nothing was staged yet, which is no error.
    if (directory == nullptr) return;
    int fd = ::dirfd(directory);
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (!name.ends_with(".upload")) continue;
        // Looks at the entry itself, not at a link's target. A link is thus not a regular file and
        // goes at any age, while a regular file stays until a full day has passed since its last
        // write. Removal works through the open folder, and without the folder flag it leaves
        // subfolders alone.
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode) && now - info.st_mtime < kStaleUpload) continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(directory);
}

}  // namespace

std::string uploadStagingFolder(const Server& server) {
    return common::path::Join(paths::Runtime(home(server)), "uploads");
}

// Gives the staging file for an upload and makes sure its folder is private first. Chunks and the
// finishing call both come through here, so the same id leads both to the same file.
common::Result<std::string> uploadPathFor(const Server& server, std::string_view upload_id) {
    if (!validUploadId(upload_id)) return common::Fail(common::Error("invalid uploadId"));
    const std::string folder = uploadStagingFolder(server);
    auto made = common::MkdirAll(folder, 0700);
    if (!made) return common::Fail(common::Wrap("creating upload staging dir", made.error()));
    struct stat info {};
    // Uses lstat so that a link in the folder's place fails the folder check below instead of
    // being followed to where it points.
    if (::lstat(folder.c_str(), &info) != 0) {
        return common::Fail(common::Wrap("creating upload staging dir", common::LastSystemError("stat " + folder)));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return common::Fail(common::Errorf("creating upload staging dir: {} is not a folder of this user", folder));
    }
    // Creating the folder doesn't change one that already exists, so a wider mode is narrowed
    // here. The mask includes the set-id and sticky bits, so those count as a difference too.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return common::Fail(common::Wrap("creating upload staging dir", common::LastSystemError("chmod " + folder)));
    }
    return common::path::Join(folder, std::string(upload_id) + ".upload");
}

// ---- the saved list ----

std::string databasesCachePath(const Server& server) {
    return common::path::Join(paths::Runtime(home(server)), "databases.json");
}

// Has no failure to report: a missing, unreadable or malformed file gives an empty list. The
// cached flag is set in each case, telling the caller that MariaDB wasn't asked.
dbListing readDatabasesCache(const Server& server) {
    dbListing listing;
    auto text = common::ReadFile(databasesCachePath(server));
    if (text) {
        auto parsed = common::ParseJson(*text);
        if (parsed && parsed->is_object()) {
            try {
                // Read through a const reference, where looking up an absent key is not allowed,
                // so contains() is asked first each time.
                const common::Json& json = *parsed;
                if (json.contains("databases") && json["databases"].is_array()) {
                    for (const auto& name : json["databases"]) listing.databases.push_back(name.get<std::string>());
                }
                if (json.contains("stats") && json["stats"].is_object()) {
                    for (const auto& [name, value] : json["stats"].items()) {
                        listing.stats[name] = {value.value("tables", 0), value.value("bytes", std::int64_t{0})};
                    }
                }
                listing.statsKnown = json.value("statsKnown", false);
            } catch (const std::exception&) {
                // One value of the wrong type discards everything read so far, because half a list
                // would look like a complete one.
                listing = {};
            }
        }
    }
    listing.cached = true;
    return listing;
}

// Drops the flags and the error, which describe one answer rather than the databases. Failures to
// write are ignored, as the saved list can be built again from MariaDB. Callers that change part
// of the list hold dbCache.file from their read to this write.
void writeDatabasesCache(const Server& server, const dbListing& listing) {
    dbListing saved = listing;
    saved.cached = false;
    saved.unreachable = false;
    saved.error.clear();
    const std::string path = databasesCachePath(server);
    if (!common::MkdirPrivate(common::path::Dir(path))) return;
    (void)common::WriteFileAtomic(path, listingJson(saved).dump(), {.mode = 0600});
}

// Takes the names from MariaDB and keeps the saved stats of those that still exist. With stats
// saved for a and b and live names a and c, only a keeps its stats, and c has none until the next
// measurement.
common::Result<dbListing> listDatabasesLive(Server& server) {
    auto names = dbadmin::ListDatabases(proc::MariaDBRoot(), kMariaDBPort);
    if (!names) return common::Fail(names.error());
    // Taken after the query, so a slow server doesn't block others. It spans both the read and the
    // write, otherwise stats saved in between by databaseStatsLive would be lost.
    std::lock_guard lock(server.dbCache.file);
    dbListing saved = readDatabasesCache(server);
    dbListing listing;
    listing.databases = *names;
    for (const auto& name : *names) {
        if (auto it = saved.stats.find(name); it != saved.stats.end()) listing.stats.insert(*it);
    }
    listing.statsKnown = saved.statsKnown;
    writeDatabasesCache(server, listing);
    return listing;
}

// The counterpart of listDatabasesLive: the stats are fresh and the names stay as saved.
common::Result<std::map<std::string, dbadmin::Stats>> databaseStatsLive(Server& server) {
    auto stats = dbadmin::DatabaseStats(proc::MariaDBRoot(), kMariaDBPort);
    if (!stats) return common::Fail(stats.error());
    std::lock_guard lock(server.dbCache.file);
    dbListing saved = readDatabasesCache(server);
    saved.stats = *stats;
    // Tells a server measured with no stats to show from one that hasn't been measured, which both
    // have an empty map.
    saved.statsKnown = true;
    writeDatabasesCache(server, saved);
    return *stats;
}

// Lists first, so that the names are current when the stats are added to them. If listing fails,
// no stats are requested and the error goes to the caller.
common::Status refreshDatabasesLive(Server& server) {
    TRY(listDatabasesLive(server));
    TRY(databaseStatsLive(server));
    return {};
}

// Returns at once and keeps at most one refresh thread. Calls made during a run only set a flag,
// so five of them cause one further run, which starts after their changes and therefore sees them.
void refreshDatabasesCache(Server& server) {
    {
        std::lock_guard lock(server.dbCache.mu);
        if (server.dbCache.running) {
            server.dbCache.again = true;
            return;
        }
        server.dbCache.running = true;
    }
    // The detached thread holds a reference to the server, which must outlive it.
    std::thread([&server] {
        while (true) {
            (void)refreshDatabasesLive(server);
            // The flag is checked and running is cleared under one lock. A call arriving between
            // the two would otherwise believe the thread was still going, and its refresh would be
            // lost.
            std::lock_guard lock(server.dbCache.mu);
            if (server.dbCache.again) {
                server.dbCache.again = false;
                continue;
            }
            server.dbCache.running = false;
            return;
        }
    }).detach();
}

namespace {

// Waits for the stop or the pause; true when stopped.
bool waitStop(std::stop_token stop, std::chrono::milliseconds pause) {
    // Nobody else knows this mutex or condition, so the wait ends by the stop or the timeout
    // alone. The predicate is constantly false to keep a spurious wake-up from cutting the pause
    // short.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The comma drops the result of the wait, and the stop token alone decides the answer.
    return wake.wait_for(lock, stop, pause, [] { return false; }), stop.stop_requested();
}

// One warm-up for one MariaDB start; whether the start is handled.
bool warmRun(Server& server, const std::string& pid_file, const std::string& contents, std::stop_token stop) {
    // Retries each second while MariaDB isn't accepting connections yet, for about two minutes.
    // Success, any other error and the deadline all count as handled, so the same start isn't
    // tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        auto refreshed = refreshDatabasesLive(server);
        if (refreshed) return true;
        if (!common::Is(refreshed.error(), dbadmin::ErrNotAccepting)) return true;
        if (std::chrono::steady_clock::now() > deadline) return true;
        auto now = common::ReadFile(pid_file);
        // Different PID file contents or a dead process mean that this start is over. Answering
        // false leaves it unhandled, and the warmer looks at the file afresh in its next round.
        if (!now || *now != contents || !trackedAlive(pid_file)) return false;
        if (waitStop(stop, std::chrono::seconds(1))) return false;
    }
}

}  // namespace

// Further calls do nothing, so one warmer runs per server. Its thread is detached and refers to
// the server, which must still exist when the stop is noticed.
void StartDatabaseCacheWarmer(Server& server, std::stop_token done) {
    std::call_once(server.dbCache.once, [&server, done] {
        std::thread([&server, done] {
            const std::string pid_file = paths::PIDFile(home(server), "mariadb");
            // The PID file contents of the last start dealt with. A MariaDB that keeps running is
            // warmed once, and a restart with a new PID is warmed again within about three
            // seconds.
            std::string handled;
            while (!done.stop_requested()) {
                auto contents = common::ReadFile(pid_file);
                if (contents && *contents != handled && trackedAlive(pid_file)) {
                    if (warmRun(server, pid_file, *contents, done)) handled = *contents;
                }
                if (waitStop(done, std::chrono::seconds(3))) return;
            }
        }).detach();
    });
}

// ---- import and export helpers ----

common::Status importDumpFile(std::string_view name, std::string_view filename, const std::string& path,
                              std::stop_token stop) {
    // The target database comes first, and if creating it fails the dump isn't read.
    TRY(dbadmin::CreateDatabase(proc::MariaDBRoot(), kMariaDBPort, name, stop));
    return dbadmin::ImportDatabase(proc::MariaDBRoot(), kMariaDBPort, name, filename, path, stop);
}

void notifyImportDone(const Server& server, std::string_view name, std::string_view filename, bool by_agent,
                      const common::Status& result) {
    std::string label = filename.empty() ? "The dump" : std::string(filename);
    std::string title, message;
    if (result) {
        title = "Import finished";
        message = fmt::format("{} was imported into {}.", label, name);
    } else {
        std::string text = result.error().Message();
        title = "Import failed";
        // Keeps the first line of the error to fit a notification. Without a line break, find
        // returns npos and substr gives the whole text.
        message = fmt::format("{} into {}: {}", label, name, text.substr(0, text.find('\n')));
    }
    if (by_agent) message = "By an AI agent: " + message;
    if (!server.Notify) return;
    // The thread gets copies of the callback and both texts, because it may still be running when
    // the caller's values are gone.
    std::thread([notify = server.Notify, title, message] {
        try {
            // An exception leaving a detached thread would end the whole process, so it is caught
            // and logged here.
            notify(title, message);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "import notification: %s\n", error.what());
        }
    }).detach();
}

// Writes the dump to a temporary file and renames it to path only when complete. Each failure on
// the way removes the temporary file and leaves whatever was at path. The result is the size of
// the finished file, compressed if the format is.
common::Result<std::int64_t> exportDatabaseToFile(std::string_view name, std::string_view format,
                                                  const std::string& path, std::stop_token stop) {
    // Placed in the folder of the target so that the rename stays within one file system, where it
    // replaces the old file in a single step.
    std::string pattern = common::path::Join(common::path::Dir(path), ".tamberlode-export-XXXXXX.tmp");
    // The 4 is the length of ".tmp", which mkstemps must leave alone. It fills in the X's within
    // pattern itself, so pattern is the real file name from here on.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return common::Fail(common::Wrap("creating temp file", common::LastSystemError("create " + pattern)));
    common::Descriptor file(fd);
    auto discard = [&pattern] { ::unlink(pattern.c_str()); };
    auto exported = dbadmin::ExportDatabase(proc::MariaDBRoot(), kMariaDBPort, name, format,
                                            [fd](std::string_view chunk) { return common::WriteAll(fd, chunk); }, stop);
    // A stop that comes after the dump ended still leaves path as it was.
    if (exported && stop.stop_requested()) {
        exported = common::Fail(common::Wrap(fmt::format("exporting {}", name), common::Error(dbadmin::ErrStopped)));
    }
    if (!exported) {
        discard();
        return common::Fail(exported.error());
    }
    // Data is flushed before the rename, so that a crash can't leave a finished name on unwritten
    // contents. Closing is checked because some write errors appear only then, and Release keeps
    // the descriptor from being closed twice.
    if (::fsync(fd) != 0 || ::close(file.Release()) != 0) {
        // The system error is captured before discard, whose unlink could overwrite it.
        auto error = common::LastSystemError("close " + pattern);
        discard();
        return common::Fail(common::Wrap("closing dump file", error));
    }
    struct stat info {};
    if (::stat(pattern.c_str(), &info) != 0) {
        auto error = common::LastSystemError("stat " + pattern);
        discard();
        return common::Fail(error);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        auto error = common::LastSystemError("rename " + pattern);
        discard();
        return common::Fail(common::Wrap("moving dump into place", error));
    }
    return static_cast<std::int64_t>(info.st_size);
}

// ---- handlers ----

Response handleListDatabases(Server& server, const Request& request) {
    // Answers from the saved file without contacting MariaDB, so a page can show something at
    // once.
    if (request.QueryValue("cached") == "1") return writeJSON(listingJson(readDatabasesCache(server)));
    auto live = listDatabasesLive(server);
    if (live) return writeJSON(listingJson(*live));
    // A server that isn't accepting connections is an expected state, so the saved list is
    // returned with the reason attached. Other errors are reported as such.
    if (!common::Is(live.error(), dbadmin::ErrNotAccepting)) return writeError(live.error());
    dbListing saved = readDatabasesCache(server);
    saved.unreachable = true;
    saved.error = live.error().Message();
    return writeJSON(listingJson(saved));
}

Response handleDatabaseStats(Server& server, const Request&) {
    auto stats = databaseStatsLive(server);
    if (!stats) {
        // As in the list, a server that is down gives a normal answer with a flag, but here
        // without any saved numbers.
        if (common::Is(stats.error(), dbadmin::ErrNotAccepting)) {
            return writeJSON(common::Json{{"unreachable", true}, {"error", stats.error().Message()}});
        }
        return writeError(stats.error());
    }
    common::Json out = common::Json::object();
    for (const auto& [name, value] : *stats) out[name] = dbadmin::ToJson(value);
    return writeJSON(common::Json{{"stats", out}});
}

Response handleCreateDatabase(Server& server, const Request& request) {
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    std::string name;
    if (body->is_object() && body->contains("name")) {
        if (!(*body)["name"].is_string()) return writeError("decoding request: name must be a string");
        name = (*body)["name"].get<std::string>();
    }
    // A request without a name gets here with an empty one, and dbadmin decides what to answer.
    auto created = dbadmin::CreateDatabase(proc::MariaDBRoot(), kMariaDBPort, name);
    if (!created) return writeError(created.error());
    // The saved list is brought up to date in the background, so the answer doesn't wait for it.
    refreshDatabasesCache(server);
    return writeJSON(common::Json{{"ok", true}});
}

Response handleDropDatabase(Server& server, const Request& request) {
    auto dropped = dbadmin::DropDatabase(proc::MariaDBRoot(), kMariaDBPort, request.Param("name"));
    if (!dropped) return writeError(dropped.error());
    // The refresh also drops the saved stats of this database, since only names still present keep
    // theirs.
    refreshDatabasesCache(server);
    return writeJSON(common::Json{{"ok", true}});
}

// Adds one chunk to the staging file. A client that sends offsets can repeat a chunk: with 1500
// bytes staged and a chunk at 1000, the file is cut to 1000 and written on from there. A failed
// write is undone, so the same chunk can be sent again.
Response handleImportChunk(Server& server, const Request& request) {
    // Nothing is staged for a database no import may go into.
    if (auto checked = dbadmin::CheckUserDatabase(request.Param("name")); !checked) return writeError(checked.error());
    auto path = uploadPathFor(server, request.QueryValue("uploadId"));
    if (!path) return writeError(path.error());
    auto offset = int64Query(request, "offset");
    if (!offset) return writeError(offset.error());
    auto size = int64Query(request, "size");
    if (!size) return writeError(size.error());
    struct stat existing {};
    // Old uploads are cleared only when this file doesn't exist yet, which spares the later chunks
    // of an upload the folder scan.
    if (::lstat(path->c_str(), &existing) != 0) sweepStaging(uploadStagingFolder(server));  // a new upload
    // Opened without truncating, because the chunks already staged must stay. A link in the file's
    // place makes the open fail.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return writeError(common::Wrap("opening upload staging file", common::LastSystemError("open " + *path)));
    common::Descriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return writeError(common::Wrap("reading upload staging file", common::Error("not a regular file")));
    }
    const std::int64_t staged = info.st_size;
    // Without an offset, the chunk goes to the end of what is staged.
    std::int64_t position = staged;
    if (offset->has_value()) {
        position = **offset;
        // Writing past the end would leave a gap of zero bytes in the dump, so a chunk that skips
        // ahead is refused.
        if (staged < position) {
            return writeError(fmt::format("upload out of sync: chunk at byte {}, but only {} bytes staged", position, staged));
        }
        if (::ftruncate(fd, position) != 0) {
            return writeError(common::Wrap("rewinding upload staging file", common::LastSystemError("truncate " + *path)));
        }
    }
    std::string failure;
    if (request.body.size() > kChunkLimit) {
        failure = "http: request body too large";
    } else if (::lseek(fd, position, SEEK_SET) < 0) {
        return writeError(common::Wrap("seeking upload staging file", common::LastSystemError("seek " + *path)));
    } else if (auto wrote = common::WriteAll(fd, request.body); !wrote) {
        // Write errors, oversized bodies and size mismatches share the rollback below. The size is
        // compared after writing, so a short chunk has already reached the file when it is
        // noticed.
        failure = wrote.error().Message();
    } else if (size->has_value() && **size != static_cast<std::int64_t>(request.body.size())) {
        failure = fmt::format("chunk truncated in transit: got {} of {} bytes", request.body.size(), **size);
    }
    // Cuts the file back to where this chunk began, so that a later chunk isn't appended behind a
    // partial one.
    if (!failure.empty()) {
        (void)::ftruncate(fd, position);
        return writeError("writing chunk: " + failure);
    }
    return writeJSON(common::Json{{"ok", true}});
}

// Imports the staged upload and answers when the import is done. The optional size is the client's
// total and guards against importing a dump with a missing end.
Response handleImportFinish(Server& server, const Request& request) {
    auto path = uploadPathFor(server, request.QueryValue("uploadId"));
    if (!path) return writeError(path.error());
    // Set up as soon as the path is known, so each return below removes the staged file. A finish
    // that fails also uses up the upload, and the client has to send it again.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{*path};
    if (auto checked = dbadmin::CheckUserDatabase(request.Param("name")); !checked) return writeError(checked.error());
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    std::string filename;
    std::optional<std::int64_t> size;
    if (body->is_object()) {
        if (body->contains("filename")) {
            if (!(*body)["filename"].is_string()) return writeError("decoding request: filename must be a string");
            filename = (*body)["filename"].get<std::string>();
        }
        // An explicit null counts like a missing size and skips the completeness check.
        if (body->contains("size") && !(*body)["size"].is_null()) {
            if (!(*body)["size"].is_number_integer()) return writeError("decoding request: size must be an integer");
            size = (*body)["size"].get<std::int64_t>();
        }
    }
    // The staged bytes are read through a descriptor opened without
    // following links, so a file swapped for a link is never imported.
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        auto cause = fd < 0 ? common::LastSystemError("open " + *path) : common::Error(*path + " is not a regular file");
        if (fd >= 0) ::close(fd);
        return writeError("no uploaded data found for this upload \u2014 did a chunk request fail? " + cause.Message());
    }
    // Declared after the remover, so it closes before the file is unlinked. It has to stay open
    // during the import, which reaches the file through this descriptor.
    common::Descriptor staged(fd);
    // The sizes must be equal, so an upload that is too long is refused as well.
    if (size && *size != info.st_size) {
        return writeError(fmt::format("upload incomplete: received {} of {} bytes \u2014 please try again", info.st_size, *size));
    }
    const std::string name = request.Param("name");
    // The path under /proc/self/fd leads to the file already opened and checked, whatever its name
    // in the staging folder points to by now.
    auto imported = importDumpFile(name, filename, fmt::format("/proc/self/fd/{}", fd));
    // Runs after a failed import too, since the database may have been created before the dump
    // failed.
    refreshDatabasesCache(server);
    notifyImportDone(server, name, filename, false, imported);
    if (!imported) return writeError(imported.error());
    return writeJSON(common::Json{{"ok", true}});
}

Response handleExportDatabase(Server&, const Request& request) {
    const std::string name = request.Param("name");
    const std::string format = exportName(request.QueryValue("format"));
    // Whatever fails before the dump starts is answered while no byte has
    // been sent, so the download shows why: the name (which also goes into a
    // header), then whether MariaDB answers and has that database.
    if (auto checked = checkExportable(name); !checked) return Response::Error(500, checked.error().Message());
    const char* type = format == "gz" ? "application/gzip" : format == "zip" ? "application/zip" : "application/sql";
    Response response;
    response.headers.emplace_back("Content-Type", type);
    response.headers.emplace_back("Content-Disposition", attachment(name + "." + format));
    // The callback runs after this handler has returned, so it holds its own copies of name and
    // format. The dump passes through in chunks and isn't gathered in memory here.
    response.stream = [name, format](common::http::BodyWriter& body) {
        auto exported = dbadmin::ExportDatabase(proc::MariaDBRoot(), kMariaDBPort, name, format,
                                                [&body](std::string_view chunk) -> common::Status {
                                                    // A failed write is handed to the exporter as an
                                                    // error, so that it can stop dumping for a client
                                                    // that is gone.
                                                    if (!body.Write(chunk)) return common::Fail(common::Error("the client went away"));
                                                    return {};
                                                });
        // A dump cut short must not look whole: the transfer fails instead.
        if (!exported) throw std::runtime_error(exported.error().Message());
    };
    return response;
}

Response handleExportDatabaseToFile(Server&, const Request& request) {
    auto body = decodeRequest(request);
    if (!body) return writeError(body.error());
    std::string format, path;
    if (body->is_object()) {
        // Both keys are optional at this point. A missing format later becomes "sql", while a
        // missing path stays empty and fails the check for an absolute path.
        for (auto [key, target] : {std::pair{"format", &format}, std::pair{"path", &path}}) {
            if (!body->contains(key)) continue;
            if (!(*body)[key].is_string()) return writeError(fmt::format("decoding request: {} must be a string", key));
            *target = (*body)[key].get<std::string>();
        }
    }
    // A relative path would depend on the working directory of this process, which the client
    // can't know.
    if (!path.starts_with("/")) return writeError("export path must be absolute");
    auto bytes = exportDatabaseToFile(request.Param("name"), exportName(format), path);
    if (!bytes) return writeError(bytes.error());
    return writeJSON(common::Json{{"path", path}, {"bytes", *bytes}});
}

}  // namespace tamberlode::webui
