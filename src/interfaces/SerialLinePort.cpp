/*
 * Drives a serial line through a platform port and a wake signal. SetTarget records the settings
 * and path, Open applies them, and Read waits on the descriptor together with the wake signal, so
 * Close or Wake can end a wait before its time-out. Reads and writes share m_IoMutex, while Open
 * and Close take it alone, so the descriptor is never closed under a reader; m_PortMutex orders
 * open, close and configuration. A failed read or write goes to NoteFailure, which sets the
 * hung-up flag once the device is gone, and Open clears that flag again.
 */
#include "interfaces/SerialLinePort.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <termios.h>

#include "common/ErrorCodes.h"
#include "interfaces/Interface.h"
#include "logging/QXLogger.h"

namespace {

// One read takes what has arrived, up to 4 KiB: a long answer costs few system calls.
constexpr int kReadChunk = 4096;

} // namespace

CSerialLinePort::~CSerialLinePort() {
    std::lock_guard<std::mutex> lk(m_PortMutex);
    m_Port.Close();
}

void CSerialLinePort::SetTarget(const RS232Settings& settings, const std::string& path) {
    m_Settings = settings;
    m_Path = path;
}

int CSerialLinePort::Open(bool quiet) {
    // Without a working wake signal a Read could not be ended early by Close, so Open refuses
    // before it touches the port.
    if (!m_Wake.IsValid()) return qx::COM_INTERNAL_RESOURCES_ERROR;
    const RS232Settings& s = m_Settings;
    qx::platform::SerialSettings line{s.baudRate, s.parity, s.dataBits, s.stopBits, s.handshake};
    // The lock order is m_IoMutex, then m_PortMutex, the same as in Close. The exclusive lock
    // waits until every running read and write has ended.
    std::unique_lock<std::shared_mutex> io(m_IoMutex);
    std::lock_guard<std::mutex> lk(m_PortMutex);
    if (m_Port.IsOpen()) m_Port.Close();
    m_bHungUp = false;
    m_Wake.Clear();   // a wake-up of the old opening is not the new one's
    // Each open gets its own string, and the note callback holds it by shared_ptr. Notes the port
    // sends later still have a live target after a newer Open has replaced m_OpenWarnings.
    auto why = std::make_shared<std::string>();
    m_OpenWarnings = why;
    return m_Port.Open(m_Path, line, [why, quiet](bool warning, const std::string& text) {
        // With quiet set, every note, warning or not, goes to DEBUG only.
        if (quiet) QXLOG_DEBUG("C_RS232::ReopenPort() %s", text.c_str());
        else if (warning) QXLOG_WARN("C_RS232::Init() %s", text.c_str());
        else QXLOG_INFO("C_RS232::Init() %s", text.c_str());
        // Only warnings are kept, joined by "; ": notes "a" and "b" give "a; b". Appending stops
        // once the text reaches 4096 characters.
        if (warning && why->size() < 4096) *why += (why->empty() ? "" : "; ") + text;
    });
}

void CSerialLinePort::Close() {
    // The signal comes before the exclusive lock. A reader waits while it holds a share, so
    // without the signal Close would block until that read timed out.
    m_Wake.Signal();   // a read of another thread ends now rather than at its time-out
    std::unique_lock<std::shared_mutex> io(m_IoMutex);   // a running read or write ends first
    std::lock_guard<std::mutex> lk(m_PortMutex);
    // A failed purge is only logged; the port is closed either way.
    if (m_Port.IsOpen() && !m_Port.Purge()) QXLOG_WARN("C_RS232::CloseInterface() PurgeComm() FAILED");
    m_Port.Close();
}

int CSerialLinePort::Write(const unsigned char* data, int count, int timeoutMs) {
    if (count <= 0 || data == nullptr) {
        QXLOG_WARN("C_RS232::WriteBytes() nothing to send! =>SEND_ERROR");
        return qx::SEND_ERROR;
    }
    std::shared_lock<std::shared_mutex> io(m_IoMutex);
    if (!m_Port.IsOpen()) return qx::NOT_CONNECTED_ERROR;
    // Any nonzero code goes to NoteFailure, which ignores time-outs.
    const int rc = m_Port.Write(data, count, timeoutMs);
    if (rc != 0) {
        NoteFailure(rc);
        QXLOG_WARN("C_RS232::WriteBytes() %s (%d)", rc == qx::COM_TIMEOUT ? "COM_TIMEOUT" : "SEND_ERROR", rc);
    }
    return rc;
}

