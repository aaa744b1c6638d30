// Whether a thread of this process is blocked in the kernel (a wait, a poll, a lock): for a
// feeder that must hand its bytes over while the reader waits, not before it. The state is
// the kernel's ("S" in /proc/self/task/<tid>/stat), so no sleep guesses at it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/WaitFor.h"

namespace kelsim_test {

inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The one-letter state of a thread of this process ('R', 'S', 'D', ...), '?' once it is gone.
inline char ThreadStateOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');   // the name in brackets may hold blanks
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

// Waits (bounded) until the thread sleeps in the kernel. A thread that sleeps only for a moment
// elsewhere first (a contended lock) can pass this early: use it where that costs coverage at
// most, never a wrong verdict.
inline bool WaitUntilAsleep(pid_t tid, int limitMs = 20000) {
    return WaitFor([tid] { return ThreadStateOf(tid) == 'S'; }, limitMs, 1);
}

}  // namespace kelsim_test
