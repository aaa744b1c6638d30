// Event with manual- or auto-reset semantics and timed waits, the stand-in for
// the operating-system event objects the library's threads hand over with.
//
// Set and Reset take no lock: the state is an atomic, and Set takes the mutex and signals
// only while a thread waits (the link's receive event is set on every received block and
// mostly nobody waits for it). A waiter counts itself in before it looks at the state, and a
// setter stores the state before it looks at the count (both sequentially consistent), so
// either the setter sees the waiter and signals under the mutex, or the waiter sees the state.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qx::platform {

enum class WaitResult { Signalled, TimedOut };

class Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false)
        : m_manual(manualReset), m_set(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() {
        m_set.store(true);
        if (m_waiters.load() == 0) return;
        { std::lock_guard<std::mutex> lk(m_mutex); }   // a waiter between its look and its sleep
        if (m_manual) m_cv.notify_all(); else m_cv.notify_one();
    }
    void Reset() { m_set.store(false); }
    bool IsSet() const { return m_set.load(); }

    // A negative time-out waits forever. An auto-reset event is cleared by the wait that sees it.
    WaitResult Wait(int timeoutMs) {
        if (TryTake()) return WaitResult::Signalled;
        std::unique_lock<std::mutex> lk(m_mutex);
        m_waiters.fetch_add(1);
        auto ready = [this] { return TryTake(); };
        bool signalled = true;
        if (timeoutMs < 0) m_cv.wait(lk, ready);
        else signalled = m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
        m_waiters.fetch_sub(1);
        return signalled ? WaitResult::Signalled : WaitResult::TimedOut;
    }

private:
    bool TryTake() { return m_manual ? m_set.load() : m_set.exchange(false); }

    const bool m_manual;
    std::atomic<bool> m_set;
    std::atomic<int> m_waiters{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
};

} // namespace qx::platform