int CSerialLinePort::Read(int timeoutMs, const InputSink& sink) {
    unsigned char buffer[kReadChunk];
    int n;
    {
        std::shared_lock<std::shared_mutex> io(m_IoMutex);
        if (!m_Port.IsOpen()) return qx::NOT_CONNECTED_ERROR;
        // A time-out of 0 skips the wait and takes only what has already arrived. A read that
        // returns no bytes then gives COM_TIMEOUT.
        if (timeoutMs != 0) {
            switch (m_Wake.WaitForInput(m_Port.Handle(), timeoutMs)) {
            case qx::platform::WakeSignal::Result::Input: break;
            case qx::platform::WakeSignal::Result::Error: NoteFailure(qx::REC_ERROR); return qx::REC_ERROR;
            default: return qx::COM_TIMEOUT;   // time-out or wake-up: the caller looks again
            }
        }
        n = m_Port.Read(buffer, sizeof buffer, 0);
        // NoteFailure runs while the share is still held, as it requires. Logging and the sink run
        // after the share is released.
        if (n < 0) NoteFailure(n);
    }
    if (n < 0) {
        QXLOG_WARN("C_RS232::Read() read failed, the line is down (%d)", n);
        return n;
    }
    if (n == 0) return qx::COM_TIMEOUT;
    // The sink runs outside m_IoMutex, so it may call Close without blocking on the share its own
    // thread holds.
    sink(buffer, n);
    return 0;
}

bool CSerialLinePort::Wake() {
    m_Wake.Signal();
    return true;
}

int CSerialLinePort::Usable() { return m_Port.IsOpen() ? 0 : qx::NOT_CONNECTED_ERROR; }

int CSerialLinePort::Describe(char* buffer, int size) {
    const RS232Settings& s = m_Settings;
    char text[512];
    const char* closed = m_Port.IsOpen() ? "" : " - not connected";
    // The origin leads when set; otherwise a COM number or the device path. Example: device
    // "/dev/ttyUSB0", 57600 baud, closed gives "RS-232 on /dev/ttyUSB0 with 57600 baud - not
    // connected".
    const int n = !s.origin.empty()
                      ? std::snprintf(text, sizeof text, "%s on %s with %d baud%s", s.origin.c_str(), s.device.c_str(),
                                      s.baudRate, closed)
                  : s.device.empty()
                      ? std::snprintf(text, sizeof text, "RS-232 on COM%d with %d baud%s", s.port, s.baudRate, closed)
                      : std::snprintf(text, sizeof text, "RS-232 on %s with %d baud%s", s.device.c_str(), s.baudRate,
                                      closed);
    // size must also hold the terminating zero: a 40-character text needs size 41.
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

bool CSerialLinePort::ReopenParameters(InterfaceParameterRecord& record) {
    const RS232Settings& s = m_Settings;
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "RS232");
    // rsPort 0 marks a port opened by path, kept in text5a.
    record.rsPort = s.device.empty() ? s.port : 0;
    record.rsBaudRate = s.baudRate;
    record.rsParity = s.parity;
    record.rsDataBits = s.dataBits;
    record.rsStopBits = s.stopBits;
    std::snprintf(record.rsHandshake, sizeof record.rsHandshake, "%s", s.handshake.c_str());
    // A port opened by device path keeps the path in the first free text of the record.
    std::snprintf(record.text5a, sizeof record.text5a, "%s", s.device.c_str());
    return true;
}

int CSerialLinePort::SetHandshake(const std::string& handshake) {
    std::lock_guard<std::mutex> lk(m_PortMutex);
    const int rc = m_Port.SetHandshake(handshake);
    // The settings change only when the port accepted the handshake, so the next Open applies what
    // is actually in effect.
    if (rc == 0) m_Settings.handshake = handshake;
    return rc;
}

bool CSerialLinePort::DiscardInput() {
    std::lock_guard<std::mutex> lk(m_PortMutex);
    // TCIFLUSH drops received bytes only. The result is false when the port is closed or tcflush
    // fails.
    return m_Port.IsOpen() && ::tcflush(m_Port.Handle(), TCIFLUSH) == 0;
}

bool CSerialLinePort::HungUp(bool look) {
    // Once set, the flag stays until Open clears it, so later calls skip the presence check.
    if (look && !m_bHungUp) {
        std::shared_lock<std::shared_mutex> io(m_IoMutex);
        if (m_Port.IsOpen() && !m_Port.StillPresent()) m_bHungUp = true;
    }
    return m_bHungUp;
}

bool CSerialLinePort::StillPresent() {
    std::lock_guard<std::mutex> lk(m_PortMutex);
    return m_Port.StillPresent();
}

void CSerialLinePort::NoteFailure(int code) {
    // Time-outs, an earlier note and a closed port are never checked. Only a failure with the
    // device gone logs and sets the flag, and only once.
    if (code == qx::COM_TIMEOUT || m_bHungUp || !m_Port.IsOpen() || m_Port.StillPresent()) return;
    QXLOG_WARN("C_RS232: the far end of %s has hung up (%d)", m_Port.Path().c_str(), code);
    m_bHungUp = true;
}
