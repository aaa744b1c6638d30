// CTCP_IP: a controller listening on a TCP port. A polled link over its port (CTcpPort): the
// port primitives write to the socket and read from it in the caller's thread; the base's
// engine does the rest. The link adds the reconnect (a thread that opens the port again
// after the controller went away).
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/Interface.h"
#include "interfaces/TcpPort.h"
#include "platform/NetworkAdapters.h"

class CTCP_IP : public CInterface {
public:
    // Connects at once; on failure GetPortError tells why (the owner deletes the object).
    CTCP_IP(const char* host, int port, int connectTimeoutMs = IF_DEFAULT_TIMEOUT_MS);
    // "... (host:port) ...", the form discovery produces; no match gives -1 and no attempt.
    explicit CTCP_IP(const char* description);
    ~CTCP_IP() override;

    bool Connect(const char* host, int port, int connectTimeoutMs);

    bool GetConnectParameters(InterfaceParameterRecord& record) override;
    int GetInterfaceType() override { return IF_TYPE_TCPIP; }
    bool ClearBuffers(int* pError) override;
    bool IsConnected() override;
    int GetDescription(char* buffer, int size) override;
    int SerialPoll(int* status) override;
    void CloseInterface() override;
    bool Reopen() override;
    void AbortReads() override;   // also shuts the socket's reading side

    bool IsReconnectThreadRunning() const { return m_bReconnectRunning; }
    bool IsReconnecting() override { return m_bReconnectRunning; }
    bool EnableReconnect(bool enable) override;   // off also ends a reconnect that runs

    // "\((.*):(.*)\)": host and port from a description; false when it does not match.
    static bool ParseDescription(const char* description, std::string& host, int& port);

    using NetworkAdapter = qx::platform::NetworkAdapter;
    // IPv4 addresses of this machine (adapters first, else the addresses of the host name).
    static std::vector<std::string> FindLocalIPAddresses();
    static std::vector<NetworkAdapter> FindLocalNetworkAdapters();

protected:
    // Port primitives: the socket, read and written in the caller's thread.
    bool PortWrite(const unsigned char* data, int count) override;
    bool PortRead(int timeoutMs) override;
    bool PortUsable() override;
    void OnReadOutcome(int code, bool countTimeouts) override;
    void DiscardPendingInput() override;

private:
    void Init();
    // Callers see -4 while the reconnect thread works; the thread itself goes through.
    bool BlockedByReconnect() const;
    void CloseSocketAfterFailure();
    void StartReconnectThread();
    bool StartReconnectThreadLocked();   // under m_ReconnectMutex: true when it started
    void ReconnectThread();
    void StopReconnectThread();

    CTcpPort m_Socket;

    std::thread m_ReconnectThread;
    std::atomic<bool> m_bReconnectRunning{false};
    std::atomic<std::thread::id> m_ReconnectThreadId{};
    std::atomic<bool> m_bStopReconnect{false};
    qx::platform::Event m_StopEvent{true};
    std::mutex m_ReconnectMutex;   // starting and stopping the thread
    std::atomic<int> m_nTimeoutsInARow{0};
    // The session refused the controller found at the address: calls fail with this code.
    std::atomic<int> m_RefusedError{0};

};
