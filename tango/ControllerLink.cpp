#include "ControllerLink.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "QX_KEL2_DLL.h"


static constexpr int kConnectRetryMs = 1000;
namespace qxtango {

namespace {

bool ToInt(const std::string& s, int lo, int hi, int& out) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    out = std::atoi(s.c_str());
    return out >= lo && out <= hi;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

std::string CodeText(int code) {
    char text[512] = "";
    QX_TranslateError(code, text, sizeof text);
    return "error " + std::to_string(code) + ": " + text;
}

// Why this thread's last connect or chain open failed: the code and the library's account of it
// (a failed connect has no ID whose error could be asked).
std::string ConnectFailure() {
    char text[512] = "";
    const int code = QX_GetLastConnectError(text, sizeof text);
    return "error " + std::to_string(code) + ": " + text;
}

// A raw line is a query when its first word ends with '?' (or it is a single status character).
bool IsQueryLine(const std::string& line) {
    const size_t end = line.find_first_of(" \t");
    const std::string first = line.substr(0, end);
    return (!first.empty() && first.back() == '?') ||
           (line.size() == 1 && static_cast<unsigned char>(line[0]) < 0x20 && line[0] != 0x18);
}

// The texts of SessionState, one per state: the library's session states, and "connecting" for
// a link the server is still opening (no session yet).
constexpr int kSessionConnecting = 0;
std::string SessionStateText(int state) {
    switch (state) {
    case QX_SESSION_CONNECTED: return "connected";
    case QX_SESSION_RECONNECTING: return "reconnecting";
    case QX_SESSION_RESTORING: return "restoring";
    case QX_SESSION_DISCONNECTED: return "disconnected";
    default: return "connecting";
    }
}

// The session state a link of the server's own stands for.
int SessionStateOfLink(LinkState s) {
    switch (s) {
    case LinkState::Up: return QX_SESSION_CONNECTED;
    case LinkState::Lost: return QX_SESSION_RECONNECTING;
    default: return kSessionConnecting;
    }
}

// The event's text, and the session state it leaves ("" for events that leave it as it is).
void DescribeEvent(int id, SessionEvent& e) {
    switch (e.event) {
    case QX_EVENT_LINK_LOST:
        e.state = SessionStateText(QX_SESSION_RECONNECTING);
        e.text = "link lost (" + CodeText(e.error) + "), reconnecting";
        break;
    case QX_EVENT_LINK_BACK:
        e.state = SessionStateText(QX_SESSION_CONNECTED);
        e.text = "link back: the same controller, its state kept";
        break;
    case QX_EVENT_CONTROLLER_REBOOTED: {
        int restored = 0, failed = e.error;
        QX_GetRestoreCounts(id, &restored, &failed);
        e.state = SessionStateText(QX_SESSION_CONNECTED);
        e.text = "controller rebooted: " + std::to_string(restored) + " values restored, " +
                 std::to_string(failed) + " failed";
        break;
    }
    case QX_EVENT_OTHER_CONTROLLER:
        e.state = SessionStateText(QX_SESSION_DISCONNECTED);
        e.text = "another controller answers: the session is not carried over to it (" + CodeText(e.error) +
                 "); the server opens the link anew and serves only the controller it was set up for";
        break;
    case QX_EVENT_GAVE_UP:
        e.state = SessionStateText(QX_SESSION_DISCONNECTED);
        e.text = "reconnecting given up; the server opens the link anew";
        break;
    case QX_EVENT_MOVE_INTERRUPTED:
        e.text = "a move may have been interrupted by the reboot; it is not resumed";
        break;
    case QX_EVENT_REFERENCE_NEEDED:
        e.text = std::to_string(e.error) + " axes need referencing again after the reboot";
        break;
    default:
        e.text = "session event " + std::to_string(e.event) + " (error " + std::to_string(e.error) + ")";
        break;
    }
}

// The COM number by which the library opens a serial daisy chain at this path (its chain open
// takes a number, and QX_COM<n> in the environment names the device of COM n): one number of
// its own per path for the life of the process, set once and never changed, because the
// library resolves the number again whenever it opens the port anew. Numbers the environment
// already names are left alone.
int ChainComPort(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, int> numbers;
    static int next = 900;
    std::lock_guard<std::mutex> lk(lock);
    auto it = numbers.find(path);
    if (it != numbers.end()) return it->second;
    while (std::getenv(("QX_COM" + std::to_string(next)).c_str())) ++next;
    const int n = next++;
    setenv(("QX_COM" + std::to_string(n)).c_str(), path.c_str(), 1);
    numbers[path] = n;
    return n;
}

}  // namespace

bool ParseConnection(const std::string& text, Connection& out, std::string& why) {
    Connection c;
    c.text = text;
    std::string main = text;
    const size_t semi = text.find(';');
    if (semi != std::string::npos) {
        main = text.substr(0, semi);
        const std::string opt = text.substr(semi + 1);
        if (opt.rfind("chain=", 0) != 0 || !ToInt(opt.substr(6), 1, 255, c.chain)) {
            why = "'" + opt + "' is no daisy-chain option (chain=N, N from 1 to 255)";
            return false;
        }
    }
    const size_t colon = main.find(':');
    const std::string kind = main.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : main.substr(colon + 1);
    if (kind == "tcp") {
        const size_t p = rest.rfind(':');
        c.kind = Connection::Tcp;
        if (p == std::string::npos || p == 0 || !ToInt(rest.substr(p + 1), 1, 65535, c.port)) {
            why = "a TCP connection is tcp:HOST:PORT";
            return false;
        }
        c.host = rest.substr(0, p);
    } else if (kind == "serial") {
        c.kind = Connection::Serial;
        // The path may hold colons (by-id paths do); a trailing ":digits" is the baud rate.
        const size_t p = rest.rfind(':');
        int baud = 0;
        if (p != std::string::npos && ToInt(rest.substr(p + 1), 50, 100000000, baud)) {
            c.path = rest.substr(0, p);
            c.baud = baud;
        } else {
            c.path = rest;
        }
        if (c.path.empty() || c.path[0] != '/') {
            why = "a serial connection is serial:PATH[:BAUD] with an absolute device path";
            return false;
        }
    } else if (kind == "usb") {
        c.kind = Connection::Usb;
        c.usb = rest;
        if (c.usb.empty()) {
            why = "a USB connection is usb:SERIAL-NUMBER-OR-DESCRIPTION";
            return false;
        }
    } else {
        why = "the connection '" + text + "' starts with none of tcp:, serial:, usb:";
        return false;
    }
    out = c;
    return true;
}

ControllerLink::ControllerLink(Connection connection, int periodMs, int timeoutMs)
    : m_Connection(std::move(connection)), m_PeriodMs(std::max(10, periodMs)), m_TimeoutMs(std::max(100, timeoutMs)) {
    m_Cause = "connecting to " + m_Connection.text;
}

ControllerLink::~ControllerLink() {
    m_Stop = true;
    {
        std::lock_guard<std::mutex> lk(m_WakeLock);
        m_Wake.notify_all();
    }
    if (m_Thread.joinable()) m_Thread.join();
    std::lock_guard<std::mutex> t(m_Transaction);
    std::lock_guard<std::mutex> w(m_Wire);
    Close();
}

void ControllerLink::Start() { m_Thread = std::thread(&ControllerLink::ThreadMain, this); }

LinkState ControllerLink::State() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_LinkState;
}

