// Sessions that outlive their link, over TCP against kelsim: the link comes back by itself,
// the same controller is told from another one and a dropped link from a reboot; after a
// reboot the values the session set are written again in their order, nothing else; the
// caller hears of it through its callback, in order, from the library's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"
#include "SessionEvents.h"

using kelsim_test::WaitFor;
using session_test::EventLog;

namespace {

constexpr int kWaitMs = 20000;   // bound of every wait for the link (reconnects go every second)

// The command lines of a received-lines report ("<conn> <line>" per line) that begin with
// one of the words.
std::vector<std::string> LinesOf(const std::string& received, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    std::istringstream in(received);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string cmd = line.substr(blank + 1);
        const std::string first = cmd.substr(0, cmd.find(' '));
        if (std::find(words.begin(), words.end(), first) != words.end()) out.push_back(cmd);
    }
    return out;
}

const std::vector<std::string> kSetWords = {"SVO", "VEL", "ACC", "SPA", "MOV", "MVR", "POS", "FRF"};

class Session : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2", "--cold", "--rbt-delay", "200"}); }
    void SetUp() override {
        sim->Control("RESET");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 3000);
        ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));
        ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    }
    void TearDown() override {
        QX_CloseConnection(id);
        sim->Control("REFUSE OFF");
    }
    // Waits until the callback has seen these events, in this order, and no others.
    ::testing::AssertionResult EventsAre(std::vector<int> expected) {
        if (WaitFor([&] { return log.Kinds().size() >= expected.size(); }, kWaitMs) && log.Kinds() == expected)
            return ::testing::AssertionSuccess();
        std::ostringstream seen;
        for (int k : log.Kinds()) seen << k << ' ';
        return ::testing::AssertionFailure() << "events seen: " << seen.str();
    }
    // A link notices a drop at its next exchange: this call fails and starts the reconnect.
    void CallIntoTheDrop() {
        double v = 0;
        EXPECT_FALSE(QX_qPOS(id, "1", &v));
        QX_GetError(id);
        ASSERT_TRUE(WaitFor([&] { return QX_GetSessionState(id) != QX_SESSION_CONNECTED; }, kWaitMs));
    }
    bool Serving() {
        return WaitFor([&] { return QX_GetSessionState(id) == QX_SESSION_CONNECTED; }, kWaitMs);
    }

    int id = -1;
    EventLog log;
};

double Velocity(int id) {
    double v = -1;
    return QX_qVEL(id, "1", &v) ? v : -1;
}

// A reboot: what the session set goes back in the order of its last setting, under the policy;
// positions and motion never; the callback hears of it once the link serves again.
TEST_F(Session, RebootWritesTheKeptValuesAgainInTheirOrderUnderThePolicy) {
    struct Case {
        int policy;
        std::vector<std::string> rewritten;
        double velocityAfter;   // kelsim's power-on velocity is 10
    };
    const Case cases[] = {
        {QX_RESTORE_SETTINGS | QX_RESTORE_SERVO, {"SVO 1 1", "ACC 1 300", "VEL 1 7"}, 7},
        {QX_RESTORE_SERVO, {"SVO 1 1"}, 10},
        {QX_RESTORE_NONE, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        if (&c != cases) {   // a fresh session for each case
            TearDown();
            log.events.clear();
            log.threads.clear();
            SetUp();
        }
        ASSERT_TRUE(QX_SetRestorePolicy(id, c.policy));
        const double vel5 = 5, acc = 300, vel7 = 7;
        const BOOL on = TRUE;
        ASSERT_TRUE(QX_VEL(id, "1", &vel5));
        ASSERT_TRUE(QX_SVO(id, "1", &on));
        ASSERT_TRUE(QX_ACC(id, "1", &acc));
        ASSERT_TRUE(QX_VEL(id, "1", &vel7));   // the later value, moved behind ACC
        Received();
        sim->Control("REBOOT");
        CallIntoTheDrop();
        ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_CONTROLLER_REBOOTED, QX_EVENT_REFERENCE_NEEDED}));
        EXPECT_EQ(log.ErrorOf(QX_EVENT_CONTROLLER_REBOOTED), 0);   // nothing failed
        EXPECT_EQ(log.ErrorOf(QX_EVENT_REFERENCE_NEEDED), 2);      // both axes; not referenced by the library
        EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_CONNECTED);
        EXPECT_EQ(LinesOf(Received(), kSetWords), c.rewritten);
        int restored = -1, failed = -1;
        ASSERT_TRUE(QX_GetRestoreCounts(id, &restored, &failed));
        EXPECT_EQ(restored, static_cast<int>(c.rewritten.size()));
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(Velocity(id), c.velocityAfter);
        BOOL servo = -1;
        ASSERT_TRUE(QX_qSVO(id, "1", &servo));
        EXPECT_EQ(servo, (c.policy & QX_RESTORE_SERVO) ? TRUE : FALSE);
        for (std::thread::id t : log.threads) EXPECT_NE(t, std::this_thread::get_id());
    }
}

