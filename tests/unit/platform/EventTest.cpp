// The event the links hand over with: a set is never lost between a waiter's look and its
// sleep, a manual event releases every waiter, an automatic one exactly one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "support/ThreadState.h"

using qx::platform::Event;
using qx::platform::WaitResult;

TEST(Event, PingPongBetweenTwoThreadsLosesNoSet) {
    // Every round is a set racing a wait; a lost one shows as a wait that times out.
    constexpr int kRounds = 20000;
    constexpr int kGenerousMs = 10000;
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        Event ping(manual), pong(manual);
        std::atomic<int> lost{0};
        std::thread peer([&] {
            for (int i = 0; i < kRounds && lost == 0; ++i) {
                if (ping.Wait(kGenerousMs) != WaitResult::Signalled) ++lost;
                if (manual) ping.Reset();
                pong.Set();
            }
        });
        for (int i = 0; i < kRounds && lost == 0; ++i) {
            ping.Set();
            if (pong.Wait(kGenerousMs) != WaitResult::Signalled) ++lost;
            if (manual) pong.Reset();
        }
        ping.Set();   // a peer still waiting after a failure ends its wait
        peer.join();
        EXPECT_EQ(lost, 0);
    }
}

TEST(Event, ManualReleasesEveryWaiterAutomaticExactlyOne) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        Event e(manual);
        std::atomic<int> signalled{0}, timedOut{0};
        std::atomic<pid_t> tids[4] = {};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&, i] {
                tids[i] = kelsim_test::ThisThreadId();
                (e.Wait(1500) == WaitResult::Signalled ? signalled : timedOut)++;
            });
        // Set once every waiter sleeps in its wait (or, on a machine too slow for that, one has
        // already timed out: the counts below hold either way).
        kelsim_test::WaitFor([&] {
            if (signalled + timedOut > 0) return true;
            for (auto& tid : tids)
                if (tid == 0 || kelsim_test::ThreadStateOf(tid) != 'S') return false;
            return true;
        }, 20000, 1);
        e.Set();
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(signalled, manual ? 4 : 1);
        EXPECT_EQ(timedOut, manual ? 0 : 3);
        EXPECT_EQ(e.IsSet(), manual) << "an automatic event is taken by the wait that saw it";
    }
}

TEST(Event, StateWithoutWaiters) {
    Event manual(true), automatic(false, true);
    EXPECT_EQ(manual.Wait(0), WaitResult::TimedOut);
    manual.Set();
    EXPECT_EQ(manual.Wait(0), WaitResult::Signalled);
    EXPECT_EQ(manual.Wait(0), WaitResult::Signalled) << "stays set";
    manual.Reset();
    EXPECT_EQ(manual.Wait(20), WaitResult::TimedOut);
    EXPECT_EQ(automatic.Wait(0), WaitResult::Signalled) << "initially set";
    EXPECT_EQ(automatic.Wait(20), WaitResult::TimedOut) << "taken by the first wait";
}
