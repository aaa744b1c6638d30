/*
 * Runs one connection attempt per object on its own thread and lets other threads poll it or
 * cancel it. Start marks the attempt running and launches Body. Body calls the subclass's Run,
 * stores the outcome under m_Lock and closes a controller that a cancel made unwanted. It then
 * puts its own std::thread into a shared slot, so the next attempt to end joins it. Cancel,
 * Failure and GetControllerID coordinate with Body through m_Lock and m_bRunning, and results show
 * only once m_bRunning is false. The RS232 subclass tries rates itself; the USB subclass leaves
 * the rate search to CreateUSBInterface.
 */
#include "discovery/TryConnect.h"

#include <system_error>

#include "common/ErrorCodes.h"
#include "discovery/USBDevices.h"
#include "interfaces/InterfaceFactory.h"
#include "logging/QXLogger.h"

namespace {

// The thread of the attempt that ended last; the next one to end joins it. Never destroyed:
// a thread object still joinable at static destruction would end the process.
std::mutex& EndedLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::thread& EndedThread() {
    static std::thread* thread = new std::thread;
    return *thread;
}

} // namespace

TryConnectThread::TryConnectThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                                   DiscardOperation discard)
    : m_Connect(std::move(connect)), m_ConnectTimeout(connectTimeoutMs == -1 ? 7000 : connectTimeoutMs),
      m_bBaudRateScan(baudRateScan), m_Discard(std::move(discard)) {}

// If Body has already handed its thread over, m_Thread is empty here and nothing is waited for.
// Otherwise the thread still runs and is joined, or detached when the destructor runs on that
// thread itself, since a thread cannot join itself.
TryConnectThread::~TryConnectThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(m_JoinLock);
        thread.swap(m_Thread);   // not handed over yet: the thread still runs
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

void TryConnectThread::Start() {
    // m_JoinLock is held across the thread's creation so that Body's hand-over, which takes the
    // same lock, always finds m_Thread assigned.
    std::lock_guard<std::mutex> lk(m_JoinLock);
    // Set before the thread exists, so IsConnecting reports 1 and GetControllerID -1 from the
    // moment Start returns.
    m_bRunning = true;
    try {
        m_Thread = std::thread([this] { Body(); });
    } catch (const std::system_error&) {
        QXLOG_ERROR("TryConnectThread::Start() could not start thread");
        // A thread that cannot start ends the attempt at once: IsConnecting then gives 0 and
        // Failure gives QX_THREAD_ERROR.
        std::lock_guard<std::mutex> state(m_Lock);
        m_Failure = {qx::QX_THREAD_ERROR, "the connection attempt's thread could not be started"};
        m_bEnded = true;
        m_bRunning = false;
    }
}

void TryConnectThread::Body() {
    // Starts from an empty record, so that LastConnectFailure below reports only what this Run
    // recorded.
    qx::ClearConnectFailure();
    try {
        Run();
    } catch (...) {
        // An exception becomes a recorded failure, so the attempt still ends and m_bRunning is
        // still cleared.
        QXLOG_ERROR("TryConnectThread::Run() ended by an exception");
        qx::RecordConnectFailure(qx::QX_THREAD_ERROR, "the connection attempt ended by an internal error");
    }
    int discard = -1;
    {
        std::lock_guard<std::mutex> lk(m_Lock);
        // The failure this thread recorded is the attempt's: its caller asks from another thread.
        if (m_Cancel != 0) m_Failure = {qx::QX_CALL_CANCELLED, "the connection attempt was cancelled"};
        else if (m_ControllerID < 0) m_Failure = qx::LastConnectFailure();
        // Run may return without a controller and without recording why; CONNECTION_FAILED then
        // keeps Failure's code non-zero.
        if (m_ControllerID < 0 && m_Failure.code == 0) m_Failure = {qx::CONNECTION_FAILED, "no controller found"};
        m_bEnded = true;
        m_Trying.reset();
        // With a cancel seen here, the ID moves into discard and m_ControllerID becomes -1, so
        // GetControllerID reports none. A cancel arriving after this block finds m_bEnded set and
        // closes the controller itself.
        if (m_Cancel != 0) std::swap(discard, m_ControllerID);
    }
    // Runs outside m_Lock, so a slow close does not block Cancel or the getters.
    Discard(discard);
    std::thread previous;
    {
        std::lock_guard<std::mutex> lk(m_JoinLock);
        if (m_Thread.joinable()) {
            std::lock_guard<std::mutex> ended(EndedLock());
            // The thread that ended before this one comes out of the shared slot for joining, and
            // this thread takes its place.
            previous = std::move(EndedThread());
            EndedThread() = std::move(m_Thread);
        }
        // From here the attempt has ended for the caller too: its controller is the caller's.
        std::lock_guard<std::mutex> state(m_Lock);
        // Cleared while m_JoinLock is still held, so a destructor that starts right after finds
        // m_Thread already handed over and does not join this running thread.
        m_bRunning = false;
    }
    // Nothing of this object is touched from here on: it may be gone already.
    if (previous.joinable()) previous.join();
}

void TryConnectThread::JoinEndedThreads() {
    std::thread last;
    {
        std::lock_guard<std::mutex> lk(EndedLock());
        // The slot is left empty, so a second call finds nothing to join.
        last = std::move(EndedThread());
    }
    if (!last.joinable()) return;
    if (last.get_id() == std::this_thread::get_id()) last.detach();
    else last.join();
}

