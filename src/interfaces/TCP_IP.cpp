#include "interfaces/TCP_IP.h"

#include <arpa/inet.h>
#include <algorithm>
#include <boost/regex.hpp>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include "common/ErrorCodes.h"
#include "common/QXString.h"
#include "logging/QXLogger.h"
#include "platform/Thread.h"

namespace {

// One read takes what the socket holds, up to 16 KiB: a bulk answer costs few system calls.
constexpr int kReadChunk = 16 * 1024;
constexpr int kPollReadMs = 10;

void LogTraffic(const char* format, int instance, const char* text) {
    QXLogger& log = QXLogger::Instance();
    if (!log.IsKelEnabled()) return;
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, format, instance);
    log.logKEL(prefix, text);
}

} // namespace

CTCP_IP::CTCP_IP(const char* host, int port, int connectTimeoutMs) {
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
    if (!m_Socket.Connect(host, port, connectTimeoutMs, GetUseTCPNODELAY())) {
        m_PortError = m_Socket.GetLastError();
        QXLOG_WARN("CTCP_IP::Connect() failed: error code %d", m_PortError.load());
        return false;
    }
    m_Host = host;
    m_Port = port;
    m_ConnectTimeout = connectTimeoutMs;
    m_nTimeoutsInARow = 0;
    std::snprintf(m_Record.tcpHost, sizeof m_Record.tcpHost, "%s", host);
    m_Record.tcpPort = static_cast<uint16_t>(port);
    m_PortError = 0;
    return true;
}

bool CTCP_IP::GetConnectParameters(InterfaceParameterRecord& record) {
    std::snprintf(record.typeName, sizeof record.typeName, "%s", "TCPIP");
    record.timeoutMs = GetLongWait();
    std::snprintf(record.tcpHost, sizeof record.tcpHost, "%s", m_Record.tcpHost);
    record.tcpPort = m_Record.tcpPort;
    return true;
}

bool CTCP_IP::IsConnected() { return m_Socket.IsValid(); }

bool CTCP_IP::BlockedByReconnect() const {
    return m_bReconnectRunning && m_ReconnectThreadId.load() != std::this_thread::get_id();
}

int CTCP_IP::SerialPoll(int*) { return m_PortError = qx::COM_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- sending

bool CTCP_IP::SendBytes(const void* data, int count) {
    if (!IsConnected() || BlockedByReconnect()) {
        QXLOG_DEBUG("CTCP_IP::SendBinData() - not connected");
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    // Only the batch's own thread is held back: a stop from another thread goes out at once,
    // in one write behind what the batch holds.
    std::unique_lock<std::mutex> lk(m_HeldLock);
    const bool mine = m_BatchOwner == std::this_thread::get_id();
    if (mine || !m_Held.empty()) {
        m_Held.append(static_cast<const char*>(data), static_cast<size_t>(count));
        if (!mine) return FlushHeldLocked();
        m_PortError = 0;
        return true;
    }
    lk.unlock();
    return WriteNow(data, count);
}

void CTCP_IP::BeginWriteBatch() {
    std::lock_guard<std::mutex> lk(m_HeldLock);
    m_BatchOwner = std::this_thread::get_id();
}

bool CTCP_IP::EndWriteBatch() {
    std::lock_guard<std::mutex> lk(m_HeldLock);
    m_BatchOwner = std::thread::id();
    return FlushHeldLocked();
}

bool CTCP_IP::FlushHeldWrites() {
    std::lock_guard<std::mutex> lk(m_HeldLock);
    return FlushHeldLocked();
}

// Sends what a batch kept back (m_HeldLock held); on failure it is dropped (the link reports
// the error).
bool CTCP_IP::FlushHeldLocked() {
    if (m_Held.empty()) return true;
    bool ok;
    if (!IsConnected() || BlockedByReconnect()) {
        m_PortError = qx::NOT_CONNECTED_ERROR;
        ok = false;
    } else {
        ok = WriteNow(m_Held.data(), static_cast<int>(m_Held.size()));
    }
    m_Held.clear();
    return ok;
}

bool CTCP_IP::WriteNow(const void* data, int count) {
    m_Socket.SetTimeoutInMs(m_Timeout);
    if (m_Socket.Send(data, count)) {
        m_PortError = 0;
        return true;
    }
    m_PortError = m_Socket.GetLastError();
    if (m_PortError == qx::COM_SOCKET_TERMINATED) {
        QXLOG_WARN("CTCP_IP::SendBinData() closing socket...");
        CloseSocketAfterFailure();
    }
    return false;
}

bool CTCP_IP::SendString(const char* s) {
    m_PortError = 0;
    if (s == nullptr) s = "";
    LogTraffic("CTCP_IP::SendString() %i MSG_SEND", m_InstanceNumber, s);
    std::string data(s);
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        const std::string& t = m_Termination;
        if (!t.empty() && (data.size() < t.size() || data.compare(data.size() - t.size(), t.size(), t) != 0))
            data += t;
    }
    return SendBytes(data.data(), static_cast<int>(data.size()));
}

bool CTCP_IP::SendChar(char c) {
    m_PortError = 0;
    if (QXLogger::Instance().IsKelEnabled()) {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, "CTCP_IP::SendChar() %i MSG_SEND (int32_t:%d - 0x%X)", m_InstanceNumber,
                      static_cast<int>(c), static_cast<unsigned>(static_cast<unsigned char>(c)));
        char text[2] = {c, 0};
        QXLOG_KEL(prefix, text);
    }
    return SendBytes(&c, 1);
}

