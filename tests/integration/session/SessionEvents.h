// What a connection callback saw, for the session tests: the events in order, and on which
// thread they came.
#pragma once

#include <algorithm>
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

}  // namespace session_test
