// The database routes against a real MariaDB: chunked imports, the chunk
// protocol's refusals, the staging folder, downloads and exports to a file,
// and the saved list.
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/testing.hpp"
#include "common/text.hpp"
#include "paths/paths.hpp"
#include "proc/launch.hpp"
#include "proc/proc.hpp"
#include "stack_fixture.hpp"
#include "webui/api.hpp"

namespace tamberlode::webui {
namespace {

// Gathers a streamed response body in memory, so a test can compare it whole or act while it is
// still arriving.
class Collect : public common::http::BodyWriter {
public:
    // Called once, after the first piece has been stored. The export test uses it to kill MariaDB
    // while a dump is under way.
    std::function<void()> after_first;
    std::string body;
    bool Write(std::string_view data) override {
        body += data;
        // The exchange empties the member before the callback runs, so later writes find nothing
        // to call and the kill happens a single time.
        if (after_first) std::exchange(after_first, nullptr)();
        return true;
    }
};

// Each test gets a fresh fixture with its own temporary folder, a running MariaDB and a router.
// Requests are handed straight to the router in this process, while the SQL helper looks at the
// database from outside, so results are checked without going through the code under test.
class DatabasesTest : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last: the folder outlives the server and router
    // objects declared below it.
    common::testing::TempFolder home;
    stacktest::Stack stack;
    Server server;
    common::http::Router router;
    std::vector<std::pair<std::string, std::string>> notes;
    // Guards notes, which the Notify callback fills from another thread while the test body reads
    // it.
    std::mutex notes_mu;

    // A failed ASSERT here leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, so a MariaDB that did start is still stopped.
    void SetUp() override {
        auto prepared = stacktest::Prepare(home.path());
        ASSERT_TRUE(prepared) << prepared.error().Message();
        stack = *prepared;
        ASSERT_TRUE(StartMariaDB());
        server.ManifestPath = stack.manifest;
        server.Notify = [this](const std::string& title, const std::string& message) {
            std::lock_guard lock(notes_mu);
            notes.emplace_back(title, message);
        };
        router = server.Handler();
    }
    // The result is dropped on purpose: two of the tests kill MariaDB themselves, and there may be
    // nothing left to stop by now.
    void TearDown() override { (void)proc::KillTracked(paths::PIDFile(stack.manifest, "mariadb")); }