bool CTCP_IP::SendBinData(const unsigned char* data, int count) {
    m_PortError = 0;
    if (data == nullptr || count < 0) {
        m_PortError = qx::COM_ERROR;
        return false;
    }
    return SendBytes(data, count);
}

// ---------------------------------------------------------------- receiving

bool CTCP_IP::ReadWithTimeout(int milliseconds, bool countTimeouts) {
    if (!IsConnected() || BlockedByReconnect() || m_bReadsAborted) {
        QXLOG_DEBUG("CTCP_IP::ReadWithTimeout(%d) - not connected", milliseconds);
        {
            std::lock_guard<std::mutex> lk(m_HeldLock);
            m_Held.clear();   // never sent late, after a reconnect, behind a reported failure
        }
        m_PortError = qx::NOT_CONNECTED_ERROR;
        return false;
    }
    QXLOG_DEBUG("CTCP_IP::ReadWithTimeout(%d, %s)", milliseconds, countTimeouts ? "true" : "false");
    if (!FlushHeldWrites()) return false;   // the question goes out before its answer is awaited
    const bool oneRound = milliseconds < 0;
    const long long deadline = qx::platform::TickMs() + (oneRound ? kPollReadMs : milliseconds);
    unsigned char buffer[kReadChunk];
    for (;;) {
        // Each round waits only for the time that is left, so the whole read keeps its time-out.
        long long left = deadline - qx::platform::TickMs();
        m_Socket.SetTimeoutInMs(milliseconds == 0 ? 0 : static_cast<int>(left < 1 ? 1 : left));
        int n = m_Socket.Read(buffer, kReadChunk);
        if (n == qx::COM_SOCKET_TERMINATED) {
            QXLOG_WARN("CTCP_IP::ReadWithTimeout() closing socket...");
            m_PortError = qx::COM_SOCKET_TERMINATED;
            CloseSocketAfterFailure();
            return false;
        }
        if (n < 1) {
            m_PortError = m_Socket.GetLastError();
            if (m_PortError != qx::COM_TIMEOUT) {
                m_nTimeoutsInARow = 0;
            } else if (m_bReconnectEnabled && countTimeouts && m_NrTimeoutsBeforeClose != 0) {
                if (++m_nTimeoutsInARow >= m_NrTimeoutsBeforeClose) {
                    QXLOG_WARN("CTCP_IP::ReadWithTimeout() %d timeouts in a row: close socket", m_nTimeoutsInARow.load());
                    m_nTimeoutsInARow = 0;
                    m_Socket.Close();
                    StartReconnectThread();
                    m_PortError = qx::NOT_CONNECTED_ERROR;
                }
            }
            return false;
        }
        QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes", n);
        bool complete = false;
        if (!AddNewBytes(buffer, n, &complete)) return false;
        if (complete) break;
        QXLOG_DEBUG("CTCP_IP::ReadWithTimeout() %d bytes - NO MESSAGE ADDED!", n);
        if (oneRound || (milliseconds != 0 && qx::platform::TickMs() >= deadline)) {
            m_PortError = qx::COM_TIMEOUT;
            return false;
        }
    }
    m_PortError = 0;
    m_nTimeoutsInARow = 0;
    return true;
}

bool CTCP_IP::ReceiveString(char* buffer, bool wait) {
    if (CInterface::getNrMessagesInFIFO(false) > 0) return CInterface::ReceiveString(buffer, false);
    ReadWithTimeout(wait ? m_Timeout.load() : -1, true);
    if (m_PortError != 0) {
        QXLOG_DEBUG("CTCP_IP::ReceiveString() failed after ReadWithTimeout(): m_PortError = %d", m_PortError.load());
        return false;
    }
    bool ok = CInterface::ReceiveString(buffer, false);
    if (ok) LogTraffic("CTCP_IP::ReceiveString() %i MSG_REC", m_InstanceNumber, buffer);
    return ok;
}

