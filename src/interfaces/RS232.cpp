#include "interfaces/RS232.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/ConnectFailure.h"
#include "common/ErrorCodes.h"
#include "interfaces/DeviceChangeWatcher.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

CObservable& SerialPortChanges() { return CDeviceChangeWatcher::Instance().OtherEvents(); }

C_RS232::~C_RS232() {
    StopObserving(&SerialPortChanges());
    m_pReconnect.reset();   // its thread goes before the port it reopens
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
    if (!m_Line.WakeUsable()) {
        QXLOG_ERROR("Error during Event creation");
        m_PortError = qx::COM_INTERNAL_RESOURCES_ERROR;
        return false;
    }
    const std::string path = s.device.empty() ? DevicePathOfPort(s.port) : s.device;
    m_Line.SetTarget(s, path);
    rc = m_Line.Open();
    if (rc != 0) {
        const std::string why = m_Line.OpenWarnings();
        qx::RecordConnectFailure(rc, why.empty() ? "cannot open " + path + ": " + qx::ErrorText(rc) : why);
        if (s.device.empty()) QXLOG_ERROR("Error during open COM Port %d! (%s, error %d)", s.port, path.c_str(), rc);
        else QXLOG_ERROR("Error during open COM Port %s! (error %d)", path.c_str(), rc);
        m_PortError = rc;
        return false;
    }
    if (!Traits().polled && !StartCommThread()) {
        QXLOG_ERROR("Error during Thread creation");
        m_Line.Close();
        return false;
    }
    ForgetOwedAnswers();
    ClearBuffers(nullptr);
    if (clearControllerError) {
        // An error the controller may hold from earlier traffic (the first query may also end
        // a line left unfinished there). Their answers are owed: the first command reads them
        // in step, at the time-out its caller set, however slow the controller.
        for (int i = 0; i < 2; ++i)
            if (SendString("ERR?")) OweAnswers(1, OwedAnswer::MaybeBare);   // unheard at a wrong rate
    }
    m_PortError = 0;
    if (!m_pReconnect)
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
    QXLOG_WARN("C_RS232: %s has gone; reopening it every second", m_Line.Path().c_str());
    ClosePortOnly();
    m_pReconnect->Start(error);   // a run already going (this may be its own exchange) goes on
    return true;
}

void C_RS232::ClosePortOnly() {
    // The thread variant's thread reads the port: it goes first (a thread the port's failure
    // ended is joined here), and the reopen starts a new one.
    if (!Traits().polled) StopCommThread();
    m_Line.Close();
}

bool C_RS232::ReopenPort() {
    // By its name again: a path under /dev/serial/by-id (any symlink) finds the adapter
    // under whatever tty it came back as; a COM number keeps its number.
    RS232Settings s = m_Line.Settings();
    if (s.locate) {
        // A USB converter served by the kernel: where its stable link (its serial number)
        // leads now.
        const std::string now = s.locate();
        if (now.empty()) {
            m_PortError = qx::NOT_CONNECTED_ERROR;
            return false;
        }
        if (now != s.device) QXLOG_INFO("C_RS232: %s is back as %s", s.device.c_str(), now.c_str());
        s.device = now;
    }
    m_Line.SetTarget(s, s.device.empty() ? DevicePathOfPort(s.port) : s.device);
    const int rc = m_Line.Open(/*quiet=*/true);
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    // The thread variant's reader (the close before every attempt joined the old one).
    if (!Traits().polled && !StartCommThread()) {
        m_Line.Close();
        return false;
    }
    ForgetOwedAnswers();   // the old line took them with it
    return ClearBuffers(nullptr) && m_Line.IsOpen();
}

bool C_RS232::GetConnectParameters(InterfaceParameterRecord& record) {
    m_Line.ReopenParameters(record);
    record.timeoutMs = m_Timeout;
    return true;
}

int C_RS232::SetLongWait(int milliseconds) {
    QXLOG_DEBUG("C_RS232::SetLongWait(%d)", milliseconds);
    return CInterface::SetLongWait(milliseconds);   // reads and writes take the time-out per call
}

bool C_RS232::SetHandshake(const char* name) {
    m_PortError = 0;
    const std::string h = name ? name : "none";
    const int rc = m_Line.SetHandshake(h);
    if (rc != 0) {
        QXLOG_ERROR("Error during reading COM Port settings (handshake \"%s\")", h.c_str());
        m_PortError = rc;
        return false;
    }
    QXLOG_DEBUG("C_RS232::SetHandshake(\"%s\")", h.c_str());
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
    const bool purged = m_Line.DiscardInput();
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

void C_RS232::DiscardPendingInput() { m_Line.DiscardInput(); }

bool C_RS232::IsConnected() {
    if (!m_Line.IsOpen()) return false;
    m_Line.HungUp(true);
    CloseIfHungUp();
    return m_Line.IsOpen();
}

void C_RS232::CloseIfHungUp() {
    if (m_Line.HungUp(false) && m_Line.IsOpen() && !LosePortForReconnect(qx::NOT_CONNECTED_ERROR)) CloseInterface();
}

int C_RS232::GetDescription(char* buffer, int size) { return m_Line.Describe(buffer, size); }

int C_RS232::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

void* C_RS232::GetHandle() {
    int fd = m_Line.Handle();
    return fd < 0 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

void C_RS232::CloseInterface() {
    if (!BeginClose()) return;
    StopObserving(&SerialPortChanges());
    StopCommThread();   // the thread variant's, before the port it reads goes
    AbortReads();       // a read of another thread ends now rather than at its time-out
    if (m_pReconnect) m_pReconnect->Stop();
    m_Line.Close();
    FinishClose();
}

void C_RS232::Update(CObservable* observable, int, int event) {
    QXLOG_DEBUG("C_RS232::Update()");
    if (observable != &SerialPortChanges()) return;
    if (event == CDeviceChangeWatcher::DEVICE_ARRIVAL && m_pReconnect && m_pReconnect->Running()) {
        m_pReconnect->TryNow();   // a device arrived: perhaps the line that went
        return;
    }
    if (!m_Line.StillPresent() && m_Line.IsOpen()) {
        // The watcher's thread owns no share of this link: it holds one while it closes it.
        if (std::shared_ptr<CInterface> self = weak_from_this().lock())
            if (!LosePortForReconnect(qx::NOT_CONNECTED_ERROR)) CloseInterface();
    }
}

bool C_RS232::PortUsable() {
    if (m_Line.IsOpen() && !(m_pReconnect && m_pReconnect->BlocksCaller())) return true;
    const int refused = m_pReconnect ? m_pReconnect->RefusedError() : 0;
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

int C_RS232::WriteToLine(const unsigned char* data, int count) { return m_Line.Write(data, count, TimeoutAsWait()); }

int C_RS232::ReadFromLine(int timeoutMs) {
    int failure = 0;
    const int rc = m_Line.Read(timeoutMs, [this, &failure](const unsigned char* data, int n) {
        bool complete = false;
        if (!AddNewBytes(data, n, &complete)) failure = m_PortError;
    });
    return rc != 0 ? rc : failure;
}

void C_RS232::AbortReads() {
    CInterface::AbortReads();
    m_Line.Wake();
}

void C_RS232::WakeReaders() {
    CInterface::WakeReaders();
    if (Traits().polled) m_Line.Wake();   // the thread variant's port reader is its own thread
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

void C_RS232SyncCom::WakeCommThread() { m_Line.Wake(); }
