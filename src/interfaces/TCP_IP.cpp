#include "interfaces/TCP_IP.h"

#include <boost/regex.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"
#include "common/QXString.h"
#include "logging/QXLogger.h"
#include "platform/NetworkAdapters.h"
#include "platform/Thread.h"

void CTCP_IP::Init() {
    PortTraits traits;
    traits.name = "CTCP_IP";
    traits.polled = true;
    SetPortTraits(traits);
}

CTCP_IP::CTCP_IP(const char* host, int port, int connectTimeoutMs) {
    Init();
    if (connectTimeoutMs < 0) connectTimeoutMs = IF_DEFAULT_TIMEOUT_MS;
    QXLOG_DEBUG("CTCP_IP::Init(\"%s\", %d, %d)", host ? host : "", port, connectTimeoutMs);
    QXLOG_DEBUG("CTCP_IP  - no thread comm");
    if (Connect(host, port, connectTimeoutMs)) {
        SetTermination("\n");
        SetEndOfMessage("\n");
    } else {
        QXLOG_WARN("CTCP_IP::CTCP_IP() Connect() failed");
    }
}

CTCP_IP::CTCP_IP(const char* description) {
    Init();
    std::string host;
    int port = 0;
    if (!ParseDescription(description, host, port)) {
        QXLOG_WARN("CTCP_IP::CTCP_IP(\"%s\") - no \"(host:port)\" in the description", description ? description : "");
        m_PortError = qx::COM_ERROR;
        return;
    }
    QXLOG_DEBUG("CTCP_IP::Init(\"%s\", %d, %d)", host.c_str(), port, IF_DEFAULT_TIMEOUT_MS);
    QXLOG_DEBUG("CTCP_IP  - no thread comm");
    if (Connect(host.c_str(), port, IF_DEFAULT_TIMEOUT_MS)) {
        SetTermination("\n");
        SetEndOfMessage("\n");
    } else {
        QXLOG_WARN("CTCP_IP::CTCP_IP() Connect() failed");
    }
}

CTCP_IP::~CTCP_IP() {
    StopReconnectThread();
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
        m_Socket.SetTarget("", 0, connectTimeoutMs);   // nothing to reopen
        m_PortError = rc;
        QXLOG_WARN("CTCP_IP::Connect() failed: error code %d", m_PortError.load());
        return false;
    }
    m_nTimeoutsInARow = 0;
    m_PortError = 0;
    return true;
}

bool CTCP_IP::GetConnectParameters(InterfaceParameterRecord& record) {
    m_Socket.ReopenParameters(record);
    record.timeoutMs = GetLongWait();
    return true;
}

bool CTCP_IP::IsConnected() { return m_Socket.IsOpen(); }

bool CTCP_IP::BlockedByReconnect() const {
    return m_bReconnectRunning && m_ReconnectThreadId.load() != std::this_thread::get_id();
}

int CTCP_IP::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- port primitives

bool CTCP_IP::PortUsable() {
    if (IsConnected() && !BlockedByReconnect()) return true;
    const int refused = m_RefusedError.load();
    m_PortError = refused != 0 ? refused : qx::NOT_CONNECTED_ERROR;
    return false;
}

bool CTCP_IP::PortWrite(const unsigned char* data, int count) {
    m_PortError = m_Socket.Write(data, count, TimeoutAsWait());
    if (m_PortError == 0) return true;
    if (m_PortError == qx::COM_SOCKET_TERMINATED) {
        QXLOG_WARN("CTCP_IP::SendBinData() closing socket...");
        CloseSocketAfterFailure();
    }
    return false;
}

bool CTCP_IP::PortRead(int timeoutMs) {
    bool added = true;
    const int rc = m_Socket.Read(timeoutMs, [&](const unsigned char* data, int n) {
        QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes", n);
        bool complete = false;
        added = AddNewBytes(data, n, &complete);
        if (added && !complete) QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes - NO MESSAGE ADDED!", n);
    });
    if (rc == qx::COM_SOCKET_TERMINATED) {
        QXLOG_WARN("CTCP_IP::ReadWithTimeout() closing socket...");
        m_PortError = qx::COM_SOCKET_TERMINATED;
        CloseSocketAfterFailure();
        return false;
    }
    if (rc != 0) {
        m_PortError = rc;
        return false;
    }
    return added;
}