bool CTCP_IP::ReceiveBinData(unsigned char* buffer, int count) {
    m_PortError = 0;
    if (count > IF_MAX_NUMBER_OF_BYTES) {
        QXLOG_WARN("CTCP_IP::ReceiveBinData() IF_MAX_NUMBER_OF_BYTES < iNumberOfBytes");
        m_PortError = qx::COM_BUFFER_OVERFLOW;
        return false;
    }
    const long long deadline = qx::platform::TickMs() + m_Timeout;
    while (CInterface::getNrBytesInBinaryFIFO(false) < count) {
        long long left = deadline - qx::platform::TickMs();
        if (left <= 0) {
            QXLOG_WARN("CTCP_IP::ReceiveBinData() read triggered successfully, but not enough data");
            m_PortError = qx::COM_TIMEOUT;
            return false;
        }
        if (!ReadWithTimeout(static_cast<int>(left), false)) {
            QXLOG_WARN("CTCP_IP::ReceiveBinData() ReadWithTimeout == false");
            if (m_PortError == 0 || m_PortError == qx::COM_TIMEOUT) m_PortError = qx::COM_TIMEOUT;
            return false;
        }
    }
    if (!CInterface::ReceiveBinData(buffer, count)) {
        QXLOG_WARN("CTCP_IP::ReceiveBinData() CInterface::ReceiveBinData == false");
        return false;
    }
    return true;
}

int CTCP_IP::getNrBytesInBinaryFIFO(bool) {
    int n = CInterface::getNrBytesInBinaryFIFO(false);
    if (n != 0) return n;
    if (!ReadWithTimeout(kPollReadMs, false)) {
        QXLOG_DEBUG("CTCP_IP::getNrBytesInBinaryFIFO() ReadWithTimeout == false");
        m_PortError = qx::COM_TIMEOUT;
    }
    return CInterface::getNrBytesInBinaryFIFO(false);
}

int CTCP_IP::getNrMessagesInFIFO(bool) {
    int n = CInterface::getNrMessagesInFIFO(false);
    if (n == 0) {
        ReadWithTimeout(kPollReadMs, false);
        n = CInterface::getNrMessagesInFIFO(false);
    }
    m_PortError = 0;
    return n;
}

int CTCP_IP::getLengthOfNextMessageInFIFO() {
    int n = CInterface::getLengthOfNextMessageInFIFO();
    if (n == 0) {
        ReadWithTimeout(kPollReadMs, false);
        n = CInterface::getLengthOfNextMessageInFIFO();
    }
    m_PortError = 0;
    return n;
}

void CTCP_IP::DiscardPendingInput() {
    if (BlockedByReconnect()) return;
    int n = m_Socket.DiscardReceived();
    if (n > 0) QXLOG_DEBUG("CTCP_IP::ClearFIFOs() dropped %d bytes that had arrived", n);
}

bool CTCP_IP::ClearBuffers(int* pError) {
    QXLOG_DEBUG("CTCP_IP::ClearBuffers");
    // A controller that never stops talking must not keep us here: the draining is bounded.
    const long long deadline = qx::platform::TickMs() + (m_Timeout > 0 ? m_Timeout.load() : IF_DEFAULT_TIMEOUT_MS);
    auto drain = [&] {
        while (ReadWithTimeout(kPollReadMs, false) && qx::platform::TickMs() < deadline) {
        }
    };
    bool binary;
    {
        std::lock_guard<std::recursive_mutex> lk(m_Lock);
        binary = m_BinaryMode == 1;
    }
    if (binary) {
        drain();
        ClearFIFOs();
        m_PortError = 0;
        return true;
    }
    if (!SendString("XXX")) return false;   // an invalid command: no answer, error 2 set
    drain();
    // Lines that came before the question are not its answer.
    ClearFIFOs();
    char answer[100];
    int code = SendStringReadLine("ERR?", answer, sizeof answer);
    if (code == 0 || code == qx::COM_MULTILINE_RESPONSE) StoreClearingError(answer, pError);
    int error = m_PortError;
    ClearFIFOs();
    if (error == qx::COM_TIMEOUT || error == qx::COM_MULTILINE_RESPONSE) error = 0;
    m_PortError = error;
    return error == 0;
}

int CTCP_IP::GetDescription(char* buffer, int size) {
    if (!IsConnected()) return qx::NOT_CONNECTED_ERROR;
    std::string host;
    int port = 0;
    if (!m_Socket.GetPeer(host, port)) return m_Socket.GetLastError();
    char text[512];
    int n = std::snprintf(text, sizeof text, "TCP/IP server on \"%s:%d\"", host.c_str(), port);
    if (buffer == nullptr || n < 0 || n >= size) return qx::COM_BUFFER_OVERFLOW;
    std::memcpy(buffer, text, n + 1);
    return qx::COM_NO_ERROR;
}

// ---------------------------------------------------------------- reconnect and close

