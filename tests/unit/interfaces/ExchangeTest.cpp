// The exchange: one answer read whole and within its bounds, whatever its shape, and what
// the link owes when an answer is given up on.
#include <gtest/gtest.h>

#include <string>

#include "common/ErrorCodes.h"
#include "interfaces/Exchange.h"
#include "support/FakeInterface.h"

namespace {

struct FirstLineCase {
    const char* name;
    std::string answer;   // what the controller sends to the question
    int size;             // the caller's line buffer
    size_t cap;           // the answer's cap
    int code;             // what AskFirstLine gives
    const char* line;     // the first line it leaves
    int owed;             // answers the link owes afterwards
};

std::string Lines(int n, const char* text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

class ExchangeFirstLine : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(ExchangeFirstLine, ReadsOneAnswerWhole) {
    const FirstLineCase& c = GetParam();
    FakeInterface link(200);
    link.Script({{"Q?", c.answer}});
    char line[IF_MAX_NUMBER_OF_BYTES] = "unchanged";
    EXPECT_EQ(qx::link::AskFirstLine(link, "Q?", line, c.size, c.cap), c.code);
    if (c.code == 0 || c.code == qx::COM_BUFFER_OVERFLOW) {
        EXPECT_STREQ(line, c.line);
    }
    EXPECT_EQ(link.AnswersOwed(), c.owed);
    if (c.owed == 0) {
        // Nothing of the answer is left over for the next question.
        link.Script({{"N?", "next\n"}});
        EXPECT_EQ(qx::link::AskFirstLine(link, "N?", line, sizeof line), 0);
        EXPECT_STREQ(line, "next\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExchangeFirstLine,
    ::testing::Values(
        FirstLineCase{"OneLine", "1=2\n", 64, AnswerBounds::kTextCapBytes, 0, "1=2\n", 0},
        FirstLineCase{"MoreLinesReadAway", "a \nb \nc\n", 64, AnswerBounds::kTextCapBytes, 0, "a \n", 0},
        FirstLineCase{"ManyLinesReadAway", Lines(500, "x \n") + "end\n", 64, AnswerBounds::kTextCapBytes, 0, "x \n", 0},
        FirstLineCase{"FirstLineTooLongAnswerStillRead", "abcdefgh \nrest\n", 5, AnswerBounds::kTextCapBytes,
                      qx::COM_BUFFER_OVERFLOW, "", 0},
        FirstLineCase{"EmptyLine", "\n", 64, AnswerBounds::kTextCapBytes, 0, "\n", 0},
        // Cut off by the cap in the middle of what has arrived: its rest is owed, never taken
        // as the answer of the next question.
        FirstLineCase{"BeyondCapOwesTheRest", Lines(100, "x \n") + "end\n", 64, 50, qx::COM_BUFFER_OVERFLOW, "x \n", 1},
        FirstLineCase{"BeyondCapOnFirstLine", "0123456789 \nend\n", 64, 5, qx::COM_BUFFER_OVERFLOW, "", 1},
        // The answer stops after announcing more: its rest is owed.
        FirstLineCase{"EndsMidAnswer", "a \nb \n", 64, AnswerBounds::kTextCapBytes, qx::COM_TIMEOUT, "", 1},
        FirstLineCase{"NoAnswer", "", 64, AnswerBounds::kTextCapBytes, qx::COM_TIMEOUT, "", 1}),
    [](const ::testing::TestParamInfo<FirstLineCase>& info) { return std::string(info.param.name); });

// The command layer and every other reader take lines from the same exchange: the bounds
// are counted over the lines as they are delivered, batch after batch.
TEST(Exchange, BoundsCountEveryLineAcrossBatches) {
    FakeInterface link(200);
    link.Script({{"Q?", "aa \nbb \ncc\n"}});
    ASSERT_TRUE(link.SendString("Q?"));
    // Each line counts with a byte for its end: the three lines take 14 bytes.
    AnswerBounds bounds(200, 14);
    std::string got;
    int batches = 0;
    EXPECT_EQ(qx::link::ReadAnswer(link, bounds, [&](std::string_view line, bool last) {
        got.append(line);
        if (last) got += "|";
        return true;
    }, [&] { ++batches; }), 0);
    EXPECT_EQ(got, "aa \nbb \ncc\n|");
    EXPECT_EQ(bounds.Take(0), 0);
    EXPECT_NE(bounds.Take(1), 0);   // one byte more and the answer would have been cut off
}

TEST(Exchange, SinkStopsTheReading) {
    FakeInterface link(200);
    link.Script({{"Q?", "a \nb \nc\n"}});
    ASSERT_TRUE(link.SendString("Q?"));
    AnswerBounds bounds(200);
    int lines = 0;
    EXPECT_EQ(qx::link::ReadAnswer(link, bounds, [&](std::string_view, bool) { return ++lines < 2; }), 0);
    EXPECT_EQ(lines, 2);
}

// A probe's answer that keeps announcing more lines, as fast as the link carries them (the
// pace never falls short), ends at the first-line cap and owes its rest.
TEST(Exchange, FirstLineReadEndsAtItsCapWhateverThePace) {
    FakeInterface link(200);
    const std::string endless = Lines(20000, "0 2 still more \n");   // about 320 KB, all announcing more
    link.Script({{"*IDN?", endless}});
    char line[IF_MAX_NUMBER_OF_BYTES] = "";
    EXPECT_EQ(qx::link::AskFirstLine(link, "*IDN?", line, sizeof line), qx::COM_BUFFER_OVERFLOW);
    EXPECT_STREQ(line, "0 2 still more \n");
    EXPECT_EQ(link.AnswersOwed(), 1);
}

TEST(Exchange, SendFailureIsReported) {
    FakeInterface link(200);
    link.SetConnected(false);
    char line[16] = "x";
    EXPECT_EQ(qx::link::AskFirstLine(link, "Q?", line, sizeof line), qx::NOT_CONNECTED_ERROR);
    EXPECT_STREQ(line, "");
}

}  // namespace