std::string ControllerLink::Cause() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_Cause;
}

std::string ControllerLink::SessionState() const {
    int id;
    LinkState link;
    {
        std::lock_guard<std::mutex> lk(m_State);
        id = m_SessionArmed ? m_Id.load() : -1;
        link = m_LinkState;
    }
    // The library's session while it works on the link (answers at once, also while a call
    // waits on the wire: no wire lock); else the link as the server has it, which also covers
    // a link the library does not reconnect (its session stays "connected" when it is lost).
    const int session = id >= 0 ? QX_GetSessionState(id) : 0;
    if (session == QX_SESSION_RECONNECTING || session == QX_SESSION_RESTORING || session == QX_SESSION_DISCONNECTED)
        return SessionStateText(session);
    return SessionStateText(SessionStateOfLink(link));
}

std::string ControllerLink::LastSessionEvent() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_LastSessionEvent;
}

bool ControllerLink::ControllerFault(std::string* text) const {
    std::lock_guard<std::mutex> lk(m_State);
    if (text) *text = m_Fault;
    return !m_Fault.empty();
}

std::string ControllerLink::Identification() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_Identification;
}

std::string ControllerLink::LastError() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_LastError;
}

bool ControllerLink::HasUnits() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_HasUnits;
}

std::vector<std::string> ControllerLink::ControllerAxes() const {
    std::lock_guard<std::mutex> lk(m_State);
    return m_ControllerAxes;
}

