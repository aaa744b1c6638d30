#include "interfaces/RS232.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <termios.h>

#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// One read takes what has arrived, up to 4 KiB: a long answer costs few system calls.
constexpr int kReadChunk = 4096;

} // namespace

CObservable& SerialPortChanges() { return CDeviceChangeWatcher::Instance().OtherEvents(); }

C_RS232::~C_RS232() {
    StopObserving(&SerialPortChanges());
    m_pReconnect.reset();
    std::lock_guard<std::mutex> lk(m_PortMutex);
    m_Port.Close();
}

bool C_RS232::Init(const RS232Settings& s, bool clearControllerError) {
    if (m_PortError != 0) {
        QXLOG_WARN("C_RS232::Init() m_PortError already set!");
        return false;
    }
    QXLOG_DEBUG("C_RS232::Init(pFaceStr) port=%d, baud=%d", s.port, s.baudRate);
    QXLOG_DEBUG("==============================================");
    if (!s.device.empty()) QXLOG_DEBUG("    device :%s", s.device.c_str());
    QXLOG_DEBUG("    port_nm :%d", s.port);
    QXLOG_DEBUG("    baud_rate :%d", s.baudRate);
    QXLOG_DEBUG("    parity :%d", s.parity);
    QXLOG_DEBUG("    data_bits :%d", s.dataBits);
    QXLOG_DEBUG("    stop_bits :%d", s.stopBits);
    QXLOG_DEBUG("    hand_shake :%s", s.handshake.c_str());
    QXLOG_DEBUG("==============================================");
    SetTermination("\n");
    SetEndOfMessage("\n");
    int rc = qx::platform::SerialPort::CheckDataStopBits(s.dataBits, s.stopBits);
    QXLOG_DEBUG("rs_check() returned %d", rc);
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    if (!m_Wake.IsValid()) {
        QXLOG_ERROR("Error during Event creation");
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return false;
    }
    const std::string path = s.device.empty() ? DevicePathOfPort(s.port) : s.device;
    qx::platform::SerialSettings line{s.baudRate, s.parity, s.dataBits, s.stopBits, s.handshake};
    {
        std::lock_guard<std::mutex> lk(m_PortMutex);
        rc = m_Port.Open(path, line, [](bool warning, const std::string& text) {
            if (warning) QXLOG_WARN("C_RS232::Init() %s", text.c_str());
            else QXLOG_INFO("C_RS232::Init() %s", text.c_str());
        });
    }
    if (rc != 0) {
        if (s.device.empty()) QXLOG_ERROR("Error during open COM Port %d! (%s, error %d)", s.port, path.c_str(), rc);
        else QXLOG_ERROR("Error during open COM Port %s! (error %d)", path.c_str(), rc);
        m_PortError = rc;
        return false;
    }
    m_Settings = s;
    if (!Traits().polled && !StartCommThread()) {
        QXLOG_ERROR("Error during Thread creation");
        std::lock_guard<std::mutex> lk(m_PortMutex);
        m_Port.Close();
        return false;
    }
    ForgetOwedAnswers();
    ClearBuffers(nullptr);
    if (clearControllerError) {
        // An error the controller may hold from earlier traffic (the first query may also end
        // a line left unfinished there). Their answers are owed: the first command reads them
        // in step, at the time-out its caller set, however slow the controller.
        for (int i = 0; i < 2; ++i)
            if (SendString("ERR?")) OweAnswers(1, true);
    }
    m_PortError = 0;
    if (Traits().polled && !m_pReconnect)
        m_pReconnect = std::make_unique<CLinkReconnect>(*this, [this] { return ReopenPort(); }, [this] { ClosePortOnly(); });
    Observe(&SerialPortChanges(), 0);
    QXLOG_DEBUG("C_RS232::Init()");
    return true;
}

// ---------------------------------------------------------------- reconnect

bool C_RS232::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    if (!enable && m_pReconnect) m_pReconnect->Stop();   // an outage then stays an outage
    return previous;
}

