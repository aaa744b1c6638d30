#include "controller/Session.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "controller/QxGKel2Controller.h"
#include "logging/QXLogger.h"

using namespace qx::session;

namespace {

// The variable that holds a session's marker: one per session, so that sessions of other
// programs (or other IDs) on the same controller leave each other's alone; short, as models
// limit variable names.
std::string MarkerName(const std::string& token) { return "QX" + token.substr(0, 6); }

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Trimmed(std::string s) {
    const char* blanks = " \t\r\n";
    s.erase(s.find_last_not_of(blanks) + 1);
    s.erase(0, s.find_first_not_of(blanks));
    return s;
}

std::string NewToken() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(gen()));
    return text;
}

// The controller's own error state is the caller's: what the session's commands leave there
// is taken away again, and what the caller had not fetched yet stays. The controller's locks
// are held throughout, so a caller never sees the session's passing values in its place
// (a caller waits for the link outside them).
class KeepCallerError {
public:
    explicit KeepCallerError(CQxGKel2Controller& c)
        : m_c(c), m_a(c.LockA()), m_b(c.LockB()), m_saved(c.PeekLastError()) {}
    ~KeepCallerError() { m_c.SetError(m_saved); }

private:
    CQxGKel2Controller& m_c;
    std::lock_guard<ControllerLock> m_a;
    std::lock_guard<ControllerLock> m_b;
    int m_saved;
};

} // namespace

CSession::CSession(CQxGKel2Controller& owner) : m_pOwner(&owner) {}

CSession::~CSession() { Detach(); }

// ---------------------------------------------------------------- kept values

void CSession::Remember(Keep keep, int keyWords, const std::vector<std::string>& lines) {
    if (keep == KEEP_MOTION) {
        m_bMotionMayRun = true;
        return;
    }
    if (keep != KEEP_SERVO && keep != KEEP_SETTING) return;
    std::lock_guard<std::mutex> lk(m_Mutex);
    for (const std::string& line : lines) {
        std::vector<std::string> w = Words(line);
        const size_t group = static_cast<size_t>(keyWords) + 1;
        if (w.size() < 1 + group || (w.size() - 1) % group != 0) continue;   // not a list of values
        for (size_t i = 1; i < w.size(); i += group) {
            Entry e{keep, w[0], w[i], w[i + group - 1]};
            for (size_t k = 1; k < group - 1; ++k) e.key += " " + w[i + k];
            // The order is the order of the last setting: an older value of the key goes.
            for (auto it = m_Kept.begin(); it != m_Kept.end(); ++it)
                if (it->wire == e.wire && it->key == e.key) {
                    m_Kept.erase(it);
                    break;
                }
            m_Kept.push_back(std::move(e));
        }
    }
}

std::vector<std::string> CSession::KeptLines() const {
    const int policy = m_Policy;
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lk(m_Mutex);
    for (const Entry& e : m_Kept) {
        const bool wanted = e.keep == KEEP_SERVO ? (policy & kQX_RESTORE_SERVO) != 0 : (policy & kQX_RESTORE_SETTINGS) != 0;
        if (wanted) lines.push_back(e.wire + " " + e.key + " " + e.value);
    }
    return lines;
}

// ---------------------------------------------------------------- exports

void CSession::SetCallback(EventFn fn, void* user) {
    std::shared_ptr<Dispatcher> d = m_Dispatcher;
    std::lock_guard<std::mutex> lk(d->mutex);
    d->fn = fn;
    d->user = user;
    if (!fn) d->queue.clear();
    if (fn && !d->thread.joinable() && !d->stop) {
        d->id = m_pOwner ? m_pOwner->RegistryID() : -1;
        d->thread = std::thread(&CSession::DispatchLoop, d);
    }
}

int CSession::State() const {
    if (m_bArmed) return m_State;
    CQxGKel2Controller* owner = m_pOwner;
    return owner && owner->IsConnected() ? kQX_SESSION_CONNECTED : kQX_SESSION_DISCONNECTED;
}

void CSession::RestoreCounts(int* restored, int* failed) const {
    if (restored) *restored = m_Restored;
    if (failed) *failed = m_Failed;
}

