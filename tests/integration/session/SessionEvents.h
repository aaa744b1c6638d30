// What a connection callback saw, for the session tests: the events in order, and on which
// thread they came.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "QX_KEL2_DLL.h"

namespace session_test {

// What the callback saw: the events in order, and on which thread.
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<int, int>> events;   // event, error
    std::vector<std::thread::id> threads;

    static void QX_STDCALL Callback(int, int event, int error, void* user) {
        auto* log = static_cast<EventLog*>(user);
        std::lock_guard<std::mutex> lk(log->mutex);
        log->events.emplace_back(event, error);
        log->threads.push_back(std::this_thread::get_id());
    }
    std::vector<int> Kinds() {
        std::lock_guard<std::mutex> lk(mutex);
        std::vector<int> kinds;
        for (auto& e : events) kinds.push_back(e.first);
        return kinds;
    }
    int ErrorOf(int event) {
        std::lock_guard<std::mutex> lk(mutex);
        for (auto& e : events)
            if (e.first == event) return e.second;
        return -99999;
    }
    bool Has(int event) {
        auto k = Kinds();
        return std::find(k.begin(), k.end(), event) != k.end();
    }
};

// A chain of two devices, each with its session's callback and reconnect on, and the velocity
// velocity + k set on device k (0, 1). open: opens the chain (count, list, size) and gives its ID.
struct ChainOfTwo {
    int chain = -1;
    int ids[2] = {-1, -1};
    EventLog logs[2];
    void Open(const std::function<int(int*, char*, int)>& open, double velocity, int timeoutMs) {
        int count = 0;
        char list[1024] = {};
        chain = open(&count, list, sizeof list);
        ASSERT_GE(chain, 0);
        ASSERT_EQ(count, 2);
        for (int k = 0; k < 2; ++k) {
            ids[k] = QX_ConnectDaisyChainDevice(chain, k + 1);
            ASSERT_GE(ids[k], 0);
            QX_SetTimeout(ids[k], timeoutMs);
            ASSERT_TRUE(QX_SetConnectionCallback(ids[k], &EventLog::Callback, &logs[k]));
            QX_EnableReconnect(ids[k], TRUE);
            const double vel = velocity + k;
            ASSERT_TRUE(QX_VEL(ids[k], "1", &vel));
        }
    }
    ~ChainOfTwo() {
        for (int id : ids)
            if (id >= 0) QX_CloseConnection(id);
        if (chain >= 0) QX_CloseDaisyChain(chain);
    }
};

}  // namespace session_test
