// Many threads on the exports at once, against kelsim: answers never cross between callers,
// the stop commands get through while a long command holds lock B, a connection closed by
// one thread fails cleanly (-9) for the others, and parallel connects get unique, growing
// IDs. Also run under ThreadSanitizer by scripts/run-extra-checks.sh.
// QX_CONCURRENCY_SECONDS sets the length of the mixed run (default 3 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QX_KEL2_DLL.h"
#include "support/KelSim.h"

using kelsim_test::KelSim;
using Clock = std::chrono::steady_clock;

namespace {

double RunSeconds() {
    const char* s = std::getenv("QX_CONCURRENCY_SECONDS");
    double v = s ? std::atof(s) : 0;
    return v > 0 ? v : 3.0;
}

int CountOpen(const std::string& conns) {
    int n = 0;
    for (size_t p = conns.find(" open"); p != std::string::npos; p = conns.find(" open", p + 1)) ++n;
    return n;
}

// Waits (bounded: 5 s) until the simulator lists `want` open connections.
int WaitForOpen(KelSim& sim, int want) {
    int open = CountOpen(sim.Control("CONNS?"));
    for (int i = 0; i < 500 && open != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = CountOpen(sim.Control("CONNS?"));
    }
    return open;
}

// 8 threads, 4 controllers, each controller shared by several threads. Every controller has
// velocities of its own and its own identification; a reply that reached the wrong caller
// shows up as a wrong value.
TEST(Concurrency, MixedCommandsOnFourControllersNeverCrossAnswers) {
    constexpr int kControllers = 4, kThreads = 8;
    std::vector<std::unique_ptr<KelSim>> sims;
    int ids[kControllers];
    std::string idns[kControllers];
    for (int k = 0; k < kControllers; ++k) {
        idns[k] = "QX Simulation,K-104 Piezo Controller,10" + std::to_string(k) + ",3.2.1";
        sims.push_back(std::make_unique<KelSim>(std::vector<std::string>{"--axes", "3", "--idn", idns[k]}));
        ids[k] = QX_ConnectTCPIP("127.0.0.1", sims[k]->Port());
        ASSERT_GE(ids[k], 0);
        QX_SetTimeout(ids[k], 5000);
        const double vel[3] = {k + 1.0, k + 1.0, k + 1.0};
        ASSERT_TRUE(QX_VEL(ids[k], "1 2 3", vel)) << QX_GetError(ids[k]);
    }

    const auto deadline = Clock::now() + std::chrono::duration<double>(RunSeconds());
    std::atomic<long> calls{0}, failures{0}, crossed{0};
    std::mutex firstMutex;
    std::string firstProblem;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lk(firstMutex);
        if (firstProblem.empty()) firstProblem = what;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (long i = 0; i < 200000 && Clock::now() < deadline; ++i) {
                const int k = static_cast<int>((t + i) % kControllers);
                const int id = ids[k];
                bool ok = true;
                switch ((t + i) % 6) {
                case 0: {
                    char idn[256];
                    ok = QX_qIDN(id, idn, sizeof idn);
                    if (ok && std::string(idn).find(idns[k]) != 0) ++crossed, note("qIDN: " + std::string(idn));
                    break;
                }
                case 1: {
                    double v[4] = {0, 0, 0, -7};
                    ok = QX_qVEL(id, "1 2 3", v);
                    if (ok && (v[0] != k + 1.0 || v[1] != k + 1.0 || v[2] != k + 1.0 || v[3] != -7))
                        ++crossed, note("qVEL on controller " + std::to_string(k));
                    break;
                }
                case 2: {
                    const double target[1] = {0.001 * static_cast<double>(i % 100)};
                    ok = QX_MOV(id, "1", target);
                    break;
                }
                case 3: {
                    double p[3];
                    ok = QX_qPOS(id, "1 2", p);
                    break;
                }
                case 4: {
                    BOOL servo[4] = {5, 5, 5, 5};
                    ok = QX_qSVO(id, "1 2 3", servo);
                    if (ok && (servo[0] != TRUE || servo[3] != 5)) ++crossed, note("qSVO");
                    break;
                }
                case 5: {
                    int code = -1;
                    ok = QX_qERR(id, &code);
                    if (ok && code != 0) ++crossed, note("qERR " + std::to_string(code));
                    break;
                }
                }
                ++calls;
                if (!ok) {
                    ++failures;
                    note("call failed, error " + std::to_string(QX_GetError(id)));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << firstProblem;
    EXPECT_EQ(crossed.load(), 0) << firstProblem;
    EXPECT_GT(calls.load(), kThreads * 6);
    for (int k = 0; k < kControllers; ++k) {
        EXPECT_EQ(QX_GetError(ids[k]), 0);
        QX_CloseConnection(ids[k]);
    }
}

// A background recorder read holds lock B for as long as it runs (here: an answer that never
// ends). STP and the stop character still go out at once from another thread.
TEST(Concurrency, StopCommandsPassWhileABackgroundReadHoldsLockB) {
    KelSim sim({"--axes", "3", "--drr-length", "100"});
    int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    ASSERT_GE(id, 0);
    QX_SetErrorCheck(id, FALSE);
    QX_SetTimeout(id, 1000);   // the close at the end waits for the reader's pending line
    sim.Control("FAULT * ENDLESS 10");
    const int table = 1;
    double* buffer = nullptr;
    char header[2048];
    ASSERT_TRUE(QX_qDRR(id, &table, 1, 1, 20, &buffer, header, sizeof header)) << QX_GetError(id);
    for (int i = 0; i < 2000 && QX_GetAsyncBufferIndex(id) < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(QX_GetAsyncBufferIndex(id), 20) << "the reader did not start";
    sim.Control("CLEAR *");

    struct Stop {
        const char* name;
        BOOL (*call)(int);
        const char* received;
    };
    const Stop stops[] = {{"STP", QX_STP, "STP"}, {"StopAll", QX_StopAll, "\\x18"}};
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.name);
        auto stop = std::async(std::launch::async, [&] { return s.call(id); });
        ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up by lock B";
        // The result may carry an error the reader left pending (a pending error fails the
        // next command); what counts is that the stop went out at once.
        if (!stop.get()) QX_GetError(id);
        std::string received;
        for (int i = 0; i < 200 && received.find(s.received) == std::string::npos; ++i) {
            received = sim.Control("RECV? *");
            if (received.find(s.received) == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(received.find(s.received), std::string::npos) << received;
        sim.Control("FAULT * ENDLESS 10");   // the stop ended the endless answer: start it again
    }
    QX_CloseConnection(id);   // ends the reader
    EXPECT_EQ(QX_GetAsyncBufferIndex(id), -1);
}

// One thread closes a connection while others keep calling with its ID. Nothing crashes;
// every call made after the close has returned fails as an unknown ID does.
TEST(Concurrency, CloseWhileOtherThreadsUseTheSameId) {
    KelSim sim({"--axes", "3"});
    const int openBefore = CountOpen(sim.Control("CONNS?"));
    constexpr int kRounds = 12, kCallers = 4, kCallsAfterClose = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
        ASSERT_GE(id, 0);
        std::atomic<bool> closed{false};
        std::atomic<int> afterClose{0}, wrongAfterClose{0}, succeededBefore{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&, t] {
                int seen = 0;
                // Bounded by time, not by a count of calls: calls that fail at once while the
                // close runs (or before the closer, descheduled, has set `closed`) must not use
                // up a budget meant for the calls after it.
                const auto limit = Clock::now() + std::chrono::seconds(20);
                for (int i = 0; seen < kCallsAfterClose && Clock::now() < limit; ++i) {
                    const bool wasClosed = closed.load();
                    bool ok;
                    switch ((t + i) % 4) {
                    case 0: { double p[2]; ok = QX_qPOS(id, "1 2", p); break; }
                    case 1: { char idn[200]; ok = QX_qIDN(id, idn, sizeof idn); break; }
                    case 2: { const double v[1] = {0.01}; ok = QX_MOV(id, "1", v); break; }
                    default: { BOOL b[1]; ok = QX_qSVO(id, "1", b); break; }
                    }
                    const int code = QX_GetError(id);
                    if (!wasClosed) {
                        if (ok) ++succeededBefore;
                        continue;
                    }
                    ++seen;
                    ++afterClose;
                    if (ok || code != -9 || QX_IsConnected(id)) ++wrongAfterClose;
                }
            });
        }
        // The close comes after a number of calls that varies by round (none in every fourth:
        // the close may then meet the callers' first calls), whatever the load of the machine.
        const int callsBefore = 4 * (round % 4);
        for (int i = 0; i < 2000 && succeededBefore.load() < callsBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QX_CloseConnection(id);
        closed = true;
        for (auto& th : callers) th.join();
        EXPECT_EQ(afterClose.load(), kCallers * kCallsAfterClose);
        EXPECT_EQ(wrongAfterClose.load(), 0);
        EXPECT_GE(succeededBefore.load(), callsBefore);   // the callers really overlapped the link
        EXPECT_FALSE(QX_IsConnected(id));
        QX_CloseConnection(id);   // a second close does nothing
    }
    EXPECT_EQ(WaitForOpen(sim, openBefore), openBefore) << "every link of a closed ID is closed";
}

// Connects and closes from 8 threads at once: IDs are unique, grow in every thread, lie
// above every ID handed out before, and the next connect gets a larger one still.
TEST(Concurrency, ParallelConnectsGetUniqueGrowingIds) {
    KelSim sim({"--axes", "2"});
    const int openBefore = CountOpen(sim.Control("CONNS?"));
    const int before = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    ASSERT_GE(before, 0);
    QX_CloseConnection(before);
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> keep;
            for (int i = 0; i < kEach; ++i) {
                int id = QX_ConnectTCPIP("127.0.0.1", sim.Port());
                got[t].push_back(id);
                if (id < 0) continue;
                if ((t + i) % 2) QX_CloseConnection(id);   // closes interleave with other connects
                else keep.push_back(id);
            }
            for (int id : keep) QX_CloseConnection(id);
        });
    }
    for (auto& th : threads) th.join();
    std::set<int> all;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
        for (size_t i = 0; i < got[t].size(); ++i) {
            EXPECT_GT(got[t][i], before) << "thread " << t;
            if (i) {
                EXPECT_GT(got[t][i], got[t][i - 1]) << "thread " << t;
            }
            all.insert(got[t][i]);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach)) << "an ID was handed out twice";
    const int after = QX_ConnectTCPIP("127.0.0.1", sim.Port());
    EXPECT_GT(after, *all.rbegin());
    for (int id : all) EXPECT_FALSE(QX_IsConnected(id));
    QX_CloseConnection(after);
    EXPECT_EQ(WaitForOpen(sim, openBefore), openBefore);
}

}  // namespace