// A dropped link with the controller's state kept: nothing is written again.
TEST_F(Session, ADroppedLinkWritesNothing) {
    const double vel = 8;
    const BOOL on = TRUE;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    ASSERT_TRUE(QX_SVO(id, "1", &on));
    Received();
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_CONNECTED);
    EXPECT_EQ(LinesOf(Received(), kSetWords), std::vector<std::string>{});
    EXPECT_EQ(Velocity(id), 8);
}

// Two sessions on one controller (two IDs, or two programs) keep markers of their own: a drop
// is a drop for both.
TEST_F(Session, TwoSessionsOnOneControllerEachSeeADropAsADrop) {
    EventLog second;
    const int other = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    ASSERT_GE(other, 0);
    QX_SetTimeout(other, 3000);
    ASSERT_TRUE(QX_SetConnectionCallback(other, &EventLog::Callback, &second));
    QX_EnableReconnect(other, TRUE);   // armed after the first: the first's marker must survive it
    sim->Control("DROP *");
    CallIntoTheDrop();
    double v = 0;
    EXPECT_FALSE(QX_qVEL(other, "1", &v));
    QX_GetError(other);
    EXPECT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    EXPECT_TRUE(WaitFor([&] { return second.Kinds().size() >= 2; }, kWaitMs));
    EXPECT_EQ(second.Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    QX_CloseConnection(other);
}

// Calls made as the refusal is told (from the callback itself) get the refusal already.
struct RefusalProbe {
    EventLog* log;
    std::atomic<int> errorWhenTold{0};
    static void QX_STDCALL Callback(int id, int event, int error, void* user) {
        auto* probe = static_cast<RefusalProbe*>(user);
        if (event == QX_EVENT_OTHER_CONTROLLER) {
            double v = 0;
            QX_qVEL(id, "1", &v);
            probe->errorWhenTold = QX_GetError(id);
        }
        EventLog::Callback(id, event, error, probe->log);
    }
};

// Another controller at the old address is never taken over: the ID stays disconnected with
// an error of its own and nothing is written to the stranger.
TEST_F(Session, AnotherControllerAtTheAddressIsNotTakenOver) {
    RefusalProbe probe{&log};
    ASSERT_TRUE(QX_SetConnectionCallback(id, &RefusalProbe::Callback, &probe));
    const double vel = 8;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    sim->Control("IDN QX Simulation,K999 Other Controller,123456789,9.9.9");
    Received();
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_OTHER_CONTROLLER}));
    EXPECT_EQ(log.ErrorOf(QX_EVENT_OTHER_CONTROLLER), -1116);
    EXPECT_EQ(probe.errorWhenTold, -1116);
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_DISCONNECTED);
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(QX_GetError(id), -1116);
    EXPECT_EQ(LinesOf(Received(), kSetWords), std::vector<std::string>{});
    ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));   // the probe goes with the test
}

// Calls during an outage: -4 at once by default; in the wait mode they wait for the link up
// to their time-out, and run once it is back.
TEST_F(Session, CallsDuringAnOutageFailAtOnceOrWaitForTheLink) {
    sim->Control("REFUSE ON");
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_EQ(QX_GetSessionState(id), QX_SESSION_RECONNECTING);
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(QX_GetError(id), -4);

    ASSERT_TRUE(QX_SetOutageWait(id, TRUE));
    QX_SetTimeout(id, 200);   // the outage outlasts it: -4 after the wait
    EXPECT_FALSE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(QX_GetError(id), -4);

    QX_SetTimeout(id, kWaitMs);
    auto call = std::async(std::launch::async, [&] {
        double value = -1;
        return QX_qVEL(id, "1", &value) ? value : -1.0;
    });
    sim->Control("REFUSE OFF");
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(kWaitMs + 5000)), std::future_status::ready);
    EXPECT_EQ(call.get(), 10);
    EXPECT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
}

