#include <gtest/gtest.h>
#include "common/QXString.h"
TEST(QXString, Placeholder) { EXPECT_EQ(QXTokenList(" a\tb \n").Count(), 2u); }

// The C-locale atof: one sign, then the number; a second sign leaves no number (0.0).
TEST(AtofC, TakesOneSign) {
    const std::pair<const char*, double> cases[] = {
        {"-1.5", -1.5}, {" +2", 2.0}, {"--1.5", 0.0}, {"+-2", 0.0}, {"-+2", 0.0}, {"1.5x", 1.5}};
    for (const auto& [text, value] : cases) EXPECT_EQ(qx::AtofC(text), value) << text;
}
