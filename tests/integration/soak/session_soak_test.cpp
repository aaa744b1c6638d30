// Sessions in miniature over a long run: threads command two IDs on one controller (per ID one
// sets the velocity of its own axis, one queries and moves) while the simulator drops links and reboots at random. Afterwards
// every ID works and its controller holds the last velocity each setter set, through every
// reboot; a last reboot shows the restore once more. Bounded: QX_SOAK_SECONDS (default 8 s) of
// chaos, at most 20 s of recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"
#include "support/WaitFor.h"

using Clock = std::chrono::steady_clock;
using kelsim_test::WaitFor;

namespace {

double ChaosSeconds() {
    const char* s = std::getenv("QX_SOAK_SECONDS");
    const double v = s ? std::atof(s) : 0;
    return v > 0 ? v : 8.0;
}

// The axis whose velocity ID k sets: both IDs talk to the one simulated controller.
const char* const kAxisOf[2] = {"1", "2"};

// Sets a velocity until the controller has confirmed it (bounded), so that the value kept is
// known whatever the link did meanwhile.
bool SetVelocity(int id, const char* axis, double v, Clock::time_point until) {
    while (Clock::now() < until) {
        if (QX_VEL(id, axis, &v)) return true;
        QX_GetError(id);   // a pending error would fail the next call
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

double VelocityOf(int id, const char* axis) {
    double v = -1;
    for (int i = 0; i < 200; ++i) {
        if (QX_qVEL(id, axis, &v)) return v;
        QX_GetError(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

TEST(SessionSoak, RebootsAndDropsEndWithEveryIdWorkingAndItsLastValuesRestored) {
    kelsim_test::KelSim sim({"--axes", "2", "--rbt-delay", "200", "--instant"});
    int ids[2];
    std::atomic<int> reboots{0};
    for (int& id : ids) {
        id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 500);
        QX_SetConnectionCallback(
            id, [](int, int event, int, void* user) {
                if (event == QX_EVENT_CONTROLLER_REBOOTED) ++*static_cast<std::atomic<int>*>(user);
            },
            &reboots);
        ASSERT_FALSE(QX_EnableReconnect(id, TRUE));
    }
    QX_SetOutageWait(ids[1], TRUE);   // one ID of each mode

    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ChaosSeconds()));
    double lastSet[2] = {10, 10};   // kelsim's power-on velocity
    std::atomic<long> good{0};
    std::vector<std::thread> workers;
    for (int k = 0; k < 2; ++k) {
        workers.emplace_back([&, k] {   // the setter of ID k
            for (int i = 1; i < 100000 && Clock::now() < end; ++i) {
                const double v = 1 + (i % 50) + 0.5 * k;
                if (!SetVelocity(ids[k], kAxisOf[k], v, end + std::chrono::seconds(20))) return;
                lastSet[k] = v;
                ++good;
            }
        });
        workers.emplace_back([&, k] {   // queries and moves on ID k
            double pos[2];
            const double target[2] = {0.5 * (k + 1), -0.5};
            for (long i = 0; i < 1000000 && Clock::now() < end; ++i) {
                const BOOL on[2] = {TRUE, TRUE};
                const bool ok = i % 5 == 0 ? QX_SVO(ids[k], "1 2", on)
                                : i % 3 == 0 ? QX_MOV(ids[k], "1 2", target)
                                             : QX_qPOS(ids[k], "1 2", pos);
                if (ok) {
                    ++good;
                } else {
                    QX_GetError(ids[k]);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    std::mt19937 random(4242);
    for (int round = 0; round < 1000 && Clock::now() < end; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 300));
        try {
            sim.Control(random() % 2 ? "REBOOT" : "DROP *");
        } catch (const std::exception&) {
            // the control channel is busy while the simulator reboots: next round
        }
    }
    for (std::thread& w : workers) w.join();

    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(ids[k]);
        EXPECT_TRUE(WaitFor([&] { return QX_GetSessionState(ids[k]) == QX_SESSION_CONNECTED; }, 20000, 50));
        EXPECT_EQ(VelocityOf(ids[k], kAxisOf[k]), lastSet[k]);
    }
    // One more reboot, seen by both IDs: their last values come back.
    const int before = reboots;
    sim.Control("REBOOT");
    for (int id : ids) {
        double pos[2];
        QX_qPOS(id, "1 2", pos);   // the link notices the reboot at its next exchange
        QX_GetError(id);
    }
    EXPECT_TRUE(WaitFor([&] { return reboots >= before + 2; }, 20000, 50));
    for (int k = 0; k < 2; ++k) EXPECT_EQ(VelocityOf(ids[k], kAxisOf[k]), lastSet[k]) << "ID " << ids[k];
    EXPECT_GT(good.load(), 0);
    for (int id : ids) QX_CloseConnection(id);
}

}  // namespace
