#include "dbadmin/dump_filter.hpp"

#include <algorithm>

namespace tamberlode::dbadmin::internal {

namespace {

// Longer than any keyword judged; a longer word is none of them.
constexpr size_t kWordLimit = 16;
// A DELIMITER line's argument is read from this many bytes of the line.
constexpr size_t kArgumentLimit = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

DumpFilter::DumpFilter() { SetBodyStops(); }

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
    const bool complete = (lex_ == Lex::Code || lex_ == Lex::LineComment) && executable_depth_ == 0;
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
        // Every step may look this far ahead (a comment's opening, a quote
        // doubled, the delimiter); short of that, wait for more input.
        const size_t lookahead = std::max<size_t>(4, delimiter_.size());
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
        case Lex::BlockComment:
            if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
                lex_ = Lex::Code;
                Put(text.substr(i, 2), out);
                return 2;
            }
            if (c != '*') {
                const size_t end = std::min(text.find('*', i), text.size());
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
            version_digits_ = false;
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
            // Its content is SQL: part of the statement, read as such.
            if (mode_ == Mode::Between) BeginStatement();
            if (mode_ == Mode::Head && in_word_) EndWord(c, out);
            line_blank_ = false;
            ++executable_depth_;
            version_digits_ = true;
            Put(rest.substr(0, executable), out);
            return executable;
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
        version_digits_ = false;
        Put(rest.substr(0, 2), out);
        return 2;
    }
    if (c == '#' ||
        (c == '-' && rest.size() >= 2 && rest[1] == '-' && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' '))) {
        if (mode_ == Mode::Head && in_word_) EndWord(c, out);
        line_blank_ = false;
        lex_ = Lex::LineComment;
        Put(rest.substr(0, 1), out);
        return 1;
    }

    // Anything else belongs to a statement.
    if (mode_ == Mode::Between) BeginStatement();
    line_blank_ = false;
    if (c == '\'' || c == '"' || c == '`') {
        version_digits_ = false;
        if (mode_ == Mode::Head) QuotedToken(out);
        lex_ = c == '\'' ? Lex::Single : c == '"' ? Lex::Double : Lex::Back;
        Put(rest.substr(0, 1), out);
        return 1;
    }
    if (IsWordChar(c)) {
        if (version_digits_ && IsDigit(c)) {
            Put(rest.substr(0, 1), out);
            return 1;
        }
        version_digits_ = false;
        if (mode_ == Mode::Head) {
            if (!in_word_) word_.clear();
            in_word_ = true;
            if (word_.size() <= kWordLimit) word_.push_back(Upper(c));
        }
        Put(rest.substr(0, 1), out);
        return 1;
    }
    version_digits_ = false;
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
            } else {
                Keep(out);
            }
            return;
        case Kind::Use:
            if (++names_ > 1) Keep(out);
            return;
        case Kind::Database:
            return;
    }
}

void DumpFilter::QuotedToken(std::string& out) {
    if (in_word_) EndWord('\'', out);
    if (mode_ != Mode::Head) return;
    if (kind_ == Kind::Use) {
        if (++names_ > 1) Keep(out);
    } else if (kind_ != Kind::Database) {
        Keep(out);
    }
}

void DumpFilter::OtherToken(char c, std::string& out) {
    if (in_word_) EndWord(c, out);
    if (mode_ != Mode::Head) return;
    // Neither statement has parentheses; anything else after USE is no name.
    if (kind_ != Kind::Database || c == '(' || c == ')') Keep(out);
}

}  // namespace tamberlode::dbadmin::internal