void CTCP_IP::OnReadOutcome(int code, bool countTimeouts) {
    if (code != qx::COM_TIMEOUT) {
        m_nTimeoutsInARow = 0;
        return;
    }
    if (!m_bReconnectEnabled || !countTimeouts || m_NrTimeoutsBeforeClose == 0) return;
    if (++m_nTimeoutsInARow >= m_NrTimeoutsBeforeClose) {
        QXLOG_WARN("CTCP_IP::ReadWithTimeout() %d timeouts in a row: close socket", m_nTimeoutsInARow.load());
        m_nTimeoutsInARow = 0;
        m_Socket.Close();
        StartReconnectThread();
        m_PortError = qx::NOT_CONNECTED_ERROR;
    }
}

void CTCP_IP::DiscardPendingInput() {
    if (BlockedByReconnect()) return;
    int n = m_Socket.DiscardReceived();
    if (n > 0) QXLOG_DEBUG("CTCP_IP::ClearFIFOs() dropped %d bytes that had arrived", n);
}

bool CTCP_IP::ClearBuffers(int* pError) {
    QXLOG_DEBUG("CTCP_IP::ClearBuffers");
    bool binary;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        binary = m_BinaryMode == 1;
    }
    if (binary) {
        DrainInput();
        ClearFIFOs();
        m_PortError = 0;
        return true;
    }
    ClearFIFOs();   // what waits and is owed to nobody
    if (!SendString("XXX")) return false;   // an invalid command: no answer, error 2 set
    // The error query's answer ends what came before it, owed answers included, however late.
    int code = 0;
    int error = Resynchronise(&code) ? 0 : m_PortError.load();
    if (error == 0) {
        StoreClearingError(code, pError);
        ClearFIFOs();   // what came behind the answer
    }
    if (error == qx::COM_TIMEOUT) error = 0;   // still owed: the next command reads it in step
    m_PortError = error;
    return error == 0;
}

int CTCP_IP::GetDescription(char* buffer, int size) { return m_Socket.Describe(buffer, size); }

// ---------------------------------------------------------------- reconnect and close

void CTCP_IP::CloseSocketAfterFailure() {
    m_Socket.Close();
    if (m_bReconnectEnabled && !m_bReadsAborted) StartReconnectThread();
}

bool CTCP_IP::Reopen() {
    if (!m_Socket.HasTarget() || m_bClosed || m_bCloseInProgress || m_bReconnectRunning) return false;
    m_Socket.Close();
    if (int rc = m_Socket.Open(); rc != 0) {
        m_PortError = rc;
        return false;
    }
    m_nTimeoutsInARow = 0;
    ForgetOwedAnswers();   // the old connection took them with it
    if (!ClearBuffers(nullptr) || !m_Socket.IsOpen()) return false;
    m_PortError = 0;
    return true;
}

void CTCP_IP::AbortReads() {
    CInterface::AbortReads();
    m_Socket.ShutdownRead();
}

void CTCP_IP::StartReconnectThread() {
    QXLOG_DEBUG("CTCP_IP::StartReconnectThread");
    // The thread itself may fail a send while clearing; it must not wait for its own stop.
    if (m_bReconnectRunning || m_ReconnectThreadId.load() == std::this_thread::get_id()) return;
    const int error = m_PortError.load();
    {
        std::lock_guard<std::mutex> lk(m_ReconnectMutex);
        if (!StartReconnectThreadLocked()) return;
    }
    ReportLinkLost(error != 0 ? error : qx::NOT_CONNECTED_ERROR);
}