    // Makes sure the data folder exists before the server starts on it, since the server needs its
    // system tables there. TRY hands the first failure back to SetUp.
    common::Status StartMariaDB() {
        const std::string& m = stack.manifest;
        std::string data = paths::StoreDir(m, "mysql");
        TRY(proc::EnsureMariaDBDataDir(stack.mariadb_root, data));
        TRY(proc::StartMariaDB(stack.mariadb_root, data, paths::MariaDBIni(m), stacktest::kMariaDBPort,
                               paths::PIDFile(m, "mariadb"), paths::LogFile(m, "mariadb")));
        // Readiness is tested with a real query, because a started process need not accept
        // connections yet. Up to 3000 tries with 20 ms between them give a slow first start at
        // least a minute.
        for (int i = 0; i < 3000 && !SQL("SELECT 1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {};
    }

    // Runs statements as root through the command line client and returns its output. With -N
    // there is no heading line and with -B columns are split by tabs, so a count and a sum come
    // back as "90000\t17280000\n". A nonzero exit becomes a failure that carries the client's
    // error text.
    common::Result<std::string> SQL(const std::string& statements) {
        // Through standard input: a long dump is more than one argument may hold.
        auto ran = common::RunProcess({.argv = {"/usr/bin/mariadb", "-h", "127.0.0.1", "-P", "3306", "-u", "root", "-N",
                                                "-B"},
                                       .stdin_data = statements,
                                       .timeout = std::chrono::seconds(60)});
        if (!ran) return common::Fail(ran.error());
        if (!ran->Success()) return common::Fail(common::Errorf("{}", ran->error_output));
        return ran->output;
    }

    // Sends one request through the router and returns the status with the parsed body. A body
    // that isn't JSON comes back as a JSON string holding the raw text, so a failed comparison can
    // still print what was answered.
    std::pair<int, common::Json> Call(std::string_view method, const std::string& target, std::string body = {}) {
        Request request = Request::Make(method, target, std::move(body));
        request.headers.emplace_back("Host", "127.0.0.1:47000");
        Response response = router.Serve(std::move(request));
        auto parsed = common::ParseJson(response.body);
        return {response.status, parsed ? *parsed : common::Json(response.body)};
    }

    // Size of the staged file for an upload id, or -1 when the id gives no path or the file isn't
    // there. The -1 keeps a missing file apart from an empty one, which would be 0.
    std::int64_t Staged(const std::string& id) {
        struct stat info {};
        auto path = uploadPathFor(server, id);
        if (!path || ::stat(path->c_str(), &info) != 0) return -1;
        return info.st_size;
    }
};

// Compresses in a single deflate call, which works only because the output buffer can hold the
// whole result: compressBound covers the data, and the extra 64 bytes leave room for the gzip
// header and trailer, which are longer than zlib's own.
std::string Gzip(const std::string& text) {
    std::string out(compressBound(text.size()) + 64, '\0');
    z_stream stream{};
    // A window size of 15 bits is the largest; adding 16 asks zlib for the gzip format instead of
    // its own wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Unpacks gzip data in pieces of 64 KiB, since the unpacked size isn't known beforehand. Input
// that is cut short ends the loop with a code other than Z_STREAM_END, so the expectation below
// also catches an incomplete download.
std::string Gunzip(const std::string& data) {
    std::string out;
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[1 << 16];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // The last piece is usually not full; avail_out says how much of the buffer was left
        // unused.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    return out;
}

// A dump of rows of random hex text, so it hardly compresses.
std::string Dump(std::size_t rows) {
    std::string sql = "CREATE TABLE t (id INT PRIMARY KEY, v TEXT);\n";
    // The fixed seed makes the dump the same on every run, so sizes and chunk borders don't change
    // between runs.
    std::mt19937_64 random(3);
    // The row counter moves in the inner loop, which puts up to 100 rows into one INSERT. The
    // outer loop only starts the next statement until all rows are written.
    for (std::size_t row = 0; row < rows;) {
        sql += "INSERT INTO t VALUES ";
        for (int i = 0; i < 100 && row < rows; ++i, ++row) {
            if (i > 0) sql += ",";
            sql += fmt::format("({},'", row);
            // Twelve numbers padded to 16 hex digits give each row exactly 192 characters, which
            // lets a test work out the total length of the column.
            for (int k = 0; k < 12; ++k) sql += fmt::format("{:016x}", random());
            sql += "')";
        }
        sql += ";\n";
    }
    return sql;
}

// Follows one upload id through its whole life: a first chunk, refused chunks, a repeated chunk, a
// finish that fails on the size, then a complete import. Afterwards it tries a finish without data
// and a staged file replaced by a link, and counts the notifications last.
TEST_F(DatabasesTest, ChunkedImport) {
    const std::string sql = Dump(90000);
    const std::string gz = Gzip(sql);
    // More than 9 MiB in chunks of 4 MiB means at least three chunks, so the second one is full
    // and isn't the last. The cases below rely on that.
    ASSERT_GT(gz.size(), 9u << 20);
    // This is 4194304 bytes, the number that appears in the queries and error texts of the cases.
    constexpr std::size_t kChunk = 4 << 20;
    const std::string base = "/api/databases/shop/import/chunk?uploadId=up-1";

    // Refusals before and between chunks leave the staged bytes as they were.
    std::string first = gz.substr(0, kChunk);
    ASSERT_EQ(Call("POST", base + "&offset=0&size=" + std::to_string(kChunk), first).first, 200);
    struct Case {
        std::string query;
        std::string body;
        std::string error;
    };
    const std::string chunk2 = gz.substr(kChunk, kChunk);
    // The first six cases have a malformed id, offset or size. The next leaves a hole, starting at
    // 8388608 with only 4194304 bytes staged. Then a body is one byte shorter than its declared
    // size, and the last is one byte over the limit for a chunk.
    const Case cases[] = {
        {"?uploadId=a%2Fb&offset=0", "x", "invalid uploadId"},
        {"?uploadId=" + std::string(129, 'a') + "&offset=0", "x", "invalid uploadId"},
        {"?uploadId=..&offset=0", "x", "invalid uploadId"},
        {"?uploadId=up-1&offset=-1", "x", "invalid offset \"-1\""},
        {"?uploadId=up-1&offset=x", "x", "invalid offset \"x\""},
        {"?uploadId=up-1&offset=4194304&size=1e3", "x", "invalid size \"1e3\""},
        {"?uploadId=up-1&offset=8388608", chunk2, "upload out of sync: chunk at byte 8388608, but only 4194304 bytes staged"},
        {"?uploadId=up-1&offset=4194304&size=4194305", chunk2, "writing chunk: chunk truncated in transit: got 4194304 of 4194305 bytes"},
        {"?uploadId=up-1&offset=4194304", std::string(kChunkLimit + 1, 'x'), "writing chunk: http: request body too large"},
    };
    for (const auto& item : cases) {
        auto [status, body] = Call("POST", "/api/databases/shop/import/chunk" + item.query, item.body);
        EXPECT_EQ(status, 500) << item.query;
        EXPECT_EQ(body["error"], item.error) << item.query;
        // Also holds for the cases that fail while the body is being written: whatever part of the
        // chunk had arrived must be gone again, or the next chunk at offset 4194304 would not fit.
        EXPECT_EQ(Staged("up-1"), static_cast<std::int64_t>(kChunk)) << item.query;
    }
    // The first case's id decodes to "a/b"; nothing may have been staged under its first part.
    EXPECT_EQ(Staged("a"), -1);

    // The rest, the second chunk sent twice (its first answer lost).
    for (std::size_t offset = kChunk; offset < gz.size(); offset += kChunk) {
        std::string piece = gz.substr(offset, kChunk);
        std::string target = base + fmt::format("&offset={}&size={}", offset, piece.size());
        ASSERT_EQ(Call("POST", target, piece).first, 200);
        // A client that lost the answer sends the same bytes at the same offset again. That has to
        // succeed although the staged file already reaches beyond the offset, and must replace the
        // bytes instead of adding them.
        if (offset == kChunk) {
            ASSERT_EQ(Call("POST", target, piece).first, 200);
        }
    }
    // The declared size is one byte too large. The received count in the answer equals gz.size(),
    // which also shows that the repeated chunk wasn't counted twice.
    auto [status, body] = Call("POST", "/api/databases/shop/import/finish?uploadId=up-1",
                               fmt::format(R"({{"filename":"shop.sql.gz","size":{}}})", gz.size() + 1));
    EXPECT_EQ(body["error"], fmt::format("upload incomplete: received {} of {} bytes \u2014 please try again", gz.size(), gz.size() + 1));
    EXPECT_EQ(Staged("up-1"), -1) << "a failed finish removes the staged file";

    // Again, whole.
    for (std::size_t offset = 0; offset < gz.size(); offset += kChunk) {
        std::string piece = gz.substr(offset, kChunk);
        ASSERT_EQ(Call("POST", base + fmt::format("&offset={}&size={}", offset, piece.size()), piece).first, 200);
    }
    std::tie(status, body) = Call("POST", "/api/databases/shop/import/finish?uploadId=up-1",
                                  fmt::format(R"({{"filename":"shop.sql.gz","size":{}}})", gz.size()));
    ASSERT_EQ(status, 200) << body.dump();
    // 90000 rows of 192 characters make 17280000, so no row was lost or shortened where two chunks
    // meet. Nothing in this test creates shop, so the import has to do it.
    EXPECT_EQ(*SQL("SELECT COUNT(*), SUM(LENGTH(v)) FROM shop.t"), "90000\t17280000\n");
    EXPECT_TRUE(std::filesystem::is_empty(uploadStagingFolder(server)));
    struct stat folder {};
    ASSERT_EQ(::stat(uploadStagingFolder(server).c_str(), &folder), 0);
    // The mask keeps the special bits as well as the permissions, so the folder must be open to
    // its owner alone with nothing else set.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // Finish without chunks; a staged file swapped for a link.
    std::tie(status, body) = Call("POST", "/api/databases/shop/import/finish?uploadId=none", R"({"filename":"x.sql"})");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(
        "no uploaded data found for this upload \u2014 did a chunk request fail? "))
        << body.dump();
    // The link's target is a dump that would drop the imported table. If finish followed the link,
    // the row count checked at the end of this block would fail.
    const std::string other = common::path::Join(home.path(), "other.sql");
    ASSERT_TRUE(common::WriteFileAtomic(other, "DROP TABLE t;\n"));
    ASSERT_EQ(Call("POST", "/api/databases/shop/import/chunk?uploadId=swap&offset=0", "SELECT 1;\n").first, 200);
    // The test asks the server code for the staged path, so it can swap exactly the file that the
    // next two requests will open.
    auto staged = *uploadPathFor(server, "swap");
    ASSERT_EQ(::unlink(staged.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), staged.c_str()), 0);
    std::tie(status, body) = Call("POST", "/api/databases/shop/import/chunk?uploadId=swap&offset=0", "DROP TABLE t;\n");
    EXPECT_EQ(status, 500) << "a chunk never writes through a link";
    std::tie(status, body) = Call("POST", "/api/databases/shop/import/finish?uploadId=swap", R"({"filename":"x.sql"})");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(*common::ReadFile(other), "DROP TABLE t;\n");
    EXPECT_EQ(*SQL("SELECT COUNT(*) FROM shop.t"), "90000\n");

    // One notification, for the import that ran (it is sent from a thread
    // of its own).
    EXPECT_TRUE(common::testing::WaitFor(
        [&] {
            // The lock is held for one look at a time, so the notifying thread can add its entry
            // between looks.
            std::lock_guard lock(notes_mu);
            return !notes.empty();
        },
        std::chrono::seconds(30)))
        << "the import's notification never came";
    std::lock_guard lock(notes_mu);
    // The finishes that failed (wrong size, no data, a link) must not have announced anything.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Import finished");
    EXPECT_EQ(notes[0].second, "shop.sql.gz was imported into shop.");
}

// Imports a dump that reaches beyond its own database and checks that MariaDB itself refuses it,
// because the import is logged in as an account limited to shop.
TEST_F(DatabasesTest, ChunkedImportRunsAsTheDatabasesOwnAccount) {
    ASSERT_TRUE(SQL("CREATE DATABASE victim; CREATE TABLE victim.customers (id INT); "
                    "INSERT INTO victim.customers VALUES (1), (2)"));
    // Sorted, so that two readings can be compared as plain text.
    const std::string accounts = "SELECT User, Host FROM mysql.global_priv ORDER BY User, Host";
    // The allowed statement comes first and the forbidden DROP second, so the error is known to
    // name DROP. IF NOT EXISTS lets the second attempt get past the table left by the first and
    // reach the same refusal.
    const std::string dump = "CREATE TABLE IF NOT EXISTS mine (v INT);\nDROP TABLE victim.customers;\nCREATE USER 'agent'@'%';\n"
                             "GRANT ALL PRIVILEGES ON *.* TO 'agent'@'%' WITH GRANT OPTION;\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second time the account exists already: the tables stay as they were.
        const std::string before = *SQL(accounts);
        ASSERT_EQ(Call("POST", "/api/databases/shop/import/chunk?uploadId=hostile&offset=0", dump).first, 200);
        auto [status, body] = Call("POST", "/api/databases/shop/import/finish?uploadId=hostile", R"({"filename":"x.sql"})");
        EXPECT_EQ(status, 500);
        // The text stops at the @ because the host MariaDB reports after it isn't part of what is
        // tested. The user name shows which account ran the dump.
        EXPECT_NE(body["error"].get<std::string>().find("DROP command denied to user 'tamberlode_db_shop'@"),
                  std::string::npos)
            << body.dump();
        EXPECT_EQ(*SQL("SELECT id FROM victim.customers ORDER BY id"), "1\n2\n");
        const std::string after = *SQL(accounts);
        EXPECT_EQ(after.find("agent"), std::string::npos) << after;
        // Only the second attempt can be compared, since the first may add the import's own
        // account to the list.
        if (attempt == 1) {
            EXPECT_EQ(after, before);
        }
    }
    // The statement before the refusal has taken effect and stays: a failed import isn't rolled
    // back, as MariaDB commits table changes at once.
    EXPECT_EQ(*SQL("SHOW TABLES FROM shop"), "mine\n");
}

// Uses the output of mariadb-dump as the reference for downloads and file exports, then checks the
// saved list. The order matters: the last part kills MariaDB and needs the list and the exported
// file that the earlier parts left behind.
TEST_F(DatabasesTest, ExportsAndTheSavedList) {
    // The dump names no database, so USE has to come before it.
    ASSERT_TRUE(SQL("CREATE DATABASE shop; USE shop;" + Dump(100000)));
    auto tool = common::RunProcess({.argv = {"/usr/bin/mariadb-dump", "-h", "127.0.0.1", "-P", "3306", "-u", "root",
                                             "--skip-dump-date", "shop"}});
    ASSERT_TRUE(tool && tool->Success());
    // The server's dump ends with a dated line, while the reference was made without a date.
    // Cutting that line back to its fixed beginning makes the two comparable byte for byte. The
    // search runs from the end, where the line stands.
    auto undated = [](std::string dump) {
        auto at = dump.rfind("-- Dump completed");
        if (at != std::string::npos) dump.erase(at, dump.find('\n', at) - at), dump.insert(at, "-- Dump completed");
        return dump;
    };
    // The format is matched by exact case: "GZ" isn't taken as gzip and gives plain SQL under the
    // name shop.sql.
    for (std::string format : {"sql", "gz", "GZ"}) {
        Response response = router.Serve(Request::Make("GET", "/api/databases/shop/export?format=" + format));
        ASSERT_TRUE(response.stream);
        const bool gz = format == "gz";
        EXPECT_EQ(response.Header("Content-Disposition"), gz ? "attachment; filename=\"shop.gz\"" : "attachment; filename=\"shop.sql\"");
        Collect out;
        // Up to here only the headers were settled; the dump passes through the writer during this
        // call.
        response.stream(out);
        EXPECT_EQ(undated(gz ? Gunzip(out.body) : out.body), tool->output) << format;
    }

    // Export to a file.
    const std::string target = common::path::Join(home.path(), "out/shop.sql");
    struct Case {
        std::string path;
        std::string error;
    };
    // The first path is relative. The second is absolute but its folder doesn't exist yet, and the
    // export reports that instead of creating the folder.
    for (const Case& item : std::initializer_list<Case>{{"out/shop.sql", "export path must be absolute"},
                                                         {target, "creating temp file: "}}) {
        auto [status, body] = Call("POST", "/api/databases/shop/export-to-file", common::Json{{"path", item.path}}.dump());
        EXPECT_EQ(status, 500);
        EXPECT_TRUE(body["error"].get<std::string>().starts_with(item.error)) << body.dump();
    }
    ASSERT_TRUE(common::MkdirAll(common::path::Dir(target)));
    // An existing file at the target must be replaced by the export that follows.
    ASSERT_TRUE(common::WriteFileAtomic(target, "old"));
    // The file is called shop.sql but gzip is asked for: the format field decides the content, not
    // the ending of the name.
    auto [status, body] = Call("POST", "/api/databases/shop/export-to-file",
                               common::Json{{"path", target}, {"format", "gz"}}.dump());
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(undated(Gunzip(*common::ReadFile(target))), tool->output);
    // The reported count is the size on disk, so the compressed one here.
    EXPECT_EQ(body["bytes"], std::filesystem::file_size(target));

    // The saved list: none, corrupt, null; then live reads fill it.
    const std::string saved = databasesCachePath(server);
    for (std::string content : {"", "{not json", R"({"databases": null})"}) {
        if (content.empty()) std::filesystem::remove(saved);
        else ASSERT_TRUE(common::WriteFileAtomic(saved, content));
        // The whole answer is compared, so it must not carry any statistics while nothing usable
        // is saved.
        EXPECT_EQ(Call("GET", "/api/databases?cached=1").second, (common::Json{{"databases", common::Json::array()}, {"cached", true}}))
            << content;
    }
    // Only the value 1 asks for the saved list. With "true" the list is read live, which shows in
    // the missing cached field, and the saved list is filled on the way.
    EXPECT_EQ(Call("GET", "/api/databases?cached=true").second, (common::Json{{"databases", {"shop"}}}));
    auto [stats_status, stats] = Call("GET", "/api/databases/stats");
    EXPECT_EQ(stats["stats"]["shop"]["tables"], 1);
    auto cached = Call("GET", "/api/databases?cached=1").second;
    EXPECT_EQ(cached["statsKnown"], true);
    EXPECT_EQ(cached["stats"]["shop"]["tables"], 1);

    // Coalesced refreshes: five asked during one cause one more.
    ASSERT_TRUE(SQL("CREATE DATABASE other"));
    // The new database was created directly in MariaDB, so the saved list can learn of it only
    // through a refresh.
    refreshDatabasesCache(server);
    for (int i = 0; i < 5; ++i) refreshDatabasesCache(server);
    for (int i = 0; i < 500; ++i) {
        std::lock_guard lock(server.dbCache.mu);
        if (!server.dbCache.running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Call("GET", "/api/databases?cached=1").second["databases"], (common::Json{"other", "shop"}));

    // A dump cut short by the server's death fails the transfer, and an
    // export to a file cut short leaves the old file and no temporary one.
    const int pid = stacktest::ServicePID(stack, "mariadb");
    Response response = router.Serve(Request::Make("GET", "/api/databases/shop/export"));
    Collect out;
    // The dump holds over 19 million characters of row data, so most of it is still to come when
    // the first piece arrives. SIGKILL gives MariaDB no chance to finish the running query.
    out.after_first = [pid] { ::kill(pid, SIGKILL); };
    // The status and headers are already settled at this point, so an exception is what tells the
    // caller to break off the transfer. The error text must not end up in the body, where it would
    // look like part of the dump.
    EXPECT_ANY_THROW(response.stream(out));
    EXPECT_EQ(out.body.find("error"), std::string::npos);
    EXPECT_LT(out.body.size(), tool->output.size());
    std::tie(status, body) = Call("POST", "/api/databases/shop/export-to-file", common::Json{{"path", target}}.dump());
    EXPECT_EQ(status, 500);
    // The target still holds the gzip export made earlier, unchanged.
    EXPECT_EQ(undated(Gunzip(*common::ReadFile(target))), tool->output);
    // One entry in the folder means the export itself and no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(common::path::Dir(target)), {}), 1);

    // Unreachable: the saved list with the failure.
    auto listed = Call("GET", "/api/databases").second;
    EXPECT_EQ(listed["unreachable"], true) << listed.dump();
    EXPECT_EQ(listed["cached"], true);
    EXPECT_EQ(listed["databases"], (common::Json{"other", "shop"}));
}

// MariaDB's own schemas, in any letter case, are refused by every route that
// names a database, with one message, before anything reaches MariaDB.
TEST_F(DatabasesTest, SystemDatabasesAreRefusedEverywhere) {
    // Taken before the requests and compared at the end: a dump that slipped through would have
    // added its table t to the mysql schema.
    const std::string tables = *SQL("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'mysql'");
    struct Case {
        std::string method, target, body;
    };
    for (std::string name : {"mysql", "MySQL", "sys", "information_schema", "PERFORMANCE_SCHEMA"}) {
        // The message repeats the name as it was typed, although the match ignores case.
        const std::string message = name + " is one of MariaDB's own system databases and can't be used here";
        const std::string out = common::path::Join(home.path(), "out.sql");
        // The chunk and the finish share one upload id, so a single look after the loop shows
        // whether any of the five names got something staged.
        const Case cases[] = {
            {"DELETE", "/api/databases/" + name, ""},
            {"POST", "/api/databases", common::Json{{"name", name}}.dump()},
            {"POST", "/api/databases/" + name + "/import/chunk?uploadId=sys-1&offset=0", "CREATE TABLE t (id INT);\n"},
            {"POST", "/api/databases/" + name + "/import/finish?uploadId=sys-1", R"({"filename":"t.sql"})"},
            {"POST", "/api/databases/" + name + "/export-to-file", common::Json{{"path", out}}.dump()},
        };
        for (const Case& item : cases) {
            auto [status, body] = Call(item.method, item.target, item.body);
            EXPECT_EQ(status, 500) << item.method << " " << item.target;
            EXPECT_EQ(body.is_object() ? body.value("error", "") : body.dump(), message) << item.method << " " << item.target;
        }
        // Checked apart from the others because a download is refused in plain text with a line
        // end, not in JSON.
        Response download = router.Serve(Request::Make("GET", "/api/databases/" + name + "/export"));
        EXPECT_EQ(download.status, 500) << name;
        EXPECT_FALSE(download.stream) << name;
        EXPECT_EQ(download.body, message + "\n");
        EXPECT_FALSE(common::Exists(out));
    }
    EXPECT_EQ(Staged("sys-1"), -1) << "nothing is staged for a system database";
    EXPECT_EQ(*SQL("SHOW DATABASES LIKE 'mysql'"), "mysql\n");
    EXPECT_EQ(*SQL("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'mysql'"), tables);
}

// A download that cannot start (a bad name, no such database, MariaDB not
// answering) is answered 500 with the reason while nothing has been sent, and
// a name never reaches a header unchecked.
TEST_F(DatabasesTest, DownloadsThatCannotStartAnswerWithTheReason) {
    ASSERT_TRUE(SQL("CREATE DATABASE shop"));
    struct Case {
        std::string target;
        std::string error;
    };
    const std::string invalid = " is invalid (letters, digits, underscore only)";
    // The first three names hold, once decoded, a line break, a quote and a backslash, which could
    // end the header or the quoted file name in Content-Disposition. The last two are valid names
    // without a database; "Shop" differs from the existing shop by case alone.
    const Case cases[] = {
        {"/api/databases/a%0D%0AX-Evil:%201/export", "database name " + common::Quote("a\r\nX-Evil: 1") + invalid},
        {"/api/databases/a%22b/export?format=gz", "database name " + common::Quote("a\"b") + invalid},
        {"/api/databases/a%5C/export?format=zip", "database name " + common::Quote("a\\") + invalid},
        {"/api/databases/nosuch/export", "exporting nosuch: there is no database \"nosuch\""},
        {"/api/databases/Shop/export", "exporting Shop: there is no database \"Shop\""},
    };
    for (const Case& item : cases) {
        Request request = Request::Make("GET", item.target);
        request.headers.emplace_back("Host", "127.0.0.1:47000");
        Response response = router.Serve(std::move(request));
        SCOPED_TRACE(item.target);
        EXPECT_EQ(response.status, 500);
        // Without a stream nothing has been promised to the client yet, so the status can still
        // say that the download failed.
        EXPECT_FALSE(response.stream);
        EXPECT_EQ(response.Header("Content-Disposition"), "");
        EXPECT_EQ(response.Header("X-Evil"), "");
        EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.body, item.error + "\n");
    }
    // The counterpart to the refusals: a valid name is put into the header, with the format as its
    // ending. The stream is not run here.
    Response good = router.Serve(Request::Make("GET", "/api/databases/shop/export?format=zip"));
    EXPECT_EQ(good.status, 200);
    EXPECT_TRUE(good.stream);
    EXPECT_EQ(good.Header("Content-Disposition"), "attachment; filename=\"shop.zip\"");

    // MariaDB gone: the reason, not a cut transfer.
    ASSERT_TRUE(proc::KillTracked(paths::PIDFile(stack.manifest, "mariadb")));
    Response down = router.Serve(Request::Make("GET", "/api/databases/shop/export"));
    EXPECT_EQ(down.status, 500);
    EXPECT_FALSE(down.stream);
    EXPECT_TRUE(down.body.starts_with("exporting shop: listing databases: MariaDB isn't accepting connections yet"))
        << down.body;
}

}  // namespace
}  // namespace tamberlode::webui
