// A wake-up a communication thread can sleep on beside its port: poll() on the port's
// descriptor and this one ends on input, on Signal from another thread, or at the time-out.
#pragma once

namespace qx::platform {

class WakeSignal {
public:
    WakeSignal();    // IsValid() false when no descriptor could be made
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Level-triggered: stays signalled until Clear, so a wake-up given before the sleeper
    // goes to sleep is never lost.
    void Signal();
    void Clear();

    enum class Result { Input, Woken, TimedOut, Error };
    // Waits for portFd to become readable (or hang up / fail) or for Signal, up to timeoutMs
    // (negative: no bound). EINTR goes on waiting for the time left. Woken clears the signal.
    // On Error, errno tells why.
    Result WaitForInput(int portFd, int timeoutMs);

private:
    int m_fd = -1;
};

} // namespace qx::platform