void CTCP_IP::CloseSocketAfterFailure() {
    m_Socket.Close();
    if (m_bReconnectEnabled && !m_bReadsAborted) StartReconnectThread();
}

bool CTCP_IP::Reopen() {
    if (m_Host.empty() || m_bClosed || m_bCloseInProgress || m_bReconnectRunning) return false;
    m_Socket.Close();
    if (!m_Socket.Connect(m_Host.c_str(), m_Port, m_ConnectTimeout, GetUseTCPNODELAY())) {
        m_PortError = m_Socket.GetLastError();
        return false;
    }
    m_nTimeoutsInARow = 0;
    if (!ClearBuffers(nullptr) || !m_Socket.IsValid()) return false;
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
    std::lock_guard<std::mutex> lk(m_ReconnectMutex);
    if (m_bReconnectRunning || m_bClosed || m_bCloseInProgress || m_Host.empty()) return;
    if (m_ReconnectThread.joinable()) m_ReconnectThread.join();   // an earlier run that has ended
    m_bStopReconnect = false;
    m_StopEvent.Reset();
    m_bReconnectRunning = true;
    try {
        m_ReconnectThread = std::thread(&CTCP_IP::ReconnectThread, this);
    } catch (const std::system_error&) {
        m_bReconnectRunning = false;
        QXLOG_ERROR("CTCP_IP::StartReconnectThread() could not start thread");
    }
}

void CTCP_IP::ReconnectThread() {
    m_ReconnectThreadId = std::this_thread::get_id();
    QXLOG_INFO("CTCP_IP::ReconnectThread() starting...");
    while (m_StopEvent.Wait(1000) == qx::platform::WaitResult::TimedOut) {
        QXLOG_INFO("CTCP_IP::ReconnectThread() trying to reconnect...");
        if (m_Socket.Connect(m_Host.c_str(), m_Port, m_ConnectTimeout, GetUseTCPNODELAY(), &m_bStopReconnect)) {
            QXLOG_INFO("CTCP_IP::ReconnectThread() ...connected!");
            m_nTimeoutsInARow = 0;
            // Done only with a link that is open and cleared: one lost again while clearing
            // (its failures cannot start another run of this thread) is tried again.
            if (ClearBuffers(nullptr) && m_Socket.IsValid()) {
                m_PortError = 0;
                m_ReconnectThreadId = std::thread::id();
                m_bReconnectRunning = false;
                return;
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
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        QXLOG_WARN("CTCP_IP::FindLocalNetworkAdapters() getifaddrs() failed, error %d", errno);
        return adapters;
    }
    auto text = [](const sockaddr* a) {
        char buffer[INET_ADDRSTRLEN] = "0.0.0.0";
        if (a != nullptr && a->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buffer, sizeof buffer);
        return std::string(buffer);
    };
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Like an adapter table: IPv4 adapters, not the loopback device.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        NetworkAdapter a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.address = text(i->ifa_addr);
        a.mask = text(i->ifa_netmask);
        a.broadcast = (i->ifa_flags & IFF_BROADCAST) ? text(i->ifa_broadaddr) : std::string("0.0.0.0");
        a.enabled = a.address != "0.0.0.0" && (i->ifa_flags & IFF_UP);
        QXLOG_DEBUG("%s", a.enabled ? "added adapter:" : "DISABLED ADPATER:");
        QXLOG_DEBUG("\tAdapter Name:  \t%s", a.name.c_str());
        QXLOG_DEBUG("\tIP Address:    \t%s", a.address.c_str());
        QXLOG_DEBUG("\tIP Mask:       \t%s", a.mask.c_str());
        QXLOG_DEBUG("\tBroadcast:     \t%s", a.broadcast.c_str());
        adapters.push_back(a);
    }
    freeifaddrs(list);
    return adapters;
}

std::vector<std::string> CTCP_IP::FindLocalIPAddresses() {
    std::vector<std::string> addresses;
    for (const NetworkAdapter& a : FindLocalNetworkAdapters())
        if (a.enabled) addresses.push_back(a.address);
    if (!addresses.empty()) return addresses;
    QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() FindLocalIPAddressesByAdapterInfo() returned 0, trying hostnames");
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) return addresses;
    QXLOG_DEBUG("CTCP_IP::FindLocalIPAddresses() gethostname(): %s", name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0) return addresses;
    for (addrinfo* r = result; r != nullptr; r = r->ai_next) {
        char buffer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, buffer, sizeof buffer);
        if (std::find(addresses.begin(), addresses.end(), buffer) != addresses.end()) continue;
        QXLOG_DEBUG("  address %d, %s", static_cast<int>(addresses.size()), buffer);
        addresses.push_back(buffer);
    }
    freeaddrinfo(result);
    return addresses;
}
