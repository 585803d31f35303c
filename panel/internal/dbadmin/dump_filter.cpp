#include "dbadmin/dump_filter.hpp"

#include <algorithm>

namespace tamberlode::dbadmin::internal {

namespace {

// Longer than any keyword judged; a longer word is none of them.
constexpr size_t kWordLimit = 16;
// The longest opening of an executable comment with its version (/*M!
// and six digits).
constexpr size_t kVersionedMarkerLimit = 10;
// A DELIMITER line's argument is read from this many bytes of the line.
constexpr size_t kArgumentLimit = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A control byte, DEL too: after --, the server reads a comment to the line's end.
bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < ' ' || u == 0x7f;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The new delimiter of a DELIMITER line: its first blank-separated word,
// without surrounding quotes; empty when there is none.
std::string DelimiterArgument(std::string_view line) {
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    std::string_view word = line.substr(start, end - start);
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"' || word.front() == '`') &&
        word.back() == word.front()) {
        word = word.substr(1, word.size() - 2);
    }
    return std::string(word);
}

// The words that name what a CREATE or ALTER statement makes: a DEFINER
// clause comes before them, never after.
constexpr std::string_view kObjectWords[] = {"VIEW",  "TRIGGER", "PROCEDURE", "FUNCTION", "EVENT",    "PACKAGE",
                                             "TABLE", "INDEX",   "USER",      "ROLE",     "SEQUENCE", "SERVER",
                                             "TEMPORARY", "UNIQUE", "FULLTEXT", "SPATIAL", "DATABASE", "SCHEMA"};

bool IsObjectWord(std::string_view word) {
    return std::find(std::begin(kObjectWords), std::end(kObjectWords), word) != std::end(kObjectWords);
}

// The end of the quoted text that starts at text[i] (its opening quote):
// the index after its closing quote, or text.size() when it is not closed.
size_t QuotedEnd(std::string_view text, size_t i) {
    const char quote = text[i];
    for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\' && quote != '`') {
            ++j;
        } else if (text[j] == quote) {
            if (j + 1 < text.size() && text[j + 1] == quote) {
                ++j;
            } else {
                return j + 1;
            }
        }
    }
    return text.size();
}

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The end of the comment whose text starts at text[i] (after its /*): the
// index after its */, or text.size(). Inside, the client reads /* as a pair.
size_t CommentEnd(std::string_view text, size_t i) {
    while (i + 1 < text.size()) {
        if (text[i] == '*' && text[i + 1] == '/') return i + 2;
        i += text[i] == '/' && text[i + 1] == '*' ? 2 : 1;
    }
    return text.size();
}

// The end of the account that starts at text[i], or i when there is none.
size_t AccountEnd(std::string_view text, size_t i) {
    size_t j = i;
    bool any = false;
    while (j < text.size()) {
        const char c = text[j];
        if (IsQuote(c)) {
            j = QuotedEnd(text, j);
        } else if (IsWordChar(c) || c == '@' || c == '.' || c == '%') {
            ++j;
        } else if (c == '(' && j + 1 < text.size() && text[j + 1] == ')' && any) {
            j += 2;
        } else {
            break;
        }
        any = true;
    }
    return j;
}

}  // namespace

std::string rewriteDefiners(std::string_view text, std::string_view definer) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    size_t copied = 0;  // text[copied, i) is still to be copied
    while (i < text.size()) {
        const char c = text[i];
        const std::string_view rest = text.substr(i);
        if (IsQuote(c)) {
            i = QuotedEnd(text, i);
        } else if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
            // An executable comment's content is code; skip its marker and version.
            i += rest[2] == '!' ? 3 : 4;
            while (i < text.size() && IsDigit(text[i])) ++i;
        } else if (rest.starts_with("/*")) {
            i = CommentEnd(text, i + 2);
        } else if (c == '#' || (rest.starts_with("--") && (rest.size() == 2 || rest[2] == ' ' || IsControl(rest[2])))) {
            const size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (IsWordChar(c)) {
            size_t end = i;
            while (end < text.size() && IsWordChar(text[end])) ++end;
            std::string word;
            for (size_t k = i; k < end && end - i == 7; ++k) word.push_back(Upper(text[k]));
            if (word == "DEFINER") {
                size_t j = end;
                while (j < text.size() && IsBlank(text[j])) ++j;
                if (j < text.size() && text[j] == '=') {
                    ++j;
                    while (j < text.size() && IsBlank(text[j])) ++j;
                    const size_t account_end = AccountEnd(text, j);
                    if (account_end > j) {
                        out.append(text.substr(copied, i - copied));
                        out.append("DEFINER=");
                        out.append(definer);
                        copied = account_end;
                        end = account_end;
                    }
                }
            }
            i = end;
        } else {
            ++i;
        }
    }
    out.append(text.substr(copied));
    return out;
}

DumpFilter::DumpFilter(std::string definer) : definer_(std::move(definer)) { SetBodyStops(); }

void DumpFilter::SetBodyStops() {
    body_stops_.fill(false);
    for (char c : {'\'', '"', '`', '/', '*', '#', '-', delimiter_[0]}) body_stops_[static_cast<unsigned char>(c)] = true;
}

void DumpFilter::Feed(std::string_view data, std::string& out) {
    pending_.append(data);
    Scan(false, out);
}

void DumpFilter::Finish(std::string& out) {
    Scan(true, out);
    if (mode_ == Mode::DelimiterLine) {
        mode_ = Mode::Between;
        return;
    }
    if (mode_ != Mode::Head) return;
    if (in_word_) EndWord('\n', out);
    if (mode_ != Mode::Head) return;
    // The client runs a last statement without its delimiter too.
    const bool complete =
        (lex_ == Lex::Code || lex_ == Lex::LineComment || lex_ == Lex::ServerComment) && executable_depth_ == 0;
    if (complete && ((kind_ == Kind::Use && names_ == 1) || kind_ == Kind::Database)) {
        Drop();
    } else {
        Keep(out);
    }
}

void DumpFilter::Scan(bool final, std::string& out) {
    const std::string_view text = pending_;
    size_t i = 0;
    while (i < text.size()) {
        // Every step may look this far ahead (an executable comment's
        // opening with its version, a quote doubled, the delimiter); short
        // of that, wait for more input.
        const size_t lookahead = std::max<size_t>(kVersionedMarkerLimit, delimiter_.size());
        if (!final && text.size() - i < lookahead) break;
        i += Step(text, i, out);
    }
    pending_.erase(0, i);
}

size_t DumpFilter::Step(std::string_view text, size_t i, std::string& out) {
    const char c = text[i];
    if (mode_ == Mode::DelimiterLine) {
        // The client reads the rest of the line itself: no quotes, no comments.
        Put(text.substr(i, 1), out);
        if (c == '\n') {
            if (std::string argument = DelimiterArgument(delimiter_argument_); !argument.empty()) {
                delimiter_ = std::move(argument);
                SetBodyStops();
            }
            delimiter_argument_.clear();
            mode_ = Mode::Between;
            line_blank_ = true;
        } else if (delimiter_argument_.size() < kArgumentLimit) {
            delimiter_argument_.push_back(c);
        }
        return 1;
    }
    switch (lex_) {
        case Lex::Single:
        case Lex::Double:
        case Lex::Back: {
            const char quote = lex_ == Lex::Single ? '\'' : lex_ == Lex::Double ? '"' : '`';
            if (!escaped_) {
                // Most of a dump is quoted text: copy up to the next quote or backslash at once.
                size_t end = i;
                while (end < text.size() && text[end] != quote && (text[end] != '\\' || lex_ == Lex::Back)) ++end;
                if (end > i) {
                    Put(text.substr(i, end - i), out);
                    return end - i;
                }
            }
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\' && lex_ != Lex::Back) {
                escaped_ = true;
            } else if (c == quote) {
                // A doubled quote stays inside.
                if (i + 1 < text.size() && text[i + 1] == quote) {
                    Put(text.substr(i, 2), out);
                    return 2;
                }
                lex_ = Lex::Code;
            }
            Put(text.substr(i, 1), out);
            return 1;
        }
        case Lex::LineComment:
            if (c != '\n') {
                const size_t end = std::min(text.find('\n', i), text.size());
                Put(text.substr(i, end - i), out);
                return end - i;
            }
            lex_ = Lex::Code;
            return CodeStep(text, i, out);
        case Lex::ServerComment:
            // Words here are no part of the statement the server reads, but
            // the client still reads this as code: its delimiter ends the
            // statement, its line end ends the comment. Where the client
            // would open quoted text or a comment of its own, the two read
            // the rest differently (so too where the client ends an
            // executable comment the server reads on): the statement is
            // kept as written.
            if (mode_ != Mode::Head || c == '\n' || text.substr(i).starts_with(delimiter_)) {
                lex_ = Lex::Code;
                return CodeStep(text, i, out);
            }
            if (c == '#' || (c == '-' && i + 1 < text.size() && text[i + 1] == '-' &&
                             (i + 2 == text.size() || IsBlank(text[i + 2])))) {
                lex_ = Lex::LineComment;  // a comment to both, to the line's end
            } else if (IsQuote(c) || (c == '/' && i + 1 < text.size() && text[i + 1] == '*') ||
                       (c == '*' && executable_depth_ > 0 && i + 1 < text.size() && text[i + 1] == '/')) {
                Keep(out);
                lex_ = Lex::Code;
                return 0;
            }
            Put(text.substr(i, 1), out);
            return 1;
        case Lex::BlockComment:
            if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
                lex_ = Lex::Code;
                Put(text.substr(i, 2), out);
                return 2;
            }
            // The client reads a /* inside a comment as a pair: /*/ ends nothing.
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
                Put(text.substr(i, 2), out);
                return 2;
            }
            if (c != '*' && c != '/') {
                const size_t end = std::min(text.find_first_of("*/", i), text.size());
                Put(text.substr(i, end - i), out);
                return end - i;
            }
            Put(text.substr(i, 1), out);
            return 1;
        case Lex::Code:
            break;
    }
    return CodeStep(text, i, out);
}

