// QX_CancelPendingCalls: a call of another thread that waits for an answer returns FALSE
// with -1115 at once, and the link serves the next call; calls made later are not affected.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "QX_KEL2_DLL.h"
#include "support/KelSimSuite.h"

namespace {

class CancelPendingCalls : public kelsim_test::KelSimSuite {
protected:
    static void SetUpTestSuite() { StartSim({"--axes", "2"}); }
    void SetUp() override {
        sim->Control("RESET");
        id = QX_ConnectTCPIP("127.0.0.1", sim->Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 60000);   // far beyond the test: only the cancel can end the wait
    }
    void TearDown() override { QX_CloseConnection(id); }

    static bool PositionWorks(int id) {
        double v[2] = {-1, -1};
        return QX_qPOS(id, "1 2", v) && v[0] == 0.0 && v[1] == 0.0;
    }

    int id = -1;
};

// The query waits for an answer that never comes; the cancel is repeated until the call
// returns, since a cancel made before the call waits does not reach it (bounded loop).
TEST_F(CancelPendingCalls, WaitingCallEndsWithItsOwnCodeAndTheLinkStaysUsable) {
    const char* faults[] = {"SILENT", "ENDLESS"};   // no answer; an answer that never ends
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        sim->Control(std::string("FAULT * ") + fault);
        auto call = std::async(std::launch::async, [this] {
            double v[2];
            const BOOL ok = QX_qPOS(id, "1 2", v);
            return std::make_pair(ok, QX_GetError(id));
        });
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            EXPECT_TRUE(QX_CancelPendingCalls(id));
            ended = call.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        }
        ASSERT_TRUE(ended);
        const auto [ok, code] = call.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, -1115);
        sim->Control("FAULT * NONE");
        // The cancelled answer may have stopped after a line announcing more: whether the next
        // bare number ends it or answers the link's own error query is known only when nothing
        // follows within the time-out. The 60 s that kept the call waiting would be spent here.
        QX_SetTimeout(id, 5000);
        EXPECT_TRUE(QX_IsConnected(id));
        EXPECT_TRUE(PositionWorks(id));
        EXPECT_EQ(QX_GetError(id), 0);
        QX_SetTimeout(id, 60000);
    }
}

// A cancel with nothing waiting leaves later calls alone; an unknown ID is refused.
TEST_F(CancelPendingCalls, NothingWaitingCancelsNothingLater) {
    EXPECT_TRUE(QX_CancelPendingCalls(id));
    EXPECT_TRUE(PositionWorks(id));
    EXPECT_EQ(QX_GetError(id), 0);
    EXPECT_FALSE(QX_CancelPendingCalls(id + 1000));
}

TEST(CancelErrorCode, HasItsText) {
    char text[64];
    ASSERT_TRUE(QX_TranslateError(-1115, text, sizeof text));
    EXPECT_STREQ(text, "Call cancelled");
}

}  // namespace
