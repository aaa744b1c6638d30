/*
 * Puts a CTcpPort under the CPortLink engine and adds the handling of lost connections. Every
 * constructor goes through the private one, which creates the port, keeps a typed reference to it
 * and builds the reconnect service from ReconnectAttempt and a socket close. A peer that ends the
 * stream, or too many read time-outs in a row, leads to LoseConnection. LoseConnection closes the
 * socket and, when reconnect is on and a target is known, starts a run whose attempts reopen,
 * forget owed answers and clear the buffers. While a run blocks callers, PortUsable refuses them.
 * Static helpers list this machine's adapters and IPv4 addresses.
 */
#include "interfaces/TCP_IP.h"

#include <boost/regex.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "common/Hot.h"
#include "common/QXString.h"
#include "logging/QXLogger.h"
#include "platform/NetworkAdapters.h"
#include "platform/Thread.h"

// The cast holds because the base was just given a CTcpPort. m_Socket is declared before
// m_Reconnect, so it is bound before the service that closes it is built.
CTCP_IP::CTCP_IP()
    : CPortLink(std::make_unique<CTcpPort>(), IF_TYPE_TCPIP, "CTCP_IP"),
      m_Socket(static_cast<CTcpPort&>(Port())),
      m_Reconnect(*this, [this] { return ReconnectAttempt(); }, [this] { m_Socket.Close(); }) {}

void CTCP_IP::ConnectFirst(const char* host, int port, int connectTimeoutMs) {
    QXLOG_DEBUG("CTCP_IP::Init(\"%s\", %d, %d)", host ? host : "", port, connectTimeoutMs);
    QXLOG_DEBUG("CTCP_IP  - no thread comm");
    // The "\n" termination and end of message are set only when the first connect succeeds.
    if (Connect(host, port, connectTimeoutMs)) {
        SetTermination("\n");
        SetEndOfMessage("\n");
    } else {
        QXLOG_WARN("CTCP_IP::CTCP_IP() Connect() failed");
    }
}

CTCP_IP::CTCP_IP(const char* host, int port, int connectTimeoutMs) : CTCP_IP() {
    // A negative time-out becomes the default; 0 passes through and means no limit of the socket's
    // own.
    ConnectFirst(host, port, connectTimeoutMs < 0 ? IF_DEFAULT_TIMEOUT_MS : connectTimeoutMs);
}

CTCP_IP::CTCP_IP(const char* description) : CTCP_IP() {
    std::string host;
    int port = 0;
    // A description that does not parse sets COM_ERROR and makes no connection attempt.
    if (!ParseDescription(description, host, port)) {
        QXLOG_WARN("CTCP_IP::CTCP_IP(\"%s\") - no \"(host:port)\" in the description", description ? description : "");
        m_PortError = qx::COM_ERROR;
        return;
    }
    ConnectFirst(host.c_str(), port, IF_DEFAULT_TIMEOUT_MS);
}

CTCP_IP::~CTCP_IP() {
    // The run stops first, so its thread cannot reopen a socket the destructor has just closed.
    m_Reconnect.Stop();   // its thread goes before the port it reopens
    m_Socket.Close();
}

bool CTCP_IP::ParseDescription(const char* description, std::string& host, int& port) {
    if (description == nullptr) return false;
    static const boost::regex pattern("\\((.*):(.*)\\)");
    boost::cmatch match;
    if (!boost::regex_search(description, match, pattern)) return false;
    QXString portText(match[2].str());
    int value = 0;
    if (!portText.Trim().ToInt(value, 10) || value < 1 || value > 65535) return false;
    host = QXString(match[1].str()).Trim();
    port = value;
    return !host.empty();
}

bool CTCP_IP::Connect(const char* host, int port, int connectTimeoutMs) {
    QXLOG_DEBUG("CTCP_IP::Connect(\"%s\", %d, %d)", host ? host : "", port, connectTimeoutMs);
    m_Socket.SetTarget(host ? host : "", port, connectTimeoutMs);
    if (int rc = m_Socket.Open(); rc != 0) {
        // With no target, HasTarget is false, so LoseConnection starts no run and Reopen refuses.
        m_Socket.SetTarget("", 0, connectTimeoutMs);   // nothing to reopen
        m_PortError = rc;
        QXLOG_WARN("CTCP_IP::Connect() failed: error code %d", m_PortError.load());
        return false;
    }
    m_nTimeoutsInARow = 0;
    m_PortError = 0;
    return true;
}

