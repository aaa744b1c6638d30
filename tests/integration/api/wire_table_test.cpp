// Every shaped command of the table, sent once to kelsim through its export; the line the
// simulator received must be the command word followed by the arguments as the shape lays
// them out. Generated from the command table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;

namespace {

// Values that print exactly. With a count of 2, only the first two are sent, so 0.25 never appears
// on the wire.
const double kD[3] = {1.5, -2, 0.25};
const int kI[3] = {3, -4, 5};
const BOOL kB[3] = {TRUE, FALSE, TRUE};
const int kIds[3] = {1, 2, 3};
const int kPar[3] = {5, 6, 7};
const unsigned kUPar[3] = {10, 11, 12};
const long long kLL[3] = {3, -4, 5};
// Output buffers for the query shapes, with 8 slots where 2 are used. They are globals so that the
// captureless lambdas built in Rows can name them.
double gD1[8], gD2[8], gD3[8];
int gI1[8], gI2[8];
BOOL gB[8];
long long gLL[8];
char gText[4096];

// Sample arguments and the argument text expected after the command word, per shape.
#define SAMPLE_NONE
// For each shape, SAMPLE_ is the argument list after the ID, with a leading comma (empty when
// there is none), and EXPECT_ is the text after the command word.
#define EXPECT_NONE ""
#define SAMPLE_INT , 7
#define EXPECT_INT " 7"
#define SAMPLE_DBL , 0.1
#define EXPECT_DBL " 0.1"
#define SAMPLE_STR , "M1"
#define EXPECT_STR " M1"
#define SAMPLE_AXES , "1 2"
#define EXPECT_AXES " 1 2"
#define SAMPLE_AXES_HALT SAMPLE_AXES
#define EXPECT_AXES_HALT EXPECT_AXES
#define SAMPLE_STR2 , "1 2", "A B"
// The two strings are interleaved: "1 2" and "A B" give " 1 A 2 B".
#define EXPECT_STR2 " 1 A 2 B"
#define SAMPLE_AXES_DBL , "1 2", kD
#define EXPECT_AXES_DBL " 1 1.5 2 -2"
#define SAMPLE_AXES_INT , "1 2", kI
#define EXPECT_AXES_INT " 1 3 2 -4"
#define SAMPLE_AXES_BOOL , "1 2", kB
// TRUE and FALSE go out as 1 and 0.
#define EXPECT_AXES_BOOL " 1 1 2 0"
#define SAMPLE_Q_AXES_DBL , "1 2", gD1
// The query shapes send only their selectors; the output buffers never reach the wire.
#define EXPECT_Q_AXES_DBL " 1 2"
#define SAMPLE_Q_AXES_INT , "1 2", gI1
#define EXPECT_Q_AXES_INT " 1 2"
#define SAMPLE_Q_AXES_BOOL , "1 2", gB
#define EXPECT_Q_AXES_BOOL " 1 2"
// The buffer size, 4096, is passed as an int.
#define SAMPLE_Q_AXES_STR , "1 2", gText, (int)sizeof gText
#define EXPECT_Q_AXES_STR " 1 2"
#define SAMPLE_Q_AXES_DBL2 , "1 2", gD1, gD2
#define EXPECT_Q_AXES_DBL2 " 1 2"
#define SAMPLE_Q_AXES_DBL3 , "1 2", gD1, gD2, gD3
#define EXPECT_Q_AXES_DBL3 " 1 2"
#define SAMPLE_NAME_AXES_DBL , "CS1", "1 2", kD
#define EXPECT_NAME_AXES_DBL " CS1 1 1.5 2 -2"
// The ID shapes take an explicit count of 2, so only kIds[0] and kIds[1] are sent.
#define SAMPLE_IDS , kIds, 2
#define EXPECT_IDS " 1 2"
#define SAMPLE_IDS_DBL , kIds, kD, 2
#define EXPECT_IDS_DBL " 1 1.5 2 -2"
#define SAMPLE_IDS_INT , kIds, kI, 2
#define EXPECT_IDS_INT " 1 3 2 -4"
#define SAMPLE_IDS_BOOL , kIds, kB, 2
#define EXPECT_IDS_BOOL " 1 1 2 0"
#define SAMPLE_Q_IDS_DBL , kIds, gD1, 2
#define EXPECT_Q_IDS_DBL " 1 2"
#define SAMPLE_Q_IDS_INT , kIds, gI1, 2
#define EXPECT_Q_IDS_INT " 1 2"
#define SAMPLE_Q_IDS_BOOL , kIds, gB, 2
#define EXPECT_Q_IDS_BOOL " 1 2"
#define SAMPLE_Q_IDS_STR , kIds, gText, (int)sizeof gText, 2
#define EXPECT_Q_IDS_STR " 1 2"
#define SAMPLE_Q_IDS_INT2 , kIds, gI1, gI2, 2
#define EXPECT_Q_IDS_INT2 " 1 2"
#define SAMPLE_IDS_PAR_DBL , kIds, kPar, kD, 2
// Each item is sent as ID, parameter, value: 1 5 1.5, then 2 6 -2.
#define EXPECT_IDS_PAR_DBL " 1 5 1.5 2 6 -2"
#define SAMPLE_IDS_PAR_INT , kIds, kPar, kI, 2
#define EXPECT_IDS_PAR_INT " 1 5 3 2 6 -4"
#define SAMPLE_IDS_PAR_STR , kIds, kPar, "x y", 2
// The value string is split on white space, one word per item.
#define EXPECT_IDS_PAR_STR " 1 5 x 2 6 y"
#define SAMPLE_Q_IDS_PAR_DBL , kIds, kPar, gD1, 2
#define EXPECT_Q_IDS_PAR_DBL " 1 5 2 6"
#define SAMPLE_Q_IDS_PAR_INT , kIds, kPar, gI1, 2
#define EXPECT_Q_IDS_PAR_INT " 1 5 2 6"
#define SAMPLE_Q_IDS_PAR_STR , kIds, kPar, gText, (int)sizeof gText, 2
#define EXPECT_Q_IDS_PAR_STR " 1 5 2 6"
#define SAMPLE_ITEM_PAR , "1 2", kUPar
#define EXPECT_ITEM_PAR " 1 10 2 11"
#define SAMPLE_ITEM_PAR_DBL , "1 2", kUPar, kD
#define EXPECT_ITEM_PAR_DBL " 1 10 1.5 2 11 -2"
#define SAMPLE_ITEM_PAR_I64 , "1 2", kUPar, kLL
#define EXPECT_ITEM_PAR_I64 " 1 10 3 2 11 -4"
#define SAMPLE_ITEM_PAR_STR , "1 2", kUPar, "a\nb"
// The value string is split on the line feed: "a\nb" gives a for item 1 and b for item 2.
#define EXPECT_ITEM_PAR_STR " 1 10 a 2 11 b"
#define SAMPLE_PW_ITEM_PAR , "pw", "1 2", kUPar
// The password word goes out before the item pairs.
#define EXPECT_PW_ITEM_PAR " pw 1 10 2 11"
#define SAMPLE_PW_ITEM_PAR_DBL , "pw", "1 2", kUPar, kD
#define EXPECT_PW_ITEM_PAR_DBL " pw 1 10 1.5 2 11 -2"
#define SAMPLE_PW_ITEM_PAR_I64 , "pw", "1 2", kUPar, kLL
#define EXPECT_PW_ITEM_PAR_I64 " pw 1 10 3 2 11 -4"
#define SAMPLE_PW_ITEM_PAR_STR , "pw", "1 2", kUPar, "a\nb"
#define EXPECT_PW_ITEM_PAR_STR " pw 1 10 a 2 11 b"
#define SAMPLE_Q_ITEM_PAR_DBL , "1 2", kUPar, gD1
#define EXPECT_Q_ITEM_PAR_DBL " 1 10 2 11"
#define SAMPLE_Q_ITEM_PAR_I64 , "1 2", kUPar, gLL
#define EXPECT_Q_ITEM_PAR_I64 " 1 10 2 11"
#define SAMPLE_Q_ITEM_PAR_INT , "1 2", kUPar, gI1
#define EXPECT_Q_ITEM_PAR_INT " 1 10 2 11"
#define SAMPLE_Q_ITEM_PAR_STR , "1 2", kUPar, gText, (int)sizeof gText
#define EXPECT_Q_ITEM_PAR_STR " 1 10 2 11"
#define SAMPLE_Q_INT , gI1
#define EXPECT_Q_INT ""
#define SAMPLE_Q_DBL , gD1
#define EXPECT_Q_DBL ""
#define SAMPLE_Q_STR , gText, (int)sizeof gText
#define EXPECT_Q_STR ""
#define SAMPLE_Q_STR_ARG , "x", gText, (int)sizeof gText
#define EXPECT_Q_STR_ARG " x"

struct Row {
    const char* name;
    std::string expected;
    std::function<BOOL(int)> call;
};

// Each KEL_CMD row in KelCommands.def becomes one Row. #Name gives the export name, Wire the
// command word, and the shape picks both the sample arguments and the expected text. For example,
// Wire "MOV" with shape AXES_DBL would expect "MOV 1 1.5 2 -2".
std::vector<Row> Rows() {
    std::vector<Row> rows;
#define KEL_CMD(Shape, Name, Wire, Purpose, ...) \
    rows.push_back({#Name, std::string(Wire) + EXPECT_##Shape, [](int id) { return QX_##Name(id SAMPLE_##Shape); }});
#include "commands/KelCommands.def"
#undef KEL_CMD
    return rows;
}

// Commands that change the simulator's state for the rest of the run.
bool Skipped(const std::string& name) { return name == "RBT" || name == "SAI" || name == "MAC_BEG"; }

// A connection without the error query, so that each call sends exactly its own line.
int ConnectPlain(KelSim& sim) {
    const int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    if (id >= 0) {
        // With the error check off, each call sends exactly its own line. The 150 ms answer
        // time-out keeps a query that gets no answer from holding up the run.
        QX_SetErrorCheck(id, FALSE);
        QX_SetTimeout(id, 150);
    }
    // Clears what the connect's own exchange left in the simulator log.
    sim.Control("CLEAR *");
    return id;
}

// Makes the call, then checks that the simulator received `expected` as one whole line.
void ExpectSent(KelSim& sim, int id, const std::string& expected, const std::function<void()>& call,
                const std::string& what) {
    // The call's result is not checked; only the line it sent matters.
    call();
    QX_GetError(id);   // answered, so the command line is logged by now
    const std::string received = sim.Control("TAKE? *");
    // The expected text must follow a space and end at a newline, so that it matches a whole line
    // after the line's leading word and not part of a longer one.
    EXPECT_NE(received.find(" " + expected + "\n"), std::string::npos)
        << what << " expected \"" << expected << "\", simulator received:\n" << received;
}

TEST(WireTable, EveryShapedCommandSendsItsLine) {
    KelSim sim({"--axes", "3"});
    const int id = ConnectPlain(sim);
    ASSERT_GE(id, 0);
    int checked = 0;
    for (const Row& row : Rows()) {
        if (Skipped(row.name)) continue;
        ExpectSent(sim, id, row.expected, [&] { row.call(id); }, "QX_" + std::string(row.name));
        ++checked;
    }
    // More than 250 rows checked guards against an empty or shrunken table passing silently.
    EXPECT_GT(checked, 250);
    QX_CloseConnection(id);
}

// The commands with fixed argument patterns: keywords between the values, "%.12g" numbers.
TEST(WireTable, FixedPatternsSendTheirLine) {
    KelSim sim({"--axes", "3"});
    const int id = ConnectPlain(sim);
    ASSERT_GE(id, 0);
    const double sic[] = {0.5, 1};
    // Fixed patterns put keywords such as SA, L and A between the values.
    const std::pair<std::string, std::function<BOOL()>> cases[] = {
        {"AAP 1 0.5 2 1.5 SA 3 N 4 A 5", [&] { return QX_AAP(id, "1", 0.5, "2", 1.5, 3, 4, 5); }},
        {"FIO 1 0.5 2 1.5 S 3 AR 4 L 0.25 A 6", [&] { return QX_FIO(id, "1", 0.5, "2", 1.5, 3, 4, 0.25, 6); }},
        {"FLM 1 2 L 0.1 A 3 D 0", [&] { return QX_FLM(id, "1", 2, 0.1, 3, 0); }},
        {"FLS 1 2 L 0.1 A 3 D 1", [&] { return QX_FLS(id, "1", 2, 0.1, 3, 1); }},
        {"FSA 1 0.5 2 1.5 L 3 S 4 SA 0.5 A 6", [&] { return QX_FSA(id, "1", 0.5, "2", 1.5, 3, 4, 0.5, 6); }},
        {"FSC 1 0.5 2 1.5 L 3 S 4 A 6", [&] { return QX_FSC(id, "1", 0.5, "2", 1.5, 3, 4, 6); }},
        {"FSM 1 0.5 2 1.5 L 3 S 4 A 6", [&] { return QX_FSM(id, "1", 0.5, "2", 1.5, 3, 4, 6); }},
        {"FDR R1 1 0.5 2 1.5", [&] { return QX_FDR(id, "R1", "1", 0.5, "2", 1.5); }},
        {"FDG R1 1 2", [&] { return QX_FDG(id, "R1", "1", "2"); }},
        {"SIC 1 2 0.5 1", [&] { return QX_SIC(id, 1, 2, sic, 2); }},
        {"WFR A 1.5 2 3 4 5.5 6 7 8.25", [&] { return QX_WFR(id, "A", 1.5, 2, 3, 4, 5.5, 6, 7, 8.25); }},
    };
    for (const auto& [expected, call] : cases) ExpectSent(sim, id, expected, [&] { call(); }, "the call");

    // A line break in a word, or a negative value count, is refused before anything is sent.
    const std::pair<const char*, std::function<BOOL()>> refused[] = {
        {"line feed in a word", [&] { return QX_FLM(id, "1\nRBT", 1, 1, 1, 1); }},
        {"negative value count", [&] { return QX_SIC(id, 1, 1, sic, -1); }},
    };
    // Each refused call must fail with -1015.
    for (const auto& [what, call] : refused) {
        EXPECT_FALSE(call()) << what;
        EXPECT_EQ(QX_GetError(id), -1015) << what;
    }
    // Neither refused call may have put an FLM or SIC line on the wire.
    const std::string received = sim.Control("RECV? *");
    EXPECT_EQ(received.find("FLM"), std::string::npos) << received;
    EXPECT_EQ(received.find("SIC"), std::string::npos) << received;
    QX_CloseConnection(id);
}

}  // namespace
