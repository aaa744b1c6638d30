// One controller link shared by every client of the device server: a thin C++ layer over the
// library's public C API, free of Tango, so that other multi-client front ends can use it too.
//
// Concurrency: a transaction (a client's command, a raw query with all its answer lines, one
// polling cycle) holds the transaction lock; each single library call holds the wire lock.
// Stop takes only the wire lock, so it waits at most for the one library call on the wire, never
// for queued transactions or for the rest of a long raw answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qxtango {

// A parsed Connection property: "tcp:HOST:PORT", "serial:PATH[:BAUD]",
// "usb:SERIAL-OR-DESCRIPTION", each optionally followed by ";chain=N".
struct Connection {
    enum Kind { Tcp, Serial, Usb } kind = Tcp;
    std::string host;      // tcp
    int port = 0;          // tcp
    std::string path;      // serial: device path (by-id paths included)
    int baud = 115200;     // serial
    std::string usb;       // usb: serial number or description
    int chain = 0;         // daisy-chain device number, 0 = none
    std::string text;      // the property as given
};

// Parses the property; false with the reason in why when it is malformed.
bool ParseConnection(const std::string& text, Connection& out, std::string& why);

// A failed operation: the message names the cause (link lost, controller error and its text).
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Link states; the session state text follows them.
enum class LinkState { Connecting, Up, Lost };

// One event of the library's resumable session, as handed to the link thread.
struct SessionEvent {
    int event = 0;            // QX_EVENT_*; 0 for the server's own (it opens a lost link anew)
    int error = 0;            // the event's error argument
    std::string state;        // the session state the event leaves (see SessionState()), "" when none
    std::string text;         // what happened, for people
};

struct AxisStatus {
    bool known = false;       // the controller lists the axis
    bool valid = false;       // a polling cycle has read it since the link came up
    double position = 0;
    bool onTarget = false;
    bool moving = false;
    bool hasTravelRange = false;
    double travelMin = 0, travelMax = 0;
};

class ControllerLink {
public:
    ControllerLink(Connection connection, int periodMs, int timeoutMs);
    ~ControllerLink();
    ControllerLink(const ControllerLink&) = delete;
    ControllerLink& operator=(const ControllerLink&) = delete;

    // Starts the link thread: connects (retrying while it fails) and polls every period.
    void Start();

    int PeriodMs() const { return m_PeriodMs; }
    const Connection& GetConnection() const { return m_Connection; }

    LinkState State() const;
    // Why the link is in its state ("" when it is up and well).
    std::string Cause() const;
    // connecting | connected | reconnecting | restoring | disconnected: the library's session
    // state while it reconnects, restores or has ended; the link's own state otherwise.
    std::string SessionState() const;
    // The text of the last session event ("" before the first).
    std::string LastSessionEvent() const;
    bool ControllerFault(std::string* text) const;   // the last polling cycle met a controller error
    std::string Identification() const;
    std::string LastError() const;
    std::vector<std::string> ControllerAxes() const;
    bool HasUnits() const;   // the controller knows "PUN?"

    // Polled axes. A watched axis unknown to the controller is left out of the polling.
    void WatchAxis(const std::string& axis);
    void UnwatchAxis(const std::string& axis);
    AxisStatus Axis(const std::string& axis) const;
    bool AnyMoving() const;

    // Called after every polling cycle, on the link thread, outside all link locks.
    using Listener = std::function<void()>;
    int AddListener(Listener l);
    void RemoveListener(int token);
    // Called for each session event of the library, in order, on the link thread, outside all
    // link locks. Removed with RemoveListener.
    using SessionListener = std::function<void(const SessionEvent&)>;
    int AddSessionListener(SessionListener l);

    // Runs body(id) as one transaction; false from body raises LinkError naming what failed.
    void Run(const std::string& what, const std::function<bool(int id)>& body);
    // A raw command line; the controller's error afterwards raises LinkError.
    void Command(const std::string& line);
    // A raw query: its whole answer (lines up to the first not ending with a blank).
    std::string Query(const std::string& line);
    // Stops one axis smoothly (axis given) or all axes at once (empty): past the queue.
    void Stop(const std::string& axis);
    // Drops the link and connects again (from the link thread).
    void Reconnect();

private:
    void ThreadMain();
    bool Connect(std::string& why);
    void Close();
    void PollOnce();
    void Notify();
    void SetLastError(const std::string& text);
    std::string ErrorText(int id, const std::string& what);
    void RequireUp();
    bool WaitPeriod(int ms);
    void PollSoon();
    void DeliverSessionEvents();
    bool LibraryReopens(int id, bool connected, bool& ended);
    // An event of the server's own (event 0): it opens a lost link anew, or has done so.
    void PostOwnEvent(const std::string& state, const std::string& text);
    static void OnSessionEvent(int id, int event, int error, void* user);

    Connection m_Connection;
    const int m_PeriodMs;
    const int m_TimeoutMs;

    mutable std::mutex m_State;    // guards everything below that has no lock of its own
    LinkState m_LinkState = LinkState::Connecting;
    std::string m_Cause;
    std::string m_Fault;
    std::string m_Identification;
    std::string m_LastError;
    std::vector<std::string> m_ControllerAxes;
    std::map<std::string, std::pair<double, double>> m_Ranges;
    bool m_HasUnits = false;   // travel ranges the controller reports
    std::map<std::string, AxisStatus> m_Axes;
    std::map<int, Listener> m_Listeners;
    std::map<int, SessionListener> m_SessionListeners;
    std::string m_LastSessionEvent;
    bool m_SessionArmed = false;   // the library's session (callback, reconnection) on for m_Id (under m_State)
    bool m_LossUnclaimed = false;  // a lost link the session has not taken up yet (under m_State)
    bool m_ServerReopens = false;  // the server closed a lost link to open it anew (link thread)
    // The identification of the controller this device serves, from the first time it was up
    // until the command Reconnect: a link opened anew to another controller is not served.
    std::string m_Served;          // (link thread)
    bool m_RefusingOther = false;  // the controller there now is another one (link thread)
    int m_NextToken = 1;

    std::mutex m_Transaction;      // one client transaction or polling cycle at a time
    std::mutex m_Wire;             // one library call at a time
    std::mutex m_ListenerCall;     // listeners removed only between calls
    std::atomic<int> m_Id{-1};     // written under m_Wire (and m_Transaction when closed)
    int m_ChainId = -1;
    bool m_RawOpen = false;        // a raw answer is still being read (under m_Wire)
    bool m_StopDuringRaw = false;  // a stop went out raw meanwhile; its error code is cleared after

    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_ReconnectAsked{false};
    std::atomic<bool> m_PollNow{false};
    // The library's callback hands its events over here and wakes the link thread; it takes
    // no other lock.
    std::mutex m_EventLock;
    std::vector<SessionEvent> m_Events;
    std::atomic<bool> m_EventsPending{false};
    std::mutex m_WakeLock;
    std::condition_variable m_Wake;
    std::thread m_Thread;
};

// The links of this process by controller device name (lower case), for the axis devices.
class LinkRegistry {
public:
    static void Put(const std::string& device, std::shared_ptr<ControllerLink> link);
    static void Remove(const std::string& device, const ControllerLink* link);
    static std::shared_ptr<ControllerLink> Get(const std::string& device);
};

}  // namespace qxtango