bool CTCP_IP::StartReconnectThreadLocked() {
    if (m_bReconnectRunning || m_bClosed || m_bCloseInProgress || !m_Socket.HasTarget() || m_RefusedError != 0) return false;
    if (m_ReconnectThread.joinable()) m_ReconnectThread.join();   // an earlier run that has ended
    m_bStopReconnect = false;
    m_StopEvent.Reset();
    m_bReconnectRunning = true;
    try {
        m_ReconnectThread = std::thread(&CTCP_IP::ReconnectThread, this);
    } catch (const std::system_error&) {
        m_bReconnectRunning = false;
        QXLOG_ERROR("CTCP_IP::StartReconnectThread() could not start thread");
        return false;
    }
    return true;
}

void CTCP_IP::ReconnectThread() {
    m_ReconnectThreadId = std::this_thread::get_id();
    QXLOG_INFO("CTCP_IP::ReconnectThread() starting...");
    while (m_StopEvent.Wait(1000) == qx::platform::WaitResult::TimedOut) {
        QXLOG_INFO("CTCP_IP::ReconnectThread() trying to reconnect...");
        if (m_Socket.OpenAbortable(&m_bStopReconnect) == 0) {
            QXLOG_INFO("CTCP_IP::ReconnectThread() ...connected!");
            m_nTimeoutsInARow = 0;
            ForgetOwedAnswers();   // the old connection took them with it
            // Done only with a link that is open and cleared: one lost again while clearing
            // (its failures cannot start another run of this thread) is tried again.
            if (ClearBuffers(nullptr) && m_Socket.IsOpen()) {
                // The session checks who answers before callers may use the link.
                const int verdict = ReportLinkBack();
                if (verdict == 0 && m_Socket.IsOpen()) {
                    m_PortError = 0;
                    m_ReconnectThreadId = std::thread::id();
                    m_bReconnectRunning = false;
                    ReportLinkInService();
                    return;
                }
                m_Socket.Close();
                if (verdict < 0) {
                    QXLOG_WARN("CTCP_IP::ReconnectThread() link refused by the session: error %d", verdict);
                    m_RefusedError = verdict;
                    m_PortError = verdict;
                    m_ReconnectThreadId = std::thread::id();
                    m_bReconnectRunning = false;
                    return;
                }
                continue;
            }
            QXLOG_INFO("CTCP_IP::ReconnectThread() ...link lost while clearing");
            m_Socket.Close();
            continue;
        }
        QXLOG_INFO("CTCP_IP::ReconnectThread() ...failed");
    }
    QXLOG_INFO("CTCP_IP::ReconnectThread() exiting...");
    m_ReconnectThreadId = std::thread::id();
    m_bReconnectRunning = false;
    ReportReconnectEnded();
}

bool CTCP_IP::EnableReconnect(bool enable) {
    const bool previous = CInterface::EnableReconnect(enable);
    if (!enable) StopReconnectThread();   // an outage then stays an outage
    return previous;
}

void CTCP_IP::StopReconnectThread() {
    std::lock_guard<std::mutex> lk(m_ReconnectMutex);
    if (!m_ReconnectThread.joinable()) return;
    if (m_ReconnectThread.get_id() == std::this_thread::get_id()) {
        m_ReconnectThread.detach();   // asked from inside the thread: it ends by itself
        return;
    }
    m_bStopReconnect = true;
    m_StopEvent.Set();
    if (m_bReconnectRunning) m_Socket.Close();   // wakes a clearing exchange of the thread
    m_ReconnectThread.join();
}

void CTCP_IP::CloseInterface() {
    if (!BeginClose()) return;
    StopReconnectThread();
    m_Socket.Close();
    FinishClose();
}

// ---------------------------------------------------------------- local addresses

std::vector<CTCP_IP::NetworkAdapter> CTCP_IP::FindLocalNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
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
    if (!addresses.empty()) return addresses;
    QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() FindLocalIPAddressesByAdapterInfo() returned 0, trying hostnames");
    std::string name;
    addresses = qx::platform::HostNameAddresses(name);
    if (!name.empty()) QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() gethostname(): %s", name.c_str());
    for (size_t i = 0; i < addresses.size(); ++i) QXLOG_DEBUG("  address %d, %s", static_cast<int>(i), addresses[i].c_str());
    return addresses;
}