size_t DumpFilter::CodeStep(std::string_view text, size_t i, std::string& out) {
    if (mode_ == Mode::Body) {
        // Inside a statement kept, only these bytes can change anything.
        size_t end = i;
        while (end < text.size() && !body_stops_[static_cast<unsigned char>(text[end])]) ++end;
        if (end > i) {
            Put(text.substr(i, end - i), out);
            return end - i;
        }
    }
    const std::string_view rest = text.substr(i);
    const char c = rest[0];

    // The end of a statement.
    if (rest.starts_with(delimiter_)) {
        line_blank_ = false;
        if (mode_ == Mode::Head) {
            if (in_word_) EndWord(c, out);
            if (mode_ == Mode::Head) {
                if (executable_depth_ == 0 && ((kind_ == Kind::Use && names_ == 1) || kind_ == Kind::Database)) {
                    Drop();
                    return delimiter_.size();
                }
                Keep(out);
            }
        }
        const size_t length = delimiter_.size();
        Put(rest.substr(0, length), out);
        mode_ = Mode::Between;
        // The client sends what came before on its own, so the server reads
        // what follows with no executable comment open, even when the
        // delimiter stood inside one.
        executable_depth_ = 0;
        return length;
    }

    if (IsBlank(c)) {
        if (mode_ == Mode::Head) {
            if (in_word_) EndWord(c, out);
            if (mode_ == Mode::DelimiterLine) return 0;  // the line is read from here on
            if (c == '\n' && mode_ == Mode::Head && kind_ == Kind::Use && client_use_) {
                // The client's own USE command ends with its line.
                if (names_ == 1 && executable_depth_ == 0) {
                    Drop();
                    line_blank_ = true;
                    return 1;
                }
                Keep(out);
            }
        }
        Put(rest.substr(0, 1), out);
        if (c == '\n') line_blank_ = true;
        return 1;
    }

    // Comments.
    if (c == '/' && rest.size() >= 2 && rest[1] == '*') {
        const size_t executable = rest.size() >= 3 && rest[2] == '!'                      ? 3
                                  : rest.size() >= 4 && rest[2] == 'M' && rest[3] == '!' ? 4
                                                                                          : 0;
        if (executable > 0) {
            // Its content is SQL: part of the statement, read as such. The
            // server takes five digits right after the marker, and a sixth
            // if there is one, as its version; fewer digits are content.
            if (mode_ == Mode::Between) BeginStatement();
            if (mode_ == Mode::Head && in_word_) EndWord(c, out);
            line_blank_ = false;
            ++executable_depth_;
            size_t length = executable;
            if (rest.size() >= executable + 5 &&
                std::all_of(rest.begin() + executable, rest.begin() + executable + 5, IsDigit)) {
                length += rest.size() > executable + 5 && IsDigit(rest[executable + 5]) ? 6 : 5;
            }
            Put(rest.substr(0, length), out);
            return length;
        }
        if (mode_ == Mode::Head && in_word_) EndWord(c, out);
        line_blank_ = false;
        lex_ = Lex::BlockComment;
        Put(rest.substr(0, 2), out);
        return 2;
    }
    if (c == '*' && executable_depth_ > 0 && rest.size() >= 2 && rest[1] == '/') {
        if (mode_ == Mode::Head && in_word_) EndWord(c, out);
        line_blank_ = false;
        --executable_depth_;
        if (rest.size() >= 3 && rest[2] == '*') {
            // The client takes the * alone as the comment's end and the / for
            // the start of the next comment (*/*), so the server reads this *
            // as a token of its own.
            if (mode_ == Mode::Head) OtherToken(c, out);
            Put(rest.substr(0, 1), out);
            return 1;
        }
        Put(rest.substr(0, 2), out);
        return 2;
    }
    if (c == '#' || (c == '-' && rest.size() >= 2 && rest[1] == '-')) {
        // The client takes -- for a comment before a blank or where a
        // statement starts (--x alone on a line is one); the server also
        // before any other control byte, so the client sends -- <control>
        // and what follows as code, delimiters and quotes included.
        const bool blank_next = rest.size() == 2 || IsBlank(rest[2]);
        if (c == '#' || blank_next || mode_ == Mode::Between) {
            if (mode_ == Mode::Head && in_word_) EndWord(c, out);
            line_blank_ = false;
            lex_ = Lex::LineComment;
            Put(rest.substr(0, 1), out);
            return 1;
        }
        if (mode_ == Mode::Head && IsControl(rest[2])) {
            if (in_word_) EndWord(c, out);
            if (mode_ == Mode::Head) {
                line_blank_ = false;
                lex_ = Lex::ServerComment;
                Put(rest.substr(0, 1), out);
                return 1;
            }
        }
    }

    // Anything else belongs to a statement.
    if (mode_ == Mode::Between) BeginStatement();
    line_blank_ = false;
    if (c == '\'' || c == '"' || c == '`') {
        if (mode_ == Mode::Head) QuotedToken(out);
        lex_ = c == '\'' ? Lex::Single : c == '"' ? Lex::Double : Lex::Back;
        Put(rest.substr(0, 1), out);
        return 1;
    }
    if (IsWordChar(c)) {
        if (mode_ == Mode::Head) {
            if (!in_word_) word_.clear();
            in_word_ = true;
            if (word_.size() <= kWordLimit) word_.push_back(Upper(c));
        }
        Put(rest.substr(0, 1), out);
        return 1;
    }
    if (mode_ == Mode::Head) OtherToken(c, out);
    Put(rest.substr(0, 1), out);
    return 1;
}

