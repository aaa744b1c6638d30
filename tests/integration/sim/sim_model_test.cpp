// The simulated controller as seen over a socket: motion in real time, the error state,
// answer shapes and the array text of the data recorder.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "SimClient.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;
using kelsim_test::SimClient;

namespace {

std::vector<std::string> Lines(const std::string& answer) {
  std::vector<std::string> out;
  std::istringstream in(answer);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line but the last ends with a blank; the last does not.
void ExpectMultiLineShape(const std::string& answer) {
  const std::vector<std::string> lines = Lines(answer);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].back(), ' ') << "line " << i;
  EXPECT_NE(lines.back().back(), ' ');
  EXPECT_EQ(answer.back(), '\n');
}

}  // namespace

TEST(KelSimModel, MoveTakesTimeAndEndsOnTarget) {
  KelSim sim;
  SimClient c(sim.Port());
  c.Send("VEL 1 2\nMOV 1 1\n");  // about half a second at 2 units/s
  const auto start = SimClient::Clock::now();
  c.Send("\x05");  // single character, no line feed
  EXPECT_EQ(c.ReadAnswer(), "1\n");
  EXPECT_EQ(c.Ask("ONT? 1"), "1=0\n");
  std::string ont;
  for (int i = 0; i < 500 && ont != "1=1\n"; ++i) {  // bounded: 500 x 20 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ont = c.Ask("ONT? 1");
  }
  const double elapsed = std::chrono::duration<double>(SimClient::Clock::now() - start).count();
  EXPECT_EQ(ont, "1=1\n");
  EXPECT_GT(elapsed, 0.3);  // it did not jump
  EXPECT_EQ(c.Ask("POS? 1"), "1=1.000000\n");
  c.Send("\x05");
  EXPECT_EQ(c.ReadAnswer(), "0\n");
  c.Send("\x06");  // changed since start
  EXPECT_EQ(c.ReadAnswer(), "1\n");
  c.Send("\x06");  // and not again
  EXPECT_EQ(c.ReadAnswer(), "0\n");
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
}

TEST(KelSimModel, StopDuringMoveLeavesErrorTenAndPositionBetween) {
  KelSim sim;
  SimClient c(sim.Port());
  c.Send("VEL 1 0.1\nMOV 1 5\n");  // 50 s: the stop below always meets the move
  std::string pos0;
  for (int i = 0; i < 1000 && (pos0.empty() || pos0 == "1=0.000000\n"); ++i) {  // bounded: under way
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pos0 = c.Ask("POS? 1");
  }
  ASSERT_NE(pos0, "1=0.000000\n") << "the move never began";
  c.Send("\x18");  // stop all: no answer
  const std::string pos = c.Ask("POS? 1");
  ASSERT_EQ(pos.substr(0, 2), "1=");
  const double p = std::stod(pos.substr(2));
  EXPECT_GT(p, 0.0);
  EXPECT_LT(p, 5.0);
  c.Send("\x05");
  EXPECT_EQ(c.ReadAnswer(), "0\n");
  EXPECT_EQ(c.Ask("ERR?"), "10\n");
}

TEST(KelSimModel, ErrorStateIsSetByBadCommandsAndClearedByQuery) {
  KelSim sim;
  SimClient c(sim.Port());
  struct Case {
    const char* command;
    int error;
  };
  const Case cases[] = {
      {"XXX", 2},         {"MOV 9 1", 15},       {"MOV 1 1000", 7},      {"MOV 1", 1},
      {"MOV 1 abc", 1},   {"VEL 1 -1", 17},      {"CCL 1 wrong", 56},    {"SPA 1 0xE 5", 60},
      {"SPA 1 0x999 1", 54}, {"SEP 1 1 0x1 5", 56}, {"STP", 10},        {"DRR? 1 10 99", 17},
  };
  for (const Case& k : cases) {
    c.Send(std::string(k.command) + "\n");
    EXPECT_EQ(c.Ask("ERR?"), std::to_string(k.error) + "\n") << k.command;
    EXPECT_EQ(c.Ask("ERR?"), "0\n") << k.command;
  }
  // a query with an unknown axis answers nothing and sets 15
  c.Send("POS? 9\n");
  EXPECT_EQ(c.ReadFor(200), "");
  EXPECT_EQ(c.Ask("ERR?"), "15\n");
  // servo off, then a move: 5, and the axis stays
  c.Send("SVO 1 0\nMOV 1 1\n");
  EXPECT_EQ(c.Ask("ERR?"), "5\n");
  EXPECT_EQ(c.Ask("POS? 1"), "1=0.000000\n");
  // a protected parameter after raising the command level
  c.Send("CCL 1 QTRLEVEL\nSPA 1 0xE 5\n");
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
  EXPECT_EQ(c.Ask("SPA? 1 0xE"), "1 0xE=5\n");
}