// ---------------------------------------------------------------- port slots

bool CTCP_IP::PortUsable() {
    // Callers see -4 while a reconnect run works; the run's own exchanges go through.
    if (m_Socket.IsOpen() && !m_Reconnect.BlocksCaller()) return true;
    // The reconnect service's refusal code takes precedence; without one, callers see
    // NOT_CONNECTED_ERROR.
    const int refused = m_Reconnect.RefusedError();
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

QX_HOT bool CTCP_IP::PortWrite(const unsigned char* data, int count) {
    m_PortError = m_Socket.Write(data, count, TimeoutAsWait());
    if (m_PortError == 0) return true;
    // Only a socket the peer ended drops the connection. Time-outs and other send errors leave it
    // open.
    if (m_PortError == qx::COM_SOCKET_TERMINATED) {
        QXLOG_WARN("CTCP_IP::SendBinData() closing socket...");
        LoseConnection();
    }
    return false;
}

QX_HOT bool CTCP_IP::PortRead(int timeoutMs) {
    bool added = true;
    // With rc 0 the sink has run, so the result is AddNewBytes' answer.
    const int rc = m_Socket.Read(timeoutMs, [&](const unsigned char* data, int n) {
        QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes", n);
        bool complete = false;
        added = AddNewBytes(data, n, &complete);
        if (added && !complete) QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes - NO MESSAGE ADDED!", n);
    });
    if (rc == qx::COM_SOCKET_TERMINATED) {
        QXLOG_WARN("CTCP_IP::ReadWithTimeout() closing socket...");
        // The code is stored before LoseConnection, which reads it as the cause the run starts
        // with.
        m_PortError = qx::COM_SOCKET_TERMINATED;
        LoseConnection();
        return false;
    }
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    return added;
}

void CTCP_IP::OnReadOutcome(int code, bool countTimeouts) {
    // Any outcome other than a time-out breaks the series.
    if (code != qx::COM_TIMEOUT) {
        m_nTimeoutsInARow = 0;
        return;
    }
    // Counting is off without reconnect, when the caller asks not to count, or with a limit of 0.
    if (!m_bReconnectEnabled || !countTimeouts || m_NrTimeoutsBeforeClose == 0) return;
    // With a limit of 3, the third time-out in a row closes the link and restarts the count at 0.
    if (++m_nTimeoutsInARow >= m_NrTimeoutsBeforeClose) {
        QXLOG_WARN("CTCP_IP::ReadWithTimeout() %d timeouts in a row: close socket", m_nTimeoutsInARow.load());
        m_nTimeoutsInARow = 0;
        LoseConnection();
        m_PortError = qx::NOT_CONNECTED_ERROR;
    }
}

void CTCP_IP::DiscardPendingInput() {
    // During a run that blocks callers, received bytes are left to the run's own clearing.
    if (m_Reconnect.BlocksCaller()) return;
    int n = m_Socket.DiscardReceived();
    if (n > 0) QXLOG_DEBUG("CTCP_IP::ClearFIFOs() dropped %d bytes that had arrived", n);
}

bool CTCP_IP::ClearBuffers(int* pError) {
    QXLOG_DEBUG("CTCP_IP::ClearBuffers");
    bool binary;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        // The mode is read under m_Lock, and the lock is released before any I/O.
        binary = m_BinaryMode == 1;
    }
    // In binary mode no error query is sent: input is drained and the FIFOs cleared, always with
    // success, and pError is left untouched.
    if (binary) {
        DrainInput();
        ClearFIFOs();
        m_PortError = 0;
        return true;
    }
    // The error query's answer ends what came before it, owed answers included, however late.
    return CPortLink::ClearBuffers(pError);
}

// ---------------------------------------------------------------- reconnect and close

