// Faults on the wire, seen through the exports: each fault gives the caller its error code
// in bounded time, and the connection serves the next command afterwards (or, after a drop,
// the reconnect brings it back).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "QX_KEL2_DLL.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"
#include "../tcp/LoopbackServer.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTimeoutMs = 300;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class Faults : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "3"}); }
    void SetUp() override {
        sim->Control("FAULT * NONE");
        sim->Control("REFUSE OFF");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, kTimeoutMs);
    }
    void TearDown() override {
        sim->Control("FAULT * NONE");
        QX_CloseConnection(id);
    }

    // The position query works and gives the simulator's values.
    static bool PositionWorks(int id) {
        double v[2] = {-1, -1};
        return QX_qPOS(id, "1 2", v) && v[0] == 0.0 && v[1] == 0.0;
    }
    // Retries the position query while the link comes back (bounded: 10 s). Each failure is
    // fetched, as a caller must: a pending error fails every later command.
    static bool PositionWorksWithin(int id, int ms = 10000) {
        auto t0 = Clock::now();
        while (MsSince(t0) < ms) {
            if (PositionWorks(id)) return true;
            QX_GetError(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits (bounded) until the simulator holds at least one answer back (FAULT HOLD).
    static bool AnswerHeld() {
        return kelsim_test::WaitFor([] { return HeldNow() > 0; }, 20000);
    }
    static int HeldNow() {
        int held = 0;
        std::istringstream(sim->Control("HELD? *")) >> held;
        return held;
    }

    int id = -1;
};


struct AnswerFault {
    const char* fault;
    int code;          // QX_GetError after the failed query
    bool late;         // the answer is held past the time-out and arrives before the next command
};

// Faults that spoil one answer while the connection stays up.
TEST_F(Faults, SpoiltAnswerGivesItsCodeAndTheNextCommandWorks) {
    const AnswerFault cases[] = {
        {"HOLD", -7, true},           // late answer: time-out, the late lines are dropped
        {"SILENT", -7, false},        // no answer
        {"GARBAGE", -1004, false},    // junk text instead of the answer
        {"NUL", -1004, false},        // NUL bytes before the answer
        {"WRONGKEYS", -1004, false},  // keys that were not asked for
        {"BADNUMBERS", -1004, false}, // "1,5" is no number
        {"ENDLESS", -7, false},       // the last line announces more that never comes
    };
    for (const AnswerFault& c : cases) {
        SCOPED_TRACE(c.fault);
        sim->Control(std::string("FAULT * ") + c.fault);
        double v[2] = {0, 0};
        auto t0 = Clock::now();
        EXPECT_FALSE(QX_qPOS(id, "1 2", v));
        EXPECT_EQ(QX_GetError(id), c.code);
        EXPECT_LT(MsSince(t0), 10 * kTimeoutMs + 2000);
        if (c.late) {
            ASSERT_TRUE(AnswerHeld());
        }
        sim->Control("FAULT * NONE");
        if (c.late) {
            ASSERT_TRUE(ReleaseHeldAnswers());   // the late answer waits in the socket
            // A question of another shape first: the late position lines must not answer it.
            char idn[256] = "";
            EXPECT_TRUE(QX_qIDN(id, idn, sizeof idn)) << QX_GetError(id);
            EXPECT_EQ(std::string(idn).rfind("QX Simulation,", 0), 0u) << "the late answer fed the next command: " << idn;
        }
        EXPECT_TRUE(PositionWorks(id));
        EXPECT_EQ(QX_GetError(id), 0);
    }
}

// A multi-line answer whose lines keep coming without end stops reading within a bound.
TEST_F(Faults, EndlessContinuationLinesEndInBoundedTime) {
    sim->Control("FAULT * ENDLESS 20");
    char buffer[4096];
    auto t0 = Clock::now();
    EXPECT_FALSE(QX_qPOS(id, "1 2", reinterpret_cast<double*>(buffer)));
    EXPECT_LT(MsSince(t0), 10000);
    int code = QX_GetError(id);
    EXPECT_TRUE(code == -7 || code == -5 || code == -1004) << code;
    sim->Control("FAULT * NONE");   // the next command ends the endless answer
    EXPECT_TRUE(PositionWorksWithin(id));
}

// An over-long answer line (longer than a line buffer) is refused, the rest of it is dropped.
TEST_F(Faults, OverlongLineIsRefusedAndItsTailNeverFeedsTheNextCommand) {
    sim->Control("FAULT * LONGLINE");
    double v[2];
    EXPECT_FALSE(QX_qPOS(id, "1 2", v));
    int code = QX_GetError(id);
    EXPECT_TRUE(code == -5 || code == -1004) << code;
    sim->Control("FAULT * NONE");
    EXPECT_TRUE(PositionWorks(id));
}

// The link is closed in the middle of an answer: -57, then reconnect brings it back.
TEST_F(Faults, DropInsideAnAnswerThenReconnect) {
    QX_EnableReconnect(id, TRUE);
    sim->Control("FAULT * CLOSEMID");
    double v[2];
    EXPECT_FALSE(QX_qPOS(id, "1 2", v));
    EXPECT_EQ(QX_GetError(id), -57);
    sim->Control("FAULT * NONE");
    EXPECT_TRUE(PositionWorksWithin(id));
}

// Writing to a link the peer closed raises no SIGPIPE (default action would end the process).
TEST_F(Faults, DropDuringSendRaisesNoSigpipe) {
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    sim->Control("DROP *");
    // The simulator has closed its end: a write now meets the reset.
    ASSERT_TRUE(kelsim_test::WaitFor([] { return sim->Control("CONNS?").find(" open") == std::string::npos; }, 20000));
    std::string text(60000, 'A');
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        const double v[1] = {1.0};
        if (!QX_MOV(id, "1", v)) ++failures;
        char answer[64];
        QX_qIDN(id, answer, sizeof answer);
    }
    EXPECT_GT(failures, 0);
    int code = QX_GetError(id);
    EXPECT_NE(code, 0);
    std::signal(SIGPIPE, previous);
}

TEST_F(Faults, RefusedConnectGivesMinusOneThenConnects) {
    sim->Control("REFUSE ON");
    EXPECT_EQ(QX_ConnectTCPIP("127.0.0.1", sim->Port()), -1);
    sim->Control("REFUSE OFF");
    int again = QX_ConnectTCPIP("127.0.0.1", sim->Port());
    EXPECT_GT(again, id);
    QX_CloseConnection(again);
}

TEST_F(Faults, SimulatorRestartWithReconnectEnabled) {
    EXPECT_FALSE(QX_EnableReconnect(id, TRUE));   // the previous setting
    ASSERT_TRUE(PositionWorks(id));
    sim->Restart();
    EXPECT_TRUE(PositionWorksWithin(id));
    EXPECT_TRUE(QX_IsConnected(id));
}

// ---- answers kelsim does not make: a scripted peer ----

class ScriptedPeer : public ::testing::Test {
protected:
    // Answers "*IDN?" (the identification at connect) and passes every other line to `answer`.
    void Start(std::function<LoopbackServer::Reply(const std::string&)> answer) {
        server = std::make_unique<LoopbackServer>([answer](const std::string& line) {
            if (line == "*IDN?") return LoopbackServer::Reply{"K000 scripted\n"};
            if (line == "ERR?") return LoopbackServer::Reply{"0\n"};
            return answer(line);
        });
        id = QX_ConnectTCPIP("127.0.0.1", server->Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, kTimeoutMs);
    }
    void TearDown() override {
        if (id >= 0) QX_CloseConnection(id);
        server.reset();
    }
    std::unique_ptr<LoopbackServer> server;
    int id = -1;
};

// A controller that keeps an answer going (one more line every 50 ms, without end) cannot
// hold any answer path: the position query and the synchronous recorder read end with a
// time-out once the answer falls below the pace; the background reader ends as well, and
// reports the first fault it met, the lines beyond the values asked for.
TEST_F(Faults, EveryAnswerPathEndsAnEndlessAnswer) {
    sim->Control("DRRLEN 20");
    const int table = 1;
    double* buffer = nullptr;
    char header[1024];
    struct Path {
        const char* name;
        std::function<int()> read;   // the code QX_GetError gives for the read
        int expected;
    };
    const Path paths[] = {
        {"position query", [&] { double v[2]; return QX_qPOS(id, "1 2", v) ? 0 : QX_GetError(id); }, -7},
        {"synchronous recorder read", [&] { double v[20]; return QX_qDRR_SYNC(id, table, 1, 20, v) ? 0 : QX_GetError(id); },
         -7},
        {"background reader",
         [&] {
             if (!QX_qDRR(id, &table, 1, 1, 20, &buffer, header, sizeof header)) return QX_GetError(id);
             return QX_GetError(id);   // waits for the reader's end (lock B)
         },
         -1004},   // unexpected response
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        sim->Control("FAULT * ENDLESS 50");
        auto t0 = Clock::now();
        auto read = std::async(std::launch::async, p.read);
        const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        sim->Control("FAULT * NONE");   // lets a read that did not end come to its end
        EXPECT_TRUE(ended) << "still reading after 30 s";
        EXPECT_EQ(read.get(), p.expected);
        EXPECT_LT(MsSince(t0), 30000);
        EXPECT_TRUE(PositionWorksWithin(id, 3000));
    }
    sim->Control("DRRLEN 1000");
}

// The link drops while the reconnect clears it (a drop during its "ERR?", or that "ERR?"
// timing out with one time-out allowed before a close): the reconnect goes on trying, and
// the same ID works again once the controller behaves.
TEST(ReconnectClearing, LinkLostWhileClearingIsTriedAgain) {
    struct Case {
        const char* name;
        bool dropOnClearingQuery;   // else: the clearing query goes unanswered
    };
    const Case cases[] = {{"drop during clearing", true}, {"clearing query times out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> clearings{0};
        std::atomic<bool> dropPosition{false}, spoilClearing{false};
        LoopbackServer server([&](const std::string& line) {
            LoopbackServer::Reply r;
            if (line == "*IDN?") r.bytes = "K000 scripted\n";
            else if (line == "XXX") ++clearings;
            else if (line == "ERR?" && spoilClearing.exchange(false)) r.close = c.dropOnClearingQuery;
            else if (line == "ERR?") r.bytes = "0\n";
            else if (line == "POS? 1" && dropPosition.exchange(false)) r.close = true;
            else if (line == "POS? 1") r.bytes = "1=0.5\n";
            return r;
        });
        const int id = QX_ConnectTCPIP("127.0.0.1", server.Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, kTimeoutMs);
        QX_EnableReconnect(id, TRUE);
        if (!c.dropOnClearingQuery) QX_SetNrTimeoutsBeforeClose(id, 1);
        spoilClearing = true;   // the next clearing is the reconnect's
        dropPosition = true;
        double v[1] = {0};
        EXPECT_FALSE(QX_qPOS(id, "1", v));
        QX_GetError(id);
        bool works = false;
        for (auto t0 = Clock::now(); !works && MsSince(t0) < 15000;) {   // bounded: 15 s
            works = QX_qPOS(id, "1", v) && v[0] == 0.5;
            if (!works) {
                QX_GetError(id);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_TRUE(works) << "the link never came back";
        EXPECT_TRUE(QX_IsConnected(id));
        EXPECT_FALSE(spoilClearing.load()) << "the reconnect never cleared";
        EXPECT_GE(clearings.load(), 3);   // connect, the spoilt clearing, the good one
        QX_CloseConnection(id);
    }
}

// Time-out 0 is no time limit: a multi-line answer that takes its time is read whole.
TEST_F(ScriptedPeer, NoTimeLimitReadsASlowMultiLineAnswer) {
    Start([](const std::string& line) {
        LoopbackServer::Reply r;
        if (line == "POS? 1 2 3 4") {
            r.bytes = "1=1.5 \n2=2.5 \n3=3.5 \n4=4.5\n";
            r.lineGapMs = 50;
        }
        return r;
    });
    QX_SetTimeout(id, 0);
    double v[4] = {};
    ASSERT_TRUE(QX_qPOS(id, "1 2 3 4", v)) << QX_GetError(id);
    EXPECT_EQ(v[0], 1.5);
    EXPECT_EQ(v[3], 4.5);
}

// 10 MB without a line feed: -5 in bounded time; the line's end is dropped, the next answer works.
TEST_F(ScriptedPeer, TenMegabytesWithoutLineFeed) {
    Start([](const std::string& line) {
        if (line == "POS? 1") return LoopbackServer::Reply{std::string(10u << 20, 'A') + "\n"};
        if (line == "POS? 2") return LoopbackServer::Reply{"2=1.5\n"};
        return LoopbackServer::Reply{};
    });
    // The failure has to come from the line's length: with the suite's short time-out, a
    // sending thread held up on a loaded machine ended the read first (-7, seen under CI load).
    QX_SetTimeout(id, 5000);
    double v = 0;
    auto t0 = Clock::now();
    EXPECT_FALSE(QX_qPOS(id, "1", &v));
    EXPECT_EQ(QX_GetError(id), -5);
    EXPECT_LT(MsSince(t0), 20000);
    bool ok = false;
    for (int i = 0; i < 50 && !ok; ++i) {   // the rest of the line may still be arriving (10 s at most)
        ok = QX_qPOS(id, "2", &v);
        if (!ok) {
            QX_GetError(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 1.5);
}

// Numbers that do not fit the caller's type are refused, never wrapped.
TEST_F(ScriptedPeer, NumbersOutOfRange) {
    Start([](const std::string& line) {
        if (line == "SVO? 1") return LoopbackServer::Reply{"1=99999999999\n"};
        if (line == "ONT? 1") return LoopbackServer::Reply{"1=-4294967297\n"};
        if (line == "POS? 1") return LoopbackServer::Reply{"1=1e999\n"};
        if (line == "TIO?") return LoopbackServer::Reply{"I=4294967296\nO=1\n"};
        if (line == "POS? 2") return LoopbackServer::Reply{"2=2.5\n"};
        return LoopbackServer::Reply{};
    });
    BOOL b[1] = {7};
    EXPECT_FALSE(QX_qSVO(id, "1", b));
    EXPECT_EQ(QX_GetError(id), -1004);
    EXPECT_FALSE(QX_qONT(id, "1", b));
    EXPECT_EQ(QX_GetError(id), -1004);
    int in = 0, out = 0;
    EXPECT_FALSE(QX_qTIO(id, &in, &out));
    EXPECT_EQ(QX_GetError(id), -1004);
    double v = 0;
    QX_qPOS(id, "1", &v);   // an overflowing double: whatever comes back is no NaN garbage
    EXPECT_FALSE(std::isnan(v));
    QX_GetError(id);
    EXPECT_TRUE(QX_qPOS(id, "2", &v));
    EXPECT_EQ(v, 2.5);
}

}  // namespace
