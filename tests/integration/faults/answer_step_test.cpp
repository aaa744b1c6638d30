// Questions and answers stay in step over serial and TCP links whatever the controller's pace:
// a late answer is never taken for a later command's, a slow controller connects and keeps
// working, a refused query reports the controller's error, and an identification that never
// ends holds up neither itself nor the connects of others.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <utility>

#include "QX_KEL2_DLL.h"
#include "support/KelSimSuite.h"
#include "support/WaitFor.h"

namespace {

constexpr int kTimeoutMs = 400;

enum class Link { Serial, Tcp };

const char* Name(Link link) { return link == Link::Serial ? "serial" : "TCP"; }

class AnswerStep : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--pty", "--instant"}); }
    void SetUp() override { sim->Control("RESET"); }
    void TearDown() override {
        sim->Control("FAULT * NONE");
        if (id >= 0) QX_CloseConnection(id);
        id = -1;
        QX_EnableBaudRateScan(TRUE);
    }

    // A fresh connection over the link, at the test's time-out, error check as asked.
    void Connect(Link link, bool errorCheck) {
        if (id >= 0) QX_CloseConnection(id);
        id = link == Link::Serial ? QX_ConnectRS232ByDevName(sim->PtyPath().c_str(), 115200)
                                  : QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        QX_SetErrorCheck(id, errorCheck ? TRUE : FALSE);
        QX_SetTimeout(id, kTimeoutMs);
    }

    // How many of the lines the simulator received since the last call begin with prefix.
    static int ReceivedStartingWith(const std::string& prefix) {
        std::istringstream lines(Received());
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t blank = line.find(' ');   // "<connection> <line>"
            if (blank != std::string::npos && line.compare(blank + 1, prefix.size(), prefix) == 0) ++n;
        }
        return n;
    }

    int id = -1;
};

// One answer comes long after its time-out, from a prompt and from a slow controller (every
// answer 150 ms late, inside the time-out). The query fails with -7; from then on every
// command either works with the right answer or fails with -7 without having been sent, and
// the link is soon in step for good. The relative moves that reported success are exactly
// the ones that reached the controller: the stage stands where the caller believes.
TEST_F(AnswerStep, LateAnswerNeverFeedsALaterCommand) {
    for (Link link : {Link::Serial, Link::Tcp})
        for (bool slow : {false, true})
            for (bool errorCheck : {true, false}) {
                SCOPED_TRACE(std::string(Name(link)) + (slow ? ", slow controller" : "") +
                             (errorCheck ? ", error check" : ", no error check"));
                sim->Control("RESET");
                Connect(link, errorCheck);
                if (slow) sim->Control("FAULT * DELAY 150");
                Received();
                sim->Control("FAULT * LATE 1000");
                double pos = -1;
                EXPECT_FALSE(QX_qPOS(id, "1", &pos));
                EXPECT_EQ(QX_GetError(id), -7);

                int moved = 0, inStep = 0;
                for (int round = 0; round < 40 && inStep < 10; ++round) {   // bounded
                    const double step = 1.0;
                    bool ok = QX_MVR(id, "1", &step) == TRUE;
                    if (ok) ++moved;
                    else EXPECT_EQ(QX_GetError(id), -7) << "round " << round;
                    pos = -1;
                    if (QX_qPOS(id, "1", &pos)) {
                        EXPECT_EQ(pos, moved) << "round " << round << ": an answer out of step";
                    } else {
                        ok = false;
                        EXPECT_EQ(QX_GetError(id), -7) << "round " << round;
                    }
                    inStep = ok ? inStep + 1 : 0;
                }
                EXPECT_EQ(inStep, 10) << "the link never got back in step";
                EXPECT_EQ(ReceivedStartingWith("MVR"), moved) << "moves reported and moves made differ";
                QX_CloseConnection(id);
                id = -1;
            }
}

