/*
 * Checks that only the whole token matches and that random hexadecimal text has the expected
 * length and alphabet.
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SecretTest, TokenMatchesOnlyTheWholeToken) {
    const std::string token = "0123456789abcdef";
    struct Case {
        std::string given;
        bool matches;
    };
    const Case cases[] = {
        {token, true},
        {"0123456789abcdeF", false},  // last byte off
        {"1123456789abcdef", false},  // first byte off
        {"0123456789abcde", false},   // a prefix
        {token + "0", false},         // longer
        {"", false},
    };
    // The given text is printed on failure because the rows share this one line.
    for (const auto& item : cases) EXPECT_EQ(common::TokenMatches(item.given, token), item.matches) << item.given;
    EXPECT_FALSE(common::TokenMatches("", ""));
}

TEST(SecretTest, RandomHexIsLowerCaseHexOfTheLength) {
    auto first = common::RandomHex(12);
    auto second = common::RandomHex(12);
    // Both results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 24u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
    // Two draws of 12 random bytes coincide with a chance of 1 in 2^96.
    EXPECT_NE(*first, *second);
}

}  // namespace
