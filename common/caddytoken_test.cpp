#include "common/caddytoken.hpp"

#include <gtest/gtest.h>

#include "common/caddytoken_model.hpp"
#include "common/text.hpp"

namespace common {
namespace {

using caddymodel::ReadTokens;
using caddymodel::Replace;

// What Caddy ends up with for token written between two other words: the
// three tokens must come back, the middle one (after the replacer for
// CaddyUse::Replaced) equal to value.
void ExpectReadBack(std::string_view value, CaddyUse use, CaddyQuotes preferred, const std::string& token) {
    std::vector<std::string> read = ReadTokens("root * " + token + " {\n}\n");
    ASSERT_EQ(read.size(), 5u) << Quote(value) << " written as " << Quote(token);
    EXPECT_EQ(read[0], "root");
    EXPECT_EQ(read[3], "{");
    EXPECT_EQ(read[4], "}");
    std::string got = use == CaddyUse::Replaced ? Replace(read[2]) : read[2];
    EXPECT_EQ(got, ToValidUTF8(value)) << Quote(value) << " written as " << Quote(token)
                                       << (preferred == CaddyQuotes::Back ? " (backquotes preferred)" : "");
}

TEST(CaddyToken, TokensCaddyReadsBackExactly) {
    struct Case {
        std::string value;
        CaddyUse use;
        std::string token;
    };
    const Case cases[] = {
        {"/home/me/www", CaddyUse::Replaced, R"("/home/me/www")"},
        {"/a b", CaddyUse::Replaced, R"("/a b")"},
        {R"(/a"b")", CaddyUse::Replaced, R"("/a\"b\"")"},
        {R"(/a\b)", CaddyUse::Replaced, R"("/a\b")"},  // a backslash before no quote stays
        {R"(C:\x\)", CaddyUse::Replaced, R"(`C:\x\`)"},
        {R"(/a\\)", CaddyUse::Replaced, R"("/a\\")"},  // an even run pairs up
        {R"(/a\"b)", CaddyUse::Replaced, R"(`/a\"b`)"},
        {R"(/a`\"b)", CaddyUse::Replaced, R"(/a`\"b)"},  // neither quotes: a bare word
        {"/a{b}c", CaddyUse::Replaced, R"("/a\{b\}c")"},
        {"/a{b}c", CaddyUse::Literal, R"("/a{b}c")"},
        {"/a}b", CaddyUse::Replaced, R"("/a}b")"},      // no "{": the replacer leaves it
        {R"(/a\}b)", CaddyUse::Replaced, R"("/a\}b")"},
        {R"(/a\}{b)", CaddyUse::Replaced, R"("/a\\}\{b")"},
        {"/{http.request.header.x}", CaddyUse::Replaced, R"("/\{http.request.header.x\}")"},
        {"/{env.HOME}", CaddyUse::Replaced, R"("/\{env.HOME\}")"},
        {"/{$HOME}", CaddyUse::Replaced, R"("/\{$:{$}HOME\}")"},
        {"/{$HOME}", CaddyUse::Literal, R"("/{$:{$}HOME}")"},
        {"/{$", CaddyUse::Literal, R"("/{$:{$}")"},
        {"/`{x}`", CaddyUse::Replaced, "\"/`\\{x\\}`\""},
        {"/caf\xc3\xa9", CaddyUse::Replaced, "\"/caf\xc3\xa9\""},
        {"/bad\xff", CaddyUse::Replaced, "\"/bad\xef\xbf\xbd\""},
        {"a\n}\n:9999 {", CaddyUse::Replaced, "\"a\n\\}\n:9999 \\{\""},
        {"", CaddyUse::Literal, R"("")"},
    };
    for (const auto& test : cases) {
        auto token = CaddyToken(test.value, test.use);
        ASSERT_TRUE(token) << Quote(test.value);
        EXPECT_EQ(*token, test.token) << Quote(test.value);
        ExpectReadBack(test.value, test.use, CaddyQuotes::Double, *token);
    }
    EXPECT_EQ(CaddyToken("log_errors=Off", CaddyUse::Replaced, CaddyQuotes::Back), "`log_errors=Off`");
}

TEST(CaddyToken, ValuesNoTokenCarriesAreRefused) {
    const std::string refused[] = {
        "/a`b\\",          // a backquote, and a final backslash
        "/a` \\\"b",       // a backquote, \" and a space
        "a`\\\"b",         // not a path: no bare word
        "/a`\\\"b\xc2\xa0",  // a no-break space is white space to Caddy
        "/a`\\\\\\\"b c",  // three backslashes before the quote
    };
    for (const std::string& value : refused) {
        EXPECT_FALSE(CaddyToken(value, CaddyUse::Replaced)) << Quote(value);
        EXPECT_FALSE(CaddyToken(value, CaddyUse::Literal)) << Quote(value);
        std::string out = "kept";
        EXPECT_FALSE(AppendCaddyToken(out, value, CaddyUse::Literal));
        EXPECT_EQ(out, "kept");
    }
    // Alone, braces open or close a block, quoted or not.
    for (std::string value : {"{", "}", "{}"}) EXPECT_FALSE(CaddyToken(value, CaddyUse::Literal)) << value;
    EXPECT_EQ(CaddyToken("{", CaddyUse::Replaced), R"("\{")");
}

// Every text of up to four characters from the ones that matter to Caddy's
// reading either reads back exactly or is refused, and only the ones holding a
// backquote and a backslash are refused.
TEST(CaddyToken, EveryShortTextReadsBackOrIsRefused) {
    const std::string alphabet = "/a\"`\\{}$ #:\n";
    std::vector<std::string> texts = {""};
    for (size_t from = 0, length = 0; length < 4; ++length) {
        size_t to = texts.size();
        for (size_t index = from; index < to; ++index) {
            for (char character : alphabet) texts.push_back(texts[index] + character);
        }
        from = to;
    }
    size_t refused = 0;
    for (const std::string& text : texts) {
        for (CaddyUse use : {CaddyUse::Literal, CaddyUse::Replaced}) {
            for (CaddyQuotes preferred : {CaddyQuotes::Double, CaddyQuotes::Back}) {
                auto token = CaddyToken(text, use, preferred);
                if (!token) {
                    ++refused;
                    bool braces_alone = text == "{" || text == "}" || text == "{}";
                    EXPECT_TRUE(braces_alone || (text.find('`') != std::string::npos &&
                                                 text.find('\\') != std::string::npos))
                        << Quote(text);
                    continue;
                }
                ExpectReadBack(text, use, preferred, *token);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace common
