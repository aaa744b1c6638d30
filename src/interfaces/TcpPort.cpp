#include "interfaces/TcpPort.h"

#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "interfaces/Interface.h"

namespace {

// One read takes what the socket holds, up to 16 KiB: a bulk answer costs few system calls.
constexpr int kReadChunk = 16 * 1024;

} // namespace

void CTcpPort::SetTarget(const std::string& host, int port, int connectTimeoutMs) {
    m_Host = host;
    m_Port = port;
    m_ConnectTimeout = connectTimeoutMs;
}

int CTcpPort::OpenAbortable(const std::atomic<bool>* abort) {
    if (!m_Socket.Connect(m_Host.c_str(), m_Port, m_ConnectTimeout, GetUseTCPNODELAY(), abort))
        return m_Socket.GetLastError() != 0 ? m_Socket.GetLastError() : qx::NOT_CONNECTED_ERROR;
    return 0;
}

// A time-out applied already that is at most a sixteenth shorter than the one asked for
// serves as well: a read that ends early is read again for the time left, and a send hardly
// ever waits. The socket options then stay as they are from exchange to exchange, where the
// time left of a read (10000 ms, 9999 ms, ...) would set them anew now and then. Sends and
// reads keep a time-out each: a read's short slice and a send's whole time-out would
// otherwise set the socket's options anew twice per exchange.
void CTcpPort::UseSocketTimeout(QXSocket::Direction direction, int ms) {
    if (ms < 0) {   // no bound
        m_Socket.SetTimeoutInMs(direction, 0);
        return;
    }
    if (ms < 1) ms = 1;
    const int applied = m_Socket.GetTimeoutInMs(direction);
    if (applied > 0 && applied <= ms && applied >= ms - ms / 16) return;
    m_Socket.SetTimeoutInMs(direction, ms >= 1024 ? ms - ms % 64 : ms);
}

QX_HOT int CTcpPort::Write(const unsigned char* data, int count, int timeoutMs) {
    UseSocketTimeout(QXSocket::kSend, timeoutMs);
    return m_Socket.Send(data, count) ? 0 : m_Socket.GetLastError();
}

QX_HOT int CTcpPort::Read(int timeoutMs, const InputSink& sink) {
    unsigned char buffer[kReadChunk];
    UseSocketTimeout(QXSocket::kReceive, timeoutMs);
    const int n = m_Socket.Read(buffer, kReadChunk);
    if (n > 0) {
        sink(buffer, n);
        return 0;
    }
    if (n == 0 || n == qx::COM_SOCKET_INTERRUPTED) return qx::COM_TIMEOUT;   // the caller waits on
    return n;
}

int CTcpPort::Usable() { return m_Socket.IsValid() ? 0 : qx::NOT_CONNECTED_ERROR; }

int CTcpPort::Describe(char* buffer, int size) {
    if (!m_Socket.IsValid()) return qx::NOT_CONNECTED_ERROR;
    std::string host;
    int port = 0;
    if (!m_Socket.GetPeer(host, port)) return m_Socket.GetLastError();
    char text[512];
    const int n = std::snprintf(text, sizeof text, "TCP/IP server on \"%s:%d\"", host.c_str(), port);
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return qx::COM_NO_ERROR;
}

bool CTcpPort::ReopenParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "TCPIP");
    if (!HasTarget()) return false;
    std::snprintf(record.tcpHost, sizeof record.tcpHost, "%s", m_Host.c_str());
    record.tcpPort = static_cast<uint16_t>(m_Port);
    return true;
}