void ControllerLink::WatchAxis(const std::string& axis) {
    std::lock_guard<std::mutex> lk(m_State);
    AxisStatus& a = m_Axes[axis];
    a.known = std::find(m_ControllerAxes.begin(), m_ControllerAxes.end(), axis) != m_ControllerAxes.end();
    auto r = m_Ranges.find(axis);
    a.hasTravelRange = r != m_Ranges.end();
    if (a.hasTravelRange) a.travelMin = r->second.first, a.travelMax = r->second.second;
    PollSoon();   // a new axis is read at once, not a period later
}

void ControllerLink::PollSoon() {
    m_PollNow = true;
    std::lock_guard<std::mutex> lk(m_WakeLock);
    m_Wake.notify_all();
}

void ControllerLink::UnwatchAxis(const std::string& axis) {
    std::lock_guard<std::mutex> lk(m_State);
    m_Axes.erase(axis);
}

AxisStatus ControllerLink::Axis(const std::string& axis) const {
    std::lock_guard<std::mutex> lk(m_State);
    auto it = m_Axes.find(axis);
    return it == m_Axes.end() ? AxisStatus() : it->second;
}

bool ControllerLink::AnyMoving() const {
    std::lock_guard<std::mutex> lk(m_State);
    for (const auto& [name, a] : m_Axes)
        if (a.valid && a.moving) return true;
    return false;
}

int ControllerLink::AddListener(Listener l) {
    std::lock_guard<std::mutex> lk(m_State);
    m_Listeners[m_NextToken] = std::move(l);
    return m_NextToken++;
}

int ControllerLink::AddSessionListener(SessionListener l) {
    std::lock_guard<std::mutex> lk(m_State);
    m_SessionListeners[m_NextToken] = std::move(l);
    return m_NextToken++;
}

void ControllerLink::RemoveListener(int token) {
    std::lock_guard<std::mutex> call(m_ListenerCall);   // not while it is being called
    std::lock_guard<std::mutex> lk(m_State);
    m_Listeners.erase(token);
    m_SessionListeners.erase(token);
}

// The library's thread: only the hand-over, so that it never waits for the link or a client.
void ControllerLink::OnSessionEvent(int id, int event, int error, void* user) {
    auto* self = static_cast<ControllerLink*>(user);
    SessionEvent e;
    e.event = event;
    e.error = error;
    DescribeEvent(id, e);
    {
        std::lock_guard<std::mutex> lk(self->m_EventLock);
        self->m_Events.push_back(std::move(e));
    }
    self->m_EventsPending = true;
    std::lock_guard<std::mutex> lk(self->m_WakeLock);
    self->m_Wake.notify_all();
}

void ControllerLink::PostOwnEvent(const std::string& state, const std::string& text) {
    SessionEvent e;
    e.state = state;
    e.text = text;
    std::lock_guard<std::mutex> lk(m_EventLock);
    m_Events.push_back(std::move(e));
    m_EventsPending = true;
}

