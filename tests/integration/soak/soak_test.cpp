// Long use in miniature: several threads command two controllers with reconnect on while the
// simulator drops links, reboots, refuses connects and spoils answers at random. Afterwards
// every ID works again, and closing them leaves no descriptor behind. Bounded: the chaos runs
// QX_SOAK_SECONDS (default 8 s), the recovery at most 20 s.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"
#include "support/OpenFds.h"

using Clock = std::chrono::steady_clock;
using kelsim_test::OpenFdList;
using kelsim_test::OpenFds;

namespace {

double SoakSeconds() {
    const char* s = std::getenv("QX_SOAK_SECONDS");
    const double v = s ? std::atof(s) : 0;
    return v > 0 ? v : 8.0;
}

TEST(Soak, ControllerDropsAndRestartsWhileThreadsCommandIt) {
    kelsim_test::KelSim sim({"--axes", "2", "--rbt-delay", "300"});
    sim.Control("FAULT * NONE");   // the control channel is open before the count
    const int fdsBefore = OpenFds();
    const std::string listBefore = OpenFdList();
    int ids[2];
    for (int& id : ids) {
        id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
        ASSERT_GE(id, 0);
        QX_SetTimeout(id, 300);
        QX_EnableReconnect(id, TRUE);
        QX_SetNrTimeoutsBeforeClose(id, 3);
    }

    const auto end = Clock::now() + std::chrono::duration<double>(SoakSeconds());
    std::atomic<long> good{0}, bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            const int id = ids[t % 2];
            double v[2];
            const double target[2] = {0.1 * t, -0.1 * t};
            for (long i = 0; i < 1000000 && Clock::now() < end; ++i) {
                bool ok = (i % 3 == 0) ? QX_MOV(id, "1 2", target) : QX_qPOS(id, "1 2", v);
                if (ok) {
                    ++good;
                } else {
                    ++bad;
                    QX_GetError(id);   // a pending error would fail the next command
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    std::mt19937 random(12345);
    const char* const chaos[] = {"DROP *", "REBOOT", "FAULT * SILENT", "FAULT * CLOSEMID", "FAULT * GARBAGE",
                                 "REFUSE ON"};
    for (int round = 0; round < 1000 && Clock::now() < end; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 400));
        try {
            sim.Control(chaos[random() % std::size(chaos)]);
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
            sim.Control("FAULT * NONE");
            sim.Control("REFUSE OFF");
        } catch (const std::exception&) {
            // the control channel is busy while the simulator reboots: next round
        }
    }
    for (std::thread& w : workers) w.join();
    sim.Control("FAULT * NONE");
    sim.Control("REFUSE OFF");

    for (int id : ids) {
        bool works = false;
        for (auto t0 = Clock::now(); !works && Clock::now() - t0 < std::chrono::seconds(20);) {
            double v[2];
            works = QX_qPOS(id, "1 2", v) && QX_IsConnected(id);
            if (!works) {
                QX_GetError(id);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_TRUE(works) << "ID " << id << " never came back";
    }
    EXPECT_GT(good.load(), 0);
    for (int id : ids) QX_CloseConnection(id);
    EXPECT_EQ(OpenFds(), fdsBefore) << "descriptors left after closing:\n" << listBefore << "now:\n" << OpenFdList();
}

}  // namespace
