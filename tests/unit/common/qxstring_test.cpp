#include <gtest/gtest.h>
#include "common/QXString.h"
TEST(QXString, Placeholder) { EXPECT_EQ(QXTokenList(" a\tb \n").Count(), 2u); }