void ControllerLink::DeliverSessionEvents() {
    if (!m_EventsPending.exchange(false)) return;
    std::vector<SessionEvent> events;
    {
        std::lock_guard<std::mutex> lk(m_EventLock);
        events.swap(m_Events);
    }
    if (events.empty()) return;
    std::lock_guard<std::mutex> call(m_ListenerCall);
    std::vector<SessionListener> ls;
    {
        std::lock_guard<std::mutex> lk(m_State);
        m_LastSessionEvent = events.back().text;
        for (auto& [t, l] : m_SessionListeners) ls.push_back(l);
    }
    for (const SessionEvent& e : events)
        for (auto& l : ls) l(e);
}

void ControllerLink::Notify() {
    std::lock_guard<std::mutex> call(m_ListenerCall);
    std::vector<Listener> ls;
    {
        std::lock_guard<std::mutex> lk(m_State);
        for (auto& [t, l] : m_Listeners) ls.push_back(l);
    }
    for (auto& l : ls) l();
}

void ControllerLink::SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_State);
    m_LastError = text;
}

std::string ControllerLink::ErrorText(int id, const std::string& what) {
    const std::string text = what + " failed: " + CodeText(QX_GetError(id));
    SetLastError(text);
    return text;
}

void ControllerLink::RequireUp() {
    std::lock_guard<std::mutex> lk(m_State);
    if (m_LinkState != LinkState::Up || m_Id < 0)
        throw LinkError("controller " + m_Connection.text + " not available: " + m_Cause);
}

// ---------------------------------------------------------------- connecting

bool ControllerLink::Connect(std::string& why) {
    QX_SetConnectTimeout(m_TimeoutMs);
    const Connection& c = m_Connection;
    int id = -1, chain = -1;
    if (c.chain > 0) {
        int count = 0;
        char list[8192] = "";
        if (c.kind == Connection::Tcp) {
            chain = QX_OpenTCPIPDaisyChain(c.host.c_str(), c.port, &count, list, sizeof list);
        } else if (c.kind == Connection::Serial) {
            chain = QX_OpenRS232DaisyChain(ChainComPort(c.path), c.baud, &count, list, sizeof list);
        } else {
            chain = QX_OpenUSBDaisyChain(c.usb.c_str(), &count, list, sizeof list);
        }
        if (chain < 0) {
            why = "cannot open the daisy chain at " + c.text + " (" + ConnectFailure() + ")";
            return false;
        }
        id = QX_ConnectDaisyChainDevice(chain, c.chain);
        if (id < 0) {
            why = "daisy-chain device " + std::to_string(c.chain) + " does not answer at " + c.text + " (" +
                  ConnectFailure() + ")";
            QX_CloseDaisyChain(chain);
            return false;
        }
    } else {
        if (c.kind == Connection::Tcp) id = QX_ConnectTCPIP(c.host.c_str(), c.port);
        else if (c.kind == Connection::Serial) id = QX_ConnectRS232ByDevName(c.path.c_str(), c.baud);
        else id = QX_ConnectUSB(c.usb.c_str());
        if (id < 0) {
            why = "cannot connect to " + c.text + " (" + ConnectFailure() + ")";
            return false;
        }
    }
    QX_SetTimeout(id, m_TimeoutMs);
    // The library's session on every link: the callback first, so that the events from the
    // first outage on reach the clients. Where the library does not reopen the link (a kind it
    // cannot find again, a session that ended) the server opens it anew (see LibraryReopens).
    const bool armed = QX_SetConnectionCallback(id, &ControllerLink::OnSessionEvent, this) != FALSE;
    if (armed) QX_EnableReconnect(id, TRUE);
    {
        std::lock_guard<std::mutex> w(m_Wire);
        m_Id = id;
        m_ChainId = chain;
    }
    std::lock_guard<std::mutex> lk(m_State);
    m_SessionArmed = armed;
    m_LossUnclaimed = false;
    return true;
}

