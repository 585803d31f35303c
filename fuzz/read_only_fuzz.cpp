// Fuzzes the read-only query check. The statement is read again here as the
// server reads it (quotes, comments, executable comments, ';' between
// statements) and the check must agree:
//  - a statement with an executable comment, or any part whose first word is
//    a write form (INSERT, UPDATE, DELETE, CREATE, SET, CALL, ...), is never
//    accepted;
//  - an accepted text holds exactly one statement.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dbadmin/dbadmin.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view statement) {
    std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(statement.size()), statement.data());
    std::abort();
}

constexpr std::string_view kWriting[] = {
    "INSERT",  "UPDATE",  "DELETE",   "REPLACE",  "CREATE",  "DROP",     "ALTER",    "TRUNCATE",  "RENAME",
    "GRANT",   "REVOKE",  "SET",      "CALL",     "DO",      "LOAD",     "HANDLER",  "LOCK",      "UNLOCK",
    "FLUSH",   "KILL",    "INSTALL",  "UNINSTALL", "ANALYZE", "OPTIMIZE", "REPAIR",  "CHECK",     "BEGIN",
    "START",   "COMMIT",  "ROLLBACK", "SAVEPOINT", "RELEASE", "XA",      "PREPARE",  "EXECUTE",   "DEALLOCATE",
    "USE",     "CHANGE",  "RESET",    "PURGE",    "SHUTDOWN", "BINLOG",  "CACHE",    "BACKUP",    "VALUES",
    "TABLE",   "SIGNAL",  "RESIGNAL", "GET",      "HELP",    "CHECKSUM", "STOP",     "RESTART"};

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

struct Reading {
    bool executable = false;         // an executable comment in code
    std::vector<std::string> words;  // each statement's first word ("" when it starts otherwise)
    int statements = 0;              // statements with anything in them
};

// Reads text as the server does with the default SQL mode.
Reading Read(std::string_view text) {
    Reading r;
    bool open = false;  // the current statement has something in it
    bool word_done = false;
    std::string word;
    auto finish = [&] {
        if (open) {
            ++r.statements;
            r.words.push_back(word);
        }
        open = false;
        word_done = false;
        word.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string_view rest = text.substr(i);
        if (c == '\'' || c == '"' || c == '`') {
            open = true;
            word_done = true;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\' && c != '`') {
                    ++i;
                } else if (text[i] == c) {
                    if (i + 1 < text.size() && text[i + 1] == c) {
                        ++i;
                    } else {
                        break;
                    }
                }
            }
            continue;
        }
        if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
            r.executable = true;
            i += 2;
            continue;
        }
        if (rest.starts_with("/*")) {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            if (!word.empty()) word_done = true;
            continue;
        }
        if (c == '#' || (rest.starts_with("--") && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' ' ||
                                                     static_cast<unsigned char>(rest[2]) == 0x7f))) {
            const size_t end = text.find('\n', i);
            if (end == std::string_view::npos) break;
            i = end;
            if (!word.empty()) word_done = true;
            continue;
        }
        if (c == ';') {
            finish();
            continue;
        }
        if (IsSpace(static_cast<unsigned char>(c))) {
            if (!word.empty()) word_done = true;
            continue;
        }
        open = true;
        if (word_done) continue;
        if (IsAsciiLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9' && !word.empty())) {
            word.push_back(Upper(c));
        } else if (!(c == '(' && word.empty())) {
            word_done = true;
        }
    }
    finish();
    return r;
}

bool In(const std::string& word, const auto& list) {
    for (std::string_view entry : list)
        if (word == entry) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view statement(reinterpret_cast<const char*>(data), size);
    const bool accepted = static_cast<bool>(tamberlode::dbadmin::CheckReadOnlySQL(statement));
    if (!accepted) return 0;
    const Reading reading = Read(statement);
    if (reading.executable) Fail("accepted an executable comment", statement);
    for (const std::string& word : reading.words)
        if (In(word, kWriting)) Fail("accepted a write", statement);
    if (reading.statements != 1) Fail("accepted other than one statement", statement);
    return 0;
}
