// CSession: what makes a controller ID outlive its link. While reconnecting is on, the link
// reopens by itself (interfaces: the reconnect hook); the session then identifies the
// controller, refuses another one, tells a dropped link from a reboot, writes the kept values
// again after a reboot, and tells the caller through a callback.
//
// Drop or reboot: when armed (reconnect switched on) the session writes a marker into the
// controller's volatile variables ("VAR QX<6 hex digits> <token>", a variable per session)
// and reads it back when the link returns: the token there means the controller kept its
// state, a missing or different one that it rebooted. This holds on every model that keeps
// variables in volatile memory. A model without variables ("VAR" refused) cannot tell: every
// return of the same controller is then taken as a reboot and the kept values are written
// again (the same values: harmless, and no motion is ever commanded).
//
// Threads: the commands the session sends after a reconnect run on the link's reconnect
// thread, which alone may use the link then. Events go to the caller's callback from the
// session's own thread, never under a lock of the library.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/Interface.h"

class CQxGKel2Controller;

namespace qx::session {

enum Constant : int {
#define QX_SESSION_CONST(Name, Value, Purpose) k##Name = Value,   // kQX_...: the public header #defines QX_...
#include "common/SessionConstants.def"
#undef QX_SESSION_CONST
};

// The session column of the command table (KEL_CMDK rows).
enum Keep : int { KEEP_NONE = 0, KEEP_SERVO, KEEP_SETTING, KEEP_MOTION };

// Words that name what a value belongs to, by the shape of the row: an axis or an output
// ("SVO 1 1"), or an item and a parameter ("SPA 1 0x1 2.5", "CTO 1 2 3").
constexpr int KeyWordsOfShape(std::string_view shape) {
    return shape.substr(0, 7) == "IDS_PAR" || shape.substr(0, 8) == "ITEM_PAR" ? 2 : 1;
}

using EventFn = void (*)(int id, int event, int error, void* user);

} // namespace qx::session

class CSession : public ReconnectObserver, public std::enable_shared_from_this<CSession> {
public:
    explicit CSession(CQxGKel2Controller& owner);
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // ---- the command side (inside the controller's locks) ----
    // A command of a KEL_CMDK row succeeded with these lines on the wire: the values are kept
    // (the last one per key, in the order set) or, for motion, noted.
    void Remember(qx::session::Keep keep, int keyWords, const std::vector<std::string>& lines);
    // A motion query found every axis still.
    void NoteStill() { m_bMotionMayRun = false; }
    // The lines that would be written after a reboot under the policy now, in their order.
    std::vector<std::string> KeptLines() const;

    // ---- the exports ----
    void SetCallback(qx::session::EventFn fn, void* user);
    void SetRestorePolicy(int flags) { m_Policy = flags; }
    bool SetOutageWait(bool wait) { return m_bOutageWait.exchange(wait); }
    int State() const;
    void RestoreCounts(int* restored, int* failed) const;
    // Reconnecting switched on: identifies the controller, sets the marker, watches the
    // link. Off: stops watching (the link's reconnect stops too).
    void Arm();
    void Disarm();
    // In the outage-wait mode, a call that finds the link reconnecting waits here (before
    // any lock) for the link to serve again, at most timeoutMs; else returns at once.
    void WaitThroughOutage(int timeoutMs);
    // The controller goes: no further use of it, the event thread ends.
    void Detach();

    // ---- ReconnectObserver ----
    void OnLinkLost(int error) override;
    int OnLinkBack() override;
    void OnLinkInService() override;
    void OnLinkRefused(int error) override;
    void OnReconnectEnded() override;

private:
    struct Entry {
        qx::session::Keep keep;
        std::string wire;
        std::string key;
        std::string value;
    };
    struct Event {
        int event;
        int error;
    };
    // The event queue and its thread, shared with the thread so that a callback that closes
    // the ID (and with it this session) finds the queue still there.
    struct Dispatcher {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Event> queue;
        qx::session::EventFn fn = nullptr;
        void* user = nullptr;
        bool stop = false;
        std::thread thread;
        int id = -1;
    };
    static void DispatchLoop(std::shared_ptr<Dispatcher> d);
    void Post(int event, int error);
    void SetState(int state);
    // "*IDN?": false when it gets no answer; wellFormed: maker, model, serial number present.
    bool ReadIdentity(std::string& model, std::string& serial, bool& wellFormed);
    bool SetMarker();
    bool MarkerKept(bool& kept);
    int Restore();   // the number of failures; m_Restored counts the rest
    int CountUnreferenced();   // -1 when the controller does not answer "FRF?"

    CQxGKel2Controller* m_pOwner;   // null after Detach
    mutable std::mutex m_Mutex;     // the kept values, the identity, the marker; never held across a command
    std::condition_variable m_StateChanged;
    std::vector<Entry> m_Kept;
    std::string m_Model, m_Serial;
    std::string m_Token;
    std::atomic<bool> m_bMarkerUsable{false};
    std::atomic<bool> m_bReferenceQueryUsable{false};
    std::vector<Event> m_Pending;   // the reconnect thread's events, told once the link serves
    std::atomic<bool> m_bArmed{false};
    std::atomic<bool> m_bRefused{false};   // this session refused the link back (OnLinkBack)
    std::atomic<int> m_State{qx::session::kQX_SESSION_CONNECTED};
    std::atomic<int> m_Policy{qx::session::kQX_RESTORE_SETTINGS | qx::session::kQX_RESTORE_SERVO};
    std::atomic<bool> m_bOutageWait{false};
    std::atomic<bool> m_bMotionMayRun{false};
    std::atomic<bool> m_bDetached{false};
    std::atomic<int> m_Restored{0}, m_Failed{0};
    std::atomic<std::thread::id> m_RestoreThread{};
    std::shared_ptr<Dispatcher> m_Dispatcher = std::make_shared<Dispatcher>();
};