void ControllerLink::Close() {
    {
        std::lock_guard<std::mutex> lk(m_State);
        m_SessionArmed = false;
    }
    // The close ends the library's event thread (waiting for a callback that runs): no event
    // of this ID arrives afterwards.
    if (m_ChainId >= 0) QX_CloseDaisyChain(m_ChainId);
    else if (m_Id >= 0) QX_CloseConnection(m_Id);
    m_Id = -1;
    m_ChainId = -1;
}

// Reads what changes only with the controller: identification, axes, travel ranges.
static void ReadStatic(int id, std::string& ident, std::vector<std::string>& axes,
                       std::map<std::string, std::pair<double, double>>& ranges, bool& hasUnits) {
    char buf[4096] = "";
    // An error left from before (another client, a stop, a reboot) is not this read's: the
    // library's pending code first, then the controller's.
    int stale = 0;
    QX_GetError(id);
    QX_qERR(id, &stale);
    if (QX_qIDN(id, buf, sizeof buf)) {
        ident = buf;
        while (!ident.empty() && std::isspace(static_cast<unsigned char>(ident.back()))) ident.pop_back();
    }
    axes.clear();
    if (QX_qSAI(id, buf, sizeof buf)) {
        std::string s(buf);
        size_t i = 0;
        while (i < s.size()) {
            const size_t j = s.find_first_of(" \t\r\n", i);
            if (j != i) axes.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
    }
    // Asked only where the controller lists it: an unknown query is not answered at all.
    std::vector<char> help(1 << 16);
    hasUnits = QX_qHLP(id, help.data(), static_cast<int>(help.size())) && std::strstr(help.data(), "PUN?");
    if (!hasUnits) QX_GetError(id);
    for (const std::string& a : axes) {
        double lo = 0, hi = 0;
        if (QX_qTMN(id, a.c_str(), &lo) && QX_qTMX(id, a.c_str(), &hi)) ranges[a] = {lo, hi};
        else QX_GetError(id);   // a controller without travel ranges: none reported
    }
}

void ControllerLink::ThreadMain() {
    bool wasUp = false;
    while (!m_Stop) {
        DeliverSessionEvents();
        if (m_ReconnectAsked.exchange(false)) {
            std::lock_guard<std::mutex> t(m_Transaction);
            std::lock_guard<std::mutex> w(m_Wire);
            Close();
            m_Served.clear();   // asked for: whichever controller answers now is served
            std::lock_guard<std::mutex> lk(m_State);
            m_LinkState = LinkState::Connecting;
            m_Cause = "reconnecting to " + m_Connection.text + " as asked";
        }
        if (m_Id < 0) {
            std::string why;
            if (!Connect(why)) {
                {
                    std::lock_guard<std::mutex> lk(m_State);
                    m_LinkState = wasUp ? LinkState::Lost : LinkState::Connecting;
                    m_Cause = why + "; trying again";
                    m_LastError = why;
                }
                Notify();
                // Tried again every second as the library's own reconnect does, not once per
                // event period (a device that polls once a minute would stay away a minute).
                WaitPeriod(kConnectRetryMs);
                continue;
            }
            wasUp = false;
        }
        PollOnce();
        const bool up = State() == LinkState::Up;
        wasUp = wasUp || up;
        Notify();
        // Another controller there: looked at again at the pace of a failed connect.
        WaitPeriod(m_RefusingOther ? std::max(m_PeriodMs, kConnectRetryMs) : m_PeriodMs);
    }
}

bool ControllerLink::WaitPeriod(int ms) {
    std::unique_lock<std::mutex> lk(m_WakeLock);
    return m_Wake.wait_for(lk, std::chrono::milliseconds(ms),
                           [this] {
        return m_Stop.load() || m_ReconnectAsked.load() || m_EventsPending.load() || m_PollNow.exchange(false);
    });
}

// Whether the library's session opens the link again, or the server must (it then closes the
// ID and connects anew): the library reopens while its session is reconnecting or restoring,
// and a link it still has open is left to it. A lost link whose session never took the loss up
// (a kind of link the library does not reconnect: its session stays "connected") and a session
// that ended (another controller answered, reconnecting given up: "disconnected") are the
// server's. The library marks the session reconnecting a moment after it closes the port, on
// the thread that noticed: a loss it has not taken up is left to it for one more cycle.
bool ControllerLink::LibraryReopens(int id, bool connected, bool& ended) {
    const int session = QX_GetSessionState(id);
    ended = session == QX_SESSION_DISCONNECTED;
    std::lock_guard<std::mutex> lk(m_State);
    if (!m_SessionArmed) return connected;
    switch (session) {
    case QX_SESSION_RECONNECTING:
    case QX_SESSION_RESTORING:
        m_LossUnclaimed = false;
        return true;
    case QX_SESSION_CONNECTED:
        if (connected) return true;
        return !std::exchange(m_LossUnclaimed, true);
    default:
        return false;
    }
}

void ControllerLink::PollOnce() {
    std::lock_guard<std::mutex> t(m_Transaction);
    const int id = m_Id;
    bool cameBack;
    std::vector<std::string> axes;
    {
        std::lock_guard<std::mutex> lk(m_State);
        cameBack = m_LinkState != LinkState::Up;
        for (const auto& [name, a] : m_Axes)
            if (a.known || cameBack) axes.push_back(name);
    }
    // connected: whether the library still has the link open.
    auto lose = [&](const std::string& why, bool connected) {
        {
            std::lock_guard<std::mutex> lk(m_State);
            m_LinkState = m_LinkState == LinkState::Connecting ? LinkState::Connecting : LinkState::Lost;
            m_Cause = why;
            for (auto& [name, a] : m_Axes) a.valid = false;
        }
        bool ended = false;
        if (!LibraryReopens(id, connected, ended)) {
            {
                std::lock_guard<std::mutex> w(m_Wire);
                Close();
            }
            // A session that ended told it with its own event.
            if (!ended)
                PostOwnEvent(SessionStateText(QX_SESSION_RECONNECTING),
                             "link lost: the server opens it anew, as a new session (" + why + ")");
            m_ServerReopens = true;
        }
    };
    std::unique_lock<std::mutex> w(m_Wire);
    if (!QX_IsConnected(id)) {
        w.unlock();
        lose("link to " + m_Connection.text + " lost, reconnecting", false);
        return;
    }
    if (cameBack) {
        // Up for the first time or again: what the controller is may have changed.
        std::string ident;
        std::vector<std::string> ctl;
        std::map<std::string, std::pair<double, double>> ranges;
        bool hasUnits = false;
        ReadStatic(id, ident, ctl, ranges, hasUnits);
        if (ctl.empty()) {
            const std::string why = ErrorText(id, "reading the axes of " + m_Connection.text);
            const bool connected = QX_IsConnected(id);
            w.unlock();
            lose(why, connected);
            return;
        }
        if (!m_Served.empty() && ident != m_Served) {
            // Never taken over: the device's clients command the controller it was set up for.
            const std::string why = "another controller answers at " + m_Connection.text + " (" + ident +
                                    "): not taken over, the device serves " + m_Served +
                                    "; the command Reconnect serves the controller there now";
            w.unlock();
            {
                std::lock_guard<std::mutex> wire(m_Wire);
                Close();
            }
            {
                std::lock_guard<std::mutex> lk(m_State);
                m_LinkState = LinkState::Lost;
                m_Cause = why + "; looking again";
                m_LastError = why;
                for (auto& [name, a] : m_Axes) a.valid = false;
            }
            if (!std::exchange(m_RefusingOther, true)) PostOwnEvent(SessionStateText(QX_SESSION_DISCONNECTED), why);
            m_ServerReopens = true;
            return;
        }
        m_RefusingOther = false;
        if (!ident.empty()) m_Served = ident;
        if (std::exchange(m_ServerReopens, false))
            PostOwnEvent(SessionStateText(QX_SESSION_CONNECTED),
                         "link opened anew by the server: " + ident + "; a new session, nothing restored");
        std::lock_guard<std::mutex> lk(m_State);
        m_Identification = ident;
        m_ControllerAxes = ctl;
        m_Ranges = ranges;
        m_HasUnits = hasUnits;
        axes.clear();
        for (auto& [name, a] : m_Axes) {
            a.known = std::find(ctl.begin(), ctl.end(), name) != ctl.end();
            auto r = ranges.find(name);
            a.hasTravelRange = r != ranges.end();
            if (a.hasTravelRange) a.travelMin = r->second.first, a.travelMax = r->second.second;
            if (a.known) axes.push_back(name);
        }
    }
    const std::string list = Join(axes);
    const size_t n = axes.size();
    std::vector<double> pos(n);
    std::vector<BOOL> ont(n), moving(std::max<size_t>(n, 1));
    bool ok;
    if (n == 0) {
        ok = QX_IsMoving(id, "", moving.data()) != FALSE;
    } else {
        ok = QX_qPOS(id, list.c_str(), pos.data()) && QX_qONT(id, list.c_str(), ont.data()) &&
             QX_IsMoving(id, list.c_str(), moving.data());
    }
    if (!ok) {
        const int code = QX_GetError(id);
        const bool connected = QX_IsConnected(id);
        w.unlock();
        const std::string text = "polling " + m_Connection.text + " failed: " + CodeText(code);
        SetLastError(text);
        if (!connected || code < 0) {
            lose(connected ? text : "link to " + m_Connection.text + " lost, reconnecting (" + CodeText(code) + ")",
                 connected);
        } else {
            std::lock_guard<std::mutex> lk(m_State);
            m_LinkState = LinkState::Up;
            m_Cause.clear();
            m_Fault = "controller error " + CodeText(code);
        }
        return;
    }
    w.unlock();
    std::lock_guard<std::mutex> lk(m_State);
    m_LinkState = LinkState::Up;
    m_LossUnclaimed = false;
    m_Cause.clear();
    m_Fault.clear();
    for (size_t i = 0; i < n; ++i) {
        AxisStatus& a = m_Axes[axes[i]];
        a.valid = true;
        a.position = pos[i];
        a.onTarget = ont[i] != FALSE;
        a.moving = moving[i] != FALSE;
    }
}

// ---------------------------------------------------------------- client operations

void ControllerLink::Run(const std::string& what, const std::function<bool(int)>& body) {
    std::lock_guard<std::mutex> t(m_Transaction);
    RequireUp();
    std::lock_guard<std::mutex> w(m_Wire);
    if (!body(m_Id)) throw LinkError(ErrorText(m_Id, what));
}

void ControllerLink::Command(const std::string& line) {
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos)
        throw LinkError("a command is one non-empty line");
    if (IsQueryLine(line)) throw LinkError("'" + line + "' is a query: send it with Query");
    std::lock_guard<std::mutex> t(m_Transaction);
    RequireUp();
    std::lock_guard<std::mutex> w(m_Wire);
    if (!QX_KelCommandset(m_Id, line.c_str())) throw LinkError(ErrorText(m_Id, "'" + line + "'"));
    int code = 0;
    if (!QX_qERR(m_Id, &code)) throw LinkError(ErrorText(m_Id, "the error query after '" + line + "'"));
    if (code != 0) {
        const std::string text = "'" + line + "' failed: " + CodeText(code);
        SetLastError(text);
        throw LinkError(text);
    }
}

