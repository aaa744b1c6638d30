// Every shaped command of the table, sent once to kelsim through its export; the line the
// simulator received must be the command word followed by the arguments as the shape lays
// them out. Generated from the command table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;

namespace {

const double kD[3] = {1.5, -2, 0.25};
const int kI[3] = {3, -4, 5};
const BOOL kB[3] = {TRUE, FALSE, TRUE};
const int kIds[3] = {1, 2, 3};
const int kPar[3] = {5, 6, 7};
const unsigned kUPar[3] = {10, 11, 12};
const long long kLL[3] = {3, -4, 5};
double gD1[8], gD2[8], gD3[8];
int gI1[8], gI2[8];
BOOL gB[8];
long long gLL[8];
char gText[4096];

// Sample arguments and the argument text expected after the command word, per shape.
#define SAMPLE_NONE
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
#define EXPECT_STR2 " 1 A 2 B"
#define SAMPLE_AXES_DBL , "1 2", kD
#define EXPECT_AXES_DBL " 1 1.5 2 -2"
#define SAMPLE_AXES_INT , "1 2", kI
#define EXPECT_AXES_INT " 1 3 2 -4"
#define SAMPLE_AXES_BOOL , "1 2", kB
#define EXPECT_AXES_BOOL " 1 1 2 0"
#define SAMPLE_Q_AXES_DBL , "1 2", gD1
#define EXPECT_Q_AXES_DBL " 1 2"
#define SAMPLE_Q_AXES_INT , "1 2", gI1
#define EXPECT_Q_AXES_INT " 1 2"
#define SAMPLE_Q_AXES_BOOL , "1 2", gB
#define EXPECT_Q_AXES_BOOL " 1 2"
#define SAMPLE_Q_AXES_STR , "1 2", gText, (int)sizeof gText
#define EXPECT_Q_AXES_STR " 1 2"
#define SAMPLE_Q_AXES_DBL2 , "1 2", gD1, gD2
#define EXPECT_Q_AXES_DBL2 " 1 2"
#define SAMPLE_Q_AXES_DBL3 , "1 2", gD1, gD2, gD3
#define EXPECT_Q_AXES_DBL3 " 1 2"
#define SAMPLE_NAME_AXES_DBL , "CS1", "1 2", kD
#define EXPECT_NAME_AXES_DBL " CS1 1 1.5 2 -2"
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
#define EXPECT_IDS_PAR_DBL " 1 5 1.5 2 6 -2"
#define SAMPLE_IDS_PAR_INT , kIds, kPar, kI, 2
#define EXPECT_IDS_PAR_INT " 1 5 3 2 6 -4"
#define SAMPLE_IDS_PAR_STR , kIds, kPar, "x y", 2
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
#define EXPECT_ITEM_PAR_STR " 1 10 a 2 11 b"
#define SAMPLE_PW_ITEM_PAR , "pw", "1 2", kUPar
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

std::vector<Row> Rows() {
    std::vector<Row> rows;
#define KEL_CMD(Shape, Name, Wire, Purpose) \
    rows.push_back({#Name, std::string(Wire) + EXPECT_##Shape, [](int id) { return QX_##Name(id SAMPLE_##Shape); }});
#include "commands/KelCommands.def"
#undef KEL_CMD
    return rows;
}

// Commands that change the simulator's state for the rest of the run.
bool Skipped(const std::string& name) { return name == "RBT" || name == "SAI" || name == "MAC_BEG"; }

TEST(WireTable, EveryShapedCommandSendsItsLine) {
    KelSim sim({"--axes", "3"});
    int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    ASSERT_GE(id, 0);
    QX_SetErrorCheck(id, FALSE);
    QX_SetTimeout(id, 150);
    sim.Control("CLEAR *");
    int checked = 0;
    for (const Row& row : Rows()) {
        if (Skipped(row.name)) continue;
        row.call(id);
        QX_GetError(id);
        std::string received = sim.Control("RECV? *");
        sim.Control("CLEAR *");
        EXPECT_NE(received.find(" " + row.expected + "\n"), std::string::npos)
            << "QX_" << row.name << " expected \"" << row.expected << "\", simulator received:\n" << received;
        ++checked;
    }
    EXPECT_GT(checked, 250);
    QX_CloseConnection(id);
}

}  // namespace