void CTCP_IP::LoseConnection() {
    // The error is read before the close so that it names the cause.
    const int error = m_PortError.load();
    m_Socket.Close();
    // The run's own failures (a send while clearing) never start another run: it tries again.
    if (!m_bReconnectEnabled || m_bReadsAborted || m_bClosed || IsClosing() || !m_Socket.HasTarget()) return;
    QXLOG_DEBUG("CTCP_IP::StartReconnectThread");
    // A zero cause is replaced by NOT_CONNECTED_ERROR.
    m_Reconnect.Start(error != 0 ? error : qx::NOT_CONNECTED_ERROR);
}

bool CTCP_IP::ReconnectAttempt() {
    QXLOG_INFO("CTCP_IP::ReconnectThread() trying to reconnect...");
    // The stop flag lets Stop cut short a connect still in progress.
    if (m_Socket.OpenAbortable(m_Reconnect.StopFlag()) != 0) {
        QXLOG_INFO("CTCP_IP::ReconnectThread() ...failed");
        return false;
    }
    QXLOG_INFO("CTCP_IP::ReconnectThread() ...connected!");
    m_nTimeoutsInARow = 0;
    ForgetOwedAnswers();   // the old connection took them with it
    // Done only with a link that is open and cleared: one lost again while clearing is tried again.
    if (ClearBuffers(nullptr) && m_Socket.IsOpen()) return true;
    QXLOG_INFO("CTCP_IP::ReconnectThread() ...link lost while clearing");
    // A fresh close leaves the next attempt a clean socket.
    m_Socket.Close();
    return false;
}

bool CTCP_IP::Reopen() {
    // A reopen is refused without a target, during or after a close, or while a run owns the
    // socket.
    if (!m_Socket.HasTarget() || m_bClosed || IsClosing() || m_Reconnect.Running()) return false;
    m_nTimeoutsInARow = 0;
    if (!CPortLink::Reopen()) return false;
    m_PortError = 0;
    return true;
}

void CTCP_IP::AbortReads() {
    CInterface::AbortReads();
    // Reads blocked now see the end of the stream; writes can still be sent.
    m_Socket.ShutdownRead();
}

bool CTCP_IP::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    // Turning reconnect on starts no run; only a later lost connection does.
    if (!enable) m_Reconnect.Stop();   // an outage then stays an outage
    return previous;
}

void CTCP_IP::CloseInterface() {
    // Only the call for which BeginClose returns true closes the port.
    if (!BeginClose()) return;
    m_Reconnect.Stop();
    m_Socket.Close();
    FinishClose();
}

// ---------------------------------------------------------------- local addresses

std::vector<CTCP_IP::NetworkAdapter> CTCP_IP::FindLocalNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
    // On failure errno is logged and the vector is returned as the enumeration left it.
    if (!qx::platform::EnumerateNetworkAdapters(adapters)) {
        QXLOG_WARN("CTCP_IP::FindLocalNetworkAdapters() getifaddrs() failed, error %d", errno);
        return adapters;
    }
    for (const NetworkAdapter& a : adapters) {
        QXLOG_DEBUG("%s", a.enabled ? "added adapter:" : "DISABLED ADPATER:");
        QXLOG_DEBUG("\tAdapter Name:  \t%s", a.name.c_str());
        QXLOG_DEBUG("\tIP Address:    \t%s", a.address.c_str());
        QXLOG_DEBUG("\tIP Mask:       \t%s", a.mask.c_str());
        QXLOG_DEBUG("\tBroadcast:     \t%s", a.broadcast.c_str());
    }
    return adapters;
}

std::vector<std::string> CTCP_IP::FindLocalIPAddresses() {
    std::vector<std::string> addresses;
    for (const NetworkAdapter& a : FindLocalNetworkAdapters())
        if (a.enabled) addresses.push_back(a.address);
    // Host-name addresses are used only when no enabled adapter gave one.
    if (!addresses.empty()) return addresses;
    QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() FindLocalIPAddressesByAdapterInfo() returned 0, trying hostnames");
    std::string name;
    addresses = qx::platform::HostNameAddresses(name);
    if (!name.empty()) QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() gethostname(): %s", name.c_str());
    for (size_t i = 0; i < addresses.size(); ++i) QXLOG_DEBUG("  address %d, %s", static_cast<int>(i), addresses[i].c_str());
    return addresses;
}
