// The export frame, the registry and the error state, through the C functions against kelsim.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "api/Registry.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"


namespace {

// Fixture for the frame tests: one simulator with 3 axes serves the whole suite, and each test
// gets its own connection in id, opened in SetUp and closed in TearDown.
class ApiFrame : public kelsim_test::KelSimSuite {
protected:
    // StartSim runs once per suite, so simulator state such as AXES and FAULT settings carries
    // from test to test; tests that change it restore it themselves.
    static void SetUpTestSuite() { StartSim({"--axes", "3"}); }
    void SetUp() override {
        // Faults are cleared before the connect so that its own exchange runs without injected
        // faults, even after a test like CloseWhileACommandRunsIsSafe that sets HOLD.
        sim->Control("FAULT * NONE");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
    }
    void TearDown() override { QX_CloseConnection(id); }


    // Stays -1 until SetUp connects.
    int id = -1;
};


// IDs are handed out in increasing order and never reused: c follows b, not the closed a, and a
// then behaves like any unknown ID, failing with -9.
TEST_F(ApiFrame, IdsGrowAndAreNeverReused) {
    int a = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    int b = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GT(a, id);
    EXPECT_EQ(b, a + 1);
    QX_CloseConnection(a);
    int c = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    EXPECT_EQ(c, b + 1);
    EXPECT_FALSE(QX_IsConnected(a));
    EXPECT_TRUE(QX_IsConnected(b));
    double pos[3];
    EXPECT_FALSE(QX_qPOS(a, "1", pos));
    EXPECT_EQ(QX_GetError(a), -9);
    QX_CloseConnection(b);
    QX_CloseConnection(c);
    // A second close of the same ID is tolerated and has no effect.
    QX_CloseConnection(c);  // twice: nothing happens
}

// The three IDs are negative, far negative and larger than any issued. Each export must fail the
// same way, and the simulator log must stay empty.
TEST_F(ApiFrame, UnknownIdsFailWithNothingSentOrRecorded) {
    // Drains the simulator log so that the final check sees only what these calls sent.
    Received();
    double v[2] = {1, 2};
    BOOL b[2] = {TRUE, TRUE};
    char text[32];
    for (int bad : {-1, -100, 100000}) {
        EXPECT_FALSE(QX_MOV(bad, "1", v));
        EXPECT_FALSE(QX_qPOS(bad, "1", v));
        EXPECT_FALSE(QX_SVO(bad, "1", b));
        EXPECT_FALSE(QX_qIDN(bad, text, sizeof text));
        EXPECT_EQ(QX_GetError(bad), -9);
        EXPECT_EQ(QX_SetErrorCheck(bad, TRUE), -9);
        EXPECT_FALSE(QX_IsConnected(bad));
    }
    // Unlike the other exports, SetTimeout with -1 returns 0 here rather than failing with -9.
    EXPECT_EQ(QX_SetTimeout(-1, 3000), 0);  // becomes the connect time-out
    EXPECT_EQ(Received(), "");
}

// A null result array is refused with -1015 before any SVO line is built.
TEST_F(ApiFrame, NullBoolArraysAreInvalidArguments) {
    Received();
    EXPECT_FALSE(QX_SVO(id, "1", nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    EXPECT_FALSE(QX_qSVO(id, "1", nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    // The search for "SVO" also covers the query, since "SVO?" contains it.
    EXPECT_EQ(Received().find("SVO"), std::string::npos);
}

// A null axis string and an empty one both mean all axes. pos has a fourth slot holding 99, so any
// write past the three reported axes would show.
TEST_F(ApiFrame, AllAxesFormFillsOneValuePerAxis) {
    double pos[4] = {-1, -1, -1, 99};
    double moved[3] = {0.5, 0.25, -0.5};
    ASSERT_TRUE(QX_MOV(id, "1 2 3", moved));
    for (const char* axes : {(const char*)nullptr, ""}) {
        ASSERT_TRUE(QX_qPOS(id, axes, pos)) << QX_GetError(id);
        EXPECT_EQ(pos[3], 99) << "nothing written past the reported axes";
    }
    // 9 is neither 0 nor 1. The first three slots ending as 0 or 1 proves they were written, and
    // servo[3] staying 9 proves nothing was written past them.
    BOOL servo[4] = {9, 9, 9, 9};
    ASSERT_TRUE(QX_qSVO(id, "", servo));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(servo[i] == 0 || servo[i] == 1);
    EXPECT_EQ(servo[3], 9);
}

// The all-axes form takes one value per axis the controller reports, however many: the
// staging is sized from the answer.
TEST_F(ApiFrame, AllAxesFormOfAControllerWithManyAxes) {
    // Both counts are above the fixture's 3. The simulator is switched with AXES and a fresh
    // connection is opened after the switch.
    for (int axes : {129, 200}) {
        SCOPED_TRACE(axes);
        sim->Control("AXES " + std::to_string(axes));
        const int id2 = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id2, 0);
        // axes + 1 entries: index axes holds the sentinel 99.
        std::vector<double> all(static_cast<size_t>(axes) + 1, -1.0);
        all[axes] = 99;
        double position[1] = {0.75};
        // Only the last axis is set, to 0.75. The expected result is therefore zeros up to axes -
        // 2 and 0.75 at axes - 1, which proves the values land in axis order.
        ASSERT_TRUE(QX_POS(id2, std::to_string(axes).c_str(), position)) << QX_GetError(id2);
        ASSERT_TRUE(QX_qPOS(id2, nullptr, all.data())) << QX_GetError(id2);
        for (int i = 0; i < axes - 1; ++i) EXPECT_EQ(all[i], 0.0) << i;
        EXPECT_EQ(all[axes - 1], 0.75) << "the last axis in its place";
        EXPECT_EQ(all[axes], 99) << "nothing written past the reported axes";
        std::vector<double> low(static_cast<size_t>(axes), 1.0);
        // The empty string is the all-axes form too, with a buffer of exactly axes entries. Only
        // success is checked, not the values.
        ASSERT_TRUE(QX_qTMN(id2, "", low.data())) << QX_GetError(id2);
        QX_CloseConnection(id2);
    }
    // Restores the suite's 3 axes for later tests.
    sim->Control("AXES 3");
}

// A connect time-out of 0 is no time limit, as for the answer time-out; -1 the default.
TEST_F(ApiFrame, ConnectTimeoutZeroIsNoLimit) {
    // 0, -1 and 5000 each have to allow a connect to the live simulator.
    for (int timeout : {0, -1, 5000}) {
        SCOPED_TRACE(timeout);
        QX_SetConnectTimeout(timeout);
        const int id2 = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        EXPECT_GE(id2, 0);
        QX_CloseConnection(id2);
    }
    // The connect time-out takes no ID, so it is reset to keep later tests on the default.
    QX_SetConnectTimeout(-1);
}

// QX_IsAvailable: an open, connected ID that nothing holds; nothing goes on the wire.
TEST_F(ApiFrame, IsAvailableWhenNothingHoldsTheController) {
    Received();
    EXPECT_TRUE(QX_IsAvailable(id));
    // id + 1000 is not open, so it is not available.
    EXPECT_FALSE(QX_IsAvailable(id + 1000));
    EXPECT_EQ(Received(), "");
    // Reaches into the registry directly to take lock B, as a background reader would.
    auto controller = CQxGKel2Collection::Instance().GetController(id);
    ASSERT_TRUE(controller);
    std::promise<void> held, release;
    std::thread holder([&] {   // as a background reader holds it
        std::lock_guard<ControllerLock> b(controller->LockB());
        held.set_value();
        // The 20 s limit ends the holder even if the test fails before it releases it.
        release.get_future().wait_for(std::chrono::seconds(20));
    });
    // Waits until lock B is actually held before asking.
    held.get_future().wait();
    EXPECT_FALSE(QX_IsAvailable(id));
    release.set_value();
    holder.join();
    EXPECT_TRUE(QX_IsAvailable(id));
    // An ID that was opened and then closed counts as not available.
    const int closed = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    QX_CloseConnection(closed);
    EXPECT_FALSE(QX_IsAvailable(closed));
}

// QX_GetSupportedParameters: the IDs "HPA?" lists, in order; -5 with the count when the
// array is too small.
TEST_F(ApiFrame, SupportedParametersComeFromTheListing) {
    // 512 slots; n starts at -1 so that a written count shows.
    unsigned ids[512] = {};
    int n = -1;
    ASSERT_TRUE(QX_GetSupportedParameters(id, ids, 512, &n)) << QX_GetError(id);
    ASSERT_GT(n, 2);
    // The first IDs as the controller lists them.
    char text[65536];
    ASSERT_TRUE(QX_qHPA(id, text, sizeof text)) << QX_GetError(id);
    unsigned first = 0;
    // The listing starts with a hex ID followed by "=". sscanf's %x reads that ID, and it must
    // equal the first one returned.
    ASSERT_EQ(std::sscanf(text, "%x=", &first), 1) << text;
    EXPECT_EQ(ids[0], first);
    // Two slots are too few: the call fails with -5, still reports the full count n in m, and
    // leaves the 7s in place.
    unsigned small[2] = {7, 7};
    int m = -1;
    EXPECT_FALSE(QX_GetSupportedParameters(id, small, 2, &m));
    EXPECT_EQ(QX_GetError(id), -5);
    EXPECT_EQ(m, n);
    EXPECT_EQ(small[0], 7u);
    // A null array is refused with -1015 even when a count is given.
    EXPECT_FALSE(QX_GetSupportedParameters(id, nullptr, 2, &m));
    EXPECT_EQ(QX_GetError(id), -1015);
}

// The axis string has leading blanks, a tab and a trailing blank. The line sent must still pair
// each axis with its value, separated by single spaces.
TEST_F(ApiFrame, AxisStringsSplitOnAnyWhiteSpace) {
    Received();
    double v[2] = {0.125, -0.375};
    // With the check off, no ERR? follows the MOV, so MOV is the last line to look for.
    ASSERT_TRUE(QX_SetErrorCheck(id, FALSE));
    ASSERT_TRUE(QX_MOV(id, "  1\t2 ", v));
    // Nothing answers a set command: the simulator may log the line a moment after it returns.
    std::string seen;
    // Polls up to 200 times with 10 ms sleeps, about 2 s in all, accumulating the log.
    for (int i = 0; i < 200 && seen.find("MOV ") == std::string::npos; ++i) {
        seen += Received();
        if (seen.find("MOV ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 0.125 and -0.375 are exact in binary, so they print exactly as written.
    EXPECT_NE(seen.find("MOV 1 0.125 2 -0.375"), std::string::npos) << seen;
}

// The simulator refuses the 1e9 target with code 7. Reading the error clears it, so the second
// read gives 0.
TEST_F(ApiFrame, ErrorCheckOnAndOff) {
    double far[1] = {1e9};
    EXPECT_FALSE(QX_MOV(id, "1", far));
    EXPECT_EQ(QX_GetError(id), 7);
    EXPECT_EQ(QX_GetError(id), 0);

    // SetErrorCheck returns the previous setting: TRUE first, then FALSE after it was switched
    // off.
    EXPECT_EQ(QX_SetErrorCheck(id, FALSE), TRUE);
    // With the check off, the MOV reports success and the code 7 stays on the controller until
    // GetError fetches it.
    EXPECT_TRUE(QX_MOV(id, "1", far));
    EXPECT_EQ(QX_GetError(id), 7);  // fetched by ERR? now
    EXPECT_EQ(QX_SetErrorCheck(id, TRUE), FALSE);
}

// The raw command is sent without failing the call. ERR? then yields 2 once, and 0 on the next
// read.
TEST_F(ApiFrame, QErrHandsOutTheControllerCode) {
    int code = -1;
    EXPECT_FALSE(QX_qERR(id, nullptr));
    EXPECT_EQ(QX_GetError(id), -1015);
    EXPECT_TRUE(QX_KelCommandset(id, "NOSUCHCOMMAND"));
    ASSERT_TRUE(QX_qERR(id, &code));
    EXPECT_EQ(code, 2);
    ASSERT_TRUE(QX_qERR(id, &code));
    EXPECT_EQ(code, 0);
}

// The move to 50 is still running when HLT is sent. The halt must succeed and leave error 0.
TEST_F(ApiFrame, HaltIsNoFailureAlthoughTheControllerReportsStop) {
    double target[1] = {50};
    ASSERT_TRUE(QX_MOV(id, "1", target));
    EXPECT_TRUE(QX_HLT(id, "1")) << QX_GetError(id);
    EXPECT_EQ(QX_GetError(id), 0);
}

// "Timeout error" is 13 characters. A size of 14 fits it with its NUL; a size of 13 fails and
// leaves buf untouched. Sizes 0 and -1 fail.
TEST_F(ApiFrame, TranslateErrorBufferRules) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_TRUE(QX_TranslateError(-7, buf, 14));
    EXPECT_STREQ(buf, "Timeout error");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(QX_TranslateError(-7, buf, 13));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_FALSE(QX_TranslateError(0, buf, 0));
    EXPECT_FALSE(QX_TranslateError(0, buf, -1));
    // A code without a text gets a generic one that includes the number.
    EXPECT_TRUE(QX_TranslateError(123456, buf, sizeof buf));
    EXPECT_STREQ(buf, "Unknown Error - number 123456");
}

TEST_F(ApiFrame, StringOutputTooSmallIsOverflowAndUntouched) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // A size of 1 cannot hold the identification answer, so the call gives -5 and buf[0] keeps its
    // 'x'.
    EXPECT_FALSE(QX_qIDN(id, buf, 1));
    EXPECT_EQ(QX_GetError(id), -5);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_FALSE(QX_qIDN(id, nullptr, 100));
    EXPECT_EQ(QX_GetError(id), -1015);
}

// A helper thread holds lock B while STP runs on another thread, and STP must finish within 10 s.
TEST_F(ApiFrame, StopIsNotHeldUpByLockB) {
    auto controller = CQxGKel2Collection::Instance().GetController(id);
    ASSERT_TRUE(controller);
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<ControllerLock> b(controller->LockB());
        locked.set_value();
        release.get_future().wait_for(std::chrono::seconds(20));
    });
    locked.get_future().wait();
    auto stop = std::async(std::launch::async, [&] { return QX_STP(id); });
    bool finished = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The release comes before the asserts so that the holder can always be joined.
    release.set_value();
    holder.join();
    ASSERT_TRUE(finished) << "STP waited for lock B";
    EXPECT_TRUE(stop.get()) << QX_GetError(id);
}

// The state ("open" or "closed") the simulator lists for connection conn, empty if none.
std::string ConnectionState(const std::string& conns, const std::string& conn) {
    std::istringstream in(conns);
    // A line matches only if it starts with conn followed by a space, so "1" does not match "12
    // open". The last word is returned, e.g. "3 open" gives "open".
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, conn.size() + 1, conn + " ") == 0) return line.substr(line.rfind(' ') + 1);
    return std::string();
}

TEST_F(ApiFrame, CloseWhileACommandRunsIsSafe) {
    int other = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GE(other, 0);
    // The 60 s time-out is far longer than the 20 s wait below, so only the close can end the
    // query in time.
    QX_SetTimeout(other, 60000);   // only the close can end the query below in time
    // HOLD makes the simulator keep its answers back; CLEAR empties the log so that seen holds
    // only the lines that follow.
    sim->Control("FAULT * HOLD");
    sim->Control("CLEAR *");
    auto query = std::async(std::launch::async, [&] {
        double pos[1];
        return QX_qPOS(other, "1", pos);
    });
    // Close once the query is on the wire (the simulator holds its answer back until released).
    std::string seen;
    ASSERT_TRUE(kelsim_test::WaitFor([&] {
        seen += Received();
        return seen.find("POS? 1") != std::string::npos;
    }, 20000, 5));
    // "<connection> POS? 1": the simulator's number of this link.
    const size_t at = seen.find("POS? 1");
    // If no newline precedes the match, the line starts at 0.
    const size_t lineStart = seen.rfind('\n', at) == std::string::npos ? 0 : seen.rfind('\n', at) + 1;
    // The connection number is the first word of the line.
    const std::string conn = seen.substr(lineStart, seen.find(' ', lineStart) - lineStart);
    // Confirms the link is open before closing it, so the later "closed" is caused by the close.
    ASSERT_EQ(ConnectionState(sim->Control("CONNS?"), conn), "open");
    QX_CloseConnection(other);
    EXPECT_FALSE(QX_IsConnected(other));
    double pos[1];
    EXPECT_FALSE(QX_qPOS(other, "1", pos));
    EXPECT_EQ(QX_GetError(other), -9);
    // The close closed the link: the running command ends on its own object, failing, rather
    // than waiting for an answer of a closed connection.
    ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(query.get()) << "the running command went on over a closed connection";
    sim->Control("FAULT * NONE");
    // Releases whatever answers are still held, now that faults are off.
    sim->Control("RELEASE *");   // a held answer of a closed connection is dropped
    // The link itself is closed (other tests' connections may close meanwhile: only this one counts).
    EXPECT_TRUE(kelsim_test::WaitFor([&] { return ConnectionState(sim->Control("CONNS?"), conn) == "closed"; }, 20000))
        << "link closed with the close: connection " << conn << " is "
        << ConnectionState(sim->Control("CONNS?"), conn);
    sim->Control("FAULT * NONE");
}

// de_DE.UTF-8 prints 1.5 as "1,5"; the exports must still send "1.5".
TEST_F(ApiFrame, NumbersIgnoreTheCallersLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copies the name, since the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not installed";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale should use a decimal comma";
    Received();
    double target[1] = {1.5}, pos[1] = {0};
    // Error check off, so each call sends only its own line.
    QX_SetErrorCheck(id, FALSE);
    bool moved = QX_MOV(id, "1", target);
    bool calc = QX_SIC(id, 1, 2, target, 1);
    bool read = QX_qPOS(id, "1", pos);
    // The locale is restored before the expectations, so a failure cannot leave it set for later
    // tests.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(moved);
    EXPECT_TRUE(calc);
    EXPECT_TRUE(read);
    const std::string received = Received();
    EXPECT_NE(received.find("MOV 1 1.5"), std::string::npos);
    EXPECT_NE(received.find("SIC 1 2 1.5"), std::string::npos);
}

}  // namespace
