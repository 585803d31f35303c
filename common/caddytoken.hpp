// Values written into a Caddyfile as single tokens that Caddy 2.6 reads back
// as exactly the value.
//
// Caddy reads a Caddyfile in three steps, each of which can change a value:
//  1. Before anything else, every "{$NAME}" or "{$NAME:default}" in the whole
//     file (quoted or not, comments included) is replaced by the environment
//     variable, or the default, up to the next "}" anywhere after it.
//  2. The lexer: inside "…" only \" is an escape (any other backslash stays, a
//     backslash pairs with the character after it); `…` holds text as it
//     stands up to the next backquote; a bare word ends at white space, loses
//     a backslash that ends it, and turns into a comment when it starts with #.
//  3. Values the running server fills in (document roots, log file names,
//     header and FastCGI values) go through the placeholder replacer: "{…}"
//     is replaced (unknown ones by nothing) and \{ \} stand for literal braces;
//     text without "{" is left as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// How Caddy uses a value after reading it.
enum class CaddyUse {
    Literal,   // as it stands (TLS certificate and key files)
    Replaced,  // through the placeholder replacer (roots, log files, header and env values)
};

// Which quotes a token gets when either would carry the value.
enum class CaddyQuotes { Double, Back };

// Appends value (invalid UTF-8 turned into U+FFFD first) as one token that
// reaches Caddy, after the steps above, as exactly that text: in the preferred
// quotes when they can carry it, else in the other ones, else as a bare word. Every "{$" is
// written as "{$:{$}" (an unnamed variable whose default is "{$"), and for
// CaddyUse::Replaced every brace is escaped when the value holds a "{". Returns false, appending nothing,
// for the values no token can carry: those holding a backquote and also a
// backslash before a double quote or at the end (an odd run of them), unless
// they can be a bare word (starting with "/", no white space, no final
// backslash).
bool AppendCaddyToken(std::string& out, std::string_view value, CaddyUse use,
                      CaddyQuotes preferred = CaddyQuotes::Double);

// The token AppendCaddyToken writes, or nullopt.
std::optional<std::string> CaddyToken(std::string_view value, CaddyUse use,
                                      CaddyQuotes preferred = CaddyQuotes::Double);

}  // namespace common