// An answer owed from before the drop never reaches a command after the reconnect.
TEST_F(Session, NoAnswerFromBeforeTheDropAfterTheReconnect) {
    QX_SetTimeout(id, 300);
    sim->Control("FAULT * LATE 1500");
    double pos[1] = {0};
    EXPECT_FALSE(QX_qPOS(id, "1", pos));   // its answer comes late, on the old connection
    EXPECT_EQ(QX_GetError(id), -7);
    sim->Control("FAULT * NONE");
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
    QX_SetTimeout(id, 3000);
    const double vel = 4;
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    EXPECT_EQ(Velocity(id), 4);
    EXPECT_TRUE(QX_qPOS(id, "1", pos));
    EXPECT_EQ(QX_GetError(id), 0);
}

// A close while the link is being reopened ends the reconnect at once; no event follows it.
TEST_F(Session, CloseDuringAReconnectReturnsAtOnce) {
    sim->Control("REFUSE ON");
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_EQ(QX_GetSessionState(id), QX_SESSION_RECONNECTING);
    ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST}));   // told before the close (events queued at a close go)
    auto close = std::async(std::launch::async, [&] { QX_CloseConnection(id); });
    ASSERT_EQ(close.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(QX_GetSessionState(id), 0);
    EXPECT_EQ(log.Kinds(), std::vector<int>{QX_EVENT_LINK_LOST});
}

// Switching the reconnect off during an outage ends it: the caller hears "gave up".
TEST_F(Session, SwitchingOffDuringAnOutageGivesUp) {
    sim->Control("REFUSE ON");
    sim->Control("DROP *");
    CallIntoTheDrop();
    ASSERT_EQ(QX_GetSessionState(id), QX_SESSION_RECONNECTING);
    EXPECT_TRUE(QX_EnableReconnect(id, FALSE));
    EXPECT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_GAVE_UP}));
    EXPECT_EQ(QX_GetSessionState(id), QX_SESSION_DISCONNECTED);
}

// A move that runs when the controller reboots is reported interrupted and never resumed:
// the motion query after the reconnect tells the truth.
TEST_F(Session, AMoveCutByARebootIsReportedAndNotResumed) {
    sim->Control("AXISSTATE 1 1");
    const double slow = 1, far = 50;
    ASSERT_TRUE(QX_VEL(id, "1", &slow));
    ASSERT_TRUE(QX_MOV(id, "1", &far));
    BOOL moving = FALSE;
    ASSERT_TRUE(QX_IsMoving(id, "1", &moving));
    ASSERT_TRUE(moving);
    Received();
    sim->Control("REBOOT");
    CallIntoTheDrop();
    ASSERT_TRUE(EventsAre({QX_EVENT_LINK_LOST, QX_EVENT_CONTROLLER_REBOOTED, QX_EVENT_MOVE_INTERRUPTED}));
    ASSERT_TRUE(QX_IsMoving(id, "1", &moving));
    EXPECT_FALSE(moving);
    double pos = 0;
    ASSERT_TRUE(QX_qPOS(id, "1", &pos));
    EXPECT_LT(pos, far);
    EXPECT_EQ(LinesOf(Received(), kSetWords), std::vector<std::string>{"VEL 1 1"});
}

} // namespace

namespace {

// A chain's link reconnects once and its devices follow: each device's session identifies its
// own controller and writes back what was set on it.
// A chain of two devices over TCP (see ChainOfTwo).
struct TcpChainOfTwo : session_test::ChainOfTwo {
    void Open(kelsim_test::KelSim& sim, double velocity) {
        ChainOfTwo::Open([&](int* count, char* list, int size) {
            return QX_OpenTCPIPDaisyChain("127.0.0.1", sim.Port(), count, list, size);
        }, velocity, 3000);
    }
};

TEST(ChainSession, TheLinkComesBackOnceAndEachDeviceRestoresItsOwnValues) {
    kelsim_test::KelSim sim({"--chain", "2", "--axes", "1", "--rbt-delay", "200"});
    TcpChainOfTwo c;
    ASSERT_NO_FATAL_FAILURE(c.Open(sim, 2));
    int* ids = c.ids;
    EventLog* logs = c.logs;
    sim.Control("REBOOT");
    double v = 0;
    EXPECT_FALSE(QX_qVEL(ids[0], "1", &v));   // the link notices at its next exchange
    QX_GetError(ids[0]);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k + 1);
        ASSERT_TRUE(WaitFor([&] { return logs[k].Has(QX_EVENT_CONTROLLER_REBOOTED); }, kWaitMs))
            << ::testing::PrintToString(logs[k].Kinds()) << " state " << QX_GetSessionState(ids[k]);
        EXPECT_EQ(logs[k].Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_CONTROLLER_REBOOTED}));
        ASSERT_TRUE(QX_qVEL(ids[k], "1", &v));
        EXPECT_EQ(v, 2 + k);
    }
}

