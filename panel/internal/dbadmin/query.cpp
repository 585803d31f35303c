// Read-only queries: a lexical check, an account that can only read, a
// read-only transaction, and limits on time, rows and cell size. The result is
// streamed from the server (mysql_use_result), so only the rows kept are ever
// held in memory.
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "dbadmin/dbadmin.hpp"
#include "dbadmin/internal.hpp"
#include "proc/locations.hpp"

namespace tamberlode::dbadmin {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSingleStatement =
    "only a single SELECT, SHOW, DESCRIBE, EXPLAIN or WITH statement can be run";
// CheckReadOnlySQL compares these with the statement's whole first word after folding it to upper
// case, so "select" passes while "SELECTED" does not.
constexpr std::string_view kAllowedKeywords[] = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH"};
constexpr std::string_view kAccountHosts[] = {"127.0.0.1", "localhost"};

// How long after the server's own limit a statement still running is killed
// from a second connection.
constexpr auto kKillGrace = 2s;
constexpr auto kConnectTimeout = 5s;

// Guards g_prepared_ports, and is held while an account is being set up, so queries that arrive
// together wait for one setup instead of each running their own.
std::mutex g_account_mutex;
// Ports whose account was set up by this process. A port is added only after its setup succeeded,
// so a failed one is tried again by the next query. Nothing here takes a port out.
std::set<int> g_prepared_ports;

// Valid UTF-8, with plain ASCII (most cells) checked eight bytes at a time.
bool IsValidUTF8Quick(std::string_view text) {
    // The mask tests the top bit of eight bytes at once, and memcpy reads them without needing an
    // aligned address. A cell of 20 bytes takes two such words, then four single bytes. Everything
    // before i is ASCII when a high byte turns up, so i is a character boundary and the full check
    // can start there.
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return common::IsValidUTF8(text.substr(i));
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return common::IsValidUTF8(text.substr(i));
    }
    return true;
}

// The parameter is unsigned because 0x85 and 0xA0, the Latin-1 next-line and no-break space, would
// be negative in a signed char and match nothing.
bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}

