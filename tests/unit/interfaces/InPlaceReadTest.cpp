// Answers read in place: the exchange hands the reader views of the received text, whatever
// way the text was cut into reads. A scripted port delivers an answer in the blocks a case
// gives; the lines read, the code, what stays behind the answer and what the link owes
// afterwards must not depend on where the cuts fall.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ErrorCodes.h"
#include "interfaces/Exchange.h"
#include "interfaces/Interface.h"
#include "interfaces/InterfaceFactory.h"
#include "support/FakePort.h"

namespace {

constexpr char kBreak = FakePort::kBlockBreak;

struct InPlaceCase {
    const char* name;
    std::string answer;     // what the controller sends to "Q?", kBreak where a read ends
    bool trim;              // the link trims the line feed
    size_t cap;             // the answer's cap
    int code;               // what the exchange's read gives
    std::string lines;      // the lines read, each followed by '|', the last one by '$'
    std::string behind;     // the first line left behind the answer ("" for none)
    int owed;               // answers owed afterwards
};

std::string B(std::initializer_list<const char*> blocks) {
    std::string out;
    for (const char* b : blocks) {
        if (!out.empty()) out += kBreak;
        out += b;
    }
    return out;
}

class InPlaceRead : public ::testing::TestWithParam<InPlaceCase> {
protected:
    void SetUp() override {
        const InPlaceCase& c = GetParam();
        auto port = std::make_unique<FakePort>([c](const std::string& line) -> std::string {
            if (line == "Q?") return c.answer;
            if (line == "N?") return "next\n";
            if (line == "ERR?") return "0\n";
            return std::string();   // the clearing's invalid command
        });
        int error = 0;
        link = CInterfaceFactory::OpenOnPort(std::move(port), IF_TYPE_TCPIP, "CPortLink", &error);
        ASSERT_TRUE(link) << error;
        link->SetLongWait(200);
        link->TrimEndOfMsg(c.trim);
    }
    void TearDown() override {
        if (link) link->CloseInterface();
    }
    std::shared_ptr<CInterface> link;
};

TEST_P(InPlaceRead, LinesDoNotDependOnTheCuts) {
    const InPlaceCase& c = GetParam();
    ASSERT_TRUE(link->PrepareForCommand());
    ASSERT_TRUE(link->SendString("Q?"));
    AnswerBounds bounds(link->GetLongWait(), c.cap);
    std::string got;
    const int rc = qx::link::ReadAnswer(*link, bounds, [&](std::string_view line, bool last) {
        got.append(line);
        got += last ? '$' : '|';
        return true;
    });
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(link->AnswersOwed(), c.owed);
    if (!c.behind.empty()) {
        // What came behind the answer stays, in order, as a line of its own.
        char line[IF_MAX_NUMBER_OF_BYTES];
        ASSERT_TRUE(link->ReceiveString(line, true));
        EXPECT_EQ(std::string(line), c.behind);
    }
    if (c.owed == 0) {
        // Nothing of the answer is taken as the answer of the next question.
        char line[64] = "";
        EXPECT_EQ(qx::link::AskFirstLine(*link, "N?", line, sizeof line), 0);
        EXPECT_STREQ(line, c.trim ? "next" : "next\n");
        EXPECT_EQ(link->AnswersOwed(), 0);
    }
}

const size_t kCap = AnswerBounds::kTextCapBytes;

INSTANTIATE_TEST_SUITE_P(
    Cuts, InPlaceRead,
    ::testing::Values(
        InPlaceCase{"OneBlock", "1=2\n", true, kCap, 0, "1=2$", "", 0},
        InPlaceCase{"LineSplitAcrossBlocks", B({"1=", "2.5", "\n"}), true, kCap, 0, "1=2.5$", "", 0},
        InPlaceCase{"AnswerSpansBlocks", B({"a \nb", " \nc\n"}), true, kCap, 0, "a |b |c$", "", 0},
        // The blank that announces more lines in one read, its line feed in the next.
        InPlaceCase{"BlankAndLineFeedInTwoBlocks", B({"a ", "\nb\n"}), true, kCap, 0, "a |b$", "", 0},
        InPlaceCase{"LineFeedStartsTheNextBlock", B({"a \nb", "\n"}), true, kCap, 0, "a |b$", "", 0},
        InPlaceCase{"EachByteABlock", B({"x", " ", "\n", "y", "\n"}), true, kCap, 0, "x |y$", "", 0},
        // Unsolicited input in the same read as the answer's end stays behind it.
        InPlaceCase{"EndAndUnsolicitedInOneBlock", "a \nb\nextra\n", true, kCap, 0, "a |b$", "extra\n", 0},
        InPlaceCase{"EndAndStartOfUnsolicited", B({"a\npart", "ial\n"}), true, kCap, 0, "a$", "partial\n", 0},
        // A carriage return is text: it stays in the line, and before the line feed it is not
        // the blank that announces more.
        InPlaceCase{"CarriageReturnKept", "x=1\r\n", true, kCap, 0, "x=1\r$", "", 0},
        InPlaceCase{"CarriageReturnEndsTheAnswer", "a \r\nb\n", true, kCap, 0, "a \r$", "b\n", 0},
        InPlaceCase{"LineFeedKeptWithoutTrim", B({"a \n", "b\n"}), false, kCap, 0, "a \n|b\n$", "", 0},
        InPlaceCase{"EmptyLineIsAWholeAnswer", "\n", true, kCap, 0, "$", "", 0},
        // A line longer than the line buffer fails the read, as the line assembler refuses it,
        // whether it came whole or is still coming; the link stays in step.
        InPlaceCase{"OverlongLine", std::string(IF_MAX_NUMBER_OF_BYTES, 'x') + "\n", true, kCap,
                    qx::COM_BUFFER_OVERFLOW, "", "", 0},
        InPlaceCase{"OverlongLineStillComing", B({std::string(3000, 'x').c_str(), "\n"}), true, kCap,
                    qx::COM_BUFFER_OVERFLOW, "", "", 0},
        InPlaceCase{"LongestLine", std::string(IF_MAX_NUMBER_OF_BYTES - 2, 'x') + "\n", true, kCap, 0,
                    std::string(IF_MAX_NUMBER_OF_BYTES - 2, 'x') + "$", "", 0},
        // Cut off by the cap: the lines before it were read, the rest of the answer is owed.
        InPlaceCase{"BeyondTheCap", B({"aa \nbb \n", "cc \ndd\n"}), true, 8, qx::COM_BUFFER_OVERFLOW, "aa |bb |", "", 1},
        // The answer stops inside a line: the time-out, and the rest is owed.
        InPlaceCase{"EndsInsideALine", "a \nb", true, kCap, qx::COM_TIMEOUT, "a |", "", 1},
        InPlaceCase{"NoAnswer", "", true, kCap, qx::COM_TIMEOUT, "", "", 1}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

// A reader that stops inside an answer (a header read before the data behind it) leaves the
// lines it did not take, in their order, before what came after them.
TEST(InPlaceReadStop, UnreadLinesStayInOrder) {
    auto port = std::make_unique<FakePort>([](const std::string& line) -> std::string {
        if (line == "Q?") return std::string("h1 \nh2 \nd1 \nd2\n") + kBreak + "late\n";
        return line == "ERR?" ? "0\n" : "";
    });
    int error = 0;
    std::shared_ptr<CInterface> link = CInterfaceFactory::OpenOnPort(std::move(port), IF_TYPE_TCPIP, "CPortLink", &error);
    ASSERT_TRUE(link) << error;
    link->SetLongWait(500);
    link->TrimEndOfMsg(true);
    ASSERT_TRUE(link->SendString("Q?"));
    AnswerBounds bounds(link->GetLongWait());
    std::vector<std::string> header;
    EXPECT_EQ(qx::link::ReadAnswer(*link, bounds, [&](std::string_view line, bool) {
        header.emplace_back(line);
        return header.size() < 2;
    }), 0);
    EXPECT_EQ(header, (std::vector<std::string>{"h1 ", "h2 "}));
    // The rest of the same answer, then the line received behind it.
    std::vector<std::string> rest;
    AnswerBounds more(link->GetLongWait());
    EXPECT_EQ(qx::link::ReadAnswer(*link, more, [&](std::string_view line, bool) {
        rest.emplace_back(line);
        return true;
    }), 0);
    EXPECT_EQ(rest, (std::vector<std::string>{"d1 ", "d2"}));
    char line[64];
    ASSERT_TRUE(link->ReceiveString(line, true));
    EXPECT_STREQ(line, "late\n");
    link->CloseInterface();
}

}  // namespace