std::string ControllerLink::Query(const std::string& line) {
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos)
        throw LinkError("a query is one non-empty line");
    if (!IsQueryLine(line)) throw LinkError("'" + line + "' is no query: send it with Command");
    std::lock_guard<std::mutex> t(m_Transaction);
    RequireUp();
    const int id = m_Id;
    {
        std::lock_guard<std::mutex> w(m_Wire);
        if (!QX_KelCommandset(id, line.c_str())) throw LinkError(ErrorText(id, "'" + line + "'"));
        m_RawOpen = true;
        m_StopDuringRaw = false;
    }
    // Each answer line is fetched under the wire lock alone, and only once it is there: a stop
    // goes out between two lines.
    std::string answer, failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_TimeoutMs);
    bool done = false;
    while (!done) {
        std::lock_guard<std::mutex> w(m_Wire);
        // An answer that never ends (lines keep coming) ends at the deadline too.
        if (std::chrono::steady_clock::now() >= deadline || !QX_IsConnected(id)) {
            failure = "'" + line + "' failed: no complete answer within " + std::to_string(m_TimeoutMs) + " ms";
            SetLastError(failure);
            break;
        }
        int size = 0;
        if (!QX_KelGetAnswerSize(id, &size)) {
            failure = ErrorText(id, "the answer to '" + line + "'");
            break;
        }
        if (size > 0) {
            std::string buf(static_cast<size_t>(size) + 1, '\0');
            if (!QX_KelGetAnswer(id, buf.data(), size + 1)) {
                failure = ErrorText(id, "the answer to '" + line + "'");
                break;
            }
            std::string got(buf.c_str());
            if (got.empty() || got.back() != '\n') got += '\n';
            answer += got;
            done = got.size() < 2 || got[got.size() - 2] != ' ';
        }
    }
    std::lock_guard<std::mutex> w(m_Wire);
    m_RawOpen = false;
    if (!failure.empty()) {
        // Lines of that answer may still come and would be taken for the next answer: the
        // link is opened again.
        m_StopDuringRaw = false;
        Close();
        std::lock_guard<std::mutex> lk(m_State);
        m_LinkState = LinkState::Connecting;
        m_Cause = "opening " + m_Connection.text + " again after an answer that did not end";
        PollSoon();
        throw LinkError(failure);
    }
    if (m_StopDuringRaw) {
        int code = 0;   // the "stopped by command" the raw stop left
        QX_qERR(id, &code);
        m_StopDuringRaw = false;
    }
    return answer;
}