// A controller that takes 250 ms for every answer (within every time-out) connects over a
// serial line with the baud-rate scan on and off, identifies itself and keeps working.
TEST_F(AnswerStep, SlowControllerConnectsOverSerial) {
    std::string idn = sim->Control("IDN?");
    idn.erase(idn.find('\n'));
    for (bool scan : {true, false}) {
        SCOPED_TRACE(scan ? "baud-rate scan" : "no scan");
        sim->Control("RESET");
        sim->Control("FAULT * DELAY 250");
        QX_EnableBaudRateScan(scan ? TRUE : FALSE);
        id = QX_ConnectRS232ByDevName(sim->PtyPath().c_str(), 115200);
        ASSERT_GE(id, 0);
        char answer[256] = "";
        ASSERT_TRUE(QX_qIDN(id, answer, sizeof answer)) << QX_GetError(id);
        EXPECT_EQ(std::string(answer).rfind(idn, 0), 0u) << answer;
        for (int round = 1; round <= 3; ++round) {
            const double step = 0.5;
            ASSERT_TRUE(QX_MVR(id, "1", &step)) << QX_GetError(id);
            double pos = -1;
            ASSERT_TRUE(QX_qPOS(id, "1", &pos)) << QX_GetError(id);
            EXPECT_EQ(pos, 0.5 * round);
        }
        QX_CloseConnection(id);
        id = -1;
    }
}

// A query the controller refuses without an answer (an axis it does not have) reports the
// controller's error, not a time-out, and leaves nothing behind for the next call.
TEST_F(AnswerStep, RefusedQueryReportsTheControllersError) {
    for (Link link : {Link::Serial, Link::Tcp})
        for (bool errorCheck : {true, false}) {
            SCOPED_TRACE(std::string(Name(link)) + (errorCheck ? ", error check" : ", no error check"));
            Connect(link, errorCheck);
            double pos = -1;
            EXPECT_FALSE(QX_qPOS(id, "Z", &pos));
            EXPECT_EQ(QX_GetError(id), 15);
            EXPECT_TRUE(QX_qPOS(id, "1", &pos));
            EXPECT_EQ(QX_GetError(id), 0);
            EXPECT_EQ(pos, 0.0);
        }
}

