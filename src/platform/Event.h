// Event with manual- or auto-reset semantics and timed waits, the stand-in for
// the operating-system event objects the library's threads hand over with.
#pragma once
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
        { std::lock_guard<std::mutex> lk(m_mutex); m_set = true; }
        if (m_manual) m_cv.notify_all(); else m_cv.notify_one();
    }
    void Reset() { std::lock_guard<std::mutex> lk(m_mutex); m_set = false; }
    bool IsSet() const { std::lock_guard<std::mutex> lk(m_mutex); return m_set; }

    // A negative time-out waits forever. An auto-reset event is cleared by the wait that sees it.
    WaitResult Wait(int timeoutMs) {
        std::unique_lock<std::mutex> lk(m_mutex);
        auto ready = [this] { return m_set; };
        if (timeoutMs < 0) m_cv.wait(lk, ready);
        else if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) return WaitResult::TimedOut;
        if (!m_manual) m_set = false;
        return WaitResult::Signalled;
    }

private:
    const bool m_manual;
    bool m_set;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
};

} // namespace qx::platform