void ControllerLink::Stop(const std::string& axis) {
    std::lock_guard<std::mutex> w(m_Wire);
    int id;
    {
        std::lock_guard<std::mutex> lk(m_State);
        id = m_Id;
        if (id < 0 || m_LinkState == LinkState::Connecting)
            throw LinkError("controller " + m_Connection.text + " not available: " + m_Cause);
    }
    bool ok;
    if (m_RawOpen) {
        // The library's stops ask for the error, whose answer would take a line of the raw
        // answer still coming: the stop goes out raw, its error code is cleared after the answer.
        ok = QX_KelCommandset(id, axis.empty() ? "STP" : ("HLT " + axis).c_str());
        m_StopDuringRaw = m_StopDuringRaw || ok;
    } else {
        ok = axis.empty() ? QX_STP(id) : QX_HLT(id, axis.c_str());
    }
    if (!ok) throw LinkError(ErrorText(id, axis.empty() ? "stopping all axes" : "stopping axis " + axis));
}

void ControllerLink::Reconnect() {
    m_ReconnectAsked = true;
    std::lock_guard<std::mutex> lk(m_WakeLock);
    m_Wake.notify_all();
}

// ---------------------------------------------------------------- registry

namespace {
std::mutex g_RegistryLock;
std::map<std::string, std::shared_ptr<ControllerLink>>& Registry() {
    static std::map<std::string, std::shared_ptr<ControllerLink>> r;
    return r;
}
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

void LinkRegistry::Put(const std::string& device, std::shared_ptr<ControllerLink> link) {
    std::lock_guard<std::mutex> lk(g_RegistryLock);
    Registry()[Lower(device)] = std::move(link);
}

void LinkRegistry::Remove(const std::string& device, const ControllerLink* link) {
    std::lock_guard<std::mutex> lk(g_RegistryLock);
    auto it = Registry().find(Lower(device));
    if (it != Registry().end() && it->second.get() == link) Registry().erase(it);
}

std::shared_ptr<ControllerLink> LinkRegistry::Get(const std::string& device) {
    std::lock_guard<std::mutex> lk(g_RegistryLock);
    auto it = Registry().find(Lower(device));
    return it == Registry().end() ? nullptr : it->second;
}

}  // namespace qxtango