// ASCII letters and the letters of Latin-1.
bool IsLetter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin-1
    // letters. A word with one of these non-ASCII letters matches no allowed keyword, as Upper
    // changes ASCII only.
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Has to run before the first Connection: mysql_init would otherwise initialise the library
// itself, which is not thread-safe when several queries start at once. The once_flag lets later
// calls pass straight through.
void InitialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// One Connector/C connection, closed with this value.
class Connection {
public:
    // mysql_init gives null when memory runs out. Open, Number and Message cope with that, but Run
    // has no check of its own, so call it only after Open has succeeded.
    Connection() : handle_(mysql_init(nullptr)) {}
    ~Connection() {
        if (handle_) mysql_close(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    MYSQL* Handle() const { return handle_; }
    unsigned Number() const { return handle_ ? mysql_errno(handle_) : CR_OUT_OF_MEMORY; }
    std::string Message() const { return handle_ ? mysql_error(handle_) : "out of memory"; }

    // TCP to 127.0.0.1:port as the read-only account, without a password.
    bool Open(int port, std::string_view database, std::chrono::seconds read_timeout, const std::string& init_command) {
        if (!handle_) return false;
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        unsigned connect_timeout = static_cast<unsigned>(kConnectTimeout.count());
        unsigned read_seconds = static_cast<unsigned>(read_timeout.count());
        // Options count only when set before mysql_real_connect. The read timeout applies to each
        // wait for the server's data, not to the query as a whole.
        mysql_optionsv(handle_, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_optionsv(handle_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
        mysql_optionsv(handle_, MYSQL_OPT_READ_TIMEOUT, &read_seconds);
        // Every text arrives as UTF-8, four-byte characters included.
        mysql_optionsv(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // The library sends this statement as part of connecting, so the session's limits are in
        // force before Open returns and no caller can run a query ahead of them.
        if (!init_command.empty()) mysql_optionsv(handle_, MYSQL_INIT_COMMAND, init_command.c_str());
        const std::string user(kReadOnlyUser);
        const std::string schema(database);
        // An empty database becomes null, which connects without a default database. The last
        // argument, no client flags, leaves multi-statement support off, so the server takes one
        // statement per Run.
        return mysql_real_connect(handle_, "127.0.0.1", user.c_str(), "", schema.empty() ? nullptr : schema.c_str(),
                                  static_cast<unsigned>(port), nullptr, 0) != nullptr;
    }

    bool Run(std::string_view statement) {
        return mysql_real_query(handle_, statement.data(), static_cast<unsigned long>(statement.size())) == 0;
    }

private:
    MYSQL* handle_;
};

// Stops the statement of one connection with KILL QUERY from a second one:
// at the time limit plus a grace (when the server's own limit did not end it),
// on a stop request, or when asked to. Waits for nothing once the query is done.
class Watchdog {
public:
    // A stop requested before this point makes on_stop_ call Fire during construction. The thread
    // starts afterwards, finds reason_ already set and sends the kill without waiting for the
    // deadline.
    Watchdog(int port, unsigned long thread_id, std::chrono::steady_clock::time_point deadline, std::stop_token stop)
        : port_(port), thread_id_(thread_id), deadline_(deadline),
          on_stop_(stop, [this] { Fire(Reason::Canceled); }),
          thread_([this] { Watch(); }) {}
    // The join means no kill can be sent once this returns. The watched connection must outlive
    // the watchdog, so that its thread id cannot have passed to another connection when KILL QUERY
    // names it. If a kill is under way, this waits for it.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    enum class Reason { None, TimeLimit, Canceled, Requested };

    // Kills the running statement now (and waits until the kill was sent).
    void KillNow() {
        Fire(Reason::Requested);
        std::unique_lock lock(mutex_);
        // killed_ is set even when the second connection could not be opened, so this wait ends
        // whether or not the kill reached the server.
        changed_.wait(lock, [this] { return killed_ || done_; });
    }
    Reason Fired() {
        std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    void Fire(Reason reason) {
        {
            std::lock_guard lock(mutex_);
            // The first reason stays: a stop request that comes after the time limit fired still
            // reads as TimeLimit, and the error follows from that.
            if (reason_ == Reason::None) reason_ = reason;
        }
        changed_.notify_all();
    }

    void Watch() {
        std::unique_lock lock(mutex_);
        // wait_until gives false only when the deadline passed with neither done_ nor a reason
        // set, which is the time limit. When the query finished first, done_ makes the thread
        // leave without connecting.
        if (!changed_.wait_until(lock, deadline_, [this] { return done_ || reason_ != Reason::None; })) {
            reason_ = Reason::TimeLimit;
        }
        if (done_) return;
        // The lock is released while connecting, which may take seconds, so Fired, Fire and the
        // destructor's first step are not held up by the network.
        lock.unlock();
        Connection killer;
        if (killer.Open(port_, "", 5s, "")) (void)killer.Run(fmt::format("KILL QUERY {}", thread_id_));
        lock.lock();
        killed_ = true;
        changed_.notify_all();
    }

    int port_;
    unsigned long thread_id_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Reason reason_ = Reason::None;
    bool done_ = false;
    bool killed_ = false;
    // on_stop_ and thread_ are declared last because both may use the other members as soon as
    // they are built. In reverse order of destruction they also go first, while the mutex and
    // condition variable still exist.
    std::stop_callback<std::function<void()>> on_stop_;
    std::thread thread_;
};

}  // namespace

namespace internal {

std::string cellText(std::string_view bytes, size_t cell_limit) {
    if (common::IsValidUTF8(bytes)) {
        if (bytes.size() <= cell_limit) return std::string(bytes);
        // Cut before the character that would cross the limit.
        size_t cut = cell_limit;
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("{}… ({} more bytes)", bytes.substr(0, cut), bytes.size() - cut);
    }
    // Binary values are cut at this size whatever cell_limit says. Each byte gives two digits,
    // high half first: A7 becomes "a7", and a 16-byte value shows as "0x" and 32 digits.
    constexpr size_t kShown = 64;
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (unsigned char c : bytes.substr(0, kShown)) {
        text.push_back(kDigits[c >> 4]);
        text.push_back(kDigits[c & 15]);
    }
    if (bytes.size() > kShown) text += fmt::format("… ({} bytes, binary)", bytes.size());
    return text;
}

Error queryError(unsigned number, std::string_view message, bool stopped_for_time) {
    switch (number) {
        case ER_DBACCESS_DENIED_ERROR:
        case ER_ACCESS_DENIED_ERROR:
        case ER_TABLEACCESS_DENIED_ERROR:
        case ER_COLUMNACCESS_DENIED_ERROR:
        case ER_SPECIFIC_ACCESS_DENIED_ERROR:
            return common::Errorf("refused: queries run with read-only access ({})", message);
        case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:
            return common::Errorf("refused: queries run in a read-only transaction ({})", message);
        case ER_STATEMENT_TIMEOUT:
            return common::Errorf("the query took too long and was stopped ({})", message);
        // KILL QUERY shows up as this error whoever sent it. Unless our own time limit was the
        // cause, it falls through to the numbered form at the end.
        case ER_QUERY_INTERRUPTED:
            if (stopped_for_time) return common::Errorf("the query took too long and was stopped ({})", message);
            break;
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
            // After our own time limit a lost connection is the limit's doing.
            if (stopped_for_time) return Error(std::string(message));
            // The second argument ties the error to ErrNotAccepting, so callers can recognise a
            // server that is not reachable without reading the text.
            return Error(fmt::format("{}: {}", ErrNotAccepting.text, message), &ErrNotAccepting);
        default:
            break;
    }
    // CR_MIN_ERROR is 2000, where the client library's own numbers begin. A syntax error, 1064,
    // becomes "MariaDB error 1064: …", while a number from 2000 up gives the message alone.
    if (number > 0 && number < CR_MIN_ERROR) return common::Errorf("MariaDB error {}: {}", number, message);
    return Error(std::string(message));
}

}  // namespace internal

using namespace internal;

RowTable::RowTable(std::initializer_list<std::vector<std::optional<std::string>>> rows) {
    for (const auto& row : rows) {
        for (const auto& cell : row) Add(cell ? Cell(*cell) : std::nullopt);
        EndRow();
    }
}

namespace {

size_t LengthSize(size_t value) {
    size_t bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 is 2 *
// 128 + 44, so it is stored as AC 02. LengthSize must count the same bytes, since Add reserves
// room by it.
void AppendLength(std::string& block, size_t value) {
    while (value >= 0x80) {
        block.push_back(static_cast<char>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    block.push_back(static_cast<char>(value));
}

}  // namespace

// Appends one cell to the open row as a length header and its text. The header is 0 for NULL and
// otherwise the size plus one, so an empty string (1) stays distinct from NULL and "abc" has 4.
// The bytes are copied, so the caller's buffer may change afterwards.
void RowTable::Add(Cell cell) {
    const size_t text = cell ? cell->size() : 0;
    const size_t header = cell ? text + 1 : 0;
    const size_t encoded = LengthSize(header) + text;
    const size_t row_bytes = blocks_.empty() ? 0 : blocks_.back().size() - open_offset_;
    // Checked before anything is written, so the table is unchanged when this throws.
    if (text >= kRowLimit || row_bytes + encoded >= kRowLimit) throw std::length_error("a result row of 2 GiB or more");
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < encoded) {
        // A fresh block, with the row's cells so far moved along: a row
        // always lies in one block. Blocks grow from kFirstBlock to kBlock,
        // so a small result stays small.
        std::string block;
        const size_t grown =
            blocks_.empty() ? kFirstBlock : std::clamp(2 * blocks_.back().capacity(), kFirstBlock, kBlock);
        block.reserve(std::max(grown, row_bytes + encoded));
        if (!blocks_.empty()) block.append(blocks_.back(), open_offset_, row_bytes);
        // With open_offset_ at 0 no finished row lies in the old block, so it can be replaced.
        // Otherwise it is cut back to its finished rows and a new one added. That cut matters:
        // RowAt takes a block's size as the end of its last row.
        if (!blocks_.empty() && open_offset_ == 0) {
            blocks_.back() = std::move(block);  // the old block held only this row
        } else {
            if (!blocks_.empty()) blocks_.back().resize(open_offset_);
            blocks_.push_back(std::move(block));
        }
        open_offset_ = 0;
    }
    AppendLength(blocks_.back(), header);
    if (cell) blocks_.back().append(*cell);
    ++open_cells_;
}

// Closes the open row. The first row fixes the width for the whole table. A later row of another
// width is removed again before the throw, so the table holds complete rows only.
void RowTable::EndRow() {
    if (rows_ == 0) {
        width_ = open_cells_;
    } else if (open_cells_ != width_) {
        if (!blocks_.empty()) blocks_.back().resize(open_offset_);
        open_cells_ = 0;
        throw std::invalid_argument("result rows of different widths");
    }
    // A row without cells has never gone through Add, so there may be no block yet for its mark to
    // point into.
    if (blocks_.empty()) blocks_.emplace_back();
    // A mark packs the block number into the high 32 bits and the row's offset into the low ones:
    // block 3, offset 500 is 3 << 32 | 500. It is taken at the row's end because Add may have
    // moved the row to another block until then.
    if (rows_ % kMarkEvery == 0) marks_.push_back(uint64_t{blocks_.size() - 1} << 32 | open_offset_);
    ++rows_;
    open_offset_ = blocks_.back().size();
    open_cells_ = 0;
}

// Decodes the cell at the place and moves the place past it. AC 02 reads as 44 | 2 << 7 = 300, a
// text of 299 bytes. The view points into the block, so it is good only while the table keeps
// those bytes. Nothing checks for the end of a row: callers count the columns.
RowTable::Cell RowTable::ReadCell(Place& at) const {
    const std::string& block = blocks_[at.block];
    size_t header = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(block[at.offset++]);
        header |= size_t{byte & 0x7fu} << shift;
        if (byte < 0x80) break;
    }
    if (header == 0) return std::nullopt;
    std::string_view text(block.data() + at.offset, header - 1);
    at.offset += header - 1;
    return text;
}

// After a block's last row the place stands at that block's end, while the next row begins at
// offset 0 of the next block. In the last block it stays put, as there is nothing to move to.
RowTable::Place RowTable::RowAt(Place at) const {
    if (at.block + 1 < blocks_.size() && at.offset == blocks_[at.block].size()) return {at.block + 1, 0};
    return at;
}

// Rows carry no length of their own, so skipping one decodes each cell's header and steps over the
// text.
void RowTable::SkipRow(Place& at) const {
    at = RowAt(at);
    for (size_t column = 0; column < width_; ++column) (void)ReadCell(at);
}

RowTable::Iterator& RowTable::Iterator::operator++() {
    table_->SkipRow(at_);
    ++index_;
    return *this;
}

// Starts at the nearest mark at or before the row and skips the rest, fewer than kMarkEvery rows.
// The row must exist, as the index is not checked. For a full pass the iterator is cheaper, moving
// on one row at a time.
RowTable::Row RowTable::operator[](size_t row) const {
    const uint64_t mark = marks_[row / kMarkEvery];
    Place at{static_cast<size_t>(mark >> 32), static_cast<size_t>(mark & 0xffffffff)};
    for (size_t skipped = 0; skipped < row % kMarkEvery; ++skipped) SkipRow(at);
    return Row(this, RowAt(at));
}

// Each call walks from the row's first cell, so reading a wide row by index costs more with every
// column. A range-for over the row avoids that.
RowTable::Cell RowTable::Row::operator[](size_t column) const {
    Place at = start_;
    for (size_t skipped = 0; skipped < column; ++skipped) (void)table_->ReadCell(at);
    return table_->ReadCell(at);
}

// Keeps NULL (null) apart from an empty string (""). "truncated" appears only when rows were left
// out, so readers must take its absence as false.
common::Json ToJson(const QueryResult& result) {
    common::Json rows = common::Json::array();
    for (const auto& row : result.Rows) {
        common::Json cells = common::Json::array();
        for (const auto& cell : row) cells.push_back(cell ? common::Json(std::string(*cell)) : common::Json(nullptr));
        rows.push_back(std::move(cells));
    }
    common::Json json{{"columns", result.Columns}, {"rows", std::move(rows)}};
    if (result.Truncated) json["truncated"] = true;
    return json;
}

// Walks the text once, stepping over quotes and comments, to collect the first word and to see
// whether code follows a semicolon. Later words are not judged: a write further on is left to the
// account's rights and the read-only transaction. Text with no word, such as a lone comment, is
// refused by the keyword test.
Status CheckReadOnlySQL(std::string_view statement) {
    const std::string_view text = common::TrimSpace(statement);
    if (text.empty()) return Fail(Error("the query is empty"));
    const auto single = [] { return Fail(Error(std::string(kSingleStatement))); };

    std::string word;
    bool word_finished = false;
    bool semicolon = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'' || c == '"' || c == '`') {
            size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                // A backslash takes the next byte with it, except inside back-quotes, where it is
                // an ordinary character. If it is the last byte, j passes n and the quote counts
                // as unterminated.
                if (c != '`' && text[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (static_cast<unsigned char>(text[j]) == c) {
                    // A doubled quote stays inside: in 'it''s' the two middle quotes are skipped
                    // together and the string ends at the last one.
                    if (j + 1 < n && static_cast<unsigned char>(text[j + 1]) == c) {
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                ++j;
            }
            if (!closed) return Fail(Error("the query has an unterminated quote"));
            if (semicolon) return single();
            word_finished = true;
            i = j + 1;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            // The server runs what such a comment holds, so skipping it as a comment would hide
            // code from this check.
            if ((i + 2 < n && text[i + 2] == '!') || (i + 3 < n && text[i + 2] == 'M' && text[i + 3] == '!')) {
                return Fail(Error("executable comments (/*! … */) aren't allowed"));
            }
            size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return Fail(Error("the query has an unterminated comment"));
            i = end + 2;
            continue;
        }
        // "--" starts a comment, as the server reads it, when a blank or
        // control character (or the end) follows.
        if (c == '#' || (c == '-' && i + 1 < n && text[i + 1] == '-' &&
                         (i + 2 == n || static_cast<unsigned char>(text[i + 2]) <= ' ' ||
                          static_cast<unsigned char>(text[i + 2]) == 0x7f))) {
            size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? n : end + 1;
            continue;
        }
        // Only blanks, comments and further semicolons may follow: "SELECT 1; -- done" passes,
        // "SELECT 1; SELECT 2" is refused at the second S.
        if (c == ';') {
            semicolon = true;
        } else if (IsSpace(c)) {
            if (!word.empty()) word_finished = true;
        } else {
            if (semicolon) return single();
            if (!word_finished) {
                if (IsLetter(c)) {
                    word.push_back(static_cast<char>(c));
                } else if (!(c == '(' && word.empty())) {
                    word_finished = true;
                }
            }
        }
        ++i;
    }
    const std::string keyword = Upper(word);
    if (std::find(std::begin(kAllowedKeywords), std::end(kAllowedKeywords), keyword) == std::end(kAllowedKeywords)) {
        return single();
    }
    return {};
}

Status EnsureReadOnlyUser(std::string_view mariadb_root, int port) {
    std::lock_guard lock(g_account_mutex);
    if (g_prepared_ports.contains(port)) return {};
    const std::string client = TRY(proc::MariaDBClientBinaryPath(mariadb_root));
    std::vector<std::string> statements;
    for (std::string_view host : kAccountHosts) {
        const std::string account = fmt::format("'{}'@'{}'", kReadOnlyUser, host);
        statements.push_back("CREATE USER IF NOT EXISTS " + account);
        // Rights the account already had are taken away before the grant, so an existing account
        // ends up with just the ones listed. These statements go through the command-line client
        // as root.
        statements.push_back("REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + account);
        statements.push_back("GRANT SELECT, SHOW VIEW, SHOW DATABASES ON *.* TO " + account);
    }
    TRY(runClient(client, port, "setting up the read-only database account",
                  {.arguments = {"-e", common::Join(statements, "; ")}}));
    g_prepared_ports.insert(port);
    return {};
}

Result<QueryResult> Query(std::stop_token stop, std::string_view mariadb_root, int port, std::string_view statement,
                          std::string_view database, int row_limit, std::chrono::seconds time_limit, int cell_limit) {
    TRY(CheckReadOnlySQL(statement));
    if (!database.empty()) TRY(validateDBName(database));
    if (row_limit <= 0) row_limit = kDefaultRowLimit;
    if (time_limit <= 0s) time_limit = kDefaultTimeLimit;
    const size_t cell_bytes = static_cast<size_t>(cell_limit <= 0 ? kDefaultCellLimit : cell_limit);
    TRY(EnsureReadOnlyUser(mariadb_root, port));
    // The account setup takes no stop token, so a request made during it is noticed here, before a
    // connection is opened.
    if (stop.stop_requested()) return Fail(Error("the query was canceled"));

    InitialiseLibrary();
    Connection connection;
    const std::string limits =
        fmt::format("SET SESSION max_statement_time={}, sql_select_limit={}", time_limit.count(), int64_t{row_limit} + 1);
    // The read timeout is the last of three limits. For a 10-second limit the server stops the
    // statement at 10 s, the watchdog kills it at 12 s, and a single silent read gives up at 15 s,
    // so a kill normally comes before the connection is dropped.
    if (!connection.Open(port, database, time_limit + 5s, limits)) {
        return Fail(queryError(connection.Number(), connection.Message()));
    }
    // The server stops a statement at the time limit; this one stops what the
    // server's limit does not cover, and honours a stop request.
    Watchdog watchdog(port, mysql_thread_id(connection.Handle()),
                      std::chrono::steady_clock::now() + time_limit + kKillGrace, stop);
    // The reason is asked first because the server reports a stop request and our time limit as
    // the same interruption. A statement ended by the server's own limit has no reason here and is
    // told by its error number.
    auto failure = [&] {
        const auto reason = watchdog.Fired();
        if (reason == Watchdog::Reason::Canceled) return Error("the query was canceled");
        return queryError(connection.Number(), connection.Message(), reason == Watchdog::Reason::TimeLimit);
    };

    if (!connection.Run("START TRANSACTION READ ONLY")) return Fail(failure());
    // The transaction is never committed: rolled back after the row stream
    // is closed, before the connection is.
    struct Rollback {
        Connection& connection;
        ~Rollback() { (void)connection.Run("ROLLBACK"); }
    } rollback{connection};

    if (!connection.Run(statement)) return Fail(failure());
    QueryResult result;
    MYSQL_RES* stream = mysql_use_result(connection.Handle());
    // Null means either failure or a statement that returns no rows. A field count above zero says
    // a result was expected, so only then is it an error.
    if (!stream) {
        if (mysql_field_count(connection.Handle()) != 0) return Fail(failure());
        return result;  // a statement without a result set
    }
    // Freeing the stream reads off whatever rows are left, and the connection takes no new command
    // until that is done. It is declared after rollback so that it goes first, otherwise ROLLBACK
    // would be refused.
    struct StreamCloser {
        MYSQL_RES* stream;
        ~StreamCloser() { mysql_free_result(stream); }
    } closer{stream};

    const unsigned columns = mysql_num_fields(stream);
    const MYSQL_FIELD* fields = mysql_fetch_fields(stream);
    for (unsigned column = 0; column < columns; ++column) {
        result.Columns.emplace_back(fields[column].name, fields[column].name_length);
    }
    while (MYSQL_ROW row = mysql_fetch_row(stream)) {
        if (result.Rows.size() >= static_cast<size_t>(row_limit)) {
            result.Truncated = true;
            break;
        }
        // The cells go straight from the library's row buffer into the
        // table; only a cell that is cut or shown in hex is made apart.
        const unsigned long* lengths = mysql_fetch_lengths(stream);
        for (unsigned column = 0; column < columns; ++column) {
            // A null pointer is SQL NULL, while an empty string has a pointer and length 0.
            // Lengths come from the library because a cell may contain zero bytes.
            if (!row[column]) {
                result.Rows.Add(std::nullopt);
                continue;
            }
            const std::string_view bytes(row[column], lengths[column]);
            if (bytes.size() <= cell_bytes && IsValidUTF8Quick(bytes)) {
                result.Rows.Add(bytes);
            } else {
                result.Rows.Add(cellText(bytes, cell_bytes));
            }
        }
        result.Rows.EndRow();
    }
    if (result.Truncated) {
        // The row limit holds back the server after one more row, unless the
        // statement's own LIMIT overrides it: then stop the server rather
        // than read the rest of the stream when it is closed.
        if (mysql_fetch_row(stream)) watchdog.KillNow();
        return result;
    }
    // mysql_fetch_row gives null at the end of the rows and also when reading fails midway.
    // Without this test a broken stream would pass for a complete, shorter result.
    if (mysql_errno(connection.Handle()) != 0) return Fail(failure());
    return result;
}

}  // namespace tamberlode::dbadmin
