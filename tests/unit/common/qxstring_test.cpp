#include <gtest/gtest.h>
#include "common/QXString.h"

#include <string>
#include <string_view>
#include <vector>
TEST(QXString, Placeholder) { EXPECT_EQ(QXTokenList(" a\tb \n").Count(), 2u); }

// The C-locale atof: one sign, then the number; a second sign leaves no number (0.0).
TEST(AtofC, TakesOneSign) {
    const std::pair<const char*, double> cases[] = {
        {"-1.5", -1.5}, {" +2", 2.0}, {"--1.5", 0.0}, {"+-2", 0.0}, {"-+2", 0.0}, {"1.5x", 1.5}};
    for (const auto& [text, value] : cases) EXPECT_EQ(qx::AtofC(text), value) << text;
}

// The one splitting rule of identifier texts: the usual delimiter set and any other set give
// the same tokens as a plain split at the set's bytes that drops empty pieces, and a position
// past the end leaves nothing.
TEST(NextToken, SplitsAtTheDelimiterSetAndDropsEmptyPieces) {
    auto split = [](std::string_view text, std::string_view delimiters, size_t from = 0) {
        std::vector<std::string> tokens;
        size_t pos = from;
        for (int guard = 0; guard < 100; ++guard) {
            const std::string_view t = qx::NextToken(text, pos, delimiters);
            if (t.empty()) break;
            tokens.emplace_back(t);
        }
        EXPECT_EQ(pos, text.size()) << text;
        return tokens;
    };
    using V = std::vector<std::string>;
    const struct {
        const char* text;
        const char* delimiters;
        V tokens;
    } cases[] = {
        {"1 2 3", " \t\r\n", {"1", "2", "3"}},
        {"  x\t\ty \r\n z  ", " \t\r\n", {"x", "y", "z"}},
        {"", " \t\r\n", {}},
        {" \t\r\n ", " \t\r\n", {}},
        {"A1", " \t\r\n", {"A1"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"a b,c", ",", {"a b", "c"}},
        {"a\x01" "b c", " \t\r\n", {"a\x01" "b", "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.delimiters), c.tokens) << c.text;
        if (std::string_view(c.delimiters) == " \t\r\n") {
            EXPECT_EQ(qx::CountTokens(c.text), c.tokens.size()) << c.text;
            EXPECT_EQ(QXTokenList(c.text).Count(), c.tokens.size()) << c.text;
        }
    }
    // From the middle of a token, and from past the end.
    EXPECT_EQ(split("abc def", " \t\r\n", 1), (V{"bc", "def"}));
    EXPECT_EQ(split("abc", " \t\r\n", 7), V{});
    EXPECT_EQ(split("abc", ",", 7), V{});
}
