// Thread helpers: time-critical priority where the process may have it.
#pragma once
#include <chrono>
#include <thread>

namespace qx::platform {

// Tries SCHED_FIFO for the calling thread; carries on at normal priority when not permitted.
bool RaiseCurrentThreadToTimeCritical() noexcept;

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Milliseconds of a monotonic clock, for elapsed-time measurements.
inline long long TickMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace qx::platform