int TryConnectThread::IsConnecting() { return m_bRunning ? 1 : 0; }

// Any non-zero flag cancels. While Run still runs, the link under identification is taken so that
// its reads can be aborted. Once Run has returned but the attempt has not ended, Body's controller
// is taken here for closing. After the end, the controller stays.
void TryConnectThread::Cancel(int flag) {
    std::shared_ptr<CInterface> trying;
    int discard = -1;
    {
        std::lock_guard<std::mutex> lk(m_Lock);
        m_Cancel = flag;
        if (flag != 0 && m_bRunning) {
            if (!m_bEnded) trying = m_Trying.lock();
            else std::swap(discard, m_ControllerID);   // Run is over, the attempt not yet
        }
    }
    // The identification under way ends now rather than at its time-out.
    if (trying) trying->AbortReads();
    Discard(discard);
}

void TryConnectThread::Discard(int controllerId) {
    if (controllerId < 0) return;
    QXLOG_INFO("TryConnectThread: cancelled, controller %d closed again", controllerId);
    if (m_Discard) m_Discard(controllerId);
}

qx::ConnectFailure TryConnectThread::Failure() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_bRunning ? qx::ConnectFailure() : m_Failure;
}

int TryConnectThread::GetControllerID() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_bRunning ? -1 : m_ControllerID;
}

bool TryConnectThread::Cancelled() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_Cancel != 0;
}

void TryConnectThread::SetControllerID(int id) {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_ControllerID = id;
}

// The cancel check and the storing of the link happen in one locked step. A Cancel therefore
// either sees this link and aborts its reads, or came first, and then the link is closed here.
bool TryConnectThread::BeginTry(const std::shared_ptr<CInterface>& link) {
    {
        std::lock_guard<std::mutex> lk(m_Lock);
        if (m_Cancel == 0) {
            m_Trying = link;
            return true;
        }
    }
    link->SetNotifyObserversOnClose(false);
    link->CloseInterface();
    return false;
}

TryConnectRS232Thread::TryConnectRS232Thread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                                             int port, std::string device, int baudRate, int flag,
                                             DiscardOperation discard)
    : TryConnectThread(std::move(connect), connectTimeoutMs, baudRateScan, std::move(discard)), m_Port(port), m_Device(std::move(device)),
      m_BaudRate(baudRate), m_Flag(flag) {}

int TryConnectRS232Thread::TryRate(int baudRate) {
    RS232Settings settings;
    settings.port = m_Port;
    settings.device = m_Device;
    settings.baudRate = baudRate;
    settings.handshake = "NONE";
    QXLOG_DEBUG("TryConnectRS232Thread::Run() trying %s%s at %d baud", m_Device.empty() ? "COM" : "",
                m_Device.empty() ? std::to_string(m_Port).c_str() : m_Device.c_str(), baudRate);
    int error = 0;
    std::shared_ptr<CInterface> iface = CInterfaceFactory::OpenNewRS232(settings, true, &error);
    if (iface == nullptr) {
        QXLOG_DEBUG("TryConnectRS232Thread::Run() open failed: %d", error);
        // A missing or held port stops the whole attempt, since another rate cannot help; any
        // other open error lets the scan go on.
        return (error == qx::COM_NO_DEVICE || error == qx::COM_PORT_ALREADY_OPEN) ? -1 : 0;
    }
    if (!BeginTry(iface)) return -1;
    iface->TrimEndOfMsg(true);
    iface->SetLongWait(m_ConnectTimeout);
    // The connect operation owns the interface from here; its -1 means no controller at this rate,
    // and the scan may continue.
    int id = m_Connect(std::move(iface));
    if (id < 0) return 0;
    SetControllerID(id);
    QXLOG_DEBUG("TryConnectRS232Thread::Run() controller %d at %d baud", id, baudRate);
    return 1;
}

// The given rate is tried first, then the scan rates without it. For example, 19200 gives 19200,
// 9600, 14400, 38400, 57600, 115200, stopping at the first 1 or -1.
void TryConnectRS232Thread::Run() {
    if (Cancelled()) return;
    int result = TryRate(m_BaudRate);
    if (result != 0 || !m_bBaudRateScan) return;
    for (int rate : kScanRates) {
        if (rate == m_BaudRate) continue;   // just tried
        if (Cancelled()) return;
        if (TryRate(rate) != 0) return;
    }
}

TryConnectUSBThread::TryConnectUSBThread(ConnectOperation connect, int connectTimeoutMs, bool baudRateScan,
                                         std::string description, int baudRate, DiscardOperation discard)
    : TryConnectThread(std::move(connect), connectTimeoutMs, baudRateScan, std::move(discard)), m_Description(std::move(description)),
      m_BaudRate(baudRate) {}

void TryConnectUSBThread::Run() {
    // The rate search runs inside CreateUSBInterface, which polls Cancelled before each open. The
    // returned link is then registered with BeginTry, so a cancel during identification aborts it.
    std::shared_ptr<CInterface> iface = qx::usb::CreateUSBInterface(m_Description, m_BaudRate, m_ConnectTimeout, m_bBaudRateScan,
                                                    false, [this] { return Cancelled(); });
    if (!iface || !BeginTry(iface)) return;
    iface->SetLongWait(m_ConnectTimeout);
    int id = m_Connect(std::move(iface));
    if (id >= 0) SetControllerID(id);
}