void CSession::Arm() {
    CQxGKel2Controller* owner = m_pOwner;
    CInterface* link = owner ? owner->Interface() : nullptr;
    if (!link || m_bDetached) return;
    {
        KeepCallerError keep(*owner);
        std::string model, serial;
        bool wellFormed = false;
        const bool identified = ReadIdentity(model, serial, wellFormed);
        {
            std::lock_guard<std::mutex> lk(m_Mutex);
            if (identified) {
                m_Model = model;
                m_Serial = serial;
            }
            if (m_Token.empty()) m_Token = NewToken();
        }
        // Usable only when it reads back: a model that takes "VAR" and cannot answer it
        // would leave every return undecided.
        bool kept = false;
        m_bMarkerUsable = SetMarker() && MarkerKept(kept) && kept;
        if (!m_bMarkerUsable) owner->GetError();
        // Asked after a reboot only where it answers now: a query without answer after the
        // reconnect could cost the link again.
        m_bReferenceQueryUsable = CountUnreferenced() >= 0;
        QXLOG_INFO("CSession::Arm() %s %s, marker %s", model.c_str(), serial.c_str(),
                   m_bMarkerUsable ? "set" : "not available: every return counts as a reboot");
    }
    SetState(link->IsConnected() ? kQX_SESSION_CONNECTED : kQX_SESSION_RECONNECTING);
    m_bArmed = true;
    link->AddReconnectObserver(shared_from_this());
}

void CSession::Disarm() {
    m_bArmed = false;
    CQxGKel2Controller* owner = m_pOwner;
    if (CInterface* link = owner ? owner->Interface() : nullptr) link->RemoveReconnectObserver(this);
    m_StateChanged.notify_all();
}

void CSession::WaitThroughOutage(int timeoutMs) {
    if (!m_bOutageWait || !m_bArmed || m_RestoreThread.load() == std::this_thread::get_id()) return;
    const auto serving = [&] {
        const int s = m_State;
        return m_bDetached || !m_bArmed || s == kQX_SESSION_CONNECTED || s == kQX_SESSION_DISCONNECTED;
    };
    if (serving()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::unique_lock<std::mutex> lk(m_Mutex);
    // Bounded steps: a close of the link ends the wait through the state as well.
    while (!serving()) {
        if (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline) return;
        m_StateChanged.wait_for(lk, std::chrono::milliseconds(50));
    }
}

void CSession::Detach() {
    if (m_bDetached.exchange(true)) return;
    Disarm();
    m_pOwner = nullptr;
    std::shared_ptr<Dispatcher> d = m_Dispatcher;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        d->stop = true;
        d->queue.clear();
        thread = std::move(d->thread);
    }
    d->wake.notify_all();
    if (!thread.joinable()) return;
    // A callback that closed its own ID: its thread ends by itself after the callback.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

// ---------------------------------------------------------------- events

void CSession::DispatchLoop(std::shared_ptr<Dispatcher> d) {
    std::unique_lock<std::mutex> lk(d->mutex);
    for (;;) {
        d->wake.wait(lk, [&] { return d->stop || !d->queue.empty(); });
        if (d->stop) return;
        Event e = d->queue.front();
        d->queue.pop_front();
        EventFn fn = d->fn;
        void* user = d->user;
        const int id = d->id;
        lk.unlock();
        if (fn) fn(id, e.event, e.error, user);
        lk.lock();
    }
}

void CSession::Post(int event, int error) {
    QXLOG_INFO("CSession: event %d (error %d)", event, error);
    std::shared_ptr<Dispatcher> d = m_Dispatcher;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        if (!d->fn || d->stop) return;
        d->queue.push_back({event, error});
    }
    d->wake.notify_all();
}

void CSession::SetState(int state) {
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        m_State = state;
    }
    m_StateChanged.notify_all();
}

// ---------------------------------------------------------------- the controller's answers

bool CSession::ReadIdentity(std::string& model, std::string& serial, bool& wellFormed) {
    char text[512] = {};
    if (!m_pOwner || !m_pOwner->qIDN(text, sizeof text)) return false;
    // "maker,model,serial number,firmware"
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            fields.push_back(Trimmed(field));
            field.clear();
            if (*p == '\0') break;
        } else {
            field += *p;
        }
    }
    wellFormed = fields.size() >= 3 && !fields[1].empty();
    model = wellFormed ? fields[1] : Trimmed(text);
    serial = wellFormed ? fields[2] : std::string();
    return true;
}

bool CSession::SetMarker() {
    std::string token;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        token = m_Token;
    }
    if (!m_pOwner || !m_pOwner->VAR(MarkerName(token).c_str(), token.c_str())) {
        m_pOwner && m_pOwner->GetError();
        return false;
    }
    return true;
}

bool CSession::MarkerKept(bool& kept) {
    std::string token;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        token = m_Token;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%s", MarkerName(token).c_str());
    char value[256] = {};
    if (!m_pOwner || !m_pOwner->qVAR(name, value, sizeof value)) return false;
    std::string v = Trimmed(value);
    if (size_t eq = v.find('='); eq != std::string::npos) v = Trimmed(v.substr(eq + 1));
    kept = !v.empty() && v == token;
    return true;
}

