// Polling a condition in tests: every stepMs, for at most limitMs (both bounded).
#pragma once

#include <chrono>
#include <thread>

namespace kelsim_test {

template <class Cond>
bool WaitFor(Cond cond, int limitMs, int stepMs = 10) {
    for (int waited = 0; waited < limitMs; waited += stepMs) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return cond();
}

}  // namespace kelsim_test