// The TCP connections kelsim has seen: all of them, and those open now.
std::pair<int, int> TcpConnections(kelsim_test::KelSim& sim) {
    std::istringstream in(sim.Control("CONNS?"));
    int all = 0, open = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" tcp ") == std::string::npos) continue;
        ++all;
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, " open") == 0) ++open;
    }
    return {all, open};
}

// A chain's link that drops (the controllers keep their state) comes back once for all its
// devices: each device's session hears "lost" and "back", nothing is written again, and both
// devices answer with what was set on them.
TEST(ChainSession, ADroppedLinkComesBackOnceAndBothDevicesWorkAgain) {
    kelsim_test::KelSim sim({"--chain", "2", "--axes", "1"});
    TcpChainOfTwo c;
    ASSERT_NO_FATAL_FAILURE(c.Open(sim, 5));
    int* ids = c.ids;
    EventLog* logs = c.logs;
    ASSERT_EQ(TcpConnections(sim), std::make_pair(1, 1));
    sim.Control("TAKE? *");   // what was written so far
    sim.Control("DROP *");
    double v = 0;
    EXPECT_FALSE(QX_qVEL(ids[1], "1", &v));   // the link notices at its next exchange
    QX_GetError(ids[1]);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k + 1);
        ASSERT_TRUE(WaitFor([&] { return logs[k].Kinds().size() >= 2; }, kWaitMs))
            << ::testing::PrintToString(logs[k].Kinds()) << " state " << QX_GetSessionState(ids[k]);
        EXPECT_EQ(logs[k].Kinds(), (std::vector<int>{QX_EVENT_LINK_LOST, QX_EVENT_LINK_BACK}));
        EXPECT_EQ(QX_GetSessionState(ids[k]), QX_SESSION_CONNECTED);
        ASSERT_TRUE(QX_qVEL(ids[k], "1", &v)) << QX_GetError(ids[k]);
        EXPECT_EQ(v, 5 + k);
    }
    // Nothing was set again (a drop, not a reboot); one new connection for the chain, not
    // one per device.
    EXPECT_EQ(sim.Control("TAKE? *").find(" VEL "), std::string::npos);
    const std::pair<int, int> conns = TcpConnections(sim);
    EXPECT_EQ(conns.second, 1);
    EXPECT_LE(conns.first, 2);
}

}  // namespace

namespace {

// A value the rebooted controller refuses is counted and reported; the values behind it are
// written still.
TEST(RestoreFailure, ARefusedValueIsCountedAndTheRestIsWritten) {
    // Parameter 0x1 is taken once (the session's own setting), refused from then on.
    kelsim_test::KelSim sim({"--axes", "2", "--rbt-delay", "200", "--refuse-param-after", "0x1", "1"});
    const int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    ASSERT_GE(id, 0);
    QX_SetTimeout(id, 3000);
    EventLog log;
    ASSERT_TRUE(QX_SetConnectionCallback(id, &EventLog::Callback, &log));
    QX_EnableReconnect(id, TRUE);
    const unsigned param = 0x1;
    const double pTerm = 150, vel = 5;
    ASSERT_TRUE(QX_SPA(id, "1", &param, &pTerm));
    ASSERT_TRUE(QX_VEL(id, "1", &vel));
    sim.Control("REBOOT");
    double v = 0;
    EXPECT_FALSE(QX_qVEL(id, "1", &v));   // the link notices at its next exchange
    QX_GetError(id);
    ASSERT_TRUE(WaitFor([&] { return log.Has(QX_EVENT_CONTROLLER_REBOOTED); }, kWaitMs));
    EXPECT_EQ(log.ErrorOf(QX_EVENT_CONTROLLER_REBOOTED), 1);   // one value failed
    int restored = -1, failed = -1;
    ASSERT_TRUE(QX_GetRestoreCounts(id, &restored, &failed));
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(failed, 1);
    ASSERT_TRUE(QX_qVEL(id, "1", &v));
    EXPECT_EQ(v, 5);
    EXPECT_EQ(QX_GetError(id), 0);   // the restore's failure is not left to the caller's next call
    QX_CloseConnection(id);
}

}  // namespace