bool C_RS232::LosePortForReconnect(int error) {
    if (!m_bReconnectEnabled || !m_pReconnect || IsClosing() || m_pReconnect->RefusedError() != 0) return false;
    QXLOG_WARN("C_RS232: %s has gone; reopening it every second", m_Port.Path().c_str());
    ClosePortOnly();
    m_pReconnect->Start(error);   // a run already going (this may be its own exchange) goes on
    return true;
}

void C_RS232::ClosePortOnly() {
    m_Wake.Signal();   // a read that waits on the port ends first
    std::unique_lock<std::shared_mutex> io(m_IoMutex);
    std::lock_guard<std::mutex> lk(m_PortMutex);
    m_Port.Close();
}

bool C_RS232::ReopenPort() {
    // By its name again: a path under /dev/serial/by-id (any symlink) finds the adapter
    // under whatever tty it came back as; a COM number keeps its number.
    const std::string path = m_Settings.device.empty() ? DevicePathOfPort(m_Settings.port) : m_Settings.device;
    const qx::platform::SerialSettings line{m_Settings.baudRate, m_Settings.parity, m_Settings.dataBits,
                                            m_Settings.stopBits, m_Settings.handshake};
    int rc;
    {
        std::unique_lock<std::shared_mutex> io(m_IoMutex);
        std::lock_guard<std::mutex> lk(m_PortMutex);
        rc = m_Port.Open(path, line, [](bool warning, const std::string& text) {
            if (warning) QXLOG_DEBUG("C_RS232::ReopenPort() %s", text.c_str());
        });
    }
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    m_bHungUp = false;
    m_Wake.Clear();
    ForgetOwedAnswers();   // the old line took them with it
    return ClearBuffers(nullptr) && m_Port.IsOpen();
}

bool C_RS232::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "RS232");
    record.timeoutMs = m_Timeout;
    record.rsPort = m_Settings.device.empty() ? m_Settings.port : 0;
    record.rsBaudRate = m_Settings.baudRate;
    record.rsParity = m_Settings.parity;
    record.rsDataBits = m_Settings.dataBits;
    record.rsStopBits = m_Settings.stopBits;
    std::snprintf(record.rsHandshake, sizeof record.rsHandshake, "%s", m_Settings.handshake.c_str());
    // A link opened by device path keeps the path in the first free text of the record.
    std::snprintf(record.text5a, sizeof record.text5a, "%s", m_Settings.device.c_str());
    return true;
}

int C_RS232::SetLongWait(int milliseconds) {
    QXLOG_DEBUG("C_RS232::SetLongWait(%d)", milliseconds);
    return CInterface::SetLongWait(milliseconds);   // reads and writes take the time-out per call
}

bool C_RS232::SetHandshake(const char* name) {
    m_PortError = 0;
    const std::string h = name ? name : "none";
    int rc;
    {
        std::lock_guard<std::mutex> lk(m_PortMutex);
        rc = m_Port.SetHandshake(h);
    }
    if (rc != 0) {
        QXLOG_ERROR("Error during reading COM Port settings (handshake \"%s\")", h.c_str());
        m_PortError = rc;
        return false;
    }
    QXLOG_DEBUG("C_RS232::SetHandshake(\"%s\")", h.c_str());
    m_Settings.handshake = h;
    return true;
}

bool C_RS232::ClearBuffers(int* pError) {
    // Owed answers are read in step first: dropped input would lose their count. Only input
    // is ever purged, never a command that was written and may still be on its way out.
    if (AnswersOwed() > 0) {
        int code = 0;
        if (!Resynchronise(&code)) return false;
        if (code != 0) StoreClearingError(code, pError);
    }
    bool purged;
    {
        std::lock_guard<std::mutex> lk(m_PortMutex);
        purged = m_Port.IsOpen() && ::tcflush(m_Port.Handle(), TCIFLUSH) == 0;
    }
    ClearFIFOs();
    if (!purged) {
        QXLOG_WARN("Error clearing of RS232 buffers");
        m_PortError = qx::COM_ERROR;
        return false;
    }
    // What was on its way still arrives: read it away, bounded by the time-out.
    DrainInput();
    ClearFIFOs();
    m_PortError = 0;
    return true;
}