// A question is answered after its time-out (the error query of a move's error check, or a
// position query sent as raw text), and so are the error queries the next two commands'
// clearings send. A late answer of the shape its question asks for comes from a controller
// that answers late, not from one that went deaf: a clearing neither takes the late bare
// number that comes next for its own answer nor calls the link in step while its own is still
// on the way, and each command fails with -7 without being sent. Once the answers are in, the
// link is in step, and the only move that went out is the first one (if it was a move).
TEST_F(AnswerStep, LateErrorQueryAnswersAreNotTakenForTheClearingsOwn) {
    const double step = 1.0;
    const struct {
        const char* what;
        std::function<void()> late;   // the first question, answered after its time-out
        double moved;
    } cases[] = {
        {"error check of a move", [&] {
             EXPECT_FALSE(QX_MVR(id, "1", &step));   // sent; the answer of its error query is held
             EXPECT_EQ(QX_GetError(id), -7);
         }, 1.0},
        {"raw position query", [&] {
             ASSERT_TRUE(QX_KelCommandset(id, "POS? 1"));
             char answer[64] = "";
             EXPECT_FALSE(QX_KelGetAnswer(id, answer, sizeof answer));
             EXPECT_EQ(QX_GetError(id), -7);
         }, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim->Control("RESET");
        Connect(Link::Tcp, true);
        sim->Control("FAULT * HOLD");
        c.late();
        ASSERT_TRUE(ReleaseHeldAnswers());             // its answer waits in the client's socket now
        Received();
        double pos = -1;
        EXPECT_FALSE(QX_qPOS(id, "1", &pos));   // the clearing's own error query is held
        EXPECT_EQ(QX_GetError(id), -7);
        ASSERT_TRUE(ReleaseHeldAnswers());             // its answer comes late, the next clearing's is held
        EXPECT_FALSE(QX_MVR(id, "1", &step));
        EXPECT_EQ(QX_GetError(id), -7);
        sim->Control("FAULT * NONE");
        sim->Control("RELEASE *");
        ASSERT_TRUE(QX_qPOS(id, "1", &pos)) << QX_GetError(id);
        EXPECT_EQ(pos, c.moved) << "a move went out while the link was out of step";
        // The simulator has read every line before the one it just answered.
        EXPECT_EQ(ReceivedStartingWith("POS?"), 1) << "a query went out while the link was out of step";
        int code = -1;
        ASSERT_TRUE(QX_qERR(id, &code)) << QX_GetError(id);
        EXPECT_EQ(code, 0);
    }
}

// An error query the controller never answers (as one garbled on the line would be): the
// clearings wait for its answer a few times, then the link gets back in step for good.
TEST_F(AnswerStep, AnErrorQueryNeverAnsweredDoesNotKeepTheLinkOutOfStep) {
    Connect(Link::Tcp, true);
    sim->Control("SILENT ON ERR?");
    const double step = 1.0;
    EXPECT_FALSE(QX_MVR(id, "1", &step));   // its error query goes unanswered
    EXPECT_EQ(QX_GetError(id), -7);
    sim->Control("SILENT OFF");
    int failed = 0;
    double pos = -1;
    while (failed < 10 && !QX_qPOS(id, "1", &pos)) {   // bounded
        EXPECT_EQ(QX_GetError(id), -7);
        ++failed;
    }
    EXPECT_LT(failed, 10) << "the link stayed out of step";
    EXPECT_EQ(pos, 1.0);
    for (int round = 2; round <= 4; ++round) {
        ASSERT_TRUE(QX_MVR(id, "1", &step)) << QX_GetError(id);
        ASSERT_TRUE(QX_qPOS(id, "1", &pos)) << QX_GetError(id);
        EXPECT_EQ(pos, round);
    }
}

// A query sent as raw text that the controller refuses times out for the raw reader. The next
// command's clearing asks the controller's error to get back in step, which clears it on the
// controller: that error is still what the next error query reports (once), and what the
// error of a call that failed for no reason of its own reports, as if nothing had read it;
// an error the controller reports later comes after it, not instead of it.
TEST_F(AnswerStep, ErrorReadWhileGettingBackInStepIsNotLost) {
    enum class Next { QueryThenErrorQuery, QueryThenGetError, ErrorQuery, QueryThenAnotherError };
    const std::pair<Next, const char*> cases[] = {
        {Next::QueryThenErrorQuery, "a query, then the error query"},
        {Next::QueryThenGetError, "a query, then GetError"},
        {Next::ErrorQuery, "the error query at once"},
        {Next::QueryThenAnotherError, "a query, then the controller has another error"},
    };
    for (Link link : {Link::Serial, Link::Tcp})
        for (bool errorCheck : {true, false})
            for (const auto& [next, what] : cases) {
                SCOPED_TRACE(std::string(Name(link)) + (errorCheck ? ", error check, " : ", no error check, ") + what);
                Connect(link, errorCheck);
                Received();
                ASSERT_TRUE(QX_KelCommandset(id, "POS? Z"));
                char answer[64] = "";
                EXPECT_FALSE(QX_KelGetAnswer(id, answer, sizeof answer));
                EXPECT_EQ(QX_GetError(id), -7);
                if (next != Next::ErrorQuery) {
                    double pos = -1;
                    ASSERT_TRUE(QX_qPOS(id, "1", &pos)) << QX_GetError(id);   // clears, in step again
                    EXPECT_EQ(pos, 0.0);
                    EXPECT_GE(ReceivedStartingWith("ERR?"), 1) << "the clearing asked no error";
                }
                if (next == Next::QueryThenAnotherError) sim->Control("ERROR 7");
                int code = -1;
                if (next == Next::QueryThenGetError) {
                    EXPECT_EQ(QX_GetError(id), 15);
                } else {
                    ASSERT_TRUE(QX_qERR(id, &code));
                    EXPECT_EQ(code, 15);
                }
                if (next == Next::QueryThenAnotherError) {
                    ASSERT_TRUE(QX_qERR(id, &code));
                    EXPECT_EQ(code, 7) << "the controller's later error was lost";
                }
                ASSERT_TRUE(QX_qERR(id, &code));
                EXPECT_EQ(code, 0) << "an error was reported twice";
            }
}

// A controller whose identification never ends (a further line every 100 ms): its connect
// ends, and a connect to another controller meanwhile does not wait for it.
TEST_F(AnswerStep, EndlessIdentificationHoldsUpNoConnect) {
    kelsim_test::KelSim endless({"--fault", "ENDLESS 100"});
    auto stuck = std::async(std::launch::async, [&] { return QX_ConnectTCPIP("127.0.0.1", endless.Port()); });
    // The connect talks to the controller now.
    ASSERT_TRUE(kelsim_test::WaitFor([&] { return !endless.Control("RECV? *").empty(); }, 30000));
    auto other = std::async(std::launch::async, [&] { return QX_ConnectTCPIP("127.0.0.1", sim->Port()); });
    const bool otherEnded = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool stuckEnded = stuck.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!otherEnded || !stuckEnded) endless.Stop();   // lets the futures end for the report
    EXPECT_TRUE(otherEnded) << "a connect waited behind an endless identification";
    EXPECT_TRUE(stuckEnded) << "the endless identification never ended";
    id = other.get();
    EXPECT_GE(id, 0);
    EXPECT_EQ(stuck.get(), -1);
}

}  // namespace