TEST(KelSimModel, MultiLineAnswersEndEveryLineButTheLastWithABlank) {
  KelSim sim;
  sim.Control("AXES 128");
  SimClient c(sim.Port());
  EXPECT_EQ(c.Ask("POS? 1 2"), "1=0.000000 \n2=0.000000\n");
  const std::string all = c.Ask("SAI? ALL");
  ExpectMultiLineShape(all);
  const std::vector<std::string> names = Lines(all);
  ASSERT_EQ(names.size(), 128u);
  EXPECT_EQ(names.back(), "128");
  ExpectMultiLineShape(c.Ask("POS?"));
  EXPECT_EQ(c.Ask("TIO?"), "I=4 \nO=4\n");
  // parameter lines: "<id>=\t<level>\t<items>\t<type>\t<group>\t<name>"
  const std::string hpa = c.Ask("HPA?");
  ExpectMultiLineShape(hpa);
  const std::regex row("(0x[\\dABCDEFabcdef]+)=\\t(\\d+)\\t(\\d+)\\t(INT|CHAR|FLOAT)\\t([^\\t]*)\\t([^\\t].*).*");
  for (const std::string& l : Lines(hpa)) EXPECT_TRUE(std::regex_match(l, row)) << l;
  // volatile and non-volatile values
  c.Send("SPA 1 0x1 250\n");
  EXPECT_EQ(c.Ask("SPA? 1 0x1 2 0x1"), "1 0x1=250 \n2 0x1=100\n");
  EXPECT_EQ(c.Ask("SEP? 1 0x1"), "1 0x1=100\n");
  c.Send("WPA 100\n");
  EXPECT_EQ(c.Ask("SEP? 1 0x1"), "1 0x1=250\n");
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
}

TEST(KelSimModel, RecorderAnswersInArrayTextFormat) {
  KelSim sim({"--drr-length", "1000000"});
  SimClient c(sim.Port());
  const std::string a = c.Ask("DRR? 1 100 1 2");
  ExpectMultiLineShape(a);
  const std::vector<std::string> lines = Lines(a);
  size_t end = 0;
  while (end < lines.size() && lines[end] != "# END_HEADER ") ++end;
  ASSERT_LT(end, lines.size());
  for (size_t i = 0; i < end; ++i) EXPECT_EQ(lines[i][0], '#') << lines[i];
  EXPECT_NE(a.find("# DIM = 2 \n"), std::string::npos);
  EXPECT_NE(a.find("# NDATA = 100 \n"), std::string::npos);
  EXPECT_NE(a.find("# SEPARATOR = 32 \n"), std::string::npos);
  ASSERT_EQ(lines.size() - end - 1, 100u);
  for (size_t i = end + 1; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    double x, y;
    EXPECT_TRUE(row >> x >> y) << lines[i];
  }
  // the full length, in one piece
  const std::string big = c.Ask("DRR? 1 1000000 1", 60000);
  size_t rows = 0;
  const size_t data = big.find("# END_HEADER \n") + 14;
  for (size_t i = data; i < big.size(); ++i) rows += big[i] == '\n';
  EXPECT_EQ(rows, 1000000u);
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
}

TEST(KelSimModel, InstantModeCompletesMovesAndReferencingAtOnce) {
  KelSim sim({"--instant", "--cold"});
  SimClient c(sim.Port());
  EXPECT_EQ(sim.Control("MODE?"), "INSTANT\n");
  c.Send("SVO 1 1\nFRF 1\n");
  EXPECT_EQ(c.Ask("FRF? 1"), "1=1\n");  // referenced without waiting
  c.Send("VEL 1 0.5\nMOV 1 3\n");       // six seconds in real time
  c.Send("\x05");
  EXPECT_EQ(c.ReadAnswer(), "0\n");
  EXPECT_EQ(c.Ask("ONT? 1"), "1=1\n");
  EXPECT_EQ(c.Ask("POS? 1"), "1=3.000000\n");
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
  // the recorder still replays a profile of that move, not a jump
  std::vector<std::string> rows = Lines(c.Ask("DRR? 1 1024 1"));
  while (!rows.empty() && rows.front().rfind('#', 0) == 0) rows.erase(rows.begin());
  ASSERT_GT(rows.size(), 2u);
  EXPECT_NEAR(std::stod(rows.front()), 0.0, 1e-3);
  EXPECT_GT(std::stod(rows.back()), std::stod(rows[1]));
  EXPECT_LT(std::stod(rows.back()), 3.0);
  // back to real time: the next move takes its time
  sim.Control("MODE REALTIME");
  c.Send("MOV 1 0\n");
  EXPECT_EQ(c.Ask("ONT? 1"), "1=0\n");
  EXPECT_THROW(sim.Control("MODE FAST"), std::runtime_error);
}

TEST(KelSimModel, ResetReturnsToThePowerOnStateOfTheRun) {
  KelSim sim({"--axes", "3"});
  SimClient c(sim.Port());
  // change what a test may leave behind: motion target, volatile and non-volatile memory,
  // identification, axes, error, command level, faults, mode and the received lines
  c.Send("POS 1 2\nSPA 1 0x1 250\nWPA 100\nVAR A 7\nCCL 1 QTRLEVEL\nMOV 2 1\n");
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
  sim.Control("IDN changed");
  sim.Control("AXES 5");
  sim.Control("ERROR 7");
  sim.Control("MODE INSTANT");
  sim.Control("FAULT * DELAY 50");
  sim.Control("RESET");
  EXPECT_EQ(sim.Control("RECV? 1"), "");
  EXPECT_EQ(sim.Control("FAULTS? 1"), "NONE\n");
  EXPECT_EQ(sim.Control("MODE?"), "REALTIME\n");
  EXPECT_EQ(sim.Control("AXES?"), "1 2 3\n");
  // the connection stays open and meets the fresh controller
  EXPECT_EQ(c.Ask("ERR?"), "0\n");
  EXPECT_EQ(c.Ask("POS? 1 2"), "1=0.000000 \n2=0.000000\n");
  EXPECT_EQ(c.Ask("SEP? 1 0x1"), "1 0x1=100\n");
  EXPECT_EQ(c.Ask("SPA? 1 0x1"), "1 0x1=100\n");
  EXPECT_EQ(c.Ask("CCL?"), "0\n");
  EXPECT_EQ(c.Ask("VAR? A"), "A=\n");
  EXPECT_EQ(c.Ask("*IDN?").rfind("QX Simulation,", 0), 0u);
}