void DumpFilter::Put(std::string_view bytes, std::string& out) {
    if (mode_ == Mode::Head) {
        head_.append(bytes);
        if (head_.size() > kHeadLimit) Keep(out);
        return;
    }
    out.append(bytes);
    if (mode_ == Mode::Body) statement_bytes_ += static_cast<int64_t>(bytes.size());
}

void DumpFilter::BeginStatement() {
    mode_ = Mode::Head;
    head_.clear();
    head_at_line_start_ = line_blank_;
    kind_ = Kind::Undecided;
    word_.clear();
    in_word_ = false;
    names_ = 0;
    client_use_ = false;
}

void DumpFilter::Keep(std::string& out) {
    if (kind_ == Kind::Definer) head_ = rewriteDefiners(head_, definer_);
    out.append(head_);
    statement_bytes_ += static_cast<int64_t>(head_.size());
    head_.clear();
    in_word_ = false;
    mode_ = Mode::Body;
}

void DumpFilter::Drop() {
    head_.clear();
    in_word_ = false;
    mode_ = Mode::Between;
}

void DumpFilter::EndWord(char next, std::string& out) {
    in_word_ = false;
    if (mode_ != Mode::Head) return;
    switch (kind_) {
        case Kind::Undecided:
            if (word_ == "USE") {
                kind_ = Kind::Use;
                client_use_ = head_at_line_start_ && head_.size() == word_.size();
            } else if (word_ == "CREATE" || word_ == "DROP") {
                kind_ = Kind::CreateOrDrop;
                create_ = word_ == "CREATE";
            } else if (word_ == "ALTER" && !definer_.empty()) {
                kind_ = Kind::Definer;
            } else if (word_ == "DELIMITER" && head_at_line_start_ && head_.size() == word_.size() &&
                       (next == ' ' || next == '\t' || next == '\r' || next == '\n')) {
                // The client's own command, when a line starts with it.
                out.append(head_);
                head_.clear();
                delimiter_argument_.clear();
                mode_ = Mode::DelimiterLine;
            } else {
                Keep(out);
            }
            return;
        case Kind::CreateOrDrop:
            if (word_ == "DATABASE" || word_ == "SCHEMA") {
                kind_ = Kind::Database;
            } else if (create_ && !definer_.empty()) {
                kind_ = Kind::Definer;
                DefinerWord(out);
            } else {
                Keep(out);
            }
            return;
        case Kind::Definer:
            DefinerWord(out);
            return;
        case Kind::Use:
            if (++names_ > 1) Keep(out);
            return;
        case Kind::Database:
            return;
    }
}

void DumpFilter::DefinerWord(std::string& out) {
    if (IsObjectWord(word_)) Keep(out);
}

void DumpFilter::QuotedToken(std::string& out) {
    if (in_word_) EndWord('\'', out);
    if (mode_ != Mode::Head) return;
    if (kind_ == Kind::Definer) return;  // an account's name or host
    if (kind_ == Kind::Use) {
        if (++names_ > 1) Keep(out);
    } else if (kind_ != Kind::Database) {
        Keep(out);
    }
}

void DumpFilter::OtherToken(char c, std::string& out) {
    if (in_word_) EndWord(c, out);
    if (mode_ != Mode::Head) return;
    if (kind_ == Kind::Definer) {
        // What may stand between CREATE or ALTER and the object's keyword.
        if (c != '=' && c != '@' && c != '(' && c != ')' && c != '.' && c != '%') Keep(out);
        return;
    }
    // Neither statement has parentheses; anything else after USE is no name.
    if (kind_ != Kind::Database || c == '(' || c == ')') Keep(out);
}

}  // namespace tamberlode::dbadmin::internal