int CSession::Restore() {
    int failed = 0, restored = 0;
    for (const std::string& line : KeptLines()) {
        if (m_pOwner->RunSessionLine(line)) {
            ++restored;
            continue;
        }
        ++failed;
        const int code = m_pOwner->GetError();
        QXLOG_WARN("CSession::Restore() \"%s\" failed: error %d", line.c_str(), code);
    }
    m_Restored = restored;
    m_Failed = failed;
    return failed;
}

int CSession::CountUnreferenced() {
    std::vector<char> axes(2064, 0);   // all axes: their names come back here
    axes[0] = AllAxesMarker;
    std::vector<unsigned char> referenced(1100, 1);
    if (!m_pOwner->qFRF(axes.data(), referenced.data())) {
        m_pOwner->GetError();   // a model without the query: nothing to report
        return -1;
    }
    const size_t n = std::min(Words(axes.data()).size(), referenced.size());
    int count = 0;
    for (size_t i = 0; i < n; ++i) count += referenced[i] ? 0 : 1;
    return count;
}

// ---------------------------------------------------------------- the reconnect hook

void CSession::OnLinkLost(int error) {
    if (!m_bArmed || m_bDetached) return;
    SetState(kQX_SESSION_RECONNECTING);
    Post(kQX_EVENT_LINK_LOST, error);
}

int CSession::OnLinkBack() {
    CQxGKel2Controller* owner = m_pOwner;
    if (!m_bArmed || m_bDetached || !owner) return 0;
    m_RestoreThread = std::this_thread::get_id();
    SetState(kQX_SESSION_RESTORING);
    KeepCallerError keep(*owner);
    // The link's clearing may leave "unknown command" in a controller (a chain's first
    // device takes the unaddressed clearing line): read away before it fails the checks.
    int stale = 0;
    if (!owner->qERR(&stale)) return kTryAgain;
    std::string model, serial;
    bool wellFormed = false;
    if (!ReadIdentity(model, serial, wellFormed)) return kTryAgain;
    bool same;
    {
        std::lock_guard<std::mutex> lk(m_Mutex);
        if (m_Model.empty() && wellFormed) {   // not identified when armed: the first answer counts
            m_Model = model;
            m_Serial = serial;
        }
        same = model == m_Model && serial == m_Serial;
    }
    // An answer without its fields is taken as garbled, never as another controller.
    if (!same && !wellFormed) return kTryAgain;
    if (!same) {
        QXLOG_WARN("CSession: another controller answers (%s %s): not taken over", model.c_str(), serial.c_str());
        m_RestoreThread = std::thread::id();
        m_bRefused = true;
        return qx::QX_OTHER_CONTROLLER;   // told in OnLinkRefused, once calls fail with it
    }
    bool kept = false;
    if (m_bMarkerUsable && !MarkerKept(kept)) {
        owner->GetError();
        if (!owner->IsConnected()) return kTryAgain;   // lost again: decided at the next return
        kept = false;                                 // no answer: taken as a reboot
    }
    m_Pending.clear();
    if (kept) {
        m_Pending.push_back({kQX_EVENT_LINK_BACK, 0});
        return 0;
    }
    const int failed = Restore();
    // Set only now: a restore cut short by another drop is done again at the next return.
    if (m_bMarkerUsable && !SetMarker()) return kTryAgain;
    m_Pending.push_back({kQX_EVENT_CONTROLLER_REBOOTED, failed});
    if (m_bMotionMayRun.exchange(false)) m_Pending.push_back({kQX_EVENT_MOVE_INTERRUPTED, 0});
    if (const int unreferenced = m_bReferenceQueryUsable ? CountUnreferenced() : 0; unreferenced > 0)
        m_Pending.push_back({kQX_EVENT_REFERENCE_NEEDED, unreferenced});
    return 0;
}

void CSession::OnLinkInService() {
    m_RestoreThread = std::thread::id();
    if (!m_bArmed || m_bDetached) return;
    SetState(kQX_SESSION_CONNECTED);
    // Told once callers may use the link: a callback may command at once.
    for (const Event& e : m_Pending) Post(e.event, e.error);
    m_Pending.clear();
}

void CSession::OnLinkRefused(int error) {
    // Only the session that refused tells it (others on a shared link were not asked).
    if (!m_bRefused.exchange(false) || !m_bArmed || m_bDetached) return;
    SetState(kQX_SESSION_DISCONNECTED);
    Post(kQX_EVENT_OTHER_CONTROLLER, error);   // the one refusal a session gives
}

void CSession::OnReconnectEnded() {
    m_RestoreThread = std::thread::id();
    if (!m_bArmed || m_bDetached) return;
    SetState(kQX_SESSION_DISCONNECTED);
    CQxGKel2Controller* owner = m_pOwner;
    CInterface* link = owner ? owner->Interface() : nullptr;
    if (link && !link->IsClosing()) Post(kQX_EVENT_GAVE_UP, qx::NOT_CONNECTED_ERROR);
}
