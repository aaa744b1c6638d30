/*
 * Runs the reconnect loop on a thread of its own. Start marks a run as going under the mutex,
 * launches Run, then reports the loss to the link. Run waits about a second per attempt, calls the
 * attempt function, and asks the link whether the answering controller may be used; it ends in
 * service, on a refusal, or on a stop. Stop sets the stop flag and event, drops the port to wake a
 * blocked exchange, and joins. m_RunThread names the run's thread so Start and BlocksCaller can
 * recognise calls made from the run itself.
 */
#include "interfaces/LinkReconnect.h"

#include <system_error>

#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

CLinkReconnect::CLinkReconnect(CInterface& link, std::function<bool()> attempt, std::function<void()> drop)
    : m_Link(link), m_Attempt(std::move(attempt)), m_Drop(std::move(drop)) {}

CLinkReconnect::~CLinkReconnect() { Stop(); }

bool CLinkReconnect::Start(int error) {
    // Checked before the lock so a call from inside the run returns at once; nothing in this class
    // clears m_Refused, so a refusal ends every later Start.
    if (m_bRunning || m_RunThread.load() == std::this_thread::get_id() || m_Refused != 0) return false;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        // Rechecked under the lock so two Starts at the same moment cannot both launch a thread.
        if (m_bRunning || m_Link.IsClosing()) return false;
        // Assigning to a thread that is still joinable would call std::terminate.
        if (m_Thread.joinable()) m_Thread.join();   // an earlier run that has ended
        // Cleared so a stop of an earlier run does not end this one at once.
        m_StopEvent.Reset();
        m_bStop = false;
        m_bTryNow = false;
        m_bRunning = true;
        try {
            m_Thread = std::thread(&CLinkReconnect::Run, this);
        } catch (const std::system_error&) {
            m_bRunning = false;
            QXLOG_ERROR("CLinkReconnect::Start() could not start its thread");
            return false;
        }
    }
    // Reported after the lock is released, so an observer that calls Start or Stop from this
    // report does not block on m_Mutex.
    m_Link.ReportLinkLost(error);
    return true;
}

void CLinkReconnect::Stop() {
    std::lock_guard<std::mutex> lk(m_Mutex);
    if (!m_Thread.joinable()) return;
    if (m_Thread.get_id() == std::this_thread::get_id()) {
        // Joining its own thread would throw std::system_error.
        m_Thread.detach();   // asked from inside the run: it ends by itself
        return;
    }
    m_bStop = true;
    m_StopEvent.Set();
    if (m_bRunning) m_Drop();   // wakes an exchange of the run
    m_Thread.join();
}

bool CLinkReconnect::WaitForNextAttempt() {
    // A second, in slices that look for an early attempt (bounded: 20 slices).
    for (int slice = 0; slice < 20; ++slice) {
        // False when the stop event is set. Example: TryNow at 120 ms is seen after the third 50
        // ms slice, so the attempt goes then.
        if (m_StopEvent.Wait(50) != qx::platform::WaitResult::TimedOut) return false;
        if (m_bTryNow.exchange(false)) return true;
    }
    return true;
}

void CLinkReconnect::Run() {
    m_RunThread = std::this_thread::get_id();
    QXLOG_INFO("CLinkReconnect::Run() starting...");
    bool inService = false;
    while (!inService && WaitForNextAttempt()) {
        if (!m_Attempt()) {
            QXLOG_INFO("CLinkReconnect::Run() ...failed");
            continue;
        }
        // Only 0 with the link still connected ends the run in service; a negative verdict is a
        // refusal; anything else drops the port and tries again.
        const int verdict = m_Link.ReportLinkBack();
        if (verdict == 0 && m_Link.IsConnected()) {
            inService = true;
            break;
        }
        m_Drop();
        if (verdict < 0) {
            QXLOG_WARN("CLinkReconnect::Run() link refused by the session: error %d", verdict);
            m_Refused = verdict;
            // Cleared before the report so the observer already sees the run ended and its own
            // calls are not blocked.
            m_RunThread = std::thread::id();
            m_bRunning = false;
            m_Link.ReportLinkRefused(verdict);   // calls fail with the verdict already
            return;
        }
    }
    m_RunThread = std::thread::id();
    m_bRunning = false;
    if (inService) {
        QXLOG_INFO("CLinkReconnect::Run() ...back in service");
        m_Link.ReportLinkInService();
    } else {
        QXLOG_INFO("CLinkReconnect::Run() stopped");
        m_Link.ReportReconnectEnded();
    }
}
