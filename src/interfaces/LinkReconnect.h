// CLinkReconnect: the reconnect service a link can own. While a run goes, one thread tries
// every second to open the link's port again with the link's own parameters (the link's
// attempt function; a serial path is opened by its name each time, so a symlink that now
// points elsewhere is followed), then asks the session above (the link's ReconnectObserver)
// whether the controller that answers may be used. Other callers see the link unusable
// meanwhile (BlocksCaller); the run's own exchanges go through. A stop ends a run at once.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Event.h"

class CInterface;

class CLinkReconnect {
public:
    // attempt: one try, true with the port open and its stale input dropped. drop: closes the
    // port again (also wakes an exchange of the run that waits on it).
    CLinkReconnect(CInterface& link, std::function<bool()> attempt, std::function<void()> drop);
    ~CLinkReconnect();
    CLinkReconnect(const CLinkReconnect&) = delete;
    CLinkReconnect& operator=(const CLinkReconnect&) = delete;

    // Starts a run after the port was lost with error (told to the observer): false when one
    // runs already, the caller is the run itself, or the session refused the controller.
    bool Start(int error);
    // Ends a run and waits for it; from the run's own thread it only asks it to end.
    void Stop();
    // The next attempt of a run goes now (a device has arrived), not at the second's end.
    void TryNow() { m_bTryNow = true; }
    bool Running() const { return m_bRunning; }
    // Set from the start of a Stop to the next Start: an attempt that waits (a connect with
    // its own time-out) looks at it and gives up early.
    const std::atomic<bool>* StopFlag() const { return &m_bStop; }
    // A caller other than the run while a run goes: the link is not for it now.
    bool BlocksCaller() const { return m_bRunning && m_RunThread.load() != std::this_thread::get_id(); }
    // The session's refusal (another controller): calls fail with it, no further run starts.
    int RefusedError() const { return m_Refused; }

private:
    void Run();
    bool WaitForNextAttempt();   // false when stopped

    CInterface& m_Link;
    std::function<bool()> m_Attempt;
    std::function<void()> m_Drop;
    std::thread m_Thread;
    std::mutex m_Mutex;   // starting and stopping
    std::atomic<bool> m_bRunning{false};
    std::atomic<std::thread::id> m_RunThread{};
    std::atomic<int> m_Refused{0};
    std::atomic<bool> m_bTryNow{false};
    std::atomic<bool> m_bStop{false};
    qx::platform::Event m_StopEvent{true};
};