void C_RS232::DiscardPendingInput() {
    std::lock_guard<std::mutex> lk(m_PortMutex);
    if (m_Port.IsOpen()) ::tcflush(m_Port.Handle(), TCIFLUSH);
}

bool C_RS232::IsConnected() {
    if (!m_Port.IsOpen()) return false;
    if (!m_bHungUp) {
        std::shared_lock<std::shared_mutex> io(m_IoMutex);
        if (m_Port.IsOpen() && !m_Port.StillPresent()) m_bHungUp = true;
    }
    CloseIfHungUp();
    return m_Port.IsOpen();
}

void C_RS232::NoteFailure(int code) {
    if (code == qx::COM_TIMEOUT || m_bHungUp || !m_Port.IsOpen() || m_Port.StillPresent()) return;
    QXLOG_WARN("C_RS232: the far end of %s has hung up (%d)", m_Port.Path().c_str(), code);
    m_bHungUp = true;
}

void C_RS232::CloseIfHungUp() {
    if (m_bHungUp && m_Port.IsOpen() && !LosePortForReconnect(qx::NOT_CONNECTED_ERROR)) CloseInterface();
}

int C_RS232::GetDescription(char* buffer, int size) {
    char text[512];
    const char* closed = m_Port.IsOpen() ? "" : " - not connected";
    int n = !m_Settings.origin.empty()
                ? std::snprintf(text, sizeof text, "%s on %s with %d baud%s", m_Settings.origin.c_str(),
                                m_Settings.device.c_str(), m_Settings.baudRate, closed)
            : m_Settings.device.empty()
                ? std::snprintf(text, sizeof text, "RS-232 on COM%d with %d baud%s", m_Settings.port, m_Settings.baudRate, closed)
                : std::snprintf(text, sizeof text, "RS-232 on %s with %d baud%s", m_Settings.device.c_str(),
                                m_Settings.baudRate, closed);
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

int C_RS232::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

void* C_RS232::GetHandle() {
    int fd = m_Port.Handle();
    return fd < 0 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

void C_RS232::CloseInterface() {
    if (!BeginClose()) return;
    StopObserving(&SerialPortChanges());
    StopCommThread();   // the thread variant's, before the port it reads goes
    AbortReads();       // a read of another thread ends now rather than at its time-out
    if (m_pReconnect) m_pReconnect->Stop();
    {
        std::unique_lock<std::shared_mutex> io(m_IoMutex);   // a running read or write ends first
        std::lock_guard<std::mutex> lk(m_PortMutex);
        if (m_Port.IsOpen() && !m_Port.Purge()) QXLOG_WARN("C_RS232::CloseInterface() PurgeComm() FAILED");
        m_Port.Close();
    }
    FinishClose();
}

void C_RS232::Update(CObservable* observable, int, int) {
    QXLOG_DEBUG("C_RS232::Update()");
    if (observable != &SerialPortChanges()) return;
    bool present;
    {
        std::lock_guard<std::mutex> lk(m_PortMutex);
        present = m_Port.StillPresent();
    }
    if (!present && m_Port.IsOpen()) {
        // The watcher's thread owns no share of this link: it holds one while it closes it.
        if (std::shared_ptr<CInterface> self = weak_from_this().lock())
            if (!LosePortForReconnect(qx::NOT_CONNECTED_ERROR)) CloseInterface();
    }
}

bool C_RS232::PortUsable() {
    if (m_Port.IsOpen() && !(m_pReconnect && m_pReconnect->BlocksCaller())) return true;
    const int refused = m_pReconnect ? m_pReconnect->RefusedError() : 0;
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

int C_RS232::WriteToLine(const unsigned char* data, int count) {
    if (count <= 0 || data == nullptr) {
        QXLOG_WARN("C_RS232::WriteBytes() nothing to send! =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    std::shared_lock<std::shared_mutex> io(m_IoMutex);
    if (!m_Port.IsOpen()) return qx::NOT_CONNECTED_ERROR;
    int rc = m_Port.Write(data, count, TimeoutAsWait());
    if (rc != 0) NoteFailure(rc);
    if (rc != 0) QXLOG_WARN("C_RS232::WriteBytes() %s (%d)", rc == qx::COM_TIMEOUT ? "COM_TIMEOUT" : "SEND_ERROR", rc);
    return rc;
}

int C_RS232::ReadFromLine(int timeoutMs) {
    unsigned char buffer[kReadChunk];
    int n;
    {
        std::shared_lock<std::shared_mutex> io(m_IoMutex);
        if (!m_Port.IsOpen()) return qx::NOT_CONNECTED_ERROR;
        if (timeoutMs != 0) {
            switch (m_Wake.WaitForInput(m_Port.Handle(), timeoutMs)) {
            case qx::platform::WakeSignal::Result::Input: break;
            case qx::platform::WakeSignal::Result::Error: NoteFailure(qx::REC_ERROR); return qx::REC_ERROR;
            default: return qx::COM_TIMEOUT;   // time-out or wake-up: the caller looks again
            }
        }
        n = m_Port.Read(buffer, sizeof buffer, 0);
        if (n < 0) NoteFailure(n);
    }
    if (n < 0) {
        QXLOG_WARN("C_RS232::Read() read failed, the line is down (%d)", n);
        return n;
    }
    if (n == 0) return qx::COM_TIMEOUT;
    bool complete = false;
    if (!AddNewBytes(buffer, n, &complete)) return m_PortError;
    return 0;
}

void C_RS232::AbortReads() {
    CInterface::AbortReads();
    m_Wake.Signal();
}

void C_RS232::WakeReaders() {
    CInterface::WakeReaders();
    if (Traits().polled) m_Wake.Signal();   // the thread variant's port reader is its own thread
}

// ---------------------------------------------------------------- no thread: the caller's thread reads

C_RS232NoThread::C_RS232NoThread() {
    PortTraits traits;
    traits.name = "C_RS232NoThread";
    traits.polled = true;
    SetPortTraits(traits);
}

bool C_RS232NoThread::Init(const RS232Settings& settings, bool clearControllerError) {
    QXLOG_DEBUG("C_RS232NoThread::Init(pFaceStr)");
    return C_RS232::Init(settings, clearControllerError);
}

bool C_RS232NoThread::PortWrite(const unsigned char* data, int count) {
    const int rc = WriteToLine(data, count);
    if (rc != 0) CloseIfHungUp();
    m_PortError = rc;
    return rc == 0;
}

bool C_RS232NoThread::PortRead(int timeoutMs) {
    const int rc = ReadFromLine(timeoutMs);
    if (rc != 0) {
        CloseIfHungUp();
        m_PortError = rc;
    }
    return rc == 0;
}

// ---------------------------------------------------------------- communication thread

C_RS232SyncCom::C_RS232SyncCom() {
    PortTraits traits;
    traits.name = "C_RS232SyncCom";
    traits.polled = false;
    SetPortTraits(traits);
}

C_RS232SyncCom::~C_RS232SyncCom() { StopCommThread(); }

bool C_RS232SyncCom::Init(const RS232Settings& settings, bool clearControllerError) {
    QXLOG_DEBUG("C_RS232SyncCom::Init(pFaceStr)");
    return C_RS232::Init(settings, clearControllerError);
}

bool C_RS232SyncCom::PortWrite(const unsigned char* data, int count) {
    if (CInterface::PortWrite(data, count)) return true;
    const int rc = m_PortError;
    CloseIfHungUp();
    m_PortError = rc;
    return false;
}

bool C_RS232SyncCom::PortRead(int timeoutMs) {
    if (CInterface::PortRead(timeoutMs)) return true;
    const int rc = m_PortError;
    if (rc != qx::COM_TIMEOUT) CloseIfHungUp();
    m_PortError = rc;
    return false;
}

int C_RS232SyncCom::ThreadPortWrite(const unsigned char* data, int count) { return WriteToLine(data, count); }

int C_RS232SyncCom::ThreadPortWait(int timeoutMs) { return ReadFromLine(timeoutMs); }

void C_RS232SyncCom::WakeCommThread() { m_Wake.Signal(); }
