// The statements of an SQL dump that choose, create or drop a database,
// picked out of a stream so that the rest of the dump lands in the database
// the user chose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlode::dbadmin::internal {

// Copies a dump as it streams by, leaving out its top-level USE, CREATE
// DATABASE and DROP DATABASE statements (SCHEMA for DATABASE, any letter
// case), each with its delimiter.
//
// It reads the dump as the command-line client does: quoted text ('…', "…"
// with backslash escapes, `…`; a doubled quote stays inside), comments (--
// and # to the end of the line, where the client finds them: -- before a
// blank or at a statement's start; /* … */, inside which a /* is read as a
// pair, so /*/ ends nothing), executable comments (/*!… */ and
// /*M!… */, whose content after the version, five or six digits, is SQL like
// any other and is read as such; a delimiter inside one ends the statement,
// and the server reads the next one with the comment closed; the client ends
// one at the * of its */, so */* also opens a comment), and DELIMITER
// lines, which change what ends a statement. A USE at the start of a line is
// the client's own command and also ends at the line's end.
//
// Only a statement of that exact form is left out: a USE naming one database,
// a CREATE or DROP DATABASE without parentheses, ended by the delimiter (or
// by the end of the dump). Anything else is copied byte for byte, so that the
// server judges it as the dump's author wrote it. Memory stays small however
// long a statement is: a statement is held back only while its first words
// decide (at most kHeadLimit bytes; longer, it is copied).
//
// Given a definer, it also rewrites the DEFINER clause of every CREATE and
// ALTER statement (of a view, trigger, routine or event; as the dump tool
// writes it, inside executable comments too) to name that account, so what
// the dump defines runs with that account's rights and an account without
// rights over other accounts can create it. Such a statement is held back
// until its object's keyword (VIEW, TRIGGER, PROCEDURE, ...) is read.
class DumpFilter {
public:
    static constexpr size_t kHeadLimit = 64 * 1024;

    // definer: the account as a DEFINER clause names it (`user`@`host`);
    // empty leaves the clauses as they are.
    explicit DumpFilter(std::string definer = {});

    // Appends to out what is kept of the next piece of the dump.
    void Feed(std::string_view data, std::string& out);
    // The end of the dump: appends what was still held back.
    void Finish(std::string& out);
    // Bytes of statements kept so far (blank space, comments between
    // statements and DELIMITER lines are copied but not counted).
    int64_t StatementBytes() const { return statement_bytes_; }

private:
    enum class Mode { Between, Head, Body, DelimiterLine };
    // ServerComment: -- before a control byte in the words being judged, a
    // comment to the server that the client reads as code.
    enum class Lex { Code, Single, Double, Back, LineComment, BlockComment, ServerComment };
    // What the first words of a held-back statement make it. Definer: a
    // CREATE or ALTER whose words before its object may hold a DEFINER clause.
    enum class Kind { Undecided, CreateOrDrop, Use, Database, Definer };

    void Scan(bool final, std::string& out);
    // Reads from text[i] on; gives the bytes read (0: read them again in the
    // mode just entered).
    size_t Step(std::string_view text, size_t i, std::string& out);
    size_t CodeStep(std::string_view text, size_t i, std::string& out);
    void Put(std::string_view bytes, std::string& out);
    void SetBodyStops();
    void BeginStatement();
    void Keep(std::string& out);
    void Drop();
    // Events of the words being judged.
    void EndWord(char next, std::string& out);
    void QuotedToken(std::string& out);
    void OtherToken(char c, std::string& out);
    void DefinerWord(std::string& out);

    std::string pending_;  // bytes that need more input to be read
    std::string delimiter_ = ";";
    Mode mode_ = Mode::Between;
    Lex lex_ = Lex::Code;
    bool escaped_ = false;           // a backslash inside '…' or "…"
    int executable_depth_ = 0;       // inside /*! … */
    bool line_blank_ = true;         // nothing but blanks so far on this line
    int64_t statement_bytes_ = 0;

    // The statement being judged.
    std::string head_;
    bool head_at_line_start_ = false;
    Kind kind_ = Kind::Undecided;
    std::string word_;
    bool in_word_ = false;
    int names_ = 0;             // the names after USE
    bool client_use_ = false;   // a USE that starts its line: the client's command
    bool create_ = false;       // the first word was CREATE (not DROP)

    std::string definer_;

    std::string delimiter_argument_;
    std::array<bool, 256> body_stops_{};  // the bytes a kept statement's code is read at
};

// The start of a statement with each DEFINER = <account> clause in its code
// (outside quotes and plain comments) replaced by "DEFINER=" and definer. The
// account is read as the server reads it: a name (quoted or bare) or
// CURRENT_USER[()], then "@" and a host; whatever else follows is kept.
std::string rewriteDefiners(std::string_view statement, std::string_view definer);

}  // namespace tamberlode::dbadmin::internal
